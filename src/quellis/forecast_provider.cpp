#include "quellis/forecast_provider.hpp"

#include "quellis/devices/epex_data_source.hpp"
#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/optimizer/plenopt.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/datetime.hpp"
#include "quellis/platform/json_convert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

namespace quellis {

namespace {

Logger &forecast_log() {
    return get_logger("quellis.forecast_provider");
}

// The first n entries for n >= 0; without the last |n| entries for a negative n.
template <class T> std::vector<T> cut(std::vector<T> values, long n) {
    const auto size = static_cast<long>(values.size());
    const long keep = n >= 0 ? std::min(n, size) : std::max(0L, size + n);
    values.resize(static_cast<std::size_t>(keep));
    return values;
}

// The wall-clock fields of a date-time as a local date-time: an offset the text carried is dropped.
DateTime wall_clock(const DateTime &dt) {
    return DateTime::local(dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, dt.microsecond);
}

// The instant of a local wall-clock time read with the offset in force now.
double with_current_offset(const DateTime &wall) {
    const double as_if_utc =
        DateTime::with_offset(0, wall.year, wall.month, wall.day, wall.hour, wall.minute, wall.second, wall.microsecond)
            .timestamp();
    return as_if_utc - static_cast<double>(utc_offset_s(now()));
}

// How many entries of a forecast lie before the current slot: the index of the slot that holds it among the slots
// the forecast was made for. ValueError when the current slot lies outside them: there is no forecast for it.
std::size_t slots_before(const std::vector<DateTime> &slots, int slot_length_s, const DateTime &current,
                         std::size_t series_size) {
    if (slots.empty())
        throw ValueError(
            fmt::format("Current slot {} cannot be placed in the forecast: it has no slots.", current.isoformat()));
    if (current < slots.front())
        throw ValueError(fmt::format("Current slot {} lies before the forecast, which starts at {}.",
                                     current.isoformat(), slots.front().isoformat()));
    const auto after = std::upper_bound(slots.begin(), slots.end(), current);
    const auto index = static_cast<std::size_t>(after - slots.begin()) - 1;
    const DateTime period_end = slots.back().add_seconds(slot_length_s);
    if (index >= series_size || !(current < period_end))
        throw ValueError(fmt::format("Current slot {} lies past the forecast of {} slots from {}.", current.isoformat(),
                                     series_size, slots.front().isoformat()));
    return index;
}

bool same_date(const DateTime &a, const DateTime &b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

// Whether the sun is down at the current slot (entry `from`) of a forecast without a sunset ahead: night, with
// nothing to plan until a forecast reaches the next sunset. Either today's sun has set (the forecast has PV earlier
// today and none from the current slot to the end of the day), or the forecast begins after it (a rescheduling in
// the evening: no PV now, the sun rising later in the forecast). A forecast without any PV is no night but broken
// data.
bool sun_has_set(const optimizer::Numbers &pv_kw, const std::vector<DateTime> &slots, std::size_t from) {
    const std::size_t n = std::min(pv_kw.size(), slots.size());
    if (from >= n)
        return false;
    const DateTime &today = slots[from];
    bool sun_earlier = false;
    for (std::size_t k = 0; k < from; ++k)
        sun_earlier = sun_earlier || (same_date(slots[k], today) && pv_kw[k].value() > 0);
    bool sun_later_today = false;
    for (std::size_t k = from; k < n && same_date(slots[k], today); ++k)
        sun_later_today = sun_later_today || pv_kw[k].value() > 0;
    if (sun_earlier && !sun_later_today)
        return true;
    if (pv_kw[from].value() > 0)
        return false;
    for (std::size_t k = from + 1; k < n; ++k)
        if (pv_kw[k].value() > 0)
            return true;
    return false;
}

std::vector<double> kilowatts_to_watts(const optimizer::Numbers &series, std::size_t from) {
    std::vector<double> out;
    for (std::size_t i = from; i < series.size(); ++i)
        out.push_back(series[i].value() * 1000);
    return out;
}

} // namespace

std::string price_slot_key(double epoch_s) {
    const DateTime utc = DateTime::from_timestamp(epoch_s, 0);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", utc.year, utc.month, utc.day, utc.hour, utc.minute,
                       utc.second);
}

ForecastProvider::ForecastProvider(std::shared_ptr<devices::EPEXDataSource> epexdatasource,
                                   std::shared_ptr<const optimizer::Plenopt> optimizer)
    : _epex(std::move(epexdatasource)), _optimizer(std::move(optimizer)) {
    if (!_optimizer)
        throw PreconditionError("The forecast provider needs the optimisation client.");
}

bool ForecastProvider::is_test_forecast() const {
    return _optimizer->test_forecast;
}

AlignedForecast ForecastProvider::get_aligned_forecast(int sundowner_factor) const {
    if (!_epex) {
        forecast_log().warning(Code{108}, "EPEX datasource not available. Cannot retrieve forecast data.");
        throw ValueError("EPEX datasource not available.");
    }
    const auto states = _epex->states();

    // The price slot as the hub names it, in local time; its key in the price series is its start in UTC.
    const DateTime current = wall_clock(DateTime::fromisoformat(states->currentSlotISO.value));
    const std::string current_key = price_slot_key(with_current_offset(current));

    // Each forecast counts from the first of the slots it was made for (the last run that made it, which need not
    // be the last run): what lies before the current slot is gone.
    const optimizer::Plenopt &opt = *_optimizer;
    const auto &pv_kw = opt.pv_conf.forecast;
    const std::size_t skipped =
        pv_kw.empty() ? 0 : slots_before(opt.pv_conf.forecast_slots, opt.slot_length, current, pv_kw.size());
    const auto &demand_kw = opt.e_demand_conf.forecast;
    const std::size_t demand_skipped =
        demand_kw.empty() ? 0
                          : slots_before(opt.e_demand_conf.forecast_slots, opt.slot_length, current, demand_kw.size());

    const auto sunset = opt.pv_conf.get_sunset_index(skipped);
    if (!sunset) {
        if (sun_has_set(pv_kw, opt.pv_conf.forecast_slots, skipped)) {
            forecast_log().debug("The sun has set for today at slot {}: nothing to plan.", current.isoformat());
            AlignedForecast after_sunset;
            after_sunset.sun_has_set = true;
            return after_sunset;
        }
        throw ValueError("No sunset index found in forecast data. Data maybe currupted -> no zero values found "
                         "during nighttime");
    }
    const long sunset_index = static_cast<long>(*sunset) - sundowner_factor;

    std::vector<double> demand = cut(kilowatts_to_watts(demand_kw, demand_skipped), sunset_index);
    std::vector<double> pv = cut(kilowatts_to_watts(pv_kw, skipped), sunset_index);

    const Json &series = states->priceSeries.value;
    if (series.empty()) {
        forecast_log().warning(Code{51},
                               "No dynamic pricing data available. Check if EPEX datasource is configured correctly.");
        throw ValueError("No dynamic pricing data available.");
    }
    std::vector<double> prices;
    bool found = false;
    for (const auto &[key, value] : series.items()) {
        found = found || key == current_key;
        if (!found)
            continue;
        if (!value.is_number())
            throw ValueError(
                fmt::format("Price of slot {} is not a number: {}", cut_text(key), cut_text(value.dump())));
        prices.push_back(value.get<double>());
    }
    if (!found) {
        const std::string failure = fmt::format("'{}' is not in list", current_key);
        forecast_log().warning(Code{52}, "Current time not found in dynamic pricing time series. {}", failure);
        throw ValueError(failure);
    }
    prices = cut(std::move(prices), sunset_index);

    forecast_log().debug("Sunset index: {}\n PV forecast: {}\n prices {}\n", sunset_index, text(pv), text(prices));
    return AlignedForecast{std::move(demand), std::move(pv), std::move(prices), sunset_index};
}

} // namespace quellis
