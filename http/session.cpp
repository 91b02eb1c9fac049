/*
 * Sends blocking HTTP requests over a pool of reusable libcurl handles and turns each ending into
 * a Response or an exception. Session::send leases an easy and multi handle pair, configures it
 * afresh for each try and lets run() drive the transfer while the callbacks fill an Exchange. It
 * then returns, throws, follows a redirect or tries again, as the Outcome and the retry policy
 * decide. Concurrent calls use separate pairs and share only the idle list and libcurl's name and
 * TLS session caches, both under locks. The Session must outlive its running calls.
 */
#include "http/session.h"

#include <boost/url/parse.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <mutex>
#include <string_view>

namespace velmora::http {
namespace {

// Idle handle pairs kept for reuse; each keeps its own open connections.
constexpr std::size_t MAX_IDLE_HANDLES = 16;
constexpr int MAX_REDIRECTS = 10;
// The longest wait between two looks at the stop token, the stall watch and the call's limit.
constexpr int POLL_MS = 50;

// What one try receives. A new one is made for each try, so a partial body from a failed try never
// reaches the next.
struct Exchange {
    std::size_t cap = 0;
    bool too_large = false;
    long status = 0;
    std::string reason;
    std::string body;
};

// Called once per piece of the body. A body of exactly `cap` bytes still fits: with a cap of 10
// and 6 bytes held, a piece of 4 is taken and a piece of 5 is refused.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t bytes = size * count;
    if (exchange.body.size() + bytes > exchange.cap) {
        exchange.too_large = true;
        return 0;  // ends the transfer
    }
    exchange.body.append(data, bytes);
    return bytes;
}

// Gets one header line at a time, without a closing NUL. Only status lines matter here.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new answer begins (after "100 Continue" or a redirect): "HTTP/1.1 404 Not Found".
        exchange->body.clear();
        exchange->reason.clear();
        // find gives npos when there is no space, and substr would throw on that, hence the min.
        // "HTTP/1.1 404 Not Found" shrinks to "404 Not Found" and then to "Not Found"; "HTTP/2
        // 200" leaves an empty reason.
        auto rest = line.substr(std::min(line.find(' '), line.size()));
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const auto space = rest.find(' ');
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' '))
            rest.remove_suffix(1);
        exchange->reason = std::string(rest);
    }
    // Any other number would make libcurl end the transfer.
    return size * count;
}

struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Same scheme, host and port (the scheme's default port when none is written).
bool same_server(const std::string& from, const std::string& to) {
    // parse_uri wants a URL with a scheme. One that cannot be parsed counts as another server, so
    // the redirect is refused.
    const auto a = boost::urls::parse_uri(from);
    const auto b = boost::urls::parse_uri(to);
    if (!a || !b) return false;
    const auto port = [](const boost::urls::url_view& u) -> std::string {
        if (u.has_port()) return std::string(u.port());
        return lower(u.scheme()) == "https" ? "443" : "80";
    };
    return lower(a->scheme()) == lower(b->scheme()) &&
           lower(a->encoded_host()) == lower(b->encoded_host()) && port(*a) == port(*b);
}

// How one try ended.
struct Outcome {
    // At most one of the three flags is set, since run() leaves its loop at the first that
    // applies.
    CURLcode code = CURLE_OK;
    bool stopped = false;
    bool past_limit = false;
    bool stalled = false;
    RequestSent sent = RequestSent::No;
};

}  // namespace

struct Session::Impl {
    SessionOptions options;

    // `multi` is a bare pointer: whoever drops a pair must reset `easy` first and then call
    // curl_multi_cleanup. Moving a pair leaves the old copy's `multi` set, so that copy must not
    // be cleaned up as well.
    struct Handles {
        EasyHandle easy;
        CURLM* multi = nullptr;
    };

    std::mutex mutex;
    std::vector<Handles> idle;  // guarded by mutex

    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by curl_lock_data, so name lookups do not
    // wait for TLS sessions.
    std::mutex share_locks[CURL_LOCK_DATA_LAST];

