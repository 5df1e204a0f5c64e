// The power flow manager base: the solar excess in its three forms, as a function of the two powers and from the
// grid meter and the battery, the meter's connection state, the missing meter, and the PV-surplus priority list it
// keeps.
#include "quellis/power_flow_manager/power_flow_manager.hpp"

#include "quellis/devices/battery.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "support/device_bench.hpp"
#include "support/signal_checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <type_traits>
#include <utility>

namespace {
namespace power_flow_manager_test {

using namespace quellis;
using namespace quellis::devices;
using quellis::pfm::PowerFlowManager;
using quellis::testing::can_connect_member;
using quellis::testing::can_send;
using quellis::testing::DeviceBench;

namespace {

// The sign of power is seen from the household: positive while it imports from the grid, negative
// while it exports. The solar excess has the opposite sign, so the cases below turn a reading of
// -2000 into an excess of 2000.
Json meter_states(double power) {
    return Json{{"totalEnergyConsumed", 0.0},
                {"totalEnergyProduced", 0.0},
                {"currentPower", power},
                {"currentPhaseA", 0.0},
                {"voltagePhaseA", 230.0}};
}

// Positive power charges the battery, negative power discharges it. Mixing this up with the
// meter's sign turns the expected sums around.
Json battery_states(double power) {
    return Json{{"currentPower", power},
                {"capacity", 10.0},
                {"batteryCritical", false},
                {"batteryLevel", {{"value", 50}, {"minValue", 0}, {"maxValue", 100}}}};
}

// The answers of one manager to the same readings. An empty optional means that no excess could be
// given, which the tests keep apart from an excess of 0.
struct Excess {
    std::optional<double> plain, no_battery_charge, net_only;
};

// A missing power leaves the whole device out, neither as a thing nor as a registered device,
// while a connected value of false keeps the meter registered. The two lead to different results:
// an unconnected meter gives an empty excess, a missing one an error.
struct Bench : DeviceBench {
    // connected: none leaves the state out.
    Bench(std::optional<double> meter_power, std::optional<double> battery_power,
          std::optional<bool> connected = std::nullopt) {
        if (meter_power) {
            things.add_thing("meter", "meter-class");
            set_states("meter", meter_states(*meter_power));
            if (connected)
                things.set_state("meter", "connected", *connected);
        }
        if (battery_power) {
            things.add_thing("battery", "battery-class");
            set_states("battery", battery_states(*battery_power));
        }
        // The things and their states are in place before the start, the devices are added after
        // it, and the refresh comes last, when there are devices to take the states over.
        start();
        if (battery_power)
            add<Battery>("battery");
        if (meter_power)
            add<EnergyMeter>("meter");
        refresh();
    }
    // The order of the three calls must match the order of the fields in Excess, because the
    // result is filled by position: no argument for plain, then false, then false with net-only
    // true.
    Excess excess() {
        PowerFlowManager pfm(*manager);
        return {pfm.get_solar_excess(), pfm.get_solar_excess(false), pfm.get_solar_excess(false, true)};
    }
};

} // namespace

TEST(PowerFlowManager, SolarExcessInItsThreeForms) {
    struct Case {
        const char *name;
        double meter;
        std::optional<double> battery;
        std::optional<bool> connected;
        Excess expected;
    };
    // With the meter at -2000 and the battery charging at 1500, the grid alone gives 2000.
    // Counting the charge as surplus gives 2000 + 1500 = 3500, and counting it as consumption
    // leaves 2000. Discharging at 500 lowers both battery forms to 2000 - 500 = 1500, since that
    // part of the export is no solar power.
    const Case cases[] = {
        {"import while the battery charges", 1000, 400, std::nullopt, {-600, -1000, -1000}},
        {"export while the battery discharges", -2000, -500, std::nullopt, {1500, 1500, 2000}},
        {"export while the battery charges", -2000, 1500, std::nullopt, {3500, 2000, 2000}},
        {"no battery registered", -2000, std::nullopt, std::nullopt, {2000, 2000, 2000}},
        {"meter reports connected", -2000, -500, true, {1500, 1500, 2000}},
        {"meter not connected: none in every form", -2000, -500, false, {std::nullopt, std::nullopt, std::nullopt}},
        {"not connected and no battery", 300, std::nullopt, false, {std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto &c : cases) {
        Bench bench(c.meter, c.battery, c.connected);
        auto got = bench.excess();
        // Optionals are compared here, so an empty result matches an empty expectation alone; a 0
        // from an unconnected meter would fail.
        EXPECT_EQ(got.plain, c.expected.plain) << c.name;
        EXPECT_EQ(got.no_battery_charge, c.expected.no_battery_charge) << c.name;
        EXPECT_EQ(got.net_only, c.expected.net_only) << c.name;
    }
}

TEST(PowerFlowManager, SolarExcessFunctionInItsThreeForms) {
    using pfm::SolarExcessForm;
    struct Case {
        const char *name;
        double grid;
        std::optional<double> battery;
        double net_only, charge_is_surplus, charge_is_consumption;
    };
    // The same arithmetic as in the test above, but without devices. An absent battery must give
    // the same three values as one at 0 W.
    const Case cases[] = {
        {"import, battery charging", 1000, 400, -1000, -600, -1000},
        {"export, battery discharging", -2000, -500, 2000, 1500, 1500},
        {"export, battery charging", -2000, 1500, 2000, 3500, 2000},
        {"battery idle", -800, 0, 800, 800, 800},
        {"no battery", -2000, std::nullopt, 2000, 2000, 2000},
        {"import, no battery", 300, std::nullopt, -300, -300, -300},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pfm::solar_excess_w(c.grid, c.battery, SolarExcessForm::NET_ONLY), c.net_only) << c.name;
        EXPECT_EQ(pfm::solar_excess_w(c.grid, c.battery, SolarExcessForm::BATTERY_CHARGE_IS_SURPLUS),
                  c.charge_is_surplus)
            << c.name;
        EXPECT_EQ(pfm::solar_excess_w(c.grid, c.battery, SolarExcessForm::BATTERY_CHARGE_IS_CONSUMPTION),
                  c.charge_is_consumption)
            << c.name;
    }
    // A balanced household shows no excess as -0.0 (logs print "-0.0"), whichever form.
    EXPECT_TRUE(std::signbit(pfm::solar_excess_w(0.0, std::nullopt, SolarExcessForm::NET_ONLY)));
    // Importing 400 W while the battery charges at 400 W cancels out. Adding -400 and 400 would
    // give +0.0, so the result has to come from negating the difference. EXPECT_EQ treats both
    // zeros as equal, which is why the sign bit is tested.
    EXPECT_TRUE(std::signbit(pfm::solar_excess_w(400.0, 400.0, SolarExcessForm::BATTERY_CHARGE_IS_SURPLUS)));
    EXPECT_TRUE(std::signbit(pfm::solar_excess_w(-500.0, -500.0, SolarExcessForm::BATTERY_CHARGE_IS_CONSUMPTION)));
}

// A battery alone is not enough. The manager is built outside the try block, so construction has
// to succeed without a meter and the error has to come from the query.
TEST(PowerFlowManager, NoMeterIsAnErrorInEveryForm) {
    Bench bench(std::nullopt, 400);
    PowerFlowManager pfm(*bench.manager);
    for (auto [surplus, net] : {std::pair{true, false}, {false, false}, {false, true}}) {
        try {
            pfm.get_solar_excess(surplus, net);
            // Reached when the call returns normally; without it a missing error would pass
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const Error &e) {
            EXPECT_STREQ(e.what(), "No NTP defined");
        }
    }
}

// The ids are registered against their alphabetical order, and the powers differ, so 700 can come
// from the first registered meter alone; sorting by id or taking the last one would give 300.
TEST(PowerFlowManager, TheFirstRegisteredMeterCounts) {
    DeviceBench bench;
    bench.things.add_thing("meter-b", "meter-class");
    bench.set_states("meter-b", meter_states(-700));
    bench.things.add_thing("meter-a", "meter-class");
    bench.set_states("meter-a", meter_states(-300));
    bench.start();
    bench.add<EnergyMeter>("meter-b");
    bench.add<EnergyMeter>("meter-a");
    bench.refresh();
    PowerFlowManager pfm(*bench.manager);
    EXPECT_EQ(pfm.get_solar_excess(), 700.0);
}

// The base class stores the second list of the pair and ignores the first. Merging the two is left
// to the priority manager, which has its own tests.
TEST(PowerFlowManager, PriolistIsTheCustomListOfThePair) {
    DeviceBench bench;
    PowerFlowManager pfm(bench.start());
    EXPECT_TRUE(pfm._priolist.empty());

    using List = std::vector<PriolistEntry>;
    const List defaults = {PriolistEntry{"a", true}, PriolistEntry{"b", false}};
    const List custom = {PriolistEntry{"c", false}};
    pfm.on_priolist_changed(PriolistPair{defaults, custom});
    // Stops the test on a wrong size, because the next line reads the first entry.
    ASSERT_EQ(pfm._priolist.size(), 1u);
    EXPECT_EQ(pfm._priolist[0].thingId, "c");

    // An empty custom list replaces the list, whatever the default list holds.
    pfm.on_priolist_changed(PriolistPair{defaults, List{}});
    EXPECT_TRUE(pfm._priolist.empty());

    // The handler fits the signal; anything but the pair is refused when compiling.
    using Handler = decltype(&PowerFlowManager::on_priolist_changed);
    // These checks run at compile time. Both ends are covered: the handler takes no bare list, and
    // the signal cannot send one, so the default and the custom list cannot be confused by passing
    // just one of them.
    static_assert(can_connect_member<decltype(signals::pv_surplus_priolist_changed), PowerFlowManager, Handler>);
    static_assert(!std::is_invocable_v<Handler, PowerFlowManager &, const List &>);
    static_assert(!can_send<decltype(signals::pv_surplus_priolist_changed), SignalSender, List>);
}

} // namespace power_flow_manager_test
} // namespace
