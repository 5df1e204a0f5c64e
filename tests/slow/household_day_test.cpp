// An hour of a simulated household day with the whole daemon, in process: the real start-up with every controller,
// the fake clock and the simulated cloud services. The hour is the start of the grid operator's consumption limit
// (4.2 kW from 18:00) while the car has just come home and the heat pump heats the water, with the battery nearly
// empty. Only hard rules are checked here; the day's figures (bench/household_day) are not pass or fail.
#include "sim/household_day.hpp"
#include "support/scoped_tz.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace {
namespace household_day_test {

using quellis::sim::DayFigures;
using quellis::sim::DayRunOptions;
using quellis::sim::run_household_day;

namespace {

// A slice of a day scenario, from a local hour on, in the given work folder.
DayRunOptions day_slice(const std::string &scenario, double from_h, double hours, const std::string &work_dir,
                        double max_wall_s) {
    DayRunOptions options;
    options.scenario = scenario;
    options.from_h = from_h;
    options.hours = hours;
    options.work_dir = work_dir;
    options.max_wall_s = max_wall_s;
    return options;
}

DayRunOptions grid_limit_hour(const std::string &work_dir, bool with_daemon) {
    DayRunOptions options = day_slice("day_grid_limits", 17.75, 1, work_dir, 600);
    options.with_daemon = with_daemon;
    // The battery as the evening has left it, nearly empty: the limit has to come out of the car and the heat pump.
    options.scenario_patch = quellis::Json::parse(R"({"things": {"battery": {"states": {"batteryLevel": 12}}}})");
    return options;
}

// A slice of a day scenario with a patch (JSON text), run in a work folder of its own.
DayFigures run_patched_slice(const std::string &scenario, double from_h, double hours, const char *patch) {
    quellis::testing::ScopedTZ tz;
    quellis::testing::TempDir work("household-day");
    DayRunOptions options = day_slice(scenario, from_h, hours, work.str(), 900);
    options.scenario_patch = quellis::Json::parse(patch);
    return run_household_day(options);
}

// How often the daemon logged a warning or error holding `text`.
long times_said(const DayFigures &day, const std::string &text) {
    long n = 0;
    for (const auto &[message, count] : day.messages)
        if (message.find(text) != std::string::npos)
            n += count;
    return n;
}

std::string messages_of(const DayFigures &day) {
    std::string text;
    for (const auto &[message, count] : day.messages)
        text += "\n  " + std::to_string(count) + " x " + message;
    return text;
}

} // namespace

TEST(HouseholdDay, AnHourOfGridLimitsKeepsEveryHardRule) {
    quellis::testing::ScopedTZ tz;
    quellis::testing::TempDir work("household-day");
    const DayFigures day = run_household_day(grid_limit_hour(work.str(), true));

    EXPECT_EQ(day.failure, "");
    EXPECT_EQ(day.passes, 1);
    EXPECT_GE(day.cycles, 7190) << "one cycle every 0.5 s";
    ASSERT_GE(day.lpc.active_s, 2700.0) << "the slice holds the consumption limit from 18:00 on";
    EXPECT_EQ(day.lpc.above_s, 0.0) << "the controllable devices drew up to " << day.lpc.worst_w
                                    << " W beyond the limit after settling";
    EXPECT_EQ(day.lpc_pulses, 0) << "a device raised and lowered again by the limit within seconds";
    EXPECT_EQ(day.lpp.above_s, 0.0);
    for (const auto &relay : day.relays)
        EXPECT_EQ(relay.early_switch_offs, 0)
            << relay.key << " was switched off within its minimum on-time of " << relay.min_on_time_s << " s";
    EXPECT_EQ(day.car.currents_outside_limits, 0) << "highest current drawn " << day.car.max_current_a << " A of "
                                                  << day.car.min_current_a << " to " << day.car.current_limit_a << " A";
    EXPECT_EQ(day.errors, 0) << messages_of(day);
    EXPECT_GT(day.car.energy_kwh, 2.0) << "the car charged within the limit";
    // What the hub received: the car's current follows the limit; the charge point keeps its phases.
    EXPECT_GT(day.current_changes, 0);
    EXPECT_EQ(day.phase_switchings, 0);
}

// The feed-in limit (LPP of 1 kW from 12:00 to 14:00, the inverter under the grid operator's control): the feed-in
// stays within it after settling, and the inverter's limit is written in whole watts, only when it moves by more than
// a small band upwards (at once downwards), not in every cycle.
TEST(HouseholdDay, TheFeedInLimitIsWrittenInWholeWattsAndOnlyWhenItMoves) {
    quellis::testing::ScopedTZ tz;
    quellis::testing::TempDir work("household-day");
    const DayFigures day = run_household_day(day_slice("day_grid_limits", 11.75, 2.5, work.str(), 900));

    EXPECT_EQ(day.failure, "");
    ASSERT_GE(day.lpp.active_s, 7190.0) << "the slice holds the feed-in limit from 12:00 to 14:00";
    EXPECT_EQ(day.lpp.above_s, 0.0) << "the feed-in went up to " << day.lpp.worst_w << " W beyond the limit";
    EXPECT_GT(day.pv_curtailed_kwh, 0.5) << "the limit was applied to the inverter";
    EXPECT_EQ(day.feed_in_limits_not_whole, 0);
    RecordProperty("feed_in_limit_writes", day.feed_in_limit_writes);
    std::printf("feed-in limit writes in the 2.5 h: %d\n", day.feed_in_limit_writes);
    // 14400 cycles of 0.5 s in the two hours of the limit: a write in a tenth of them at most.
    EXPECT_LT(day.feed_in_limit_writes, 1440);
    EXPECT_EQ(day.errors, 0) << messages_of(day);
}

// What the devices may draw is kept within a consumption limit, whoever switched them on: a car the household switches
// on by hand at 05:00 under a limit of 1 kW (below the car's minimum) is switched off at once, with one warning that
// names the limit; and an evening limit of 2 kW below the car's minimum, once the battery is empty, starts the car at
// no current at all rather than in pulses of a cycle.
TEST(HouseholdDay, ACarSwitchedOnByHandOrWaitingUnderALimitBelowItsMinimumStaysOff) {
    quellis::testing::ScopedTZ tz;
    quellis::testing::TempDir work("household-day");
    struct Case {
        const char *what;
        const char *scenario;
        double from_h, hours;
        const char *patch;
    };
    const Case cases[] = {
        // The car charged to its target in the night: the household switches it on for more.
        {"switched on by hand under 1 kW", "day_sunny_summer", 4.25, 1.5,
         R"({"things": {"car": {"levelPercent": 85}, "wallbox": {"pluggedIn": true, "on": false}},
             "events": {"hand on": {"at": "05:00", "thing": "wallbox", "states": {"power": true}},
             "LPC on": {"at": "04:30", "thing": "gridop", "states": {"isLpcActive": true, "lpcValue": 1000.0}}}})"},
        {"an evening under 2 kW", "day_cloudy", 17.75, 3.5,
         R"({"events": {"LPC on": {"at": "18:00", "thing": "gridop", "states": {"isLpcActive": true, "lpcValue": 2000.0}},
             "LPC off": {"at": "21:00", "thing": "gridop", "states": {"isLpcActive": false}}}})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DayRunOptions options = day_slice(c.scenario, c.from_h, c.hours, work.str(), 900);
        options.scenario_patch = quellis::Json::parse(c.patch);
        const DayFigures day = run_household_day(options);
        EXPECT_EQ(day.failure, "");
        ASSERT_GT(day.lpc.active_s, 3000.0) << messages_of(day);
        std::printf("[ %s ] above the limit beyond settling %.0f s, %d stretches, peak %.0f W, %ld warnings\n", c.what,
                    day.lpc.above_s, day.lpc.stretches, day.lpc.peak_w, day.warnings);
        EXPECT_EQ(day.lpc.above_s, 0.0);
        // The household's own switch-on is the one moment the count cannot foresee.
        EXPECT_LE(day.lpc.stretches, 1) << "peak " << day.lpc.peak_w << " W" << messages_of(day);
        EXPECT_LT(day.warnings, 20) << messages_of(day);
        EXPECT_LE(times_said(day, "allows the charge point 0 A"), 1) << messages_of(day);
    }
}

