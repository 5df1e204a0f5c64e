#include "quellis/devices/grid_support.hpp"

#include "quellis/platform/json_convert.hpp"

namespace quellis::devices {

void GridSupport::_check_plausible(const BaseStates &fresh) const {
    BaseDevice::_check_plausible(fresh);
    const double w = static_cast<const GridSupportStates &>(fresh).lpcValue.value;
    if (import_bound_w && w > *import_bound_w)
        _implausible("lpcValue", "beyond draw",
                     fmt::format("{} W lies beyond the {} W the household can draw", text(w), text(*import_bound_w)));
}

} // namespace quellis::devices
