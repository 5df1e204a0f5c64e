#pragma once
// A day of the simulated household, judged as its owner and the grid operator would judge it.
//
// With the daemon, the day runs through quellisd's own start-up sequence in process (connect, wait for the use
// cases, every device and controller, the main loop) against the simulated hub, with the simulated optimisation
// and PV forecast services on loopback and a clock that only moves while the daemon pauses, so 24 hours take
// minutes. Without it (the reference), the same household lives the same day with every appliance on its own
// default: the battery covers what it can by itself, the charge point charges a plugged-in car at full current,
// the heat pump stays at its normal level, the switches and the heating rod stay off.
//
//   DayRunOptions options;
//   options.scenario = "day_grid_limits";
//   options.from_h = 17.75;
//   options.hours = 1;
//   DayFigures day = run_household_day(options);
//
// A day scenario names its "date" (local midnight of that date is the start); its timed events (Household) bring
// the car home and switch the grid operator's limits.
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/json.hpp"

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quellis::sim {

// How long the grid operator's limits may be exceeded before it counts: the limit tier steps its limits once a cycle
// with a gentle PID controller, and a jump of the household's power (a car starting, the battery running empty)
// takes it up to about a minute to answer, the controllers' own steps included. Each stretch of time above an active
// limit counts only with what it lasts beyond this.
inline constexpr double LIMIT_SETTLING_S = 120.0;

// Time above one of the grid operator's limits.
struct LimitFigures {
    double active_s = 0; // the limit was in force
    double above_s = 0;  // above it, beyond the settling time of each stretch
    double worst_w = 0;  // the largest excess counted in above_s
    int stretches = 0;   // stretches above it, however short
    double peak_w = 0;   // the largest excess at any moment
    double raw_s = 0;    // above it, every second of every stretch: how fast the limit is met, not only whether
};

// A device switched or stepped up and back down within this many seconds while the consumption limit is in force is a
// pulse: the limit let it start into room that was not there. A heat pump's compressor and a charge point's contactor
// take each one as a start; no rule of the daemon's own moves them that fast.
inline constexpr double LIMIT_PULSE_S = 10.0;

// A run or a pause of a relay-switched load shorter than this is a short one: a contactor's few minutes.
inline constexpr double SHORT_RUN_S = 300.0;

// The heating rod's runs, from its external control (activateControlConsumer, the relay stage the daemon switches)
// switched on to switched off again as the hub holds it (a run still going at the end counts, but not as short).
struct RodFigures {
    int control_switchings = 0; // on and off each count
    int runs = 0;
    int short_runs = 0; // shorter than SHORT_RUN_S
    double shortest_run_s = 0;
    int short_pauses = 0; // between two runs, shorter than SHORT_RUN_S
    double shortest_pause_s = 0;
    double battery_kwh = 0; // what the battery discharged while the rod drew power
};

// One switchable load's relay.
struct RelayFigures {
    std::string key;  // the scenario's name for the thing
    std::string name; // the hub's
    int switchings = 0;
    double min_on_time_s = 0;  // durationMinAfterTurnOn of its configuration
    int early_switch_offs = 0; // switched off before its minimum on-time had passed
};

// The car and its charging, judged by what the car got: the mode "charge now" (0) promises a full car, the
// PV-optimised mode (1) the target level by the end time after the car came home. The car's level is its own level at
// its last plug-in (at the start, before one) and the energy it was given since (metered at the charge point × the
// car's charging efficiency), never the level the daemon wrote to the hub.
struct CarFigures {
    double energy_kwh = 0; // metered at the charge point
    std::optional<double> level_start_pct, level_end_pct;
    int mode = -1;           // the charging mode (first digit of the configuration's optimizationMode); -1: none
    double target_pct = 100; // PV-optimised charging: the configuration's targetPercentage
    std::string end_time;    // PV-optimised charging: the configuration's endTime, "HH:MM:SS"
    std::optional<double> plugged_in_at;   // epoch s, the last time the car was plugged in (the start, when it was)
    std::optional<double> goal_reached_at; // epoch s, when the car reached what its mode promises
    std::optional<double> deadline;        // PV-optimised: the end time after the car was plugged in
    // PV-optimised: the car's level at its deadline, when the run reached it (how far past its target it was charged).
    std::optional<double> level_at_deadline_pct;
    bool charging_at_end = false;
    // "yes" (the promise kept), "late" (kept after the deadline), "open" (not yet: the car still charges, or its
    // deadline lies beyond the run), "no" (not kept: the deadline passed, or the car stopped charging short of full),
    // "no car" (never plugged in), "-" (a mode without such a promise).
    std::string verdict = "-";
    // The state of the last charging-session record the daemon wrote to the hub (1 initialised, 2 running,
    // 3 success, 4 interrupted, 6 paused); none when it wrote none.
    std::optional<int> session_state;
    double max_current_a = 0;        // the highest charging current per phase the car drew
    double current_limit_a = 0;      // the charge point's highest settable current
    double min_current_a = 0;        // and its lowest
    int currents_outside_limits = 0; // charging currents written or drawn outside [min, max]
};

struct DayFigures {
    std::string scenario;
    std::string description;
    std::string date;
    bool with_daemon = true;
    double start = 0, end = 0; // epoch s

    double pv_kwh = 0, pv_curtailed_kwh = 0;
    double import_kwh = 0, export_kwh = 0;
    double self_consumption = 0; // PV used in the house or stored, over PV produced (0 without PV)
    LimitFigures lpc, lpp;
    // Pulses under the consumption limit (LIMIT_PULSE_S): an SG-Ready level raised and lowered again, the charge point
    // switched on and off again.
    int lpc_pulses = 0;
    std::vector<RelayFigures> relays;
    int sg_ready_changes = 0;
    // Boosts of the heat pump (SG-Ready level 3 or 4 from a lower one) that ended before its configuration's
    // durationMinAfterTurnOn had passed, the grid operator's limit cutting one included.
    int short_boosts = 0;
    double boost_min_on_time_s = 0;
    // Changes of the heating rod's set-point (powerSetpointConsumer) as the hub holds it.
    int rod_setpoint_changes = 0;
    RodFigures rod;
    // Writes the hub received from the daemon: a charge point's phase count (desiredPhaseCount) and charging current
    // (maxChargingCurrent) where the write changed the value the hub held, and every write of a feed-in limit
    // (powerLimitProducer or exportLimit, the PV inverters), of a consumption limit (powerLimitConsumer: the heat
    // pump's, the battery's) and of the car's level.
    int phase_switchings = 0;
    int current_changes = 0;
    int feed_in_limit_writes = 0;
    // Of the feed-in limit writes (an inverter's powerLimitProducer or exportLimit), those of a value that is no whole
    // number of watts.
    int feed_in_limits_not_whole = 0;
    int consumption_limit_writes = 0;
    // The charge point's power switched on or off, as the hub holds it (each counts).
    int cp_switchings = 0;
    double heat_pump_kwh = 0; // what the heat pumps drew
    // Writes of the car's battery level (batteryLevel), whatever they changed.
    int level_writes = 0;
    CarFigures car;
    double battery_cycles = 0;    // full-cycle equivalents: (charged + discharged) / 2 / capacity
    double battery_to_grid_s = 0; // a battery discharged (over 100 W) while the household fed in (over 100 W)

    long warnings = 0, errors = 0; // log records at WARNING, and at ERROR or above
    // "LEVEL message" -> how often, the first few dozen distinct ones.
    std::map<std::string, long> messages;
    long cycles = 0; // main-loop cycles (pauses of 0.5 s)
    int passes = 0;  // start-up passes that reached the main loop
    // What ended the run before its end: an error out of the daemon, the process ending, a hang; empty when none.
    std::string failure;
    double wall_s = 0;
};

struct DayRunOptions {
    std::string scenario; // a name in sim/scenarios or a path
    // A JSON merge patch applied to the scenario first: a slice can start where the day would be (the battery's
    // level, say) without living the hours before.
    Json scenario_patch = Json::object();
    double from_h = 0; // local hour of the scenario's date the run starts at
    double hours = 24;
    bool with_daemon = true;
    // The daemon's state directory (where $TMPDIR points as well during the run); empty: a private directory made
    // under $TMPDIR (else /tmp) and removed by the run.
    std::string work_dir;
    // The run ends with a failure after this much wall-clock time.
    double max_wall_s = 3600;
    // Called once per simulated hour with the household's time.
    std::function<void(double t)> progress;
    // Where the daemon's log records at log_echo_level and above are written as well (those at WARNING and above are
    // counted anyway). A level below WARNING slows the run down: every such record is then formatted.
    std::FILE *log_echo = nullptr;
    Level log_echo_level = Level::WARNING;
};

// Runs the day (or the slice of it) and measures it. Never throws for what the daemon does; a scenario that
// cannot be read or has no "date" throws ScenarioError.
DayFigures run_household_day(const DayRunOptions &options);

// Local midnight of the scenario's "date" ("YYYY-MM-DD"); ScenarioError without one.
double scenario_day_start(const Json &scenario);

// A new directory PREFIX-XXXXXX under scratch/ beside the running executable (the build folder), for a benchmark's
// daemon and what it writes: a benchmark writes nowhere else. The caller removes it.
std::string make_scratch_dir(const std::string &prefix);

} // namespace quellis::sim
