#pragma once
// What the grid operator's limits, as the limit tier turns them into per-device values, allow one device. The
// limit tier keeps one of these per device; the controllers receive them with their per-cycle inputs and turn them
// into set-points. None means no limit; 0 W is a limit.
#include <optional>
#include <string>
#include <type_traits>

namespace quellis::pfm {

struct DeviceLimits {
    // W the consumption limit (LPC) allows: the heating power of a heat pump without SG-Ready or of a heating rod,
    // the charging power of a charge point, the charging power of a battery (negative while it must discharge).
    std::optional<double> lpc_power_limit_w;
    // The highest SG-Ready level the consumption limit allows an SG-Ready heat pump.
    std::optional<int> lpc_sg_ready_limit;
    // W the production limit (LPP) allows a PV inverter: an export limit or a production limit, by its interfaces.
    std::optional<double> lpp_power_limit_w;
    // Why the limits were last set ("LPC 4200.0 W, limit reached"), for the controllers' logs; empty while the
    // device is not limited.
    std::string reason;

    bool limited() const { return lpc_power_limit_w || lpc_sg_ready_limit || lpp_power_limit_w; }
    bool operator==(const DeviceLimits &) const = default;
};

// The three limits, for set_device_limit.
inline constexpr auto LPC_POWER_LIMIT = &DeviceLimits::lpc_power_limit_w;
inline constexpr auto LPC_LEVEL_LIMIT = &DeviceLimits::lpc_sg_ready_limit;
inline constexpr auto LPP_POWER_LIMIT = &DeviceLimits::lpp_power_limit_w;

// Stores one limit of a device with the reason of the step that set it; a device left without any limit keeps no
// reason.
template <class T>
void set_device_limit(DeviceLimits &limits, std::optional<T> DeviceLimits::*field,
                      std::type_identity_t<std::optional<T>> value, const std::string &reason) {
    limits.*field = value;
    if (value)
        limits.reason = reason;
    else if (!limits.limited())
        limits.reason.clear();
}
template <class T> void clear_device_limit(DeviceLimits &limits, std::optional<T> DeviceLimits::*field) {
    set_device_limit(limits, field, std::nullopt, {});
}

} // namespace quellis::pfm
