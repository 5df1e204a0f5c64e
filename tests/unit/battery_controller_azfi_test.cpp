// Battery controller, avoid-zero-feed-in control: when it runs (switch, use case, interval, test forecast), what it
// decides from the aligned forecast of a real forecast provider, the limits it computes, and that every way out
// without a limit releases both limits.
#include "quellis/controllers/battery_controller.hpp"

#include "quellis/errors.hpp"
#include "quellis/forecast_provider.hpp"
#include "quellis/platform/clock.hpp"
#include "support/battery_bench.hpp"
#include "support/forecast_bench.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_tz.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace battery_controller_azfi_test {

using namespace quellis;
using quellis::controllers::BatteryController;
using quellis::testing::BAT;
using quellis::testing::BatteryBench;
using quellis::testing::CONTROLLABLE;
using quellis::testing::EPEX;
using quellis::testing::ForecastBench;
using quellis::testing::FULLY_MANAGED;
using quellis::testing::log_lines;
using quellis::testing::LogCapture;
using quellis::testing::LOGGER;
using quellis::testing::price_series;
using quellis::testing::Written;

namespace {

const char *const AZFI = "HemsUseCaseAvoidZeroCompensation";
const double MIDNIGHT = DateTime::with_offset(7200, 2026, 6, 21).timestamp(); // 2026-06-21 00:00 CEST
const double AT_10_37 = MIDNIGHT + 10 * 3600 + 37 * 60;
constexpr std::size_t NOW_SLOT = 42; // 10:30, the slot of 10:37 in the period from midnight

// From the current slot on: PV and demand in kW and the prices.
struct Ahead {
    std::vector<double> pv_kw;
    std::vector<double> demand_kw;
    std::vector<double> prices;
};

// 3.3 kW of PV for the 33 slots from now (so 24 slots to the cut-off), 0.3 kW demand, 10 ct/kWh except the
// given prices from the current slot on.
Ahead sunny_until_cutoff(std::vector<std::pair<std::size_t, double>> prices = {}, double pv_kw = 3.3) {
    Ahead a{std::vector<double>(54, 0.0), std::vector<double>(54, 0.3), std::vector<double>(54, 10.0)};
    std::fill_n(a.pv_kw.begin(), 33, pv_kw);
    for (const auto &[slot, price] : prices)
        a.prices[slot] = price;
    return a;
}
std::vector<std::pair<std::size_t, double>> at(std::vector<std::size_t> slots, double price) {
    std::vector<std::pair<std::size_t, double>> out;
    for (auto s : slots)
        out.emplace_back(s, price);
    return out;
}

// The battery bench with the controller rebuilt over a forecast provider, on the fake clock in CET/CEST; the use
// case and the user's switch on.
struct AzfiBench {
    quellis::testing::ScopedTZ tz;
    std::shared_ptr<FakeClock> clock;
    ScopedClock guard;
    ForecastBench forecast;
    BatteryBench bench;

    explicit AzfiBench(double now = AT_10_37, const std::vector<std::string> &interfaces = CONTROLLABLE,
                       const Json &config = {}, bool test_forecast = false)
        : clock(std::make_shared<FakeClock>(now)), guard(clock), forecast(test_forecast),
          bench(interfaces, with_switch_on(config)) {
        bench.use_cases = {AZFI};
        bench.controller.reset();
        bench.controller = std::make_unique<BatteryController>(
            bench.bat, bench.config->battery_config(), std::make_shared<ForecastProvider>(bench.epex, forecast.plenopt),
            bench.hub);
        bench.clear_calls();
    }
    static Json with_switch_on(const Json &config) {
        Json c = {{"avoidZeroFeedInEnabled", true}};
        if (config.is_object())
            c.update(config);
        return c;
    }
    BatteryController &controller() { return *bench.controller; }

