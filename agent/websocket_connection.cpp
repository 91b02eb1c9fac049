#include "agent/websocket_connection.h"

#include "common/log.h"
#include "common/trust_store.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmora::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

Json merge_identity(const Json& message, const Json& identity) {
    Json merged = message.is_object() ? message : Json::object();
    for (const auto& [key, value] : identity.items()) merged[key] = value;
    return merged;
}

std::string outgoing_text(const Json& message, const Json& identity) {
    return dump_json_text(merge_identity(message, identity), INDENTED_TEXT);
}

std::string server_name(const Json& identity) {
    return identity.value("protocol", std::string()) + identity.value("host", std::string()) +
           "/qvws";
}

ServerEndpoint parse_server_endpoint(const std::string& hostport, bool secure) {
    ServerEndpoint ep{hostport, secure ? "443" : "80", hostport};
    if (!hostport.empty() && hostport.front() == '[') {
        const auto close = hostport.find(']');
        if (close != std::string::npos) {
            ep.host = hostport.substr(1, close - 1);
            if (close + 1 < hostport.size() && hostport[close + 1] == ':')
                ep.port = hostport.substr(close + 2);
        }
        return ep;
    }
    const auto colon = hostport.find(':');
    if (colon != std::string::npos && hostport.find(':', colon + 1) == std::string::npos) {
        ep.host = hostport.substr(0, colon);
        ep.port = hostport.substr(colon + 1);
    }
    return ep;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(30);
constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(30);
// A close handshake that the server does not finish in time is abandoned.
constexpr auto CLOSE_TIMEOUT = std::chrono::seconds(10);
// After a loss the socket is cut; whatever was pending on it normally ends at once.
constexpr auto LOST_GRACE = std::chrono::seconds(2);
constexpr const char* QVWS_PATH = "/qvws";

using Endpoint = ServerEndpoint;

void log_link_failure(const std::string& what, std::exception_ptr failure) {
    auto& root = *log::root();
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        log::log_failure(root, spdlog::level::err, what, e);
    } catch (...) {
        root.error("{} (an unknown failure)", what);
    }
}

struct Event {
    enum Kind { Open, Message, Error, Closed } kind;
    std::string text;
};

// The events of the I/O thread, in order, for the thread in run(). Received texts count
// against the read-ahead bound: the I/O side asks full() before each read, and once it found
// the queue full, pop() calls `on_drained` when the backlog is down to half the bound.
class EventQueue {
public:
    EventQueue(std::size_t max_queued_bytes, std::function<void()> on_drained)
        : max_queued_bytes_(max_queued_bytes), on_drained_(std::move(on_drained)) {}

    void push(Event event) {
        {
            std::lock_guard lock(mutex_);
            if (event.kind == Event::Message) queued_bytes_ += event.text.size();
            events_.push_back(std::move(event));
        }
        ready_.notify_one();
    }

    Event pop() {
        bool drained = false;
        Event event;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return !events_.empty(); });
            event = std::move(events_.front());
            events_.pop_front();
            if (event.kind == Event::Message) queued_bytes_ -= event.text.size();
            if (reader_waits_ && queued_bytes_ <= max_queued_bytes_ / 2) {
                reader_waits_ = false;
                drained = true;
            }
        }
        if (drained) on_drained_();
        return event;
    }

    // True when the reader has to wait for the session; it is then told by `on_drained`.
    bool full() {
        std::lock_guard lock(mutex_);
        if (queued_bytes_ == 0 || queued_bytes_ < max_queued_bytes_) return false;
        reader_waits_ = true;
        return true;
    }

    std::size_t queued_bytes() {
        std::lock_guard lock(mutex_);
        return queued_bytes_;
    }

private:
    const std::size_t max_queued_bytes_;
    const std::function<void()> on_drained_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Event> events_;
    std::size_t queued_bytes_ = 0;
    bool reader_waits_ = false;
};

