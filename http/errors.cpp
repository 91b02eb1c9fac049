/*
 * Builds the message of each HTTP exception once, in its constructor, and keeps the parts that
 * callers query. Base classes are initialised before members, so a message is formatted from the
 * arguments before they are moved into fields.
 */
#include "http/errors.h"

#include <fmt/format.h>

#include <utility>

namespace velmora::http {

HttpConnectionError::HttpConnectionError(std::string url, TransportFailure last_failure,
                                         const std::string& reason)
    : std::runtime_error(fmt::format("Could not reach {}: {}", url, reason)),
      url_(std::move(url)),
      last_failure_(last_failure),
      reason_(reason) {}

HttpTlsError::HttpTlsError(std::string url, const std::string& reason)
    : HttpConnectionError(std::move(url), TransportFailure::Tls, reason) {}

HttpTimeoutError::HttpTimeoutError(std::string url, const std::string& reason)
    : std::runtime_error(fmt::format("No answer in time from {}: {}", url, reason)),
      url_(std::move(url)) {}

namespace {

// Expects 300 to 599, the range the session reports; there is no check for anything lower.
std::string_view status_class(long status) {
    if (status < 400) return "redirect";
    return status < 500 ? "client error" : "server error";
}

}  // namespace

// 404 with "Not Found" reads "HTTP 404 (client error, Not Found) from ...". Without a reason, as
// in HTTP/2, the comma goes too. The body is kept but stays out of the message.
HttpStatusError::HttpStatusError(long status, std::string reason, std::string url, std::string body)
    : std::runtime_error(fmt::format("HTTP {} ({}{}{}) from {}", status, status_class(status),
                                     reason.empty() ? "" : ", ", reason, url)),
      status_(status),
      reason_(std::move(reason)),
      url_(std::move(url)),
      body_(std::move(body)) {}

namespace {

// 33554432 gives "32 MiB", 1500000 gives "1500000 bytes".
std::string size_text(std::size_t bytes) {
    constexpr std::size_t MIB = 1024 * 1024;
    return bytes % MIB == 0 ? fmt::format("{} MiB", bytes / MIB) : fmt::format("{} bytes", bytes);
}

}  // namespace

HttpBodyTooLargeError::HttpBodyTooLargeError(const std::string& url, std::size_t cap_bytes)
    : std::runtime_error(fmt::format("The answer from {} is larger than the limit of {}", url,
                                     size_text(cap_bytes))) {}

HttpRedirectError::HttpRedirectError(const std::string& url, const std::string& target)
    : std::runtime_error(fmt::format(
          "{} redirected to {}, which is not the same server; not followed", url, target)) {}

HttpStoppedError::HttpStoppedError(const std::string& url)
    : std::runtime_error(fmt::format("The request to {} was stopped", url)) {}

}  // namespace velmora::http
