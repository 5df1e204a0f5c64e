// The grid operator's consumption limit against a hub that is slow to carry out writes, or refuses them.
//
// Slow: every write is answered at once and carried out 1.5 to 3 s later. quellisd's real start-up and main loop run
// against the simulated household on the stepping clock: a heat pump limited by its power drawing 2500 W for the
// heating, the car plugged in, its charge point left at 16 A and set to charge at once, a consumption limit of 4200 W.
//
// Each scenario runs with the normal hub and the slow one. What the hub's delay costs is the time a lowering takes to
// arrive; the daemon adds nothing to it: a car that follows slowly is not switched off and on, a lowering that has
// not arrived yet is not cut a second time, no raise lands after the limit has fallen, and a reconnect leaves a
// charging car on where the limit leaves room for it.
//
// Refusing: at night under a limit of 6,000 W the car charges at what the limit leaves it above a heat pump that takes
// the limit lowest in the order. From 15 s on the hub refuses the heat pump's writes of the state that carries its
// limit (an SG-Ready level, or a power limit); at 20 s the limit falls to 5,000 W. The refusal is known at once: the
// heat pump is counted at what it draws from the next cycle on and the car gives way within it, while the write the hub
// refuses is made again at the pace of every write control relies on, not in every cycle.
#include "quellis/logging_helpers.hpp"
#include "sim/hub_fault.hpp"
#include "support/closed_loop.hpp"
#include "support/cycle_script.hpp"
#include "support/hubsim_scenario.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace {
namespace slow_hub_limit_sim_test {

using namespace quellis;
using quellis::testing::ClosedLoop;
using quellis::testing::CycleScript;
using quellis::testing::LogCapture;

namespace {

// 2026-01-15 12:00 CET: a winter noon, the PV set by its factor.
constexpr double WINTER_NOON = 1768474800.0;
// 2026-01-15 22:00 CET: no sun.
constexpr double WINTER_NIGHT = 1768510800.0;
constexpr double LPC_W = 4200.0;
constexpr double CYCLE_S = 0.5;
// The household settles under the limit before a scenario's changes begin.
constexpr double SETTLE_S = 30.0;
// The changes of the swinging scenarios come this often.
constexpr double SWING_S = 4.0;

// What a run of a scenario measured.
struct Figures {
    int switch_ons = 0;  // the charge point's power going on, as the household shows it
    int switch_offs = 0; // and off
    long sessions = 0;   // charging sessions created
    long sessions_after_start = 0;
    long warnings = 0;
    long warnings_after_start = 0;
    long zero_a_after_start = 0;     // warnings that the limit allows the charge point less than the car's minimum
    double above_s = 0;              // the controllable draw above the limit (cycles times their length)
    double peak_above_w = 0;         // the largest excess
    double above_beyond_delay_s = 0; // above the limit longer than the hub's delay after an outside change
};

// A scenario: what happens `t_s` seconds after the household settled (called once a cycle, with the time of the cycle
// before); answers whether it changed anything.
struct Scenario {
    const char *name;
    double duration_s;
    std::function<bool(sim::SimHub &, double t_s, double prev_t_s)> change;
    double start_lpc_w = LPC_W;
    int drops = 0; // the hub drops the connection this often, at even spaces
};

// The longest a slow hub takes to carry a write out, and the one it takes at least.
constexpr double SLOW_MIN_S = 1.5;
constexpr double SLOW_MAX_S = 3.0;
// After an outside change the household may stay above the limit until the slow hub has carried out what the cycle
// that read the change wrote, and a cycle has seen it.
constexpr double EXCUSED_S = SLOW_MAX_S + CYCLE_S;

// The swings a tick of SWING_S brings: PV and base load in turn (tick k: PV high on odd k, load high on k / 2 odd).
void swing_pv_and_load(sim::SimHub &hub, int tick) {
    hub.with_household([&](sim::Household &h) {
        const sim::Thing &pv = *h.find_by_key("pv");
        const double full_w = pv.params.value("kWp", 5.0) * 1000.0 * h.pv_factor(h.time());
        h.set_param(pv.id, "factor", tick % 2 ? std::min(1.0, 2500.0 / full_w) : 0.0);
    });
    hub.set_site("baseLoadW", (tick / 2) % 2 ? 1500.0 : 450.0);
}

// Crosses a tick boundary of `period_s` between `prev_t_s` and `t_s`: answers the tick, or -1.
int tick_at(double t_s, double prev_t_s, double period_s) {
    const int now = static_cast<int>(t_s / period_s);
    return t_s >= 0 && (prev_t_s < 0 || now != static_cast<int>(prev_t_s / period_s)) ? now : -1;
}

bool set_lpc(sim::SimHub &hub, double lpc_w) {
    hub.set_state(hub.id_of("gridop"), "lpcValue", lpc_w);
    return true;
}

const Scenario SCENARIOS[] = {
    {"PvAndLoadSwinging", 120.0,
     [](sim::SimHub &hub, double t_s, double prev_t_s) {
         const int tick = tick_at(t_s, prev_t_s, SWING_S);
         if (tick >= 0)
             swing_pv_and_load(hub, tick);
         return tick >= 0;
     }},
    {"LimitToggling", 90.0,
     [](sim::SimHub &hub, double t_s, double prev_t_s) {
         const int tick = tick_at(t_s, prev_t_s, SWING_S);
         return tick >= 0 && set_lpc(hub, tick % 2 ? 9000.0 : 5500.0);
     },
     9000.0},
    {"OneStepDown", 60.0,
     [](sim::SimHub &hub, double t_s, double prev_t_s) {
         return tick_at(t_s, prev_t_s, 1000.0) == 0 && set_lpc(hub, LPC_W);
     },
     9000.0},
    {"Reconnects", 60.0, [](sim::SimHub &, double, double) { return false; }, LPC_W, 3},
    // The limit falls again while the raise it let the car make is on its way.
    {"LimitFallsWhileARaiseIsOnItsWay", 60.0,
     [](sim::SimHub &hub, double t_s, double prev_t_s) {
         if (tick_at(t_s, prev_t_s, 8.0) >= 0)
             return set_lpc(hub, 9000.0);
         return tick_at(t_s - 1.5, prev_t_s - 1.5, 8.0) >= 0 && set_lpc(hub, 5500.0);
     },
     5500.0},
};

// What the household draws from the grid beyond the limit for the controllable devices: their draw less the
// production the limit counts, which covers the house's own load first.
double excess_over_limit_w(sim::Household &h) {
    double cls_w = 0;
    for (const char *key : {"wallbox", "heatpump", "heatingrod", "battery"})
        cls_w += std::max(0.0, h.find_by_key(key)->states.at("currentPower").get<double>());
    const double grid_w = h.find_by_key("grid")->states.at("currentPower").get<double>();
    return std::min(cls_w, grid_w) - h.find_by_key("gridop")->states.at("lpcValue").get<double>();
}

Figures run(const Scenario &scenario, bool slow) {
    Json doc = quellis::testing::limited_night(
        {.lpc_w = scenario.start_lpc_w, .lpc_active = true, .left_at_a = 16, .power_limited_heat_pump = true});
    doc["site"]["cloudFactor"] = 1.0;
    doc["site"]["baseLoadW"] = 450.0;
    ClosedLoop loop(doc, WINTER_NOON);
    loop.hub->with_household([&](sim::Household &h) { h.set_param(h.find_by_key("pv")->id, "factor", 0.0); });
    if (slow) {
        sim::Fault f;
        f.method = "execute_action";
        f.kind = sim::FaultKind::Slow;
        f.times = -1;
        f.delay_s = SLOW_MIN_S;
        f.delay_max_s = SLOW_MAX_S;
        f.seed = 58;
        loop.hub->add_fault(f);
    }
    LogCapture logs;
    Figures figures;
    bool was_on = false;
    double prev_t_s = -1;
    double changed_s = -1000;
    std::size_t logs_at_start = 0;
    const int rows = static_cast<int>((SETTLE_S + scenario.duration_s) / CYCLE_S);
    const int cycles = static_cast<int>(scenario.duration_s / CYCLE_S);
    const int drop_every = scenario.drops > 0 ? cycles / (scenario.drops + 1) : 0;
    CycleScript script(*loop.clock, *loop.hub, CYCLE_S);
    script.step(0);
    for (int i = 1; i <= rows; ++i) {
        const double t_s = i * CYCLE_S - SETTLE_S;
        const int cycle = i - static_cast<int>(SETTLE_S / CYCLE_S);
        script.step(CYCLE_S).on_hub([&, t_s](sim::SimHub &hub) {
            if (scenario.change(hub, t_s, prev_t_s))
                changed_s = t_s;
            prev_t_s = t_s;
        });
        if (drop_every > 0 && cycle > 0 && cycle % drop_every == 0 && cycle / drop_every <= scenario.drops)
            script.on_hub([](sim::SimHub &hub) {
                sim::Fault f;
                f.kind = sim::FaultKind::Drop;
                hub.add_fault(f);
            });
        script.check([&, t_s](const auto &) {
            loop.hub->with_household([&](sim::Household &h) {
                const bool on = h.find_by_key("wallbox")->states.at("power").get<bool>();
                if (on && !was_on && ++figures.switch_ons == 1)
                    logs_at_start = logs.records.size();
                figures.switch_offs += !on && was_on;
                was_on = on;
                const double excess_w = excess_over_limit_w(h);
                if (excess_w <= 0)
                    return;
                figures.above_s += CYCLE_S;
                figures.peak_above_w = std::max(figures.peak_above_w, excess_w);
                if (t_s - changed_s >= EXCUSED_S)
                    figures.above_beyond_delay_s += CYCLE_S;
            });
        });
    }
    loop.run(script);
    for (std::size_t i = 0; i < logs.records.size(); ++i) {
        const auto &r = logs.records[i];
        const bool after_start = figures.switch_ons > 0 && i >= logs_at_start;
        const bool session = r.message.find("Creating charging session") != std::string::npos;
        figures.sessions += session;
        figures.sessions_after_start += session && after_start;
        // The battery's logs that a new pass finds empty are no matter of the limit's.
        if (r.level != Level::WARNING || (r.code && *r.code == 54))
            continue;
        ++figures.warnings;
        figures.warnings_after_start += after_start;
        figures.zero_a_after_start += after_start && r.message.find(" 0 A, less than") != std::string::npos;
    }
    std::printf("[ %-8s ] %s: car switched on %d, off %d; %ld sessions (%ld after the start); %ld warnings (%ld after "
                "the start, %ld of 0 A); %.1f s above the limit (%.1f s beyond the hub's delay), at most %.0f W\n",
                slow ? "slow hub" : "normal", scenario.name, figures.switch_ons, figures.switch_offs, figures.sessions,
                figures.sessions_after_start, figures.warnings, figures.warnings_after_start,
                figures.zero_a_after_start, figures.above_s, figures.above_beyond_delay_s, figures.peak_above_w);
    return figures;
}

void PrintTo(const Scenario &scenario, std::ostream *os) {
    *os << scenario.name;
}

class SlowHubUnderLimit : public ::testing::TestWithParam<Scenario> {};

std::string scenario_name(const ::testing::TestParamInfo<Scenario> &info) {
    return info.param.name;
}

} // namespace

// The car is switched on once and stays on (a reconnect included), no session is opened after it, nothing is warned
// about after the start, and the household is above the limit only while the hub carries a lowering out; the normal
// hub, which carries a write out at once, keeps all of that too.
TEST_P(SlowHubUnderLimit, ASlowHubCostsOnlyItsDelay) {
    const Scenario &scenario = GetParam();
    for (const bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "slow hub" : "normal hub");
        const Figures f = run(scenario, slow);
        EXPECT_EQ(f.switch_ons, 1);
        EXPECT_EQ(f.switch_offs, 0);
        EXPECT_EQ(f.sessions_after_start, 0);
        EXPECT_EQ(f.warnings_after_start, 0);
        EXPECT_EQ(f.above_beyond_delay_s, 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SlowHubUnderLimit, ::testing::ValuesIn(SCENARIOS), scenario_name);

namespace {

constexpr double REFUSED_FROM_S = 15.0;
constexpr double LOWERED_AT_S = 20.0;
// The refusal lasts ten minutes.
constexpr double REFUSED_FOR_S = 600.0;
// Writes of one value control relies on: at most one every CommandedValue's 5 s while the device does not show it.
constexpr double REWRITE_EVERY_S = 5.0;

struct Form {
    const char *name;
    bool power_limited_heat_pump; // else the SG-Ready heat pump at "Low"
    const char *state;            // the heat pump's state whose writes the hub refuses
};
const Form FORMS[] = {
    {"SgReadyHeatPump", false, "sgReadyMode"},
    {"PowerLimitedHeatPump", true, "powerLimitConsumer"},
};

class RefusedLowering : public ::testing::TestWithParam<Form> {};

// The simulated hub that counts the writes of one thing's state it is asked for, refused ones included, from `from_s`
// (process-clock epoch s) on.
class CountingHub : public sim::SimHub {
public:
    using sim::SimHub::SimHub;

    Json execute_action(const std::string &thing_id, const std::string &state_type_id, const Json &value) override {
        with_household([&](sim::Household &h) {
            const sim::Thing *th = h.find_thing(thing_id);
            const sim::StateTypeDef *st = th ? h.class_of(*th).state_type_by_id(state_type_id) : nullptr;
            if (th && st && th->key == key && st->name == state && h.time() >= from_s && h.time() < to_s)
                ++asked;
        });
        return sim::SimHub::execute_action(thing_id, state_type_id, value);
    }

    std::string key, state;
    double from_s = 0, to_s = 0;
    long asked = 0;
};

} // namespace

TEST_P(RefusedLowering, CountsAtWhatTheDeviceDrawsFromTheNextCycleAndIsWrittenAgainAtItsPace) {
    const Form &form = GetParam();
    Json doc = quellis::testing::limited_night({.lpc_w = 6000.0,
                                                .lpc_active = true,
                                                .left_at_a = 16,
                                                .power_limited_heat_pump = form.power_limited_heat_pump});
    // The SG-Ready heat pump heats the water at "Low": 1,500 W there (its configured mean is 500 W).
    if (!form.power_limited_heat_pump)
        doc["things"]["heatpump"]["levelPowerW"]["Low"] = 1500;
    ClosedLoop loop(doc, WINTER_NIGHT);
    loop.hub = std::make_unique<CountingHub>(doc);
    auto &hub = static_cast<CountingHub &>(*loop.hub);
    hub.key = "heatpump";
    hub.state = form.state;
    hub.from_s = WINTER_NIGHT + REFUSED_FROM_S;
    hub.to_s = hub.from_s + REFUSED_FOR_S;
    CycleScript script(*loop.clock, hub, CYCLE_S);
    double above_s = 0, peak_w = 0;
    double heat_pump_w = 0, car_w = 0;
    script.step(0);
    const int rows = static_cast<int>((LOWERED_AT_S + REFUSED_FOR_S) / CYCLE_S);
    for (int i = 1; i <= rows; ++i) {
        const double t_s = i * CYCLE_S;
        script.step(CYCLE_S);
        if (t_s == REFUSED_FROM_S)
            script.on_hub([&](sim::SimHub &hub) {
                sim::Fault f;
                f.method = "execute_action";
                f.thing_id = hub.id_of("heatpump");
                f.state = form.state;
                f.times = -1;
                f.message = "The device does not answer";
                f.lasts_s = REFUSED_FOR_S;
                hub.add_fault(f);
            });
        if (t_s == LOWERED_AT_S - CYCLE_S)
            script.check([&](const auto &) {
                heat_pump_w = loop.state("heatpump");
                car_w = loop.state("wallbox");
            });
        if (t_s == LOWERED_AT_S)
            script.set_state("gridop", "lpcValue", 5000.0);
        script.check([&, t_s](const auto &) {
            if (t_s < LOWERED_AT_S)
                return;
            // The controllable devices' draw (no sun, the battery empty) against the limit.
            double cls_w = 0;
            for (const char *key : {"wallbox", "heatpump", "heatingrod", "battery"})
                cls_w += std::max(0.0, loop.state(key));
            const double excess_w = cls_w - loop.state("gridop", "lpcValue");
            if (excess_w > 0.5) {
                above_s += CYCLE_S;
                peak_w = std::max(peak_w, excess_w);
            }
        });
    }
    loop.run(script);

    std::printf("[ %s ] before the fall: the heat pump %.0f W, the car %.0f W; %.1f s above 5,000 W (at most %.0f W); "
                "%ld writes of the refused %s in %.0f s\n",
                form.name, heat_pump_w, car_w, above_s, peak_w, hub.asked, form.state, REFUSED_FOR_S);
    ASSERT_GT(heat_pump_w, 1000.0) << "the heat pump draws below the car";
    ASSERT_GT(car_w, 3000.0) << "the car charges at what the limit leaves it";
    // The cycle that lowers the heat pump and the one that finds its write refused and lowers the car: the household
    // is above the new limit in the pause between them only.
    EXPECT_LE(above_s, CYCLE_S);
    EXPECT_LE(hub.asked, static_cast<long>(REFUSED_FOR_S / REWRITE_EVERY_S) + 1);
}

INSTANTIATE_TEST_SUITE_P(Forms, RefusedLowering, ::testing::ValuesIn(FORMS),
                         [](const ::testing::TestParamInfo<Form> &info) { return info.param.name; });

} // namespace slow_hub_limit_sim_test
} // namespace