// The connection's I/O, run entirely on the link's I/O thread.
class IoSession {
public:
    virtual ~IoSession() = default;
    virtual void start() = 0;
    virtual void request_close() = 0;
    virtual void write(std::shared_ptr<const std::string> text) = 0;
    virtual void resume_reading() = 0;
    // A failure that escaped the I/O thread's handlers: the connection is dropped.
    virtual void drop_after_failure(const char* where, std::exception_ptr failure) = 0;
};

template <class NextLayer>
class WsSession final : public IoSession {
    static constexpr bool SECURE = !std::is_same_v<NextLayer, beast::tcp_stream>;

public:
    WsSession(asio::io_context& ioc, ssl::context* ctx, Endpoint ep, const LinkSettings& settings,
              EventQueue& events)
        : ioc_(ioc),
          ws_(make_stream(ioc, ctx)),
          resolver_(ioc),
          ping_timer_(ioc),
          pong_timer_(ioc),
          abandon_timer_(ioc),
          resume_timer_(ioc),
          ep_(std::move(ep)),
          settings_(settings),
          events_(events) {}

    void start() override {
        serving_ = true;
        asio::co_spawn(ioc_, serve(), [this](std::exception_ptr failure) {
            if (failure)
                drop_after_failure(phase_ == Phase::connecting ? "connecting" : "reading", failure);
            serving_ = false;
            finish_when_idle();
        });
    }

    void request_close() override {
        switch (phase_) {
            case Phase::connecting:
                // The attempt is abandoned: whatever step it is in ends at once.
                phase_ = Phase::closing;
                resolver_.cancel();
                cut();
                abandon_after(CLOSE_TIMEOUT);
                break;
            case Phase::open:
                phase_ = Phase::closing;
                abandon_after(CLOSE_TIMEOUT);
                stop_keep_alive();
                resume_timer_.cancel();
                // Only one control frame may be in flight: a close waits for a ping under way.
                if (ping_in_flight_)
                    close_after_ping_ = true;
                else
                    send_close();
                break;
            case Phase::closing:
            case Phase::closed:
                break;
        }
    }

    void write(std::shared_ptr<const std::string> text) override {
        // Nothing is written once the connection is closing.
        if (phase_ != Phase::open) return;
        outgoing_.push_back(std::move(text));
        if (write_pending_) return;
        write_pending_ = true;
        asio::co_spawn(ioc_, write_queued(), [this](std::exception_ptr failure) {
            // The coroutine clears the flag itself when it ends normally: this handler may run
            // after a later write() has queued its text again.
            if (!failure) return;
            write_pending_ = false;
            outgoing_.clear();
            drop_after_failure("writing", failure);
        });
    }

    void resume_reading() override { resume_timer_.cancel(); }

    void drop_after_failure(const char* where, std::exception_ptr failure) override {
        const std::string what = fmt::format("The server link failed while {}", where);
        log_link_failure(what, failure);
        report_loss(what);
        // Already closing: cutting the socket ends whatever is still pending.
        cut();
    }

private:
    using Ws = websocket::stream<NextLayer>;

    // connecting -> open -> closing -> closed; a failed attempt goes from connecting to closing.
    // closing: the close handshake is under way, or the socket was cut after a loss, and what
    // was pending on it is ending.
    enum class Phase { connecting, open, closing, closed };

    static Ws make_stream(asio::io_context& ioc, ssl::context* ctx) {
        if constexpr (SECURE) {
            return Ws(ioc, *ctx);
        } else {
            (void)ctx;
            return Ws(ioc);
        }
    }

    static auto redirect(beast::error_code& ec) {
        return asio::redirect_error(asio::use_awaitable, ec);
    }

    void step(std::string_view name) {
        if (settings_.step_hook) settings_.step_hook(name);
    }

    auto& socket_layer() { return beast::get_lowest_layer(ws_); }

    asio::awaitable<void> serve() {
        if (!co_await connect()) co_return;
        phase_ = Phase::open;
        ws_.text(true);
        events_.push({Event::Open, {}});
        asio::co_spawn(ioc_, keep_alive(), [this](std::exception_ptr failure) {
            if (!failure) return;
            ping_in_flight_ = false;
            drop_after_failure("keeping the connection alive", failure);
        });
        co_await read_messages();
    }

