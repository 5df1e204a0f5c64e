// Switch controller: the PV-surplus decision and its order of rules, the minimum on-time against the daily on-time
// limit, the counting day from 01:00 local time with the on-time measured on monotonic time, the manual and
// no-control modes, and the safe state.
#include "quellis/controllers/switch_controller.hpp"

#include "quellis/controllers/capabilities.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/errors.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/datetime.hpp"
#include "support/device_bench.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_tz.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace switch_controller_test {

using namespace quellis;
using quellis::controllers::SwitchController;
using quellis::testing::DeviceBench;
using quellis::testing::log_lines;
using quellis::testing::LogCapture;
using quellis::testing::ScopedTZ;

namespace {

const std::string SWITCH = "switch-1";
const std::string CONTROLLER_LOG = "quellis.controllers.base_controller.SwitchController";
constexpr double LOAD_W = 1000.0;
constexpr double SWITCH_ON_W = 2000.0;

using Written = std::vector<std::pair<std::string, Json>>;

SwitchConfiguration pv_surplus_config() {
    SwitchConfiguration config;
    config.optimizationMode = OptimizationMode::PV_SURPLUS;
    config.maxElectricalPower = SWITCH_ON_W;
    config.pvSurplusThreshold = 500.0;
    config.durationMinAfterTurnOn = 900;
    config.durationMaxTotal = 14400;
    return config;
}

// One switch on the hub, reported on or off as the test says, with the fake clock and the CET/CEST rules.
struct SwitchBench : DeviceBench {
    ScopedTZ tz;
    std::shared_ptr<FakeClock> clock;
    ScopedClock clock_guard;
    std::shared_ptr<devices::Switch> sw;

    // `start` is read under the CET/CEST rules, whatever the TZ of the test run.
    explicit SwitchBench(const DateTime &start = DateTime::local(2026, 6, 21, 12))
        : clock(std::make_shared<FakeClock>(start.timestamp())), clock_guard(clock) {
        things.add_class("switch-class", {"powerswitch", "smartmeterconsumer"});
        things.add_thing(SWITCH, "switch-class");
        report(false);
        sw = add<devices::Switch>(SWITCH);
        refresh();
        clear_calls();
    }
    // What the hub reports from the next refresh on: on with the load drawing, or off.
    void report(bool on) {
        set_states(SWITCH, {{"totalEnergyConsumed", 1.0}, {"currentPower", on ? LOAD_W : 0.0}, {"power", on}});
    }
    void report_now(bool on) {
        report(on);
        refresh();
    }
};

// The minimum on-time lock as running (left > 0 s) or run out, counted from now.
void set_lock(SwitchController &c, double left_s) {
    c.duration_min_after_turn_on = c.switch_config.durationMinAfterTurnOn;
    c.last_switch_time = now() - c.duration_min_after_turn_on + left_s;
}

} // namespace

