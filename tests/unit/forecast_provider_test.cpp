// Forecast provider: the current price slot's UTC key, the series aligned to the current slot and cut before sunset,
// and every way a source can fail.
#include "quellis/forecast_provider.hpp"

#include "quellis/devices/epex_data_source.hpp"
#include "quellis/ems/slot_clock.hpp"
#include "quellis/errors.hpp"
#include "quellis/optimizer/plenopt.hpp"
#include "quellis/platform/clock.hpp"
#include "support/device_bench.hpp"
#include "support/forecast_bench.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_tz.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace forecast_provider_test {

using namespace quellis;
using quellis::testing::DeviceBench;
using quellis::testing::ForecastBench;
using quellis::testing::log_lines;
using quellis::testing::LogCapture;
using quellis::testing::price_series;

namespace {

// Thing id that `make_epex` registers and `prices` writes to; the two must name the same thing, or
// the device would not see the series a test sets.
const std::string EPEX = "epex-1";
const std::string LOGGER = "quellis.forecast_provider";

// Unix seconds of a wall-clock time in the zone in force at the moment of the call, so the same
// arguments give another instant once a ScopedTZ has changed the zone.
double local(int y, int mo, int d, int h = 0, int mi = 0) {
    return DateTime::local(y, mo, d, h, mi).timestamp();
}

// PV in kW: 0 before `sunrise`, `kw` up to and including `last_sunny`, 0 after it.
std::vector<double> sunny_day(int sunrise, int last_sunny, double kw = 2.0, std::size_t n = 96) {
    // Everything starts at 0 and both bounds are inclusive: `sunny_day(20, 44)` has PV in slots 20
    // to 44 and its first dark slot of the evening at 45. The bounds are not checked against `n`,
    // so `last_sunny` must stay below it.
    std::vector<double> pv(n, 0.0);
    for (int i = sunrise; i <= last_sunny; ++i)
        pv[static_cast<std::size_t>(i)] = kw;
    return pv;
}

// A provider over a price data source thing and the optimisation client's series, on the fake clock in CET/CEST.
struct ProviderBench {
    // Members are initialised in the order they stand here, and the later ones lean on the
    // earlier: the zone is set before anything reads local time, `guard` needs `clock`,
    // `make_epex` uses `devices`, and `provider` takes both `epex` and the optimisation client of
    // `forecast`. Moving one changes what the constructor finds ready.
    quellis::testing::ScopedTZ tz;
    std::shared_ptr<FakeClock> clock;
    ScopedClock guard;
    DeviceBench devices;
    std::shared_ptr<devices::EPEXDataSource> epex;
    ForecastBench forecast;
    ForecastProvider provider;

    // With `with_epex` false no thing is registered and the provider is handed a null data source,
    // which is how the missing-source case is set up; `prices` must not be called on such a bench.
    explicit ProviderBench(double now, bool with_epex = true, bool test_forecast = false,
                           const std::string &test_forecast_file = "forecast.csv")
        : clock(std::make_shared<FakeClock>(now)), guard(clock), epex(with_epex ? make_epex() : nullptr),
          forecast(test_forecast, test_forecast_file), provider(epex, forecast.plenopt) {}

    // Runs inside the constructor's initialiser list, so it may touch `devices` and nothing
    // declared after it. The device begins with an empty series; a test that wants prices calls
    // `prices` before it asks the provider.
    std::shared_ptr<devices::EPEXDataSource> make_epex() {
        devices.things.add_class("epex-class", {"epexdatasource"});
        devices.things.add_thing(EPEX, "epex-class");
        devices.set_states(EPEX, {{"priceSeries", Json::object()}, {"currentSlotISO", ""}});
        auto device = devices.add<devices::EPEXDataSource>(EPEX);
        devices.refresh();
        return device;
    }
    // Slot text and series are written together and followed by one refresh, so the device takes
    // up both at once. Without the refresh it would still hold the states of the previous one.
    void prices(const std::string &current_slot_iso, const Json &series) {
        devices.set_states(EPEX, {{"priceSeries", series}, {"currentSlotISO", current_slot_iso}});
        devices.refresh();
    }
};

} // namespace

