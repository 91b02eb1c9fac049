// Feeds arbitrary bytes as an access token through what the agent reads of it: the split into
// three base64url parts, the JSON of the header and the claims, the claim records of both token
// forms and the RUN-mode permission check. The first byte picks the input's use: the token text
// itself, or the claims' JSON put into a well-formed token. Only the documented failures may
// come out, and loaded claims must write and load back equal.

#include "assets/records/record.h"
#include "common/base64.h"
#include "suites/access_tokens.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using namespace velmora::suites;
using velmora::assets::RecordValidationError;

template <typename R>
std::optional<R> load_claims(const velmora::Json& claims) {
    std::optional<R> record;
    try {
        record = R::load(claims);
    } catch (const RecordValidationError& e) {
        if (e.messages().empty()) std::abort();  // a failure must name what failed
        return std::nullopt;
    }
    std::string text;
    try {
        text = record->dumps();
    } catch (const std::invalid_argument&) {
        return record;  // text that is not UTF-8 cannot be written; the parser never lets it
                        // through
    }
    const R again = R::load(velmora::assets::parse_json(text));
    if (!(again == *record) || again.hash() != record->hash() || again.dumps() != text)
        std::abort();
    (void)record->to_dict();
    return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string token = data[0] % 2 == 0
                                  ? std::string(rest)
                                  : velmora::base64url_encode(R"({"alg":"HS256","typ":"JWT"})") +
                                        "." + velmora::base64url_encode(rest) + ".c2lnbmF0dXJl";

    velmora::Json claims;
    try {
        claims = decode_jwt_payload(token);
    } catch (const JwtDecodeError& e) {
        if (std::string_view(e.what()).empty()) std::abort();
        return 0;
    }
    const auto basic = load_claims<AuthToken>(claims);
    (void)load_claims<AuthTokenKeycloak>(claims);

    // The permission check reads the basic form; it agrees with the record loaded above.
    bool admin = false;
    try {
        admin = is_user_an_admin(token);
    } catch (const RecordValidationError&) {
        if (basic) std::abort();
        return 0;
    }
    if (!basic || admin != basic->is_admin()) std::abort();
    try {
        verify_permissions(token, false);
        if (!admin) std::abort();
    } catch (const TokenValidationException&) {
        if (admin) std::abort();
    }
    return 0;
}
