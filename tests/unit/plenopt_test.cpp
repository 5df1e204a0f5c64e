/*
 * Checks how the optimisation client lays out its time slots and keeps the configurations it is
 * handed. A stub EMS supplies the slot list; the client takes it over in gen_slots, once
 * set_forecast_start was called, and then offers the same slots as wall-clock texts and as epoch
 * seconds. These two views drift apart on the nights of a clock change, so many cases sit around
 * 31 March and 27 October 2024. The last tests need no slots: they hand over PV, heating and
 * charging configurations and look at the resulting fields and log texts.
 */
#include "quellis/ems/slot_clock.hpp"
#include "quellis/errors.hpp"
#include "quellis/optimizer/plenopt.hpp"
#include "quellis/optimizer/slot_time.hpp"
#include "quellis/platform/clock.hpp"

#include "support/log_capture.hpp"
#include "support/scoped_tz.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {
namespace plenopt_test {

using namespace quellis;
using namespace quellis::optimizer;
using quellis::testing::LogCapture;
using quellis::testing::ScopedTZ;

namespace {

// The list is open to the tests, which fill it before gen_slots and clear it afterwards to show
// that the client holds its own copy.
struct StubEms : EmsInstance {
    std::vector<DateTime> slot_list;
    const std::vector<DateTime> &slots() const override { return slot_list; }
    bool use_case_charging() const override { return false; }
};

double utc(int y, int mo, int d, int h, int mi = 0) {
    return DateTime::with_offset(0, y, mo, d, h, mi).timestamp();
}

class PlenoptSlots : public ::testing::Test {
protected:
    // The order of declaration matters: the zone is set before the client is built, and the stub
    // is built before the client that refers to it and destroyed after it.
    ScopedTZ tz;
    StubEms ems;
    Plenopt plenopt{"http://127.0.0.1:9/", std::nullopt, std::nullopt, 900, ems, false, "test_forecast_file.csv"};

