#pragma once
// The battery controller on a device manager over a RecordingHub: a battery of +-5000 W with every optional state,
// a tariff, the hub's price data source, the hub's battery configuration (kept as written back) and a limit tier that
// limits nothing unless told. A test sets the inputs of a cycle in the fields and runs cycle().
#include "quellis/controllers/battery_controller.hpp"
#include "quellis/controllers/cycle_inputs.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/dyn_electricity_pricing.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/epex_data_source.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/errors.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/power_flow_manager/power_flow_constrains.hpp"
#include "quellis/signals.hpp"
#include "support/device_bench.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quellis::testing {

using controllers::BatteryController;
using controllers::CycleInputs;
using controllers::EvChargingStatus;

inline const std::string BAT = "bat-1";
inline const std::string TARIFF = "tariff-1";
inline const std::string EPEX = "epex-1";
inline const std::string LOGGER = "quellis.controllers.base_controller.BatteryController";
inline const std::vector<std::string> FULLY_MANAGED = {"battery", "controllablebattery", "fullymanagedbattery",
                                                       "limitableconsumer"};
inline const std::vector<std::string> CONTROLLABLE = {"battery", "controllablebattery", "limitableconsumer"};
inline const char *const DYNAMIC_PRICING = "HemsUseCaseDynamicEPricing";

using Written = std::vector<std::pair<std::string, Json>>;

// A battery of +-5000 W (its forcePower range) with every optional state, a tariff, the hub's battery configuration
// (which the hub keeps as written back) and a limit tier that limits nothing unless told. The inputs of a cycle
// are the fields below; cycle() refreshes the devices, re-reads the configuration, pushes the inputs and updates.
struct BatteryBench : DeviceBench {
    Json entry;
    std::vector<std::string> use_cases;
    bool pricing_present = true;
    std::optional<EvChargingStatus> ev;
    std::optional<double> solar_excess_w = 0.0; // none: no grid meter
    std::optional<double> grid_w = 500.0;
    std::optional<double> lpc_w;

    std::shared_ptr<devices::Battery> bat;
    std::shared_ptr<devices::DynamicElectricityPricing> pricing;
    std::shared_ptr<devices::EPEXDataSource> epex;
    std::unique_ptr<TervalonEnergyConfigHandler> config;
    std::unique_ptr<pfm::LimitTier> tier;
    std::unique_ptr<BatteryController> controller;

