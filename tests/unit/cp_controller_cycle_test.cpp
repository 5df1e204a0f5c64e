// Charge point controller's control cycle: its early ends, the low-current rule, the pause reasons and the pause
// reconciliation, the phase-switch window (its guards and its timeline on the fake clock, through whole cycles) and
// the current set-point with its limits, dead band and rounding.
#include "quellis/charging.hpp"
#include "quellis/controllers/cp_controller.hpp"
#include "quellis/controllers/cycle_inputs.hpp"
#include "support/cp_bench.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace {
namespace cp_controller_cycle_test {

using namespace quellis;
using quellis::controllers::CPController;
using quellis::testing::CPBench;
using quellis::testing::log_lines;
using quellis::testing::LogCapture;

namespace {

// Lines and warnings are filtered by this logger name, so what other components log while a cycle
// runs does not enter a comparison.
const std::string LOG = "quellis.controllers.base_controller.CPController";
using Written = std::vector<std::pair<std::string, Json>>;

// Shaped like the states the bench sets for currents and phase counts. The value is a whole number
// here, so fractional amperes reach the controller only through surplus power or a direct call.
Json range(long long value, long long min, long long max) {
    return {{"value", value}, {"minValue", min}, {"maxValue", max}};
}

// The controller's lines (codes as "#<code> ") that contain `text`.
std::vector<std::string> lines_with(const LogCapture &logs, const std::string &text) {
    // Matches by substring, so it serves two uses: counting how often one whole line was logged,
    // and proving that a fragment such as "Car is unplugged" never appears.
    std::vector<std::string> out;
    for (const auto &line : log_lines(logs.records, LOG))
        if (line.find(text) != std::string::npos)
            out.push_back(line);
    return out;
}

// A week whose only charging window is on Thursdays (the benches' day).
std::string thursday_window(const std::string &start, const std::string &end) {
    // The six other days get a start equal to their end, 00:00 to 00:00, which leaves no time in
    // which charging could fall.
    Json week = Json::array();
    for (const char *day : {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"}) {
        const bool thursday = std::string(day) == "thursday";
        week.push_back(
            {{"day", day}, {"startTime", thursday ? start : "00:00"}, {"endTime", thursday ? end : "00:00"}});
    }
    // Dumped to text because the bench's chargingSchedule setting takes the week as a string.
    return week.dump();
}

// An enabled controller charging a running session, as after a start.
void charging(CPBench &bench) {
    // The session must be created before it can be started. Enabled is set by hand instead of by
    // running a cycle, so callers begin with a running session without the writes of a real start;
    // they still clear the recorded calls before measuring.
    auto &c = *bench.controller;
    c._create_charging_session();
    c.charging_session->start();
    c.enabled = true;
}

} // namespace

// ----- early ends --------------------------------------------------------------------------------------------------

TEST(CPControllerCycle, EarlyEndsLogEveryCycleAndWriteNothing) {
    // Each row makes the cycle stop at a different point. Two cycles are run to tell a line that
    // is repeated each time from one that is logged once, and to show that neither cycle writes to
    // the charge point or changes the session.
    struct Case {
        const char *what;
        std::function<void(CPBench &)> setup;
        std::string last_line; // the cycle's last line; empty: not checked
        int logged;            // how often the two cycles log it
        bool session_kept;     // the session held before the cycles is still held, untouched
    };
    // Two rows keep a session and unplug the car as well. They show that missing demand and a
    // successful session both end the cycle before the unplugging is looked at; otherwise the
    // unplugged line would be logged.
    const Case cases[] = {
        {"no car", [](CPBench &b) { b.cp->assigned_car = nullptr; }, "#100 Wallbox has no car assigned.", 2, false},
        {"no schedule", [](CPBench &b) { b.controller->schedule.reset(); }, "#43 Controller has no schedule.", 2,
         false},
        {"a schedule without context", [](CPBench &b) { b.controller->schedule->context.reset(); },
         "#92 Schedule context is None.", 2, false},
        {"no demand", [](CPBench &b) { b.give_schedule(0); }, "No energy demand scheduled for EV.", 2, false},
        {"no demand, an earlier session still held",
         [](CPBench &b) {
             charging(b);
             b.set("cp", "pluggedIn", false);
             b.give_schedule(0);
         },
         "No energy demand scheduled for EV.", 2, true},
        // Said once while the car's record stays as it is.
        {"no session can open (a car without capacity)", [](CPBench &b) { b.set("car", "capacity", 0); },
         "#93 Charging session is None after handling scheduled energy demand.", 1, false},
        {"a successful session: not even the unplugged car is handled",
         [](CPBench &b) {
             // The session is started first and then forced to SUCCESS, so the controller is still
             // enabled when the cycles begin and the later check on enabled has something to lose.
             charging(b);
             b.controller->charging_session->set_state(ChargingState::SUCCESS);
             b.set("cp", "pluggedIn", false);
         },
         "", 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench({.optimizationMode = 2100, .durationMinAfterTurnOn = 120});
        c.setup(bench);
        // Taken after the setup, as the reference for the comparisons below. Holding the session
        // here also keeps it readable if the controller should let go of its own.
        const auto session = bench.controller->charging_session;
        const bool enabled = bench.controller->enabled;
        // INACTIVE only fills the gap when there is no session; the state is compared solely in
        // rows that keep one.
        const ChargingState state = session ? session->state() : ChargingState::INACTIVE;
        // Drops whatever the setup caused, so that the empty result expected below speaks for the
        // two cycles alone.
        bench.clear_calls();
        LogCapture logs;
        std::vector<std::string> first_cycle;
        // The log is copied after the first cycle because the last line of that cycle is checked
        // separately. A line that is logged once would no longer be the latest after the second
        // cycle, while the total count needs both.
        for (int cycle = 0; cycle < 2; ++cycle) {
            bench.controller->update();
            bench.clock->advance(0.5);
            if (cycle == 0)
                first_cycle = log_lines(logs.records, LOG);
        }
        EXPECT_EQ(bench.written(), Written{});
        EXPECT_EQ(bench.controller->duration_min_after_turn_on, 120) << "the configuration is taken first";
        if (!c.last_line.empty()) {
            // back() on an empty vector is undefined, so the test has to stop here if the first
            // cycle logged nothing.
            ASSERT_FALSE(first_cycle.empty());
            EXPECT_EQ(first_cycle.back(), c.last_line);
            EXPECT_EQ(lines_with(logs, c.last_line).size(), static_cast<std::size_t>(c.logged));
        }
        EXPECT_TRUE(lines_with(logs, "Car is unplugged").empty());
        EXPECT_EQ(bench.controller->enabled, enabled);
        // Rows that keep no session began without one, so null here means that neither cycle
        // opened one.
        EXPECT_EQ(bench.controller->charging_session, c.session_kept ? session : nullptr);
        if (c.session_kept) {
            EXPECT_EQ(session->state(), state);
        }
    }
}

// A single update() has to create the session, start it, enable the controller and switch the
// power on. The battery lacks 60 % of 60 kWh, which is 36 kWh, so the 40 kWh expected for the
// session is more than what the battery itself gains.
TEST(CPControllerCycle, ADemandOpensASessionAndTheRestOfTheCycleRunsAtOnce) {
    CPBench bench({.optimizationMode = 1}); // the schedule's 32 A, limited to the charge point's 16
    bench.give_schedule(2.5);
    bench.controller->update();
    ASSERT_TRUE(bench.controller->charging_session);
    // As charging starts the session aims at the configuration's target in force (100 %, from the car's 40 % of
    // 60 kWh), whatever the schedule's demand of 2.5 kWh was reckoned for.
    EXPECT_NEAR(bench.controller->charging_session->req_energy, 40.0, 1e-9);
    EXPECT_EQ(bench.controller->charging_session->target_battery_level, 100);
    EXPECT_EQ(bench.controller->charging_session->state(), ChargingState::RUNNING);
    EXPECT_TRUE(bench.controller->enabled);
    // The power-on is the only write: the current, once limited to 16 A, needs no command of its
    // own here.
    EXPECT_EQ(bench.written(), (Written{{"power", true}}));
}

// ----- low current and pauses --------------------------------------------------------------------------------------

TEST(CPControllerCycle, LowCurrentBecomesTheMinimumOrZero) {
    // A current below the 6 A minimum can end in two ways. It becomes 6 when the minimum-current
    // option is on or a surplus decision holds a phase count, and 0 otherwise, which leads to
    // pending. The function leaves the value alone while disabled, without a session, or from
    // exactly 6 A upwards.
    struct Case {
        const char *what;
        bool enabled, session;
        // The option is the first entry of opti_options, and the decision is the phase count
        // chosen from the surplus, with 0 for none. A nonzero decision lifts even 0.0 A to the
        // minimum, as the last row shows, so that charging stays at its phase count.
        int option, decision;
        double in, out;
        std::vector<std::string> logged;
    };
    // The mode name in this text comes from the optimizationMode of 2 given to the bench below.
    const std::string PREFIX = "Wallbox mode PV_EXCESS would go in pending not enough Power available";
    const Case cases[] = {
        {"disabled: unchanged", false, true, 1, 0, 4.0, 4.0, {}},
        {"no session",
         true,
         false,
         1,
         0,
         4.0,
         4.0,
         {"#42 Charging session is None while handling low computed current."}},
        {"exactly the minimum", true, true, 1, 0, 6.0, 6.0, {}},
        {"above it", true, true, 2, 0, 7.5, 7.5, {}},
        {"minimum-current option",
         true,
         true,
         0,
         0,
         4.0,
         6.0,
         {PREFIX + ", but min current option enabled. Returning minimum charge point current."}},
        {"charging from surplus on 1 phase",
         true,
         true,
         1,
         1,
         4.0,
         6.0,
         {PREFIX + ", but currently at 1 phases. Returning minimum charge point current to stay at current phase "
                   "count."}},
        {"not charging from surplus", true, true, 1, 0, 4.0, 0.0, {PREFIX + ". Returning 0 to enter pending mode."}},
        {"option 2, 3 phases, nothing asked",
         true,
         true,
         2,
         3,
         0.0,
         6.0,
         {PREFIX + ", but currently at 3 phases. Returning minimum charge point current to stay at current phase "
                   "count."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench({.optimizationMode = 2});
        auto &controller = *bench.controller;
        if (c.session)
            controller._create_charging_session();
        controller.enabled = c.enabled;
        // Set directly, and no update() follows, so the function sees exactly the option and the
        // decision of the row.
        controller.opti_options = {c.option, 0, 0};
        controller.surplus_desired_phase_count = c.decision;
        LogCapture logs;
        EXPECT_EQ(controller._handle_low_computed_current(c.in), c.out);
        EXPECT_EQ(log_lines(logs.records, LOG), c.logged);
    }
}

// The first row holds no reason to pause. The rows after it build up one reason at a time and then
// take away one of its conditions, so a row that breaks points at a single condition of a single
// reason.
TEST(CPControllerCycle, EachPauseReasonHoldsOnItsOwn) {
    struct Case {
        const char *what;
        EvChargingMode mode;
        // The first entry of opti_options. 0 is the minimum-current option, which rules out
        // insufficient power because the current is then raised instead of dropped.
        int option;
        bool enabled;
        int decision;          // surplus_desired_phase_count
        bool window;           // a phase-switch window runs
        bool plugged_in;       // the charge point's pluggedIn state
        double req_energy;     // the schedule context's demand
        bool in_charge_window; // SCHEDULED: now lies in today's window
        bool target_reached;
        // The wanted current in amperes. 5e-7 counts as zero and 0.01 does not, so the
        // controller's tolerance for zero lies between them. 4 is below the 6 A minimum, and 6
        // itself is already enough.
        double curr;
        bool paused;
    };
    using M = EvChargingMode;
    // Defaults that hold no reason: an enabled PV_EXCESS controller charging from surplus at 10 A.
    const Case cases[] = {
        {"no reason", M::PV_EXCESS, 1, true, 1, false, true, 1, true, false, 10, false},
        // insufficient_power
        {"insufficient power", M::PV_EXCESS, 1, true, 0, false, true, 1, true, false, 4, true},
        {"insufficient power: not with the minimum-current option", M::PV_EXCESS, 0, true, 0, false, true, 1, true,
         false, 4, false},
        {"insufficient power: not while charging from surplus", M::PV_EXCESS, 1, true, 1, false, true, 1, true, false,
         4, false},
        {"insufficient power: not at the minimum", M::PV_EXCESS, 1, true, 0, false, true, 1, true, false, 6, false},
        // waiting_to_start
        {"waiting to start", M::PV_EXCESS, 1, false, 0, false, true, 1, true, false, 0.0, true},
        {"waiting to start: 0.0000005 A counts as none", M::PV_EXCESS, 1, false, 0, false, true, 1, true, false, 5e-7,
         true},
        {"waiting to start: not at 0.01 A", M::PV_EXCESS, 1, false, 0, false, true, 1, true, false, 0.01, false},
        {"waiting to start: not unplugged", M::PV_EXCESS, 1, false, 0, false, false, 1, true, false, 0.0, false},
        {"waiting to start: not without demand", M::PV_EXCESS, 1, false, 0, false, true, 0, true, false, 0.0, false},
        // phase_switching
        {"phase switching", M::PV_EXCESS, 1, true, 1, true, true, 1, true, false, 10, true},
        {"phase switching: not while disabled", M::PV_EXCESS, 1, false, 1, true, true, 1, true, false, 10, false},
        // outside_schedule_window
        {"outside the weekly window, enabled", M::SCHEDULED, 0, true, 0, false, true, 1, false, false, 16, true},
        {"outside the weekly window, disabled", M::SCHEDULED, 0, false, 0, false, true, 1, false, false, 16, true},
        {"inside the weekly window", M::SCHEDULED, 0, true, 0, false, true, 1, true, false, 16, false},
        // pv_schedule_end_pause
        {"PV schedule end", M::SIMPLE_PV_EXCESS, 2, true, 1, false, true, 1, true, false, 0.0, true},
        {"PV schedule end: 0.0000005 A counts as none", M::DYN_PRICING, 2, true, 1, false, true, 1, true, false, 5e-7,
         true},
        {"PV schedule end: not with the target reached", M::SIMPLE_PV_EXCESS, 2, true, 1, false, true, 1, true, true,
         0.0, false},
        {"PV schedule end: not with option 1", M::PV_EXCESS, 1, true, 1, false, true, 1, true, false, 0.0, false},
        {"PV schedule end: not without PV surplus charging", M::NO_OPTIMIZATION, 2, true, 1, false, true, 1, true,
         false, 0.0, false},
        {"PV schedule end: not in PV_OPTIMIZED", M::PV_OPTIMIZED, 2, true, 1, false, true, 1, true, false, 0.0, false},
    };
    // The bench's time lies inside the afternoon window and after the morning one, so exchanging
    // the two strings is all it takes to move now in or out of the window.
    const std::string thursday_afternoon = thursday_window("13:00", "14:00");
    const std::string thursday_morning = thursday_window("08:00", "09:00");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench({.chargingSchedule = c.in_charge_window ? thursday_afternoon : thursday_morning});
        auto &controller = *bench.controller;
        bench.give_schedule(c.req_energy);
        controller._create_charging_session();
        bench.give_schedule(c.req_energy);
        // Mode, option and decision are put straight into the controller and _should_be_paused is
        // called without a cycle, so the row's combination is judged as it stands, even where a
        // cycle would not have produced it.
        controller.opti_mode = static_cast<int>(c.mode);
        controller.opti_options = {c.option, 0, 0};
        controller.enabled = c.enabled;
        controller.surplus_desired_phase_count = c.decision;
        controller.started_phase_switching_hysteresis = c.window;
        // Changed only once the session exists, so the unplugged row still has a session and
        // cannot pass merely because there is none.
        bench.set("cp", "pluggedIn", c.plugged_in);
        // 60 kWh is the car's whole capacity. A session that starts from a full battery has
        // reached its target without any charging being simulated.
        if (c.target_reached)
            controller.charging_session->initial_battery_energy = 60;
        EXPECT_EQ(controller._should_be_paused(c.curr), c.paused);
    }
    // 0 A is the value at which several of the reasons above hold, so false here can only come
    // from the missing session.
    CPBench bench;
    EXPECT_FALSE(bench.controller->_should_be_paused(0.0)) << "no session";
}

TEST(CPControllerCycle, ThePauseFollowsTheDecisionAtMostOnceACycle) {
    // The four rows are the combinations of paused or not and should pause or not. Only the two in
    // which they differ change the state and log a line; when they agree nothing may happen, or
    // every cycle would log again.
    struct Case {
        const char *what;
        bool paused_before;
        bool should_pause;
        // The session is never started here, so an unpaused one reads INITIALIZED. Resuming
        // nevertheless leads to RUNNING and not back to INITIALIZED.
        ChargingState before, after; // as state() reads
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"pause", false, true, ChargingState::INITIALIZED, ChargingState::PENDING, {"Pausing charging session."}},
        {"stays paused", true, true, ChargingState::PENDING, ChargingState::PENDING, {}},
        {"resume", true, false, ChargingState::PENDING, ChargingState::RUNNING, {"Resuming charging session."}},
        {"stays running", false, false, ChargingState::INITIALIZED, ChargingState::INITIALIZED, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench({.optimizationMode = 2100}); // disabled, plugged in, demand: 0 A waits to start
        auto &controller = *bench.controller;
        controller._create_charging_session();
        if (c.paused_before)
            controller.charging_session->pause();
        // Confirms the starting point, since a wrong state here would make the comparison after
        // the call meaningless.
        ASSERT_EQ(controller.charging_session->state(), c.before);
        LogCapture logs;
        // On this disabled, plugged-in bench with demand, 0 A meets the waiting-to-start reason
        // and 10 A meets none, so the current alone selects the decision.
        controller._reconcile_pause_state(c.should_pause ? 0.0 : 10.0);
        EXPECT_EQ(controller.charging_session->state(), c.after);
        EXPECT_EQ(log_lines(logs.records, LOG), c.logged);
    }

    // A finished session is left alone without deciding: the weekly window (not configured) is not even read.
    CPBench bench({.optimizationMode = 5});
    // Mode 5 decides by the weekly window, and none is configured here. The empty log shows that
    // the finished state is tested before the window is consulted.
    bench.controller->_create_charging_session();
    bench.controller->charging_session->set_state(ChargingState::INTERRUPTED);
    LogCapture logs;
    bench.controller->_reconcile_pause_state(0.0);
    EXPECT_EQ(bench.controller->charging_session->state(), ChargingState::INTERRUPTED);
    EXPECT_EQ(log_lines(logs.records, LOG), std::vector<std::string>{});
    // The same call must also cope with no session at all. The log capture is still the one from
    // above, so the empty list covers both calls.
    bench.controller->charging_session.reset();
    bench.controller->_reconcile_pause_state(0.0);
    EXPECT_EQ(log_lines(logs.records, LOG), std::vector<std::string>{});
}

// ----- phase-switch window -----------------------------------------------------------------------------------------

TEST(CPControllerCycle, ThePhaseHandlerOpensAWindowOnlyWhenItMay) {
    // The handler's guards in turn. Disabling closes a running window, while a missing interface
    // or a fixed phase count returns before the window is touched, which is why the flag stays set
    // in those rows.
    struct Case {
        const char *what;
        bool enabled;
        int decision;
        bool phaseswitching;
        // 0 leaves the choice of phases to the controller; 1 and 3 fix it, and then no surplus
        // decision may open a window.
        int phase_mode; // desiredPhaseCount of the configuration
        bool session;
        bool window_before;
        // The current handed back: the 8 A passed in goes through unchanged, except when a window
        // opens, where 0 makes the session pause.
        double want_curr;
        bool window_after;
        std::vector<std::string> logged;
    };
    const std::string NO_SURPLUS = "No surplus-based phase switching: surplus_desired_phase_count is 0.";
    // The charge point runs on 3 phases.
    const Case cases[] = {
        {"disabled: a running window is closed", false, 1, true, 0, true, true, 8, false, {}},
        {"no surplus decision", true, 0, true, 0, true, true, 8, false, {NO_SURPLUS}},
        {"no phase switching interface: the flag stays", true, 1, false, 0, true, true, 8, true, {}},
        {"a fixed phase count: the flag stays", true, 1, true, 3, true, true, 8, true, {}},
        {"a fixed phase count, no window: none opens", true, 1, true, 1, true, false, 8, false, {}},
        {"counts differ but no session: no window", true, 1, true, 0, false, false, 8, false, {}},
        {"counts agree: no window", true, 3, true, 0, true, false, 8, false, {}},
        {"counts differ: a window opens",
         true,
         1,
         true,
         0,
         true,
         false,
         0.0,
         true,
         {"Adjusting phase count from 3 to 1 based on surplus power."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The second argument lists the interfaces the charge point offers. Without
        // "phaseswitching" the controller has no way to change the count, whatever was decided.
        CPBench bench({.optimizationMode = 2100, .desiredPhaseCount = c.phase_mode, .switchDelayPhase = 60},
                      c.phaseswitching ? std::vector<std::string>{"evcharger", "phaseswitching"}
                                       : std::vector<std::string>{"evcharger"});
        auto &controller = *bench.controller;
        if (c.session)
            controller._create_charging_session();
        controller.enabled = c.enabled;
        controller.surplus_desired_phase_count = c.decision;
        controller.started_phase_switching_hysteresis = c.window_before;
        // With a 60 s delay, a window judged by this start would be over already. The row that
        // opens one therefore needs a fresh start time for its window to last.
        controller.phase_switching_hysteresis_start = -1000; // long over, were it running
        LogCapture logs;
        EXPECT_EQ(controller._handle_phase_switching(8, 5000), c.want_curr);
        EXPECT_EQ(controller.started_phase_switching_hysteresis, c.window_after);
        EXPECT_EQ(log_lines(logs.records, LOG), c.logged);
        // Opening a window sends nothing to the charge point; the new count follows later, near
        // the window's end.
        EXPECT_EQ(bench.written(), Written{});
    }
}

namespace {

// A PV_EXCESS controller (option 1, automatic phases, a 60 s window) on a charge point that switches phases,
// charging at 10 A on 3 phases from a surplus decision that has just gone to 1 phase with 2300 W (10 A on 1 phase).
struct WindowBench : CPBench {
    // The charge point is given 3 phases, 10 A, power on and charging before the controller gets
    // its running session, so both sides agree when the first cycle starts. The one thing left to
    // act on is the decision for 1 phase. The calls are cleared last, after all of this.
    explicit WindowBench(int window_s = 60)
        : CPBench({.optimizationMode = 2100, .desiredPhaseCount = 0, .switchDelayPhase = window_s},
                  {"evcharger", "phaseswitching"}) {
        set("cp", "desiredPhaseCount", range(3, 1, 3));
        set("cp", "maxChargingCurrent", range(10, 6, 16));
        set("cp", "power", true);
        set("cp", "charging", true);
        charging(*this);
        controller->surplus_desired_phase_count = 1;
        controller->power_device_surplus = 2300;
        clear_calls();
    }
    // One cycle; the charge point takes the current written (its phases the test sets). Answers what was written.
    Written cycle() {
        // Cleared before each update, so the answer holds this cycle's writes and not those of
        // earlier ones.
        clear_calls();
        controller->update();
        const Written sent = written();
        // Without this echo the charge point would go on showing its old current, and the next
        // cycle would send the same value again. Phase counts are not echoed, so a test can play a
        // charge point that ignores them.
        for (const auto &[name, value] : sent)
            if (name == "maxChargingCurrent")
                set("cp", "maxChargingCurrent", range(value.get<long long>(), 6, 16));
        return sent;
    }
};

} // namespace

TEST(CPControllerCycle, APhaseSwitchWindowPausesChargingForItsLength) {
    struct Tick {
        // Counted from the opening and not from the previous tick, so the loop below advances the
        // clock by the difference.
        double at;                        // seconds after the window opened
        // Empty leaves the earlier report in force; it does not mean that the charge point reports
        // nothing.
        std::optional<long long> reports; // phases the charge point reports from this cycle on
        Written want;
        ChargingState state;
    };
    const Written SEND_1 = {{"desiredPhaseCount", 1}};
    // The pause asks for 0 A, yet what reaches the charge point is its 6 A minimum. Once it shows
    // 6, the following cycles have nothing to write.
    const Written HOLD_6 = {{"maxChargingCurrent", 6}};      // the minimum while the phases switch
    const Written CURRENT_10 = {{"maxChargingCurrent", 10}}; // the surplus's current on 1 phase
    struct Case {
        const char *what;
        std::vector<Tick> ticks;
    };
    const auto P = ChargingState::PENDING, R = ChargingState::RUNNING;
    // The 60 s window sends the count in its last quarter, from t+45, and repeats it each cycle as
    // long as the report differs. At t+60 it still holds; at t+60.5 it is over and 2300 W give 10
    // A. In the first case the counts still differ, so t+61 opens a second window, which sends at
    // 61 + 45 = 106. In the second case the report matches from t+50, which stops the sending but
    // does not shorten the pause.
    const Case cases[] = {
        {"the charge point stays at 3 phases: the count is sent from t+45, the window reopens after t+60",
         {{0, std::nullopt, HOLD_6, P},
          {5, {}, {}, P},
          {44.5, {}, {}, P},
          {45, {}, SEND_1, P},
          {52, {}, SEND_1, P},
          {60, {}, SEND_1, P},
          {60.5, {}, CURRENT_10, R},
          {61, {}, HOLD_6, P},
          {106, {}, SEND_1, P}}},
        {"the charge point takes 1 phase from t+50: nothing more is sent, held until t+60",
         {{0, std::nullopt, HOLD_6, P},
          {45, {}, SEND_1, P},
          {50, 1, {}, P},
          {60, {}, {}, P},
          {60.5, {}, CURRENT_10, R},
          {61, {}, {}, R}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WindowBench bench;
        LogCapture logs;
        double t = 0;
        for (const auto &tick : c.ticks) {
            SCOPED_TRACE(tick.at);
            bench.clock->advance(tick.at - t);
            t = tick.at;
            if (tick.reports) {
                bench.set("cp", "desiredPhaseCount", range(*tick.reports, 1, 3));
                bench.set("cp", "phaseCount", range(*tick.reports, 1, 3));
            }
            EXPECT_EQ(bench.cycle(), tick.want);
            EXPECT_TRUE(bench.controller->enabled) << "the window does not end the session";
            EXPECT_EQ(bench.controller->charging_session->state(), tick.state);
        }
        // Code 46 warns of a current that is too small. The 6 A of the pause must therefore be
        // chosen as such and not result from 0 A being raised by the clamp.
        EXPECT_FALSE(logs.has_code(46)) << "the window's 0 A is not written";
        EXPECT_FALSE(logs.has_code(44));
        // 60 s of window less the 45 s that have passed leave the 15 s in this line.
        EXPECT_FALSE(lines_with(logs, "Time to switch phases: 15.0 s.").empty()) << "at t+45";
    }
}

// The same switch from 3 phases to 1 without a window, and with one that had no cycle in its last quarter; the
// charge point takes the count it is sent. A charge point that reports no phases in use and was told none (it has no
// desiredPhaseCount) is not on another count; and a current from the price wants every phase, whatever the surplus
// decision says.
TEST(CPControllerCycle, ThePhaseCountGoesOutWithTheDecisionOrByTheEndOfItsWindow) {
    // The ticks run from the moment of the decision, since a window length of 0 opens no window to
    // count from.
    struct Tick {
        double at; // seconds after the decision
        Written want;
        ChargingState state;
    };
    struct Case {
        const char *what;
        int window_s;
        std::function<void(WindowBench &)> setup;
        std::vector<Tick> ticks;
    };
    const auto P = ChargingState::PENDING, R = ChargingState::RUNNING;
    // The count comes before the current. Both go out in one cycle when a pause had lowered the
    // charge point to 6 A and the window has ended.
    const Written SWITCH_NOW = {{"desiredPhaseCount", 1}, {"maxChargingCurrent", 10}};
    // With a 1 s window the last quarter starts at 0.75 s, but no cycle falls between that and the
    // end. The cycle at 1.5 s must still send the count along with the current, or the switch
    // would be lost. In the price row 3 phases and 16 A go out although the surplus decision stays
    // at 1.
    const Case cases[] = {
        {"no window: sent with the decision, the current (10 A already) passes",
         0,
         {},
         {{0, {{"desiredPhaseCount", 1}}, R}, {0.5, {}, R}}},
        {"a window of 1 s, the next cycle late: sent as it ends",
         1,
         {},
         {{0, {{"maxChargingCurrent", 6}}, P}, {1.5, SWITCH_NOW, R}, {2, {}, R}}},
        {"no phases in use and no count told: no switch",
         0,
         [](WindowBench &b) {
             b.things.remove_state("cp", "desiredPhaseCount");
             b.set("cp", "phaseCount", range(0, 1, 3));
             b.set("cp", "charging", false);
         },
         {{0, {}, R}, {0.5, {}, R}}},
        {"a current from the price: every phase",
         0,
         [](WindowBench &b) {
             b.set_mode(4100);
             b.low_price();
             b.set("cp", "desiredPhaseCount", range(1, 1, 3));
             b.set("cp", "phaseCount", range(1, 1, 3));
         },
         {{0, {{"desiredPhaseCount", 3}, {"maxChargingCurrent", 16}}, R}, {0.5, {}, R}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WindowBench bench(c.window_s);
        // Rows with an empty setup hold no function, and calling an empty std::function throws.
        if (c.setup)
            c.setup(bench);
        LogCapture logs;
        double t = 0;
        for (const auto &tick : c.ticks) {
            SCOPED_TRACE(tick.at);
            bench.clock->advance(tick.at - t);
            t = tick.at;
            const Written sent = bench.cycle();
            EXPECT_EQ(sent, tick.want);
            // The charge point takes up the new count only after the cycle, and only as its
            // desired count. phaseCount keeps its old value, yet the next cycle sends nothing, so
            // the desired count is what decides whether to send again.
            for (const auto &[name, value] : sent)
                if (name == "desiredPhaseCount")
                    bench.set("cp", "desiredPhaseCount", range(value.get<long long>(), 1, 3));
            EXPECT_EQ(bench.controller->charging_session->state(), tick.state);
        }
        EXPECT_FALSE(logs.has_code(46));
    }
}

TEST(CPControllerCycle, APhaseSwitchWindowRunsOnMonotonicTimeThroughClockSteps) {
    struct Case {
        const char *what;
        double step_s; // the wall clock set forward (or back) at t+10
    };
    // By the wall clock the window would look 3610 s old after the step forward and so be over;
    // after the step back its age would be negative and the send point would be an hour late. The
    // row without a step gives the plain course to compare with.
    for (const Case &c : {Case{"an hour forward", 3600}, Case{"an hour back", -3600}, Case{"no step", 0}}) {
        SCOPED_TRACE(c.what);
        WindowBench bench;
        bench.cycle(); // opens the window at t
        // advance() lets time pass, while set_now() below only moves the wall clock. Just these 10
        // s may count towards the window.
        bench.clock->advance(10);
        bench.clock->set_now(bench.clock->now() + c.step_s);
        EXPECT_EQ(bench.cycle(), Written{}) << "neither over nor at the send point";
        EXPECT_TRUE(bench.controller->started_phase_switching_hysteresis);
        // 10 s and 35 s make t+45, where the last quarter begins. In all three rows the count has
        // to go out in this cycle.
        bench.clock->advance(35);
        EXPECT_EQ(bench.cycle(), (Written{{"desiredPhaseCount", 1}})) << "t+45";
        // This brings the time to t+60.5, just past the end. The charge point still reports 3
        // phases, so one more cycle would open a new window; the flag has to be read after exactly
        // one.
        bench.clock->advance(15.5);
        bench.cycle();
        EXPECT_FALSE(bench.controller->started_phase_switching_hysteresis) << "over after t+60";
    }
}

// ----- current set-point -------------------------------------------------------------------------------------------

TEST(CPControllerCycle, TheCurrentIsClampedMinimumFirstAndWrittenOutsideTheDeadBandRoundedHalfToEven) {
    struct Case {
        const char *what;
        // The charge point's minimum is fixed at 6 A in every row. The car's minimum counts when
        // it is higher, as in the row with 8, where 4 A is raised to 8 and not to 6.
        long long cp_max, car_min, set_now;
        // The limit is spread over 3 phases at 230 V, 690 W for each ampere, and cut to whole
        // amperes: 4200 W give 6 A and 1380 W give 2 A.
        std::optional<double> lpc_w;
        double value;
        Written want;
        std::vector<std::string> warned;
    };
    const auto current = [](int a) { return Written{{"maxChargingCurrent", a}}; };
    // The dead band compares the value before rounding: 16.98 would round to 17 but is only 0.98 A
    // away from 16, so nothing is sent, whereas 17.0 is a full ampere away. Because the maximum is
    // applied after the minimum, a grid limit beats both minimums. 6.6 A under a limit of 6 is cut
    // to 6 before rounding could make it 7.
    const Case cases[] = {
        {"inside the dead band", 32, 6, 16, {}, 16.5, {}, {}},
        {"just inside it", 32, 6, 16, {}, 16.98, {}, {}},
        {"one ampere up", 32, 6, 16, {}, 17.0, current(17), {}},
        {"14.6 goes to 15", 32, 6, 16, {}, 14.6, current(15), {}},
        {"6.5 goes to the even 6", 32, 6, 8, {}, 6.5, current(6), {}},
        {"7.5 goes to the even 8", 32, 6, 16, {}, 7.5, current(8), {}},
        {"0 is raised to the minimum",
         16,
         6,
         16,
         {},
         0.0,
         current(6),
         {"#46 0.0 A is too small. Using minimum value 6"}},
        {"above the maximum, already there", 16, 6, 16, {}, 20, {}, {"#47 20.0 A is too high. Using maximum value 16"}},
        {"minimum above the maximum: the maximum wins, both warned",
         16,
         8,
         16,
         4200.0,
         4,
         current(6),
         {"#46 4.0 A is too small. Using minimum value 8", "#47 8.0 A is too high. Using maximum value 6"}},
        {"a 1380 W limit leaves 2 A, below what the charge point takes: nothing written",
         16,
         6,
         16,
         1380.0,
         0.0,
         {},
         {"#46 0.0 A is too small. Using minimum value 6", "#47 6.0 A is too high. Using maximum value 2"}},
        {"a 4600 W limit allows 6 A on 3 phases, never 7",
         16,
         6,
         16,
         4600.0,
         6.6,
         current(6),
         {"#47 6.6 A is too high. Using maximum value 6"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPBench bench;
        bench.set("cp", "maxChargingCurrent", range(c.set_now, 6, c.cp_max));
        bench.set("car", "minChargingCurrent", range(c.car_min, 6, 16));
        bench.controller->lpc_charging_power_limit_w = c.lpc_w;
        bench.clear_calls();
        LogCapture logs;
        // Called directly and not through update(), so neither the low-current rule nor the pause
        // alters the value before it is clamped.
        bench.controller->exec_set_curr_action(c.value);
        EXPECT_EQ(bench.written(), c.want);
        // Only warnings and above are compared, each with its code in front; a record without a
        // code would show as #0.
        std::vector<std::string> warned;
        for (const auto &r : logs.records)
            if (r.name == LOG && r.level >= Level::WARNING)
                warned.push_back("#" + std::to_string(r.code.value_or(0)) + " " + r.message);
        EXPECT_EQ(warned, c.warned);
    }
}

// A current from the surplus moves with a hysteresis of one step: up only once the wanted current is an ampere and
// the margin above the one set, down as soon as it is below it, each time to the whole amperes wanted; a grid
// operator's limit lowers it whatever the hysteresis says. Through whole cycles, the charge point at 10 A on 1 phase.
TEST(CPControllerCycle, ASurplusCurrentMovesWithAHysteresisOfOneStep) {
    // The charge point shows 10 A in every row, and the expected write is what one whole cycle
    // makes of the wanted current.
    struct Case {
        const char *what;
        double wanted_a;
        std::optional<double> lpc_w;
        Written want;
    };
    const auto current = [](int a) { return Written{{"maxChargingCurrent", a}}; };
    // The step up happens at 11.25 and not at 11.24, which puts the margin at 0.25 A. Values are
    // cut to whole amperes and not rounded, so 12.9 gives 12. 9.99 gives 9, a full ampere below
    // 10, so the dead band does not hold it back. The limit of 1840 W over 230 V is 8 A, and it
    // lowers the current although 10.5 alone would have left it at 10.
    const Case cases[] = {
        {"as set: stays", 10.0, {}, {}},
        {"a little more: stays", 10.9, {}, {}},
        {"an ampere more, short of the margin: stays", 11.24, {}, {}},
        {"an ampere and the margin more: up", 11.25, {}, current(11)},
        {"more: to the whole amperes wanted", 12.9, {}, current(12)},
        {"a little less: down at once", 9.99, {}, current(9)},
        {"less: to the whole amperes wanted", 7.5, {}, current(7)},
        {"a limit of 8 A (on the one phase it charges on): down", 10.5, 1840.0, current(8)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The phase count is fixed at 1, so no phase-switch window can open and pause the charging
        // that is measured here.
        CPBench bench({.optimizationMode = 2100, .desiredPhaseCount = 1});
        bench.set("cp", "maxChargingCurrent", range(10, 6, 16));
        bench.set("cp", "phaseCount", range(1, 1, 3));
        bench.set("cp", "power", true);
        bench.set("cp", "charging", true);
        charging(bench);
        auto &controller = *bench.controller;
        controller.surplus_desired_phase_count = 1;
        // Watts for one phase at 230 V: 11.25 A become 2587.5 W, which the cycle turns back into
        // amperes on the single phase.
        controller.power_device_surplus = c.wanted_a * 230.0;
        controller.lpc_charging_power_limit_w = c.lpc_w;
        bench.clear_calls();
        controller.update();
        EXPECT_EQ(bench.written(), c.want);
    }
}

TEST(CPControllerCycle, UnderAGridLimitNoCurrentAboveTheLimitIsEverWritten) {
    // 4140 W is exactly 6 A on 3 phases, the least the charge point accepts. 4829 and 4830 W lie
    // on either side of 7 A, where rounding up would first break the limit.
    for (double lpc_w : {4140.0, 4200.0, 4829.0, 4830.0, 6000.0, 11040.0, 20000.0}) {
        // Cut down, never rounded: 4829 / 690 gives 6. From 11040 W upwards the charge point's own
        // 16 A is the lower bound of the two.
        const long long allowed = std::min(16LL, static_cast<long long>(lpc_w / 690));
        // Values around the halves are included because they are where rounding could lift a
        // current above the limit; 0 and 40 are raised and lowered by the clamp first.
        for (double value : {0.0, 5.9, 6.4, 6.5, 6.99, 7.5, 9.49, 15.5, 16.0, 40.0}) {
            SCOPED_TRACE(fmt::format("{} W, {} A", lpc_w, value));
            CPBench bench;
            bench.set("cp", "maxChargingCurrent", range(0, 6, 16)); // every value is outside the dead band
            bench.clear_calls();
            bench.controller->lpc_charging_power_limit_w = lpc_w;
            bench.controller->exec_set_curr_action(value);
            const auto sent = bench.written();
            // Every combination must lead to one write. Besides guarding the index below, this
            // keeps the test from passing because nothing was sent.
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_LE(sent[0].second.get<long long>(), allowed);
            EXPECT_GE(sent[0].second.get<long long>(), 6);
        }
    }
}

TEST(CPControllerCycle, AGridLimitBelowTheChargePointsMinimumStopsChargingUntilItRises) {
    // The rows are consecutive cycles of one bench, and each starts from the state the one before
    // it left, so they cannot be reordered or run alone.
    struct Row {
        const char *what;
        std::optional<double> lpc_w;
        Written want;
        ChargingState state;
        bool enabled;
        // The bench does not echo the written current here. This field stands for the charge point
        // confirming it, which is what the power-on waits for.
        std::optional<int> current_shown = std::nullopt; // the charge point shows this current as the cycle begins
    };
    const auto R = ChargingState::RUNNING, I = ChargingState::INTERRUPTED, P = ChargingState::PENDING,
               N = ChargingState::INITIALIZED;
    // At 2 A the session is interrupted and the power goes off, and its successor stays PENDING
    // without a single write. When the limit rises to 4200 W the cycle sends 6 A but holds back
    // the power, because the charge point may still be set to a higher current. Only when it shows
    // 6 A does the next cycle switch it on.
    const Row rows[] = {
        {"no limit: charging at full current", std::nullopt, {{"power", true}}, R, true},
        {"1380 W (2 A): charging ends, no current written", 1380.0, {{"power", false}}, I, false},
        {"still limited: the next session waits", 1380.0, {}, P, false},
        {"still limited", 1380.0, {}, P, false},
        {"4200 W (6 A): the current the limit allows first, not yet the power-on",
         4200.0,
         {{"maxChargingCurrent", 6}},
         N,
         false},
        {"the charge point shows 6 A: charging again", 4200.0, {{"power", true}}, R, true, 6},
    };
    CPBench bench({.optimizationMode = 0});
    auto &controller = *bench.controller;
    LogCapture logs;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        bench.clock->advance(0.5);
        bench.clear_calls();
        controller.set_inputs(controllers::CycleInputs{}); // as the EMS: a finished session is dropped first
        controller.lpc_charging_power_limit_w = row.lpc_w;
        if (row.current_shown)
            bench.set("cp", "maxChargingCurrent", *row.current_shown);
        controller.update();
        EXPECT_EQ(bench.written(), row.want);
        // Even the cycle that interrupts the session still holds it at its end; it is replaced in
        // the following one. The check also guards the two lines that read it.
        ASSERT_TRUE(controller.charging_session);
        EXPECT_EQ(controller.charging_session->state(), row.state);
        EXPECT_EQ(controller.enabled, row.enabled);
    }
    // Three cycles ran under the low limit, but the line appears once: it belongs to the change
    // and not to every limited cycle. The same holds for the line on charging again.
    EXPECT_EQ(lines_with(logs, "less than the charge point's minimum").size(), 1u);
    EXPECT_EQ(lines_with(logs, "The grid operator's limit allows charging again.").size(), 1u);

    // Nor is the charge point readied for the next car at a current it would refuse.
    bench.set("cp", "pluggedIn", false);
    bench.set("cp", "power", false);
    // Brings the controller back to disabled after the last row had it charging. The calls are
    // cleared afterwards, so a write made by disabling does not count against the handler.
    controller.disable(false);
    controller.lpc_charging_power_limit_w = 1380.0;
    bench.clear_calls();
    // Called directly to look at the unplugging alone. At 1380 W the allowed 2 A lie below the 6 A
    // minimum, so there is no current the charge point could be prepared with.
    controller._handle_car_unplugged();
    EXPECT_EQ(bench.written(), Written{});
}

} // namespace cp_controller_cycle_test
} // namespace
