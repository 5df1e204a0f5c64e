#include "quellis/devices/grid_support.hpp"

#include "quellis/platform/json_convert.hpp"
#include "quellis/plausibility.hpp"

#include <cmath>

namespace quellis::devices {

void GridSupport::_check_plausible(const BaseStates &fresh) const {
    const auto &states = static_cast<const GridSupportStates &>(fresh);
    // A limit's value is read only while that limit is in force: a box may report anything (its maximum, say) for a
    // limit that is off, and that hides nothing of the other limit.
    _check_power_states(fresh, {"lpcValue", "lppValue"});
    if (states.isLpcActive.value)
        _check_limit_value("lpcValue", states.lpcValue.value, import_bound_w, "beyond draw", "draw");
    if (states.isLppActive.value)
        _check_limit_value("lppValue", states.lppValue.value, export_bound_w, "beyond feed-in", "feed in");
}

void GridSupport::_check_limit_value(std::string_view state, double w, const std::optional<double> &bound_w,
                                     const char *cause, const char *what) const {
    if (!std::isfinite(w))
        _implausible(state, "not finite", fmt::format("{} W is no power", text(w)));
    if (!plausible_power_w(w))
        _implausible(
            state, "beyond bound",
            fmt::format("{} W lies beyond the {} W no household reaches", text(w), text(MAX_PLAUSIBLE_POWER_W)));
    if (bound_w && w > *bound_w)
        _implausible(state, cause,
                     fmt::format("{} W lies beyond the {} W the household can {}", text(w), text(*bound_w), what));
}

} // namespace quellis::devices
