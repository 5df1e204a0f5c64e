/*
 * Checks conversion between calendar fields, epoch seconds and ISO text, mainly around the two
 * yearly clock changes. Expected instants are built at offset zero, so they do not depend on the
 * local zone under test. Cases that need Central European rules use the fixture, which holds that
 * zone for the length of one test. The plain cases run without it, so they compare fields, text
 * and explicit offsets and never an instant derived from a local time.
 */
#include "quellis/platform/datetime.hpp"

#include "quellis/errors.hpp"
#include "quellis/platform/clock.hpp"
#include "support/scoped_tz.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {
namespace datetime_test {

using namespace quellis;
using quellis::testing::ScopedTZ;

namespace {
class DateTimeTest : public ::testing::Test {
protected:
    ScopedTZ tz; // CET/CEST
};
double utc(int y, int mo, int d, int h, int mi = 0) {
    return DateTime::with_offset(0, y, mo, d, h, mi).timestamp();
}
} // namespace

TEST_F(DateTimeTest, LocalWallTimeToEpochAcrossDstChanges) {
    struct Case {
        const char *label;
        DateTime local;
        double epoch;
    };
    // 02:30 occurs twice on this day. Fold 0 means the first pass at +2 h (00:30 UTC), fold 1 the
    // second at +1 h (01:30 UTC).
    DateTime second_0230 = DateTime::local(2026, 10, 25, 2, 30);
    second_0230.fold = 1;
    const std::vector<Case> cases{
        {"winter", DateTime::local(2026, 1, 10, 12, 0), utc(2026, 1, 10, 11)},
        {"summer", DateTime::local(2026, 7, 1, 12, 0), utc(2026, 7, 1, 10)},
        {"before the spring gap", DateTime::local(2026, 3, 29, 1, 59), utc(2026, 3, 29, 0, 59)},
        {"in the spring gap reads as winter time", DateTime::local(2026, 3, 29, 2, 30), utc(2026, 3, 29, 1, 30)},
        {"after the spring gap", DateTime::local(2026, 3, 29, 3, 0), utc(2026, 3, 29, 1)},
        {"repeated hour, first", DateTime::local(2026, 10, 25, 2, 30), utc(2026, 10, 25, 0, 30)},
        {"repeated hour, second", second_0230, utc(2026, 10, 25, 1, 30)},
        {"after the repeated hour", DateTime::local(2026, 10, 25, 3, 0), utc(2026, 10, 25, 2)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.local.timestamp(), c.epoch) << c.label;
}

TEST_F(DateTimeTest, EpochToLocalRoundTripsEveryQuarterHourAroundTheChanges) {
    // Each window starts at 22:00 UTC and lasts 8 hours, so the change at 01:00 UTC falls inside
    // it.
    for (double start : {utc(2026, 3, 28, 22), utc(2026, 10, 24, 22)}) {
        int folds = 0;
        for (double ts = start; ts < start + 8 * 3600; ts += 900) {
            DateTime dt = DateTime::from_timestamp(ts);
            folds += dt.fold;
            // Exact comparison works because whole multiples of 900 have no rounding error in a
            // double.
            EXPECT_EQ(dt.timestamp(), ts) << dt;
        }
        EXPECT_EQ(folds, start == utc(2026, 10, 24, 22) ? 4 : 0); // 02:00..02:45 the second time
    }
    DateTime d = DateTime::from_timestamp(utc(2026, 7, 1, 10) + 0.25);
    EXPECT_EQ(d, DateTime::local(2026, 7, 1, 12, 0, 0, 250000));
    // The second argument is the offset in seconds; with 0 the result is zoned, not local.
    EXPECT_EQ(DateTime::from_timestamp(utc(2026, 7, 1, 10), 0), DateTime::with_offset(0, 2026, 7, 1, 10));
}

TEST_F(DateTimeTest, WallClockArithmetic) {
    DateTime evening = DateTime::local(2026, 3, 28, 23, 45);
    EXPECT_EQ(evening.add_days(1), DateTime::local(2026, 3, 29, 23, 45));
    // 23:45 is 22:45 UTC on the first day and 21:45 UTC on the next, hence 23 hours for one
    // calendar day.
    EXPECT_EQ(evening.add_days(1).timestamp() - evening.timestamp(), 23 * 3600.0);
    EXPECT_EQ(evening.add_seconds(900), DateTime::local(2026, 3, 29, 0, 0));
    EXPECT_EQ(DateTime::local(2024, 2, 28).add_days(1), DateTime::local(2024, 2, 29));
    EXPECT_EQ(DateTime::local(2026, 1, 1).add_seconds(-0.5), DateTime::local(2025, 12, 31, 23, 59, 59, 500000));
}

TEST_F(DateTimeTest, NowComesFromTheProcessClock) {
    ScopedClock clock(std::make_shared<FakeClock>(utc(2026, 7, 1, 8, 7)));
    EXPECT_EQ(DateTime::now(), DateTime::local(2026, 7, 1, 10, 7));
}

TEST(DateTime, IsoTextRoundTrips) {
    struct Case {
        const char *text;
        DateTime dt;
    };
    const std::vector<Case> cases{
        {"2026-03-29T01:45:00", DateTime::local(2026, 3, 29, 1, 45)},
        {"2026-03-29T01:45:00.000500", DateTime::local(2026, 3, 29, 1, 45, 0, 500)},
        {"2026-03-29T01:45:00+00:00", DateTime::with_offset(0, 2026, 3, 29, 1, 45)},
        {"2026-03-29T01:45:00-05:30", DateTime::with_offset(-19800, 2026, 3, 29, 1, 45)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.dt.isoformat(), c.text);
        DateTime back = DateTime::fromisoformat(c.text);
        EXPECT_EQ(back, c.dt) << c.text;
        // Equality of zoned values looks at the instant only, so a lost offset would show up just
        // here.
        EXPECT_EQ(back.utc_offset_s, c.dt.utc_offset_s) << c.text;
    }
    // The parser takes more than isoformat writes: a space as separator, no seconds, and Z for
    // offset zero.
    EXPECT_EQ(DateTime::fromisoformat("2026-03-29 01:45Z"), DateTime::with_offset(0, 2026, 3, 29, 1, 45));
    EXPECT_EQ(DateTime::fromisoformat("2026-03-29"), DateTime::local(2026, 3, 29));
    for (const char *bad :
         {"", "2026-3-29", "2026-02-30", "2026-03-29T25:00", "2026-03-29T01:45:00x", "2026-03-29T1:45"})
        EXPECT_THROW(DateTime::fromisoformat(bad), ValueError) << bad;
}

TEST(DateTime, ComparisonOfLocalAndZoned) {
    DateTime a = DateTime::local(2026, 1, 1, 12);
    DateTime b = DateTime::with_offset(0, 2026, 1, 1, 11);
    // Mixing local and zoned values is unequal without an exception, whereas ordering them throws.
    EXPECT_FALSE(a == b);
    EXPECT_THROW((void)(a < b), TypeError);
    // Zoned ones compare by instant.
    EXPECT_EQ(DateTime::with_offset(3600, 2026, 1, 1, 12), b);
    // 12:00 at +2 h is 10:00 UTC, an hour before b.
    EXPECT_LT(DateTime::with_offset(7200, 2026, 1, 1, 12), b);
    EXPECT_THROW(DateTime::local(2026, 13, 1), ValueError);
}

} // namespace datetime_test
} // namespace
