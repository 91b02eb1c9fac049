#pragma once

// Failures of HTTP requests, before each caller turns them into its own family of errors.

#include <cstddef>
#include <stdexcept>
#include <string>

namespace velmora::http {

// What went wrong below the HTTP answer.
enum class TransportFailure {
    Connect,         // name not resolved, connection refused or reset before the request left
    Tls,             // handshake failed or the certificate was not trusted
    ConnectTimeout,  // no connection within the time-out
    Timeout,         // no data within the time-out after the request left, or the call's limit
    Dropped,         // the connection closed or failed while sending or reading
    Other,
};

// No connection could be made, or the tries were used up.
class HttpConnectionError : public std::runtime_error {
public:
    HttpConnectionError(std::string url, TransportFailure last_failure, const std::string& reason);
    // The request URL, query included.
    const std::string& url() const { return url_; }
    TransportFailure last_failure() const { return last_failure_; }
    // Whether the last failure was a time-out while connecting.
    bool connect_timeout() const { return last_failure_ == TransportFailure::ConnectTimeout; }
    // curl's own words for the last failure (for TLS failures, OpenSSL's reason).
    const std::string& reason() const { return reason_; }

private:
    std::string url_;
    TransportFailure last_failure_;
    std::string reason_;
};

// The TLS handshake failed or the server's certificate was not trusted.
class HttpTlsError : public HttpConnectionError {
public:
    HttpTlsError(std::string url, const std::string& reason);
};

// The server did not connect or answer in time and the request was not tried again, or the call
// ran past its overall limit.
class HttpTimeoutError : public std::runtime_error {
public:
    HttpTimeoutError(std::string url, const std::string& reason);
    const std::string& url() const { return url_; }

private:
    std::string url_;
};

// An answer with a status from 400 to 599, or a redirect (3xx) where none is followed.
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

// An answer body longer than the session reads into memory.
class HttpBodyTooLargeError : public std::runtime_error {
public:
    HttpBodyTooLargeError(const std::string& url, std::size_t cap_bytes);
};

// A redirect to another scheme, host or port where only redirects within the server are
// followed.
class HttpRedirectError : public std::runtime_error {
public:
    HttpRedirectError(const std::string& url, const std::string& target);
};

// The request was stopped by its owner (see StopToken).
class HttpStoppedError : public std::runtime_error {
public:
    explicit HttpStoppedError(const std::string& url);
};

}  // namespace velmora::http
