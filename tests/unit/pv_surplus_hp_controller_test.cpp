// PV-surplus heat pump controller: the instantaneous offer written every cycle, the safe state, the grid operator's
// limit for a heat pump that takes one, and the clean-up that leaves 0 W.
#include "quellis/controllers/pv_surplus_hp_controller.hpp"

#include "quellis/controllers/commanded_value.hpp"

#include "support/hp_controller_bench.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace pv_surplus_hp_controller_test {

using namespace quellis;
using quellis::controllers::PVSurplusHPController;
using quellis::testing::EmsInitializedScope;
using quellis::testing::heating_config_in;
using quellis::testing::HPControllerBench;
using quellis::testing::log_lines;
using quellis::testing::LogCapture;

namespace {

const std::string LOG = "quellis.controllers.base_controller.PVSurplusHPController";
using Written = std::vector<std::pair<std::string, Json>>;

Json limitable_states(bool lpc_active = false) {
    return Json{{"currentPower", 900.0},
                {"actualPvSurplus", 0.0},
                {"activateLpc", lpc_active},
                {"powerLimitConsumer", {{"value", 3000.0}, {"minValue", 0.0}, {"maxValue", 5000.0}}},
                {"controllableLocalSystem", false}};
}

} // namespace

TEST(PVSurplusHPController, TheLatestInstantaneousOfferIsWrittenEveryCycle) {
    struct Step {
        const char *name;
        std::function<void(PVSurplusHPController &)> before;
        double sent_w;
        std::vector<std::string> logged;
    };
    const std::string fault_line =
        "#98 NTP is not connected. Setting heat pump PV surplus to -500 W to avoid overloading the grid.";
    const std::vector<Step> steps = {
        {"before any offer", [](auto &) {}, 0.0, {}},
        {"offer 800 W mean, 1200 W now",
         [](auto &c) { EXPECT_EQ(c.handle_shiftable_power_request_w(800, 1200), 0.0); },
         1200.0,
         {}},
        {"no offer this cycle: the last one again", [](auto &) {}, 1200.0, {}},
        {"a negative offer passes unchanged",
         [](auto &c) { c.handle_shiftable_power_request_w(-300, -250); },
         -250.0,
         {}},
        {"the safe state", [](auto &c) { c.set_device_pv_surplus_fault_state(); }, -500.0, {fault_line}},
        {"it stays until the next offer", [](auto &) {}, -500.0, {}},
        {"the next offer", [](auto &c) { c.handle_shiftable_power_request_w(100, 400); }, 400.0, {}},
    };
    HPControllerBench bench({"heatpump", "pvsurplusheatpump"}, Json{{"currentPower", 0.0}, {"actualPvSurplus", 0.0}});
    // The mode does not matter to this kind: off still takes part.
    PVSurplusHPController controller(bench.hp, heating_config_in("OptimizationModeOff"));
    EXPECT_TRUE(controller.is_pv_optimization_enabled());
    EXPECT_TRUE(controller.is_optimization_enabled());
    EXPECT_FALSE(controller.daily_runtime_exceeded());
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        LogCapture capture;
        step.before(controller);
        controller.update();
        EXPECT_EQ(bench.take_written(), (Written{{"actualPvSurplus", step.sent_w}}));
        std::vector<std::string> coded;
        for (const auto &line : log_lines(capture.records, LOG))
            if (line.starts_with("#"))
                coded.push_back(line);
        EXPECT_EQ(coded, step.logged);
    }
}

