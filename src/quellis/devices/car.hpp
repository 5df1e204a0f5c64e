#pragma once
// The car assigned to the charge point: its battery and charging limits, and the daemon's estimate of its battery
// level written back to the hub.
#include "quellis/devices/base_device.hpp"

#include <optional>

namespace quellis::devices {

struct CarStates : StateRecord<CarStates> {
    IntStateVal capacity;                // kWh
    IntRangeStateVal minChargingCurrent; // A
    IntRangeStateVal phaseCount;
    BoolStateVal batteryCritical;
    IntRangeStateVal batteryLevel; // %
    std::optional<BoolStateVal> pluggedIn;

    static constexpr auto state_fields() {
        using S = CarStates;
        return std::tuple{
            state_field("capacity", &S::capacity),         state_field("minChargingCurrent", &S::minChargingCurrent),
            state_field("phaseCount", &S::phaseCount),     state_field("batteryCritical", &S::batteryCritical),
            state_field("batteryLevel", &S::batteryLevel), state_field("pluggedIn", &S::pluggedIn)};
    }
};

class Car final : public TypedDevice<Car, CarStates> {
public:
    using TypedDevice::TypedDevice;

    // Share of the energy metered at the charge point that reaches the car's battery.
    static constexpr double charging_efficiency = 0.9;

    // Battery level in % (0..100, else ValueError "Percentage value must be between 0 and 100."); sent on every
    // call.
    void set_battery_level(int value);
};

} // namespace quellis::devices
