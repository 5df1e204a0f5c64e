// Heat pump controllers in the daemon against the simulated household: the start-up builds the kind the heat pump's
// interfaces call for, and in closed loop the simulated heat pump draws the power of the level the controller writes,
// which shows on the grid meter.
#include "quellis/errors.hpp"
#include "quellis/startup.hpp"
#include "sim/household.hpp"
#include "sim/sim_hub.hpp"
#include "support/closed_loop.hpp"
#include "support/cycle_script.hpp"
#include "support/ems_sim.hpp"
#include "support/hubsim_scenario.hpp"
#include "support/scoped_tz.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace hp_controller_sim_test {

using namespace quellis;
using quellis::testing::CycleScript;
using quellis::testing::SteppingClock;

namespace {

constexpr double SUMMER_NOON = 1782036000.0; // 2026-06-21 12:00 CEST
constexpr double SOLAR_NOON = 1782040440.0;  // 2026-06-21 13:14 CEST: the sun stands highest over the house

struct Stop {};

// The whole daemon (start-up sequence and main loop) against the family home, its scenario changed by `patch`.
struct Daemon {
    quellis::testing::ScopedTZ tz;
    std::shared_ptr<SteppingClock> clock;
    ScopedClock guard;
    quellis::testing::TempDir pv_forecast_cache{"hp-controller-sim"};
    std::unique_ptr<sim::SimHub> hub;

    explicit Daemon(const std::function<void(Json &)> &patch, double t0 = SUMMER_NOON)
        : clock(std::make_shared<SteppingClock>(t0)), guard(clock) {
        forget_stateful_signal_data();
        Json doc = sim::Household::load_scenario_file(sim::Household::scenario_path("full_household"));
        patch(doc);
        hub = std::make_unique<sim::SimHub>(doc);
    }
    ~Daemon() { forget_stateful_signal_data(); }

    RunnerHooks hooks() { return quellis::testing::in_process_hooks(*hub, pv_forecast_cache.str()); }
    static Args args() { return quellis::testing::in_process_args(); }
    // Runs the start-up up to the main loop; answers the controllers it built, as "<class> -> <device class>".
    std::vector<std::string> controllers() {
        std::vector<std::string> built;
        RunnerHooks h = hooks();
        h.before_run = [&](EMS &ems) {
            for (const auto &controller : ems.controllers())
                built.push_back(controller->class_name() + " -> " + controller->device->class_name());
            throw Stop{};
        };
        EXPECT_THROW(runner(args(), h), Stop);
        return built;
    }
    // Runs the script's rows through the whole daemon.
    void run(CycleScript &script) {
        script.run([this] { runner(args(), hooks()); });
    }
};

// The heat pump's class offers these interfaces; its states start at their defaults.
std::function<void(Json &)> heat_pump_of_class(std::vector<std::string> interfaces) {
    return [interfaces](Json &doc) {
        doc["things"]["heatpump"]["interfaces"] = interfaces;
        doc["things"]["heatpump"].erase("states");
    };
}

// PV, the grid meter, the grid operator's box, the tariff and the SG-Ready heat pump (500 W at level 2, 1500 W at
// level 3), the heat pump a controllable local system; a flat base load of 500 W.
void heat_pump_house(Json &doc) {
    for (const char *key : {"battery", "heatingrod", "switch_1", "switch_2", "car", "wallbox"})
        doc["things"].erase(key);
    doc["site"]["baseLoadW"] = 500;
    doc["site"]["baseLoadProfile"] = Json(std::vector<double>(24, 1.0));
    doc["things"]["heatpump"]["config"]["controllableLocalSystem"] = true;
}

// Sizes the PV so that 3 kW go to the grid while the heat pump runs at level 2.
void export_3_kw(Daemon &daemon) {
    double factor = 0;
    daemon.hub->with_household([&](sim::Household &h) { factor = h.pv_factor(daemon.clock->now()); });
    daemon.hub->set_param(daemon.hub->id_of("pv"), "kWp", (3000.0 + 500.0 + 500.0) / (1000.0 * factor));
}

// The SG-Ready texts written to the heat pump in a cycle.
std::vector<std::string> levels_written(const std::vector<sim::HubWrite> &writes, const std::string &hp_id) {
    std::vector<std::string> out;
    for (const auto &w : writes)
        if (w.method == "execute_action" && w.thing_id == hp_id && w.state_name == "sgReadyMode")
            out.push_back(w.params.value("value", Json()).get<std::string>());
    return out;
}

} // namespace

