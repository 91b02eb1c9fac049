/*
 * Carries out blocking requests with libcurl, trying again where repeating the request is
 * acceptable. A call borrows an easy handle from the session's idle list, and each try sets that
 * handle up afresh with its own buffers and its own watch for silence. While libcurl runs,
 * callbacks fill the buffers and end a stalled transfer; afterwards the result code and the number
 * of request bytes decide between returning, throwing and trying again. Concurrent calls hold
 * different handles and meet only at the locked idle list and the shared lookup and TLS data.
 */
#include "assets/client/http_session.h"

#include "assets/client/curl_support.h"
#include "assets/client/http_errors.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace velmora::assets {
namespace {

// Idle easy handles kept for reuse; each keeps its own open connections.
constexpr std::size_t MAX_IDLE_HANDLES = 16;

struct Exchange {
    long status = 0;
    std::string reason;
    std::string body;
};

// libcurl may deliver a body in many pieces, so each is appended. Returning any number other than
// the bytes received would make libcurl end the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Exchange*>(user)->body.append(data, size * count);
    return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new answer begins (after "100 Continue" or a redirect): "HTTP/1.1 404 Not Found".
        exchange->body.clear();
        exchange->reason.clear();
        // With no space in the line, find gives npos and min turns it into the line's length,
        // which keeps substr in range and leaves rest empty. For "HTTP/1.1 404 Not Found" rest
        // becomes "404 Not Found", and the text after its first space is the reason. An HTTP/2
        // status line carries no reason, so there it stays empty.
        auto rest = line.substr(std::min(line.find(' '), line.size()));
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const auto space = rest.find(' ');
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' '))
            rest.remove_suffix(1);
        exchange->reason = std::string(rest);
    }
    return size * count;
}

// Ends a try once no byte has moved in either direction for the time-out, counted from when
// the request was about to go out (connecting has its own time-out).
struct StallWatch {
    CURL* handle = nullptr;
    std::chrono::steady_clock::duration limit{};
    std::chrono::steady_clock::time_point last_activity{};
    curl_off_t last_bytes = -1;
    bool stalled = false;
};

// libcurl calls this regularly during a transfer, also when nothing moves. A nonzero return aborts
// the transfer with a code other than the time-out code, which is why stalled is recorded for send
// to read.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto& watch = *static_cast<StallWatch*>(user);
    const auto now = std::chrono::steady_clock::now();
    curl_off_t sent_at = 0;
    curl_easy_getinfo(watch.handle, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
    // Until the request is about to go out, the clock restarts at each call, so a slow connection
    // is not counted as silence. With a limit of 30 s, a byte at 29 s gives the server another 30
    // s.
    if (sent_at == 0 || down + up != watch.last_bytes) {
        watch.last_bytes = down + up;
        watch.last_activity = now;
        return 0;
    }
    if (now - watch.last_activity >= watch.limit) {
        watch.stalled = true;
        return 1;
    }
    return 0;
}

struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// Under HTTP these methods leave the server in the same state whether carried out once or twice.
// The comparison is case-sensitive, so "get" counts as not repeatable.
bool retried_after_sending(std::string_view method) {
    return method == "GET" || method == "PUT" || method == "DELETE";
}

}  // namespace

// The settings are not changed after construction, so threads read them without the lock.
struct HttpSession::Impl {
    int max_retries;
    bool verify_ssl_cert;
    std::map<std::string, std::string> extra_headers;

    std::mutex mutex;
    std::vector<CURL*> idle;  // guarded by mutex

    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, picked by the number libcurl passes to lock and
    // unlock.
    std::mutex share_locks[CURL_LOCK_DATA_LAST];