// The date-time in the slot's text is read as local time and an offset written in it is dropped.
// 10:15 with +05:00 in summer therefore means 10:15 at +02:00, that is 08:15Z; honouring the
// written offset would give 05:15Z, which the series built here does not contain.
TEST(ForecastProvider, TheCurrentSlotIsLocalTimeAtTheCurrentOffsetWhateverOffsetItsTextCarries) {
    struct Case {
        const char *name;
        double now;
        const char *current_slot_iso;
        const char *key; // expected
    };
    const Case cases[] = {
        {"summer time, no offset", local(2024, 5, 1, 10, 20), "2024-05-01T10:15:00", "2024-05-01T08:15:00Z"},
        {"summer time, a foreign offset", local(2024, 5, 1, 10, 20), "2024-05-01T10:15:00+05:00",
         "2024-05-01T08:15:00Z"},
        {"summer time, UTC designator", local(2024, 5, 1, 10, 20), "2024-05-01T10:15:00Z", "2024-05-01T08:15:00Z"},
        {"winter time", local(2024, 1, 15, 10, 20), "2024-01-15T10:15:00", "2024-01-15T09:15:00Z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ProviderBench b(c.now);
        const DateTime today = DateTime::from_timestamp(c.now);
        // The period starts at midnight of the case's own day, so 10:15 is slot 41, well before
        // the last sunny slot 80. With factor 0 the cut leaves entries to look at.
        b.forecast.set_period(DateTime::local(today.year, today.month, today.day), sunny_day(24, 80),
                              std::vector<double>(96, 0.3));
        // Prices 1, 2, 3 ... for the slots from an hour before the expected one.
        const double key_epoch = DateTime::fromisoformat(std::string(c.key)).timestamp();
        std::vector<double> prices;
        for (int i = 1; i <= 12; ++i)
            prices.push_back(i);
        // 3600 s are four slots, so prices 1 to 4 precede the expected slot and its own price is
        // 5. A key that is one slot out would show as 4 or 6.
        const Json series = price_series(key_epoch - 3600, prices);
        // Checks the test's own series first: if the helper wrote its keys in another form, the
        // lookup would fail for a reason that has nothing to do with the provider.
        ASSERT_TRUE(series.contains(c.key));
        b.prices(c.current_slot_iso, series);
        const AlignedForecast f = b.provider.get_aligned_forecast(0);
        ASSERT_FALSE(f.prices.empty());
        EXPECT_EQ(f.prices.front(), 5.0) << "the price of " << c.key;
        EXPECT_EQ(price_slot_key(key_epoch), c.key);
    }
}

// The index is the last slot with PV less the factor, and it ends the series the way a slice end
// does. 44 - 8 = 36 keeps slots 0 to 35. 5 - 8 = -3 counts from the back, leaving 93 of 96
// forecast entries and 27 of 30 prices. Each series is cut by its own length, so prices may come
// out shorter than PV and demand.
TEST(ForecastProvider, TheSeriesAreCutToTheSunsetIndexLessTheSundownerFactor) {
    struct Case {
        const char *name;
        std::vector<double> pv_kw;
        int sundowner_factor;
        std::size_t prices_from_now;
        // Signed, since a factor larger than the sunset slot takes the index below zero.
        long sunset_index;
        std::size_t forecast_entries; // demand and PV
        std::size_t price_entries;
    };
    std::vector<double> short_day(96, 0.0);
    short_day[1] = 0.5;
    short_day[2] = 1.2;
    short_day[3] = 0.8;
    const Case cases[] = {
        {"a short day, factor 1", short_day, 1, 96, 2, 2, 2},
        {"sunset at 44, factor 8", sunny_day(20, 44), 8, 96, 36, 36, 36},
        {"fewer prices than slots", sunny_day(20, 44), 8, 20, 36, 36, 20},
        {"sunset at 5, factor 8: all but the last 3", sunny_day(1, 5), 8, 30, -3, 93, 27},
    };
    quellis::testing::ScopedTZ tz; // `now` is a local time, read before a bench sets the zone
    const double now = local(2026, 6, 21);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ProviderBench b(now);
        // Demand differs from slot to slot, so a series shifted by even one entry fails the
        // comparison below.
        std::vector<double> demand_kw(96);
        for (std::size_t i = 0; i < demand_kw.size(); ++i)
            demand_kw[i] = 0.3 + 0.001 * static_cast<double>(i);
        b.forecast.set_period(DateTime::local(2026, 6, 21), c.pv_kw, demand_kw);
        std::vector<double> prices(c.prices_from_now);
        for (std::size_t i = 0; i < prices.size(); ++i)
            prices[i] = i % 3 == 0 ? -1.5 * static_cast<double>(i) : 2.25;
        // Two slots before the current one, which the prices do not include.
        prices.insert(prices.begin(), {99.0, 98.0});
        // Starting 1800 s early puts 99 and 98 into the two slots before midnight. The provider
        // must skip them, hence the `i + 2` when the prices are compared.
        b.prices("2026-06-21T00:00:00+02:00", price_series(now - 1800, prices));

        const AlignedForecast f = b.provider.get_aligned_forecast(c.sundowner_factor);
        EXPECT_EQ(f.sunset_index, c.sunset_index);
        ASSERT_EQ(f.pv.size(), c.forecast_entries);
        ASSERT_EQ(f.demand.size(), c.forecast_entries);
        ASSERT_EQ(f.prices.size(), c.price_entries);
        for (std::size_t i = 0; i < c.forecast_entries; ++i) {
            // The forecast is set in kW and returned in W, while prices pass through without
            // conversion.
            EXPECT_EQ(f.pv[i], c.pv_kw[i] * 1000) << i;
            EXPECT_EQ(f.demand[i], demand_kw[i] * 1000) << i;
        }
        for (std::size_t i = 0; i < c.price_entries; ++i)
            EXPECT_EQ(f.prices[i], prices[i + 2]) << "unchanged, negative ones too: " << i;
    }
}

