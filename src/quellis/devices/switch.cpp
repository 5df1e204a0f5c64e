/*
 * Switches a load through the hub, comparing the wanted value with the record first. The
 * registration check comes only after that, so a repeated value returns without it.
 */
#include "quellis/devices/switch.hpp"

namespace quellis::devices {

namespace {
Logger &switch_log() {
    return get_logger("quellis.devices.switch");
}
} // namespace

void Switch::set_power(bool value) {
    switch_log().debug("Setting power to {}.", value ? "True" : "False");
    auto s = states();
    if (shows_and_keeps(s->power.stateTypeId, s->power.value, value)) {
        switch_log().debug("Power is already in the desired state. No action taken.");
        return;
    }
    _require_registered();
    _execute_action(s->power, value);
}

} // namespace quellis::devices
