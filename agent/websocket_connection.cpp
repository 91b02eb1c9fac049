#include "agent/websocket_connection.h"

#include "common/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(30);
constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(30);
// A close handshake that the server does not finish in time is abandoned.
constexpr auto CLOSE_TIMEOUT = std::chrono::seconds(10);
// After a loss the socket is closed; the pending read normally ends at once.
constexpr auto LOST_GRACE = std::chrono::seconds(2);
constexpr const char* QVWS_PATH = "/qvws";

struct Timing {
    Clock::duration ping_interval = std::chrono::seconds(30);
    Clock::duration pong_timeout = std::chrono::seconds(20);
};

// Tests shorten the keep-alive through the environment (seconds, may be fractional).
Clock::duration duration_from_env(const char* name, Clock::duration fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end == text || !(seconds > 0)) return fallback;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

Timing timing_from_env() {
    Timing t;
    t.ping_interval = duration_from_env("VELMORA_TEST_PING_INTERVAL", t.ping_interval);
    t.pong_timeout = duration_from_env("VELMORA_TEST_PONG_TIMEOUT", t.pong_timeout);
    return t;
}

struct Endpoint {
    std::string host;         // name or address, without brackets
    std::string port;         // service for the resolver
    std::string host_header;  // the "host" value as given, port included
};

Endpoint parse_endpoint(const std::string& hostport, bool secure) {
    Endpoint ep{hostport, secure ? "443" : "80", hostport};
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

// The CA bundle our HTTPS clients use: the OpenSSL default file unless the environment names
// another one.
std::string certificate_bundle_path() {
    if (const char* env = std::getenv(X509_get_default_cert_file_env()); env && *env) return env;
    return X509_get_default_cert_file();
}

std::size_t count_trusted_certificates(ssl::context& ctx) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
    if (!store) return 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    std::size_t count = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++count;
    }
    return count;
}

struct Event {
    enum Kind { Open, Message, Error, Closed } kind;
    std::string text;
};

class EventQueue {
public:
    void push(Event event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        ready_.notify_one();
    }
    Event pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !events_.empty(); });
        Event event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Event> events_;
};

// The connection's I/O, run entirely on the link's I/O thread.
class IoSession {
public:
    virtual ~IoSession() = default;
    virtual void start() = 0;
    virtual void request_close() = 0;
    virtual void write(std::shared_ptr<const std::string> text) = 0;
};

template <class NextLayer>
class WsSession final : public IoSession {
    static constexpr bool SECURE = !std::is_same_v<NextLayer, beast::tcp_stream>;

public:
    WsSession(asio::io_context& ioc, ssl::context* ctx, Endpoint ep, Timing timing,
              EventQueue& events)
        : ioc_(ioc),
          ws_(make_stream(ioc, ctx)),
          resolver_(ioc),
          ping_timer_(ioc),
          pong_timer_(ioc),
          close_timer_(ioc),
          ep_(std::move(ep)),
          timing_(timing),
          events_(events) {}

    void start() override { asio::co_spawn(ioc_, main_loop(), asio::detached); }

    void request_close() override {
        closing_ = true;
        abandon_after(CLOSE_TIMEOUT);
        start_close();
    }

    void write(std::shared_ptr<const std::string> text) override {
        if (!open_ || stopped_ || closing_started_) return;
        outgoing_.push_back(std::move(text));
        if (!writing_) {
            writing_ = true;
            asio::co_spawn(ioc_, write_loop(), asio::detached);
        }
    }

private:
    using Ws = websocket::stream<NextLayer>;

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

