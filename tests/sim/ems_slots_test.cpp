// The EMS slot clock against the simulated household on the fake clock, in CET/CEST: slot layout, the current
// index and its neighbours, one slot_changed per slot across both DST days, a clock outside the period, and the
// per-slot energy log.
#include "quellis/devices/battery.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "support/ems_sim.hpp"
#include "support/log_capture.hpp"
#include "support/signal_recorder.hpp"

#include <gtest/gtest.h>

namespace {
namespace ems_slots_test {

using namespace quellis;
using quellis::testing::EmsSim;
using quellis::testing::LogCapture;
using quellis::testing::SignalRecorder;

namespace {

// Builds a simulated household at a chosen start time, lays out a period, moves the clock by hand
// and calls single steps of the EMS directly, so each expectation belongs to one known instant.
// The EMS holds the state in between: the period, its slot list, the slot last noted and the
// energy logs. A recorder or log capture has to exist before the step it observes. The three start
// times fall exactly on a quarter hour, so an offset added to one of them is also the offset from
// the start of the first slot.
constexpr double WINTER_1315 = 1768479300.0;        // 2026-01-15 13:15 CET
constexpr double BEFORE_SPRING_1315 = 1774700100.0; // 2026-03-28 13:15 CET, the night before the clocks go forward
constexpr double BEFORE_AUTUMN_1315 = 1792840500.0; // 2026-10-24 13:15 CEST, the night before the clocks go back
constexpr double SLOT_S = 900;

// Lays out the period that starts at the current slot, as a rescheduling does.
void lay_out_period(EMS &ems) {
    // Rounding down puts the present moment inside slot 0: at 13:20 the period starts at 13:15.
    // Rounding up would leave the clock before the period, where there is no current slot.
    auto start = round_time(std::nullopt, EMS::slot_length, "down");
    auto slots = ems._gen_slots(start);
    ems._set_new_period(start);
    ems._set_slots(slots);
}

// 24 hours of 900 s give 96 slots. The last one starts 95 slots after the first, at 13:00 the next
// day, while the period itself ends a slot later, at 13:15.
TEST(EmsSlots, APeriodIs96QuarterHoursFromItsStart) {
    EmsSim sim(WINTER_1315);
    auto &ems = *sim.ems;
    const auto start = DateTime::local(2026, 1, 15, 13, 15);
    auto slots = ems._gen_slots(start);
    ASSERT_EQ(slots.size(), 96u);
    EXPECT_EQ(slots.front(), start);
    EXPECT_EQ(slots.back(), DateTime::local(2026, 1, 16, 13, 0));
    for (std::size_t i = 1; i < slots.size(); ++i)
        EXPECT_EQ(slots[i], slots[i - 1].add_seconds(SLOT_S)) << i;
    ems._set_new_period(start);
    EXPECT_EQ(ems.slot_clock().period_end(), DateTime::local(2026, 1, 16, 13, 15));

    // The hourly stamps keep the quarter-hour offset of the start instead of snapping to full
    // hours: 13:15, 14:15 and so on, 24 in all, the last at 12:15.
    auto hourly = ems._gen_timestamps(start);
    ASSERT_EQ(hourly.size(), 24u);
    EXPECT_EQ(hourly[1], DateTime::local(2026, 1, 15, 14, 15));
    EXPECT_EQ(hourly.back(), DateTime::local(2026, 1, 16, 12, 15));
}

TEST(EmsSlots, CurrentIndexAndNeighboursAtTheEdgesOfSlotsAndPeriod) {
    EmsSim sim(WINTER_1315);
    auto &ems = *sim.ems;
    lay_out_period(ems);
    const auto slots = ems.slot_clock().slots();
    struct Case {
        double offset_s;
        long idx;
        std::optional<DateTime> previous;
        std::optional<DateTime> next;
        bool end_warning;
    };
    // A slot includes its first second and excludes its end: 899 s is still slot 0, 900 s is slot
    // 1. Slot 95 has no successor, so asking for the next slot there gives nothing and logs code
    // 22; slot 0 has no predecessor, but that passes without this code.
    const Case cases[] = {
        {0, 0, std::nullopt, slots[1], false},
        {899, 0, std::nullopt, slots[1], false},
        {900, 1, slots[0], slots[2], false},
        {94 * SLOT_S, 94, slots[93], slots[95], false},
        {95 * SLOT_S, 95, slots[94], std::nullopt, true},
        {96 * SLOT_S - 1, 95, slots[94], std::nullopt, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset_s);
        // The offset counts from the period start, not from the previous case, so cases can be
        // added or reordered freely.
        sim.clock->set_now(WINTER_1315 + c.offset_s);
        // A fresh capture per case keeps the code 22 of one case from counting in the next.
        LogCapture logs;
        EXPECT_EQ(ems._get_current_slot_idx(), c.idx);
        EXPECT_EQ(ems._get_current_slot(), slots[static_cast<std::size_t>(c.idx)]);
        EXPECT_EQ(ems._get_previous_slot(), c.previous);
        EXPECT_EQ(ems._get_next_slot(), c.next);
        EXPECT_EQ(logs.has_code(22), c.end_warning);
    }
}

// Walks a whole period minute by minute, running the slot-change check, and returns the slot that was current
// after each slot_changed.
std::vector<DateTime> walk_period(EmsSim &sim, double real_duration_s) {
    auto &ems = *sim.ems;
    SignalRecorder recorder;
    recorder.listen(signals::slot_changed);
    std::vector<DateTime> seen;
    std::size_t signals_seen = 0;
    const double end = sim.clock->now() + real_duration_s;
    // The strict bound stops the walk one minute before the end. For 23 hours (82800 s) the last
    // check is at 82740 s; one more step would reach the period's end, where no slot is current.
    while (sim.clock->now() + 60 < end) {
        sim.advance(60);
        ems._check_slot_changed();
        if (recorder.events.size() > signals_seen) {
            EXPECT_EQ(recorder.events.size(), signals_seen + 1) << "one signal per check at most";
            signals_seen = recorder.events.size();
            // The signal carries no data, so the slot is read from the clock's own note right
            // after the check that raised it.
            seen.push_back(*ems.slot_clock().noted_slot());
        }
    }
    return seen;
}

TEST(EmsSlots, SpringForwardSkipsTheMissingHourWithOneSignalForTheJump) {
    EmsSim sim(BEFORE_SPRING_1315);
    auto &ems = *sim.ems;
    lay_out_period(ems);
    ASSERT_EQ(ems.slot_clock().slots().size(), 96u);
    // The list still holds 02:00 to 02:45, which never becomes current: the period lasts 23 real hours.
    std::vector<DateTime> expected;
    // Index 0 is left out because it is current from the start and raises no signal. Of the other
    // 95 slots the four in the missing hour drop out, which leaves 91.
    for (std::size_t i = 1; i < ems.slot_clock().slots().size(); ++i)
        if (!(ems.slot_clock().slots()[i].day == 29 && ems.slot_clock().slots()[i].hour == 2))
            expected.push_back(ems.slot_clock().slots()[i]);
    ASSERT_EQ(expected.size(), 91u);

    auto seen = walk_period(sim, 23 * 3600);
    EXPECT_EQ(seen, expected);
    // If 03:00 were missing from a walk without signals, find would return begin, and the
    // assertion stops the test before the step back to the preceding element.
    auto jump = std::find(seen.begin(), seen.end(), DateTime::local(2026, 3, 29, 3, 0));
    ASSERT_NE(jump, seen.begin());
    EXPECT_EQ(*(jump - 1), DateTime::local(2026, 3, 29, 1, 45));
}

// The slot list names each wall-clock quarter hour once, so the repeated hour has to move the
// current slot backwards, from 02:45 to 02:00, and that step back must count as a change like a
// forward one.
TEST(EmsSlots, FallBackRepeatsTheHourWithOneSignalPerSlot) {
    EmsSim sim(BEFORE_AUTUMN_1315);
    auto &ems = *sim.ems;
    lay_out_period(ems);
    // 02:00 to 02:45 become current twice: 95 forward changes, one back, three more through the repeated hour
    // and one on to 03:00 make 99 signals over 25 real hours.
    std::vector<DateTime> expected;
    for (std::size_t i = 1; i < ems.slot_clock().slots().size(); ++i) {
        expected.push_back(ems.slot_clock().slots()[i]);
        // The second pass through the hour belongs directly after the first 02:45; the loop then
        // goes on with 03:00. That makes 95 + 4 = 99 entries.
        if (ems.slot_clock().slots()[i] == DateTime::local(2026, 10, 25, 2, 45))
            for (int m : {0, 15, 30, 45})
                expected.push_back(DateTime::local(2026, 10, 25, 2, m));
    }
    ASSERT_EQ(expected.size(), 99u);
    EXPECT_EQ(walk_period(sim, 25 * 3600), expected);
}

TEST(EmsSlots, NoSignalWithinASlotAndNoneWhenSlotsAreLaidOut) {
    // Starting at 13:20 tests a period laid out in the middle of a slot: the first change is due
    // after 600 s, at 13:30, and not a full 900 s later.
    EmsSim sim(WINTER_1315 + 300);
    auto &ems = *sim.ems;
    SignalRecorder recorder;
    recorder.listen(signals::slot_changed);
    // The recorder already listens here, so a signal raised by the layout itself would be caught
    // too.
    lay_out_period(ems);
    ems._check_slot_changed();
    sim.advance(599); // 13:29:59
    ems._check_slot_changed();
    EXPECT_TRUE(recorder.events.empty());
    sim.advance(1);
    ems._check_slot_changed();
    // The second check at the same instant must stay silent, because the first has already noted
    // the 13:30 slot.
    ems._check_slot_changed();
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_FALSE(recorder.events[0].args.has_sender());
    EXPECT_FALSE(recorder.events[0].args.has_data());
    EXPECT_EQ(ems.slot_clock().noted_slot(), DateTime::local(2026, 1, 15, 13, 30));
}

TEST(EmsSlots, AClockOutsideThePeriodAsksForANewPeriodInsteadOfFailing) {
    struct Case {
        const char *what;
        double jump_s; // from the period start
    };
    // The first case puts the clock at 12:15, before the period; the second at 13:16 the next day,
    // one minute past its end.
    const Case cases[] = {
        {"clock set back by an hour", -3600},
        {"period ran out before a rescheduling", 24 * 3600 + 60},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EmsSim sim(WINTER_1315);
        auto &ems = *sim.ems;
        sim.prepare_cycles();
        ems._reschedule();
        // Makes sure that the later request for a rescheduling comes from the clock jump and was
        // not already pending.
        ASSERT_FALSE(ems._is_time_to_reschedule());
        SignalRecorder recorder;
        recorder.listen(signals::slot_changed);
        LogCapture logs;

        sim.clock->set_now(WINTER_1315 + c.jump_s);
        EXPECT_EQ(ems._get_current_slot(), std::nullopt);
        EXPECT_NO_THROW(ems._get_previous_slot());
        EXPECT_NO_THROW(ems._get_next_slot());
        EXPECT_NO_THROW(ems._write_energy_logs());
        ems._check_slot_changed();
        // The check is repeated because the clock stays outside until a rescheduling; the second
        // call must raise no signal either.
        ems._check_slot_changed();
        EXPECT_TRUE(recorder.events.empty());
        EXPECT_TRUE(logs.contains("lies outside the period"));
        EXPECT_EQ(sim.published_operating_state(), static_cast<int>(OperatingState::BUSY));

        ASSERT_TRUE(ems._is_time_to_reschedule());
        ems._reschedule();
        EXPECT_EQ(ems._get_current_slot_idx(), 0);
        // The new period starts at the slot of the moved clock, even when that is earlier than the
        // old start, so the current index is 0 again.
        EXPECT_EQ(ems.slot_clock().period_start(), round_time(std::nullopt, 900, "down"));
        EXPECT_EQ(ems._get_current_slot(), ems.slot_clock().period_start());
    }
}

TEST(EmsSlots, EnergyLogCollectsTheSolarExcessPerSlotAndRestartsOverlappingSlots) {
    EmsSim sim(WINTER_1315);
    auto &ems = *sim.ems;
    sim.add<devices::EnergyMeter>("grid");
    sim.add<devices::Battery>("battery");
    sim.prepare_cycles();
    ASSERT_TRUE(ems.use_case_pv());

    lay_out_period(ems);
    ASSERT_EQ(ems.energy_logs().size(), 96u);
    const auto first_slot = *ems._get_current_slot();
    ems._write_energy_logs();
    // Two writes at the same instant add two samples to the same slot. Their mean equals the
    // present excess since the clock does not move between them.
    ems._write_energy_logs();
    EXPECT_EQ(ems.energy_logs().at(first_slot).pv_excess.count, 2);
    EXPECT_DOUBLE_EQ(ems.energy_logs().at(first_slot).pv_excess.mean(), ems.get_solar_excess());

    // A rescheduling one slot later starts the overlapping slots afresh; the slot before keeps its samples.
    sim.advance(SLOT_S);
    // Gives the second slot a sample before the new layout; without it the count of 0 below would
    // not show that the slot was reset.
    ems._write_energy_logs();
    lay_out_period(ems);
    const auto second_slot = *ems._get_current_slot();
    // The new 96 slots overlap the old ones in 95, so only the first slot of the old period comes
    // on top: 96 + 1 = 97.
    EXPECT_EQ(ems.energy_logs().size(), 97u);
    EXPECT_EQ(ems.energy_logs().at(second_slot).pv_excess.count, 0);
    EXPECT_EQ(ems.energy_logs().at(first_slot).pv_excess.count, 2);
    EXPECT_EQ(ems.energy_logs().at(first_slot).to_string(),
              "{'pv_excess': " + ems.energy_logs().at(first_slot).pv_excess.to_string() + "}");
}

TEST(EmsSlots, EnergyLogKeepsThePreviousPeriodAndDropsOlderEntries) {
    EmsSim sim(WINTER_1315);
    auto &ems = *sim.ems;
    sim.add<devices::EnergyMeter>("grid");
    sim.prepare_cycles();
    lay_out_period(ems);
    const auto day_one = *ems._get_current_slot();
    // The daily reschedulings of a week: never more than the current and the previous period.
    for (int day = 1; day <= 7; ++day) {
        // Moves 95 slots ahead, into the last slot of the period, so that the sample still finds a
        // current slot and the next period overlaps this one by one slot. The first round can thus
        // leave 95 + 96 = 191 entries.
        sim.advance(86400 - SLOT_S);
        ems._write_energy_logs();
        lay_out_period(ems);
        EXPECT_LE(ems.energy_logs().size(), 2 * 96u) << "day " << day;
        EXPECT_GE(ems.energy_logs().begin()->first, ems.slot_clock().slots().front().add_days(-1)) << "day " << day;
        // The size limit alone would also hold if the whole previous period were dropped, hence
        // this check that something older than the current period remains.
        EXPECT_LT(ems.energy_logs().begin()->first, ems.slot_clock().slots().front())
            << "the previous period stays, day " << day;
    }
    EXPECT_EQ(ems.energy_logs().count(day_one), 0u);
    // The layout has just emptied the current slot, so a single write must give a count of exactly
    // 1.
    ems._write_energy_logs();
    EXPECT_EQ(ems.energy_logs().at(*ems._get_current_slot()).pv_excess.count, 1);
}

TEST(EmsSlots, WithoutThePvUseCaseNoEnergyLogIsKept) {
    EmsSim sim(WINTER_1315);
    auto &ems = *sim.ems;
    // The selection leaves out the PV use case, on which both the creation of the log entries and
    // the writing depend.
    sim.set_use_cases({"HemsUseCaseHeating", "HemsUseCaseDynamicEPricing"});
    lay_out_period(ems);
    EXPECT_TRUE(ems.energy_logs().empty());
    ems._write_energy_logs();
    EXPECT_TRUE(ems.energy_logs().empty());
}

TEST(EmsSlots, EnergyLogWithoutAGridMeterWarnsOnceAndGoesOn) {
    EmsSim sim(WINTER_1315);
    auto &ems = *sim.ems;
    sim.prepare_cycles();
    lay_out_period(ems);
    LogCapture logs;
    for (int i = 0; i < 3; ++i)
        EXPECT_NO_THROW(ems._write_energy_logs());
    // Counts by level and text, as the capture may also hold other records. Three failed writes
    // must give one warning, not one per cycle.
    int warnings = 0;
    for (auto &r : logs.records)
        if (r.level == Level::WARNING && r.message.find("Energy log skipped") != std::string::npos)
            ++warnings;
    EXPECT_EQ(warnings, 1);
}

} // namespace

} // namespace ems_slots_test
} // namespace
