/*
 * Checks that sleeping on a FakeClock moves wall and monotonic time forward together, while
 * setting its wall time leaves monotonic time alone; ScopedClock puts the fake behind
 * process_clock() and now().
 */
#include "quellis/platform/clock.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {
namespace clock_test {

using namespace quellis;

TEST(Clock, FakeClockSleepAdvancesWallAndMonotonicTime) {
    auto fake = std::make_shared<FakeClock>(1000.0);
    ScopedClock scoped(fake);
    double mono = process_clock().monotonic();
    process_clock().sleep(2.5);
    EXPECT_DOUBLE_EQ(now(), 1002.5);
    EXPECT_DOUBLE_EQ(process_clock().monotonic() - mono, 2.5);
    fake->set_now(10.0); // wall clock set back; monotonic time does not follow
    EXPECT_DOUBLE_EQ(now(), 10.0);
    EXPECT_DOUBLE_EQ(process_clock().monotonic() - mono, 2.5);
}

} // namespace clock_test
} // namespace
