// The limit tier on a household laid out in a recording hub: priority list and CLS detection, the measurements,
// LPC enforcement and relaxation (single limits, the walks and their early returns, the SG-Ready steps) and LPP
// control (the LPP limit, export and production limits, the hybrid-inverter dead band). The PID controller's
// output is steered through the measured values: a controller made in the same cycle has no history, so its
// first output is 0.05 * (set-point - measurement).
#include "quellis/power_flow_manager/limit_memory.hpp"
#include "quellis/power_flow_manager/power_flow_constrains.hpp"

#include "quellis/configurations.hpp"
#include "quellis/controllers/commanded_value.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/devices/pv.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/platform/clock.hpp"
#include "support/device_bench.hpp"
#include "support/log_capture.hpp"
#include "support/registered.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quellis::pfm {
void PrintTo(const DeviceLimits &l, std::ostream *out) {
    auto text = [](const auto &v) { return v ? std::to_string(*v) : std::string("none"); };
    *out << "{lpc " << text(l.lpc_power_limit_w) << ", level " << text(l.lpc_sg_ready_limit) << ", lpp "
         << text(l.lpp_power_limit_w) << ", \"" << l.reason << "\"}";
}
} // namespace quellis::pfm

namespace {
namespace power_flow_constrains_test {

using namespace quellis;
using namespace quellis::devices;
using namespace quellis::pfm;
using quellis::testing::DeviceBench;
using quellis::testing::LogCapture;
using quellis::testing::registered;

namespace {

const std::string TIER_LOG = "quellis.power_flow_manager.power_flow_constrains.LimitTier";
using Ids = std::vector<std::string>;
using Opt = std::optional<double>;

} // namespace

namespace {

// The limits the tier keeps for a device.
template <class D> DeviceLimits &limits(LimitTier &tier, const std::shared_ptr<D> &device) {
    return tier.limits_of(device->hub_thing_id);
}

Json ranged(Json value, Json lo, Json hi) {
    return Json{{"value", std::move(value)}, {"minValue", std::move(lo)}, {"maxValue", std::move(hi)}};
}

// A household for the limit tier: declare things (with their states and configuration), then build() registers
// them in the order declared, refreshes them and makes the configuration handler and the limit tier.
struct Household : DeviceBench {
    std::unique_ptr<TervalonEnergyConfigHandler> config;
    std::unique_ptr<LimitTier> tier;
    std::shared_ptr<GridSupport> grid;
    std::shared_ptr<EnergyMeter> meter;
    std::vector<std::shared_ptr<PV>> pvs;

    Household() {
        answer_empty_configuration_lists(hub);
        hub.answers["get_hems_use_cases"] = Json{{"availableUseCases", Json::array()}};
        hub.answers["get_root_meter"] = Json{{"rootMeterThingId", "meter"}};
        hub.answers["get_phase_limit"] = Json{{"housholdPhaseLimit", nullptr}};
        hub.answers["get_grid_support_thing_id"] = "gridop";
        hub.answers["get_ems_config"] = Json{{"emsConfigurations", Json::array()}};
        hub.answers["get_dev_config_pv_surplus"] = Json::object();

        declare<GridSupport>(
            "gridop", {}, {{"isLpcActive", true}, {"lpcValue", 4200.0}, {"isLppActive", false}, {"lppValue", 10000.0}});
        declare<EnergyMeter>("meter", {},
                             {{"totalEnergyConsumed", 0.0},
                              {"totalEnergyProduced", 0.0},
                              {"currentPower", 0.0},
                              {"currentPhaseA", 0.0},
                              {"voltagePhaseA", 230.0}});
    }

    // ----- declarations ------------------------------------------------------------------------------------------
    template <class D> void declare(const std::string &id, std::vector<std::string> interfaces, const Json &states) {
        things.add_thing(id, "class-" + id, std::move(interfaces));
        set_states(id, states);
        _register.push_back([this, id] { return std::static_pointer_cast<BaseDevice>(add<D>(id)); });
    }
    void battery(const std::string &id, double power, bool cls, Opt plc_max = 5000.0) {
        Json s = {{"currentPower", power},
                  {"capacity", 10.0},
                  {"batteryCritical", false},
                  {"batteryLevel", ranged(50, 0, 100)}};
        if (plc_max)
            s["powerLimitConsumer"] = ranged(*plc_max, 0.0, *plc_max);
        declare<Battery>(id, {"battery", "limitableconsumer"}, s);
        _configs.push_back([=](TervalonEnergyConfigHandler &c) {
            c._battery_configs.put(id, Json{{"batteryThingId", id}, {"controllableLocalSystem", cls}});
        });
    }
    void heating_rod(const std::string &id, double power, bool cls, double max_kw = 3.0) {
        declare<HeatingRod>(id, {"heatingrod", "smartmeterconsumer"},
                            {{"totalEnergyConsumed", 0.0},
                             {"currentPower", power},
                             {"activateControlConsumer", false},
                             {"powerSetpointConsumer", ranged(0, 0, 3000)}});
        _configs.push_back([=](TervalonEnergyConfigHandler &c) {
            c._heating_rod_configs.put(
                id, Json{{"heatingRodThingId", id}, {"maxElectricalPower", max_kw}, {"controllableLocalSystem", cls}});
        });
    }
    void heat_pump(const std::string &id, std::vector<std::string> interfaces, const Json &states, bool cls,
                   double max_kw = 3.0) {
        declare<HeatPump>(id, std::move(interfaces), states);
        _configs.push_back([=](TervalonEnergyConfigHandler &c) {
            c.heating_configs.put(id, HeatingConfiguration::from_json(Json{{"heatPumpThingId", id},
                                                                           {"maxElectricalPower", max_kw},
                                                                           {"controllableLocalSystem", cls}}));
        });
    }
    // A heat pump limited by its power, metered, drawing `power` and showing the limit `shown_limit` (active).
    void limited_heat_pump(const std::string &id, double power, double shown_limit, bool cls) {
        heat_pump(
            id, {"heatpump", "pvsurplusheatpump", "limitableconsumer", "smartmeterconsumer"},
            {{"currentPower", power}, {"activateLpc", true}, {"powerLimitConsumer", ranged(shown_limit, 0, 3000.0)}},
            cls);
    }
    // An unmetered SG-Ready heat pump at a hub level text.
    void sg_heat_pump(const std::string &id, const std::string &mode, bool cls, double max_kw = 3.0) {
        heat_pump(id, {"heatpump", "smartgridheatpump"}, {{"sgReadyMode", mode}}, cls, max_kw);
    }
    // Switched on at its maximum current unless `current_a` says (none: switched off), the car plugged in unless
    // told.
    void charge_point(const std::string &id, std::optional<long long> power, bool cls, long long phases = 3,
                      long long min_a = 6, long long max_a = 16, std::optional<long long> current_a = 16,
                      bool plugged_in = true) {
        Json s = {{"power", current_a.has_value()},
                  {"maxChargingCurrent", ranged(current_a.value_or(max_a), min_a, max_a)},
                  {"pluggedIn", plugged_in},
                  {"charging", power.value_or(0) > 100},
                  {"phaseCount", ranged(phases, 1, 3)}};
        if (power)
            s["currentPower"] = *power;
        declare<ChargePoint>(id, {"evcharger", "smartmeterconsumer"}, s);
        _configs.push_back([=](TervalonEnergyConfigHandler &c) {
            c._charging_optimization_configs.put(id, Json{{"evChargerThingId", id}, {"controllableLocalSystem", cls}});
        });
    }
    void car(const std::string &id, long long min_current) {
        declare<Car>(id, {},
                     {{"capacity", 60},
                      {"minChargingCurrent", ranged(min_current, 6, 16)},
                      {"phaseCount", ranged(3, 1, 3)},
                      {"batteryCritical", false},
                      {"batteryLevel", ranged(40, 0, 100)}});
    }
    // A PV inverter; `entry` is its raw configuration entry (pvThingId added), none: not configured.
    void pv(const std::string &id, double power, std::vector<std::string> interfaces, Opt plc_max,
            std::optional<Json> entry) {
        Json s = {{"totalEnergyProduced", 0.0}, {"currentPower", power}};
        if (plc_max)
            s["powerLimitProducer"] = ranged(*plc_max, 0.0, *plc_max);
        declare<PV>(id, std::move(interfaces), s);
        _pv_ids.push_back(id);
        if (entry) {
            Json e = Json{{"pvThingId", id}};
            e.update(*entry);
            pv_entry(e);
        }
    }
    void pv_entry(const Json &entry) {
        _configs.push_back([=](TervalonEnergyConfigHandler &c) { c.pv_configs.push_back(entry); });
    }
    void a_switch(const std::string &id) {
        declare<Switch>(id, {"smartmeterconsumer"},
                        {{"totalEnergyConsumed", 0.0}, {"currentPower", 0.0}, {"power", false}});
    }

    // ----- building and running ----------------------------------------------------------------------------------
    LimitTier &build() {
        start();
        for (auto &reg : _register)
            reg();
        refresh();
        grid = dev<GridSupport>("gridop");
        meter = dev<EnergyMeter>("meter");
        for (auto &id : _pv_ids)
            pvs.push_back(dev<PV>(id));
        config = std::make_unique<TervalonEnergyConfigHandler>(hub);
        for (auto &apply : _configs)
            apply(*config);
        tier = std::make_unique<LimitTier>(*manager, grid, meter, pvs, *config);
        return *tier;
    }
    template <class D> std::shared_ptr<D> dev(const std::string &id) { return registered<D>(*manager, id); }
    // Changes states on the hub and refreshes, as the next cycle would.
    void update(const std::string &id, const Json &states) {
        set_states(id, states);
        refresh();
    }
    void grid_meter(double power) { update("meter", {{"currentPower", power}}); }
    void lpc(bool active, double value = 4200.0) { update("gridop", {{"isLpcActive", active}, {"lpcValue", value}}); }
    void lpp(bool active, double value) { update("gridop", {{"isLppActive", active}, {"lppValue", value}}); }

private:
    std::vector<std::function<std::shared_ptr<BaseDevice>()>> _register;
    std::vector<std::function<void(TervalonEnergyConfigHandler &)>> _configs;
    std::vector<std::string> _pv_ids;
};

struct LimitTierTest : ::testing::Test {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    ScopedClock guard{clock};
    Household home;
    LogCapture logs;

