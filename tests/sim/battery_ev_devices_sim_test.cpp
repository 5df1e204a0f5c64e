// Battery, car and charge point devices against the simulated household: refresh, signals and actions.
#include "quellis/device_manager.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/platform/clock.hpp"
#include "sim/sim_hub.hpp"

#include "support/log_capture.hpp"
#include "support/state_signals.hpp"

#include <gtest/gtest.h>

namespace {
namespace battery_ev_devices_sim_test {

using namespace quellis;
using namespace quellis::devices;
using quellis::sim::SimHub;
using quellis::testing::SignalRecorder;
using quellis::testing::state_signal_value;

namespace {

// Runs a device manager with three devices against an in-memory hub and checks which signals,
// records and hub requests come out of it. A refresh through the manager pulls state from the hub,
// replaces the devices' records and emits signals, while a setter goes the other way and shows in
// the record after the next refresh. The tests share this fixture, which builds a new hub, manager
// and devices for each test. Expected signals are worked out from what the hub itself reports, so
// they follow the scenario instead of a fixed list.
struct BatteryEvSim : ::testing::Test {
    // Members are built in the order written and destroyed in reverse: the clock is in place
    // before the hub exists, and the hub outlives the manager that was given a reference to it.
    // The devices below also need the hub for their ids.
    ScopedClock clock{std::make_shared<FakeClock>(1781949600.0)}; // 2026-06-20 10:00 UTC, the sun is up
    std::unique_ptr<SimHub> hub = SimHub::from_scenario("full_household");
    std::unique_ptr<DeviceManager> dm = std::make_unique<DeviceManager>(*hub);
    std::shared_ptr<Battery> battery = std::make_shared<Battery>(hub->id_of("battery"));
    std::shared_ptr<Car> car = std::make_shared<Car>(hub->id_of("car"));
    std::shared_ptr<ChargePoint> cp = std::make_shared<ChargePoint>(hub->id_of("wallbox"));

    // Registers the devices without refreshing them, so a test can attach its listeners before the
    // first refresh and must call update_devices() itself before it reads states.
    void SetUp() override {
        dm->add_device(battery);
        dm->add_device(car);
        dm->add_device(cp);
    }