TEST(HPControllerSim, TheStartUpBuildsTheKindTheInterfacesCallFor) {
    struct Case {
        std::vector<std::string> interfaces;
        const char *built;
    };
    const Case cases[] = {
        {{"heatpump", "smartgridheatpump", "smartmeterconsumer"}, "SGReadyHPController -> HeatPump"},
        {{"heatpump", "smartgridheatpump", "pvsurplusheatpump"}, "SGReadyHPController -> HeatPump"},
        {{"heatpump", "pvsurplusheatpump", "limitableconsumer"}, "PVSurplusHPController -> HeatPump"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.built);
        Daemon daemon(heat_pump_of_class(c.interfaces));
        const auto built = daemon.controllers();
        ASSERT_FALSE(built.empty());
        EXPECT_EQ(built.front(), c.built); // the heat pumps' controllers come first
    }
}

TEST(HPControllerSim, AHeatPumpOfNeitherKindEndsTheStartUp) {
    Daemon daemon(heat_pump_of_class({"heatpump", "smartmeterconsumer"}));
    RunnerHooks hooks = daemon.hooks();
    hooks.before_run = [](EMS &) { throw Stop{}; };
    try {
        runner(Daemon::args(), hooks);
        ADD_FAILURE() << "the start-up went on";
    } catch (const ValueError &e) {
        EXPECT_STREQ(e.what(), "Heat pump does not support 'smartgridheatpump' or 'pvsurplusheatpump' interface.");
    }
}

// 3 kW go to the grid: the filtered surplus reaches the level-3 threshold (1400 W less the 500 W the heat pump draws
// at level 2) after about 36 s; at level 3 the heat pump's own 1000 W above level 2 count as surplus, so it stays.
// When a cloud takes the sun, it comes down once 900 s have passed since it went up, not before.
TEST(HPControllerSim, AnExportRaisesTheHeatPumpToLevelThreeHoldsItAndStepsDownAfter900Seconds) {
    Daemon daemon(heat_pump_house, SOLAR_NOON);
    export_3_kw(daemon);
    const std::string hp = daemon.hub->id_of("heatpump");
    const std::string grid = daemon.hub->id_of("grid");
    std::optional<double> raised_at, lowered_at;
    std::vector<std::string> others;
    double t = 0;
    auto watch = [&](double at) {
        return [&, at](const std::vector<sim::HubWrite> &writes) {
            for (const auto &level : levels_written(writes, hp)) {
                if (level == "Standard" && !raised_at)
                    raised_at = at;
                else if (level == "Low" && raised_at && !lowered_at)
                    lowered_at = at;
                else
                    others.push_back(level + " at " + std::to_string(at));
            }
        };
    };
    CycleScript script(*daemon.clock, *daemon.hub);
    script.step(0).check(watch(0));
    for (int i = 0; i < 200; ++i) {
        t += 0.5;
        script.step(0.5).check(watch(t));
    }
    script.check([&](const auto &) {
        // Level 3 draws 1500 W: 2 kW still go to the grid.
        EXPECT_NEAR(daemon.hub->get_state(grid, "currentPower").get<double>(), -2000.0, 100.0);
    });
    t += 0.5;
    script.step(0.5).check(watch(t)).on_hub([](sim::SimHub &hub) { hub.set_site("cloudFactor", 0.0); });
    // Cycles every 2 s while nothing is due (a slow daemon), every 0.5 s again around the step down.
    while (t < 1000) {
        const double step = t < 900 ? 2.0 : 0.5;
        t += step;
        script.step(step).check(watch(t));
    }
    daemon.run(script);

    ASSERT_TRUE(raised_at);
    EXPECT_GE(*raised_at, 30.0);
    EXPECT_LE(*raised_at, 42.0);
    ASSERT_TRUE(lowered_at);
    EXPECT_GE(*lowered_at, *raised_at + 900.0);
    EXPECT_LE(*lowered_at, *raised_at + 901.0);
    EXPECT_TRUE(others.empty()) << ::testing::PrintToString(others);
}