    explicit BatteryBench(const std::vector<std::string> &interfaces = FULLY_MANAGED, const Json &patch = {}) {
        BatteryConfiguration defaults;
        defaults.batteryThingId = BAT;
        entry = defaults.to_hub_dict();
        if (patch.is_object())
            entry.update(patch);
        answer_empty_configuration_lists(hub);
        hub.answers["get_hems_use_cases"] = Json{{"availableUseCases", Json::array()}};
        hub.answers["get_root_meter"] = Json{{"rootMeterThingId", nullptr}};
        hub.answers["get_phase_limit"] = Json{{"housholdPhaseLimit", nullptr}};
        hub.answers["get_grid_support_thing_id"] = nullptr;
        hub.answers["get_ems_config"] = Json{{"emsConfigurations", Json::array()}};
        hub.answers["get_dev_config_pv_surplus"] = Json::object();
        hub.on("get_battery_configs", [this](const Json &) { return Json{{"batteryConfigurations", {entry}}}; });
        hub.on("set_battery_config", [this](const Json &args) {
            entry = args.at("params").at("batteryConfiguration");
            return Json::object();
        });

        things.add_class("battery-class", interfaces);
        things.add_thing(BAT, "battery-class");
        set_states(BAT, {{"currentPower", 0.0},
                         {"capacity", 10.0},
                         {"batteryCritical", false},
                         {"batteryLevel", {{"value", 50}, {"minValue", 0}, {"maxValue", 100}}},
                         {"enableForcePower", false},
                         {"forcePower", {{"value", -1.0}, {"minValue", -5000.0}, {"maxValue", 5000.0}}},
                         {"activateLpc", false},
                         {"powerLimitConsumer", {{"value", 5000.0}, {"minValue", 0.0}, {"maxValue", 5000.0}}},
                         {"activateMaxSoC", false},
                         {"setMaxSoC", 100}});
        things.add_class("epex-class", {"epexdatasource"});
        things.add_thing(EPEX, "epex-class");
        set_states(EPEX, {{"priceSeries", Json::object()}, {"currentSlotISO", "2026-06-21T12:00:00"}});
        things.add_thing(TARIFF, "tariff-class");
        set_states(TARIFF, {{"priceSeries", Json::object()},
                            {"currentSlot", 0},
                            {"currentSlotISO", "2026-06-21T12:00:00"},
                            {"currentTotalCost", 25.0},
                            {"averageDeviation", 0.0},
                            {"averageTotalCost", 25.0}});
        things.add_thing("gridop", "class-gridop");
        set_states("gridop", {{"isLpcActive", false}, {"lpcValue", 4200.0}, {"isLppActive", false}, {"lppValue", 0.0}});
        things.add_thing("meter", "class-meter");
        set_states("meter", {{"totalEnergyConsumed", 0.0},
                             {"totalEnergyProduced", 0.0},
                             {"currentPower", 0.0},
                             {"currentPhaseA", 0.0},
                             {"voltagePhaseA", 230.0}});
        auto grid = add<devices::GridSupport>("gridop");
        auto meter = add<devices::EnergyMeter>("meter");
        bat = add<devices::Battery>(BAT);
        pricing = add<devices::DynamicElectricityPricing>(TARIFF);
        epex = add<devices::EPEXDataSource>(EPEX);
        refresh();
        config = std::make_unique<TervalonEnergyConfigHandler>(hub);
        tier = std::make_unique<pfm::LimitTier>(*manager, grid, meter, std::vector<std::shared_ptr<devices::PV>>{},
                                                *config);
        controller = std::make_unique<BatteryController>(bat, config->battery_config(), nullptr, hub);
        clear_calls();
    }
    ~BatteryBench() {
        controller.reset();
        forget_stateful_signal_data();
    }

    // Takes the hub's states and configuration as they are now and hands the controller this cycle's inputs.
    void push() {
        refresh();
        config->update_battery_config();
        tier->limits_of(BAT).lpc_power_limit_w = lpc_w;
        CycleInputs inputs;
        inputs.config = config.get();
        inputs.use_cases = &use_cases;
        inputs.limit_tier = tier.get();
        inputs.dyn_pricing = pricing_present ? pricing : nullptr;
        if (ev)
            inputs.ev_charging_status = std::make_shared<const EvChargingStatus>(*ev);
        inputs.solar_excess_w = [v = solar_excess_w] {
            if (!v)
                throw Error("No NTP defined");
            return *v;
        };
        inputs.grid_power_w = [v = grid_w] {
            if (!v)
                throw Error("No NTP defined");
            return *v;
        };
        controller->set_inputs(inputs);
    }
    void cycle() {
        push();
        controller->update();
    }
    void battery_state(const std::string &name, const Json &value) { set_states(BAT, {{name, value}}); }
    void price(double deviation, double total_cost) {
        set_states(TARIFF, {{"averageDeviation", deviation}, {"currentTotalCost", total_cost}});
    }
    // A car charging from the grid in that mode, plugged in, and the configuration blocking on the charge point.
    void car_charging(EvChargingMode mode = EvChargingMode::NO_OPTIMIZATION) {
        ev = EvChargingStatus{true, true, mode};
        entry["blockBatteryOnGridConsumption"] = 1;
    }
    // The force-power writes only (forcePower, enableForcePower).
    Written force_written() const {
        Written out;
        for (auto &w : written())
            if (w.first == "forcePower" || w.first == "enableForcePower")
                out.push_back(w);
        return out;
    }
    // The values of avoidZeroFeedInActive written to the hub's configuration, in order.
    std::vector<bool> active_written() const {
        std::vector<bool> out;
        for (const auto &args : hub.args_of("set_battery_config"))
            out.push_back(args.at("params").at("batteryConfiguration").at("avoidZeroFeedInActive").get<bool>());
        return out;
    }
};

} // namespace quellis::testing