// A device that does not take a write for a while (a wallbox that restarts, a hub that loses it) gets it once it takes
// it again: after its first burst of writes, control says so once and goes on writing what it still wants at a slow
// pace, so the car charges again within minutes of the refusals' end; the session stays RUNNING while it is pursued.
TEST(HouseholdDay, AWriteRefusedForAWhileIsMadeOnceTheDeviceTakesItAgain) {
    quellis::testing::ScopedTZ tz;
    quellis::testing::TempDir work("household-day");
    struct Case {
        const char *what;
        const char *scenario;
        double from_h, hours;
        const char *fault; // the event that arms the refusal
        std::function<void(const DayFigures &)> check;
    };
    const Case cases[] = {
        {"the charge point off by itself at 20:00, its power-on refused until 20:06", "day_sunny_cp_off", 19.95, 0.2,
         R"({"at": "20:00", "fault": {"method": "execute_action", "thing": "wallbox", "state": "power", "value": true,
                                       "times": -1, "seconds": 360}})",
         [&](const DayFigures &day) {
             EXPECT_TRUE(day.car.charging_at_end) << "switched on again at 20:10";
             EXPECT_EQ(day.car.session_state, 2) << "the same session, RUNNING";
             EXPECT_EQ(times_said(day, "has not shown power = true"), 1) << messages_of(day);
             EXPECT_EQ(times_said(day, "will not be met"), 0) << messages_of(day);
         }},
        {"the charge point's current refused 17:45-18:45 while the limit holds from 18:00", "day_grid_limits", 17.9,
         1.0,
         R"({"at": "17:45", "fault": {"method": "execute_action", "thing": "wallbox", "state": "maxChargingCurrent",
                                       "times": -1, "seconds": 3600}})",
         [&](const DayFigures &day) {
             EXPECT_TRUE(day.car.charging_at_end) << "charging in the limit's room at 18:54" << messages_of(day);
             EXPECT_EQ(day.lpc.above_s, 0.0);
             EXPECT_EQ(day.car.currents_outside_limits, 0);
         }},
        // Before: 5.0 s above the limit, the refusal trusted for 5 s.
        {"the heat pump's level refused from 17:45 as the limit comes at 18:00", "day_grid_limits", 17.9, 0.5,
         R"({"at": "17:45", "fault": {"method": "execute_action", "thing": "heatpump", "state": "sgReadyMode",
                                       "times": -1, "seconds": 3600}})",
         [&](const DayFigures &day) {
             EXPECT_LE(day.lpc.raw_s, 0.5) << "the car gives way in the cycle after the refusal";
             EXPECT_EQ(day.lpc_pulses, 0);
         }},
        {"the late car's 16 A refused from 19:00 to 20:00", "day_sunny_late_car", 18.95, 1.15,
         R"({"at": "19:00", "fault": {"method": "execute_action", "thing": "wallbox", "state": "maxChargingCurrent",
                                       "value": 16, "times": -1, "seconds": 3600}})",
         [&](const DayFigures &day) {
             EXPECT_NEAR(day.car.max_current_a, 16.0, 1e-6) << "16 A by 20:04" << messages_of(day);
             EXPECT_TRUE(day.car.charging_at_end);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DayRunOptions options = day_slice(c.scenario, c.from_h, c.hours, work.str(), 900);
        options.scenario_patch = quellis::Json{{"events", {{"refused", quellis::Json::parse(c.fault)}}}};
        const DayFigures day = run_household_day(options);
        EXPECT_EQ(day.failure, "");
        EXPECT_EQ(day.errors, 0) << messages_of(day);
        std::printf("[ %s ] car %.1f kWh, highest current %.1f A, charging at the end: %s, last record %d, %ld "
                    "warnings\n",
                    c.what, day.car.energy_kwh, day.car.max_current_a, day.car.charging_at_end ? "yes" : "no",
                    day.car.session_state.value_or(0), day.warnings);
        c.check(day);
    }
}

