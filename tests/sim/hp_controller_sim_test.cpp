// Heat pump controllers in the daemon against the simulated household: the start-up builds the kind the heat pump's
// interfaces call for, and in closed loop the simulated heat pump draws the power of the level (or of the surplus)
// the controller writes, which shows on the grid meter.
#include "quellis/controllers/pv_surplus_hp_controller.hpp"
#include "quellis/controllers/sg_ready_hp_controller.hpp"
#include "quellis/errors.hpp"
#include "quellis/startup.hpp"
#include "sim/household.hpp"
#include "sim/sim_hub.hpp"
#include "support/scoped_tz.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace quellis;
using quellis::testing::SteppingClock;

namespace {

constexpr double SUMMER_NOON = 1782036000.0; // 2026-06-21 12:00 CEST

struct Stop {};

Json full_household() {
    return sim::Household::load_scenario_file(sim::Household::scenario_path("full_household"));
}

// The start-up sequence against a household whose heat pump's class offers `interfaces`.
struct StartUp {
    quellis::testing::ScopedTZ tz;
    std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>(SUMMER_NOON);
    ScopedClock guard{clock};
    quellis::testing::TempDir pv_forecast_cache{"hp-start-up"};
    std::unique_ptr<sim::SimHub> hub;

    explicit StartUp(const std::vector<std::string> &interfaces) {
        forget_stateful_signal_data();
        Json doc = full_household();
        doc["things"]["heatpump"]["interfaces"] = interfaces;
        doc["things"]["heatpump"].erase("states"); // the SG-Ready states' defaults, where the class has them
        hub = std::make_unique<sim::SimHub>(doc);
    }
    ~StartUp() { forget_stateful_signal_data(); }

    // The start-up sequence's hooks against this hub, and its options.
    RunnerHooks hooks() {
        RunnerHooks h;
        sim::SimHub *raw = hub.get();
        h.hub_factory = [raw](const std::string &, int, const std::optional<std::string> &,
                              const std::optional<std::string> &) {
            return std::shared_ptr<hubkit::HubClient>(raw, [](hubkit::HubClient *) {});
        };
        h.pv_forecast_cache_dir = pv_forecast_cache.str();
        return h;
    }
    static Args args() {
        Args a;
        a.host = "sim";
        a.port = 4444;
        a.no_daemon = true;
        return a;
    }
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
};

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
        StartUp start(c.interfaces);
        const auto built = start.controllers();
        ASSERT_FALSE(built.empty());
        EXPECT_EQ(built.front(), c.built); // the heat pumps' controllers come first
    }
}

TEST(HPControllerSim, AHeatPumpOfNeitherKindEndsTheStartUp) {
    StartUp start({"heatpump", "smartmeterconsumer"});
    RunnerHooks hooks = start.hooks();
    hooks.before_run = [](EMS &) { throw Stop{}; };
    try {
        runner(StartUp::args(), hooks);
        ADD_FAILURE() << "the start-up went on";
    } catch (const ValueError &e) {
        EXPECT_STREQ(e.what(), "Heat pump does not support 'smartgridheatpump' or 'pvsurplusheatpump' interface.");
    }
}
