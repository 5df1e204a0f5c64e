#pragma once
// Calendar date-times. A date-time is either local (wall-clock time under the system's time-zone rules,
// TZ) or carries a fixed UTC offset (in practice UTC). Slots and daily boundaries are local date-times;
// durations and timers use epoch seconds.
//
//   DateTime slot = DateTime::local(2026, 3, 29, 1, 45);
//   double ts = slot.timestamp();                    // through the TZ rules, DST-correct
//   DateTime back = DateTime::from_timestamp(ts);    // local again
//   DateTime utc = DateTime::from_timestamp(ts, 0);  // with a zone: UTC
//
// Arithmetic on a local date-time is wall-clock arithmetic (adding a day keeps the time of day across a
// DST change). At a fall-back the same wall-clock time occurs twice; `fold` (0 first, 1 second) tells
// them apart when converting to epoch seconds. Wall-clock times in a spring-forward gap are read with
// the offset in force before the gap (02:30 becomes 03:30 summer time).
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace quellis {

struct DateTime {
    int year = 1970;
    int month = 1; // 1..12
    int day = 1;   // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    int fold = 0;
    // Set for a date-time with a zone: its fixed offset from UTC in seconds. Empty: local time.
    std::optional<int> utc_offset_s;

    // Validating constructors (ValueError for a field out of range, e.g. 31 February).
    static DateTime local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                          int microsecond = 0);
    static DateTime with_offset(int utc_offset_s, int year, int month, int day, int hour = 0, int minute = 0,
                                int second = 0, int microsecond = 0);
    // The local date-time of an epoch instant (fold set when it is the second of two equal wall times).
    static DateTime from_timestamp(double ts);
    // The date-time of an epoch instant in the fixed zone given by its offset.
    static DateTime from_timestamp(double ts, int utc_offset_s);
    // The process clock's current local date-time.
    static DateTime now();

    bool is_aware() const { return utc_offset_s.has_value(); }
    // Seconds since the epoch (local date-times through the TZ rules).
    double timestamp() const;
    // Throws ValueError when a field is out of range.
    void validate() const;

    // Wall-clock arithmetic: the fields move, the zone stays, fold goes back to 0.
    DateTime add_days(long days) const;
    DateTime add_seconds(double seconds) const;

    // "2026-03-29T01:45:00", with ".000500" for microseconds and "+01:00" for an offset.
    std::string isoformat() const;
    // Reads what isoformat writes (also "YYYY-MM-DD HH:MM[:SS[.ffffff]]", "Z" for UTC). ValueError otherwise.
    static DateTime fromisoformat(const std::string &text);

    // Two local date-times compare by their fields (fold ignored), two with zones by instant; a local
    // and a zoned one are never equal, and ordering them throws TypeError.
    bool operator==(const DateTime &other) const;
    std::strong_ordering operator<=>(const DateTime &other) const;
};

// Writes isoformat() (test output, logs).
std::ostream &operator<<(std::ostream &out, const DateTime &dt);

// Days in a month of a year (Gregorian).
int days_in_month(int year, int month);

} // namespace quellis
