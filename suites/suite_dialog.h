#pragma once

// What the suite catalogue needs of the view that shows it: the desktop program's suite dialog
// and the command-line tool both implement this.

#include "suites/suite.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::suites {

class SuiteDialog {
public:
    virtual ~SuiteDialog() = default;

    // A job has started. The information line is cleared unless `keep_information` (the load
    // that follows a successful upload or download keeps its message).
    virtual void busy(bool keep_information) = 0;
    // A job has ended; called before the job's outcome is delivered.
    virtual void not_busy() = 0;
    virtual void set_suite_information(const std::string& message, Severity severity) = 0;
    virtual void populate_suites(const std::vector<Suite>& suites) = 0;
    virtual void populate_deltas(const std::string& suite_name, SuiteState state,
                                 const Folder& tree) = 0;

    // Runs `work` on a worker thread, then `deliver` on the dialog's own thread. `work` never
    // throws. Once the dialog is gone, `deliver` must be dropped (the work runs to its end).
    virtual void run_job(std::function<void()> work, std::function<void()> deliver) = 0;
};

// Jobs for an owner thread without an event loop of its own (the command line, tests): each
// work runs on a thread of its own, and its delivery waits in a queue until the owner calls
// `run_deliveries`. The destructor waits for the workers.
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

}  // namespace velmora::suites
