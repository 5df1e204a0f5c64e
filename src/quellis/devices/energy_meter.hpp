#pragma once
// The meter at the household's grid connection point (the hub's root meter, our NTP). Its `currentPower` is
// positive while the household draws from the grid and negative while it feeds in; the PV surplus distribution,
// the grid operator's limits and the battery controller rest on it. Read-only.
#include "quellis/devices/base_device.hpp"

#include <optional>

namespace quellis::devices {

// The required states decide whether a refresh succeeds, also those that nothing reads.
struct EnergyMeterStates : StateRecord<EnergyMeterStates> {
    std::optional<BoolStateVal> connected; // false while the meter is not connected
    FloatStateVal totalEnergyConsumed;
    FloatStateVal totalEnergyProduced;
    FloatStateVal currentPower; // W
    std::optional<FloatStateVal> energyConsumedPhaseA;
    std::optional<FloatStateVal> energyConsumedPhaseB;
    std::optional<FloatStateVal> energyConsumedPhaseC;
    std::optional<FloatStateVal> energyProducedPhaseA;
    std::optional<FloatStateVal> energyProducedPhaseB;
    std::optional<FloatStateVal> energyProducedPhaseC;
    std::optional<FloatStateVal> currentPowerPhaseA;
    std::optional<FloatStateVal> currentPowerPhaseB;
    std::optional<FloatStateVal> currentPowerPhaseC;
    FloatStateVal currentPhaseA;
    std::optional<FloatStateVal> currentPhaseB;
    std::optional<FloatStateVal> currentPhaseC;
    FloatStateVal voltagePhaseA;
    std::optional<FloatStateVal> voltagePhaseB;
    std::optional<FloatStateVal> voltagePhaseC;

    static constexpr auto state_fields() {
        using S = EnergyMeterStates;
        return std::tuple{state_field("connected", &S::connected),
                          state_field("totalEnergyConsumed", &S::totalEnergyConsumed),
                          state_field("totalEnergyProduced", &S::totalEnergyProduced),
                          state_field("currentPower", &S::currentPower),
                          state_field("energyConsumedPhaseA", &S::energyConsumedPhaseA),
                          state_field("energyConsumedPhaseB", &S::energyConsumedPhaseB),
                          state_field("energyConsumedPhaseC", &S::energyConsumedPhaseC),
                          state_field("energyProducedPhaseA", &S::energyProducedPhaseA),
                          state_field("energyProducedPhaseB", &S::energyProducedPhaseB),
                          state_field("energyProducedPhaseC", &S::energyProducedPhaseC),
                          state_field("currentPowerPhaseA", &S::currentPowerPhaseA),
                          state_field("currentPowerPhaseB", &S::currentPowerPhaseB),
                          state_field("currentPowerPhaseC", &S::currentPowerPhaseC),
                          state_field("currentPhaseA", &S::currentPhaseA),
                          state_field("currentPhaseB", &S::currentPhaseB),
                          state_field("currentPhaseC", &S::currentPhaseC),
                          state_field("voltagePhaseA", &S::voltagePhaseA),
                          state_field("voltagePhaseB", &S::voltagePhaseB),
                          state_field("voltagePhaseC", &S::voltagePhaseC)};
    }
};

class EnergyMeter final : public TypedDevice<EnergyMeter, EnergyMeterStates> {
public:
    using TypedDevice::TypedDevice;

    // W the household can draw from the grid and feed into it at most (its devices' powers with a margin, handed in
    // by the EMS every cycle); none: only the bound of every power holds. A reading beyond either cannot be read.
    std::optional<double> import_bound_w;
    std::optional<double> export_bound_w;

protected:
    void _check_plausible(const BaseStates &fresh) const override;
};

} // namespace quellis::devices
