#pragma once
// Reals that become whole numbers. A real from outside (a hub's time stamp, a reading, a setting) may lie beyond
// every 64-bit integer (a hub can send 1e300), where a plain cast is undefined behaviour: every such conversion goes
// through one of these, which bound the value first. The caller rounds the way it means (floor, trunc, half to even).
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace quellis {

// The 64-bit integer of a whole real `x`; none for NaN, infinity or a value outside the 64-bit range.
inline std::optional<std::int64_t> checked_int64(double x) {
    constexpr double two_pow_63 = 9223372036854775808.0;
    if (!(x >= -two_pow_63 && x < two_pow_63)) // false for NaN too
        return std::nullopt;
    return static_cast<std::int64_t>(x);
}

// The same, a value beyond the range saturated at its end; none for NaN.
inline std::optional<std::int64_t> saturated_int64(double x) {
    if (std::isnan(x))
        return std::nullopt;
    if (const auto whole = checked_int64(x))
        return whole;
    return x > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

} // namespace quellis
