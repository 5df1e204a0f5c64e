// The ways out of the daemon against the simulated household, in process, with a clock that only moves when the
// daemon pauses: whatever ends the process once the first cycle has run hands the devices back to the hub first
// (where the connection still works), and a write the hub refuses is a warning, not a way out.
#include "quellis/charging.hpp"
#include "quellis/errors.hpp"
#include "quellis/platform/interrupt.hpp"
#include "quellis/startup.hpp"
#include "sim/cloud_services.hpp"
#include "sim/sim_hub.hpp"
#include "support/ems_sim.hpp"
#include "support/engaged_household.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_tz.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace way_out_test {

using namespace quellis;
using quellis::sim::Fault;
using quellis::sim::FaultKind;
using quellis::sim::SimHub;
using quellis::testing::LogCapture;
using quellis::testing::SteppingClock;

namespace {

// 2026-06-21 10:00 local summer time: the sun is up.
constexpr double T0 = 1782028800.0;

// Ends a run from inside the daemon's pauses; not a std::exception, so no catch-all of the daemon takes it.
struct Stop {};

using quellis::testing::engaged_household;

Fault fault(const std::string &method, FaultKind kind, int times) {
    Fault f;
    f.method = method;
    f.kind = kind;
    f.times = times;
    return f;
}

struct WayOutTest : ::testing::Test {
    void SetUp() override { forget_stateful_signal_data(); }
    void TearDown() override {
        clock->on_sleep = nullptr;
        forget_stateful_signal_data();
    }

    quellis::testing::ScopedTZ tz;
    std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>(T0);
    ScopedClock guard{clock};
    std::unique_ptr<SimHub> hub = std::make_unique<SimHub>(engaged_household());
    quellis::testing::TempDir state_dir{"way-out"};
    int passes = 0;