    std::vector<std::string> tier_lines() const { return quellis::testing::log_lines(logs.records, TIER_LOG); }
    long count_line(const std::string &line) const {
        auto lines = tier_lines();
        return std::count(lines.begin(), lines.end(), line);
    }
    bool logged(const std::string &line) const { return count_line(line) > 0; }
};

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Set-up, priority list and CLS detection

TEST_F(LimitTierTest, PriolistHoldsTheFourKindsLowestPriorityFirst) {
    home.charge_point("cp", 0, true);
    home.heat_pump("hp-b", {"heatpump"}, {{"currentPower", 0.0}}, true);
    home.a_switch("switch");
    home.heating_rod("rod", 0, false);
    home.pv("pv", -100, {"solarinverter"}, std::nullopt, std::nullopt);
    home.heat_pump("hp-a", {"heatpump"}, {{"currentPower", 0.0}}, false);
    home.battery("bat", 0, true);
    auto &tier = home.build();

    EXPECT_EQ(tier.prio_list, (Ids{"bat", "rod", "hp-b", "hp-a", "cp"}));
    EXPECT_TRUE(logged("Priority list for LPC limits: ['bat', 'rod', 'hp-b', 'hp-a', 'cp']"));
    EXPECT_EQ(tier.get_logger().name(), TIER_LOG);
    EXPECT_EQ(tier.lpc.current_lpc, 22000);
    EXPECT_EQ(tier.lpp.current_lpp, 22000);
    EXPECT_EQ(tier.lpp.pid, nullptr);

    // The CLS map: only the devices configured exactly as CLS, in the device set's order; the switch, the
    // inverter, the meter and the grid-operator device never enter it.
    EXPECT_EQ(tier._get_cls_devices().ids(), (Ids{"cp", "hp-b", "bat"}));
}

TEST_F(LimitTierTest, PriolistIsEmptyWithoutLimitableDevices) {
    home.a_switch("switch");
    auto &tier = home.build();
    EXPECT_TRUE(tier.prio_list.empty());
    EXPECT_TRUE(logged("Priority list for LPC limits: []"));
    // Devices registered later are walked but never placed in the list.
    EXPECT_TRUE(tier._get_cls_devices().ids().empty());
}

TEST_F(LimitTierTest, DevicesThatAreNotClsHaveTheirLimitsCleared) {
    home.battery("bat", 0, false);
    home.heating_rod("rod", 0, false);
    home.charge_point("cp", 0, false);
    home.heat_pump("hp", {"heatpump", "smartgridheatpump"}, {{"sgReadyMode", "Low"}}, false);
    home.pv("pv", -100, {"limitableproducer"}, 5000.0, Json{{"controllableLocalSystem", true}});
    auto &tier = home.build();
    auto bat = home.dev<Battery>("bat");
    auto rod = home.dev<HeatingRod>("rod");
    auto cp = home.dev<ChargePoint>("cp");
    auto hp = home.dev<HeatPump>("hp");
    limits(tier, bat).lpc_power_limit_w = 100;
    limits(tier, rod).lpc_power_limit_w = 200;
    limits(tier, cp).lpc_power_limit_w = 300;
    limits(tier, hp).lpc_power_limit_w = 400;
    limits(tier, hp).lpc_sg_ready_limit = 1;
    limits(tier, home.pvs[0]).lpp_power_limit_w = 500;

    EXPECT_TRUE(tier._get_cls_devices().ids().empty());
    EXPECT_EQ(limits(tier, bat).lpc_power_limit_w, std::nullopt);
    EXPECT_EQ(limits(tier, rod).lpc_power_limit_w, std::nullopt);
    EXPECT_EQ(limits(tier, cp).lpc_power_limit_w, std::nullopt);
    EXPECT_EQ(limits(tier, hp).lpc_power_limit_w, std::nullopt);
    EXPECT_EQ(limits(tier, hp).lpc_sg_ready_limit, std::nullopt);
    EXPECT_EQ(limits(tier, home.pvs[0]).lpp_power_limit_w, 500); // LPP limits are not LPC's business

    // Configured CLS again: kept in the map, limits untouched.
    home.config->_battery_configs.put("bat", Json{{"batteryThingId", "bat"}, {"controllableLocalSystem", true}});
    limits(tier, bat).lpc_power_limit_w = 100;
    EXPECT_EQ(tier._get_cls_devices().ids(), (Ids{"bat"}));
    EXPECT_EQ(limits(tier, bat).lpc_power_limit_w, 100);
}

TEST_F(LimitTierTest, ClsStatusIsTheConfiguredValueAsRead) {
    home.pv("pv", -100, {"limitableproducer"}, 5000.0, std::nullopt);
    auto &tier = home.build();
    const auto &pv = *home.pvs[0];
    struct Case {
        const char *name;
        std::optional<Json> config; // none: no configuration at all
        Json expected;
        bool warns;
    };
    const Case cases[] = {
        {"true", Json{{"controllableLocalSystem", true}}, true, false},
        {"false, no warning", Json{{"controllableLocalSystem", false}}, false, false},
        {"a number is returned as it is", Json{{"controllableLocalSystem", 1}}, 1, false},
        {"a text is returned as it is", Json{{"controllableLocalSystem", "yes"}}, "yes", false},
        {"null is returned as none", Json{{"controllableLocalSystem", nullptr}}, nullptr, false},
        {"member missing", Json{{"pvThingId", "pv"}}, false, true},
        {"entry not a map", Json::array({1, 2}), false, true},
        {"no configuration", std::nullopt, false, true},
    };
    for (const auto &c : cases) {
        logs.clear();
        EXPECT_EQ(tier._get_device_cls_status(pv, c.config ? &*c.config : nullptr), c.expected) << c.name;
        EXPECT_EQ(logs.has_code(2), c.warns) << c.name;
        if (c.warns) {
            EXPECT_TRUE(logged("#2 Device PV(pv) does not have controllableLocalSystem configured.")) << c.name;
        }
    }
    // Records carry a truth value: exactly what is configured.
    HeatingRodConfiguration rod;
    EXPECT_FALSE(tier._get_device_cls_status(pv, rod));
    rod.controllableLocalSystem = true;
    EXPECT_TRUE(tier._get_device_cls_status(pv, rod));
}

TEST_F(LimitTierTest, ResetClearsEveryLpcLimitAndOnlyThose) {
    home.battery("bat", 0, true);
    home.heating_rod("rod", 0, true);
    home.charge_point("cp", 0, false);
    home.sg_heat_pump("sg", "Low", true);
    home.heat_pump("plain", {"heatpump"}, {{"currentPower", 0.0}}, true);
    home.pv("pv", -100, {"limitableproducer"}, 5000.0, Json{{"controllableLocalSystem", true}});
    auto &tier = home.build();
    auto sg = home.dev<HeatPump>("sg");
    auto plain = home.dev<HeatPump>("plain");
    limits(tier, home.dev<Battery>("bat")).lpc_power_limit_w = 1;
    limits(tier, home.dev<HeatingRod>("rod")).lpc_power_limit_w = 2;
    limits(tier, home.dev<ChargePoint>("cp")).lpc_power_limit_w = 3;
    limits(tier, sg).lpc_sg_ready_limit = 1;
    limits(tier, sg).lpc_power_limit_w = 4;
    limits(tier, plain).lpc_power_limit_w = 5;
    limits(tier, plain).lpc_sg_ready_limit = 2;
    limits(tier, home.pvs[0]).lpp_power_limit_w = 6;

    tier._reset_limits();
    EXPECT_TRUE(logged("Resetting LPC limits to default values."));
    EXPECT_EQ(limits(tier, home.dev<Battery>("bat")).lpc_power_limit_w, std::nullopt);
    EXPECT_EQ(limits(tier, home.dev<HeatingRod>("rod")).lpc_power_limit_w, std::nullopt);
    EXPECT_EQ(limits(tier, home.dev<ChargePoint>("cp")).lpc_power_limit_w, std::nullopt);
    // A heat pump loses the limit of its kind; the other one stays.
    EXPECT_EQ(limits(tier, sg).lpc_sg_ready_limit, std::nullopt);
    EXPECT_EQ(limits(tier, sg).lpc_power_limit_w, 4);
    EXPECT_EQ(limits(tier, plain).lpc_power_limit_w, std::nullopt);
    EXPECT_EQ(limits(tier, plain).lpc_sg_ready_limit, 2);
    EXPECT_EQ(limits(tier, home.pvs[0]).lpp_power_limit_w, 6);
}

TEST_F(LimitTierTest, PidControllerOfTheLimitTier) {
    auto &tier = home.build();
    auto pid = tier._init_pid(5000);
    EXPECT_EQ(pid->setpoint, 5000);
    EXPECT_EQ(pid->Kp, 0.05);
    EXPECT_EQ(pid->Ki, 0.0);
    EXPECT_EQ(pid->Kd, 0.005);
    EXPECT_EQ(pid->output_limits(), (OutputLimits{-2000.0, 2000.0}));
    EXPECT_EQ((*pid)(-1e6), 2000.0);
    clock->advance(0.5);
    EXPECT_EQ((*pid)(1e6), -2000.0);
}

// ---------------------------------------------------------------------------------------------------------------
// Measurement

TEST_F(LimitTierTest, PvPowerSumsTheInverters) {
    home.pv("pv-1", -3000, {"solarinverter"}, std::nullopt, std::nullopt);
    home.pv("pv-2", -1500, {"solarinverter"}, std::nullopt, std::nullopt);
    auto &tier = home.build();
    EXPECT_EQ(tier._get_pv_power(), -4500.0);

    LimitTier no_pvs(*home.manager, home.grid, home.meter, {}, *home.config);
    logs.clear();
    EXPECT_EQ(no_pvs._get_pv_power(), 0.0);
    EXPECT_TRUE(logs.records.empty());
}

TEST_F(LimitTierTest, ClsConsumptionPerHeatPumpKind) {
    // Grid 5000 W; metered devices: the heating rod (1000 W) and a switch (200 W): the estimate is 3800 W.
    struct Case {
        const char *name;
        std::vector<std::string> interfaces;
        Json states;
        double cls_consumption; // heat pump's share in the CLS consumption (with the heating rod's 1000 W)
    };
    const Case cases[] = {
        {"unmetered SG-Ready at Off counts the virtual consumption, 0 below",
         {"smartgridheatpump"},
         {{"sgReadyMode", "Off"}},
         4200},
        {"unmetered SG-Ready above Off counts the estimate",
         {"smartgridheatpump"},
         {{"sgReadyMode", "Standard"}},
         3800},
        {"metered SG-Ready counts its meter",
         {"smartgridheatpump", "smartmeterconsumer"},
         {{"sgReadyMode", "High"}, {"currentPower", 2500.0}},
         2500},
        {"metered SG-Ready at Off counts its meter, 0 below",
         {"smartgridheatpump", "smartmeterconsumer"},
         {{"sgReadyMode", "Off"}, {"currentPower", 50.0}},
         50},
        {"unmetered without SG-Ready counts its reading, the estimate below",
         {"heatpump"},
         {{"currentPower", 700.0}},
         700},
        {"metered without SG-Ready", {"heatpump", "smartmeterconsumer"}, {{"currentPower", 1500.0}}, 1500},
        {"assignable, not yet assigned: left out everywhere",
         {"smartgridheatpump", "smartmeterconsumer", "smartmeterconsumerassignable"},
         {{"sgReadyMode", "High"}, {"currentPower", 2500.0}, {"assigned", false}, {"synchronized", true}},
         0},
    };
    for (const auto &c : cases) {
        Household h;
        h.heating_rod("rod", 1000, true);
        h.heat_pump("hp", c.interfaces, c.states, true);
        h.charge_point("cp", 0, true);
        h.a_switch("switch");
        h.build();
        h.update("switch", {{"currentPower", 200.0}});
        h.grid_meter(5000);
        // The metered heat pump adds to the metered sum itself, so the estimate shifts with it.
        double metered = 1000 + 200 +
                         (h.dev<HeatPump>("hp")->has_interface("smartmeterconsumer") &&
                                  h.dev<HeatPump>("hp")->is_assignable_consumer_active()
                              ? c.states.value("currentPower", 0.0)
                              : 0.0);
        EXPECT_EQ(h.tier->_estimated_heatpump_power(), 5000 - metered) << c.name;
        EXPECT_EQ(h.tier->_calculate_cls_consumption(), 1000 + c.cls_consumption) << c.name;
    }
}

TEST_F(LimitTierTest, TwoUnmeteredSgReadyHeatPumpsEachCountTheEstimate) {
    home.sg_heat_pump("hp-1", "Low", true);
    home.sg_heat_pump("hp-2", "High", true);
    auto &tier = home.build();
    home.grid_meter(3000);
    EXPECT_EQ(tier._calculate_cls_consumption(), 6000.0);
    EXPECT_TRUE(logged("Device hp-1 current power: 3000.0"));
    EXPECT_TRUE(logged("Total CLS consumption calculated: 6000.0"));
}

TEST_F(LimitTierTest, MissingStatesLeaveTheDeviceOutOfTheSum) {
    home.battery("bat", 0, true);
    home.charge_point("cp", std::nullopt, true);                                      // no currentPower state
    home.heat_pump("hp-sg", {"smartgridheatpump"}, {{"currentPower", 10.0}}, true);   // SG-Ready without its level
    home.heat_pump("hp-metered", {"smartmeterconsumer"}, {{"assigned", true}}, true); // meter without power
    home.charge_point("cp-last", 500, true);
    auto &tier = home.build();
    home.grid_meter(2000);

    logs.clear();
    // hp-sg has no level: it counts its reading (10 W); the charge points count theirs when they have one.
    EXPECT_EQ(tier._calculate_cls_consumption(), 0 + 10 + 500);
    EXPECT_TRUE(logged("#75 Device cp has no currentPower state."));
    EXPECT_TRUE(logged("#75 Device hp-metered has no currentPower state."));

    // The metered sum meets a meter without power: it leaves the heat pump out with a warning (500 W of the
    // charge point is all that is metered).
    logs.clear();
    EXPECT_EQ(tier._estimated_heatpump_power(), 2000 - 500);
    EXPECT_TRUE(logged("Device hp-metered has no currentPower state. Left out of the metered power."));
    EXPECT_TRUE(logged("Device cp has no currentPower state. Left out of the metered power."));
    auto warnings = std::count_if(logs.records.begin(), logs.records.end(),
                                  [](const LogRecord &r) { return r.level == Level::WARNING; });
    EXPECT_EQ(warnings, 2);
}

TEST_F(LimitTierTest, UnknownSgReadyTextSkipsTheHeatPump) {
    home.sg_heat_pump("hp", "Turbo", true);
    home.heating_rod("rod", 800, true);
    auto &tier = home.build();
    EXPECT_EQ(tier._calculate_cls_consumption(), 800.0);
    EXPECT_TRUE(logged("HeatPump hp has an unknown sgReadyMode 'Turbo'. Left out of the CLS consumption."));
}

// ---------------------------------------------------------------------------------------------------------------
// LPC: set-point and the control step

TEST_F(LimitTierTest, LpcSetpoint) {
    struct Case {
        const char *name;
        Opt battery_power; // none: no battery
        bool battery_cls;
        double pv_power;
        double setpoint;
    };
    const Case cases[] = {
        {"nothing but the limit", {}, false, 0, 4158},
        {"a discharging battery that is not CLS", -1000, false, 0, 5158},
        {"the same battery charging", 1000, false, 0, 4158},
        {"a discharging CLS battery", -1000, true, 0, 4158},
        {"PV production", {}, false, -3000, 7158},
    };
    for (const auto &c : cases) {
        Household h;
        if (c.battery_power)
            h.battery("bat", *c.battery_power, c.battery_cls);
        h.pv("pv", c.pv_power, {"solarinverter"}, std::nullopt, std::nullopt);
        auto &tier = h.build();
        tier.lpc.current_lpc = 4200;
        EXPECT_NEAR(tier.lpc.setpoint_w(), c.setpoint, 1e-9) << c.name;
    }
}

// Production the feed-in limit has cut already is no room under the consumption limit, though the inverter still
// produces it while the hub carries the cut out; nor is production a cut on its way takes off for a while.
TEST_F(LimitTierTest, ProductionTheFeedInLimitHasCutIsNoRoomWhileTheInverterSheds) {
    home.pv("pv", -4000, {"limitableproducer"}, 6000.0, Json{{"controllableLocalSystem", true}, {"kwPeak", 6}});
    auto &tier = home.build();
    tier.lpc.current_lpc = 4200; // 4158 W with the safety margin
    home.lpp(true, 3000);
    home.grid_meter(-3970);
    EXPECT_NEAR(tier.lpc.setpoint_w(), 8158, 1e-6);
    tier.update_lpp_limits();
    ASSERT_NEAR(*limits(tier, home.pvs[0]).lpp_power_limit_w, 3000, 1e-6);
    EXPECT_NEAR(tier.lpp.still_to_shed_w(), 1000, 1e-6);
    EXPECT_NEAR(tier.lpc.setpoint_w(), 7158, 1e-6);
    // A cut to 2,200 W on its way with a raise to 3,500 W after it: the production dips to 2,200 W before it rises.
    auto &pv = *home.pvs[0];
    pv.leave_production_limit_at(2200);
    clock->advance(0.5);
    pv.leave_production_limit_at(3500);
    home.refresh();
    EXPECT_NEAR(tier.lpp.still_to_shed_w(), 1000, 1e-6);
    EXPECT_NEAR(tier.lpp.still_to_dip_w(), 1800, 1e-6);
    EXPECT_NEAR(tier.lpc.setpoint_w(), 6358, 1e-6);
    // The cut lands: the raise after it goes no further than the limit set.
    home.update("pv", {{"currentPower", -2200.0}, {"powerLimitProducer", ranged(2200.0, 0.0, 6000.0)}});
    EXPECT_NEAR(tier.lpp.still_to_dip_w(), 0, 1e-6);
    EXPECT_NEAR(tier.lpc.setpoint_w(), 6358, 1e-6);
    // Without a feed-in limit in force nothing is cut.
    home.lpp(false, 3000);
    EXPECT_NEAR(tier.lpc.setpoint_w(), 4158 + 2200, 1e-6);
}

TEST_F(LimitTierTest, TheProductionPartOfTheSetpointIsHeldToWhatTheGridMeterConfirms) {
    auto &tier = home.build();
    tier.lpc.current_lpc = 4200; // 4158 W with the safety margin
    const struct {
        const char *what;
        double setpoint_w, loads_w, grid_w, confirmed_w;
    } rows[] = {
        {"no production counted", 4158, 4640, 5090, 4158},
        {"PV covering part of the devices", 9158, 8000, 3450, 8708}, // 4550 W of their 8000 W not from the grid
        {"less counted than the meter shows", 7158, 8000, 3450, 7158},
        {"PV read at night", 16158, 4640, 5090, 4158}, // the meter shows the devices drawing all from the grid
        {"the house feeding in", 9158, 0, -4550, 8708},
        {"the PV charging a battery, every device off", 9158, 3000, 450, 6708},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        home.grid_meter(row.grid_w);
        EXPECT_NEAR(tier.lpc.grid_confirmed_setpoint_w(row.setpoint_w, row.loads_w), row.confirmed_w, 1e-9);
    }
}

TEST_F(LimitTierTest, InactiveLpcClearsEveryLimitAndTheValueInForceFollowsOnlyActiveCycles) {
    home.battery("bat", 3000, true);
    home.heating_rod("rod", 3000, true);
    auto &tier = home.build();
    auto bat = home.dev<Battery>("bat");

    home.lpc(false, 4200);
    limits(tier, bat).lpc_power_limit_w = 10;
    tier.update_lpc_limits();
    EXPECT_EQ(limits(tier, bat).lpc_power_limit_w, std::nullopt);
    EXPECT_EQ(tier.lpc.current_lpc, 22000) << "a value read while the limit is off is not in force";
    EXPECT_TRUE(logged("LPC is unrestricted, no limits applied."));

    // Active: the value is in force, and the set-point is made from it.
    home.lpc(true, 4200);
    logs.clear();
    tier.update_lpc_limits();
    EXPECT_TRUE(logged("LPC_Status is True, lpc_limit: 4200.0"));
    EXPECT_EQ(tier.lpc.current_lpc, 4200);
    EXPECT_TRUE(logged("Calculated PID setpoint: 4158.0"));

    // Inactive with another value: the one in force stays until the limit is active again.
    home.lpc(false, 6000);
    clock->advance(0.5);
    tier.update_lpc_limits();
    EXPECT_EQ(tier.lpc.current_lpc, 4200);
    home.lpc(true, 6000);
    clock->advance(0.5);
    tier.update_lpc_limits();
    EXPECT_EQ(tier.lpc.current_lpc, 6000);
}

TEST_F(LimitTierTest, AStepTakesWhatTheDevicesMayDrawBeyondTheSetPointLowestPriorityFirst) {
    // No device limited yet when the limit arrives: a rod on its own thermostat drawing 3000 W, an SG-Ready heat pump
    // at the hub's "Standard" (level 3, its configured 1500 W), a car charging at 16 A on 3 phases.
    home.heating_rod("rod", 3000, true);
    home.sg_heat_pump("hp", "Standard", true);
    home.charge_point("cp", 11040, true);
    auto &tier = home.build();
    home.lpc(false);
    tier.update_lpc_limits();
    home.lpc(true, 22000);
    clock->advance(0.5);
    tier.update_lpc_limits();
    // All of it fits under 21780 W: no device is limited.
    for (const char *id : {"rod", "hp", "cp"})
        EXPECT_EQ(tier.limits_of(id), DeviceLimits{}) << id;

    // Under 4158 W: what the limits allow beyond what the devices may draw goes first (the heat pump to Standard),
    // then, from the lowest priority up, what they draw: the rod to nothing, the heat pump to Off, the charge point to
    // what is left. One step, whatever the controller's output.
    home.lpc(true, 4200);
    clock->advance(0.5);
    logs.clear();
    tier.update_lpc_limits();
    EXPECT_EQ(limits(tier, home.dev<HeatingRod>("rod")).lpc_power_limit_w, 0.0);
    EXPECT_EQ(limits(tier, home.dev<HeatPump>("hp")).lpc_sg_ready_limit, 1);
    ASSERT_TRUE(limits(tier, home.dev<ChargePoint>("cp")).lpc_power_limit_w);
    EXPECT_NEAR(*limits(tier, home.dev<ChargePoint>("cp")).lpc_power_limit_w, 4158.0, 1e-6);
    EXPECT_EQ(tier.limits_of("cp").reason, "LPC 4200.0 W, limit reached");
    EXPECT_EQ(tier_lines().size() > 0 && logged("Enforce LPC limits towards max limit"), true);
    // The step is the excess of the count: 3000 W (the rod) + 3000 W (the heat pump without a limit) + 11040 W (the
    // car) - 4158 W.
    EXPECT_TRUE(logged("Limit reached, enforcing limits with controll_power -12882.0."));
}

TEST_F(LimitTierTest, ADeviceThatDoesNotShowItsLoweredLimitInTimeIsLoweredFurtherBeforeTheDevicesAboveIt) {
    // A heat pump limited by its power at 2500 W, the car charging at 6 A: 6640 W may be drawn under 4158 W.
    home.limited_heat_pump("hp", 2500, 2500, true);
    home.charge_point("cp", 4140, true, 3, 6, 16, 6);
    auto &tier = home.build();
    auto hp = home.dev<HeatPump>("hp");
    auto cp = home.dev<ChargePoint>("cp");
    tier.update_lpc_limits();
    EXPECT_NEAR(*limits(tier, hp).lpc_power_limit_w, 18.0, 1e-6) << "the heat pump gives way to the car";
    EXPECT_NEAR(*limits(tier, cp).lpc_power_limit_w, 4140.0, 1e-6);

    // The heat pump has not shown its new limit yet: it will draw no more than it once it does, so nothing else is
    // lowered meanwhile.
    clock->advance(0.5);
    tier.update_lpc_limits();
    EXPECT_NEAR(*limits(tier, cp).lpc_power_limit_w, 4140.0, 1e-6);

    // Not shown by the time the write is due again (the hub took it, but the heat pump does not follow): it may still
    // draw 2500 W, and it is lowered further, to its least, before the car above it is touched.
    clock->advance(controllers::CommandedValue<int>::RETRY_INTERVAL_S);
    tier.update_lpc_limits();
    EXPECT_EQ(limits(tier, hp).lpc_power_limit_w, 0.0);
    EXPECT_NEAR(*limits(tier, cp).lpc_power_limit_w, 4140.0, 1e-6);

    // Not even that shown in good time: at its least it gives nothing more, and the car gives way, below its minimum:
    // off.
    clock->advance(controllers::CommandedValue<int>::RETRY_INTERVAL_S);
    tier.update_lpc_limits();
    EXPECT_EQ(limits(tier, cp).lpc_power_limit_w, 0.0);
    EXPECT_EQ(limits(tier, hp).lpc_power_limit_w, 0.0);
}

TEST_F(LimitTierTest, ACarToBeStartedTakesItsRoomFromBelowAndIsRaisedOnceTheyShowIt) {
    // A heat pump limited by its power draws 2500 W; the car is plugged in, the charge point switched off.
    home.limited_heat_pump("hp", 2500, 2500, true);
    home.charge_point("cp", 0, true, 3, 6, 16, std::nullopt);
    auto &tier = home.build();
    auto hp = home.dev<HeatPump>("hp");
    auto cp = home.dev<ChargePoint>("cp");
    // 1658 W of the set-point of 4158 W are free, the car needs 4140 W: the heat pump gives up the 2482 W more, and
    // the car waits for the room until the heat pump shows it.
    tier.update_lpc_limits();
    EXPECT_NEAR(*limits(tier, hp).lpc_power_limit_w, 18.0, 1e-6);
    EXPECT_EQ(tier.limits_of("hp").reason, "LPC 4200.0 W, room for cp");
    EXPECT_EQ(limits(tier, cp).lpc_power_limit_w, 0.0);
    EXPECT_EQ(count_line("Room of 2482.0 W taken from devices of lower priority for cp."), 1);

    // Not shown yet: nothing is taken twice, and the room that is free is kept for the car.
    clock->advance(0.5);
    tier.update_lpc_limits();
    EXPECT_EQ(limits(tier, cp).lpc_power_limit_w, 0.0);
    EXPECT_NEAR(*limits(tier, hp).lpc_power_limit_w, 18.0, 1e-6);
    EXPECT_EQ(count_line("Room of 2482.0 W taken from devices of lower priority for cp."), 1);

    // Shown: the car is switched on at its minimum.
    home.update("hp", {{"currentPower", 18.0}, {"powerLimitConsumer", ranged(18.0, 0, 3000.0)}});
    clock->advance(0.5);
    tier.update_lpc_limits();
    ASSERT_TRUE(limits(tier, cp).lpc_power_limit_w);
    EXPECT_NEAR(*limits(tier, cp).lpc_power_limit_w, 4140.0, 1e-6);

    // Nothing plugged in: no room is taken for the charge point, the heat pump keeps what it draws and is raised.
    Household idle;
    idle.limited_heat_pump("hp", 2500, 2500, true);
    idle.charge_point("cp", 0, true, 3, 6, 16, std::nullopt, /*plugged_in=*/false);
    auto &other = idle.build();
    for (int i = 0; i < 5; ++i) {
        other.update_lpc_limits();
        clock->advance(0.5);
    }
    EXPECT_GT(limits(other, idle.dev<HeatPump>("hp")).lpc_power_limit_w.value_or(3000.0), 2500.0)
        << "raised, or lifted at its most";
    EXPECT_EQ(limits(other, idle.dev<ChargePoint>("cp")).lpc_power_limit_w, 0.0);
    EXPECT_EQ(logs.count(Level::INFO, "Room of"), 1) << "only the one taken for the plugged-in car above";
}

TEST_F(LimitTierTest, ACarWhoseStartTheRoomCoversButForTheCountsToleranceIsStarted) {
    // The rod's limit holds 1000 W it does not draw; the room left beside it is 0.3 W short of the car's 4140 W: less
    // than the count's tolerance of an excess, and less than a lowering takes. The car waits to be started.
    home.heating_rod("rod", 0, true);
    home.charge_point("cp", 0, true, 3, 6, 16, std::nullopt);
    auto &tier = home.build();
    home.lpc(false);
    tier.update_lpc_limits();
    home.lpc(true, (4140 + 1000 - 0.3) / SAFETY_MARGIN);
    limits(tier, home.dev<HeatingRod>("rod")).lpc_power_limit_w = 1000;
    limits(tier, home.dev<ChargePoint>("cp")).lpc_power_limit_w = 0;
    for (int i = 0; i < 3; ++i) {
        clock->advance(0.5);
        tier.update_lpc_limits();
    }
    EXPECT_NEAR(limits(tier, home.dev<ChargePoint>("cp")).lpc_power_limit_w.value_or(-1), 4140.0, 1e-6);
}

// A car the limit stopped is not switched on again before its wait is over, also while it still shows on (a hub may
// take seconds to carry the switch-off out) and the room comes back meanwhile: its relay would go off and on.
TEST_F(LimitTierTest, ACarTheLimitStoppedWaitsAlsoWhileItStillShowsOn) {
    home.charge_point("cp", 4140, true, 3, 6, 16, 6);
    auto &tier = home.build();
    auto cp = home.dev<ChargePoint>("cp");
    home.lpc(true, 4100 / SAFETY_MARGIN);
    tier.update_lpc_limits();
    ASSERT_EQ(limits(tier, cp).lpc_power_limit_w, 0.0) << "below the car's minimum: stopped";
    home.lpc(true, 6000);
    for (double waited_s = 0.5; waited_s < CP_START_AFTER_LIMIT_STOP_S; waited_s += 0.5) {
        clock->advance(0.5);
        tier.update_lpc_limits();
        ASSERT_EQ(limits(tier, cp).lpc_power_limit_w, 0.0) << waited_s << " s after the stop";
    }
    clock->advance(0.5);
    tier.update_lpc_limits();
    EXPECT_GE(limits(tier, cp).lpc_power_limit_w.value_or(-1), 4140.0) << "its wait over";
}

TEST_F(LimitTierTest, ASwitchedOnCarIsRaisedOnlyIntoRoomOfWhatEveryDeviceMayDraw) {
    // The heat pump held at 18 W; the car switched on at 6 A but drawing nothing (charged to its own limit).
    home.limited_heat_pump("hp", 18, 18, true);
    home.charge_point("cp", 0, true, 3, 6, 16, 6);
    auto &tier = home.build();
    auto hp = home.dev<HeatPump>("hp");
    auto cp = home.dev<ChargePoint>("cp");
    // The set-point is measured as good as free, but the car's 6 A may be drawn at any moment: neither is the car
    // raised nor the heat pump.
    for (int i = 0; i < 10; ++i) {
        tier.update_lpc_limits();
        clock->advance(0.5);
    }
    EXPECT_NEAR(*limits(tier, cp).lpc_power_limit_w, 4140.0, 1e-6);
    EXPECT_NEAR(*limits(tier, hp).lpc_power_limit_w, 18.0, 1e-6);

    // A higher limit leaves 1782 W: the car is raised into it in whole amperes, never beyond; the 402 W its steps
    // leave go to the heat pump below it.
    home.lpc(true, 6000);
    double last = 4140.0;
    for (int i = 0; i < 30; ++i) {
        tier.update_lpc_limits();
        clock->advance(0.5);
        const double now = *limits(tier, cp).lpc_power_limit_w;
        EXPECT_GE(now, last - 1e-6) << "step " << i;
        last = now;
    }
    EXPECT_NEAR(last, 4140.0 + 2 * 690.0, 1e-6);
    EXPECT_NEAR(*limits(tier, hp).lpc_power_limit_w, 18.0 + 402.0, 1e-6) << "the car comes first";
}

TEST_F(LimitTierTest, AnSgReadyHeatPumpCountsThePowerOfItsLevels) {
    // Levels 1 (the hub's "Off") to 4 ("High"); configured means 500 W at 2 ("Low") and 1500 W at 3 ("Standard"), rated
    // 3000 W at 4.
    struct Row {
        const char *what;
        const char *shown; // the hub's level text
        std::optional<int> before;
        double lpc_w;
        std::optional<int> after;
        // Metered, and seen at "Low" drawing this much in the cycle before.
        std::optional<double> drew_at_low_w = std::nullopt;
    };
    const Row rows[] = {
        {"High (3000 W) 30 W too much: to the highest level that fits, 3 (1500 W)", "High", std::nullopt, 3000, 3},
        {"High far too much: to Off at once", "High", std::nullopt, 400, 1},
        {"level 3 with Low seen at 2000 W, 2500 W left: kept at 3, where it may draw no more than 2000 W (not sent to "
         "Low)",
         "Standard", std::nullopt, 2500 / SAFETY_MARGIN, 3, 2000.0},
        {"the same with 1800 W left: Off (under level 3 it may go to Low, 2000 W)", "Standard", std::nullopt,
         1800 / SAFETY_MARGIN, 1, 2000.0},
        {"Low with room for the rated power: lifted", "Low", 2, 4200, std::nullopt},
        {"Low without room for the rated power: kept", "Low", 2, 2000, 2},
        {"Off with room for Low: raised one level", "Off", 1, 22000, 2},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Household h;
        if (row.drew_at_low_w)
            h.heat_pump("hp", {"heatpump", "smartgridheatpump", "smartmeterconsumer"},
                        {{"sgReadyMode", "Low"}, {"currentPower", *row.drew_at_low_w}}, true);
        else
            h.sg_heat_pump("hp", row.shown, true);
        auto &tier = h.build();
        h.lpc(false);
        tier.update_lpc_limits();
        if (row.drew_at_low_w)
            h.update("hp", {{"sgReadyMode", row.shown}, {"currentPower", 1000.0}});
        h.lpc(true, row.lpc_w);
        limits(tier, h.dev<HeatPump>("hp")).lpc_sg_ready_limit = row.before;
        clock->advance(0.5);
        tier.update_lpc_limits();
        EXPECT_EQ(limits(tier, h.dev<HeatPump>("hp")).lpc_sg_ready_limit, row.after);
    }
}

TEST_F(LimitTierTest, TheFirstStepUnderAnActiveLpcStartsEveryClsDeviceFromWhatItMayDrawNow) {
    home.battery("bat", -800, true, 5000.0);          // discharging: nothing to charge with
    home.battery("bat_charging", 1200, true, 5000.0); // charging
    home.heating_rod("rod", 2800, true);              // heating on its own thermostat
    home.sg_heat_pump("hp", "Standard", true);        // SG-Ready level 3
    home.sg_heat_pump("hp_unknown", "Boost", true);   // a level text the tier cannot read: Off
    home.charge_point("cp", 0, true);                 // switched on at 16 A, the car not drawing: it may
    home.heat_pump("hp_plain", {"heatpump", "smartmeterconsumer"}, {{"currentPower", 9000.0}}, true); // above 3 kW
    home.heat_pump("hp_free", {"heatpump", "smartmeterconsumer"}, {{"currentPower", 900.0}}, false);  // not CLS
    // The pass's first value cannot be read: the start's limits are all the step sets, and they hold.
    home.set_states("gridop", {{"isLpcActive", true}, {"lpcValue", 99999.0}});
    auto &tier = home.build();
    home.grid->import_bound_w = 55800.0;
    home.grid->recheck_plausible();
    tier.update_lpc_limits();
    const Opt none;
    struct Row {
        const char *id;
        Opt power_w;
        std::optional<int> level;
    };
    const Row rows[] = {{"bat", 0.0, {}},         {"bat_charging", 1200.0, {}}, {"rod", 2800.0, {}},
                        {"hp", none, 3},          {"hp_unknown", none, 1},      {"cp", 11040.0, {}},
                        {"hp_plain", 3000.0, {}}, {"hp_free", none, {}}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.id);
        const auto &l = tier.limits_of(row.id);
        EXPECT_EQ(l.lpc_power_limit_w, row.power_w);
        EXPECT_EQ(l.lpc_sg_ready_limit, row.level);
    }
    EXPECT_EQ(tier.limits_of("rod").reason, "LPC unreadable, held");

