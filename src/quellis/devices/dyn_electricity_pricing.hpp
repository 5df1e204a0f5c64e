#pragma once
// The household's dynamic tariff: current and average prices (ct/kWh) and the current price's deviation from the
// average (%). Read-only; the heat pump, charge point and battery controllers read prices from its record.
#include "quellis/devices/base_device.hpp"

#include <optional>

namespace quellis::devices {

struct DynamicElectricityPricingStates : StateRecord<DynamicElectricityPricingStates> {
    DictStateVal priceSeries;
    IntStateVal currentSlot;
    StrStateVal currentSlotISO;
    FloatStateVal currentTotalCost; // ct/kWh
    FloatStateVal averageDeviation; // %, tariffs report fractions (12.5)
    FloatStateVal averageTotalCost; // ct/kWh
    std::optional<FloatStateVal> lowestPrice;
    std::optional<FloatStateVal> highestPrice;

    static constexpr auto state_fields() {
        using S = DynamicElectricityPricingStates;
        return std::tuple{state_field("priceSeries", &S::priceSeries),
                          state_field("currentSlot", &S::currentSlot),
                          state_field("currentSlotISO", &S::currentSlotISO),
                          state_field("currentTotalCost", &S::currentTotalCost),
                          state_field("averageDeviation", &S::averageDeviation),
                          state_field("averageTotalCost", &S::averageTotalCost),
                          state_field("lowestPrice", &S::lowestPrice),
                          state_field("highestPrice", &S::highestPrice)};
    }
};

class DynamicElectricityPricing final : public TypedDevice<DynamicElectricityPricing, DynamicElectricityPricingStates> {
public:
    using TypedDevice::TypedDevice;
};

} // namespace quellis::devices
