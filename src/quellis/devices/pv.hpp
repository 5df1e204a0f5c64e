#pragma once
// One PV inverter. It can be limited in two ways, each with its own pair of hub states: a grid export limit
// (class interface "limitgridexport": `enableExportLimit` + `exportLimit`) and a production limit
// ("limitableproducer": `activateLpp` + `powerLimitProducer`). The limit tier decides the limit (its
// DeviceLimits::lpp_power_limit_w); the PV controller applies it through the setters every cycle.
#include "quellis/devices/base_device.hpp"

#include <optional>

namespace quellis::devices {

struct PVStates : StateRecord<PVStates> {
    FloatStateVal totalEnergyProduced;
    FloatStateVal currentPower;               // W, negative while producing
    std::optional<FloatStateVal> exportLimit; // W
    std::optional<BoolStateVal> enableExportLimit;
    std::optional<BoolStateVal> activateLpp;
    std::optional<FloatRangeStateVal> powerLimitProducer; // W; maxValue is the inverter's highest production

    static constexpr auto state_fields() {
        using S = PVStates;
        return std::tuple{state_field("totalEnergyProduced", &S::totalEnergyProduced),
                          state_field("currentPower", &S::currentPower),
                          state_field("exportLimit", &S::exportLimit),
                          state_field("enableExportLimit", &S::enableExportLimit),
                          state_field("activateLpp", &S::activateLpp),
                          state_field("powerLimitProducer", &S::powerLimitProducer)};
    }
};

class PV final : public TypedDevice<PV, PVStates> {
public:
    using TypedDevice::TypedDevice;

    // W of the installation's peak power as configured (kwPeak); none when not configured. A production beyond
    // it with its margin (PV_PEAK_MARGIN) cannot be read; without a usable peak (none, 0 or negative: a fault of
    // the configuration) the inverter's own highest production (powerLimitProducer's maxValue) bounds it, and
    // without that the bound of every power. A draw beyond PV_STANDBY_DRAW_W cannot be read either.
    std::optional<double> installed_peak_w;
    // W the installation produces at most, as its readings are bounded: the configured peak, without a usable one
    // the inverter's own highest production in `states` (when given); none without either.
    std::optional<double> production_peak_w(const PVStates *states) const;

    // Every setter sends on every call (no comparison with the state). The limit setters first switch their limit
    // on when the state reads off and the limit is at least 0, so the hub gets the switch before the value;
    // switching a limit off is left to the two on/off setters.
    void set_enable_pv_limit(bool value);
    void set_export_limit(double value);
    void enable_power_limit_producer(bool value);
    void set_max_production_power(double value);
    // Writes the producer limit's value alone, its switch left as it is: a limit switched off is left at the
    // inverter's highest production (PVController). Sends on every call.
    void leave_production_limit_at(double value);

protected:
    void _check_plausible(const BaseStates &fresh) const override;
};

} // namespace quellis::devices
