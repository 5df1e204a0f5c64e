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
// W an inverter draws at most while it produces nothing (a PV reading above it is no inverter's).
inline constexpr double PV_STANDBY_DRAW_W = 300;
// The household's grid connection carries at most what its known devices draw or produce, by this factor, plus
// UNMETERED_LOAD_ALLOWANCE_W for everything the daemon does not know of (the base load, a cooker, a charge point
// or a heat pump no configuration names).
inline constexpr double HOUSEHOLD_POWER_MARGIN = 1.25;
inline constexpr double UNMETERED_LOAD_ALLOWANCE_W = 25000;

// True for a finite power within ±MAX_PLAUSIBLE_POWER_W.
inline bool plausible_power_w(double w) {
    return std::isfinite(w) && std::abs(w) <= MAX_PLAUSIBLE_POWER_W;
}

// A configured peak power that is one: finite and above 0 (a missing, zero or negative kwPeak is a configuration
// fault, not an installation).
inline std::optional<double> usable_peak_w(std::optional<double> peak_w) {
    if (!peak_w || !std::isfinite(*peak_w) || *peak_w <= 0)
        return std::nullopt;
    return peak_w;
}

// W of PV production (or its forecast) that an installation of `peak_w` cannot exceed: the peak with its margin,
// however large the installation; MAX_PLAUSIBLE_POWER_W without a usable peak.
inline double pv_production_bound_w(std::optional<double> peak_w) {
    if (auto peak = usable_peak_w(peak_w))
        return *peak * PV_PEAK_MARGIN;
    return MAX_PLAUSIBLE_POWER_W;
}

// W the household's grid connection can carry one way, from what its known devices can draw that way (or produce
// and discharge, for the other): with the margin and the allowance for what is not known.
inline double household_bound_w(double devices_w) {
    return devices_w * HOUSEHOLD_POWER_MARGIN + UNMETERED_LOAD_ALLOWANCE_W;
}

} // namespace quellis