// The measurement itself: the same hour without the daemon breaks the limit, and it shows.
TEST(HouseholdDay, WithoutControlTheSameHourBreaksTheConsumptionLimit) {
    quellis::testing::ScopedTZ tz;
    quellis::testing::TempDir work("household-day");
    const DayFigures day = run_household_day(grid_limit_hour(work.str(), false));

    EXPECT_EQ(day.failure, "");
    EXPECT_NEAR(day.lpc.active_s, 2700.0, 1.0);
    // The car charges at 11 kW from the start, the heat pump draws 2 kW: far above 4.2 kW, after the settling time.
    EXPECT_NEAR(day.lpc.above_s, 2700.0 - quellis::sim::LIMIT_SETTLING_S, 1.0);
    EXPECT_GT(day.lpc.worst_w, 3000.0);
    EXPECT_NEAR(day.car.max_current_a, 16.0, 1e-6);
    EXPECT_GT(day.car.energy_kwh, 10.0);
}

// The cloudy day with the heating rod first in the priority list and a minimum of 2 kW, from 09:00 until its tank is
// hot at 14:30: passing clouds move the surplus every minute or two. The rod is switched like the relay stage it is:
// no run and no pause shorter than five minutes, and no start on a gap between clouds.
TEST(HouseholdDay, AHeatingRodWithAMinimumFirstInTheListRunsAndPausesForMinutesUnderPassingClouds) {
    quellis::testing::ScopedTZ tz;
    quellis::testing::TempDir work("household-day");
    const DayFigures day = run_household_day(day_slice("day_cloudy_rod_first", 9, 5.5, work.str(), 600));

    EXPECT_EQ(day.failure, "");
    EXPECT_EQ(day.errors, 0) << messages_of(day);
    const auto &rod = day.rod;
    std::printf("[ rod first, 2 kW minimum, cloudy 09:00-14:30 ] %d runs, %d shorter than 5 min (shortest %.0f s), %d "
                "pauses shorter than 5 min (shortest %.0f s), external control switched %d times, %.2f kWh from the "
                "battery while it drew power; import %.2f kWh, export %.2f kWh\n",
                rod.runs, rod.short_runs, rod.shortest_run_s, rod.short_pauses, rod.shortest_pause_s,
                rod.control_switchings, rod.battery_kwh, day.import_kwh, day.export_kwh);
    EXPECT_GE(rod.runs, 1) << "the rod takes the surplus when it stands";
    EXPECT_EQ(rod.short_runs, 0) << "shortest run " << rod.shortest_run_s << " s";
    EXPECT_EQ(rod.short_pauses, 0) << "shortest pause " << rod.shortest_pause_s << " s";
    EXPECT_LE(rod.control_switchings, 2 * rod.runs);
}

