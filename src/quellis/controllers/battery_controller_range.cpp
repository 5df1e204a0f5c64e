// Battery controller: the tapered power range and the battery's part in the PV-surplus priority handling.
#include "quellis/controllers/battery_controller.hpp"

#include "quellis/devices/battery.hpp"
#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"

#include <algorithm>

namespace quellis::controllers {

double BatteryController::_device_max_power_w() const {
    // The device always answers, with its 5 kW assumption at the last.
    return battery().max_power().value_or(0.0);
}

double BatteryController::_device_min_power_w() const {
    return battery().min_power();
}

double BatteryController::battery_power_rate_limit_w() const {
    return battery_config.batteryPowerRateLimit;
}

double BatteryController::current_power_w() const {
    return battery().states()->currentPower.value;
}

double BatteryController::max_power_w() const {
    if (_is_fully_managed()) {
        const double current_soc = static_cast<double>(battery().states()->batteryLevel.value);
        const double max_soc = battery_config.maxSoC;
        if (current_soc >= max_soc)
            return 0.0;
        // Tested after the limit itself, so a band of 0 (or less) never divides by zero.
        const double start_taper_soc = max_soc - battery_config.taperSoC;
        if (current_soc >= start_taper_soc) {
            const double x = (current_soc - start_taper_soc) / (max_soc - start_taper_soc);
            return _device_max_power_w() * (1 - x);
        }
    }
    return _device_max_power_w();
}

double BatteryController::min_power_w() const {
    if (_is_fully_managed()) {
        const double current_soc = static_cast<double>(battery().states()->batteryLevel.value);
        const double min_soc = battery_config.minSoC;
        if (current_soc <= min_soc)
            return 0.0;
        const double start_taper_soc = min_soc + battery_config.taperSoC;
        if (current_soc <= start_taper_soc) {
            const double x = (start_taper_soc - current_soc) / (start_taper_soc - min_soc);
            return _device_min_power_w() * (1 - x);
        }
    }
    return _device_min_power_w();
}

void BatteryController::set_device_pv_surplus_fault_state() {
    power_device_surplus = 0.0;
    log().error(Code{96}, "NTP is not connected. Setting battery pv power to 0 W to avoid overloading the grid.");
}

double BatteryController::preserve_battery_control_margin_w(double control_output_power_delta_w) {
    // currentPower is a required state of every battery record, so it is never missing here.
    const double current_power = current_power_w();
    // The untapered maximum: the battery controls itself here.
    const double power_gap =
        std::max(0.0, _device_max_power_w() - battery_config.batteryPowerRateLimit - current_power);
    // The battery keeps the smaller of its headroom and its margin; the rest goes on down the list.
    if (power_gap > battery_config.batteryPowerMargin)
        return control_output_power_delta_w - battery_config.batteryPowerMargin;
    return control_output_power_delta_w - power_gap;
}

bool BatteryController::prio_soc_reached(int index_soc_threshold) {
    const auto &thresholds = battery_config.target_soc_thresholds();
    if (index_soc_threshold < 0 || static_cast<std::size_t>(index_soc_threshold) >= thresholds.size())
        throw KeyError(fmt::format("targetSocPvSurplus has no threshold {}", index_soc_threshold));
    const int soc_threshold = thresholds[static_cast<std::size_t>(index_soc_threshold)];
    const long long level = battery().states()->batteryLevel.value;
    if (level >= soc_threshold) {
        // Once per crossing of the threshold.
        if (!_soc_reached_logged) {
            log().info("Battery has reached the priority SoC threshold of {}%. Current SoC: {}%", soc_threshold, level);
            _soc_reached_logged = true;
        }
        return true;
    }
    _soc_reached_logged = false;
    return false;
}

} // namespace quellis::controllers
