#pragma once

#include "common/json_text.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::agent {

using MessageCallback = std::function<void(const std::string& text)>;
using EventCallback = std::function<void()>;

// One connection to the server, as the session sees it. A link is run once and discarded.
class ServerLink {
public:
    virtual ~ServerLink() = default;
    // Connects and serves the connection on the calling thread; every callback runs on this
    // thread. Returns after the closure callback has run.
    virtual void run() = 0;
    // Sends the message with the identity merged in. Throws when the connection is not open.
    virtual void send(const Json& message) = 0;
    // Asks the connection to close; callable from any thread, also before or after run().
    // Messages that arrive after the request are no longer handed to the message callback.
    virtual void close() = 0;
};

// How a link keeps its connection alive and how much it reads ahead of the session.
struct LinkSettings {
    // A ping goes out this long after the previous one ...
    std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(30);
    // ... and the connection counts as lost when no pong has come this long after it.
    std::chrono::steady_clock::duration pong_timeout = std::chrono::seconds(20);
    // Reading stops while this much received text waits for the session, and goes on once
    // the session has worked the backlog down to half of it.
    std::size_t max_queued_bytes = std::size_t{64} * 1024 * 1024;
    // Tests only: called on the link's I/O thread at each step of its own work ("read",
    // "write", "ping"); whatever it throws stands for a failure of that step.
    std::function<void(std::string_view step)> step_hook;
};

// The identity merged into an outgoing message: the message's keys first, in its order; then
// every identity key, taking the identity's value in place when the message already has it.
Json merge_identity(const Json& message, const Json& identity);

// The exact text that goes out for a message.
std::string outgoing_text(const Json& message, const Json& identity);

// "<protocol><host>/qvws" from the identity's "protocol" and "host".
std::string server_name(const Json& identity);

// The server address "host[:port]" (a bracketed IPv6 address allowed) taken apart.
struct ServerEndpoint {
    std::string host;         // name or address, without brackets
    std::string port;         // service for the resolver: the given port, else 443 or 80
    std::string host_header;  // the address as given, port included
};
ServerEndpoint parse_server_endpoint(const std::string& hostport, bool secure);

// Opens a WebSocket to "/qvws" of the server as the link does (the same trust and host name
// check over TLS) and closes it again at once, without registering. Each step is bounded by
// `timeout`. Returns a short description of the answer; throws std::runtime_error saying which
// step failed.
std::string probe_websocket_upgrade(const std::string& hostport, bool secure,
                                    std::chrono::steady_clock::duration timeout);

// The WebSocket link to the server (ws:// or wss://, taken from the identity's "protocol").
// Socket I/O, pings and pong time-outs run on a private I/O thread; its events reach the
// callbacks through a queue that run() drains, so the callbacks run on the thread that called
// run() while pings keep flowing during a slow callback.
class WebSocketConnection : public ServerLink {
public:
    WebSocketConnection(std::shared_ptr<const Json> xQTIdent, MessageCallback messageCallback,
                        EventCallback openCallback, EventCallback closureCallback,
                        LinkSettings settings = {});
    ~WebSocketConnection() override;
    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    void run() override;
    void send(const Json& message) override;
    void close() override;

    const std::string& serverName() const;

    // Largest incoming message accepted.
    static constexpr std::size_t READ_MESSAGE_MAX = 256ull * 1024 * 1024;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::agent