// The grid operator's box reports one limit's value as 99,999 W (a gateway may give its maximum as "no limit") while
// that limit is off, and the other limit comes into force later: the value that cannot be read holds only itself, so
// the other limit is kept as on a day without the glitch, and a value of a limit that is off is not judged at all.
struct OtherLimitsGlitch {
    const char *what;
    double from_h, hours;
    const char *patch;
    bool lpc; // the limit in force is the consumption limit (else the feed-in limit)
};
class HouseholdDayOtherLimitsGlitch : public ::testing::TestWithParam<OtherLimitsGlitch> {};

TEST_P(HouseholdDayOtherLimitsGlitch, HidesNothingAndIsNotSaid) {
    const auto &c = GetParam();
    quellis::testing::ScopedTZ tz;
    quellis::testing::TempDir work("household-day");
    DayRunOptions options = day_slice("day_grid_limits", c.from_h, c.hours, work.str(), 900);
    options.scenario_patch = quellis::Json::parse(c.patch);
    const DayFigures day = run_household_day(options);

    EXPECT_EQ(day.failure, "");
    const auto &limit = c.lpc ? day.lpc : day.lpp;
    std::printf("[ %s ] %.0f of %.0f s above the limit beyond settling, peak %.0f W, %ld warnings\n", c.what,
                limit.above_s, limit.active_s, limit.peak_w, day.warnings);
    ASSERT_GT(limit.active_s, 1500.0);
    EXPECT_EQ(limit.above_s, 0.0) << "up to " << limit.worst_w << " W above" << messages_of(day);
    long said = 0;
    for (const auto &[message, count] : day.messages)
        if (message.find("cannot be read") != std::string::npos)
            said += count;
    EXPECT_EQ(said, 0) << messages_of(day);
}

INSTANTIATE_TEST_SUITE_P(
    GridLimitsDay, HouseholdDayOtherLimitsGlitch,
    ::testing::Values(
        OtherLimitsGlitch{"lppValue 99,999 W while no feed-in limit is in force, the LPC at 18:00", 17.5, 1.0,
                          R"({"events": {"lpp glitch": {"at": "17:40", "thing": "gridop",
                                                         "states": {"lppValue": 99999.0}}}})",
                          true},
        OtherLimitsGlitch{"lpcValue 99,999 W while no consumption limit is in force, the LPP at 12:00 with the battery "
                          "full",
                          11.5, 1.0,
                          R"({"things": {"battery": {"states": {"batteryLevel": 95}}},
                              "events": {"lpc glitch": {"at": "11:40", "thing": "gridop",
                                                         "states": {"lpcValue": 99999.0}}}})",
                          false}),
    [](const ::testing::TestParamInfo<OtherLimitsGlitch> &info) { return info.param.lpc ? "LppValue" : "LpcValue"; });

