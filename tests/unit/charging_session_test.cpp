// The charging session: its states and pause flag, the energies and battery level predicted from the charge
// point's meter, the level written to the car, the hub record and the report.
#include "quellis/charging.hpp"

#include "quellis/errors.hpp"
#include "support/charging_bench.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace {
namespace charging_session_test {

using namespace quellis;
using quellis::testing::ChargingBench;
using quellis::testing::log_lines;
using quellis::testing::LogCapture;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
const std::string LOG = "quellis.charging";

struct SessionBench : ChargingBench {
    using ChargingBench::ChargingBench;
    ChargingSession open(double req_energy_kwh = INF) {
        return ChargingSession(car, cp, "s-1", req_energy_kwh, "07:00:00");
    }
};

// A session whose stored state is `state`, reached through allowed assignments.
void bring_to(ChargingSession &session, ChargingState state) {
    if (state != ChargingState::INITIALIZED)
        session.set_state(state);
    ASSERT_EQ(session.state(), state);
}

} // namespace

TEST(ChargingSession, AssignmentsFollowTheTransitionTable) {
    const std::map<ChargingState, std::set<ChargingState>> allowed = {
        {ChargingState::INITIALIZED,
         {ChargingState::RUNNING, ChargingState::SUCCESS, ChargingState::INTERRUPTED, ChargingState::FAILED}},
        {ChargingState::RUNNING, {ChargingState::SUCCESS, ChargingState::INTERRUPTED, ChargingState::FAILED}},
        {ChargingState::SUCCESS, {}},
        {ChargingState::INTERRUPTED, {}},
        {ChargingState::FAILED, {}},
    };
    const ChargingState all[] = {ChargingState::INITIALIZED, ChargingState::RUNNING, ChargingState::SUCCESS,
                                 ChargingState::INTERRUPTED, ChargingState::FAILED,  ChargingState::INACTIVE};
    SessionBench bench;
    for (const auto &[from, targets] : allowed) {
        for (ChargingState to : all) {
            SCOPED_TRACE(std::string(name_of(from)) + " -> " + std::string(name_of(to)));
            auto session = bench.open();
            bring_to(session, from);
            LogCapture logs;
            session.set_state(to);
            const bool allowed_now = targets.count(to) > 0;
            EXPECT_EQ(session.state(), allowed_now ? to : from);
            std::vector<std::string> want;
            if (allowed_now)
                want = {fmt::format("Charging session s-1: {} -> {}", name_of(from), name_of(to))};
            else if (to != from)
                want = {fmt::format("#111 Illegal charging state transition {} -> {} (session s-1). Ignoring.",
                                    name_of(from), name_of(to))};
            EXPECT_EQ(log_lines(logs.records, LOG), want);
            EXPECT_EQ(session.is_finished(), is_terminal(session.state()));
            EXPECT_EQ(session.needs_reschedule(), session.state() == ChargingState::INTERRUPTED);
        }
    }
}

TEST(ChargingSession, PauseSetsAFlagBesideTheStoredState) {
    struct Case {
        const char *what;
        ChargingState from;
        bool pause_by_assignment;
        ChargingState stored_after; // as read after resume()
        bool paused;
        bool code_112;
    };
    const Case cases[] = {
        {"from INITIALIZED: running, not started", ChargingState::INITIALIZED, false, ChargingState::RUNNING, true,
         false},
        {"assigning PENDING is pausing", ChargingState::INITIALIZED, true, ChargingState::RUNNING, true, false},
        {"from RUNNING", ChargingState::RUNNING, false, ChargingState::RUNNING, true, false},
        {"a finished session cannot pause", ChargingState::SUCCESS, false, ChargingState::SUCCESS, false, true},
        {"nor by assignment", ChargingState::INTERRUPTED, true, ChargingState::INTERRUPTED, false, true},
    };
    SessionBench bench;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto session = bench.open();
        bring_to(session, c.from);
        LogCapture logs;
        if (c.pause_by_assignment)
            session.set_state(ChargingState::PENDING);
        else
            session.pause();
        EXPECT_EQ(session.is_paused(), c.paused);
        EXPECT_EQ(session.state(), c.paused ? ChargingState::PENDING : c.stored_after);
        EXPECT_FALSE(session.is_active_charging());
        EXPECT_FALSE(session.started);
        if (c.code_112) {
            ASSERT_EQ(logs.with_code(112).size(), 1u);
            EXPECT_EQ(
                logs.with_code(112)[0].message,
                fmt::format("Cannot pause a finished charging session (state={}, session s-1).", name_of(c.from)));
        } else {
            EXPECT_TRUE(logs.records.empty()) << "no transition line for a pause";
        }
        session.resume();
        EXPECT_EQ(session.state(), c.stored_after);
    }
}

