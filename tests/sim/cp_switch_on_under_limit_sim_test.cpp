// A car switched on while the grid operator's consumption limit is in force, as the household lives it: quellisd's
// real start-up against the simulated household at night, a heat pump limited by its power drawing 2500 W for the
// heating, the charge point left at 16 A and set to charge at once, a consumption limit of 4200 W. A charge point
// that is switched on charges the car at the current it holds at that moment, so the household is looked at after
// every single write the daemon makes, not only after each cycle: no write may leave the car drawing more than the
// limit allows, not even until the next write of the same cycle.
#include "support/closed_loop.hpp"
#include "support/cycle_script.hpp"
#include "support/hubsim_scenario.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace cp_switch_on_under_limit_sim_test {

using namespace quellis;
using quellis::testing::ClosedLoop;
using quellis::testing::CycleScript;

namespace {

// 2026-01-15 22:00 CET: no sun.
constexpr double WINTER_NIGHT = 1768510800.0;
constexpr double LPC_W = 4200.0;
constexpr double CYCLE_S = 0.5;
// What the charge point was left at, and the current the limit allows it on three phases (4200 W / 690 W).
constexpr int LEFT_AT_A = 16;
constexpr int ALLOWED_A = 6;

// What a write that switched the charge point on found.
struct SwitchedOn {
    int current_a; // the charge point's maxChargingCurrent
    double car_w;  // what the car drew at once
};

// The simulated hub that looks at the household after every write it carries out while the consumption limit is in
// force: each write that switches the charge point on, and the highest draw of the car that any write left standing,
// however short.
class WatchedHub : public sim::SimHub {
public:
    using sim::SimHub::SimHub;

    Json execute_action(const std::string &thing_id, const std::string &state_type_id, const Json &value) override {
        Json answer = sim::SimHub::execute_action(thing_id, state_type_id, value);
        with_household([&](sim::Household &h) {
            const sim::Thing &wallbox = *h.find_by_key("wallbox");
            const bool on = wallbox.states.at("power").get<bool>();
            const bool switched_on = thing_id == wallbox.id && on && !_was_on;
            _was_on = on;
            if (!h.find_by_key("gridop")->states.at("isLpcActive").get<bool>())
                return;
            const double car_w = wallbox.states.at("currentPower").get<double>();
            max_car_w = std::max(max_car_w, car_w);
            if (switched_on)
                switch_ons.push_back({wallbox.states.at("maxChargingCurrent").get<int>(), car_w});
        });
        return answer;
    }

    std::vector<SwitchedOn> switch_ons;
    double max_car_w = 0;

private:
    bool _was_on = false;
};

struct Start {
    const char *name;
    // The limit is in force as the process starts; else the car charges at full current until a limit below its
    // minimum stops it, and is switched on again when the limit rises to LPC_W.
    bool at_process_start;
};

class CpSwitchOnUnderLimit : public ::testing::TestWithParam<Start> {};

std::string start_name(const ::testing::TestParamInfo<Start> &info) {
    return info.param.name;
}

} // namespace

// However the writes of a cycle follow each other, none leaves the car at a current beyond the limit: the current the
// limit allows is on the charge point before it is switched on, and the car then charges at it.
TEST_P(CpSwitchOnUnderLimit, TheChargePointHasTheCurrentTheLimitAllowsBeforeItIsSwitchedOn) {
    const Start &c = GetParam();
    // A heat pump limited by its power draws 2500 W for the heating; the charge point was left at 16 A.
    const Json doc = quellis::testing::limited_night(
        {.lpc_w = LPC_W, .lpc_active = c.at_process_start, .left_at_a = LEFT_AT_A, .power_limited_heat_pump = true});
    ClosedLoop loop(doc, WINTER_NIGHT);
    loop.hub = std::make_unique<WatchedHub>(doc);
    auto &hub = static_cast<WatchedHub &>(*loop.hub);

    CycleScript script(*loop.clock, hub, CYCLE_S);
    script.step(0);
    for (int i = 1; i <= 80; ++i) {
        script.step(CYCLE_S);
        if (c.at_process_start)
            continue;
        if (i == 19)
            script.check([&](const auto &) { EXPECT_GT(loop.state("wallbox"), 10000.0) << "at full current"; });
        if (i == 20)
            script.set_state("gridop", "lpcValue", 3000.0).set_state("gridop", "isLpcActive", true);
        if (i == 39)
            script.check([&](const auto &) { EXPECT_EQ(loop.state("wallbox"), 0.0) << "stopped by the limit"; });
        if (i == 40)
            script.set_state("gridop", "lpcValue", LPC_W);
    }
    loop.run(script);

    for (const auto &s : hub.switch_ons)
        std::printf("[ switched ] on at %d A, the car drawing %.0f W at once\n", s.current_a, s.car_w);
    std::printf("[ writes   ] the car drew up to %.0f W after a write under the limit\n", hub.max_car_w);
    ASSERT_FALSE(hub.switch_ons.empty()) << "the car was never switched on under the limit";
    for (const auto &s : hub.switch_ons) {
        EXPECT_LE(s.current_a, ALLOWED_A);
        EXPECT_LE(s.car_w, LPC_W);
    }
    // From the start no write ever let the car draw beyond the limit (later, it charged at full current when the limit
    // arrived, and is brought down within seconds).
    if (c.at_process_start) {
        EXPECT_LE(hub.max_car_w, LPC_W);
    }
    // The limit is used: the car charges at the current it allows.
    EXPECT_EQ(loop.state("wallbox", "maxChargingCurrent"), ALLOWED_A);
    EXPECT_GT(loop.state("wallbox"), 3000.0);
}

