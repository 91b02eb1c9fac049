/*
 * Runs the agent's session with its server and turns incoming messages into calls on the drive
 * bridge or the action table. The constructor builds the identity, the bridge, the actions and a
 * first link; run() then serves one link after another, with a growing wait between them. Messages
 * come in through the callbacks handed to the link, and replies leave through send() on the
 * current link. The session's mutex_ covers the link pointer and the closing state, so close() can
 * end a running link or cut the wait short from another thread. A closed session cannot be run
 * again, and the bridge finishes closing on a detached thread that the owner can wait for.
 */
#include "agent/session.h"

#include "agent/agent_id_cache.h"
#include "agent/asset_actions.h"
#include "agent/file_actions.h"
#include "common/json_object.h"
#include "common/log.h"
#include "drive/command_relay.h"
#include "drive/vel_drive_starter.h"

#include <openssl/crypto.h>

#include <thread>

namespace velmora::agent {

namespace {

class VelDriveBridge final : public DriveBridge {
public:
    VelDriveBridge(const AgentOptions& args, const std::string& uuid)
        : starter_({.driveExec = args.driveExec,
                    .port = args.port,
                    .xqtgui = args.xqtgui,
                    .uuid = uuid,
                    .server = args.server,
                    .ssl = args.ssl,
                    .token = args.token,
                    .cleanxqt = args.cleanxqt,
                    .debug = args.debug,
                    .startxqt = args.startxqt,
                    .extraXqtArgs = args.extraXqtArgs}),
          relay_(starter_) {}

    void set_cloud_sut_enabled() override { starter_.cloud_sut_enabled = true; }
    void init_ed() override { starter_.init_ed(); }
    std::optional<Json> relayCommand(const Json& message, const Json& ident) override {
        return relay_.relayCommand(message, ident);
    }
    void close() override { starter_.close(); }

private:
    // Must stay declared before relay_, which is constructed from it: members are built in this
    // order and destroyed in reverse.
    drive::VelDriveStarter starter_;
    drive::CommandRelay relay_;
};

class ConditionWaiter final : public ReconnectWaiter {
public:
    void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
              std::chrono::seconds delay, const std::function<bool()>& interrupted) override {
        // Releases the lock while sleeping, so close() can take it meanwhile. A wake-up with
        // interrupted() still false goes back to sleep for the rest of the delay.
        wake.wait_for(lock, delay, interrupted);
    }
};

LinkFactory websocket_links(LinkSettings settings) {
    return [settings = std::move(settings)](std::shared_ptr<const Json> ident,
                                            MessageCallback on_message, EventCallback on_open,
                                            EventCallback on_closed) {
        // The settings are passed on and not moved out, because the factory is called again for
        // every reconnection.
        return std::make_unique<WebSocketConnection>(std::move(ident), std::move(on_message),
                                                     std::move(on_open), std::move(on_closed),
                                                     settings);
    };
}

// An action's results count as empty when there is nothing to report back.
bool is_empty_results(const Json& results) {
    if (results.is_null()) return true;
    if (results.is_array() || results.is_object()) return results.empty();
    if (results.is_string()) return results.get_ref<const std::string&>().empty();
    // Numbers and booleans count as results even when they are 0 or false, so they are still
    // reported.
    return false;
}

}  // namespace

std::shared_ptr<DriveBridge> createVelDriveStarter(const AgentOptions& args,
                                                   const std::string& uuid) {
    return std::make_shared<VelDriveBridge>(args, uuid);
}

// Lets the owner wait for the bridge's close, which runs on a thread of its own.
struct Top::DriveCloseState {
    // Held through shared_ptr by both the session and the closing thread, so the thread can still
    // finish() after the session is gone.
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;

    void finish() {
        {
            // Setting the flag under the mutex keeps a waiter from missing the signal between its
            // check of done and its sleep.
            std::lock_guard lock(mutex);
            done = true;
        }
        done_signal.notify_all();
    }
};

