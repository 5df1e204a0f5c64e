// Every way a pass ends, end to end: the quellisd binary in the foreground against quellis-hubsim over a real
// websocket, at night under the grid operator's consumption limit of 4200 W, the car charging within it and its session
// running on the hub. After each end the household must find every device either handed back or controlled by the next
// pass, the limit kept when the grid operator lowers it to 1500 W, and the charging session's record true: running
// where the next pass goes on with the session, final where the session ended.
//
// A charge point is carried over a pass's end only to a pass that controls it: a pass that ends for a failed refresh
// leaves the car charging for the next one, which takes it over, or hands it back when it does not control it; a change
// of what the household lets the daemon control hands it back at once; every way the process ends, a failed start of
// the next pass included, hands back what is left on.
#include "hubkit/hub_link.hpp"
#include "sim/sim_hub.hpp"
#include "support/daemon_process.hpp"
#include "support/hubsim_process.hpp"
#include "support/hubsim_scenario.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace quellisd_pass_ends_test {

using hubkit::HubLink;
using hubkit::Json;
using quellis::testing::DaemonProcess;
using quellis::testing::eventually;
using quellis::testing::HubsimProcess;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double LPC_W = 4200;
// The grid operator lowers the limit to this once the pass has ended: below what the car draws at its minimum on
// three phases.
constexpr double LOWERED_LPC_W = 1500;
// What the house draws besides the appliances under the grid operator's control (the scenario's flat base load).
constexpr double BASE_LOAD_W = 450;
constexpr auto SAMPLE = 100ms;
// A stretch above the lowered limit counts with what it lasts beyond this: the cycle that reads the new limit, the
// cycle in which the charge point shows the write, and a sample.
constexpr double TOLERANCE_S = 1.5;

// The session's record on the hub: running (charging), running but waiting (paused), and its two final states.
constexpr int RUNNING = 2;
constexpr int PENDING = 6;
constexpr int SUCCESS = 3;
constexpr int INTERRUPTED = 4;

enum class After {
    // The next pass controls the charge point and goes on with the session: the car charges on, the record runs.
    NextPassGoesOn,
    // The next pass runs without the charge point: the car is handed back, the session's record is final.
    NextPassWithoutTheCar,
    // The process ends (with `status`): every device is handed back, the session's record is final.
    ProcessEnds,
};

enum class HeatPump {
    NotHeld,
    HeldUntilTheNextPass,
    HandedBackByTheNextPass,
};

struct End {
    const char *name;
    // Ends the pass: arranges it on the hub, or signals the daemon.
    std::function<void(class PassEnds &)> end;
    After after;
    int status = 0; // ProcessEnds: the exit status
    // The grid operator's limit holds the heat pump off when the pass ends (the end arranges it): it stays off until
    // the next pass controls it, or is handed back by a next pass that does not and by the way out.
    HeatPump heat_pump = HeatPump::NotHeld;
};

void PrintTo(const End &end, std::ostream *out) {
    *out << end.name;
}

class PassEnds : public ::testing::TestWithParam<End> {
public:
    void SetUp() override {
        if (HubsimProcess::binary().empty() || DaemonProcess::binary().empty())
            GTEST_SKIP() << "quellisd or quellis-hubsim not built";
    }
    void TearDown() override {
        daemon.reset();
        control.reset();
        sim.reset();
    }

