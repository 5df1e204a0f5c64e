#include "sim/limit_timeline.hpp"

#include "quellis/charging.hpp"
#include "quellis/controllers/base_controller.hpp"
#include "quellis/controllers/capabilities.hpp"
#include "quellis/ems/ems.hpp"
#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/signals.hpp"
#include "quellis/startup.hpp"
#include "sim/cloud_services.hpp"
#include "sim/household.hpp"
#include "sim/household_day.hpp"
#include "sim/log_tap.hpp"
#include "sim/scoped_tz.hpp"
#include "sim/sim_hub.hpp"
#include "sim/stepping_clock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>

namespace quellis::sim {

namespace {

// The heat pump, the heating rod and the charge point as controllable local systems, the charge point off at
// `left_at_a` and set to charge at once.
void controllable_consumers(Json &things, int left_at_a, bool no_phases_while_idle) {
    for (const char *key : {"heatpump", "heatingrod"})
        things[key]["config"]["controllableLocalSystem"] = true;
    things["wallbox"]["optimizationConfig"]["controllableLocalSystem"] = true;
    things["wallbox"]["config"]["optimizationMode"] = 0;
    things["wallbox"]["on"] = false;
    things["wallbox"]["states"]["maxChargingCurrent"] = left_at_a;
    if (no_phases_while_idle)
        things["wallbox"]["phasesWhileIdle"] = 0;
}

} // namespace

Json limited_night(const LimitedNight &night) {
    Json doc = load_scenario("full_household");
    Json &things = doc["things"];
    controllable_consumers(things, night.left_at_a, night.no_phases_while_idle);
    things["battery"]["config"]["controllableLocalSystem"] = true;
    things["battery"]["selfConsumption"] = false;
    things["battery"]["states"]["batteryLevel"] = 5;
    if (night.power_limited_heat_pump) {
        Json &hp = things["heatpump"];
        hp["interfaces"] = Json::array({"heatpump", "pvsurplusheatpump", "limitableconsumer", "smartmeterconsumer"});
        hp["states"] = Json::object();
        hp.erase("levelPowerW");
        hp["heatingDemandW"] = 2500;
        hp["config"]["optimizationMode"] = "OptimizationModePVSurplus";
    }
    things["gridop"]["states"]["isLpcActive"] = night.lpc_active;
    things["gridop"]["states"]["lpcValue"] = night.lpc_w;
    doc["site"]["cloudFactor"] = 0.0;
    doc["site"]["baseLoadProfile"] = Json(std::vector<double>(24, 1.0));
    return doc;
}

namespace {

// --- the timeline's constants and their reasons ---------------------------------------------------------------------

// 2026-01-15 22:00 CET: no sun.
constexpr double TIMELINE_NIGHT_T0 = 1768510800.0;
// 2026-06-21 13:00 CEST: the sun high over the roof.
constexpr double TIMELINE_SUNNY_T0 = 1782039600.0;
// The daemon's cycle: the pause at the end of each main-loop cycle.
constexpr double TIMELINE_CYCLE_S = 0.5;
// An implausible limit, as a grid operator's device reports one for a few cycles now and then.
constexpr double TIMELINE_GLITCH_W = 99999.0;

// How long the household may stay above a limit after an outside change: the limit tier reads the change in the
// cycle after it, and the device shows the write in the cycle after that (TIMELINE_READ_AND_SHOW_CYCLES). The
// consumption limit's count takes the whole excess off in that one step, an SG-Ready heat pump down to the level that
// fits at once. The feed-in limit's step takes at least the measured excess, up to its output's clamp of
// TIMELINE_LPP_STEP_W, so an excess of E needs ceil(E / TIMELINE_LPP_STEP_W) steps.
constexpr int TIMELINE_READ_AND_SHOW_CYCLES = 2;
constexpr double TIMELINE_LPP_STEP_W = 2000.0;
int lpc_allowance_cycles() {
    return TIMELINE_READ_AND_SHOW_CYCLES;
}
int lpp_allowance_cycles(double excess_w) {
    return TIMELINE_READ_AND_SHOW_CYCLES + static_cast<int>(std::ceil(std::max(0.0, excess_w) / TIMELINE_LPP_STEP_W));
}
// The limit tier keeps its set-point 1 % below the announced consumption limit, so that the readings' noise does not
// carry the household over it: a count between the two is no room to spare.
constexpr double TIMELINE_SET_POINT_SHARE = 0.99;
// A write the hub refused is written again at most every 5 s (the daemon's rule for the writes it relies on): once
// the hub takes writes again, the refused one may come that much later.
constexpr int TIMELINE_REWRITE_CYCLES = 10;
// A draw above a limit by less than this is rounding, not an excess.
constexpr double TIMELINE_EXCESS_EPSILON_W = 0.5;
// A command below a device's draw by less than this gives up nothing worth judging (a heat pump's limit moved by a
// few watts).
constexpr double TIMELINE_LOWERING_TOLERANCE_W = 50.0;
// A device asks for this much more than it draws before it counts as starting.
constexpr double TIMELINE_STARTING_W = 100.0;
// A device held below what it wants while the limit leaves room for its next step is starved once that lasts beyond
// the cycles one count's step needs: the tier reads the room in one cycle and hands it out in the same step, the
// controller writes it, the device shows it in the next cycles (a car is switched on once its current is shown).
constexpr int TIMELINE_STARVED_AFTER_CYCLES = 8;
// W: a device's next step smaller than this is no step (the heat pump's limit is written in steps of a few watts).
constexpr double TIMELINE_STARVED_STEP_W = 100.0;
// s the daemon's own rules hold a device after a move, whatever the room: a car the consumption limit stopped waits
// before it is started again; an SG-Ready heat pump stays at Off for its configured dwell time; a level at which it
// drew more than the room counts that draw for a while.
constexpr double TIMELINE_CAR_WAIT_AFTER_STOP_S = 20.0;
constexpr double TIMELINE_HP_DWELL_S = 600.0;
constexpr double TIMELINE_LEVEL_DRAW_KEPT_S = 900.0;
// The SG-Ready heat pump's configured means at "Low" and "Standard", and its rated power (full_household).
constexpr double TIMELINE_HP_MEAN_LOW_W = 500.0;
constexpr double TIMELINE_HP_MEAN_STANDARD_W = 1500.0;
constexpr double TIMELINE_HP_RATED_W = 3000.0;
// The charge point's relay: switched by the daemon at most once per TIMELINE_SWITCH_MEAN_S on average over the run,
// and at most TIMELINE_SWITCH_BURST times in any TIMELINE_SWITCH_BURST_S (a plug-in, a hand switch or a dropped
// connection each ask for a switching or two).
constexpr double TIMELINE_SWITCH_MEAN_S = 30.0;
constexpr double TIMELINE_SWITCH_BURST_S = 60.0;
constexpr int TIMELINE_SWITCH_BURST = 6;
// A switching this soon after a plug-in, a hand switch, a drop or a restart answers it.
constexpr double TIMELINE_SWITCH_ANSWER_S = 2.0;
// Bounds of a run: clock readings without a pause, cycles beyond the timeline's, wall-clock time.
constexpr long TIMELINE_SPIN_READS = 2000000;
constexpr long TIMELINE_EXTRA_CYCLES = 5000;
constexpr double TIMELINE_MAX_WALL_S = 900.0;
// Breaches of one kind printed in full; the rest are counted.
constexpr std::size_t TIMELINE_BREACHES_SHOWN = 8;

// --- drawing ------------------------------------------------------------------------------------------------------

// SplitMix64: the same numbers from the same seed on every machine and library.
class TimelineRng {
public:
    explicit TimelineRng(std::uint64_t seed) : _state(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double uniform(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(next() >> 11) * 0x1.0p-53; }
    int between(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1)); }
    bool chance(double p) { return uniform(0.0, 1.0) < p; }
    // Whole multiples of `step`.
    double round_uniform(double lo, double hi, double step) { return std::round(uniform(lo, hi) / step) * step; }

private:
    std::uint64_t _state;
};

enum class EventTable { Common, Consumption, FeedIn };

struct TimelineEventRule {
    TimelineEventKind kind;
    const char *name;
    EventTable table;
    int weight;
    // An outside change for the consumption limit: the household draws more than the count held, or the limit came
    // down, and the tier needs its steps. A car that begins to draw is none: the count holds a car switched on.
    bool lpc_change;
    // An outside change for the feed-in limit: more is fed in than the production limit was set for (a load that
    // goes away is one too: no count of production foresees it).
    bool lpp_change;
};

using K = TimelineEventKind;
// The table every timeline draws from. A glitch and a refusal are outside changes when they end (see TimelineRun).
// The rows of weight 0 are drawn apart, from a stream of their own (draw_extras), so that the table's draws stay those
// of every seed as before.
constexpr TimelineEventRule TIMELINE_EVENTS[] = {
    {K::CarPlugIn, "car plugged in", EventTable::Common, 6, false, false},
    {K::CarUnplug, "car unplugged", EventTable::Common, 4, false, true},
    {K::CarPause, "car paused", EventTable::Common, 5, false, true},
    {K::CarResume, "car resumed", EventTable::Common, 5, false, false},
    {K::LpcOn, "LPC on", EventTable::Consumption, 6, true, true},
    {K::LpcOff, "LPC off", EventTable::Consumption, 3, false, false},
    {K::LpcRaise, "LPC raised", EventTable::Consumption, 4, false, false},
    {K::LpcLower, "LPC lowered", EventTable::Consumption, 6, true, true},
    {K::LpcGlitch, "LPC glitch", EventTable::Consumption, 3, false, false},
    {K::RefuseWrites, "writes refused", EventTable::Common, 5, false, false},
    {K::Drop, "connection dropped", EventTable::Common, 3, true, true},
    {K::Restart, "restart", EventTable::Common, 2, true, true},
    {K::HandOn, "charge point switched on by hand", EventTable::Common, 3, true, false},
    // Switched off by hand, the charge point is switched on again by the daemon in the same cycle in which the feed-in
    // limit curtails the PV for the draw gone: a consumption limit that counts that production is met by the next
    // steps.
    {K::HandOff, "charge point switched off by hand", EventTable::Common, 2, true, true},
    {K::HeatingDemand, "heating demand", EventTable::Consumption, 4, false, true},
    {K::OffLimitGlitch, "value of the limit that is off glitched", EventTable::Common, 0, false, false},
    {K::HeatPumpDraw, "heat pump's draw at Low", EventTable::Common, 0, true, true},
    {K::LppOn, "LPP on", EventTable::FeedIn, 6, false, true},
    {K::LppOff, "LPP off", EventTable::FeedIn, 3, false, false},
    {K::LppRaise, "LPP raised", EventTable::FeedIn, 4, false, false},
    {K::LppLower, "LPP lowered", EventTable::FeedIn, 6, false, true},
    {K::LppGlitch, "LPP glitch", EventTable::FeedIn, 3, false, false},
    {K::Clouds, "clouds", EventTable::FeedIn, 5, true, false},
    {K::Sun, "sun", EventTable::FeedIn, 4, false, true},
    {K::BatteryFull, "battery full", EventTable::FeedIn, 3, false, true},
    {K::BatteryEmpty, "battery empty", EventTable::FeedIn, 3, true, false},
};

const TimelineEventRule &rule_of(TimelineEventKind kind) {
    for (const auto &rule : TIMELINE_EVENTS)
        if (rule.kind == kind)
            return rule;
    throw std::logic_error("a timeline event without its table entry");
}

// The states a refusal may hit: the levers the limits move, per household.
struct RefusalTarget {
    const char *thing;
    const char *state;
};
constexpr RefusalTarget NIGHT_SG_READY_REFUSALS[] = {{"wallbox", "maxChargingCurrent"},
                                                     {"wallbox", "power"},
                                                     {"heatpump", "sgReadyMode"},
                                                     {"heatingrod", "powerSetpointConsumer"}};
constexpr RefusalTarget NIGHT_POWER_LIMITED_REFUSALS[] = {{"wallbox", "maxChargingCurrent"},
                                                          {"wallbox", "power"},
                                                          {"heatpump", "powerLimitConsumer"},
                                                          {"heatingrod", "powerSetpointConsumer"}};
constexpr RefusalTarget SUNNY_DAY_REFUSALS[] = {
    {"wallbox", "maxChargingCurrent"},       {"wallbox", "power"},         {"heatpump", "sgReadyMode"},
    {"heatingrod", "powerSetpointConsumer"}, {"pv", "powerLimitProducer"}, {"pv", "activateLpp"}};

// What the drawing knows of the household as the events go by, so that each event is one that can happen then.
struct DrawnState {
    bool lpc_on = false;
    double lpc_w = 0;
    bool lpp_on = false;
    double lpp_w = 0;
    bool plugged = true;
    bool paused = false;
    bool cloudy = false;
};

bool event_applies(TimelineEventKind kind, const DrawnState &s, TimelineHousehold household) {
    switch (kind) {
    case K::CarPlugIn:
        return !s.plugged;
    case K::CarUnplug:
        return s.plugged;
    case K::CarPause:
        return s.plugged && !s.paused;
    case K::CarResume:
        return s.paused;
    case K::LpcOn:
        return !s.lpc_on;
    case K::LpcOff:
    case K::LpcRaise:
    case K::LpcLower:
    case K::LpcGlitch:
        return s.lpc_on;
    case K::LppOn:
        return !s.lpp_on;
    case K::LppOff:
    case K::LppRaise:
    case K::LppLower:
    case K::LppGlitch:
        return s.lpp_on;
    case K::HeatingDemand:
        return household == TimelineHousehold::NightPowerLimited;
    case K::OffLimitGlitch:
    case K::HeatPumpDraw:
        return false; // drawn apart (draw_extras)
    case K::Clouds:
        return !s.cloudy;
    case K::Sun:
        return s.cloudy;
    default:
        return true;
    }
}

bool table_drawn(EventTable table, TimelineFamily family, TimelineHousehold household) {
    if (table == EventTable::Common)
        return true;
    if (household != TimelineHousehold::SunnyDay)
        return table == EventTable::Consumption;
    return family == TimelineFamily::All || (table == EventTable::FeedIn) == (family == TimelineFamily::FeedIn);
}

// Draws the event's figures and notes what it changes.
void draw_event(TimelineEvent &e, DrawnState &s, TimelineHousehold household, TimelineRng &rng) {
    switch (e.kind) {
    case K::CarPlugIn:
        s.plugged = true;
        break;
    case K::CarUnplug:
        s.plugged = false;
        break;
    case K::CarPause:
        e.value = 10; // % of the car's battery: below its level, so it draws nothing
        s.paused = true;
        break;
    case K::CarResume:
        e.value = 100;
        s.paused = false;
        break;
    case K::LpcOn:
        e.value = s.lpc_w = rng.round_uniform(1500, 9000, 100);
        s.lpc_on = true;
        break;
    case K::LpcOff:
        s.lpc_on = false;
        break;
    case K::LpcRaise:
        e.value = s.lpc_w = std::min(22000.0, std::round(s.lpc_w * rng.uniform(1.2, 2.0) / 100) * 100);
        break;
    case K::LpcLower:
        e.value = s.lpc_w = std::max(800.0, std::round(s.lpc_w * rng.uniform(0.3, 0.85) / 100) * 100);
        break;
    case K::LppOn:
        e.value = s.lpp_w = rng.round_uniform(500, 3500, 100);
        s.lpp_on = true;
        break;
    case K::LppOff:
        s.lpp_on = false;
        break;
    case K::LppRaise:
        e.value = s.lpp_w = std::min(9000.0, std::round(s.lpp_w * rng.uniform(1.2, 2.0) / 100) * 100);
        break;
    case K::LppLower:
        e.value = s.lpp_w = std::max(0.0, std::round(s.lpp_w * rng.uniform(0.2, 0.85) / 100) * 100);
        break;
    case K::LpcGlitch:
    case K::LppGlitch:
        e.value = TIMELINE_GLITCH_W;
        e.cycles = rng.between(2, 12);
        break;
    case K::RefuseWrites: {
        const RefusalTarget *targets = NIGHT_SG_READY_REFUSALS;
        std::size_t n = std::size(NIGHT_SG_READY_REFUSALS);
        if (household == TimelineHousehold::NightPowerLimited) {
            targets = NIGHT_POWER_LIMITED_REFUSALS;
            n = std::size(NIGHT_POWER_LIMITED_REFUSALS);
        } else if (household == TimelineHousehold::SunnyDay) {
            targets = SUNNY_DAY_REFUSALS;
            n = std::size(SUNNY_DAY_REFUSALS);
        }
        const RefusalTarget &t = targets[rng.between(0, static_cast<int>(n) - 1)];
        e.thing = t.thing;
        e.state = t.state;
        e.cycles = rng.between(4, 80);
        break;
    }
    case K::Restart:
        e.value = rng.round_uniform(1, 8, 0.5); // s without a daemon
        break;
    case K::HeatingDemand: {
        constexpr double DEMANDS_W[] = {0, 800, 1500, 2500, 3000};
        e.value = DEMANDS_W[rng.between(0, static_cast<int>(std::size(DEMANDS_W)) - 1)];
        break;
    }
    case K::Clouds:
        e.value = std::round(rng.uniform(0.15, 0.7) * 100) / 100; // the PV's share of the clear sky
        s.cloudy = true;
        break;
    case K::Sun:
        e.value = 1.0;
        s.cloudy = false;
        break;
    default:
        break;
    }
}

// Whether each limit is in force at `at_s`, as the timeline's events have it.
std::pair<bool, bool> limits_in_force_at(const Timeline &t, double at_s) {
    bool lpc = t.lpc_on, lpp = t.lpp_on;
    for (const auto &e : t.events) {
        if (e.at_s > at_s)
            break;
        if (e.kind == K::LpcOn || e.kind == K::LpcOff)
            lpc = e.kind == K::LpcOn;
        if (e.kind == K::LppOn || e.kind == K::LppOff)
            lpp = e.kind == K::LppOn;
    }
    return {lpc, lpp};
}

// When the timeline's events next touch the limit whose value is `state` after `at_s` (the duration when never).
double next_change_of(const Timeline &t, const std::string &state, double at_s) {
    const bool lpc = state == "lpcValue";
    for (const auto &e : t.events) {
        if (e.at_s <= at_s)
            continue;
        const bool touches = lpc ? (e.kind == K::LpcOn || e.kind == K::LpcOff || e.kind == K::LpcRaise ||
                                    e.kind == K::LpcLower || e.kind == K::LpcGlitch)
                                 : (e.kind == K::LppOn || e.kind == K::LppOff || e.kind == K::LppRaise ||
                                    e.kind == K::LppLower || e.kind == K::LppGlitch);
        if (touches)
            return e.at_s;
    }
    return t.duration_s;
}

// What the table leaves out, from a stream of the seed's own: the SG-Ready heat pump's draws at its levels, the car's
// phases, glitches of the value of a limit that is off (long enough to outlast changes of the other one, over before
// the limit itself comes on: a limit that comes with a glitched value is LpcGlitch's and LppGlitch's) and changes of
// the heat pump's draw at "Low".
void draw_extras(Timeline &t) {
    TimelineRng rng(t.seed ^ 0x6a09e667f3bcc909ULL);
    const bool sg_ready = t.household != TimelineHousehold::NightPowerLimited;
    constexpr double LOW_DRAWS_W[] = {TIMELINE_HP_MEAN_LOW_W, 300, 1200, 2000};
    constexpr double STANDARD_DRAWS_W[] = {TIMELINE_HP_MEAN_STANDARD_W, 1000, 2500};
    if (sg_ready) {
        t.hp_low_w = LOW_DRAWS_W[rng.between(0, static_cast<int>(std::size(LOW_DRAWS_W)) - 1)];
        t.hp_standard_w =
            std::max(t.hp_low_w, STANDARD_DRAWS_W[rng.between(0, static_cast<int>(std::size(STANDARD_DRAWS_W)) - 1)]);
    }
    t.car_phases = rng.chance(0.3) ? 1 : 3;
    std::vector<TimelineEvent> extras;
    for (int i = rng.between(0, 2); i > 0; --i) {
        TimelineEvent e;
        e.at_s = rng.round_uniform(20, t.duration_s - 30, TIMELINE_CYCLE_S);
        e.kind = K::OffLimitGlitch;
        e.value = TIMELINE_GLITCH_W;
        e.cycles = rng.between(20, 1200);
        const auto [lpc, lpp] = limits_in_force_at(t, e.at_s);
        e.state = !lpp ? "lppValue" : "lpcValue";
        const double until_s = next_change_of(t, e.state, e.at_s) - 2 * TIMELINE_CYCLE_S;
        e.cycles = std::min(e.cycles, static_cast<int>((until_s - e.at_s) / TIMELINE_CYCLE_S));
        if ((!lpc || !lpp) && e.cycles >= 4)
            extras.push_back(e);
    }
    for (int i = sg_ready ? rng.between(0, 2) : 0; i > 0; --i) {
        TimelineEvent e;
        e.at_s = rng.round_uniform(20, t.duration_s - 30, TIMELINE_CYCLE_S);
        e.kind = K::HeatPumpDraw;
        e.value = LOW_DRAWS_W[rng.between(0, static_cast<int>(std::size(LOW_DRAWS_W)) - 1)];
        extras.push_back(e);
    }
    for (const auto &e : extras)
        t.events.push_back(e);
    std::stable_sort(t.events.begin(), t.events.end(),
                     [](const TimelineEvent &a, const TimelineEvent &b) { return a.at_s < b.at_s; });
}

} // namespace