    // While the attempt goes on: a failure is the loss of the connection, and a close asked
    // for meanwhile ends the attempt without one.
    bool still_connecting(const beast::error_code& ec) {
        if (phase_ != Phase::connecting) return false;
        if (!ec) return true;
        report_loss(ec.message());
        return false;
    }

    asio::awaitable<bool> connect() {
        beast::error_code ec;
        if (!still_connecting(ec)) co_return false;
        const auto endpoints = co_await resolver_.async_resolve(ep_.host, ep_.port, redirect(ec));
        if (!still_connecting(ec)) co_return false;

        socket_layer().expires_after(CONNECT_TIMEOUT);
        co_await socket_layer().async_connect(endpoints, redirect(ec));
        if (!still_connecting(ec)) co_return false;
        // Replies are small and answer one request each: send them without delay.
        beast::error_code ignored;
        socket_layer().socket().set_option(tcp::no_delay(true), ignored);

        if constexpr (SECURE) {
            auto& tls = ws_.next_layer();
            if (!SSL_set_tlsext_host_name(tls.native_handle(), ep_.host.c_str())) {
                ec = beast::error_code(static_cast<int>(::ERR_get_error()),
                                       asio::error::get_ssl_category());
                if (!still_connecting(ec)) co_return false;
            }
            tls.set_verify_callback(ssl::host_name_verification(ep_.host));
            socket_layer().expires_after(HANDSHAKE_TIMEOUT);
            co_await tls.async_handshake(ssl::stream_base::client, redirect(ec));
            if (!still_connecting(ec)) co_return false;
        }

        // From here the WebSocket stream keeps its own time limits.
        socket_layer().expires_never();
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = HANDSHAKE_TIMEOUT;
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws_.set_option(limits);
        ws_.read_message_max(WebSocketConnection::READ_MESSAGE_MAX);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) pong_received();
        });
        co_await ws_.async_handshake(ep_.host_header, QVWS_PATH, redirect(ec));
        co_return still_connecting(ec);
    }

    asio::awaitable<void> read_messages() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        while (phase_ == Phase::open) {
            co_await wait_for_room();
            if (phase_ != Phase::open) co_return;
            co_await ws_.async_read(buffer, redirect(ec));
            if (ec) break;
            step("read");
            events_.push({Event::Message, beast::buffers_to_string(buffer.data())});
            buffer.consume(buffer.size());
            // Once the close frame is on its way the close operation reads the rest of the
            // connection itself: a read of ours beside it could be left waiting for ever.
        }
        // A close from the server is the normal end of a connection, not a loss.
        if (ec && ec != websocket::error::closed) report_loss(ec.message());
    }

    // While the session has a full backlog, nothing more is read. The server's pongs wait
    // unread meanwhile, so the keep-alive rests until reading goes on.
    asio::awaitable<void> wait_for_room() {
        while (phase_ == Phase::open && events_.full()) {
            log::root()->debug("Reading from the server paused: {} bytes wait for the session",
                               events_.queued_bytes());
            reading_paused_ = true;
            awaiting_pong_ = false;
            pong_timer_.cancel();
            resume_timer_.expires_at(Clock::time_point::max());
            beast::error_code ec;
            co_await resume_timer_.async_wait(redirect(ec));
            reading_paused_ = false;
            if (phase_ == Phase::open) log::root()->debug("Reading from the server resumed");
        }
    }

    asio::awaitable<void> keep_alive() {
        beast::error_code ec;
        for (;;) {
            ping_timer_.expires_after(settings_.ping_interval);
            co_await ping_timer_.async_wait(redirect(ec));
            if (ec || phase_ != Phase::open) co_return;
            if (reading_paused_) continue;
            step("ping");
            // The deadline runs from the oldest unanswered ping.
            if (!awaiting_pong_) {
                awaiting_pong_ = true;
                pong_timer_.expires_after(settings_.pong_timeout);
                pong_timer_.async_wait([this](beast::error_code wait_ec) {
                    if (!wait_ec && awaiting_pong_) report_loss("ping/pong timed out");
                });
            }
            ping_in_flight_ = true;
            co_await ws_.async_ping({}, redirect(ec));
            ping_in_flight_ = false;
            if (close_after_ping_) {
                close_after_ping_ = false;
                send_close();
                co_return;
            }
            // A failed ping is the read side's loss to report.
            if (ec) co_return;
        }
    }

    asio::awaitable<void> write_queued() {
        beast::error_code ec;
        while (!outgoing_.empty() && phase_ == Phase::open) {
            const auto text = outgoing_.front();
            step("write");
            co_await ws_.async_write(asio::buffer(*text), redirect(ec));
            outgoing_.pop_front();
            if (ec) {
                report_loss(ec.message());
                break;
            }
        }
        outgoing_.clear();
        write_pending_ = false;
    }

    void pong_received() {
        awaiting_pong_ = false;
        pong_timer_.cancel();
    }

    void stop_keep_alive() {
        ping_timer_.cancel();
        pong_timer_.cancel();
        awaiting_pong_ = false;
    }

    void send_close() {
        close_pending_ = true;
        ws_.async_close(websocket::close_code::normal, [this](beast::error_code) {
            close_pending_ = false;
            finish_when_idle();
        });
    }

    // The one judgement of a failure: while connecting or open it is the loss of the
    // connection, reported once, after which the socket is cut; once the connection is
    // closing or closed, it is no news.
    void report_loss(std::string text) {
        if (phase_ != Phase::connecting && phase_ != Phase::open) return;
        phase_ = Phase::closing;
        events_.push({Event::Error, std::move(text)});
        stop_keep_alive();
        resume_timer_.cancel();
        cut();
        abandon_after(LOST_GRACE);
    }

    // Ends the connection at the deadline even when the stream never completes what is
    // pending: a close handshake or a teardown that the peer leaves hanging must not hold run().
    void abandon_after(Clock::duration grace) {
        abandon_timer_.expires_after(grace);
        abandon_timer_.async_wait([this](beast::error_code ec) {
            if (!ec) finish();
        });
    }

    void cut() {
        beast::error_code ignored;
        socket_layer().socket().close(ignored);
    }

    // The connection is over once neither the reading side nor a close handshake is pending.
    void finish_when_idle() {
        if (!serving_ && !close_pending_) finish();
    }

    void finish() {
        if (phase_ == Phase::closed) return;
        phase_ = Phase::closed;
        resolver_.cancel();
        stop_keep_alive();
        abandon_timer_.cancel();
        resume_timer_.cancel();
        cut();
        events_.push({Event::Closed, {}});
        // Beast may still hold a handshake timer; nothing left here matters once the connection
        // is closed, and run() must not wait for it.
        ioc_.stop();
    }

    asio::io_context& ioc_;
    Ws ws_;
    tcp::resolver resolver_;
    asio::steady_timer ping_timer_;
    asio::steady_timer pong_timer_;
    asio::steady_timer abandon_timer_;
    asio::steady_timer resume_timer_;
    Endpoint ep_;
    const LinkSettings& settings_;
    EventQueue& events_;
    std::deque<std::shared_ptr<const std::string>> outgoing_;

    Phase phase_ = Phase::connecting;
    // Keep-alive.
    bool ping_in_flight_ = false;
    bool awaiting_pong_ = false;
    bool close_after_ping_ = false;
    bool reading_paused_ = false;
    // What is still running on the stream.
    bool serving_ = false;  // connecting or reading
    bool write_pending_ = false;
    bool close_pending_ = false;
};

}  // namespace