    RunnerHooks hooks() {
        RunnerHooks h = quellis::testing::in_process_hooks(*hub, state_dir.str());
        h.before_run = [this](EMS &) { ++passes; };
        return h;
    }
    Args args() {
        Args a = quellis::testing::in_process_args();
        a.opti_url = "http://127.0.0.1:1/";
        a.pv_forecast_url = "http://127.0.0.1:1/";
        return a;
    }
    // Calls `at_cycle(n)` after the pause of every main-loop cycle n (from 1).
    void each_cycle(std::function<void(int)> at_cycle) {
        clock->on_sleep = [at_cycle = std::move(at_cycle), n = 0](double s) mutable {
            if (s == 0.5)
                at_cycle(++n);
        };
    }
    Json state(const std::string &key, const std::string &name) { return hub->get_state(hub->id_of(key), name); }
    // The hub's values of the states a running daemon engages, by "thing.state".
    std::map<std::string, Json> engaged_states() {
        std::map<std::string, Json> out;
        for (const auto &[key, name] : quellis::testing::ENGAGED_STATES)
            out[std::string(key) + "." + name] = state(key, name);
        return out;
    }
    // What the controllers' clean-ups leave.
    const std::map<std::string, Json> RELEASED = quellis::testing::released_states();
    bool engaged() {
        return state("battery", "enableForcePower") == true && state("heatpump", "sgReadyMode") == "Standard" &&
               state("heatpump_pv", "actualPvSurplus") != 0.0 &&
               state("heatingrod", "activateControlConsumer") == true && state("wallbox", "power") == true;
    }
};

TEST_F(WayOutTest, EveryWayOutAfterTheFirstCycleHandsTheDevicesBack) {
    struct Case {
        const char *name;
        // Arranges the way out once the devices are engaged.
        std::function<void(SimHub &)> leave;
        // What passes out of the start-up sequence.
        std::function<void(const std::function<void()> &)> expect_out;
    };
    const Case cases[] = {
        {"a stop signal", [](SimHub &) { request_interrupt(); },
         [](const std::function<void()> &run) { EXPECT_THROW(run(), KeyboardInterrupt); }},
        {"an error nothing handles", [](SimHub &h) { h.add_fault(fault("set_quellis_state", FaultKind::Error, -1)); },
         [](const std::function<void()> &run) { EXPECT_THROW(run(), hubkit::HubError); }},
        // The hand-back goes on over a new connection.
        {"a device write that loses the connection",
         [](SimHub &h) { h.add_fault(fault("execute_action", FaultKind::Drop, 1)); },
         [](const std::function<void()> &run) { EXPECT_THROW(run(), hubkit::HubError); }},
        {"a stop whose hand-back loses its connection",
         [](SimHub &h) {
             h.add_fault(fault("get_things", FaultKind::Drop, 1));
             request_interrupt();
         },
         [](const std::function<void()> &run) { EXPECT_THROW(run(), KeyboardInterrupt); }},
        // An error answer to a new connection's handshake is the hub's, not a refusal of the write that needed the
        // connection: the hand-back goes on over the next new connection.
        {"a stop whose new connections meet a hub busy starting up",
         [](SimHub &h) {
             h.add_fault(fault("get_things", FaultKind::Drop, 1));
             Fault busy = fault("handshake", FaultKind::Error, 5);
             busy.message = "Hub busy, starting up";
             h.add_fault(busy);
             request_interrupt();
         },
         [](const std::function<void()> &run) { EXPECT_THROW(run(), KeyboardInterrupt); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hub = std::make_unique<SimHub>(engaged_household());
        bool was_engaged = false;
        each_cycle([&](int n) {
            if (n == 20) {
                was_engaged = engaged();
                c.leave(*hub);
            }
            if (n > 40)
                throw Stop{};
        });
        LogCapture logs;
        c.expect_out([&] { runner(args(), hooks()); });
        clock->on_sleep = nullptr;
        hub->clear_faults();
        ASSERT_TRUE(was_engaged);
        EXPECT_EQ(engaged_states(), RELEASED);
        EXPECT_FALSE(logs.contains("not handed back"));
        EXPECT_FALSE(interrupt_requested());
        // The charging session ends with the process: its last record on the hub says so, with the energy charged,
        // instead of standing as running until a later start.
        const Json sessions = hub->get_charging_sessions()["chargingSessionConfigurations"];
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].value("state", 0), static_cast<int>(ChargingState::INTERRUPTED)) << sessions[0].dump();
        EXPECT_GT(sessions[0].value("energyCharged", 0.0), 0.0) << sessions[0].dump();
    }
}

TEST_F(WayOutTest, ADeadConnectionSendsNothingAndTheHandBackEndsWithItsBound) {
    bool was_engaged = false;
    double left_at = 0;
    each_cycle([&](int n) {
        if (n == 20) {
            was_engaged = engaged();
            left_at = clock->now();
            // The next write of the published state (the heartbeat, within 5 s) loses the connection, and every new
            // one is refused.
            hub->add_fault(fault("set_quellis_state", FaultKind::Drop, -1));
            hub->refuse_connections_for();
            hub->keep_journal(true);
        }
        if (n > 40)
            throw Stop{};
    });
    LogCapture logs;
    EXPECT_THROW(runner(args(), hooks()), hubkit::HubError);
    ASSERT_TRUE(was_engaged);
    // The heartbeat within 5 s, then new connections tried while the hand-back's bound lasts.
    EXPECT_LT(clock->now() - left_at, 5.0 + STOP_BOUND_S + 0.5);
    // Nothing after the call that lost the connection.
    const auto journal = hub->take_journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().method, "set_quellis_state");
    // Nothing could be handed back: one warning says so.
    int said = 0;
    for (const auto &r : logs.records)
        said += r.message.find("not handed back") != std::string::npos && r.level == Level::WARNING;
    EXPECT_EQ(said, 1);
}

