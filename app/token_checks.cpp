/*
 * Supplies the login's two token checks. verify_token sends the token to the server and returns
 * normally when it is accepted; is_user_an_admin makes no request and reads the role from the
 * token's own payload. Both report trouble by throwing TokenCheckError with a finished message.
 * make_token_services sets up libcurl and hands the two out together.
 */
#include "app/token_checks.h"

#include "common/base64.h"
#include "common/json_text.h"
#include "common/log.h"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::app {

namespace {

// A type of its own lets is_user_an_admin tell a finished message from an exception of the decoder
// or parser.
class TokenCheckError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A server that accepts the connection but never answers must not keep the login waiting.
constexpr long CONNECT_TIMEOUT_S = 15;
// Covers the whole request, connecting included: a connection that takes 10 seconds leaves 20 for
// the answer.
constexpr long TOTAL_TIMEOUT_S = 30;

void verify_token(const std::string& server, bool is_ssl, const std::string& token) {
    const std::string address = std::string(is_ssl ? "https" : "http") + "://" + server;
    log::root()->info("Verifying token against server {}", address);
    const std::string url = address + "/ai/auth";

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                            &curl_easy_cleanup);
    if (!curl) throw TokenCheckError("Unable to start an HTTP request");
    const std::string authorization = "Authorization: Bearer " + token;
    curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
    // libcurl does not copy the list, so it has to live until the request is done. The owner also
    // frees it when one of the throws below leaves the function.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          &curl_slist_free_all);
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    // With redirects followed, the status read below is that of the last answer.
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    // The bearer credential stays with the server it was meant for.
    curl_easy_setopt(curl.get(), CURLOPT_UNRESTRICTED_AUTH, 0L);
    // Keeps libcurl from using signals for its timeouts, which do not go well with several
    // threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, TOTAL_TIMEOUT_S);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_buffer);
    // The body is not read.
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION,
                     +[](char*, size_t size, size_t count, void*) { return size * count; });

    const CURLcode result = curl_easy_perform(curl.get());
    // libcurl does not fill the buffer for every error; the general text of the code then stands
    // in.
    const std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(result);
    switch (result) {
        case CURLE_OK: break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            throw TokenCheckError("SSL error: " + detail);
        case CURLE_OPERATION_TIMEDOUT:
            throw TokenCheckError("No answer from server at " + address + " (" + detail + ")");
        case CURLE_URL_MALFORMAT:
            throw TokenCheckError("Invalid server address " + address);
        default:
            throw TokenCheckError("Unable to connect to server at " + address);
    }
    // CURLOPT_FAILONERROR is not set, so an HTTP error also arrives as CURLE_OK and has to be
    // found by its status. 401 and 404 get their own words, while 503 gives "HTTP status 503 from"
    // and the URL.
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status == 401) throw TokenCheckError("Invalid token");
    if (status == 404) throw TokenCheckError("Auth endpoint not found");
    if (status >= 400 && status <= 599) {
        throw TokenCheckError("HTTP status " + std::to_string(status) + " from " + url);
    }
    log::root()->info("Token verified");
}

Json decode_segment(const std::string& segment) {
    // Token segments come without base64 padding, so it is put back: 22 characters get two '=' to
    // make 24.
    std::string padded = segment;
    while (padded.size() % 4 != 0) padded += '=';
    Json value = parse_json(base64_decode_lenient(padded));
    if (!value.is_object()) throw TokenCheckError("Invalid token: not a JSON object");
    return value;
}

// False means a well-formed token with another role; a malformed one throws. The role has to be
// exactly "Admin", case included.
bool is_user_an_admin(const std::string& token) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = token.find('.', start);
        // For "aa.bb.cc" the starts are 0, 3 and 6. At the last piece dot is npos, and substr cuts
        // the huge count down to the end of the text.
        segments.push_back(token.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (segments.size() != 3) throw TokenCheckError("Invalid token: not a JSON Web Token");
    Json payload;
    try {
        // Decoded only to see that it is a JSON object; the result is dropped.
        decode_segment(segments[0]);
        payload = decode_segment(segments[1]);
    } catch (const TokenCheckError&) {
        // TokenCheckError is a std::exception too, so without this handler the next one would
        // replace its more exact message.
        throw;
    } catch (const std::exception&) {
        throw TokenCheckError("Invalid token: not a JSON Web Token");
    }
    // Takes the kind test as a pointer to a Json member function and returns a copy of the claim,
    // so user below does not depend on the iterator.
    auto require = [&](const Json& object, const char* key, bool (Json::*is_kind)() const) {
        auto it = object.find(key);
        if (it == object.end() || !((*it).*is_kind)()) {
            throw TokenCheckError(std::string("Invalid token: claim \"") + key +
                                  "\" missing or of the wrong kind");
        }
        return *it;
    };
    // Presence and kind are what count here: an integer passes, 1.5 or a quoted number throws.
    require(payload, "exp", &Json::is_number_integer);
    require(payload, "iat", &Json::is_number_integer);
    require(payload, "iss", &Json::is_string);
    const Json user = require(payload, "user", &Json::is_object);
    require(user, "username", &Json::is_string);
    return require(user, "role", &Json::is_string).get<std::string>() == "Admin";
}

}  // namespace

gui::TokenServices make_token_services() {
    // Process-wide set-up, done before either check can be called through the returned services.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The order has to match the members of TokenServices.
    return {verify_token, is_user_an_admin};
}

}  // namespace velmora::app
