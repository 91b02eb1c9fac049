#pragma once

// The libcurl side of the HTTP layer: process-wide set-up, handle ownership, the options every
// request of ours has, and the one mapping from libcurl's result codes to our failures. Only the
// HTTP code of the modules above (session, download batches, token check, drive transport)
// includes this header.

#include "http/errors.h"

#include <curl/curl.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::http {

// Sets up libcurl once per process; every handle of ours is made after this.
void ensure_global_init();

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// A new easy handle (libcurl set up first); throws std::bad_alloc when libcurl cannot make one.
EasyHandle make_easy();

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Adds "Name: value" ("Name;" for an empty value, which is how libcurl sends one). Throws
// std::invalid_argument for a name or value holding CR, LF or NUL.
void append_header(HeaderList& list, const std::string& name, const std::string& value);

// The extra headers, with each of `overrides` replacing an extra header of the same name (any
// case) and then added in order; bodies go out without waiting for "100 Continue".
HeaderList make_header_list(const std::map<std::string, std::string>& extra_headers,
                            const std::vector<std::pair<std::string, std::string>>& overrides);

enum class TlsVerify { On, Off };
enum class Proxy {
    FromEnvironment,  // http_proxy, https_proxy and no_proxy, as libcurl reads them
    None,             // always direct (the drive on the loopback address)
};
enum class Redirects {
    Refuse,              // a 3xx answer is an error
    Follow,              // followed anywhere (file downloads)
    FollowWithinServer,  // followed while scheme, host and port stay; any other is an error
};

struct CommonOptions {
    TlsVerify tls = TlsVerify::On;
    Proxy proxy = Proxy::FromEnvironment;
    std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's own
};

// No signals, TCP keep-alive, our user agent, http and https only, the proxy rule, and certificate
// checking: with TlsVerify::On against the system's trusted certificates (or the bundle named in
// CURL_CA_BUNDLE), plus the certificates that SSL_CERT_FILE and SSL_CERT_DIR name; with
// TlsVerify::Off none.
void apply_common_options(CURL* handle, const CommonOptions& options);

// Which of our failures a libcurl result code is.
TransportFailure classify(CURLcode code);

// libcurl's words for a failure: the error buffer when it says something, else the code's text.
std::string failure_reason(CURLcode code, const char* error_buffer);

// The HttpTlsError, HttpConnectionError or HttpTimeoutError for a failed request that is not
// tried again.
[[noreturn]] void throw_transport_failure(const std::string& url, CURLcode code,
                                          const std::string& reason, bool request_sent);

}  // namespace velmora::http
