#pragma once
// Seeded random timelines of the grid operator's limits, lived by the whole daemon in process.
//
// A timeline is a base household (the night under a consumption limit with either kind of heat pump, or a sunny day
// with a production limit; an SG-Ready heat pump that draws more or less at its levels than its configured means, a
// car that charges on one phase or on three) and a sequence of events drawn from one table at random times: the car
// plugged in, out, paused and resumed; the limits switched on, off, raised, lowered and glitched, the value of the
// limit that is off glitching too; a device refusing one state's writes for some cycles; a dropped connection; a
// restart; the charge point switched by hand; the heat pump's heating demand or its draw at a level, clouds and sun,
// the battery full or empty. The seed alone makes the timeline, so a failing seed is replayed by running it again.
//
// The run goes through quellisd's start-up sequence and main loop against the simulated household on the stepping
// clock (a household hour takes seconds), and judges every cycle by the household's own truth, never by the daemon's
// internals:
//   - the controllable draw less the production the limit counts stays within the consumption limit in force, but for
//     the two cycles in which the limit tier reads an outside change and the device shows the one step that meets it
//     (an Allowance);
//   - no controllable device is lowered below what it draws while the count of what they all may draw (made here from
//     what the devices show) is within the set-point and no device of higher priority is starting;
//   - no controllable device is held below what it wants while the limit leaves room for its next step (the count
//     made here, as the daemon makes it, less what the devices above it want) for longer than the steps of one count
//     need (TIMELINE_STARVED_AFTER_CYCLES), but for its own rules (an SG-Ready heat pump's dwell at Off, a car the
//     limit stopped waiting, a level that drew more than the room a little while ago or since the limit kept the heat
//     pump below it); a car the household switched on by hand is not held below the current it was switched on at
//     once the limit no longer needs that (its current as the household left it is what it wants);
//   - the export stays within the feed-in limit in force the same way (after an outside change, or a write of the
//     daemon's that lowers a consumer, for the cycles the tier's steps need; while the inverter refuses its limit
//     writes, it is judged as though it produced no more than the limit last written to it), and the production limit
//     is never lifted while a feed-in limit is in force;
//   - no crash or hang, the charge point never switched on beyond the limit, its relay not flapping.
// With a slow hub (Timeline::slow_hub_max_s) each of the steps above may take as many cycles more as the hub takes to
// carry a write out.
//
//   TimelineResult r = run_timeline(make_timeline(17, TimelineFamily::Consumption));
//   if (!r.passed()) std::puts(r.report().c_str());
#include "quellis/platform/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quellis::sim {

// The full household at night under the grid operator's consumption limit: the battery, heat pump, heating rod and
// charge point are controllable local systems, the battery nearly empty and not covering the house by itself, the car
// plugged in, its charge point off at `left_at_a` and set to charge at once; no sun, and the scenario's base load at
// every hour, whenever the run starts.
struct LimitedNight {
    double lpc_w = 4200;
    // The limit is in force from the start.
    bool lpc_active = true;
    int left_at_a = 6;
    // A heat pump limited by its power (not SG-Ready) drawing 2500 W for the heating; else the SG-Ready one.
    bool power_limited_heat_pump = false;
    // The charge point reports 0 phases while the car draws nothing.
    bool no_phases_while_idle = false;
};
Json limited_night(const LimitedNight &night);

// Which events a timeline draws: the consumption limit's (on the night households), the feed-in limit's (on the
// sunny day), or both (the sunny day draws from both tables).
enum class TimelineFamily { Consumption, FeedIn, All };
// "lpc", "lpp", "all".
std::string family_name(TimelineFamily family);
std::optional<TimelineFamily> family_from_name(const std::string &name);

enum class TimelineHousehold { NightSgReady, NightPowerLimited, SunnyDay };

enum class TimelineEventKind {
    CarPlugIn,
    CarUnplug,
    CarPause, // the car's own charge limit below its level: on, but drawing nothing
    CarResume,
    LpcOn,
    LpcOff,
    LpcRaise,
    LpcLower,
    LpcGlitch, // lpcValue reads 99,999 W for some cycles
    RefuseWrites,
    Drop,
    Restart,
    HandOn, // the household switches the charge point on
    HandOff,
    HeatingDemand,
    OffLimitGlitch, // the value of the limit that is off reads 99,999 W for some cycles
    HeatPumpDraw,   // the SG-Ready heat pump draws another power at "Low" (heating water, say)
    LppOn,
    LppOff,
    LppRaise,
    LppLower,
    LppGlitch,
    Clouds,
    Sun,
    BatteryFull,
    BatteryEmpty,
};