// The heat pump went to level 3 on the surplus a moment ago; then the sun goes and the grid operator limits the
// consumption. The limit tier allows level 2, then level 1, and each is written in the cycle it is set, without
// waiting for the minimum dwell time.
TEST(HPControllerSim, TheGridOperatorsLimitTakesEffectInTheCycleItIsSet) {
    Daemon daemon(heat_pump_house, SOLAR_NOON);
    export_3_kw(daemon);
    const std::string gridop = daemon.hub->id_of("gridop");
    CycleScript script(*daemon.clock, *daemon.hub);
    script.step(0);
    for (int i = 0; i < 120; ++i)
        script.step(0.5);
    script.check([&](const auto &) {
        EXPECT_EQ(daemon.hub->get_state(daemon.hub->id_of("heatpump"), "sgReadyMode"), "Standard");
    });
    script.step(0.5).on_hub([](sim::SimHub &hub) { hub.set_site("cloudFactor", 0.0); });
    for (int i = 0; i < 20; ++i)
        script.step(0.5);
    script.step(0.5)
        .on_hub([&](sim::SimHub &hub) {
            hub.set_state(gridop, "lpcValue", 1000.0);
            hub.set_state(gridop, "isLpcActive", true);
        })
        .expect_action("heatpump", "sgReadyMode", "Low");
    for (int i = 0; i < 10; ++i)
        script.step(0.5).expect_no_action("heatpump");
    script.step(0.5)
        .on_hub([&](sim::SimHub &hub) { hub.set_state(gridop, "lpcValue", 200.0); })
        .expect_action("heatpump", "sgReadyMode", "Off");
    daemon.run(script);
}

// The hub that notes each value written to the heat pump's consumption limit.
class LimitWritesHub : public sim::SimHub {
public:
    using sim::SimHub::SimHub;
    Json execute_action(const std::string &thing_id, const std::string &state_type_id, const Json &value) override {
        if (thing_id == id_of("heatpump"))
            with_household([&](sim::Household &h) {
                const auto *type = h.class_of(*h.find_thing(thing_id)).state_type_by_id(state_type_id);
                if (type && type->name == "powerLimitConsumer")
                    limits.push_back(value.get<double>());
            });
        return sim::SimHub::execute_action(thing_id, state_type_id, value);
    }
    std::vector<double> limits;
};

// A heat pump held to a consumption limit while the car charges beside it: its limit is written when it moves by a
// step that matters to the heat pump, in whole watts, not in fractions of a watt in every cycle.
TEST(HPControllerSim, AHeldConsumptionLimitIsWrittenOnlyWhenItMovesByAStepThatMatters) {
    constexpr double WINTER_NIGHT = 1768510800.0; // 2026-01-15 22:00 CET
    const Json doc = quellis::testing::limited_night({.power_limited_heat_pump = true});
    quellis::testing::ClosedLoop loop(doc, WINTER_NIGHT);
    loop.hub = std::make_unique<LimitWritesHub>(doc);
    auto &hub = static_cast<LimitWritesHub &>(*loop.hub);
    CycleScript script(*loop.clock, hub, 0.5);
    script.step(0);
    for (int i = 0; i < 1200; ++i) // ten minutes
        script.step(0.5);
    loop.run(script);
    const long not_whole =
        std::count_if(hub.limits.begin(), hub.limits.end(), [](double w) { return w != std::floor(w); });
    std::printf("[ limit    ] %zu writes of the heat pump's limit in ten minutes\n", hub.limits.size());
    EXPECT_GT(hub.limits.size(), 0u) << "the heat pump was held to the limit";
    EXPECT_LE(hub.limits.size(), 10u);
    EXPECT_EQ(not_whole, 0);
    EXPECT_GT(loop.state("wallbox"), 3000.0) << "the car charges beside it";
}

} // namespace hp_controller_sim_test
} // namespace
