#pragma once
// What the grid operator's limits, as the limit tier turns them into per-device values, allow one device. The
// limit tier keeps one of these per device; the controllers receive them with their per-cycle inputs and turn them
// into set-points. None means no limit; 0 W is a limit.
#include <optional>
#include <string>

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

} // namespace quellis::pfm
