// The household's physics and scenario loading, fast-forwarded with the fake clock.
#include "quellis/platform/clock.hpp"
#include "sim/household.hpp"
#include "sim/sim_hub.hpp"
#include "support/scoped_tz.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

using quellis::FakeClock;
using quellis::Json;
using quellis::ScopedClock;
using quellis::sim::Household;
using quellis::sim::ScenarioError;
using quellis::sim::SimHub;
using quellis::sim::ThingKind;

namespace {

constexpr double SUMMER_MORNING = 1782028800.0; // 2026-06-21 10:00 CEST
constexpr double WINTER_NIGHT = 1767229200.0;   // 2026-01-01 02:00 CET

Json scenario(const std::string &name) {
    return Household::load_scenario_file(Household::scenario_path(name));
}

double state(const Household &h, const std::string &key, const std::string &name) {
    return h.find_by_key(key)->states.at(name).get<double>();
}

// The meter must read base load + every thing's own power (signed as the hub reports it).
double balance_error(const Household &h, double t) {
    double sum = h.base_load_w(t);
    for (auto &th : h.things()) {
        if (th.kind == ThingKind::GridMeter || th.kind == ThingKind::Car || !th.states.contains("currentPower"))
            continue;
        sum += th.states.at("currentPower").get<double>();
    }
    return std::fabs(sum - state(h, "grid", "currentPower"));
}

TEST(Household, EnergyBalanceHoldsAtEveryStepOfAnHour) {
    ScopedClock guard(std::make_shared<FakeClock>(SUMMER_MORNING));
    Household h(scenario("full_household"), SUMMER_MORNING);
    // Make the hour busy: loads switch, the battery is forced, the car charges, limits bite.
    h.set_state(h.id_of("switch_1"), "power", true);
    h.set_state(h.id_of("heatpump"), "sgReadyMode", "High");
    h.set_state(h.id_of("heatingrod"), "activateControlConsumer", true);
    h.set_state(h.id_of("heatingrod"), "powerSetpointConsumer", 2000);
    double import_wh = 0, export_wh = 0;
    for (int s = 1; s <= 3600; ++s) {
        if (s == 900)
            h.set_state(h.id_of("battery"), "enableForcePower", true),
                h.set_state(h.id_of("battery"), "forcePower", -3000.0);
        if (s == 1800)
            h.set_state(h.id_of("pv"), "activateLpp", true), h.set_state(h.id_of("pv"), "powerLimitProducer", 2000.0);
        if (s == 2700)
            h.set_state(h.id_of("switch_2"), "power", true), h.set_state(h.id_of("wallbox"), "maxChargingCurrent", 8);
        h.step_to(SUMMER_MORNING + s);
        ASSERT_LT(balance_error(h, h.time()), 1e-6) << "at second " << s;
        double g = state(h, "grid", "currentPower");
        (g > 0 ? import_wh : export_wh) += std::fabs(g) / 3600.0;
    }
    const auto &f = h.figures();
    EXPECT_NEAR(f.simulated_s, 3600, 1e-9);
    EXPECT_LT(f.max_balance_error_w, 1e-6);
    // Figures integrate the power held over each step; the loop above sampled at the step ends.
    EXPECT_NEAR(f.grid_import_wh, import_wh, 50);
    EXPECT_NEAR(f.grid_export_wh, export_wh, 50);
    EXPECT_GT(f.pv_wh, 0);
    // The meter's counters agree with the figures.
    EXPECT_NEAR(state(h, "grid", "totalEnergyConsumed") * 1000, f.grid_import_wh, 1e-6);
    EXPECT_NEAR(state(h, "grid", "totalEnergyProduced") * 1000, f.grid_export_wh, 1e-6);
}

TEST(Household, SignsFollowTheHub) {
    ScopedClock guard(std::make_shared<FakeClock>(SUMMER_MORNING));
    Household h(scenario("pv_only"), SUMMER_MORNING);
    h.step_to(SUMMER_MORNING + 60);
    double pv = state(h, "pv", "currentPower");
    EXPECT_LT(pv, -3000) << "a 9.8 kWp roof at summer mid-morning produces, reported negative";
    EXPECT_LT(state(h, "grid", "currentPower"), 0) << "exporting reads negative";
    EXPECT_NEAR(state(h, "grid", "currentPower"), h.base_load_w(h.time()) + pv, 1e-6);

    Household night(scenario("pv_only"), WINTER_NIGHT);
    night.step_to(WINTER_NIGHT + 60);
    EXPECT_EQ(state(night, "pv", "currentPower"), 0.0);
    EXPECT_GT(state(night, "grid", "currentPower"), 0) << "importing reads positive";
}

TEST(Household, BatteryChargesFromSurplusAndStopsWhenFull) {
    ScopedClock guard(std::make_shared<FakeClock>(SUMMER_MORNING));
    Household h(scenario("full_household"), SUMMER_MORNING);
    h.set_state(h.id_of("wallbox"), "power", false);
    h.set_state(h.id_of("battery"), "batteryLevel", 98);
    h.step_to(SUMMER_MORNING + 1);
    EXPECT_GT(state(h, "battery", "currentPower"), 0) << "positive while charging";
    h.step_to(SUMMER_MORNING + 3600);
    EXPECT_EQ(h.find_by_key("battery")->states["batteryLevel"], 100);
    EXPECT_EQ(state(h, "battery", "currentPower"), 0.0);

    // A forced discharge is capped by the rate and stops at the floor.
    h.set_state(h.id_of("battery"), "enableForcePower", true);
    h.set_state(h.id_of("battery"), "forcePower", -5000.0);
    h.step_to(h.time() + 1);
    EXPECT_EQ(state(h, "battery", "currentPower"), -5000.0);
    h.step_to(h.time() + 4 * 3600);
    EXPECT_EQ(h.find_by_key("battery")->states["batteryLevel"], 5);
    EXPECT_EQ(state(h, "battery", "currentPower"), 0.0);
}

TEST(Household, CarChargesUntilFullOnlyWhilePluggedIn) {
    ScopedClock guard(std::make_shared<FakeClock>(WINTER_NIGHT));
    Household h(scenario("full_household"), WINTER_NIGHT);
    std::string wallbox = h.id_of("wallbox");
    h.step_to(WINTER_NIGHT + 1);
    EXPECT_EQ(h.find_thing(wallbox)->states["charging"], true);
    EXPECT_EQ(h.find_thing(wallbox)->states["currentPower"], 16 * 3 * 230);
    h.set_state(wallbox, "desiredPhaseCount", 1);
    h.step_to(h.time() + 1);
    EXPECT_EQ(h.find_thing(wallbox)->states["currentPower"], 16 * 230);
    h.set_state(wallbox, "desiredPhaseCount", 3);
    h.set_state(wallbox, "pluggedIn", false);
    EXPECT_EQ(h.find_by_key("car")->states["pluggedIn"], false);
    h.step_to(h.time() + 1);
    EXPECT_EQ(h.find_thing(wallbox)->states["charging"], false);
    EXPECT_EQ(h.find_thing(wallbox)->states["currentPower"], 0);
    h.set_state(wallbox, "pluggedIn", true);
    int level = h.find_by_key("car")->states["batteryLevel"];
    h.step_to(h.time() + 3600);
    EXPECT_GT(h.find_by_key("car")->states["batteryLevel"].get<int>(), level + 10);
    h.step_to(h.time() + 10 * 3600);
    EXPECT_EQ(h.find_by_key("car")->states["batteryLevel"], 100);
    EXPECT_EQ(h.find_thing(wallbox)->states["charging"], false);
}

TEST(Household, PricesPerQuarterHourInTheFormsTheDevicesRead) {
    quellis::testing::ScopedTZ tz;
    ScopedClock guard(std::make_shared<FakeClock>(SUMMER_MORNING));
    Household h(scenario("full_household"), SUMMER_MORNING + 7 * 60);
    const auto &tariff = h.find_by_key("tariff")->states;
    const auto &source = h.find_by_key("epex")->states;
    EXPECT_EQ(source.at("currentSlotISO"), "2026-06-21T10:00:00+02:00");
    const Json &series = source.at("priceSeries");
    ASSERT_TRUE(series.contains("2026-06-21T08:00:00Z"));
    EXPECT_EQ(series.size(), 2u * 96u);
    EXPECT_EQ(series.begin().key(), "2026-06-20T22:00:00Z") << "from local midnight on, in UTC";
    EXPECT_DOUBLE_EQ(tariff.at("currentTotalCost").get<double>(), series["2026-06-21T08:00:00Z"].get<double>());
    EXPECT_TRUE(tariff.at("averageDeviation").is_number_integer());
    EXPECT_LE(tariff.at("lowestPrice").get<double>(), tariff.at("highestPrice").get<double>());
    int slot = tariff.at("currentSlot");
    h.step_to(SUMMER_MORNING + 16 * 60);
    EXPECT_EQ(h.find_by_key("tariff")->states.at("currentSlot"), slot + 1);
    EXPECT_EQ(h.find_by_key("epex")->states.at("currentSlotISO"), "2026-06-21T10:15:00+02:00");
}

TEST(Household, PowerLogsSampleEveryMinute) {
    ScopedClock guard(std::make_shared<FakeClock>(SUMMER_MORNING));
    Household h(scenario("full_household"), SUMMER_MORNING);
    h.step_to(SUMMER_MORNING + 600);
    Json answer = h.power_logs_answer({h.id_of("battery"), h.id_of("grid")}, SUMMER_MORNING + 600 - 150, std::nullopt,
                                      "SampleRate1Min");
    const Json &entries = answer["thingPowerLogEntries"];
    ASSERT_EQ(entries.size(), 6u) << entries.dump(); // minutes 8, 9 and 10 for both things
    EXPECT_EQ(entries[0]["thingId"], h.id_of("battery"));
    EXPECT_EQ(entries[1]["thingId"], h.id_of("grid"));
    EXPECT_TRUE(entries[0]["currentPower"].is_number());
    EXPECT_THROW(h.power_logs_answer({h.id_of("grid")}, SUMMER_MORNING, std::nullopt, "SampleRate7Min"),
                 quellis::sim::HubRequestError);
}

TEST(Household, EveryScenarioLoads) {
    ScopedClock guard(std::make_shared<FakeClock>(SUMMER_MORNING));
    for (auto &entry : std::filesystem::directory_iterator(QUELLIS_SCENARIO_DIR)) {
        if (entry.path().extension() != ".json")
            continue;
        SCOPED_TRACE(entry.path().string());
        Household h(Household::load_scenario_file(entry.path().string()), SUMMER_MORNING);
        EXPECT_FALSE(h.things().empty());
        EXPECT_FALSE(h.config()["availableUseCases"].empty());
        h.step_to(SUMMER_MORNING + 120);
        EXPECT_LT(h.figures().max_balance_error_w, 1e-6);
    }
    Household full(scenario("full_household"), SUMMER_MORNING);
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
        const char *text, *reason;
    } cases[] = {
        {"[1, 2]", "JSON object"},
        {"{\"things\": {\"x\": {\"kind\": \"toaster\"}}}", "toaster"},
        {"{\"things\": {\"x\": {\"kind\": \"switch\", \"states\": {\"nope\": 1}}}}", "no state nope"},
        {"{\"things\": {\"x\": {\"kind\": \"switch\", \"states\": {\"power\": 1}}}}", "boolean"},
        {"{\"base\": \"bad.json\"}", "names itself"},
        {"{\"things\": {\"w\": {\"kind\": \"chargepoint\", \"car\": \"nobody\"}}}", "no car"},
    };
    for (auto &c : cases) {
        auto path = dir / "bad.json";
        std::ofstream(path) << c.text;
        try {
            Household h(Household::load_scenario_file(path.string()), SUMMER_MORNING);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const ScenarioError &e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

TEST(Household, IdsAreStableAcrossLoads) {
    Household a(scenario("full_household"), SUMMER_MORNING);
    Household b(scenario("full_household"), SUMMER_MORNING);
    EXPECT_EQ(a.things_answer(), b.things_answer());
    EXPECT_EQ(a.thing_classes_answer(), b.thing_classes_answer());
    EXPECT_EQ(a.id_of("pv").size(), 36u);
}

} // namespace