struct WebSocketConnection::Impl {
    Impl(std::shared_ptr<const Json> identity, LinkSettings link_settings)
        : ident(identity ? std::move(identity) : std::make_shared<const Json>(Json::object())),
          settings(std::move(link_settings)),
          events(settings.max_queued_bytes, [this] {
              asio::post(ioc, [this] {
                  if (session) session->resume_reading();
              });
          }) {}

    std::shared_ptr<const Json> ident;
    LinkSettings settings;
    MessageCallback on_message;
    EventCallback on_open;
    EventCallback on_closed;
    std::string name;
    Endpoint endpoint;
    bool secure = false;

    asio::io_context ioc{1};
    std::unique_ptr<ssl::context> tls;
    EventQueue events;
    std::unique_ptr<IoSession> session;
    std::thread io_thread;

    std::atomic<bool> open{false};
    std::atomic<bool> close_requested{false};
    bool ran = false;

    void run_io();
    void deliver(const Event& event, WebSocketConnection& link);
};

WebSocketConnection::WebSocketConnection(std::shared_ptr<const Json> xQTIdent,
                                         MessageCallback messageCallback,
                                         EventCallback openCallback, EventCallback closureCallback,
                                         LinkSettings settings)
    : impl_(std::make_unique<Impl>(std::move(xQTIdent), std::move(settings))) {
    impl_->on_message = std::move(messageCallback);
    impl_->on_open = std::move(openCallback);
    impl_->on_closed = std::move(closureCallback);
    impl_->name = server_name(*impl_->ident);
    impl_->secure = impl_->ident->value("protocol", std::string()) == "wss://";
    impl_->endpoint =
        parse_server_endpoint(impl_->ident->value("host", std::string()), impl_->secure);

    if (impl_->secure) {
        auto& root = *log::root();
        root.info("Loading SSL certificates from file: {}", certificate_bundle_path());
        impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
        add_trusted_certificates(impl_->tls->native_handle());
        impl_->tls->set_verify_mode(ssl::verify_peer);
        root.info("Loaded {} SSL certificates",
                  count_trusted_certificates(impl_->tls->native_handle()));
    }
}

