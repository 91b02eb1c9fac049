/*
 * Turns access tokens into claims, answers questions about roles and expiry, and asks a server
 * whether it accepts a token. The claim types load from JSON through schemas, and both token forms
 * build theirs on the shared base fields. Decoding works on the token's text alone, with no
 * network call, and throws JwtDecodeError when the form is wrong. The server check goes through an
 * HTTP transport and turns the failures a user can act on into TokenValidationException, while
 * others pass on as HTTP errors.
 */
#include "suites/access_tokens.h"

#include "assets/records/settings.h"
#include "common/base64.h"
#include "common/json_text.h"
#include "http/errors.h"
#include "http/session.h"
#include "http/token_text.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

namespace velmora::suites {

using assets::field;
using assets::REQUIRED;

// The views point at string literals, so they stay valid for good. Role checks compare claims with
// these texts exactly, so changing one changes who passes.
std::string_view role_value(UserRole role) {
    return role == UserRole::Admin ? "Admin" : "User";
}

std::string_view role_value(KeycloakRole role) {
    return role == KeycloakRole::Admin ? "role:realm:qra:admin" : "role:realm:qra:user";
}

// --- AuthUser

AuthUser::AuthUser(std::string username_, std::string role_, bool is_service_)
    : username(std::move(username_)), role(std::move(role_)), is_service(is_service_) {}

// The match is exact and case counts: "admin" is not an administrator.
bool AuthUser::is_admin() const {
    return role == role_value(UserRole::Admin);
}

bool AuthUser::is_user_or_admin() const {
    return is_admin() || role == role_value(UserRole::User);
}

// Built on the first call and shared afterwards. A record without "is_service" loads as false.
const CustomSchema<AuthUser>& AuthUser::schema() {
    static const CustomSchema<AuthUser> s{
        field("username", &AuthUser::username, REQUIRED),
        field("role", &AuthUser::role, REQUIRED),
        field("is_service", &AuthUser::is_service, {.load_default = false}),
    };
    return s;
}

// --- AuthRealmAccess

AuthRealmAccess::AuthRealmAccess(std::vector<std::string> roles_) : roles(std::move(roles_)) {}

static bool holds(const std::vector<std::string>& roles, KeycloakRole role) {
    return std::find(roles.begin(), roles.end(), role_value(role)) != roles.end();
}

bool AuthRealmAccess::is_admin() const {
    return holds(roles, KeycloakRole::Admin);
}

// Either role is enough, as a token may list the admin role without the user role.
bool AuthRealmAccess::has_user_or_admin_role() const {
    return holds(roles, KeycloakRole::Admin) || holds(roles, KeycloakRole::User);
}

const CustomSchema<AuthRealmAccess>& AuthRealmAccess::schema() {
    static const CustomSchema<AuthRealmAccess> s{
        field("roles", &AuthRealmAccess::roles, REQUIRED),
    };
    return s;
}

// --- AuthTokenBaseFields

AuthTokenBaseFields::AuthTokenBaseFields(std::string sub_, std::int64_t exp_, std::int64_t iat_,
                                         std::string iss_, std::string token_)
    : sub(std::move(sub_)), exp(exp_), iat(iat_), iss(std::move(iss_)), token(std::move(token_)) {}

// "exp" counts seconds since the Unix epoch, hence the system clock and not a steady one. The
// result keeps its fraction and turns negative once the token has expired.
double AuthTokenBaseFields::expiry_sec() const {
    const auto now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
    return static_cast<double>(exp) - now.count();
}

Json AuthTokenBaseFields::to_dict() const {
    Json out = Json::object();
    out["access_token"] = token;
    // Cut toward zero: 59.9 seconds left gives 59, and 1.5 seconds past expiry gives -1.
    out["expires_in"] = static_cast<std::int64_t>(std::trunc(expiry_sec()));
    out["token_type"] = "bearer";
    return out;
}

const CustomSchema<AuthTokenBaseFields>& AuthTokenBaseFields::schema() {
    static const CustomSchema<AuthTokenBaseFields> s{
        field("exp", &AuthTokenBaseFields::exp, REQUIRED),
        field("iat", &AuthTokenBaseFields::iat, REQUIRED),
        field("iss", &AuthTokenBaseFields::iss, REQUIRED),
        field("sub", &AuthTokenBaseFields::sub, {.load_default = ""}),
        field("token", &AuthTokenBaseFields::token, {.load_default = ""}),
    };
    return s;
}

// --- AuthToken

AuthToken::AuthToken(std::int64_t exp_, std::int64_t iat_, std::string iss_, AuthUser user_,
                     std::string token_, std::string sub_)
    : Record(std::move(sub_), exp_, iat_, std::move(iss_), std::move(token_)),
      user(std::move(user_)) {}

// Calling the base schema inside the initializer makes sure that it is built first, whichever of
// the two is asked for first.
const CustomSchema<AuthToken>& AuthToken::schema() {
    static const CustomSchema<AuthToken> s{
        AuthTokenBaseFields::schema(),
        {field("user", &AuthToken::user, REQUIRED)},
    };
    return s;
}

// --- AuthTokenKeycloak

AuthTokenKeycloak::AuthTokenKeycloak(std::string aud_, std::int64_t exp_, std::int64_t iat_,
                                     std::string iss_, std::string preferred_username_,
                                     AuthRealmAccess realm_access_, std::string sub_,
                                     std::string token_, std::vector<Json> groups_)
    : Record(std::move(sub_), exp_, iat_, std::move(iss_), std::move(token_)),
      aud(std::move(aud_)),
      preferred_username(std::move(preferred_username_)),
      realm_access(std::move(realm_access_)),
      groups(std::move(groups_)) {}

const CustomSchema<AuthTokenKeycloak>& AuthTokenKeycloak::schema() {
    static const CustomSchema<AuthTokenKeycloak> s{
        AuthTokenBaseFields::schema(),
        {
            field("aud", &AuthTokenKeycloak::aud, REQUIRED),
            field("preferred_username", &AuthTokenKeycloak::preferred_username, REQUIRED),
            field("realm_access", &AuthTokenKeycloak::realm_access, REQUIRED),
            field<assets::kinds::List<assets::kinds::Mapping>>("groups", &AuthTokenKeycloak::groups,
                                                               REQUIRED),
        },
    };
    return s;
}

// The flag is stored beside the result and only the matching form is loaded, so readers must look
// at the flag before they pick a form.
AuthTokenAny get_auth_token(const Json& claims) {
    AuthTokenAny out;
    out.keycloak = assets::KEYCLOAK_ENABLED();
    if (out.keycloak)
        out.keycloak_form = AuthTokenKeycloak::load(claims);
    else
        out.basic = AuthToken::load(claims);
    return out;
}

// --- Token text

namespace {

// Checks the alphabet and the length. Four characters carry three bytes, so a remainder of one
// holds just 6 bits, too few for a byte: "QUI" passes, "QUJDR" does not.
bool is_base64url_part(std::string_view part) {
    if (part.empty()) return false;
    // Padding is not part of the compact form, but some issuers keep it.
    while (!part.empty() && part.back() == '=') part.remove_suffix(1);
    return std::all_of(part.begin(), part.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }) &&
           part.size() % 4 != 1;
}

Json decode_json_part(std::string_view part, const char* what) {
    std::string padded(part);
    // Fills up to a multiple of four: 6 characters get two "=", and the outer remainder makes 8
    // characters get none instead of four.
    padded.append((4 - padded.size() % 4) % 4, '=');
    Json value;
    try {
        // A failure in either step, decoding or parsing, ends in the same error, which names the
        // part.
        value = parse_json(base64_decode_lenient(padded));
    } catch (const std::exception&) {
        throw JwtDecodeError(fmt::format("The token's {} is not JSON", what));
    }
    // A bare number, null or an array is JSON too, but holds no named claims.
    if (!value.is_object())
        throw JwtDecodeError(fmt::format("The token's {} is not an object", what));
    return value;
}

}  // namespace

