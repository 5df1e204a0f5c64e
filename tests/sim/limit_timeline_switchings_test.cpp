// The random timelines' judge sees the charge point switched as the household does: when the hub carries the switch
// out, however late that is. A car switched on by hand under a consumption limit it does not fit in is switched off
// by the daemon, waits after that stop and is started again once the limit is raised: two switchings on a hub that
// carries its writes out at once and on one that takes seconds, and the car's wait after the stop judged as the wait
// it is, not as a car held off with room to spare.
#include "sim/limit_timeline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace limit_timeline_switchings_test {

using quellis::sim::BreachKind;
using quellis::sim::run_timeline;
using quellis::sim::Timeline;
using quellis::sim::TimelineEvent;
using quellis::sim::TimelineEventKind;
using quellis::sim::TimelineFamily;
using quellis::sim::TimelineHousehold;

TimelineEvent event_at(double at_s, TimelineEventKind kind, double value = 0) {
    TimelineEvent e;
    e.at_s = at_s;
    e.kind = kind;
    e.value = value;
    return e;
}

TEST(LimitTimelineSwitchings, TheChargePointIsSwitchedWhenTheHubCarriesItOut) {
    for (const double slow_s : {0.0, 3.0}) {
        Timeline t;
        t.seed = 55;
        t.family = TimelineFamily::Consumption;
        t.household = TimelineHousehold::NightSgReady;
        t.duration_s = 120;
        t.lpc_on = true;
        t.lpc_w = 3500; // below the car's start of 4,140 W on three phases
        t.car_plugged = true;
        t.left_at_a = 6;
        t.slow_hub_min_s = slow_s / 2;
        t.slow_hub_max_s = slow_s;
        t.events = {event_at(20, TimelineEventKind::HandOn), event_at(30, TimelineEventKind::LpcRaise, 6900)};
        const auto result = run_timeline(t);
        const std::string hub = slow_s > 0 ? "slow hub" : "hub";
        EXPECT_EQ(result.cp_switchings, 2) << hub << "\n" << result.report();
        for (const auto &b : result.breaches)
            EXPECT_NE(b.kind, BreachKind::Starved) << hub << ": " << b.text;
        EXPECT_TRUE(result.passed()) << hub << "\n" << result.report();
    }
}

} // namespace limit_timeline_switchings_test
} // namespace
