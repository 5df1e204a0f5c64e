/*
 * Reads a battery's charging and discharging limits from whichever states it reports, and sends
 * set-points to it. The two limit methods take the first source present and fall back to an
 * assumed figure, each keeping a flag so that a lasting gap is logged once. The setters require
 * both their state and a device manager before they pass a value to _execute_action; some cap it
 * first, others drop it when it already matches the state.
 */
#include "quellis/devices/battery.hpp"

#include "quellis/platform/json_convert.hpp"

namespace quellis::devices {

namespace {
// The setters log here, while max_power and min_power log their warnings through the device's own
// log.
Logger &battery_log() {
    return get_logger("quellis.devices.battery");
}

// The setters' own check of registration comes with its own error text.
void require_device_manager(const BaseDevice &device) {
    if (!device.device_manager)
        throw PreconditionError("DeviceManager is not initialized.");
}
} // namespace

std::optional<double> Battery::max_power() const {
    auto s = states();
    // A reported 0 counts as known: maxChargingRate 0 returns 0 W and the later sources are not
    // asked, whereas a configured 0 falls through to the assumed 5000 W.
    std::optional<double> known;
    if (s->maxChargingRate)
        known = s->maxChargingRate->value;
    else if (s->forcePower)
        known = s->forcePower->maxValue;
    else if (s->powerLimitConsumer)
        known = s->powerLimitConsumer->maxValue;
    else if (max_electrical_power_from_config && *max_electrical_power_from_config != 0)
        known = *max_electrical_power_from_config;
    if (known) {
        // Clearing the flag lets the next gap log its warning again.
        _max_power_assumed_said = false;
        return known;
    }
    if (!_max_power_assumed_said)
        log.warning(Code{97}, "Max power information is not available for battery. Assuming 5 kW.");
    _max_power_assumed_said = true;
    return ASSUMED_POWER_W;
}

double Battery::min_power() const {
    auto s = states();
    // maxDischargingRate is taken as a magnitude and negated, so 4600 gives -4600, while the two
    // minValue sources keep the sign they come with.
    std::optional<double> known;
    if (s->maxDischargingRate)
        known = -s->maxDischargingRate->value;
    else if (s->forcePower)
        known = s->forcePower->minValue;
    else if (s->powerLimitConsumer)
        known = s->powerLimitConsumer->minValue;
    if (known) {
        _min_power_assumed_said = false;
        return *known;
    }
    if (!_min_power_assumed_said)
        log.warning(Code{107}, "Min power information is not available for battery. Assuming -5 kW.");
    _min_power_assumed_said = true;
    return -ASSUMED_POWER_W;
}

void Battery::set_force_power(double value) {
    battery_log().debug("Setting force power to {}.", text(value));
    require_device_manager(*this);
    auto s = states();
    if (!s->forcePower)
        throw PreconditionError("ForcePower state is not initialized.");
    const auto &state = *s->forcePower;
    if (value < state.minValue || value > state.maxValue) {
        battery_log().warning(Code{89},
                              "Requested force power {} against minValue {} or maxValue {}. Capping to limits.",
                              text(value), text(state.minValue), text(state.maxValue));
        // Only values outside the range arrive here, so one not below the minimum is above the
        // maximum: with -4000 to 4000, 6000 becomes 4000 and -7000 becomes -4000.
        value = value < state.minValue ? state.minValue : state.maxValue;
    }
    _execute_action(state, value);
}

void Battery::enable_force_power(bool value) {
    battery_log().debug("Setting force power to {}.", text(value));
    const auto &state = _require_state(states()->enableForcePower, "enableForcePower");
    require_device_manager(*this);
    _execute_action(state, value);
}

void Battery::enable_power_limit_consumer(bool value) {
    battery_log().debug("Setting enableMaxChargingCurrent to {}.", text(value));
    const auto &state = _require_state(states()->activateLpc, "activateLpc");
    require_device_manager(*this);
    _execute_action(state, value);
}

void Battery::set_max_charging_power(double value) {
    battery_log().debug("Setting max charge power to {}.", text(value));
    auto s = states();
    const auto &state = _require_state(s->powerLimitConsumer, "powerLimitConsumer");
    if (value > state.maxValue) {
        battery_log().warning(Code{7}, "Requested power limit {} exceeds maxValue {}. Capping to maxValue.",
                              text(value), text(state.maxValue));
        value = state.maxValue;
    }
    require_device_manager(*this);
    _execute_action(state, value);
}

void Battery::enable_max_soc(bool value) {
    battery_log().debug("Setting enableMaxSoC to {}.", text(value));
    auto s = states();
    const auto &state = _require_state(s->activateMaxSoC, "activateMaxSoC");
    require_device_manager(*this);
    if (state.value != value)
        _execute_action(state, value);
}

void Battery::set_max_soc(int value) {
    battery_log().debug("Setting max SoC to {}.", text(value));
    auto s = states();
    const auto &state = _require_state(s->setMaxSoC, "setMaxSoC");
    // Checked before the comparison, so a battery without a device manager throws even when the
    // value already matches.
    require_device_manager(*this);
    if (state.value != value)
        _execute_action(state, value);
}

} // namespace quellis::devices
