#include "quellis/schedule.hpp"

#include "quellis/errors.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_tz.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {
namespace schedule_test {

using namespace quellis;
using quellis::testing::LogCapture;
using quellis::testing::ScopedTZ;

namespace {

class ScheduleTest : public ::testing::Test {
protected:
    ScopedTZ tz;
    DateTime start = DateTime::local(2026, 1, 10, 0, 0);
    DateTime end = start.add_seconds(86400);
    DateTime at(double offset_s) const { return start.add_seconds(offset_s); }
};

bool holds_double(const ScheduleValue &v, double expected) {
    return std::holds_alternative<double>(v) && std::get<double>(v) == expected;
}

} // namespace

TEST_F(ScheduleTest, DefaultSeriesReadsItsValueAcrossTheWindowAndAnHourBeyond) {
    Schedule s(start, end);
    s.add_default_schedule("max_curr", 32.0);
    LogCapture logs;
    for (double offset : {-3600.0, 0.0, 43200.0, 86400.0, 86400.0 + 3600.0})
        EXPECT_TRUE(holds_double(s.get_schedule_val("max_curr", at(offset)), 32.0)) << offset;
    EXPECT_FALSE(logs.has_code(53));
    EXPECT_EQ(s.series_points("max_curr").size(), 2u);
}

TEST_F(ScheduleTest, StepFunctionEdges) {
    // Points at +1 h (10), +2 h (20), +4 h (40); default 6.
    Schedule s(start, end);
    ASSERT_TRUE(s.add_schedule("max_curr", {{at(3600), 10.0}, {at(7200), 20.0}, {at(14400), 40.0}}, 6.0));
    struct Case {
        double offset_s;
        double expected;
        bool warns;
    };
    const std::vector<Case> cases{
        {3600 - 3600, 10, false},  // exactly one hour before the first point
        {3600 - 3601, 6, true},    // one second further out: the default
        {3600, 10, false},         // at a point
        {5400, 10, false},         // between points: the earlier one
        {7200, 20, false},         //
        {14399, 20, false},        //
        {14400 + 3600, 40, false}, // exactly one hour after the last point
        {14400 + 3601, 6, true},   // one second further out
    };
    for (const auto &c : cases) {
        LogCapture logs;
        auto v = s.get_schedule_val("max_curr", at(c.offset_s));
        EXPECT_TRUE(holds_double(v, c.expected)) << c.offset_s;
        EXPECT_EQ(logs.has_code(53), c.warns) << c.offset_s;
    }
}

TEST_F(ScheduleTest, WarningNamesTheInterpolationErrorAndKeepsAnIntDefault) {
    Schedule s(start, end);
    s.add_default_schedule("sg_ready", std::int64_t{2});
    LogCapture logs;
    auto v = s.get_schedule_val("sg_ready", at(-3601));
    ASSERT_TRUE(std::holds_alternative<std::int64_t>(v)); // the default as stored: an integer stays one
    EXPECT_EQ(std::get<std::int64_t>(v), 2);
    auto warnings = logs.with_code(53);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, Level::WARNING);
    EXPECT_EQ(warnings[0].name, "quellis.schedule");
    EXPECT_EQ(warnings[0].message.rfind("Failed to interpolate schedule {'error': '", 0), 0u) << warnings[0].message;
    EXPECT_NE(warnings[0].message.find("'}. Using default value."), std::string::npos);
    // Inside the span the integer series reads as a real number.
    auto inside = s.get_schedule_val("sg_ready", at(60));
    EXPECT_TRUE(holds_double(inside, 2.0));
}

