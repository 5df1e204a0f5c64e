// The heat pump, heating rod, PV, switch and read-only devices against the simulated household: their records
// build from what the hub reports, and what their setters write comes back with the next refresh and moves the
// household's power.
#include "quellis/device_manager.hpp"
#include "quellis/devices/dyn_electricity_pricing.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/epex_data_source.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/devices/pv.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/platform/clock.hpp"
#include "sim/sim_hub.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace {
namespace devices_sim_test {

using namespace quellis;
using quellis::testing::LogCapture;
using namespace quellis::devices;
using quellis::sim::SimHub;

namespace {

constexpr double SUMMER_NOON = 1782036000.0; // 2026-06-21 12:00 CEST

struct DevicesOnSimHub : ::testing::Test {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(SUMMER_NOON);
    ScopedClock guard{clock};
    std::unique_ptr<SimHub> hub = SimHub::from_scenario("full_household");
    DeviceManager manager{*hub};

    template <class D> std::shared_ptr<D> add(const std::string &key) {
        auto device = std::make_shared<D>(hub->id_of(key));
        manager.add_device(device);
        return device;
    }
    // One cycle's refresh after the household had time to follow the set-points.
    void settle_and_refresh() {
        hub->advance(60);
        manager.update_devices();
    }
};

} // namespace

TEST_F(DevicesOnSimHub, EveryKindRefreshesAndItsSetPointsComeBack) {
    auto heat_pump = add<HeatPump>("heatpump");
    auto rod = add<HeatingRod>("heatingrod");
    auto pv = add<PV>("pv");
    auto load = add<Switch>("switch_1");
    auto tariff = add<DynamicElectricityPricing>("tariff");
    auto prices = add<EPEXDataSource>("epex");
    auto meter = add<EnergyMeter>("grid");
    auto grid_operator = add<GridSupport>("gridop");

    manager.update_devices();
    for (const auto &device : manager.devices())
        EXPECT_TRUE(device->is_initialized()) << device->class_name();
    EXPECT_EQ(manager.get_ntp(), meter);
    EXPECT_TRUE(heat_pump->has_interface("smartgridheatpump"));
    EXPECT_EQ(heat_pump->sg_ready_level(), SGReady::Standard);  // the hub's "Low"
    EXPECT_FALSE(heat_pump->is_actual_power_value_available()); // SG-Ready, not assignable
    EXPECT_FALSE(tariff->states()->priceSeries.value.empty());
    EXPECT_FALSE(prices->states()->priceSeries.value.empty());
    EXPECT_DOUBLE_EQ(grid_operator->states()->lpcValue.value, 4200.0);
    double pv_power_before = pv->states()->currentPower.value;
    EXPECT_LT(pv_power_before, -2000.0); // noon in June: producing

    heat_pump->set_sg_ready_state("High");
    rod->set_external_control(true);
    rod->set_heating_power(1500);
    pv->set_max_production_power(1000);
    load->set_power(!load->states()->power.value);
    bool load_on = !load->states()->power.value; // nothing changes locally until the refresh

    settle_and_refresh();
    EXPECT_EQ(heat_pump->sg_ready_level(), SGReady::High);
    EXPECT_GT(heat_pump->states()->currentPower->value, 0.0);
    EXPECT_TRUE(rod->states()->activateControlConsumer.value);
    EXPECT_EQ(rod->states()->powerSetpointConsumer.value, 1500);
    EXPECT_NEAR(rod->states()->currentPower.value, 1500.0, 1.0);
    EXPECT_TRUE(pv->states()->activateLpp->value);
    EXPECT_DOUBLE_EQ(pv->states()->powerLimitProducer->value, 1000.0);
    EXPECT_GE(pv->states()->currentPower.value, -1000.0);
    EXPECT_EQ(load->states()->power.value, load_on);

    // Now the records show the set-points: the change-only setters send nothing more.
    long actions = hub->request_count("execute_action");
    rod->set_external_control(true);
    load->set_power(load_on);
    EXPECT_EQ(hub->request_count("execute_action"), actions);
}

TEST_F(DevicesOnSimHub, AWriteTheHubRefusesIsAWarningAndALostConnectionReachesTheCaller) {
    auto rod = add<HeatingRod>("heatingrod");
    manager.update_devices();
    rod->set_external_control(true);
    auto refusals = [](const LogCapture &logs) {
        std::vector<std::string> out;
        for (const auto &r : logs.records)
            if (r.level == Level::WARNING && r.message.find("refused") != std::string::npos)
                out.push_back(r.message);
        return out;
    };
    LogCapture logs;
    hub->fail_nth_call("execute_action", 1);
    EXPECT_NO_THROW(rod->set_heating_power(1000));
    const auto said = refusals(logs);
    ASSERT_EQ(said.size(), 1u);
    for (const std::string &part : {std::string("powerSetpointConsumer"), std::string("1000"), rod->hub_thing_id,
                                    std::string("Simulated hub failure")})
        EXPECT_NE(said[0].find(part), std::string::npos) << part << ": " << said[0];
    // Refused again at once: said once a minute, not once a cycle.
    hub->fail_nth_call("execute_action", 1);
    EXPECT_NO_THROW(rod->set_heating_power(1000));
    EXPECT_EQ(refusals(logs).size(), 1u);
    // Taken, then refused again: said at once.
    rod->set_heating_power(1000);
    hub->fail_nth_call("execute_action", 1);
    rod->set_heating_power(1000);
    EXPECT_EQ(refusals(logs).size(), 2u);
    // A lost connection is no refusal: it reaches the caller.
    hub->fail_nth_call("execute_action", 1, sim::FaultKind::Drop);
    EXPECT_THROW(rod->set_heating_power(1000), hubkit::HubError);
    EXPECT_EQ(refusals(logs).size(), 2u);
}

} // namespace devices_sim_test
} // namespace