std::string family_name(TimelineFamily family) {
    switch (family) {
    case TimelineFamily::Consumption:
        return "lpc";
    case TimelineFamily::FeedIn:
        return "lpp";
    case TimelineFamily::All:
        return "all";
    }
    return "?";
}

std::optional<TimelineFamily> family_from_name(const std::string &name) {
    for (auto f : {TimelineFamily::Consumption, TimelineFamily::FeedIn, TimelineFamily::All})
        if (family_name(f) == name)
            return f;
    return std::nullopt;
}

std::string breach_name(BreachKind kind) {
    switch (kind) {
    case BreachKind::AboveLpc:
        return "above LPC";
    case BreachKind::NeedlessLowering:
        return "needless lowering";
    case BreachKind::SwitchedOnBeyondLimit:
        return "switched on beyond the limit";
    case BreachKind::Flapping:
        return "relay flapping";
    case BreachKind::AboveLpp:
        return "above LPP";
    case BreachKind::LppLifted:
        return "LPP lifted";
    case BreachKind::Starved:
        return "starved";
    case BreachKind::Failure:
        return "failure";
    }
    return "?";
}

Timeline make_timeline(std::uint64_t seed, TimelineFamily family) {
    TimelineRng rng(seed);
    Timeline t;
    t.seed = seed;
    t.family = family;
    switch (family) {
    case TimelineFamily::Consumption:
        t.household = rng.chance(0.5) ? TimelineHousehold::NightSgReady : TimelineHousehold::NightPowerLimited;
        break;
    case TimelineFamily::FeedIn:
        t.household = TimelineHousehold::SunnyDay;
        break;
    case TimelineFamily::All:
        t.household = static_cast<TimelineHousehold>(rng.between(0, 2));
        break;
    }
    const bool sunny = t.household == TimelineHousehold::SunnyDay;
    t.duration_s = std::round(rng.uniform(20, 40) * 60);
    if (!sunny || family == TimelineFamily::All) {
        t.lpc_on = rng.chance(sunny ? 0.3 : 0.7);
        t.lpc_w = rng.round_uniform(sunny ? 3000 : 2500, sunny ? 9000 : 8000, 100);
    }
    if (sunny) {
        t.lpp_on = rng.chance(0.7);
        t.lpp_w = rng.round_uniform(500, 3500, 100);
    }
    t.car_plugged = rng.chance(sunny ? 0.4 : 0.75);
    t.car_paused = t.car_plugged && rng.chance(0.2);
    t.left_at_a = rng.between(6, 16);
    t.no_phases_while_idle = rng.chance(sunny ? 0.3 : 0.5);

    DrawnState s{t.lpc_on, t.lpc_w, t.lpp_on, t.lpp_w, t.car_plugged, t.car_paused, false};
    const int n = rng.between(static_cast<int>(t.duration_s / 120), static_cast<int>(t.duration_s / 60));
    std::vector<double> times;
    for (int i = 0; i < n; ++i)
        times.push_back(rng.round_uniform(20, t.duration_s - 30, TIMELINE_CYCLE_S));
    std::sort(times.begin(), times.end());
    for (double at : times) {
        int total = 0;
        for (const auto &rule : TIMELINE_EVENTS)
            if (table_drawn(rule.table, family, t.household) && event_applies(rule.kind, s, t.household))
                total += rule.weight;
        int pick = rng.between(0, total - 1);
        for (const auto &rule : TIMELINE_EVENTS) {
            if (!table_drawn(rule.table, family, t.household) || !event_applies(rule.kind, s, t.household))
                continue;
            if ((pick -= rule.weight) >= 0)
                continue;
            TimelineEvent e;
            e.at_s = at;
            e.kind = rule.kind;
            draw_event(e, s, t.household, rng);
            t.events.push_back(e);
            break;
        }
    }
    draw_extras(t);
    return t;
}