WebSocketConnection::~WebSocketConnection() {
    if (impl_ && impl_->io_thread.joinable()) {
        impl_->ioc.stop();
        impl_->io_thread.join();
    }
}

const std::string& WebSocketConnection::serverName() const {
    return impl_->name;
}

void WebSocketConnection::run() {
    if (impl_->ran) throw std::logic_error("a WebSocketConnection runs only once");
    impl_->ran = true;

    if (impl_->close_requested) {
        impl_->deliver({Event::Closed, {}}, *this);
        return;
    }
    if (impl_->secure) {
        impl_->session = std::make_unique<WsSession<beast::ssl_stream<beast::tcp_stream>>>(
            impl_->ioc, impl_->tls.get(), impl_->endpoint, impl_->settings, impl_->events);
    } else {
        impl_->session = std::make_unique<WsSession<beast::tcp_stream>>(
            impl_->ioc, nullptr, impl_->endpoint, impl_->settings, impl_->events);
    }
    impl_->session->start();
    impl_->io_thread = std::thread([impl = impl_.get()] { impl->run_io(); });

    for (;;) {
        const Event event = impl_->events.pop();
        impl_->deliver(event, *this);
        if (event.kind == Event::Closed) break;
    }
    impl_->io_thread.join();
}

void WebSocketConnection::Impl::run_io() {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (...) {
            // A handler outside the link's coroutines failed: the connection is dropped, and
            // the I/O goes on until the connection has ended.
            session->drop_after_failure("handling its I/O", std::current_exception());
        }
    }
}

void WebSocketConnection::Impl::deliver(const Event& event, WebSocketConnection& link) {
    auto& root = *log::root();
    switch (event.kind) {
        case Event::Open:
            open = true;
            root.info("websocket opened to server {}", name);
            root.info("Sending ident to server");
            try {
                link.send(Json{{"register", true}});
            } catch (const std::exception& e) {
                root.info("{}", e.what());
            }
            if (on_open) on_open();
            break;
        case Event::Message:
            // Once a close is asked for, nothing more is handled: the session is ending, and a
            // command handed on now would reach a tool that is being quit.
            if (close_requested) break;
            try {
                if (on_message) on_message(event.text);
            } catch (const std::exception& e) {
                log::log_failure(
                    root, spdlog::level::err,
                    fmt::format("Unhandled exception {} while running on_message handler for "
                                "message {}",
                                log::type_name(e), event.text),
                    e);
            } catch (...) {
                root.error("Unhandled exception {} while running on_message handler for message {}",
                           "unknown", event.text);
            }
            break;
        case Event::Error:
            root.info("{}", event.text);
            break;
        case Event::Closed:
            open = false;
            root.info("Websocket connection closed");
            if (on_closed) on_closed();
            break;
    }
}