// A write of the hand-back that the hub does not answer costs the hand-back's time-out of a request, not its bound: it
// is given up, the rest is handed back over a new connection, and what was left unanswered is made once more within
// what is left of the bound, so a request lost once (neither carried out nor answered) or stalled once (carried out,
// answered too late) leaves nothing engaged; so does one the hub refuses once. One the hub leaves unanswered or
// refuses twice is left, and one warning names it and nothing else. The charging session's final record is written in
// every case.
TEST_F(WayOutTest, AWriteOfTheHandBackTheHubDoesNotAnswerOrRefusesIsMadeOnceMoreWithinTheBound) {
    struct Case {
        std::string what;
        std::vector<std::string> unanswered; // "thing.state": its release write is not answered
        FaultKind kind;
        int times;                     // so often
        std::vector<std::string> left; // engaged at the end, and named
    };
    std::vector<Case> cases;
    for (const auto &[key, released] : RELEASED) {
        cases.push_back({key + " lost once", {key}, FaultKind::Lost, 1, {}});
        cases.push_back({key + " stalled once", {key}, FaultKind::Stall, 1, {}});
    }
    // A write the hub refuses is no hand-back either: made once more the same way, and named when refused again.
    for (const auto &[key, released] : RELEASED)
        cases.push_back({key + " refused once", {key}, FaultKind::Error, 1, {}});
    cases.push_back({"wallbox.power refused twice", {"wallbox.power"}, FaultKind::Error, 2, {"wallbox.power"}});
    cases.push_back(
        {"heatpump.sgReadyMode lost twice", {"heatpump.sgReadyMode"}, FaultKind::Lost, 2, {"heatpump.sgReadyMode"}});
    cases.push_back({"two lost once", {"battery.enableForcePower", "heatpump.sgReadyMode"}, FaultKind::Lost, 1, {}});
    cases.push_back({"four lost once",
                     {"battery.enableForcePower", "heatpump.sgReadyMode", "heatpump_pv.actualPvSurplus",
                      "heatingrod.activateControlConsumer"},
                     FaultKind::Lost,
                     1,
                     {}});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        hub = std::make_unique<SimHub>(engaged_household());
        bool was_engaged = false;
        double stopped_at = 0;
        each_cycle([&](int n) {
            if (n == 20) {
                was_engaged = engaged();
                for (const auto &key : c.unanswered) {
                    const std::string thing = key.substr(0, key.find('.'));
                    Fault unanswered = fault("execute_action", c.kind, c.times);
                    unanswered.thing_id = hub->id_of(thing);
                    unanswered.state = key.substr(key.find('.') + 1);
                    unanswered.value = RELEASED.at(key);
                    unanswered.stall_s = 60;
                    hub->add_fault(unanswered);
                }
                stopped_at = clock->now();
                request_interrupt();
            }
            if (n > 40)
                throw Stop{};
        });
        LogCapture logs;
        EXPECT_THROW(runner(args(), hooks()), KeyboardInterrupt);
        const double took_s = clock->now() - stopped_at;
        clock->on_sleep = nullptr;
        hub->clear_faults();
        ASSERT_TRUE(was_engaged);
        EXPECT_LT(took_s, STOP_BOUND_S);
        if (c.kind != FaultKind::Error) {
            EXPECT_GE(took_s, static_cast<double>(c.unanswered.size()) * HAND_BACK_REQUEST_TIMEOUT_S);
        }
        const auto states = engaged_states();
        std::vector<std::string> left;
        for (const auto &[key, released] : RELEASED)
            if (states.at(key) != released)
                left.push_back(key);
        std::printf("[ %-45s ] %zu of %zu devices left engaged after %.1f s\n", c.what.c_str(), left.size(),
                    RELEASED.size(), took_s);
        EXPECT_EQ(left, c.left);
        std::vector<std::string> warnings;
        for (const auto &r : logs.records)
            if (r.level == Level::WARNING && r.message.find("not handed back") != std::string::npos)
                warnings.push_back(r.message);
        EXPECT_EQ(warnings.size(), c.left.empty() ? 0u : 1u) << (warnings.empty() ? "" : warnings[0]);
        for (const auto &[key, released] : RELEASED) {
            const std::string thing_id = hub->id_of(key.substr(0, key.find('.')));
            const bool named = !warnings.empty() && warnings[0].find(thing_id) != std::string::npos;
            EXPECT_EQ(named, std::find(c.left.begin(), c.left.end(), key) != c.left.end()) << key;
        }
        const Json sessions = hub->get_charging_sessions()["chargingSessionConfigurations"];
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].value("state", 0), static_cast<int>(ChargingState::INTERRUPTED)) << sessions[0].dump();
    }
}

