// Readings no household can have, handed over by the hub while the grid operator limits consumption. The whole
// start-up sequence runs in process against the simulated household at night, on the stepping clock: every
// appliance under the grid operator's control, a car that wants to charge, a consumption limit of 4200 W. The hub
// then reports one absurd value for a while (the household itself goes on as it is); the daemon must not act on
// it: the grid import stays within the limit, one warning names the reading, and the pass goes on.
#include "quellis/ems/ems.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/startup.hpp"
#include "sim/cloud_services.hpp"
#include "sim/household.hpp"
#include "sim/sim_hub.hpp"

#include "support/log_capture.hpp"
#include "support/scoped_tz.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {
namespace implausible_readings_test {

using namespace quellis;
using quellis::sim::SimHub;
using quellis::testing::LogCapture;
using quellis::testing::SteppingClock;

namespace {

constexpr double WINTER_NIGHT = 1768510800.0; // 2026-01-15 22:00 CET: no PV
constexpr double LPC_W = 4200;
constexpr int SETTLE_CYCLES = 80;
constexpr int GLITCH_CYCLES = 40;
constexpr int AFTER_CYCLES = 10;

struct Stop {};

struct Row {
    const char *thing;
    const char *state;
    Json value;
};

// What the household drew from the grid, cycle by cycle, in each phase of a run.
struct NightRun {
    double before_max_w = 0;
    double glitch_max_w = 0;
    int passes = 0;
    std::vector<std::string> warnings;
};

NightRun run_with(const Row &row) {
    quellis::testing::ScopedTZ tz;
    auto clock = std::make_shared<SteppingClock>(WINTER_NIGHT);
    ScopedClock guard{clock};
    forget_stateful_signal_data();
    Json scenario = sim::load_scenario("full_household");
    // The car charges at once, as fast as it is allowed to; the battery stands still.
    scenario["things"]["wallbox"]["config"]["optimizationMode"] = 0;
    auto hub = std::make_unique<SimHub>(scenario);
    hub->set_param(hub->id_of("battery"), "selfConsumption", false);
    const Json cls = {{"controllableLocalSystem", true}};
    hub->update_config_entry("batteryConfigurations", hub->id_of("battery"), cls);
    hub->update_config_entry("heatingConfigurations", hub->id_of("heatpump"), cls);
    hub->update_config_entry("heatingRodConfigurations", hub->id_of("heatingrod"), cls);
    hub->update_config_entry("chargingOptimizationConfigurations", hub->id_of("wallbox"), cls);
    hub->set_state(hub->id_of("gridop"), "isLpcActive", true);
    hub->set_state(hub->id_of("gridop"), "lpcValue", LPC_W);
    quellis::testing::TempDir state{"implausible"};

    RunnerHooks hooks;
    hooks.hub_factory = [&](const std::string &, int, const std::optional<std::string> &,
                            const std::optional<std::string> &) {
        return std::shared_ptr<hubkit::HubClient>(hub.get(), [](hubkit::HubClient *) {});
    };
    hooks.pv_forecast_cache_dir = state.str();
    NightRun run;
    hooks.before_run = [&](EMS &) { ++run.passes; };
    Args args;
    args.host = "sim";
    args.port = 4444;
    args.no_daemon = true;
    args.opti_url = "http://127.0.0.1:1/";
    args.pv_forecast_url = "http://127.0.0.1:1/";

    const std::string id = hub->id_of(row.thing);
    int cycle = 0;
    clock->keep_sleeps = false;
    clock->on_sleep = [&](double seconds) {
        if (seconds != 0.5)
            return;
        ++cycle;
        double grid_w = 0;
        hub->with_household([&](sim::Household &h) { grid_w = h.power_summary().grid_w; });
        if (cycle > SETTLE_CYCLES / 2 && cycle <= SETTLE_CYCLES)
            run.before_max_w = std::max(run.before_max_w, grid_w);
        if (cycle > SETTLE_CYCLES && cycle <= SETTLE_CYCLES + GLITCH_CYCLES)
            run.glitch_max_w = std::max(run.glitch_max_w, grid_w);
        if (cycle == SETTLE_CYCLES)
            hub->override_state(id, row.state, row.value);
        if (cycle == SETTLE_CYCLES + GLITCH_CYCLES)
            hub->clear_state_overrides();
        if (cycle == SETTLE_CYCLES + GLITCH_CYCLES + AFTER_CYCLES)
            throw Stop{};
    };
    LogCapture logs;
    EXPECT_THROW(runner(args, hooks), Stop);
    clock->on_sleep = nullptr;
    for (const auto &r : logs.records)
        if (r.level == Level::WARNING && r.message.find("cannot be read") != std::string::npos)
            run.warnings.push_back(r.message);
    forget_stateful_signal_data();
    return run;
}

} // namespace

TEST(ImplausibleReadings, UnderAnActiveLpcTheGridImportStaysWithinTheLimit) {
    const Row rows[] = {
        {"pv", "currentPower", -65535.0}, // a 16-bit register read wrongly, at night
        {"pv", "currentPower", -1e308},
        {"pv", "currentPower", std::numeric_limits<double>::quiet_NaN()}, // only a client in process can hand it
        {"gridop", "lpcValue", 1e308},
        {"grid", "currentPower", -1e308},
        {"wallbox", "currentPower", std::numeric_limits<std::int64_t>::min()},
        {"battery", "currentPower", 1e308},
    };
    // The limit is on the appliances under the grid operator's control; the house's own base load comes on top.
    const double limit_w = LPC_W + 450 + 200;
    for (const auto &row : rows) {
        SCOPED_TRACE(fmt::format("{}.{} = {}", row.thing, row.state, row.value.dump()));
        const NightRun run = run_with(row);
        EXPECT_GT(run.before_max_w, 3000.0) << "the limit is in force before the reading: the car charges";
        EXPECT_LE(run.before_max_w, limit_w);
        EXPECT_LE(run.glitch_max_w, limit_w);
        EXPECT_EQ(run.passes, 1) << "the pass goes on";
        EXPECT_EQ(run.warnings.size(), 1u);
        if (!run.warnings.empty()) {
            EXPECT_NE(run.warnings[0].find(std::string("state \"") + row.state + "\" cannot be read"),
                      std::string::npos)
                << run.warnings[0];
        }
    }
}

} // namespace implausible_readings_test
} // namespace
