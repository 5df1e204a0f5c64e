// Avoid-zero-feed-in over a day and a half of the simulated household, through the whole start-up sequence on the
// stepping clock with the simulated optimisation and PV forecast services: on a sunny day whose midday prices are
// negative the battery holds back in the morning and fills up in the negative-price hours; on the next day, without
// negative prices, it charges from the morning sun without a limit.
#include "quellis/controllers/battery_controller.hpp"
#include "quellis/startup.hpp"
#include "sim/cloud_services.hpp"
#include "sim/household_day.hpp"
#include "sim/sim_hub.hpp"
#include "support/cycle_script.hpp"
#include "support/ems_sim.hpp"
#include "support/forecast_bench.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_tz.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace battery_azfi_day_test {

using namespace quellis;
using quellis::controllers::BatteryController;
using quellis::testing::CycleScript;
using quellis::testing::SteppingClock;

namespace {

const double DAY1 = DateTime::with_offset(7200, 2026, 6, 21).timestamp(); // 2026-06-21 00:00 CEST
constexpr double HOUR = 3600;
constexpr double NEGATIVE_FROM = 11 * HOUR; // prices at -2 ct/kWh from 11:00 to 14:00
constexpr double NEGATIVE_TO = 14 * HOUR;

// PV, the battery (50 %, run by itself, limited by power), the grid meter, the price data source with the midday
// prices below zero, and the charge point without its car; avoid-zero-feed-in switched on.
Json negative_midday() {
    Json doc = sim::load_scenario("full_household");
    for (const char *gone : {"heatpump", "heatingrod", "switch_1", "switch_2", "gridop", "tariff"})
        doc["things"].erase(gone);
    doc["things"]["wallbox"]["pluggedIn"] = false;
    Json &battery = doc["things"]["battery"];
    battery["interfaces"] = {"battery", "energystorage", "controllablebattery", "limitableconsumer"};
    battery["states"]["batteryLevel"] = 50;
    battery["config"]["optimizationEnabled"] = false;
    battery["config"]["avoidZeroFeedInEnabled"] = true;
    Json prices = Json::array();
    for (int slot = 0; slot < 96; ++slot)
        prices.push_back(slot >= NEGATIVE_FROM / 900 && slot < NEGATIVE_TO / 900 ? -2.0 : 25.0);
    doc["pricing"]["pricesCt"] = prices;
    doc["useCases"] = {"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseCharging",
                       "HemsUseCaseAvoidZeroCompensation"};
    return doc;
}

// What the hub shows of the battery after a cycle.
struct Sample {
    double t = 0;
    long long level = 0;      // %
    double battery_w = 0;     // positive while charging
    double grid_w = 0;        // positive while drawing
    bool limit_on = false;    // activateLpc
    double limit_w = 0;       // powerLimitConsumer
    bool azfi_active = false; // the battery configuration's avoidZeroFeedInActive
};

struct AzfiDay {
    quellis::testing::ScopedTZ tz;
    std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>(DAY1);
    ScopedClock guard{clock};
    Json scenario = negative_midday();
    std::unique_ptr<sim::SimHub> hub = std::make_unique<sim::SimHub>(scenario);
    sim::OptimizationService opti{scenario};
    sim::PvForecastService pv{scenario};
    quellis::testing::TempDir state{"azfi-day"};
    RunnerHooks hooks;
    Args args;
    BatteryController *battery_controller = nullptr;

    AzfiDay() {
        clock->keep_sleeps = false;
        hooks = quellis::testing::in_process_hooks(*hub, state.str());
        hooks.before_run = [this](EMS &ems) {
            for (const auto &c : ems.controllers())
                if (auto *b = dynamic_cast<BatteryController *>(c.get()))
                    battery_controller = b;
        };
        args = quellis::testing::in_process_args();
        args.opti_url = opti.base_url();
        args.pv_forecast_url = pv.base_url();
    }

    Sample sample() {
        const std::string battery = hub->id_of("battery");
        Sample s;
        s.t = clock->now() - DAY1;
        s.level = hub->get_state(battery, "batteryLevel").get<long long>();
        s.battery_w = hub->get_state(battery, "currentPower").get<double>();
        s.grid_w = hub->get_state(hub->id_of("grid"), "currentPower").get<double>();
        s.limit_on = hub->get_state(battery, "activateLpc").get<bool>();
        s.limit_w = hub->get_state(battery, "powerLimitConsumer").get<double>();
        s.azfi_active = hub->get_config("batteryConfigurations")[0].at("avoidZeroFeedInActive").get<bool>();
        return s;
    }
};

std::string at(double t) {
    return fmt::format("day {} {:02}:{:02}", static_cast<int>(t / 86400) + 1, static_cast<int>(t / 3600) % 24,
                       static_cast<int>(t / 60) % 60);
}

} // namespace