    // The period laid out at midnight; the price data source's current slot is 10:30.
    void set_ahead(const Ahead &a) {
        std::vector<double> pv(96, 0.0), demand(96, 0.3), prices(96, 10.0);
        std::copy(a.pv_kw.begin(), a.pv_kw.end(), pv.begin() + NOW_SLOT);
        std::copy(a.demand_kw.begin(), a.demand_kw.end(), demand.begin() + NOW_SLOT);
        std::copy(a.prices.begin(), a.prices.end(), prices.begin() + NOW_SLOT);
        forecast.set_period(DateTime::local(2026, 6, 21), pv, demand);
        bench.set_states(
            EPEX, {{"priceSeries", price_series(MIDNIGHT, prices)}, {"currentSlotISO", "2026-06-21T10:30:00+02:00"}});
    }
    bool ran(const LogCapture &logs) const {
        const auto lines = log_lines(logs.records, LOGGER);
        return std::count(lines.begin(), lines.end(), "AZFI: is enabled - lets check the battery!") > 0;
    }
};

bool logged(const LogCapture &logs, const std::string &message) {
    const auto lines = log_lines(logs.records, LOGGER);
    return std::find(lines.begin(), lines.end(), message) != lines.end();
}

} // namespace

TEST(BatteryControllerAzfi, RunsWhenSwitchedOnThenEveryIntervalNeverWithoutTheUseCase) {
    // A fully managed battery keeps the controller on while the user's switch is off.
    AzfiBench b(AT_10_37, FULLY_MANAGED, {{"fullymanagableBattery", true}, {"avoidZeroFeedInEnabled", true}});
    b.set_ahead(sunny_until_cutoff(at({8, 9, 10, 11}, -1.0)));
    struct Row {
        double after_s;
        bool azfi_switch;
        bool use_case;
        bool runs;
        bool limited;           // a power limit is held after the cycle
        const char *transition; // logged in the cycle, or nullptr
    };
    const Row rows[] = {
        // Switched on while the use case is off: noticed, but nothing runs.
        {0, true, false, false, false, "Transition: DISABLED → ENABLED"},
        // The use case comes on: the switch is no news any more, the interval runs from the construction.
        {0.5, true, true, false, false, nullptr},
        {299.5, true, true, true, true, nullptr},
        {299, true, true, false, true, nullptr},
        {1, true, true, true, true, nullptr},
        // Switched off: both limits go at once; switched on again: it runs at once, within the interval.
        {10, false, true, false, false, "Transition: ENABLED → DISABLED"},
        {10, true, true, true, true, "Transition: DISABLED → ENABLED"},
        // The use case goes: nothing runs however long, and the limits stay as they were.
        {10, true, false, false, true, nullptr},
        {600, true, false, false, true, nullptr},
        {0, true, true, true, true, nullptr},
    };
    int row = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(row++);
        b.clock->advance(r.after_s);
        b.bench.entry["avoidZeroFeedInEnabled"] = r.azfi_switch;
        b.bench.use_cases = r.use_case ? std::vector<std::string>{AZFI} : std::vector<std::string>{};
        LogCapture logs;
        b.bench.cycle();
        EXPECT_TRUE(b.controller().enabled);
        EXPECT_EQ(b.ran(logs), r.runs);
        EXPECT_EQ(b.controller().avoid_zero_feedin_power_limit.has_value(), r.limited);
        EXPECT_EQ(b.controller().avoid_zero_feedin_soc_limit.has_value(), r.limited);
        for (const char *t : {"Transition: DISABLED → ENABLED", "Transition: ENABLED → DISABLED"})
            EXPECT_EQ(logged(logs, t), r.transition && std::string(r.transition) == t) << t;
        if (!r.runs) {
            EXPECT_TRUE(
                logged(logs, r.azfi_switch ? "AZFI: enabled but not time yet." : "AZFI: not enabled or not needed."));
        }
    }
}

TEST(BatteryControllerAzfi, OnTheTestForecastItRunsEveryCycle) {
    AzfiBench b(AT_10_37, CONTROLLABLE, {}, true);
    b.set_ahead(sunny_until_cutoff(at({8, 9, 10, 11}, -1.0)));
    for (int cycle = 0; cycle < 3; ++cycle) {
        b.clock->advance(0.5);
        LogCapture logs;
        b.bench.cycle();
        EXPECT_TRUE(b.ran(logs)) << cycle;
        EXPECT_TRUE(logged(logs, "AZFI conditions: config=True uc_active=True interval_due=False test_forecast=True "
                                 "toggleChanged=" +
                                     std::string(cycle == 0 ? "True" : "False") + " -> decision=True"));
    }
}

