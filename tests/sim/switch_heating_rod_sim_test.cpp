// The switch and heating rod controllers in closed loop: the whole start-up sequence and main loop run against the
// simulated household on the stepping clock. The household's loads follow what the daemon writes and show on the
// grid meter, so the priority power flow manager sees its own decisions come back in the surplus.
#include "quellis/ems/ems.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/startup.hpp"
#include "sim/household.hpp"
#include "sim/sim_hub.hpp"
#include "support/closed_loop.hpp"
#include "support/cycle_script.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_tz.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace switch_heating_rod_sim_test {

using namespace quellis;
using quellis::testing::CycleScript;
using quellis::testing::LogCapture;
using quellis::testing::SteppingClock;

namespace {

// 2026-06-21 13:14 CEST, solar noon at the household: the sun stays put for the minutes a test runs.
constexpr double SOLAR_NOON = 1782040440.0;
constexpr double BASE_LOAD_W = 500.0;
constexpr double CYCLE_S = 0.5;

Json household(const std::vector<std::string> &keep) {
    return quellis::testing::trimmed_household(keep, BASE_LOAD_W);
}

// The daemon against the household at solar noon, the PV set by the export it leaves over the base load.
struct ClosedLoop : quellis::testing::ClosedLoop {
    explicit ClosedLoop(const Json &scenario) : quellis::testing::ClosedLoop(scenario, SOLAR_NOON) {}
    void pv_for_export(double export_w) { quellis::testing::ClosedLoop::pv_for_export(export_w, BASE_LOAD_W); }
    double power(const std::string &key) { return state(key); }
    // Seconds since the script started, at the cycle that just ended.
    double t(double t0) const { return clock->now() - CYCLE_S - t0; }
};

// The values an action wrote on a thing's state, with the time of its cycle.
struct Written {
    double t;
    Json value;
};

} // namespace

// A steady 3 kW export and a 2 kW switch at the top of the list: the filtered surplus offered to the switch
// reaches its 500 W threshold after about 18 s (37 cycles of the 0.005 filter from 0), the switch goes on and the
// dead time follows; the surplus then goes, but the switch stays on for its minimum on-time of 120 s and goes off
// after it.
TEST(SwitchHeatingRodSim, ASwitchTakesASteadySurplusAfterTheFilterAndHoldsItsMinimumOnTime) {
    Json doc = household({"switch_1"});
    doc["things"]["switch_1"]["loadW"] = 2000;
    doc["things"]["switch_1"]["config"].update(Json{{"optimizationMode", "OptimizationModePvSurplus"},
                                                    {"maxElectricalPower", 2000.0},
                                                    {"pvSurplusThreshold", 500.0},
                                                    {"durationMinAfterTurnOn", 120},
                                                    {"durationMaxTotal", 14400}});
    ClosedLoop loop(doc);
    loop.pv_for_export(3000);
    const std::string switch_id = loop.hub->id_of("switch_1");
    LogCapture logs;

    CycleScript script(*loop.clock, *loop.hub, CYCLE_S);
    const double t0 = loop.clock->now();
    std::vector<Written> switched;
    std::optional<double> surplus_gone_at;
    std::vector<double> dead_time_logs;
    std::vector<double> blocked_published;
    double grid_while_on = 0;
    std::size_t logs_seen = 0;
    auto watch = [&](const std::vector<sim::HubWrite> &writes) {
        const double t = loop.t(t0);
        for (const auto &w : writes)
            if (w.method == "execute_action" && w.thing_id == switch_id && w.state_name == "power")
                switched.push_back({t, w.params.at("value")});
        for (; logs_seen < logs.records.size(); ++logs_seen)
            if (logs.records[logs_seen].message.rfind("In switching dead time (1.0 min)", 0) == 0)
                dead_time_logs.push_back(t);
        const Json doc = loop.hub->published_document();
        if (doc.is_object() &&
            doc.value("switch_down_blocked_things", Json::array()).dump().find(switch_id) != std::string::npos)
            blocked_published.push_back(t);
        // The surplus goes 30 s after the switch went on (inside the dead time, well inside the minimum on-time).
        if (!switched.empty() && !surplus_gone_at && t >= switched.front().t + 30) {
            grid_while_on = loop.power("grid");
            loop.pv_for_export(-BASE_LOAD_W);
            surplus_gone_at = t;
        }
    };
    script.step(0).check(watch);
    for (int i = 0; i < 2 * 240; ++i)
        script.step(CYCLE_S).check(watch);
    loop.run(script);

    ASSERT_EQ(switched.size(), 2u) << "one switch-on and one switch-off";
    const double on_at = switched[0].t, off_at = switched[1].t;
    EXPECT_EQ(switched[0].value, true);
    EXPECT_EQ(switched[1].value, false);
    // Not before the filtered mean reaches the threshold, and not much later.
    EXPECT_GE(on_at, 17.0);
    EXPECT_LE(on_at, 20.0);
    // The switch's 2 kW show on the meter: 1 kW of the 3 kW export is left.
    EXPECT_NEAR(grid_while_on, -1000.0, 20.0);
    // The dead time follows the switch-on (logged about every 10 s for a minute), and the switch-off.
    ASSERT_FALSE(dead_time_logs.empty());
    EXPECT_GE(dead_time_logs.front(), on_at);
    EXPECT_LE(dead_time_logs.front(), on_at + 10.5);
    for (double t : dead_time_logs)
        EXPECT_TRUE(t < on_at + 60.0 || t >= off_at) << t;
    // The surplus went long before, yet the switch stays on for its minimum on-time, then goes off soon.
    ASSERT_TRUE(surplus_gone_at);
    EXPECT_GE(off_at, on_at + 120.0);
    EXPECT_LE(off_at, on_at + 125.0);
    EXPECT_NEAR(loop.power("switch_1"), 0.0, 1e-9);
    // The published state names the switch while its minimum on-time holds it on.
    ASSERT_FALSE(blocked_published.empty());
    EXPECT_GE(blocked_published.front(), on_at);
    EXPECT_LT(blocked_published.back(), on_at + 121.0);
}