TEST(ChargingSession, AssignmentsToAPausedRunningSessionClearTheFlag) {
    SessionBench bench;
    struct Case {
        ChargingState assigned;
        ChargingState after;
        bool code_111;
    };
    for (const Case &c : {Case{ChargingState::RUNNING, ChargingState::RUNNING, false},
                          Case{ChargingState::INITIALIZED, ChargingState::RUNNING, true},
                          Case{ChargingState::SUCCESS, ChargingState::SUCCESS, false}}) {
        SCOPED_TRACE(name_of(c.assigned));
        auto session = bench.open();
        session.pause();
        LogCapture logs;
        session.set_state(c.assigned);
        EXPECT_FALSE(session.is_paused());
        EXPECT_EQ(session.state(), c.after);
        EXPECT_EQ(logs.has_code(111), c.code_111);
        if (c.assigned == ChargingState::RUNNING) {
            EXPECT_TRUE(logs.records.empty()) << "resuming by assignment logs nothing";
        }
    }
}

TEST(ChargingSession, StartAndFinishKeepTheFirstStartAndRenewTheFinish) {
    SessionBench bench;
    auto session = bench.open();
    session.pause();
    bench.clock->advance(600); // waiting before charging is no charging time
    session.start();
    EXPECT_EQ(session.started, ChargingBench::T0 + 600);
    EXPECT_TRUE(session.is_active_charging());
    bench.clock->advance(4 * 3600);
    session.start();
    EXPECT_EQ(session.started, ChargingBench::T0 + 600);
    EXPECT_DOUBLE_EQ(session.duration(), 4 * 3600.0);

    bench.set("cp", "totalEnergyConsumed", 52.0); // 40 kWh in 4 h, 36 kWh into the 60 kWh battery: full
    LogCapture logs;
    session.finish();
    EXPECT_EQ(session.state(), ChargingState::SUCCESS);
    EXPECT_EQ(session.finished, ChargingBench::T0 + 600 + 4 * 3600);
    bench.clock->advance(30);
    EXPECT_DOUBLE_EQ(session.duration(), 4 * 3600.0) << "a finished session's duration stands still";
    session.finish(); // renews the finish time and the report, keeps the state, no code 111
    EXPECT_EQ(session.finished, ChargingBench::T0 + 630 + 4 * 3600);
    EXPECT_EQ(session.state(), ChargingState::SUCCESS);
    EXPECT_FALSE(logs.has_code(111));
    EXPECT_EQ(logs.with_code(1).size(), 0u);

    // Started again after its end: refused like any other assignment to a finished session.
    logs.clear();
    session.start();
    EXPECT_TRUE(logs.has_code(111));
    EXPECT_EQ(session.state(), ChargingState::SUCCESS);
}

