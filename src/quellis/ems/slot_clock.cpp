/*
 * Turns a local time into a slot index by its distance from the period start, and reports when the
 * current slot differs from the noted one. Call set_period before set_slots, which already
 * measures from that start.
 */
#include "quellis/ems/slot_clock.hpp"

#include "quellis/errors.hpp"
#include "quellis/helpers.hpp"

#include <fmt/format.h>

namespace quellis {

namespace {

// Seconds of the wall-clock reading of a date-time, counted as if the local clock never changed its offset;
// the difference of two of them is their wall-clock distance.
double wall_clock_seconds(DateTime dt) {
    // With offset and fold cleared, 01:00 to 04:00 counts as three hours even on a night when the
    // clock skips one.
    dt.utc_offset_s = 0;
    dt.fold = 0;
    return dt.timestamp();
}

} // namespace

void SlotClock::set_period(const DateTime &start) {
    _period_start = start;
    _period_end = start.add_days(1);
}

void SlotClock::set_slots(std::vector<DateTime> slots, const DateTime &now) {
    _slots = std::move(slots);
    // Noting the slot here keeps the next check within it from reporting a change.
    _noted_slot = current_slot(now);
}

std::vector<DateTime> SlotClock::timestamps(const DateTime &start, int duration_h, int len_intervals_min) {
    if (len_intervals_min <= 0)
        throw ValueError(fmt::format("Interval length must be positive, got {} minutes", len_intervals_min));
    // Whole intervals per hour: 15 minutes gives 4, so 24 hours yield 96 entries; above 60 minutes
    // the count is 0.
    const int count = duration_h * (60 / len_intervals_min);
    std::vector<DateTime> out;
    out.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
    for (int i = 0; i < count; ++i)
        out.push_back(start.add_seconds(static_cast<double>(len_intervals_min) * 60.0 * i));
    return out;
}

std::vector<DateTime> SlotClock::slots_from(const DateTime &start) const {
    return timestamps(start, 24, _slot_length_s / 60);
}

long SlotClock::index_at(const DateTime &now) const {
    const double distance_s = wall_clock_seconds(now) - wall_clock_seconds(_period_start);
    return static_cast<long>(truncate_to_int(distance_s / _slot_length_s));
}

std::optional<DateTime> SlotClock::slot(long index) const {
    if (index < 0 || index >= static_cast<long>(_slots.size()))
        return std::nullopt;
    return _slots[static_cast<std::size_t>(index)];
}

SlotClock::Change SlotClock::check(const DateTime &now) {
    const auto current = current_slot(now);
    // The noted slot stays as it was, so a clock that returns to it reports no change.
    if (!current)
        return _slots.empty() ? Change::UNCHANGED : Change::OUTSIDE_PERIOD;
    if (_noted_slot == current)
        return Change::UNCHANGED;
    _noted_slot = current;
    return Change::CHANGED;
}

} // namespace quellis
