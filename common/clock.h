#pragma once

#include <atomic>
#include <chrono>

namespace velmora {

// Time as the code that limits or reports on waits sees it. Production code takes the steady
// clock; a test hands in a ManualClock and moves it, so that time-outs and progress rates are
// checked without waiting real seconds.
class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;

    // The process's steady clock.
    static const Clock& steady();
};

// A clock that only moves when told to; safe to read from any thread.
class ManualClock final : public Clock {
public:
    explicit ManualClock(time_point start = time_point{})
        : ticks_(start.time_since_epoch().count()) {}

    time_point now() const override { return time_point(duration(ticks_.load())); }
    void advance(duration by) { ticks_ += by.count(); }

private:
    std::atomic<duration::rep> ticks_;
};

}  // namespace velmora
