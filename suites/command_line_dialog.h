#pragma once

// The catalogue's view for a caller without an event loop of its own: the velmora-suites
// command line and the catalogue's tests. It keeps what the catalogue reports and runs its jobs
// on worker threads, delivering their outcomes on the thread that waits for them.

#include "common/clock.h"
#include "suites/suite_dialog.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::suites {

// Jobs for an owner thread without an event loop: each work runs on a thread of its own, and
// its delivery waits in a queue until the owner calls `run_deliveries`. The destructor waits
// for the workers.
class OwnerThreadJobs {
public:
    OwnerThreadJobs() = default;
    ~OwnerThreadJobs();
    OwnerThreadJobs(const OwnerThreadJobs&) = delete;
    OwnerThreadJobs& operator=(const OwnerThreadJobs&) = delete;

    void run_job(std::function<void()> work, std::function<void()> deliver);

    // Waits at most `wait` for a delivery, then runs every delivery that is ready on the calling
    // thread. Returns false once no job is left (started and not yet delivered).
    bool run_deliveries(std::chrono::milliseconds wait);

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> deliveries_;
    std::vector<std::thread> workers_;
    std::size_t outstanding_ = 0;
};

class CommandLineDialog : public SuiteDialog {
public:
    // `clock`, which must outlive the dialog, measures the limit of `wait`.
    explicit CommandLineDialog(const Clock& clock = Clock::steady()) : clock_(clock) {}

    void busy(bool) override {}
    void not_busy() override {}
    void set_suite_information(const std::string& message, Severity severity) override;
    void populate_suites(const std::vector<Suite>& suites) override;
    void populate_deltas(const std::string& suite_name, SuiteState state,
                         const Folder& tree) override;
    void run_job(std::function<void()> work, std::function<void()> deliver) override;

    // Runs deliveries until no job is left, at most `limit` long; `tick` runs about every
    // `step` meanwhile. False when jobs were still under way at the limit.
    bool wait(Clock::duration limit = Clock::duration::max(),
              const std::function<void()>& tick = {},
              std::chrono::milliseconds step = std::chrono::milliseconds(250));

    // One round of deliveries (see OwnerThreadJobs::run_deliveries).
    bool run_deliveries(std::chrono::milliseconds wait) { return jobs_.run_deliveries(wait); }

    // Clears what the last job reported.
    void forget();

    bool failed() const { return information_severity == Severity::ERROR; }

    std::optional<std::string> information;
    std::optional<Severity> information_severity;
    std::optional<std::vector<Suite>> rows;  // from the last load that succeeded
    std::string deltas_suite;
    SuiteState deltas_state = SuiteState::UP_TO_DATE;
    Folder deltas_tree;

private:
    const Clock& clock_;
    OwnerThreadJobs jobs_;
};

}  // namespace velmora::suites
