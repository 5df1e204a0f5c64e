// The stepping fake clock: what a pause does and in which order, and when a loop without pauses is reported.
#include "support/stepping_clock.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {
namespace stepping_clock_test {

using namespace quellis;
using quellis::testing::SteppingClock;

namespace {

struct Spin {};

} // namespace

TEST(SteppingClock, APauseMovesBothClocksThenCallsTheHookWhichSeesTheNewTime) {
    auto clock = std::make_shared<SteppingClock>(1000.0);
    ScopedClock scoped(clock);
    const double mono = clock->monotonic();
    std::vector<double> seen_at;
    clock->on_sleep = [&](double) { seen_at.push_back(now()); };
    process_clock().sleep(0.5);
    process_clock().sleep(0); // noted, moves nothing
    clock->advance(10);       // the test moves time: no pause of the daemon
    process_clock().sleep(2);
    EXPECT_EQ(seen_at, (std::vector<double>{1000.5, 1000.5, 1012.5}));
    EXPECT_EQ(clock->sleeps, (std::vector<double>{0.5, 0, 2}));
    EXPECT_DOUBLE_EQ(clock->monotonic() - mono, 12.5);

    clock->keep_sleeps = false;
    process_clock().sleep(1);
    EXPECT_EQ(clock->sleeps.size(), 3u);
    EXPECT_DOUBLE_EQ(now(), 1013.5);
}

TEST(SteppingClock, ReadingsPastTheSpinLimitWithoutAPauseCallTheHookUntilTheNextPause) {
    SteppingClock clock(1000.0);
    int spins = 0;
    clock.on_spin(3, [&] { ++spins; });
    for (int i = 0; i < 3; ++i)
        clock.now();
    EXPECT_EQ(spins, 0);
    clock.monotonic(); // the fourth reading without a pause
    clock.now();
    EXPECT_EQ(spins, 2);
    clock.sleep(0.5); // a pause starts the count again
    clock.now();
    clock.now();
    clock.now();
    EXPECT_EQ(spins, 2);

    clock.on_spin(1, [] { throw Spin{}; });
    clock.sleep(0.5);
    clock.now();
    EXPECT_THROW(clock.now(), Spin);
    EXPECT_THROW(clock.on_spin(0, [] {}), std::invalid_argument);
}

} // namespace stepping_clock_test
} // namespace
