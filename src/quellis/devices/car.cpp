/*
 * Writes a battery level in percent to the car, rejecting values outside 0 to 100 before
 * registration is checked.
 */
#include "quellis/devices/car.hpp"

namespace quellis::devices {

void Car::set_battery_level(int value) {
    quellis::get_logger("quellis.devices.car").debug("Setting battery level to {}.", value);
    if (value < 0 || value > 100)
        throw ValueError("Percentage value must be between 0 and 100.");
    _require_registered();
    _execute_action(states()->batteryLevel, value);
}

} // namespace quellis::devices