    void start() {
        sim = std::make_unique<HubsimProcess>(quellis::testing::hubsim_scenario_args(
            tmp / "scenario.json", quellis::testing::limited_night({.lpc_w = LPC_W}), {"--sun-hour", "22"}));
        control = std::make_unique<HubLink>("127.0.0.1", sim->port());
        ids = quellis::testing::sim_thing_ids(*control);
        daemon = std::make_unique<DaemonProcess>(
            std::vector<std::string>{"-n", "-v", "-H", "127.0.0.1", "-P", std::to_string(sim->port())});
    }
    Json state(const char *thing, const char *name) {
        return control->call("sim.get_state", {{"thing", thing}, {"state", name}})["value"];
    }
    double grid_w() { return state("grid", "currentPower").get<double>(); }
    double car_w() { return state("wallbox", "currentPower").get<double>(); }
    void set_state(const char *thing, const char *name, const Json &value) {
        control->call("sim.set_state", {{"thing", thing}, {"state", name}, {"value", value}});
    }
    void fault(Json params) { control->call("sim.fault", params); }
    int faults_armed() { return control->call("sim.figures", Json::object())["faultsArmed"].get<int>(); }
    int passes() { return daemon->count("Use cases: "); }
    int session_state() {
        const Json sessions = control->get_charging_sessions()["chargingSessionConfigurations"];
        return sessions.is_array() && !sessions.empty() ? sessions[0].value("state", 0) : 0;
    }
    // The daemon waits in a device write the hub does not answer: a stop gives it up, and with it the connection, so
    // the hand-back begins on new connections.
    [[nodiscard]] bool stall_the_next_write() {
        fault({{"method", "execute_action"}, {"kind", "stall"}, {"times", 1}, {"stallSeconds", 60}});
        return eventually([&] { return faults_armed() == 0; }, 5s);
    }
    // The limit lowered to what the car draws and a little: the heat pump's level does not fit beside it and is set
    // off, the car charges on.
    void hold_the_heat_pump_off() {
        const double car = car_w();
        set_state("gridop", "lpcValue", car + 250);
        ASSERT_TRUE(eventually([&] { return state("heatpump", "sgReadyMode") == "Off"; }, 10s)) << daemon->log();
        std::printf("[ heat pump ] off under %.0f W, the car at %.0f W\n", car + 250, car_w());
    }
    // The states a pass engages in this household, as its hand-back leaves them.
    std::map<std::string, Json> released() {
        return {{"wallbox.power", false},
                {"battery.enableForcePower", false},
                {"heatpump.sgReadyMode", "Low"},
                {"heatingrod.activateControlConsumer", false}};
    }
    std::map<std::string, Json> states_of(const std::map<std::string, Json> &keys) {
        std::map<std::string, Json> out;
        for (const auto &[key, value] : keys) {
            const std::string thing = key.substr(0, key.find('.')), name = key.substr(key.find('.') + 1);
            out[key] = state(thing.c_str(), name.c_str());
        }
        return out;
    }

    // Seconds of grid import above what the limit allows, beyond the tolerance of each stretch, over `seconds`.
    struct Watched {
        double above_s = 0;
        double max_import_w = 0;
        double car_on_s = 0; // how long the car drew more than 1 kW
    };
    Watched watch(double allowed_w, std::chrono::seconds seconds) {
        Watched w;
        const auto end = Clock::now() + seconds;
        std::optional<Clock::time_point> stretch;
        auto close = [&](Clock::time_point now) {
            if (stretch)
                w.above_s += std::max(0.0, std::chrono::duration<double>(now - *stretch).count() - TOLERANCE_S);
            stretch.reset();
        };
        while (Clock::now() < end) {
            const double import_w = grid_w();
            const auto now = Clock::now();
            if (import_w > allowed_w && !stretch)
                stretch = now;
            else if (import_w <= allowed_w)
                close(now);
            w.max_import_w = std::max(w.max_import_w, import_w);
            if (car_w() > 1000)
                w.car_on_s += std::chrono::duration<double>(SAMPLE).count();
            std::this_thread::sleep_for(SAMPLE);
        }
        close(Clock::now());
        return w;
    }

    quellis::testing::TempDir tmp{"quellisd-pass-ends"};
    std::unique_ptr<HubsimProcess> sim;
    std::unique_ptr<HubLink> control;
    std::unique_ptr<DaemonProcess> daemon;
    std::map<std::string, std::string> ids;
};

// 300 arrays nested in each other: beyond what the hub link reads.
Json nested_deep() {
    Json deep = Json::array();
    for (int i = 0; i < 300; ++i)
        deep = Json::array({deep});
    return deep;
}

// Every use case of the household but one.
Json use_cases_without(PassEnds &t, const char *left_out) {
    const Json answer = t.control->get_hems_use_cases();
    Json use_cases = Json::array();
    for (const auto &u : answer.at("availableUseCases"))
        if (u != left_out)
            use_cases.push_back(u);
    return use_cases;
}

Json use_cases_without_charging(PassEnds &t) {
    return use_cases_without(t, "HemsUseCaseCharging");
}

