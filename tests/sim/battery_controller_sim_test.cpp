// The battery controller in the daemon's main loop against the simulated household: a fully managed battery first
// in the priority list takes the PV surplus (the export settles near 0) until its priority state of charge, after
// which more surplus goes to the next appliance; it charges within its tapered range up to maxSoC; and it does not
// charge from the grid by price while the car charges in a mode that blocks it.
#include "quellis/controllers/battery_controller.hpp"
#include "quellis/controllers/cycle_inputs.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/dyn_electricity_pricing.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/power_flow_manager/prio_power_flow_manager.hpp"
#include "support/cycle_script.hpp"
#include "support/ems_sim.hpp"
#include "support/log_capture.hpp"
#include "support/surplus_controllers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace battery_controller_sim_test {

using namespace quellis;
using quellis::controllers::BatteryController;
using quellis::controllers::EvChargingStatus;
using quellis::testing::ControllableDouble;
using quellis::testing::CycleScript;
using quellis::testing::EmsSim;

namespace {

constexpr double SUMMER_NOON = 1782036000.0;               // 2026-06-21 12:00 CEST
constexpr double SUMMER_NIGHT = SUMMER_NOON + 11 * 3600.0; // 23:00 CEST, no sun

// The household's battery as a fully managed one with these settings; nothing else in the household follows the
// surplus by itself (the car does not charge, the battery does not run itself).
EmsSim::ScenarioPatch fully_managed_battery(int level, const Json &config = Json::object()) {
    return [level, config](Json &doc) {
        Json &battery = doc["things"]["battery"];
        battery["states"]["batteryLevel"] = level;
        battery["selfConsumption"] = false;
        Json &c = battery["config"];
        c["fullymanagableBattery"] = true;
        c["optimizationEnabled"] = false;
        c.update(config);
        doc["things"]["wallbox"]["on"] = false;
    };
}

struct BatterySim {
    EmsSim sim;
    std::shared_ptr<devices::EnergyMeter> meter;
    std::shared_ptr<devices::Battery> battery;

    explicit BatterySim(double t0, const EmsSim::ScenarioPatch &patch) : sim(t0, "full_household", patch) {
        meter = sim.add<devices::EnergyMeter>("grid");
        battery = sim.add<devices::Battery>("battery");
    }
    template <class C = BatteryController> std::shared_ptr<C> controller() {
        auto made = sim.ems->add_controller<C>(battery, sim.ems->tervalon_config->battery_config(), nullptr, *sim.hub);
        EXPECT_NE(made, nullptr);
        return made;
    }
    double export_w() const { return -meter->states()->currentPower.value; }
    double import_w() const { return meter->states()->currentPower.value; }
    double battery_w() const { return battery->states()->currentPower.value; }
    long long level() const { return battery->states()->batteryLevel.value; }
};

// The forced powers written to the battery in one cycle.
std::vector<double> forced_powers(const std::vector<sim::HubWrite> &writes, const std::string &battery_id) {
    std::vector<double> out;
    for (const auto &w : writes)
        if (w.method == "execute_action" && w.thing_id == battery_id && w.state_name == "forcePower")
            out.push_back(w.params.at("value").get<double>());
    return out;
}

// The charging power a 5 kW battery with maxSoC 95 and taperSoC 10 may take at this level.
double tapered_max_w(long long level) {
    if (level >= 95)
        return 0.0;
    if (level < 85)
        return 5000.0;
    return 5000.0 * (1 - (static_cast<double>(level) - 85) / 10);
}

// The battery controller with the charge point's status taken from the simulated charge point itself: plugged in,
// charging as the charge point reports it, in NO_OPTIMIZATION mode.
class CarWatchingBatteryController : public BatteryController {
public:
    using BatteryController::BatteryController;
    std::shared_ptr<devices::ChargePoint> cp;

