#include "quellis/devices/charge_point.hpp"

#include "quellis/devices/car.hpp"
#include "quellis/units.hpp"

namespace quellis::devices {

void ChargePoint::set_max_curr(int value) {
    log.debug("Setting max. current to {}.", value);
    _require_registered();
    // On the phases it uses (those it offers while it reports none): what the current lets it draw at most.
    const auto s = states();
    const double phases = s->phaseCount.value > 0      ? static_cast<double>(s->phaseCount.value)
                          : s->phaseCount.maxValue > 0 ? static_cast<double>(s->phaseCount.maxValue)
                                                       : 3.0;
    _execute_action(s->maxChargingCurrent, value, value * phases * VOLTS_PER_PHASE);
}

void ChargePoint::set_power(bool value) {
    log.debug("Setting power to {}.", value ? "True" : "False");
    _require_registered();
    _execute_action(states()->power, value, value ? UNCAPPED : 0.0);
}

void ChargePoint::set_desired_phase_count(int value) {
    log.debug("Setting desired phase count to {}.", value);
    _require_registered();
    auto s = states();
    if (!s->desiredPhaseCount) {
        log.error(Code{81}, "Device does not support phase switching.");
        return;
    }
    if (value != 1 && value != 3) {
        log.error(Code{82}, "Invalid phase count. Must be 1 or 3.");
        return;
    }
    _execute_action(*s->desiredPhaseCount, value);
}

} // namespace quellis::devices