const End ENDS[] = {
    {"ALostConnection",
     [](PassEnds &t) {
         t.fault({{"method", "get_hems_use_cases"}, {"kind", "drop"}});
     },
     After::NextPassGoesOn},
    {"AFailedRefresh",
     [](PassEnds &t) {
         t.fault({{"method", "get_state_vals"}, {"kind", "error"}, {"thing", "battery"}, {"message", "Plugin busy"}});
     },
     After::NextPassGoesOn},
    {"AFailedRefreshWithTheHeatPumpHeldOff",
     [](PassEnds &t) {
         t.hold_the_heat_pump_off();
         t.fault({{"method", "get_state_vals"}, {"kind", "error"}, {"thing", "battery"}, {"message", "Plugin busy"}});
     },
     After::NextPassGoesOn, 0, HeatPump::HeldUntilTheNextPass},
    {"ALostConnectionWithTheHeatPumpHeldOffWhoseNextPassDoesNotControlIt",
     [](PassEnds &t) {
         t.hold_the_heat_pump_off();
         t.fault({{"method", "get_hems_use_cases"}, {"kind", "drop"}});
         ASSERT_TRUE(eventually([&] { return t.faults_armed() == 0; }, 5s));
         t.control->call("sim.set_use_cases", {{"useCases", use_cases_without(t, "HemsUseCaseHeating")}});
     },
     After::NextPassGoesOn, 0, HeatPump::HandedBackByTheNextPass},
    {"AChangeOfUseCases",
     [](PassEnds &t) {
         t.control->call("sim.set_use_cases", {{"useCases", use_cases_without_charging(t)}});
     },
     After::NextPassWithoutTheCar},
    {"AChangeOfTheConfigurationLists",
     [](PassEnds &t) {
         t.control->call("sim.set_config", {{"member", "heatingRodConfigurations"}, {"value", Json::array()}});
     },
     // Handed back at the clean-up; the next pass takes the same car up again and goes on with its session.
     After::NextPassGoesOn},
    {"ALostConnectionWhoseNextPassDoesNotControlTheCar",
     [](PassEnds &t) {
         t.fault({{"method", "get_hems_use_cases"}, {"kind", "drop"}});
         // Within the second the ended pass pauses: the household switches charging off before the next pass reads it.
         ASSERT_TRUE(eventually([&] { return t.faults_armed() == 0; }, 5s));
         t.control->call("sim.set_use_cases", {{"useCases", use_cases_without_charging(t)}});
     },
     After::NextPassWithoutTheCar},
    {"AFailedStartOfTheNextPass",
     // The battery's level reads as a word: the refresh fails, and so does the next pass's start.
     [](PassEnds &t) {
         t.control->call("sim.override_state", {{"thing", "battery"}, {"state", "batteryLevel"}, {"value", "full"}});
     },
     After::ProcessEnds, 1},
    {"AFailedStartOfTheNextPassWithTheHeatPumpHeldOff",
     [](PassEnds &t) {
         t.hold_the_heat_pump_off();
         t.control->call("sim.override_state", {{"thing", "battery"}, {"state", "batteryLevel"}, {"value", "full"}});
     },
     After::ProcessEnds, 1},
    {"AConfigurationNoPassCanRead",
     // The charging configurations come nested too deep to read: the refresh fails, and so does the building of the
     // next pass.
     [](PassEnds &t) {
         t.fault(
             {{"method", "get_charging_configs"}, {"kind", "replace"}, {"times", -1}, {"replacement", nested_deep()}});
     },
     After::ProcessEnds, 1},
    {"AStop", [](PassEnds &t) { t.daemon->send(SIGTERM); }, After::ProcessEnds, 0},
    {"AStopWhoseHandBackMeetsABusyHub",
     [](PassEnds &t) {
         ASSERT_TRUE(t.stall_the_next_write());
         // The hub's next five handshakes are answered with its error: it is busy starting up.
         t.fault({{"method", "handshake"}, {"kind", "error"}, {"times", 5}, {"message", "Hub busy, starting up"}});
         t.daemon->send(SIGTERM);
     },
     After::ProcessEnds, 0},
    {"AStopWhoseHandBackMeetsARefusedAndALostWrite",
     [](PassEnds &t) {
         ASSERT_TRUE(t.stall_the_next_write());
         t.fault({{"method", "execute_action"},
                  {"kind", "error"},
                  {"thing", "wallbox"},
                  {"state", "power"},
                  {"value", false},
                  {"message", "Not now"}});
         t.fault({{"method", "execute_action"},
                  {"kind", "lost"},
                  {"thing", "heatpump"},
                  {"state", "sgReadyMode"},
                  {"value", "Low"}});
         t.daemon->send(SIGTERM);
     },
     After::ProcessEnds, 0},
};

} // namespace