    void set_inputs(const controllers::CycleInputs &inputs) override {
        BatteryController::set_inputs(inputs);
        const auto states = cp->states();
        ev_charging_status =
            EvChargingStatus{states->pluggedIn.value, states->charging.value, EvChargingMode::NO_OPTIMIZATION};
    }
};

} // namespace

TEST(BatteryControllerSim, BelowItsPrioritySocTheBatteryTakesTheSurplusAfterItTheNextApplianceGetsMore) {
    BatterySim s(SUMMER_NOON, fully_managed_battery(79, {{"targetSocPvSurplus", {80}}}));
    const std::string pv = s.sim.id("pv");
    s.sim.hub->set_param(pv, "kWp", 5.5);
    auto controller = s.controller();
    auto rod_device = s.sim.add<devices::HeatingRod>("heatingrod");
    s.sim.ems->add_controller<ControllableDouble>(rod_device);
    const auto rod_w = [&] { return rod_device->states()->currentPower.value; };
    quellis::testing::LogCapture logs;

    CycleScript script(s.sim);
    double export_before = 0;
    script.step(0).check([&](const auto &) {
        export_before = s.export_w();
        EXPECT_EQ(s.level(), 79);
        EXPECT_EQ(s.sim.ems->prio_power_flow_manager()->_active_priolist,
                  (std::vector<std::string>{s.battery->hub_thing_id, rod_device->hub_thing_id}));
    });
    // Below 80 %: the battery, first in the list, takes the whole surplus, and the export falls toward 0. Once the
    // charged energy brings it to 80 %, it goes last, and the heating rod starts taking over from it.
    double battery_below_prio_soc = 0;
    for (int i = 1; i <= 200; ++i)
        script.step(0.5).check([&, i](const auto &writes) {
            const auto forced = forced_powers(writes, s.battery->hub_thing_id);
            if (!forced.empty()) {
                EXPECT_NEAR(forced.back(), controller->power_device_surplus, 1e-9);
            }
            if (s.level() < 80) {
                EXPECT_EQ(rod_w(), 0.0) << "cycle " << i;
                battery_below_prio_soc = s.battery_w();
                if (i >= 90) {
                    EXPECT_NEAR(s.export_w(), 0.0, 0.03 * export_before) << "cycle " << i;
                }
            }
            if (i >= 90) {
                EXPECT_NEAR(s.battery_w() + rod_w(), export_before, 0.1 * export_before) << "cycle " << i;
            }
        });
    double battery_at_prio_soc = 0;
    script.check([&](const auto &) {
        // The battery charged at about 3 kW for over a minute: 10 kWh at 79 % reads 80 % now.
        EXPECT_EQ(s.level(), 80);
        EXPECT_GT(battery_below_prio_soc, 0.95 * export_before);
        EXPECT_GT(rod_w(), 0.0);
        battery_at_prio_soc = s.battery_w();
        EXPECT_LT(battery_at_prio_soc, battery_below_prio_soc);
    });
    // At its priority state of charge, the battery goes last: more sun goes to the heating rod.
    script.step(0.5).on_hub([&](sim::SimHub &hub) { hub.set_param(pv, "kWp", 7.5); });
    for (int i = 0; i < 200; ++i)
        script.step(0.5);
    script.check([&](const auto &) {
        EXPECT_GT(rod_w(), 1000.0) << "the extra surplus went to the rod";
        EXPECT_LE(s.battery_w(), battery_at_prio_soc + 50.0) << "not to the battery";
        // Near 0, give or take the 200 W that a lower appliance may take over from a higher one in a step.
        EXPECT_NEAR(s.export_w(), 0.0, 250.0);
    });
    script.run();
    int said = 0;
    for (const auto &r : logs.records)
        said += r.message == "Battery has reached the priority SoC threshold of 80%. Current SoC: 80%";
    EXPECT_EQ(said, 1);
}