TEST_F(ScheduleTest, PointsOutsideTheWindowLeaveTheSeriesDefaultOnly) {
    struct Case {
        const char *label;
        ScheduledValues points;
    };
    const std::vector<Case> cases{
        {"first before start", {{at(-1), 10.0}, {at(3600), 20.0}}},
        {"last after end", {{at(0), 10.0}, {at(86401), 20.0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Schedule s(start, end);
        ASSERT_TRUE(s.add_schedule("max_curr", {{at(0), 16.0}}, 6.0)); // earlier points are dropped too
        LogCapture logs;
        EXPECT_FALSE(s.add_schedule("max_curr", c.points, std::int64_t{8}));
        auto errors = logs.with_code(16);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].level, Level::ERROR);
        EXPECT_EQ(errors[0].message, "Start and end values not within start and end of Schedule instance");
        EXPECT_TRUE(s.series_points("max_curr").empty());

        // A read anywhere gives the new (integer) default with warning 53 instead of an error.
        auto v = s.get_schedule_val("max_curr", at(0));
        ASSERT_TRUE(std::holds_alternative<std::int64_t>(v));
        EXPECT_EQ(std::get<std::int64_t>(v), 8);
        EXPECT_TRUE(logs.has_code(53));
    }
}

TEST_F(ScheduleTest, WindowCheckAndExtensionsUseTheListedEndsWhileTheFitSortsThePoints) {
    Schedule s(start, end);
    // A middle point before start is not looked at by the window check.
    ASSERT_TRUE(s.add_schedule("max_curr", {{at(3600), 10.0}, {at(-600), 5.0}, {at(7200), 20.0}}, 6.0));
    EXPECT_TRUE(holds_double(s.get_schedule_val("max_curr", at(-600)), 5.0));
    EXPECT_TRUE(holds_double(s.get_schedule_val("max_curr", at(-300)), 5.0));
    // The extension of the first listed point (+1 h - 1 h, value 10) is a step of its own.
    EXPECT_TRUE(holds_double(s.get_schedule_val("max_curr", at(0)), 10.0));
    EXPECT_TRUE(holds_double(s.get_schedule_val("max_curr", at(4000)), 10.0));

    // Listed +1 h, +3 h, +2 h: the extensions reach from +0 h (first listed) to +3 h (last listed + 1 h),
    // so nothing beyond +3 h is covered although a point lies there.
    Schedule t(start, end);
    ASSERT_TRUE(t.add_schedule("max_curr", {{at(3600), 10.0}, {at(10800), 30.0}, {at(7200), 20.0}}, 6.0));
    EXPECT_TRUE(holds_double(t.get_schedule_val("max_curr", at(0)), 10.0));
    EXPECT_TRUE(holds_double(t.get_schedule_val("max_curr", at(5400)), 10.0));
    EXPECT_TRUE(holds_double(t.get_schedule_val("max_curr", at(9000)), 20.0));
    LogCapture logs;
    EXPECT_TRUE(holds_double(t.get_schedule_val("max_curr", at(10801)), 6.0));
    EXPECT_TRUE(logs.has_code(53));
}

TEST_F(ScheduleTest, SinglePointReadsAnHourEachSide) {
    Schedule s(start, end);
    ASSERT_TRUE(s.add_schedule("max_curr", {{at(7200), std::int64_t{12}}}, 6.0));
    EXPECT_TRUE(holds_double(s.get_schedule_val("max_curr", at(3600)), 12.0));
    EXPECT_TRUE(holds_double(s.get_schedule_val("max_curr", at(10800)), 12.0));
    EXPECT_TRUE(holds_double(s.get_schedule_val("max_curr", at(10801)), 6.0));
}

// A series covers the moments it answers from its points, as far as its reads reach (an hour beyond the listed ends),
// and none it answers from its default.
TEST_F(ScheduleTest, CoversWhatItAnswersFromItsPoints) {
    Schedule s(start, end);
    s.add_default_schedule("default_only", 32.0);
    ASSERT_TRUE(s.add_schedule("points", {{at(3600), 10.0}, {at(7200), 20.0}}, 6.0));
    ASSERT_TRUE(s.add_schedule("out_of_order", {{at(3600), 10.0}, {at(10800), 30.0}, {at(7200), 20.0}}, 6.0));
    EXPECT_FALSE(s.add_schedule("rejected", {{at(-1), 10.0}}, 6.0));
    struct Case {
        const char *series;
        double offset_s;
        bool covered;
    };
    const Case cases[] = {
        {"default_only", -3600, true},
        {"default_only", 86400 + 3600, true},
        {"default_only", 86400 + 3601, false},
        {"points", -1, false},
        {"points", 0, true},
        {"points", 10800, true},
        {"points", 10801, false},
        {"out_of_order", 10800, true},
        {"out_of_order", 10801, false},
        {"rejected", 0, false},
        {"never_added", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.series) + " at " + std::to_string(c.offset_s));
        EXPECT_EQ(s.covers(c.series, at(c.offset_s)), c.covered);
        if (c.covered) {
            LogCapture logs;
            s.get_schedule_val(c.series, at(c.offset_s));
            EXPECT_FALSE(logs.has_code(53)) << "answered from its points";
        }
    }
}

TEST_F(ScheduleTest, MisuseIsAnErrorToTheCaller) {
    Schedule s(start, end);
    EXPECT_THROW(s.get_schedule_val("never_added", start), KeyError);
    EXPECT_THROW(s.series_default("never_added"), KeyError);
    EXPECT_THROW(s.add_schedule("max_curr", {}, std::int64_t{6}), ValueError);
    EXPECT_EQ(std::get<std::int64_t>(s.series_default("max_curr")), 6); // stored before the check
}

TEST_F(ScheduleTest, ContextTravelsWithTheSchedule) {
    Schedule s(start, end, Context{"req-1", 12.5, "2026-01-10T07:00:00"});
    ASSERT_TRUE(s.context);
    s.context->req_energy = 0; // the charge point controller clears the demand in place
    EXPECT_EQ(s.context->uuid, "req-1");
    EXPECT_EQ(s.context->req_energy, 0.0);
    EXPECT_FALSE(Schedule(start, end).context);
}

TEST(ScheduleDst, StepsFollowRealTimeAcrossTheSpringChange) {
    ScopedTZ tz;
    // 2026-03-29: 02:00 CET becomes 03:00 CEST. Slots at 01:45 and 03:00 are 15 real minutes apart.
    DateTime start = DateTime::local(2026, 3, 29, 0, 0);
    Schedule s(start, start.add_days(1));
    ASSERT_TRUE(s.add_schedule(
        "max_curr", {{DateTime::local(2026, 3, 29, 1, 45), 10.0}, {DateTime::local(2026, 3, 29, 3, 0), 20.0}}, 6.0));
    EXPECT_TRUE(holds_double(s.get_schedule_val("max_curr", DateTime::local(2026, 3, 29, 1, 59)), 10.0));
    EXPECT_TRUE(holds_double(s.get_schedule_val("max_curr", DateTime::local(2026, 3, 29, 3, 0)), 20.0));
    EXPECT_TRUE(holds_double(s.get_schedule_val("max_curr", DateTime::local(2026, 3, 29, 3, 59)), 20.0));
}

} // namespace schedule_test
} // namespace
