// Heating rod controller: the grid operator's limit against the surplus set-point, the target below the minimum,
// above the maximum and truncated to whole watts, the user's switch on and off, the safe state and the clean-up.
#include "quellis/controllers/heating_rod_controller.hpp"

#include "quellis/controllers/capabilities.hpp"
#include "quellis/controllers/commanded_value.hpp"
#include "quellis/controllers/cycle_inputs.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/errors.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/power_flow_manager/power_flow_constrains.hpp"
#include "support/device_bench.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace heating_rod_controller_test {

using namespace quellis;
using quellis::controllers::CycleInputs;
using quellis::controllers::HeatingRodController;
using quellis::testing::DeviceBench;
using quellis::testing::log_lines;
using quellis::testing::LogCapture;

namespace {

const std::string ROD = "rod-1";
const std::string CONTROLLER_LOG = "quellis.controllers.base_controller.HeatingRodController";

using Written = std::vector<std::pair<std::string, Json>>;

// A heating rod with a 3 kW configuration, the household configuration read from the hub and a limit tier that
// limits the rod only when a cycle says so.
struct RodBench : DeviceBench {
    std::shared_ptr<devices::HeatingRod> rod;
    std::unique_ptr<TervalonEnergyConfigHandler> config;
    std::unique_ptr<pfm::LimitTier> tier;

    RodBench() {
        answer_empty_configuration_lists(hub);
        hub.answers["get_hems_use_cases"] = Json{{"availableUseCases", Json::array()}};
        hub.answers["get_root_meter"] = Json{{"rootMeterThingId", nullptr}};
        hub.answers["get_phase_limit"] = Json{{"housholdPhaseLimit", nullptr}};
        hub.answers["get_grid_support_thing_id"] = nullptr;
        hub.answers["get_ems_config"] = Json{{"emsConfigurations", Json::array()}};
        hub.answers["get_dev_config_pv_surplus"] = Json::object();
        configure(true);
        things.add_class("rod-class", {"heatingrod", "smartmeterconsumer"});
        things.add_thing(ROD, "rod-class");
        things.add_thing("gridop", "class-gridop", {});
        set_states("gridop", {{"isLpcActive", false}, {"lpcValue", 4200.0}, {"isLppActive", false}, {"lppValue", 0.0}});
        things.add_thing("meter", "class-meter", {});
        set_states("meter", {{"totalEnergyConsumed", 0.0},
                             {"totalEnergyProduced", 0.0},
                             {"currentPower", 0.0},
                             {"currentPhaseA", 0.0},
                             {"voltagePhaseA", 230.0}});
        show(0.0, false, 0);
        auto grid = add<devices::GridSupport>("gridop");
        auto meter = add<devices::EnergyMeter>("meter");
        rod = add<devices::HeatingRod>(ROD);
        refresh();
        config = std::make_unique<TervalonEnergyConfigHandler>(hub);
        tier = std::make_unique<pfm::LimitTier>(*manager, grid, meter, std::vector<std::shared_ptr<devices::PV>>{},
                                                *config);
        clear_calls();
    }
    // The hub's heating rod configuration, read by the configuration handler at once.
    void configure(bool optimization_enabled, double max_kw = 3.0) {
        hub.answers["get_heating_rod_configs"] =
            Json{{"heatingRodConfigurations", Json::array({Json{{"heatingRodThingId", ROD},
                                                                {"optimizationEnabled", optimization_enabled},
                                                                {"maxElectricalPower", max_kw},
                                                                {"controllableLocalSystem", false}}})}};
        if (config)
            config->update_heating_rod_config();
    }
    // What the rod reports: its power, its external control and its set-point with the set-point's minimum.
    void show(double current_w, bool external_control, long long setpoint_w, long long min_w = 1000) {
        set_states(
            ROD,
            {{"totalEnergyConsumed", 1.0}, {"currentPower", current_w}, {"activateControlConsumer", external_control}});
        things.set_state(ROD, "powerSetpointConsumer", setpoint_w, min_w, 3000);
        if (manager) {
            refresh();
            clear_calls();
        }
    }
    // One controller step with this cycle's limit on the rod.
    void cycle(HeatingRodController &controller, std::optional<double> limit_w) {
        tier->limits_of(ROD).lpc_power_limit_w = limit_w;
        CycleInputs inputs;
        inputs.config = config.get();
        inputs.limit_tier = tier.get();
        controller.set_inputs(inputs);
        controller.update();
    }
};

} // namespace

