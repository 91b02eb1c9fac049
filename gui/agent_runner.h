#pragma once

#include "agent/options.h"
#include "suites/asset_controller.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

namespace velmora::gui {

// Runs the agent session of a Start on a thread of its own and closes it again. Nothing here
// waits on the GUI thread: the session is built and run on the agent thread, and Stop closes it
// on a thread of its own, because a close waits for the functional tool and for the asset
// controller's worker, which may sit in a slow request.
class AgentRunner {
public:
    // `on_ended` runs on the thread of `context` (the GUI thread) each time a session has
    // ended or could not be built; never once the runner or `context` is gone.
    AgentRunner(QObject* context, std::function<void()> on_ended);
    // Asks a running session to close and returns at once; the close goes on by itself.
    ~AgentRunner();
    AgentRunner(const AgentRunner&) = delete;
    AgentRunner& operator=(const AgentRunner&) = delete;

    // Starts a session with these options. The server's asset actions download through
    // `asset_manager` (none before a login: the session then has no asset controller).
    void start(agent::AgentOptions options, std::shared_ptr<suites::AssetManager> asset_manager);
    // Asks the session to close and returns at once; `on_ended` follows when it has ended.
    // Stop pressed while the session is still being built closes it as soon as it exists.
    void stop();
    // The session's stop callback; callable from any thread.
    void session_stopped();

    // From Start until the session has ended.
    bool is_running() const;
    // Between a stop and the end of the session.
    bool is_stopping() const;

    // For program exit: asks the session to close and waits up to `timeout` in all for it to
    // end and for the functional tool to be quit. Blocks; only for when the window is gone.
    void shutdown(std::chrono::milliseconds timeout);

private:
    struct Control;
    std::shared_ptr<Control> control_;
};

}  // namespace velmora::gui
