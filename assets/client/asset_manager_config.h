#pragma once

#include "http/session.h"
#include "http/url.h"

#include <chrono>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace velmora::assets {

inline constexpr std::string_view API_URL_PATH = "asset_manager/api/v1";

// Time-outs in seconds; fractions are allowed.
using Seconds = http::Seconds;

// Connection settings of the asset service, set once and read by the rest of the library.
class AssetManagerConfig {
public:
    std::string address;  // host, optionally ":port"; no scheme
    std::string scheme = "http";
    std::string auth_token;
    int max_connections = 6;
    Seconds upload_timeout{300};
    Seconds download_timeout{300};
    Seconds rest_timeout{30};
    int max_retries = 5;
    bool verify_ssl_cert = true;
    std::map<std::string, std::string> extra_headers;

    explicit AssetManagerConfig(std::string address_, std::string scheme_ = "http",
                                std::string auth_token_ = {}, int max_connections_ = 6,
                                Seconds upload_timeout_ = Seconds{300},
                                Seconds download_timeout_ = Seconds{300},
                                Seconds rest_timeout_ = Seconds{30}, int max_retries_ = 5,
                                bool verify_ssl_cert_ = true,
                                std::map<std::string, std::string> extra_headers_ = {});

    // scheme + "://" + address
    std::string base_url() const;

    // The URL operations take any number of path segments (anything convertible to
    // std::string_view); a segment holding "/" becomes several.
    template <typename... S>
    std::string api_url(const S&... segments) const {
        return url_of({API_URL_PATH, std::string_view(segments)...});
    }
    template <typename... S>
    std::string api_asset_url(std::string_view asset_name, const S&... segments) const {
        return api_url("assets", asset_name, segments...);
    }
    template <typename... S>
    std::string api_version_url(std::string_view asset_name, std::string_view version_name,
                                const S&... segments) const {
        return api_asset_url(asset_name, "versions", version_name, segments...);
    }
    template <typename... S>
    std::string api_version_dependant_url(std::string_view asset_name,
                                          std::string_view version_name,
                                          const S&... segments) const {
        return api_version_url(asset_name, version_name, "dependants", segments...);
    }
    template <typename... S>
    std::string api_version_dependency_url(std::string_view asset_name,
                                           std::string_view version_name,
                                           const S&... segments) const {
        return api_version_url(asset_name, version_name, "dependencies", segments...);
    }
    // The file area of a version (no API path).
    template <typename... S>
    std::string download_url(std::string_view version_url, const S&... segments) const {
        return url_of({"assets", version_url, std::string_view(segments)...});
    }

    // The whole of one REST call, every try included, and of one upload call.
    Seconds rest_call_limit{600};
    Seconds upload_call_limit{3600};

private:
    std::string url_of(std::initializer_list<std::string_view> segments) const;
};

// The HTTP session settings of this configuration: its retries, certificate check and extra
// headers.
http::SessionOptions session_options(const AssetManagerConfig& config);

}  // namespace velmora::assets
