/*
 * Checks how outgoing messages are merged with the identity and written as text, then runs
 * WebSocketConnection over real loopback sockets. In most connection tests a LoopbackServer plays
 * a script on its own thread while link.run() blocks the test's thread and makes the callbacks.
 * The server thread is joined before its results are read, since the join is what makes them
 * visible. LogCapture adds a sink to the default logger so that log lines can be checked too. The
 * tests cover registration, ordering, keep-alive, failures, back-pressure, closing and certificate
 * checks.
 */
#include "agent/websocket_connection.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmora::agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// ---- outgoing text ----

TEST(OutgoingText, IdentityKeysTakeTheirPlaceOrAreAppended) {
    const Json identity = Json::parse(R"({"host": "h:1", "port": 5400, "uuid": "U"})");
    const Json message = Json::parse(R"({"uuid": "mine", "msg": "x", "port": 1})");
    std::vector<std::string> keys;
    const Json merged = merge_identity(message, identity);
    for (const auto& [key, value] : merged.items()) keys.push_back(key);
    // The identity's values win, but a key the message already has keeps its place: uuid stays
    // first and becomes "U", port stays third and changes from 1 to 5400. host is missing from the
    // message, so it goes to the end.
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "msg", "port", "host"}));
    EXPECT_EQ(merged["uuid"], "U");
    EXPECT_EQ(merged["port"], 5400);
}

TEST(OutgoingText, IndentedWithoutSpacesAndAsciiOnly) {
    const Json identity = Json::parse(R"({"host": "h:1", "uuid": "U"})");
    Json message = Json::object();
    message["uuid"] = "mine";
    // Covers containers that hold something, which are spread over lines, and empty ones, which
    // stay as {} or [] on one line.
    message["msg"] = Json::parse(R"({"a": [1, {}], "b": [], "n": null, "f": false})");
    // UTF-8 input must come out as ASCII: the two-byte character as one escape, the four-byte one
    // as a surrogate pair of two. Control characters, quotes and backslashes are escaped, but the
    // slash is left as it is.
    message["t"] = "\xc3\xa9\n\x01\xf0\x9f\x98\x80/\"\\";
    const std::string expected =
        "{\n"
        "  \"uuid\":\"U\",\n"
        "  \"msg\":{\n"
        "    \"a\":[\n"
        "      1,\n"
        "      {}\n"
        "    ],\n"
        "    \"b\":[],\n"
        "    \"n\":null,\n"
        "    \"f\":false\n"
        "  },\n"
        "  \"t\":\"\\u00e9\\n\\u0001\\ud83d\\ude00/\\\"\\\\\",\n"
        "  \"host\":\"h:1\"\n"
        "}";
    EXPECT_EQ(outgoing_text(message, identity), expected);
}

TEST(OutgoingText, ServerName) {
    // The protocol value already includes "://", so the three parts are simply joined.
    EXPECT_EQ(server_name(Json{{"host", "qra:8443"}, {"protocol", "wss://"}}),
              "wss://qra:8443/qvws");
}

// ---- a real connection over loopback ----