    Impl(int retries, bool verify, std::map<std::string, std::string> headers)
        : max_retries(std::max(0, retries)),
          verify_ssl_cert(verify),
          extra_headers(std::move(headers)) {
        detail::ensure_curl_global();
        // Name lookups and TLS sessions are shared by every handle of the session.
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    // Handles go first, as libcurl refuses to free a share that a handle still uses. No send may
    // be running, since a handle on loan is not in idle.
    ~Impl() {
        for (CURL* handle : idle) curl_easy_cleanup(handle);
        curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[data].unlock();
    }

    // The handle returned last is taken first; its connections are the likeliest to be still open.
    // When none is idle, a new one is made outside the lock.
    CURL* acquire() {
        {
            std::lock_guard guard(mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        CURL* handle = curl_easy_init();
        if (handle == nullptr) throw std::bad_alloc();
        return handle;
    }

    void release(CURL* handle) {
        {
            std::lock_guard guard(mutex);
            if (idle.size() < MAX_IDLE_HANDLES) {
                idle.push_back(handle);
                return;
            }
        }
        curl_easy_cleanup(handle);
    }
};

namespace {

class HandleLease {
public:
    explicit HandleLease(HttpSession::Impl& impl) : impl_(impl), handle_(impl.acquire()) {}
    ~HandleLease() { impl_.release(handle_); }
    HandleLease(const HandleLease&) = delete;
    HandleLease& operator=(const HandleLease&) = delete;
    CURL* get() const { return handle_; }

private:
    HttpSession::Impl& impl_;
    CURL* handle_;
};

}  // namespace

HttpSession::HttpSession(int max_retries, bool verify_ssl_cert,
                         std::map<std::string, std::string> extra_headers)
    : impl_(std::make_unique<Impl>(max_retries, verify_ssl_cert, std::move(extra_headers))) {}

HttpSession::HttpSession(const AssetManagerConfig& config)
    : HttpSession(config.max_retries, config.verify_ssl_cert, config.extra_headers) {}

HttpSession::~HttpSession() = default;

bool HttpSession::verify_ssl_cert() const {
    return impl_->verify_ssl_cert;
}

const std::map<std::string, std::string>& HttpSession::extra_headers() const {
    return impl_->extra_headers;
}

HttpResponse HttpSession::send(const HttpRequest& request) {
    const int tries = 1 + impl_->max_retries;
    const auto headers = detail::make_header_list(impl_->extra_headers, request.headers);
    // Rounded up and at least 1 ms: 0.0004 s becomes 1. libcurl would read 0 as its own default
    // connection time-out rather than as no wait.
    const long timeout_ms =
        std::max(1L, static_cast<long>(std::ceil(request.timeout.count() * 1000.0)));

    HandleLease lease(*impl_);
    CURL* handle = lease.get();
    bool last_was_connect_timeout = false;
    std::string last_error;
    char error_text[CURL_ERROR_SIZE];

    for (int attempt = 0; attempt < tries; ++attempt) {
        // Drops the options of the previous try or request, whose pointers to stall and exchange
        // are dead by now, but keeps open connections for reuse.
        curl_easy_reset(handle);
        detail::apply_common_options(handle, impl_->verify_ssl_cert);
        curl_easy_setopt(handle, CURLOPT_SHARE, impl_->share);
        curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
        StallWatch stall{handle, std::chrono::milliseconds(timeout_ms),
                         std::chrono::steady_clock::now(), -1, false};
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &stall);
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
        error_text[0] = '\0';
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);

        Exchange exchange;
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);

        // Built per try: a multipart body is read from its files again on every try.
        std::unique_ptr<curl_mime, MimeDeleter> mime;
        if (!request.form.empty()) {
            mime.reset(curl_mime_init(handle));
            for (const auto& field : request.form) {
                curl_mimepart* part = curl_mime_addpart(mime.get());
                curl_mime_name(part, field.name.c_str());
                if (!field.file.empty()) {
                    if (curl_mime_filedata(part, field.file.string().c_str()) != CURLE_OK) {
                        throw std::runtime_error("Cannot read " + field.file.string());
                    }
                    curl_mime_filename(part, field.file_name.c_str());
                    curl_mime_type(part, "application/octet-stream");
                } else {
                    curl_mime_data(part, field.text.data(), field.text.size());
                }
            }
            curl_easy_setopt(handle, CURLOPT_MIMEPOST, mime.get());
            // The form makes the request a POST; this replaces only the method word and leaves the
            // body as it is.
            if (request.method != "POST") {
                curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            }
        } else if (!request.body.empty()) {
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
            // libcurl keeps this pointer without copying, so the body must stay untouched until
            // perform returns. The size set before it lets the body hold zero bytes.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
            if (request.method != "POST") {
                curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            }
        } else if (request.method == "POST") {
            // Without these options a POST with no body would go out as a GET.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, 0L);
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
        } else if (request.method != "GET") {
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }

        const CURLcode code = curl_easy_perform(handle);
        if (code == CURLE_OK) {
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &exchange.status);
            // Other statuses are returned to the caller, including a redirect that was not
            // followed.
            if (exchange.status >= 400 && exchange.status <= 599) {
                throw HttpStatusError(exchange.status, std::move(exchange.reason), request.url,
                                      std::move(exchange.body));
            }
            return HttpResponse{exchange.status, std::move(exchange.reason),
                                std::move(exchange.body)};
        }

        // A refused connection or a failed lookup leaves this at 0, so even a POST can be tried
        // again.
        long request_bytes = 0;
        curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &request_bytes);
        const bool sent = request_bytes > 0;
        const bool timed_out = code == CURLE_OPERATION_TIMEDOUT || stall.stalled;
        if (stall.stalled) {
            std::snprintf(error_text, sizeof error_text, "no data for %.3g seconds",
                          request.timeout.count());
        }
        last_error = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        last_was_connect_timeout = timed_out && !sent;
        // With max_retries 2, a POST refused on its first try and left unanswered on its second
        // throws HttpTimeoutError there, while a GET goes on to its third.
        if (sent && !retried_after_sending(request.method)) {
            if (timed_out) throw HttpTimeoutError(request.url, last_error);
            throw HttpConnectionError(request.url, false, last_error);
        }
    }
    throw HttpConnectionError(request.url, last_was_connect_timeout,
                              "gave up after " + std::to_string(tries) + " tries: " + last_error);
}

}  // namespace velmora::assets
