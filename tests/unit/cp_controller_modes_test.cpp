// Charge point controller's charging modes: the current each mode asks for (PV excess with its options, dynamic
// price, PV-optimised schedule, no optimisation, unset), the always-on modes arming a demand, the schedule
// hand-over, and the weekly charging windows of the scheduled mode.
#include "quellis/charging.hpp"
#include "quellis/controllers/cp_controller.hpp"
#include "quellis/controllers/cycle_inputs.hpp"
#include "quellis/devices/dyn_electricity_pricing.hpp"
#include "quellis/errors.hpp"
#include "support/cp_bench.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {
namespace cp_controller_modes_test {

using namespace quellis;
using quellis::controllers::CPController;
using quellis::testing::CPBench;
using quellis::testing::log_lines;
using quellis::testing::LogCapture;

namespace {

// Records are matched on this exact logger name, so warnings of other loggers never reach the
// expected lists in the tables below.
const std::string LOG = "quellis.controllers.base_controller.CPController";

// The prices go to the bench unchanged. An empty lowest or highest price stands for a device that
// does not report it, which the dynamic price test relies on.
std::shared_ptr<devices::DynamicElectricityPricing> add_pricing(CPBench &bench, double current, double average,
                                                                std::optional<double> lowest,
                                                                std::optional<double> highest) {
    return bench.add_pricing(current, average, lowest, highest);
}

// The controller's warnings and errors, with their codes.
std::vector<std::string> complaints(const LogCapture &logs) {
    std::vector<std::string> out;
    // A record with a code is rendered as "#96 text", one without as its bare text. Tests compare
    // the whole list in most places, so a message that comes twice, or in another order, fails
    // them as a wrong text does.
    for (const auto &r : logs.records)
        if (r.name == LOG && r.level >= Level::WARNING)
            out.push_back(r.code ? "#" + std::to_string(*r.code) + " " + r.message : r.message);
    return out;
}

} // namespace

// With option 1 the surplus becomes a current by dividing it by the phases the decision names: at
// 230 V, 2760 W is 2760 / 690 = 4 A on three phases and 2760 / 230 = 12 A on one. The 4 A lies
// under the 6 A minimum and is still returned, because clamping is not this function's work.
TEST(CPControllerModes, PvExcessCurrentByOption) {
    struct Case {
        const char *what;
        int option;
        int decision; // surplus_desired_phase_count
        double target_w;
        std::optional<double> lpc_w;
        double want_a;
        std::vector<std::string> complaints;
    };
    // The last row has a surplus worth 4140 / 690 = 6 A, which would do without a limit. The limit
    // of 1000 W leaves about 1.4 A on three phases and 4.3 A on one, both under 6 A, so the answer
    // is 0 rather than the minimum, even with option 0.
    const Case cases[] = {
        {"2760 W shared over 3 phases: 4 A, the cycle clamps it later", 1, 3, 2760, std::nullopt, 4, {}},
        {"the same on 1 phase: 12 A", 1, 1, 2760, std::nullopt, 12, {}},
        {"no surplus, minimum-current option: the minimum", 0, 0, 0, std::nullopt, 6, {}},
        {"no surplus, option 1: nothing", 1, 0, 0, std::nullopt, 0, {}},
        {"no surplus, option 2: nothing", 2, 0, 0, std::nullopt, 0, {}},
        {"no surplus, an unknown option",
         5,
         0,
         0,
         std::nullopt,
         0,
         {"#96 Unknown option for PV excess mode: 5. Defaulting to 0 A."}},
        {"the limit leaves less than the minimum: nothing", 0, 3, 4140, 1000.0, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench({.optimizationMode = 2});
        auto &controller = *bench.controller;
        controller.opti_options = {c.option, 0, 0};
        controller.surplus_desired_phase_count = c.decision;
        controller.power_device_surplus = c.target_w;
        controller.lpc_charging_power_limit_w = c.lpc_w;
        // With 0 phases in use, the divisor behind the 4 A and the 12 A has to come from
        // surplus_desired_phase_count, the one input in which those two rows differ.
        bench.set("cp", "phaseCount", Json{{"value", 0}, {"minValue", 0}, {"maxValue", 3}}); // idle: 0 in use
        // Capturing begins after the setup, so that whatever the bench logs while it is built does
        // not count as a complaint of the call under test.
        LogCapture logs;
        EXPECT_DOUBLE_EQ(controller.get_curr_schedule_vals(), c.want_a);
        EXPECT_EQ(complaints(logs), c.complaints);
    }
}

// A deviation is a percentage of the way from the average to the lowest price when negative, and
// to the highest when positive. With 20, 30 and 40, -50 gives 30 - 0.5 * 10 = 25 and 20 gives 30 +
// 0.2 * 10 = 32. Where the average equals the bound on that side, the answer stays at the average.
TEST(CPControllerModes, RelativePriceThresholds) {
    struct Case {
        double lowest, average, highest, deviation, want;
    };
    // Results have two decimals: 30 - 0.33 * 9.996 = 26.70132 becomes 26.7. A deviation of 12.5
    // gives exactly 1.125, which must become 1.12 and not 1.13, while 13.5 gives 1.135 and becomes
    // 1.14, so rounding a half always upwards would break the table.
    const Case cases[] = {
        {20, 30, 40, -50, 25.0}, {20, 30, 40, 0, 30.0},   {20, 30, 40, 20, 32.0}, {20, 30, 40, -100, 20.0},
        {20, 30, 40, 100, 40.0}, {30, 30, 40, -50, 30.0}, {20, 30, 30, 50, 30.0}, {20.004, 30, 40, -33, 26.7},
        {0, 1, 2, 12.345, 1.12}, {0, 1, 2, 12.5, 1.12},   {0, 1, 2, 13.5, 1.14},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(fmt::format("{}..{}..{} at {} %", c.lowest, c.average, c.highest, c.deviation));
        CPBench bench({.optimizationMode = 4});
        auto pricing = add_pricing(bench, 25, c.average, c.lowest, c.highest);
        // The comparison is exact on purpose, since a tolerance could hide a change in how the
        // last digit is rounded.
        EXPECT_EQ(bench.controller->_rel_price_to_abs_price(*pricing, c.deviation), c.want);
    }
}

// The price test includes the threshold itself: 25.0 against 25.0 charges at 16 A, 25.01 does not.
// Where the price rule cannot be applied, the mode falls back to the surplus instead of failing,
// and each such row expects one message that names the reason.
TEST(CPControllerModes, DynamicPriceChargesAtFullCurrentWhenCheapElseFromSurplus) {
    struct Case {
        const char *what;
        bool pricing;
        double current_price;
        std::optional<double> lowest, highest;
        // An empty value makes the controller use -100, which puts the threshold at the lowest
        // price. In the row without a threshold that is 20, and the current price of 25 lies above
        // it, hence 0 A.
        std::optional<double> threshold_deviation; // priceThreshold, none: the hub sent null
        double want_a;
        std::vector<std::string> complaints;
    };
    // lowest 20, average 30, highest 40; a deviation of -50 % is 25.0 ct/kWh. Without surplus the PV-excess rule
    // of option 1 asks for 0 A.
    const Case cases[] = {
        {"at the threshold: full current", true, 25.0, 20.0, 40.0, -50.0, 16, {}},
        {"above it: PV excess", true, 25.01, 20.0, 40.0, -50.0, 0, {}},
        {"no pricing device",
         false,
         25.0,
         20.0,
         40.0,
         -50.0,
         0,
         {"#98 EvChargingMode.DYN_PRICING mode selected but no dynamic pricing thing available."}},
        {"no threshold",
         true,
         25.0,
         20.0,
         40.0,
         std::nullopt,
         0,
         {"#8 Could not read priceThreshold from charging config using minimum pricThreshold (-100)"}},
        {"no lowest price",
         true,
         25.0,
         std::nullopt,
         40.0,
         -50.0,
         0,
         {"The dynamic pricing thing reports no lowest or highest price; charging from PV surplus only."}},
        {"no highest price",
         true,
         25.0,
         20.0,
         std::nullopt,
         -50.0,
         0,
         {"The dynamic pricing thing reports no lowest or highest price; charging from PV surplus only."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench({.optimizationMode = 41, .priceThreshold = c.threshold_deviation});
        // Without this step dyn_pricing stays unset, and the prices given in that row play no
        // part.
        if (c.pricing)
            bench.controller->dyn_pricing = add_pricing(bench, c.current_price, 30, c.lowest, c.highest);
        LogCapture logs;
        EXPECT_EQ(bench.controller->get_curr_schedule_vals(), c.want_a);
        EXPECT_EQ(complaints(logs), c.complaints);
    }
    // Asked directly, the threshold test gets no replacement value for a missing threshold: it
    // answers false and logs its own code, 99, unlike the charging mode, which logs 8 and carries
    // on with -100.
    CPBench bench;
    LogCapture logs;
    EXPECT_FALSE(bench.controller->is_under_dyn_pricing_threshold(std::nullopt, 0.0));
    EXPECT_EQ(complaints(logs),
              std::vector<std::string>{"#99 No price threshold found in charging config. Incompatible versions?"});
}

// The four answers 10, 16, 6 and 11 all differ, so a mode that takes another one's branch cannot
// pass by accident. Under the limit of 4200 W three phases get 4200 / 690 = 6.09 A, which is
// expected as a whole 6 A.
TEST(CPControllerModes, ScheduleNoOptimisationAndUnsetCurrents) {
    struct Case {
        const char *what;
        int mode;
        std::optional<double> lpc_w;
        double want_a;
    };
    const Case cases[] = {
        {"PV-optimised: the schedule's value now", 1, std::nullopt, 10},
        {"no optimisation: the largest current", 0, std::nullopt, 16},
        {"no optimisation under a limit", 0, 4200.0, 6},
        {"unset: the present set-point", 9, std::nullopt, 11},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench({.optimizationMode = c.mode});
        // The set-point of 11 A lies between the minimum and the maximum and appears in no slot of
        // the schedule, so the unset mode can have it from nowhere else.
        bench.set("cp", "maxChargingCurrent", Json{{"value", 11}, {"minValue", 6}, {"maxValue", 16}});
        const DateTime now = DateTime::from_timestamp(bench.clock->now());
        // The slots lie 15 minutes either side of now, and the middle one begins exactly at the
        // present instant. An answer of 8 would mean that a slot's start is not counted as part of
        // it, and 12 that the next slot is read too early.
        bench.controller->schedule->add_schedule(
            "max_curr", {{now.add_seconds(-900), 8.0}, {now, 10.0}, {now.add_seconds(900), 12.0}}, 6.0);
        bench.controller->lpc_charging_power_limit_w = c.lpc_w;
        EXPECT_EQ(bench.controller->get_curr_schedule_vals(), c.want_a);
    }
    // The PV-optimised mode has no fallback current: without a schedule object it throws instead
    // of answering 0 A.
    CPBench bench({.optimizationMode = 1});
    bench.controller->schedule.reset();
    EXPECT_THROW(bench.controller->get_curr_schedule_vals(), PreconditionError);
}

// A plan's period ended half an hour ago; its last slot began 45 minutes ago at 10 A. The schedule answers from its
// points for an hour past the last one, and so long the plan holds: the car charges its last slot's current, and the
// PV surplus is not offered to it. Past that hour the plan has run out, and the car charges from the surplus.
TEST(CPControllerModes, APlanHoldsForTheHourItsScheduleReachesPastItsLastSlot) {
    struct Case {
        double after_s; // after the bench's time
        bool plan;
    };
    // The last slot began 2700 s before the bench's time, so the hour past it ends 900 s after
    // that time. 14 minutes are 840 s and still inside, 16 minutes are 960 s and outside.
    for (const auto &c : {Case{0, true}, Case{14 * 60, true}, Case{16 * 60, false}}) {
        SCOPED_TRACE(c.after_s);
        CPBench bench({.optimizationMode = 1});
        // The set-point starts at 6 A, so that the 10 A expected below can only come from the plan
        // and not from the value already set.
        bench.set("cp", "maxChargingCurrent", Json{{"value", 6}, {"minValue", 6}, {"maxValue", 16}});
        const DateTime end = DateTime::from_timestamp(bench.clock->now()).add_seconds(-1800);
        // The context carries a demand of 10.0, as a schedule without any would count as having
        // nothing to charge.
        auto plan = std::make_shared<Schedule>(end.add_seconds(-86400), end, Context{"request-1", 10.0, "07:00:00"});
        ScheduledValues slots;
        // 96 slots of 900 s fill the 86400 s of the period, which puts the start of the last one
        // at end - 900 s.
        for (int slot = 0; slot < 96; ++slot)
            slots.push_back({end.add_seconds(-86400 + 900.0 * slot), 10.0});
        ASSERT_TRUE(plan->add_schedule("max_curr", slots, 6.0));
        auto &controller = *bench.controller;
        controller.schedule = plan;
        // The schedule is assigned to the member directly and not through set_schedule, so the
        // test sets the flag that marks it as a plan itself.
        controller.schedule_is_plan = true;
        // The clock moves before the cycle runs, so the controller first meets the plan at the
        // later time and not at the bench's starting time.
        bench.clock->advance(c.after_s);
        LogCapture logs;
        // One cycle is the inputs followed by update. The two belong together in this order, since
        // update works on what set_inputs has left in the controller.
        controller.set_inputs(controllers::CycleInputs{});
        controller.update();
        // The surplus takes over exactly when the plan has run out: the warning about the missing
        // plan and the enabled PV optimisation appear together or not at all.
        EXPECT_EQ(controller.is_pv_optimization_enabled(), !c.plan);
        EXPECT_EQ(logs.count(Level::WARNING, "No charging plan"), c.plan ? 0 : 1);
        if (c.plan) {
            EXPECT_EQ(controller.get_curr_schedule_vals(), 10.0);
            EXPECT_TRUE(controller.enabled) << "started by the plan";
        }
    }
}

// A demand is armed for a car that is plugged in while the controller is disabled, and the modes
// differ in what they do with the session found. A paused one survives modes 3 and 5 but not 0, a
// completed one blocks modes 0 and 5 but not 3, and modes 1 and 2 leave both demand and session
// alone.
TEST(CPControllerModes, AlwaysOnModesArmADemandForAPluggedInCar) {
    enum SessionKind { NONE, PAUSED, COMPLETED, OPEN };
    struct Case {
        const char *what;
        int mode;
        bool enabled, plugged_in;
        SessionKind session;
        // Without a session at the start, session_kept is false as well: it then says that none
        // was created, not that one was dropped.
        bool armed, session_kept;
        std::string logged;
    };
    const Case cases[] = {
        {"simple PV excess, paused session survives", 3, false, true, PAUSED, true, true, "Car plugged in"},
        {"no optimisation drops even a paused one", 0, false, true, PAUSED, true, false, "Car plugged in"},
        {"scheduled keeps a paused one", 5, false, true, PAUSED, true, true, "Scheduled mode: Car plugged in"},
        {"dynamic price as simple PV excess", 4, false, true, OPEN, true, false, "Car plugged in"},
        {"simple PV excess re-arms over a completed session", 3, false, true, COMPLETED, true, false, "Car plugged in"},
        {"no optimisation waits for a completed session to go", 0, false, true, COMPLETED, false, true, ""},
        {"scheduled waits for a completed session to go", 5, false, true, COMPLETED, false, true, ""},
        {"enabled: nothing to arm", 3, true, true, OPEN, false, true, ""},
        {"unplugged: nothing to arm", 0, false, false, NONE, false, false, ""},
        {"PV excess has no entry handling", 2, false, true, OPEN, false, true, ""},
        {"PV-optimised has none", 1, false, true, OPEN, false, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench({.optimizationMode = c.mode});
        // The schedule starts with no demand, so a req_energy of 1.0 afterwards can only have been
        // written by the mode handling.
        bench.give_schedule(0);
        bench.set("cp", "pluggedIn", c.plugged_in);
        auto &controller = *bench.controller;
        if (c.session != NONE) {
            controller._create_charging_session();
            if (c.session == PAUSED)
                controller.charging_session->pause();
            if (c.session == COMPLETED)
                controller.charging_session->set_state(ChargingState::SUCCESS);
        }
        controller.enabled = c.enabled;
        // The session from before is held here so that a kept one can be told from a new one put
        // in its place.
        const auto before = controller.charging_session;
        LogCapture logs;
        controller._handle_optimization_modes();
        // Arming writes a demand of 1.0, a nominal amount that makes the schedule count as having
        // something to charge.
        EXPECT_EQ(controller.schedule->context->req_energy, c.armed ? 1.0 : 0.0);
        EXPECT_EQ(controller.charging_session != nullptr, c.session_kept);
        if (c.session_kept) {
            EXPECT_EQ(controller.charging_session, before);
        }
        // The scheduled mode's text contains the general one, so this check covers both, and the
        // check that follows tells them apart.
        EXPECT_EQ(logs.contains("Car plugged in"), !c.logged.empty());
        if (!c.logged.empty()) {
            EXPECT_TRUE(logs.contains(c.logged));
        }
        const std::string state = c.enabled ? "enabled" : "disabled";
        EXPECT_TRUE(logs.contains("Controller " + state + " in " +
                                  std::string(to_text(ev_charging_mode_from_number(c.mode))) + " mode..."));
    }
    // The demand lives in the schedule's context, so an always-on mode without a schedule object
    // has nowhere to put it and throws.
    CPBench bench({.optimizationMode = 3});
    bench.controller->schedule.reset();
    EXPECT_THROW(bench.controller->_handle_optimization_modes(), PreconditionError);
}

// A session that ended SUCCESS and that the cycle's inputs dropped still counts as completed in the guarded modes:
// the demand left in the context is cleared and nothing is armed, until the car is unplugged, the mode changes or
// a new configuration is applied.
TEST(CPControllerModes, ADroppedCompletedSessionKeepsTheDemandClearedUntilTheCarIsUnplugged) {
    struct Case {
        const char *what;
        int mode;
        ChargingState ended;
        // This step runs after the session has been dropped and before the mode is handled, and is
        // where a row may lift the memory of the completed session.
        std::function<void(CPBench &)> then;
        bool armed;
    };
    const auto nothing = [](CPBench &) {};
    // The guard depends on how the session ended and on the mode: INTERRUPTED does not set it off,
    // and mode 3 ignores it. Applying the same configuration again is enough to lift it, and so is
    // changing from mode 0 to 5, although 5 is a guarded mode too.
    const Case cases[] = {
        {"no optimisation, the car stays plugged in", 0, ChargingState::SUCCESS, nothing, false},
        {"scheduled, the car stays plugged in", 5, ChargingState::SUCCESS, nothing, false},
        {"simple PV excess has no guard", 3, ChargingState::SUCCESS, nothing, true},
        {"an interrupted session is no completion", 0, ChargingState::INTERRUPTED, nothing, true},
        {"unplugged and plugged in again", 0, ChargingState::SUCCESS,
         [](CPBench &b) {
             // The mode is handled once while the plug is out. Without that pass the controller
             // would find the car plugged in before and after, and would have no cycle in which to
             // notice the unplugging.
             b.set("cp", "pluggedIn", false);
             b.controller->_handle_optimization_modes();
             b.set("cp", "pluggedIn", true);
         },
         true},
        {"a new configuration", 0, ChargingState::SUCCESS,
         [](CPBench &b) { b.controller->apply_config(b.controller->charging_config); }, true},
        {"the mode changed", 0, ChargingState::SUCCESS, [](CPBench &b) { b.set_mode(5); }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench({.optimizationMode = c.mode});
        auto &controller = *bench.controller;
        controller._create_charging_session();
        controller.charging_session->set_state(c.ended);
        // Empty inputs carry no session, so the controller gives up its own. From here on the
        // knowledge that it completed has to be held elsewhere in the controller.
        controller.set_inputs(controllers::CycleInputs{});
        ASSERT_FALSE(controller.charging_session);
        c.then(bench);
        LogCapture logs;
        controller._handle_optimization_modes();
        EXPECT_EQ(controller.schedule->context->req_energy, c.armed ? 1.0 : 0.0);
        EXPECT_EQ(logs.contains("Cleared scheduled energy demand for current session."), !c.armed);
        // A second pass shows that the outcome is stable: a cleared demand is not armed one cycle
        // later, and an armed one is not cleared again.
        controller._handle_optimization_modes();
        EXPECT_EQ(controller.schedule->context->req_energy, c.armed ? 1.0 : 0.0) << "and in the cycles after";
    }
}

// Handing over a schedule without demand finishes the running session and switches the device off,
// also when the controller was already disabled. A schedule with a demand changes neither the
// enabled flag nor the session and writes nothing to the device.
TEST(CPControllerModes, ANewScheduleWithoutDemandDisablesAndTheModeIsEvaluatedAgain) {
    struct Case {
        const char *what;
        double req_energy;
        bool enabled_before;
        bool disabled, power_off;
    };
    const Case cases[] = {
        {"no demand: disabled, the session finished", 0, true, true, true},
        {"no demand, already disabled: switched off again", 0, false, true, true},
        {"a demand: left alone", 1, true, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench({.optimizationMode = 3});
        auto &controller = *bench.controller;
        controller._create_charging_session();
        controller.charging_session->start();
        controller.enabled = c.enabled_before;
        // The mode is changed in the configuration alone, without applying it, so get_opti_mode
        // can report PV_EXCESS at the end only if set_schedule has evaluated the mode again.
        controller.charging_config.optimizationMode = 2;
        // Writes made during the setup are forgotten here, so the count below holds only those
        // that set_schedule causes.
        bench.clear_calls();
        auto schedule = std::make_shared<Schedule>(DateTime::local(2026, 1, 15, 13), DateTime::local(2026, 1, 16, 13),
                                                   Context{"u", c.req_energy, "07:00:00"});
        controller.set_schedule(schedule);
        EXPECT_EQ(controller.schedule, schedule);
        EXPECT_EQ(controller.enabled, !c.disabled && c.enabled_before);
        EXPECT_EQ(controller.charging_session->is_finished(), c.disabled);
        EXPECT_EQ(bench.written().size(), c.power_off ? 1u : 0u);
        EXPECT_EQ(controller.get_opti_mode(), EvChargingMode::PV_EXCESS);
    }
    // A schedule without a context cannot say how much energy is wanted, so set_schedule refuses
    // it with an exception instead of taking it for no demand.
    CPBench bench;
    EXPECT_THROW(bench.controller->set_schedule(
                     std::make_shared<Schedule>(DateTime::local(2026, 1, 15, 13), DateTime::local(2026, 1, 16, 13))),
                 PreconditionError);
}

// ----- weekly charging windows ---------------------------------------------------------------------------------------

namespace {

// Seven entries, Monday first, every day without a window but the ones given (day name -> start, end).
std::string week(const std::vector<std::array<std::string, 3>> &windows) {
    Json entries = Json::array();
    for (const char *day : {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"}) {
        bool given = false;
        for (const auto &[name, start, end] : windows)
            given = given || name == day;
        // The pair 00:00 and 00:00 is how a day says that it has no window, and it is accepted
        // without a complaint.
        if (!given)
            entries.push_back({{"day", day}, {"startTime", "00:00"}, {"endTime", "00:00"}});
    }
    // Given windows are put after the days without one, so a single Thursday window is the last
    // entry of the array. Tests that change the first entry or the last one depend on this.
    for (const auto &[name, start, end] : windows)
        entries.push_back({{"day", name}, {"startTime", start}, {"endTime", end}});
    // Two windows for one day give six empty days plus two, eight entries. One is taken from the
    // front, where the empty days stand, so the text keeps the seven entries the controller
    // insists on and both windows survive.
    while (entries.size() > 7)
        entries.erase(entries.begin());
    return entries.dump();
}

} // namespace

// A window includes its start and excludes its end: 08:00:00 charges, 12:00:00 does not. A text or
// an entry that cannot be used counts as no window and gives 0 A with a complaint, and faults in
// entries for other days stay unmentioned.
TEST(CPControllerModes, ScheduledWindowsOnThursday) {
    struct Case {
        const char *what;
        std::string schedule;
        int hour, minute, second;
        double want_a;
        std::vector<std::string> complaints;
    };
    const std::string morning = week({{"thursday", "08:00", "12:00"}});
    const std::string W80 =
        "#80 No chargingSchedule found in charging config. (the chargingSchedule of charge point \"cp\")";
    const std::string W81 = "#81 Invalid chargingSchedule: must be a JSON array with 7 entries. (the chargingSchedule "
                            "of charge point \"cp\")";
    Json six = Json::parse(morning);
    six.erase(six.begin());
    Json capitalised = Json::parse(morning);
    // The last entry is the Thursday one, because week puts given windows at the end.
    capitalised.back()["day"] = "Thursday";
    Json not_an_object = Json::parse(morning);
    // The entry replaced is one without a window, so Thursday's window still holds and the row
    // expects 16 A along with the complaint.
    not_an_object[0] = "monday 08:00-12:00";
    // Seven entries, the first of them a text, a list nested 100000 deep or a number beyond a real: JSON inside a
    // text of the hub, which the hub link's own bounds never see.
    const auto seven_with_first = [&](const std::string &first) {
        // The text is written out compactly with "day" as the first key of an entry, so the search
        // from behind the first "}," finds the start of the second entry. The result is the new
        // first element followed by the other six, and any fault found is that element's and not a
        // wrong count.
        const std::string rest = Json::parse(morning).dump();
        return "[" + first + "," + rest.substr(rest.find("{\"day\"", rest.find("},") + 2));
    };
    // This is put together as plain text and never as a Json value, and the controller has to
    // refuse it for its depth, 100000 against the 32 levels allowed, before parsing it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string W82 = "#82 Failed to parse chargingSchedule JSON: The chargingSchedule of charge point \"cp\" ";
    // Some rows rest on small sums: 8:5 is read as 08:05, so 08:04:59 is inside; 5 MiB is 5242880
    // bytes, above the bound of 4194304; and in "[1e400" the number ends at byte 6, the place the
    // message names. With 23:59 as the latest end, the last minute of a day cannot be covered.
    const Case cases[] = {
        {"07:59:59 before the window", morning, 7, 59, 59, 0, {}},
        {"08:00:00 inside", morning, 8, 0, 0, 16, {}},
        {"11:59:59 inside", morning, 11, 59, 59, 16, {}},
        {"12:00:00 outside", morning, 12, 0, 0, 0, {}},
        {"the day's name in any case", capitalised.dump(), 9, 0, 0, 16, {}},
        {"another day's window", week({{"wednesday", "08:00", "12:00"}}), 9, 0, 0, 0, {}},
        {"two windows in a day: the second counts too",
         week({{"thursday", "08:00", "10:00"}, {"thursday", "14:00", "16:00"}}),
         15,
         0,
         0,
         16,
         {}},
        {"across midnight: refused",
         week({{"thursday", "22:00", "06:00"}}),
         23,
         0,
         0,
         0,
         {"#84 Invalid schedule entry for thursday: startTime (22:00) must be before endTime (06:00). "
          "Midnight-crossing windows are not supported."}},
        {"the latest end is 23:59", week({{"thursday", "22:00", "23:59"}}), 23, 59, 0, 0, {}},
        {"24:00 is no time",
         week({{"thursday", "08:00", "24:00"}}),
         9,
         0,
         0,
         0,
         {"#83 Invalid time format in schedule entry for thursday: startTime=08:00, endTime=24:00"}},
        {"one-digit times", week({{"thursday", "0:00", "8:5"}}), 8, 4, 59, 16, {}},
        {"0:00 to 0:00 is not the no-window form",
         week({{"thursday", "0:00", "0:00"}}),
         0,
         0,
         0,
         0,
         {"#84 Invalid schedule entry for thursday: startTime (0:00) must be before endTime (0:00). "
          "Midnight-crossing windows are not supported."}},
        {"00:00 to 08:00 starts at midnight", week({{"thursday", "00:00", "08:00"}}), 0, 0, 0, 16, {}},
        {"trailing text",
         week({{"thursday", "08:00 ", "12:00"}}),
         9,
         0,
         0,
         0,
         {"#83 Invalid time format in schedule entry for thursday: startTime=08:00 , endTime=12:00"}},
        {"a malformed entry for another day is not looked at", week({{"friday", "8", "x"}}), 9, 0, 0, 0, {}},
        {"an entry that is not an object is skipped, named by its place",
         not_an_object.dump(),
         9,
         0,
         0,
         16,
         {"Invalid schedule entry 1 of the chargingSchedule: not an object with a text day. Skipping it."}},
        {"an entry nested 100000 deep",
         seven_with_first(deep),
         9,
         0,
         0,
         0,
         {W82 + "is nested more than 32 levels deep; it is refused unread"}},
        {"an entry of 5 MiB",
         seven_with_first("\"" + std::string(std::size_t{5} << 20, 'x') + "\""),
         9,
         0,
         0,
         0,
         {W82 + "is larger than 4194304 bytes; it is refused unread"}},
        {"a number beyond a real",
         seven_with_first("1e400"),
         9,
         0,
         0,
         0,
         {W82 + "is not JSON: number overflow at byte 6"}},
        {"empty", "", 9, 0, 0, 0, {W80}},
        {"six entries", six.dump(), 9, 0, 0, 0, {W81}},
        {"an object", R"({"day": "thursday"})", 9, 0, 0, 0, {W81}},
        {"not JSON", "[{", 9, 0, 0, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench({.optimizationMode = 5, .chargingSchedule = c.schedule});
        // 15 January 2026 is a Thursday. The time is set as local time, because the windows are
        // compared with the local clock.
        bench.clock->set_now(DateTime::local(2026, 1, 15, c.hour, c.minute, c.second).timestamp());
        LogCapture logs;
        EXPECT_EQ(bench.controller->get_curr_schedule_vals(), c.want_a);
        const auto got = complaints(logs);
        // The rest of this message is the JSON parser's own wording, so only the beginning is held
        // fixed and the row's empty list is not used.
        if (std::string(c.what) == "not JSON") {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].rfind("#82 Failed to parse chargingSchedule JSON: ", 0), 0u) << got[0];
        } else {
            EXPECT_EQ(got, c.complaints);
        }
        // A refused text logs the same line as a time outside the window, so the complaint is what
        // tells the two apart.
        EXPECT_TRUE(logs.contains(c.want_a > 0 ? "Within schedule window - allowing charging"
                                               : "Outside schedule window - stopping charging"));
    }
}

// The text is read on every cycle; one that cannot be used is said when it begins, every 5 minutes while it lasts and
// once when it ends, and another one is said at once.
TEST(CPControllerModes, ARefusedScheduleTextIsSaidWhenItBeginsEveryFiveMinutesAndWhenItEnds) {
    CPBench bench({.optimizationMode = 5, .chargingSchedule = "[{"});
    bench.clock->set_now(DateTime::local(2026, 1, 15, 9, 0).timestamp());
    LogCapture logs;
    // One evaluation is made per half second of bench time, and the clock moves after it, so the
    // first evaluation falls at 0 s.
    const auto cycles = [&](int n) {
        for (int i = 0; i < n; ++i) {
            bench.controller->get_curr_schedule_vals();
            bench.clock->advance(0.5);
        }
    };
    cycles(1300); // 650 s
    EXPECT_EQ(complaints(logs).size(), 3u) << "at 0, 300 and 600 s";
    bench.controller->charging_config.chargingSchedule = week({{"thursday", "08:00", "12:00"}});
    cycles(10);
    EXPECT_EQ(complaints(logs).size(), 3u);
    EXPECT_EQ(logs.count(Level::INFO, "The chargingSchedule of charge point \"cp\" can be read again."), 1);
    // The complaints about the empty text and then about "{}" follow within seconds of each other.
    // Both are expected, which shows that the five minutes hold for the same complaint repeated
    // and do not silence a different one.
    bench.controller->charging_config.chargingSchedule = "";
    cycles(10);
    bench.controller->charging_config.chargingSchedule = "{}";
    cycles(10);
    const auto said = complaints(logs);
    ASSERT_EQ(said.size(), 5u);
    EXPECT_EQ(said[3].rfind("#80 ", 0), 0u) << said[3];
    EXPECT_EQ(said[4].rfind("#81 ", 0), 0u) << said[4];
}

// An entry of a readable text that the window test cannot use is met on every window test, twice a cycle: said when it
// begins, every 5 minutes while it lasts and once when it is mended. The next day no longer looks at it, and says
// nothing of it.
TEST(CPControllerModes, AScheduleEntryThatCannotBeUsedIsSaidWhenItBeginsEveryFiveMinutesAndWhenItIsMended) {
    struct Case {
        const char *what;
        std::string schedule;
        std::string complaint;
    };
    Json not_an_object = Json::parse(week({{"thursday", "08:00", "12:00"}}));
    // This replaces a day without a window, so in that row Thursday's window goes on working while
    // the complaint is repeated.
    not_an_object[0] = 5;
    const Case cases[] = {
        {"a time that is no time", week({{"thursday", "25:99", "12:00"}}),
         "#83 Invalid time format in schedule entry for thursday: startTime=25:99, endTime=12:00"},
        {"the start after the end", week({{"thursday", "12:00", "08:00"}}),
         "#84 Invalid schedule entry for thursday: startTime (12:00) must be before endTime (08:00). "
         "Midnight-crossing windows are not supported."},
        {"an entry that is not an object", not_an_object.dump(),
         "Invalid schedule entry 1 of the chargingSchedule: not an object with a text day. Skipping it."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench({.optimizationMode = 5, .chargingSchedule = c.schedule});
        bench.clock->set_now(DateTime::local(2026, 1, 15, 9, 0).timestamp()); // a Thursday
        LogCapture logs;
        const auto cycles = [&](int n) {
            for (int i = 0; i < n; ++i) {
                bench.controller->get_curr_schedule_vals();
                // The second call in the same instant stands for the second window test of a
                // cycle. 1300 cycles make 2600 calls, and still three complaints are expected, so
                // the pace follows the clock and not the number of calls.
                bench.controller->get_curr_schedule_vals();
                bench.clock->advance(0.5);
            }
        };
        cycles(1300); // 650 s
        EXPECT_EQ(complaints(logs), std::vector<std::string>(3, c.complaint)) << "at 0, 300 and 600 s";
        bench.controller->charging_config.chargingSchedule = week({{"thursday", "08:00", "12:00"}});
        cycles(10);
        EXPECT_EQ(complaints(logs).size(), 3u);
        // This message speaks of the entries, not of the text as a whole: a text that cannot be
        // read and a readable one with an unusable entry are reported as recovered separately.
        EXPECT_EQ(logs.count(Level::INFO, "The chargingSchedule entries of charge point \"cp\" can be read again."), 1);
        EXPECT_EQ(bench.controller->get_curr_schedule_vals(), 16) << "the mended window holds";
    }

    // Thursday's faulty entry stays as it is while the day turns: Friday does not look at it, and nothing is mended.
    CPBench bench({.optimizationMode = 5, .chargingSchedule = week({{"thursday", "25:99", "12:00"}})});
    bench.clock->set_now(DateTime::local(2026, 1, 15, 23, 59, 50).timestamp());
    LogCapture logs;
    // 40 steps of half a second from 23:59:50 reach 00:00:09.5, so about half of the calls fall on
    // Friday. A day that does not look at the faulty entry must not be taken for one on which it
    // was mended.
    for (int i = 0; i < 40; ++i) {
        bench.controller->get_curr_schedule_vals();
        bench.clock->advance(0.5);
    }
    EXPECT_EQ(complaints(logs).size(), 1u);
    EXPECT_FALSE(logs.contains("can be read again"));
}

TEST(CPControllerModes, AWindowUnderTheGridOperatorsLimitAndAtTheTurnOfTheClock) {
    // The limit lowers the current of the window; a window holds in local time on the day the clocks go forward.
    CPBench bench({.optimizationMode = 5, .chargingSchedule = week({{"sunday", "01:00", "04:00"}})});
    // 4200 W over three phases is 6.09 A, expected as 6 A, where the window alone would allow 16
    // A.
    bench.controller->lpc_charging_power_limit_w = 4200.0;
    bench.clock->set_now(DateTime::local(2026, 3, 29, 3, 30).timestamp()); // 03:30 CEST, after 02:00 CET -> 03:00
    EXPECT_EQ(bench.controller->get_curr_schedule_vals(), 6);
    // Only three hours have passed since midnight at this point, so a window test that counted
    // elapsed time would take it for 03:00 and go on charging. The expected 0 A shows that the end
    // is read from the clock on the wall.
    bench.clock->set_now(DateTime::local(2026, 3, 29, 4, 0).timestamp());
    EXPECT_EQ(bench.controller->get_curr_schedule_vals(), 0);
}

} // namespace cp_controller_modes_test
} // namespace
