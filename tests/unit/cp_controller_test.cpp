// Charge point controller: construction, the charging mode and its options, the current and power limits under
// the car, the charge point and the grid operator's limit, disabling, and the session as the EMS sees it.
#include "quellis/controllers/cp_controller.hpp"

#include "quellis/charging.hpp"
#include "quellis/controllers/capabilities.hpp"
#include "quellis/controllers/cycle_inputs.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/errors.hpp"
#include "support/cp_bench.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {
namespace cp_controller_test {

using namespace quellis;
using quellis::controllers::CPController;
using quellis::testing::CPBench;
using quellis::testing::log_lines;
using quellis::testing::LogCapture;

namespace {

// Logger name of the controller under test. The counts and line comparisons below filter on it, so
// records from the bench, the devices or the session do not disturb them.
const std::string LOG = "quellis.controllers.base_controller.CPController";
using Written = std::vector<std::pair<std::string, Json>>;
// The one write expected when the charge point is switched off. Compared as a whole list, it also
// proves that nothing else was sent alongside.
const Written POWER_OFF = {{"power", false}};

// Builds the JSON shape of a data point that carries its own limits. The tests vary value and
// limits separately, because a controller limit may come from either: a phaseCount of range(0, 0,
// 3) means 0 phases in use out of 3 possible.
Json range(long long value, long long min, long long max) {
    return {{"value", value}, {"minValue", min}, {"maxValue", max}};
}

} // namespace

// The roles are looked up through a base-class pointer with dynamic_cast, so a role counts when
// the object really implements that interface. The last check covers the back link: construction
// alone must register the controller at its device, as the base pointer.
TEST(CPController, OffersControllableShiftableAndFaultControlButNoBatteryRole) {
    CPBench bench;
    controllers::BaseController *c = bench.controller.get();
    EXPECT_TRUE(dynamic_cast<controllers::ControllableController *>(c));
    EXPECT_TRUE(dynamic_cast<controllers::ShiftableController *>(c));
    EXPECT_TRUE(dynamic_cast<controllers::PvSurplusFaultController *>(c));
    EXPECT_FALSE(dynamic_cast<controllers::BatteryPrioController *>(c));
    EXPECT_FALSE(bench.controller->daily_runtime_exceeded());
    EXPECT_EQ(bench.cp->controller, c);
}

// The constructor must throw before it leaves a link behind. The switch outlives the failed
// construction, so a controller pointer kept in it would refer to an object that was never
// completed.
TEST(CPController, AnotherDeviceKindIsRefusedAndKeepsNoLink) {
    auto sw = std::make_shared<devices::Switch>("sw");
    try {
        CPController controller(sw, ChargingConfiguration{});
        // Without this explicit failure, a constructor that accepts the switch would skip the
        // catch block and its message check unnoticed.
        ADD_FAILURE() << "built for a switch";
    } catch (const TypeError &e) {
        EXPECT_STREQ(e.what(), "Charge point device is not of class ChargePoint.");
    }
    EXPECT_EQ(sw->controller, nullptr);
}

// Construction already evaluates the configured mode. Modes 0 and 3 leave the charge point alone,
// while 9 (UNSET) runs the disabling path and sends the power-off write at once. In each case the
// controller starts disabled and waits for someone to enable it.
TEST(CPController, ANewControllerIsDisabledAndUnsetSwitchesTheChargePointOff) {
    struct Case {
        int optimization_mode;
        EvChargingMode mode;
        Written sent;
    };
    for (const Case &c :
         {Case{0, EvChargingMode::NO_OPTIMIZATION, {}}, Case{3100, EvChargingMode::SIMPLE_PV_EXCESS, {}},
          Case{9, EvChargingMode::UNSET, POWER_OFF}}) {
        SCOPED_TRACE(c.optimization_mode);
        CPBench bench;
        // The bench comes with a controller of its own on this charge point. It is released first,
        // so that the device is linked to the one built here.
        bench.controller.reset();
        CPController controller(bench.cp, ChargingConfiguration{.optimizationMode = c.optimization_mode});
        EXPECT_FALSE(controller.enabled);
        EXPECT_EQ(controller.get_opti_mode(), c.mode);
        EXPECT_EQ(bench.written(), c.sent);
    }
    // Built before the charge point's first refresh (as at start-up): it cannot be switched off yet.
    CPBench bench;
    // A charge point without refreshed data cannot take the power-off write. The constructor must
    // survive that: it logs code 110 once and does not throw.
    auto fresh = std::make_shared<devices::ChargePoint>("cp-2");
    bench.manager->add_device(fresh);
    LogCapture logs;
    CPController controller(fresh, ChargingConfiguration{.optimizationMode = 9});
    // A fatal assertion, because the next line indexes the first record.
    ASSERT_EQ(logs.with_code(110).size(), 1u);
    EXPECT_EQ(logs.with_code(110)[0].message, "Failed to set charge point power to False while disabling controller");
}

// The steps share one controller and run in order, since whether a number is warned about depends
// on the number before it. Reordering or removing a row changes what the later rows must expect.
TEST(CPController, EvaluatingTheModeTakesTheModeAndItsOptions) {
    struct Step {
        int optimization_mode;
        EvChargingMode mode;
        std::array<int, 3> options;
        bool warned; // the number names no usable mode
    };
    // The first digit selects the mode and the following digits fill the options from the left,
    // with 0 for those not given: 3120 gives mode 3 with options 1, 2, 0. One bad digit voids the
    // whole number: 2500 becomes UNSET with its options cleared, not mode 2. The number 9 names
    // UNSET deliberately and so brings no warning, unlike 6 or 7000, which end in the same mode.
    const Step steps[] = {
        {20, EvChargingMode::PV_EXCESS, {0, 0, 0}, false},
        {21, EvChargingMode::PV_EXCESS, {1, 0, 0}, false},
        {2, EvChargingMode::PV_EXCESS, {0, 0, 0}, false}, // a single digit: back to option 0
        {3120, EvChargingMode::SIMPLE_PV_EXCESS, {1, 2, 0}, false},
        {4, EvChargingMode::DYN_PRICING, {0, 0, 0}, false},
        {6, EvChargingMode::UNSET, {0, 0, 0}, true},
        {6, EvChargingMode::UNSET, {0, 0, 0}, false}, // warned once until it changes
        {7000, EvChargingMode::UNSET, {0, 0, 0}, true},
        {2500, EvChargingMode::UNSET, {0, 0, 0}, true}, // option 5 means nothing
        {-3, EvChargingMode::UNSET, {0, 0, 0}, true},
        {1000, EvChargingMode::PV_OPTIMIZED, {0, 0, 0}, false},
        {6, EvChargingMode::UNSET, {0, 0, 0}, true}, // warned again after a usable number
        {9, EvChargingMode::UNSET, {0, 0, 0}, false},
    };
    CPBench bench;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.optimization_mode);
        LogCapture logs;
        bench.set_mode(step.optimization_mode);
        EXPECT_EQ(bench.controller->get_opti_mode(), step.mode);
        EXPECT_EQ(bench.controller->opti_options, step.options);
        EXPECT_EQ(bench.controller->get_opti_mode_opts(), step.options[0]);
        // Counts just the controller's own warnings. The two mode lines checked afterwards are
        // expected at every evaluation, even when the number has not changed, so a total of all
        // records would not do.
        std::size_t warnings = 0;
        for (const auto &r : logs.records)
            warnings += r.name == LOG && r.level == Level::WARNING;
        EXPECT_EQ(warnings, step.warned ? 1u : 0u);
        EXPECT_TRUE(logs.contains("Optimization mode string: " + std::to_string(step.optimization_mode)));
        EXPECT_TRUE(logs.contains(std::string("Optimization mode: ") + std::string(to_text(step.mode))));
    }
}

