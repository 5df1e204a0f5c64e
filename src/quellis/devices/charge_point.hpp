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

    // The phases the charge point charges on, what its power and currents are reckoned on: while it charges, those in
    // use, or those it was told where that is more (a switch under way); while it does not (an idle car, which may
    // report any count in use), those it was told, else those it offers; never more than its car takes. `told`: a count
    // it is being told that its states do not show yet (a switch written, the count its charging is about to start on),
    // in place of desiredPhaseCount. Requires states.
    int charging_phases(std::optional<int> told = std::nullopt) const;
    // The phases it offers at most: phaseCount's maxValue, 3 when it reports no range either. Requires states.
    int offered_phases() const;
};

} // namespace quellis::devices