// A heating rod with a 500 W minimum takes a 2 kW surplus once the filtered surplus measured for it has covered the
// minimum for the manager's dead time (about 30 s from a cold filter, and the minute of the dead time): the export
// settles near 0 W within 150 s of the start. When the sun goes, after the rod's minimum on-time, the rod comes down
// to its minimum at once and holds it while the filtered surplus measured for it falls below the minimum and for the
// dead time after; then it goes to 0 W and stays there while the household draws from the grid.
TEST(SwitchHeatingRodSim, AHeatingRodAbsorbsTheSurplusAndLeavesTheGridAlone) {
    Json doc = household({"heatingrod"});
    doc["things"]["heatingrod"]["minPowerW"] = 500;
    ClosedLoop loop(doc);
    loop.pv_for_export(2000);
    const std::string rod_id = loop.hub->id_of("heatingrod");

    CycleScript script(*loop.clock, *loop.hub, CYCLE_S);
    const double t0 = loop.clock->now();
    constexpr double SETTLED_AT = 150.0;
    constexpr double SUN_GOES_AT = 480.0;
    std::vector<Written> setpoints;
    std::vector<double> grid_after_a_minute;
    std::vector<std::pair<double, double>> rod_after_the_sun; // (t, W)
    bool sun_gone = false;
    auto watch = [&](const std::vector<sim::HubWrite> &writes) {
        const double t = loop.t(t0);
        for (const auto &w : writes)
            if (w.method == "execute_action" && w.thing_id == rod_id && w.state_name == "powerSetpointConsumer")
                setpoints.push_back({t, w.params.at("value")});
        if (t >= SETTLED_AT && t < SUN_GOES_AT)
            grid_after_a_minute.push_back(loop.power("grid"));
        if (t >= SUN_GOES_AT + 15.0)
            rod_after_the_sun.emplace_back(t, loop.power("heatingrod"));
        if (t >= SUN_GOES_AT && !sun_gone) {
            loop.pv_for_export(-BASE_LOAD_W);
            sun_gone = true;
        }
    };
    script.step(0).check(watch);
    for (int i = 0; i < 2 * 750; ++i)
        script.step(CYCLE_S).check(watch);
    loop.run(script);

    ASSERT_FALSE(grid_after_a_minute.empty());
    for (double grid : grid_after_a_minute)
        EXPECT_NEAR(grid, 0.0, 30.0) << "the export settles near 0 W";
    // The rod took the surplus, held its minimum for a while after the sun had gone, and then went to 0 W.
    ASSERT_FALSE(setpoints.empty());
    double highest = 0;
    for (const auto &s : setpoints)
        highest = std::max(highest, s.value.get<double>());
    EXPECT_NEAR(highest, 2000.0, 60.0);
    ASSERT_FALSE(rod_after_the_sun.empty());
    std::optional<double> off_at;
    for (const auto &[t, rod] : rod_after_the_sun) {
        if (!off_at && rod == 0.0)
            off_at = t;
        EXPECT_EQ(rod, off_at ? 0.0 : 500.0) << "at " << t;
    }
    ASSERT_TRUE(off_at);
    EXPECT_GE(*off_at, SUN_GOES_AT + 60.0) << "not before the dead time";
    EXPECT_LE(*off_at, SUN_GOES_AT + 180.0);
    EXPECT_NEAR(loop.power("grid"), BASE_LOAD_W, 1.0) << "the household draws its base load alone";
    // Never a set-point the rod cannot run at, and none above its minimum once the sun has gone.
    for (const auto &s : setpoints) {
        const double w = s.value.get<double>();
        EXPECT_TRUE(w == 0.0 || w >= 500.0) << w << " W at " << s.t;
        if (s.t >= SUN_GOES_AT + 15.0) {
            EXPECT_LE(w, 500.0) << "at " << s.t;
        }
        if (off_at && s.t >= *off_at) {
            EXPECT_EQ(w, 0.0) << "at " << s.t;
        }
    }
}

} // namespace switch_heating_rod_sim_test
} // namespace
