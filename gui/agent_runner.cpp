#include "gui/agent_runner.h"

#include "agent/agent_id_cache.h"
#include "agent/session.h"
#include "common/log.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora::gui {

namespace {

bool on_gui_thread() {
    return QCoreApplication::instance() &&
           QThread::currentThread() == QCoreApplication::instance()->thread();
}

}  // namespace

// What the agent thread, the close threads and the stop callback share with the runner.
// `alive` is cleared when the runner goes, so nothing is delivered to its owner afterwards.
struct AgentRunner::Control {
    struct Session {
        explicit Session(agent::AgentIDCache id_cache) : cache(std::move(id_cache)) {}
        agent::AgentIDCache cache;
        std::unique_ptr<agent::Top> top;
    };

    mutable std::mutex mutex;
    std::condition_variable ended;
    std::shared_ptr<Session> session;
    bool running = false;
    bool stopping = false;
    // Stop came before the session existed: it is closed as soon as it does.
    bool stop_requested = false;
    bool alive = true;
    QPointer<QObject> context;
    std::function<void()> on_ended;

    // Runs `on_ended` on the owner's thread, unless the owner is gone by then.
    static void deliver_end(const std::shared_ptr<Control>& control) {
        std::unique_lock lock(control->mutex);
        if (!control->alive || !control->context) return;
        QObject* target = control->context.data();
        if (on_gui_thread()) {
            auto action = control->on_ended;
            lock.unlock();
            if (action) action();
            return;
        }
        std::weak_ptr<Control> weak = control;
        QMetaObject::invokeMethod(
            target,
            [weak] {
                auto strong = weak.lock();
                if (!strong) return;
                std::function<void()> action;
                {
                    std::lock_guard inner(strong->mutex);
                    if (!strong->alive) return;
                    action = strong->on_ended;
                }
                if (action) action();
            },
            Qt::QueuedConnection);
    }

    static void stopped(const std::shared_ptr<Control>& control) {
        std::shared_ptr<Session> ended_session;
        {
            std::lock_guard lock(control->mutex);
            ended_session = std::move(control->session);
            control->running = false;
            control->stopping = false;
        }
        control->ended.notify_all();
        log::root()->info("Agent Stopped");
        deliver_end(control);
    }

    // Closes the session on a thread of its own; the close ends with the stop callback, which
    // finds `control` alive through this thread even when the runner and the agent thread are
    // gone by then.
    static void close_in_background(std::shared_ptr<Control> control,
                                    std::shared_ptr<Session> session) {
        std::thread([control = std::move(control), session = std::move(session)] {
            try {
                session->top->close();
            } catch (const std::exception& e) {
                log::root()->error("Unable to stop agent: {}", e.what());
            }
        }).detach();
    }
};

AgentRunner::AgentRunner(QObject* context, std::function<void()> on_ended)
    : control_(std::make_shared<Control>()) {
    control_->context = context;
    control_->on_ended = std::move(on_ended);
}

AgentRunner::~AgentRunner() {
    std::shared_ptr<Control::Session> session;
    {
        std::lock_guard lock(control_->mutex);
        control_->alive = false;
        control_->on_ended = nullptr;
        session = control_->session;
        if (!session && control_->running) control_->stop_requested = true;
        if (session) control_->stopping = true;
    }
    if (session) {
        log::root()->info("Stopping agent");
        Control::close_in_background(control_, std::move(session));
    }
}

bool AgentRunner::is_running() const {
    std::lock_guard lock(control_->mutex);
    return control_->running;
}

bool AgentRunner::is_stopping() const {
    std::lock_guard lock(control_->mutex);
    return control_->stopping;
}

void AgentRunner::start(agent::AgentOptions options,
                        std::shared_ptr<suites::AssetManager> asset_manager) {
    {
        std::lock_guard lock(control_->mutex);
        control_->running = true;
        control_->stopping = false;
        control_->stop_requested = false;
    }
    std::thread([control = control_, options = std::move(options),
                 asset_manager = std::move(asset_manager)] {
        using Session = Control::Session;
        std::shared_ptr<Session> session;
        try {
            // The server's asset actions download through the asset service of this login.
            std::shared_ptr<suites::AssetController> asset_controller;
            if (asset_manager) {
                asset_controller = std::make_shared<suites::AssetController>(asset_manager);
            }
            session = std::make_shared<Session>(agent::create_agent_id_cache());
            std::weak_ptr<Control> weak = control;
            session->top =
                std::make_unique<agent::Top>(options, asset_controller, session->cache, [weak] {
                    if (auto strong = weak.lock()) Control::stopped(strong);
                });
            bool close_now = false;
            {
                std::lock_guard lock(control->mutex);
                close_now = control->stop_requested;
                control->session = session;
            }
            // Stop was pressed, or the owner went, while the session was being built.
            if (close_now) session->top->close();
            session->top->run();
        } catch (const std::exception& e) {
            log::log_failure(*log::root(), spdlog::level::err,
                             fmt::format("Error running agent: {}", e.what()), e);
            if (!session || !session->top) {
                // No session to stop: the runner goes back to idle by itself.
                {
                    std::lock_guard lock(control->mutex);
                    control->running = false;
                    control->stopping = false;
                }
                control->ended.notify_all();
                Control::deliver_end(control);
            }
        }
    }).detach();
}

void AgentRunner::stop() {
    log::root()->info("Stopping agent");
    std::shared_ptr<Control::Session> session;
    {
        std::lock_guard lock(control_->mutex);
        // Not running, or a close is under way already.
        if (!control_->running || control_->stopping) return;
        session = control_->session;
        if (!session) control_->stop_requested = true;
        control_->stopping = true;
    }
    if (session) Control::close_in_background(control_, std::move(session));
}

void AgentRunner::session_stopped() {
    Control::stopped(control_);
}

void AgentRunner::shutdown(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::shared_ptr<Control::Session> session;
    {
        std::lock_guard lock(control_->mutex);
        session = control_->session;
    }
    if (!session && !is_running()) return;
    stop();
    {
        std::unique_lock lock(control_->mutex);
        control_->ended.wait_until(lock, deadline, [&] { return !control_->running; });
    }
    if (session) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        session->top->wait_for_drive_close(std::max(left, std::chrono::milliseconds(0)));
    }
}

}  // namespace velmora::gui
