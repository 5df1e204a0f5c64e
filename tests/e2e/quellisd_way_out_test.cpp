// quellisd's ways out, end to end: the daemon binary in the foreground against quellis-hubsim over a real websocket.
// Whatever ends the process once the first cycle has run (a stop signal, an error nothing handles) hands the devices
// back to the hub first, within a bound; a hub that does not answer, or a second signal, cuts that short with one
// warning. A write the hub refuses, and a charging mode the daemon does not know, are no way out at all.
#include "hubkit/hub_link.hpp"
#include "sim/cloud_services.hpp"
#include "sim/sim_hub.hpp"
#include "support/daemon_process.hpp"
#include "support/engaged_household.hpp"
#include "support/hubsim_process.hpp"
#include "support/hubsim_scenario.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace quellisd_way_out_test {

using hubkit::HubLink;
using hubkit::Json;
using quellis::testing::DaemonProcess;
using quellis::testing::eventually;
using quellis::testing::HubsimProcess;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

using quellis::testing::engaged_household;

// The household ready for the grid operator's consumption limit: every consumer a controllable local system, in
// the dark, the battery idle unless told.
Json limited_household() {
    Json doc = quellis::sim::load_scenario("full_household");
    Json &things = doc["things"];
    for (const char *key : {"battery", "heatpump", "heatingrod"})
        things[key]["config"]["controllableLocalSystem"] = true;
    things["battery"]["selfConsumption"] = false;
    things["wallbox"]["optimizationConfig"]["controllableLocalSystem"] = true;
    doc["site"]["cloudFactor"] = 0.0;
    return doc;
}

using State = quellis::testing::EngagedState;

class WayOut : public ::testing::Test {
protected:
    void SetUp() override {
        if (HubsimProcess::binary().empty() || DaemonProcess::binary().empty())
            GTEST_SKIP() << "quellisd or quellis-hubsim not built";
    }
    // The state of the hub's charging-session record.
    int session_state() {
        const Json sessions = control->get_charging_sessions()["chargingSessionConfigurations"];
        return sessions.is_array() && !sessions.empty() ? sessions[0].value("state", 0) : 0;
    }
    void start(const Json &scenario, std::vector<std::string> hub_args = {}) {
        sim = std::make_unique<HubsimProcess>(
            quellis::testing::hubsim_scenario_args(tmp / "scenario.json", scenario, hub_args));
        control = std::make_unique<HubLink>("127.0.0.1", sim->port());
        ids = quellis::testing::sim_thing_ids(*control);
        daemon = std::make_unique<DaemonProcess>(
            std::vector<std::string>{"-n", "-v", "-H", "127.0.0.1", "-P", std::to_string(sim->port())});
    }
    // The daemon on the engaged household, every device engaged and the car's charging session running on the hub.
    [[nodiscard]] ::testing::AssertionResult start_engaged_with_a_running_session() {
        start(engaged_household(), {"--sun-hour", "12"});
        if (!eventually([&] { return engaged(); }, 15s))
            return ::testing::AssertionFailure() << "not engaged: " << daemon->log();
        if (!eventually([&] { return session_state() == 2; }, 5s))
            return ::testing::AssertionFailure() << "no running session: " << control->get_charging_sessions().dump();
        return ::testing::AssertionSuccess();
    }
    void TearDown() override {
        daemon.reset();
        control.reset();
        sim.reset();
    }
    Json state(const State &s) {
        return control->call("sim.get_state", {{"thingId", ids.at(s.thing)}, {"state", s.state}})["value"];
    }
    // The hub's values of the states that the daemon engages, by "thing.state".
    std::map<std::string, Json> engaged_states() {
        std::map<std::string, Json> out;
        for (const State &s : ENGAGED)
            out[std::string(s.thing) + "." + s.state] = state(s);
        return out;
    }
    bool engaged() {
        return state({"battery", "enableForcePower"}) == true && state({"heatpump", "sgReadyMode"}) == "Standard" &&
               state({"heatpump_pv", "actualPvSurplus"}) != 0.0 &&
               state({"heatingrod", "activateControlConsumer"}) == true && state({"wallbox", "power"}) == true;
    }
    int requests(const std::string &method) {
        return control->call("sim.figures", Json::object())["requests"].value(method, 0);
    }
    // Stalls the daemon's next device write and waits until it has come: the daemon then waits for an answer that
    // does not come, and a stop gives the write up with its connection. (A count of the writes would also count one
    // that came while the fault was being armed: the stop could then find the daemon between two cycles, with the
    // stall still armed for the hand-back's own writes.)
    [[nodiscard]] bool stall_the_next_write() {
        control->call("sim.fault",
                      {{"method", "execute_action"}, {"kind", "stall"}, {"times", 1}, {"stallSeconds", 60}});
        return eventually([&] { return control->call("sim.figures", Json::object())["faultsArmed"] == 0; }, 5s);
    }
    // The stop gives up the stalled write with its connection, and the hand-back over new ones ends within its 5 s.
    void stop_giving_up_the_stalled_write() {
        const auto t0 = Clock::now();
        EXPECT_EQ(daemon->stop(SIGTERM, 6s), 0) << daemon->log();
        EXPECT_LT(Clock::now() - t0, 5s);
        EXPECT_EQ(daemon->count("The connection to the hub is gone (a request was given up)"), 1) << daemon->log();
    }
    // With the faults cleared: every system is released, and the charging session ended with the process, its record
    // saying so.
    void expect_all_handed_back() {
        control->call("sim.clear_faults", Json::object());
        EXPECT_EQ(engaged_states(), RELEASED) << daemon->log();
        EXPECT_EQ(daemon->count("not handed back"), 0) << daemon->log();
        EXPECT_EQ(session_state(), 4) << daemon->log();
    }
    std::optional<int> operating_state() {
        Json document = control->call("sim.published_state", Json::object())["document"];
        if (!document.is_object() || !document.contains("operating_state"))
            return std::nullopt;
        return document["operating_state"].get<int>();
    }

