#include "quellis/devices/pv.hpp"

#include "quellis/platform/json_convert.hpp"
#include "quellis/plausibility.hpp"

namespace quellis::devices {

namespace {
Logger &pv_log() {
    return get_logger("quellis.devices.pv");
}

} // namespace

void PV::set_enable_pv_limit(bool value) {
    pv_log().debug("Setting enablePVLimit to {}.", text(value));
    _require_registered();
    const auto &state = _require_state(states()->enableExportLimit, "enableExportLimit");
    _execute_action(state, value);
}

void PV::set_export_limit(double value) {
    pv_log().debug("Setting exportLimit to {}.", text(value));
    _require_registered();
    auto s = states();
    const auto &enabled = _require_state(s->enableExportLimit, "enableExportLimit");
    const auto &state = _require_state(s->exportLimit, "exportLimit");
    // The record shows the switch as last refreshed: until the hub reports it on, every call switches it on again.
    if (!enabled.value && value >= 0)
        set_enable_pv_limit(true);
    _execute_action(state, value);
}

void PV::enable_power_limit_producer(bool value) {
    pv_log().debug("Setting activateLpp to {}.", text(value));
    _require_registered();
    const auto &state = _require_state(states()->activateLpp, "activateLpp");
    _execute_action(state, value);
}

void PV::set_max_production_power(double value) {
    pv_log().debug("Setting maxProductionPower to {}.", text(value));
    _require_registered();
    auto s = states();
    const auto &state = _require_state(s->powerLimitProducer, "powerLimitProducer");
    const auto &enabled = _require_state(s->activateLpp, "activateLpp");
    if (!enabled.value && value >= 0)
        enable_power_limit_producer(true);
    _execute_action(state, value);
}

void PV::_check_plausible(const BaseStates &fresh) const {
    BaseDevice::_check_plausible(fresh);
    const auto &states = static_cast<const PVStates &>(fresh);
    // Production is negative.
    const double bound_w = pv_production_bound_w(installed_peak_w);
    if (-states.currentPower.value > bound_w)
        _implausible("currentPower", "beyond peak",
                     fmt::format("{} W lies beyond the {} W the installation can produce",
                                 text(states.currentPower.value), text(bound_w)));
}

} // namespace quellis::devices
