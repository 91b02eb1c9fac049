#pragma once

#include <QObject>
#include <QPointer>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

namespace velmora::gui {

// Logs "Background job failed" at error level with the failure's details.
void log_background_job_failure(std::exception_ptr error);

// One piece of slow work on a thread of its own. The worker stores exactly one outcome, a value
// or the failure it threw; the thread is detached, so it never holds up program exit.
template <typename T>
class BackgroundJob {
public:
    using Work = std::function<T()>;

    explicit BackgroundJob(Work work) : state_(std::make_shared<State>()), work_(std::move(work)) {}

    // Starts the worker; `on_done` (optional) runs on the worker thread after the outcome is
    // stored.
    void start(std::function<void()> on_done = {}) {
        std::thread([state = state_, work = std::move(work_), on_done = std::move(on_done)] {
            std::optional<T> value;
            std::exception_ptr error;
            try {
                value.emplace(work());
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard lock(state->mutex);
                state->value = std::move(value);
                state->error = error;
                state->finished = true;
            }
            if (on_done) on_done();
        }).detach();
    }

    // The value once the worker has succeeded (taken out: a job is delivered once), the stored
    // failure rethrown once it has failed, nothing while it runs. Never waits.
    std::optional<T> get_result() {
        std::lock_guard lock(state_->mutex);
        if (!state_->finished || state_->delivered) return std::nullopt;
        state_->delivered = true;
        if (state_->error) std::rethrow_exception(state_->error);
        return std::move(state_->value);
    }

private:
    struct State {
        std::mutex mutex;
        bool finished = false;
        bool delivered = false;
        std::optional<T> value;
        std::exception_ptr error;
    };
    std::shared_ptr<State> state_;
    Work work_;
};

namespace detail {

// Carries a job's outcome to the GUI thread. It is a child of the owning widget, so it dies
// with it; the worker posts to it only under `mutex` while it is alive.
class JobRelay : public QObject {
    Q_OBJECT
public:
    struct Channel {
        std::mutex mutex;
        JobRelay* relay = nullptr;
    };

    explicit JobRelay(QObject* owner);
    ~JobRelay() override;

    const std::shared_ptr<Channel>& channel() const { return channel_; }

    // Called on the worker thread: queues `deliver` to run on the relay's (GUI) thread unless the
    // owner is gone by then.
    static void post(const std::shared_ptr<Channel>& channel, std::function<void()> deliver);

private:
    std::shared_ptr<Channel> channel_;
};

}  // namespace detail

// Runs `work` on a worker thread and calls `callback(value, error)` on the GUI thread with
// exactly one of the two present. The outcome is handed over by a queued call as soon as the
// worker finishes. A failure (the job's own, or one the callback throws while handling a value)
// is logged as "Background job failed" and then passed to the callback as its error. When
// `owner` is destroyed before then, the outcome is dropped (the work itself runs to its end).
template <typename T>
void run_background_job(QObject* owner,
                        std::function<void(std::optional<T>, std::exception_ptr)> callback,
                        std::function<T()> work) {
    auto* relay = new detail::JobRelay(owner);
    auto job = std::make_shared<BackgroundJob<T>>(std::move(work));
    auto channel = relay->channel();
    auto deliver = [relay_ptr = QPointer<detail::JobRelay>(relay), job,
                    callback = std::move(callback)] {
        if (!relay_ptr) return;
        relay_ptr->deleteLater();
        std::optional<T> value;
        try {
            value = job->get_result();
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            log_background_job_failure(error);
            callback(std::nullopt, error);
            return;
        }
        if (!value) return;
        try {
            callback(std::move(value), nullptr);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            log_background_job_failure(error);
            callback(std::nullopt, error);
        }
    };
    job->start([channel, deliver = std::move(deliver)]() mutable {
        detail::JobRelay::post(channel, std::move(deliver));
    });
}

}  // namespace velmora::gui