    // Takes over a period of 96 wall-clock slots from `start`, as a rescheduling hands it over.
    void take_period(const DateTime &start) {
        ems.slot_list = SlotClock::timestamps(start, 24, 15);
        // Has to come before gen_slots, which throws without a start.
        plenopt.set_forecast_start(start);
        plenopt.gen_slots();
    }
};

} // namespace

// The text shows the local digits with a fixed +00:00 that is not the real offset: 14:15 on 2
// March is 13:15 UTC, yet the text says 14:15. The second 02:15 of the autumn night, at 01:15 UTC,
// gets the epoch of the first one, 00:15 UTC.
TEST_F(PlenoptSlots, SlotTextIsTheWallClockTimeWhileTheEpochIsTheTrueInstant) {
    const struct {
        DateTime slot;
        const char *text;
        double epoch;
    } cases[] = {
        {DateTime::local(2024, 3, 2, 14, 15), "2024-03-02T14:15:00+00:00", utc(2024, 3, 2, 13, 15)},
        {DateTime::local(2024, 7, 1, 0, 0), "2024-07-01T00:00:00+00:00", utc(2024, 6, 30, 22, 0)},
        // Spring: 02:00 to 02:59 do not occur and are read with the winter offset, landing on 03:00 to 03:59.
        {DateTime::local(2024, 3, 31, 1, 45), "2024-03-31T01:45:00+00:00", utc(2024, 3, 31, 0, 45)},
        {DateTime::local(2024, 3, 31, 2, 0), "2024-03-31T02:00:00+00:00", utc(2024, 3, 31, 1, 0)},
        {DateTime::local(2024, 3, 31, 2, 45), "2024-03-31T02:45:00+00:00", utc(2024, 3, 31, 1, 45)},
        {DateTime::local(2024, 3, 31, 3, 0), "2024-03-31T03:00:00+00:00", utc(2024, 3, 31, 1, 0)},
        // Autumn: 02:00 to 02:59 occur twice; a slot is the first occurrence, under summer time.
        {DateTime::local(2024, 10, 27, 1, 45), "2024-10-27T01:45:00+00:00", utc(2024, 10, 26, 23, 45)},
        {DateTime::local(2024, 10, 27, 2, 0), "2024-10-27T02:00:00+00:00", utc(2024, 10, 27, 0, 0)},
        {DateTime::local(2024, 10, 27, 2, 45), "2024-10-27T02:45:00+00:00", utc(2024, 10, 27, 0, 45)},
        {DateTime::from_timestamp(utc(2024, 10, 27, 1, 15)), "2024-10-27T02:15:00+00:00", utc(2024, 10, 27, 0, 15)},
        {DateTime::local(2024, 10, 27, 3, 0), "2024-10-27T03:00:00+00:00", utc(2024, 10, 27, 2, 0)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(slot_text(c.slot), c.text);
        EXPECT_EQ(slot_epoch(c.slot), c.epoch) << c.text;
        // The text does not tell which of the two autumn occurrences was meant, so reading it back
        // must lead to the same epoch as the slot itself.
        EXPECT_EQ(parse_slot_text(c.text), c.slot) << c.text;
        EXPECT_EQ(slot_epoch(parse_slot_text(c.text)), c.epoch) << c.text;
    }
}

// One fixed form is accepted. Other spellings of the same instant, such as Z or a space for the T,
// are refused, as are +01:00, 30 February, hour 24 and a trailing space.
TEST_F(PlenoptSlots, ReadingBackAcceptsOnlyTheSlotPattern) {
    for (const char *text : {"2024-03-02 14:15:00+00:00", "2024-03-02T14:15:00+01:00", "2024-03-02T14:15:00",
                             "2024-03-02T14:15:00Z", "2024-3-02T14:15:00+00:00", "2024-02-30T00:00:00+00:00",
                             "2024-03-02T24:00:00+00:00", "", "2024-03-02T14:15:00+00:00 "})
        EXPECT_THROW(parse_slot_text(text), ValueError) << text;
}

// In spring 02:45 is read as 01:45 UTC and 03:00 is 01:00 UTC, a step of -2700 s. In autumn the
// first 02:45 is 00:45 UTC and 03:00 is 02:00 UTC, a step of 75 minutes or 4500 s.
TEST_F(PlenoptSlots, APeriodAcrossEachDstNightRunsOnInQuarterHoursOfWallClock) {
    const struct {
        const char *night;
        DateTime start;
        DateTime odd_slot; // the slot whose epoch does not follow 15 minutes after its predecessor's
        double odd_step_s; // its distance to that predecessor
    } cases[] = {
        {"spring", DateTime::local(2024, 3, 30, 22, 0), DateTime::local(2024, 3, 31, 3, 0), -2700},
        {"autumn", DateTime::local(2024, 10, 26, 22, 0), DateTime::local(2024, 10, 27, 3, 0), 4500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.night);
        take_period(c.start);
        const auto texts = plenopt.slots_forecast();
        const auto epochs = plenopt.slots_forecast_ts();
        ASSERT_EQ(texts.size(), 96u);
        ASSERT_EQ(epochs.size(), 96u);
        EXPECT_EQ(texts.front(), slot_text(c.start));
        EXPECT_EQ(texts.back(), slot_text(c.start.add_seconds(95 * 900)));
        // The texts have a fixed width, so string order is time order. The search looks for a text
        // that is greater than or equal to its successor and must find none.
        EXPECT_TRUE(std::adjacent_find(texts.begin(), texts.end(), std::greater_equal<>()) == texts.end())
            << "texts repeat or go back";
        for (std::size_t i = 1; i < 96; ++i) {
            const bool odd = plenopt.slots_forecast_dt[i] == c.odd_slot;
            EXPECT_EQ(epochs[i] - epochs[i - 1], odd ? c.odd_step_s : 900.0) << texts[i];
        }
    }
    // Spring: the four slots of the missing hour share their instants with the four of the hour after it.
    take_period(DateTime::local(2024, 3, 31, 0, 0));
    const auto spring = plenopt.slots_forecast_ts();
    // Counted from midnight, index 8 is 02:00 and index 12 is 03:00.
    for (std::size_t i = 8; i < 12; ++i)
        EXPECT_EQ(spring[i], spring[i + 4]) << plenopt.slots_forecast()[i];
}

TEST_F(PlenoptSlots, TextsKeepTheLocalWallClockWhateverTheOffset) {
    take_period(DateTime::local(2024, 7, 14, 22, 45));
    const auto texts = plenopt.slots_forecast();
    ASSERT_EQ(texts.size(), 96u);
    EXPECT_EQ(texts.front(), "2024-07-14T22:45:00+00:00");
    EXPECT_EQ(texts.back(), "2024-07-15T22:30:00+00:00");
    EXPECT_EQ(plenopt.slots_forecast_ts().front(), utc(2024, 7, 14, 20, 45));
    // The client keeps the slots it took; the EMS's next layout does not reach them.
    ems.slot_list.clear();
    EXPECT_EQ(plenopt.slots_forecast().size(), 96u);
    EXPECT_EQ(plenopt.slots_history, plenopt.slots_forecast_dt);

    take_period(DateTime::local(2024, 7, 15, 0, 0));
    // Here the list is emptied before gen_slots, so the client must drop the 96 slots it held
    // rather than keep them.
    ems.slot_list.clear();
    plenopt.gen_slots();
    EXPECT_TRUE(plenopt.slots_forecast().empty());
    EXPECT_TRUE(plenopt.slots_forecast_ts().empty());
}

TEST_F(PlenoptSlots, SlotsNeedAForecastStartFirst) {
    ems.slot_list = SlotClock::timestamps(DateTime::local(2024, 7, 15, 0, 0), 24, 15);
    for (auto step : {&Plenopt::gen_slots, &Plenopt::gen_slots_weather}) {
        try {
            (plenopt.*step)();
            ADD_FAILURE() << "no error";
        } catch (const Error &e) {
            EXPECT_STREQ(e.what(), "Schedule start time must be set before generating timestamps.");
        }
    }
    // A refused call leaves the lists untouched, although the EMS had 96 slots ready.
    EXPECT_TRUE(plenopt.slots_forecast_dt.empty());
    EXPECT_TRUE(plenopt.slots_forecast_weather.empty());
}

// The count is the hours times the whole intervals that fit into one hour: 45 minutes fit once, so
// 24 hours give 24 stamps and not 32, and 90 minutes do not fit, which gives none. An interval of
// 0 is a ValueError.
TEST_F(PlenoptSlots, GenTimestampsCountsWholeIntervalsPerHour) {
    const DateTime start = DateTime::local(2024, 10, 26, 22, 0);
    const struct {
        int duration;
        int len_intervals;
        std::size_t count;
    } cases[] = {{24, 60, 24}, {24, 15, 96}, {2, 60, 2}, {24, 45, 24}, {24, 90, 0}, {0, 15, 0}};
    for (const auto &c : cases) {
        const auto stamps = Plenopt::gen_timestamps(start, c.duration, c.len_intervals);
        ASSERT_EQ(stamps.size(), c.count) << c.duration << " h / " << c.len_intervals << " min";
        for (std::size_t i = 0; i < stamps.size(); ++i)
            EXPECT_EQ(stamps[i], start.add_seconds(60.0 * c.len_intervals * static_cast<double>(i)));
    }
    EXPECT_EQ(Plenopt::gen_timestamps(start), Plenopt::gen_timestamps(start, 24, 60));
    EXPECT_THROW(Plenopt::gen_timestamps(start, 24, 0), ValueError);
}

TEST_F(PlenoptSlots, WeatherSlotsStartAtTheFullHourTodayAndADayEarlier) {
    const struct {
        DateTime start;
        DateTime hour;
    } cases[] = {
        {DateTime::local(2024, 5, 1, 14, 45), DateTime::local(2024, 5, 1, 14, 0)},
        {DateTime::local(2024, 3, 31, 3, 30), DateTime::local(2024, 3, 31, 3, 0)},
        {DateTime::local(2024, 10, 27, 0, 15), DateTime::local(2024, 10, 27, 0, 0)},
    };
    for (const auto &c : cases) {
        plenopt.set_forecast_start(c.start);
        plenopt.gen_slots_weather();
        EXPECT_EQ(plenopt.slots_forecast_weather, Plenopt::gen_timestamps(c.hour, 24, 60)) << c.start;
        EXPECT_EQ(plenopt.slots_history_weather, Plenopt::gen_timestamps(c.hour.add_days(-1), 24, 60)) << c.start;
    }
    // The steps are wall-clock hours: 24 stamps from 00:00 end at 23:00 although this day lasts 25
    // hours.
    EXPECT_EQ(plenopt.slots_forecast_weather.back(), DateTime::local(2024, 10, 27, 23, 0));
}

// The last two cases lie a minute apart around the autumn change at 01:00 UTC, so the offset has
// to come from the clock at the call and not from a value kept earlier.
TEST_F(PlenoptSlots, UtcOffsetIsThatOfTheMomentOfTheCall) {
    const struct {
        const char *tz;
        double now;
        int offset;
    } cases[] = {
        {"UTC0", utc(2024, 7, 1, 12), 0},
        {quellis::testing::CET_TZ, utc(2024, 1, 15, 12), 3600},
        {quellis::testing::CET_TZ, utc(2024, 7, 1, 12), 7200},
        {quellis::testing::CET_TZ, utc(2024, 10, 27, 0, 59), 7200},
        {quellis::testing::CET_TZ, utc(2024, 10, 27, 1, 0), 3600},
    };
    for (const auto &c : cases) {
        // Replaces the fixture's zone for this pass and is undone at its end, after the clock
        // declared below it.
        ScopedTZ zone(c.tz);
        ScopedClock clock(std::make_shared<FakeClock>(c.now));
        EXPECT_EQ(Plenopt::get_utc_offset(), c.offset) << c.tz << " at " << c.now;
    }
}

TEST_F(PlenoptSlots, PvForecastIsNeededWithAtLeastOnePvSystem) {
    EXPECT_FALSE(plenopt._needs_pv_forecast());
    plenopt.set_photovoltaic_confs(Json::parse(R"([{"kwPeak": 9.8, "pvThingId": "{pv}"}])"));
    EXPECT_TRUE(plenopt._needs_pv_forecast());
    // A new list replaces the old one, so an empty array takes the need away again.
    plenopt.set_photovoltaic_confs(Json::array());
    EXPECT_FALSE(plenopt._needs_pv_forecast());
}

// The prefix HouseType is cut from the configured name. A floor area of 0 is replaced by 100 with
// warning 29, while a client without a heating configuration has an area of 1 and logs no warning.
TEST_F(PlenoptSlots, HeatingConfigurationGivesHouseTypeAndFloorArea) {
    const struct {
        const char *name;
        std::optional<HeatingConfiguration> conf;
        const char *house_type;
        Number area;
        bool warned;
    } cases[] = {
        {"none", std::nullopt, "Since1984", 1, false},
        {"defaults", HeatingConfiguration{}, "Since1984", 100.0, false},
        {"configured", HeatingConfiguration{.houseType = "HouseTypeSince1949", .floorHeatingArea = 140.0}, "Since1949",
         140.0, false},
        {"area 0", HeatingConfiguration{.floorHeatingArea = 0.0}, "Since1984", 100, true},
        // Written as it comes, without the choice check of HouseConf::set_type.
        {"every prefix goes", HeatingConfiguration{.houseType = "HouseTypeHouseTypeUnknown"}, "Unknown", 100.0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case, so that a value set by an earlier one, such as the area of
        // 140, cannot show through.
        StubEms stub;
        Plenopt fresh{"http://127.0.0.1:9/", std::nullopt, std::nullopt, 900, stub, false, "f.csv"};
        LogCapture logs;
        fresh.set_heating_conf(c.conf);
        EXPECT_EQ(fresh.heating_conf, c.conf);
        EXPECT_EQ(fresh.house.house_type, c.house_type);
        EXPECT_EQ(fresh.floor_heating_conf.area, c.area);
        EXPECT_EQ(logs.has_code(29), c.warned);
        EXPECT_TRUE(logs.contains(c.conf ? "Heating config:\n HeatingConfiguration(" : "Heating config:\n None"));
    }
}

TEST_F(PlenoptSlots, ChargingAndPvConfigurationsAreKept) {
    LogCapture logs;
    plenopt.set_charging_conf(ChargingConfiguration{.endTime = "07:00:00"});
    ASSERT_TRUE(plenopt.charging_conf);
    EXPECT_EQ(plenopt.charging_conf->endTime, "07:00:00");
    EXPECT_TRUE(logs.contains("Charging config:\n ChargingConfiguration("));
    const Json pv = Json::parse(R"([{"kwPeak": 4, "latitude": 48.1}, {"kwPeak": 6.5, "pvThingId": "{b}"}])");
    plenopt.set_photovoltaic_confs(pv);
    ASSERT_EQ(plenopt.photovoltaic_confs.size(), 2u);
    EXPECT_EQ(plenopt.photovoltaic_confs[1]["pvThingId"], "{b}");
    EXPECT_TRUE(logs.contains("Photovoltaic configs:\n [{'kwPeak': 4, 'latitude': 48.1}"));
    // An object in place of the array is refused before anything is stored, so the two systems
    // from above remain.
    EXPECT_THROW(plenopt.set_photovoltaic_confs(Json::object()), TypeError);
    EXPECT_EQ(plenopt.photovoltaic_confs.size(), 2u);
}

} // namespace plenopt_test
} // namespace
