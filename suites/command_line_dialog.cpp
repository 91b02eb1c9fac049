/*
 * Runs jobs on worker threads and hands their outcomes back to the thread that asks for them. A
 * worker does its work unlocked, then queues the delivery; the owner's wait loop empties that
 * queue round by round until no job is outstanding. The dialog's other methods store or clear what
 * was reported.
 */
#include "suites/command_line_dialog.h"

namespace velmora::suites {

// The workers reach the mutex and the queue through `this`, so they must end before the members
// go. Deliveries still queued are dropped without being run.
OwnerThreadJobs::~OwnerThreadJobs() {
    for (std::thread& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
}

void OwnerThreadJobs::run_job(std::function<void()> work, std::function<void()> deliver) {
    std::lock_guard lock(mutex_);
    ++outstanding_;
    workers_.emplace_back([this, work = std::move(work), deliver = std::move(deliver)]() mutable {
        work();
        std::lock_guard inner(mutex_);
        deliveries_.push_back(std::move(deliver));
        ready_.notify_all();
    });
}

bool OwnerThreadJobs::run_deliveries(std::chrono::milliseconds wait) {
    std::deque<std::function<void()>> ready;
    {
        std::unique_lock lock(mutex_);
        if (outstanding_ == 0) return false;
        ready_.wait_for(lock, wait, [this] { return !deliveries_.empty(); });
        // Taken out under the lock but run without it, because a delivery may call run_job, which
        // locks the same mutex.
        ready.swap(deliveries_);
    }
    for (auto& deliver : ready) {
        // A delivery may start the next job before this one counts as done, so the queue never
        // looks empty in between.
        deliver();
        std::lock_guard lock(mutex_);
        --outstanding_;
    }
    std::lock_guard lock(mutex_);
    return outstanding_ != 0;
}

void CommandLineDialog::set_suite_information(const std::string& message, Severity severity) {
    information = message;
    information_severity = severity;
}

void CommandLineDialog::populate_suites(const std::vector<Suite>& suites) {
    rows = suites;
}

void CommandLineDialog::populate_deltas(const std::string& suite_name, SuiteState state,
                                        const Folder& tree) {
    deltas_suite = suite_name;
    deltas_state = state;
    deltas_tree = tree;
}

void CommandLineDialog::run_job(std::function<void()> work, std::function<void()> deliver) {
    jobs_.run_job(std::move(work), std::move(deliver));
}

bool CommandLineDialog::wait(Clock::duration limit, const std::function<void()>& tick,
                             std::chrono::milliseconds step) {
    const auto start = clock_.now();
    while (jobs_.run_deliveries(step)) {
        if (tick) tick();
        // Compares the difference because `start + limit` would overflow with the default
        // duration::max(). It is checked between rounds, so a slow delivery can overrun the limit.
        if (clock_.now() - start >= limit) return false;
    }
    return true;
}

void CommandLineDialog::forget() {
    information.reset();
    information_severity.reset();
}

}  // namespace velmora::suites
