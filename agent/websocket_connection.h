#pragma once

#include "common/json_text.h"

#include <functional>
#include <memory>
#include <string>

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

// The identity merged into an outgoing message: the message's keys first, in its order; then
// every identity key, taking the identity's value in place when the message already has it.
Json merge_identity(const Json& message, const Json& identity);

// The exact text that goes out for a message.
std::string outgoing_text(const Json& message, const Json& identity);

// "<protocol><host>/qvws" from the identity's "protocol" and "host".
std::string server_name(const Json& identity);

// The WebSocket link to the server (ws:// or wss://, taken from the identity's "protocol").
// Socket I/O, pings and pong time-outs run on a private I/O thread; its events reach the
// callbacks through a queue that run() drains, so the callbacks run on the thread that called
// run() while pings keep flowing during a slow callback.
class WebSocketConnection : public ServerLink {
public:
    WebSocketConnection(std::shared_ptr<const Json> xQTIdent, MessageCallback messageCallback,
                        EventCallback openCallback, EventCallback closureCallback);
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
