/*
 * Exercises the reading of claims from bearer tokens and the role checks built on them. Helpers
 * assemble three-segment tokens from JSON claims, so a test can vary one claim and hand the text
 * to the checks. Other tests load the claims JSON directly, which separates failures of the
 * token's form from failures of its content. The two claim layouts, one with a nested user and one
 * with realm roles, are loaded by different types and are not interchangeable.
 */
#include "suites/access_tokens.h"

#include "common/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora::suites {
namespace {

std::string part(const Json& value) {
    // JWT segments carry no padding, so trailing '=' characters are dropped: the 11 bytes of
    // {"alg":"x"} become 15 characters, not 16.
    auto text = base64url_encode(value.dump());
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

std::string make_token(const Json& payload) {
    // The last segment is the same for every payload; it is not computed from the other two.
    return part({{"alg", "HS256"}, {"typ", "JWT"}}) + "." + part(payload) + ".c2lnbmF0dXJl";
}

Json basic_claims(const std::string& role) {
    return {{"exp", 1000},
            {"iat", 900},
            {"iss", "qra"},
            {"user", {{"username", "ann"}, {"role", role}}}};
}

TEST(AccessTokens, AdminRoleIsExactAndExpiryIsNotChecked) {
    struct Case {
        std::string role;
        bool admin;
    };
    for (const auto& c :
         {Case{"Admin", true}, Case{"admin", false}, Case{"User", false}, Case{"ADMIN", false}}) {
        // exp lies far in the past: the server decides validity, not the agent.
        EXPECT_EQ(is_user_an_admin(make_token(basic_claims(c.role))), c.admin) << c.role;
    }
}

TEST(AccessTokens, TextThatIsNotATokenIsRefused) {
    const auto good = part(basic_claims("Admin"));
    // Three texts have the wrong number of segments. The rest have three, but with an undecodable
    // payload, an array as payload, a cut-off header before a good Admin payload, or nothing in
    // any segment.
    const std::vector<std::string> texts = {
        "not-a-token",
        "a.b",
        "a.b.c.d",
        part({{"alg", "x"}}) + ".%%%.s",
        part({{"alg", "x"}}) + "." + base64url_encode("[1,2]") + ".s",
        base64url_encode("{") + "." + good + ".s",
        ".."};
    for (const auto& text : texts) {
        EXPECT_THROW(is_user_an_admin(text), JwtDecodeError) << text;
    }
}

TEST(AccessTokens, KeycloakClaimsLackTheBasicUser) {
    const Json keycloak = {{"exp", 1},
                           {"iat", 1},
                           {"iss", "kc"},
                           {"aud", "qra"},
                           {"preferred_username", "kim"},
                           {"realm_access", {{"roles", {"role:realm:qra:admin"}}}},
                           {"groups", Json::array()}};
    // The token is well formed, so the error is about the missing claims and not a JwtDecodeError.
    EXPECT_THROW(is_user_an_admin(make_token(keycloak)), assets::RecordValidationError);

    const auto claims = AuthTokenKeycloak::load(keycloak);
    EXPECT_EQ(claims.username(), "kim");
    EXPECT_TRUE(claims.is_admin());
    EXPECT_TRUE(claims.is_user_or_admin());
    EXPECT_FALSE(claims.is_service());

    struct Case {
        std::vector<std::string> roles;
        bool admin, user_or_admin;
    };
    // An admin role alone also satisfies the user-or-admin check; unrelated roles and an empty
    // list satisfy neither.
    for (const auto& c : {Case{{"role:realm:qra:admin", "role:realm:qra:user"}, true, true},
                          Case{{"role:realm:qra:user"}, false, true},
                          Case{{"offline_access"}, false, false}, Case{{}, false, false}}) {
        const AuthRealmAccess access(c.roles);
        EXPECT_EQ(access.is_admin(), c.admin);
        EXPECT_EQ(access.has_user_or_admin_role(), c.user_or_admin);
    }
}

TEST(AccessTokens, BasicClaimsLoadWithDefaultsAndCompare) {
    const auto claims = AuthToken::load(basic_claims("User"));
    EXPECT_EQ(claims.username(), "ann");
    EXPECT_EQ(claims.sub, "");
    EXPECT_EQ(claims.token, "");
    EXPECT_FALSE(claims.is_service());
    EXPECT_TRUE(claims.is_user_or_admin());
    EXPECT_EQ(claims.issue_time(), 900);
    EXPECT_EQ(claims, AuthToken(1000, 900, "qra", AuthUser("ann", "User")));
    // Only the nested role differs here, so equality has to compare the user too.
    EXPECT_NE(claims, AuthToken(1000, 900, "qra", AuthUser("ann", "Admin")));

    const auto dict = AuthToken(4102444800, 0, "qra", AuthUser("a", "User"), "tok").to_dict();
    EXPECT_EQ(dict["access_token"], "tok");
    EXPECT_EQ(dict["token_type"], "bearer");
    EXPECT_GT(dict["expires_in"].get<std::int64_t>(), 0);

    // One member is missing at the top level and one inside the user; a single exception must
    // report both, the inner one nested under "user".
    Json missing = basic_claims("User");
    missing.erase("iss");
    missing["user"].erase("role");
    try {
        AuthToken::load(missing);
        FAIL() << "loaded without required members";
    } catch (const assets::RecordValidationError& e) {
        EXPECT_TRUE(e.messages().contains("iss"));
        EXPECT_TRUE(e.messages()["user"].contains("role"));
    }
}

TEST(AccessTokens, RunModeNeedsAnAdministrator) {
    // With true, even text that cannot be decoded passes.
    EXPECT_NO_THROW(verify_permissions("not even a token", true));
    EXPECT_NO_THROW(verify_permissions(make_token(basic_claims("Admin")), false));
    try {
        verify_permissions(make_token(basic_claims("User")), false);
        FAIL() << "RUN mode allowed for a user";
    } catch (const TokenValidationException& e) {
        EXPECT_STREQ(e.what(), "You need to be an administrator to use the agent in RUN mode");
    }
}

}  // namespace
}  // namespace velmora::suites
