// Battery controller: avoid-zero-feed-in control, which shifts the battery's charging into the zero- and
// negative-price slots of a sunny day. When the day's PV surplus would fill the battery anyway, the battery's
// charging is limited before those slots, so that enough free capacity is left for their surplus; the battery
// actions apply the two limits (power, else SoC) every cycle.
#include "quellis/controllers/battery_controller.hpp"

#include "quellis/devices/battery.hpp"
#include "quellis/errors.hpp"
#include "quellis/forecast_provider.hpp"
#include "quellis/helpers.hpp"
#include "quellis/hub_plugin_interface/battery_config_handler.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/json_convert.hpp"
#include "quellis/use_cases.hpp"

#include <algorithm>
#include <cstddef>

namespace quellis::controllers {

namespace {

// A price at or below 0 counts: a slot that pays nothing for feed-in is one to store.
bool is_negative(double price) {
    return price <= 0.0;
}

// Sum over the pairs, as far as the shorter series reaches, of the PV power (at most the charging power) above the
// demand; W per slot summed.
double surplus_w(const std::vector<double> &pv, const std::vector<double> &demand, double max_charge_w) {
    double sum = 0;
    const std::size_t n = std::min(pv.size(), demand.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double possible_charge_w = std::min(pv[i], max_charge_w);
        if (possible_charge_w > demand[i])
            sum += possible_charge_w - demand[i];
    }
    return sum;
}

// The entries of `values` whose slot's price is at or below 0, paired by position.
std::vector<double> in_negative_slots(const std::vector<double> &values, const std::vector<double> &prices) {
    std::vector<double> out;
    const std::size_t n = std::min(values.size(), prices.size());
    for (std::size_t i = 0; i < n; ++i)
        if (is_negative(prices[i]))
            out.push_back(values[i]);
    return out;
}

} // namespace

bool BatteryController::is_avoid_zero_feed_in_enabled() const {
    if (!battery_config.avoidZeroFeedInEnabled) {
        log().error(Code{11}, "No avoid_zero_feed_in key found in battery config.");
        return false;
    }
    return *battery_config.avoidZeroFeedInEnabled;
}

void BatteryController::_set_avoid_zero_feed_in_active(bool value) {
    // The configuration is re-read every cycle, so an equal value costs no hub request.
    if (battery_config.avoidZeroFeedInActive != value)
        writeable_battery_config->set_avoid_zero_feed_in_active(value);
}

void BatteryController::_release_avoid_zero_feedin_limits() {
    avoid_zero_feedin_power_limit = std::nullopt;
    avoid_zero_feedin_soc_limit = std::nullopt;
}

bool BatteryController::_should_update_avoid_zero_feedin() {
    const bool current_enabled = is_avoid_zero_feed_in_enabled();
    const bool uc_active = use_case_enabled(use_cases, HemsUseCase::AvoidZeroCompensation);
    const bool interval_due = process_clock().monotonic() - last_zero_feedin_update >= call_interval;
    const bool test_forecast = forecast_provider && forecast_provider->is_test_forecast();
    const bool toggle_changed = current_enabled != avoid_zero_feedin_control_previously_enabled;
    const bool decision = current_enabled && uc_active && (interval_due || test_forecast || toggle_changed);
    log().debug("AZFI conditions: config={} uc_active={} interval_due={} test_forecast={} toggleChanged={} -> "
                "decision={}",
                text(current_enabled), text(uc_active), text(interval_due), text(test_forecast), text(toggle_changed),
                text(decision));

    if (current_enabled && !avoid_zero_feedin_control_previously_enabled) {
        log().debug("Transition: DISABLED → ENABLED");
        avoid_zero_feedin_control_previously_enabled = true;
    } else if (!current_enabled && avoid_zero_feedin_control_previously_enabled) {
        log().debug("Transition: ENABLED → DISABLED");
        avoid_zero_feedin_control_previously_enabled = false;
        _release_avoid_zero_feedin_limits();
    }
    return decision;
}

void BatteryController::avoid_zero_feedin_control() {
    Logger &l = log();
    const auto states = battery().states();
    const double battery_capacity_wh = states->capacity.value * 1000;
    // Every step below divides by it or compares with it.
    if (!(battery_capacity_wh > 0))
        throw ValueError(
            fmt::format("Battery capacity of {} kWh is no capacity to plan with.", text(states->capacity.value)));
    if (!forecast_provider)
        throw PreconditionError("No forecast provider.");

    const AlignedForecast forecast = forecast_provider->get_aligned_forecast(SUNDOWNER_FACTOR);
    // After today's sunset there is no surplus left to plan for: no limit, said once a night.
    if (forecast.sun_has_set) {
        if (!_sun_set_reported)
            l.info("AZFI: the sun has set; no PV surplus left to plan for today. No charge limit until the next "
                   "forecast.");
        _sun_set_reported = true;
        _release_avoid_zero_feedin_limits();
        return;
    }
    _sun_set_reported = false;
    const double energy_pv_surplus_wh = _get_pv_surplus_of_the_day_in_wh(forecast.pv, forecast.demand);
    const double energy_bat_wh = static_cast<double>(states->batteryLevel.value) / 100 * battery_capacity_wh;

    if (energy_pv_surplus_wh + energy_bat_wh < battery_capacity_wh) {
        l.debug("Pv surplus of the day ({} Wh) wound not charge battery ({} Wh) full today", text(energy_pv_surplus_wh),
                text(battery_capacity_wh - energy_bat_wh));
        _release_avoid_zero_feedin_limits();
        return;
    }

    const long neg_price_slots = std::count_if(forecast.prices.begin(), forecast.prices.end(), is_negative);
    if (neg_price_slots == 0) {
        _release_avoid_zero_feedin_limits();
        l.debug("No negative prices found, no shift of battery capacity needed");
        return;
    }
    if (is_negative(forecast.prices.front())) {
        l.debug("Current price is negative ({}), charge with 100%", text(forecast.prices.front()));
        _release_avoid_zero_feedin_limits();
        return;
    }

    const double energy_pv_surplus_neg =
        _get_pv_surplus_in_neg_time_zone_in_wh(forecast.pv, forecast.prices, forecast.demand);
    if (energy_pv_surplus_neg + energy_bat_wh >= battery_capacity_wh) {
        l.debug("Pv surplus and battery energy ({}, {}) are higher than battery capacity ({}), shift battery charge "
                "to neg price range",
                text(energy_pv_surplus_neg), text(energy_bat_wh), text(battery_capacity_wh));
        avoid_zero_feedin_power_limit = 0.0;
        avoid_zero_feedin_soc_limit = static_cast<int>(states->batteryLevel.value);
        return;
    }

    const auto [power_limit_w, soc_limit] = _get_max_battery_limits_w_and_soc(
        energy_bat_wh, energy_pv_surplus_neg, forecast.sunset_index, neg_price_slots, battery_capacity_wh);
    avoid_zero_feedin_power_limit = power_limit_w;
    avoid_zero_feedin_soc_limit = soc_limit;
}

double BatteryController::_max_battery_charge_power_w() const {
    const auto states = battery().states();
    if (states->powerLimitConsumer)
        return states->powerLimitConsumer->maxValue;
    // A battery limited by its SoC may still lack the power limit's state; its own maximum bounds the charging.
    if (battery().has_interface("limitablesoc"))
        return *battery().max_power();
    throw PreconditionError("Battery has no powerLimitConsumer state.");
}

double BatteryController::_get_pv_surplus_of_the_day_in_wh(const std::vector<double> &forecast_pv,
                                                           const std::vector<double> &forecast_demand) const {
    const double max_battery_charge_power = _max_battery_charge_power_w();
    const double pv_surplus_wh =
        surplus_w(forecast_pv, forecast_demand, max_battery_charge_power) / datapoints_per_hour;
    log().debug("pv_surplus day: {} Wh", text(pv_surplus_wh));
    return pv_surplus_wh;
}

double BatteryController::_get_pv_surplus_in_neg_time_zone_in_wh(const std::vector<double> &forecast_pv,
                                                                 const std::vector<double> &forecast_da,
                                                                 const std::vector<double> &forecast_demand) const {
    Logger &l = log();
    l.debug("PV:{}\n Demand:{}\n Prices:{}", text(forecast_pv), text(forecast_demand), text(forecast_da));
    const std::vector<double> energy_pv_neg = in_negative_slots(forecast_pv, forecast_da);
    const std::vector<double> energy_demand_neg = in_negative_slots(forecast_demand, forecast_da);
    const double max_battery_charge_power_w = _max_battery_charge_power_w();
    const double surplus_wh =
        surplus_w(energy_pv_neg, energy_demand_neg, max_battery_charge_power_w) / datapoints_per_hour;
    l.debug("Energy in time with neg prices:\n PV: {} W Battery charge power {}\n Demand:{} W\nequals : {} Wh",
            text(energy_pv_neg), text(max_battery_charge_power_w), text(energy_demand_neg), text(surplus_wh));
    return surplus_wh;
}

std::pair<double, int> BatteryController::_get_max_battery_limits_w_and_soc(double energy_bat_wh,
                                                                            double energy_pv_surplus_neg_wh,
                                                                            long sunset_index, long neg_price_slots,
                                                                            double battery_capacity_wh) const {
    // What may still be charged before the zero- and negative-price slots.
    const double remaining_capacity_wh = battery_capacity_wh - energy_bat_wh - energy_pv_surplus_neg_wh;
    const int soc_limit =
        static_cast<int>(truncate_to_int((remaining_capacity_wh + energy_bat_wh) / battery_capacity_wh * 100));
    const int minutes_into_current_quarter = local_tm(now()).tm_min % 15;
    // The slots up to the cut-off less the negative ones, less what is gone of the current quarter hour.
    const double available_hours =
        static_cast<double>(sunset_index - neg_price_slots) / datapoints_per_hour - minutes_into_current_quarter / 60.0;
    if (available_hours <= 0)
        throw ValueError("No available hours for charging.");
    const double power_limit_w = remaining_capacity_wh / available_hours;
    const double max_charge_w = _max_battery_charge_power_w();
    const std::int64_t rounded_current_limit_w =
        round_to_int(std::min(power_limit_w, max_charge_w) / current_precision) * current_precision;
    log().debug("Capacity to charge in positive price zone: {} Wh\n PV Surplus in neg price zone:{} Wh,\nsoc_limit:{} "
                "%, power limit:{} W, rounded: {} A, in {} hours and {} neg_slots",
                text(remaining_capacity_wh), text(energy_pv_surplus_neg_wh), soc_limit, text(power_limit_w),
                rounded_current_limit_w, text(available_hours), neg_price_slots);
    return {static_cast<double>(rounded_current_limit_w), soc_limit};
}

} // namespace quellis::controllers
