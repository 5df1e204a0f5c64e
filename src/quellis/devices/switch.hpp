#pragma once
// A switchable load: on or off through its `power` state.
#include "quellis/devices/base_device.hpp"

#include <concepts>

namespace quellis::devices {

struct SwitchStates : StateRecord<SwitchStates> {
    FloatStateVal totalEnergyConsumed;
    FloatStateVal currentPower; // W
    BoolStateVal power;         // on

    static constexpr auto state_fields() {
        using S = SwitchStates;
        return std::tuple{state_field("totalEnergyConsumed", &S::totalEnergyConsumed),
                          state_field("currentPower", &S::currentPower), state_field("power", &S::power)};
    }
};

class Switch final : public TypedDevice<Switch, SwitchStates>, public ControllableConsumer {
public:
    using TypedDevice::TypedDevice;

    // Switches the load on (true) or off; sent only when it differs from the state as last refreshed.
    void set_power(bool value);
    // Only a truth value switches a load: a number (1, 0) or anything else is refused when the call is compiled.
    template <class T>
    requires(!std::same_as<T, bool>) void set_power(T) = delete;
};

} // namespace quellis::devices
