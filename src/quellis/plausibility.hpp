#pragma once
// What a household can physically do. A reading or a forecast beyond it is a glitch of whatever delivered it (a
// 16-bit register read as -65535 W, a service answering 1e305 kW), never the household itself, and nothing acts
// on it.
#include <cmath>
#include <optional>

namespace quellis {

// W: no power or limit of a household reaches this, in either direction.
inline constexpr double MAX_PLAUSIBLE_POWER_W = 100000;
// PV production, read or forecast, goes at most this far beyond the installed peak power.
inline constexpr double PV_PEAK_MARGIN = 1.25;

// True for a finite power within ±MAX_PLAUSIBLE_POWER_W.
inline bool plausible_power_w(double w) {
    return std::isfinite(w) && std::abs(w) <= MAX_PLAUSIBLE_POWER_W;
}

// W of PV production (or its forecast) that an installation of `peak_w` cannot exceed: the peak with its margin;
// MAX_PLAUSIBLE_POWER_W without a usable peak.
inline double pv_production_bound_w(std::optional<double> peak_w) {
    if (!peak_w || !std::isfinite(*peak_w) || *peak_w <= 0)
        return MAX_PLAUSIBLE_POWER_W;
    return std::min(*peak_w * PV_PEAK_MARGIN, MAX_PLAUSIBLE_POWER_W);
}

} // namespace quellis
