/*
 * Adds the household's own draw and feed-in bounds to the base class's plausibility check of a
 * fresh meter reading.
 */
#include "quellis/devices/energy_meter.hpp"

#include "quellis/platform/json_convert.hpp"

namespace quellis::devices {

void EnergyMeter::_check_plausible(const BaseStates &fresh) const {
    BaseDevice::_check_plausible(fresh);
    // Positive while the household draws from the grid.
    const double w = static_cast<const EnergyMeterStates &>(fresh).currentPower.value;
    if (import_bound_w && w > *import_bound_w)
        _implausible("currentPower", "beyond draw",
                     fmt::format("{} W lies beyond the {} W the household can draw", text(w), text(*import_bound_w)));
    // Feed-in is negative, so the sign is flipped first: with a bound of 10000, -10500 W is
    // reported and -10000 W passes.
    if (export_bound_w && -w > *export_bound_w)
        _implausible(
            "currentPower", "beyond feed-in",
            fmt::format("{} W lies beyond the {} W the household can feed in", text(w), text(*export_bound_w)));
}

} // namespace quellis::devices
