// Charge point controller's session handling: the start with its phase request, the end by mode and option, the
// car-full wait on monotonic time, the unplugged car (the charge point readied for the next car only in the
// always-on mode), the per-cycle work of an enabled controller with its one report after a start and its one reset
// after a disable, and one car's session through whole cycles.
#include "quellis/charging.hpp"
#include "quellis/controllers/cp_controller.hpp"
#include "quellis/controllers/cycle_inputs.hpp"
#include "support/cp_bench.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {
namespace cp_controller_session_test {

using namespace quellis;
using quellis::controllers::CPController;
using quellis::testing::CPBench;
using quellis::testing::log_lines;
using quellis::testing::LogCapture;

namespace {

// Passed to log_lines in the unplugged-car test, so the lines compared there are the ones logged
// under this name.
const std::string LOG = "quellis.controllers.base_controller.CPController";
using Written = std::vector<std::pair<std::string, Json>>;
using M = EvChargingMode;
// Expected writes are compared as whole vectors with bench.written(), so the order and the number
// of writes count as much as the values; an empty Written means the handler must write nothing.
const Written POWER_ON = {{"power", true}};
const Written POWER_OFF = {{"power", false}};
// A start: the cycle's current (6 A, on a charge point left at another) goes out before the power-on.
const Written CURRENT_THEN_ON = {{"maxChargingCurrent", 6}, {"power", true}};

// Builds a state that carries its limits beside its value. range(3, 1, 3) reads 3 and may go from
// 1 to 3, range(10, 6, 16) reads 10 and may go from 6 to 16.
Json range(long long value, long long min, long long max) {
    return {{"value", value}, {"minValue", min}, {"maxValue", max}};
}

// The session full by the car's figures: its level reads 100 %.
void fill(ChargingSession &session) {
    // The level is raised through the energy the session began with, so no charging has to be
    // simulated before the handlers see the target as reached.
    session.initial_battery_energy = 60;
}

// An enabled controller charging a running session, as after a start; the charge point on and charging.
void charging(CPBench &bench) {
    // The state is set by hand instead of through _handle_start_of_charging_session, so the
    // start's own writes and its pending report do not leak into the test. The session has to be
    // created before it can be started.
    auto &c = *bench.controller;
    c._create_charging_session();
    c.charging_session->start();
    c.enabled = true;
    bench.set("cp", "power", true);
    bench.set("cp", "charging", true);
    // Comes last, so what the test reads from bench.written() begins after this preparation.
    bench.clear_calls();
}

// Picks the records with one of the given codes and renders each as "#code message", so one
// comparison covers both. A record without a code is skipped, since its code is tested before it
// is read.
std::vector<std::string> with_codes(const LogCapture &logs, std::initializer_list<int> codes) {
    std::vector<std::string> out;
    // Records form the outer loop, so the result keeps the order of logging and not the order in
    // which the codes were passed.
    for (const auto &r : logs.records)
        for (int code : codes)
            if (r.code && *r.code == code)
                out.push_back("#" + std::to_string(code) + " " + r.message);
    return out;
}

} // namespace

// Each case runs one start on a fresh bench and compares the exact sequence of writes. The phase
// request, where there is one, must come before the current, and the power-on must come last.
TEST(CPControllerSession, TheStartAsksForItsPhasesAndItsCurrentThenSwitchesOnAndEnables) {
    struct Case {
        const char *what;
        M mode;
        int phase_mode; // configured desiredPhaseCount
        bool switching; // the charge point can switch phases
        Written want;
        // 0 means that no surplus decision has been taken. A decision of 1 or 3 sets the phases in
        // the surplus modes and in dynamic pricing with a fixed phase count, but is ignored
        // without optimisation and at a low price.
        int decision = 0; // surplus_desired_phase_count
    };
    // Both sequences differ from CURRENT_THEN_ON just by the leading phase request; the 6 A are
    // the current handed to the handler below.
    const Written DESIRED_1 = {{"desiredPhaseCount", 1}, {"maxChargingCurrent", 6}, {"power", true}};
    const Written DESIRED_3 = {{"desiredPhaseCount", 3}, {"maxChargingCurrent", 6}, {"power", true}};
    // Example of the precedence: PV excess with 1 phase configured but no decision requests 3, the
    // upper limit of the charge point, while PV excess in automatic mode with a decision of 1
    // requests 1. Without phase switching neither the configuration nor a decision leads to a
    // request.
    const Case cases[] = {
        {"simple PV excess, automatic: 1 phase", M::SIMPLE_PV_EXCESS, 0, true, DESIRED_1},
        {"simple PV excess, 3 phases configured", M::SIMPLE_PV_EXCESS, 3, true, DESIRED_3},
        {"PV optimised, automatic: 1 phase, as the plan's currents", M::PV_OPTIMIZED, 0, true, DESIRED_1},
        {"PV optimised, 3 phases configured", M::PV_OPTIMIZED, 3, true, DESIRED_3},
        {"dynamic pricing at a low price: all the charge point offers, not the surplus decision's", M::DYN_PRICING, 0,
         true, DESIRED_3, 1},
        {"no optimisation: all the charge point offers", M::NO_OPTIMIZATION, 0, true, DESIRED_3},
        {"PV excess with 1 phase configured: all the charge point offers", M::PV_EXCESS, 1, true, DESIRED_3},
        {"scheduled: all the charge point offers", M::SCHEDULED, 1, true, DESIRED_3},
        {"PV excess from a 1-phase surplus decision: its phases", M::PV_EXCESS, 0, true, DESIRED_1, 1},
        {"simple PV excess from a 3-phase surplus decision: its phases", M::SIMPLE_PV_EXCESS, 0, true, DESIRED_3, 3},
        {"dynamic pricing from a fixed 1-phase decision: its phases", M::DYN_PRICING, 1, true, DESIRED_1, 1},
        {"no optimisation with a stale decision: all the charge point offers", M::NO_OPTIMIZATION, 0, true, DESIRED_3,
         1},
        {"no phase switching: no request", M::SIMPLE_PV_EXCESS, 0, false, CURRENT_THEN_ON},
        {"no phase switching, a surplus decision: no request", M::PV_EXCESS, 0, false, CURRENT_THEN_ON, 1},
        {"no phase switching, no optimisation: no request", M::NO_OPTIMIZATION, 3, false, CURRENT_THEN_ON},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The feature list decides whether the charge point can switch phases; "phaseswitching" is
        // left out for the cases that expect no request.
        CPBench bench({.optimizationMode = static_cast<int>(c.mode), .desiredPhaseCount = c.phase_mode},
                      c.switching ? std::vector<std::string>{"evcharger", "phaseswitching"}
                                  : std::vector<std::string>{"evcharger"});
        // The limit of 3 is what "all the charge point offers" resolves to. The state already
        // reads 3, yet the cases with DESIRED_3 still expect the request to be written.
        if (c.switching)
            bench.set("cp", "desiredPhaseCount", range(3, 1, 3));
        bench.clear_calls();
        auto &controller = *bench.controller;
        // Set directly, because the code that would take this decision in a normal cycle is not
        // run here.
        controller.surplus_desired_phase_count = c.decision;
        controller._create_charging_session();
        controller.charging_session->pause(); // waiting to start
        // The low price is needed just for the automatic case, which carries a decision of 1 and
        // still expects 3 phases; the case with a fixed phase count takes its decision's single
        // phase without it.
        if (c.mode == M::DYN_PRICING && c.phase_mode == 0)
            bench.low_price();
        controller.get_curr_schedule_vals(); // the cycle's current, taken before the start
        LogCapture logs;
        controller._handle_start_of_charging_session(6);
        EXPECT_EQ(bench.written(), c.want);
        EXPECT_TRUE(controller.enabled);
        // A one-time mark left for _handle_controller_enabled, which turns it into the charging
        // report and clears it. If the start did not set it, no report would follow.
        EXPECT_TRUE(controller.was_enabled);
        // The session was paused before the call, so RUNNING here shows that the start resumes a
        // waiting session and does not need a new one.
        EXPECT_EQ(controller.charging_session->state(), ChargingState::RUNNING);
        EXPECT_TRUE(controller.charging_session->started);
        EXPECT_TRUE(logs.contains("Charging started. Enabling controller"));
    }
}

// The first case meets every condition and the later ones change one thing each, so a failing case
// points to the condition that broke.
TEST(CPControllerSession, TheStartNeedsADisabledControllerAPluggedInCarDemandAndACurrent) {
    struct Case {
        const char *what;
        std::function<void(CPBench &)> setup;
        // Compared with exactly 0, without a tolerance: 5e-7 starts the charging and 0.0 does not.
        // A rounding step before the comparison would break the smallest case.
        double curr;
        bool starts;
    };
    const Case cases[] = {
        {"all given", [](CPBench &) {}, 6, true},
        {"0.1 A is a current", [](CPBench &) {}, 0.1, true},
        {"0.0000005 A is a current here too", [](CPBench &) {}, 5e-7, true},
        {"exactly 0 is none", [](CPBench &) {}, 0.0, false},
        {"already enabled", [](CPBench &b) { b.controller->enabled = true; }, 6, false},
        {"unplugged", [](CPBench &b) { b.set("cp", "pluggedIn", false); }, 6, false},
        {"no demand", [](CPBench &b) { b.give_schedule(0); }, 6, false},
        {"a finished session",
         [](CPBench &b) { b.controller->charging_session->set_state(ChargingState::INTERRUPTED); }, 6, false},
        {"no session", [](CPBench &b) { b.controller->charging_session.reset(); }, 6, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench({.optimizationMode = 3});
        bench.controller->_create_charging_session();
        c.setup(bench);
        // Kept from before the call for the case that begins enabled: there starts is false, but
        // the controller must stay enabled, so the expectation below is false || true.
        const bool enabled = bench.controller->enabled;
        bench.controller->_handle_start_of_charging_session(c.curr);
        // The smaller currents are raised to the minimum.
        EXPECT_EQ(bench.written(), c.starts ? CURRENT_THEN_ON : Written{});
        EXPECT_EQ(bench.controller->enabled, c.starts || enabled);
    }
}

// Tells apart what happens to the controller from what happens to the session. Each ending case
// disables the controller and switches off, while the session may succeed, be interrupted or stay
// RUNNING for a later start or for the car's departure.
TEST(CPControllerSession, TheEndByModeAndOption) {
    struct Case {
        const char *what;
        M mode;
        int option;
        // A reached target outranks mode and option: simple PV excess with option 2 leaves the
        // session open at 0 A, but the same settings with a full battery give SUCCESS and no
        // warning.
        bool reached;
        double curr;
        bool in_window;
        bool ends;           // the controller is disabled and the charge point switched off
        ChargingState state; // the session afterwards
        bool finish_time;    // finish() ran (with its report)
        bool warned;         // warning 44
    };
    const auto R = ChargingState::RUNNING, S = ChargingState::SUCCESS, I = ChargingState::INTERRUPTED;
    // The state SUCCESS alone does not show that finish() ran. With option 1 in simple PV excess
    // the state is set but no finish time exists, whereas a reached target gives both. An
    // interruption also records a finish time.
    const Case cases[] = {
        {"target reached", M::SIMPLE_PV_EXCESS, 2, true, 0, false, true, S, true, false},
        {"target reached, no optimisation", M::NO_OPTIMIZATION, 0, true, 0.0, false, true, S, true, false},
        {"simple PV excess, option 2: left open", M::SIMPLE_PV_EXCESS, 2, false, 0, false, true, R, false, true},
        {"simple PV excess, option 1: SUCCESS without a finish", M::SIMPLE_PV_EXCESS, 1, false, 0, false, true, S,
         false, true},
        {"PV excess, option 0: SUCCESS", M::PV_EXCESS, 0, false, 0, false, true, S, false, true},
        {"dynamic pricing, option 2: left open", M::DYN_PRICING, 2, false, 0, false, true, R, false, true},
        {"scheduled: left open", M::SCHEDULED, 0, false, 0, false, true, R, false, true},
        {"no optimisation: interrupted", M::NO_OPTIMIZATION, 0, false, 0, false, true, I, true, true},
        {"PV optimised: interrupted", M::PV_OPTIMIZED, 0, false, 0, false, true, I, true, true},
        {"a current above 0", M::NO_OPTIMIZATION, 0, false, 0.5, false, false, R, false, false},
        {"0.0000005 A is not exactly 0", M::SIMPLE_PV_EXCESS, 1, false, 5e-7, false, false, R, false, false},
        {"a phase-switch window pauses, it does not end", M::PV_EXCESS, 1, false, 0, true, false, R, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench({.optimizationMode = static_cast<int>(c.mode)});
        auto &controller = *bench.controller;
        // The first entry is the option under test. It is set after the bench is built and before
        // the handler runs; the other two stay 0 throughout.
        controller.opti_options = {c.option, 0, 0};
        charging(bench);
        // A second handle on the session, so its state can still be read if the controller let go
        // of its own, and so the check below can prove that it did not.
        auto session = controller.charging_session;
        if (c.reached)
            fill(*session);
        // While this is set, a current of 0 belongs to the phase switch. Without this exception
        // the switch itself would end the charging.
        controller.started_phase_switching_hysteresis = c.in_window;
        LogCapture logs;
        controller._handle_end_of_charging_session(c.curr);
        EXPECT_EQ(controller.enabled, !c.ends);
        EXPECT_EQ(bench.written(), c.ends ? POWER_OFF : Written{});
        EXPECT_EQ(session->state(), c.state);
        EXPECT_EQ(session->finished.has_value(), c.finish_time);
        EXPECT_EQ(logs.has_code(44), c.warned);
        EXPECT_EQ(controller.charging_session, session) << "the EMS drops it, not the handler";
        if (c.reached) {
            EXPECT_TRUE(logs.contains("Schedule finished. Disabling controller"));
        }
    }
    // Nothing on a disabled controller, whatever the current.
    CPBench bench({.optimizationMode = 0});
    // This session has never been started and the controller is disabled, so even a current of 0
    // must leave it unfinished and write nothing.
    bench.controller->_create_charging_session();
    bench.controller->_handle_end_of_charging_session(0);
    EXPECT_EQ(bench.written(), Written{});
    EXPECT_FALSE(bench.controller->charging_session->is_finished());
}

// ----- car full ----------------------------------------------------------------------------------------------------

TEST(CPControllerSession, ACarThatStopsDrawingIsFullAfterTwoMinutes) {
    CPBench bench({.optimizationMode = 4});
    // charging() reports the charge point as drawing power, so the next line has to take that back
    // to create the plugged-in car that no longer draws.
    charging(bench);
    bench.set("cp", "charging", false);
    auto &controller = *bench.controller;
    auto session = controller.charging_session;
    LogCapture logs;
    // The argument is the cycle's time in seconds. The first qualifying call just records it;
    // later calls measure from that mark.
    controller._handle_car_full(100);
    EXPECT_EQ(controller._start_time_stop_charging, 100.0);
    // 219 - 100 = 119 s have passed, which leaves the 1.0 second named in the message. Nothing may
    // change yet.
    controller._handle_car_full(219);
    EXPECT_TRUE(logs.contains("Car is not charging but plugged in. Waiting 1.0 seconds to change to SUCCESS."));
    EXPECT_TRUE(controller.enabled);
    EXPECT_EQ(session->state(), ChargingState::RUNNING);
    bench.clear_calls();
    // 220 - 100 = 120 s: the limit itself already counts as full, so the comparison must include
    // equality.
    controller._handle_car_full(220);
    EXPECT_TRUE(logs.contains("Car is full before target time. Marking charging session as SUCCESS."));
    EXPECT_EQ(session->state(), ChargingState::SUCCESS);
    // The session is corrected to a full battery even though its measured energy had not reached
    // the target, so the success is consistent with its level.
    EXPECT_EQ(session->battery_level(), 100.0);
    EXPECT_TRUE(session->finished);
    EXPECT_FALSE(controller.enabled);
    EXPECT_EQ(bench.written(), POWER_OFF);
    // The mark is cleared with the success; left standing, it would count the time of this session
    // towards the next wait.
    EXPECT_FALSE(controller._start_time_stop_charging);
}

// The wait demands an unbroken run of qualifying cycles. One cycle with the car charging,
// unplugged, paused or disabled drops the mark, and the modes that follow the PV surplus or the PV
// plan do not set one.
TEST(CPControllerSession, TheCarFullWaitStartsAnewAfterAnyBreak) {
    struct Case {
        const char *what;
        M mode;
        std::function<void(CPBench &)> interrupt; // applied in the cycle at +60 s
        bool waiting_after;                       // the wait still runs from the first cycle
    };
    // For the cases where the second call alone decides: in the waiting modes the mark must
    // survive it, in the PV modes it must still be absent.
    const auto nothing = [](CPBench &) {};
    const Case cases[] = {
        {"dynamic pricing, no break", M::DYN_PRICING, nothing, true},
        {"scheduled, no break", M::SCHEDULED, nothing, true},
        {"no optimisation, no break", M::NO_OPTIMIZATION, nothing, true},
        {"charging again", M::DYN_PRICING, [](CPBench &b) { b.set("cp", "charging", true); }, false},
        {"unplugged", M::DYN_PRICING, [](CPBench &b) { b.set("cp", "pluggedIn", false); }, false},
        {"paused", M::DYN_PRICING, [](CPBench &b) { b.controller->charging_session->pause(); }, false},
        {"disabled", M::DYN_PRICING, [](CPBench &b) { b.controller->enabled = false; }, false},
        {"PV optimised: never", M::PV_OPTIMIZED, nothing, false},
        {"PV excess: never", M::PV_EXCESS, nothing, false},
        {"simple PV excess: never", M::SIMPLE_PV_EXCESS, nothing, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench({.optimizationMode = static_cast<int>(c.mode)});
        charging(bench);
        bench.set("cp", "charging", false);
        auto &controller = *bench.controller;
        controller._handle_car_full(0);
        c.interrupt(bench);
        controller._handle_car_full(60);
        EXPECT_EQ(controller._start_time_stop_charging.has_value(), c.waiting_after);
        // An absent mark passes trivially here; for a mark that is present this proves it still
        // holds 0 and was not moved to 60 by the second call, which would postpone the end for
        // ever.
        EXPECT_EQ(controller._start_time_stop_charging.value_or(0.0), 0.0);
    }
    // After a break the next qualifying cycle starts the wait anew: 120 s from there.
    CPBench bench({.optimizationMode = 4});
    charging(bench);
    auto &controller = *bench.controller;
    bench.set("cp", "charging", false);
    // The mark is set at 0, dropped at 60 and set again at 100. At 200 just 100 s count, although
    // 200 s have passed since the first stop; 220 - 100 = 120 s then ends the session.
    controller._handle_car_full(0);
    bench.set("cp", "charging", true);
    controller._handle_car_full(60);
    bench.set("cp", "charging", false);
    controller._handle_car_full(100);
    controller._handle_car_full(200);
    EXPECT_EQ(controller.charging_session->state(), ChargingState::RUNNING);
    controller._handle_car_full(220);
    EXPECT_EQ(controller.charging_session->state(), ChargingState::SUCCESS);
}

TEST(CPControllerSession, ACarFullWithoutItsCarIsAnErrorAndChangesNothing) {
    CPBench bench({.optimizationMode = 0});
    charging(bench);
    bench.set("cp", "charging", false);
    auto &controller = *bench.controller;
    controller._handle_car_full(0);
    // Taken away after the wait has begun, so the failure falls in the call at 120 s that would
    // otherwise mark the session as full.
    bench.cp->assigned_car = nullptr;
    LogCapture logs;
    controller._handle_car_full(120);
    EXPECT_EQ(with_codes(logs, {83}),
              std::vector<std::string>{"#83 Cannot set initial battery energy: no car assigned to device."});
    // The error has to come before any change: a disabled controller or a finished session here
    // would leave the end half done.
    EXPECT_TRUE(controller.enabled);
    EXPECT_EQ(controller.charging_session->state(), ChargingState::RUNNING);
    // The mark must still be present and hold 0; an emptied one would fail this comparison.
    EXPECT_EQ(controller._start_time_stop_charging, 0.0);
    EXPECT_EQ(bench.written(), Written{});
}

// Runs whole update() cycles instead of the handler, because the point is which clock the cycle
// hands to the wait.
TEST(CPControllerSession, TheCarFullWaitCountsRealSecondsAcrossSummerTimeAndClockSteps) {
    struct Case {
        const char *what;
        double start; // epoch of the cycle that starts the wait
        double step;  // the wall clock set forward after it, s
    };
    // 2026-03-29 01:59:30 CET: 30 s later it is 03:00:00 CEST.
    const double BEFORE_SUMMER_TIME = 1774745970.0;
    // Both cases let 60 s pass between the first two cycles. By local time the first would seem to
    // last an hour and a minute, from 01:59:30 to 03:00:30; by the wall clock the second would
    // seem to last 3660 s.
    const Case cases[] = {
        {"the start of summer time", BEFORE_SUMMER_TIME, 0},
        {"a wall clock set an hour forward", quellis::testing::ChargingBench::T0, 3600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench({.optimizationMode = 0});
        // Set before the session is created, so the session and the wait both begin at the case's
        // time.
        bench.clock->set_now(c.start);
        charging(bench);
        bench.set("cp", "charging", false);
        bench.controller->update(); // the wait starts
        bench.clock->advance(60);
        // Shifts the wall clock alone, after the minute has really passed. A wait measured on it
        // would end in the next update().
        bench.clock->set_now(bench.clock->now() + c.step);
        bench.controller->update();
        EXPECT_EQ(bench.controller->charging_session->state(), ChargingState::RUNNING) << "a minute is a minute";
        EXPECT_TRUE(bench.controller->enabled);
        // The second minute makes 60 + 60 = 120 s, so the session must end now, however far the
        // wall clock was moved.
        bench.clock->advance(60);
        bench.controller->update();
        EXPECT_EQ(bench.controller->charging_session->state(), ChargingState::SUCCESS);
    }
}

// ----- the unplugged car -------------------------------------------------------------------------------------------

TEST(CPControllerSession, AnUnpluggedCarEndsChargingAndOnlyTheAlwaysOnModeReadiesTheNextOne) {
    // Each case gives the state before the cycle and what must remain after it. Readying for the
    // next car takes a mode without optimisation, a controller that was already disabled, a charge
    // point that is switched off and a session that is not paused.
    struct Case {
        const char *what;
        M mode;
        bool enabled, reached;
        bool power;  // the charge point's power state read at the start of the cycle
        bool paused; // the session is paused
        Written want;
        std::optional<ChargingState> kept; // the session held afterwards, by state; none: dropped
        std::vector<std::string> logged;   // the info lines and warning 45
    };
    const std::string FINISHED = "Schedule finished. Disabling controller";
    const std::string W45 = "#45 Schedule finished. But target not reached.";
    const std::vector<std::string> READIED = {
        "Car was unplugged and controller was disabled.",
        "Re-enabling charger to allow automatic start of charging when car is plugged in again"};
    // The current goes out before the power-on, as at a start, so the charge point is not switched
    // on with an old limit.
    const Written REARM = {{"maxChargingCurrent", 16}, {"power", true}};
    // Takes its argument by value and puts the warning first, because the open session is ended
    // before the charge point is readied.
    const auto with_w45 = [&](std::vector<std::string> lines) {
        lines.insert(lines.begin(), W45);
        return lines;
    };
    const auto I = ChargingState::INTERRUPTED;
    // An enabled controller is switched off in this cycle and must not be switched on again in the
    // same one, so its case expects POWER_OFF alone. A reached session is dropped at once, while
    // an interrupted one is still held afterwards.
    const Case cases[] = {
        {"enabled, target reached: SUCCESS and dropped",
         M::NO_OPTIMIZATION,
         true,
         true,
         true,
         false,
         POWER_OFF,
         std::nullopt,
         {FINISHED}},
        {"enabled, not reached: interrupted and kept",
         M::SIMPLE_PV_EXCESS,
         true,
         false,
         true,
         false,
         POWER_OFF,
         I,
         {W45}},
        {"enabled, not reached, no optimisation: not readied in the same cycle",
         M::NO_OPTIMIZATION,
         true,
         false,
         true,
         false,
         POWER_OFF,
         I,
         {W45}},
        // A session left open with the controller disabled ends with its car as well (not reached: interrupted).
        {"no optimisation, disabled, switched off: readied", M::NO_OPTIMIZATION, false, false, false, false, REARM, I,
         with_w45(READIED)},
        {"no optimisation, still switched on", M::NO_OPTIMIZATION, false, false, true, false, {}, I, {W45}},
        {"no optimisation, a paused session", M::NO_OPTIMIZATION, false, false, false, true, {}, I, {W45}},
        {"simple PV excess: not readied", M::SIMPLE_PV_EXCESS, false, false, false, false, {}, I, {W45}},
        {"dynamic pricing: not readied", M::DYN_PRICING, false, false, false, false, {}, I, {W45}},
        {"scheduled: not readied", M::SCHEDULED, false, false, false, false, {}, I, {W45}},
        {"PV excess: not readied", M::PV_EXCESS, false, false, false, false, {}, I, {W45}},
        {"PV optimised: not readied", M::PV_OPTIMIZED, false, false, false, false, {}, I, {W45}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench({.optimizationMode = static_cast<int>(c.mode)});
        charging(bench);
        auto &controller = *bench.controller;
        controller.enabled = c.enabled;
        if (c.reached)
            fill(*controller.charging_session);
        if (c.paused)
            controller.charging_session->pause();
        // Overrides the switched-on state left by charging(). It has to be set before the handler
        // runs, since the readying depends on this reading.
        bench.set("cp", "power", c.power);
        bench.set("cp", "pluggedIn", false);
        bench.clear_calls();
        LogCapture logs;
        controller._handle_car_unplugged();
        EXPECT_EQ(bench.written(), c.want);
        // An ASSERT, because the next lines read the session through the pointer and a missing one
        // must stop the test here.
        ASSERT_EQ(controller.charging_session != nullptr, c.kept.has_value());
        if (c.kept) {
            EXPECT_EQ(controller.charging_session->state(), *c.kept);
        }
        // Holds for the readied case too: the charge point is on, but the controller waits for a
        // car and is enabled by the next start.
        EXPECT_FALSE(controller.enabled);
        std::vector<std::string> logged;
        // rfind with position 0 tests for a prefix. The general unplugged and disabling lines are
        // left out, while "Car was unplugged and controller was disabled." begins differently and
        // stays in the comparison.
        for (const auto &line : log_lines(logs.records, LOG))
            if (line.rfind("Car is unplugged", 0) != 0 && line.rfind("Disabling", 0) != 0)
                logged.push_back(line);
        EXPECT_EQ(logged, c.logged);
        EXPECT_TRUE(logs.contains("Car is unplugged..."));
    }
    // A plugged-in car: nothing at all.
    CPBench bench({.optimizationMode = 0});
    charging(bench);
    LogCapture logs;
    bench.controller->_handle_car_unplugged();
    EXPECT_TRUE(bench.controller->enabled);
    EXPECT_EQ(log_lines(logs.records, LOG), std::vector<std::string>{});
}

// ----- the enabled controller --------------------------------------------------------------------------------------

TEST(CPControllerSession, AStartIsReportedOnceAndADisableResetsTheCurrentOnce) {
    CPBench bench({.optimizationMode = 3});
    // The present value of 10 differs from the 8, 12 and 16 A used below, so none of these writes
    // can be missing just because the value was already there.
    bench.set("cp", "maxChargingCurrent", range(10, 6, 16));
    auto &controller = *bench.controller;
    controller._create_charging_session();
    // Writes its current and switches on, but leaves the report to the first call of
    // _handle_controller_enabled in the steps.
    controller._handle_start_of_charging_session(8);
    EXPECT_EQ(bench.written(), (Written{{"maxChargingCurrent", 8}, {"power", true}}));
    bench.clear_calls();
    struct Step {
        const char *what;
        std::function<void()> before;
        double curr;
        Written want;
        std::size_t reports;
    };
    // The steps share one controller and one clock and build on each other, so their order
    // matters. The raise to 12 A is held back in the second step and goes out in the third purely
    // because RETRY_INTERVAL_S has passed.
    const Step steps[] = {
        {"first enabled cycle, the start's own: the report (its current went out before the power-on)",
         [] {},
         8,
         {},
         1},
        // A hub may take seconds to carry a write out: a raise made before the start's lower current is shown would
        // be carried out after it.
        {"second, switched on, the start's 8 A not shown yet: the raise waits",
         [&] { bench.set("cp", "power", true); },
         12,
         {},
         0},
        {"third, the 8 A had its time to be shown: the current only",
         [&] { bench.clock->advance(controllers::CommandedValue<int>::RETRY_INTERVAL_S); },
         12,
         {{"maxChargingCurrent", 12}},
         0},
        {"disabled: the schedule's default once, with a report",
         [&] { controller.disable(false); },
         8,
         {{"power", false}, {"maxChargingCurrent", 16}},
         1},
        {"disabled again: nothing", [] {}, 8, {}, 0},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        // Runs before the capture is created and may write by itself: in the disabling step the
        // power-off comes from here and the 16 A from the handler, which gives the expected order.
        s.before();
        LogCapture logs;
        controller._handle_controller_enabled(s.curr);
        EXPECT_EQ(bench.written(), s.want);
        // Counts the reports instead of looking for one, so a second report in the same call would
        // fail as well.
        std::size_t reports = 0;
        for (const auto &r : logs.records)
            reports += r.message == "Charging report:";
        EXPECT_EQ(reports, s.reports);
        // Both marks must be cleared by each call. One left set would repeat the report, or the
        // reset to 16 A, in the next cycle.
        EXPECT_FALSE(controller.was_enabled);
        EXPECT_FALSE(controller.was_disabled);
        // Stands at the end because the next step's preparation may already write; clearing after
        // it would lose the power-off of disable().
        bench.clear_calls();
    }
}

// The end of the session happens inside the call that also applies the current, and it must not
// cut that call short.
TEST(CPControllerSession, AReachedPlanEndsThePvOptimisedChargingAndTheCycleStillWritesItsCurrent) {
    CPBench bench({.optimizationMode = 1});
    charging(bench);
    fill(*bench.controller->charging_session);
    LogCapture logs;
    bench.controller->_handle_controller_enabled(8);
    EXPECT_FALSE(bench.controller->enabled);
    EXPECT_EQ(bench.controller->charging_session->state(), ChargingState::SUCCESS);
    // The order shows the path: the full level is written first, then the charge point is switched
    // off, and the 8 A of the cycle still follow although charging has ended.
    EXPECT_EQ(bench.written(), (Written{{"batteryLevel", 100}, {"power", false}, {"maxChargingCurrent", 8}}));
    EXPECT_TRUE(logs.contains("Schedule finished. Disabling controller"));
}

// ----- whole cycles ------------------------------------------------------------------------------------------------

TEST(CPControllerSession, OneCarThroughWholeCyclesWithoutOptimisation) {
    // One row is one cycle on the same bench, so each row begins with the state the previous one
    // left.
    struct Row {
        const char *what;
        double step_s;
        Json cp_states; // changed on the hub before the cycle
        Written want;
        ChargingState state;
        bool enabled;
    };
    const auto R = ChargingState::RUNNING, I = ChargingState::INTERRUPTED, N = ChargingState::INITIALIZED,
               S = ChargingState::SUCCESS;
    // The bench does not turn writes into states, so a row sets the power that the previous row's
    // write asked for. The interrupted session is still seen in its own cycle and gives way to a
    // new one in the next. The wait begins when the car stops drawing, and 119.5 + 0.5 = 120 s
    // later it ends.
    const Row rows[] = {
        {"plugged in: started at full current", 0, Json::object(), POWER_ON, R, true},
        {"charging", 0.5, {{"power", true}, {"charging", true}}, {}, R, true},
        {"unplugged: interrupted, switched off", 0.5, {{"pluggedIn", false}, {"charging", false}}, POWER_OFF, I, false},
        {"a new session waits, the charge point readied at full current",
         0.5,
         {{"power", false}},
         {{"maxChargingCurrent", 16}, {"power", true}},
         N,
         false},
        {"readied: nothing more", 0.5, {{"power", true}}, {}, N, false},
        {"plugged in again: started", 10, {{"pluggedIn", true}}, POWER_ON, R, true},
        {"charging", 0.5, {{"charging", true}}, {}, R, true},
        {"the car stops drawing: the wait starts", 0.5, {{"charging", false}}, {}, R, true},
        {"119.5 s later: still waiting", 119.5, Json::object(), {}, R, true},
        {"120 s: full, SUCCESS, switched off", 0.5, Json::object(), POWER_OFF, S, false},
    };
    CPBench bench({.optimizationMode = 0});
    auto &controller = *bench.controller;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        bench.clock->advance(row.step_s);
        for (const auto &[name, value] : row.cp_states.items())
            bench.set("cp", name, value);
        // Clears what the state changes above may have recorded, so the row compares the writes of
        // its own cycle.
        bench.clear_calls();
        controller.set_inputs(controllers::CycleInputs{}); // as the EMS: a finished session is dropped first
        controller.update();
        EXPECT_EQ(bench.written(), row.want);
        // Stops the test if no session is held, since the next line reads through the pointer.
        // Even after the unplugged car a session must exist, because the cycle creates the next
        // one.
        ASSERT_TRUE(controller.charging_session);
        EXPECT_EQ(controller.charging_session->state(), row.state);
        EXPECT_EQ(controller.enabled, row.enabled);
    }
}

} // namespace cp_controller_session_test
} // namespace
