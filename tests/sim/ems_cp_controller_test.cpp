// The charge point controller as the EMS core uses it, against the simulated household: built at start-up with
// the charging use case, the charging evaluation takes up the configured mode and clears the demand, the session
// record goes to the hub on every cycle while a session is held, a finished session is dropped (an interrupted one
// planned anew), the charge point's status reaches the other controllers, the health report gets past the charging
// part, a new configuration is applied, the optimiser is asked for in the PV-optimised mode, and a phase switch's
// minimum on-time is published; a faulty charging schedule costs a cycle no more for being large.
#include "quellis/charging.hpp"
#include "quellis/controllers/cp_controller.hpp"
#include "quellis/controllers/cycle_inputs.hpp"
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/schedule.hpp"
#include "quellis/startup.hpp"
#include "sim/cloud_services.hpp"
#include "sim/household.hpp"
#include "support/cycle_script.hpp"
#include "support/ems_sim.hpp"
#include "support/live_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/recording_controller.hpp"

#include <gtest/gtest.h>

namespace {
namespace ems_cp_controller_test {

using namespace quellis;
using quellis::controllers::CPController;
using quellis::controllers::EvChargingStatus;
using quellis::testing::CycleScript;
using quellis::testing::EmsSim;
using quellis::testing::LogCapture;
using quellis::testing::RecordingController;

namespace {

constexpr double T0 = 1768479300.0; // 2026-01-15 13:15 CET
const std::vector<std::string> WITH_CHARGING = {"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseCharging"};
const std::vector<std::string> WITHOUT_CHARGING = {"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseHeating"};

// The household with the charge point, its car and its controller registered, the charging configuration edited
// as given, initialised as far as the cycle's steps need.
struct CpSim {
    explicit CpSim(const std::function<void(Json &config)> &edit_config = {},
                   const std::vector<std::string> &use_cases = WITH_CHARGING)
        : sim(T0) {
        if (edit_config)
            edit(edit_config);
        sim.set_use_cases(use_cases);
        cp = sim.add<devices::ChargePoint>("wallbox");
        car = sim.add<devices::Car>("car");
        controller = sim.ems->add_controller<CPController>(cp, sim.ems->tervalon_config->charging_config());
        sim.prepare_cycles();
    }
    void edit(const std::function<void(Json &config)> &f) {
        Json configs = sim.hub->get_config("chargingConfigurations");
        f(configs[0]);
        sim.hub->set_config("chargingConfigurations", configs);
        sim.ems->tervalon_config->update_all();
    }
    // Runs a rescheduling (the charging evaluation and the schedules) and opens a session for its demand.
    void open_session() {
        sim.ems->_reschedule();
        controller->_create_charging_session();
        ASSERT_TRUE(controller->charging_session);
    }
    Json hub_record() const {
        Json sessions = sim.hub->get_charging_sessions()["chargingSessionConfigurations"];
        return sessions.empty() ? Json() : sessions[0];
    }