    explicit Impl(SessionOptions o) : options(std::move(o)) {
        ensure_global_init();
        // Name lookups and TLS sessions are shared by every handle of the session.
        share = curl_share_init();
        if (share == nullptr) throw std::bad_alloc();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        // The lock callbacks get this address back, so an Impl must stay where it was built; the
        // Session holds it by pointer.
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    // The share goes last, because libcurl refuses to free one that an easy handle still uses.
    ~Impl() {
        for (Handles& handles : idle) {
            handles.easy.reset();
            curl_multi_cleanup(handles.multi);
        }
        curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[data].unlock();
    }

    // Takes the pair returned last, whose connections are the likeliest to be still open. The
    // mutex covers only the list; new handles are made outside it.
    Handles acquire() {
        {
            std::lock_guard guard(mutex);
            if (!idle.empty()) {
                Handles handles = std::move(idle.back());
                idle.pop_back();
                return handles;
            }
        }
        Handles handles{make_easy(), curl_multi_init()};
        if (handles.multi == nullptr) throw std::bad_alloc();
        return handles;
    }

    void release(Handles handles) {
        {
            std::lock_guard guard(mutex);
            if (idle.size() < MAX_IDLE_HANDLES) {
                idle.push_back(std::move(handles));
                return;
            }
        }
        // The list is full, so the pair is closed here, after the mutex has been let go.
        handles.easy.reset();
        curl_multi_cleanup(handles.multi);
    }
};

namespace {

// Holds a pair for one call and gives it back on every way out of send, exceptions included.
// Copying is off because two leases would return the same pair.
class HandleLease {
public:
    explicit HandleLease(Session::Impl& impl) : impl_(impl), handles_(impl.acquire()) {}
    ~HandleLease() { impl_.release(std::move(handles_)); }
    HandleLease(const HandleLease&) = delete;
    HandleLease& operator=(const HandleLease&) = delete;
    CURL* easy() const { return handles_.easy.get(); }
    CURLM* multi() const { return handles_.multi; }

private:
    Session::Impl& impl_;
    Session::Impl::Handles handles_;
};

using TimePoint = Clock::time_point;

// Runs one try on the lease's multi handle, looking at the stop token, the stall watch and the
// call's limit at least every POLL_MS.
Outcome run(const HandleLease& lease, const Clock& clock, std::chrono::milliseconds stall_limit,
            const std::stop_token& stop, const std::optional<TimePoint>& deadline) {
    Outcome outcome;
    CURL* easy = lease.easy();
    CURLM* multi = lease.multi();
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) throw std::bad_alloc();
    {
        // Ends a wait in curl_multi_poll as soon as a stop is requested. Leaving this block
        // destroys the callback, which waits for one still running, so no wake-up can touch the
        // multi handle after its lease has ended.
        std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
        TimePoint last_activity = clock.now();
        // No byte count equals -1, so the first comparison counts as activity.
        curl_off_t last_bytes = -1;
        for (;;) {
            int running = 0;
            curl_multi_perform(multi, &running);
            // Checked before the stop token and the limit: a transfer that has just finished keeps
            // its result.
            if (running == 0) break;
            if (stop.stop_requested()) {
                outcome.stopped = true;
                break;
            }
            const TimePoint now = clock.now();
            if (deadline && now >= *deadline) {
                outcome.past_limit = true;
                break;
            }
            // No byte in either direction for the time-out, counted from when the request was
            // about to go out (connecting has its own time-out).
            curl_off_t sent_at = 0, down = 0, up = 0;
            curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
            curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
            curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
            // Until libcurl is ready to send, `sent_at` is 0 and the watch restarts on each pass.
            // With a limit of 30 s, 5 s of connecting followed by silence ends after about 35 s.
            if (sent_at == 0 || down + up != last_bytes) {
                last_bytes = down + up;
                last_activity = now;
            } else if (now - last_activity >= stall_limit) {
                outcome.stalled = true;
                break;
            }
            int wait_ms = POLL_MS;
            long curl_wants = -1;
            curl_multi_timeout(multi, &curl_wants);
            // libcurl may need to act sooner than POLL_MS: 20 gives a wait of 20 ms, 1000 gives
            // 50, and -1, meaning no timer, leaves 50.
            if (curl_wants >= 0) wait_ms = std::min<int>(wait_ms, static_cast<int>(curl_wants));
            curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
        }
    }
    if (!outcome.stopped && !outcome.past_limit && !outcome.stalled) {
        int left = 0;
        // Stands if no completion message turns up, so a missing result is never taken for
        // success.
        outcome.code = CURLE_GOT_NOTHING;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
                outcome.code = message->data.result;
        }
    } else {
        // A stall gets libcurl's own time-out code, so classify() treats both alike. For the other
        // two, send throws by the flag and does not look at the code.
        outcome.code = outcome.stalled ? CURLE_OPERATION_TIMEDOUT : CURLE_ABORTED_BY_CALLBACK;
    }
    long request_bytes = 0;
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_bytes);
    // Zero request bytes means that the try failed before anything left, for instance on a refused
    // connection. The retry rule depends on this.
    outcome.sent = request_bytes > 0 ? RequestSent::Yes : RequestSent::No;
    // Removing a transfer that has not ended closes its connection.
    curl_multi_remove_handle(multi, easy);
    return outcome;
}