TEST_P(PassEnds, LeaveEveryDeviceHandedBackOrControlledTheLimitKeptAndTheRecordTrue) {
    const End &end = GetParam();
    start();
    ASSERT_TRUE(eventually([&] { return car_w() > 3000 && session_state() == RUNNING; }, 40s)) << daemon->log();

    const auto ended_at = Clock::now();
    end.end(*this);
    switch (end.after) {
    case After::NextPassGoesOn:
    case After::NextPassWithoutTheCar: {
        // A heat pump the limit held off is not handed back in between: that would draw its level beside the car under
        // the same limit until the next pass set it off again.
        const bool held = end.heat_pump == HeatPump::HeldUntilTheNextPass;
        int heat_pump_on = 0;
        ASSERT_TRUE(eventually(
            [&] {
                heat_pump_on += held && state("heatpump", "sgReadyMode") != "Off";
                return passes() == 2;
            },
            20s))
            << daemon->log();
        const auto settled = Clock::now() + 3s;
        while (held && Clock::now() < settled) {
            heat_pump_on += state("heatpump", "sgReadyMode") != "Off";
            std::this_thread::sleep_for(SAMPLE);
        }
        EXPECT_EQ(heat_pump_on, 0) << "samples with the heat pump on across the pass's end\n" << daemon->log();
        if (end.heat_pump == HeatPump::HandedBackByTheNextPass) {
            EXPECT_TRUE(eventually([&] { return state("heatpump", "sgReadyMode") == "Low"; }, 5s)) << daemon->log();
        }
        break;
    }
    case After::ProcessEnds:
        ASSERT_EQ(daemon->wait(20s), end.status) << daemon->log();
        break;
    }
    if (end.after != After::NextPassGoesOn) {
        // Nobody controls the car from here: it is off within the next pass's start, or before the process ends.
        EXPECT_TRUE(eventually([&] { return state("wallbox", "power") == false; }, 2s)) << daemon->log();
        const double took_s = std::chrono::duration<double>(Clock::now() - ended_at).count();
        std::printf("[ %s ] the car handed back %.1f s after the pass's end\n", end.name, took_s);
    }

    // The grid operator lowers the limit.
    set_state("gridop", "lpcValue", LOWERED_LPC_W);
    const Watched w = watch(LOWERED_LPC_W + BASE_LOAD_W, 10s);
    std::printf("[ %s ] %.1f s above the lowered limit beyond %.1f s a stretch, highest import %.0f W, car on %.1f s\n",
                end.name, w.above_s, TOLERANCE_S, w.max_import_w, w.car_on_s);
    EXPECT_EQ(w.above_s, 0.0) << "highest import " << w.max_import_w << " W\n" << daemon->log();

    if (end.after == After::NextPassGoesOn) {
        EXPECT_TRUE(daemon->running()) << daemon->log();
        // Running: charging, or waiting while the limit leaves it no room (PENDING).
        EXPECT_TRUE(session_state() == RUNNING || session_state() == PENDING)
            << "the next pass goes on with the session: " << session_state() << "\n"
            << daemon->log();
        // The limit raised again: the next pass charges the car.
        set_state("gridop", "lpcValue", LPC_W);
        EXPECT_TRUE(eventually([&] { return car_w() > 3000; }, 20s)) << daemon->log();
    } else {
        EXPECT_EQ(w.car_on_s, 0.0) << daemon->log();
        const int record = session_state();
        EXPECT_TRUE(record == SUCCESS || record == INTERRUPTED) << "the session's record is final: " << record << "\n"
                                                                << daemon->log();
    }
    if (end.after == After::ProcessEnds) {
        control->call("sim.clear_faults", Json::object());
        EXPECT_EQ(states_of(released()), released()) << daemon->log();
    }
    EXPECT_EQ(daemon->count("not handed back"), 0) << daemon->log();
    if (daemon->running()) {
        EXPECT_EQ(daemon->stop(SIGTERM, 6s), 0) << daemon->log();
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, PassEnds, ::testing::ValuesIn(ENDS),
                         [](const ::testing::TestParamInfo<End> &info) { return std::string(info.param.name); });

} // namespace quellisd_pass_ends_test
} // namespace
