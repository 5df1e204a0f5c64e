#pragma once
// The electrical units shared by the control code: power in W, current in A, 230 V per phase. Configuration
// records that give a power in kW convert it through kw_to_w, so the factor lives here only.

#include <cmath>

namespace quellis {

// V; every conversion between a phase current and a power uses it.
inline constexpr double VOLTS_PER_PHASE = 230.0;
inline constexpr double W_PER_KW = 1000.0;
// kW that one ampere carries on one phase; the same double as the literal 0.23.
inline constexpr double KW_PER_AMPERE_AND_PHASE = VOLTS_PER_PHASE / W_PER_KW;
static_assert(KW_PER_AMPERE_AND_PHASE == 0.23);

// A percentage as a fraction.
inline constexpr double PERCENT = 0.01;

constexpr double kw_to_w(double kw) {
    return kw * W_PER_KW;
}

// A current reckoned from a power (a plan's kW over the phases, a surplus over the volts) without the residue of the
// reckoning: 11.04 kW on three phases is 16 A, not 15.999999999999998 A. A current within a nanoampere of a whole
// milliampere is that milliampere; any other stays as it is.
inline double current_without_residue(double amperes) {
    const double milliamperes = std::round(amperes * 1000.0);
    return std::abs(amperes * 1000.0 - milliamperes) < 1e-6 ? milliamperes / 1000.0 : amperes;
}

} // namespace quellis