std::string seconds_text(double seconds) {
    return fmt::format("{:g}", seconds);
}

}  // namespace

Session::Session(SessionOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Session::~Session() = default;

const SessionOptions& Session::options() const {
    return impl_->options;
}

Response Session::send(const Request& request) {
    const SessionOptions& options = impl_->options;
    const auto headers = make_header_list(options.extra_headers, request.headers);
    // Rounded up to whole milliseconds and at least 1, because apply_common_options takes 0 as
    // "use libcurl's default": 0.0004 s becomes 1 ms. The value limits both connecting and silence
    // afterwards.
    const auto timeout = std::chrono::milliseconds(
        std::max(1L, static_cast<long>(std::ceil(request.timeout.count() * 1000.0))));
    // A request without a usable token of its own falls back to the one StopScope reports.
    const std::stop_token stop = request.stop.stop_possible() ? request.stop : StopScope::current();
    std::optional<TimePoint> deadline;
    if (request.limit) {
        // Set once, before the first try, so that all tries and redirects together share the
        // limit.
        deadline =
            options.clock.get().now() + std::chrono::duration_cast<Clock::duration>(*request.limit);
    }
    const bool repeatable = RetryPolicy::repeatable(request.method);

    HandleLease lease(*impl_);
    CURL* handle = lease.easy();
    std::string url = request.url;
    int redirects = 0;
    int tries_made = 0;
    char error_text[CURL_ERROR_SIZE];

    for (;;) {
        if (stop.stop_requested()) throw HttpStoppedError(request.url);
        ++tries_made;
        // Clears the options of the previous try or call, among them pointers to locals that are
        // gone. Open connections survive it, so this must stay ahead of the other options.
        curl_easy_reset(handle);
        apply_common_options(handle, CommonOptions{options.tls, Proxy::FromEnvironment, timeout});
        curl_easy_setopt(handle, CURLOPT_SHARE, impl_->share);
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
        // For FollowWithinServer libcurl is told not to follow, so that the target can be checked
        // below first.
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION,
                         request.redirects == Redirects::Follow ? 1L : 0L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(MAX_REDIRECTS));
        // A request that may not be repeated goes out on a new connection: libcurl sends a
        // request again by itself when a kept-alive connection turns out to be closed.
        if (!repeatable) curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
        error_text[0] = '\0';
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);

        Exchange exchange;
        exchange.cap = options.body_cap;
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);

        // Built per try: a multipart body is read from its files again on every try.
        std::unique_ptr<curl_mime, MimeDeleter> mime;
        // A form wins over a body when both are given. A plain GET needs no option, being what
        // libcurl does after a reset.
        if (!request.form.empty()) {
            mime.reset(curl_mime_init(handle));
            for (const auto& field : request.form) {
                curl_mimepart* part = curl_mime_addpart(mime.get());
                curl_mime_name(part, field.name.c_str());
                if (!field.file.empty()) {
                    if (curl_mime_filedata(part, field.file.string().c_str()) != CURLE_OK) {
                        throw std::runtime_error("Cannot read " + field.file.string());
                    }
                    // Must come after curl_mime_filedata, which sets the part's file name from the
                    // path.
                    curl_mime_filename(part, field.file_name.c_str());
                    curl_mime_type(part, "application/octet-stream");
                } else {
                    curl_mime_data(part, field.text.data(), field.text.size());
                }
            }
            curl_easy_setopt(handle, CURLOPT_MIMEPOST, mime.get());
            if (request.method != "POST") {
                // Changes only the verb; the transfer is still handled as a form upload.
                curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            }
        } else if (!request.body.empty()) {
            // With an explicit size the body may contain NUL bytes. libcurl does not copy the
            // data, so request.body has to stay unchanged until the transfer ends.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
            if (request.method != "POST") {
                curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            }
        } else if (request.method == "POST") {
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, 0L);
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
        } else if (request.method != "GET") {
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }

        const Outcome outcome = run(lease, options.clock.get(), timeout, stop, deadline);
        if (outcome.stopped) throw HttpStoppedError(request.url);
        if (outcome.past_limit) {
            throw HttpTimeoutError(request.url, "the call took longer than its limit of " +
                                                    seconds_text(request.limit->count()) +
                                                    " seconds");
        }
        // Comes before the look at the code: on_body's refusal shows up there as a write error,
        // and a GET would otherwise be tried again.
        if (exchange.too_large) throw HttpBodyTooLargeError(url, options.body_cap);

        if (outcome.code == CURLE_OK) {
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &exchange.status);
            if (exchange.status >= 300 && exchange.status <= 399) {
                char* location = nullptr;
                curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
                if (request.redirects == Redirects::FollowWithinServer && location != nullptr &&
                    redirects < MAX_REDIRECTS) {
                    // Copied because libcurl owns the string, and the reset at the next pass may
                    // free it.
                    const std::string target = location;
                    if (!same_server(url, target)) throw HttpRedirectError(url, target);
                    url = target;
                    ++redirects;
                    // The new address gets its full number of tries. Method, headers and body are
                    // sent again unchanged, whatever the 3xx status was.
                    tries_made = 0;
                    continue;
                }
            }
            // Also reached by a redirect that is not followed: one without a target, one under
            // Refuse, or the eleventh within the server.
            if (exchange.status >= 300 && exchange.status <= 599) {
                throw HttpStatusError(exchange.status, std::move(exchange.reason), url,
                                      std::move(exchange.body));
            }
            return Response{exchange.status, std::move(exchange.reason), std::move(exchange.body)};
        }

        std::string reason = failure_reason(outcome.code, error_text);
        // run() ended this try itself, so libcurl has no fitting text for it.
        if (outcome.stalled) reason = "no data for " + seconds_text(request.timeout.count()) + " s";
        // With max_retries at 5 there are up to 6 tries, one straight after the other. A POST is
        // repeated only if none of it had left.
        if (options.retry.try_again(request.method, outcome.sent, tries_made)) continue;
        if (outcome.sent == RequestSent::Yes && !repeatable) {
            throw_transport_failure(request.url, outcome.code, reason, true);
        }
        // The tries are used up: a connection failure, whatever the last one was.
        const TransportFailure failure = classify(outcome.code);
        // The count appears only after a repeat: "gave up after 6 tries: ...".
        const std::string text =
            tries_made > 1 ? fmt::format("gave up after {} tries: {}", tries_made, reason) : reason;
        if (failure == TransportFailure::Tls) throw HttpTlsError(request.url, text);
        // A GET that timed out on its last try ends here as an HttpConnectionError, not an
        // HttpTimeoutError. Its kind is ConnectTimeout if nothing had been sent, else Timeout.
        throw HttpConnectionError(
            request.url,
            failure == TransportFailure::Timeout && outcome.sent == RequestSent::No
                ? TransportFailure::ConnectTimeout
                : failure,
            text);
    }
}

}  // namespace velmora::http
