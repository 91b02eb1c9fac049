/*
 * Holds the connection settings and turns them into what the HTTP layer needs. The URL templates
 * in the header pass their segments down to url_of, which puts base_url in front of the quoted
 * path, while session_options copies the retry, certificate and header settings into a session's
 * options.
 */
#include "assets/client/asset_manager_config.h"

#include <utility>

namespace velmora::assets {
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
    return base_url() + "/" + http::quote_path(segments);
}

}  // namespace velmora::assets

namespace velmora::assets {

// The time-outs and max_connections are not carried over, so a change to them has no effect
// through these options.
http::SessionOptions session_options(const AssetManagerConfig& config) {
    http::SessionOptions options;
    options.retry.max_retries = config.max_retries;
    options.tls = config.verify_ssl_cert ? http::TlsVerify::On : http::TlsVerify::Off;
    options.extra_headers = config.extra_headers;
    return options;
}

}  // namespace velmora::assets
