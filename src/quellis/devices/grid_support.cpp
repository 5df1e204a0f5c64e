#include "quellis/devices/grid_support.hpp"

#include "quellis/platform/json_convert.hpp"

namespace quellis::devices {

void GridSupport::_check_plausible(const BaseStates &fresh) const {
    BaseDevice::_check_plausible(fresh);
    const auto &states = static_cast<const GridSupportStates &>(fresh);
    const double w = states.lpcValue.value;
    if (import_bound_w && w > *import_bound_w)
        _implausible("lpcValue", "beyond draw",
                     fmt::format("{} W lies beyond the {} W the household can draw", text(w), text(*import_bound_w)));
    const double feed_in_w = states.lppValue.value;
    if (export_bound_w && feed_in_w > *export_bound_w)
        _implausible(
            "lppValue", "beyond feed-in",
            fmt::format("{} W lies beyond the {} W the household can feed in", text(feed_in_w), text(*export_bound_w)));
}

} // namespace quellis::devices
