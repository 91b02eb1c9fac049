#include "assets/client/asset_manager_config.h"

#include <utility>

namespace velmora::assets {
namespace {

bool kept_unencoded(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-' || c == '/';
}

std::string_view strip_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

std::string quote_path(std::initializer_list<std::string_view> segments) {
    // Stripping each segment and joining with "/" gives the same text as splitting the rest at
    // its inner slashes and joining the pieces, so the inner slashes simply stay.
    std::string joined;
    bool first = true;
    for (std::string_view segment : segments) {
        if (!first) joined += '/';
        joined += strip_slashes(segment);
        first = false;
    }
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(joined.size());
    for (unsigned char c : joined) {
        if (kept_unencoded(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

AssetManagerConfig::AssetManagerConfig(std::string address_, std::string scheme_,
                                       std::string auth_token_, int max_connections_,
                                       Seconds upload_timeout_, Seconds download_timeout_,
                                       Seconds rest_timeout_, int max_retries_,
                                       bool verify_ssl_cert_,
                                       std::map<std::string, std::string> extra_headers_)
    : address(std::move(address_)),
      scheme(std::move(scheme_)),
      auth_token(std::move(auth_token_)),
      max_connections(max_connections_),
      upload_timeout(upload_timeout_),
      download_timeout(download_timeout_),
      rest_timeout(rest_timeout_),
      max_retries(max_retries_),
      verify_ssl_cert(verify_ssl_cert_),
      extra_headers(std::move(extra_headers_)) {}

std::string AssetManagerConfig::base_url() const {
    return scheme + "://" + address;
}

std::string AssetManagerConfig::url_of(std::initializer_list<std::string_view> segments) const {
    return base_url() + "/" + quote_path(segments);
}

}  // namespace velmora::assets
