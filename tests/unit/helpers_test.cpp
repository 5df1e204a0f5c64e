/*
 * Checks the rounding, number text, calendar, averaging and sorting helpers, mostly through tables
 * of inputs and expected results. The numeric tests fix what happens at ties, at the ends of the
 * 64-bit range and for NaN and infinity, where a plain cast would be undefined. The date-time
 * tests share a fixture that holds the time zone, as their expected wall-clock times and time
 * stamps depend on its offset and on its two clock changes a year. The sorting test runs on a
 * small class family of its own, in which one type derives from another to show how overlapping
 * kinds are ranked.
 */
#include "quellis/helpers.hpp"

#include "quellis/errors.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/whole_numbers.hpp"
#include "support/scoped_tz.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace helpers_test {

using namespace quellis;
using quellis::testing::ScopedTZ;

TEST(RoundHalfEven, Table) {
    struct Case {
        double x;
        double whole;
    };
    // Ties go to the even neighbour: 6.5 gives 6 but 7.5 gives 8. The rows at 2.4999 and 2.5001
    // show that only an exact half is a tie, the rest going to the nearer whole number.
    for (const auto &c : std::vector<Case>{{6.5, 6},
                                           {7.5, 8},
                                           {0.5, 0},
                                           {1.5, 2},
                                           {-0.5, -0.0},
                                           {-2.5, -2},
                                           {-3.5, -4},
                                           {2.4999, 2},
                                           {2.5001, 3},
                                           {16.0, 16}}) {
        // The comparison is exact, without a tolerance. As -0.0 equals 0.0, the row for -0.5 does
        // not check the sign of the zero.
        EXPECT_EQ(round_half_even(c.x), c.whole) << c.x;
        EXPECT_EQ(round_to_int(c.x), static_cast<std::int64_t>(c.whole)) << c.x;
    }
    struct DigitsCase {
        double x;
        // Digits kept after the decimal point. A negative count rounds to the left of it: with -2,
        // 1250 is 12.5 hundreds and goes to the even 12, so 1200, while 1350 is 13.5 hundreds and
        // goes to 1400.
        int ndigits;
        double expected;
    };
    // Decimal rounding of the exact binary value: 2.675 is stored just below, 0.125 and 0.375 are exact ties.
    for (const auto &c : std::vector<DigitsCase>{{2.675, 2, 2.67},
                                                 {0.125, 2, 0.12},
                                                 {0.375, 2, 0.38},
                                                 {1.23456, 3, 1.235},
                                                 {-1.005, 2, -1.0},
                                                 {1234.5, 0, 1234.0},
                                                 {1250.0, -2, 1200.0},
                                                 {1350.0, -2, 1400.0}})
        EXPECT_EQ(round_half_even(c.x, c.ndigits), c.expected) << c.x << " " << c.ndigits;
}

TEST(Truncate, TowardsZeroSaturatesBeyondInt64AndRefusesNonFinite) {
    struct Case {
        double x;
        std::int64_t expected;
    };
    constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
    constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
    // The two ends are not symmetric. 9223372036854775808.0 is 2^63, one more than the largest
    // int64, so it saturates to MAX; -2^63 is the smallest int64 itself and converts exactly. The
    // row 9.2e18 lies just inside the range and must come through unsaturated.
    for (const auto &c : std::vector<Case>{{2.7, 2},
                                           {-2.7, -2},
                                           {0.999, 0},
                                           {-0.999, 0},
                                           {16.0, 16},
                                           {1e308, MAX},
                                           {-1e308, MIN},
                                           {9223372036854775808.0, MAX},
                                           {-9223372036854775808.0, MIN},
                                           {9.2e18, 9200000000000000000LL}})
        EXPECT_EQ(truncate_to_int(c.x), c.expected) << c.x;
    // Saturating is for finite values only: 1e308 becomes MAX, but infinity throws like NaN does.
    EXPECT_THROW(truncate_to_int(NAN), ValueError);
    EXPECT_THROW(truncate_to_int(INFINITY), ValueError);
    EXPECT_THROW(round_to_int(NAN), ValueError);
}