    EmsSim sim;
    std::shared_ptr<devices::ChargePoint> cp;
    std::shared_ptr<devices::Car> car;
    std::shared_ptr<CPController> controller;
};

// A controller double that notes the charge point status it is handed.
struct StatusRecorder : RecordingController {
    using RecordingController::RecordingController;
    void set_inputs(const controllers::CycleInputs &inputs) override {
        seen = inputs.ev_charging_status ? std::optional(*inputs.ev_charging_status) : std::nullopt;
    }
    std::optional<EvChargingStatus> seen;
};

} // namespace

TEST(EmsCpController, TheChargingEvaluationTakesUpTheModeAndClearsTheDemand) {
    CpSim s([](Json &c) { c["optimizationMode"] = 2100; });
    LogCapture logs;
    s.sim.ems->_reschedule();
    EXPECT_FALSE(logs.has_code(90));
    EXPECT_TRUE(logs.contains("Cp min power: 4.14 kW"));
    EXPECT_EQ(s.cp->assigned_car, s.car);
    EXPECT_EQ(s.controller->get_opti_mode(), EvChargingMode::PV_EXCESS);
    EXPECT_EQ(s.controller->get_opti_mode_opts(), 1);
    ASSERT_TRUE(s.controller->schedule && s.controller->schedule->context);
    EXPECT_EQ(s.controller->schedule->context->req_energy, 1.0);

    // Optimisation switched off: the demand the controller holds is cleared (no warning 91).
    s.edit([](Json &c) {
        c["optimizationEnabled"] = false;
        c["optimizationMode"] = 3;
    });
    logs.clear();
    s.sim.ems->_eval_charging_config();
    EXPECT_FALSE(logs.has_code(91));
    EXPECT_EQ(s.controller->schedule->context->req_energy, 0.0);
    // The controller keeps its own configuration until the change is applied to it.
    EXPECT_EQ(s.controller->get_opti_mode(), EvChargingMode::PV_EXCESS);
    s.sim.ems->_check_configs_changed();
    s.sim.ems->_eval_charging_config();
    EXPECT_EQ(s.controller->get_opti_mode(), EvChargingMode::SIMPLE_PV_EXCESS);
    EXPECT_EQ(s.controller->get_opti_mode_opts(), 0);
}

TEST(EmsCpController, TheSessionRecordIsWrittenEveryCycleWhileASessionIsHeld) {
    CpSim s;
    LogCapture logs;
    s.sim.ems->_update_charging_session();
    EXPECT_FALSE(logs.has_code(86));
    EXPECT_EQ(s.sim.hub->request_count("set_charging_session"), 0) << "no session: nothing to write";

    s.open_session();
    s.controller->charging_session->start();
    for (int cycle = 1; cycle <= 2; ++cycle) {
        s.sim.advance(0.5);
        s.sim.ems->_update_charging_session();
        EXPECT_EQ(s.sim.hub->request_count("set_charging_session"), cycle) << "changed or not";
    }
    const Json record = s.hub_record();
    const Json payload = s.controller->charging_session->sync_dict();
    for (const auto &[key, value] : payload.items())
        EXPECT_EQ(record.at(key), value) << key;
    EXPECT_EQ(record.at("state"), 2);
    EXPECT_EQ(record.at("startedAt"), "13:15");
}

TEST(EmsCpController, AFinishedSessionIsWrittenOnceMoreThenDroppedAndAnInterruptedOnePlannedAnew) {
    struct Case {
        ChargingState end;
        bool rescheduled;
    };
    for (const Case &c : {Case{ChargingState::SUCCESS, false}, Case{ChargingState::INTERRUPTED, true}}) {
        SCOPED_TRACE(name_of(c.end));
        CpSim s;
        s.open_session();
        s.sim.ems->set_initialized(true);
        ASSERT_FALSE(s.sim.ems->rescheduling_clock().requested());
        const auto finished = s.controller->charging_session;
        finished->set_state(c.end);
        const long writes = s.sim.hub->request_count("set_charging_session");
        s.sim.ems->_update_charging_session();
        EXPECT_EQ(s.hub_record().at("state"), static_cast<int>(c.end));
        s.sim.ems->_apply_controllers();
        // Dropped before the cycle; the cycle opens a fresh one for the demand the schedule still holds.
        EXPECT_NE(s.controller->charging_session, finished);
        EXPECT_EQ(s.sim.ems->rescheduling_clock().requested(), c.rescheduled);
        s.sim.ems->_update_charging_session();
        EXPECT_EQ(s.sim.hub->request_count("set_charging_session"), writes + 2);
        EXPECT_NE(s.hub_record().at("state"), static_cast<int>(c.end)) << "the fresh session's record";
    }
}

TEST(EmsCpController, TheChargePointsStatusReachesTheOtherControllersWithTheChargingUseCase) {
    for (const auto &use_cases : {WITH_CHARGING, WITHOUT_CHARGING}) {
        const bool charging = use_cases == WITH_CHARGING;
        SCOPED_TRACE(charging);
        CpSim s({}, use_cases);
        auto other = s.sim.ems->add_controller<StatusRecorder>(s.sim.add<devices::HeatPump>("heatpump"));
        s.sim.ems->_apply_controllers();
        if (!charging) {
            EXPECT_FALSE(other->seen);
            continue;
        }
        ASSERT_TRUE(other->seen);
        EXPECT_EQ(*other->seen, (EvChargingStatus{true, false, EvChargingMode::SIMPLE_PV_EXCESS}));
        s.open_session();
        s.controller->charging_session->start();
        s.sim.ems->_apply_controllers();
        EXPECT_EQ(*other->seen, (EvChargingStatus{true, true, EvChargingMode::SIMPLE_PV_EXCESS}));
    }
}

TEST(EmsCpController, TheHealthReportGetsPastTheChargingPartAndReportsTheRunningSession) {
    CpSim s;
    s.open_session();
    LogCapture logs;
    s.sim.ems->_health_report();
    EXPECT_FALSE(logs.has_code(85));
    EXPECT_FALSE(logs.contains("Charging report:")) << "not started yet";
    EXPECT_TRUE(logs.contains("Mean Loop Duration: "));

    s.controller->charging_session->start();
    s.sim.advance(301);
    logs.clear();
    s.sim.ems->_health_report();
    EXPECT_TRUE(logs.contains("Charging report:"));
    EXPECT_TRUE(logs.contains("Charging since 0:05:01"));
    EXPECT_TRUE(logs.contains("Mean Loop Duration: "));
}

TEST(EmsCpController, AChangedChargingConfigurationIsAppliedToTheController) {
    CpSim s;
    s.open_session();
    const auto session = s.controller->charging_session;
    session->start();
    s.sim.ems->set_initialized(true);
    s.sim.hub->keep_writes(true);
    s.edit([](Json &c) { c["durationMinAfterTurnOn"] = 120; });
    LogCapture logs;
    s.sim.ems->_check_configs_changed();
    EXPECT_FALSE(logs.has_code(92));
    EXPECT_FALSE(s.controller->charging_session);
    EXPECT_TRUE(session->is_finished());
    EXPECT_EQ(s.controller->charging_config.durationMinAfterTurnOn, 120);
    EXPECT_TRUE(s.sim.ems->rescheduling_clock().requested());
    bool switched_off = false;
    for (const auto &w : s.sim.hub->take_writes())
        switched_off = switched_off ||
                       (w.thing_id == s.cp->hub_thing_id && w.state_name == "power" && w.params.at("value") == false);
    EXPECT_TRUE(switched_off);
}

TEST(EmsCpController, TheOptimiserIsAskedForInThePvOptimisedModeWithTheChargingUseCase) {
    struct Case {
        int mode;
        std::vector<std::string> use_cases;
        bool wanted;
    };
    const Case cases[] = {{1000, WITH_CHARGING, true}, {3, WITH_CHARGING, false}, {1000, WITHOUT_CHARGING, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        CpSim s([&](Json &config) { config["optimizationMode"] = c.mode; }, c.use_cases);
        EXPECT_EQ(s.sim.ems->_needs_cloud_optimizer(), c.wanted);
    }
}

TEST(EmsCpController, TheStartUpBuildsItAndTheChargingStepsRunForReal) {
    // The start-up sequence on the household's hub: its own EMS, with the charging use case of the scenario.
    quellis::testing::ScopedTZ tz;
    auto clock = std::make_shared<quellis::testing::SteppingClock>(T0);
    ScopedClock guard{clock};
    auto hub = sim::SimHub::from_scenario("full_household");
    quellis::testing::TempDir cache{"ems-cp"};
    RunnerHooks hooks = quellis::testing::in_process_hooks(*hub, cache.str());
    std::vector<std::string> cp_controlled; // the things a charge point controller was built for
    hooks.before_run = [&](EMS &ems) {
        for (const auto &c : ems.controllers())
            if (dynamic_cast<const CPController *>(c.get()))
                cp_controlled.push_back(c->device->hub_thing_id);
    };
    Args args = quellis::testing::in_process_args();

    LogCapture logs;
    CycleScript script(*clock, *hub);
    // The car charges from the surplus as the daemon starts: charging goes on in the first cycle, and the charge point
    // is not switched off and on again for the configuration read as the pass starts.
    script.step(0).expect_action("wallbox", "power", true);
    for (int i = 0; i < 4; ++i)
        script.step(0.5).expect_no_action("wallbox", "power");
    script.run([&] { runner(args, hooks); });

    EXPECT_EQ(cp_controlled, std::vector<std::string>{hub->id_of("wallbox")});
    for (int code : {85, 86, 90, 91, 92})
        EXPECT_FALSE(logs.has_code(code)) << code;
    EXPECT_TRUE(logs.contains("Mean Loop Duration: "));
    EXPECT_TRUE(logs.contains("Cp min power: 4.14 kW"));
}

TEST(EmsCpController, APhaseSwitchWithinItsMinimumOnTimeIsPublishedAsBlocked) {
    CpSim s; // the configuration's minimum on-time is 300 s
    const Json none = Json::array(), wallbox = Json::array({s.cp->hub_thing_id});
    s.sim.ems->_apply_controllers();
    s.sim.ems->_publish_controller_status();
    EXPECT_EQ(s.sim.hub->published_document().at("switch_down_blocked_things"), none);
    ASSERT_NE(s.controller->handle_shiftable_power_request_w(6000, 6000), 0.0);
    s.sim.ems->_apply_controllers();
    s.sim.ems->_publish_controller_status();
    EXPECT_EQ(s.sim.hub->published_document().at("switch_down_blocked_things"), wallbox);
    s.sim.advance(300);
    s.sim.ems->_publish_controller_status();
    EXPECT_EQ(s.sim.hub->published_document().at("switch_down_blocked_things"), none);
}

// The hub drops the connection while the car charges at full current. The daemon starts a new pass, finds the same car
// plugged in at the same charge point and the hub's record still that of the running session, and goes on with it:
// every record on the hub is of that one session (its start, its initial energy, running), the energy in them only
// grows, and the last one holds all the energy the charge point let through.
TEST(EmsCpController, ADroppedConnectionKeepsTheRunningSessionWithItsEnergy) {
    quellis::testing::ScopedTZ tz;
    auto clock = std::make_shared<quellis::testing::SteppingClock>(T0);
    ScopedClock guard{clock};
    Json scenario = sim::load_scenario("full_household");
    scenario["things"]["wallbox"]["config"]["optimizationMode"] = 0;
    auto hub = std::make_unique<sim::SimHub>(scenario);
    quellis::testing::TempDir cache{"ems-cp-passes"};
    RunnerHooks hooks = quellis::testing::in_process_hooks(*hub, cache.str());
    int passes = 0;
    hooks.before_run = [&](EMS &) { ++passes; };
    Args args = quellis::testing::in_process_args();

    LogCapture logs;
    CycleScript script(*clock, *hub);
    script.step(0);
    for (int i = 1; i <= 240; ++i) {
        script.step(0.5);
        if (i == 120)
            script.on_hub([](sim::SimHub &h) {
                sim::Fault drop;
                drop.kind = sim::FaultKind::Drop;
                h.add_fault(drop);
            });
    }
    script.run([&] { runner(args, hooks); });

    EXPECT_EQ(passes, 2) << "the dropped connection ended the first pass";
    std::vector<Json> records;
    for (const auto &w : script.writes())
        if (w.method == "set_charging_session")
            records.push_back(w.params.at("chargingSessionConfiguration"));
    ASSERT_GT(records.size(), 200u);
    double energy = 0;
    for (const auto &r : records) {
        SCOPED_TRACE(r.dump());
        EXPECT_EQ(r.at("startedAt"), records.front().at("startedAt"));
        EXPECT_EQ(r.at("initialBatteryEnergy"), records.front().at("initialBatteryEnergy"));
        EXPECT_EQ(r.at("state"), 2);
        EXPECT_GE(r.at("energyCharged").get<double>(), energy);
        energy = r.at("energyCharged").get<double>();
    }
    double metered_kwh = 0;
    hub->with_household([&](sim::Household &h) { metered_kwh = h.find_by_key("wallbox")->energy_in_wh / 1000.0; });
    EXPECT_NEAR(energy, metered_kwh * 0.9, 11.04 / 3600 * 0.9) << "all the energy, up to the last half second";
    EXPECT_EQ(std::count_if(logs.records.begin(), logs.records.end(),
                            [](const LogRecord &r) { return r.message == "Creating charging session..."; }),
              1);
}

// When the new pass cannot go on with the session, the hub's record says how it ended before a new session takes it:
// the car unplugged while the connection was down (the session ends INTERRUPTED with the energy it had), or a record
// that an earlier run of the daemon left running.
TEST(EmsCpController, ASessionThatCannotGoOnHasItsFinalRecordWrittenFirst) {
    struct Case {
        const char *what;
        Json earlier_record; // on the hub at the start; null: none
        bool unplug_with_the_drop;
        const char *ended_started_at; // the startedAt of the record written as ended
    };
    const Case cases[] = {
        {"the car unplugged while the connection was down", nullptr, true, "13:15"},
        {"a record an earlier run left running",
         {{"batteryLevel", 50},
          {"duration", 100.0},
          {"energyBattery", 30.0},
          {"energyCharged", 1.0},
          {"finishedAt", "00:00"},
          {"initialBatteryEnergy", 29.0},
          {"state", 2},
          {"startedAt", "11:00"}},
         false,
         "11:00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        quellis::testing::ScopedTZ tz;
        auto clock = std::make_shared<quellis::testing::SteppingClock>(T0);
        ScopedClock guard{clock};
        Json scenario = sim::load_scenario("full_household");
        scenario["things"]["wallbox"]["config"]["optimizationMode"] = 0;
        if (!c.earlier_record.is_null())
            scenario["chargingSessionConfigurations"] = Json::array({c.earlier_record});
        auto hub = std::make_unique<sim::SimHub>(scenario);
        quellis::testing::TempDir cache{"ems-cp-passes"};
        const RunnerHooks hooks = quellis::testing::in_process_hooks(*hub, cache.str());
        const Args args = quellis::testing::in_process_args();

        CycleScript script(*clock, *hub);
        script.step(0);
        for (int i = 1; i <= 40; ++i) {
            script.step(0.5);
            if (i == 20 && c.unplug_with_the_drop)
                script.on_hub([&](sim::SimHub &h) {
                    h.set_state(h.id_of("wallbox"), "pluggedIn", false);
                    sim::Fault drop;
                    drop.kind = sim::FaultKind::Drop;
                    h.add_fault(drop);
                });
        }
        script.run([&] { runner(args, hooks); });

        std::vector<Json> records;
        for (const auto &w : script.writes())
            if (w.method == "set_charging_session")
                records.push_back(w.params.at("chargingSessionConfiguration"));
        const auto ended = std::find_if(records.begin(), records.end(), [](const Json &r) { return r["state"] == 4; });
        ASSERT_NE(ended, records.end()) << "the session that cannot go on is recorded as interrupted";
        EXPECT_EQ((*ended)["startedAt"], c.ended_started_at);
        if (c.unplug_with_the_drop) {
            ASSERT_NE(ended, records.begin());
            EXPECT_GE((*ended)["energyCharged"].get<double>(), (*(ended - 1))["energyCharged"].get<double>())
                << "with the energy it had";
            for (auto r = ended + 1; r != records.end(); ++r)
                EXPECT_EQ((*r)["startedAt"], "") << "then a new session, waiting for a car";
        } else {
            EXPECT_EQ(ended, records.begin()) << "before the new session's first record";
            ASSERT_NE(ended + 1, records.end());
            EXPECT_EQ((*(ended + 1))["state"], 2);
            EXPECT_EQ((*(ended + 1))["startedAt"], "13:15");
        }
    }
}

// The optimisation service is down, so the PV-optimised car charges without a plan: from its end time's latest start
// at full power. Its end time passes with the car short of its target, and then the hub drops the connection. The new
// pass goes on with the session, and its deadline is still the end time after the car was plugged in, already past:
// the car charges on at full power (not until tomorrow's end time from the surplus alone).
TEST(EmsCpController, AfterADroppedConnectionTheDeadlineIsStillTheOneAfterTheCarWasPluggedIn) {
    quellis::testing::ScopedTZ tz;
    auto clock = std::make_shared<quellis::testing::SteppingClock>(T0); // 13:15
    ScopedClock guard{clock};
    Json scenario = sim::load_scenario("full_household");
    auto &config = scenario["things"]["wallbox"]["config"];
    config["optimizationMode"] = 1;
    config["endTime"] = "13:20:00";
    config["targetPercentage"] = 80;
    scenario["things"]["car"]["levelPercent"] = 35;
    auto hub = std::make_unique<sim::SimHub>(scenario);
    sim::OptimizationService opti(scenario);
    sim::PvForecastService pv(scenario);
    opti.set_fault(sim::ServiceFault::Status500);
    pv.set_fault(sim::ServiceFault::Status500);
    quellis::testing::TempDir cache{"ems-cp-deadline"};
    RunnerHooks hooks = quellis::testing::in_process_hooks(*hub, cache.str());
    int passes = 0;
    hooks.before_run = [&](EMS &) { ++passes; };
    Args args = quellis::testing::in_process_args();
    args.opti_url = opti.base_url();
    args.pv_forecast_url = pv.base_url();

    LogCapture logs;
    CycleScript script(*clock, *hub);
    const std::string wallbox = hub->id_of("wallbox");
    std::vector<std::pair<double, double>> charging_w; // (minutes after 13:15, the charge point's power)
    script.step(0);
    for (int i = 1; i <= 180; ++i) { // 5 s apart, until 13:30
        script.step(5);
        if (i == 120) // 13:25
            script.on_hub([](sim::SimHub &h) {
                sim::Fault drop;
                drop.kind = sim::FaultKind::Drop;
                h.add_fault(drop);
            });
        script.check([&, i](const auto &) {
            charging_w.emplace_back(i * 5 / 60.0, hub->get_state(wallbox, "currentPower").get<double>());
        });
    }
    script.run([&] { runner(args, hooks); });

    EXPECT_EQ(passes, 2) << "the dropped connection ended the first pass";
    EXPECT_TRUE(logs.contains("Going on with charging session"));
    for (const auto &[minutes, w] : charging_w) {
        SCOPED_TRACE(minutes);
        // From the end time's latest start, past in either pass; a few cycles for the new pass to start charging.
        if (minutes >= 1 && (minutes < 10 || minutes >= 11)) {
            EXPECT_DOUBLE_EQ(w, 11040.0) << "16 A on 3 phases";
        }
    }
}

// What a faulty chargingSchedule costs a cycle does not grow with its size: the text is read once for each text the
// configuration holds, and the cycles after that reuse what was read. Each schedule has its fault in texts of `size`
// characters, the seven entries of the first together 3.85 MB, inside the hub's bounds.
TEST(EmsCpController, AFaultyChargingScheduleCostsACycleNoMoreForBeingLarge) {
    if (!quellis::testing::heap_peak_counted())
        GTEST_SKIP() << "no heap peak under the sanitizer's allocator";
    const char *const days[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
    // `n` entries, the days in turn from Monday, each with the start time given and the end time "12:00".
    const auto entries = [&](std::size_t n, const std::function<std::string(const char *day)> &start) {
        Json out = Json::array();
        for (std::size_t i = 0; i < n; ++i)
            out.push_back({{"day", days[i % 7]}, {"startTime", start(days[i % 7])}, {"endTime", "12:00"}});
        return out;
    };
    const struct {
        const char *what;
        std::function<std::string(const std::string &)> schedule;
    } cases[] = {
        {"every day's startTime no time (#83)",
         [&](const std::string &x) { return entries(7, [&](const char *) { return x; }).dump(); }},
        {"another day's startTime no time",
         [&](const std::string &x) {
             return entries(7, [&](const char *day) { return std::string(day) == "friday" ? x : "08:00"; }).dump();
         }},
        {"an entry that is a text",
         [&](const std::string &x) {
             Json week = entries(7, [](const char *) { return "08:00"; });
             week[0] = x;
             return week.dump();
         }},
        {"six entries (#81)", [&](const std::string &x) { return entries(6, [&](const char *) { return x; }).dump(); }},
        {"no JSON (#82)",
         [&](const std::string &x) { return entries(7, [&](const char *) { return x; }).dump() + "]"; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The most the heap holds over 20 cycles beyond what it held after the first few.
        const auto cost = [&](std::size_t size) {
            CpSim s([&](Json &config) {
                config["optimizationMode"] = 5;
                config["chargingSchedule"] = c.schedule(std::string(size, '1'));
            });
            std::size_t before = 0;
            std::size_t peak = 0;
            CycleScript script(s.sim);
            for (int i = 0; i < 4; ++i)
                script.step(i == 0 ? 0 : 0.5);
            script.check([&](const auto &) {
                before = quellis::testing::live_heap_bytes();
                quellis::testing::reset_heap_peak();
            });
            for (int i = 0; i < 20; ++i)
                script.step(0.5);
            script.check([&](const auto &) { peak = quellis::testing::heap_peak_bytes(); });
            script.run();
            return peak - before;
        };
        const std::size_t small = cost(5);
        const std::size_t large = cost(550'000);
        EXPECT_LE(large, small + 16384) << small << " bytes for a small one";
    }
}

} // namespace ems_cp_controller_test
} // namespace
