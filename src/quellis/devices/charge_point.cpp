#include "quellis/devices/charge_point.hpp"

#include "quellis/devices/car.hpp"

namespace quellis::devices {

void ChargePoint::set_max_curr(int value) {
    log.debug("Setting max. current to {}.", value);
    _require_registered();
    _execute_action(states()->maxChargingCurrent, value);
}

void ChargePoint::set_power(bool value) {
    log.debug("Setting power to {}.", value ? "True" : "False");
    _require_registered();
    _execute_action(states()->power, value);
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
