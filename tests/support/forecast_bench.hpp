#pragma once
// The optimisation client with its series and slots as a run left them, without services or a household: what the
// forecast provider reads. Install the fake clock and the time zone before using it.
//
//   ForecastBench forecast;
//   forecast.set_period(DateTime::local(2026, 6, 21), pv_kw, demand_kw);   // 96 slots from midnight
//   ForecastProvider provider(epex_device, forecast.plenopt);
//   epex_states = {"priceSeries": price_series(first_slot_epoch, prices), ...}
#include "quellis/ems/slot_clock.hpp"
#include "quellis/forecast_provider.hpp"
#include "quellis/optimizer/plenopt.hpp"
#include "quellis/platform/json.hpp"
#include "support/plenopt_bench.hpp"
#include "support/scripted_http.hpp"

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace quellis::testing {

struct ForecastBench {
    StubEms ems;
    std::shared_ptr<optimizer::Plenopt> plenopt;

    // `test_forecast_file`: the test forecast file the client reads in test mode (a path in the test's own
    // directory when the client is to read it).
    explicit ForecastBench(bool test_forecast = false, const std::string &test_forecast_file = "forecast.csv") {
        optimizer::PlenoptSettings settings;
        settings.http = std::make_shared<ScriptedHttp>();
        plenopt =
            std::make_shared<optimizer::Plenopt>("http://127.0.0.1:1/", std::nullopt, std::nullopt, 900, ems,
                                                 test_forecast, test_forecast ? test_forecast_file : "", settings);
    }

    // The 96 slots of a period from `start`, with the PV and demand forecasts in kW per slot made for them.
    void set_period(const DateTime &start, const std::vector<double> &pv_kw, const std::vector<double> &demand_kw) {
        ems.slot_list = SlotClock::timestamps(start, 24, 15);
        plenopt->slots_forecast_dt = ems.slot_list;
        plenopt->pv_conf.forecast = optimizer::to_numbers(pv_kw);
        plenopt->pv_conf.forecast_slots = ems.slot_list;
        plenopt->e_demand_conf.forecast = optimizer::to_numbers(demand_kw);
        plenopt->e_demand_conf.forecast_slots = ems.slot_list;
    }
};

// The price data source's series: one price per 15 minutes from the slot starting at `first_slot_epoch`, keyed by
// the slot's start in UTC, in time order.
inline Json price_series(double first_slot_epoch, const std::vector<double> &prices) {
    Json series = Json::object();
    for (std::size_t i = 0; i < prices.size(); ++i) {
        const auto t = static_cast<std::time_t>(first_slot_epoch) + 900 * static_cast<std::time_t>(i);
        std::tm utc{};
        gmtime_r(&t, &utc);
        char key[32];
        std::strftime(key, sizeof key, "%Y-%m-%dT%H:%M:%SZ", &utc);
        series[key] = prices[i];
    }
    return series;
}

} // namespace quellis::testing
