// Battery controller: charging and holding by dynamic price, and charge-once to full.
#include "quellis/controllers/battery_controller.hpp"

#include "quellis/devices/battery.hpp"
#include "quellis/devices/dyn_electricity_pricing.hpp"
#include "quellis/hub_plugin_interface/battery_config_handler.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/json_convert.hpp"
#include "quellis/use_cases.hpp"

namespace quellis::controllers {

// Dynamic charging needs a controllable battery, the active use case and the configured switch,
// tested in that order. The missing key is therefore logged as an error only where the first two
// hold. Both is_optimization_enabled and the edge tracking in _should_update_dynamic_charging rest
// on this answer.
bool BatteryController::_is_dynamic_charging_enabled() const {
    if (!battery().has_interface("controllablebattery") || !use_case_enabled(use_cases, HemsUseCase::DynamicEPricing))
        return false;
    if (!battery_config.optimizationEnabled) {
        log().error(Code{10}, "No dynamicChargingEnabled key found in battery config.");
        return false;
    }
    return *battery_config.optimizationEnabled;
}

bool BatteryController::is_optimization_enabled() const {
    // Both checks run at every call, so their error logs show whatever the first answer is.
    const bool fully_managed = battery_config.fullymanagableBattery;
    const bool dynamic_charging = _is_dynamic_charging_enabled();
    const bool avoid_zero_feed_in = is_avoid_zero_feed_in_enabled();
    return fully_managed || dynamic_charging || avoid_zero_feed_in;
}

bool BatteryController::is_under_dyn_pricing_threshold(double deviation, double current_price) const {
    Logger &l = log();
    l.debug("Current deviation: {:f} %", deviation);
    l.debug("Current price: {:f} ct/kWh", current_price);
    const auto configured = battery_config.priceThreshold;
    const bool is_relative = battery_config.relativePriceEnabled;
    l.debug("Price threshold: {} {}", text(configured), is_relative ? "%" : "ct/kWh");
    double price_threshold;
    if (configured) {
        price_threshold = *configured;
        // Rearms the warning, so a threshold that disappears again later is reported again.
        _missing_price_threshold_reported = false;
    } else {
        // The default carries no unit of its own: it is read as percent in relative mode and as
        // ct/kWh otherwise.
        price_threshold = default_price_threshold;
        // Said once while the threshold is missing, not at every price check.
        if (!_missing_price_threshold_reported)
            l.warning(Code{49}, "Price threshold not found in battery config. Using default value of {}",
                      default_price_threshold);
        _missing_price_threshold_reported = true;
    }
    return is_relative ? deviation < price_threshold : current_price < price_threshold;
}

// Counterpart of the charging threshold, also strict: a price equal to the threshold is not over
// it. A threshold of 0 counts as set, since only its presence is tested.
bool BatteryController::is_over_discharge_price_threshold(double deviation, double current_price) const {
    Logger &l = log();
    l.debug("Current deviation: {:f} %", deviation);
    l.debug("Current price: {:f} ct/kWh", current_price);
    const auto threshold = battery_config.dischargePriceThreshold;
    const bool is_relative = battery_config.relativePriceEnabled;
    l.debug("Discharge price threshold: {} {}", text(threshold), is_relative ? "%" : "ct/kWh");
    // No default here: without a threshold the price never counts as high.
    if (!threshold) {
        l.debug("No discharge price threshold set.");
        return false;
    }
    return is_relative ? deviation > *threshold : current_price > *threshold;
}

bool BatteryController::charging_condition(double deviation, double current_price) const {
    const bool met = is_under_dyn_pricing_threshold(deviation, current_price);
    if (!met)
        log().debug("Price condition not met.");
    return met;
}

// A discharging battery (negative power) rules a surplus out whatever the reading: 20 at the NTP
// with the battery at -500 W answers false. Without a reading there is no surplus either, so
// hold_condition can still be met.
bool BatteryController::is_surplus_on_ntp() const {
    if (!ntp_power)
        return false;
    return *ntp_power < 50 && current_power_w() >= 0;
}

// Holds in the band between the two thresholds, both ends included. With a relative charge
// threshold of -10 and a discharge threshold of 15, a deviation of 0 holds, -12 is cheap enough to
// charge and 16 is dear enough to discharge. Without a discharge threshold the band has no upper
// end.
bool BatteryController::hold_condition(double deviation, double current_price) const {
    // All three every time, for their logs.
    const bool below_discharge_threshold = !is_over_discharge_price_threshold(deviation, current_price);
    const bool above_charge_threshold = !is_under_dyn_pricing_threshold(deviation, current_price);
    const bool no_surplus_on_ntp = !is_surplus_on_ntp();
    return below_discharge_threshold && above_charge_threshold && no_surplus_on_ntp;
}

double BatteryController::dynamic_pricing2force_power(double deviation, double current_price) const {
    if (charging_condition(deviation, current_price)) {
        log().debug("Charging condition met. Setting force power of battery.");
        return _device_max_power_w();
    }
    log().debug("Charging condition not met.");
    return 0.0;
}

// The meaning of the result depends on the name: W for "force_power", a 0 or 1 flag for "hold". An
// unknown name answers 0.0, which can't be told from a condition that is not met.
double BatteryController::get_curr_schedule_vals(const std::string &name) {
    if (name == "force_power")
        return _handle_forcepower_vals();
    if (name == "hold")
        return _handle_hold_vals();
    return 0.0;
}

// The 1 is a flag, not a power. Without a pricing device there is nothing to judge by, so the
// battery is not held.
int BatteryController::_handle_hold_vals() const {
    if (!dyn_pricing)
        return 0;
    auto prices = dyn_pricing->states();
    if (hold_condition(prices->averageDeviation.value, prices->currentTotalCost.value)) {
        log().debug("Hold condition met. Setting force power to 0 W.");
        return 1;
    }
    return 0;
}

// Charge-once goes before the price: while it is set, the battery gets its full power at any
// price, even without a pricing device. Otherwise the price decides, and no pricing device means
// 0.
double BatteryController::_handle_forcepower_vals() {
    const bool charge_once_mode = battery_config.chargeOnce;
    log().debug("Checking for charge once mode.{}", text(charge_once_mode));
    if (!charge_once_mode) {
        if (!dyn_pricing)
            return 0.0;
        auto prices = dyn_pricing->states();
        return dynamic_pricing2force_power(prices->averageDeviation.value, prices->currentTotalCost.value);
    }
    log().debug("Charge once mode enabled.");
    // A full battery gets 0 in this cycle without a look at the price. Prices count again once the
    // configuration no longer has chargeOnce set.
    if (battery().states()->batteryLevel.value >= soc_full_threshold) {
        log().debug("Battery is full. Disabling charge once mode.");
        // Repeated every cycle until the hub's configuration reads back false.
        writeable_battery_config->set_charge_once(false);
        return 0.0;
    }
    return _device_max_power_w();
}

// Answers whether a pricing device is there. The flag limits the warning to one per absence and is
// rearmed as soon as the device is back.
bool BatteryController::_update_dyn_e_pricing() {
    if (dyn_pricing) {
        _missing_pricing_reported = false;
        return true;
    }
    if (!_missing_pricing_reported) {
        log().warning(Code{50}, "Dynamic price mode selected for battery but no dynamic pricing thing available.");
        _missing_pricing_reported = true;
    }
    return false;
}

// Compares the current answer with the remembered one to catch the moment dynamic charging goes on
// or off. Each change is acted on once, because the remembered value is updated with it.
bool BatteryController::_should_update_dynamic_charging() {
    const bool dyn_enabled = _is_dynamic_charging_enabled();
    if (dyn_enabled && !dyn_previously_enabled) {
        log().debug("Dynamic charging was not enabled. Enabling it now.");
        dyn_previously_enabled = true;
    }
    if (!dyn_enabled && dyn_previously_enabled) {
        log().debug("Dynamic charging was not disabled. Disabling it now.");
        dyn_previously_enabled = false;
        // Marks the switch-off for code outside this method. It is not cleared here, not even when
        // dynamic charging comes back on.
        dyn_was_disabled = true;
    }
    // Tested after the change tracking, so switching the use case off while dynamic charging runs
    // is still recorded as a switch-off.
    if (!use_case_enabled(use_cases, HemsUseCase::DynamicEPricing))
        return false;
    return dyn_enabled;
}

} // namespace quellis::controllers