// Collects the root log's records as "<level> <message>" lines.
class LogCapture {
public:
    // The sink keeps a reference to out_, which is why out_ is declared before it.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        sink_->set_pattern("%l %v");
        // The logger's sink list has no lock of its own, so create a capture before starting
        // threads that log, and let it go after they have finished.
        spdlog::default_logger()->sinks().push_back(sink_);
        spdlog::default_logger()->set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        auto& sinks = spdlog::default_logger()->sinks();
        // Must happen before out_ is destroyed, or the logger would go on writing into a dead
        // stream.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    // Call it once the link has finished: the sink's lock does not cover the copy taken from the
    // stream.
    std::string text() {
        sink_->flush();
        return out_.str();
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// A one-connection WebSocket server on 127.0.0.1 whose behaviour is a function of the accepted
// stream, run on its own thread.
class LoopbackServer {
public:
    using Script = std::function<void(websocket::stream<tcp::socket>&)>;

    // Port 0 lets the system pick a free port. The acceptor is already listening when the
    // constructor returns, so a client may connect at once, even before the thread reaches
    // accept().
    explicit LoopbackServer(Script script)
        : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        // Started in the constructor body, after every member exists, because the thread uses the
        // acceptor and failure_.
        thread_ = std::thread([this, script = std::move(script)] {
            try {
                tcp::socket socket(ioc_);
                acceptor_.accept(socket);
                websocket::stream<tcp::socket> ws(std::move(socket));
                // Zero lifts the size limit on messages the server reads.
                ws.read_message_max(0);
                ws.accept();
                script(ws);
            } catch (const std::exception& e) {
                // An exception escaping the thread would end the whole program, so its text is
                // kept for the test. Read failure() only after join().
                failure_ = e.what();
            }
        });
    }
    ~LoopbackServer() {
        // Covers tests that do not join themselves. The script has to end on its own or be
        // released first, or this blocks forever.
        if (thread_.joinable()) thread_.join();
    }
    // May be called once at most, since joining a thread that is no longer joinable throws.
    void join() { thread_.join(); }
    unsigned short port() const { return port_; }
    // Lets a script drive its asynchronous work by running the context on the server's thread.
    asio::io_context& context() { return ioc_; }
    const std::string& failure() const { return failure_; }

private:
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;
    std::string failure_;
};

std::shared_ptr<const Json> identity_for(unsigned short port, const char* protocol = "ws://") {
    return std::make_shared<const Json>(
        Json{{"host", "127.0.0.1:" + std::to_string(port)}, {"protocol", protocol}, {"uuid", "U"}});
}

// order notes every callback, including a message whose handler then throws; messages holds just
// the texts that got past that point.
struct Events {
    std::vector<std::string> order;
    std::vector<std::string> messages;
    std::vector<std::thread::id> threads;
};

// Blocks until one whole message has arrived, and throws if the connection ends first.
std::string read_text(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
}

TEST(WebSocketLink, RegistersDeliversInOrderAndSurvivesAFailingHandler) {
    LogCapture log;
    // Ten bytes over 64 MiB, to show that the link takes messages beyond that size.
    const std::string big(64 * 1024 * 1024 + 10, 'x');
    std::promise<std::string> registered;
    std::promise<std::string> reply;
    LoopbackServer server([&](auto& ws) {
        // Read before anything is written, which proves that the link registers by itself, without
        // waiting for a text from the server.
        registered.set_value(read_text(ws));
        ws.text(true);
        ws.write(asio::buffer(std::string("first")));
        ws.write(asio::buffer(std::string("second")));
        ws.write(asio::buffer(big));
        // The server does not close until the reply is in, so the send() made inside the handler
        // has to reach the wire while the connection is still up.
        reply.set_value(read_text(ws));
        ws.close(websocket::close_code::normal);
        beast::flat_buffer rest;
        beast::error_code ec;
        ws.read(rest, ec);  // until the close handshake ends
    });

    const auto ident = identity_for(server.port());
    Events events;
    // The callbacks are made before the link exists, so they reach it through this pointer, which
    // is set before run() starts.
    WebSocketConnection* self = nullptr;
    WebSocketConnection link(
        ident,
        [&](const std::string& text) {
            events.order.push_back("message");
            events.threads.push_back(std::this_thread::get_id());
            // Thrown after order was updated and before messages is, so "first" shows up in one
            // and not in the other.
            if (text == "first") throw std::runtime_error("handler broke");
            events.messages.push_back(text.size() > 100 ? "big:" + std::to_string(text.size())
                                                        : text);
            // The uuid given here must be replaced by the identity's "U" on its way out.
            if (text.size() == big.size()) self->send(Json{{"reply", 1}, {"uuid", "mine"}});
        },
        [&] {
            events.order.push_back("open");
            events.threads.push_back(std::this_thread::get_id());
        },
        [&] {
            events.order.push_back("closed");
            events.threads.push_back(std::this_thread::get_id());
        });
    self = &link;
    link.run();
    server.join();
    // Stops the test here if the script broke off early. Its promises might then never be set, and
    // the get() calls below would wait forever.
    ASSERT_EQ(server.failure(), "");

    EXPECT_EQ(registered.get_future().get(), outgoing_text(Json{{"register", true}}, *ident));
    EXPECT_EQ(reply.get_future().get(),
              outgoing_text(Json{{"reply", 1}, {"uuid", "mine"}}, *ident));
    EXPECT_EQ(events.order,
              (std::vector<std::string>{"open", "message", "message", "message", "closed"}));
    EXPECT_EQ(events.messages,
              (std::vector<std::string>{"second", "big:" + std::to_string(big.size())}));
    // Callbacks come on the thread that called run(), so the session's handlers need no locking
    // among themselves.
    for (const auto& id : events.threads) EXPECT_EQ(id, std::this_thread::get_id());

    const std::string name = "ws://127.0.0.1:" + std::to_string(server.port()) + "/qvws";
    EXPECT_EQ(link.serverName(), name);
    const std::string text = log.text();
    EXPECT_NE(
        text.find("info websocket opened to server " + name + "\ninfo Sending ident to server\n"),
        std::string::npos);
    EXPECT_NE(text.find("error Unhandled exception std::runtime_error while running on_message "
                        "handler for message first\nstd::runtime_error: handler broke"),
              std::string::npos);
    EXPECT_NE(text.find("info Websocket connection closed"), std::string::npos);
    EXPECT_EQ(text.find("Loading SSL certificates"), std::string::npos);
    EXPECT_THROW(link.send(Json{{"late", true}}), std::runtime_error);
}

// A keep-alive of tenths of seconds.
LinkSettings quick_keep_alive() {
    LinkSettings settings;
    // Short enough for a lost connection to be noticed within a test, and set together because the
    // ping and pong times work as a pair.
    settings.ping_interval = std::chrono::milliseconds(200);
    settings.pong_timeout = std::chrono::milliseconds(300);
    return settings;
}

TEST(WebSocketLink, ServerThatStopsAnsweringPingsIsDropped) {
    LogCapture log;
    std::promise<void> done;
    // The handshake has been accepted by then, and the socket stays open while the script waits.
    // Only the missing pong can tell the link that the server is gone.
    LoopbackServer server([&](auto&) {
        // Never read again, so no ping is ever answered.
        done.get_future().wait();
    });
    bool opened = false;
    bool closed = false;
    WebSocketConnection link(
        identity_for(server.port()), [](const std::string&) {}, [&] { opened = true; },
        [&] { closed = true; }, quick_keep_alive());
    link.run();
    // Lets the script end; without it the server's destructor would wait for its thread forever.
    done.set_value();
    EXPECT_TRUE(opened);
    EXPECT_TRUE(closed);
    EXPECT_NE(log.text().find("info ping/pong timed out"), std::string::npos);
}

TEST(WebSocketLink, ServerThatAnswersPingsStaysConnected) {
    LogCapture log;
    // The script needs the server's context, but the server is still being built when the script
    // is defined. The pointer is set before link.run(), and the script cannot begin until that
    // call connects.
    LoopbackServer* server_ref = nullptr;
    LoopbackServer server([&](auto& ws) {
        // Reads (and so answers pings) until five pings have come, then says so and closes.
        int pings = 0;
        const std::string note = "five pings";
        ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
            // Other control frames leave the count alone, and only the fifth ping triggers the
            // note, so it is written once.
            if (kind != websocket::frame_type::ping || ++pings != 5) return;
            // Posted, so the write begins after the control callback has returned. The note lives
            // in the script's own frame, which lasts until the context has run out of work.
            asio::post(ws.get_executor(), [&] {
                ws.text(true);
                ws.async_write(asio::buffer(note), [&](beast::error_code ec, std::size_t) {
                    if (!ec)
                        ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
                });
            });
        });
        beast::flat_buffer buffer;
        // Each finished read starts the next. Pings are answered only while a read is in progress,
        // so one must stay pending until the connection ends.
        std::function<void()> read_more = [&] {
            ws.async_read(buffer, [&](beast::error_code ec, std::size_t n) {
                buffer.consume(n);
                if (!ec) read_more();
            });
        };
        read_more();
        // Returns when the failed last read leaves the context with nothing to do, which ends the
        // script.
        server_ref->context().run();
    });
    server_ref = &server;
    std::vector<std::string> messages;
    WebSocketConnection link(
        identity_for(server.port()), [&](const std::string& text) { messages.push_back(text); },
        [] {}, [] {}, quick_keep_alive());
    link.run();
    server.join();
    // At 200 ms between pings the fifth comes after about a second, well past the 300 ms allowed
    // for a pong, so the link must have noticed the answers.
    EXPECT_EQ(messages, std::vector<std::string>{"five pings"});
    EXPECT_EQ(log.text().find("ping/pong timed out"), std::string::npos);
}

