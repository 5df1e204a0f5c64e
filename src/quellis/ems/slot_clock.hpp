#pragma once
// The slot clock of the EMS: a period of 24 wall-clock hours from its start, laid out as slots, and which slot
// the clock stands in. It never reads the clock itself; every question takes the local time it is about, so the
// slot logic is tested on its own with any date, DST days included.
//
// Slots are local date-times and the current index is the wall-clock distance from the period start. Across a DST
// change the list keeps the skipped quarter hours (spring) or holds the repeated hour once (autumn); the index
// then jumps or falls back.
//
//   SlotClock clock;                                  // 900 s slots
//   clock.set_period(start);
//   clock.set_slots(clock.slots_from(start), now);
//   if (clock.check(now) == SlotClock::Change::CHANGED) ...
#include "quellis/platform/datetime.hpp"

#include <optional>
#include <vector>

namespace quellis {

class SlotClock {
public:
    // What a slot-change check found.
    enum class Change {
        UNCHANGED,      // the noted slot is still current, or no slots are laid out
        CHANGED,        // another slot is current now; it is noted
        OUTSIDE_PERIOD, // slots are laid out but none is current (clock set back, or the period ran out)
    };

    explicit SlotClock(int slot_length_s = 900) : _slot_length_s(slot_length_s) {}

    int slot_length_s() const { return _slot_length_s; }

    // The period from `start` to the same wall-clock time a day later.
    void set_period(const DateTime &start);
    const DateTime &period_start() const { return _period_start; }
    const DateTime &period_end() const { return _period_end; }

    // Lays out the slots and notes the slot current at `now` (none outside them).
    void set_slots(std::vector<DateTime> slots, const DateTime &now);
    // The slot starts of the period, empty until the first layout.
    const std::vector<DateTime> &slots() const { return _slots; }

    // From start (included) to start + duration_h hours (excluded), len_intervals_min minutes apart; ValueError
    // for an interval that is not positive.
    static std::vector<DateTime> timestamps(const DateTime &start, int duration_h = 24, int len_intervals_min = 60);
    // The slot starts of a 24-hour period beginning at start.
    std::vector<DateTime> slots_from(const DateTime &start) const;

    // Whole slot lengths from the period start to `now` (wall clock); may lie outside the slots after the clock
    // was set back or when the period ran out before a new one was laid out.
    long index_at(const DateTime &now) const;
    // The slot at that index; none outside the slots.
    std::optional<DateTime> slot(long index) const;
    std::optional<DateTime> current_slot(const DateTime &now) const { return slot(index_at(now)); }

    // Compares the slot current at `now` with the noted one and notes a new one.
    Change check(const DateTime &now);
    // The slot noted by the last layout or change.
    const std::optional<DateTime> &noted_slot() const { return _noted_slot; }

private:
    int _slot_length_s;
    DateTime _period_start;
    DateTime _period_end;
    std::vector<DateTime> _slots;
    std::optional<DateTime> _noted_slot;
};

} // namespace quellis