std::string event_text(const TimelineEvent &e) {
    const std::string name = rule_of(e.kind).name;
    switch (e.kind) {
    case K::LpcOn:
    case K::LppOn:
        return fmt::format("{} at {:.0f} W", name, e.value);
    case K::LpcRaise:
    case K::LpcLower:
    case K::LppRaise:
    case K::LppLower:
        return fmt::format("{} to {:.0f} W", name, e.value);
    case K::LpcGlitch:
    case K::LppGlitch:
        return fmt::format("{}: {} reads {:.0f} W for {} cycles", name,
                           e.kind == K::LpcGlitch ? "lpcValue" : "lppValue", e.value, e.cycles);
    case K::RefuseWrites:
        return fmt::format("{} {} refuses writes for {} cycles", e.thing, e.state, e.cycles);
    case K::Restart:
        return fmt::format("{}, the daemon away for {:.1f} s", name, e.value);
    case K::HeatingDemand:
        return fmt::format("{} {:.0f} W", name, e.value);
    case K::CarPause:
        return fmt::format("{} (its charge limit {:.0f} %)", name, e.value);
    case K::OffLimitGlitch:
        return fmt::format("{}: {} reads {:.0f} W for {} cycles", name, e.state, e.value, e.cycles);
    case K::HeatPumpDraw:
        return fmt::format("{}: {:.0f} W", name, e.value);
    case K::Clouds:
        return fmt::format("{}: the PV at {:.0f} % of the clear sky", name, e.value * 100);
    default:
        return name;
    }
}

std::string describe(const Timeline &t) {
    const char *household = t.household == TimelineHousehold::NightSgReady        ? "night, SG-Ready heat pump"
                            : t.household == TimelineHousehold::NightPowerLimited ? "night, power-limited heat pump"
                                                                                  : "sunny day, controllable PV";
    std::string out =
        fmt::format("seed {} family {}: {}, {:.1f} min\n", t.seed, family_name(t.family), household, t.duration_s / 60);
    out +=
        fmt::format("  start: LPC {} {:.0f} W, LPP {} {:.0f} W, car {}{} on {} phase{}, charge point left at {} A{}\n",
                    t.lpc_on ? "on at" : "off,", t.lpc_w, t.lpp_on ? "on at" : "off,", t.lpp_w,
                    t.car_plugged ? "plugged in" : "unplugged", t.car_paused ? " and paused" : "", t.car_phases,
                    t.car_phases == 1 ? "" : "s", t.left_at_a, t.no_phases_while_idle ? ", 0 phases while idle" : "");
    if (t.household != TimelineHousehold::NightPowerLimited)
        out +=
            fmt::format("  the heat pump draws {:.0f} W at Low, {:.0f} W at Standard\n", t.hp_low_w, t.hp_standard_w);
    if (t.slow_hub_max_s > 0)
        out += fmt::format("  a slow hub: writes carried out {:.1f} to {:.1f} s after they were answered\n",
                           t.slow_hub_min_s, t.slow_hub_max_s);
    for (const auto &e : t.events)
        out += fmt::format("  {:7.1f} s  {}\n", e.at_s, event_text(e));
    return out;
}

namespace {

// --- the household as it is -----------------------------------------------------------------------------------

Json sunny_day_household(const Timeline &t) {
    Json doc = load_scenario("full_household");
    Json &things = doc["things"];
    // The consumers as at night; the battery is not limited, so its discharge counts as production.
    controllable_consumers(things, t.left_at_a, t.no_phases_while_idle);
    things["pv"]["config"]["controllableLocalSystem"] = true;
    things["battery"]["selfConsumption"] = false;
    things["battery"]["states"]["batteryLevel"] = 95;
    things["gridop"]["states"]["isLpcActive"] = t.lpc_on;
    things["gridop"]["states"]["lpcValue"] = t.lpc_w;
    things["gridop"]["states"]["isLppActive"] = t.lpp_on;
    things["gridop"]["states"]["lppValue"] = t.lpp_w;
    doc["site"]["cloudFactor"] = 1.0;
    doc["site"]["cloudVariability"] = 0.0;
    doc["site"]["baseLoadProfile"] = Json(std::vector<double>(24, 1.0));
    return doc;
}

Json household_of(const Timeline &t) {
    Json doc = t.household == TimelineHousehold::SunnyDay
                   ? sunny_day_household(t)
                   : limited_night({.lpc_w = t.lpc_w,
                                    .lpc_active = t.lpc_on,
                                    .left_at_a = t.left_at_a,
                                    .power_limited_heat_pump = t.household == TimelineHousehold::NightPowerLimited,
                                    .no_phases_while_idle = t.no_phases_while_idle});
    doc["things"]["wallbox"]["pluggedIn"] = t.car_plugged;
    if (t.car_paused)
        doc["things"]["car"]["chargeLimitPercent"] = 10;
    doc["things"]["car"]["phases"] = t.car_phases;
    if (t.household != TimelineHousehold::NightPowerLimited)
        doc["things"]["heatpump"]["levelPowerW"] = {
            {"Off", 0}, {"Low", t.hp_low_w}, {"Standard", t.hp_standard_w}, {"High", TIMELINE_HP_RATED_W}};
    return doc;
}

// The controllable local systems among the household's things, by scenario key, as its configuration names them.
std::map<std::string, bool> controllable_of(const Json &doc) {
    std::map<std::string, bool> cls;
    for (const auto &[key, thing] : doc.at("things").items()) {
        const Json *config = thing.contains("optimizationConfig") ? &thing["optimizationConfig"]
                             : thing.contains("config")           ? &thing["config"]
                                                                  : nullptr;
        cls[key] = config && config->is_object() && config->value("controllableLocalSystem", Json(false)) == Json(true);
    }
    return cls;
}

double tl_num(const Json &states, const char *name, double fallback = 0) {
    auto it = states.find(name);
    return it != states.end() && it->is_number() ? it->get<double>() : fallback;
}
bool tl_on(const Json &states, const char *name) {
    auto it = states.find(name);
    return it != states.end() && it->is_boolean() && it->get<bool>();
}

constexpr double TIMELINE_VOLTS = 230.0;
const char *const SG_LEVELS[] = {"Off", "Low", "Standard", "High"};
int sg_level_index(const std::string &mode) {
    for (int i = 0; i < 4; ++i)
        if (mode == SG_LEVELS[i])
            return i;
    return 1;
}

// The priority of the limit's walk, highest first: the devices a lowering may be made for.
enum Priority { CP_PRIO = 0, HP_PRIO = 1, ROD_PRIO = 2, BATTERY_PRIO = 3, NO_PRIO = 4 };

// One moment of the household, seen from outside the daemon.
struct Truth {
    double t = 0;
    double cls_draw_w = 0;    // the controllable local systems' power, a battery's discharge negative
    double production_w = 0;  // the PV's production and the discharge of the batteries that are not limited
    double pv_w = 0;          // the PV's production alone
    double other_loads_w = 0; // what the controllable consumers that are not limited draw (a battery's charging)
    double export_w = 0;      // at the grid connection
    bool lpc_active = false;
    double lpc_w = 0;
    bool lpp_active = false;
    double lpp_w = 0;
    // What the controllable devices may draw without a further command: each as it shows its command, its measured
    // draw where that is higher.
    double count_w = 0;
    std::array<double, 4> draw_w{}; // by Priority
    std::array<bool, 4> starting{}; // by Priority: asks for more than it draws now
    int sg_level = -1;              // the SG-Ready heat pump's level (0 Off .. 3 High), -1 without one
    double cp_current_a = 0;
    // The PV's production beyond the lowest production limit written to it that a slow hub has yet to carry out: it
    // comes off as that lands, and a raise written after it lands only after it.
    double production_dip_w = 0;

