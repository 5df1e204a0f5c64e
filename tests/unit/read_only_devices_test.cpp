// The read-only devices: dynamic pricing, price data source, grid meter and grid-operator device. Their records
// decide whether a refresh succeeds (required states) and what the readers see (optional states, integers).
#include "quellis/devices/dyn_electricity_pricing.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/epex_data_source.hpp"
#include "quellis/devices/grid_support.hpp"

#include "support/device_bench.hpp"

#include <gtest/gtest.h>

namespace {
namespace read_only_devices_test {

using namespace quellis;
using namespace quellis::devices;
using quellis::testing::DeviceBench;

namespace {

// A complete record. averageDeviation and highestPrice are JSON integers here, and the test of the
// declared kinds relies on that to show that an integer is read as a real.
Json pricing_states() {
    return Json{{"priceSeries", {{"2026-01-01T00:00:00Z", 30.1}, {"2026-01-01T00:15:00Z", 28.4}}},
                {"currentSlot", 0},
                {"currentSlotISO", "2026-01-01T01:00:00+01:00"},
                {"currentTotalCost", 30.1},
                {"averageDeviation", 5},
                {"averageTotalCost", 29.0},
                {"lowestPrice", 20.5},
                {"highestPrice", 40}};
}

// Just the five required states. Adding connected or a phase B power here would break the test
// that expects those optionals to be empty.
Json meter_minimal_states() {
    return Json{{"totalEnergyConsumed", 100.0},
                {"totalEnergyProduced", 50.0},
                {"currentPower", -1200.0},
                {"currentPhaseA", 3.2},
                {"voltagePhaseA", 230.0}};
}

Json grid_support_states() {
    return Json{{"isLpcActive", false}, {"lpcValue", 4200.0}, {"isLppActive", false}, {"lppValue", 0.0}};
}

// One thing of a kind with the given states; `refresh` registers and refreshes it.
template <class D> struct OneThing : DeviceBench {
    std::shared_ptr<D> device;
    // The class comes before its thing, and the states are in place before any refresh. Nothing is
    // refreshed here, so a missing state shows up as an exception from the test's own refresh()
    // call and not from this constructor.
    explicit OneThing(const Json &states, const std::string &id = "thing-1") {
        things.add_class("class-1");
        things.add_thing(id, "class-1");
        set_states(id, states);
        device = add<D>(id);
    }
};

} // namespace

TEST(DynamicElectricityPricing, RequiredAndOptionalStates) {
    struct Case {
        const char *name;
        Json states;
        bool refreshes;
    };
    // Starts from a new full record on each call, so no row inherits another row's gap.
    auto without = [](const char *name) {
        Json s = pricing_states();
        s.erase(name);
        return s;
    };
    const std::vector<Case> cases = {
        {"all states", pricing_states(), true},
        {"without lowestPrice and highestPrice",
         [&] {
             // The helper drops one name only; the second is erased here, giving a row in which
             // both optional prices are missing together.
             Json s = without("lowestPrice");
             s.erase("highestPrice");
             return s;
         }(),
         true},
        {"without averageTotalCost", without("averageTotalCost"), false},
        {"without priceSeries (read by nobody, still required)", without("priceSeries"), false},
        {"without currentSlot", without("currentSlot"), false},
        {"without currentSlotISO", without("currentSlotISO"), false},
        {"without currentTotalCost", without("currentTotalCost"), false},
        {"without averageDeviation", without("averageDeviation"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new bench for each row: is_initialized() then tells the outcome of this one refresh,
        // with no earlier success behind it.
        OneThing<DynamicElectricityPricing> bench(c.states);
        if (c.refreshes)
            EXPECT_NO_THROW(bench.refresh());
        else
            EXPECT_THROW(bench.refresh(), KeyError);
        // A refresh that threw must leave the device uninitialized, so callers can tell it never
        // had a full record.
        EXPECT_EQ(bench.device->is_initialized(), c.refreshes);
    }

    // Picks the row without the two prices by its position, so this index has to follow if the
    // table is reordered.
    OneThing<DynamicElectricityPricing> bare(cases[1].states);
    bare.refresh();
    EXPECT_FALSE(bare.device->states()->lowestPrice.has_value());
    EXPECT_FALSE(bare.device->states()->highestPrice.has_value());
}

TEST(DynamicElectricityPricing, ValuesTakeTheirDeclaredKinds) {
    OneThing<DynamicElectricityPricing> bench(pricing_states());
    bench.refresh();
    auto s = bench.device->states();
    EXPECT_DOUBLE_EQ(s->averageDeviation.value, 5.0); // an integer deviation is a real
    EXPECT_DOUBLE_EQ(s->highestPrice->value, 40.0);   // an integer price is a real
    EXPECT_DOUBLE_EQ(s->currentTotalCost.value, 30.1);

    // A deviation in percent has fractions.
    for (double deviation : {12.5, -0.25}) {
        // -0.25 comes last, and it is the value that the failed refresh further down must leave in
        // the record.
        bench.things.set_state("thing-1", "averageDeviation", deviation);
        EXPECT_NO_THROW(bench.refresh()) << deviation;
        EXPECT_DOUBLE_EQ(bench.device->states()->averageDeviation.value, deviation);
    }

    // A text is still no number: the refresh fails and the record stays.
    bench.things.set_state("thing-1", "averageDeviation", "12 %");
    // A state of the wrong kind raises TypeError, whereas a missing one raises KeyError, as in the
    // table above.
    EXPECT_THROW(bench.refresh(), TypeError);
    EXPECT_DOUBLE_EQ(bench.device->states()->averageDeviation.value, -0.25);
}

TEST(EPEXDataSource, KeepsThePriceSeriesInOrderAndIgnoresOtherStates) {
    // The times are added in ascending order, so insertion order and alphabetical order are the
    // same for these keys.
    Json series = Json::object();
    series["2026-01-01T00:00:00Z"] = 31.0;
    series["2026-01-01T00:15:00Z"] = 29.5;
    series["2026-01-01T00:30:00Z"] = 27.25;
    // Only priceSeries is looked at as a value; the extra states, even the unknown "x", must not
    // make the refresh fail.
    OneThing<EPEXDataSource> bench(
        {{"priceSeries", series}, {"currentSlotISO", "2026-01-01T00:00:00Z"}, {"connected", true}, {"x", "y"}});
    bench.refresh();
    auto s = bench.device->states();
    std::vector<std::string> keys;
    std::vector<double> prices;
    // Keys and prices go into separate lists, so that a changed order and a price under the wrong
    // time both show.
    for (const auto &[k, v] : s->priceSeries.value.items()) {
        keys.push_back(k);
        prices.push_back(v.get<double>());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"2026-01-01T00:00:00Z", "2026-01-01T00:15:00Z", "2026-01-01T00:30:00Z"}));
    EXPECT_EQ(prices, (std::vector<double>{31.0, 29.5, 27.25}));
    EXPECT_FALSE(s->has_state("connected"));
    EXPECT_EQ(bench.device->class_name(), "EPEXDataSource");
}

TEST(EnergyMeter, RefreshesWithTheRequiredStatesOnly) {
    OneThing<EnergyMeter> bench(meter_minimal_states());
    bench.refresh();
    auto s = bench.device->states();
    EXPECT_DOUBLE_EQ(s->currentPower.value, -1200.0);
    EXPECT_FALSE(s->connected.has_value());
    EXPECT_FALSE(s->currentPowerPhaseB.has_value());
    // Counts the names the record declares, with or without a value: only five were set, yet 19
    // are expected. Declaring another state changes this number.
    EXPECT_EQ(s->state_names().size(), 19u);
    // The manager must hand out the very same object, since shared pointers compare by address.
    EXPECT_EQ(bench.manager->get_ntp(), bench.device);
}

TEST(EnergyMeter, EachRequiredStateDecidesTheRefresh) {
    for (const char *state :
         {"totalEnergyConsumed", "totalEnergyProduced", "currentPower", "currentPhaseA", "voltagePhaseA"}) {
        SCOPED_TRACE(state);
        Json states = meter_minimal_states();
        // Four of the five states remain, so the KeyError can only come from the one taken out.
        states.erase(state);
        OneThing<EnergyMeter> bench(states);
        EXPECT_THROW(bench.refresh(), KeyError);
    }
}

TEST(EnergyMeter, ADisconnectedMeterRefreshesNormally) {
    Json states = meter_minimal_states();
    states["connected"] = false;
    OneThing<EnergyMeter> bench(states);
    bench.refresh();
    // An optional must hold something before it is dereferenced. Being disconnected is a present
    // value of false, which differs from the absent state in the minimal record.
    ASSERT_TRUE(bench.device->states()->connected.has_value());
    EXPECT_FALSE(bench.device->states()->connected->value);
}

TEST(GridSupport, EveryStateIsRequired) {
    for (const char *state : {"isLpcActive", "lpcValue", "isLppActive", "lppValue"}) {
        SCOPED_TRACE(state);
        Json states = grid_support_states();
        states.erase(state);
        OneThing<GridSupport> bench(states);
        EXPECT_THROW(bench.refresh(), KeyError);
    }
}

TEST(GridSupport, ANewValueReplacesTheWholeRecord) {
    OneThing<GridSupport> bench(grid_support_states());
    bench.refresh();
    // Keeps hold of the first record across the next refresh. That refresh has to put a new record
    // in place and not write into this one, or a reader would see values change under it.
    auto kept = bench.device->states();
    // Only two of the four required states are set again; the refresh still succeeds because the
    // bench keeps the other two. The integer 3800 is read back as 3800.0.
    bench.set_states("thing-1", {{"isLpcActive", true}, {"lpcValue", 3800}});
    bench.refresh();
    EXPECT_DOUBLE_EQ(kept->lpcValue.value, 4200.0);
    EXPECT_FALSE(kept->isLpcActive.value);
    EXPECT_DOUBLE_EQ(bench.device->states()->lpcValue.value, 3800.0);
    EXPECT_TRUE(bench.device->states()->isLpcActive.value);
}

TEST(ReadOnlyDevices, AreNoControllableConsumers) {
    DeviceBench bench;
    bench.things.add_class("c");
    bench.add<EnergyMeter>("m");
    bench.add<GridSupport>("g");
    bench.add<DynamicElectricityPricing>("d");
    bench.add<EPEXDataSource>("e");
    // Nothing was refreshed, so the empty result does not depend on any state value.
    EXPECT_TRUE(bench.manager->get_all_controllable_consumers().empty());
}

} // namespace read_only_devices_test
} // namespace