TEST(SwitchController, OfferRulesInOrder) {
    struct Case {
        const char *name;
        bool desired, reported_on;
        double lock_left_s; // > 0: the minimum on-time still runs
        double today_on_s;
        std::optional<int> max_total_s;
        double mean_w, now_w;
        double answer_w;
        bool desired_after;
        std::vector<std::string> logged;
    };
    const char *LOCKED = "Device cannot be switched off yet due to duration limit.";
    const char *LIMIT = "Device has reached its daily duration limit, cannot switch on anymore today.";
    const char *LIMIT_OFF = "Device has reached its daily duration limit, switching off now.";
    const char *BELOW = "PV surplus is below threshold, switching off to give back power to the system.";
    const char *ABOVE = "PV surplus is above threshold, switching on to consume surplus power.";
    const std::vector<Case> cases = {
        // 1. The lock holds a switch that is on, whatever the limit and the surplus say.
        {"on and locked, limit used up, no surplus", true, true, 100, 14400, 14400, 0, 0, 0.0, true, {LOCKED}},
        {"on and locked, surplus gone", true, true, 100, 0, 14400, 0, 0, 0.0, true, {LOCKED}},
        // 2. The daily limit.
        {"on, lock run out, limit used up: off",
         true,
         true,
         0,
         14400,
         14400,
         900,
         900,
         -LOAD_W,
         false,
         {LIMIT, LIMIT_OFF}},
        {"off, one minimum on-time would exceed the limit",
         false,
         false,
         0,
         13500,
         14400,
         900,
         900,
         0.0,
         false,
         {LIMIT}},
        {"off, one second less: on", false, false, 0, 13499, 14400, 900, 900, SWITCH_ON_W, true, {ABOVE}},
        {"a limit of 0 s forbids any switch-on", false, false, 0, 0, 0, 900, 900, 0.0, false, {LIMIT}},
        {"no limit: on whatever the counter",
         false,
         false,
         0,
         90000,
         std::nullopt,
         900,
         900,
         SWITCH_ON_W,
         true,
         {ABOVE}},
        {"wanted on while the hub still reports off, lock ignored",
         true,
         false,
         100,
         0,
         14400,
         400,
         300,
         -0.0,
         false,
         {BELOW}},
        // 3. Wanted on: both below the threshold switch off.
        {"on, both below", true, true, 0, 0, 14400, 400, 300, -LOAD_W, false, {BELOW}},
        {"on, both just below", true, true, 0, 0, 14400, 499.9, 499.9, -LOAD_W, false, {BELOW}},
        {"on, mean below, now above: stays", true, true, 0, 0, 14400, 400, 550, 0.0, true, {}},
        {"on, mean above, now below: stays", true, true, 0, 0, 14400, 550, 400, 0.0, true, {}},
        // 4. Wanted off: both at or above the threshold switch on.
        {"off, both above", false, false, 0, 0, 14400, 600, 600, SWITCH_ON_W, true, {ABOVE}},
        {"off, both at the threshold", false, false, 0, 0, 14400, 500, 500, SWITCH_ON_W, true, {ABOVE}},
        {"off, mean above, now below: stays", false, false, 0, 0, 14400, 600, 450, 0.0, false, {}},
        {"off, mean below, now above: stays", false, false, 0, 0, 14400, 450, 600, 0.0, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SwitchBench bench;
        bench.report_now(c.reported_on);
        auto config = pv_surplus_config();
        config.durationMaxTotal = c.max_total_s;
        SwitchController controller(bench.sw, config);
        controller.surplus_desired_switch = c.desired;
        controller._today_on_seconds = c.today_on_s;
        set_lock(controller, c.lock_left_s);
        LogCapture capture;
        EXPECT_EQ(controller.handle_shiftable_power_request_w(c.mean_w, c.now_w), c.answer_w);
        EXPECT_EQ(controller.surplus_desired_switch, c.desired_after);
        // Debug lines only; the lock's own info line comes from the base.
        std::vector<std::string> debug;
        for (const auto &r : capture.records)
            if (r.name == CONTROLLER_LOG && r.level == Level::DEBUG)
                debug.push_back(r.message);
        EXPECT_EQ(debug, c.logged);
        // The decision is only recorded; the device is written by update().
        EXPECT_TRUE(bench.actions().empty());
    }
}

TEST(SwitchController, DailyRuntimeExceededAndRequestSwitchOff) {
    struct Case {
        const char *name;
        OptimizationMode mode;
        bool desired;
        double lock_left_s;
        double today_on_s;
        std::optional<int> max_total_s;
        bool exceeded;
        bool switch_off_granted;
    };
    const std::vector<Case> cases = {
        {"off, a minimum on-time would exceed", OptimizationMode::PV_SURPLUS, false, 0, 13500, 14400, true, true},
        {"off, it would not", OptimizationMode::PV_SURPLUS, false, 0, 13499, 14400, false, true},
        {"on, not used up yet", OptimizationMode::PV_SURPLUS, true, 0, 14399, 14400, false, true},
        {"on, used up", OptimizationMode::PV_SURPLUS, true, 0, 14400, 14400, true, true},
        {"on, used up, locked: no switch-off", OptimizationMode::PV_SURPLUS, true, 30, 14400, 14400, true, false},
        {"no limit", OptimizationMode::PV_SURPLUS, false, 0, 90000, std::nullopt, false, true},
        {"manual on: never exceeded", OptimizationMode::MANUAL_ON, true, 0, 90000, 14400, false, true},
        {"no control: never exceeded", OptimizationMode::NO_CONTROL, false, 0, 90000, 14400, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SwitchBench bench;
        auto config = pv_surplus_config();
        config.optimizationMode = c.mode;
        config.durationMaxTotal = c.max_total_s;
        SwitchController controller(bench.sw, config);
        controller.surplus_desired_switch = c.desired;
        controller._today_on_seconds = c.today_on_s;
        set_lock(controller, c.lock_left_s);
        EXPECT_EQ(controller.daily_runtime_exceeded(), c.exceeded);
        EXPECT_EQ(controller.switch_down_blocked(), c.lock_left_s > 0);
        EXPECT_EQ(controller.request_switch_off(), c.switch_off_granted);
        EXPECT_EQ(controller.surplus_desired_switch, c.desired && !c.switch_off_granted);
    }
}

// Switched on with one second to spare below the limit: the minimum on-time holds it on, the daily limit then
// switches it off once the counter reaches 14400 s, and it is not switched on again that day.
TEST(SwitchController, MinimumOnTimeAgainstTheDailyLimit) {
    SwitchBench bench;
    SwitchController controller(bench.sw, pv_surplus_config());
    controller.update(); // the first update opens the counting day
    controller._today_on_seconds = 13499;

    EXPECT_EQ(controller.handle_shiftable_power_request_w(900, 900), SWITCH_ON_W);
    controller.update();
    EXPECT_EQ(bench.written(), (Written{{"power", true}}));
    EXPECT_DOUBLE_EQ(controller.last_switch_time, now());
    bench.report_now(true);

    struct Step {
        double advance_s;
        double mean_w, now_w;
        double answer_w;
        double today_after_s;
    };
    const Step steps[] = {
        {450, 0, 0, 0.0, 13949},       // no surplus, but locked
        {449, 900, 900, 0.0, 14398},   // still locked (1 s left)
        {1, 900, 900, 0.0, 14399},     // lock run out, limit not reached: stays on
        {1, 900, 900, -LOAD_W, 14400}, // limit reached: off
        {600, 5000, 5000, 0.0, 15000}, // off for the day, whatever the surplus
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.today_after_s);
        bench.clock->advance(s.advance_s);
        controller.update();
        EXPECT_DOUBLE_EQ(controller._today_on_seconds, s.today_after_s);
        EXPECT_EQ(controller.handle_shiftable_power_request_w(s.mean_w, s.now_w), s.answer_w);
    }
    EXPECT_TRUE(controller.daily_runtime_exceeded());
    bench.clear_calls();
    controller.update();
    EXPECT_EQ(bench.written(), (Written{{"power", false}}));
}

// The counting day starts at 01:00 local time, also on the days the clocks change; the on-time is real time
// (monotonic), so the skipped or repeated hour of a DST change and a step of the wall clock neither add to it nor
// take from it.
TEST(SwitchController, CountingDayFromOneOClockAcrossDstAndWallClockSteps) {
    struct Step {
        const char *what;
        double advance_s;   // wall and monotonic time
        double wall_step_s; // the wall clock alone (time set after boot)
        double today_after_s;
    };
    struct Night {
        const char *name;
        DateTime start; // 00:59:00 local
        std::vector<Step> steps;
    };
    const std::vector<Night> nights = {
        {"an ordinary night",
         DateTime::local(2026, 6, 21, 0, 59),
         {{"00:59:59 counts to the day before", 59, 0, 59},
          {"01:00:00 starts a new day, the crossing cycle counts to it", 1, 0, 1},
          {"an hour later", 3600, 0, 3601},
          {"the wall clock set forward 5 h", 0, 5 * 3600, 3601},
          {"one more second", 1, 0, 3602},
          {"the wall clock set back 5 h", 0, -5 * 3600, 3602}}},
        {"spring forward (02:00 CET to 03:00 CEST)",
         DateTime::local(2026, 3, 29, 0, 59),
         {{"00:59:59", 59, 0, 59},
          {"01:00:00", 1, 0, 1},
          {"03:00:00 CEST is one real hour later", 3600, 0, 3601},
          {"next day 00:59:59 CEST", 21 * 3600 + 3599, 0, 3601 + 21 * 3600 + 3599},
          {"next day 01:00:00 CEST", 1, 0, 1}}},
        {"fall back (03:00 CEST to 02:00 CET)",
         DateTime::local(2026, 10, 25, 0, 59),
         {{"00:59:59", 59, 0, 59},
          {"01:00:00", 1, 0, 1},
          {"05:00:00 CET is five real hours later", 5 * 3600, 0, 1 + 5 * 3600},
          {"next day 00:59:59 CET", 19 * 3600 + 3599, 0, 1 + 5 * 3600 + 19 * 3600 + 3599},
          {"next day 01:00:00 CET", 1, 0, 1}}},
    };
    for (const auto &night : nights) {
        SCOPED_TRACE(night.name);
        SwitchBench bench(night.start);
        bench.report_now(true);
        SwitchController controller(bench.sw, pv_surplus_config());
        controller.surplus_desired_switch = true;
        controller.update();
        EXPECT_DOUBLE_EQ(controller._today_on_seconds, 0.0);
        for (const auto &s : night.steps) {
            SCOPED_TRACE(s.what);
            bench.clock->advance(s.advance_s);
            bench.clock->set_now(bench.clock->now() + s.wall_step_s);
            controller.update();
            EXPECT_DOUBLE_EQ(controller._today_on_seconds, s.today_after_s);
        }
    }
}

TEST(SwitchController, ModesSwitchTheDevice) {
    struct Case {
        const char *name;
        OptimizationMode mode;
        bool desired;
        bool reported_on;
        Written sent;
        bool lock_started;
    };
    const std::vector<Case> cases = {
        {"PV surplus, wanted on, reported off", OptimizationMode::PV_SURPLUS, true, false, {{"power", true}}, true},
        {"PV surplus, wanted on, reported on", OptimizationMode::PV_SURPLUS, true, true, {}, false},
        {"PV surplus, wanted off, reported on", OptimizationMode::PV_SURPLUS, false, true, {{"power", false}}, false},
        {"manual on, reported off", OptimizationMode::MANUAL_ON, false, false, {{"power", true}}, false},
        {"manual on, reported on", OptimizationMode::MANUAL_ON, false, true, {}, false},
        {"manual off, reported on, wanted on", OptimizationMode::MANUAL_OFF, true, true, {{"power", false}}, false},
        {"manual off, reported off", OptimizationMode::MANUAL_OFF, false, false, {}, false},
        {"no control, reported on, wanted off", OptimizationMode::NO_CONTROL, false, true, {}, false},
        {"no control, reported off, wanted on", OptimizationMode::NO_CONTROL, true, false, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SwitchBench bench;
        bench.report_now(c.reported_on);
        auto config = pv_surplus_config();
        config.optimizationMode = c.mode;
        config.durationMinAfterTurnOn = 600;
        SwitchController controller(bench.sw, config);
        controller.surplus_desired_switch = c.desired;
        bench.clock->advance(10);
        controller.update();
        EXPECT_EQ(bench.written(), c.sent);
        EXPECT_EQ(controller.last_switch_time, c.lock_started ? now() : 0.0);
        // Every mode copies the minimum on-time and counts the time the switch is reported on.
        EXPECT_EQ(controller.duration_min_after_turn_on, 600);
        EXPECT_DOUBLE_EQ(controller._today_on_seconds, c.reported_on ? 10.0 : 0.0);
        // The desired state is the PV-surplus decision's alone.
        EXPECT_EQ(controller.surplus_desired_switch, c.desired);
    }
}

TEST(SwitchController, LockCountsFromTheLastCycleTheSwitchWasStillReportedOff) {
    SwitchBench bench;
    SwitchController controller(bench.sw, pv_surplus_config());
    controller.surplus_desired_switch = true;
    for (int cycle = 0; cycle < 2; ++cycle) {
        controller.update();
        EXPECT_DOUBLE_EQ(controller.last_switch_time, now());
        bench.clock->advance(0.5);
    }
    const double last_off_cycle = now() - 0.5;
    bench.report_now(true);
    controller.update();
    EXPECT_DOUBLE_EQ(controller.last_switch_time, last_off_cycle);
    // The switch-on was sent in each cycle the hub still reported off, and no more.
    EXPECT_EQ(bench.written(), (Written{{"power", true}, {"power", true}}));
}

TEST(SwitchController, SafeStateWantsTheSwitchOffDespiteTheLock) {
    struct Case {
        OptimizationMode mode;
        Written sent;
    };
    const Case cases[] = {{OptimizationMode::PV_SURPLUS, {{"power", false}}}, {OptimizationMode::MANUAL_ON, {}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        SwitchBench bench;
        bench.report_now(true);
        auto config = pv_surplus_config();
        config.optimizationMode = c.mode;
        SwitchController controller(bench.sw, config);
        controller.surplus_desired_switch = true;
        set_lock(controller, 600);
        LogCapture capture;
        controller.set_device_pv_surplus_fault_state();
        EXPECT_FALSE(controller.surplus_desired_switch);
        EXPECT_EQ(log_lines(capture.records, CONTROLLER_LOG),
                  (std::vector<std::string>{
                      "#101 NTP is not connected. Setting switch to off to avoid overloading the grid."}));
        EXPECT_EQ(capture.with_code(101).at(0).level, Level::ERROR);
        controller.update();
        EXPECT_EQ(bench.written(), c.sent);
    }
}

TEST(SwitchController, OffersTheShiftableAndFaultInterfacesOnlyAndRefusesOtherDevices) {
    SwitchBench bench;
    SwitchController controller(bench.sw, pv_surplus_config());
    controllers::BaseController *c = &controller;
    EXPECT_TRUE(dynamic_cast<controllers::ShiftableController *>(c));
    EXPECT_TRUE(dynamic_cast<controllers::PvSurplusFaultController *>(c));
    EXPECT_FALSE(dynamic_cast<controllers::ControllableController *>(c));
    EXPECT_FALSE(dynamic_cast<controllers::BatteryPrioController *>(c));
    EXPECT_EQ(bench.sw->controller, c);
    EXPECT_TRUE(controller.is_pv_optimization_enabled());
    controller.switch_config.optimizationMode = OptimizationMode::MANUAL_ON;
    EXPECT_FALSE(controller.is_pv_optimization_enabled());

    auto rod = std::make_shared<devices::HeatingRod>("rod-1");
    try {
        SwitchController wrong(rod, SwitchConfiguration{});
        ADD_FAILURE() << "built for a heating rod";
    } catch (const TypeError &e) {
        EXPECT_STREQ(e.what(), "Device is not of class Switch.");
    }
    EXPECT_EQ(rod->controller, nullptr);
}

} // namespace switch_controller_test
} // namespace
