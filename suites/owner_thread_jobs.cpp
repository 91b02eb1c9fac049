#include "suites/suite_dialog.h"

namespace velmora::suites {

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

}  // namespace velmora::suites
