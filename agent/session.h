#pragma once

#include "agent/action_table.h"
#include "agent/address_discovery.h"
#include "agent/options.h"
#include "agent/websocket_connection.h"
#include "common/json_text.h"
#include "suites/asset_controller.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora::agent {

class AgentIDCache;

// A server message that lacks a member its kind requires.
class MissingKeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the session uses of the functional-tool bridge.
class DriveBridge {
public:
    virtual ~DriveBridge() = default;
    virtual void set_cloud_sut_enabled() = 0;
    // Launches the tool unless it was launched already.
    virtual void init_ed() = 0;
    // The reply to a "cmd" message, or nothing.
    virtual std::optional<Json> relayCommand(const Json& message, const Json& ident) = 0;
    // Quits the tool; may take long.
    virtual void close() = 0;
};

// The bridge over VelDriveStarter and its command relay, made from the options and the UUID.
std::shared_ptr<DriveBridge> createVelDriveStarter(const AgentOptions& args,
                                                   const std::string& uuid);

// The reconnection wait. `interrupted` is checked whenever `wake` is notified; `lock` is held
// on entry and on return.
class ReconnectWaiter {
public:
    virtual ~ReconnectWaiter() = default;
    virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                      std::chrono::seconds delay, const std::function<bool()>& interrupted) = 0;
};

using LinkFactory = std::function<std::unique_ptr<ServerLink>(
    std::shared_ptr<const Json> ident, MessageCallback on_message, EventCallback on_open,
    EventCallback on_closed)>;

// What tests put in place of a session's real parts: every empty member takes the real one.
// `link_settings` go to every real link; tests shorten the keep-alive with them.
struct TestReplacements {
    LinkFactory make_link;
    std::shared_ptr<ReconnectWaiter> waiter;
    std::function<std::shared_ptr<DriveBridge>(const AgentOptions&, const std::string& uuid)>
        make_drive;
    std::function<HostAddress()> discover_address;
    LinkSettings link_settings;
};

// The agent's top level: identity, drive bridge, server link with reconnection, message routing.
class Top {
public:
    static constexpr int MAX_BACKOFF_TIME = 32;

    Top(const AgentOptions& args, std::shared_ptr<suites::AssetControllerBase> asset_controller,
        AgentIDCache& agent_id_cache, std::function<void()> on_stop = {},
        TestReplacements replacements = {});
    ~Top();
    Top(const Top&) = delete;
    Top& operator=(const Top&) = delete;

    // Serves the server until the session is closed.
    void run();
    // Ends the session; callable from any thread.
    void close();

    void wsOpen();
    void wsClosed();
    void wsMessageReceived(const std::string& msg);

    const Json& xQTIdent() const { return *xQTIdent_; }
    ActionTable& actions() { return actions_; }
    int connection_backoff() const { return connection_backoff_; }
    bool shutting_down() const { return shutting_down_; }

    // Waits until the drive bridge's close, started by close(), has finished; false on time-out
    // or when no close was started.
    bool wait_for_drive_close(std::chrono::milliseconds timeout);

private:
    struct DriveCloseState;

    void prepare_socket();
    void apply_registration(const Json& message);
    void apply_action(const Json& message, const Json& ident);
    void send(const Json& message);

    std::shared_ptr<const Json> xQTIdent_;
    std::shared_ptr<DriveBridge> velDriveInterface_;
    std::shared_ptr<suites::AssetControllerBase> asset_controller_;
    std::function<void()> on_stop_;
    bool xqtgui_ = false;
    ActionTable actions_;
    TestReplacements parts_;

    std::atomic<bool> shutting_down_{false};
    std::atomic<int> connection_backoff_{1};

    // Guards the link pointer against close() from another thread and wakes the back-off wait.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::unique_ptr<ServerLink> link_;
    bool closed_ = false;  // close() ran: the session is over for good
    std::shared_ptr<DriveCloseState> drive_close_;
};

}  // namespace velmora::agent