TEST(ChargingSession, TargetsByRequestAndTheirOutcome) {
    struct Case {
        const char *what;
        double req_energy_kwh;
        double target_energy;
        long long target_level;
        double meter_at_finish; // kWh; starts at 12
        ChargingState outcome;
    };
    // 60 kWh at 40 %: 24 kWh in the battery.
    const Case cases[] = {
        {"infinite: until the level reads 100", INF, INF, 100, 12 + 36 / 0.9, ChargingState::SUCCESS},
        {"infinite, not full", INF, INF, 100, 30, ChargingState::INTERRUPTED},
        {"10 kWh: 9 reach the battery, 55 %", 10, 33, 55, 22, ChargingState::SUCCESS},
        {"10 kWh, a little short", 10, 33, 55, 21, ChargingState::INTERRUPTED},
        {"beyond the free capacity: never reached", 60, 78, 130, 100, ChargingState::INTERRUPTED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SessionBench bench;
        auto session = bench.open(c.req_energy_kwh);
        EXPECT_DOUBLE_EQ(session.initial_battery_energy, 24.0);
        EXPECT_EQ(session.cp_initial_battery_energy, 12.0);
        EXPECT_DOUBLE_EQ(session.target_battery_energy, c.target_energy);
        EXPECT_EQ(session.target_battery_level, c.target_level);
        EXPECT_EQ(std::isinf(session.energy_left_to_charge()), std::isinf(c.req_energy_kwh));
        session.start();
        bench.clock->advance(12 * 3600); // time enough to let the meter's reading through at 11 kW
        bench.set("cp", "totalEnergyConsumed", c.meter_at_finish);
        LogCapture logs;
        session.finish();
        EXPECT_EQ(session.state(), c.outcome);
        const bool reached = c.outcome == ChargingState::SUCCESS;
        EXPECT_EQ(logs.contains("Planned charging target was reached"), reached);
        EXPECT_EQ(logs.has_code(1), !reached);
        EXPECT_TRUE(logs.contains("Charging session finished"));
    }
}

TEST(ChargingSession, EnergiesFromTheMeterWithTheCarsEfficiencyAndTheLevelRoundedHalfToEven) {
    struct Case {
        const char *what;
        long long capacity, level;
        std::optional<double> meter_start, meter_now; // none: the charge point has no meter
        double charged, battery, predicted;
        long long rounded;
        bool capped;
        bool written; // the estimate has left the car's reading behind (see below)
    };
    const Case cases[] = {
        {"10 kWh metered add 9 kWh", 60, 40, 12.0, 22.0, 9.0, 33.0, 33.0 / 60 * 100, 55, false, true},
        {"84.5 % rounds down to 84", 50, 80, 0.0, 2.5, 2.25, 42.25, 84.5, 84, false, true},
        {"85.5 % rounds up to 86", 100, 85, 0.0, 0.5555555555555556, 0.5, 85.5, 85.5, 86, false, false},
        {"100.4 % reads 100", 50, 80, 0.0, 11.333333333333334, 10.2, 50.2, 100.0, 100, true, true},
        {"without a meter the level stays", 60, 40, std::nullopt, std::nullopt, 0.0, 24.0, 40.0, 40, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SessionBench bench({"evcharger"}, c.meter_start.has_value());
        bench.set("car", "capacity", c.capacity);
        bench.set("car", "batteryLevel", Json{{"value", c.level}, {"minValue", 0}, {"maxValue", 100}});
        if (c.meter_start)
            bench.set("cp", "totalEnergyConsumed", *c.meter_start);
        auto session = bench.open();
        bench.clock->advance(3600); // time enough to let the meter's reading through at 11 kW
        if (c.meter_now)
            bench.set("cp", "totalEnergyConsumed", *c.meter_now);
        LogCapture logs;
        EXPECT_DOUBLE_EQ(session.energy_charged(), c.charged);
        EXPECT_DOUBLE_EQ(session.energy_battery(), c.battery);
        EXPECT_DOUBLE_EQ(session.battery_level(), c.predicted);
        EXPECT_EQ(logs.contains("Car consumed more energy than assumed. This might be due to a low charging "
                                "efficiency or a bug in the battery level prediction of Quellis. Setting battery "
                                "level to 100%."),
                  c.capped);
        EXPECT_EQ(session.sync_dict()["batteryLevel"], c.rounded);

        // The rounded level goes to the car when it differs from the car's own reading by more than the half percent
        // the reading stands for and a whole percent besides (a car that reports its own level would have moved its
        // reading by then), and only then: 85.5 % is not written over the car's 85 %.
        bench.clear_calls();
        session.update();
        using Written = std::vector<std::pair<std::string, Json>>;
        const Written want = c.written ? Written{{"batteryLevel", c.rounded}} : Written{};
        EXPECT_EQ(bench.written(), want);
    }
}

// The level the car shows is the car's: a session opened while the car was away begins from the level it reports as
// charging starts, and a level the car reports mid-session (one that changed since the session looked, to other than
// what it wrote) is taken, within the half percent a whole-percent reading stands for, and never written over. A level
// the car does not take (the write refused, the car still showing its old level) is no reading of its own.
TEST(ChargingSession, TheCarsLevelIsTakenAtTheStartAndNeverOverwrittenByAnEstimate) {
    using Written = std::vector<std::pair<std::string, Json>>;
    const auto level = [](long long v) { return Json{{"value", v}, {"minValue", 0}, {"maxValue", 100}}; };
    struct Step {
        std::optional<long long> car_shows; // the car's level before the update (none: as it was)
        double meter_kwh;                   // the meter's reading before it
        Written want;                       // written by the update
        double level_after;                 // the session's level after it
    };
    struct Case {
        const char *what;
        long long at_opening, at_start;
        std::vector<Step> steps;
    };
    // 60 kWh; 6.67 kWh metered are 6 kWh, 10 % of the car.
    const double TEN_PCT_KWH = 6.0 / 0.9;
    const Case cases[] = {
        {"a car that came home with less",
         35,
         10,
         {{std::nullopt, 0.0, {}, 10.0}, {std::nullopt, TEN_PCT_KWH, {{"batteryLevel", 20}}, 20.0}}},
        {"the car reports more than estimated",
         40,
         40,
         {{std::nullopt, TEN_PCT_KWH, {{"batteryLevel", 50}}, 50.0},
          {53, TEN_PCT_KWH, {}, 52.5 + 1e-6},
          // A car that reports its level is never written the estimate again: written, it would be taken from the
          // car as its reading until the car's next one.
          {std::nullopt, 2 * TEN_PCT_KWH, {}, 62.5 + 1e-6}}},
        {"the car takes the estimate",
         40,
         40,
         {{std::nullopt, TEN_PCT_KWH, {{"batteryLevel", 50}}, 50.0}, {50, TEN_PCT_KWH, {}, 50.0}}},
        {"the car does not take it",
         40,
         40,
         {{std::nullopt, TEN_PCT_KWH, {{"batteryLevel", 50}}, 50.0},
          {std::nullopt, TEN_PCT_KWH, {{"batteryLevel", 50}}, 50.0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SessionBench bench({"evcharger"}, true);
        bench.set("car", "capacity", 60);
        bench.set("car", "batteryLevel", level(c.at_opening));
        bench.set("cp", "totalEnergyConsumed", 0.0);
        auto session = bench.open();
        bench.set("car", "batteryLevel", level(c.at_start));
        session.begin_at_car_level(std::nullopt);
        session.start();
        EXPECT_DOUBLE_EQ(session.initial_battery_energy, static_cast<double>(c.at_start) * 0.6);
        for (const auto &step : c.steps) {
            bench.clock->advance(3600);
            if (step.car_shows)
                bench.set("car", "batteryLevel", level(*step.car_shows));
            bench.set("cp", "totalEnergyConsumed", step.meter_kwh);
            bench.clear_calls();
            session.update();
            EXPECT_EQ(bench.written(), step.want);
            EXPECT_NEAR(session.battery_level(), step.level_after, 1e-9);
        }
    }
}

// A request for a target level takes the target in force as charging starts, from the car's level then.
TEST(ChargingSession, TheStartTakesTheTargetInForce) {
    SessionBench bench;
    bench.set("car", "capacity", 60);
    bench.set("car", "batteryLevel", Json{{"value", 40}, {"minValue", 0}, {"maxValue", 100}});
    auto session = bench.open(26.666666666666668); // 80 % from 40 %
    EXPECT_EQ(session.target_battery_level, 80);
    bench.set("car", "batteryLevel", Json{{"value", 30}, {"minValue", 0}, {"maxValue", 100}});
    session.begin_at_car_level(50);
    EXPECT_EQ(session.target_battery_level, 50);
    EXPECT_DOUBLE_EQ(session.target_battery_energy, 30.0);
    EXPECT_DOUBLE_EQ(session.req_energy, 12.0 / 0.9);
    session.start();
    bench.set("car", "batteryLevel", Json{{"value", 20}, {"minValue", 0}, {"maxValue", 100}});
    session.begin_at_car_level(95);
    EXPECT_EQ(session.target_battery_level, 50) << "nothing once started";
}

// The meter reads 12 kWh when the session opens; the charge point draws 11.04 kW at most. Each row is a sequence of
// readings, each after some seconds, with the energy counted after each (metered kWh) and the warnings of the whole
// sequence: those of readings ignored, and those of a meter that went back or jumped and counts on from there.
TEST(ChargingSession, MeterReadingsAreCountedOnceWhateverTheMeterDoes) {
    constexpr double NAN_READING = std::numeric_limits<double>::quiet_NaN();
    struct Reading {
        double after_s;
        double kwh;
        double counted; // metered kWh counted after it
    };
    struct Case {
        const char *what;
        std::vector<Reading> readings;
        int ignored_warnings;
        int counted_on_warnings;
    };
    const Case cases[] = {
        {"counting up", {{3600, 22, 10}, {1800, 25, 13}}, 0, 0},
        {"a reset: what was counted is kept, and the count goes on once the meter does",
         {{3600, 22, 10}, {1, 0, 10}, {1, 0, 10}, {3600, 2, 12}},
         0,
         1},
        {"two resets", {{3600, 22, 10}, {1, 0, 10}, {600, 1, 11}, {600, 2, 12}, {1, 0.5, 12}, {600, 1, 12.5}}, 0, 2},
        {"a step back above the first reading counts on from it", {{3600, 22, 10}, {1, 20, 10}, {600, 21, 11}}, 0, 1},
        {"a glitch to 0 that comes back counts nothing twice",
         {{3600, 22, 10}, {1, 0, 10}, {1, 0, 10}, {1, 22.003, 10.003}},
         0,
         0},
        {"unusable readings are ignored, with one warning",
         {{3600, 22, 10}, {1, -1e308, 10}, {1, NAN_READING, 10}, {1, INF, 10}, {1, -1, 10}, {1, 22.01, 10.01}},
         1,
         0},
        {"a jump beyond what the charge point can draw is ignored, and a glitch again",
         {{3600, 22, 10}, {1, 1e12, 10}, {1, 22.002, 10.002}},
         1,
         0},
        {"a jump from which the meter counts on is a replaced meter",
         {{3600, 22, 10}, {1, 500, 10}, {600, 501, 11}, {600, 502, 12}},
         1,
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SessionBench bench;
        auto session = bench.open();
        LogCapture logs;
        for (const auto &r : c.readings) {
            SCOPED_TRACE(r.kwh);
            bench.clock->advance(r.after_s);
            bench.set("cp", "totalEnergyConsumed", r.kwh);
            EXPECT_NEAR(session.energy_charged(), r.counted * 0.9, 1e-9);
            EXPECT_NEAR(session.energy_charged(), r.counted * 0.9, 1e-9) << "read again: nothing more";
            EXPECT_GE(session.battery_level(), 40.0);
        }
        const auto warnings_starting = [&](const std::string &text) {
            return std::count_if(logs.records.begin(), logs.records.end(), [&](const LogRecord &r) {
                return r.level == Level::WARNING && r.message.find(text) == 0;
            });
        };
        EXPECT_EQ(warnings_starting("Ignoring the charge point's energy meter reading"), c.ignored_warnings);
        EXPECT_EQ(warnings_starting("The charge point's energy meter went from"), c.counted_on_warnings);
    }
}

TEST(ChargingSession, ACarWithoutAUsableCapacityOpensNoSession) {
    SessionBench bench;
    EXPECT_TRUE(ChargingSession::usable_car(bench.car.get()));
    bench.set("car", "capacity", 0);
    EXPECT_FALSE(ChargingSession::usable_car(bench.car.get()));
    EXPECT_THROW(bench.open(), ValueError);
    EXPECT_FALSE(ChargingSession::usable_car(nullptr));
    auto unrefreshed = std::make_shared<devices::Car>("car-2");
    EXPECT_FALSE(ChargingSession::usable_car(unrefreshed.get()));
}

TEST(ChargingSession, TheHubRecordKeepsItsMemberOrderAndTypes) {
    SessionBench bench;
    auto session = bench.open();
    struct Step {
        const char *what;
        std::function<void()> act;
        const char *record; // compared as text: member order, and 6 vs 6.0
    };
    const Step steps[] = {
        {"new", [] {},
         R"({"batteryLevel":40,"duration":0.0,"energyBattery":24.0,"energyCharged":0.0,"finishedAt":"00:00",)"
         R"("initialBatteryEnergy":24.0,"state":1,"startedAt":""})"},
        {"paused before the start: PENDING, not started", [&] { session.pause(); },
         R"({"batteryLevel":40,"duration":0.0,"energyBattery":24.0,"energyCharged":0.0,"finishedAt":"00:00",)"
         R"("initialBatteryEnergy":24.0,"state":6,"startedAt":""})"},
        {"started at 13:20, 3600.5 s charging, 10 kWh metered",
         [&] {
             bench.clock->advance(300);
             session.start();
             bench.clock->advance(3600.5);
             bench.set("cp", "totalEnergyConsumed", 22.0);
         },
         R"({"batteryLevel":55,"duration":3600.5,"energyBattery":33.0,"energyCharged":9.0,"finishedAt":"00:00",)"
         R"("initialBatteryEnergy":24.0,"state":2,"startedAt":"13:20"})"},
        {"finished at 14:32",
         [&] {
             bench.clock->set_now(ChargingBench::T0 + 77 * 60);
             session.finish();
         },
         R"({"batteryLevel":55,"duration":4320.0,"energyBattery":33.0,"energyCharged":9.0,"finishedAt":"14:32",)"
         R"("initialBatteryEnergy":24.0,"state":4,"startedAt":"13:20"})"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(session.sync_dict().dump(), Json::parse(step.record).dump());
    }

    SessionBench without_meter({"evcharger"}, false);
    auto unmetered = without_meter.open();
    EXPECT_TRUE(unmetered.sync_dict()["energyCharged"].is_number_integer());
    EXPECT_EQ(unmetered.sync_dict()["energyCharged"], 0);
}

TEST(ChargingSession, ReportsRunningAndFinished) {
    SessionBench bench;
    auto session = bench.open(10);
    LogCapture logs;
    session.report();
    session.start();
    bench.clock->advance(3725.5);
    bench.set("cp", "totalEnergyConsumed", 22.0);
    session.report();
    bench.clock->advance(86400);
    session.finish();
    const std::vector<std::string> want = {
        // not started
        "Charging report:",
        "UUID: s-1",
        "Charging state: INITIALIZED",
        "Charging since 0:00:00",
        "Started at not started",
        "Initial battery energy: 24.00 kWh",
        "Energy charged: 0.00 kWh",
        "Current battery energy: 24.00 kWh",
        "Target battery energy: 33.00 kWh",
        "Battery level: 40.00 %",
        "Target battery level: 55.00 %",
        "Energy left to be charged: 9.00 kWh",
        // running
        "Charging report:",
        "UUID: s-1",
        "Charging state: RUNNING",
        "Charging since 1:02:05.500000",
        "Started at 2026-01-15 13:15:00",
        "Initial battery energy: 24.00 kWh",
        "Energy charged: 9.00 kWh",
        "Current battery energy: 33.00 kWh",
        "Target battery energy: 33.00 kWh",
        "Battery level: 55.00 %",
        "Target battery level: 55.00 %",
        "Energy left to be charged: 0.00 kWh",
        // finished
        "Charging session finished",
        "Planned charging target was reached",
        "Charging session s-1: RUNNING -> SUCCESS",
        "Charging report:",
        "UUID: s-1",
        "Charging state: SUCCESS",
        "Started at 2026-01-15 13:15:00",
        "Charging time: 1 day, 1:02:05.500000",
        "Initial battery energy: 24.00 kWh",
        "Energy charged: 9.00 kWh",
        "Target battery energy: 33.00 kWh",
        "Reached battery energy: 33.00 kWh",
        "Target battery level: 55.00 %",
        "Reached battery level: 55.00 %",
        "To be charged energy remaining: 0.00 kWh",
    };
    std::vector<std::string> lines;
    for (const auto &r : logs.records)
        if (r.name == LOG && r.message.rfind("Charging session s-1: INITIALIZED", 0) != 0)
            lines.push_back(r.message);
    EXPECT_EQ(lines, want);
}

} // namespace charging_session_test
} // namespace