// An SG-Ready heat pump that draws more than its configured mean at "Low" (1.8 kW in winter, 2 kW heating the water on
// the grid-limit day, the mean 500 W): counted at what it draws, it gives way before any device above it, to "Off" when
// "Low" is more than the limit leaves. The winter evening has a limit of 1.5 kW, twice; on the grid-limit day the car
// above it charges through the whole limit, never stopped while the heat pump below it draws.
struct HeatPumpAboveItsMean {
    const char *what;
    const char *scenario;
    double from_h, hours;
    const char *patch;
    bool car_charges; // a car charges above the heat pump through the limit
};
class HouseholdDayHeatPumpAboveItsMean : public ::testing::TestWithParam<HeatPumpAboveItsMean> {};

TEST_P(HouseholdDayHeatPumpAboveItsMean, GivesWayBeforeTheDevicesAboveIt) {
    const auto &c = GetParam();
    const DayFigures day = run_patched_slice(c.scenario, c.from_h, c.hours, c.patch);

    EXPECT_EQ(day.failure, "");
    std::printf("[ %s ] %.0f of %.0f s above the limit beyond settling, peak %.0f W; the car %.1f kWh; %ld warnings\n",
                c.what, day.lpc.above_s, day.lpc.active_s, day.lpc.peak_w, day.car.energy_kwh, day.warnings);
    ASSERT_GT(day.lpc.active_s, 1500.0);
    EXPECT_EQ(day.lpc.above_s, 0.0) << "up to " << day.lpc.worst_w << " W above" << messages_of(day);
    if (!c.car_charges)
        return;
    long stopped = 0;
    for (const auto &[message, count] : day.messages)
        if (message.find("less than the charge point's minimum") != std::string::npos)
            stopped += count;
    EXPECT_EQ(stopped, 0) << messages_of(day);
}

INSTANTIATE_TEST_SUITE_P(
    Evenings, HouseholdDayHeatPumpAboveItsMean,
    ::testing::Values(HeatPumpAboveItsMean{"winter, 1.8 kW at Low under 1.5 kW", "day_winter", 16.75, 0.75,
                                           R"({"things": {"battery": {"states": {"batteryLevel": 5}}},
                                 "events": {
                                   "LPC on": {"at": "17:00", "thing": "gridop",
                                              "states": {"isLpcActive": true, "lpcValue": 1500.0}},
                                   "LPC off": {"at": "17:10", "thing": "gridop", "states": {"isLpcActive": false}},
                                   "LPC on again": {"at": "17:12", "thing": "gridop",
                                                    "states": {"isLpcActive": true, "lpcValue": 1500.0}},
                                   "LPC off again": {"at": "17:30", "thing": "gridop",
                                                     "states": {"isLpcActive": false}}}})",
                                           false},
                      HeatPumpAboveItsMean{"grid-limit day, 2 kW at Low below the charging car", "day_grid_limits",
                                           17.5, 3.0, R"({"things": {"battery": {"states": {"batteryLevel": 100}}}})",
                                           true}),
    [](const ::testing::TestParamInfo<HeatPumpAboveItsMean> &info) {
        return std::string(info.param.scenario) == "day_winter" ? "Winter" : "GridLimits";
    });