Top::Top(const AgentOptions& args, std::shared_ptr<suites::AssetControllerBase> asset_controller,
         AgentIDCache& agent_id_cache, std::function<void()> on_stop, TestReplacements replacements)
    : asset_controller_(std::move(asset_controller)),
      on_stop_(std::move(on_stop)),
      xqtgui_(args.xqtgui),
      parts_(std::move(replacements)) {
    // The code below, prepare_socket() and run() call these parts without testing them, so none
    // may stay empty past this point.
    if (!parts_.make_link) parts_.make_link = websocket_links(parts_.link_settings);
    if (!parts_.waiter) parts_.waiter = std::make_shared<ConditionWaiter>();
    if (!parts_.make_drive) parts_.make_drive = createVelDriveStarter;
    if (!parts_.discover_address) parts_.discover_address = discover_host_address;

    auto& root = *log::root();
    const std::string protocol = args.ssl ? "wss://" : "ws://";
    Json ident = Json::object();
    ident["host"] = args.server;
    ident["port"] = args.port;
    ident["executionMode"] =
        std::string(exec_name(args.designMode ? ExecEnum::DESIGN : ExecEnum::RUN));
    ident["suiteRootFolder"] = args.suiteRootFolder;
    ident["protocol"] = protocol;

    // The UUID is looked up by the agent's name or, without one, by its IP address; an unnamed
    // agent whose address changes is therefore looked up under another key.
    std::string cache_key;
    if (!args.name.empty()) {
        ident["agentName"] = args.name;
        root.info("Connecting {} to server {}{} with velDrive running on port {}", args.name,
                  protocol, args.server, args.port);
        cache_key = args.name;
    } else {
        const HostAddress address = parts_.discover_address();
        ident["myIPAddr"] = address.ip;
        ident["myFQDName"] = address.fqdn;
        root.info("Connecting {} ({}) to server {}{} with velDrive running on port {}", address.ip,
                  address.fqdn, protocol, args.server, args.port);
        cache_key = address.ip;
    }
    const std::string uuid = agent_id_cache.get_id(cache_key);
    ident["uuid"] = uuid;
    // Read-only from here on, since every link made later shares this same object.
    xQTIdent_ = std::make_shared<const Json>(std::move(ident));

    // The bridge and the action table are complete before run() can start a link, as the message
    // handlers use both without a lock.
    velDriveInterface_ = parts_.make_drive(args, uuid);
    add_file_actions(actions_);
    if (asset_controller_) add_asset_actions(actions_, asset_controller_);
    prepare_socket();
}

Top::~Top() = default;

void Top::prepare_socket() {
    // The callbacks capture this, so the session must outlive its links. The link is built before
    // the lock is taken, which keeps close() from waiting for the construction.
    auto link = parts_.make_link(
        xQTIdent_, [this](const std::string& text) { wsMessageReceived(text); },
        [this] { wsOpen(); }, [this] { wsClosed(); });
    std::lock_guard lock(mutex_);
    link_ = std::move(link);
}

void Top::run() {
    {
        // Under the lock so that a concurrent close() finds the controller started.
        std::lock_guard lock(mutex_);
        if (closed_) return;
        shutting_down_ = false;
        if (asset_controller_) asset_controller_->start();
    }
    auto& root = *log::root();
    for (;;) {
        ServerLink* link = nullptr;
        {
            std::lock_guard lock(mutex_);
            // A close() that came while prepare_socket() was building a new link has closed the
            // old one; this check keeps the new one from being run.
            if (shutting_down_) return;
            // The link runs outside the lock, because close() needs the lock to reach it. The
            // plain pointer stays valid: after construction only this loop replaces link_.
            link = link_.get();
        }
        link->run();

        std::unique_lock lock(mutex_);
        if (shutting_down_) return;
        const int backoff = connection_backoff_;
        root.debug("Retrying in {} second(s)", backoff);
        parts_.waiter->wait(lock, wake_, std::chrono::seconds(backoff),
                            [this] { return shutting_down_.load(); });
        if (shutting_down_) return;
        // Doubled after the wait, so failed attempts in a row wait 1, 2, 4, 8, 16, 32 and then 32
        // seconds each time, until wsOpen() sets it back to 1.
        if (backoff < MAX_BACKOFF_TIME) connection_backoff_ = backoff * 2;
        // prepare_socket() locks the same mutex, which is not recursive, so keeping it here would
        // deadlock.
        lock.unlock();
        prepare_socket();
    }
}

void Top::close() {
    log::root()->info("Agent close requested");
    std::shared_ptr<DriveCloseState> drive_close;
    {
        std::lock_guard lock(mutex_);
        // Later calls stop here, so the bridge is closed and on_stop_ called at most once, even
        // when a server error and the owner both ask for the end.
        if (closed_) return;  // the session ends once
        closed_ = true;
        shutting_down_ = true;
        if (link_) link_->close();
        drive_close = drive_close_ = std::make_shared<DriveCloseState>();
    }
    // The flags were set under the mutex, so a run() about to sleep either sees them or gets this
    // notification.
    wake_.notify_all();

    // Quitting the tool may take long; the bridge outlives the session on this thread.
    std::thread([bridge = velDriveInterface_, drive_close] {
        // An exception that leaves a thread's function ends the process. Logging it here also lets
        // finish() run, so the owner need not wait for the time-out.
        try {
            if (bridge) bridge->close();
        } catch (const std::exception& e) {
            log::log_failure(*log::root(), spdlog::level::err, "Error closing the drive bridge", e);
        }
        // The owner may exit as soon as it hears we are done: free the TLS library's
        // per-thread state (left by the HTTP call) now rather than at a thread exit that the
        // process may never wait for.
        OPENSSL_thread_stop();
        drive_close->finish();
    }).detach();

    // The lock is released by now, so on_stop_ may call methods that take it, such as
    // wait_for_drive_close().
    if (asset_controller_) asset_controller_->stop();
    if (on_stop_) on_stop_();
}