    static constexpr const auto &ENGAGED = quellis::testing::ENGAGED_STATES;
    // The values a stop leaves.
    const std::map<std::string, Json> RELEASED = quellis::testing::released_states();

    quellis::testing::TempDir tmp{"quellisd-way-out"};
    std::unique_ptr<HubsimProcess> sim;
    std::unique_ptr<HubLink> control;
    std::unique_ptr<DaemonProcess> daemon;
    std::map<std::string, std::string> ids;
};

// --- every way out hands the house back -------------------------------------------------------------------------

struct Way {
    const char *name;
    int signal; // 0: an error nothing handles (the hub refuses the published state)
    int status; // the exit status
    // Sent twice, this far apart, as a service manager or a wrapper that signals the process group does.
    std::optional<std::chrono::milliseconds> again_after{};
};

void PrintTo(const Way &way, std::ostream *out) {
    *out << way.name;
}

class EveryWayOut : public WayOut, public ::testing::WithParamInterface<Way> {};

TEST_P(EveryWayOut, HandsTheDevicesBackToTheHubBeforeTheProcessEnds) {
    const Way way = GetParam();
    start(engaged_household(), {"--sun-hour", "12"});
    ASSERT_TRUE(eventually([&] { return engaged(); }, 15s)) << daemon->log();

    const auto t0 = Clock::now();
    int status = -1;
    if (way.signal != 0) {
        if (way.again_after) {
            daemon->send(way.signal);
            std::this_thread::sleep_for(*way.again_after);
        }
        status = daemon->stop(way.signal, 5s);
    } else {
        control->call("sim.fault", {{"method", "set_quellis_state"}, {"kind", "error"}, {"times", -1}});
        status = daemon->wait(10s);
    }
    ASSERT_EQ(status, way.status) << daemon->log();
    if (way.signal != 0) {
        EXPECT_LT(Clock::now() - t0, 5s);
    }
    control->call("sim.clear_faults", Json::object());
    EXPECT_EQ(engaged_states(), RELEASED) << daemon->log();
    EXPECT_EQ(daemon->count("not handed back"), 0) << daemon->log();
}

INSTANTIATE_TEST_SUITE_P(Ways, EveryWayOut,
                         ::testing::Values(Way{"Sigterm", SIGTERM, 0}, Way{"Sigint", SIGINT, 0},
                                           Way{"TwoSigtermsMillisecondsApart", SIGTERM, 0, 5ms},
                                           Way{"TwoSigintsFiftyMillisecondsApart", SIGINT, 0, 50ms},
                                           Way{"UnhandledError", 0, 1}),
                         [](const ::testing::TestParamInfo<Way> &info) { return std::string(info.param.name); });

// --- a hub that does not answer the clean-up, or a second signal, ends it at once ---------------------------------

struct Cut {
    const char *name;
    std::optional<std::chrono::milliseconds> second_signal_after; // none: the bound ends the clean-up
    std::chrono::milliseconds earliest, latest;                   // of the exit, from the first signal
};