// A car that cannot start under the limit (its 4,140 W minimum on three phases against 1,500 W from 21:45, then
// 3,500 W from 22:15; no sun, the battery empty) holds no room: the heat pump below it, heating the water at 2 kW,
// runs once the limit leaves room for it, and nothing is above the limit.
TEST(HouseholdDayCarThatCannotStart, LeavesItsRoomToTheDevicesBelowIt) {
    quellis::testing::ScopedTZ tz;
    quellis::testing::TempDir work("household-day");
    DayRunOptions options = day_slice("day_grid_limits", 21.5, 1.5, work.str(), 900);
    options.scenario_patch = quellis::Json::parse(R"({"things": {"battery": {"states": {"batteryLevel": 5}}},
        "events": {"car comes home": {"states": {"batteryLevel": 10}},
        "LPC on": {"at": "21:45", "thing": "gridop", "states": {"isLpcActive": true, "lpcValue": 1500.0}},
        "LPC raised": {"at": "22:15", "thing": "gridop", "states": {"lpcValue": 3500.0}},
        "LPC off": {"at": "23:30"}, "heat pump done": {"at": "23:30"}}})");
    const DayFigures day = run_household_day(options);

    EXPECT_EQ(day.failure, "");
    std::printf("[ car that cannot start ] %.0f of %.0f s above the limit beyond settling; the heat pump %.2f kWh, the "
                "car %.2f kWh, the charge point switched %d times\n",
                day.lpc.above_s, day.lpc.active_s, day.heat_pump_kwh, day.car.energy_kwh, day.cp_switchings);
    ASSERT_GT(day.lpc.active_s, 4000.0);
    EXPECT_EQ(day.lpc.above_s, 0.0) << "up to " << day.lpc.worst_w << " W above" << messages_of(day);
    // 2 kW from 21:30 to 21:45 and again from 22:15.
    EXPECT_GT(day.heat_pump_kwh, 1.2) << messages_of(day);
    // Switched off as the limit comes, never started under it.
    EXPECT_LE(day.cp_switchings, 1);
}

// A car charging on one phase of a three-phase charge point (the PV-optimised plan's phase) under a consumption limit
// of 2 kW from its plug-in at 17:00 until 21:00: its minimum, its start and its current are reckoned on that phase, so
// it charges through the limit at what the limit allows, without being switched off and on.
TEST(HouseholdDayOnePhaseCar, ChargesThroughTheLimitOnItsPhase) {
    quellis::testing::ScopedTZ tz;
    quellis::testing::TempDir work("household-day");
    DayRunOptions options = day_slice("day_sunny_summer", 16.75, 4.5, work.str(), 900);
    options.scenario_patch = quellis::Json::parse(R"({"events": {
        "car comes home": {"at": "17:00", "states": {"batteryLevel": 20}},
        "car plugged in": {"at": "17:00"},
        "LPC on": {"at": "17:00", "thing": "gridop", "states": {"isLpcActive": true, "lpcValue": 2000.0}},
        "LPC off": {"at": "21:00", "thing": "gridop", "states": {"isLpcActive": false}}}})");
    const DayFigures day = run_household_day(options);

    EXPECT_EQ(day.failure, "");
    std::printf("[ one-phase car under 2 kW ] %.0f of %.0f s above the limit beyond settling; the car %.1f kWh, the "
                "charge point switched %d times, %d current changes, %ld warnings\n",
                day.lpc.above_s, day.lpc.active_s, day.car.energy_kwh, day.cp_switchings, day.current_changes,
                day.warnings);
    ASSERT_GT(day.lpc.active_s, 14000.0);
    EXPECT_EQ(day.lpc.above_s, 0.0) << "up to " << day.lpc.worst_w << " W above" << messages_of(day);
    EXPECT_GT(day.car.energy_kwh, 10.0) << messages_of(day);
    // On at the plug-in (and off after the limit, perhaps), never in pulses.
    EXPECT_LE(day.cp_switchings, 4);
    EXPECT_LT(day.warnings, 20) << messages_of(day);
}

// The consumption limit pulses no device: room is taken from a device below only for a car that will start in it, on
// the set-point that holds once it is taken (production a battery takes up counts; lowering a device does not take
// it away), and a level a heat pump drew more at than the limit leaves it is not tried again while the limit keeps it
// below it. Each evening had pulses (a heat pump raised and set Off again within a second, a car started for room
// that went as it was taken) and half-second stretches above the limit.
struct LimitWithoutPulses {
    const char *name;
    double car_kwh_at_least; // what the car takes of the room the limit leaves
    const char *what;
    // The day scenario, the local hour the slice starts at, its length and the patch.
    const char *scenario;
    double from_h, hours;
    const char *patch;
};
class HouseholdDayLimitWithoutPulses : public ::testing::TestWithParam<LimitWithoutPulses> {};