    // Read: the heat pump at Standard starts there, and the first step keeps it (no room for its rated power).
    Household read;
    read.sg_heat_pump("hp", "Standard", true);
    auto &other = read.build();
    other.update_lpc_limits();
    EXPECT_EQ(other.limits_of("hp").lpc_sg_ready_limit, 3);
    EXPECT_EQ(other.limits_of("hp").reason, "LPC 4200.0 W, start");
}

TEST_F(LimitTierTest, ALimitThatCannotBeReadAsThePassStartsHoldsEveryDeviceAtWhatItMayDraw) {
    // A heat pump that takes no limit may draw its rated power; the charge point is switched off.
    home.heat_pump("hp", {"heatpump", "smartmeterconsumer"}, {{"currentPower", 1500.0}}, true);
    home.charge_point("cp", 0, true, 3, 6, 16, std::nullopt);
    // The first reading, before the household's bound is known.
    home.set_states("gridop", {{"isLpcActive", true}, {"lpcValue", 99999.0}});
    auto &tier = home.build();
    // The bound comes with the next cycle: the first reading is checked against it too.
    home.grid->import_bound_w = 55800.0;
    home.grid->recheck_plausible();
    ASSERT_TRUE(home.grid->unreadable());
    EXPECT_EQ(home.grid->states()->lpcValue.value, 0.0);
    EXPECT_EQ(logs.count(Level::WARNING, "lpcValue"), 1);
    for (int i = 0; i < 3; ++i) {
        home.refresh(); // the same answer, read afresh: still beyond the bound
        tier.update_lpc_limits();
        clock->advance(0.5);
        EXPECT_TRUE(home.grid->unreadable());
        EXPECT_EQ(limits(tier, home.dev<HeatPump>("hp")).lpc_power_limit_w, 3000.0) << "step " << i;
        EXPECT_EQ(limits(tier, home.dev<ChargePoint>("cp")).lpc_power_limit_w, 0.0) << "step " << i;
    }
    EXPECT_EQ(logs.count(Level::WARNING, "lpcValue"), 1) << "one warning";
    // Read again: the limit is used from the held limits on; the car's room is taken from the heat pump.
    home.lpc(true, 4200.0);
    ASSERT_FALSE(home.grid->unreadable());
    tier.update_lpc_limits();
    EXPECT_EQ(tier.lpc.current_lpc, 4200.0);
    EXPECT_NEAR(*limits(tier, home.dev<HeatPump>("hp")).lpc_power_limit_w, 18.0, 1e-6);
}

TEST_F(LimitTierTest, AChargePointIsCountedOnThePhasesItOffersAndNeverLiftedWhileALimitIsInForce) {
    home.charge_point("cp", 0, true, /*phases=*/0); // switched on at 16 A, reporting no phases while idle
    auto &tier = home.build();
    auto cp = home.dev<ChargePoint>("cp");
    EXPECT_EQ(cp->charging_phases(), 3);
    tier.update_lpc_limits();
    EXPECT_TRUE(logged("Limit reached, enforcing limits with controll_power -6882.0.")) << "11040 W - 4158 W";

    // Charging at its most under a limit far above it: its limit stays at its most, never none (the car may be
    // switched to more phases).
    Household full;
    full.charge_point("cp", 11040, true);
    auto &other = full.build();
    full.lpc(true, 22000);
    for (int i = 0; i < 5; ++i) {
        other.update_lpc_limits();
        clock->advance(0.5);
    }
    EXPECT_EQ(limits(other, full.dev<ChargePoint>("cp")).lpc_power_limit_w, 11040.0);
}

TEST_F(LimitTierTest, ACarIsStartedAtItsMinimumOrNotAtAll) {
    struct Case {
        const char *name;
        std::optional<long long> car_min; // none: no car assigned
        double lpc_w;
        double limit_w;
    };
    const Case cases[] = {
        {"car needs 6 A", 6, 22000, 4140},
        {"car needs 10 A", 10, 22000, 6900},
        {"no car: the charge point's minimum", std::nullopt, 22000, 4140},
        {"less room than the car's minimum: not started", 6, 4000, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Household h;
        h.charge_point("cp", 0, true, 3, 6, 16, std::nullopt);
        if (c.car_min)
            h.car("car", *c.car_min);
        auto &tier = h.build();
        auto cp = h.dev<ChargePoint>("cp");
        if (c.car_min)
            cp->assigned_car = h.dev<Car>("car");
        h.lpc(true, c.lpc_w);
        for (int i = 0; i < 3; ++i) {
            tier.update_lpc_limits();
            clock->advance(0.5);
        }
        EXPECT_NEAR(limits(tier, cp).lpc_power_limit_w.value_or(-1), c.limit_w, 1e-6);
    }
}

TEST_F(LimitTierTest, EachDevicesLimitsCarryTheReasonTheyWereSetUntilTheyAreGone) {
    home.battery("bat", 3000, true, 5000.0);
    home.heating_rod("rod", 2800, true);
    home.sg_heat_pump("hp", "Standard", true);
    home.charge_point("cp", 11040, true);
    auto &tier = home.build();
    const LimitTier &read_only = tier;
    EXPECT_EQ(read_only.limits_of("bat"), DeviceLimits{}) << "never limited: no limits";
    EXPECT_EQ(read_only.limits_of("unknown"), DeviceLimits{});

    home.lpc(false);
    tier.update_lpc_limits();
    home.lpc(true, 4200);
    clock->advance(0.5);
    tier.update_lpc_limits();
    const std::string reached = "LPC 4200.0 W, limit reached";
    EXPECT_EQ(read_only.limits_of("bat"), (DeviceLimits{0.0, std::nullopt, std::nullopt, reached}));
    EXPECT_EQ(read_only.limits_of("rod"), (DeviceLimits{0.0, std::nullopt, std::nullopt, reached}));
    EXPECT_EQ(read_only.limits_of("hp"), (DeviceLimits{std::nullopt, 1, std::nullopt, reached}));
    EXPECT_EQ(read_only.limits_of("cp").reason, reached);

    // Relaxing rewrites the reason of what it changes; a limit relaxed away takes its reason with it. The devices
    // follow their limits here: the rod heats at its set-point, the heat pump at Off.
    home.update(
        "rod",
        {{"activateControlConsumer", true}, {"powerSetpointConsumer", ranged(0, 0, 3000)}, {"currentPower", 0.0}});
    home.update("bat", {{"currentPower", 0.0}});
    home.update("hp", {{"sgReadyMode", "Off"}});
    home.update("cp", {{"maxChargingCurrent", ranged(6, 6, 16)}, {"currentPower", 4140}});
    home.lpc(true, 30000);
    for (int i = 0; i < 200 && read_only.limits_of("bat").limited(); ++i) {
        clock->advance(0.5);
        tier.update_lpc_limits();
    }
    EXPECT_EQ(read_only.limits_of("bat"), DeviceLimits{});
    EXPECT_EQ(read_only.limits_of("rod"), DeviceLimits{});
    EXPECT_EQ(read_only.limits_of("cp").reason, "LPC 30000.0 W, limit not reached");

    // Cleared when the grid operator lifts the limit.
    home.lpc(false);
    tier.update_lpc_limits();
    for (const char *id : {"bat", "rod", "hp", "cp"})
        EXPECT_EQ(read_only.limits_of(id), DeviceLimits{}) << id;
}

TEST_F(LimitTierTest, AProductionLimitCarriesTheLppLimitAsItsReason) {
    home.pv("hybrid", -4000, {"limitgridexport"}, std::nullopt, Json{{"controllableLocalSystem", true}});
    auto &tier = home.build();
    home.lpp(true, 5000);
    tier.update_lpp_limits();
    EXPECT_EQ(limits(tier, home.pvs[0]), (DeviceLimits{std::nullopt, std::nullopt, 4950.0, "LPP 4950.0 W"}));
    home.lpp(false, 5000);
    tier.update_lpp_limits();
    EXPECT_EQ(limits(tier, home.pvs[0]), DeviceLimits{});
}

TEST_F(LimitTierTest, WalksSkipDevicesWithMissingStatesAndNonClsIds) {
    home.battery("bat", 2000, true, std::nullopt);            // no powerLimitConsumer
    home.heating_rod("rod", 2000, false);                     // not CLS
    home.charge_point("cp", std::nullopt, true, 3, 6, 16, 6); // no currentPower, switched on at 6 A
    auto &tier = home.build();
    auto bat = home.dev<Battery>("bat");
    auto rod = home.dev<HeatingRod>("rod");
    auto cp = home.dev<ChargePoint>("cp");
    // A step without the limit first: the one that meets it is no pass's start.
    home.lpc(false);
    tier.update_lpc_limits();
    limits(tier, rod).lpc_power_limit_w = 1000;
    limits(tier, cp).lpc_power_limit_w = 4140;

    // 6140 W may be drawn under 990 W: neither device with a missing state can be lowered.
    home.lpc(true, 1000);
    tier.update_lpc_limits();
    EXPECT_TRUE(logged("#71 Battery bat has no powerLimitConsumer state."));
    EXPECT_TRUE(logged("#72 Device cp has no currentPower state."));
    EXPECT_EQ(limits(tier, bat).lpc_power_limit_w, std::nullopt);
    EXPECT_EQ(limits(tier, rod).lpc_power_limit_w, std::nullopt); // cleared: not CLS
    EXPECT_EQ(limits(tier, cp).lpc_power_limit_w, 4140);

    // Room to spare: neither can be raised.
    home.lpc(true, 30000);
    clock->advance(0.5);
    tier.update_lpc_limits();
    EXPECT_TRUE(logged("#64 Device cp has no currentPower state. So LPC limit can't be lowered"));
    EXPECT_TRUE(logged("#65 Battery bat has no powerLimitConsumer state. can't relax limit"));
    EXPECT_EQ(limits(tier, cp).lpc_power_limit_w, 4140);
}

TEST_F(LimitTierTest, PlainHeatPumpLimitFollowsItsConfiguredMaximum) {
    home.heat_pump("hp", {"heatpump", "smartmeterconsumer"}, {{"currentPower", 3500.0}}, true, 4.0);
    home.heat_pump("hp-no-power", {"heatpump"}, Json::object(), true, 4.0);
    auto &tier = home.build();
    auto hp = home.dev<HeatPump>("hp");
    // Each may draw its 4000 W: a set-point of 7000 W takes 1000 W off the first of them.
    home.lpc(true, 7000 / SAFETY_MARGIN);
    tier.update_lpc_limits();
    EXPECT_NEAR(limits(tier, hp).lpc_power_limit_w.value_or(-1), 3000, 1e-6); // 4000 - 1000
    // 4500 W more: the first to nothing, and the other cannot be lowered.
    home.lpc(true, 2500 / SAFETY_MARGIN);
    clock->advance(0.5);
    tier.update_lpc_limits();
    EXPECT_EQ(limits(tier, hp).lpc_power_limit_w, 0);
    EXPECT_TRUE(logged("#74 HeatPump hp-no-power has no currentPower state."));
    // Relaxed in the steps to come: up to its configured maximum, never beyond, then lifted.
    home.lpc(true, 90000);
    for (int i = 0; i < 10 && limits(tier, hp).lpc_power_limit_w; ++i) {
        clock->advance(0.5);
        tier.update_lpc_limits();
        EXPECT_LE(limits(tier, hp).lpc_power_limit_w.value_or(4000), 4000) << "step " << i;
    }
    EXPECT_EQ(limits(tier, hp).lpc_power_limit_w, std::nullopt);
}

TEST_F(LimitTierTest, UpdateLimitsStopsAtAnLpcErrorBeforeLpp) {
    home.heat_pump("hp", {"heatpump"}, {{"currentPower", 100.0}}, true);
    auto &tier = home.build();
    home.config->heating_configs = {}; // the heat pump lost its configuration
    EXPECT_THROW(tier.update_limits(), KeyError);
    EXPECT_EQ(tier.lpp.pid, nullptr);
    home.lpc(false);
    tier.update_limits();
    EXPECT_NE(tier.lpp.pid, nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// LPP

TEST_F(LimitTierTest, LppLimitAddsThePeakOfUncontrolledInverters) {
    struct Case {
        const char *name;
        Json entry;
        bool counted;
        bool limited; // with LPP active
    };
    const Case cases[] = {
        {"CLS", Json{{"controllableLocalSystem", true}, {"kwPeak", 8.5}}, false, true},
        {"not CLS", Json{{"controllableLocalSystem", false}, {"kwPeak", 8.5}}, true, false},
        {"not CLS without kwPeak", Json{{"controllableLocalSystem", false}}, false, false},
        {"not CLS with kwPeak none", Json{{"controllableLocalSystem", false}, {"kwPeak", nullptr}}, false, false},
        {"CLS none: neither", Json{{"controllableLocalSystem", nullptr}, {"kwPeak", 8.5}}, false, false},
        {"CLS missing: counts as not CLS", Json{{"kwPeak", 8.5}}, true, false},
        {"CLS 1: limited, not counted", Json{{"controllableLocalSystem", 1}, {"kwPeak", 8.5}}, false, true},
        {"CLS 0: neither", Json{{"controllableLocalSystem", 0}, {"kwPeak", 8.5}}, false, false},
        {"CLS text: limited", Json{{"controllableLocalSystem", "yes"}, {"kwPeak", 8.5}}, false, true},
        {"CLS empty text: neither", Json{{"controllableLocalSystem", ""}, {"kwPeak", 8.5}}, false, false},
    };
    for (const auto &c : cases) {
        Household h;
        h.pv("pv", -1000, {"limitgridexport"}, std::nullopt, c.entry);
        auto &tier = h.build();
        h.lpp(true, 10000);
        EXPECT_NEAR(tier.lpp._get_lpp_limit(), 9900 + (c.counted ? 8500 : 0), 1e-9) << c.name;
        tier.update_lpp_limits();
        EXPECT_EQ(limits(tier, h.pvs[0]).lpp_power_limit_w.has_value(), c.limited) << c.name;
    }
}

TEST_F(LimitTierTest, LppControllerIsMadeOnceperLimit) {
    home.pv("cls", -1000, {"limitgridexport"}, std::nullopt, Json{{"controllableLocalSystem", true}});
    home.pv("other", -1000, {"solarinverter"}, std::nullopt, Json{{"controllableLocalSystem", false}, {"kwPeak", 8.5}});
    auto &tier = home.build();
    tier.update_lpp_limits(); // LPP inactive: the controller is still made, every limit none
    ASSERT_NE(tier.lpp.pid, nullptr);
    EXPECT_NEAR(tier.lpp.current_lpp, 18400, 1e-9);
    EXPECT_NEAR(tier.lpp.pid->setpoint, 18400, 1e-9);
    EXPECT_EQ(limits(tier, home.pvs[0]).lpp_power_limit_w, std::nullopt);
    EXPECT_EQ(count_line("LPP is unrestricted or device is no cls, no limits applied."), 2);
    const PID *controller = tier.lpp.pid.get();
    clock->advance(0.5);
    tier.update_lpp_limits();
    EXPECT_EQ(tier.lpp.pid.get(), controller);
    home.lpp(false, 12000);
    clock->advance(0.5);
    tier.update_lpp_limits();
    EXPECT_NE(tier.lpp.pid.get(), controller);
    EXPECT_NEAR(tier.lpp.current_lpp, 0.99 * 12000 + 8500, 1e-9);
}

TEST_F(LimitTierTest, ExportLimitInverterHoldsTheWholeLimit) {
    home.pv("hybrid", -4000, {"limitgridexport", "limitableproducer"}, 6000.0, Json{{"controllableLocalSystem", true}});
    auto &tier = home.build();
    home.lpp(true, 5000);
    for (double grid : {-20000.0, 0.0, -4950.0}) {
        home.grid_meter(grid);
        clock->advance(0.5);
        tier.update_lpp_limits();
        EXPECT_NEAR(*limits(tier, home.pvs[0]).lpp_power_limit_w, 4950, 1e-9);
    }
    home.lpp(false, 5000);
    clock->advance(0.5);
    tier.update_lpp_limits();
    EXPECT_EQ(limits(tier, home.pvs[0]).lpp_power_limit_w, std::nullopt);
}

TEST_F(LimitTierTest, ProductionLimitStepsWithTheHybridDeadBand) {
    // One production-limited CLS inverter at -2500 W (max 6000, kwPeak 6), and a hybrid inverter that is either
    // producing or not. LPP 10000: limit 9900. A positive step is the fresh controller's first output,
    // 0.05 * (9900 - feed-in); a step of 0 or less is the measured excess, the feed-in above 9900 (the controller's own
    // output is smaller), so the feed-in picks the step.
    struct Case {
        const char *name;
        bool hybrid_producing;
        double step;
        Opt before;
        Opt after;
        bool relax_msg, enforce_msg;
    };
    const Case cases[] = {
        {"relax by +40", false, 40, 3000, 3040, true, false},
        {"dead band holds +40 while a hybrid produces", true, 40, 3000, 3000, false, false},
        {"+300 passes the dead band", true, 300, 3000, 3300, true, false},
        {"relax reaching the maximum holds the limit there", false, 1700, 4400, 6000, true, false},
        {"limit well above production: no relax", true, 300, 5000, 5000, false, false},
        {"no limit: from what it produces, then relaxed", false, 40, std::nullopt, 2540, true, false},
        {"enforce from no limit: from what it produces", false, -1500, std::nullopt, 1000, false, true},
        {"a limit above what it produces is lowered from what it produces", false, -1500, 5000, 1000, false, true},
        {"an excess beyond the clamp: 2000 W a step", false, -3000, 3000, 500, false, true},
        {"an inverter still above its limit: the controller's own step", false, -1500, 1000, 925, false, true},
        {"at 0 stays without a message", false, -1500, 0, 0, false, false},
        {"no excess and no limit: held at what it produces", false, 0, std::nullopt, 2500, false, true},
        {"dead band holds -200 while a hybrid produces", true, -200, 3000, 3000, false, false},
    };
    for (const auto &c : cases) {
        Household h;
        h.pv("hybrid", c.hybrid_producing ? -1000 : 0, {"limitgridexport"}, std::nullopt,
             Json{{"controllableLocalSystem", true}});
        h.pv("pv", -2500, {"limitableproducer"}, 6000.0, Json{{"controllableLocalSystem", true}, {"kwPeak", 6}});
        auto &tier = h.build();
        h.lpp(true, 10000);
        h.grid_meter(-(c.step > 0 ? 9900 - c.step / 0.05 : 9900 - c.step));
        auto pv = h.pvs[1];
        limits(tier, pv).lpp_power_limit_w = c.before;
        LogCapture capture;
        tier.update_lpp_limits();
        ASSERT_TRUE(limits(tier, pv).lpp_power_limit_w.has_value() == c.after.has_value()) << c.name;
        if (c.after) {
            EXPECT_NEAR(*limits(tier, pv).lpp_power_limit_w, *c.after, 1e-6) << c.name;
        }
        EXPECT_EQ(capture.contains("LPP Limit not reached, relaxing limits"), c.relax_msg) << c.name;
        EXPECT_EQ(capture.contains("LPP Limit reached, enforcing limits"), c.enforce_msg) << c.name;
        EXPECT_TRUE(capture.contains("LPP_Status is True, lpp_limit: 9900.0")) << c.name;
    }
}

TEST_F(LimitTierTest, AboveTheFeedInLimitTheStepsTakeAtLeastTheMeasuredExcess) {
    // Two production-limited CLS inverters (max 6000 W each) without a limit yet, LPP 3000 W: limit 2970. The excess
    // is taken once, within the clamp, from the first inverter on as far as it produces; the others move by the
    // controller's own output (0.05 * the excess).
    struct Case {
        const char *name;
        double produced_1, produced_2, excess;
        double after_1, after_2;
    };
    const Case cases[] = {
        {"an excess the first inverter gives up", 3000, 2000, 800, 2200, 1960},
        {"another", 3000, 2000, 1500, 1500, 1925},
        {"beyond the clamp: 2000 W of it", 3000, 2000, 2500, 1000, 1875},
        {"what the first cannot give, the next gives", 1200, 2000, 2000, 0, 1200},
    };
    for (const auto &c : cases) {
        Household h;
        h.pv("pv1", -c.produced_1, {"limitableproducer"}, 6000.0,
             Json{{"controllableLocalSystem", true}, {"kwPeak", 6}});
        h.pv("pv2", -c.produced_2, {"limitableproducer"}, 6000.0,
             Json{{"controllableLocalSystem", true}, {"kwPeak", 6}});
        auto &tier = h.build();
        h.lpp(true, 3000);
        h.grid_meter(-(2970 + c.excess));
        tier.update_lpp_limits();
        EXPECT_NEAR(*limits(tier, h.pvs[0]).lpp_power_limit_w, c.after_1, 1e-6) << c.name;
        EXPECT_NEAR(*limits(tier, h.pvs[1]).lpp_power_limit_w, c.after_2, 1e-6) << c.name;
    }
}

TEST_F(LimitTierTest, AFeedInRisingEachCycleAsFastAsItIsTakenOffIsMetWithinTwoCycles) {
    // One production-limited CLS inverter producing 4000 W, LPP 3000 W (2970 W), the house's load going away 100 W a
    // cycle from 1030 W: each cycle's step takes the excess it measures, and from the second on the rise it saw.
    home.pv("pv", -4000, {"limitableproducer"}, 6000.0, Json{{"controllableLocalSystem", true}, {"kwPeak", 6}});
    auto &tier = home.build();
    home.lpp(true, 3000);
    double produced = 4000, load = 1030;
    for (int cycle = 1; cycle <= 8; ++cycle) {
        load -= 100;
        const double feed_in = produced - load;
        if (cycle >= 3) {
            EXPECT_LE(feed_in, 2970 + 1e-6) << "cycle " << cycle;
        }
        home.update("pv", {{"currentPower", -produced}});
        home.grid_meter(-feed_in);
        tier.update_lpp_limits();
        clock->advance(0.5);
        produced = std::min(produced, *limits(tier, home.pvs[0]).lpp_power_limit_w); // the inverter follows
    }
}

TEST_F(LimitTierTest, AnInverterThatHasNotFollowedItsLimitYetIsNotLoweredAgainForTheSameExcess) {
    home.pv("pv", -4000, {"limitableproducer"}, 6000.0, Json{{"controllableLocalSystem", true}, {"kwPeak", 6}});
    auto &tier = home.build();
    home.lpp(true, 3000);
    home.grid_meter(-3970); // 1000 W above
    tier.update_lpp_limits();
    clock->advance(0.5);
    ASSERT_NEAR(*limits(tier, home.pvs[0]).lpp_power_limit_w, 3000, 1e-6);
    // The next cycle reads the inverter and the feed-in as they were: only the controller's own step follows.
    tier.update_lpp_limits();
    EXPECT_NEAR(*limits(tier, home.pvs[0]).lpp_power_limit_w, 2950, 1e-6); // 0.05 * 1000 W
}

// A raise of the production limit the inverter has yet to show (a hub carries writes out seconds after it answered
// them) counts as fed in already: where it would carry the feed-in above the limit as it lands, the step takes it off
// before.
TEST_F(LimitTierTest, ARaiseOfTheProductionLimitOnItsWayCountsAsFedIn) {
    home.pv("pv", -3000, {"limitableproducer"}, 6000.0, Json{{"controllableLocalSystem", true}, {"kwPeak", 6}});
    home.set_states("pv", {{"activateLpp", true}, {"powerLimitProducer", ranged(3000, 0.0, 6000.0)}});
    auto &tier = home.build();
    home.lpp(true, 3000);  // 2970 W
    home.grid_meter(-2900); // within the limit by measurement
    tier.update_lpp_limits();
    ASSERT_TRUE(limits(tier, home.pvs[0]).lpp_power_limit_w.has_value());
    // A raise to 3400 W written, the inverter showing 3000 W still: 330 W above once it lands.
    limits(tier, home.pvs[0]).lpp_power_limit_w = 3400;
    clock->advance(0.5);
    tier.update_lpp_limits();
    EXPECT_LE(*limits(tier, home.pvs[0]).lpp_power_limit_w, 3000 - 330 + 1e-6);
}

TEST_F(LimitTierTest, AProductionLimitComesIntoForceFromWhatTheInverterProducesAndStaysInForce) {
    struct Case {
        const char *name;
        Opt shown; // a production limit the inverter shows switched on as the pass starts
        double feed_in;
        double after;
    };
    const Case cases[] = {
        {"at the limit: from what it produces, not its top", std::nullopt, 2970, 4000},
        {"below a limit the inverter holds already", 3500.0, 2970, 3500},
        {"with room: raised from what it produces", std::nullopt, 2970 - 1000 / 0.05, 5000},
    };
    for (const auto &c : cases) {
        Household h;
        h.pv("pv", -4000, {"limitableproducer"}, 6000.0, Json{{"controllableLocalSystem", true}, {"kwPeak", 6}});
        if (c.shown)
            h.set_states("pv", {{"activateLpp", true}, {"powerLimitProducer", ranged(*c.shown, 0.0, 6000.0)}});
        auto &tier = h.build();
        h.lpp(true, 3000);
        h.grid_meter(-c.feed_in);
        tier.update_lpp_limits();
        EXPECT_NEAR(*limits(tier, h.pvs[0]).lpp_power_limit_w, c.after, 1e-6) << c.name;
    }

    // Room for long: raised up to the inverter's highest production, where it stays while the feed-in limit holds.
    home.pv("pv", -4000, {"limitableproducer"}, 6000.0, Json{{"controllableLocalSystem", true}, {"kwPeak", 6}});
    auto &tier = home.build();
    home.lpp(true, 3000);
    home.grid_meter(3000);
    for (int i = 0; i < 10; ++i) {
        tier.update_lpp_limits();
        clock->advance(0.5);
        ASSERT_TRUE(limits(tier, home.pvs[0]).lpp_power_limit_w.has_value()) << "step " << i;
    }
    EXPECT_EQ(*limits(tier, home.pvs[0]).lpp_power_limit_w, 6000.0);
    home.lpp(false, 3000);
    tier.update_lpp_limits();
    EXPECT_EQ(limits(tier, home.pvs[0]).lpp_power_limit_w, std::nullopt) << "lifted with the feed-in limit";
}

// A pass whose first reading of the feed-in limit is a glitch: one production-limited CLS inverter producing 4000 W
// (max 6000), the feed-in limit in force.
struct GlitchedFeedInLimit : LimitTierTest {
    void SetUp() override {
        home.pv("pv", -4000, {"limitableproducer"}, 6000.0, Json{{"controllableLocalSystem", true}, {"kwPeak", 6}});
        // The first reading, before the household's bound is known.
        home.set_states("gridop", {{"isLppActive", true}, {"lppValue", 99999.0}});
        home.set_states("meter", {{"currentPower", -5000.0}});
        home.build();
        // The bound comes with the next cycle: the first reading is checked against it too.
        home.grid->export_bound_w = 43500.0;
        home.grid->recheck_plausible();
        ASSERT_TRUE(home.grid->unreadable());
        EXPECT_EQ(home.grid->states()->lppValue.value, 0.0);
    }
};

TEST_F(GlitchedFeedInLimit, HoldsTheProductionLimitWhereItIs) {
    auto &tier = *home.tier;
    auto pv = home.pvs[0];
    // No value read in the pass: the production limit starts from what the inverter produces, nothing raises it, and
    // a feed-in beyond what was fed in at first is taken off.
    const struct { double feed_in, limit; } steps[] = {{5000, 4000}, {-2000, 4000}, {6000, 3000}};
    for (const auto &step : steps) {
        home.grid_meter(-step.feed_in); // the glitch read afresh: still beyond the bound
        ASSERT_TRUE(home.grid->unreadable());
        tier.update_lpp_limits();
        clock->advance(0.5);
        EXPECT_NEAR(*limits(tier, pv).lpp_power_limit_w, step.limit, 1e-6) << "feed-in " << step.feed_in;
    }
    EXPECT_EQ(logs.count(Level::WARNING, "lppValue"), 1) << "one warning";

    // Read: the limit is met from where it was held.
    home.lpp(true, 3000);
    ASSERT_FALSE(home.grid->unreadable());
    tier.update_lpp_limits();
    clock->advance(0.5);
    EXPECT_NEAR(tier.lpp.current_lpp, 2970.0, 1e-9);
    EXPECT_NEAR(*limits(tier, pv).lpp_power_limit_w, 1000.0, 1e-6); // 3000 less the clamp of the 3030 W excess

    // A glitch once read: the value read last stays in force; nothing is raised, lowering goes on.
    home.update("pv", {{"currentPower", -1000.0}});
    home.lpp(true, 99999);
    ASSERT_TRUE(home.grid->unreadable());
    home.grid_meter(1000); // room
    tier.update_lpp_limits();
    clock->advance(0.5);
    EXPECT_NEAR(tier.lpp.current_lpp, 2970.0, 1e-9);
    EXPECT_NEAR(*limits(tier, pv).lpp_power_limit_w, 1000.0, 1e-6);
    home.grid_meter(-3470); // 500 W above
    tier.update_lpp_limits();
    EXPECT_NEAR(*limits(tier, pv).lpp_power_limit_w, 500.0, 1e-6);
}

TEST_F(GlitchedFeedInLimit, GoesOnWithTheValueAnEarlierPassReadLast) {
    auto &tier = *home.tier;
    park_lpp_value(3000.0);
    tier.take_over_lpp_value(take_parked_lpp_value());
    EXPECT_EQ(take_parked_lpp_value(), std::nullopt) << "taken once";
    tier.update_lpp_limits();
    EXPECT_NEAR(tier.lpp.current_lpp, 2970.0, 1e-9);
    // From what the inverter produces, less the clamp of the 2030 W excess.
    EXPECT_NEAR(*limits(tier, home.pvs[0]).lpp_power_limit_w, 2000.0, 1e-6);
    EXPECT_EQ(logs.count(Level::WARNING, "lppValue"), 1);
    // A value read takes its place, and goes to the next pass in turn.
    home.lpp(true, 4000);
    clock->advance(0.5);
    tier.update_lpp_limits();
    EXPECT_EQ(tier.lpp_value_w(), 4000.0);
}

TEST_F(LimitTierTest, HighestProductionPower) {
    home.pv("pv", -100, {"limitableproducer"}, 4600.0, std::nullopt);
    home.pv("bare", -100, {"solarinverter"}, std::nullopt, std::nullopt);
    auto &tier = home.build();
    const Json peak_5 = {{"kwPeak", 5}}, peak_3_5 = {{"kwPeak", 3.5}}, no_peak = Json::object();
    EXPECT_EQ(tier.lpp._max_pv_power(*home.pvs[0], PvConfigView(peak_5)), 4600);
    EXPECT_EQ(tier.lpp._max_pv_power(*home.pvs[0], PvConfigView(peak_3_5)), 3500);
    EXPECT_FALSE(logs.has_code(79));
    EXPECT_EQ(tier.lpp._max_pv_power(*home.pvs[0], PvConfigView(no_peak)), 4600);
    EXPECT_TRUE(logged("#79 No kwPeak configured for pvThingID: pv"));
    EXPECT_THROW(tier.lpp._max_pv_power(*home.pvs[1], PvConfigView(peak_5)), PreconditionError);
}

TEST_F(LimitTierTest, BrokenPvEntriesAreReportedAndSkipped) {
    home.pv_entry(Json{{"kwPeak", 3}}); // no thing id
    home.pv_entry(Json{{"pvThingId", "ghost"}, {"controllableLocalSystem", true}});
    home.pv("pv", -2500, {"limitableproducer"}, 6000.0, Json{{"controllableLocalSystem", true}, {"kwPeak", 6}});
    auto &tier = home.build();
    home.lpp(true, 10000);
    home.grid_meter(-9900); // feed-in at the limit: control 0, the limit at what the inverter produces
    tier.update_lpp_limits();
    EXPECT_TRUE(logged("#0 No pvThingID in pv config: {'kwPeak': 3}"));
    EXPECT_TRUE(logged("#1 No pvThingID in pv config: {'kwPeak': 3}"));
    EXPECT_TRUE(logged("#2 No device found for pvThingID: ghost"));
    EXPECT_TRUE(logged("#18 No pvThingID in pv config: {'kwPeak': 3}"));
    EXPECT_TRUE(logged("#19 No device found for pvThingID: ghost"));
    EXPECT_NEAR(*limits(tier, home.pvs[0]).lpp_power_limit_w, 2500, 1e-6);
}

TEST_F(LimitTierTest, NoControllerOutputStopsTheLppStepAtTheFirstActiveInverter) {
    home.pv("off", -100, {"limitableproducer"}, 6000.0, Json{{"controllableLocalSystem", false}});
    home.pv("first", -2500, {"limitableproducer"}, 6000.0, Json{{"controllableLocalSystem", true}, {"kwPeak", 6}});
    home.pv("second", -2500, {"limitableproducer"}, 6000.0, Json{{"controllableLocalSystem", true}, {"kwPeak", 6}});
    auto &tier = home.build();
    home.lpp(true, 10000);
    tier.update_lpp_limits();
    limits(tier, home.pvs[0]).lpp_power_limit_w = 1;
    limits(tier, home.pvs[1]).lpp_power_limit_w = 2;
    limits(tier, home.pvs[2]).lpp_power_limit_w = 3;
    logs.clear();
    tier.update_lpp_limits(); // no time passed: the controller yields no output
    EXPECT_EQ(logs.with_code(57).size(), 1u);
    EXPECT_EQ(limits(tier, home.pvs[0]).lpp_power_limit_w, std::nullopt); // treated before: not CLS
    EXPECT_EQ(limits(tier, home.pvs[1]).lpp_power_limit_w, 2);
    EXPECT_EQ(limits(tier, home.pvs[2]).lpp_power_limit_w, 3);
}

TEST_F(LimitTierTest, ClsInverterThatCannotBeLimitedIsReportedOnceAndSkipped) {
    home.pv("bare", -3000, {"solarinverter"}, std::nullopt, Json{{"controllableLocalSystem", true}});
    home.pv("pv", -2500, {"limitableproducer"}, 6000.0, Json{{"controllableLocalSystem", true}, {"kwPeak", 6}});
    auto &tier = home.build();
    home.lpp(true, 10000);
    home.grid_meter(-9900 - 1000 / 0.05); // control -1000
    const std::string report = "PV bare is marked as controllable local system but has neither an export limit nor "
                               "a powerLimitProducer state. LPP can't be applied to it.";
    for (int cycle = 0; cycle < 3; ++cycle) {
        clock->advance(0.5);
        EXPECT_NO_THROW(tier.update_limits());
    }
    EXPECT_EQ(count_line(report), 1);
    EXPECT_EQ(limits(tier, home.pvs[0]).lpp_power_limit_w, std::nullopt);
    EXPECT_TRUE(limits(tier, home.pvs[1]).lpp_power_limit_w.has_value()); // the inverter after it is limited
    // Reported again once LPP has been lifted and comes back.
    home.lpp(false, 10000);
    clock->advance(0.5);
    tier.update_limits();
    home.lpp(true, 10000);
    clock->advance(0.5);
    tier.update_limits();
    EXPECT_EQ(count_line(report), 2);
}

} // namespace power_flow_constrains_test
} // namespace