// A failure inside the link's own work (reading, writing, the keep-alive) ends the connection
// as a loss: run() returns after the closure callback, and the failure is in the log.
TEST(WebSocketLink, FailureInsideTheLinkDropsTheConnection) {
    // Pairs the step name passed to the hook with the words the log uses for it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"write", "writing"}, {"read", "reading"}, {"ping", "keeping the connection alive"}};
    for (const auto& [step, where] : cases) {
        SCOPED_TRACE(step);
        // A fresh capture per case keeps one case's log lines from satisfying the next one.
        LogCapture log;
        LoopbackServer server([&](auto& ws) {
            ws.text(true);
            // Gives the link something to read, besides the registration it writes and the pings
            // it sends.
            ws.write(asio::buffer(std::string("hello")));
            beast::flat_buffer buffer;
            beast::error_code ec;
            while (!ec) ws.read(buffer, ec);  // answers pings until the link goes away
        });
        LinkSettings settings;
        // Makes the keep-alive step come up quickly, so the "ping" case does not sit through a
        // normal interval.
        settings.ping_interval = std::chrono::milliseconds(50);
        settings.step_hook = [step = step](std::string_view now) {
            if (now == step) throw std::runtime_error("injected");
        };
        std::vector<std::string> order;
        WebSocketConnection link(
            identity_for(server.port()), [&](const std::string&) { order.push_back("message"); },
            [&] { order.push_back("open"); }, [&] { order.push_back("closed"); }, settings);
        // Run on another thread so that a link which ignores the failure is reported after twenty
        // seconds instead of hanging the test.
        auto running = std::async(std::launch::async, [&] { link.run(); });
        const bool ended = running.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!ended) link.close();  // lets the test end; the failure is recorded below
        running.get();
        server.join();

        EXPECT_TRUE(ended) << "run() went on after the failure";
        // front() and back() on an empty vector are undefined, so the test has to stop here if no
        // callback came.
        ASSERT_FALSE(order.empty());
        EXPECT_EQ(order.front(), "open");
        // Just the first and last entries are checked, because whether "hello" is delivered in
        // between depends on the step that fails.
        EXPECT_EQ(order.back(), "closed");
        const std::string text = log.text();
        EXPECT_NE(text.find("error The server link failed while " + where +
                            "\nstd::runtime_error: injected"),
                  std::string::npos)
            << text;
        // The loss is noted once more directly before the closure line, which pins the order of
        // the two records.
        EXPECT_NE(text.find("info The server link failed while " + where +
                            "\ninfo Websocket connection closed"),
                  std::string::npos)
            << text;
    }
}

