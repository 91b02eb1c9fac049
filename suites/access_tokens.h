#pragma once

// Access tokens: the server's check of a token at login, and what the agent reads from the
// token's claims (whether the user may run the agent in RUN mode). The claims are read without
// checking the signature: the server, not the agent, decides whether a token is valid.

#include "assets/records/record.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::http {
class Transport;
}

namespace velmora::suites {

using assets::CustomSchema;
using assets::Record;
using assets::SerializableObject;

enum class UserRole { Admin, User };
enum class KeycloakRole { Admin, User };

std::string_view role_value(UserRole role);
std::string_view role_value(KeycloakRole role);

// A failed token check or a mode the token does not allow; the text is shown to the user.
class TokenValidationException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text that is not a token in compact form: three base64url parts, the first two JSON objects.
class JwtDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AuthUser : public Record<AuthUser> {
public:
    std::string username;
    std::string role;
    bool is_service = false;

    AuthUser() = default;
    AuthUser(std::string username, std::string role, bool is_service = false);

    bool is_admin() const;
    bool is_user_or_admin() const;

    static const CustomSchema<AuthUser>& schema();
};

class AuthRealmAccess : public Record<AuthRealmAccess> {
public:
    std::vector<std::string> roles;

    AuthRealmAccess() = default;
    explicit AuthRealmAccess(std::vector<std::string> roles);

    bool is_admin() const;
    bool has_user_or_admin_role() const;

    static const CustomSchema<AuthRealmAccess>& schema();
};

// The claims both token forms share. `username`, `issue_time` and the role flags of the derived
// forms follow from the loaded claims, so equality over the claims is equality over them too.
class AuthTokenBaseFields : public SerializableObject {
public:
    std::string sub;
    std::int64_t exp = 0;
    std::int64_t iat = 0;
    std::string iss;
    std::string token;

    // The user the token names: "user"."username" or "preferred_username".
    virtual const std::string& username() const = 0;
    std::int64_t issue_time() const { return iat; }
    // Seconds from now until `exp`, with fraction.
    double expiry_sec() const;

    // The token text.
    std::string str() const { return token; }
    // {"access_token": ..., "expires_in": whole seconds left, "token_type": "bearer"}
    Json to_dict() const;

    static const CustomSchema<AuthTokenBaseFields>& schema();

protected:
    AuthTokenBaseFields() = default;
    AuthTokenBaseFields(std::string sub, std::int64_t exp, std::int64_t iat, std::string iss,
                        std::string token);
};

class AuthToken : public Record<AuthToken, AuthTokenBaseFields> {
public:
    AuthUser user;

    AuthToken() = default;
    AuthToken(std::int64_t exp, std::int64_t iat, std::string iss, AuthUser user,
              std::string token = {}, std::string sub = {});

    const std::string& username() const override { return user.username; }
    bool is_admin() const { return user.is_admin(); }
    bool is_service() const { return user.is_service; }
    bool is_user_or_admin() const { return user.is_user_or_admin(); }

    static const CustomSchema<AuthToken>& schema();
};

class AuthTokenKeycloak : public Record<AuthTokenKeycloak, AuthTokenBaseFields> {
public:
    std::string aud;
    std::string preferred_username;
    AuthRealmAccess realm_access;
    std::vector<Json> groups;

    AuthTokenKeycloak() = default;
    AuthTokenKeycloak(std::string aud, std::int64_t exp, std::int64_t iat, std::string iss,
                      std::string preferred_username, AuthRealmAccess realm_access,
                      std::string sub = {}, std::string token = {}, std::vector<Json> groups = {});

    const std::string& username() const override { return preferred_username; }
    bool is_admin() const { return realm_access.is_admin(); }
    bool is_service() const { return false; }
    bool is_user_or_admin() const { return realm_access.has_user_or_admin_role(); }

    static const CustomSchema<AuthTokenKeycloak>& schema();
};

// The claims of a token in whichever form the server issues (KEYCLOAK_ENABLED).
struct AuthTokenAny {
    bool keycloak = false;
    AuthToken basic;
    AuthTokenKeycloak keycloak_form;

    bool is_admin() const { return keycloak ? keycloak_form.is_admin() : basic.is_admin(); }
};
AuthTokenAny get_auth_token(const Json& claims);

// The payload (claims) of a token in compact form; the signature is not checked.
// Throws JwtDecodeError.
Json decode_jwt_payload(std::string_view token);

// Refuses (TokenValidationException) a token that could not go into a request header as it is:
// one holding a control character (CR, LF, tab, ...) or that is not valid UTF-8.
void check_token_text(std::string_view token);

// Asks the server (GET "/ai/auth" with the token as bearer) whether the token is valid. The
// token's text is checked first (check_token_text). Redirects are followed only within the
// server (same scheme, host and port); one that leaves it, and a final 3xx, fail the check.
// `server` is "host[:port]". Throws TokenValidationException for TLS failures, connection
// failures, 401 and 404; other error statuses throw the HTTP client's status error. The request
// gives up after `timeout_seconds`, so a server that never answers cannot hold the login.
void verify_token(const std::string& server, bool is_ssl, const std::string& token,
                  long timeout_seconds = 30);
// The same over a given transport in place of a new session that tries once.
void verify_token(const std::string& server, bool is_ssl, const std::string& token,
                  long timeout_seconds, http::Transport& transport);

// Whether the basic-form claims of the token name an administrator ("Admin", case included).
// Throws JwtDecodeError or RecordValidationError.
bool is_user_an_admin(const std::string& token);

// RUN mode is for administrators only; DESIGN mode is allowed without reading the token.
void verify_permissions(const std::string& token, bool is_design_mode);

}  // namespace velmora::suites
