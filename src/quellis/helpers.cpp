#include "quellis/helpers.hpp"

#include "quellis/platform/whole_numbers.hpp"

#include "quellis/errors.hpp"

#include <fmt/format.h>

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace quellis {

double round_half_even(double x) {
    if (!std::isfinite(x))
        return x;
    // nearbyint follows the rounding mode; the daemon never changes it from to-nearest-even.
    return std::nearbyint(x);
}

std::int64_t round_to_int(double x) {
    if (!std::isfinite(x))
        throw ValueError(fmt::format("cannot convert float {} to integer", float_text(x)));
    // A reading beyond every 64-bit integer (a hub can send 1e308) saturates instead of overflowing.
    return *saturated_int64(round_half_even(x));
}

double round_half_even(double x, int ndigits) {
    if (!std::isfinite(x))
        return x;
    if (ndigits < 0) {
        const double factor = std::pow(10.0, -ndigits);
        return round_half_even(x / factor) * factor;
    }
    // printf rounds the exact binary value, ties to even: the decimal rounding people expect of round().
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", std::min(ndigits, 300), x);
    return std::strtod(buf, nullptr);
}

std::int64_t truncate_to_int(double x) {
    if (!std::isfinite(x))
        throw ValueError(fmt::format("cannot convert float {} to integer", float_text(x)));
    // A reading beyond every 64-bit integer (a hub can send 1e308) saturates instead of overflowing.
    return *saturated_int64(std::trunc(x));
}

std::string float_text(double x) {
    if (std::isnan(x))
        return "nan";
    if (std::isinf(x))
        return x > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", x);
    // fmt writes whole numbers without a fraction ("2"); the daemon's texts carry ".0".
    if (s.find_first_of(".eEn") == std::string::npos)
        s += ".0";
    return s;
}

DateTime round_time(std::optional<DateTime> dt, std::int64_t round_to, std::string_view to) {
    if (round_to == 0)
        throw ValueError("round_to must not be 0");
    const DateTime base = dt ? *dt : DateTime::now();
    const double quotient = base.timestamp() / static_cast<double>(round_to);
    const double whole = to == "down" ? std::floor(quotient) : std::ceil(quotient);
    const double ts = whole * static_cast<double>(round_to);
    return base.utc_offset_s ? DateTime::from_timestamp(ts, *base.utc_offset_s) : DateTime::from_timestamp(ts);
}

DateTime next_datetime(const DateTime &current, int hour, const DateTimeFields &fields) {
    if (fields.hour)
        throw TypeError("next_datetime() got multiple values for argument 'hour'");
    DateTime result = current;
    result.hour = hour;
    if (fields.year)
        result.year = *fields.year;
    if (fields.month)
        result.month = *fields.month;
    if (fields.day)
        result.day = *fields.day;
    if (fields.minute)
        result.minute = *fields.minute;
    if (fields.second)
        result.second = *fields.second;
    if (fields.microsecond)
        result.microsecond = *fields.microsecond;
    result.fold = 0;
    result.validate();
    if (result <= current) {
        // Jump close first so a year in the past does not walk day by day through decades.
        const double gap_days = std::floor((current.timestamp() - result.timestamp()) / 86400.0) - 1;
        if (gap_days > 0)
            result = result.add_days(static_cast<long>(gap_days));
        while (result <= current)
            result = result.add_days(1);
    }
    return result;
}

double next_timestamp(const DateTime &current, int hour, const DateTimeFields &fields) {
    return next_datetime(current, hour, fields).timestamp();
}

std::string MeanAggregator::to_string() const {
    const std::string mean_text = count > 0 ? float_text(calculate_mean()) : "0";
    return fmt::format("MeanAggregator(total={}, samples={})", mean_text, count);
}

} // namespace quellis
