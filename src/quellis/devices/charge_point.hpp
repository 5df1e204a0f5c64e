#pragma once
// The EV charger: on/off, maximum charging current, plugged-in and charging flags, phases, energy meter and the
// optional phase switching. Driven by the charge point controller; carries its assigned car.
#include "quellis/devices/base_device.hpp"

#include <memory>
#include <optional>

namespace quellis::devices {

class Car;

struct ChargePointStates : StateRecord<ChargePointStates> {
    BoolStateVal power;
    IntRangeStateVal maxChargingCurrent; // A
    BoolStateVal pluggedIn;
    BoolStateVal charging;
    IntRangeStateVal phaseCount;
    std::optional<FloatStateVal> totalEnergyConsumed;  // kWh
    std::optional<IntStateVal> currentPower;           // W
    std::optional<IntRangeStateVal> desiredPhaseCount; // only on chargers that can switch phases

    static constexpr auto state_fields() {
        using S = ChargePointStates;
        return std::tuple{state_field("power", &S::power),
                          state_field("maxChargingCurrent", &S::maxChargingCurrent),
                          state_field("pluggedIn", &S::pluggedIn),
                          state_field("charging", &S::charging),
                          state_field("phaseCount", &S::phaseCount),
                          state_field("totalEnergyConsumed", &S::totalEnergyConsumed),
                          state_field("currentPower", &S::currentPower),
                          state_field("desiredPhaseCount", &S::desiredPhaseCount)};
    }
};

class ChargePoint final : public TypedDevice<ChargePoint, ChargePointStates>, public ControllableConsumer {
public:
    using TypedDevice::TypedDevice;

    // The car the charging configuration assigns to this charge point; set by the EMS.
    std::shared_ptr<Car> assigned_car;

    // Maximum charging current in A, sent unchanged on every call (no range check).
    void set_max_curr(int value);
    // Charger on/off, sent on every call.
    void set_power(bool value);
    // 1 or 3 phases; error code 81 without phase switching, 82 for another value (nothing sent, no error raised).
    void set_desired_phase_count(int value);
};

} // namespace quellis::devices