    asio::awaitable<void> main_loop() {
        beast::error_code ec;
        if (closing_) ec = asio::error::operation_aborted;
        if (!ec) {
            auto results = co_await resolver_.async_resolve(ep_.host, ep_.port, redirect(ec));
            if (!ec && closing_) ec = asio::error::operation_aborted;
            if (!ec) {
                beast::get_lowest_layer(ws_).expires_after(CONNECT_TIMEOUT);
                co_await beast::get_lowest_layer(ws_).async_connect(results, redirect(ec));
            }
        }
        if (!ec && closing_) ec = asio::error::operation_aborted;
        if (!ec) {
            // Replies are small and answer one request each: send them without delay.
            beast::error_code ignored;
            beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
        }
        if constexpr (SECURE) {
            if (!ec) {
                if (!SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), ep_.host.c_str())) {
                    ec = beast::error_code(static_cast<int>(::ERR_get_error()),
                                           asio::error::get_ssl_category());
                }
            }
            if (!ec) {
                ws_.next_layer().set_verify_callback(ssl::host_name_verification(ep_.host));
                beast::get_lowest_layer(ws_).expires_after(HANDSHAKE_TIMEOUT);
                co_await ws_.next_layer().async_handshake(ssl::stream_base::client, redirect(ec));
            }
            if (!ec && closing_) ec = asio::error::operation_aborted;
        }
        if (!ec) {
            // From here the WebSocket stream keeps its own time limits.
            beast::get_lowest_layer(ws_).expires_never();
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
        }
        if (!ec && closing_) ec = asio::error::operation_aborted;
        if (ec) {
            if (!closing_) events_.push({Event::Error, ec.message()});
            finish();
            co_return;
        }

        open_ = true;
        ws_.text(true);
        events_.push({Event::Open, {}});
        asio::co_spawn(ioc_, ping_loop(), asio::detached);

        beast::flat_buffer buffer;
        for (;;) {
            reading_ = true;
            co_await ws_.async_read(buffer, redirect(ec));
            reading_ = false;
            if (ec) break;
            events_.push({Event::Message, beast::buffers_to_string(buffer.data())});
            buffer.consume(buffer.size());
            if (closing_started_) {
                // The close operation reads the rest of the connection itself; a read of ours
                // beside it could be left waiting for ever.
                if (close_done_) finish();
                co_return;
            }
        }
        // A close that we asked for, a close from the server and a loss already reported are
        // not errors of their own.
        if (!closing_ && !lost_ && ec != websocket::error::closed)
            events_.push({Event::Error, ec.message()});
        finish();
    }

    asio::awaitable<void> ping_loop() {
        beast::error_code ec;
        while (!stopped_) {
            ping_timer_.expires_after(timing_.ping_interval);
            co_await ping_timer_.async_wait(redirect(ec));
            if (ec || stopped_ || closing_started_) co_return;
            // The deadline runs from the oldest unanswered ping.
            if (!awaiting_pong_) {
                awaiting_pong_ = true;
                pong_timer_.expires_after(timing_.pong_timeout);
                pong_timer_.async_wait([this](beast::error_code wait_ec) {
                    if (wait_ec || !awaiting_pong_ || stopped_) return;
                    lost_ = true;
                    events_.push({Event::Error, "ping/pong timed out"});
                    force_close();
                    abandon_after(LOST_GRACE);
                });
            }
            ping_in_flight_ = true;
            co_await ws_.async_ping({}, redirect(ec));
            ping_in_flight_ = false;
            if (close_after_ping_) start_close();
            if (ec) co_return;
        }
    }

    asio::awaitable<void> write_loop() {
        beast::error_code ec;
        // Nothing may be written once the close frame is on its way.
        while (!outgoing_.empty() && !stopped_ && !closing_started_) {
            auto text = outgoing_.front();
            co_await ws_.async_write(asio::buffer(*text), redirect(ec));
            outgoing_.pop_front();
            if (ec) {
                outgoing_.clear();
                if (!stopped_ && !closing_ && !lost_) {
                    lost_ = true;
                    events_.push({Event::Error, ec.message()});
                    force_close();
                    abandon_after(LOST_GRACE);
                }
                break;
            }
        }
        outgoing_.clear();
        writing_ = false;
    }

    void pong_received() {
        awaiting_pong_ = false;
        pong_timer_.cancel();
    }

    void start_close() {
        if (stopped_ || closing_started_) return;
        if (!open_) {
            // Still connecting: abandon the attempt.
            resolver_.cancel();
            force_close();
            return;
        }
        // Only one control frame may be in flight: a close waits for a ping under way.
        if (ping_in_flight_) {
            close_after_ping_ = true;
            return;
        }
        closing_started_ = true;
        ping_timer_.cancel();
        ws_.async_close(websocket::close_code::normal, [this](beast::error_code) {
            close_done_ = true;
            // With a read of ours pending, that read ends too and finishes the connection.
            if (!reading_) finish();
        });
    }

    // Ends the connection at the deadline even when the stream never completes its pending
    // read: a close handshake or a teardown that the peer leaves hanging must not hold run().
    void abandon_after(Clock::duration grace) {
        if (stopped_ || abandon_armed_) return;
        abandon_armed_ = true;
        close_timer_.expires_after(grace);
        close_timer_.async_wait([this](beast::error_code ec) {
            if (!ec) finish();
        });
    }

    void force_close() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    void finish() {
        if (stopped_) return;
        stopped_ = true;
        resolver_.cancel();
        ping_timer_.cancel();
        pong_timer_.cancel();
        close_timer_.cancel();
        force_close();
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
    asio::steady_timer close_timer_;
    Endpoint ep_;
    Timing timing_;
    EventQueue& events_;

    std::deque<std::shared_ptr<const std::string>> outgoing_;
    bool writing_ = false;
    bool open_ = false;
    bool closing_ = false;          // the owner asked for the close
    bool closing_started_ = false;  // the close frame is on its way
    bool close_after_ping_ = false;
    bool ping_in_flight_ = false;
    bool awaiting_pong_ = false;
    bool lost_ = false;  // the loss has been reported already
    bool abandon_armed_ = false;
    bool reading_ = false;
    bool close_done_ = false;
    bool stopped_ = false;
};

}  // namespace