TEST(BatteryControllerAzfi, TheForecastDecidesBetweenNoLimitAStopAndAPlannedLimit) {
    struct Case {
        const char *name;
        Ahead ahead;
        int level;
        std::optional<double> power_w;
        std::optional<int> soc;
        const char *said;
    };
    const Case cases[] = {
        // 10 kWh at 50 %, 3000 Wh of surplus in 4 negative slots of the 24 to the cut-off, at 10:37: 2000 Wh left to
        // charge over 20 slots less 7 minutes, 409.6 W.
        {"the worked example", sunny_until_cutoff(at({8, 9, 10, 11}, -1.0)), 50, 400.0, 70,
         "Capacity to charge in positive price zone: 2000.0 Wh\n PV Surplus in neg price zone:3000.0 Wh,\nsoc_limit:70 "
         "%, "
         "power limit:409.556313993174 W, rounded: 400 A, in 4.883333333333334 hours and 4 neg_slots"},
        {"a price of exactly 0 counts as negative", sunny_until_cutoff(at({8, 9, 10, 11}, 0.0)), 50, 400.0, 70,
         nullptr},
        {"the day's surplus does not fill the battery", sunny_until_cutoff(at({8, 9, 10, 11}, -1.0), 0.5), 50,
         std::nullopt, std::nullopt,
         "Pv surplus of the day (1200.0 Wh) wound not charge battery (5000.0 Wh) full today"},
        {"no price at or below 0", sunny_until_cutoff(), 50, std::nullopt, std::nullopt,
         "No negative prices found, no shift of battery capacity needed"},
        {"a negative price now", sunny_until_cutoff(at({0, 9}, -2.5)), 50, std::nullopt, std::nullopt,
         "Current price is negative (-2.5), charge with 100%"},
        {"a price of 0 now", sunny_until_cutoff(at({0, 9}, 0.0)), 50, std::nullopt, std::nullopt,
         "Current price is negative (0.0), charge with 100%"},
        {"the negative slots alone fill the battery", sunny_until_cutoff(at({8, 9, 10, 11, 12, 13, 14, 15}, -1.0)), 50,
         0.0, 50,
         "Pv surplus and battery energy (6000.0, 5000.0) are higher than battery capacity (10000.0), shift battery "
         "charge to neg price range"},
        {"the same at another level", sunny_until_cutoff(at({8, 9, 10, 11, 12, 13, 14, 15}, -1.0)), 63, 0.0, 63,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AzfiBench b;
        b.set_ahead(c.ahead);
        b.bench.set_states(BAT, {{"batteryLevel", {{"value", c.level}, {"minValue", 0}, {"maxValue", 100}}}});
        // Limits of an earlier run, which every branch replaces.
        b.controller().avoid_zero_feedin_power_limit = 1200.0;
        b.controller().avoid_zero_feedin_soc_limit = 90;
        LogCapture logs;
        b.bench.cycle();
        EXPECT_FALSE(logs.has_code(15));
        EXPECT_EQ(b.controller().avoid_zero_feedin_power_limit, c.power_w);
        EXPECT_EQ(b.controller().avoid_zero_feedin_soc_limit, c.soc);
        if (c.said) {
            EXPECT_TRUE(logged(logs, c.said)) << ::testing::PrintToString(log_lines(logs.records, LOGGER));
        }
        // The battery gets the limit in the same cycle, and the hub's configuration shows it.
        const Written written = b.bench.written();
        if (c.power_w) {
            EXPECT_NE(std::find(written.begin(), written.end(),
                                std::pair<std::string, Json>{"powerLimitConsumer", *c.power_w}),
                      written.end());
            EXPECT_EQ(b.bench.entry.at("avoidZeroFeedInActive"), true);
        } else {
            EXPECT_NE(std::find(written.begin(), written.end(), std::pair<std::string, Json>{"activateLpc", false}),
                      written.end());
            EXPECT_EQ(b.bench.entry.at("avoidZeroFeedInActive"), false);
        }
    }
}

TEST(BatteryControllerAzfi, AFailedRunReleasesBothLimitsAndIsRetriedAfterTheInterval) {
    AzfiBench b;
    // Five sunny slots from now: the cut-off before sunset lies before now, so no time is left to charge.
    Ahead a = sunny_until_cutoff(at({8, 9, 10, 11}, -1.0));
    std::fill(a.pv_kw.begin() + 5, a.pv_kw.end(), 0.0);
    b.set_ahead(a);
    b.bench.set_states(BAT, {{"batteryLevel", {{"value", 80}, {"minValue", 0}, {"maxValue", 100}}}});
    b.controller().avoid_zero_feedin_power_limit = 0.0;
    b.controller().avoid_zero_feedin_soc_limit = 60;

    const std::string failure = "AZFI: Error in avoid_zero_feedin_control: No available hours for charging.";
    for (const auto &[after_s, runs] : std::vector<std::pair<double, bool>>{{0, true}, {299.5, false}, {0.5, true}}) {
        b.clock->advance(after_s);
        LogCapture logs;
        b.bench.clear_calls();
        b.bench.cycle();
        const auto errors = logs.with_code(15);
        ASSERT_EQ(errors.size(), runs ? 1u : 0u) << after_s;
        if (runs) {
            EXPECT_EQ(errors[0].message, failure);
            EXPECT_EQ(errors[0].level, Level::ERROR);
        }
        EXPECT_EQ(b.controller().avoid_zero_feedin_power_limit, std::nullopt);
        EXPECT_EQ(b.controller().avoid_zero_feedin_soc_limit, std::nullopt);
        // The stop of charging is lifted on the battery in that same cycle.
        EXPECT_EQ(b.bench.written(), (Written{{"activateLpc", false}}));
        EXPECT_EQ(b.bench.entry.at("avoidZeroFeedInActive"), false);
    }
}

TEST(BatteryControllerAzfi, TheLimitsFillTheCapacityLeftBesideTheNegativeSlotsInStepsOf200W) {
    struct Case {
        const char *name;
        double energy_bat_wh;
        double surplus_neg_wh;
        long sunset_index;
        long neg_slots;
        int minute;
        std::optional<double> power_limit_max_w; // none: a battery limited by SoC without the power limit's state
        double power_w;
        int soc;
    };
    const Case cases[] = {
        {"the worked example", 5000, 3000, 24, 4, 37, 5000.0, 400.0, 70},
        {"300 W: the tie goes to the even step", 5000, 4700, 8, 4, 0, 5000.0, 400.0, 53},
        {"500 W: the tie goes to the even step", 5000, 4500, 8, 4, 0, 5000.0, 400.0, 55},
        {"100 W: nothing", 5000, 4900, 8, 4, 0, 5000.0, 0.0, 51},
        {"capped at the battery's charging power", 8800, 1000, 5, 4, 14, 1000.0, 1000.0, 90},
        {"without the power limit's state, its own maximum", 8800, 1000, 5, 4, 14, std::nullopt, 5000.0, 90},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const double now = MIDNIGHT + 10 * 3600 + c.minute * 60;
        AzfiBench b(now, c.power_limit_max_w
                             ? CONTROLLABLE
                             : std::vector<std::string>{"battery", "controllablebattery", "limitablesoc"});
        if (c.power_limit_max_w)
            b.bench.set_states(
                BAT, {{"powerLimitConsumer",
                       {{"value", *c.power_limit_max_w}, {"minValue", 0.0}, {"maxValue", *c.power_limit_max_w}}}});
        else
            b.bench.things.remove_state(BAT, "powerLimitConsumer");
        b.bench.push();
        const auto [power_w, soc] = b.controller()._get_max_battery_limits_w_and_soc(
            c.energy_bat_wh, c.surplus_neg_wh, c.sunset_index, c.neg_slots, 10000);
        EXPECT_EQ(power_w, c.power_w);
        EXPECT_EQ(soc, c.soc);
    }
}

TEST(BatteryControllerAzfi, WithOnlyNegativeSlotsBeforeTheCutOffThereAreNoHoursToCharge) {
    for (const auto &[sunset_index, minute] : std::vector<std::pair<long, int>>{{4, 0}, {4, 10}, {3, 0}, {-3, 0}}) {
        AzfiBench b(MIDNIGHT + 10 * 3600 + minute * 60);
        b.bench.push();
        EXPECT_THROW(
            {
                try {
                    b.controller()._get_max_battery_limits_w_and_soc(5000, 1000, sunset_index, 4, 10000);
                } catch (const ValueError &e) {
                    EXPECT_STREQ(e.what(), "No available hours for charging.");
                    throw;
                }
            },
            ValueError)
            << sunset_index << " at minute " << minute;
    }
}

TEST(BatteryControllerAzfi, PvAboveTheChargingPowerCountsOnlyUpToItInBothSurplusSums) {
    AzfiBench b; // charges at up to 5000 W
    b.bench.push();
    const std::vector<double> pv = {6000, 100, 3000, 7000};
    const std::vector<double> prices = {-1, 5, 0, 5};
    // 4500 + 0 + 3000 + 1000 W over quarter hours.
    EXPECT_EQ(b.controller()._get_pv_surplus_of_the_day_in_wh(pv, {500, 500, 0, 4000}), 2125.0);
    // Paired as far as the shorter series reaches.
    EXPECT_EQ(b.controller()._get_pv_surplus_of_the_day_in_wh(pv, {500, 500, 0}), 1875.0);
    // The slots at or below 0: 4500 + 3000 W.
    EXPECT_EQ(b.controller()._get_pv_surplus_in_neg_time_zone_in_wh(pv, prices, {500, 500, 0, 4000}), 1875.0);
}

TEST(BatteryControllerAzfi, ABatteryLimitedBySocWithoutThePowerLimitsStatePlansWithItsOwnMaximum) {
    AzfiBench b(AT_10_37, {"battery", "controllablebattery", "limitablesoc"});
    b.bench.things.remove_state(BAT, "powerLimitConsumer");
    b.set_ahead(sunny_until_cutoff(at({8, 9, 10, 11}, -1.0)));
    LogCapture logs;
    b.bench.cycle();
    EXPECT_FALSE(logs.has_code(15));
    EXPECT_EQ(b.controller().avoid_zero_feedin_power_limit, 400.0);
    EXPECT_EQ(b.controller().avoid_zero_feedin_soc_limit, 70);
    EXPECT_EQ(b.bench.written(), (Written{{"activateMaxSoC", true}, {"setMaxSoC", 70}}));
    EXPECT_EQ(b.bench.entry.at("avoidZeroFeedInActive"), true);
}

TEST(BatteryControllerAzfi, AZeroCapacityIsNoCapacityToPlanWith) {
    AzfiBench b;
    b.set_ahead(sunny_until_cutoff(at({8, 9, 10, 11}, -1.0)));
    b.bench.set_states(BAT, {{"capacity", 0.0}});
    b.controller().avoid_zero_feedin_power_limit = 400.0;
    LogCapture logs;
    b.bench.cycle();
    ASSERT_EQ(logs.with_code(15).size(), 1u);
    EXPECT_EQ(logs.with_code(15)[0].message,
              "AZFI: Error in avoid_zero_feedin_control: Battery capacity of 0.0 kWh is no capacity to plan with.");
    EXPECT_EQ(b.controller().avoid_zero_feedin_power_limit, std::nullopt);
}

// At 22:07 the day's sun has set (the last sunny slot is 20:45) and the forecast holds no more PV for today: there is
// nothing to plan until the next forecast. Both limits go, the night is said once at info level, and no run is an
// error.
TEST(BatteryControllerAzfi, AfterSunsetThereIsNothingToPlanAndNoErrorToReport) {
    AzfiBench b(MIDNIGHT + 22 * 3600 + 7 * 60);
    std::vector<double> pv(96, 0.0), demand(96, 0.3), prices(96, 10.0);
    std::fill(pv.begin() + 24, pv.begin() + 84, 3.0);
    b.forecast.set_period(DateTime::local(2026, 6, 21), pv, demand);
    b.bench.set_states(
        EPEX, {{"priceSeries", price_series(MIDNIGHT, prices)}, {"currentSlotISO", "2026-06-21T22:00:00+02:00"}});
    b.controller().avoid_zero_feedin_power_limit = 0.0;
    b.controller().avoid_zero_feedin_soc_limit = 60;
    for (const auto &[after_s, said] : std::vector<std::pair<double, int>>{{0, 1}, {300, 0}, {300, 0}}) {
        SCOPED_TRACE(after_s);
        b.clock->advance(after_s);
        LogCapture logs;
        b.bench.cycle();
        EXPECT_TRUE(b.ran(logs));
        EXPECT_FALSE(logs.has_code(15));
        EXPECT_EQ(b.controller().avoid_zero_feedin_power_limit, std::nullopt);
        EXPECT_EQ(b.controller().avoid_zero_feedin_soc_limit, std::nullopt);
        long infos = 0;
        for (const auto &r : logs.records)
            infos += r.name == LOGGER && r.level == Level::INFO && r.message.find("sun has set") != std::string::npos;
        EXPECT_EQ(infos, said);
    }
}

// The evening's rescheduling brings a forecast that starts at 21:00, after today's sunset (the last sunny slot of the
// day was 20:45): it holds no PV for the rest of today, and its period ends before tomorrow's sunset. Through the
// night to the next sunrise there is nothing to plan: no limit, the night said once at info level, and no run is an
// error.
TEST(BatteryControllerAzfi, AForecastThatStartsAfterSunsetMeansNightNotAnError) {
    const double evening = MIDNIGHT + 21 * 3600;
    AzfiBench b(evening + 5 * 60);
    // From 21:00: dark until 05:30 tomorrow, then sun to the end of the period (20:45 tomorrow).
    std::vector<double> pv(96, 0.0), demand(96, 0.3), prices(2 * 96, 10.0);
    std::fill(pv.begin() + 34, pv.end(), 3.0);
    b.forecast.set_period(DateTime::local(2026, 6, 21, 21), pv, demand);
    b.controller().avoid_zero_feedin_power_limit = 0.0;
    b.controller().avoid_zero_feedin_soc_limit = 60;
    struct Step {
        double at_s; // after 21:00
        const char *slot;
        int said;
    };
    const Step steps[] = {{5 * 60, "2026-06-21T21:00:00+02:00", 1},
                          {10 * 60, "2026-06-21T21:00:00+02:00", 0},
                          {2 * 3600 + 55 * 60, "2026-06-21T23:45:00+02:00", 0},
                          {3 * 3600 + 40 * 60, "2026-06-22T00:30:00+02:00", 0},
                          {8 * 3600 + 20 * 60, "2026-06-22T05:15:00+02:00", 0}};
    for (const auto &step : steps) {
        SCOPED_TRACE(step.slot);
        b.clock->advance(evening + step.at_s - b.clock->now());
        b.bench.set_states(EPEX, {{"priceSeries", price_series(evening, prices)}, {"currentSlotISO", step.slot}});
        LogCapture logs;
        b.bench.cycle();
        EXPECT_TRUE(b.ran(logs));
        EXPECT_FALSE(logs.has_code(15)) << (logs.has_code(15) ? logs.with_code(15)[0].message : "");
        EXPECT_EQ(b.controller().avoid_zero_feedin_power_limit, std::nullopt);
        EXPECT_EQ(b.controller().avoid_zero_feedin_soc_limit, std::nullopt);
        long infos = 0;
        for (const auto &r : logs.records)
            infos += r.name == LOGGER && r.level == Level::INFO && r.message.find("sun has set") != std::string::npos;
        EXPECT_EQ(infos, step.said);
    }
}

// What stays an error: a forecast without any PV (broken data), and a forecast without a sunset while the sun is up
// (it ends before the sunset it would have to plan to).
TEST(BatteryControllerAzfi, WithoutASunsetInTheForecastItIsNightOnlyWhileTheSunIsDown) {
    const double evening = MIDNIGHT + 21 * 3600;
    struct Case {
        const char *what;
        double at_s; // after 21:00
        const char *slot;
        bool any_pv;
    };
    const Case cases[] = {{"no PV at all, in the night", 2 * 3600, "2026-06-21T23:00:00+02:00", false},
                          {"no PV at all, in the morning", 10 * 3600, "2026-06-22T07:00:00+02:00", false},
                          {"the sun up, no sunset ahead", 10 * 3600, "2026-06-22T07:00:00+02:00", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        AzfiBench b(evening + c.at_s);
        std::vector<double> pv(96, 0.0), demand(96, 0.3), prices(2 * 96, 10.0);
        if (c.any_pv)
            std::fill(pv.begin() + 34, pv.end(), 3.0);
        b.forecast.set_period(DateTime::local(2026, 6, 21, 21), pv, demand);
        b.bench.set_states(EPEX, {{"priceSeries", price_series(evening, prices)}, {"currentSlotISO", c.slot}});
        LogCapture logs;
        b.bench.cycle();
        EXPECT_TRUE(b.ran(logs));
        ASSERT_TRUE(logs.has_code(15));
        EXPECT_NE(logs.with_code(15)[0].message.find("No sunset index found in forecast data"), std::string::npos);
    }
}

} // namespace battery_controller_azfi_test
} // namespace