// Every real that becomes a whole number is bounded first: a hub can send 1e300 where a time stamp or a reading goes.
TEST(WholeNumbers, ARealBeyondEveryIntegerIsBoundedNeverCast) {
    constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
    constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(round_to_int(1e300), MAX);
    EXPECT_EQ(round_to_int(-1e300), MIN);
    EXPECT_EQ(round_to_int(6.5), 6);
    // The checked form gives no value where the rounding above gives a bound, so a caller can tell
    // an overflow from a real MAX. Its range includes -2^63 and ends just below 2^63.
    EXPECT_EQ(checked_int64(1e300), std::nullopt);
    EXPECT_EQ(checked_int64(-9223372036854775808.0), MIN);
    EXPECT_EQ(checked_int64(9223372036854775808.0), std::nullopt);
    EXPECT_EQ(checked_int64(NAN), std::nullopt);
    // The saturated form clamps infinities too, unlike truncate_to_int, which throws for them. NaN
    // has no nearer end to go to and so gives no value.
    EXPECT_EQ(saturated_int64(1e300), MAX);
    EXPECT_EQ(saturated_int64(-INFINITY), MIN);
    EXPECT_EQ(saturated_int64(NAN), std::nullopt);
    // A time stamp beyond any date is refused as one, not cast.
    EXPECT_THROW(DateTime::from_timestamp(1e300), ValueError);
    EXPECT_THROW(DateTime::from_timestamp(-1e300), ValueError);
    EXPECT_THROW(DateTime::from_timestamp(0).add_seconds(1e300), ValueError);
    // Unlike from_timestamp, the broken-down local time takes an absurd time stamp without
    // throwing. What it returns for one is left open here.
    EXPECT_NO_THROW(local_tm(1e300));
}

TEST(FloatText, ShortestRoundTripWithPointZero) {
    struct Case {
        double x;
        const char *text;
    };
    // The rows sit on both sides of the switch to exponent form: 0.0001 is written out but 1e-05
    // is not, and 1234567890123456.0 is written out but 1e16 is not. A whole number keeps its ".0"
    // only in the written-out form. Text also shows the sign of -0.0, which a numeric comparison
    // cannot.
    for (const auto &c : std::vector<Case>{{1.5, "1.5"},
                                           {2.0, "2.0"},
                                           {0.0, "0.0"},
                                           {-0.0, "-0.0"},
                                           {0.1, "0.1"},
                                           {1e-05, "1e-05"},
                                           {0.0001, "0.0001"},
                                           {1e16, "1e+16"},
                                           {1234567890123456.0, "1234567890123456.0"},
                                           {1.5e300, "1.5e+300"},
                                           {INFINITY, "inf"}})
        EXPECT_EQ(float_text(c.x), c.text) << c.text;
}

namespace {
// GoogleTest builds a new fixture for each test, so the zone is in force before the test body
// makes its first DateTime::local. Tables of local times must therefore be built inside the body,
// not as globals.
class TimeHelpers : public ::testing::Test {
protected:
    ScopedTZ tz; // CET/CEST with its DST rules
};
} // namespace

TEST_F(TimeHelpers, RoundTimeTable) {
    struct Case {
        DateTime dt;
        // The step in seconds, so 900 is a quarter of an hour and 86400 a day.
        std::int64_t round_to;
        const char *to;
        DateTime expected;
    };
    // A time already on a multiple stays put in both directions, and a fraction of a second is
    // enough to go up: 12:00:00.5 becomes 12:01. An unknown direction is accepted; 10:07:30 lies
    // halfway between its quarters, so that row shows 10:15 without telling "up" from "nearest".
    // In the 86400 row 10:07:30 CET is 09:07:30 UTC, which goes down to 00:00 UTC, or 01:00 CET.
    const std::vector<Case> cases{
        {DateTime::local(2026, 1, 10, 10, 7, 30), 900, "down", DateTime::local(2026, 1, 10, 10, 0)},
        {DateTime::local(2026, 1, 10, 10, 7, 30), 900, "up", DateTime::local(2026, 1, 10, 10, 15)},
        {DateTime::local(2026, 1, 10, 10, 15), 900, "down", DateTime::local(2026, 1, 10, 10, 15)},
        {DateTime::local(2026, 1, 10, 10, 15), 900, "up", DateTime::local(2026, 1, 10, 10, 15)},
        {DateTime::local(2026, 1, 10, 12, 0, 0, 500000), 60, "down", DateTime::local(2026, 1, 10, 12, 0)},
        {DateTime::local(2026, 1, 10, 12, 0, 0, 500000), 60, "up", DateTime::local(2026, 1, 10, 12, 1)},
        {DateTime::local(2026, 1, 10, 10, 7, 30), 900, "sideways", DateTime::local(2026, 1, 10, 10, 15)},
        {DateTime::local(2026, 1, 10, 23, 59, 1), 60, "up", DateTime::local(2026, 1, 11, 0, 0)},
        // Multiples count from the epoch in UTC: an hour boundary in local time is 23:00 UTC.
        {DateTime::local(2026, 1, 10, 10, 7, 30), 86400, "down", DateTime::local(2026, 1, 10, 1, 0)},
        // Zoned date-times stay in their zone.
        {DateTime::with_offset(0, 2026, 1, 10, 9, 7, 30), 900, "down", DateTime::with_offset(0, 2026, 1, 10, 9, 0)},
        {DateTime::with_offset(19800, 2026, 1, 10, 9, 7), 900, "down", DateTime::with_offset(19800, 2026, 1, 10, 9, 0)},
    };
    for (const auto &c : cases) {
        DateTime got = round_time(c.dt, c.round_to, c.to);
        EXPECT_EQ(got, c.expected) << c.dt.isoformat() << " " << c.to << " -> " << got.isoformat();
        EXPECT_EQ(got.is_aware(), c.dt.is_aware());
    }
    // A step of 0 has no multiples to round to, so it is refused.
    EXPECT_THROW(round_time(DateTime::local(2026, 1, 10), 0), ValueError);
}