struct WebSocketConnection::Impl {
    std::shared_ptr<const Json> ident;
    MessageCallback on_message;
    EventCallback on_open;
    EventCallback on_closed;
    std::string name;
    Endpoint endpoint;
    bool secure = false;
    Timing timing;

    asio::io_context ioc{1};
    std::unique_ptr<ssl::context> tls;
    EventQueue events;
    std::unique_ptr<IoSession> session;
    std::thread io_thread;

    std::atomic<bool> open{false};
    std::atomic<bool> close_requested{false};
    bool ran = false;

    void deliver(const Event& event, WebSocketConnection& link);
};

WebSocketConnection::WebSocketConnection(std::shared_ptr<const Json> xQTIdent,
                                         MessageCallback messageCallback,
                                         EventCallback openCallback, EventCallback closureCallback)
    : impl_(std::make_unique<Impl>()) {
    impl_->ident = xQTIdent ? std::move(xQTIdent) : std::make_shared<const Json>(Json::object());
    impl_->on_message = std::move(messageCallback);
    impl_->on_open = std::move(openCallback);
    impl_->on_closed = std::move(closureCallback);
    impl_->name = server_name(*impl_->ident);
    impl_->secure = impl_->ident->value("protocol", std::string()) == "wss://";
    impl_->endpoint = parse_endpoint(impl_->ident->value("host", std::string()), impl_->secure);
    impl_->timing = timing_from_env();

    if (impl_->secure) {
        auto& root = *log::root();
        root.info("Loading SSL certificates from file: {}", certificate_bundle_path());
        impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
        impl_->tls->set_default_verify_paths();
        impl_->tls->set_verify_mode(ssl::verify_peer);
        root.info("Loaded {} SSL certificates", count_trusted_certificates(*impl_->tls));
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
            impl_->ioc, impl_->tls.get(), impl_->endpoint, impl_->timing, impl_->events);
    } else {
        impl_->session = std::make_unique<WsSession<beast::tcp_stream>>(
            impl_->ioc, nullptr, impl_->endpoint, impl_->timing, impl_->events);
    }
    impl_->session->start();
    impl_->io_thread = std::thread([this] { impl_->ioc.run(); });

    for (;;) {
        const Event event = impl_->events.pop();
        impl_->deliver(event, *this);
        if (event.kind == Event::Closed) break;
    }
    impl_->io_thread.join();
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

}  // namespace velmora::agent