TEST_P(HouseholdDayLimitWithoutPulses, NoDeviceIsRaisedAndLoweredAgainAndNothingIsAboveTheLimit) {
    const LimitWithoutPulses &c = GetParam();
    const DayFigures day = run_patched_slice(c.scenario, c.from_h, c.hours, c.patch);
    std::printf("[ %s ] %d pulses, %.1f s above the limit (%.0f beyond settling), SG-Ready changes %d, the car %.1f "
                "kWh, the heat pump %.2f kWh, %ld warnings\n",
                c.what, day.lpc_pulses, day.lpc.raw_s, day.lpc.above_s, day.sg_ready_changes, day.car.energy_kwh,
                day.heat_pump_kwh, day.warnings);
    EXPECT_EQ(day.failure, "");
    ASSERT_GT(day.lpc.active_s, 2700.0);
    EXPECT_EQ(day.lpc_pulses, 0) << messages_of(day);
    EXPECT_EQ(day.lpc.raw_s, 0.0) << "up to " << day.lpc.peak_w << " W above";
    EXPECT_GE(day.car.energy_kwh, c.car_kwh_at_least) << messages_of(day);
}

const LimitWithoutPulses EVENINGS_WITHOUT_PULSES[] = {
    // 10 pulses, 0.5 s above, the car 14.5 kWh before.
    {"GridLimitsLow", 17.0, "grid-limit evening, 1.5 kW then 3.5 kW", "day_grid_limits", 17.5, 3.0,
     R"({"events": {"LPC on": {"at": "18:00", "thing": "gridop", "states": {"isLpcActive": true, "lpcValue": 1500.0}},
                    "LPC raised": {"at": "18:30", "thing": "gridop",
                                   "states": {"isLpcActive": true, "lpcValue": 3500.0}}}})"},
    // 3 pulses, 1.5 s above before (4 in the whole evening).
    {"GridLimits", 12.0, "grid-limit evening, 4.2 kW", "day_grid_limits", 17.75, 1.5, "{}"},
    // 1 pulse, 0.5 s above before: the draw at Low kept 15 minutes, then tried again.
    {"Winter", 0.5, "winter evening, 1.5 kW", "day_winter", 16.75, 1.25,
     R"({"things": {"battery": {"states": {"batteryLevel": 5}}},
         "events": {"LPC on": {"at": "17:00", "thing": "gridop", "states": {"isLpcActive": true, "lpcValue": 1500.0}},
                    "LPC off": {"at": "18:30", "thing": "gridop", "states": {"isLpcActive": false}}}})"},
};

INSTANTIATE_TEST_SUITE_P(Evenings, HouseholdDayLimitWithoutPulses, ::testing::ValuesIn(EVENINGS_WITHOUT_PULSES),
                         [](const ::testing::TestParamInfo<LimitWithoutPulses> &info) { return info.param.name; });

// A car with a deadline gets the room the limit leaves: home at 13:00 with 45 % for 80 % by 16:00 (three phases) under
// an LPC of 3.5 kW until 16:00, while the PV charges the home battery from 10 %. The production the battery takes up
// is there for the car: it charges through the limit and reaches its target in time (before: "no, 56 % at 16:00",
// 8.4 kWh, 10 pulses; the same from 09:00 with 20 %: "late, 80 % at 16:09").
TEST(HouseholdDayCarWithADeadline, GetsTheRoomTheLimitLeaves) {
    const DayFigures day = run_patched_slice("day_sunny_summer", 12.75, 3.5, R"({
        "things": {"battery": {"states": {"batteryLevel": 10}},
                   "wallbox": {"config": {"endTime": "16:00:00", "targetPercentage": 80, "desiredPhaseCount": 3}}},
        "events": {"car comes home": {"at": "13:00", "states": {"batteryLevel": 45}}, "car plugged in": {"at": "13:00"},
                   "LPC on": {"at": "13:00", "thing": "gridop", "states": {"isLpcActive": true, "lpcValue": 3500.0}},
                   "LPC off": {"at": "16:00", "thing": "gridop", "states": {"isLpcActive": false}}}})");

    EXPECT_EQ(day.failure, "");
    std::printf("[ car with a deadline under 3.5 kW ] %s; the car %.1f kWh; %.1f s above the limit, %d pulses\n",
                day.car.verdict.c_str(), day.car.energy_kwh, day.lpc.raw_s, day.lpc_pulses);
    EXPECT_EQ(day.car.verdict, "yes") << messages_of(day);
    EXPECT_EQ(day.lpc.above_s, 0.0);
    EXPECT_EQ(day.lpc_pulses, 0);
}

} // namespace household_day_test
} // namespace