void WebSocketConnection::send(const Json& message) {
    if (!impl_->open) throw std::runtime_error("Connection is not open");
    auto text = std::make_shared<const std::string>(outgoing_text(message, *impl_->ident));
    log::root()->debug("Sending to server: {}", *text);
    asio::post(impl_->ioc, [impl = impl_.get(), text = std::move(text)]() mutable {
        if (impl->session) impl->session->write(std::move(text));
    });
}

void WebSocketConnection::close() {
    log::root()->info("WebSocketConnection.close() requested");
    impl_->close_requested = true;
    asio::post(impl_->ioc, [impl = impl_.get()] {
        if (impl->session) impl->session->request_close();
    });
}

namespace {

// A probe's step that failed: which step, and the transport's text.
[[noreturn]] void probe_failed(std::string_view step, const beast::error_code& ec) {
    throw std::runtime_error(fmt::format("{}: {}", step, ec.message()));
}

template <class Ws>
asio::awaitable<void> probe_upgrade(Ws& ws, const Endpoint& ep, tcp::resolver& resolver,
                                    Clock::duration timeout, std::string& answer) {
    beast::error_code ec;
    auto redirect = [&ec] { return asio::redirect_error(asio::use_awaitable, ec); };
    auto& lowest = beast::get_lowest_layer(ws);
    const auto endpoints = co_await resolver.async_resolve(ep.host, ep.port, redirect());
    if (ec) probe_failed("name resolution", ec);
    lowest.expires_after(timeout);
    co_await lowest.async_connect(endpoints, redirect());
    if (ec) probe_failed("TCP connect", ec);
    if constexpr (!std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>) {
        auto& tls = ws.next_layer();
        SSL_set_tlsext_host_name(tls.native_handle(), ep.host.c_str());
        tls.set_verify_callback(ssl::host_name_verification(ep.host));
        lowest.expires_after(timeout);
        co_await tls.async_handshake(ssl::stream_base::client, redirect());
        if (ec) probe_failed("TLS handshake", ec);
    }
    lowest.expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = timeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    websocket::response_type response;
    co_await ws.async_handshake(response, ep.host_header, QVWS_PATH, redirect());
    if (ec == websocket::error::upgrade_declined) {
        throw std::runtime_error(fmt::format("the server answered HTTP {} {} instead of upgrading",
                                             response.result_int(),
                                             std::string(response.reason())));
    }
    if (ec) probe_failed("WebSocket handshake", ec);
    answer = fmt::format("HTTP {} at {}", response.result_int(), QVWS_PATH);
    co_await ws.async_close(websocket::close_code::normal, redirect());
    if (ec) probe_failed("closing", ec);
    answer += ", closed";
}

template <class Ws>
std::string run_probe(asio::io_context& ioc, Ws& ws, const Endpoint& ep, Clock::duration timeout) {
    tcp::resolver resolver(ioc);
    std::string answer;
    std::exception_ptr failure;
    asio::co_spawn(ioc, probe_upgrade(ws, ep, resolver, timeout, answer),
                   [&failure](std::exception_ptr e) { failure = e; });
    ioc.run();
    if (failure) std::rethrow_exception(failure);
    return answer;
}

}  // namespace

std::string probe_websocket_upgrade(const std::string& hostport, bool secure,
                                    std::chrono::steady_clock::duration timeout) {
    const Endpoint ep = parse_server_endpoint(hostport, secure);
    asio::io_context ioc{1};
    if (!secure) {
        websocket::stream<beast::tcp_stream> ws(ioc);
        return run_probe(ioc, ws, ep, timeout);
    }
    ssl::context tls(ssl::context::tls_client);
    add_trusted_certificates(tls.native_handle());
    tls.set_verify_mode(ssl::verify_peer);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, tls);
    return run_probe(ioc, ws, ep, timeout);
}

}  // namespace velmora::agent
