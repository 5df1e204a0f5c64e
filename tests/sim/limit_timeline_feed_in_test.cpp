// The feed-in limit against the daemon's own moves, the whole daemon in process against the simulated sunny household
// (sim/limit_timeline.hpp): with the inverter held at its production limit, a consumption the daemon itself takes
// away in a cycle (the PV-surplus distribution switching a load on and the heating rod off for it, or lowering the
// rod step by step for a battery that cannot take it) is met by the tier's next steps: the export is above the limit
// no longer than those steps need, as after any outside change.
#include "sim/limit_timeline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace limit_timeline_feed_in_test {

using quellis::sim::BreachKind;
using quellis::sim::run_timeline;
using quellis::sim::Timeline;
using quellis::sim::TimelineEvent;
using quellis::sim::TimelineEventKind;
using quellis::sim::TimelineFamily;
using quellis::sim::TimelineHousehold;

TimelineEvent event_at(double at_s, TimelineEventKind kind) {
    TimelineEvent e;
    e.at_s = at_s;
    e.kind = kind;
    return e;
}

Timeline sunny_day(double lpp_w, double duration_s, std::vector<TimelineEvent> events) {
    Timeline t;
    t.family = TimelineFamily::FeedIn;
    t.household = TimelineHousehold::SunnyDay;
    t.duration_s = duration_s;
    t.lpp_on = true;
    t.lpp_w = lpp_w;
    t.car_plugged = false;
    t.left_at_a = 10;
    t.events = std::move(events);
    return t;
}

TEST(LimitTimelineFeedIn, WhatTheDaemonTakesFromItsConsumersIsMetByTheNextSteps) {
    const struct Case {
        const char *what;
        Timeline timeline;
    } cases[] = {
        // Some 25 s after the start the distribution switches a load on and takes the rod from 3,000 W to nothing.
        {"a load switched on for the rod", sunny_day(2200, 90, {})},
        {"the same under a low limit", sunny_day(700, 90, {})},
        // The battery empty, the load's dead time over: the distribution lowers the rod by some 70 W a cycle for it.
        {"the rod lowered step by step", sunny_day(800, 220, {event_at(130, TimelineEventKind::BatteryEmpty)})},
    };
    for (const auto &c : cases) {
        const auto result = run_timeline(c.timeline);
        for (const auto &b : result.breaches)
            EXPECT_NE(b.kind, BreachKind::AboveLpp) << c.what << ": " << b.text;
        EXPECT_TRUE(result.passed()) << c.what << "\n" << result.report();
    }
}

} // namespace limit_timeline_feed_in_test
} // namespace
