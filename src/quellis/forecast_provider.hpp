#pragma once
// The forecast provider puts the household's demand forecast, its PV forecast and the price data source's prices
// side by side, slot by slot from the current slot up to a cut-off shortly before sunset. It holds no data of its
// own: every call reads the optimisation client's series as its last run left them and the price data source's
// states as last refreshed from the hub.
//
// The optimisation client's series count from the first of the slots they were made for, which each forecast keeps
// with it (a rescheduling that fails after laying out its own slots leaves the forecast of an earlier run); the
// prices count from the current price slot. So the provider first drops the forecast entries before the current
// slot (found by its wall-clock time among the forecast's slots), and the sunset index is counted from the current
// slot too: entry n of every list belongs to the same quarter hour. A current slot outside a forecast's slots has
// no forecast. After today's sunset (no PV left today, some earlier) there is nothing to align: the result says so.
//
//   ForecastProvider provider(ems.get_epex_datasource(), plenopt);
//   AlignedForecast f = provider.get_aligned_forecast(SUNDOWNER_FACTOR);   // ValueError when a source fails
//   for (std::size_t i = 0; i < std::min(f.pv.size(), f.prices.size()); ++i) ...
#include <memory>
#include <string>
#include <vector>

namespace quellis {

namespace devices {
class EPEXDataSource;
}
namespace optimizer {
class Plenopt;
}

// Demand and PV in W per slot and the prices, each from the current slot on, each cut to `sunset_index` entries
// (a negative index drops that many entries at the end instead).
struct AlignedForecast {
    std::vector<double> demand;
    std::vector<double> pv;
    std::vector<double> prices;
    // Slots from the current one to the cut-off: the PV forecast's sunset less the sundowner factor; may be 0 or
    // negative.
    long sunset_index = 0;
    // The sun is down and the forecast reaches no sunset ahead (today's has passed, or the forecast begins after
    // it): night, nothing is left to plan until a forecast reaches the next sunset; the lists are empty.
    bool sun_has_set = false;
};

// The UTC key of the price series for a slot: "2024-05-01T08:15:00Z".
std::string price_slot_key(double epoch_s);

class ForecastProvider {
public:
    // `epexdatasource` may be null (the hub has no price data source); every forecast then fails with code 108.
    ForecastProvider(std::shared_ptr<devices::EPEXDataSource> epexdatasource,
                     std::shared_ptr<const optimizer::Plenopt> optimizer);

    // ValueError when the price data source is missing (warning 108), the current slot text does not read as a
    // date-time, the current slot lies outside the slots a forecast was made for, the PV forecast has no sunset
    // ahead (and the sun has not set today), the price series is empty (warning 51) or lacks the current slot
    // (warning 52).
    AlignedForecast get_aligned_forecast(int sundowner_factor) const;
    // Whether the optimisation client runs on the test forecast file.
    bool is_test_forecast() const;

    const std::shared_ptr<devices::EPEXDataSource> &epex() const { return _epex; }

private:
    std::shared_ptr<devices::EPEXDataSource> _epex;
    std::shared_ptr<const optimizer::Plenopt> _optimizer;
};

} // namespace quellis
