/*
 * Sends current, on/off and phase commands to the charger, and works out how many phases it
 * charges on. Each command checks registration before it reads the states. charging_phases weighs
 * the reported count against the told one and uses offered_phases both as its last fallback and as
 * its upper limit.
 */
#include "quellis/devices/charge_point.hpp"

#include "quellis/devices/car.hpp"
#include "quellis/units.hpp"

#include <algorithm>

namespace quellis::devices {

void ChargePoint::set_max_curr(int value) {
    log.debug("Setting max. current to {}.", value);
    _require_registered();
    _execute_action(states()->maxChargingCurrent, value);
}

int ChargePoint::offered_phases() const {
    const auto max_value = states()->phaseCount.maxValue;
    return max_value > 0 ? static_cast<int>(max_value) : 3;
}

int ChargePoint::charging_phases(std::optional<int> told_now) const {
    const auto s = states();
    int told =
        s->desiredPhaseCount && s->desiredPhaseCount->value > 0 ? static_cast<int>(s->desiredPhaseCount->value) : 0;
    if (told_now && *told_now > 0)
        told = *told_now;
    // In use while it charges; an idle charge point may report any count, 0 or those it would use.
    const int in_use = s->charging.value ? static_cast<int>(std::max<long long>(0, s->phaseCount.value)) : 0;
    // Charging on 1 phase while told 3 gives 3, so a switch up counts at once; charging on 3 while
    // told 1 stays 3 until the states show the drop. Both then shrink to 1 for a one-phase car.
    int phases = in_use > 0 ? std::max(in_use, told) : told > 0 ? told : offered_phases();
    phases = std::min(phases, offered_phases());
    // A car that takes fewer phases charges on those.
    if (assigned_car && assigned_car->is_initialized() && assigned_car->states()->phaseCount.value > 0)
        phases = std::min(phases, static_cast<int>(assigned_car->states()->phaseCount.value));
    return std::max(phases, 1);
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
    // Support is tested before the value, so 2 on a charger without phase switching logs code 81,
    // not 82.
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