    double lpc_excess_w() const { return lpc_active ? cls_draw_w - production_w - lpc_w : 0.0; }
    double lpp_excess_w() const { return lpp_active ? export_w - lpp_w : 0.0; }
    // The tier's set-point: production counts towards the limit as far as the grid meter shows it beside the draw of
    // the controllable consumers (what the house's own load takes of it first is not the controllable devices' to use).
    // Under a feed-in limit only the export within it: production beyond it is to be cut, no room for a consumer; nor
    // is production that a cut written and on its way takes off.
    double set_point_w() const {
        const double kept_export_w = lpp_active ? std::min(export_w, lpp_w) : export_w;
        const double dip_w = lpp_active ? std::clamp(production_dip_w, 0.0, production_w) : 0.0;
        return TIMELINE_SET_POINT_SHARE * lpc_w +
               std::clamp(cls_draw_w + other_loads_w + kept_export_w - dip_w, 0.0, production_w - dip_w);
    }
    bool higher_starting(int prio) const {
        for (int p = 0; p < prio && p < 4; ++p)
            if (starting[static_cast<std::size_t>(p)])
                return true;
        return false;
    }
    std::string figures() const {
        return fmt::format("controllable {:.0f} W (charge point {:.0f}, heat pump {:.0f}, rod {:.0f}, battery {:.0f}), "
                           "production {:.0f} W, count {:.0f} W",
                           cls_draw_w, draw_w[CP_PRIO], draw_w[HP_PRIO], draw_w[ROD_PRIO], draw_w[BATTERY_PRIO],
                           production_w, count_w);
    }
};

// The phases a charge point's current is reckoned on: those in use, or those it offers while it reports none.
double cp_phases(const Thing &cp) {
    const double in_use = tl_num(cp.states, "phaseCount", 0);
    return in_use > 0 ? in_use : cp.params.value("phases", 3.0);
}

bool car_wants(const Household &h, const Thing &cp) {
    const Thing *car = h.find_by_key("car");
    if (!car || !tl_on(cp.states, "pluggedIn"))
        return false;
    const double cap_wh = tl_num(car->states, "capacity", 60) * 1000.0;
    return car->soc_wh < car->params.value("chargeLimitPercent", 100.0) / 100.0 * cap_wh - 1e-6;
}

Truth truth_of(const Household &h, const std::map<std::string, bool> &cls) {
    Truth v;
    v.t = h.time();
    auto controllable = [&](const Thing &th) {
        auto it = cls.find(th.key);
        return it != cls.end() && it->second;
    };
    for (const auto &th : h.things()) {
        switch (th.kind) {
        case ThingKind::PV:
            v.production_w += -th.power_w;
            v.pv_w += -th.power_w;
            break;
        case ThingKind::GridMeter:
            if (!th.params.contains("measures"))
                v.export_w = -th.power_w;
            break;
        case ThingKind::GridSupport:
            v.lpc_active = tl_on(th.states, "isLpcActive");
            v.lpc_w = tl_num(th.states, "lpcValue");
            v.lpp_active = tl_on(th.states, "isLppActive");
            v.lpp_w = tl_num(th.states, "lppValue");
            break;
        case ThingKind::Battery:
            if (controllable(th)) {
                v.cls_draw_w += th.power_w;
                v.count_w += th.power_w;
                v.draw_w[BATTERY_PRIO] += th.power_w;
            } else if (th.power_w < 0) {
                v.production_w += -th.power_w;
            } else {
                v.other_loads_w += th.power_w;
            }
            break;
        case ThingKind::Switch:
            v.other_loads_w += std::max(0.0, th.power_w);
            break;
        case ThingKind::ChargePoint: {
            if (!controllable(th))
                break;
            v.cls_draw_w += th.power_w;
            v.draw_w[CP_PRIO] += th.power_w;
            v.cp_current_a = tl_num(th.states, "maxChargingCurrent");
            const double shown = tl_on(th.states, "power") ? v.cp_current_a * cp_phases(th) * TIMELINE_VOLTS : 0.0;
            v.count_w += std::max(shown, th.power_w);
            // A plugged-in car that draws nothing may be the one the daemon is starting: it cannot know before the
            // charge point is on whether the car will draw (a paused car does not).
            v.starting[CP_PRIO] = tl_on(th.states, "pluggedIn") && th.power_w < 1.0;
            break;
        }
        case ThingKind::HeatPump: {
            if (!controllable(th))
                break;
            v.cls_draw_w += th.power_w;
            v.draw_w[HP_PRIO] += th.power_w;
            const double rated = th.params.value("maxPowerW", 3000.0);
            double may;
            if (th.states.contains("sgReadyMode")) {
                v.sg_level = sg_level_index(th.states.value("sgReadyMode", std::string("Low")));
                may = v.sg_level > 0 ? rated : 0.0;
                v.starting[HP_PRIO] = v.sg_level == 0;
            } else {
                may = tl_on(th.states, "activateLpc") ? tl_num(th.states, "powerLimitConsumer") : rated;
                v.starting[HP_PRIO] =
                    std::min(th.params.value("heatingDemandW", 0.0), rated) > th.power_w + TIMELINE_STARTING_W;
            }
            v.count_w += std::max(may, th.power_w);
            break;
        }
        case ThingKind::HeatingRod: {
            if (!controllable(th))
                break;
            v.cls_draw_w += th.power_w;
            v.draw_w[ROD_PRIO] += th.power_w;
            const bool controlled = tl_on(th.states, "activateControlConsumer");
            const double setpoint = tl_num(th.states, "powerSetpointConsumer");
            v.count_w += std::max(controlled ? setpoint : th.params.value("maxPowerW", 3000.0), th.power_w);
            v.starting[ROD_PRIO] = controlled && setpoint > th.power_w + TIMELINE_STARTING_W;
            break;
        }
        default:
            break;
        }
    }
    return v;
}

// A write that takes a device below what it draws now.
struct Lowering {
    int prio = NO_PRIO;
    double draw_w = 0;
    double commanded_w = 0; // what the device may draw after the write
    // A set-point the surplus control moves too (the rod's, an SG-Ready level other than Off): while there is
    // production to spread, it lowers them for its own reasons.
    bool surplus_lever = false;
};

// `tolerance_w`: a command below the draw by no more than this lowers nothing.
std::optional<Lowering> lowering_of(const Thing &th, const std::string &state, const Json &value,
                                    double tolerance_w = TIMELINE_LOWERING_TOLERANCE_W) {
    const double draw = th.power_w;
    auto below = [&](int prio, double commanded_w, bool surplus_lever = false) -> std::optional<Lowering> {
        if (commanded_w < draw - tolerance_w)
            return Lowering{prio, draw, commanded_w, surplus_lever};
        return std::nullopt;
    };
    const auto number = [&] { return value.is_number() ? value.get<double>() : 0.0; };
    const auto flag = [&] { return value.is_boolean() && value.get<bool>(); };
    switch (th.kind) {
    case ThingKind::ChargePoint:
        if (state == "maxChargingCurrent" && tl_on(th.states, "power"))
            return below(CP_PRIO, number() * cp_phases(th) * TIMELINE_VOLTS);
        if (state == "power" && !flag())
            return below(CP_PRIO, 0.0);
        break;
    case ThingKind::HeatPump:
        if (state == "sgReadyMode" && value.is_string()) {
            const Json levels = th.params.value("levelPowerW", Json::object());
            const std::string mode = value.get<std::string>();
            return below(HP_PRIO, levels.value(mode, 0.0), mode != "Off");
        }
        if (state == "powerLimitConsumer" && tl_on(th.states, "activateLpc"))
            return below(HP_PRIO, number());
        if (state == "activateLpc" && flag())
            return below(HP_PRIO, tl_num(th.states, "powerLimitConsumer"));
        break;
    case ThingKind::HeatingRod:
        if (state == "powerSetpointConsumer" && tl_on(th.states, "activateControlConsumer"))
            return below(ROD_PRIO, number() < th.params.value("minPowerW", 0.0) ? 0.0 : number(), true);
        if (state == "activateControlConsumer" && !flag())
            return below(ROD_PRIO, th.params.value("idlePowerW", 0.0), true);
        break;
    case ThingKind::Battery:
        if (state == "powerLimitConsumer" && tl_on(th.states, "activateLpc"))
            return below(BATTERY_PRIO, number());
        if (state == "activateLpc" && flag())
            return below(BATTERY_PRIO, tl_num(th.states, "powerLimitConsumer"));
        break;
    default:
        break;
    }
    return std::nullopt;
}

// --- the run ---------------------------------------------------------------------------------------------------

// Ends the run, or one run of the daemon, from inside a pause: not std::exceptions, so the daemon's catch-alls let
// them pass, and nothing of the daemon's way out runs (a restart is the process gone at once).
struct TimelineOver {};
struct TimelineRestart {
    double away_s;
};
struct TimelineHang {
    std::string what;
};

// The simulated hub that shows the run each write the daemon makes, before it is carried out and after it was.
class TimelineHub final : public SimHub {
public:
    using SimHub::SimHub;
    using WriteHook = std::function<void(const std::string &thing_id, const std::string &state_type_id,
                                         const Json &value, bool done)>;
    WriteHook on_write;

    Json execute_action(const std::string &thing_id, const std::string &state_type_id, const Json &value) override {
        if (on_write)
            on_write(thing_id, state_type_id, value, false);
        Json answer = SimHub::execute_action(thing_id, state_type_id, value);
        if (on_write)
            on_write(thing_id, state_type_id, value, true);
        return answer;
    }

    // A slow hub's write, carried out seconds after it was answered.
    using CarriedOutHook = std::function<void(Household &household, const std::string &thing_id,
                                              const std::string &state_type_id)>;
    CarriedOutHook on_carried_out;

protected:
    void late_write_carried_out(Household &household, const std::string &thing_id,
                                const std::string &state_type_id) override {
        if (on_carried_out)
            on_carried_out(household, thing_id, state_type_id);
    }
};

// The time after an outside change in which the household may stay above a limit while the tier takes its steps: the
// main-loop cycles left of it. Pauses that end no cycle (a pass ending, the start-up of the next, a restart) spend
// none.
struct Allowance {
    std::string cause;
    int cycles_left = 0;
    // Opened by a pass that ends or a restart: the allowance is reckoned again from the excess as the next pass starts
    // (what the hand-back left is the new pass's to meet).
    bool until_pass_start = false;
};

// A stretch of samples above a limit outside every allowance.
struct Stretch {
    double from_s = 0;
    double to_s = 0;
    double peak_w = 0;
    std::string figures;
};

class TimelineRun {
public:
    TimelineRun(const Timeline &timeline, std::optional<TimelineTrace> trace) : _timeline(timeline), _trace(trace) {
        _result.timeline = timeline;
    }

    TimelineResult run() {
        const auto wall_start = std::chrono::steady_clock::now();
        ScopedTZ tz;
        const double t0 = _timeline.household == TimelineHousehold::SunnyDay ? TIMELINE_SUNNY_T0 : TIMELINE_NIGHT_T0;
        _t0 = t0;
        _clock = std::make_shared<SteppingClock>(t0);
        _clock->keep_sleeps = false;
        _clock->on_spin(TIMELINE_SPIN_READS, [] { throw TimelineHang{"the daemon read the clock without pausing"}; });
        ScopedClock guard(_clock);
        forget_stateful_signal_data();
        forget_left_by_ended_passes();
        const Json doc = household_of(_timeline);
        _cls = controllable_of(doc);
        _hub = std::make_unique<TimelineHub>(doc);
        _hub->on_write = [this](const std::string &thing_id, const std::string &state_type_id, const Json &value,
                                bool done) { _on_write(thing_id, state_type_id, value, done); };
        _hub->on_carried_out = [this](Household &h, const std::string &thing_id, const std::string &state_type_id) {
            if (const Thing *th = h.find_thing(thing_id))
                if (const StateTypeDef *st = h.class_of(*th).state_type_by_id(state_type_id)) {
                    _on_their_way.erase({thing_id, st->name});
                    if (th->kind == ThingKind::PV && st->name == "powerLimitProducer" &&
                        !_pv_limits_on_their_way.empty())
                        _pv_limits_on_their_way.pop_front();
                    _carried_out(h, *th, st->name);
                }
        };
        const std::string state_dir = make_scratch_dir("quellis-timeline");
        // Quiet, but for a traced stretch: the daemon's log from INFO on goes into the trace beside its writes.
        LogTap quiet(_trace ? Level::INFO : Level::ERROR, [this](const LogRecord &r) {
            if (_tracing())
                _trace_line("log " + r.name + ": " + r.message);
        });

        Args args;
        args.host = "simulated-household";
        args.port = 4444;
        args.no_daemon = true;
        args.state_dir = state_dir;
        // Cloud services nobody answers on: a rescheduling fails at once on loopback.
        args.opti_url = "http://127.0.0.1:1/";
        args.pv_forecast_url = "http://127.0.0.1:1/";
        RunnerHooks hooks;
        TimelineHub *raw = _hub.get();
        hooks.hub_factory = [raw](const std::string &, int, const std::optional<std::string> &,
                                  const std::optional<std::string> &) {
            return std::shared_ptr<hubkit::HubClient>(raw, [](hubkit::HubClient *) {});
        };
        hooks.pv_forecast_cache_dir = state_dir;
        hooks.before_run = [this](EMS &ems) {
            _ems = &ems;
            _pass_started();
        };
        hooks.after_pass = [this](int) {
            _in_pass = false;
            _ems = nullptr;
            // The next pass knows nothing of what the household had set before the limit capped it.
            _cp_hand_a.reset();
        };
        _clock->before_sleep = [this](double s) { _before_pause(s); };
        _clock->on_sleep = [this, wall_start](double s) { _after_pause(s, wall_start); };

        if (_timeline.slow_hub_max_s > 0) {
            Fault slow;
            slow.method = "execute_action";
            slow.kind = FaultKind::Slow;
            slow.times = -1;
            slow.delay_s = _timeline.slow_hub_min_s;
            slow.delay_max_s = std::max(_timeline.slow_hub_min_s, _timeline.slow_hub_max_s);
            slow.seed = _timeline.seed;
            _hub->add_fault(slow);
        }
        _open_for(true, true, "start", true);
        // Each restart runs the start-up sequence anew; the timeline has as many restarts at most as it has events.
        bool again = true;
        for (std::size_t runs = 0; again && runs <= _timeline.events.size(); ++runs) {
            again = _guarded([&] {
                        runner(args, hooks);
                        _fail("the start-up sequence returned");
                    }) == RunEnd::Restart;
            // The household lives on without the daemon for a while.
            again = again && _guarded([&] { _restart(); }) == RunEnd::Returned;
        }
        _clock->before_sleep = nullptr;
        _clock->on_sleep = nullptr;
        _close_stretch(_lpc_stretch, BreachKind::AboveLpc);
        _close_stretch(_lpp_stretch, BreachKind::AboveLpp);
        _judge_switchings();
        forget_stateful_signal_data();
        forget_left_by_ended_passes();
        _hub.reset();
        std::error_code ignored;
        std::filesystem::remove_all(state_dir, ignored);
        _result.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        return std::move(_result);
    }

private:
    double _since_start() const { return _clock->now() - _t0; }
    // The cycles a slow hub may take to carry a write out: each step of the judges' may take that much longer.
    int _slow_cycles() const { return static_cast<int>(std::ceil(_timeline.slow_hub_max_s / TIMELINE_CYCLE_S)); }
    int _lpc_allowance() const { return lpc_allowance_cycles() + _slow_cycles(); }
    int _lpp_allowance(double excess_w) const { return lpp_allowance_cycles(excess_w) + _slow_cycles(); }