// A completed session belongs to the mode it ran in, so a real change of mode drops it, while a
// running one carries over into the new mode. UNSET is the exception: it disables the controller,
// which finishes the running session as INTERRUPTED before it is dropped.
TEST(CPController, AChangeOfModeDropsACompletedSessionAndUnsetEndsAny) {
    struct Case {
        const char *what;
        int from, to;
        ChargingState session;
        bool dropped;
        std::optional<ChargingState> finished_as; // finished by the disable of UNSET
        Written sent;
    };
    const Case cases[] = {
        {"scheduled to none, completed session", 5, 0, ChargingState::SUCCESS, true, std::nullopt, {}},
        {"scheduled to none, running session stays", 5, 0, ChargingState::RUNNING, false, std::nullopt, {}},
        {"same mode, completed session stays", 5, 5, ChargingState::SUCCESS, false, std::nullopt, {}},
        {"to UNSET, running session finished and dropped", 3, 9, ChargingState::RUNNING, true,
         ChargingState::INTERRUPTED, POWER_OFF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench({.optimizationMode = c.from});
        bench.controller->_create_charging_session();
        // A second owner of the session, so that its final state can still be read after the
        // controller has let go of it.
        auto session = bench.controller->charging_session;
        ASSERT_TRUE(session);
        session->set_state(c.session);
        // Enabled by hand so that the disable done by UNSET shows as a change. The recorded calls
        // are then cleared, which leaves only the writes caused by the mode change.
        bench.controller->enabled = true;
        bench.clear_calls();
        bench.set_mode(c.to);
        EXPECT_EQ(bench.controller->charging_session == nullptr, c.dropped);
        if (c.finished_as) {
            EXPECT_EQ(session->state(), *c.finished_as);
            EXPECT_FALSE(bench.controller->enabled);
        }
        EXPECT_EQ(bench.written(), c.sent);
    }
}

// PV optimisation implies optimisation in each row. Mode 1 is the one that separates the two: it
// is optimised, but not counted as PV optimisation. Mode 5 follows its schedule and counts as
// neither.
TEST(CPController, OptimisationByMode) {
    struct Case {
        int mode;
        bool optimization, pv_optimization;
    };
    const Case cases[] = {{0, false, false}, {1, true, false},  {2, true, true},  {3, true, true},
                          {4, true, true},   {5, false, false}, {9, false, false}};
    CPBench bench;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        bench.set_mode(c.mode);
        EXPECT_EQ(bench.controller->is_optimization_enabled(), c.optimization);
        EXPECT_EQ(bench.controller->is_pv_optimization_enabled(), c.pv_optimization);
    }
}