TEST(PVSurplusHPController, ALimitableHeatPumpGetsItsFlagAndTheGridOperatorsLimit) {
    struct Case {
        const char *name;
        bool lpc_active_before;
        bool controllable_local_system;
        std::optional<double> limit_w;
        Written sent; // after the surplus
        bool logs_the_limit;
    };
    const std::vector<Case> cases = {
        {"no limit, already off: nothing more", false, false, std::nullopt, {}, false},
        {"no limit while active: switched off", true, false, std::nullopt, {{"activateLpc", false}}, false},
        {"a limit of 0 W is a limit",
         false,
         true,
         0.0,
         {{"controllableLocalSystem", true}, {"powerLimitConsumer", 0.0}, {"activateLpc", true}},
         true},
        {"4200 W", true, false, 4200.0, {{"powerLimitConsumer", 4200.0}}, true},
        // The write step (50 W here) holds back small raises only: a limit below what the heat pump shows goes out,
        // however little it lowers.
        {"18 W lower than shown: written", true, false, 2982.0, {{"powerLimitConsumer", 2982.0}}, true},
        {"40 W higher than shown: not written", true, false, 3040.0, {}, true},
        {"above the state's maximum: capped",
         false,
         false,
         6000.0,
         {{"powerLimitConsumer", 5000.0}, {"activateLpc", true}},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HPControllerBench bench({"heatpump", "pvsurplusheatpump", "limitableconsumer"},
                                limitable_states(c.lpc_active_before));
        auto config = heating_config_in("OptimizationModePVSurplus");
        config.controllableLocalSystem = c.controllable_local_system;
        PVSurplusHPController controller(bench.hp, config);
        controller.limits.lpc_power_limit_w = c.limit_w;
        LogCapture capture;
        controller.update();
        Written expected{{"actualPvSurplus", 0.0}};
        expected.insert(expected.end(), c.sent.begin(), c.sent.end());
        EXPECT_EQ(bench.take_written(), expected);
        const auto lines = log_lines(capture.records, LOG);
        const bool logged = std::find_if(lines.begin(), lines.end(), [](const std::string &l) {
                                return l.starts_with("Setting powerlimit to max allowed value ");
                            }) != lines.end();
        EXPECT_EQ(logged, c.logs_the_limit);
    }
    // A limit above the one left from earlier below what the heat pump draws is switched on only once the heat pump
    // shows it: a hub may carry the switch-on out before the limit and hold the heat pump at the old one meanwhile.
    {
        Json states = limitable_states(false);
        states["currentPower"] = 2500.0;
        states["powerLimitConsumer"]["value"] = 0.0;
        HPControllerBench bench({"heatpump", "pvsurplusheatpump", "limitableconsumer"}, states);
        PVSurplusHPController controller(bench.hp, heating_config_in("OptimizationModePVSurplus"));
        controller.limits.lpc_power_limit_w = 4200.0;
        controller.update();
        EXPECT_EQ(bench.take_written(), (Written{{"actualPvSurplus", 0.0}, {"powerLimitConsumer", 4200.0}}));
        bench.refresh();
        controller.update();
        EXPECT_EQ(bench.take_written(), (Written{{"actualPvSurplus", 0.0}})) << "the limit not carried out yet";
        bench.set_states(HPControllerBench::HP, {{"powerLimitConsumer", {{"value", 4200.0}, {"minValue", 0.0},
                                                                          {"maxValue", 5000.0}}}});
        bench.refresh();
        controller.update();
        EXPECT_EQ(bench.take_written(), (Written{{"actualPvSurplus", 0.0}, {"activateLpc", true}}));
    }
    // A limit above the state's maximum, where the heat pump shows that maximum: that is what it can show of it, so it
    // is not written again nor said to be missing, however long the limit lasts.
    {
        Json states = limitable_states(true);
        states["powerLimitConsumer"]["value"] = 5000.0;
        HPControllerBench bench({"heatpump", "pvsurplusheatpump", "limitableconsumer"}, states);
        PVSurplusHPController controller(bench.hp, heating_config_in("OptimizationModePVSurplus"));
        controller.limits.lpc_power_limit_w = 6000.0;
        LogCapture capture;
        for (int cycle = 0; cycle < 1000; ++cycle) {
            controller.update();
            bench.refresh();
            bench.clock->advance(0.5);
        }
        for (const auto &[state, value] : bench.take_written())
            EXPECT_EQ(state, "actualPvSurplus");
        for (const auto &line : log_lines(capture.records, LOG))
            EXPECT_EQ(line.find("has not shown"), std::string::npos) << line;
    }
    // Without "limitableconsumer" only the surplus is written, whatever the limit.
    HPControllerBench plain({"heatpump", "pvsurplusheatpump"}, limitable_states(true));
    PVSurplusHPController controller(plain.hp, heating_config_in("OptimizationModePVSurplus"));
    controller.limits.lpc_power_limit_w = 1000.0;
    controller.update();
    EXPECT_EQ(plain.take_written(), (Written{{"actualPvSurplus", 0.0}}));
}

// The limit switched off and, before the hub has carried that out, on again: the switch-on goes out although the heat
// pump still shows the limit on (it overtakes the switch-off on its way), and the switch-off still counts, the heat pump
// at its most, until the heat pump shows it or its time to show is over: the hub carries it out all the same.
TEST(PVSurplusHPController, ALiftOnItsWayCountsAfterTheLimitIsSwitchedOnAgain) {
    HPControllerBench bench({"heatpump", "pvsurplusheatpump", "limitableconsumer"}, limitable_states(true));
    PVSurplusHPController controller(bench.hp, heating_config_in("OptimizationModePVSurplus"));
    controller.limits.lpc_power_limit_w = std::nullopt;
    controller.update();
    EXPECT_EQ(bench.take_written(), (Written{{"actualPvSurplus", 0.0}, {"activateLpc", false}}));
    EXPECT_EQ(controller.raised_limit_not_shown_w(), std::numeric_limits<double>::infinity());

    bench.refresh(); // the heat pump still shows the limit on
    bench.clock->advance(0.5);
    controller.limits.lpc_power_limit_w = 3000.0;
    controller.update();
    EXPECT_EQ(bench.take_written(), (Written{{"actualPvSurplus", 0.0}, {"activateLpc", true}}));
    EXPECT_EQ(controller.raised_limit_not_shown_w(), std::numeric_limits<double>::infinity());

    bench.clock->advance(controllers::CommandedValue<double>::RETRY_INTERVAL_S);
    controller.update();
    EXPECT_EQ(controller.raised_limit_not_shown_w(), std::nullopt) << "its time to show is over";
}

TEST(PVSurplusHPController, CleanupLeavesZeroWattsAndCanRunTwice) {
    HPControllerBench bench({"heatpump", "pvsurplusheatpump"},
                            Json{{"currentPower", 3900.0}, {"actualPvSurplus", 0.0}});
    EmsInitializedScope ems(true);
    PVSurplusHPController controller(bench.hp, heating_config_in("OptimizationModePVSurplus"));
    controller.handle_shiftable_power_request_w(3800, 4000);
    controller.update();
    bench.clear_calls();
    controller.cleanup();
    EXPECT_EQ(bench.take_written(), (Written{{"actualPvSurplus", 0.0}}));
    EXPECT_TRUE(signals::ems_initialized.receivers().empty());
    EXPECT_NO_THROW(controller.cleanup());
    EXPECT_EQ(bench.take_written(), (Written{{"actualPvSurplus", 0.0}}));
}

} // namespace pv_surplus_hp_controller_test
} // namespace