Json decode_jwt_payload(std::string_view token) {
    const auto first = token.find('.');
    // Without a first dot the second is npos as well, so the test below covers both cases. A third
    // dot is refused too.
    const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        throw JwtDecodeError("The token is not three parts separated by dots");
    const auto header = token.substr(0, first);
    // For "aa.bbb.c" the dots are at 2 and 6, so the payload starts at 3 and is 6 - 2 - 1 = 3
    // long.
    const auto payload = token.substr(first + 1, second - first - 1);
    const auto signature = token.substr(second + 1);
    if (!is_base64url_part(header) || !is_base64url_part(payload) ||
        (!signature.empty() && !is_base64url_part(signature)))
        throw JwtDecodeError("The token holds characters outside the base64url alphabet");
    // Decoded only for its checks: a header that is not a JSON object refuses the token, and its
    // content is dropped.
    decode_json_part(header, "header");
    return decode_json_part(payload, "payload");
}

void check_token_text(std::string_view token) {
    if (auto problem = http::token_text_problem(token)) throw TokenValidationException(*problem);
}

// Makes a session for this one call and leaves the work to the overload that takes a transport.
void verify_token(const std::string& server, bool is_ssl, const std::string& token,
                  long timeout_seconds) {
    // One try: the user sees at once what went wrong and can try again.
    http::SessionOptions options;
    options.retry.max_retries = 0;
    http::Session session(std::move(options));
    verify_token(server, is_ssl, token, timeout_seconds, session);
}

