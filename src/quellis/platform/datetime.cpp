/*
 * Turns calendar fields into counts of days, seconds or microseconds and back, so that shifting
 * and comparing zoned times is whole-number arithmetic. The day-count helpers know only the
 * calendar; local_wall brings in the time-zone rules, and local_to_epoch searches for the instant
 * that local_wall maps to a given wall time. Epoch values enter through split_us, which bounds and
 * rounds them before any field is set. Values that are built from fields, shifted or parsed pass
 * validate before they are returned.
 */
#include "quellis/platform/datetime.hpp"

#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/whole_numbers.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <ostream>
#include <tuple>

namespace quellis {

namespace {

constexpr std::int64_t DAY_S = 86400;
constexpr std::int64_t US = 1000000;
// The largest time stamp or time span, s (the year 33658): far beyond any date, while its microseconds and the sums
// of them stay within 64 bits.
constexpr std::int64_t DATETIME_MAX_SECONDS = 1'000'000'000'000;

bool is_leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last, where it shifts no later month.
    y -= m <= 2;
    // Division truncates toward zero; the -399 makes it round down, so yoe stays in 0..399. Year
    // -1 gives era -1 and yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // (153 * month + 2) / 5 is the number of days before a month counted from March: April is 1
    // and gives 155 / 5 = 31.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 moves day 0 to 1970-01-01: that date has era 4 and doe 135080, and 4 * 146097 +
    // 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, int &y, int &m, int &d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Leap days come out of doe before the division, or the last day of a leap year would spill
    // into the next one: doe 1460 gives 1459 / 365 = 3, still the fourth year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

// Whole seconds of the fields as if they were UTC.
std::int64_t wall_seconds(const DateTime &dt) {
    return days_from_civil(dt.year, static_cast<unsigned>(dt.month), static_cast<unsigned>(dt.day)) * DAY_S +
           std::int64_t{dt.hour} * 3600 + std::int64_t{dt.minute} * 60 + dt.second;
}

void set_wall_seconds(DateTime &dt, std::int64_t s) {
    // Rounds down before 1970 too, so rem stays in 0..86399: s = -1 gives day -1 and rem 86399,
    // that is 1969-12-31T23:59:59. Microsecond, fold and zone are left to the caller.
    std::int64_t days = s >= 0 ? s / DAY_S : -((-s + DAY_S - 1) / DAY_S);
    std::int64_t rem = s - days * DAY_S;
    civil_from_days(days, dt.year, dt.month, dt.day);
    dt.hour = static_cast<int>(rem / 3600);
    dt.minute = static_cast<int>(rem % 3600 / 60);
    dt.second = static_cast<int>(rem % 60);
}

// Local wall-clock seconds of an epoch instant.
std::int64_t local_wall(std::int64_t u) {
    return u + utc_offset_s(static_cast<double>(u));
}

// Epoch seconds of a local wall-clock time; fold picks the occurrence at a fall-back, the offset before
// a gap decides inside a spring-forward gap.
std::int64_t local_to_epoch(std::int64_t t, int fold) {
    constexpr std::int64_t max_fold_s = DAY_S;
    // First guess: t is read as if it were an instant and the offset found there is taken off.
    // Near a clock change that offset can be the wrong one, so t1 converts the guess back to check
    // it.
    const std::int64_t a = local_wall(t) - t;
    const std::int64_t u1 = t - a;
    const std::int64_t t1 = local_wall(u1);
    std::int64_t b;
    if (t1 == t) {
        // One solution; look for the other occurrence on the side fold asks for.
        const std::int64_t u2 = u1 + (fold ? max_fold_s : -max_fold_s);
        // With +01:00 in winter and +02:00 in summer, 02:30 on the fall-back day gives a = 3600.
        // For fold 0 the day before has b = 7200, and t - b is the first occurrence; for fold 1
        // the day after has 3600 as well, so u1, the second, is the answer.
        b = local_wall(u2) - u2;
        if (a == b)
            return u1;
    } else {
        // The guess missed, so the offset in force at u1 is tried. For 02:30 in the spring gap of
        // the same zone, a is 7200 and b 3600; the two candidates read back as 01:30 and 03:30,
        // and fold 0 takes the later.
        b = t1 - u1;
    }
    const std::int64_t u2 = t - b;
    const std::int64_t t2 = local_wall(u2);
    if (t2 == t)
        return u2;
    // The other offset applies nearby but not to t, so this wall time occurs only once.
    if (t1 == t)
        return u1;
    // In the gap: neither offset gives t back.
    return fold ? std::min(u1, u2) : std::max(u1, u2);
}

// Splits epoch seconds into whole seconds and microseconds (rounded half to even).
std::pair<std::int64_t, int> split_us(double ts) {
    if (!std::isfinite(ts))
        throw ValueError("timestamp out of range");
    // floor keeps the fraction non-negative before 1970: -0.25 becomes second -1 and 750000
    // microseconds.
    double whole = std::floor(ts);
    double frac_us = std::nearbyint((ts - whole) * 1e6);
    const auto checked = checked_int64(whole);
    if (!checked || std::abs(*checked) > DATETIME_MAX_SECONDS)
        throw ValueError("timestamp out of range");
    auto s = *checked;
    auto us = static_cast<int>(frac_us);
    // Rounding can fill a whole second: 0.9999999 rounds to 1000000 microseconds and becomes
    // second 1, microsecond 0.
    if (us >= US) {
        s += 1;
        us -= static_cast<int>(US);
    }
    return {s, us};
}

std::int64_t instant_us(const DateTime &dt) {
    std::int64_t s = dt.is_aware() ? wall_seconds(dt) - *dt.utc_offset_s : local_to_epoch(wall_seconds(dt), dt.fold);
    // Microseconds count forward from s even when s is negative: -1 and 250000 give -750000.
    return s * US + dt.microsecond;
}

} // namespace

std::ostream &operator<<(std::ostream &out, const DateTime &dt) {
    return out << dt.isoformat();
}

int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        throw ValueError(fmt::format("month must be in 1..12, not {}", month));
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

void DateTime::validate() const {
    if (year < 1 || year > 9999)
        throw ValueError(fmt::format("year {} is out of range", year));
    if (month < 1 || month > 12)
        throw ValueError(fmt::format("month must be in 1..12, not {}", month));
    // Comes after the year and month checks because the limit depends on both.
    if (day < 1 || day > days_in_month(year, month))
        throw ValueError("day is out of range for month");
    if (hour < 0 || hour > 23)
        throw ValueError("hour must be in 0..23");
    if (minute < 0 || minute > 59)
        throw ValueError("minute must be in 0..59");
    if (second < 0 || second > 59)
        throw ValueError("second must be in 0..59");
    if (microsecond < 0 || microsecond > 999999)
        throw ValueError("microsecond must be in 0..999999");
    if (fold != 0 && fold != 1)
        throw ValueError("fold must be either 0 or 1");
    if (utc_offset_s && (*utc_offset_s <= -DAY_S || *utc_offset_s >= DAY_S))
        throw ValueError("UTC offset must be strictly between -24 h and 24 h");
}

DateTime DateTime::local(int year, int month, int day, int hour, int minute, int second, int microsecond) {
    DateTime dt{year, month, day, hour, minute, second, microsecond, 0, std::nullopt};
    dt.validate();
    return dt;
}

DateTime DateTime::with_offset(int utc_offset_s, int year, int month, int day, int hour, int minute, int second,
                               int microsecond) {
    DateTime dt{year, month, day, hour, minute, second, microsecond, 0, utc_offset_s};
    dt.validate();
    return dt;
}

DateTime DateTime::from_timestamp(double ts) {
    auto [s, us] = split_us(ts);
    DateTime dt;
    const std::int64_t offset = local_wall(s) - s;
    set_wall_seconds(dt, s + offset);
    dt.microsecond = us;
    // The second occurrence of a repeated wall-clock time: the offset was larger a day ago and the
    // earlier reading of the same wall time maps to an instant before this one.
    const std::int64_t before = local_wall(s - DAY_S) - (s - DAY_S);
    // In the zone used above, the second 02:30 has offset 3600 and before 7200. The probe one hour
    // earlier also reads 02:30, so fold becomes 1. An hour later the wall time is 03:30 but the
    // probe reads 02:30, and fold stays 0.
    if (before > offset) {
        const std::int64_t probe = s - (before - offset);
        if (local_wall(probe) == s + offset)
            dt.fold = 1;
    }
    return dt;
}

DateTime DateTime::from_timestamp(double ts, int utc_offset_s) {
    auto [s, us] = split_us(ts);
    DateTime dt;
    dt.utc_offset_s = utc_offset_s;
    set_wall_seconds(dt, s + utc_offset_s);
    dt.microsecond = us;
    return dt;
}

DateTime DateTime::now() {
    return from_timestamp(process_clock().now());
}

double DateTime::timestamp() const {
    std::int64_t s = is_aware() ? wall_seconds(*this) - *utc_offset_s : local_to_epoch(wall_seconds(*this), fold);
    return static_cast<double>(s) + microsecond / 1e6;
}

DateTime DateTime::add_days(long days) const {
    DateTime dt = *this;
    // Going through the day count carries over month and year ends: 31 January plus 1 is 1
    // February.
    std::int64_t d = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + days;
    civil_from_days(d, dt.year, dt.month, dt.day);
    dt.fold = 0;
    dt.validate();
    return dt;
}

DateTime DateTime::add_seconds(double seconds) const {
    // Must precede llround, whose result is unspecified for values that do not fit. NaN would pass
    // the size comparison, hence the separate isfinite.
    if (!std::isfinite(seconds) || std::abs(seconds) > static_cast<double>(DATETIME_MAX_SECONDS))
        throw ValueError("time delta out of range");
    DateTime dt = *this;
    std::int64_t total =
        wall_seconds(*this) * US + microsecond + static_cast<std::int64_t>(std::llround(seconds * 1e6));
    // Rounds down so the microseconds left over are never negative: a total of -1 gives s = -1 and
    // microsecond 999999.
    std::int64_t s = total >= 0 ? total / US : -((-total + US - 1) / US);
    set_wall_seconds(dt, s);
    dt.microsecond = static_cast<int>(total - s * US);
    dt.fold = 0;
    dt.validate();
    return dt;
}

std::string DateTime::isoformat() const {
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, month, day, hour, minute, second);
    if (microsecond)
        out += fmt::format(".{:06d}", microsecond);
    if (utc_offset_s) {
        int off = *utc_offset_s;
        char sign = off < 0 ? '-' : '+';
        // The sign is taken off first so that hours and minutes divide as positive numbers: -5400
        // is written as -01:30.
        off = std::abs(off);
        out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off % 3600 / 60);
        if (off % 60)
            out += fmt::format(":{:02d}", off % 60);
    }
    return out;
}

