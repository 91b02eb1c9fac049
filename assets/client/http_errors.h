#pragma once

// Failures of the blocking HTTP transport, before they are turned into the asset library's
// exceptions (error_translation.h).

#include <stdexcept>
#include <string>

namespace velmora::assets {

// No connection could be made, or the tries were used up.
class HttpConnectionError : public std::runtime_error {
public:
    HttpConnectionError(std::string url, bool connect_timeout, const std::string& reason);
    // The request URL, query included.
    const std::string& url() const { return url_; }
    // Whether the last failure was a time-out while connecting.
    bool connect_timeout() const { return connect_timeout_; }

private:
    std::string url_;
    bool connect_timeout_;
};

// The server did not connect or answer in time and the request was not tried again.
class HttpTimeoutError : public std::runtime_error {
public:
    HttpTimeoutError(std::string url, const std::string& reason);
    const std::string& url() const { return url_; }

private:
    std::string url_;
};

// An answer with a status from 400 to 599.
class HttpStatusError : public std::runtime_error {
public:
    HttpStatusError(long status, std::string reason, std::string url, std::string body);
    long status() const { return status_; }
    const std::string& reason() const { return reason_; }
    const std::string& url() const { return url_; }
    const std::string& body() const { return body_; }

private:
    long status_;
    std::string reason_;
    std::string url_;
    std::string body_;
};

}  // namespace velmora::assets
