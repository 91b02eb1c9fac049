/*
 * Hands out one shared steady clock, built on the first call and kept until exit.
 */
#include "common/clock.h"

namespace velmora {
namespace {

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& Clock::steady() {
    static const SteadyClock clock;
    return clock;
}

}  // namespace velmora