// 10:30 is slot 10 * 4 + 2 = 42 of the period, so all three series must begin at their entry 42.
// The last sunny slot 83 gives 83 - 42 - 8 = 33 entries.
TEST(ForecastProvider, AfterTheStartOfThePeriodPvDemandAndPricesReferToTheSameSlots) {
    // Rescheduled at midnight, asked at 10:37: the series count from 00:00, the prices from 10:30.
    ProviderBench b(local(2026, 6, 21, 10, 37));
    std::vector<double> pv_kw(96, 0.0), demand_kw(96), prices(96);
    for (std::size_t i = 0; i < 96; ++i) {
        // A cloud took the PV to 0 at 09:00, before now: the sunset is the evening's.
        pv_kw[i] = i >= 20 && i <= 83 && i != 36 ? 0.01 * static_cast<double>(i) : 0.0;
        demand_kw[i] = 0.2 + 0.001 * static_cast<double>(i);
        prices[i] = static_cast<double>(i); // the slot's index in the period
    }
    b.forecast.set_period(DateTime::local(2026, 6, 21), pv_kw, demand_kw);
    b.prices("2026-06-21T10:30:00+02:00", price_series(local(2026, 6, 21), prices));

    const AlignedForecast f = b.provider.get_aligned_forecast(8);
    EXPECT_EQ(f.sunset_index, 83 - 42 - 8);
    ASSERT_EQ(f.pv.size(), 33u);
    ASSERT_EQ(f.demand.size(), 33u);
    ASSERT_EQ(f.prices.size(), 33u);
    for (std::size_t k = 0; k < f.pv.size(); ++k) {
        // Each price equals its slot's index in the period, so this line proves which slot entry
        // `k` belongs to, and the next two hold PV and demand to that same slot.
        EXPECT_EQ(f.prices[k], 42.0 + static_cast<double>(k));
        EXPECT_EQ(f.pv[k], pv_kw[42 + k] * 1000) << k;
        EXPECT_EQ(f.demand[k], demand_kw[42 + k] * 1000) << k;
    }
}