// Returning normally means that the server accepted the token; every other outcome throws.
// `server` comes without a scheme, which is_ssl decides.
void verify_token(const std::string& server, bool is_ssl, const std::string& token,
                  long timeout_seconds, http::Transport& transport) {
    // Must come before the token is put into the header below.
    check_token_text(token);
    const std::string address = std::string(is_ssl ? "https" : "http") + "://" + server;
    spdlog::info("Verifying token against server {}", address);

    http::Request request;
    request.url = address + "/ai/auth";
    request.headers.emplace_back("Authorization", "Bearer " + token);
    request.timeout = std::chrono::seconds(timeout_seconds);
    // The time-out alone restarts with each wait for data, so a server sending a little at a time
    // could hold the call far longer; the limit bounds the whole.
    request.limit = std::chrono::seconds(timeout_seconds);
    // A redirect to another server would reach it without the token (or send the token in
    // clear text), so its answer would say nothing about the token.
    request.redirects = http::Redirects::FollowWithinServer;
    try {
        transport.send(request);
    } catch (const http::HttpTlsError& e) {
        throw TokenValidationException("SSL error: " + e.reason());
    } catch (const http::HttpConnectionError& e) {
        switch (e.last_failure()) {
            case http::TransportFailure::Connect:
            case http::TransportFailure::Dropped:
                throw TokenValidationException("Unable to connect to server at " + address);
            case http::TransportFailure::ConnectTimeout:
            case http::TransportFailure::Timeout:
                // The session can report a time-out as a connection failure once its tries are
                // used up. Callers get the same type here as when it throws HttpTimeoutError
                // itself, which passes through uncaught.
                throw http::HttpTimeoutError(e.url(), e.reason());
            default:
                throw;
        }
    } catch (const http::HttpRedirectError& e) {
        throw TokenValidationException(e.what());
    } catch (const http::HttpStatusError& e) {
        if (e.status() == 401) throw TokenValidationException("Invalid token");
        if (e.status() == 404) throw TokenValidationException("Auth endpoint not found");
        // Other statuses, such as 500, say nothing certain about the token, so the original error
        // goes on with its status.
        throw;
    }
    spdlog::info("Token verified");
}

// Decides from the token's own claims, without asking a server. Malformed text throws
// JwtDecodeError before a role is looked at.
bool is_user_an_admin(const std::string& token) {
    return AuthToken::load(decode_jwt_payload(token)).is_admin();
}

// Design mode returns before the token is read, so its text does not matter there. Otherwise a
// token that cannot be decoded throws JwtDecodeError, and one without the admin role
// TokenValidationException.
void verify_permissions(const std::string& token, bool is_design_mode) {
    if (is_design_mode) return;
    if (!is_user_an_admin(token))
        throw TokenValidationException(
            "You need to be an administrator to use the agent in RUN mode");
}

}  // namespace velmora::suites
