// Charge point controller in PV-surplus charging: the phase decision at each surplus offer (automatic and fixed
// phase counts, the strict thresholds of the hysteresis band, the minimum-current option, the minimum on-time),
// the switch-off request, the power target and the charging status.
#include "quellis/charging.hpp"
#include "quellis/controllers/cp_controller.hpp"
#include "quellis/controllers/cycle_inputs.hpp"
#include "quellis/helpers.hpp"
#include "support/cp_bench.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace {
namespace cp_controller_surplus_test {

using namespace quellis;
using quellis::controllers::CPController;
using quellis::controllers::EvChargingStatus;
using quellis::testing::CPBench;
using quellis::testing::log_lines;
using quellis::testing::LogCapture;

namespace {

const std::string LOG = "quellis.controllers.base_controller.CPController";
// The charge point draws this much while the decisions are made.
constexpr long long DRAWING_W = 500;

struct Offer {
    const char *what;
    int option;   // first option digit
    int decision; // surplus_desired_phase_count before the offer
    double mean_w, now_w;
    int want_decision;
};

// Makes one offer and checks the decision, the power change answered, the target and the log. In the minimum-current
// option the offer leaves out the car's draw up to its minimum (all of DRAWING_W here): the switch from 3 phases down
// counts it.
void check_offer(CPBench &bench, const Offer &o) {
    SCOPED_TRACE(o.what);
    auto &controller = *bench.controller;
    controller.opti_options = {o.option, 0, 0};
    controller.surplus_desired_phase_count = o.decision;
    controller.power_device_surplus = 777;
    controller.last_switch_time = 0;
    LogCapture logs;
    const double answer = controller.handle_shiftable_power_request_w(o.mean_w, o.now_w);
    EXPECT_EQ(controller.surplus_desired_phase_count, o.want_decision);
    const bool switched = o.want_decision != o.decision;
    if (switched) {
        const double min_power = o.want_decision * 230.0 * 6;
        EXPECT_DOUBLE_EQ(answer, min_power - DRAWING_W);
        EXPECT_DOUBLE_EQ(controller.power_device_surplus, min_power);
        EXPECT_EQ(controller.last_switch_time, bench.clock->now());
        const double judged_mean_w = o.mean_w + (o.option == 0 && o.decision == 3 ? DRAWING_W : 0);
        EXPECT_TRUE(logs.contains(fmt::format("Switched to {} phases due to surplus power of {} W.", o.want_decision,
                                              float_text(judged_mean_w))));
    } else {
        EXPECT_EQ(answer, 0.0);
        EXPECT_EQ(controller.power_device_surplus, 777);
        EXPECT_EQ(controller.last_switch_time, 0);
    }
}

struct DecisionBench : CPBench {
    explicit DecisionBench(int desired_phase_count)
        : CPBench({.optimizationMode = 31, .desiredPhaseCount = desired_phase_count}) {
        set("cp", "currentPower", DRAWING_W);
    }
};

} // namespace

TEST(CPControllerSurplus, AutomaticPhaseDecisions) {
    // 6 A: 1 phase switches on above 1518 W and off below 1242 W, 3 phases above 4554 W and below 3726 W.
    const Offer offers[] = {
        {"0: the instantaneous power is short of 3 phases", 1, 0, 5000, 4000, 1},
        {"0: straight to 3 phases", 1, 0, 5000, 5000, 3},
        {"0: exactly 4554 W is not above it", 1, 0, 4554, 4554, 1},
        {"0: exactly 1518 W is not above it", 1, 0, 1518, 1518, 0},
        {"0: both just above 1518 W", 1, 0, 1519, 1519, 1},
        {"0: the mean alone is not enough", 1, 0, 2000, 1000, 0},
        {"0, minimum-current option: 1 phase whatever the surplus", 0, 0, 0, 0, 1},
        {"1: up to 3 phases", 1, 1, 4555, 4555, 3},
        {"1: off below 1242 W", 1, 1, 1200, 1200, 0},
        {"1: one of them above 1242 W stays", 1, 1, 1200, 1300, 1},
        {"1: exactly 1242 W is not below it", 1, 1, 1242, 1000, 1},
        {"1, minimum-current option: never off", 0, 1, 0, 0, 1},
        {"1, minimum-current option: up as ever", 0, 1, 4555, 4555, 3},
        {"3: down to 1 phase below 3726 W", 1, 3, 3725, 3725, 1},
        {"3: exactly 3726 W is not below it", 1, 3, 3726, 3000, 3},
        {"3: no surplus at all still goes to 1 phase first", 1, 3, 0, 0, 1},
        {"3: stays with enough", 1, 3, 5000, 5000, 3},
        {"3, minimum-current option: the car's own 500 W keep it above 3726 W", 0, 3, 3300, 3300, 3},
        {"3, minimum-current option: down when they do not", 0, 3, 3200, 3200, 1},
    };
    DecisionBench bench(static_cast<int>(PhaseMode::AutomaticPhaseSwitching));
    for (const auto &o : offers)
        check_offer(bench, o);
}

TEST(CPControllerSurplus, FixedPhaseCounts) {
    struct Fixed {
        int desired;
        Offer offer;
    };
    const Fixed cases[] = {
        {3, {"from 0: exactly 4554 W stays", 1, 0, 4554, 4554, 0}},
        {3, {"from 0: above 4554 W", 1, 0, 4555, 4555, 3}},
        {3, {"from 0: a surplus for 1 phase is not enough", 1, 0, 2000, 2000, 0}},
        {3, {"from 3: one of them above 3726 W stays", 1, 3, 3700, 3800, 3}},
        {3, {"from 3: both below 3726 W", 1, 3, 3700, 3700, 0}},
        {3, {"minimum-current option: pinned to 3 at once", 0, 0, 0, 0, 3}},
        {3, {"minimum-current option: stays at 3 without surplus", 0, 3, 0, 0, 3}},
        {1, {"1 phase from 0 above 1518 W", 2, 0, 1600, 1600, 1}},
        {1, {"1 phase off below 1242 W", 2, 1, 1000, 1000, 0}},
        {2, {"2 phases: thresholds for 2 (3036 W)", 1, 0, 3037, 3037, 2}},
        {2, {"2 phases: exactly 3036 W is not above it", 1, 0, 3036, 3036, 0}},
    };
    for (const auto &c : cases) {
        DecisionBench bench(c.desired);
        check_offer(bench, c.offer);
    }
    DecisionBench bench(3);
    bench.controller->opti_options = {1, 0, 0};
    LogCapture logs;
    bench.controller->handle_shiftable_power_request_w(4000, 100);
    bench.controller->opti_options = {0, 0, 0};
    bench.controller->surplus_desired_phase_count = 3;
    bench.controller->handle_shiftable_power_request_w(0, 0);
    EXPECT_EQ(log_lines(logs.records, LOG),
              (std::vector<std::string>{"Stayed at 0 phases (fixed mode) due to surplus power of 4000.0 W.",
                                        "Stayed at 3 phases (fixed, minimum-current mode)."}));
}

TEST(CPControllerSurplus, AnUnpluggedCarEndsSurplusChargingWithoutASwitch) {
    DecisionBench bench(0);
    bench.set("cp", "pluggedIn", false);
    auto &controller = *bench.controller;
    controller.surplus_desired_phase_count = 3;
    controller.power_device_surplus = 4140;
    controller.last_switch_time = 1000;
    LogCapture logs;
    EXPECT_EQ(controller.handle_shiftable_power_request_w(9000, 9000), 0.0);
    EXPECT_EQ(controller.surplus_desired_phase_count, 0);
    EXPECT_EQ(controller.power_device_surplus, 0);
    EXPECT_EQ(controller.last_switch_time, 1000);
    EXPECT_FALSE(logs.contains("Switched"));
}

TEST(CPControllerSurplus, TheMinimumOnTimeHoldsBackEveryChangeButASwitchOn) {
    DecisionBench bench(0);
    auto &controller = *bench.controller;
    controller.duration_min_after_turn_on = 300;
    controller.opti_options = {1, 0, 0};
    EXPECT_EQ(controller.handle_shiftable_power_request_w(2000, 2000), 1380.0 - DRAWING_W) << "from 0: not held";
    bench.clock->advance(10);
    EXPECT_EQ(controller.handle_shiftable_power_request_w(9000, 9000), 0.0);
    EXPECT_EQ(controller.handle_shiftable_power_request_w(0, 0), 0.0);
    EXPECT_FALSE(controller.request_switch_off());
    EXPECT_EQ(controller.surplus_desired_phase_count, 1);
    EXPECT_TRUE(controller.switch_down_blocked());

    bench.clock->advance(290);
    LogCapture logs;
    EXPECT_TRUE(controller.request_switch_off());
    EXPECT_EQ(controller.surplus_desired_phase_count, 0);
    EXPECT_EQ(controller.power_device_surplus, 0);
    EXPECT_EQ(log_lines(logs.records, LOG),
              std::vector<std::string>{"Switched to 0 phases due to surplus power of 0 W."});
}

TEST(CPControllerSurplus, StayingIsLoggedWhenTheSecondsAreAMultipleOfTen) {
    DecisionBench bench(0);
    bench.controller->opti_options = {1, 0, 0};
    std::vector<std::string> lines;
    for (double t : {0.0, 0.5, 3.0, 10.0, 10.5, 19.9, 20.0}) {
        bench.clock->set_now(1768479300.0 + t); // a multiple of 10 at 0
        LogCapture logs;
        bench.controller->handle_shiftable_power_request_w(100, 100);
        for (const auto &line : log_lines(logs.records, LOG))
            lines.push_back(fmt::format("{}: {}", t, line));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"0: Stayed at 0 phases due to surplus power of 100.0 W.",
                                               "0.5: Stayed at 0 phases due to surplus power of 100.0 W.",
                                               "10: Stayed at 0 phases due to surplus power of 100.0 W.",
                                               "10.5: Stayed at 0 phases due to surplus power of 100.0 W.",
                                               "20: Stayed at 0 phases due to surplus power of 100.0 W."}));
}

