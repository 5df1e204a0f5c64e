#pragma once
// The household's stationary battery: its power range and the battery controller's set-points (forced power with
// its switch, the LPC charging-power limit with its switch, the maximum state of charge with its switch).
// Power sign: positive charges, negative discharges.
#include "quellis/devices/base_device.hpp"

#include <optional>

namespace quellis::devices {

struct BatteryStates : StateRecord<BatteryStates> {
    FloatStateVal currentPower;
    FloatStateVal capacity;
    BoolStateVal batteryCritical;
    IntRangeStateVal batteryLevel;
    std::optional<BoolStateVal> enableForcePower;
    std::optional<FloatRangeStateVal> forcePower;
    std::optional<FloatStateVal> maxChargingRate;
    std::optional<FloatStateVal> maxDischargingRate;
    std::optional<BoolStateVal> activateMaxSoC;
    std::optional<IntStateVal> setMaxSoC;
    std::optional<BoolStateVal> activateLpc;
    std::optional<FloatRangeStateVal> powerLimitConsumer;
    std::optional<BoolStateVal> controllableLocalSystem;

    static constexpr auto state_fields() {
        using S = BatteryStates;
        return std::tuple{state_field("currentPower", &S::currentPower),
                          state_field("capacity", &S::capacity),
                          state_field("batteryCritical", &S::batteryCritical),
                          state_field("batteryLevel", &S::batteryLevel),
                          state_field("enableForcePower", &S::enableForcePower),
                          state_field("forcePower", &S::forcePower),
                          state_field("maxChargingRate", &S::maxChargingRate),
                          state_field("maxDischargingRate", &S::maxDischargingRate),
                          state_field("activateMaxSoC", &S::activateMaxSoC),
                          state_field("setMaxSoC", &S::setMaxSoC),
                          state_field("activateLpc", &S::activateLpc),
                          state_field("powerLimitConsumer", &S::powerLimitConsumer),
                          state_field("controllableLocalSystem", &S::controllableLocalSystem)};
    }
};

class Battery final : public TypedDevice<Battery, BatteryStates>, public ControllableConsumer {
public:
    using TypedDevice::TypedDevice;

    // W a battery is assumed to move either way when it reports nothing of it.
    static constexpr double ASSUMED_POWER_W = 5000.0;

    // maxElectricalPower of the battery configuration, copied in by the battery controller; read by max_power.
    std::optional<double> max_electrical_power_from_config;

    // Largest charging power in W (always set): maxChargingRate, else the forcePower maximum, else the
    // powerLimitConsumer maximum, else the configuration's value when not 0, else 5000 with warning code 97 (said
    // once while the information is missing: the controllers ask every cycle).
    std::optional<double> max_power() const override;
    // Largest discharging power in W, negative: -maxDischargingRate, else the forcePower minimum, else the
    // powerLimitConsumer minimum, else -5000 with warning code 107 (once while the information is missing).
    double min_power() const;

    // Forced power in W, clamped to the forcePower range (code 89); sent on every call.
    void set_force_power(double value);
    // Sent on every call.
    void enable_force_power(bool value);
    void enable_power_limit_consumer(bool value);
    // Capped at the powerLimitConsumer maximum (code 7); no lower bound. Sent on every call.
    void set_max_charging_power(double value);
    // Sent only when the value differs from the state.
    void enable_max_soc(bool value);
    void set_max_soc(int value);

private:
    mutable bool _max_power_assumed_said = false;
    mutable bool _min_power_assumed_said = false;
};

} // namespace quellis::devices