void PrintTo(const Cut &cut, std::ostream *out) {
    *out << cut.name;
}

class CutShort : public WayOut, public ::testing::WithParamInterface<Cut> {};

TEST_P(CutShort, ByTheBoundOrASecondSignalWithOneWarningNamingWhatWasLeft) {
    const Cut cut = GetParam();
    start(engaged_household(), {"--sun-hour", "12"});
    ASSERT_TRUE(eventually([&] { return engaged(); }, 15s)) << daemon->log();
    // From now on every device write waits for an answer that never comes; the daemon waits in the next one.
    const int before = requests("execute_action");
    control->call("sim.fault", {{"method", "execute_action"}, {"kind", "stall"}, {"times", -1}, {"stallSeconds", 60}});
    ASSERT_TRUE(eventually([&] { return requests("execute_action") > before; }, 5s)) << daemon->log();

    const auto t0 = Clock::now();
    daemon->send(SIGTERM);
    if (cut.second_signal_after) {
        std::this_thread::sleep_for(*cut.second_signal_after);
        ASSERT_TRUE(daemon->running()) << daemon->log();
        daemon->send(SIGTERM);
    }
    EXPECT_EQ(daemon->wait(cut.latest + 2s), 0) << daemon->log();
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, cut.earliest) << daemon->log();
    EXPECT_LE(took, cut.latest) << daemon->log();
    // One warning, naming the devices left as they are.
    ASSERT_TRUE(eventually([&] { return daemon->count("not handed back") >= 1; }, 1s)) << daemon->log();
    const auto warnings = daemon->lines_with("not handed back");
    ASSERT_EQ(warnings.size(), 1u) << daemon->log();
    EXPECT_NE(warnings[0].find("WARNING"), std::string::npos) << warnings[0];
    for (const char *key : {"battery", "heatingrod"})
        EXPECT_NE(warnings[0].find(ids.at(key)), std::string::npos) << key << ": " << warnings[0];
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutShort,
                         ::testing::Values(Cut{"TheBound", std::nullopt, 4500ms, 6500ms},
                                           Cut{"ASecondSignal", 1500ms, 1500ms, 2500ms}),
                         [](const ::testing::TestParamInfo<Cut> &info) { return std::string(info.param.name); });

// --- a dropped connection: the hand-back goes on over a new one -------------------------------------------------

struct Drop {
    const char *name;
    const char *method; // whose next requests lose the connection
    // Where: in a running cycle (an error then ends the process with status 1), or in the hand-back's own reading of
    // the devices after a stop (status 0).
    bool in_the_hand_back;
    // How many requests of the method in a row lose their connection.
    int drops = 1;
};

void PrintTo(const Drop &drop, std::ostream *out) {
    *out << drop.name;
}

class DroppedConnection : public WayOut, public ::testing::WithParamInterface<Drop> {};

TEST_P(DroppedConnection, TheHandBackGoesOnOverANewConnection) {
    const Drop drop = GetParam();
    ASSERT_TRUE(start_engaged_with_a_running_session());

    if (!drop.in_the_hand_back) {
        control->call("sim.fault", {{"method", drop.method}, {"kind", "drop"}, {"times", drop.drops}});
        EXPECT_EQ(daemon->wait(10s), 1) << daemon->log();
    } else {
        // The daemon waits for a device write that is not answered; the stop gives it up (closing that connection),
        // and the hand-back's first request on its new connection loses that one too.
        ASSERT_TRUE(stall_the_next_write()) << daemon->log();
        control->call("sim.fault", {{"method", drop.method}, {"kind", "drop"}, {"times", drop.drops}});
        stop_giving_up_the_stalled_write();
    }
    expect_all_handed_back();
}

INSTANTIATE_TEST_SUITE_P(Drops, DroppedConnection,
                         ::testing::Values(Drop{"ADeviceWrite", "execute_action", false},
                                           Drop{"TheSessionRecord", "set_charging_session", false},
                                           Drop{"TheHandBacksReading", "get_things", true},
                                           // The hand-back keeps trying on new connections while its bound lasts.
                                           Drop{"TheHandBacksReadingTwice", "get_things", true, 2},
                                           Drop{"TheHandBacksReadingFiveTimes", "get_things", true, 5},
                                           Drop{"ADeviceWriteThenTwoOfTheHandBacks", "execute_action", false, 3}),
                         [](const ::testing::TestParamInfo<Drop> &info) { return std::string(info.param.name); });