struct TimelineEvent {
    double at_s = 0; // after the start
    TimelineEventKind kind = TimelineEventKind::Drop;
    // W for limits and the heating demand, the PV's share for clouds, the seconds a restart is away, the car's charge
    // limit (%) for a pause.
    double value = 0;
    int cycles = 0;    // how long a glitch or a refusal lasts
    std::string thing; // a refusal: the thing's scenario key and the state whose writes it refuses
    std::string state;
};

struct Timeline {
    std::uint64_t seed = 0;
    TimelineFamily family = TimelineFamily::Consumption;
    TimelineHousehold household = TimelineHousehold::NightSgReady;
    double duration_s = 0;
    // The base household as the run starts.
    bool lpc_on = false;
    double lpc_w = 0;
    bool lpp_on = false;
    double lpp_w = 0;
    bool car_plugged = true;
    bool car_paused = false;
    int left_at_a = 6;
    bool no_phases_while_idle = false;
    // What the SG-Ready heat pump draws at "Low" and "Standard" (W); its configured means stay 500 W and 1500 W.
    double hp_low_w = 500;
    double hp_standard_w = 1500;
    int car_phases = 3; // the phases the car charges on at most
    // A slow hub: every write answered at once and carried out from slow_hub_min_s to slow_hub_max_s later (seeded by
    // the timeline's seed); none while slow_hub_max_s is 0. Not drawn by make_timeline: a run sets it.
    double slow_hub_min_s = 0;
    double slow_hub_max_s = 0;
    std::vector<TimelineEvent> events; // in time order
};

Timeline make_timeline(std::uint64_t seed, TimelineFamily family);
// The base household and every event with its time, one a line.
std::string describe(const Timeline &timeline);
std::string event_text(const TimelineEvent &event);

enum class BreachKind {
    AboveLpc,              // the controllable draw above the consumption limit beyond the allowance
    NeedlessLowering,      // a device lowered below its draw while the count had room and nothing higher started
    SwitchedOnBeyondLimit, // the charge point switched on at a current the limit does not allow
    Flapping,              // the charge point's relay switched too often
    AboveLpp,              // the export above the feed-in limit beyond the allowance
    LppLifted,             // the production limit lifted while a feed-in limit is in force
    Starved,               // a device held below what it wants while the limit left room for it
    Failure,               // a crash, a hang, an error out of the daemon
};
// "above LPC", "needless lowering", ...
std::string breach_name(BreachKind kind);

struct Breach {
    BreachKind kind = BreachKind::Failure;
    double from_s = 0; // after the start
    double to_s = 0;
    double peak_w = 0; // the largest excess (or the draw given up)
    std::string text;  // the figures
};

struct TimelineResult {
    Timeline timeline;
    std::vector<Breach> breaches;
    long cycles = 0;
    int passes = 0;
    int restarts = 0;
    int cp_switchings = 0;    // the charge point's relay switched by the daemon's writes
    double above_lpc_s = 0;   // above the consumption limit, within allowances or not
    double above_lpp_s = 0;   // above the feed-in limit, the same
    double peak_lpc_w = 0;    // the largest excess above the consumption limit
    double peak_lpp_w = 0;    // above the feed-in limit
    int lowerings_judged = 0; // writes that lowered a device below its draw under the count's eye
    double wall_s = 0;
    // The household at every pause and every write of the daemon within the traced stretch, one a line.
    std::string trace;

    bool passed() const { return breaches.empty(); }
    // One line: the seed, the household, and the breaches by kind with their worst figures.
    std::string summary() const;
    // The whole timeline and every breach with its figures, for a replay.
    std::string report() const;
};

// Seconds after the start whose pauses and writes go into TimelineResult::trace.
struct TimelineTrace {
    double from_s = 0;
    double to_s = 0;
};

TimelineResult run_timeline(const Timeline &timeline, std::optional<TimelineTrace> trace = std::nullopt);

} // namespace quellis::sim