TEST(BatteryControllerSim, TheBatteryChargesWithinItsTaperedRangeUpToMaxSoc) {
    BatterySim s(SUMMER_NOON, [](Json &doc) {
        fully_managed_battery(88, {{"targetSocPvSurplus", {80}}, {"maxSoC", 95}, {"taperSoC", 10}})(doc);
        doc["things"]["battery"]["capacityKWh"] = 1.0; // a small one, so the band passes in minutes
    });
    auto controller = s.controller();
    auto rod_device = s.sim.add<devices::HeatingRod>("heatingrod");
    s.sim.ems->add_controller<ControllableDouble>(rod_device);

    CycleScript script(s.sim);
    script.step(0);
    std::vector<long long> levels;
    for (int i = 0; i < 500; ++i)
        script.step(0.5).check([&, i](const auto &writes) {
            const long long level = s.level();
            levels.push_back(level);
            for (double forced : forced_powers(writes, s.battery->hub_thing_id)) {
                EXPECT_LE(forced, tapered_max_w(level) + 1e-6) << "cycle " << i << " at " << level << " %";
                EXPECT_GE(forced, 0.0) << "cycle " << i;
            }
            // The battery follows the power forced in the cycle before, at the level seen then.
            EXPECT_LE(s.battery_w(), tapered_max_w(level - 1) + 1e-6) << "cycle " << i << " at " << level << " %";
            EXPECT_LE(controller->power_device_surplus, tapered_max_w(level) + 1e-6) << "cycle " << i;
        });
    script.run();
    ASSERT_FALSE(levels.empty());
    EXPECT_TRUE(std::is_sorted(levels.begin(), levels.end())) << "the state of charge only rises";
    EXPECT_EQ(levels.back(), 95);
    EXPECT_EQ(s.battery_w(), 0.0);
    EXPECT_EQ(std::count(levels.begin(), levels.end(), 90) > 0, true) << "it passed through the band";
}

TEST(BatteryControllerSim, WhileTheCarChargesFromTheGridTheBatteryDoesNotChargeByPrice) {
    BatterySim s(SUMMER_NIGHT, [](Json &doc) {
        fully_managed_battery(50, {{"optimizationEnabled", true},
                                   {"priceThreshold", 100.0}, // every price is cheap
                                   {"dischargePriceThreshold", 200.0},
                                   {"blockBatteryOnGridConsumption", 1}})(doc);
        doc["things"]["wallbox"]["on"] = true;
    });
    s.sim.add<devices::DynamicElectricityPricing>("tariff");
    auto cp = s.sim.add<devices::ChargePoint>("wallbox");
    auto controller = s.controller<CarWatchingBatteryController>();
    controller->cp = cp;
    const std::string wallbox = s.sim.id("wallbox");

    CycleScript script(s.sim);
    script.step(0);
    const auto not_charging = [&](const auto &) {
        EXPECT_TRUE(cp->states()->charging.value);
        EXPECT_EQ(controller->power_device_net, 5000.0) << "the price asks for a charge";
        EXPECT_LE(s.battery_w(), 0.0);
        EXPECT_GT(s.import_w(), 9000.0) << "the car draws from the grid";
    };
    for (int i = 0; i < 20; ++i)
        script.step(0.5).check(not_charging);
    long long level_before = 0;
    script.check([&](const auto &) { level_before = s.level(); });
    // The car stops: the battery charges from the grid by price, and its state of charge rises.
    script.step(0.5).on_hub([&](sim::SimHub &hub) { hub.set_state(wallbox, "power", false); });
    for (int i = 0; i < 200; ++i)
        script.step(0.5);
    script.check([&](const auto &) {
        EXPECT_FALSE(cp->states()->charging.value);
        EXPECT_EQ(s.battery_w(), 5000.0);
        EXPECT_GT(s.level(), level_before);
    });
    // It starts again: the battery stops charging at once.
    script.step(0.5).on_hub([&](sim::SimHub &hub) { hub.set_state(wallbox, "power", true); });
    script.step(0.5);
    for (int i = 0; i < 10; ++i)
        script.step(0.5).check(not_charging);
    script.run();
}

} // namespace battery_controller_sim_test
} // namespace