    Truth _truth() {
        Truth v;
        _hub->with_household([&](Household &h) { v = truth_of(h, _cls); });
        _note_dip(v);
        return v;
    }
    void _note_dip(Truth &v) const {
        if (_pv_limits_on_their_way.empty())
            return;
        const double lowest_w = *std::min_element(_pv_limits_on_their_way.begin(), _pv_limits_on_their_way.end());
        v.production_dip_w = std::max(0.0, v.pv_w - lowest_w);
    }

    // The current last written to the charge point (A) where it is a raise above `current_a` the hub has yet to carry
    // out, within the hub's delay.
    std::optional<double> _cp_raise_on_way_a(double current_a) const {
        if (_cp_current_written && _cp_current_written->first > current_a &&
            _since_start() - _cp_current_written->second < TIMELINE_SWITCH_ANSWER_S + _timeline.slow_hub_max_s)
            return _cp_current_written->first;
        return std::nullopt;
    }

    // The household as a cycle reads it, the car counted at a raise written to it and not carried out yet (its room is
    // taken: the daemon lowers a device below for it as it would for a car that draws it).
    Truth _picture() {
        Truth v;
        _hub->with_household([&](Household &h) {
            v = truth_of(h, _cls);
            _note_dip(v);
            const Thing *cp = h.find_by_key("wallbox");
            if (!cp || !_cls.count("wallbox") || !_cls.at("wallbox") || !tl_on(cp->states, "power"))
                return;
            const double current = tl_num(cp->states, "maxChargingCurrent");
            if (const auto raised_a = _cp_raise_on_way_a(current)) {
                const double raised_w = *raised_a * cp_phases(*cp) * TIMELINE_VOLTS;
                v.count_w += std::max(0.0, raised_w - std::max(current * cp_phases(*cp) * TIMELINE_VOLTS, cp->power_w));
            }
        });
        return v;
    }

    void _fail(const std::string &what) {
        _result.breaches.push_back({BreachKind::Failure, _since_start(), _since_start(), 0, what});
    }

    // Opens an allowance for each limit that the change concerns, reckoned from the excess the household shows now.
    void _open_for(bool lpc_change, bool lpp_change, const std::string &cause, bool until_pass_start = false,
                   int extra_cycles = 0) {
        const Truth v = _truth();
        if (lpc_change)
            _lpc_allowances.push_back({cause, _lpc_allowance() + extra_cycles, until_pass_start});
        if (lpp_change)
            _lpp_allowances.push_back({cause, _lpp_allowance(v.lpp_excess_w()) + extra_cycles, until_pass_start});
    }

    void _pass_started() {
        ++_result.passes;
        _in_pass = true;
        _in_cycle = true;
        // A pass knows nothing of what the heat pump drew at its levels in the passes before: entering a level that
        // draws more than its mean is an outside change for it again.
        _hp_level_draws = {};
        // Its first cycle reads the heat pump as the way out of the last pass left it (at the level handed back, say),
        // with no pause before: what it draws there is known to the new pass.
        _hub->with_household([&](Household &h) { _note_heat_pump(h); });
        // What the way out of the last pass (or the household before the first) left is the new pass's to meet.
        const Truth v = _truth();
        for (auto &a : _lpc_allowances)
            if (a.until_pass_start) {
                a.cycles_left = std::max(a.cycles_left, _lpc_allowance());
                a.until_pass_start = false;
            }
        for (auto &a : _lpp_allowances)
            if (a.until_pass_start) {
                a.cycles_left = std::max(a.cycles_left, _lpp_allowance(v.lpp_excess_w()));
                a.until_pass_start = false;
            }
        _cycle_picture = _picture();
    }

    // The household as the cycle left it, for as long as the pause lasts.
    void _before_pause(double seconds) {
        _in_cycle = false;
        if (seconds <= 0)
            return;
        const bool cycle_end = _in_pass && seconds == TIMELINE_CYCLE_S;
        _hub->with_household([&](Household &h) { _note_heat_pump(h); });
        const Truth v = _truth();
        if (_tracing())
            _trace_line(fmt::format("pause {} s{}: LPC {} {:.0f} W (excess {:.0f} W, {} allowances), LPP {} {:.0f} W "
                                    "(export {:.0f} W); {}; charge point at {:.0f} A",
                                    seconds, cycle_end ? "" : " (not a cycle's)", v.lpc_active ? "on" : "off", v.lpc_w,
                                    v.lpc_excess_w(), _lpc_allowances.size(), v.lpp_active ? "on" : "off", v.lpp_w,
                                    v.export_w, v.figures(), v.cp_current_a));
        _sample(v.lpc_excess_w() - _refused_draw_w(v), seconds, cycle_end, _lpc_allowances, _lpc_stretch,
                BreachKind::AboveLpc, _result.above_lpc_s, _result.peak_lpc_w, v);
        double start_held_w = 0;
        _hub->with_household([&](Household &h) { start_held_w = _start_held_w(h, v); });
        _sample(v.lpp_excess_w() - _refused_production_w(v) - start_held_w, seconds, cycle_end, _lpp_allowances,
                _lpp_stretch, BreachKind::AboveLpp, _result.above_lpp_s, _result.peak_lpp_w, v);
        if (cycle_end) {
            ++_result.cycles;
            _hub->with_household([&](Household &h) { _judge_starvation(h); });
        }
    }

    // The SG-Ready heat pump's level and what it draws there. Entering a level at which it draws more than the daemon
    // can know (its configured mean, or what it drew there lately) is an outside change for the consumption limit,
    // raised or lowered into it: a heat pump lowered to a level that draws as much as the one it left is lowered
    // further once it shows that draw, a hub's delay later.
    void _note_heat_pump(const Household &h) {
        const Thing *hp = h.find_by_key("heatpump");
        if (!hp || !hp->states.contains("sgReadyMode"))
            return;
        const double now_s = _since_start();
        const int level = sg_level_index(hp->states.value("sgReadyMode", std::string("Low")));
        if (level == 0 && _hp_level != 0)
            _hp_off_since_s = now_s;
        auto &seen = _hp_level_draws[static_cast<std::size_t>(level)];
        double known_w = _hp_mean_w(level);
        if (seen && now_s - seen->first < TIMELINE_LEVEL_DRAW_KEPT_S)
            known_w = std::max(known_w, seen->second);
        if (level != _hp_level && _hp_level >= 0 && hp->power_w > known_w + TIMELINE_EXCESS_EPSILON_W)
            _lpc_allowances.push_back({fmt::format("the heat pump draws {:.0f} W at {}", hp->power_w,
                                                   SG_LEVELS[static_cast<std::size_t>(level)]),
                                       _lpc_allowance()});
        seen = std::pair{now_s, hp->power_w};
        _hp_level = level;
        // What it drew at a level above the one it stands at is kept while the consumption limit is in force: the
        // daemon keeps it for as long as its limit holds the heat pump below that level, rather than raise it to find
        // out (a pulse above the limit where it still draws that much).
        const Thing *gridop = h.find_by_key("gridop");
        if (gridop && tl_on(gridop->states, "isLpcActive"))
            for (std::size_t l = static_cast<std::size_t>(std::max(0, level)) + 1; l < _hp_level_draws.size(); ++l)
                if (auto &above = _hp_level_draws[l]; above && now_s - above->first < TIMELINE_LEVEL_DRAW_KEPT_S)
                    above->first = now_s;
    }

