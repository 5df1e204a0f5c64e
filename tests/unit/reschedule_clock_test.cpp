// The rescheduling clock on its own, as scripts of steps at given seconds after its start: when each of the three
// triggers fires, their order, a manual request that meets another trigger, and the retry pause after a failure.
#include "quellis/ems/reschedule_clock.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {
namespace reschedule_clock_test {

using namespace quellis;

namespace {

// Whole and half seconds added to a number of this size are exact in a double, so checks can sit
// right on a boundary and compare with EXPECT_EQ.
constexpr double T0 = 1768479300.0;
using Trigger = RescheduleClock::Trigger;

const char *name(Trigger t) {
    switch (t) {
    case Trigger::NONE:
        return "none";
    case Trigger::TIMESTAMP:
        return "time stamp";
    case Trigger::DAILY:
        return "daily";
    case Trigger::MANUAL:
        return "manual";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "?";
}

enum class Op { CHECK, REQUEST, SUCCEED, FAIL };

struct Step {
    // Counted from the start, not from the step before; two steps may share a time.
    double at_s; // after T0
    Op op;
    // The other operations keep the default, which is not compared with anything.
    Trigger expected = Trigger::NONE; // of a CHECK
};

struct Script {
    const char *what;
    std::vector<Step> steps;
};

// A trigger fires only once its time has passed: at 81900 s the daily one is still silent, at
// 81900.5 s it fires. If several are due, the time stamp goes first: after the failure at 82000 s
// it is due at 82010 s, and at 82010.5 s it wins over the overdue daily trigger. A manual request
// waits its turn in the same way.
TEST(RescheduleClock, TriggersFireAtTheirTimesInTheirOrder) {
    // The daily trigger counts from an hour before the start until a success: 23 h 45 min - 1 h = 81900 s.
    const Script scripts[] = {
        {"nothing due at the start",
         {{0, Op::CHECK, Trigger::NONE}, {81900, Op::CHECK, Trigger::NONE}, {89999, Op::SUCCEED}}},
        {"daily fires until a success, then counts from it",
         {{81900.5, Op::CHECK, Trigger::DAILY},
          {81901, Op::CHECK, Trigger::DAILY},
          {81901, Op::SUCCEED},
          {81902, Op::CHECK, Trigger::NONE},
          {90000.5, Op::CHECK, Trigger::TIMESTAMP},
          {81901 + 85500, Op::CHECK, Trigger::NONE},
          {81901 + 85500.5, Op::CHECK, Trigger::DAILY}}},
        {"time stamp fires once per 25 h, counted from the start, not from its firing",
         {{80000, Op::SUCCEED},
          {90000, Op::CHECK, Trigger::NONE},
          {90000.5, Op::CHECK, Trigger::TIMESTAMP},
          {90001, Op::CHECK, Trigger::NONE},
          {165500.5, Op::CHECK, Trigger::DAILY},
          {165500.5, Op::SUCCEED},
          {180000, Op::CHECK, Trigger::NONE},
          {180000.5, Op::CHECK, Trigger::TIMESTAMP}}},
        {"a time stamp missed for days fires once per check until it caught up",
         {{0, Op::SUCCEED},
          {200000, Op::CHECK, Trigger::TIMESTAMP},
          {200000, Op::CHECK, Trigger::TIMESTAMP},
          {200000, Op::SUCCEED},
          {200000, Op::CHECK, Trigger::NONE}}},
        {"a manual request fires once",
         {{10, Op::REQUEST}, {20, Op::CHECK, Trigger::MANUAL}, {21, Op::CHECK, Trigger::NONE}}},
        {"a manual request survives another trigger and fires next",
         {{0, Op::SUCCEED},
          {90000, Op::REQUEST},
          {90000.5, Op::CHECK, Trigger::TIMESTAMP},
          {90000.5, Op::SUCCEED},
          {90001, Op::CHECK, Trigger::MANUAL},
          {90002, Op::CHECK, Trigger::NONE}}},
        {"after a failure nothing fires for 10 s, then the time stamp retries; a second failure waits 20 s",
         {{100, Op::REQUEST},
          {100, Op::FAIL},
          {105, Op::CHECK, Trigger::NONE},
          {110, Op::CHECK, Trigger::NONE},
          {110.5, Op::CHECK, Trigger::TIMESTAMP},
          {110.5, Op::FAIL},
          {120.5, Op::CHECK, Trigger::NONE},
          {130.5, Op::CHECK, Trigger::NONE},
          {131, Op::CHECK, Trigger::TIMESTAMP},
          {131, Op::SUCCEED},
          {131.5, Op::CHECK, Trigger::MANUAL}, // the request waited through the failures
          {200, Op::CHECK, Trigger::NONE},
          {300, Op::FAIL}, // the success brought the first pause back
          {310, Op::CHECK, Trigger::NONE},
          {310.5, Op::CHECK, Trigger::TIMESTAMP}}},
        {"a failure holds back a due daily trigger too",
         {{82000, Op::FAIL}, {82005, Op::CHECK, Trigger::NONE}, {82010.5, Op::CHECK, Trigger::TIMESTAMP}}},
    };
    for (const auto &script : scripts) {
        SCOPED_TRACE(script.what);
        // Each script has its own clock, so no pause or request leaks into the next one.
        RescheduleClock clock(T0);
        for (const auto &step : script.steps) {
            const double now = T0 + step.at_s;
            switch (step.op) {
            case Op::CHECK:
                // Asking changes the clock: a fired time stamp moves on by 90000 s and a fired
                // manual request is used up, while the daily trigger repeats until a success.
                // Adding or dropping a CHECK can therefore alter the steps after it.
                EXPECT_STREQ(name(clock.due(now)), name(step.expected)) << "at " << step.at_s;
                break;
            case Op::REQUEST:
                clock.request();
                break;
            case Op::SUCCEED:
                clock.succeeded(now);
                break;
            case Op::FAIL:
                clock.failed(now);
                break;
            }
        }
    }
}

TEST(RescheduleClock, WhatTheClockHoldsAfterEachOutcome) {
    RescheduleClock clock(T0);
    // 25 h are 90000 s. The last success is set an hour before the start, though none has happened
    // yet.
    EXPECT_EQ(clock.next_timestamp_s(), T0 + 90000);
    EXPECT_EQ(clock.last_success_s(), T0 - 3600);
    EXPECT_FALSE(clock.requested());
    EXPECT_EQ(clock.not_before_s(), std::nullopt);

    clock.request();
    EXPECT_TRUE(clock.requested());
    clock.failed(T0 + 50);
    // The failure pulls the time stamp forward from T0 + 90000 to T0 + 50 + 10. It equals the end
    // of the pause, so the time stamp serves as the retry.
    EXPECT_EQ(clock.next_timestamp_s(), T0 + 60);
    EXPECT_EQ(clock.not_before_s(), T0 + 60);
    EXPECT_EQ(clock.last_success_s(), T0 - 3600);
    // A failure does not use up the manual request.
    EXPECT_TRUE(clock.requested());

    // Success ends the pause and moves the daily trigger's base, but leaves the time stamp alone.
    clock.succeeded(T0 + 70);
    EXPECT_EQ(clock.last_success_s(), T0 + 70);
    EXPECT_EQ(clock.not_before_s(), std::nullopt);
    EXPECT_EQ(clock.next_timestamp_s(), T0 + 60) << "the retry stays due";
    EXPECT_EQ(clock.retry_pause_s(), 0);
}

TEST(RescheduleClock, FailuresInARowDoubleThePauseUpToAQuarterOfAnHour) {
    RescheduleClock clock(T0);
    double now = T0;
    std::vector<double> pauses;
    for (int i = 0; i < 9; ++i) {
        clock.failed(now);
        pauses.push_back(clock.retry_pause_s());
        // Both times are measured from the latest failure, so pauses do not add up.
        EXPECT_EQ(clock.not_before_s(), now + clock.retry_pause_s());
        EXPECT_EQ(clock.next_timestamp_s(), now + clock.retry_pause_s());
        // Half a second past the pause, so the next failure falls after the retry became due.
        now += clock.retry_pause_s() + 0.5;
    }
    // Doubling 640 would give 1280, so the eighth pause is held at 900, and the ninth stays there.
    EXPECT_EQ(pauses, (std::vector<double>{10, 20, 40, 80, 160, 320, 640, 900, 900}));
    clock.succeeded(now);
    clock.failed(now + 1);
    // One success is enough to go from 900 s back to the first pause.
    EXPECT_EQ(clock.retry_pause_s(), 10);
}

} // namespace

} // namespace reschedule_clock_test
} // namespace
