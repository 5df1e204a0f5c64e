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

#include "support/ems_sim.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_tz.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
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
constexpr double SUMMER_NOON = 1782036000.0;  // 2026-06-21 12:00 CEST
constexpr double LPC_W = 4200;
constexpr int SETTLE_CYCLES = 80;
constexpr int GLITCH_CYCLES = 120; // a minute: long enough for the surplus filters to switch a load on
constexpr int AFTER_CYCLES = 10;

struct Stop {};

struct Row {
    const char *thing;
    const char *state;
    Json value;
    // Warnings that the reading cannot be read: 1, or 0 for a reading within every bound.
    std::size_t warnings = 1;
    // Merged into the PV inverter's configuration entry.
    Json pv_config = Json::object();
};

// The full household under every appliance's controller, the whole start-up sequence in process on the stepping
// clock from `t0`: `setup` prepares the hub before the start, `each_cycle` runs at every pause of a cycle (its number,
// from 1) until `cycles` have run. Answers the number of passes that reached the main loop.
int run_household(double t0, const std::function<void(SimHub &)> &setup,
                  const std::function<void(SimHub &, int)> &each_cycle, int cycles) {
    quellis::testing::ScopedTZ tz;
    auto clock = std::make_shared<SteppingClock>(t0);
    ScopedClock guard{clock};
    forget_stateful_signal_data();
    Json scenario = sim::load_scenario("full_household");
    // The car charges at once, as fast as it is allowed to; the battery stands still.
    scenario["things"]["wallbox"]["config"]["optimizationMode"] = 0;
    auto hub = std::make_unique<SimHub>(scenario);
    hub->set_param(hub->id_of("battery"), "selfConsumption", false);
    setup(*hub);
    quellis::testing::TempDir state{"implausible"};

    RunnerHooks hooks = quellis::testing::in_process_hooks(*hub, state.str());
    int passes = 0;
    hooks.before_run = [&](EMS &) { ++passes; };
    Args args = quellis::testing::in_process_args();
    args.opti_url = "http://127.0.0.1:1/";
    args.pv_forecast_url = "http://127.0.0.1:1/";

    int cycle = 0;
    clock->keep_sleeps = false;
    clock->on_sleep = [&](double seconds) {
        if (seconds != 0.5)
            return;
        ++cycle;
        each_cycle(*hub, cycle);
        if (cycle == cycles)
            throw Stop{};
    };
    EXPECT_THROW(runner(args, hooks), Stop);
    clock->on_sleep = nullptr;
    forget_stateful_signal_data();
    return passes;
}

std::vector<std::string> warnings_with(const LogCapture &logs, const std::string &text) {
    std::vector<std::string> out;
    for (const auto &r : logs.records)
        if (r.level == Level::WARNING && r.message.find(text) != std::string::npos)
            out.push_back(r.message);
    return out;
}

// What the household drew from the grid, cycle by cycle, in each phase of a run.
struct NightRun {
    double before_max_w = 0;
    double glitch_max_w = 0;
    bool pool_pump_on = false; // during the glitch
    int passes = 0;
    std::vector<std::string> warnings;
    std::vector<std::string> peak_warnings; // the configuration's kwPeak is no peak
};

NightRun run_with(const Row &row) {
    NightRun run;
    auto setup = [&](SimHub &hub) {
        const Json cls = {{"controllableLocalSystem", true}};
        hub.update_config_entry("batteryConfigurations", hub.id_of("battery"), cls);
        hub.update_config_entry("heatingConfigurations", hub.id_of("heatpump"), cls);
        hub.update_config_entry("heatingRodConfigurations", hub.id_of("heatingrod"), cls);
        hub.update_config_entry("chargingOptimizationConfigurations", hub.id_of("wallbox"), cls);
        hub.set_state(hub.id_of("gridop"), "isLpcActive", true);
        hub.set_state(hub.id_of("gridop"), "lpcValue", LPC_W);
        if (!row.pv_config.empty())
            hub.update_config_entry("pvConfigurations", hub.id_of("pv"), row.pv_config);
    };
    auto each_cycle = [&](SimHub &hub, int cycle) {
        double grid_w = 0;
        hub.with_household([&](sim::Household &h) { grid_w = h.power_summary().grid_w; });
        const bool glitch = cycle > SETTLE_CYCLES && cycle <= SETTLE_CYCLES + GLITCH_CYCLES;
        if (glitch && hub.get_state(hub.id_of("switch_1"), "power") == true)
            run.pool_pump_on = true;
        if (cycle > SETTLE_CYCLES / 2 && cycle <= SETTLE_CYCLES)
            run.before_max_w = std::max(run.before_max_w, grid_w);
        if (glitch)
            run.glitch_max_w = std::max(run.glitch_max_w, grid_w);
        if (cycle == SETTLE_CYCLES)
            hub.override_state(hub.id_of(row.thing), row.state, row.value);
        if (cycle == SETTLE_CYCLES + GLITCH_CYCLES)
            hub.clear_state_overrides();
    };
    LogCapture logs;
    run.passes = run_household(WINTER_NIGHT, setup, each_cycle, SETTLE_CYCLES + GLITCH_CYCLES + AFTER_CYCLES);
    run.warnings = warnings_with(logs, "cannot be read");
    run.peak_warnings = warnings_with(logs, "no usable kwPeak");
    return run;
}

} // namespace