    // A device held below what it wants while the room the limit leaves (the count made as the daemon makes it, less
    // what the devices above it want more) covers its next step, for longer than one count's steps need: the charge
    // point (a car that wants to charge), the SG-Ready heat pump at Off (it wants Low), the heat pump limited by its
    // power below its heating demand.
    void _judge_starvation(const Household &h) {
        const double now_s = _since_start();
        std::array<std::string, 4> starved; // why, by Priority; empty: not starved
        std::array<bool, 4> starting{};     // starved before its start: a step of its own, judged apart from the next
        double free_seen_w = 0;             // the room under the set-point the count leaves
        const Thing *cp = h.find_by_key("wallbox");
        const Thing *car = h.find_by_key("car");
        const Thing *hp = h.find_by_key("heatpump");
        const bool sg_ready = hp && hp->states.contains("sgReadyMode");
        const int level = _hp_level;

        Truth v = truth_of(h, _cls);
        _note_dip(v);
        const bool refusing = std::any_of(_refusing_until.begin(), _refusing_until.end(),
                                          [&](const auto &r) { return now_s < r.second; });
        if (v.lpc_active && _in_pass && _lpc_allowances.empty() && now_s >= _glitch_until && !refusing) {
            // What every controllable device may draw, as the daemon counts it.
            double count_w = 0;
            for (const auto &th : h.things()) {
                if (!_cls.count(th.key) || !_cls.at(th.key))
                    continue;
                if (th.kind == ThingKind::ChargePoint)
                    count_w += std::max(tl_on(th.states, "power") ? tl_num(th.states, "maxChargingCurrent") *
                                                                        _charging_phases(h, th) * TIMELINE_VOLTS
                                                                  : 0.0,
                                        th.power_w);
                else if (th.kind == ThingKind::HeatPump && th.states.contains("sgReadyMode"))
                    count_w += std::max(_hp_mean_w(level), th.power_w);
                else if (th.kind == ThingKind::HeatPump)
                    count_w += std::max(tl_on(th.states, "activateLpc") ? tl_num(th.states, "powerLimitConsumer")
                                                                        : th.params.value("maxPowerW", 3000.0),
                                        th.power_w);
                else if (th.kind == ThingKind::HeatingRod)
                    count_w += std::max(
                        tl_on(th.states, "activateControlConsumer") ? tl_num(th.states, "powerSetpointConsumer") : 0.0,
                        th.power_w);
                else if (th.kind == ThingKind::Battery)
                    count_w += std::max(0.0, th.power_w);
            }
            double free_w = v.set_point_w() - count_w;
            free_seen_w = free_w;
            // The charge point, highest in the order: switched on, its controller raises it into the room (a car that
            // draws, or may begin to); switched off after the limit stopped a car that still wants to charge, it starts
            // it again once the room covers its start and the car has waited.
            double cp_more_w = 0;
            bool cp_waits = false;
            const bool cp_controlled =
                cp && car && _cls.count("wallbox") && _cls.at("wallbox") &&
                (!_cp_held_by_household || now_s - _cp_on_written_s <= _timeline.slow_hub_max_s) &&
                std::none_of(_cp_event_s.begin(), _cp_event_s.end(),
                             [&](double e) { return now_s - e < TIMELINE_SWITCH_ANSWER_S + _timeline.slow_hub_max_s; });
            // What the car is to draw is its controller's (the plan's current, the surplus's, a session's end): the
            // daemon says it to its own limit tier, and the limit must not hold it below that; nor a car switched on by
            // hand below the current the household switched it on at.
            std::optional<double> cp_wanted_w = _cp_wanted_w();
            if (cp && cp_wanted_w && _cp_hand_a && _cp_hand_capped)
                cp_wanted_w = std::max(*cp_wanted_w, *_cp_hand_a * _charging_phases(h, *cp) * TIMELINE_VOLTS);
            if (cp_controlled && cp_wanted_w) {
                const double phases = _charging_phases(h, *cp);
                const double current = tl_num(cp->states, "maxChargingCurrent");
                const double max_a = cp->params.value("maxCurrentA", 16.0);
                const double step_w = phases * TIMELINE_VOLTS;
                const double wanted_w = std::min(*cp_wanted_w, max_a * step_w);
                if (tl_on(cp->states, "power")) {
                    // A raise written and not carried out yet is the car's: the room it takes is not free for more.
                    double on_way_a = current;
                    if (const auto raised_a = _cp_raise_on_way_a(current))
                        on_way_a = std::min(*raised_a, max_a);
                    cp_more_w = std::max(0.0, wanted_w - current * step_w);
                    // Charging at what it may, below what its controller wants: a step is an ampere on its phases.
                    if (on_way_a < max_a && on_way_a * step_w + step_w <= wanted_w + TIMELINE_EXCESS_EPSILON_W &&
                        car_wants(h, *cp) && cp->power_w > 0.9 * current * step_w &&
                        free_w - (on_way_a - current) * step_w >= step_w)
                        starved[CP_PRIO] = fmt::format("the car charges at {:.0f} A on {:.0f} phases, {:.0f} W wanted",
                                                       current, phases, wanted_w);
                } else if (_cp_stopped_by_limit && tl_on(cp->states, "pluggedIn") && wanted_w > 0) {
                    const double start_w = tl_num(car->states, "minChargingCurrent", 6) * phases * TIMELINE_VOLTS;
                    // Where the devices below can give up its start, the car holds that room (and no more) while it
                    // waits after the stop: handed to the devices below for the wait, it would be taken back from them
                    // as the wait ends. A car that cannot start even so holds none. A car at its own charge limit holds
                    // it too: the daemon cannot tell it from one that wants to charge until it is on and draws nothing.
                    const bool can_start = free_w + count_w - v.draw_w[CP_PRIO] >= start_w;
                    if (now_s - _cp_stopped_s > TIMELINE_CAR_WAIT_AFTER_STOP_S) {
                        cp_more_w = start_w;
                        // It waits for the devices below it to give up its start, where they can.
                        cp_waits = can_start;
                        if (free_w >= start_w && car_wants(h, *cp)) {
                            starved[CP_PRIO] =
                                fmt::format("the car the limit stopped waits to start at {:.0f} W", start_w);
                            starting[CP_PRIO] = true;
                        }
                    } else if (now_s - _cp_stopped_s <= TIMELINE_CAR_WAIT_AFTER_STOP_S && can_start) {
                        // In its wait the devices below are judged by the room its start leaves them.
                        cp_more_w = start_w;
                        cp_waits = free_w < start_w;
                    }
                } else if (!_cp_stopped_by_limit && tl_on(cp->states, "pluggedIn") && wanted_w > 0) {
                    // A car its controller is to start, the limit not having stopped it: where the devices below can
                    // give up its start, that room is the car's as the daemon takes it from them, and the car is
                    // starved once the room stands free and it does not start.
                    const double start_w = tl_num(car->states, "minChargingCurrent", 6) * phases * TIMELINE_VOLTS;
                    if (free_w + count_w - v.draw_w[CP_PRIO] >= start_w) {
                        cp_more_w = start_w;
                        cp_waits = true;
                        if (free_w >= start_w && car_wants(h, *cp)) {
                            starved[CP_PRIO] = fmt::format("the car waits to start at {:.0f} W", start_w);
                            starting[CP_PRIO] = true;
                        }
                    }
                }
            }
            free_w -= cp_more_w;
            // The heat pump below it.
            if (hp && _cls.count("heatpump") && _cls.at("heatpump") && !cp_waits) {
                if (sg_ready && level == 0 && now_s - _hp_off_since_s >= TIMELINE_HP_DWELL_S) {
                    const Json levels = hp->params.value("levelPowerW", Json::object());
                    const double low_w = std::max(TIMELINE_HP_MEAN_LOW_W, levels.value("Low", 0.0));
                    const auto &seen = _hp_level_draws[1];
                    const bool drew_more =
                        seen && now_s - seen->first < TIMELINE_LEVEL_DRAW_KEPT_S && seen->second > free_w;
                    if (free_w >= low_w && !drew_more)
                        starved[HP_PRIO] = fmt::format("the heat pump at Off, {:.0f} W at Low", low_w);
                } else if (!sg_ready && tl_on(hp->states, "activateLpc")) {
                    const double want_w =
                        std::min(hp->params.value("heatingDemandW", 0.0), hp->params.value("maxPowerW", 3000.0));
                    const double limit_w = tl_num(hp->states, "powerLimitConsumer");
                    if (limit_w < want_w - TIMELINE_STARVED_STEP_W && free_w >= TIMELINE_STARVED_STEP_W)
                        starved[HP_PRIO] =
                            fmt::format("the heat pump held at {:.0f} W, wanting {:.0f} W", limit_w, want_w);
                }
            }
            for (std::size_t p = 0; p < starved.size(); ++p)
                if (!starved[p].empty())
                    starved[p] += fmt::format("; {:.0f} W free under the set-point {:.0f} W (LPC {:.0f} W); {}",
                                              free_seen_w, v.set_point_w(), v.lpc_w, v.figures());
        } else if (!v.lpc_active && _in_pass && _lpc_allowances.empty() && !refusing && cp && _cp_hand_a &&
                   _cp_hand_capped && tl_on(cp->states, "power") && car_wants(h, *cp) &&
                   tl_num(cp->states, "maxChargingCurrent") < *_cp_hand_a) {
            // The limit that capped a car switched on by hand is gone: the household's current is the car's again.
            starved[CP_PRIO] =
                fmt::format("the car switched on by hand at {:.0f} A held at {:.0f} A with no limit in force",
                            *_cp_hand_a, tl_num(cp->states, "maxChargingCurrent"));
        }
        for (std::size_t p = 0; p < starved.size(); ++p) {
            if (starved[p].empty()) {
                _starve_streak[p] = 0;
                continue;
            }
            if (starting[p] != _starve_starting[p])
                _starve_streak[p] = 0;
            _starve_starting[p] = starting[p];
            if (++_starve_streak[p] == TIMELINE_STARVED_AFTER_CYCLES + _slow_cycles() + 1)
                _note(BreachKind::Starved, now_s, free_seen_w, starved[p]);
        }
    }

    // What the charge point's controller wants the car to draw (W), as it tells the limit tier; none outside a pass or
    // without such a controller.
    std::optional<double> _cp_wanted_w() const {
        if (!_ems)
            return std::nullopt;
        for (const auto &controller : _ems->controllers())
            if (auto *intent = dynamic_cast<const controllers::DrawIntentController *>(controller.get()))
                return intent->draw_intent().wanted_w;
        return std::nullopt;
    }

    // The phases the car on the charge point charges on: those in use while it charges, else those it was told or
    // offers; never more than the car takes.
    static double _charging_phases(const Household &h, const Thing &cp) {
        const Thing *car = h.find_by_key("car");
        const double car_phases = car ? tl_num(car->states, "phaseCount", 3) : 3.0;
        double phases = tl_on(cp.states, "charging") ? tl_num(cp.states, "phaseCount", 0) : 0.0;
        if (phases <= 0)
            phases = tl_num(cp.states, "desiredPhaseCount", cp.params.value("phases", 3.0));
        return std::max(1.0, std::min(phases, car_phases));
    }
    // What the daemon counts for the SG-Ready heat pump at a level (0 Off .. 3 High) without a reading beyond it.
    static double _hp_mean_w(int level) {
        constexpr double MEANS_W[] = {0.0, TIMELINE_HP_MEAN_LOW_W, TIMELINE_HP_MEAN_STANDARD_W, TIMELINE_HP_RATED_W};
        return level >= 0 && level < 4 ? MEANS_W[level] : TIMELINE_HP_RATED_W;
    }

    void _sample(double excess_w, double seconds, bool cycle_end, std::vector<Allowance> &allowances, Stretch &stretch,
                 BreachKind kind, double &above_s, double &peak_w, const Truth &v) {
        const bool allowed = !allowances.empty();
        if (cycle_end) {
            for (auto &a : allowances)
                --a.cycles_left;
            std::erase_if(allowances, [](const Allowance &a) { return a.cycles_left <= 0; });
        }
        const double now_s = _since_start();
        if (excess_w <= TIMELINE_EXCESS_EPSILON_W) {
            _close_stretch(stretch, kind);
            return;
        }
        above_s += seconds;
        peak_w = std::max(peak_w, excess_w);
        if (allowed) {
            _close_stretch(stretch, kind);
            return;
        }
        if (stretch.to_s <= stretch.from_s)
            stretch = {now_s, now_s, 0, {}};
        stretch.to_s = now_s + seconds;
        if (excess_w > stretch.peak_w) {
            stretch.peak_w = excess_w;
            stretch.figures = kind == BreachKind::AboveLpc ? fmt::format("LPC {:.0f} W; {}", v.lpc_w, v.figures())
                                                           : fmt::format("LPP {:.0f} W; export {:.0f} W, PV {:.0f} W",
                                                                         v.lpp_w, v.export_w, v.production_w);
        }
    }

    void _close_stretch(Stretch &stretch, BreachKind kind) {
        if (stretch.to_s > stretch.from_s)
            _result.breaches.push_back({kind, stretch.from_s, stretch.to_s, stretch.peak_w,
                                        fmt::format("{:.0f} W above for {:.1f} s; at the peak {}", stretch.peak_w,
                                                    stretch.to_s - stretch.from_s, stretch.figures)});
        stretch = {};
    }

    // After a pause: the events that are due happen, the run ends at its time.
    void _after_pause(double seconds, std::chrono::steady_clock::time_point wall_start) {
        if (_in_pass && seconds == TIMELINE_CYCLE_S)
            _in_cycle = true;
        if (_result.cycles > static_cast<long>(_timeline.duration_s / TIMELINE_CYCLE_S) + TIMELINE_EXTRA_CYCLES)
            throw TimelineHang{"more cycles than the timeline has"};
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count() > TIMELINE_MAX_WALL_S)
            throw TimelineHang{fmt::format("more than {:.0f} s of wall-clock time", TIMELINE_MAX_WALL_S)};
        const double now_s = _since_start();
        // The ends of glitches and refusals that are due: outside changes of their own.
        while (!_ends.empty() && _ends.front().first <= now_s) {
            auto end = std::move(_ends.front());
            _ends.pop_front();
            end.second();
        }
        while (_next_event < _timeline.events.size() && _timeline.events[_next_event].at_s <= now_s) {
            const TimelineEvent &e = _timeline.events[_next_event];
            // A restart ends the daemon in the middle of its main loop; between passes it waits for one.
            if (e.kind == K::Restart && !_in_pass)
                break;
            ++_next_event;
            _trace_line("event: " + event_text(e));
            if (e.kind == K::CarPlugIn || e.kind == K::CarUnplug || e.kind == K::HandOn || e.kind == K::HandOff ||
                e.kind == K::Drop || e.kind == K::Restart)
                _cp_event_s.push_back(_since_start());
            _apply(e);
            if (e.kind == K::Restart)
                throw TimelineRestart{e.value};
        }
        if (now_s >= _timeline.duration_s)
            throw TimelineOver{};
        if (_in_cycle) {
            // What the heat pump draws at its level as the daemon reads it at the cycle's start: an event may change
            // it, and the daemon move the level, within the cycle.
            _hub->with_household([&](Household &h) { _note_heat_pump(h); });
            _cycle_picture = _picture();
        }
    }

    enum class RunEnd { Returned, Restart, Ended };
    // Runs `f` and tells how it ended: the end of the timeline ends it quietly, anything else that comes out of the
    // daemon is a failure.
    RunEnd _guarded(const std::function<void()> &f) {
        try {
            f();
            return RunEnd::Returned;
        } catch (const TimelineRestart &r) {
            _away_s = r.away_s;
            return RunEnd::Restart;
        } catch (const TimelineOver &) {
        } catch (const TimelineHang &h) {
            _fail("hang: " + h.what);
        } catch (const ProcessExit &e) {
            _fail(fmt::format("the daemon ended the process with status {}", e.status));
        } catch (const KeyboardInterrupt &) {
            _fail("an interrupt nobody sent");
        } catch (const std::exception &e) {
            _fail(fmt::format("an error out of the daemon: {}", e.what()));
        } catch (...) {
            _fail("an exception of unknown type out of the daemon");
        }
        return RunEnd::Ended;
    }