TEST_F(TimeHelpers, RoundTimeDefaultsToTheClocksLocalNow) {
    // 2026-07-01 10:07:30 CEST = 08:07:30 UTC
    ScopedClock clock(std::make_shared<FakeClock>(1782893250.0));
    // No date-time means the clock's present time, and no direction means down: 10:07:30 becomes
    // 10:00, not 10:15.
    DateTime got = round_time(std::nullopt, 900);
    EXPECT_FALSE(got.is_aware());
    EXPECT_EQ(got, DateTime::local(2026, 7, 1, 10, 0));
    EXPECT_EQ(round_time(), DateTime::local(2026, 7, 1, 10, 7)); // default: down to the minute
}

TEST_F(TimeHelpers, RoundTimeInsideTheRepeatedHourKeepsTheOccurrence) {
    // 2026-10-25: 03:00 CEST falls back to 02:00 CET; 02:50 happens twice.
    const double second_0250 = DateTime::with_offset(0, 2026, 10, 25, 1, 50).timestamp();
    DateTime dt = DateTime::from_timestamp(second_0250);
    // The rest proves something only for the second 02:50, so the test stops here if the
    // conversion picked the first.
    ASSERT_EQ(dt.fold, 1);
    DateTime got = round_time(dt, 900);
    // The wall-clock time 02:45 names two moments an hour apart, so this check alone would not
    // settle which was returned; the time stamp below does.
    EXPECT_EQ(got, DateTime::local(2026, 10, 25, 2, 45));
    EXPECT_EQ(got.timestamp(), second_0250 - 300); // the second 02:45, not an hour earlier
}

