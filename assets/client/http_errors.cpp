/*
 * Formats each transport error's message in the base class first, while the strings still hold
 * their values, and only then moves them into the members for the accessors.
 */
#include "assets/client/http_errors.h"

#include <fmt/format.h>

#include <utility>

namespace velmora::assets {

HttpConnectionError::HttpConnectionError(std::string url, bool connect_timeout,
                                         const std::string& reason)
    : std::runtime_error(fmt::format("Could not reach {}: {}", url, reason)),
      url_(std::move(url)),
      connect_timeout_(connect_timeout) {}

HttpTimeoutError::HttpTimeoutError(std::string url, const std::string& reason)
    : std::runtime_error(fmt::format("No answer in time from {}: {}", url, reason)),
      url_(std::move(url)) {}

// Status 404 with reason "Not Found" gives "HTTP 404 (client error, Not Found) from" and the URL;
// an empty reason drops the comma too.
HttpStatusError::HttpStatusError(long status, std::string reason, std::string url, std::string body)
    : std::runtime_error(fmt::format("HTTP {} ({} error{}{}) from {}", status,
                                     status < 500 ? "client" : "server", reason.empty() ? "" : ", ",
                                     reason, url)),
      status_(status),
      reason_(std::move(reason)),
      url_(std::move(url)),
      body_(std::move(body)) {}

}  // namespace velmora::assets