// The cases also pin the order of the checks: the data source, then the sunset, then the prices.
// The first case has no PV either, yet reports the missing source. Cases about prices use a sunny
// day so that the sunset check lets them through.
TEST(ForecastProvider, EveryMissingOrBrokenSourceFailsTheCallAndOnlyThePricesAreLogged) {
    struct Case {
        const char *name;
        bool with_epex;
        double now;
        std::vector<double> pv_kw;
        const char *current_slot_iso;
        // A function rather than a value, so the series is built when its case runs and is not
        // asked for where there is no data source.
        std::function<Json()> series;
        const char *error; // contained in the error's text
        std::vector<std::string> logged;
    };
    const double t = local(2026, 6, 21, 10, 5);
    // Starts 20 minutes before 10:05, at 09:45, and runs for 40 slots until 19:45. It holds the
    // 10:00 slot but neither slot of the two out-of-period cases, whose empty logs show that the
    // period is checked before a price is looked up.
    const auto prices = [t] { return price_series(t - 1200, std::vector<double>(40, 10.0)); };
    // These keys name the right instants, but the lookup compares text: `+00:00` does not match a
    // key ending in `Z`.
    const auto offset_keys = [] {
        return Json{{"2026-06-21T08:00:00+00:00", 10.0}, {"2026-06-21T08:15:00+00:00", 11.0}};
    };
    const auto local_keys = [] { return Json{{"2026-06-21T10:00:00", 10.0}, {"2026-06-21T10:15:00", 11.0}}; };
    const auto sun = sunny_day(24, 80);
    const std::vector<double> no_sun(96, 0.0);
    // PV that stays above 0 has no slot where it ends, so it fails with the same error as a day
    // without sun.
    const std::vector<double> no_sunset(96, 1.0);
    const char *now_iso = "2026-06-21T10:00:00+02:00";
    const Case cases[] = {
        {"no price data source",
         false,
         t,
         no_sun,
         now_iso,
         prices,
         "EPEX datasource not available.",
         {"#108 EPEX datasource not available. Cannot retrieve forecast data."}},
        {"a current slot that is no date-time", true, t, sun, "10 o'clock", prices, "10 o'clock", {}},
        {"no PV at all",
         true,
         t,
         no_sun,
         now_iso,
         prices,
         "No sunset index found in forecast data. Data maybe currupted -> no zero values found during nighttime",
         {}},
        {"PV that never ends", true, t, no_sunset, now_iso, prices, "No sunset index found", {}},
        {"no sunset and no prices: the sunset first",
         true,
         t,
         no_sun,
         now_iso,
         [] { return Json::object(); },
         "No sunset index found",
         {}},
        {"an empty price series",
         true,
         t,
         sun,
         now_iso,
         [] { return Json::object(); },
         "No dynamic pricing data available.",
         {"#51 No dynamic pricing data available. Check if EPEX datasource is configured correctly."}},
        {"price keys with an offset",
         true,
         t,
         sun,
         now_iso,
         offset_keys,
         "'2026-06-21T08:00:00Z' is not in list",
         {"#52 Current time not found in dynamic pricing time series. '2026-06-21T08:00:00Z' is not in list"}},
        {"price keys in local time",
         true,
         t,
         sun,
         now_iso,
         local_keys,
         "'2026-06-21T08:00:00Z' is not in list",
         {"#52 Current time not found in dynamic pricing time series. '2026-06-21T08:00:00Z' is not in list"}},
        {"a forecast that ran out",
         true,
         local(2026, 6, 22, 0, 20),
         sun,
         "2026-06-22T00:15:00+02:00",
         prices,
         "Current slot 2026-06-22T00:15:00 lies past the forecast of 96 slots from 2026-06-21T00:00:00.",
         {}},
        {"a current slot before the forecast",
         true,
         local(2026, 6, 20, 23, 50),
         sun,
         "2026-06-20T23:45:00+02:00",
         prices,
         "Current slot 2026-06-20T23:45:00 lies before the forecast, which starts at 2026-06-21T00:00:00.",
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ProviderBench b(c.now, c.with_epex);
        b.forecast.set_period(DateTime::local(2026, 6, 21), c.pv_kw, std::vector<double>(96, 0.3));
        if (c.with_epex)
            b.prices(c.current_slot_iso, c.series());
        // Capturing begins after the bench is set up, so the records stem from the call under
        // test.
        LogCapture logs;
        try {
            b.provider.get_aligned_forecast(8);
            ADD_FAILURE() << "no error";
        } catch (const ValueError &e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        // Compares the whole list, so a case with an empty `logged` also fails if the provider
        // logs something under its name.
        EXPECT_EQ(log_lines(logs.records, LOGGER), c.logged);
    }
}

TEST(ForecastProvider, TellsWhetherTheOptimiserRunsOnTheTestForecast) {
    for (bool test_forecast : {false, true}) {
        ProviderBench b(local(2026, 6, 21), true, test_forecast);
        EXPECT_EQ(b.provider.is_test_forecast(), test_forecast);
    }
}

// The run at midnight made the forecast; the rescheduling at 14:00 laid out its slots and then found the services
// down. The forecast stays with the slots it was made for: at 14:30 its first entry is the PV of 14:30 and the
// cut-off counts from there. Once the current slot lies past its period there is no forecast for it.
TEST(ForecastProvider, AForecastStaysWithTheSlotsItWasMadeForWhenALaterRunFails) {
    quellis::testing::TempDir files{"forecast"};
    const std::string file = (files / "forecast.csv").string();
    {
        // 2 kW of PV from 08:00 to 19:45, the last sunny slot (79).
        std::ofstream out(file);
        // Slot `i` becomes hour `i / 4` and minute `i % 4 * 15`: slot 79 is 19:45. The enclosing
        // block closes the stream, so the rows are on disk before the optimiser reads them.
        for (int i = 0; i < 96; ++i)
            out << fmt::format("2026-06-21 {:02d}:{:02d}:00,{},0.3\n", i / 4, i % 4 * 15, i >= 32 && i <= 79 ? 2 : 0);
    }
    ProviderBench b(0, true, true, file);
    // Local times are read in the bench's time zone, which the bench sets.
    b.clock->set_now(local(2026, 6, 21));
    optimizer::Plenopt &plenopt = *b.forecast.plenopt;
    plenopt.set_photovoltaic_confs(Json::array({Json{{"kwPeak", 9.8}, {"latitude", 48.1}, {"longitude", 11.6}}}));
    // Gives the slot list and the optimiser the same start before the slots are generated, as a
    // scheduling run would; it does not fetch a forecast itself.
    auto lay_out = [&](int hour) {
        const DateTime start = DateTime::local(2026, 6, 21, hour);
        b.forecast.ems.slot_list = SlotClock::timestamps(start, 24, 15);
        plenopt.set_forecast_start(start);
        plenopt.gen_slots();
    };
    lay_out(0);
    plenopt.update_pv_forecast();

    b.clock->set_now(local(2026, 6, 21, 14));
    // Removing the file makes the next update throw. The new slots are laid out before that, so
    // the optimiser is left with slots from 14:00 and a forecast from midnight.
    std::filesystem::remove(file);
    lay_out(14);
    EXPECT_THROW(plenopt.update_pv_forecast(), std::exception);

    // 192 prices cover two days from midnight, so 00:15 on the next day, index 97, still has a
    // price. The error expected at the end must then come from the forecast.
    std::vector<double> prices(192, 10.0);
    b.clock->set_now(local(2026, 6, 21, 14, 30));
    b.prices("2026-06-21T14:30:00+02:00", price_series(local(2026, 6, 21), prices));
    const AlignedForecast f = b.provider.get_aligned_forecast(8);
    // 14:30 is slot 58 counted from midnight, which leaves 79 - 58 - 8 = 13 entries, all in sunny
    // slots. Counting from the failed run's 14:00 would make it slot 2 and return the dark hours
    // of the night.
    EXPECT_EQ(f.sunset_index, 79 - 58 - 8);
    ASSERT_EQ(f.pv.size(), 13u);
    for (double pv : f.pv)
        EXPECT_EQ(pv, 2000.0);

    // The next day at 00:15 the midnight forecast covers nothing any more.
    b.clock->set_now(local(2026, 6, 22, 0, 15));
    b.prices("2026-06-22T00:15:00+02:00", price_series(local(2026, 6, 21), prices));
    EXPECT_THROW(b.provider.get_aligned_forecast(8), ValueError);
}

} // namespace forecast_provider_test
} // namespace