// --- a request of the hand-back that the hub never answers costs about a second, not the bound ------------------

struct Stuck {
    const char *name;
    const char *method;       // the hand-back's first requests of this method are not answered
    const char *kind;         // "stall": carried out, answered too late; "lost": neither carried out nor answered
    int times;                // so many of them
    std::size_t left_at_most; // devices it may leave engaged
};

void PrintTo(const Stuck &stuck, std::ostream *out) {
    *out << stuck.name;
}

class StuckRequest : public WayOut, public ::testing::WithParamInterface<Stuck> {};

TEST_P(StuckRequest, IsGivenUpAfterItsOwnTimeOutAndMadeOnceMoreWithinTheBound) {
    const Stuck stuck = GetParam();
    ASSERT_TRUE(start_engaged_with_a_running_session());
    // The running cycle waits in a device write the hub does not answer; the stop gives it up with its connection,
    // and the hand-back's first requests of the method, on their new connections, are not answered either. What was
    // left unanswered is made once more after the rest of the hand-back.
    ASSERT_TRUE(stall_the_next_write()) << daemon->log();
    control->call("sim.fault",
                  {{"method", stuck.method}, {"kind", stuck.kind}, {"times", stuck.times}, {"stallSeconds", 60}});

    const auto t0 = Clock::now();
    EXPECT_EQ(daemon->stop(SIGTERM, 7s), 0) << daemon->log();
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    control->call("sim.clear_faults", Json::object());
    std::vector<std::string> left; // "thing.state" still engaged
    const auto states = engaged_states();
    for (const auto &[key, value] : RELEASED)
        if (states.at(key) != value)
            left.push_back(key);
    const std::string figures =
        fmt::format("exit after {} ms, {} of {} devices left engaged ({}), session record {}", took_ms, left.size(),
                    RELEASED.size(), fmt::join(left, ", "), session_state());
    std::printf("[ %s ] %s\n", stuck.name, figures.c_str());
    EXPECT_LT(took_ms, 1500 + 1000 * stuck.times) << figures << "\n" << daemon->log();
    EXPECT_LE(left.size(), stuck.left_at_most) << figures << "\n" << daemon->log();
    EXPECT_EQ(session_state(), 4) << figures << "\n" << daemon->log();
    RecordProperty("figures", figures);
    // What is still left is named in one warning, and nothing else is.
    const auto warnings = daemon->lines_with("not handed back");
    EXPECT_EQ(warnings.size(), left.empty() ? 0u : 1u) << daemon->log();
    for (const auto &key : left)
        for (const auto &warning : warnings)
            EXPECT_NE(warning.find(ids.at(key.substr(0, key.find('.')))), std::string::npos) << key << ": " << warning;
}

INSTANTIATE_TEST_SUITE_P(Stalls, StuckRequest,
                         ::testing::Values(Stuck{"TheFirstDeviceWrite", "execute_action", "stall", 1, 0},
                                           Stuck{"TheFirstDeviceWriteLost", "execute_action", "lost", 1, 0},
                                           Stuck{"TwoDeviceWritesLost", "execute_action", "lost", 2, 0},
                                           Stuck{"FourDeviceWritesLost", "execute_action", "lost", 4, 1},
                                           Stuck{"TheReadingOfTheDevices", "get_things", "stall", 1, 0}),
                         [](const ::testing::TestParamInfo<Stuck> &info) { return std::string(info.param.name); });

TEST_F(WayOut, ANewConnectionWhoseUpgradeHangsLeavesTimeForTheNextOne) {
    ASSERT_TRUE(start_engaged_with_a_running_session());
    // The stop gives up a device write that is not answered, and with it the connection; for the next 2 s the hub
    // accepts new connections but leaves their websocket upgrade unanswered.
    ASSERT_TRUE(stall_the_next_write()) << daemon->log();
    control->call("sim.hang_upgrades", {{"seconds", 2}});
    stop_giving_up_the_stalled_write();
    expect_all_handed_back();
}

// An error answer to the handshake of the hand-back's new connections (a hub busy starting up) refuses no write: the
// hand-back goes on over the next new connection, and every device is handed back.
TEST_F(WayOut, AHubBusyStartingUpThatRefusesTheHandBacksHandshakesHoldsNothingBack) {
    for (const int refused : {1, 5}) {
        SCOPED_TRACE(refused);
        ASSERT_TRUE(start_engaged_with_a_running_session());
        ASSERT_TRUE(stall_the_next_write()) << daemon->log();
        control->call(
            "sim.fault",
            {{"method", "handshake"}, {"kind", "error"}, {"times", refused}, {"message", "Hub busy, starting up"}});
        stop_giving_up_the_stalled_write();
        expect_all_handed_back();
        EXPECT_EQ(daemon->count("The hub refused"), 0) << daemon->log();
        TearDown();
    }
}

