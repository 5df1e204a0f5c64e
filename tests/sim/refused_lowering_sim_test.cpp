// A lowering the hub refuses, as the household lives it: quellisd's real start-up against the simulated household at
// night under a consumption limit of 6,000 W, the car charging at what the limit leaves it above a heat pump that
// takes the limit lowest in the order. From 15 s on the hub refuses the heat pump's writes of the state that carries
// its limit (an SG-Ready level, or a power limit); at 20 s the limit falls to 5,000 W. The refusal is known at once:
// the heat pump is counted at what it draws from the next cycle on and the car gives way within it, while the write
// the hub refuses is made again at the pace of every write control relies on, not in every cycle.
#include "sim/hub_fault.hpp"
#include "support/closed_loop.hpp"
#include "support/cycle_script.hpp"
#include "support/hubsim_scenario.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

namespace {
namespace refused_lowering_sim_test {

using namespace quellis;
using quellis::testing::ClosedLoop;
using quellis::testing::CycleScript;

namespace {

// 2026-01-15 22:00 CET: no sun.
constexpr double WINTER_NIGHT = 1768510800.0;
constexpr double CYCLE_S = 0.5;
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

} // namespace refused_lowering_sim_test
} // namespace
