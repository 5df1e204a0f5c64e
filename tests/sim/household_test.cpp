// The household's physics and scenario loading, fast-forwarded with the fake clock.
#include "quellis/platform/clock.hpp"
#include "quellis/platform/datetime.hpp"
#include "sim/household.hpp"
#include "sim/sim_hub.hpp"
#include "support/scoped_tz.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {
namespace household_test {

using quellis::FakeClock;
using quellis::Json;
using quellis::ScopedClock;
using quellis::sim::Household;
using quellis::sim::PowerSummary;
using quellis::sim::ScenarioError;
using quellis::sim::SimHub;
using quellis::sim::ThingKind;

namespace {

// Both instants fall on a whole hour, so offsets such as + 60 or + 16 * 60 give the minute and the
// quarter-hour slot directly.
constexpr double SUMMER_MORNING = 1782028800.0; // 2026-06-21 10:00 CEST
constexpr double WINTER_NIGHT = 1767229200.0;   // 2026-01-01 02:00 CET

// Returns a document of the caller's own, so a test can patch fields before building a household
// from it and no other test sees the change.
Json scenario(const std::string &name) {
    return Household::load_scenario_file(Household::scenario_path(name));
}

// The key must name a thing of the scenario, as the pointer found is used unchecked; a missing
// state throws from at(). Whole-number states are converted to double.
double state(const Household &h, const std::string &key, const std::string &name) {
    return h.find_by_key(key)->states.at(name).get<double>();
}

// The meter must read base load + every thing's own power (signed as the hub reports it).
double balance_error(const Household &h, double t) {
    // The base load depends on the time, so t must be the time the states were last stepped to.
    // Callers pass h.time().
    double sum = h.base_load_w(t);
    for (auto &th : h.things()) {
        // The meter is the sum being checked, and the wallbox already carries the charging power,
        // so counting the car as well would add it twice.
        if (th.kind == ThingKind::GridMeter || th.kind == ThingKind::Car || !th.states.contains("currentPower"))
            continue;
        // Producers report negative power, so a plain sum nets them against the loads: 800 W drawn
        // and -3000 W from the roof add -2200 W.
        sum += th.states.at("currentPower").get<double>();
    }
    return std::fabs(sum - state(h, "grid", "currentPower"));
}

TEST(Household, EnergyBalanceHoldsAtEveryStepOfAnHour) {
    // The household gets its start time as an argument and moves on only through step_to, so an
    // hour passes without any waiting.
    ScopedClock guard(std::make_shared<FakeClock>(SUMMER_MORNING));
    Household h(scenario("full_household"), SUMMER_MORNING);
    // Make the hour busy: loads switch, the battery is forced, the car charges, limits bite.
    h.set_state(h.id_of("switch_1"), "power", true);
    h.set_state(h.id_of("heatpump"), "sgReadyMode", "High");
    h.set_state(h.id_of("heatingrod"), "activateControlConsumer", true);
    h.set_state(h.id_of("heatingrod"), "powerSetpointConsumer", 2000);
    double import_wh = 0, export_wh = 0;
    // Changes are written before the step, so the balance checked at that second already includes
    // them.
    for (int s = 1; s <= 3600; ++s) {
        // Negative force power discharges: from minute 15 on the battery is told to deliver 3000
        // W.
        if (s == 900)
            h.set_state(h.id_of("battery"), "enableForcePower", true),
                h.set_state(h.id_of("battery"), "forcePower", -3000.0);
        // The limit is written as a positive number of watts, although the PV's own currentPower
        // reads negative.
        if (s == 1800)
            h.set_state(h.id_of("pv"), "activateLpp", true), h.set_state(h.id_of("pv"), "powerLimitProducer", 2000.0);
        if (s == 2700)
            h.set_state(h.id_of("switch_2"), "power", true), h.set_state(h.id_of("wallbox"), "maxChargingCurrent", 8);
        h.step_to(SUMMER_MORNING + s);
        // Stops at the first second out of balance; going on would repeat the same failure up to
        // 3600 times.
        ASSERT_LT(balance_error(h, h.time()), 1e-6) << "at second " << s;
        // A reading stands for one second, so W / 3600 gives Wh: 3600 W for a second is 1 Wh. The
        // sign picks the import or the export sum, and both sums grow as positive numbers.
        double g = state(h, "grid", "currentPower");
        (g > 0 ? import_wh : export_wh) += std::fabs(g) / 3600.0;
    }
    const auto &f = h.figures();
    EXPECT_NEAR(f.simulated_s, 3600, 1e-9);
    EXPECT_LT(f.max_balance_error_w, 1e-6);
    // Figures integrate the power held over each step; the loop above sampled at the step ends.
    EXPECT_NEAR(f.grid_import_wh, import_wh, 50);
    // The tolerance covers that shift of one second. A jump of 5000 W booked a second early or
    // late is 5000 / 3600, about 1.4 Wh, so a busy hour stays well within 50 Wh.
    EXPECT_NEAR(f.grid_export_wh, export_wh, 50);
    EXPECT_GT(f.pv_wh, 0);
    // The meter's counters agree with the figures.
    EXPECT_NEAR(state(h, "grid", "totalEnergyConsumed") * 1000, f.grid_import_wh, 1e-6);
    // The meter counts in kWh and the figures in Wh, hence the factor 1000. Export is a counter of
    // its own that grows upwards, not a negative import.
    EXPECT_NEAR(state(h, "grid", "totalEnergyProduced") * 1000, f.grid_export_wh, 1e-6);
}

// Switches and the heating rod draw what the daemon writes, and the grid meter shows it at once. A rod set below
// its minimum power does not run; the hub takes such a set-point, as the daemon may send 0 W below the minimum.
TEST(Household, LoadsFollowWhatIsWrittenOnTheMeter) {
    ScopedClock guard(std::make_shared<FakeClock>(SUMMER_MORNING));
    Json doc = scenario("full_household");
    // Puts the minimum at 500 W, so the set-points 500 and 300 below lie exactly on it and under
    // it: the first runs, the second draws nothing.
    doc["things"]["heatingrod"]["minPowerW"] = 500;
    struct Write {
        const char *state;
        Json value;
    };
    // The writes are applied in the order listed, and drawn_w is what the thing must draw after
    // the last of them.
    struct Case {
        const char *thing;
        std::vector<Write> writes;
        double drawn_w;
    };
    const Case cases[] = {
        {"switch_1", {{"power", true}}, 800},
        {"switch_1", {{"power", true}, {"power", false}}, 0},
        {"heatingrod", {{"activateControlConsumer", true}, {"powerSetpointConsumer", 2000}}, 2000},
        {"heatingrod", {{"activateControlConsumer", true}, {"powerSetpointConsumer", 500}}, 500},
        {"heatingrod", {{"activateControlConsumer", true}, {"powerSetpointConsumer", 300}}, 0},
        {"heatingrod", {{"activateControlConsumer", true}, {"powerSetpointConsumer", 0}}, 0},
        {"heatingrod", {{"powerSetpointConsumer", 2000}, {"activateControlConsumer", false}}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.thing);
        // A new household for each case keeps the writes of one case from reaching the next.
        Household h(doc, SUMMER_MORNING);
        // A battery balancing the house would take up the new load itself, and the meter would
        // then not move by drawn_w.
        h.set_param(h.id_of("battery"), "selfConsumption", false);
        h.step_to(SUMMER_MORNING + 1);
        const std::string id = h.id_of(c.thing);
        // Read at the same simulated instant as the value after the writes, so sun and base load
        // are equal in both and the difference is the load alone.
        const double grid_before = state(h, "grid", "currentPower");
        // execute_action takes the id of a state type, not its name, so the id is looked up
        // through the thing's class.
        for (const auto &w : c.writes)
            h.execute_action(id, h.class_of(*h.find_thing(id)).state_type(w.state)->id, w.value);
        // At once, at the same instant: the meter moves by what the load draws.
        EXPECT_DOUBLE_EQ(state(h, c.thing, "currentPower"), c.drawn_w);
        EXPECT_NEAR(state(h, "grid", "currentPower") - grid_before, c.drawn_w, 1e-6);
        // And it keeps drawing.
        h.step_to(SUMMER_MORNING + 60);
        EXPECT_DOUBLE_EQ(state(h, c.thing, "currentPower"), c.drawn_w);
    }
    // Other ranged states still refuse a value outside their range.
    Household h(doc, SUMMER_MORNING);
    const std::string wallbox = h.id_of("wallbox");
    // 32 A is outside what this wallbox's state type allows, and the write throws. The rod's
    // set-points of 300 W and 0 W above were accepted and only led to no power.
    EXPECT_THROW(h.execute_action(wallbox, h.class_of(*h.find_thing(wallbox)).state_type("maxChargingCurrent")->id, 32),
                 quellis::sim::HubRequestError);
}

TEST(Household, SignsFollowTheHub) {
    ScopedClock guard(std::make_shared<FakeClock>(SUMMER_MORNING));
    Household h(scenario("pv_only"), SUMMER_MORNING);
    h.step_to(SUMMER_MORNING + 60);
    double pv = state(h, "pv", "currentPower");
    EXPECT_LT(pv, -3000) << "a 9.8 kWp roof at summer mid-morning produces, reported negative";
    EXPECT_LT(state(h, "grid", "currentPower"), 0) << "exporting reads negative";
    // Without a battery or switchable loads the meter is just base load plus PV: 400 W and -5000 W
    // would read -4600 W.
    EXPECT_NEAR(state(h, "grid", "currentPower"), h.base_load_w(h.time()) + pv, 1e-6);

    // The fake clock still stands on the summer morning here. The sun follows the time handed to
    // the household, not the clock.
    Household night(scenario("pv_only"), WINTER_NIGHT);
    night.step_to(WINTER_NIGHT + 60);
    // Exact comparison is fine: no production must be zero itself, and a negative zero compares
    // equal to it.
    EXPECT_EQ(state(night, "pv", "currentPower"), 0.0);
    EXPECT_GT(state(night, "grid", "currentPower"), 0) << "importing reads positive";
}

TEST(Household, BatteryChargesFromSurplusAndStopsWhenFull) {
    ScopedClock guard(std::make_shared<FakeClock>(SUMMER_MORNING));
    Household h(scenario("full_household"), SUMMER_MORNING);
    // With the wallbox off the car takes none of the surplus, which leaves it to the battery.
    h.set_state(h.id_of("wallbox"), "power", false);
    // Two percent below full, so that an hour of sun is enough to reach 100.
    h.set_state(h.id_of("battery"), "batteryLevel", 98);
    h.step_to(SUMMER_MORNING + 1);
    EXPECT_GT(state(h, "battery", "currentPower"), 0) << "positive while charging";
    // One single step of an hour. The level must stop at 100 inside the step instead of running
    // past it, and the power must have dropped to zero by its end.
    h.step_to(SUMMER_MORNING + 3600);
    EXPECT_EQ(h.find_by_key("battery")->states["batteryLevel"], 100);
    EXPECT_EQ(state(h, "battery", "currentPower"), 0.0);

    // A forced discharge is capped by the rate and stops at the floor.
    h.set_state(h.id_of("battery"), "enableForcePower", true);
    h.set_state(h.id_of("battery"), "forcePower", -5000.0);
    h.step_to(h.time() + 1);
    EXPECT_EQ(state(h, "battery", "currentPower"), -5000.0);
    // Four hours at 5000 W would be 20 kWh, more than the battery holds above its floor. The level
    // ends at 5 % and the power at zero, although the discharge is still being forced.
    h.step_to(h.time() + 4 * 3600);
    EXPECT_EQ(h.find_by_key("battery")->states["batteryLevel"], 5);
    EXPECT_EQ(state(h, "battery", "currentPower"), 0.0);
}

TEST(Household, CarChargesUntilFullOnlyWhilePluggedIn) {
    ScopedClock guard(std::make_shared<FakeClock>(WINTER_NIGHT));
    Household h(scenario("full_household"), WINTER_NIGHT);
    std::string wallbox = h.id_of("wallbox");
    // A short first step lets the charging state and the power settle before they are read.
    h.step_to(WINTER_NIGHT + 1);
    EXPECT_EQ(h.find_thing(wallbox)->states["charging"], true);
    // Current times phases times 230 V: 16 * 3 * 230 = 11040 W. On one phase, as below, it is 3680
    // W.
    EXPECT_EQ(h.find_thing(wallbox)->states["currentPower"], 16 * 3 * 230);
    h.set_state(wallbox, "desiredPhaseCount", 1);
    h.step_to(h.time() + 1);
    EXPECT_EQ(h.find_thing(wallbox)->states["currentPower"], 16 * 230);
    h.set_state(wallbox, "desiredPhaseCount", 3);
    h.set_state(wallbox, "pluggedIn", false);
    // The plug is written on the wallbox, and the car linked to it shows the change at once,
    // before the next step.
    EXPECT_EQ(h.find_by_key("car")->states["pluggedIn"], false);
    h.step_to(h.time() + 1);
    EXPECT_EQ(h.find_thing(wallbox)->states["charging"], false);
    EXPECT_EQ(h.find_thing(wallbox)->states["currentPower"], 0);
    // Plugging in again is enough to resume: neither power nor current is written a second time.
    h.set_state(wallbox, "pluggedIn", true);
    int level = h.find_by_key("car")->states["batteryLevel"];
    h.step_to(h.time() + 3600);
    // An hour on three phases is 11.04 kWh; 90 % of it into 60 kWh is about 16.6 %, so more than
    // 10 points leaves room for rounding.
    EXPECT_GT(h.find_by_key("car")->states["batteryLevel"].get<int>(), level + 10);
    // From 40 % the car needs under four hours at this rate, so after ten more it has long been
    // full and the wallbox has stopped by itself.
    h.step_to(h.time() + 10 * 3600);
    EXPECT_EQ(h.find_by_key("car")->states["batteryLevel"], 100);
    EXPECT_EQ(h.find_thing(wallbox)->states["charging"], false);
}

// A level set by the simulator's control (a car that comes home with another level): a level the car shows already
// keeps the fraction of a percent charged; another level sets the charge. The level shown is rounded. A level the
// daemon writes is shown until the car reports its own again, and leaves the charge as it is: a car's battery does
// not fill because its level was written.
TEST(Household, AWrittenCarLevelMovesTheChargeOnlyWhenItDiffersFromTheShownOne) {
    ScopedClock guard(std::make_shared<FakeClock>(WINTER_NIGHT));
    Household h(scenario("full_household"), WINTER_NIGHT);
    // This pointer is used across all steps and writes below, which relies on the household
    // keeping its things in place once it is built.
    const quellis::sim::Thing *car = h.find_by_key("car");
    h.set_state(h.id_of("wallbox"), "desiredPhaseCount", 1);
    // 16 A on 1 phase, 90 % of it into 60 kWh: 0.092 % a minute from 40 %.
    h.step_to(h.time() + 300); // 40.46 %
    const double soc_before = car->soc_wh;
    EXPECT_EQ(car->states["batteryLevel"], 40);
    h.set_state(car->id, "batteryLevel", 40);
    // Had the write set the charge, it would have fallen from 40.46 % to 40 %, losing 276 Wh.
    EXPECT_EQ(car->soc_wh, soc_before) << "the level shown already";
    h.step_to(h.time() + 60); // 40.55 %
    // Six minutes give 40.55 %, which shows as 41; cutting off the fraction would still show 40.
    EXPECT_EQ(car->states["batteryLevel"], 41) << "rounded";
    h.set_state(car->id, "batteryLevel", 45);
    // A level other than the one shown replaces the charge outright, fraction included: 45 % of
    // 60000 Wh is 27000 Wh.
    EXPECT_DOUBLE_EQ(car->soc_wh, 0.45 * 60000);

    const double soc_charged = car->soc_wh;
    // execute_action is the daemon's way in, while set_state above is the simulator's control. The
    // same state written through the two has different effects on the charge.
    h.execute_action(car->id, h.class_of(*car).state_type("batteryLevel")->id, 60);
    EXPECT_EQ(car->states["batteryLevel"], 60) << "shown";
    EXPECT_DOUBLE_EQ(car->soc_wh, soc_charged) << "the daemon's write";
    h.step_to(h.time() + 60);
    // The step reports the level from the charge again: 45 % plus a minute's 0.092 % rounds to 45,
    // and the written 60 is gone.
    EXPECT_EQ(car->states["batteryLevel"], 45) << "the car's own level again";
}

TEST(Household, PricesPerQuarterHourInTheFormsTheDevicesRead) {
    // The slots start at local midnight and currentSlotISO carries a local offset, so the time
    // zone is fixed before the household is built.
    quellis::testing::ScopedTZ tz;
    ScopedClock guard(std::make_shared<FakeClock>(SUMMER_MORNING));
    // Starts seven minutes into a slot: the current slot must be named by its beginning, 10:00,
    // not by the time of the start.
    Household h(scenario("full_household"), SUMMER_MORNING + 7 * 60);
    const auto &tariff = h.find_by_key("tariff")->states;
    const auto &source = h.find_by_key("epex")->states;
    EXPECT_EQ(source.at("currentSlotISO"), "2026-06-21T10:00:00+02:00");
    const Json &series = source.at("priceSeries");
    // The series is keyed in UTC, the current slot is given in local time: 08:00Z and 10:00+02:00
    // are the same instant.
    ASSERT_TRUE(series.contains("2026-06-21T08:00:00Z"));
    // Two days of 96 quarter hours each.
    EXPECT_EQ(series.size(), 2u * 96u);
    EXPECT_EQ(series.begin().key(), "2026-06-20T22:00:00Z") << "from local midnight on, in UTC";
    EXPECT_DOUBLE_EQ(tariff.at("currentTotalCost").get<double>(), series["2026-06-21T08:00:00Z"].get<double>());
    EXPECT_TRUE(tariff.at("averageDeviation").is_number_integer());
    EXPECT_LE(tariff.at("lowestPrice").get<double>(), tariff.at("highestPrice").get<double>());
    // Copied into an int before the step, because the state itself moves on to the next slot.
    int slot = tariff.at("currentSlot");
    // 10:16 lies in the slot that began at 10:15, so exactly one boundary is crossed.
    h.step_to(SUMMER_MORNING + 16 * 60);
    EXPECT_EQ(h.find_by_key("tariff")->states.at("currentSlot"), slot + 1);
    EXPECT_EQ(h.find_by_key("epex")->states.at("currentSlotISO"), "2026-06-21T10:15:00+02:00");
}

TEST(Household, TimedEventsHappenAtTheirLocalTimeInTheOrderListed) {
    quellis::testing::ScopedTZ tz;
    ScopedClock guard(std::make_shared<FakeClock>(SUMMER_MORNING));
    Json doc = scenario("full_household");
    // Patches the events only. The two notations of 11:00 name the same instant, a null entry
    // drops the event of that name, and "day" counts local days from the one of the start.
    doc["events"] = Json::parse(R"({
        "pool pump on before the start": {"at": "09:00", "thing": "switch_1", "states": {"power": true}},
        "dishwasher on": {"at": "10:30", "thing": "switch_2", "states": {"power": true}},
        "car at 20 %": {"at": "11:00:00", "thing": "car", "states": {"batteryLevel": 20}},
        "car at 30 %": {"at": "11:00", "thing": "car", "states": {"batteryLevel": 30}},
        "car unplugged": {"at": "11:00", "thing": "wallbox", "states": {"pluggedIn": false}},
        "gone": null,
        "busy night": {"at": "00:30", "day": 1, "site": {"baseLoadW": 1000}},
        "slow dishwasher": {"at": "12:00", "thing": "switch_2", "params": {"loadW": 900},
                            "config": {"maxElectricalPower": 900.0, "durationMaxTotal": null}}
    })");
    Household h(doc, SUMMER_MORNING);
    // Eight names are listed, and the null one does not count.
    ASSERT_EQ(h.events().size(), 7u);
    EXPECT_EQ(h.events_done(), 1u);
    EXPECT_EQ(h.find_by_key("switch_1")->states["power"], true) << "what happened before the start has happened";

