// The command line's wait for the catalogue's jobs: its limit is measured by the dialog's clock.

#include "suites/command_line_dialog.h"

#include "common/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace velmora::suites {
namespace {

using namespace std::chrono_literals;

TEST(CommandLineDialog, WaitGivesUpAtItsLimitAndLaterDeliversWhatEnded) {
    ManualClock clock;
    CommandLineDialog dialog(clock);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool delivered = false;
    dialog.run_job([released] { released.wait(); }, [&] { delivered = true; });

    // Each tick moves the clock a second: the limit of three seconds ends the third.
    int ticks = 0;
    const auto tick = [&] {
        ++ticks;
        clock.advance(1s);
    };
    EXPECT_FALSE(dialog.wait(3s, tick, 1ms));
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(delivered);

    release.set_value();
    EXPECT_TRUE(dialog.wait(3s, {}, 1ms));
    EXPECT_TRUE(delivered);
}

}  // namespace
}  // namespace velmora::suites