// While the session is behind, the link stops reading once its backlog reaches the bound, and
// goes on when the session has caught up: nothing is lost and the order stays.
TEST(WebSocketLink, ReadingPausesWhileTheSessionIsBehind) {
    // Sixty-four messages of 1 MiB are far more than the link and the socket buffers should take
    // while the handler is busy.
    constexpr int COUNT = 64;
    constexpr std::size_t SIZE = 1024 * 1024;
    // Written on the server's thread and read in the handler, hence atomic.
    std::atomic<int> written{0};
    LoopbackServer server([&](auto& ws) {
        ws.text(true);
        for (int i = 0; i < COUNT; ++i) {
            std::string text = std::to_string(i) + ":";
            // Pads the numbered text to exactly SIZE bytes: the number in front shows the order,
            // and the length shows that nothing was cut.
            text.resize(SIZE, 'x');
            ws.write(asio::buffer(text));
            ++written;
        }
        beast::flat_buffer buffer;
        beast::error_code ec;
        while (!ec) ws.read(buffer, ec);
    });
    LinkSettings settings;
    // One message fills the backlog, so reading has to pause almost at once.
    settings.max_queued_bytes = SIZE;
    std::vector<int> received;
    int written_while_busy = -1;
    WebSocketConnection* self = nullptr;
    WebSocketConnection link(
        identity_for(server.port()),
        [&](const std::string& text) {
            // Holds up just the first message, for three seconds at most. The loop ends sooner if
            // the server manages to write everything, which is the failure looked for below.
            if (received.empty()) {
                // A slow first message: the server writes what the link will take meanwhile.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
                while (written < COUNT && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                written_while_busy = written;
            }
            received.push_back(std::stoi(text.substr(0, text.find(':'))));
            EXPECT_EQ(text.size(), SIZE);
            // The server keeps reading after its last write, so it is the link that has to end the
            // connection.
            if (received.size() == COUNT) self->close();
        },
        [] {}, [] {}, settings);
    self = &link;
    link.run();
    server.join();

    // The kernel's socket buffers hold some megabytes; the link itself only one more message.
    EXPECT_LT(written_while_busy, COUNT / 2);
    std::vector<int> expected(COUNT);
    for (int i = 0; i < COUNT; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(received, expected);
}

TEST(WebSocketLink, CloseFromAnotherThreadEndsRun) {
    LoopbackServer server([&](auto& ws) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        while (!ec) ws.read(buffer, ec);  // answers the close handshake
    });
    std::thread closer;
    bool closed = false;
    WebSocketConnection* self = nullptr;
    WebSocketConnection link(
        identity_for(server.port()), [](const std::string&) {},
        [&] { closer = std::thread([&] { self->close(); }); }, [&] { closed = true; });
    self = &link;
    link.run();
    // A thread still joinable when destroyed ends the program. The join is also safe to reach only
    // because the open callback has run and started it.
    closer.join();
    EXPECT_TRUE(closed);
}

TEST(WebSocketLink, CloseWhileSendingAndReceivingIsClean) {
    // The reply is still queued for writing and messages are still arriving when the close
    // frame is started.
    beast::error_code end;
    LoopbackServer server([&](auto& ws) {
        ws.text(true);
        // The server writes all fifty without reading first, so the registration, the reply and
        // the close frame reach it while its own messages are on their way.
        for (int i = 0; i < 50; ++i)
            ws.write(asio::buffer(std::string("late ") + std::to_string(i)));
        beast::flat_buffer buffer;
        while (!end) ws.read(buffer, end);
    });
    bool closed = false;
    int handled = 0;
    WebSocketConnection* self = nullptr;
    WebSocketConnection link(
        identity_for(server.port()), [&](const std::string&) { ++handled; },
        [&] {
            // Both calls are made inside the open callback, before any message can be handled.
            self->send(Json{{"reply", 1}});
            self->close();
        },
        [&] { closed = true; });
    self = &link;
    link.run();
    server.join();
    EXPECT_TRUE(closed);
    // Messages that arrive after the close request are not handed to the session.
    EXPECT_EQ(handled, 0);
    // A clean close handshake, not a socket cut at the deadline.
    EXPECT_EQ(end, websocket::error::closed) << end.message();
}

TEST(WebSocketLink, RefusedConnectionEndsInClosureOnly) {
    unsigned short port = 0;
    {
        asio::io_context ioc;
        tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // Leaving this block closes the listener, so nothing answers on a port that was free a
        // moment ago and the connection is refused.
        port = probe.local_endpoint().port();
    }
    LogCapture log;
    std::vector<std::string> order;
    WebSocketConnection link(
        identity_for(port), [](const std::string&) {}, [&] { order.push_back("open"); },
        [&] { order.push_back("closed"); });
    link.run();
    EXPECT_EQ(order, std::vector<std::string>{"closed"});
    EXPECT_NE(log.text().find("info Connection refused\ninfo Websocket connection closed"),
              std::string::npos);
}

TEST(WebSocketLink, CloseBeforeRunStillRunsTheClosureCallback) {
    bool closed = false;
    WebSocketConnection link(
        identity_for(9), [](const std::string&) {}, [] {}, [&] { closed = true; });
    // The request has to be remembered until run() starts, and run() must still report the
    // closure. FakeLink in the session tests behaves the same way, so the session can count on one
    // closed callback per run.
    link.close();
    link.run();
    EXPECT_TRUE(closed);
}

// A self-signed certificate for 127.0.0.1: trusted by nobody.
struct SelfSigned {
    std::string cert_pem;
    std::string key_pem;
};

SelfSigned make_self_signed() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from now for 3600 seconds, so the refusal is not caused by an expired certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // Belongs to the certificate and is freed with it.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, which is what makes the certificate self-signed.
    X509_set_issuer_name(cert, name);
    // Comes last because the signature covers the fields set above; a change after it would make
    // the signature invalid.
    X509_sign(cert, key, EVP_sha256());
    auto pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        // data points into the BIO's own memory, so the text is copied before the BIO is freed.
        std::string text(data, static_cast<std::size_t>(size));
        BIO_free(bio);
        return text;
    };
    SelfSigned out{pem([&](BIO* b) { PEM_write_bio_X509(b, cert); }), pem([&](BIO* b) {
                       // No cipher is given, so the key is written unencrypted and the server can
                       // load it without a password.
                       PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
                   })};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