// The minimum current is the larger of the car's and the charge point's: 6 and 8 give 8, 10 and 8
// give 10. The maximum is the charge point's, cut by the grid operator's limit when there is one.
// Powers are current times 230 V times the phases in use, so 690 W per ampere on three phases.
TEST(CPController, CurrentAndPowerLimits) {
    struct Case {
        const char *what;
        bool car;
        long long car_min;
        Json cp_current; // maxChargingCurrent
        Json phases;     // phaseCount
        std::optional<double> lpc_w;
        double min_curr, max_curr, min_power, max_power;
        std::vector<std::string> logged; // the controller's warnings and limit lines, in order
    };
    const std::string W79 = "#79 Wallbox has no car assigned.";
    const auto limited = [](int a) {
        return fmt::format("Limiting max charge point current to {} A due to local power limit.", a);
    };
    // The power limit becomes whole amperes, rounded down so that it is not exceeded: 4600 / 690 =
    // 6.67 gives 6, as 7 A would draw 4830 W. On one phase 4200 / 230 gives 18, which the point's
    // own 16 caps. A limit of 0 W puts the maximum below the minimum, so callers cannot rely on
    // min <= max. An idle point divides by its 3 possible phases, avoiding a division by 0, yet
    // its power limits are 0 because they use the phases in use.
    const Case cases[] = {
        {"car below the charge point's minimum",
         true,
         6,
         range(16, 8, 32),
         range(3, 1, 3),
         std::nullopt,
         8,
         32,
         8 * 690,
         32 * 690,
         {}},
        {"car above it", true, 10, range(16, 8, 32), range(3, 1, 3), std::nullopt, 10, 32, 10 * 690, 32 * 690, {}},
        {"no car: the charge point's own, warned on every read",
         false,
         6,
         range(16, 8, 32),
         range(3, 1, 3),
         std::nullopt,
         8,
         32,
         8 * 690,
         32 * 690,
         {W79, W79}},
        {"LPC 4200 W on 3 phases: 6 A",
         true,
         6,
         range(16, 6, 16),
         range(3, 1, 3),
         4200.0,
         6,
         6,
         4140,
         4140,
         {limited(6), limited(6)}},
        {"LPC 4600 W: still 6 A, never 7",
         true,
         6,
         range(16, 6, 16),
         range(3, 1, 3),
         4600.0,
         6,
         6,
         4140,
         4140,
         {limited(6), limited(6)}},
        {"LPC 4200 W on a one-phase point: 18 A computed, 16 stays",
         true,
         6,
         range(16, 6, 16),
         range(1, 1, 1),
         4200.0,
         6,
         16,
         1380,
         3680,
         {limited(16), limited(16)}},
        {"LPC 0 W: 0 A", true, 6, range(16, 6, 16), range(3, 1, 3), 0.0, 6, 0, 4140, 0, {limited(0), limited(0)}},
        {"idle point with 0 phases in use: limited by its 3 phases",
         true,
         6,
         range(16, 6, 16),
         range(0, 0, 3),
         4200.0,
         6,
         6,
         0,
         0,
         {limited(6), limited(6)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench;
        bench.set("car", "minChargingCurrent", range(c.car_min, 6, 16));
        bench.set("cp", "maxChargingCurrent", c.cp_current);
        bench.set("cp", "phaseCount", c.phases);
        if (!c.car)
            bench.cp->assigned_car = nullptr;
        auto &controller = *bench.controller;
        // Set directly instead of through the cycle's inputs, so the limit is tested apart from
        // where it comes from.
        controller.lpc_charging_power_limit_w = c.lpc_w;
        LogCapture logs;
        // Each getter is read exactly once. The expected lines count these reads, two in the
        // no-car row and in the limit rows, so an extra call here would break the comparison.
        EXPECT_EQ(controller.min_cp_curr(), c.min_curr);
        EXPECT_EQ(controller.max_cp_curr(), c.max_curr);
        EXPECT_DOUBLE_EQ(controller.min_power_w(), c.min_power);
        EXPECT_DOUBLE_EQ(controller.max_power_w(), c.max_power);
        std::vector<std::string> logged;
        // Keeps the two kinds of line the table describes, in the order logged.
        for (const auto &line : log_lines(logs.records, LOG))
            if (line.rfind("#79", 0) == 0 || line.rfind("Limiting", 0) == 0)
                logged.push_back(line);
        EXPECT_EQ(logged, c.logged);
    }
}

// What can be freed depends on the first option digit. With 0 the charge point keeps its minimum,
// so 5000 - 4140 = 860 W are free, and a draw of 3000 W gives 0 instead of -1140. With 1 or 2
// charging may stop altogether, and the whole draw counts.
TEST(CPController, PowerTheChargePointCouldFree) {
    struct Case {
        int mode;
        long long current_power;
        double freeable;
    };
    // 6 A on 3 phases: 4140 W is the least the minimum-current option draws.
    const Case cases[] = {{30, 5000, 860}, {30, 3000, 0}, {30, 4140, 0}, {31, 5000, 5000}, {32, 3000, 3000}};
    CPBench bench;
    for (const auto &c : cases) {
        SCOPED_TRACE(fmt::format("{} at {} W", c.mode, c.current_power));
        bench.set_mode(c.mode);
        bench.set("cp", "currentPower", c.current_power);
        EXPECT_DOUBLE_EQ(bench.controller->available_power_for_system(), c.freeable);
        EXPECT_DOUBLE_EQ(bench.controller->current_power_w(), static_cast<double>(c.current_power));
    }
}

// The second call finds the target already at 0 and must still log the error: the message repeats
// for as long as the fault is reported, unlike the once-only warnings elsewhere.
TEST(CPController, AFailedGridMeterClearsThePowerTargetOnEveryCall) {
    CPBench bench;
    bench.controller->power_device_surplus = 2500;
    LogCapture logs;
    bench.controller->set_device_pv_surplus_fault_state();
    bench.controller->set_device_pv_surplus_fault_state();
    EXPECT_EQ(bench.controller->power_device_surplus, 0);
    ASSERT_EQ(logs.with_code(97).size(), 2u);
    EXPECT_EQ(logs.with_code(97)[0].message,
              "NTP is not connected. Setting charge point pv surplus power to 0 W to avoid overloading the grid.");
    EXPECT_EQ(logs.with_code(97)[0].level, Level::ERROR);
}

// Every way of disabling must end with the power-off write. They differ in the session: disable()
// finishes it but keeps it held, disable(false) leaves it open, and a new configuration finishes
// and drops it. Clean-up is called twice because the second call must do no harm.
TEST(CPController, DisablingFinishesTheSessionWhenAskedAndSwitchesTheChargePointOff) {
    struct Case {
        const char *what;
        std::function<void(CPController &)> act;
        bool session_finished, session_dropped;
    };
    const ChargingConfiguration changed{.optimizationMode = 5, .durationMinAfterTurnOn = 120};
    const Case cases[] = {
        {"disable", [](CPController &c) { c.disable(); }, true, false},
        {"disable, keeping the session open", [](CPController &c) { c.disable(false); }, false, false},
        {"clean-up, twice",
         [](CPController &c) {
             c.cleanup();
             c.cleanup();
         },
         true, false},
        {"a new configuration", [&](CPController &c) { c.apply_config(changed); }, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench({.optimizationMode = 3});
        bench.controller->_create_charging_session();
        auto session = bench.controller->charging_session;
        session->start();
        // Enabled before the calls are cleared, so that anything enabling writes is not mistaken
        // for part of the shutdown.
        bench.controller->enable();
        bench.clear_calls();
        c.act(*bench.controller);
        EXPECT_FALSE(bench.controller->enabled);
        EXPECT_TRUE(bench.controller->was_disabled);
        EXPECT_EQ(session->is_finished(), c.session_finished);
        EXPECT_EQ(bench.controller->charging_session == nullptr, c.session_dropped);
        const auto sent = bench.written();
        // Other writes may come before the switch-off, so just the last one is compared. The list
        // must not be empty, as back() on an empty vector is undefined.
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), Written::value_type("power", false));
    }
    CPBench bench;
    bench.controller->apply_config(changed);
    EXPECT_EQ(bench.controller->charging_config, changed);
    // The minimum on-time is checked after an update, the stored configuration right after it was
    // applied.
    bench.controller->update();
    EXPECT_EQ(bench.controller->duration_min_after_turn_on, 120);
}

// Handing over the inputs is also the point where the controller tidies up its session. A running
// one stays and the finished states are dropped, but INTERRUPTED alone asks for a new plan,
// exactly once, since its demand was cut short.
TEST(CPController, TheCyclesInputsDropAFinishedSessionAndReplanAnInterruptedOne) {
    struct Case {
        ChargingState state;
        bool dropped;
        int reschedulings;
    };
    for (const Case &c : {Case{ChargingState::RUNNING, false, 0}, Case{ChargingState::SUCCESS, true, 0},
                          Case{ChargingState::INTERRUPTED, true, 1}, Case{ChargingState::FAILED, true, 0}}) {
        SCOPED_TRACE(name_of(c.state));
        CPBench bench;
        bench.controller->_create_charging_session();
        bench.controller->charging_session->set_state(c.state);
        int reschedulings = 0;
        // Only the rescheduling callback is filled in. The other readers stay empty, and the
        // controller must treat them as no limit and no price data instead of calling them.
        controllers::CycleInputs inputs;
        inputs.trigger_rescheduling = [&] { ++reschedulings; };
        bench.controller->set_inputs(inputs);
        EXPECT_EQ(bench.controller->charging_session == nullptr, c.dropped);
        EXPECT_EQ(reschedulings, c.reschedulings);
        EXPECT_FALSE(bench.controller->lpc_charging_power_limit_w) << "no limit tier: no limit";
        EXPECT_FALSE(bench.controller->dyn_pricing);
    }
}

// Mode 1 charges towards the energy in the schedule, here 12.5. The other modes tested open with
// an infinite request, so no energy amount ends them, but they still take the identifier and the
// target time from the schedule.
TEST(CPController, SessionsOpenForTheScheduledDemand) {
    struct Case {
        int mode;
        double want_request;
    };
    const double INF = std::numeric_limits<double>::infinity();
    for (const Case &c : {Case{1, 12.5}, Case{3, INF}, Case{0, INF}, Case{5, INF}}) {
        SCOPED_TRACE(c.mode);
        CPBench bench({.optimizationMode = c.mode});
        bench.give_schedule(12.5);
        bench.controller->_create_charging_session();
        const auto session = bench.controller->charging_session;
        ASSERT_TRUE(session);
        EXPECT_EQ(session->req_energy, c.want_request);
        EXPECT_EQ(session->uuid, "request-1");
        EXPECT_EQ(session->target_time, "07:00:00");
        EXPECT_EQ(session->state(), ChargingState::INITIALIZED);
        // The demand changes while a session is held. Opening again must return without replacing
        // it, which the pointer comparison shows; a replacement would lose the progress of the
        // running session.
        bench.give_schedule(3);
        bench.controller->_create_charging_session();
        EXPECT_EQ(bench.controller->charging_session, session) << "a held session stays";
    }
}

// The opening is tried on every cycle, so an unusable capacity would flood the log if each try
// warned. The warning is held back after the first time and armed again by a session that does
// open.
TEST(CPController, ACarWithoutCapacityOpensNoSessionAndWarnsOnceUntilOneOpens) {
    CPBench bench;
    bench.set("car", "capacity", 0);
    LogCapture logs;
    for (int cycle = 0; cycle < 3; ++cycle)
        bench.controller->_create_charging_session();
    EXPECT_FALSE(bench.controller->charging_session);
    EXPECT_EQ(
        log_lines(logs.records, LOG),
        std::vector<std::string>{"No charging session: the car's battery capacity is unknown or not above 0 kWh."});
    bench.set("car", "capacity", 60);
    bench.controller->_create_charging_session();
    ASSERT_TRUE(bench.controller->charging_session);
    // The held session has to go first. Otherwise the next call would keep it and not get as far
    // as the capacity.
    bench.controller->charging_session.reset();
    bench.set("car", "capacity", 0);
    logs.clear();
    bench.controller->_create_charging_session();
    EXPECT_EQ(log_lines(logs.records, LOG).size(), 1u) << "a new spell is warned about again";
}

// Follows one controller from no session to a finished one. A report needs a session that has
// started and has no finish time; in the other situations the call must be a silent no-op,
// including the first one here, with no session at all.
TEST(CPController, TheSessionAsTheEmsSeesIt) {
    CPBench bench;
    EXPECT_FALSE(bench.controller->session_sync_dict());
    LogCapture logs;
    bench.controller->report_running_session();
    bench.controller->_create_charging_session();
    auto session = bench.controller->charging_session;
    EXPECT_EQ(bench.controller->session_sync_dict(), session->sync_dict());
    bench.controller->report_running_session(); // not started: no report
    EXPECT_FALSE(logs.contains("Charging report:"));
    session->start();
    bench.controller->report_running_session();
    EXPECT_TRUE(logs.contains("Charging report:"));
    session->finish();
    // The earlier report would still satisfy the search, so the log is emptied before checking
    // that a finished session adds none. The later positive check relies on this too.
    logs.clear();
    bench.controller->report_running_session(); // finished: no report
    EXPECT_FALSE(logs.contains("Charging report:"));
    bench.controller->charging_session.reset();
    bench.controller->_create_charging_session();
    bench.controller->charging_session->start();
    // The state is set without calling finish(), so the session counts as successful but still has
    // no finish time. It must be reported once more, which shows that the state alone does not
    // silence the report.
    bench.controller->charging_session->set_state(ChargingState::SUCCESS); // as the end handler does: no finish time
    bench.controller->report_running_session();
    EXPECT_TRUE(logs.contains("Charging report:"));

    // The demand starts above 0, so the 0 read afterwards is the result of clearing. It is changed
    // in place in the schedule's context; the schedule itself stays.
    EXPECT_EQ(bench.controller->schedule->context->req_energy, 1.0);
    bench.controller->clear_charging_demand();
    EXPECT_EQ(bench.controller->schedule->context->req_energy, 0.0);
    EXPECT_TRUE(logs.contains("Cleared scheduled energy demand for current session."));
    bench.controller->schedule.reset();
    bench.controller->clear_charging_demand(); // no schedule: nothing to clear
}

} // namespace cp_controller_test
} // namespace