bool Top::wait_for_drive_close(std::chrono::milliseconds timeout) {
    std::shared_ptr<DriveCloseState> state;
    {
        std::lock_guard lock(mutex_);
        // Only the pointer is copied under the session's lock; the wait itself uses the state's
        // own mutex and does not hold up run() or close().
        state = drive_close_;
    }
    if (!state) return false;
    std::unique_lock lock(state->mutex);
    return state->done_signal.wait_for(lock, timeout, [&] { return state->done; });
}

void Top::wsOpen() {
    connection_backoff_ = 1;
}

void Top::wsClosed() {
    // Nothing to do here: run() decides between returning and reconnecting once the link's
    // run() has returned, so a second notice for the same connection changes nothing.
}

void Top::send(const Json& message) {
    link_->send(message);
}

// The first matching kind wins: "error", then "registered", then "cmd", then "action". Exceptions
// from the handlers, such as MissingKeyError, pass on to the caller.
void Top::wsMessageReceived(const std::string& msg) {
    auto& root = *log::root();
    Json message;
    try {
        message = parse_json(msg);
    } catch (const JsonParseError&) {
        root.debug("Received from server \"{}\"", msg);
        return;
    }
    // Tested first so that the indented text is not built when debug records are off.
    if (root.should_log(spdlog::level::debug))
        root.debug("Received from server\n{}", dump_json_text(message, INDENTED_LOG_TEXT));
    if (!message.is_object()) return;

    const auto ident_it = message.find("velDriveMsgIdent");
    // A message without an identifier is answered with 0 in its place.
    const Json ident = ident_it != message.end() ? *ident_it : Json(0);

    if (const auto error = message.find("error"); error != message.end()) {
        root.error("ERROR {}", json_value_text(*error));
        // An error from the server ends the session for good; run() does not reconnect after it.
        close();
        return;
    }
    if (message.contains("registered")) {
        apply_registration(message);
        return;
    }
    if (const auto cmd = message.find("cmd"); cmd != message.end()) {
        const bool script = *cmd == "script" || *cmd == "scriptFile";
        // Script commands reach the bridge even without "arg". Another command without it is not
        // relayed and falls through to the "action" check.
        if (script || message.contains("arg")) {
            if (auto reply = velDriveInterface_->relayCommand(message, ident)) send(*reply);
            return;
        }
    }
    if (message.contains("action")) apply_action(message, ident);
}

void Top::apply_registration(const Json& message) {
    const auto flags = message.find("flags");
    // Both checks come before the bridge is touched, so an incomplete registration does not launch
    // the tool.
    if (flags == message.end() || !flags->is_object())
        throw MissingKeyError("\"registered\" message without \"flags\"");
    const auto allowed = flags->find(ENABLE_QRA_CLOUD_SUT);
    if (allowed == flags->end())
        throw MissingKeyError(fmt::format("\"flags\" without \"{}\"", ENABLE_QRA_CLOUD_SUT));

    // The flag is handed to the bridge ahead of init_ed(), which launches the tool.
    if (*allowed == true && xQTIdent_->at("executionMode") == "DESIGN" && xqtgui_)
        velDriveInterface_->set_cloud_sut_enabled();
    velDriveInterface_->init_ed();
}

void Top::apply_action(const Json& message, const Json& ident) {
    // Reading a missing key this way on a const object is not checked, so the caller must have
    // made sure that "action" is there.
    const Json& action = message["action"];
    log::root()->info("Performing Action {}", json_value_text(action));

    // Stays an empty array when the action is unknown or not a string.
    Json results = Json::array();
    if (action.is_string()) {
        if (const auto handler = actions_.find(action.get_ref<const std::string&>());
            handler != actions_.end()) {
            results = handler->second(message);
        }
    }

    Json reply = json_object(3);
    // The presence of "deferred" decides, whatever its value: such a request is answered even with
    // empty results, so an unknown action gives "results": []. Without it, empty results send
    // nothing.
    if (const auto deferred = message.find("deferred"); deferred != message.end()) {
        reply["deferred"] = *deferred;
        reply["velDriveMsgIdent"] = ident;
        reply["results"] = std::move(results);
    } else if (!is_empty_results(results)) {
        reply["msg"] = std::move(results);
        reply["velDriveMsgIdent"] = ident;
    } else {
        return;
    }
    send(reply);
}

}  // namespace velmora::agent
