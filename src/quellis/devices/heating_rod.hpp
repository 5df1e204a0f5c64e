#pragma once
// The electric heating rod: its consumption is a power set-point in W, and a switch hands its control to us.
// Both setters ignore calls before the first refresh (warning codes 93 and 94).
#include "quellis/devices/base_device.hpp"

#include <optional>

namespace quellis::devices {

struct HeatingRodStates : StateRecord<HeatingRodStates> {
    FloatStateVal totalEnergyConsumed;
    FloatStateVal currentPower; // W
    BoolStateVal activateControlConsumer;
    IntRangeStateVal powerSetpointConsumer; // W

    static constexpr auto state_fields() {
        using S = HeatingRodStates;
        return std::tuple{state_field("totalEnergyConsumed", &S::totalEnergyConsumed),
                          state_field("currentPower", &S::currentPower),
                          state_field("activateControlConsumer", &S::activateControlConsumer),
                          state_field("powerSetpointConsumer", &S::powerSetpointConsumer)};
    }
};

class HeatingRod final : public TypedDevice<HeatingRod, HeatingRodStates>, public ControllableConsumer {
public:
    using TypedDevice::TypedDevice;

    // Heating power set-point in W, sent on every call and not held to the state's range.
    void set_heating_power(long long value);
    // Control from outside on/off; sent only when it differs from the state.
    void set_external_control(bool value);
};

} // namespace quellis::devices