    // The names of the declared states a device's thing reports, in the hub's order.
    std::vector<std::string> reported_states(const BaseDevice &device, const BaseStates &record) {
        // The hub's values carry a type id but no name, so the names are looked up by id first.
        // The class id is dereferenced unchecked; callers refresh beforehand.
        std::map<std::string, std::string> names;
        for (const auto &t : hub->get_state_types(*device.hub_thing_class_id))
            names[t["id"]] = t["name"];
        std::vector<std::string> out;
        for (const auto &v : hub->get_state_vals(device.hub_thing_id))
            if (record.has_state(names[v["stateTypeId"]]))
                out.push_back(names[v["stateTypeId"]] + "_changed");
        return out;
    }
};

// Filters by sender, since battery and car both emit batteryLevel_changed. The recorded order is
// kept.
std::vector<std::string> names_from(const SignalRecorder &rec, const BaseDevice *sender) {
    std::vector<std::string> out;
    for (const auto &e : rec.events)
        if (e.args.sender_ptr<BaseDevice>() == sender)
            out.push_back(e.signal);
    return out;
}

// A signal missing here is not recorded, so a newly declared state that the hub reports must be
// added or the comparison with reported_states() fails.
const std::vector<std::string> ALL_SIGNALS = {"currentPower_changed",
                                              "capacity_changed",
                                              "batteryCritical_changed",
                                              "batteryLevel_changed",
                                              "enableForcePower_changed",
                                              "forcePower_changed",
                                              "maxChargingRate_changed",
                                              "maxDischargingRate_changed",
                                              "activateMaxSoC_changed",
                                              "setMaxSoC_changed",
                                              "activateLpc_changed",
                                              "powerLimitConsumer_changed",
                                              "controllableLocalSystem_changed",
                                              "minChargingCurrent_changed",
                                              "phaseCount_changed",
                                              "pluggedIn_changed",
                                              "power_changed",
                                              "maxChargingCurrent_changed",
                                              "charging_changed",
                                              "totalEnergyConsumed_changed",
                                              "desiredPhaseCount_changed"};

TEST_F(BatteryEvSim, FirstRefreshSignalsEveryDeliveredStateLaterOnlyChanges) {
    SignalRecorder rec;
    quellis::testing::listen_all(rec, ALL_SIGNALS);
    dm->update_devices();
    for (const BaseDevice *d : std::vector<const BaseDevice *>{battery.get(), car.get(), cp.get()}) {
        auto names = names_from(rec, d);
        EXPECT_FALSE(names.empty()) << d->class_name();
        // Whole vectors are compared, so a wrong order or a signal sent twice fails as well as a
        // missing one.
        EXPECT_EQ(names, reported_states(*d, *d->base_states())) << d->class_name();
    }
    EXPECT_TRUE(battery->initialized && car->initialized && cp->initialized);
    EXPECT_TRUE(cp->has_interface("phaseswitching"));

    // Nothing happened on the hub: nothing is signalled.
    rec.clear();
    dm->update_devices();
    // The message is evaluated just on failure, when there is at least one event, so front() has
    // an element.
    EXPECT_TRUE(rec.events.empty()) << rec.names().front();

    // The car's level changes on the hub: exactly that state is signalled, with the new value.
    hub->set_state(car->hub_thing_id, "batteryLevel", 41);
    dm->update_devices();
    // Asserted rather than expected, because back() below needs an event.
    ASSERT_EQ(names_from(rec, car.get()), std::vector<std::string>{"batteryLevel_changed"});
    EXPECT_EQ(state_signal_value(rec.of("batteryLevel_changed").back().args), Json(41));
    EXPECT_EQ(car->states()->batteryLevel.value, 41);

    // Time runs on and the household's physics moves: exactly the states whose values differ are signalled.
    std::vector<std::shared_ptr<const BaseStates>> before;
    std::vector<const BaseDevice *> devices = {battery.get(), car.get(), cp.get()};
    for (auto *d : devices)
        before.push_back(d->base_states());
    hub->set_state(cp->hub_thing_id, "maxChargingCurrent", 12);
    hub->advance(600);
    rec.clear();
    dm->update_devices();
    int changed = 0;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        std::vector<std::string> expected;
        auto now = devices[i]->base_states();
        for (const auto &name : reported_states(*devices[i], *now)) {
            // Strips the suffix again: the 20 characters of batteryLevel_changed less 8 leave
            // batteryLevel.
            auto state = name.substr(0, name.size() - std::string("_changed").size());
            auto old_value = before[i]->state_value(state), new_value = now->state_value(state);
            // A state with no earlier value counts as changed.
            if (!old_value || !state_values_equal(*old_value, *new_value))
                expected.push_back(name);
        }
        changed += static_cast<int>(expected.size());
        EXPECT_EQ(names_from(rec, devices[i]), expected) << devices[i]->class_name();
    }
    // Guards against a pass in which nothing changed and empty lists matched.
    EXPECT_GE(changed, 2);                   // at least the current and the battery's power
    EXPECT_NE(before[2], cp->base_states()); // replaced whole; the old record kept its values
    EXPECT_EQ(before[2]->state_value("maxChargingCurrent"), Json(16));
}

TEST_F(BatteryEvSim, SettersChangeTheHubsStates) {
    dm->update_devices();
    const double max_force = battery->states()->forcePower->maxValue; // a copy: the record goes with the refresh

    battery->enable_force_power(true);
    battery->set_force_power(max_force + 1000.0); // clamped to the range
    cp->set_max_curr(10);
    cp->set_desired_phase_count(1);
    car->set_battery_level(55);
    // Counted from the start of the test, so the refresh above sent no action and the five setters
    // sent one each.
    EXPECT_EQ(hub->request_count("execute_action"), 5);

    // The record still shows the old values until the next refresh.
    EXPECT_NE(cp->states()->maxChargingCurrent.value, 10);
    dm->update_devices();
    EXPECT_TRUE(battery->states()->enableForcePower->value);
    EXPECT_EQ(battery->states()->forcePower->value, max_force);
    EXPECT_EQ(cp->states()->maxChargingCurrent.value, 10);
    EXPECT_EQ(cp->states()->desiredPhaseCount->value, 1);
    EXPECT_EQ(car->states()->batteryLevel.value, 55);

    // Unchanged switch states are not written again.
    hub->reset_request_counts();
    battery->enable_max_soc(battery->states()->activateMaxSoC->value);
    battery->set_max_soc(static_cast<int>(battery->states()->setMaxSoC->value));
    EXPECT_EQ(hub->request_count("execute_action"), 0);
}

TEST_F(BatteryEvSim, PowerRangeFromTheHubsStates) {
    dm->update_devices();
    auto s = battery->states();
    // Capturing starts after the refresh, so the check below concerns the two range calls.
    quellis::testing::LogCapture logs;
    // The simulated battery reports its rates; they win over the ranges.
    ASSERT_TRUE(s->maxChargingRate && s->maxDischargingRate);
    EXPECT_EQ(battery->max_power(), s->maxChargingRate->value);
    // Discharging is negative: a discharging rate of 5000 gives a minimum of -5000.
    EXPECT_EQ(battery->min_power(), -s->maxDischargingRate->value);
    EXPECT_FALSE(logs.has_code(97) || logs.has_code(107));
}

TEST_F(BatteryEvSim, AThingGoneFromTheHubStopsTheRefreshBeforeAnyStateIsRead) {
    dm->update_devices();
    hub->remove_thing(car->hub_thing_id);
    hub->reset_request_counts();
    try {
        dm->update_devices();
        FAIL();
    } catch (const ThingNotFoundError &e) {
        ASSERT_TRUE(e.payload);
        EXPECT_EQ(e.payload->hub_thing_id, car->hub_thing_id);
        EXPECT_EQ(e.payload->hub_thing_class_id, car->hub_thing_class_id);
        EXPECT_EQ(e.payload->type, "Car");
    }
    // The battery was added first and still exists, yet its values are not read either: the
    // missing car is found from the thing list before any device is refreshed.
    EXPECT_EQ(hub->request_count("get_state_vals"), 0);
    EXPECT_EQ(hub->request_count("get_things"), 1);
}

TEST_F(BatteryEvSim, RequestsPerRefresh) {
    dm->update_devices();
    // Leaves the first refresh out of the count; the second makes 7 requests for three devices.
    hub->reset_request_counts();
    dm->update_devices();
    EXPECT_EQ(hub->total_requests(), 1 + 2 * 3); // the thing list, then state types and values per device
}

} // namespace

} // namespace battery_ev_devices_sim_test
} // namespace
