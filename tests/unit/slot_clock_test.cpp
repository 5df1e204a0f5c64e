// The slot clock on its own, asked at given local times in CET/CEST: the period end, the slot layout, the index
// (wall-clock distance, truncated towards zero) at the edges of slots, of the period and across both DST days, and
// the slot-change check.
#include "quellis/ems/slot_clock.hpp"

#include "quellis/errors.hpp"
#include "support/scoped_tz.hpp"

#include <gtest/gtest.h>

namespace {
namespace slot_clock_test {

using namespace quellis;

namespace {

// Builds a local time in 2026, when CET/CEST goes forward on 29 March and back on 25 October; the
// DST rows below depend on that year. A fold of 1 selects the second pass through the hour
// repeated in autumn.
DateTime at(int month, int day, int hour, int minute, int second = 0, int fold = 0) {
    DateTime dt = DateTime::local(2026, month, day, hour, minute, second);
    dt.fold = fold;
    return dt;
}

// The end keeps the wall-clock time of the start, so a DST change alters the real length of a
// period but not its 24 * 4 = 96 slots.
TEST(SlotClock, APeriodIs24WallClockHoursLaidOutIn96QuarterHours) {
    quellis::testing::ScopedTZ tz;
    struct Case {
        const char *what;
        DateTime start;
        DateTime end;
        double real_hours;
    };
    const Case cases[] = {
        {"winter", at(1, 15, 13, 15), at(1, 16, 13, 15), 24},
        {"spring forward", at(3, 28, 13, 15), at(3, 29, 13, 15), 23},
        {"fall back", at(10, 24, 13, 15), at(10, 25, 13, 15), 25},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SlotClock clock;
        clock.set_period(c.start);
        EXPECT_EQ(clock.period_start(), c.start);
        EXPECT_EQ(clock.period_end(), c.end);
        // Timestamps count real seconds: 13:15 to 13:15 spans 86400 s in winter, 82800 s over the
        // spring change and 90000 s over the autumn one.
        EXPECT_DOUBLE_EQ(clock.period_end().timestamp() - clock.period_start().timestamp(), c.real_hours * 3600);
        auto slots = clock.slots_from(c.start);
        ASSERT_EQ(slots.size(), 96u);
        EXPECT_EQ(slots.front(), c.start);
        // Slots are marked by their start: 95 steps of 900 s are 23 h 45 min, from 13:15 to 13:00
        // the next day. This holds on the DST days too, so the steps are wall-clock seconds.
        EXPECT_EQ(slots.back(), c.end.add_seconds(-900));
        for (std::size_t i = 1; i < slots.size(); ++i)
            EXPECT_EQ(slots[i], slots[i - 1].add_seconds(900)) << i;
    }
}

// The count is whole intervals per hour times hours, while the spacing stays len_min: 45 minutes
// over 2 hours gives 13:15 and 14:00. Zero hours gives an empty list, but an interval of zero or
// less throws.
TEST(SlotClock, TimestampsAreLaidOutByWholeIntervalsAndRefuseAnEmptyInterval) {
    quellis::testing::ScopedTZ tz;
    const auto start = at(1, 15, 13, 15);
    struct Case {
        int duration_h, len_min;
        std::size_t count;
        DateTime last;
    };
    const Case cases[] = {
        {24, 60, 24, at(1, 16, 12, 15)},
        {24, 15, 96, at(1, 16, 13, 0)},
        {2, 45, 2, at(1, 15, 14, 0)}, // 60 / 45 whole intervals per hour: one
    };
    for (const auto &c : cases) {
        auto stamps = SlotClock::timestamps(start, c.duration_h, c.len_min);
        ASSERT_EQ(stamps.size(), c.count) << c.len_min;
        EXPECT_EQ(stamps.back(), c.last) << c.len_min;
    }
    EXPECT_TRUE(SlotClock::timestamps(start, 0, 60).empty());
    EXPECT_THROW(SlotClock::timestamps(start, 24, 0), ValueError);
    EXPECT_THROW(SlotClock::timestamps(start, 24, -15), ValueError);
}

// Spring 03:00 is 13 h 45 min after 13:15 on the wall clock, so 49500 / 900 = 55, though only 12 h
// 45 min really passed. One second early, -1 / 900 truncates to 0, so index 0 alone does not prove
// that the period has begun.
TEST(SlotClock, TheIndexIsTheWallClockDistanceFromThePeriodStart) {
    quellis::testing::ScopedTZ tz;
    struct Case {
        const char *what;
        DateTime start;
        DateTime now;
        long index;
    };
    const Case cases[] = {
        {"at the start", at(1, 15, 13, 15), at(1, 15, 13, 15), 0},
        {"last second of the first slot", at(1, 15, 13, 15), at(1, 15, 13, 29, 59), 0},
        {"second slot", at(1, 15, 13, 15), at(1, 15, 13, 30), 1},
        {"last slot", at(1, 15, 13, 15), at(1, 16, 13, 14, 59), 95},
        {"period ran out", at(1, 15, 13, 15), at(1, 16, 13, 15), 96},
        {"a second before the start truncates to 0", at(1, 15, 13, 15), at(1, 15, 13, 14, 59), 0},
        {"a slot before the start", at(1, 15, 13, 15), at(1, 15, 13, 0), -1},
        {"spring: 03:00 follows 01:59 but counts wall-clock hours", at(3, 28, 13, 15), at(3, 29, 3, 0), 55},
        {"spring: 01:45", at(3, 28, 13, 15), at(3, 29, 1, 45), 50},
        {"autumn: the first 02:15", at(10, 24, 13, 15), at(10, 25, 2, 15), 52},
        {"autumn: the repeated 02:15 falls back to the same index", at(10, 24, 13, 15), at(10, 25, 2, 15, 0, 1), 52},
        {"autumn: 03:00", at(10, 24, 13, 15), at(10, 25, 3, 0), 55},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SlotClock clock;
        clock.set_period(c.start);
        clock.set_slots(clock.slots_from(c.start), c.start);
        EXPECT_EQ(clock.index_at(c.now), c.index);
        // Indexes -1 and 96 have no slot, and the condition keeps them from being used as a
        // subscript. The second before the start counts as inside and gets the first slot.
        const bool inside = c.index >= 0 && c.index < 96;
        EXPECT_EQ(clock.current_slot(c.now), inside ? std::optional(clock.slots()[c.index]) : std::nullopt);
    }
}

TEST(SlotClock, TheCheckNotesEachNewSlotOnceAndTellsWhenTheClockLeftThePeriod) {
    quellis::testing::ScopedTZ tz;
    using Change = SlotClock::Change;
    const auto start = at(1, 15, 13, 15);
    SlotClock clock;
    clock.set_period(start);
    EXPECT_EQ(clock.check(at(1, 15, 13, 20)), Change::UNCHANGED) << "no slots laid out: nothing to change";
    EXPECT_EQ(clock.noted_slot(), std::nullopt);

    clock.set_slots(clock.slots_from(start), at(1, 15, 13, 20));
    EXPECT_EQ(clock.noted_slot(), start) << "the layout notes the current slot";
    struct Step {
        DateTime now;
        Change change;
        std::optional<DateTime> noted;
    };
    // The steps share one clock, so their order matters: each result depends on the slot noted
    // before. At 14:10, 55 / 15 gives index 3, the 14:00 slot. Going back to 13:16 is a change as
    // well.
    const Step steps[] = {
        {at(1, 15, 13, 29, 59), Change::UNCHANGED, start},
        {at(1, 15, 13, 30), Change::CHANGED, at(1, 15, 13, 30)},
        {at(1, 15, 13, 31), Change::UNCHANGED, at(1, 15, 13, 30)},
        {at(1, 15, 14, 10), Change::CHANGED, at(1, 15, 14, 0)},       // slots skipped in between: one change
        {at(1, 15, 12, 0), Change::OUTSIDE_PERIOD, at(1, 15, 14, 0)}, // set back: the noted slot stays
        {at(1, 15, 13, 16), Change::CHANGED, start},
        {at(1, 16, 13, 15), Change::OUTSIDE_PERIOD, start}, // ran out
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.now.isoformat());
        EXPECT_EQ(clock.check(s.now), s.change);
        EXPECT_EQ(clock.noted_slot(), s.noted);
    }

    // A layout outside the clock's time notes no slot.
    clock.set_slots(clock.slots_from(start), at(1, 17, 0, 0));
    // The last step left the first slot noted, so this shows that a new layout clears an old note,
    // whereas check() outside the period keeps it.
    EXPECT_EQ(clock.noted_slot(), std::nullopt);
}

} // namespace

} // namespace slot_clock_test
} // namespace