TEST(BatteryAzfiDay, WithNegativeMiddayPricesTheBatteryFillsUpInThemAndTheNextDayItChargesFreely) {
    AzfiDay run;
    CycleScript script(*run.clock, *run.hub);
    std::vector<Sample> samples;
    const auto take = [&](const auto &) { samples.push_back(run.sample()); };
    script.step(0).check(take);
    // A cycle a minute for 36 hours. In the evening the next day's prices come: none below zero.
    for (int minute = 1; minute <= 36 * 60; ++minute) {
        CycleScript &row = script.step(60);
        if (minute == 20 * 60)
            row.on_hub([&](sim::SimHub &hub) {
                hub.override_state(hub.id_of("epex"), "priceSeries",
                                   quellis::testing::price_series(DAY1, std::vector<double>(3 * 96, 25.0)));
            });
        row.check(take);
    }
    // The controller's own limits at the end (it goes with its pass when the run stops).
    std::optional<double> power_limit_w = -1.0;
    std::optional<int> soc_limit = -1;
    script.check([&](const auto &) {
        ASSERT_NE(run.battery_controller, nullptr);
        power_limit_w = run.battery_controller->avoid_zero_feedin_power_limit;
        soc_limit = run.battery_controller->avoid_zero_feedin_soc_limit;
    });
    script.run([&] { runner(run.args, run.hooks); });
    ASSERT_EQ(samples.size(), 36u * 60 + 1);

    const auto between = [&](double from, double to) {
        std::vector<Sample> out;
        for (const auto &s : samples)
            if (s.t >= from && s.t < to)
                out.push_back(s);
        return out;
    };
    const auto level_at = [&](double t) {
        return std::find_if(samples.begin(), samples.end(), [t](const Sample &s) { return s.t >= t; })->level;
    };

    // Day 1, morning: the sun shines and is fed into the grid, the battery is held at its level.
    for (const auto &s : between(7 * HOUR, NEGATIVE_FROM)) {
        SCOPED_TRACE(at(s.t));
        EXPECT_TRUE(s.limit_on);
        EXPECT_TRUE(s.azfi_active);
        EXPECT_LE(s.battery_w, s.limit_w + 1e-6);
    }
    EXPECT_LT(between(10 * HOUR, 10 * HOUR + 60).front().grid_w, -3000) << "exported instead of stored";
    EXPECT_LE(level_at(NEGATIVE_FROM), level_at(7 * HOUR));
    EXPECT_LT(level_at(NEGATIVE_FROM), 50);

    // In the negative-price hours the limit is lifted and the battery fills up, not before.
    const auto full = std::find_if(samples.begin(), samples.end(), [](const Sample &s) { return s.level >= 100; });
    ASSERT_NE(full, samples.end()) << "the battery never got full";
    EXPECT_GE(full->t, NEGATIVE_FROM) << at(full->t);
    EXPECT_LT(full->t, NEGATIVE_TO) << at(full->t);
    for (const auto &s : between(NEGATIVE_FROM + 300, NEGATIVE_TO)) {
        SCOPED_TRACE(at(s.t));
        EXPECT_FALSE(s.limit_on);
        EXPECT_FALSE(s.azfi_active);
    }

    // Day 2, without negative prices: no limit at all, and the battery charges from the morning sun.
    for (const auto &s : between(24 * HOUR + 4 * HOUR, 36 * HOUR)) {
        SCOPED_TRACE(at(s.t));
        EXPECT_FALSE(s.limit_on);
        EXPECT_FALSE(s.azfi_active);
    }
    EXPECT_GT(level_at(24 * HOUR + 10 * HOUR), level_at(24 * HOUR + 6 * HOUR) + 20);
    EXPECT_EQ(power_limit_w, std::nullopt);
    EXPECT_EQ(soc_limit, std::nullopt);
}

// The family home's day of negative prices with avoid-zero-feed-in switched on, from 21:00 through the night: the
// first rescheduling of the run brings a forecast that begins after today's sunset and ends before tomorrow's. The
// night has nothing to plan: no error, and the night said once.
TEST(BatteryAzfiDay, AForecastFromAfterSunsetLeavesTheNightWithoutErrors) {
    quellis::testing::ScopedTZ tz;
    quellis::testing::TempDir work("azfi-night");
    sim::DayRunOptions options;
    options.scenario = "day_negative_prices";
    options.from_h = 21;
    options.hours = 4.5;
    options.work_dir = work.str();
    options.max_wall_s = 600;
    options.scenario_patch = Json::parse(R"({
        "useCases": ["HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseHeating", "HemsUseCaseHeatingRod",
                     "HemsUseCaseSwitch", "HemsUseCaseCharging", "HemsUseCaseDynamicEPricing",
                     "HemsUseCaseAvoidZeroCompensation"],
        "things": {"battery": {"config": {"avoidZeroFeedInEnabled": true}}}})");
    // The daemon's records from INFO on, to count the night's one line.
    char *echoed = nullptr;
    std::size_t echoed_size = 0;
    std::FILE *echo = open_memstream(&echoed, &echoed_size);
    ASSERT_NE(echo, nullptr);
    options.log_echo = echo;
    options.log_echo_level = Level::INFO;
    const sim::DayFigures day = sim::run_household_day(options);
    std::fclose(echo);
    const std::string log(echoed, echoed_size);
    std::free(echoed);

    EXPECT_EQ(day.failure, "");
    std::string errors;
    for (const auto &[message, count] : day.messages)
        if (message.rfind("ERROR", 0) == 0)
            errors += fmt::format("\n  {} x {}", count, message);
    EXPECT_EQ(day.errors, 0) << errors;
    long said = 0;
    for (std::size_t at = log.find("AZFI: the sun has set"); at != std::string::npos;
         at = log.find("AZFI: the sun has set", at + 1))
        ++said;
    EXPECT_EQ(said, 1);
}

} // namespace battery_azfi_day_test
} // namespace
