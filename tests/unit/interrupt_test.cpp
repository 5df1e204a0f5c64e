// Stop signals at safe points, and the bound on the clean-up on the way out: within it a further signal or the
// bound passing cuts the clean-up short instead of raising the interrupt again.
#include "quellis/platform/interrupt.hpp"

#include "quellis/ems/ems.hpp"
#include "quellis/errors.hpp"
#include "quellis/platform/clock.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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

using Steady = std::chrono::steady_clock;

double seconds_between(Steady::time_point from, Steady::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// How often the calling thread has blocked so far (its voluntary context switches).
long times_blocked() {
    std::ifstream status("/proc/thread-self/status");
    std::string key;
    long value = -1;
    while (status >> key) {
        if (key == "voluntary_ctxt_switches:") {
            status >> value;
            break;
        }
    }
    return value;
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
        // No stop began this clean-up (an error did): the first signal is the stop asked for, and it goes on.
        request_interrupt();
        EXPECT_EQ(cut_by(check_interrupt), std::nullopt);
        EXPECT_FALSE(interrupt_requested()) << "taken";
        clock->advance(1.0);
        request_interrupt();
        EXPECT_EQ(cut_by(check_interrupt), "a further stop signal");
        EXPECT_FALSE(interrupt_requested());
        clock->advance(3.9);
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

// A service manager or a wrapper that signals the whole process group sends the stop more than once, a few
// milliseconds apart: that is one stop, and the clean-up it started goes on. A signal a second or more after the stop
// is a further one.
TEST(Interrupt, ASignalWithinASecondOfTheStopIsTheSameStop) {
    auto clock = std::make_shared<FakeClock>(1000.0);
    ScopedClock guard{clock};
    request_interrupt();
    EXPECT_THROW(check_interrupt(), KeyboardInterrupt);
    {
        StopBound bound(5.0);
        clock->advance(0.004);
        request_interrupt();
        EXPECT_EQ(cut_by(check_stop_bound), std::nullopt);
        EXPECT_FALSE(interrupt_requested()) << "taken";
        clock->advance(0.99);
        request_interrupt();
        EXPECT_EQ(cut_by(check_interrupt), std::nullopt);
        clock->advance(0.006);
        request_interrupt();
        EXPECT_EQ(cut_by(check_stop_bound), "a further stop signal");
    }
}

// The pause between cycles on the real clock: one wait, which a stop signal ends at once.
TEST(Pause, IsOneWaitOnTheSystemClock) {
    install_interrupt_handler();
    ScopedClock system{std::make_shared<SystemClock>()};
    const long before = times_blocked();
    ASSERT_GE(before, 0);
    const auto t0 = Steady::now();
    pause_s(0.5);
    EXPECT_GE(seconds_between(t0, Steady::now()), 0.5);
    EXPECT_LE(times_blocked() - before, 2) << "a pause wakes once, at its end";
}

TEST(Pause, AStopSignalEndsItWithinMilliseconds) {
    install_interrupt_handler();
    ScopedClock system{std::make_shared<SystemClock>()};
    // Latest answer to a stop: far below the 0.1 s steps a pause once woke in.
    constexpr double ANSWERED_WITHIN_S = 0.05;
    struct Case {
        const char *name;
        double signal_after_s; // < 0: noted before the pause begins
        int signal;
    } cases[] = {
        {"SIGTERM during the pause", 0.12, SIGTERM},
        {"SIGINT during the pause", 0.27, SIGINT},
        {"a stop noted before the pause", -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<Steady::rep> sent{Steady::now().time_since_epoch().count()};
        std::thread signaller;
        if (c.signal_after_s < 0) {
            request_interrupt();
        } else {
            signaller = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::duration<double>(c.signal_after_s));
                sent = Steady::now().time_since_epoch().count();
                ::kill(::getpid(), c.signal);
            });
        }
        const auto t0 = Steady::now();
        EXPECT_THROW(pause_s(5.0), KeyboardInterrupt);
        const auto ended = Steady::now();
        if (signaller.joinable())
            signaller.join();
        const auto sent_at = Steady::time_point(Steady::duration(sent.load()));
        EXPECT_LT(seconds_between(std::max(sent_at, t0), ended), ANSWERED_WITHIN_S);
        EXPECT_FALSE(interrupt_requested());
    }
    // The signal was taken: the next pause waits again.
    const auto t0 = Steady::now();
    pause_s(0.1);
    EXPECT_GE(seconds_between(t0, Steady::now()), 0.1);
}

} // namespace interrupt_test
} // namespace