TEST(WebSocketLink, UntrustedCertificateIsAConnectionError) {
    const SelfSigned credentials = make_self_signed();
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    // LoopbackServer speaks plain WebSocket, so this test does its own accept and TLS handshake on
    // a thread.
    std::thread server([&] {
        asio::ssl::context ctx(asio::ssl::context::tls_server);
        ctx.use_certificate_chain(asio::buffer(credentials.cert_pem));
        ctx.use_private_key(asio::buffer(credentials.key_pem), asio::ssl::context::pem);
        tcp::socket socket(ioc);
        acceptor.accept(socket);
        asio::ssl::stream<tcp::socket> tls(std::move(socket), ctx);
        beast::error_code ec;
        // The failure is expected. The error-code form keeps it from being thrown, which would end
        // the program from this thread.
        tls.handshake(asio::ssl::stream_base::server, ec);  // the client refuses it
    });

    LogCapture log;
    std::vector<std::string> order;
    WebSocketConnection link(
        identity_for(port, "wss://"), [](const std::string&) {}, [&] { order.push_back("open"); },
        [&] { order.push_back("closed"); });
    link.run();
    server.join();

    // The open callback must not run: the session would otherwise take a refused server for a
    // connected one and reset its back-off.
    EXPECT_EQ(order, std::vector<std::string>{"closed"});
    const std::string text = log.text();
    EXPECT_NE(text.find("info Loading SSL certificates from file: "), std::string::npos);
    EXPECT_NE(text.find("info Loaded "), std::string::npos);
    // This is OpenSSL's own wording, so the log shows that the refusal came from the certificate
    // check and not from a broken socket.
    EXPECT_NE(text.find("certificate verify failed"), std::string::npos);
}

}  // namespace
}  // namespace velmora::agent