TEST_F(WayOutTest, AWriteTheHubRefusesIsAWarningOncePerMinuteAndTheCycleGoesOn) {
    // Every write to the PV inverter (its production limit is lifted every cycle) is refused for 150 s.
    Fault refused = fault("execute_action", FaultKind::Error, -1);
    refused.message = "Not now";
    refused.thing_id = hub->id_of("pv");
    std::optional<double> refused_from;
    each_cycle([&](int n) {
        if (n == 10) {
            hub->add_fault(refused);
            refused_from = clock->now();
        }
        if (refused_from && clock->now() - *refused_from >= 150 && clock->now() - *refused_from < 150.5)
            hub->clear_faults();
        if (n > 500)
            throw Stop{};
    });
    LogCapture logs;
    EXPECT_THROW(runner(args(), hooks()), Stop);
    EXPECT_EQ(passes, 1) << "a refused write ended the pass";
    std::vector<LogRecord> warnings;
    for (const auto &r : logs.records)
        if (r.message.find("Not now") != std::string::npos)
            warnings.push_back(r);
    // At 0, 60 and 120 s; each names the device, the state and the hub's message.
    ASSERT_EQ(warnings.size(), 3u);
    for (const auto &w : warnings) {
        EXPECT_EQ(w.level, Level::WARNING);
        EXPECT_NE(w.message.find(hub->id_of("pv")), std::string::npos) << w.message;
        EXPECT_NE(w.message.find("activateLpp"), std::string::npos) << w.message;
    }
}

TEST_F(WayOutTest, ARefusedChargingSessionRecordIsAWarningAndItIsWrittenAgainNextCycle) {
    Fault refused = fault("set_charging_session", FaultKind::Error, 3);
    refused.message = "Record not accepted";
    each_cycle([&](int n) {
        if (n == 10)
            hub->add_fault(refused);
        if (n > 30)
            throw Stop{};
    });
    LogCapture logs;
    EXPECT_THROW(runner(args(), hooks()), Stop);
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(logs.count(Level::WARNING, "Record not accepted"), 1);
    // Written again after the refusals: the record on the hub is the session's.
    const Json sessions = hub->get_config("chargingSessionConfigurations");
    ASSERT_TRUE(sessions.is_array() && !sessions.empty());
    EXPECT_TRUE(sessions[0].contains("state"));
}

TEST_F(WayOutTest, AChargingModeTheDaemonDoesNotKnowIsReadAsUnsetWithOneWarning) {
    struct Case {
        int mode;
        bool from_the_start; // else set while the daemon runs
    };
    for (const Case c : {Case{7, true}, Case{35, true}, Case{8000, false}, Case{-4, false}}) {
        SCOPED_TRACE(c.mode);
        hub = std::make_unique<SimHub>(engaged_household());
        passes = 0;
        auto set_mode = [&] {
            hub->update_config_entry("chargingConfigurations", hub->id_of("wallbox"), {{"optimizationMode", c.mode}});
        };
        if (c.from_the_start)
            set_mode();
        each_cycle([&](int n) {
            if (n == 10 && !c.from_the_start)
                set_mode();
            if (n > 40)
                throw Stop{};
        });
        LogCapture logs;
        EXPECT_THROW(runner(args(), hooks()), Stop);
        EXPECT_EQ(passes, 1);
        EXPECT_EQ(logs.count(Level::WARNING, "optimizationMode " + std::to_string(c.mode)), 1);
    }
}

} // namespace
} // namespace way_out_test
} // namespace
