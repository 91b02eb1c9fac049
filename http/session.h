#pragma once

#include "common/clock.h"
#include "common/stop_scope.h"
#include "http/curl_options.h"
#include "http/retry_policy.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace velmora::http {

// Time-outs in seconds; fractions are allowed.
using Seconds = std::chrono::duration<double>;

// Bodies read into memory are at most this long.
inline constexpr std::size_t DEFAULT_BODY_CAP = 64 * 1024 * 1024;

// One part of a multipart form: a text field, or a file sent under its file name.
struct FormPart {
    std::string name;
    std::string text;            // a text field's value
    std::filesystem::path file;  // set for a file part
    std::string file_name;       // the name the file is sent under
};

struct Request {
    std::string method = "GET";
    std::string url;  // query included
    // Added after the session's extra headers; an entry with the same name (any case) replaces
    // the extra header.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;            // sent when not empty (and no form is given)
    std::vector<FormPart> form;  // multipart form-data when not empty
    Seconds timeout{30};         // connecting, and each wait for data
    // The whole call, every try included; none when empty.
    std::optional<Seconds> limit;
    Redirects redirects = Redirects::Refuse;
    // Stops the request within a fraction of a second; when not given, the stop token of the
    // calling thread's StopScope (common/stop_scope.h), if any, does.
    std::stop_token stop;
};

struct Response {
    long status = 0;
    std::string reason;
    std::string body;
};

struct SessionOptions {
    RetryPolicy retry;
    TlsVerify tls = TlsVerify::On;
    std::map<std::string, std::string> extra_headers;
    std::size_t body_cap = DEFAULT_BODY_CAP;
    // Where the session reads the time for its stall watch and the calls' limits; it must
    // outlive the session. Waits between looks stay real: a test that moves a ManualClock sees
    // a limit end within a fraction of a second.
    std::reference_wrapper<const Clock> clock = Clock::steady();
};

// Sends one blocking request; the session below is the real one, tests may give a fake.
class Transport {
public:
    virtual ~Transport() = default;
    virtual Response send(const Request& request) = 0;
};

// A blocking HTTP session: keeps connections alive between calls, may be used by several threads
// at once, tries again as its RetryPolicy says, checks certificates as its options say, sends the
// extra headers with every request, and reads at most `body_cap` bytes of an answer.
class Session : public Transport {
public:
    explicit Session(SessionOptions options);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sends the request and returns a 1xx or 2xx answer. A 3xx answer that is not followed
    // throws HttpStatusError, as does a status from 400 to 599 (never tried again). Transport
    // failures throw as the RetryPolicy decides: HttpTimeoutError when a request that is not
    // tried again got no answer in time or the call ran past its limit, HttpTlsError or
    // HttpConnectionError otherwise (always HttpConnectionError or HttpTlsError once the tries
    // are used up). A longer body throws HttpBodyTooLargeError, a stopped request
    // HttpStoppedError, a redirect that leaves the server under FollowWithinServer
    // HttpRedirectError.
    Response send(const Request& request) override;

    const SessionOptions& options() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::http
