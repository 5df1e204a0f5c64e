// The health report against the simulated household: its 300-second cadence, the charging lines, the mean cycle
// duration, and the battery grid-discharge check from the hub's power logs, including what the hub gets wrong.
#include "quellis/devices/charge_point.hpp"
#include "sim/sim_hub.hpp"
#include "support/ems_sim.hpp"
#include "support/ems_test_access.hpp"
#include "support/log_capture.hpp"
#include "support/recording_controller.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {
namespace ems_health_test {

using namespace quellis;
using quellis::testing::EmsSim;
using quellis::testing::EmsTestAccess;
using quellis::testing::LogCapture;
using quellis::testing::RecordingController;

namespace {

// A whole number of seconds, so the cast to an integer in entries() loses nothing and the
// request's start can be compared exactly with NIGHT - 150.
constexpr double NIGHT = 1768447800.0; // 2026-01-15 04:30 CET: no PV
// Leaves out HemsUseCaseCharging. With it, a report that finds no charge point or no controller
// for it stops before the mean duration line, which the cadence and duration tests look for.
const std::vector<std::string> NO_CHARGING = {"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseHeating"};

// Answers the power-log request with a canned answer when one is set, and notes each request.
class PowerLogHub : public sim::SimHub {
public:
    using SimHub::SimHub;
    // Notes the request before anything is answered, so it counts even when the base class then
    // throws. A canned answer goes out exactly as it was set: strip_time_stamps touches only the
    // household's own logs.
    Json get_thing_power_logs(const std::vector<std::string> &thing_ids, double from_, std::optional<double> to,
                              const std::string &sample_rate) override {
        requests.push_back({thing_ids, from_, to, sample_rate});
        if (answer)
            return *answer;
        // Reached only without a canned answer, so a test that injects a fault for this method
        // must leave `answer` empty.
        Json logs = SimHub::get_thing_power_logs(thing_ids, from_, to, sample_rate);
        if (strip_time_stamps)
            for (auto &entry : logs["thingPowerLogEntries"])
                entry.erase("timestamp");
        return logs;
    }
    struct Request {
        std::vector<std::string> ids;
        double from;
        std::optional<double> to;
        std::string sample_rate;
    };
    // Never cleared. Each case builds its own HealthSim, so the size is the number of requests
    // since that household was set up.
    std::vector<Request> requests;
    // Empty means the simulated household's own logs are used. An answer that is set stays in
    // force for every later request.
    std::optional<Json> answer;
    // Answers with only "thingId" and "currentPower" per entry, as not every hub sends a time stamp.
    bool strip_time_stamps = false;
};

struct HealthSim {
    // The factory passed to `sim` makes a PowerLogHub, which is what makes the static_cast for
    // `hub` valid. With another hub type here the cast would be undefined behaviour.
    explicit HealthSim(const EmsSim::ScenarioPatch &patch = {})
        : sim(NIGHT, "full_household", patch, [](const Json &doc) { return std::make_unique<PowerLogHub>(doc); }),
          hub(static_cast<PowerLogHub &>(*sim.hub)) {
        sim.set_use_cases(NO_CHARGING);
        sim.prepare_cycles();
    }
    // The mean duration line stands for the whole report: it is missing when the report is not yet
    // due and also when the charging checks end it early.
    bool reported(const LogCapture &logs) const { return logs.contains("Mean Loop Duration: "); }