    void _restart() {
        ++_result.restarts;
        _in_pass = false;
        _ems = nullptr;
        _in_cycle = false;
        // Nothing of the process that went is left: no signal data, nothing an ended pass kept for the next.
        forget_stateful_signal_data();
        forget_left_by_ended_passes();
        const int pauses = static_cast<int>(std::ceil(_away_s / TIMELINE_CYCLE_S));
        for (int i = 0; i < pauses; ++i)
            _clock->sleep(TIMELINE_CYCLE_S);
    }

    void _schedule_end(double at_s, std::function<void()> end) {
        auto it = std::find_if(_ends.begin(), _ends.end(), [&](const auto &e) { return e.first > at_s; });
        _ends.insert(it, {at_s, std::move(end)});
    }

    void _set(const std::string &key, const std::string &state, const Json &value) {
        _hub->set_state(_hub->id_of(key), state, value);
    }
    void _param(const std::string &key, const std::string &name, const Json &value) {
        _hub->set_param(_hub->id_of(key), name, value);
    }

    void _apply(const TimelineEvent &e) {
        const TimelineEventRule &rule = rule_of(e.kind);
        const double end_s = e.at_s + e.cycles * TIMELINE_CYCLE_S;
        switch (e.kind) {
        case K::CarPlugIn:
        case K::CarUnplug:
            _set("wallbox", "pluggedIn", e.kind == K::CarPlugIn);
            _cp_held_by_household = _cp_held_by_household && e.kind != K::CarPlugIn;
            _cp_stopped_by_limit = false;
            _cp_hand_a.reset();
            break;
        case K::CarPause:
        case K::CarResume:
            _param("car", "chargeLimitPercent", e.value);
            break;
        case K::LpcOn:
            _set("gridop", "lpcValue", e.value);
            _set("gridop", "isLpcActive", true);
            break;
        case K::LppOn:
            _set("gridop", "lppValue", e.value);
            _set("gridop", "isLppActive", true);
            break;
        case K::LpcOff:
        case K::LppOff:
            _set("gridop", e.kind == K::LpcOff ? "isLpcActive" : "isLppActive", false);
            break;
        case K::LpcRaise:
        case K::LpcLower:
            _set("gridop", "lpcValue", e.value);
            break;
        case K::LppRaise:
        case K::LppLower:
            _set("gridop", "lppValue", e.value);
            break;
        case K::LpcGlitch:
        case K::LppGlitch: {
            const std::string state = e.kind == K::LpcGlitch ? "lpcValue" : "lppValue";
            const std::string gridop = _hub->id_of("gridop");
            _hub->override_state(gridop, state, Json(e.value));
            _glitch_until = std::max(_glitch_until, end_s);
            // While the value cannot be read, the one read last is in force: a change of the limit meanwhile is met
            // once it can be read (the end opens the allowance for that).
            (e.kind == K::LpcGlitch ? _lpc_allowances : _lpp_allowances)
                .push_back({state + " glitched", e.cycles + TIMELINE_READ_AND_SHOW_CYCLES + _slow_cycles()});
            _schedule_end(end_s, [this, gridop, state, lpc = e.kind == K::LpcGlitch] {
                _hub->lift_state_override(gridop, state);
                _open_for(lpc, !lpc, state + " read right again");
            });
            break;
        }
        case K::RefuseWrites: {
            Fault f;
            f.method = "execute_action";
            f.thing_id = _hub->id_of(e.thing);
            f.state = e.state;
            f.times = -1;
            f.message = "The device does not answer";
            f.until = _t0 + end_s;
            _hub->add_fault(f);
            _refusing_until[e.thing] = std::max(_refusing_until[e.thing], end_s);
            _schedule_end(end_s, [this, what = e.thing + " " + e.state] {
                _open_for(true, true, what + " takes writes again", false, TIMELINE_REWRITE_CYCLES + _slow_cycles());
            });
            break;
        }
        case K::Drop: {
            Fault f;
            f.kind = FaultKind::Drop;
            _hub->add_fault(f);
            break;
        }
        case K::HandOn:
        case K::HandOff:
            _set("wallbox", "power", e.kind == K::HandOn);
            _cp_held_by_household = e.kind == K::HandOff;
            _cp_stopped_by_limit = false;
            _cp_hand_a.reset();
            _cp_hand_capped = false;
            if (e.kind == K::HandOn)
                _hub->with_household(
                    [&](Household &h) { _cp_hand_a = tl_num(h.find_by_key("wallbox")->states, "maxChargingCurrent"); });
            break;
        case K::HeatingDemand:
            _param("heatpump", "heatingDemandW", e.value);
            break;
        case K::OffLimitGlitch: {
            const std::string gridop = _hub->id_of("gridop");
            _hub->override_state(gridop, e.state, Json(e.value));
            _glitch_until = std::max(_glitch_until, end_s);
            _schedule_end(end_s, [this, gridop, state = e.state] {
                _hub->lift_state_override(gridop, state);
                _open_for(true, true, state + " read right again");
            });
            break;
        }
        case K::HeatPumpDraw: {
            Json levels = {{"Off", 0},
                           {"Low", e.value},
                           {"Standard", std::max(e.value, _timeline.hp_standard_w)},
                           {"High", TIMELINE_HP_RATED_W}};
            _param("heatpump", "levelPowerW", levels);
            break;
        }
        case K::Clouds:
        case K::Sun:
            _param("pv", "factor", e.value);
            break;
        case K::BatteryFull:
        case K::BatteryEmpty:
            _set("battery", "batteryLevel", e.kind == K::BatteryFull ? 100 : 5);
            break;
        case K::Restart:
            break;
        }
        const bool pass_ends = e.kind == K::Drop || e.kind == K::Restart;
        if (rule.lpc_change || rule.lpp_change)
            _open_for(rule.lpc_change, rule.lpp_change, event_text(e), pass_ends);
    }

    // Every write the daemon makes, before it is carried out (`done` false) and after (`done` true).
    void _on_write(const std::string &thing_id, const std::string &state_type_id, const Json &value, bool done) {
        _hub->with_household([&](Household &h) {
            const Thing *th = h.find_thing(thing_id);
            const StateTypeDef *st = th ? h.class_of(*th).state_type_by_id(state_type_id) : nullptr;
            if (!th || !st)
                return;
            const bool cp = th->kind == ThingKind::ChargePoint;
            if (done) {
                // Answered: carried out now, or by a slow hub later.
                if (th->states.value(st->name, Json()) != value)
                    _on_their_way[{thing_id, st->name}] = value;
                if (_timeline.slow_hub_max_s > 0 && th->kind == ThingKind::PV && st->name == "powerLimitProducer" &&
                    value.is_number())
                    _pv_limits_on_their_way.push_back(value.get<double>());
                _carried_out(h, *th, st->name);
                std::move(_pending.begin(), _pending.end(), std::back_inserter(_result.breaches));
                _pending.clear();
                return;
            }
            if (cp && st->name == "power") {
                _cp_was_on = tl_on(th->states, "power");
                // A slow hub carries the switch-off out after the cycle that wrote it.
                _cp_off_written_under_lpc = _in_cycle && tl_on(h.find_by_key("gridop")->states, "isLpcActive");
                // Switched by the daemon: the charge point is no longer as the household switched it on.
                _cp_hand_a.reset();
            }
            if (cp && st->name == "maxChargingCurrent" && value.is_number() && _in_cycle)
                _cp_current_written = {value.get<double>(), _since_start()};
            if (cp && st->name == "maxChargingCurrent" && _cp_hand_a && value.is_number()) {
                if (value.get<double>() < *_cp_hand_a)
                    _cp_hand_capped = true;
                else
                    _cp_hand_a.reset();
            }
            if (th->kind == ThingKind::PV && st->name == "powerLimitProducer" && value.is_number())
                _pv_limit_written_w = value.get<double>();
            _trace_line(
                fmt::format("write {} {} {}{}", th->key, st->name, value.dump(), _in_cycle ? "" : " (not in a cycle)"));
            // Judged on the household as the write finds it, and kept only when the hub carries the write out.
            _pending.clear();
            _judge_write(h, *th, st->name, value);
        });
    }

    // A write of the daemon's the hub has carried out (or, a slow hub, answered: what it changes is seen when it is
    // carried out).
    void _carried_out(const Household &h, const Thing &th, const std::string &state) {
        if (th.kind != ThingKind::ChargePoint || state != "power" || tl_on(th.states, "power") == _cp_was_on)
            return;
        _switchings.push_back(_since_start());
        _cp_was_on = !_cp_was_on;
        // A car switched on that does not take the charge (paused at its own charge limit) leaves the export its start
        // was to take: the daemon cannot tell it from one that draws until the charge point is on, and meets that
        // like an outside change from then on.
        if (_cp_was_on && _in_pass && tl_on(th.states, "pluggedIn") && !car_wants(h, th) &&
            tl_on(h.find_by_key("gridop")->states, "isLppActive")) {
            const double would_w = tl_num(th.states, "maxChargingCurrent") * cp_phases(th) * TIMELINE_VOLTS;
            _lpp_allowances.push_back({"the charge point switched on for a car that takes no charge",
                                       _lpp_allowance(would_w)});
        }
        // Switched on by the daemon (a new session after a reconnection or a restart), the charge point is its
        // controller's again, whoever switched it off before.
        if (_cp_was_on)
            _cp_held_by_household = false;
        if (!_cp_was_on) {
            _cp_stopped_s = _since_start();
            _cp_stopped_by_limit = _cp_off_written_under_lpc && tl_on(th.states, "pluggedIn");
        }
    }

    void _judge_write(const Household &h, const Thing &th, const std::string &state, const Json &value) {
        const double now_s = _since_start();
        const Truth now = truth_of(h, _cls);
        if (th.kind == ThingKind::PV && state == "activateLpp" && value == Json(false) &&
            tl_on(th.states, "activateLpp") && now.lpp_active && _cls.count(th.key) && _cls.at(th.key))
            _pending.push_back({BreachKind::LppLifted, now_s, now_s, 0,
                                fmt::format("activateLpp written false under an LPP of {:.0f} W (export {:.0f} W)",
                                            now.lpp_w, now.export_w)});
        // The daemon's switch-on takes the charge point back from the household once it lands (_carried_out); the
        // room of its start is the car's from the write on.
        if (th.kind == ThingKind::ChargePoint && state == "power" && value == Json(true) && _in_cycle)
            _cp_on_written_s = now_s;
        if (th.kind == ThingKind::ChargePoint && state == "power" && value == Json(true) &&
            !tl_on(th.states, "power") && now.lpc_active) {
            const Thing *car = h.find_by_key("car");
            const double car_phases =
                std::min(th.params.value("phases", 3.0), car ? tl_num(car->states, "phaseCount", 3) : 3.0);
            const double current = tl_num(th.states, "maxChargingCurrent");
            const double car_min = car ? tl_num(car->states, "minChargingCurrent", 6) : 6;
            const double car_w = car_wants(h, th) && current >= car_min ? current * car_phases * TIMELINE_VOLTS : 0;
            const double excess = now.cls_draw_w - now.draw_w[CP_PRIO] + car_w - now.production_w - now.lpc_w;
            if (excess > TIMELINE_EXCESS_EPSILON_W)
                _pending.push_back(
                    {BreachKind::SwitchedOnBeyondLimit, now_s, now_s, excess,
                     fmt::format("switched on at {:.0f} A: the car draws {:.0f} W, {:.0f} W above the LPC of {:.0f} W",
                                 current, car_w, excess, now.lpc_w)});
        }
        // A consumer the daemon lowers under a feed-in limit gives its draw to the export: the tier's next steps meet
        // that like any outside change (nothing foresees it), from when the hub carries the write out (a slow hub as
        // much as its delay after the write). So does a pass's hand-back, which a slow hub may carry out in the next.
        if (now.lpp_active) {
            double given_up_w = 0;
            if (const auto lowered = lowering_of(th, state, value, 0.0))
                given_up_w = lowered->draw_w - lowered->commanded_w;
            else if (th.kind == ThingKind::Switch && state == "power" && value == Json(false))
                given_up_w = th.power_w;
            if (given_up_w > TIMELINE_EXCESS_EPSILON_W)
                _lpp_allowances.push_back(
                    {fmt::format("{} {} written {}", th.key, state, value.dump()),
                     _lpp_allowance(given_up_w) + _slow_cycles()});
        }
        // Lowerings are judged in the main loop's cycles: a pass's way out hands the devices back by design.
        if (!_in_cycle || !_cls.count(th.key) || !_cls.at(th.key))
            return;
        const auto lowering = lowering_of(th, state, value);
        if (!lowering)
            return;
        // The same lowering written again while the first write is on its way (the device shows it only once a slow
        // hub carries it out) is the command judged at that write, not a new one.
        if (const auto it = _on_their_way.find({th.id, state}); it != _on_their_way.end() && it->second == value)
            return;
        ++_result.lowerings_judged;
        // Under a consumption limit only: without one, what lowers a device is the household's schedule or the car's
        // session, not the limit; and a set-point the surplus control shares only while there is no production to
        // spread, nor a feed-in limit that holds the PV down (at nothing, it may read no production at all).
        const Truth &seen = _cycle_picture;
        if (!seen.lpc_active || seen.count_w > seen.set_point_w() || seen.higher_starting(lowering->prio) ||
            (lowering->surplus_lever && (seen.production_w > 0 || seen.lpp_active)))
            return;
        _pending.push_back(
            {BreachKind::NeedlessLowering, now_s, now_s, lowering->draw_w - lowering->commanded_w,
             fmt::format("{} {} written {} while it draws {:.0f} W (leaves {:.0f} W); the count {:.0f} W was within "
                         "the set-point {:.0f} W (LPC {:.0f} W), nothing higher starting; {}",
                         th.key, state, value.dump(), lowering->draw_w, lowering->commanded_w, seen.count_w,
                         seen.set_point_w(), seen.lpc_w, seen.figures())});
    }