    // One long step stops at 10:30 for the dishwasher, so it draws for exactly half an hour of it.
    h.step_to(SUMMER_MORNING + 3600);
    // The end of a step is included: the three events at exactly 11:00 have run, with the 10:30
    // one and the one from before the start.
    EXPECT_EQ(h.events_done(), 5u);
    // 1800 W for half an hour is 900 Wh. Had the event been applied only at the end of the step,
    // this would be 0, and at its beginning 1800.
    EXPECT_NEAR(h.figures().device_wh.at(h.id_of("switch_2")), 1800 * 0.5, 1e-6);
    EXPECT_EQ(h.find_by_key("car")->states["batteryLevel"], 30) << "events at the same time in the order listed";
    EXPECT_EQ(h.find_by_key("car")->states["pluggedIn"], false);
    EXPECT_EQ(h.find_by_key("wallbox")->states["charging"], false);

    const std::uint64_t config_version = h.config_version();
    h.step_to(SUMMER_MORNING + 2 * 3600);
    EXPECT_GT(h.config_version(), config_version) << "a patched entry is a change of the store, for its answers";
    EXPECT_EQ(state(h, "switch_2", "currentPower"), 900.0);
    // The entry is taken by position, so the assertion below makes sure it belongs to switch_2
    // before its fields are checked.
    const Json &entry = h.config()["switchConfigurations"][1];
    ASSERT_EQ(entry["switchThingId"], h.id_of("switch_2"));
    EXPECT_EQ(entry["maxElectricalPower"], 900.0);
    EXPECT_FALSE(entry.contains("durationMaxTotal")) << "a merge patch: null removes";
    // A field the patch does not mention keeps its value.
    EXPECT_EQ(entry["durationMinAfterTurnOn"], 1800);
    // 00:30 of the next local day.
    const double next_night = SUMMER_MORNING + 14.5 * 3600;
    // Must be read before the step, because the event at that very time changes the base load for
    // good.
    const double usual = h.base_load_w(next_night);
    h.step_to(next_night);
    EXPECT_EQ(h.events_done(), 7u);
    // The event sets a new mean, from 450 W to 1000 W, and the daily curve keeps its shape: the
    // value at any time of day is scaled by 1000 / 450, about 2.2.
    EXPECT_NEAR(h.base_load_w(next_night), usual * 1000 / 450, 1e-6) << "the new mean load from then on";
}

TEST(Household, PassingCloudsMoveThePvByKilowattsWithinSeconds) {
    quellis::testing::ScopedTZ tz;
    constexpr double CLOUDY_NOON = 1782208800.0; // 2026-06-23 12:00 CEST
    ScopedClock guard(std::make_shared<FakeClock>(CLOUDY_NOON));
    Household cloudy(scenario("day_cloudy"), CLOUDY_NOON);
    Household sunny(scenario("day_sunny_summer"), CLOUDY_NOON);
    // pv_factor is a share of the peak power, so multiplying by 9800 W gives watts.
    const double kwp_w = 9800;
    double steepest_drop_w = 0, cloudy_wh = 0, sunny_wh = 0;
    // pv_factor is asked for a time directly, so neither household is stepped; both answer for the
    // same instants.
    for (int s = 0; s < 3600; ++s) {
        const double t = CLOUDY_NOON + s;
        // Keeps the largest fall between now and five seconds later: a factor going from 0.8 to
        // 0.3 is 4900 W. A rise gives a negative number and never wins.
        steepest_drop_w = std::max(steepest_drop_w, (cloudy.pv_factor(t) - cloudy.pv_factor(t + 5)) * kwp_w);
        cloudy_wh += cloudy.pv_factor(t) * kwp_w / 3600;
        sunny_wh += sunny.pv_factor(t) * kwp_w / 3600;
    }
    EXPECT_GT(steepest_drop_w, 4000) << "a cloud takes several kW within five seconds";
    EXPECT_LT(cloudy_wh, 0.8 * sunny_wh);
    EXPECT_GT(cloudy_wh, 0.3 * sunny_wh);
    // The same sky on every run.
    Household again(scenario("day_cloudy"), CLOUDY_NOON);
    // Compared exactly, and between two whole seconds: the clouds depend on the scenario and the
    // time alone, not on what was asked before.
    EXPECT_EQ(again.pv_factor(CLOUDY_NOON + 1234.5), cloudy.pv_factor(CLOUDY_NOON + 1234.5));
}

TEST(Household, AnHourlyPriceCurveHoldsForEveryQuarterOfItsHour) {
    quellis::testing::ScopedTZ tz;
    constexpr double MAY_MIDNIGHT = 1778968800.0; // 2026-05-17 00:00 CEST
    ScopedClock guard(std::make_shared<FakeClock>(MAY_MIDNIGHT));
    Json doc = scenario("day_negative_prices");
    Household h(doc, MAY_MIDNIGHT);
    const Json &hourly = doc["pricing"]["hourlyPricesCt"];
    // Covers the first and the last hour of the day and those around the negative price. Hour 14,
    // quarter 3 is 14:45 and must still read entry 14 of the curve.
    for (int hour : {0, 11, 13, 14, 23})
        for (int quarter = 0; quarter < 4; ++quarter)
            EXPECT_EQ(h.price_ct(MAY_MIDNIGHT + hour * 3600 + quarter * 900), hourly[hour].get<double>())
                << hour << ":" << quarter * 15;
    // 14:10, inside the hour priced at -8 ct, which is also the lowest of the day.
    h.step_to(MAY_MIDNIGHT + 14 * 3600 + 600);
    EXPECT_EQ(h.find_by_key("tariff")->states["currentTotalCost"], -8.0) << "the tariff passes the negative price on";
    EXPECT_EQ(h.find_by_key("tariff")->states["lowestPrice"], -8.0);
}

TEST(Household, PowerLogsSampleEveryMinute) {
    ScopedClock guard(std::make_shared<FakeClock>(SUMMER_MORNING));
    Household h(scenario("full_household"), SUMMER_MORNING);
    h.step_to(SUMMER_MORNING + 600);
    // The window opens 450 s after the start, so the samples at 480, 540 and 600 s fall into it.
    // No end is given, and the newest sample is included.
    Json answer = h.power_logs_answer({h.id_of("battery"), h.id_of("grid")}, SUMMER_MORNING + 600 - 150, std::nullopt,
                                      "SampleRate1Min");
    const Json &entries = answer["thingPowerLogEntries"];
    ASSERT_EQ(entries.size(), 6u) << entries.dump(); // minutes 8, 9 and 10 for both things
    // Both things come within one minute before the next minute begins, so the first two entries
    // are battery and grid.
    EXPECT_EQ(entries[0]["thingId"], h.id_of("battery"));
    EXPECT_EQ(entries[1]["thingId"], h.id_of("grid"));
    EXPECT_TRUE(entries[0]["currentPower"].is_number());
    EXPECT_THROW(h.power_logs_answer({h.id_of("grid")}, SUMMER_MORNING, std::nullopt, "SampleRate7Min"),
                 quellis::sim::HubRequestError);
}

// A household whose sun is shifted to another hour produces what an unshifted one produces at that hour (passing
// clouds included), while its clock, price slots and power log stay those of an unshifted one at the real time.
TEST(Household, SunShiftMovesOnlyThePvToTheChosenHour) {
    quellis::testing::ScopedTZ tz;
    struct Case {
        const char *what;
        double start;
        double hour;
        // The shift goes to the nearest time with that hour, forward or back: 21:00 to 11:00 is
        // -10 h, not +14 h, and 00:30 to 23:00 is -1.5 h, into the day before.
        double offset_s;
        bool produces;
    } cases[] = {
        {"a winter night shown at late morning", WINTER_NIGHT, 11.0, 9 * 3600.0, true},
        {"a summer morning shown at half past noon", SUMMER_MORNING, 12.5, 2.5 * 3600.0, true},
        {"a summer evening shown at late morning", SUMMER_MORNING + 11 * 3600.0, 11.0, -10 * 3600.0, true},
        {"just after midnight shown late the evening before", WINTER_NIGHT - 5400.0, 23.0, -1.5 * 3600.0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedClock guard(std::make_shared<FakeClock>(c.start));
        EXPECT_DOUBLE_EQ(Household::sun_offset_for_hour(c.start, c.hour), c.offset_s);
        Json sc = scenario("full_household");
        // Passing clouds make the PV change from second to second, so a shift that moved the sun
        // but not the clouds would show up as a difference.
        sc["site"]["cloudVariability"] = 0.4;
        // Three households from one document: the shifted one, one at the same clock time for
        // prices and log, and one really started at the sun's time for the PV.
        Household shifted(sc, c.start), clock(sc, c.start), sun(sc, c.start + c.offset_s);
        shifted.set_sun_offset(Household::sun_offset_for_hour(c.start, c.hour));
        // The first round is a step of no length, so the PV must already have followed
        // set_sun_offset.
        for (double later : {0.0, 1800.0}) {
            shifted.step_to(c.start + later);
            clock.step_to(c.start + later);
            sun.step_to(c.start + c.offset_s + later);
            EXPECT_EQ(shifted.time(), c.start + later);
            double pv = state(shifted, "pv", "currentPower");
            EXPECT_NEAR(pv, state(sun, "pv", "currentPower"), 1e-6);
            EXPECT_EQ(pv < -500, c.produces) << pv;
            for (const char *key : {"tariff", "epex"})
                EXPECT_EQ(shifted.find_by_key(key)->states, clock.find_by_key(key)->states) << key;
            // Compares only the times of the samples: the grid power in them differs, because the
            // PV does.
            auto stamps = [](const Household &h) {
                Json entries = h.power_logs_answer({h.id_of("grid")}, h.time() - 600, std::nullopt,
                                                   "SampleRate1Min")["thingPowerLogEntries"];
                std::vector<double> out;
                for (auto &e : entries)
                    out.push_back(e["timestamp"].get<double>());
                return out;
            };
            EXPECT_EQ(stamps(shifted), stamps(clock));
        }
    }
}

// A sun moved to another day of the year stands where it stands on that day: a demo in December shows the PV of a
// day in June. The hour is the one asked for, or the clock's.
TEST(Household, SunDateMovesThePvToThatDayOfTheYear) {
    quellis::testing::ScopedTZ tz;
    using quellis::DateTime;
    const double december_noon = DateTime::local(2026, 12, 15, 12).timestamp();
    struct Case {
        const char *what;
        double start;
        int month, day;
        // Left empty, the hour of the start time is kept.
        std::optional<double> hour;
        DateTime sun; // local
    } cases[] = {
        {"a December noon shown as a June late morning", december_noon, 6, 21, 11.0, DateTime::local(2026, 6, 21, 11)},
        {"a summer morning shown in December, the clock's hour", SUMMER_MORNING, 12, 15, std::nullopt,
         DateTime::local(2026, 12, 15, 10)},
        {"a winter night shown on a spring noon", WINTER_NIGHT, 3, 29, 12.5, DateTime::local(2026, 3, 29, 12, 30)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedClock guard(std::make_shared<FakeClock>(c.start));
        const double offset = Household::sun_offset_for_date(c.start, c.month, c.day, c.hour);
        // The offset joins two local times, so a change to summer time in between counts. From 1
        // January 02:00 CET to 29 March 12:30 CEST it is 87 days and 9.5 hours, not 10.5.
        EXPECT_DOUBLE_EQ(c.start + offset, c.sun.timestamp());
        const Json sc = scenario("full_household");
        Household shifted(sc, c.start), sun(sc, c.sun.timestamp());
        shifted.set_sun_offset(offset);
        for (double later : {0.0, 1800.0}) {
            shifted.step_to(c.start + later);
            sun.step_to(c.sun.timestamp() + later);
            EXPECT_EQ(shifted.time(), c.start + later);
            EXPECT_NEAR(state(shifted, "pv", "currentPower"), state(sun, "pv", "currentPower"), 1e-6);
        }
    }
    // The demo's case: at 11:00 the June sun gives the roof more than twice the December sun's power.
    ScopedClock guard(std::make_shared<FakeClock>(december_noon));
    Household june(scenario("full_household"), december_noon), december(scenario("full_household"), december_noon);
    // The states are read below without a step, since setting the offset recomputes the PV at
    // once.
    june.set_sun_offset(Household::sun_offset_for_date(december_noon, 6, 21, 11.0));
    december.set_sun_offset(Household::sun_offset_for_hour(december_noon, 11.0));
    // Both sides are negative, so "less than" means producing more: -7000 W is below 2 * -3000 W.
    EXPECT_LT(state(june, "pv", "currentPower"), 2 * state(december, "pv", "currentPower"));
    EXPECT_LT(state(june, "pv", "currentPower"), -6000);

    // The day is checked against its month: 31 is refused for April, as are 30 February and a
    // month or day of zero.
    for (auto [month, day] : {std::pair{2, 30}, {4, 31}, {13, 1}, {0, 5}, {6, 0}})
        EXPECT_THROW(Household::sun_offset_for_date(december_noon, month, day, 11.0), std::invalid_argument)
            << month << "-" << day;
}

TEST(Household, PowerSummaryAddsUpTheThingsInTheHubsSigns) {
    ScopedClock guard(std::make_shared<FakeClock>(SUMMER_MORNING));
    Household h(scenario("full_household"), SUMMER_MORNING);
    h.set_state(h.id_of("heatpump"), "sgReadyMode", "High");
    h.set_state(h.id_of("heatingrod"), "activateControlConsumer", true);
    h.set_state(h.id_of("heatingrod"), "powerSetpointConsumer", 1200);
    h.set_state(h.id_of("switch_1"), "power", true);
    h.step_to(SUMMER_MORNING + 60);
    PowerSummary s = h.power_summary();
    EXPECT_EQ(s.t, SUMMER_MORNING + 60);
    EXPECT_DOUBLE_EQ(s.grid_w, state(h, "grid", "currentPower"));
    // The summary turns the sign round: the state reads negative while producing, pv_w positive.
    EXPECT_DOUBLE_EQ(s.pv_w, -state(h, "pv", "currentPower"));
    EXPECT_GT(s.pv_w, 3000) << "production reads positive";
    // An assertion, because the lines below dereference these optionals.
    ASSERT_TRUE(s.battery_w && s.battery_soc_pct && s.heat_pump_w && s.heating_rod_w && s.switches_w && s.car_w);
    EXPECT_DOUBLE_EQ(*s.battery_w, state(h, "battery", "currentPower"));
    // The summary has the exact charge and the state a rounded level, so they may differ by half a
    // percent.
    EXPECT_NEAR(*s.battery_soc_pct, state(h, "battery", "batteryLevel"), 0.5);
    EXPECT_DOUBLE_EQ(*s.heat_pump_w, 3000.0);
    EXPECT_DOUBLE_EQ(*s.heating_rod_w, state(h, "heatingrod", "currentPower"));
    EXPECT_GT(*s.heating_rod_w, 1000);
    EXPECT_DOUBLE_EQ(*s.switches_w, state(h, "switch_1", "currentPower") + state(h, "switch_2", "currentPower"));
    // Only switch_1 is on, so the sum over both switches is its 800 W alone.
    EXPECT_DOUBLE_EQ(*s.switches_w, 800.0);
    EXPECT_EQ(s.switches_on, 1);
    EXPECT_EQ(s.switches, 2);
    // The car's power is the one its wallbox reports.
    EXPECT_DOUBLE_EQ(*s.car_w, state(h, "wallbox", "currentPower"));

    // The household is gone after this statement; the summary holds its own values and stays
    // valid.
    PowerSummary pv_only = Household(scenario("pv_only"), SUMMER_MORNING).power_summary();
    // Things a scenario lacks are empty rather than zero, so they can be told from things that are
    // switched off.
    EXPECT_FALSE(pv_only.battery_w || pv_only.battery_soc_pct || pv_only.heat_pump_w || pv_only.heating_rod_w ||
                 pv_only.switches_w || pv_only.car_w);
    EXPECT_EQ(pv_only.switches, 0);
}

TEST(Household, SummaryLineReadsAtAGlance) {
    quellis::testing::ScopedTZ tz;
    using W = std::optional<double>;
    struct Case {
        const char *what;
        double t, sun_offset_s, grid_w, pv_w;
        // An empty value leaves its part out of the line, a zero prints as 0.00 kW. The sun's time
        // shows when its offset is not zero, and its date only for a sun far from today: three
        // hours back from 02:00 crosses midnight and still prints just 23:00.
        W battery_w, battery_soc_pct, heat_pump_w, heating_rod_w, switches_w;
        int switches_on, switches;
        W car_w;
        const char *line;
    } cases[] = {
        {"everything, the sun shifted", SUMMER_MORNING + 65, 3600, -2349.6, 6104, 3200, 56.6, 500, 1200, 800, 1, 2, 0,
         "10:01:05 (sun 11:01) | grid -2.35 kW | PV 6.10 kW | battery +3.20 kW, SoC 57 % | heat pump 0.50 kW | "
         "heating rod 1.20 kW | switches 0.80 kW, 1 of 2 on | car 0.00 kW"},
        {"PV and the grid only, at night",
         WINTER_NIGHT,
         0,
         1234,
         0,
         {},
         {},
         {},
         {},
         {},
         0,
         0,
         {},
         "02:00:00 | grid +1.23 kW | PV 0.00 kW"},
        {"next to nothing shows no sign; a battery without capacity no SoC",
         WINTER_NIGHT,
         -3 * 3600,
         -3,
         2,
         -4,
         {},
         {},
         0,
         0,
         0,
         3,
         11040,
         "02:00:00 (sun 23:00) | grid 0.00 kW | PV 0.00 kW | battery 0.00 kW | heating rod 0.00 kW "
         "| switches 0.00 kW, 0 of 3 on | car 11.04 kW"},
        {"the sun on another day of the year shows its date",
         WINTER_NIGHT,
         171 * 86400.0 + 8 * 3600,
         512,
         7480,
         {},
         {},
         {},
         {},
         {},
         0,
         0,
         {},
         "02:00:00 (sun 21 Jun 11:00) | grid +0.51 kW | PV 7.48 kW"},
    };
    for (const auto &c : cases) {
        PowerSummary s;
        s.t = c.t;
        s.sun_offset_s = c.sun_offset_s;
        s.grid_w = c.grid_w;
        s.pv_w = c.pv_w;
        s.battery_w = c.battery_w;
        s.battery_soc_pct = c.battery_soc_pct;
        s.heat_pump_w = c.heat_pump_w;
        s.heating_rod_w = c.heating_rod_w;
        s.switches_w = c.switches_w;
        s.switches_on = c.switches_on;
        s.switches = c.switches;
        s.car_w = c.car_w;
        // Rounding comes before the sign: -2349.6 W gives -2.35, but -3 W gives 0.00 with no
        // minus. The last case adds 171 days and 8 hours to 02:00 and reads 11:00, as summer time
        // adds the missing hour.
        EXPECT_EQ(summary_line(s), c.line) << c.what;
    }
}

TEST(Household, EveryScenarioLoads) {
    ScopedClock guard(std::make_shared<FakeClock>(SUMMER_MORNING));
    // Reads the directory itself, so a newly added scenario is tested without a change here.
    for (auto &entry : std::filesystem::directory_iterator(QUELLIS_SCENARIO_DIR)) {
        if (entry.path().extension() != ".json")
            continue;
        // Names the file in a failure, as the loop would otherwise not tell which scenario broke.
        SCOPED_TRACE(entry.path().string());
        Household h(Household::load_scenario_file(entry.path().string()), SUMMER_MORNING);
        EXPECT_FALSE(h.things().empty());
        EXPECT_FALSE(h.config()["availableUseCases"].empty());
        h.step_to(SUMMER_MORNING + 120);
        // The figure is a maximum over the whole run, so one check after the step covers what
        // happened during it.
        EXPECT_LT(h.figures().max_balance_error_w, 1e-6);
    }
    Household full(scenario("full_household"), SUMMER_MORNING);
    // The arrays are compared in order, so the sequence of the use cases is fixed here too.
    EXPECT_EQ(full.config()["availableUseCases"],
              Json::array({"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseHeating", "HemsUseCaseHeatingRod",
                           "HemsUseCaseSwitch", "HemsUseCaseCharging", "HemsUseCaseDynamicEPricing"}));
    Household pv(scenario("pv_only"), SUMMER_MORNING);
    EXPECT_EQ(pv.things().size(), 2u);
    EXPECT_EQ(pv.config()["availableUseCases"], Json::array({"HemsUseCasePv"}));
    EXPECT_EQ(pv.config()["gridSupportThingId"], "");
}

TEST(Household, BadScenariosAreRefusedWithTheReason) {
    quellis::testing::TempDir dir("quellis-sim-scenarios");
    struct Case {
        // reason is a part of the message, enough to show that the load failed for the cause in
        // question. Times need two digits for the hour and must stay below 24:00, so both 7:30 and
        // 24:00 are refused.
        const char *text, *reason;
    } cases[] = {
        {"[1, 2]", "JSON object"},
        {"{\"things\": {\"x\": {\"kind\": \"toaster\"}}}", "toaster"},
        {"{\"things\": {\"x\": {\"kind\": \"switch\", \"states\": {\"nope\": 1}}}}", "no state nope"},
        {"{\"things\": {\"x\": {\"kind\": \"switch\", \"states\": {\"power\": 1}}}}", "boolean"},
        {"{\"base\": \"bad.json\"}", "names itself"},
        {"{\"things\": {\"w\": {\"kind\": \"chargepoint\", \"car\": \"nobody\"}}}", "no car"},
        {"{\"pricing\": {\"hourlyPricesCt\": [1, 2, 3]}}", "24 numbers"},
        {"{\"events\": [{\"at\": \"12:00\"}]}", "keyed by event name"},
        {"{\"events\": {\"e\": {\"at\": \"24:00\", \"site\": {\"baseLoadW\": 1}}}}", "local time of day"},
        {"{\"events\": {\"e\": {\"at\": \"7:30\", \"site\": {\"baseLoadW\": 1}}}}", "local time of day"},
        {"{\"events\": {\"e\": {\"at\": \"07:30\", \"day\": -1, \"site\": {\"baseLoadW\": 1}}}}", "whole days"},
        {"{\"events\": {\"e\": {\"at\": \"07:30\", \"thing\": \"x\", \"states\": {\"power\": true}}}}",
         "names no thing"},
        {"{\"things\": {\"x\": {\"kind\": \"switch\"}}, \"events\": {\"e\": {\"at\": \"07:30\", \"thing\": \"x\", "
         "\"states\": {\"on\": true}}}}",
         "has no state on"},
        {"{\"things\": {\"x\": {\"kind\": \"switch\"}}, \"events\": {\"e\": {\"at\": \"07:30\", \"thing\": \"x\", "
         "\"states\": {\"power\": 1}}}}",
         "boolean"},
        {"{\"events\": {\"e\": {\"at\": \"07:30\", \"states\": {\"power\": true}}}}", "names no \"thing\""},
        {"{\"things\": {\"x\": {\"kind\": \"car\"}}, \"events\": {\"e\": {\"at\": \"07:30\", \"thing\": \"x\", "
         "\"config\": {\"a\": 1}}}}",
         "no configuration entry"},
        {"{\"things\": {\"x\": {\"kind\": \"switch\"}}, \"events\": {\"e\": {\"at\": \"07:30\", \"thing\": \"x\"}}}",
         "changes nothing"},
    };
    for (auto &c : cases) {
        // The name matters: the case whose base is bad.json refers to itself only because it is
        // stored under that name. Each case overwrites the file of the one before.
        auto path = dir / "bad.json";
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is loaded.
        std::ofstream(path) << c.text;
        try {
            // Loading and building share one try block, so a scenario may be refused in either of
            // them.
            Household h(Household::load_scenario_file(path.string()), SUMMER_MORNING);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const ScenarioError &e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

TEST(Household, IdsAreStableAcrossLoads) {
    Household a(scenario("full_household"), SUMMER_MORNING);
    Household b(scenario("full_household"), SUMMER_MORNING);
    // Whole answers are compared, so the ids must come out the same from the same scenario, and
    // not be drawn at random on each load.
    EXPECT_EQ(a.things_answer(), b.things_answer());
    EXPECT_EQ(a.thing_classes_answer(), b.thing_classes_answer());
    // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(a.id_of("pv").size(), 36u);
}

} // namespace

} // namespace household_test
} // namespace