// --- the first stop signal during an error's hand-back is the stop, not a further one ----------------------------

TEST_F(WayOut, AStopSignalDuringAnErrorsHandBackLetsItFinish) {
    start(engaged_household(), {"--sun-hour", "12"});
    ASSERT_TRUE(eventually([&] { return engaged(); }, 15s)) << daemon->log();
    // The hand-back's write of the heat pump's low level is answered 0.8 s late, within the hand-back's time-out of a
    // request; meanwhile a service manager stops the daemon.
    control->call("sim.fault", {{"method", "execute_action"},
                                {"thing", "heatpump"},
                                {"state", "sgReadyMode"},
                                {"value", "Low"},
                                {"kind", "stall"},
                                {"stallSeconds", 0.8}});
    control->call("sim.fault", {{"method", "set_quellis_state"}, {"kind", "error"}, {"times", -1}});
    ASSERT_TRUE(eventually([&] { return daemon->count("Handing the devices back to the hub") >= 1; }, 10s))
        << daemon->log();
    std::this_thread::sleep_for(300ms);
    daemon->send(SIGTERM);
    EXPECT_EQ(daemon->wait(8s), 1) << daemon->log();
    control->call("sim.clear_faults", Json::object());
    EXPECT_EQ(engaged_states(), RELEASED) << daemon->log();
    EXPECT_EQ(daemon->count("not handed back"), 0) << daemon->log();
}

// --- a pass that cannot start again: the session's record is final all the same --------------------------------

TEST_F(WayOut, ASessionLeftForANextPassIsRecordedAsEndedWhenThatPassCannotStart) {
    struct Case {
        const char *removed;
        bool next_pass_starts;
    };
    // The charge point is a device the next pass cannot start without; the grid meter, which the hub names in a
    // setting of its own, is one it starts without.
    for (const Case c : {Case{"wallbox", false}, Case{"grid", true}}) {
        SCOPED_TRACE(c.removed);
        ASSERT_TRUE(start_engaged_with_a_running_session());
        // The pass ends (a configured thing is missing) and keeps the session for the next pass.
        control->call("sim.remove_thing", {{"thing", c.removed}});
        if (!c.next_pass_starts) {
            // It cannot start without the thing: the process ends with status 1, the session's record final.
            EXPECT_EQ(daemon->wait(15s), 1) << daemon->log();
            EXPECT_EQ(session_state(), 4) << daemon->log();
        } else {
            // It starts without the meter, says so once, and goes on with the session.
            ASSERT_TRUE(eventually([&] { return daemon->count("Applied new schedule") >= 2; }, 15s)) << daemon->log();
            std::this_thread::sleep_for(2s);
            EXPECT_TRUE(daemon->running()) << daemon->log();
            EXPECT_EQ(daemon->count("names " + ids.at("grid") + ", but the hub has no thing of that id"), 1)
                << daemon->log();
            EXPECT_EQ(session_state(), 2) << daemon->log();
        }
        TearDown();
    }
}

// --- a rescheduling that waits on a file: the hand-back does not wait for it ---------------------------------------