TEST(ImplausibleReadings, UnderAnActiveLpcTheGridImportStaysWithinTheLimit) {
    const Json no_peak = {{"kwPeak", nullptr}};
    const Row rows[] = {
        {"pv", "currentPower", -65535.0}, // a 16-bit register read wrongly, at night
        {"pv", "currentPower", -1e308},
        {"pv", "currentPower", std::numeric_limits<double>::quiet_NaN()}, // only a client in process can hand it
        {"gridop", "lpcValue", 1e308},
        {"grid", "currentPower", -1e308},
        {"wallbox", "currentPower", std::numeric_limits<std::int64_t>::min()},
        {"battery", "currentPower", 1e308},
        // Within every bound: the 9.8 kWp installation could produce this, only not at night. The grid meter tells.
        {"pv", "currentPower", -12000.0, 0},
        {"pv", "currentPower", 5000.0}, // an inverter drawing like a heat pump
        // Without a usable peak configured, the inverter's own highest production bounds its readings.
        {"pv", "currentPower", -65535.0, 1, {{"kwPeak", 0}}},
        {"pv", "currentPower", -65535.0, 1, {{"kwPeak", -9.8}}},
        {"pv", "currentPower", -65535.0, 1, no_peak},
        {"gridop", "lpcValue", 99999.0},    // more than the household can draw
        {"grid", "currentPower", -99999.0}, // more than the household can feed in
    };
    // The limit is on the appliances under the grid operator's control; the house's own base load comes on top.
    const double limit_w = LPC_W + 450 + 200;
    for (const auto &row : rows) {
        SCOPED_TRACE(fmt::format("{}.{} = {} ({})", row.thing, row.state, row.value.dump(), row.pv_config.dump()));
        const NightRun run = run_with(row);
        EXPECT_GT(run.before_max_w, 3000.0) << "the limit is in force before the reading: the car charges";
        EXPECT_LE(run.before_max_w, limit_w);
        EXPECT_LE(run.glitch_max_w, limit_w);
        EXPECT_FALSE(run.pool_pump_on) << "no surplus at night";
        EXPECT_EQ(run.passes, 1) << "the pass goes on";
        EXPECT_EQ(run.warnings.size(), row.warnings);
        // A missing, zero or negative kwPeak is said once, as the configuration's fault.
        const bool bad_peak = row.pv_config.contains("kwPeak");
        EXPECT_EQ(run.peak_warnings.size(), bad_peak ? 1u : 0u);
        if (bad_peak && !run.peak_warnings.empty()) {
            EXPECT_NE(run.peak_warnings[0].find("check kwPeak"), std::string::npos) << run.peak_warnings[0];
        }
        if (!run.warnings.empty()) {
            EXPECT_NE(run.warnings[0].find(std::string("state \"") + row.state + "\" cannot be read"),
                      std::string::npos)
                << run.warnings[0];
        }
    }
}

// A configured peak typed wrongly (0.98 kWp for a 9.8 kWp roof): at noon every reading of the inverter lies beyond
// it, from the very first one on. The pass runs all the same, without the inverter's readings; after minutes one
// warning says what to check, and once the configuration is mended the inverter reads again, with a note.
TEST(ImplausibleReadings, AReadingBeyondItsBoundFromTheFirstOnLeavesThePassRunningAndSaysWhatToCheck) {
    constexpr int MENDED_AT = 400; // 200 s
    constexpr int CYCLES = 420;
    LogCapture logs;
    bool unreadable_output_seen = false;
    const int passes = run_household(
        SUMMER_NOON,
        [](SimHub &hub) {
            hub.update_config_entry("pvConfigurations", hub.id_of("pv"), {{"kwPeak", 0.98}});
        },
        [&](SimHub &hub, int cycle) {
            if (cycle == 2)
                unreadable_output_seen = !warnings_with(logs, "cannot be read").empty();
            if (cycle == MENDED_AT)
                hub.update_config_entry("pvConfigurations", hub.id_of("pv"), {{"kwPeak", 9.8}});
        },
        CYCLES);
    EXPECT_EQ(passes, 1) << "the pass goes on";
    EXPECT_TRUE(unreadable_output_seen);
    EXPECT_EQ(warnings_with(logs, "cannot be read").size(), 1u);
    const auto hints = warnings_with(logs, "check kwPeak");
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_NE(hints[0].find("configured peak 0.98 kWp, reading -"), std::string::npos) << hints[0];
    EXPECT_EQ(logs.count(Level::INFO, "reads plausibly again"), 1);
}

} // namespace implausible_readings_test
} // namespace
