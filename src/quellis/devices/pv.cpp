/*
 * Writes the inverter's two limits and judges whether a fresh power reading is possible. Each
 * limit setter looks at its switch in the record and may send the switch first, through the
 * matching on/off setter, then the value. The plausibility check takes its production bound from
 * production_peak_w.
 */
#include "quellis/devices/pv.hpp"

#include "quellis/platform/json_convert.hpp"
#include "quellis/plausibility.hpp"

#include <cmath>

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

// Both states are looked up before the first write, so a failed look-up sends nothing. With the
// switch off, a limit of 0 sends true and then 0, while a negative value is sent without touching
// the switch.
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

// Unlike set_max_production_power it does not look at activateLpp, so it needs only the
// powerLimitProducer state.
void PV::leave_production_limit_at(double value) {
    pv_log().debug("Leaving powerLimitProducer at {}.", text(value));
    _require_registered();
    _execute_action(_require_state(states()->powerLimitProducer, "powerLimitProducer"), value);
}

// The configured peak wins even when the inverter reports a different maxValue. With `states` null
// only the configured peak can answer.
std::optional<double> PV::production_peak_w(const PVStates *states) const {
    if (auto peak_w = usable_peak_w(installed_peak_w))
        return peak_w;
    return states && states->powerLimitProducer ? usable_peak_w(states->powerLimitProducer->maxValue) : std::nullopt;
}

// `fresh` must be a PVStates, as the cast is unchecked. The inverter's maxValue is taken from this
// same record, not from the one held so far.
void PV::_check_plausible(const BaseStates &fresh) const {
    _check_power_states(fresh, {"currentPower"});
    const auto &states = static_cast<const PVStates &>(fresh);
    const double w = states.currentPower.value;
    // Must come before the bounds: NaN makes both comparisons below false and would pass as
    // plausible.
    if (!std::isfinite(w))
        _implausible("currentPower", "not finite", fmt::format("{} W is no power", text(w)));
    // Production is negative. The installation's peak bounds it, however large; without one the bound of every power.
    const double bound_w = pv_production_bound_w(production_peak_w(&states));
    // The sign is turned for production: a reading of -5000 W is compared as 5000, while a draw
    // gives a negative number here and is left to the standby check below.
    if (-w > bound_w) {
        std::string hint;
        if (installed_peak_w)
            hint = fmt::format("configured peak {} kWp, reading {} W: check kwPeak", text(*installed_peak_w / 1000),
                               text(w));
        _implausible("currentPower", "beyond peak",
                     fmt::format("{} W lies beyond the {} W the installation can produce", text(w), text(bound_w)),
                     hint);
    }
    if (w > PV_STANDBY_DRAW_W)
        _implausible(
            "currentPower", "beyond standby",
            fmt::format("{} W lies beyond the {} W an inverter draws on standby", text(w), text(PV_STANDBY_DRAW_W)));
}

} // namespace quellis::devices