TEST_F(TimeHelpers, NextDatetimeTable) {
    const DateTime t1430 = DateTime::local(2026, 1, 10, 14, 30);
    struct Case {
        const char *label;
        DateTime current;
        int hour;
        // Fields left unset are taken from the current time, down to the microseconds.
        DateTimeFields fields;
        DateTime expected;
    };
    // The result must be strictly later than the current time, otherwise it moves to a following
    // day. At 14:30:15.000250, hour 14 with second 15 rebuilds the very same moment, so the answer
    // is tomorrow. With the year 2020 the fields give a moment long past, and the result is still
    // the first 16:30 after the current time.
    const std::vector<Case> cases{
        {"later today", t1430, 16, {}, DateTime::local(2026, 1, 10, 16, 30)},
        {"equal is not later", t1430, 14, {}, DateTime::local(2026, 1, 11, 14, 30)},
        {"earlier hour", t1430, 9, {}, DateTime::local(2026, 1, 11, 9, 30)},
        {"with minute", t1430, 16, {.minute = 0}, DateTime::local(2026, 1, 10, 16, 0)},
        {"seconds kept",
         DateTime::local(2026, 1, 10, 14, 30, 15, 250),
         15,
         {.minute = 0},
         DateTime::local(2026, 1, 10, 15, 0, 15, 250)},
        {"seconds kept, then next day",
         DateTime::local(2026, 1, 10, 14, 30, 15, 250),
         14,
         {.second = 15},
         DateTime::local(2026, 1, 11, 14, 30, 15, 250)},
        {"end of month", DateTime::local(2026, 1, 31, 23, 0), 22, {.minute = 0}, DateTime::local(2026, 2, 1, 22, 0)},
        {"year in the past", t1430, 16, {.year = 2020}, DateTime::local(2026, 1, 10, 16, 30)},
        // Across the spring change the wall-clock time stays, the real gap shrinks to 23 h.
        {"spring DST", DateTime::local(2026, 3, 28, 23, 45), 23, {.minute = 45}, DateTime::local(2026, 3, 29, 23, 45)},
        {"autumn DST",
         DateTime::local(2026, 10, 24, 23, 45),
         23,
         {.minute = 45},
         DateTime::local(2026, 10, 25, 23, 45)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        DateTime got = next_datetime(c.current, c.hour, c.fields);
        EXPECT_EQ(got, c.expected) << got.isoformat();
        EXPECT_EQ(next_timestamp(c.current, c.hour, c.fields), c.expected.timestamp());
    }
    const DateTime spring = DateTime::local(2026, 3, 28, 23, 45);
    // From 23:45 to 23:45 the next day is 24 h on the wall clock, less the hour skipped in spring.
    // Adding a fixed 86400 s would miss by an hour here, and by an hour the other way in autumn.
    EXPECT_EQ(next_timestamp(spring, 23) - spring.timestamp(), 23 * 3600.0);
    const DateTime autumn = DateTime::local(2026, 10, 24, 23, 45);
    EXPECT_EQ(next_timestamp(autumn, 23) - autumn.timestamp(), 25 * 3600.0);
}

TEST_F(TimeHelpers, NextDatetimeRefusesBadFields) {
    const DateTime t = DateTime::local(2026, 1, 31, 14, 30);
    // The hour is already an argument of its own, so giving it again in the fields is refused even
    // when both agree.
    EXPECT_THROW(next_datetime(t, 16, {.hour = 16}), TypeError);
    EXPECT_THROW(next_datetime(t, 24), ValueError);
    EXPECT_THROW(next_datetime(t, 16, {.minute = 60}), ValueError);
    EXPECT_THROW(next_datetime(t, 16, {.month = 2}), ValueError); // 31 February
}

TEST(MeanAggregator, EmptyMeanAndTextForm) {
    MeanAggregator m;
    // With no samples the mean is 0.0 instead of a division by zero. The text tells the empty
    // state apart: its total reads "0", whereas a total from samples has a decimal point or an
    // exponent.
    EXPECT_EQ(m.mean(), 0.0);
    EXPECT_EQ(m.to_string(), "MeanAggregator(total=0, samples=0)");
    m.add(4);
    EXPECT_EQ(m.mean(), 4.0);
    EXPECT_EQ(m.to_string(), "MeanAggregator(total=4.0, samples=1)");
    m.clear_values();
    EXPECT_EQ(m.to_string(), "MeanAggregator(total=0, samples=0)");
    m.add(1);
    m.add(2);
    EXPECT_EQ(m.to_string(), "MeanAggregator(total=1.5, samples=2)"); // the mean, not the sum
    EXPECT_EQ(m.total, 3.0);
    m.clear_values();
    m.add(0.00001);
    EXPECT_EQ(m.to_string(), "MeanAggregator(total=1e-05, samples=1)");
}

namespace {
// The virtual destructor makes the family polymorphic, which a run-time type test through a Base
// pointer, such as dynamic_cast, needs.
struct Base {
    virtual ~Base() = default;
    explicit Base(std::string n) : name(std::move(n)) {}
    std::string name;
};
struct A : Base {
    using Base::Base;
};
// Derives from A so that a test for A matches it as well; B and C match neither.
struct AA : A {
    using A::A;
};
struct B : Base {
    using Base::Base;
};
struct C : Base {
    using Base::Base;
};

// Reduces the items to their names, so that orders are compared and printed as readable text
// instead of pointers.
std::vector<std::string> names(const std::vector<std::shared_ptr<Base>> &items) {
    std::vector<std::string> out;
    for (auto &i : items)
        out.push_back(i->name);
    return out;
}
} // namespace

TEST(SortByTypeOrder, Table) {
    using P = std::shared_ptr<Base>;
    // Types are interleaved and b and c come in pairs, so that a sort which loses the input order
    // within a kind shows up.
    const std::vector<P> items{std::make_shared<C>("c1"), std::make_shared<B>("b1"), std::make_shared<AA>("aa1"),
                               std::make_shared<A>("a1"), std::make_shared<B>("b2"), std::make_shared<C>("c2")};
    struct Case {
        const char *label;
        std::vector<KindTest<P>> order;
        std::vector<std::string> expected;
    };
    // An item ranks by the first kind in the list that it matches, unmatched items come last, and
    // equal ranks keep their input order. With B before A, b1 and b2 rank first, aa1 and a1
    // second, and c1 and c2 match nothing. Listing AA after A changes nothing, as aa1 has already
    // matched A.
    const std::vector<Case> cases{
        {"no kinds keeps the order", {}, {"c1", "b1", "aa1", "a1", "b2", "c2"}},
        {"derived takes its base's place, unlisted last",
         {instance_of<B>{}, instance_of<A>{}},
         {"b1", "b2", "aa1", "a1", "c1", "c2"}},
        {"the earlier of two matching kinds decides",
         {instance_of<A>{}, instance_of<AA>{}, instance_of<C>{}},
         {"aa1", "a1", "c1", "c2", "b1", "b2"}},
        {"the base matches everything", {instance_of<Base>{}, instance_of<A>{}}, {"c1", "b1", "aa1", "a1", "b2", "c2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(names(sort_by_type_order(items, c.order)), c.expected);
    }
    EXPECT_EQ(names(items), (std::vector<std::string>{"c1", "b1", "aa1", "a1", "b2", "c2"})); // unchanged
}

} // namespace helpers_test
} // namespace