DateTime DateTime::fromisoformat(const std::string &text) {
    auto fail = [&]() -> DateTime { throw ValueError("Invalid isoformat string: '" + cut_text(text) + "'"); };
    std::size_t pos = 0;
    // Reads exactly n digits at pos, the position all the steps below share, and moves past them
    // only when all are digits.
    auto digits = [&](std::size_t n) {
        if (pos + n > text.size())
            fail();
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            char c = text[pos + i];
            if (!std::isdigit(static_cast<unsigned char>(c)))
                fail();
            v = v * 10 + (c - '0');
        }
        pos += n;
        return v;
    };
    auto expect = [&](char c) {
        if (pos >= text.size() || text[pos] != c)
            fail();
        ++pos;
    };
    DateTime dt;
    dt.year = digits(4);
    expect('-');
    dt.month = digits(2);
    expect('-');
    dt.day = digits(2);
    // A date alone is accepted and stands for local midnight.
    if (pos < text.size()) {
        if (text[pos] != 'T' && text[pos] != ' ')
            fail();
        ++pos;
        dt.hour = digits(2);
        expect(':');
        dt.minute = digits(2);
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            dt.second = digits(2);
            if (pos < text.size() && text[pos] == '.') {
                ++pos;
                std::size_t start = pos;
                int v = 0;
                while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && pos - start < 6)
                    v = v * 10 + (text[pos++] - '0');
                // Only milliseconds or microseconds are taken: ".250" becomes 250000. A seventh
                // digit is left at pos, where the zone step rejects it.
                std::size_t n = pos - start;
                if (n != 3 && n != 6)
                    fail();
                dt.microsecond = n == 3 ? v * 1000 : v;
            }
        }
        if (pos < text.size()) {
            if (text[pos] == 'Z' && pos + 1 == text.size()) {
                dt.utc_offset_s = 0;
                ++pos;
            } else if (text[pos] == '+' || text[pos] == '-') {
                int sign = text[pos] == '-' ? -1 : 1;
                ++pos;
                int hh = digits(2);
                expect(':');
                int mm = digits(2);
                int ss = 0;
                if (pos < text.size() && text[pos] == ':') {
                    ++pos;
                    ss = digits(2);
                }
                dt.utc_offset_s = sign * (hh * 3600 + mm * 60 + ss);
            } else {
                fail();
            }
        }
    }
    if (pos != text.size())
        fail();
    // The parsing checks only the shape; an impossible date such as 2026-02-31 is caught here.
    dt.validate();
    return dt;
}

bool DateTime::operator==(const DateTime &other) const {
    if (is_aware() != other.is_aware())
        return false;
    // 12:00+02:00 equals 10:00Z on the same day, though the fields differ.
    if (is_aware())
        return instant_us(*this) == instant_us(other);
    return std::tie(year, month, day, hour, minute, second, microsecond) ==
           std::tie(other.year, other.month, other.day, other.hour, other.minute, other.second, other.microsecond);
}

std::strong_ordering DateTime::operator<=>(const DateTime &other) const {
    if (is_aware() != other.is_aware())
        throw TypeError("can't compare offset-naive and offset-aware datetimes");
    // Compares the same values as operator==, so the two agree on what is equal.
    if (is_aware())
        return instant_us(*this) <=> instant_us(other);
    return std::tie(year, month, day, hour, minute, second, microsecond) <=>
           std::tie(other.year, other.month, other.day, other.hour, other.minute, other.second, other.microsecond);
}

} // namespace quellis
