#pragma once
// The hub's price data-source plugin thing: the price of every slot, keyed by the slot's start in UTC
// ("2026-01-01T00:00:00Z") in time order, and the start of the current slot. Read-only; the forecast provider
// aligns its prices to our slots.
#include "quellis/devices/base_device.hpp"

namespace quellis::devices {

struct EpexDataSourceStates : StateRecord<EpexDataSourceStates> {
    DictStateVal priceSeries;
    StrStateVal currentSlotISO;

    static constexpr auto state_fields() {
        using S = EpexDataSourceStates;
        return std::tuple{state_field("priceSeries", &S::priceSeries),
                          state_field("currentSlotISO", &S::currentSlotISO)};
    }
};

class EPEXDataSource final : public TypedDevice<EPEXDataSource, EpexDataSourceStates> {
public:
    using TypedDevice::TypedDevice;
};

} // namespace quellis::devices