TEST(HeatingRodController, UpdateUnderTheLimitAndWithoutIt) {
    struct Case {
        const char *name;
        std::optional<double> limit_w;
        bool optimization_enabled; // the hub's configuration
        bool enabled;              // the controller before the cycle
        double target_w;
        double current_w;
        bool external_control;
        long long setpoint_w;
        long long min_w;
        Written sent;
        double target_after_w;
        bool enabled_after;
    };
    const std::vector<Case> cases = {
        // While a limit is set only the limit counts; the target waits.
        {"limit, rod above it: external control on and the limit",
         4200.0,
         true,
         true,
         2500,
         4500,
         false,
         0,
         1000,
         {{"activateControlConsumer", true}, {"powerSetpointConsumer", 4200}},
         2500,
         true},
        {"limit, rod exactly at it: nothing", 4200.0, true, true, 2500, 4200, true, 4200, 1000, {}, 2500, true},
        {"limit, rod below, set-point left above it: brought down at once",
         2000.0,
         true,
         true,
         3000,
         1500,
         true,
         3000,
         1000,
         {{"powerSetpointConsumer", 2000}},
         3000,
         true},
        {"limit, set-point above it but the rod not under our control: nothing",
         2000.0,
         true,
         true,
         3000,
         1500,
         false,
         3000,
         1000,
         {},
         3000,
         true},
        {"limit, set-point at it: nothing", 2000.0, true, true, 2000, 1000, true, 2000, 1000, {}, 2000, true},
        {"limit, controller disabled, rod above: still enforced",
         2000.0,
         false,
         false,
         0,
         2500,
         false,
         0,
         1000,
         {{"activateControlConsumer", true}, {"powerSetpointConsumer", 2000}},
         0,
         false},
        {"limit, optimisation switched off by the user: stays enabled",
         2000.0,
         false,
         true,
         1500,
         500,
         true,
         1500,
         1000,
         {},
         1500,
         true},
        {"a fractional limit is written truncated, never above it",
         2000.9,
         true,
         true,
         2500,
         2500,
         true,
         2500,
         1000,
         {{"powerSetpointConsumer", 2000}},
         2500,
         true},
        {"a 0 W limit is a limit",
         0.0,
         true,
         true,
         2500,
         2500,
         true,
         2500,
         1000,
         {{"powerSetpointConsumer", 0}},
         2500,
         true},
        // Without a limit the target becomes the set-point.
        {"2500.7 W: 2500 W with external control on",
         std::nullopt,
         true,
         true,
         2500.7,
         0,
         false,
         0,
         1000,
         {{"activateControlConsumer", true}, {"powerSetpointConsumer", 2500}},
         2500.7,
         true},
        {"above the maximum: the maximum, the target kept",
         std::nullopt,
         true,
         true,
         3500,
         3000,
         true,
         3000,
         1000,
         {{"powerSetpointConsumer", 3000}},
         3500,
         true},
        {"at the minimum: written",
         std::nullopt,
         true,
         true,
         1000,
         1000,
         true,
         1000,
         1000,
         {{"powerSetpointConsumer", 1000}},
         1000,
         true},
        {"below the minimum while drawing: external control off, 0 W",
         std::nullopt,
         true,
         true,
         800,
         600,
         true,
         800,
         1000,
         {{"activateControlConsumer", false}, {"powerSetpointConsumer", 0}},
         0,
         true},
        {"below the minimum while idle: nothing", std::nullopt, true, true, 800, 0, true, 0, 1000, {}, 0, true},
        {"minimum 0, target 0: 0 W with external control on",
         std::nullopt,
         true,
         true,
         0,
         0,
         false,
         0,
         0,
         {{"activateControlConsumer", true}, {"powerSetpointConsumer", 0}},
         0,
         true},
        {"optimisation switched off: disabled, external control off, target kept",
         std::nullopt,
         false,
         true,
         2000,
         2000,
         true,
         2000,
         1000,
         {{"activateControlConsumer", false}},
         2000,
         false},
        {"optimisation still off: nothing", std::nullopt, false, false, 2000, 0, false, 0, 1000, {}, 2000, false},
        // Enabling starts from what the rod draws; external control goes on in enable() and again before the
        // set-point, as the rod still reports it off.
        {"optimisation switched on: the target seeded with the rod's power",
         std::nullopt,
         true,
         false,
         0,
         3200,
         false,
         0,
         1000,
         {{"activateControlConsumer", true}, {"activateControlConsumer", true}, {"powerSetpointConsumer", 3000}},
         3200,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RodBench bench;
        bench.show(c.current_w, c.external_control, c.setpoint_w, c.min_w);
        bench.configure(c.optimization_enabled);
        HeatingRodController controller(bench.rod, bench.config->heating_rod_config());
        controller.enabled = c.enabled;
        controller.power_device_surplus = c.target_w;
        bench.cycle(controller, c.limit_w);
        EXPECT_EQ(bench.written(), c.sent);
        EXPECT_DOUBLE_EQ(controller.power_device_surplus, c.target_after_w);
        EXPECT_EQ(controller.enabled, c.enabled_after);
        EXPECT_EQ(controller.lpc_power_limit(), c.limit_w);
    }
}

TEST(HeatingRodController, SurplusControlResumesWhenTheLimitIsLifted) {
    RodBench bench;
    bench.show(1500, true, 1500);
    HeatingRodController controller(bench.rod, bench.config->heating_rod_config());
    controller.power_device_surplus = 2800;
    LogCapture capture;
    bench.cycle(controller, 2000.0);
    EXPECT_EQ(bench.written(), Written{});
    EXPECT_EQ(log_lines(capture.records, CONTROLLER_LOG),
              (std::vector<std::string>{"PLim is limited to 2000.0 W.", "currentPower: 1500 W"}));
    bench.cycle(controller, std::nullopt);
    EXPECT_EQ(bench.written(), (Written{{"powerSetpointConsumer", 2800}}));
}

// A set-point raise written and not shown yet (a hub carries writes out seconds after it answered them) is what the rod
// is about to draw: told to the limit tier until the rod shows it or its time to show is over, and brought down at once
// by a limit that comes below it, though the rod still shows a set-point within the limit.
TEST(HeatingRodController, ARaiseOnItsWayCountsUntilShownAndALimitBelowItIsWrittenAtOnce) {
    RodBench bench;
    auto clock = std::make_shared<FakeClock>();
    ScopedClock clock_guard(clock);
    bench.show(1000, true, 1000);
    HeatingRodController controller(bench.rod, bench.config->heating_rod_config());
    controller.enabled = true;
    controller.power_device_surplus = 1871;
    bench.cycle(controller, std::nullopt);
    EXPECT_EQ(bench.written(), (Written{{"powerSetpointConsumer", 1871}}));
    EXPECT_EQ(controller.raised_limit_not_shown_w(), std::optional<double>(1871));

    bench.clear_calls();
    clock->advance(0.5);
    bench.cycle(controller, 1000.0);
    EXPECT_EQ(bench.written(), (Written{{"powerSetpointConsumer", 1000}}));
    // The lower set-point lands after the raise: the raise still counts until the rod shows it.
    EXPECT_EQ(controller.raised_limit_not_shown_w(), std::optional<double>(1871));
    bench.show(1871, true, 1871);
    bench.cycle(controller, 1000.0);
    EXPECT_EQ(controller.raised_limit_not_shown_w(), std::nullopt);

    // Not shown within its time: the rod is taken at what it shows.
    bench.show(1000, true, 1000);
    bench.cycle(controller, std::nullopt);
    controller.power_device_surplus = 2500;
    bench.cycle(controller, std::nullopt);
    EXPECT_EQ(controller.raised_limit_not_shown_w(), std::optional<double>(2500));
    clock->advance(controllers::CommandedValue<double>::time_to_show_s(false));
    EXPECT_EQ(controller.raised_limit_not_shown_w(), std::nullopt);
}

TEST(HeatingRodController, BoundsFromTheRodAndItsConfigurationAndNoSwitchOnFromTheGrid) {
    RodBench bench;
    bench.show(0, false, 0, 1200);
    bench.configure(true, 3.5);
    HeatingRodController controller(bench.rod, bench.config->heating_rod_config());
    EXPECT_DOUBLE_EQ(controller.min_power_w(), 1200);
    EXPECT_DOUBLE_EQ(controller.max_power_w(), 3500);
    EXPECT_DOUBLE_EQ(controller.current_power_w(), 0);
    // Off below its minimum, a rod is not switched on by a negative delta, nor by offers below its minimum.
    EXPECT_DOUBLE_EQ(controller.accumulate_power_delta_w(-100, 0), -100);
    EXPECT_DOUBLE_EQ(controller.accumulate_power_delta_w(500, 0), 500);
    EXPECT_DOUBLE_EQ(controller.power_device_surplus, 0);
    EXPECT_TRUE(controller.request_switch_off());
    EXPECT_TRUE(controller.device_can_be_switched_down());
}

TEST(HeatingRodController, SafeStateAndSwitchOffRequestTakeTheTargetToZero) {
    struct Case {
        const char *name;
        bool fault;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"safe state",
         true,
         {"#100 NTP is not connected. Setting heating rod pv surplus power to 0 W to avoid overloading the grid."}},
        {"switch-off request", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RodBench bench;
        bench.show(2000, true, 2000);
        HeatingRodController controller(bench.rod, bench.config->heating_rod_config());
        controller.power_device_surplus = 2000;
        LogCapture capture;
        if (c.fault)
            controller.set_device_pv_surplus_fault_state();
        else
            EXPECT_TRUE(controller.request_switch_off());
        EXPECT_DOUBLE_EQ(controller.power_device_surplus, 0);
        EXPECT_EQ(log_lines(capture.records, CONTROLLER_LOG), c.logged);
        // The rod is written by the next update: below its minimum, so off.
        EXPECT_EQ(bench.written(), Written{});
        bench.cycle(controller, std::nullopt);
        EXPECT_EQ(bench.written(), (Written{{"activateControlConsumer", false}, {"powerSetpointConsumer", 0}}));
    }
}

// A rod with a minimum power switched on by a standing surplus runs its minimum on-time: a device of higher
// priority that switches on in that time may not switch it off (it is not asked), afterwards it may. The grid
// operator's limit takes it down at once all the same, and the safe state too.
TEST(HeatingRodController, WithinItsMinimumOnTimeOnlyTheLimitAndTheSafeStateTakeTheRodDown) {
    struct Case {
        const char *what;
        double after_s; // after the switch-on
        bool may_be_switched_down;
    };
    const Case cases[] = {{"just switched on", 0.5, false},
                          {"near the end of the on-time", 299.5, false},
                          {"the on-time over", 300.5, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RodBench bench;
        bench.show(0, false, 0, 1000);
        HeatingRodController controller(bench.rod, bench.config->heating_rod_config());
        // 1500 W available to the rod for the 60 s of the dead time: on at its minimum.
        double t = 1000;
        controller.accumulate_power_delta_w(0, 0);
        for (; t <= 1060; t += 0.5)
            controller.set_available_surplus_w(1500, t, 60);
        controller.accumulate_power_delta_w(10, 0);
        ASSERT_DOUBLE_EQ(controller.power_device_surplus, 1000);
        bench.show(1000, true, 1000);
        controller.set_available_surplus_w(1500, t - 0.5 + c.after_s, 60);
        EXPECT_EQ(controller.device_can_be_switched_down(), c.may_be_switched_down);

        // The limit: down to it in this cycle, whatever the on-time.
        bench.cycle(controller, 500.0);
        EXPECT_EQ(bench.written(), (Written{{"powerSetpointConsumer", 500}}));
        bench.clear_calls();
        // The safe state: off with the next update.
        controller.set_device_pv_surplus_fault_state();
        bench.cycle(controller, std::nullopt);
        EXPECT_EQ(bench.written(), (Written{{"activateControlConsumer", false}, {"powerSetpointConsumer", 0}}));
    }
}

TEST(HeatingRodController, CleanupSwitchesExternalControlOffAndDisables) {
    struct Case {
        bool external_control;
        Written sent;
    };
    const Case cases[] = {{true, {{"activateControlConsumer", false}}}, {false, {}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.external_control);
        RodBench bench;
        bench.show(2000, c.external_control, 2000);
        HeatingRodController controller(bench.rod, bench.config->heating_rod_config());
        controller.cleanup();
        EXPECT_EQ(bench.written(), c.sent);
        EXPECT_FALSE(controller.enabled);
        EXPECT_TRUE(controller.was_disabled);
        // A second clean-up on the way out does the same again.
        EXPECT_NO_THROW(controller.cleanup());
    }
}

TEST(HeatingRodController, OffersTheControllableFaultAndLimitInterfacesOnlyAndRefusesOtherDevices) {
    RodBench bench;
    HeatingRodController controller(bench.rod, HeatingRodConfiguration{});
    controllers::BaseController *c = &controller;
    EXPECT_TRUE(dynamic_cast<controllers::ControllableController *>(c));
    EXPECT_TRUE(dynamic_cast<controllers::PvSurplusFaultController *>(c));
    EXPECT_TRUE(dynamic_cast<controllers::PowerLimitedController *>(c));
    EXPECT_FALSE(dynamic_cast<controllers::ShiftableController *>(c));
    EXPECT_FALSE(dynamic_cast<controllers::BatteryPrioController *>(c));
    EXPECT_EQ(bench.rod->controller, c);
    EXPECT_TRUE(controller.is_pv_optimization_enabled());
    controller.heating_rod_config.optimizationEnabled = false;
    EXPECT_FALSE(controller.is_optimization_enabled());
    EXPECT_FALSE(controller.is_pv_optimization_enabled());

    auto sw = std::make_shared<devices::Switch>("switch-1");
    try {
        HeatingRodController wrong(sw, HeatingRodConfiguration{});
        ADD_FAILURE() << "built for a switch";
    } catch (const TypeError &e) {
        EXPECT_STREQ(e.what(), "Device is not of class HeatingRod.");
    }
    EXPECT_EQ(sw->controller, nullptr);
}

} // namespace heating_rod_controller_test
} // namespace
