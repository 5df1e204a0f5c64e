// Stop signals at safe points, and the bound on the clean-up on the way out: within it a further signal or the
// bound passing cuts the clean-up short instead of raising the interrupt again.
#include "quellis/platform/interrupt.hpp"

#include "quellis/errors.hpp"
#include "quellis/platform/clock.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {
namespace interrupt_test {

using namespace quellis;

namespace {

// The reason CleanupCut carries, or none when nothing was thrown.
std::optional<std::string> cut_by(void (*check)()) {
    try {
        check();
    } catch (const CleanupCut &c) {
        return c.reason;
    }
    return std::nullopt;
}

} // namespace

TEST(Interrupt, AStopSignalIsAnInterruptAtTheNextSafePointOnce) {
    request_interrupt();
    EXPECT_TRUE(interrupt_requested());
    EXPECT_THROW(check_interrupt(), KeyboardInterrupt);
    EXPECT_FALSE(interrupt_requested());
    EXPECT_NO_THROW(check_interrupt());
}

TEST(Interrupt, WithinTheStopBoundAFurtherSignalOrTheBoundCutsTheCleanUpShort) {
    auto clock = std::make_shared<FakeClock>(1000.0);
    ScopedClock guard{clock};
    EXPECT_EQ(cut_by(check_stop_bound), std::nullopt) << "no bound: nothing to check";
    {
        StopBound bound(5.0);
        EXPECT_EQ(cut_by(check_stop_bound), std::nullopt);
        EXPECT_EQ(cut_by(check_interrupt), std::nullopt);
        request_interrupt();
        EXPECT_EQ(cut_by(check_interrupt), "a further stop signal");
        EXPECT_FALSE(interrupt_requested());
        clock->advance(4.9);
        EXPECT_EQ(cut_by(check_stop_bound), std::nullopt);
        clock->advance(0.1);
        EXPECT_EQ(cut_by(check_stop_bound), "the bound of 5 s");
        EXPECT_EQ(cut_by(check_interrupt), "the bound of 5 s");
    }
    // Past the bound's life a signal is an interrupt again.
    EXPECT_EQ(cut_by(check_stop_bound), std::nullopt);
    request_interrupt();
    EXPECT_THROW(check_interrupt(), KeyboardInterrupt);
}

} // namespace interrupt_test
} // namespace
