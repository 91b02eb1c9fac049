#include "suites/access_tokens.h"

#include "assets/client/curl_support.h"
#include "assets/client/http_errors.h"
#include "assets/records/settings.h"
#include "common/base64.h"
#include "common/json_text.h"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

namespace velmora::suites {

using assets::field;
using assets::REQUIRED;

std::string_view role_value(UserRole role) {
    return role == UserRole::Admin ? "Admin" : "User";
}

std::string_view role_value(KeycloakRole role) {
    return role == KeycloakRole::Admin ? "role:realm:qra:admin" : "role:realm:qra:user";
}

// --- AuthUser

AuthUser::AuthUser(std::string username_, std::string role_, bool is_service_)
    : username(std::move(username_)), role(std::move(role_)), is_service(is_service_) {}

bool AuthUser::is_admin() const {
    return role == role_value(UserRole::Admin);
}

bool AuthUser::is_user_or_admin() const {
    return is_admin() || role == role_value(UserRole::User);
}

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

double AuthTokenBaseFields::expiry_sec() const {
    const auto now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
    return static_cast<double>(exp) - now.count();
}

Json AuthTokenBaseFields::to_dict() const {
    Json out = Json::object();
    out["access_token"] = token;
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
    padded.append((4 - padded.size() % 4) % 4, '=');
    Json value;
    try {
        value = parse_json(base64_decode_lenient(padded));
    } catch (const std::exception&) {
        throw JwtDecodeError(fmt::format("The token's {} is not JSON", what));
    }
    if (!value.is_object())
        throw JwtDecodeError(fmt::format("The token's {} is not an object", what));
    return value;
}

}  // namespace

Json decode_jwt_payload(std::string_view token) {
    const auto first = token.find('.');
    const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        throw JwtDecodeError("The token is not three parts separated by dots");
    const auto header = token.substr(0, first);
    const auto payload = token.substr(first + 1, second - first - 1);
    const auto signature = token.substr(second + 1);
    if (!is_base64url_part(header) || !is_base64url_part(payload) ||
        (!signature.empty() && !is_base64url_part(signature)))
        throw JwtDecodeError("The token holds characters outside the base64url alphabet");
    decode_json_part(header, "header");
    return decode_json_part(payload, "payload");
}

namespace {

bool is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

bool is_connect_failure(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
            return true;
        default:
            return false;
    }
}

size_t ignore_body(char*, size_t size, size_t count, void*) {
    return size * count;
}

}  // namespace

void verify_token(const std::string& server, bool is_ssl, const std::string& token,
                  long timeout_seconds) {
    const std::string address = std::string(is_ssl ? "https" : "http") + "://" + server;
    spdlog::info("Verifying token against server {}", address);

    assets::detail::ensure_curl_global();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                               &curl_easy_cleanup);
    if (!handle) throw std::runtime_error("Unable to set up an HTTP request");
    CURL* h = handle.get();
    const std::string url = address + "/ai/auth";
    assets::detail::HeaderList headers(
        curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str()));
    char error[CURL_ERROR_SIZE] = {};
    assets::detail::apply_common_options(h, true);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
    // The bearer token goes to the server that was named, never to a host a redirect names.
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_seconds);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, ignore_body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        const std::string reason = error[0] ? error : curl_easy_strerror(code);
        if (is_tls_failure(code)) throw TokenValidationException("SSL error: " + reason);
        if (is_connect_failure(code))
            throw TokenValidationException("Unable to connect to server at " + address);
        if (code == CURLE_OPERATION_TIMEDOUT) throw assets::HttpTimeoutError(url, reason);
        throw assets::HttpConnectionError(url, false, reason);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status == 401) throw TokenValidationException("Invalid token");
    if (status == 404) throw TokenValidationException("Auth endpoint not found");
    if (status >= 400 && status <= 599) throw assets::HttpStatusError(status, {}, url, {});
    spdlog::info("Token verified");
}

bool is_user_an_admin(const std::string& token) {
    return AuthToken::load(decode_jwt_payload(token)).is_admin();
}

void verify_permissions(const std::string& token, bool is_design_mode) {
    if (is_design_mode) return;
    if (!is_user_an_admin(token))
        throw TokenValidationException(
            "You need to be an administrator to use the agent in RUN mode");
}

}  // namespace velmora::suites
