#pragma once
// The grid operator's control device: it switches a consumption limit (LPC) or a production limit (LPP) on and
// off and gives its value in W. Read-only; the limit tier reads it every cycle.
#include "quellis/devices/base_device.hpp"

#include <optional>

namespace quellis::devices {

struct GridSupportStates : StateRecord<GridSupportStates> {
    BoolStateVal isLpcActive;
    FloatStateVal lpcValue; // W
    BoolStateVal isLppActive;
    FloatStateVal lppValue; // W

    static constexpr auto state_fields() {
        using S = GridSupportStates;
        return std::tuple{state_field("isLpcActive", &S::isLpcActive), state_field("lpcValue", &S::lpcValue),
                          state_field("isLppActive", &S::isLppActive), state_field("lppValue", &S::lppValue)};
    }
};

class GridSupport final : public TypedDevice<GridSupport, GridSupportStates> {
public:
    using TypedDevice::TypedDevice;

    // W the household can draw from the grid at most (handed in by the EMS every cycle); none: only the bound of
    // every power holds. A consumption limit beyond it limits nothing the household has: a glitch, not a limit, and
    // it cannot be read (while the limit is in force; the value of a limit that is off is not read).
    std::optional<double> import_bound_w;
    // W the household can feed into the grid at most (its PV peaks and battery discharge with margin, handed in by
    // the EMS every cycle); none: only the bound of every power holds. A feed-in limit beyond it limits nothing the
    // household has: a glitch, not a limit, and it cannot be read.
    std::optional<double> export_bound_w;

protected:
    void _check_plausible(const BaseStates &fresh) const override;

private:
    // ImplausibleReading for a limit's value that is no power, or (`cause`) beyond what the household can `what`.
    void _check_limit_value(std::string_view state, double w, const std::optional<double> &bound_w, const char *cause,
                            const char *what) const;
};

} // namespace quellis::devices