    void _note(BreachKind kind, double at_s, double peak_w, std::string text) {
        _result.breaches.push_back({kind, at_s, at_s, peak_w, std::move(text)});
    }

    // What the devices that refuse writes right now draw: the daemon cannot bring it down (it lowers the others in
    // their place as far as they go).
    double _refused_draw_w(const Truth &v) const {
        double w = 0;
        const double now_s = _since_start();
        for (const auto &[key, until_s] : _refusing_until) {
            if (now_s >= until_s)
                continue;
            const int prio = key == "wallbox"      ? CP_PRIO
                             : key == "heatpump"   ? HP_PRIO
                             : key == "heatingrod" ? ROD_PRIO
                                                   : NO_PRIO;
            if (prio != NO_PRIO)
                w += std::max(0.0, v.draw_w[static_cast<std::size_t>(prio)]);
        }
        return w;
    }

    // The export held for a car's start under both limits: the consumption limit let it start on the production of the
    // moment, so the daemon keeps that production rather than cut it and have the car draw it from the grid once it
    // comes on. Up to the car's start power, while its start current or switch-on is on its way to a charge point that
    // shows it off (a slow hub carries each out seconds after it was written; the switch-on waits for the current).
    double _start_held_w(const Household &h, const Truth &v) const {
        const Thing *cp = h.find_by_key("wallbox");
        if (!v.lpc_active || !v.lpp_active || !cp || tl_on(cp->states, "power") || !tl_on(cp->states, "pluggedIn"))
            return 0.0;
        const auto on_way = [&](const char *state) {
            const auto it = _on_their_way.find({cp->id, state});
            return it == _on_their_way.end() ? std::optional<Json>() : std::optional(it->second);
        };
        const auto switch_on = on_way("power");
        const auto current = on_way("maxChargingCurrent");
        if (!(switch_on && *switch_on == Json(true)) && !current)
            return 0.0;
        const double amps =
            current && current->is_number() ? current->get<double>() : tl_num(cp->states, "maxChargingCurrent");
        return amps * cp_phases(*cp) * TIMELINE_VOLTS;
    }

    // What the inverter produces beyond the production limit last written to it while it refuses its limit writes:
    // the daemon cannot bring that down (the tier's only lever for the feed-in is the inverter). What the limit it was
    // written would leave above the feed-in limit is still judged.
    double _refused_production_w(const Truth &v) const {
        auto refusing = _refusing_until.find("pv");
        if (refusing == _refusing_until.end() || _since_start() >= refusing->second || !_pv_limit_written_w)
            return 0.0;
        return std::max(0.0, v.pv_w - *_pv_limit_written_w);
    }

    void _judge_switchings() {
        _result.cp_switchings = static_cast<int>(_switchings.size());
        const double mean_bound = 1 + _timeline.duration_s / TIMELINE_SWITCH_MEAN_S;
        if (_switchings.size() > mean_bound)
            _note(BreachKind::Flapping, 0, 0,
                  fmt::format("the charge point switched {} times in {:.0f} s (at most {:.0f})", _switchings.size(),
                              _timeline.duration_s, mean_bound));
        // A plug-in, an unplugging, a hand switch, a dropped connection or a restart asks for a switching or two at
        // once: those answer the household, not the daemon's own hesitation.
        std::vector<double> own;
        for (double t : _switchings)
            if (std::none_of(_cp_event_s.begin(), _cp_event_s.end(), [&](double e) {
                    return t >= e && t - e <= TIMELINE_SWITCH_ANSWER_S + _timeline.slow_hub_max_s;
                }))
                own.push_back(t);
        for (std::size_t i = 0; i + TIMELINE_SWITCH_BURST < own.size(); ++i) {
            const double span = own[i + TIMELINE_SWITCH_BURST] - own[i];
            if (span < TIMELINE_SWITCH_BURST_S) {
                _note(
                    BreachKind::Flapping, own[i], 0,
                    fmt::format("the charge point switched {} times within {:.1f} s", TIMELINE_SWITCH_BURST + 1, span));
                break;
            }
        }
    }

    bool _tracing() const { return _trace && _since_start() >= _trace->from_s && _since_start() <= _trace->to_s; }
    void _trace_line(const std::string &line) {
        if (_tracing())
            _result.trace += fmt::format("{:8.2f} s {}\n", _since_start(), line);
    }

    const Timeline &_timeline;
    std::optional<TimelineTrace> _trace;
    TimelineResult _result;
    double _t0 = 0;
    std::shared_ptr<SteppingClock> _clock;
    std::unique_ptr<TimelineHub> _hub;
    std::map<std::string, bool> _cls;
    std::size_t _next_event = 0;
    double _away_s = 0; // how long the daemon stays away after the restart under way
    std::deque<std::pair<double, std::function<void()>>> _ends; // (s after the start, what happens), in time order
    std::vector<Allowance> _lpc_allowances, _lpp_allowances;
    Stretch _lpc_stretch, _lpp_stretch;
    bool _in_pass = false;  // a pass's main loop runs
    EMS *_ems = nullptr;    // the pass's EMS while it runs
    bool _in_cycle = false; // inside one of its cycles (not in a pause, not on a way out)
    Truth _cycle_picture;   // the household as the cycle under way read it
    bool _cp_was_on = false;
    std::vector<double> _switchings; // s after the start
    std::vector<double> _cp_event_s; // the charge point's outside events (plugging, hand switches, drops, restarts)
    std::map<std::string, double> _refusing_until; // a thing's writes are refused until then, s after the start
    std::optional<double> _pv_limit_written_w;     // the production limit last written to the inverter, taken or not
    double _glitch_until = 0;                      // a limit's value cannot be read until then, s after the start
    double _cp_stopped_s = -1e9;                   // the daemon last switched the charge point off
    bool _cp_off_written_under_lpc = false;        // its last power write came from a cycle under the LPC
    bool _cp_held_by_household = false;            // switched off by hand: no session until it is on or plugged anew
    double _cp_on_written_s = -1e9;                // the daemon last wrote the charge point a switch-on in a cycle
    bool _cp_stopped_by_limit = false;             // switched off by the daemon under a limit, the car plugged in
    // The current the charge point showed as the household switched it on by hand (A), while that switch-on lasts
    // (none after a switch by hand or by the daemon, a plug-in or out, a pass's end), and whether the daemon has
    // written it a lower current since: the limit's cap, to be lifted once the limit no longer needs it.
    std::optional<double> _cp_hand_a;
    bool _cp_hand_capped = false;
    // The current last written to the charge point in a cycle (A) and when (s after the start): a raise the hub has yet
    // to carry out is the car's next step, under way.
    std::optional<std::pair<double, double>> _cp_current_written;
    int _hp_level = -1;            // the SG-Ready heat pump's level (0 Off .. 3 High) at the last pause
    double _hp_off_since_s = -1e9; // since then at Off
    // (s after the start, W): when the SG-Ready heat pump last stood at each level, and what it drew there.
    std::array<std::optional<std::pair<double, double>>, 4> _hp_level_draws;
    std::array<int, 4> _starve_streak{}; // cycles each device (by Priority) has been starved
    std::array<bool, 4> _starve_starting{}; // ... and whether before its start
    std::vector<Breach> _pending;        // what the write under way breaks, once the hub has carried it out
    // The daemon's writes a slow hub answered and has not carried out yet, by thing id and state name (the last one).
    std::map<std::pair<std::string, std::string>, Json> _on_their_way;
    // The production limits written to the inverter that a slow hub has yet to carry out, in their order.
    std::deque<double> _pv_limits_on_their_way;
};

} // namespace

TimelineResult run_timeline(const Timeline &timeline, std::optional<TimelineTrace> trace) {
    return TimelineRun(timeline, trace).run();
}

std::string TimelineResult::summary() const {
    std::map<BreachKind, std::pair<int, double>> by_kind;
    for (const auto &b : breaches) {
        auto &[n, worst] = by_kind[b.kind];
        ++n;
        worst = std::max(worst, b.kind == BreachKind::AboveLpc || b.kind == BreachKind::AboveLpp ? b.to_s - b.from_s
                                                                                                 : b.peak_w);
    }
    std::string out = fmt::format("seed {} {} {}: ", timeline.seed, family_name(timeline.family),
                                  timeline.household == TimelineHousehold::NightSgReady        ? "night-sg"
                                  : timeline.household == TimelineHousehold::NightPowerLimited ? "night-pl"
                                                                                               : "sunny");
    if (by_kind.empty())
        return out + "ok";
    bool first = true;
    for (const auto &[kind, figures] : by_kind) {
        out += first ? "" : ", ";
        first = false;
        const bool stretch = kind == BreachKind::AboveLpc || kind == BreachKind::AboveLpp;
        const bool watts = kind == BreachKind::NeedlessLowering || kind == BreachKind::SwitchedOnBeyondLimit ||
                           kind == BreachKind::Starved;
        out += fmt::format("{} x{}", breach_name(kind), figures.first);
        if (stretch || watts)
            out += fmt::format(" ({} {:.{}f} {})", stretch ? "longest" : "worst", figures.second, stretch ? 1 : 0,
                               stretch ? "s" : "W");
    }
    return out + fmt::format(", peak {:.0f} W above LPC, {:.0f} W above LPP", peak_lpc_w, peak_lpp_w);
}

std::string TimelineResult::report() const {
    std::string out = describe(timeline);
    out += fmt::format("  ran {} cycles in {} passes ({} restarts), {:.1f} s above LPC (peak {:.0f} W), {:.1f} s above "
                       "LPP (peak {:.0f} W), the charge point switched {} times, {} lowerings judged, {:.1f} s wall\n",
                       cycles, passes, restarts, above_lpc_s, peak_lpc_w, above_lpp_s, peak_lpp_w, cp_switchings,
                       lowerings_judged, wall_s);
    std::map<BreachKind, std::size_t> shown;
    for (const auto &b : breaches) {
        if (++shown[b.kind] > TIMELINE_BREACHES_SHOWN)
            continue;
        out += fmt::format("  BREACH {} at {:.1f} s: {}\n", breach_name(b.kind), b.from_s, b.text);
    }
    for (const auto &[kind, n] : shown)
        if (n > TIMELINE_BREACHES_SHOWN)
            out += fmt::format("  ... and {} more of {}\n", n - TIMELINE_BREACHES_SHOWN, breach_name(kind));
    return out;
}

} // namespace quellis::sim
