/*
 * Sends the rod's power set-point and its external control switch to the hub. Both setters test
 * is_initialized first, so that no state is read before a refresh has filled the record. They are
 * independent: setting a power does not take over control, so the caller has to do both.
 */
#include "quellis/devices/heating_rod.hpp"

#include "quellis/platform/json_convert.hpp"

namespace quellis::devices {

namespace {
Logger &heating_rod_log() {
    return get_logger("quellis.devices.heating_rod");
}
} // namespace

void HeatingRod::set_heating_power(long long value) {
    if (!is_initialized()) {
        heating_rod_log().warning(Code{93}, "Trying to set heating power before device is initialized. Ignoring.");
        return;
    }
    heating_rod_log().debug("Setting heating power to {} W.", value);
    _require_registered();
    _execute_action(states()->powerSetpointConsumer, value);
}

void HeatingRod::set_external_control(bool value) {
    if (!is_initialized()) {
        heating_rod_log().warning(Code{94}, "Trying to set external control before device is initialized. Ignoring.");
        return;
    }
    heating_rod_log().debug("Setting external control to {}.", json_convert::repr(value));
    auto s = states();
    if (shows_and_keeps(s->activateControlConsumer.stateTypeId, s->activateControlConsumer.value, value)) {
        log.debug("External control already in desired state, not sending hub action.");
        return;
    }
    // Reached only when a write is needed; a repeated value returns above without the registration
    // check.
    _require_registered();
    _execute_action(s->activateControlConsumer, value);
}

} // namespace quellis::devices