INSTANTIATE_TEST_SUITE_P(Starts, CpSwitchOnUnderLimit,
                         ::testing::Values(Start{"AsTheProcessStarts", true},
                                           Start{"AfterALimitBelowTheCarsMinimumRises", false}),
                         start_name);

// A car the household switches on by hand at 16 A (its session had ended, the controller leaves the charge point to
// the household) under a limit that allows 8 A: the limit caps it at 8 A, and gives back the household's 16 A as soon
// as it no longer needs the cap, whether it is raised or lifted.
struct HandSwitchOn {
    const char *name;
    bool lifted; // the limit is lifted; else raised to one with room for the household's current
};

class CpHandSwitchOnUnderLimit : public ::testing::TestWithParam<HandSwitchOn> {};

TEST_P(CpHandSwitchOnUnderLimit, GetsTheHouseholdsCurrentBackOnceTheLimitNoLongerNeedsTheCap) {
    const HandSwitchOn &c = GetParam();
    Json doc = quellis::testing::limited_night({.lpc_w = 6000.0, .lpc_active = false, .left_at_a = LEFT_AT_A});
    // The car at its own charge limit: its session ends once it is found full, and the charge point goes off.
    doc["things"]["car"]["chargeLimitPercent"] = 10;
    ClosedLoop loop(doc, WINTER_NIGHT);
    CycleScript script(*loop.clock, *loop.hub, CYCLE_S);
    script.step(0);
    constexpr int HAND_ON = 400; // cycles: after the session ended
    constexpr int RAISED = 500;  // the limit raised or lifted
    constexpr int SETTLED = 520; // a count's steps later
    int capped_a = 0;
    for (int i = 1; i <= SETTLED + 20; ++i) {
        script.step(CYCLE_S);
        if (i == HAND_ON - 10)
            script.check([&](const auto &) {
                loop.hub->with_household([](sim::Household &h) {
                    EXPECT_FALSE(h.find_by_key("wallbox")->states.at("power").get<bool>()) << "the session ended";
                });
            });
        if (i == HAND_ON) {
            script.on_hub([](sim::SimHub &hub) { hub.set_param(hub.id_of("car"), "chargeLimitPercent", 100.0); });
            script.set_state("gridop", "lpcValue", 6000.0).set_state("gridop", "isLpcActive", true);
            script.set_state("wallbox", "power", true);
        }
        if (i == RAISED - 1)
            script.check(
                [&](const auto &) { capped_a = static_cast<int>(loop.state("wallbox", "maxChargingCurrent")); });
        if (i == RAISED) {
            if (c.lifted)
                script.set_state("gridop", "isLpcActive", false);
            else
                script.set_state("gridop", "lpcValue", 12000.0);
        }
        if (i >= SETTLED)
            script.check([&, i](const auto &) {
                EXPECT_EQ(loop.state("wallbox", "maxChargingCurrent"), LEFT_AT_A) << "cycle " << i;
                EXPECT_GT(loop.state("wallbox"), 10000.0) << "cycle " << i;
            });
    }
    loop.run(script);
    EXPECT_EQ(capped_a, 8) << "capped to what 6000 W allows on three phases";
}

INSTANTIATE_TEST_SUITE_P(Limits, CpHandSwitchOnUnderLimit,
                         ::testing::Values(HandSwitchOn{"Raised", false}, HandSwitchOn{"Lifted", true}),
                         [](const ::testing::TestParamInfo<HandSwitchOn> &info) { return info.param.name; });

} // namespace cp_switch_on_under_limit_sim_test
} // namespace