    // Must stay declared before `hub`: members are initialised in this order, and `hub` is bound
    // to the object that `sim` owns.
    EmsSim sim;
    PowerLogHub &hub;
};

TEST(EmsHealth, ReportsOnTheFirstCycleAndThenEvery300Seconds) {
    HealthSim h;
    auto &ems = *h.sim.ems;
    struct Step {
        double advance_s;
        bool report;
    };
    // The times since the start are 0, 0.5, 300, 300.5, 600.5 and 601 s. A report is due only when
    // more than 300 s have passed since the last one: not at 300, but at 300.5, and, counted from
    // there, not at 600.5 but at 601.
    const Step steps[] = {{0, true}, {0.5, false}, {299.5, false}, {0.5, true}, {300, false}, {0.5, true}};
    for (const auto &step : steps) {
        h.sim.advance(step.advance_s);
        // A new capture for each step, so that a line reported in an earlier step cannot count for
        // this one.
        LogCapture logs;
        ems._health_report();
        EXPECT_EQ(h.reported(logs), step.report) << h.sim.clock->now() - NIGHT;
    }
}

TEST(EmsHealth, MeanLoopDurationWithTwoDecimalsAndAWarningAboveOneSecond) {
    struct Case {
        std::vector<double> durations;
        const char *line;
        bool high;
    };
    // The warning compares the unrounded mean with one second, strictly: 0.5 and 1.5 average to
    // exactly 1 and give none, while 1.004 warns although it is printed as 1.00. Without any
    // measured cycle the mean is 0.00, not a division by zero.
    const Case cases[] = {
        {{}, "Mean Loop Duration: 0.00 seconds", false},         {{0.5123}, "Mean Loop Duration: 0.51 seconds", false},
        {{0.5, 1.5}, "Mean Loop Duration: 1.00 seconds", false}, {{1.004}, "Mean Loop Duration: 1.00 seconds", true},
        {{2.5, 0.5}, "Mean Loop Duration: 1.50 seconds", true},
    };
    for (const auto &c : cases) {
        // A new household for each case gives an empty duration monitor and a report that is due
        // at once. A shared one would mix the durations and hold back the second report for 300 s.
        HealthSim h;
        for (double d : c.durations)
            EmsTestAccess::loop_duration_monitor(*h.sim.ems).add(d);
        LogCapture logs;
        h.sim.ems->_health_report();
        EXPECT_TRUE(logs.contains(c.line)) << c.line;
        // The battery discharge message has code 17 too, so a case without a warning also relies
        // on the battery not feeding the grid here. This is an ASSERT because the first record is
        // read below.
        ASSERT_EQ(logs.has_code(17), c.high) << c.line;
        if (c.high) {
            // The first 20 characters are the "Mean Loop Duration: " prefix. What remains, for
            // example "1.50 seconds", must appear in the warning with the same rounding.
            EXPECT_EQ(logs.with_code(17)[0].message,
                      std::string("Loop duration is high: ") + std::string(c.line).substr(20));
        }
    }
}

TEST(EmsHealth, WithChargingTheReportNeedsAChargePointAndItsController) {
    struct Case {
        const char *what;
        bool cp;
        bool controller;
        // The one code expected of 16 and 85. An empty optional equals no integer, so in the last
        // case the loop below demands that both are absent.
        std::optional<int> code;
        bool rest;
    };
    const Case cases[] = {
        {"no charge point", false, false, 16, false},
        {"charge point without controller", true, false, 85, false},
        {"charge point with controller", true, true, std::nullopt, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HealthSim h;
        // Replaces the use cases the constructor set, which brings the charging part of the report
        // back in.
        h.sim.set_use_cases({"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseCharging"});
        if (c.cp) {
            auto cp = h.sim.add<devices::ChargePoint>("wallbox");
            if (c.controller)
                h.sim.ems->add_controller<RecordingController>(cp);
        }
        LogCapture logs;
        h.sim.ems->_health_report();
        for (int code : {16, 85})
            EXPECT_EQ(logs.has_code(code), c.code == code) << code;
        EXPECT_EQ(h.reported(logs), c.rest);
        // The power log request shows whether the battery check ran. It comes with the rest of the
        // report, so a missing charge point or controller holds it back as well.
        EXPECT_EQ(h.hub.requests.size(), c.rest ? 1u : 0u);
        // The skipped part waits for the next report, 300 s later.
        logs.clear();
        // One second is far below the 300 s interval. A report that was cut short has still used
        // up its turn and is not repeated in the next cycle.
        h.sim.advance(1);
        h.sim.ems->_health_report();
        EXPECT_TRUE(logs.records.empty() || !h.reported(logs));
    }
}

// Power log entries as the hub answers them; each thing's k-th entry is the minute k of the window.
Json entries(const std::vector<std::pair<std::string, Json>> &list) {
    Json out = Json::array();
    // A separate counter for each thing, starting at 0 on first use. In the list B, G, B, G both
    // first entries get NIGHT - 150 and both second ones NIGHT - 90, so battery and grid values
    // can be paired by their time stamps, however the list is interleaved.
    std::map<std::string, int> minutes;
    for (auto &[id, power] : list)
        out.push_back(Json{{"thingId", id},
                           {"timestamp", static_cast<long long>(NIGHT) - 150 + 60 * minutes[id]++},
                           {"currentPower", power}});
    return Json{{"thingPowerLogEntries", out}};
}

// The same entries with only the two members every hub sends, "thingId" and "currentPower".
Json without_time_stamps(Json answer) {
    for (auto &entry : answer["thingPowerLogEntries"])
        entry.erase("timestamp");
    return answer;
}

TEST(EmsHealth, BatteryGridDischargeCheckOnThePowerLogs) {
    // The scenario's ids are derived from its keys, so every household of the table has the same ones.
    const std::string B = sim::derive_uuid("thing/battery"), G = sim::derive_uuid("thing/grid");
    struct Case {
        const char *what;
        Json answer;
        std::optional<int> code;
        std::string text;
    };
    // The means in the texts are plain averages: (-400 - 350 - 500) / 3 = -416.67 W for the
    // battery and (-600 - 320 - 310) / 3 = -410 W for the grid. The limit of -300 W is strict, so
    // a battery at exactly -300 W raises nothing. The four-minute list averages -1890 / 4 = -472.5
    // W and -1780 / 4 = -445 W: it is reported by its means alone, but not when its time stamps
    // show that the two never coincide.
    const Case cases[] = {
        {"both below -300 W", entries({{B, -400}, {G, -600}, {B, -350}, {G, -320}, {B, -500}, {G, -310}}), 17,
         "Battery is discharging into the grid! Battery production in last 2 minutes: -416.6666666666667 W, NTP "
         "surplus: -410.0 W"},
        {"grid mean -250 W", entries({{B, -400}, {G, -200}, {B, -350}, {G, -300}, {B, -500}, {G, -250}}), std::nullopt,
         ""},
        {"battery at exactly -300 W", entries({{B, -300}, {G, -900}}), std::nullopt, ""},
        // Both means are well below -300 W, yet the battery covered the load while nothing was fed in, and the
        // household fed in while the battery rested.
        {"discharge and feed-in in different minutes",
         entries({{B, -1000}, {G, 0}, {B, 0}, {G, -1000}, {B, -900}, {G, 20}, {B, 10}, {G, -800}}), std::nullopt, ""},
        {"discharge and feed-in in the same minutes, the rest idle",
         entries({{B, -900}, {G, -700}, {B, 0}, {G, 100}, {B, -800}, {G, -600}}), 17,
         "Battery is discharging into the grid! Battery production in last 2 minutes: -566.6666666666666 W, NTP "
         "surplus: -400.0 W"},
        // Without time stamps nothing can be paired: the means decide.
        {"without time stamps, both means below -300 W",
         without_time_stamps(entries({{B, -400}, {G, -600}, {B, -350}, {G, -320}, {B, -500}, {G, -310}})), 17,
         "Battery is discharging into the grid! Battery production in last 2 minutes: -416.6666666666667 W, NTP "
         "surplus: -410.0 W"},
        {"without time stamps, grid mean -250 W",
         without_time_stamps(entries({{B, -400}, {G, -200}, {B, -350}, {G, -300}, {B, -500}, {G, -250}})), std::nullopt,
         ""},
        {"without time stamps, discharge and feed-in in different minutes",
         without_time_stamps(entries({{B, -1000}, {G, 0}, {B, 0}, {G, -1000}, {B, -900}, {G, 20}, {B, 10}, {G, -800}})),
         17,
         "Battery is discharging into the grid! Battery production in last 2 minutes: -472.5 W, NTP surplus: -445.0 W"},
        {"one entry without a time stamp: the means",
         [&] {
             Json answer = entries({{B, -1000}, {G, 0}, {B, 0}, {G, -1000}, {B, -900}, {G, 20}, {B, 10}, {G, -800}});
             // Index 3 is the grid's second entry, -1000 W. One missing time stamp is enough to
             // give up the pairing for the whole answer, so the same list that is quiet with all
             // its time stamps is now reported.
             answer["thingPowerLogEntries"][3].erase("timestamp");
             return answer;
         }(),
         17,
         "Battery is discharging into the grid! Battery production in last 2 minutes: -472.5 W, NTP surplus: -445.0 W"},
        // A time stamp beyond every whole number is no time: the means decide, as without one.
        {"time stamps of 1e300 and -1e300: the means",
         [&] {
             Json answer = entries({{B, -1000}, {G, 0}, {B, 0}, {G, -1000}, {B, -900}, {G, 20}, {B, 10}, {G, -800}});
             // A valid JSON number, but converting it to an integer type would be undefined
             // behaviour in C++. Both signs are tried, one on a battery entry and one on a grid
             // entry.
             answer["thingPowerLogEntries"][0]["timestamp"] = 1e300;
             answer["thingPowerLogEntries"][3]["timestamp"] = -1e300;
             return answer;
         }(),
         17,
         "Battery is discharging into the grid! Battery production in last 2 minutes: -472.5 W, NTP surplus: -445.0 W"},
        {"without time stamps, battery entries only", without_time_stamps(entries({{B, -400}, {B, -500}})), 55,
         "ntp powerlogs are empty"},
        {"no entries member", Json::object(), 54, "Battery logs are empty"},
        {"battery entries only", entries({{B, -400}, {B, -500}}), 55, "ntp powerlogs are empty"},
        {"other things only", entries({{"someone-else", -4000}}), 54, "Battery logs are empty"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HealthSim h;
        // The canned answers were built with B before this household existed. If the ids differed,
        // every entry would belong to some other thing and the cases would test something else.
        ASSERT_EQ(h.sim.id("battery"), B);
        h.hub.answer = c.answer;
        LogCapture logs;
        // Called directly rather than through the report, so neither the 300 s interval nor the
        // loop duration warning, which shares code 17, can affect the result.
        h.sim.ems->check_battery_grid_discharge();
        ASSERT_EQ(h.hub.requests.size(), 1u);
        EXPECT_EQ(h.hub.requests[0].ids, (std::vector<std::string>{B, G}));
        // The window opens 150 s back and has no end, at one sample per minute. Entries built by
        // entries() start at this same second.
        EXPECT_EQ(h.hub.requests[0].from, NIGHT - 150);
        EXPECT_EQ(h.hub.requests[0].to, std::nullopt);
        EXPECT_EQ(h.hub.requests[0].sample_rate, "SampleRate1Min");
        // At most one of the three outcomes may be logged: a case that expects 55 fails if 54 or
        // 17 shows up too.
        for (int code : {17, 54, 55})
            EXPECT_EQ(logs.has_code(code), c.code == code) << code;
        if (c.code && logs.has_code(*c.code)) {
            auto record = logs.with_code(*c.code)[0];
            EXPECT_EQ(record.message, c.text);
            EXPECT_EQ(record.level, *c.code == 17 ? Level::ERROR : Level::WARNING);
        }
    }
}

TEST(EmsHealth, AHubErrorOrMalformedLogsAreWarningsNotTheEndOfThePass) {
    const std::string B = sim::derive_uuid("thing/battery"), G = sim::derive_uuid("thing/grid");
    {
        SCOPED_TRACE("hub error");
        HealthSim h;
        sim::Fault fault;
        fault.method = "get_thing_power_logs";
        // No canned answer is set here, so the request reaches the simulated hub, where the fault
        // applies. The whole report is run, to show that the error does not leave it.
        h.hub.add_fault(fault);
        LogCapture logs;
        EXPECT_NO_THROW(h.sim.ems->_health_report());
        EXPECT_TRUE(logs.contains("Battery grid discharge check skipped"));
    }
    {
        SCOPED_TRACE("entries not a list");
        HealthSim h;
        h.hub.answer = Json{{"thingPowerLogEntries", "oops"}};
        LogCapture logs;
        EXPECT_NO_THROW(h.sim.ems->check_battery_grid_discharge());
        EXPECT_TRUE(logs.contains("thingPowerLogEntries is not a list"));
    }
    {
        SCOPED_TRACE("malformed entries are skipped, the rest is checked");
        HealthSim h;
        // One good pair stays beside three bad entries: one without a power, one with text as its
        // power, and one that is no object. The pair, -400 W and -600 W, must still raise code 17.
        Json answer = entries({{B, -400}, {G, -600}});
        answer["thingPowerLogEntries"].push_back(Json{{"thingId", B}});
        answer["thingPowerLogEntries"].push_back(Json{{"thingId", G}, {"currentPower", "much"}});
        answer["thingPowerLogEntries"].push_back(42);
        h.hub.answer = answer;
        LogCapture logs;
        EXPECT_NO_THROW(h.sim.ems->check_battery_grid_discharge());
        EXPECT_TRUE(logs.contains("Skipped 3 malformed power log entries"));
        EXPECT_TRUE(logs.has_code(17));
    }
}

TEST(EmsHealth, NoBatteryConfiguredNoRequest) {
    // No battery configuration, or one whose id names no thing.
    const std::vector<std::optional<Json>> ids = {
        std::nullopt,
        Json(nullptr),
        Json(""),
        Json("00000000-0000-0000-0000-000000000000"),
        Json("{00000000-0000-0000-0000-000000000000}"),
        Json("{}"),
    };
    for (const auto &id : ids) {
        SCOPED_TRACE(id ? id->dump() : "no configuration");
        HealthSim h([&](Json &doc) {
            if (id)
                doc["things"]["battery"]["config"]["batteryThingId"] = *id;
            else
                doc["things"]["battery"]["config"] = false;
        });
        LogCapture logs;
        h.sim.ems->check_battery_grid_discharge();
        EXPECT_TRUE(h.hub.requests.empty());
        // A household without a battery is a normal case, so nothing is logged either, not even
        // the warning about empty battery logs.
        EXPECT_TRUE(logs.records.empty());
    }
}

// With the household's own power logs, with and without time stamps: a forced discharge at night is found, a battery
// at rest is not, and no entry is refused.
TEST(EmsHealth, AForcedNightDischargeShowsUpInTheHouseholdsPowerLogs) {
    for (const bool time_stamps : {true, false})
        for (const bool forced : {true, false}) {
            SCOPED_TRACE(std::string(time_stamps ? "with" : "without") + " time stamps, " +
                         (forced ? "forced discharge" : "battery at rest"));
            HealthSim h;
            h.hub.strip_time_stamps = !time_stamps;
            const auto battery = h.sim.id("battery");
            if (forced) {
                h.sim.hub->set_state(battery, "enableForcePower", true);
                // Negative power means discharging, as in the canned entries. The household at
                // night draws far less than 3000 W, so the rest goes into the grid.
                h.sim.hub->set_state(battery, "forcePower", -3000.0);
            }
            h.sim.hub->set_state(h.sim.id("wallbox"), "power", false); // the car would take more than the battery gives
            // Longer than the 150 s window, so all the logs the check asks for date from after the
            // states were changed.
            h.sim.advance(180);
            LogCapture logs;
            h.sim.ems->check_battery_grid_discharge();
            for (int code : {54, 55})
                EXPECT_FALSE(logs.has_code(code)) << code;
            // An entry without a time stamp is complete as long as it has its thing and its power,
            // so stripped logs must not be counted as malformed.
            EXPECT_FALSE(logs.contains("malformed"));
            EXPECT_EQ(logs.has_code(17), forced);
            if (forced && logs.has_code(17)) {
                EXPECT_EQ(logs.with_code(17)[0].level, Level::ERROR);
            }
        }
}

} // namespace

} // namespace ems_health_test
} // namespace