TEST_F(WayOut, ARunOfTheOptimiserWaitingOnItsForecastFileHoldsNeitherTheCyclesNorTheStop) {
    // Avoid-zero-feed-in asks for the optimiser at every rescheduling; its PV forecast comes from the test file, and
    // that file is a FIFO nobody writes: opened for reading as a file is, it would wait for a writer for ever.
    Json doc = engaged_household();
    doc["things"]["battery"]["config"]["avoidZeroFeedInEnabled"] = true;
    const std::string fifo = (tmp / "forecast.csv").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    sim = std::make_unique<HubsimProcess>(
        quellis::testing::hubsim_scenario_args(tmp / "scenario.json", doc, {"--sun-hour", "12", "--cloud-services"}));
    std::string opti_url;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto &line : sim->lines())
                if (line.rfind("optimizer ", 0) == 0)
                    opti_url = line.substr(10);
            return !opti_url.empty();
        },
        3s));
    control = std::make_unique<HubLink>("127.0.0.1", sim->port());
    ids = quellis::testing::sim_thing_ids(*control);
    Json use_cases = control->get_hems_use_cases()["availableUseCases"];
    use_cases.push_back("HemsUseCaseAvoidZeroCompensation");
    control->call("sim.set_use_cases", {{"useCases", use_cases}});
    daemon = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"-n", "-v", "--test-forecast", "--forecast-file", fifo, "--opti-url", opti_url,
                                 "--pv-forecast-url", opti_url, "-H", "127.0.0.1", "-P", std::to_string(sim->port())});
    // The run has begun; the cycles go on beside it and engage the devices (the charge point waits for a plan).
    ASSERT_TRUE(eventually([&] { return daemon->count("Attempting to fetch 24h schedule") >= 1; }, 10s))
        << daemon->log();
    ASSERT_TRUE(eventually(
        [&] {
            return state({"battery", "enableForcePower"}) == true && state({"heatpump", "sgReadyMode"}) == "Standard" &&
                   state({"heatingrod", "activateControlConsumer"}) == true;
        },
        15s))
        << daemon->log();

    // One stop: the devices are handed back at once and the process ends.
    const auto t0 = Clock::now();
    EXPECT_EQ(daemon->stop(SIGTERM, 5s), 0) << daemon->log();
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_EQ(engaged_states(), RELEASED) << daemon->log();
    EXPECT_EQ(daemon->count("not handed back"), 0) << daemon->log();
}

// --- no way out ---------------------------------------------------------------------------------------------------

TEST_F(WayOut, OneRefusedWriteUnderAConsumptionLimitIsAWarningAndTheLimitIsKept) {
    start(limited_household());
    ASSERT_TRUE(eventually([&] { return operating_state() == 1; }, 10s)) << daemon->log();
    // The next write of the heat pump's level is refused, once; then the grid operator limits the consumption below
    // what the heat pump draws at its present level.
    control->call("sim.fault", {{"method", "execute_action"},
                                {"thing", "heatpump"},
                                {"state", "sgReadyMode"},
                                {"message", "Value not accepted now"}});
    control->call("sim.set_state", {{"thing", "gridop"}, {"state", "lpcValue"}, {"value", 400.0}});
    control->call("sim.set_state", {{"thing", "gridop"}, {"state", "isLpcActive"}, {"value", true}});

    // The limit reaches the heat pump all the same, a cycle later: its lowest level.
    EXPECT_TRUE(eventually([&] { return state({"heatpump", "sgReadyMode"}) == "Off"; }, 10s)) << daemon->log();
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(daemon->running()) << daemon->log();
    EXPECT_EQ(state({"heatpump", "sgReadyMode"}), "Off");
    EXPECT_EQ(daemon->count("Use cases: "), 1) << "no new pass: " << daemon->log();
    const auto refused = daemon->lines_with("Value not accepted now");
    ASSERT_EQ(refused.size(), 1u) << daemon->log();
    EXPECT_NE(refused[0].find("WARNING"), std::string::npos) << refused[0];
    EXPECT_NE(refused[0].find("sgReadyMode"), std::string::npos) << refused[0];
    EXPECT_NE(refused[0].find(ids.at("heatpump")), std::string::npos) << refused[0];
    EXPECT_EQ(daemon->stop(SIGTERM, 5s), 0) << daemon->log();
}

TEST_F(WayOut, AChargingModeTheDaemonDoesNotKnowIsReadAsUnsetWithOneWarning) {
    start(quellis::sim::load_scenario("full_household"));
    ASSERT_TRUE(eventually([&] { return operating_state() == 1; }, 10s)) << daemon->log();
    control->call("sim.update_config_entry",
                  {{"member", "chargingConfigurations"}, {"thing", "wallbox"}, {"patch", {{"optimizationMode", 7}}}});
    ASSERT_TRUE(eventually([&] { return daemon->count("Charging config changed.") >= 1; }, 5s)) << daemon->log();
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(daemon->running()) << daemon->log();
    EXPECT_EQ(daemon->count("Use cases: "), 1) << "no new pass: " << daemon->log();
    const auto warnings = daemon->lines_with("optimizationMode 7");
    ASSERT_EQ(warnings.size(), 1u) << daemon->log();
    EXPECT_NE(warnings[0].find("WARNING"), std::string::npos) << warnings[0];
    EXPECT_EQ(daemon->stop(SIGTERM, 5s), 0) << daemon->log();
}

} // namespace

} // namespace quellisd_way_out_test
} // namespace