TEST(CPControllerSurplus, ThePowerTargetStartsAtTheDecisionsMinimum) {
    struct Case {
        const char *what;
        int decision;
        double target, delta;
        double want_target, want_result;
    };
    // 3 phases in use and 16 A: the base ramp works within 4140..11040 W.
    const Case cases[] = {
        {"no surplus charging: nothing taken, target cleared", 0, 3000, 500, 0, 500},
        {"seeded on 1 phase, the delta counts as taken", 1, 0, 500, 1380, 0},
        {"seeded on 3 phases", 3, 0, -300, 4140, 0},
        {"then the base ramp", 3, 4140, 500, 4640, 0},
    };
    CPBench bench;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bench.controller->enabled = true;
        bench.set("cp", "currentPower", 4140);
        bench.controller->surplus_desired_phase_count = c.decision;
        bench.controller->power_device_surplus = c.target;
        EXPECT_DOUBLE_EQ(bench.controller->accumulate_power_delta_w(c.delta, 0), c.want_result);
        EXPECT_DOUBLE_EQ(bench.controller->power_device_surplus, c.want_target);
    }
}

// The power target stays at or below what the car could draw now, and not below the decision's minimum: taking more,
// its own draw, the export and what the controllable appliances below it draw; taking less (the appliances below gave
// back what they could), its own draw and the excess with the battery's charging. The car draws 2000 W on a 1-phase
// decision (1380..3680 W); its target is 2400 W, and a small delta lets the ramp take over 200 W of what the
// appliances below draw.
TEST(CPControllerSurplus, ThePowerTargetStaysWithinWhatTheCarCouldDrawNow) {
    struct Case {
        const char *what;
        double delta_w;
        std::optional<double> grid_w, excess_w; // none: no reading in the inputs
        double below_w;                         // what the controllable appliances below the car draw
        double want_target;
    };
    const Case cases[] = {
        {"100 W exported, 200 W below: 2300 W", 0, -100, 9999, 200, 2300},
        {"more to take over: the ramp as ever", 0, -100, 9999, 800, 2600},
        {"drawing from the grid", 0, 300, 9999, 200, 1900},
        {"taking less, a battery covering 500 W", -50, 9999, -500, 0, 1500},
        {"taking less, 100 W to spare", -50, 9999, 100, 0, 2100},
        {"taking less, nothing to spare: the decision's minimum", -50, 9999, -1000, 0, 1380},
        {"no readings: the ramp as ever", 0, std::nullopt, std::nullopt, 200, 2600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench({.optimizationMode = 21, .desiredPhaseCount = 0});
        bench.set("cp", "currentPower", 2000);
        auto &controller = *bench.controller;
        controllers::CycleInputs inputs;
        if (c.grid_w)
            inputs.grid_power_w = [&] { return *c.grid_w; };
        if (c.excess_w)
            inputs.solar_excess_w = [&] { return *c.excess_w; };
        controller.set_inputs(inputs);
        controller.enabled = true;
        controller.surplus_desired_phase_count = 1;
        controller.power_device_surplus = 2400;
        controller.accumulate_power_delta_w(c.delta_w, c.below_w);
        EXPECT_DOUBLE_EQ(controller.power_device_surplus, c.want_target);
    }
}

TEST(CPControllerSurplus, ChargingStatusIsTakenFreshOnEveryRead) {
    struct Case {
        const char *what;
        bool plugged_in;
        int mode;
        std::function<void(CPController &)> session;
        EvChargingStatus want;
    };
    const auto open = [](CPController &c) { c._create_charging_session(); };
    const Case cases[] = {
        {"no session", true, 3, [](CPController &) {}, {true, false, EvChargingMode::SIMPLE_PV_EXCESS}},
        {"unplugged, as reported", false, 4, [](CPController &) {}, {false, false, EvChargingMode::DYN_PRICING}},
        {"new session: not yet charging", true, 0, open, {true, false, EvChargingMode::NO_OPTIMIZATION}},
        {"running",
         true,
         0,
         [&](CPController &c) {
             open(c);
             c.charging_session->start();
         },
         {true, true, EvChargingMode::NO_OPTIMIZATION}},
        {"paused",
         true,
         1,
         [&](CPController &c) {
             open(c);
             c.charging_session->start();
             c.charging_session->pause();
         },
         {true, false, EvChargingMode::PV_OPTIMIZED}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench({.optimizationMode = c.mode});
        bench.set("cp", "pluggedIn", c.plugged_in);
        c.session(*bench.controller);
        EXPECT_EQ(bench.controller->charging_status(), c.want);
    }
}

TEST(CPControllerSurplus, TheRampMovesTheTargetWithinTheDecisionsRangeAndNeverSwitchesItOff) {
    struct Case {
        const char *what;
        long long phases_in_use; // the charge point's phaseCount
        int decision;
        double target, delta;
        double want_target, want_rest;
    };
    // 6..16 A: 1380..3680 W on 1 phase, 4140..11040 W on 3; the charge point draws what the target says.
    const Case cases[] = {
        {"1-phase decision, still on 3 phases: an offer ramps it up", 3, 1, 1380, 100, 1480, 0},
        {"1-phase decision, still on 3 phases: a cut keeps the minimum", 3, 1, 1380, -500, 1380, -500},
        {"1-phase decision: up to its maximum", 3, 1, 3600, 500, 3680, 420},
        {"3 phases: a cut below the minimum stops at it", 3, 3, 4340, -500, 4140, -300},
        {"3 phases: a cut within the range", 3, 3, 5000, -500, 4500, 0},
        {"an idle charge point reporting 0 phases", 0, 1, 1380, 100, 1480, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench;
        bench.set("cp", "phaseCount", Json{{"value", c.phases_in_use}, {"minValue", 0}, {"maxValue", 3}});
        bench.set("cp", "currentPower", static_cast<long long>(c.target));
        auto &controller = *bench.controller;
        controller.enabled = true;
        controller.surplus_desired_phase_count = c.decision;
        controller.power_device_surplus = c.target;
        EXPECT_DOUBLE_EQ(controller.accumulate_power_delta_w(c.delta, 0), c.want_rest);
        EXPECT_DOUBLE_EQ(controller.power_device_surplus, c.want_target);
    }

    // Offers up and down over many cycles never take a 1-phase decision to 0 W (and so its current to 0 A).
    CPBench bench;
    auto &controller = *bench.controller;
    controller.enabled = true;
    controller.surplus_desired_phase_count = 1;
    for (double delta : {0.0, -300.0, 50.0, -2000.0, 400.0, -100.0, 20.0, -5000.0}) {
        controller.accumulate_power_delta_w(delta, 0);
        bench.set("cp", "currentPower", static_cast<long long>(controller.power_device_surplus));
        EXPECT_GE(controller.power_device_surplus, 1380) << delta;
        EXPECT_GE(controller._handle_pv_excess_mode_vals(), 6.0) << delta;
    }
}

// The car charged from the surplus at 16 A on three phases (a target of 11040 W) when the grid operator's limit of
// 5000 W came, 7 A on each phase; the charge point was set to 7 A at once and the car draws 4830 W. The target the
// ramp guard holds at what the car draws plus the gap is cut to the limit's maximum, so the PV-excess current never
// asks for more than the 7 A allowed, cycle after cycle, and no "too high" warning comes.
TEST(CPControllerSurplus, UnderAConsumptionLimitTheHeldTargetAsksForNoMoreThanItAllows) {
    CPBench bench({.optimizationMode = 21});
    auto &controller = *bench.controller;
    controller.enabled = true;
    controller.surplus_desired_phase_count = 3;
    controller.power_device_surplus = 11040;
    controller.lpc_charging_power_limit_w = 5000;
    bench.set("cp", "maxChargingCurrent", Json{{"value", 7}, {"minValue", 6}, {"maxValue", 16}});
    bench.set("cp", "currentPower", 4830);
    LogCapture logs;
    for (int cycle = 0; cycle < 5; ++cycle) {
        SCOPED_TRACE(cycle);
        controller.accumulate_power_delta_w(100, 0);
        EXPECT_DOUBLE_EQ(controller.power_device_surplus, 4830);
        const double current = controller.get_curr_schedule_vals();
        EXPECT_DOUBLE_EQ(current, 7.0);
        controller.exec_set_curr_action(current);
    }
    EXPECT_FALSE(logs.has_code(47));
    EXPECT_TRUE(bench.written().empty()) << "the charge point stays at 7 A";
}

} // namespace cp_controller_surplus_test
} // namespace
