// The EMS core and the start-up sequence against the simulated household, in process, with a clock that only
// moves when the daemon pauses: the hub connection and its retries, the use-case wait, the registration order,
// every way the main loop ends and the pass after it, the clean-up and its time-out, and the priority lists.
#include "quellis/controllers/base_controller.hpp"
#include "quellis/device_manager.hpp"
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/ems/ems.hpp"
#include "quellis/ems/ems_shell.hpp"
#include "quellis/hub_plugin_interface/quellis_state.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/interrupt.hpp"
#include "quellis/startup.hpp"
#include "sim/sim_hub.hpp"
#include "support/ems_sim.hpp"
#include "support/log_capture.hpp"
#include "support/registered.hpp"
#include "support/scoped_tz.hpp"
#include "support/signal_recorder.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace {
namespace ems_core_test {

using namespace quellis;
using quellis::sim::SimHub;
using quellis::testing::LogCapture;
using quellis::testing::registered;
using quellis::testing::SignalRecorder;
using quellis::testing::SteppingClock;

namespace {

// 2026-06-21 10:00 local summer time (a sunny morning for the household).
constexpr double T0 = 1782028800.0;

struct Stop {};

std::vector<std::string> messages(const LogCapture &logs, const std::string &text) {
    std::vector<std::string> out;
    for (const auto &r : logs.records)
        if (r.message.find(text) != std::string::npos)
            out.push_back(r.message);
    return out;
}

// Test controllers: a family (base and derived) and an unrelated kind.
struct FamilyController : controllers::BaseController {
    using BaseController::BaseController;
    void update() override {}
};
struct DerivedController : FamilyController {
    using FamilyController::FamilyController;
};
struct OtherController : controllers::BaseController {
    using BaseController::BaseController;
    void update() override {}
};
// Holds a handler on a shared signal beyond the clean-up.
struct LeakingReceiver : SignalReceiver {
    void on_slot() {}
};

struct EmsSimTest : ::testing::Test {
    void SetUp() override { forget_stateful_signal_data(); }
    void TearDown() override { EXPECT_EQ(count_all_receivers(), 0u) << "a test left handlers on the shared signals"; }

    // The expected local times are those of the CET/CEST zone, whatever the machine's.
    quellis::testing::ScopedTZ tz;
    std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>(T0);
    ScopedClock guard{clock};
    std::unique_ptr<SimHub> hub = SimHub::from_scenario("full_household");
    quellis::testing::TempDir pv_forecast_cache{"ems-core"};
    int hubs_built = 0;
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> credentials;

    HubFactory factory() {
        return [this](const std::string &, int, const std::optional<std::string> &user,
                      const std::optional<std::string> &password) {
            ++hubs_built;
            credentials.emplace_back(user, password);
            return std::shared_ptr<hubkit::HubClient>(hub.get(), [](hubkit::HubClient *) {});
        };
    }
    std::unique_ptr<EMS> make_ems(std::optional<std::string> user = std::nullopt,
                                  std::optional<std::string> password = std::nullopt) {
        return std::make_unique<EMS>(EmsOptions{.host = "sim",
                                                .port = 4444,
                                                .user = user,
                                                .password = password,
                                                .hub_factory = factory(),
                                                .pv_forecast_cache_dir = pv_forecast_cache.str()});
    }
    // The hooks of a start-up sequence against the simulated hub.
    RunnerHooks runner_hooks() {
        RunnerHooks hooks;
        hooks.hub_factory = factory();
        hooks.pv_forecast_cache_dir = pv_forecast_cache.str();
        return hooks;
    }
    Args args() { return quellis::testing::in_process_args(); }
    // Stops the main loop after `cycles` pauses of a cycle.
    void stop_after_cycles(int cycles) {
        clock->on_sleep = [this, cycles, seen = 0](double s) mutable {
            if (s == 0.5 && ++seen >= cycles)
                throw Stop{};
        };
    }
    Json published_document() { return hub->published_document(); }
    // Runs the start-up sequence up to the main loop; answers the class names of the registered devices in order.
    std::vector<std::string> registered_at_start() {
        std::vector<std::string> names;
        RunnerHooks hooks = runner_hooks();
        hooks.before_run = [&](EMS &ems) {
            for (const auto &device : ems.device_manager->devices())
                names.push_back(device->class_name());
            throw Stop{};
        };
        EXPECT_THROW(runner(args(), hooks), Stop);
        return names;
    }
};

} // namespace

TEST_F(EmsSimTest, ConnectRetriesEveryFiveSecondsWithCodesSixAndSeven) {
    LogCapture logs;
    // Refused for the first 12 s (three attempts), then one attempt fails otherwise, then the hub answers.
    hub->refuse_connections_for(12);
    hub->fail_nth_call("handshake", 1);
    auto ems = make_ems("installer", "");
    EXPECT_EQ(hub->request_count("handshake"), 5);
    EXPECT_EQ(logs.with_code(6).size(), 3u);
    ASSERT_EQ(logs.with_code(7).size(), 1u);
    EXPECT_EQ(logs.with_code(6)[0].message,
              "Connection Refused. Is the hub deamon running? Nobody listens at sim port 4444.");
    EXPECT_EQ(logs.with_code(7)[0].message.rfind("An unexpected error occured while trying to connect to the hub: ", 0),
              0u);
    EXPECT_EQ(logs.with_code(7)[0].message.back(), ' ');
    EXPECT_EQ(messages(logs, "Trying to reconnect in 5s.").size(), 4u);
    EXPECT_EQ(std::count(clock->sleeps.begin(), clock->sleeps.end(), 5.0), 4);
    EXPECT_EQ(messages(logs, "Connection to the hub sucessful.").size(), 1u);
    // A user without a password connects without authentication.
    EXPECT_FALSE(messages(logs, "Connecting to the hub without authentication").empty());
    for (const auto &[user, password] : credentials)
        EXPECT_TRUE(!user && !password);

    // Right after construction nothing is initialised and the clocks stand where the first cycle expects them.
    EXPECT_FALSE(ems->initialized());
    EXPECT_FALSE(ems->use_case_pv() || ems->use_case_charging() || ems->use_case_heating());
    EXPECT_DOUBLE_EQ(ems->rescheduling_clock().last_success_s(), T0 + 20 - 3600);
    EXPECT_DOUBLE_EQ(ems->rescheduling_clock().next_timestamp_s(), T0 + 20 + 90000);
    EXPECT_EQ(ems->slot_clock().period_start(), DateTime::local(2026, 6, 21, 10, 0));
    EXPECT_TRUE(ems->epex_datasource_thing_id().has_value());
    ems->cleanup();
}

// A login the hub refuses does not mend itself while the daemon waits: it tries every 5 s as for any other failure,
// and says the hub's refusal with what to set when it begins and every 5 minutes, not every 5 s: each time both, so
// that the service's status shows what to do also after an hour. The hub says so by its code for a login, or by its
// message.
TEST_F(EmsSimTest, ALoginTheHubRefusesIsExplainedWheneverItIsSaidAtASlowPace) {
    struct Case {
        const char *what;
        std::optional<std::string> user, password;
        std::optional<int> code;
        const char *message;
        const char *explained;
    };
    const char *refused_login = "The hub does not accept the login: nothing is controlled until it accepts the `user` "
                                "and `password` settings (-u/-p). Trying again every 5 s.";
    const char *asks_for_login = "The hub asks for a login: nothing is controlled until both the `user` and `password` "
                                 "settings (-u/-p) are given and the hub accepts them. Trying again every 5 s.";
    const Case cases[] = {
        {"a wrong login", "installer", "not-the-password", std::nullopt,
         "Authentication failed: wrong user or password", refused_login},
        {"no login", std::nullopt, std::nullopt, std::nullopt, "Authentication failed: wrong user or password",
         asks_for_login},
        {"the code for a login", "installer", "not-the-password", -32001, "Not allowed", refused_login},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        hub = SimHub::from_scenario("full_household");
        clock->sleeps.clear();
        LogCapture logs;
        // Refused for ten minutes: 120 attempts, then the hub takes it (its login was mended meanwhile).
        quellis::sim::Fault refused;
        refused.method = "handshake";
        refused.times = 120;
        refused.message = c.message;
        refused.code = c.code;
        hub->add_fault(refused);
        auto ems = make_ems(c.user, c.password);
        EXPECT_EQ(hub->request_count("handshake"), 121);
        EXPECT_EQ(std::count(clock->sleeps.begin(), clock->sleeps.end(), 5.0), 120) << "every 5 s, as before";
        const auto said = logs.with_code(7);
        ASSERT_EQ(said.size(), 2u) << "at 0 and 300 s";
        for (const auto &r : said) {
            EXPECT_EQ(r.level, Level::ERROR);
            EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
        }
        EXPECT_EQ(logs.count(Level::ERROR, c.explained), 2) << "with each time the refusal is said";
        EXPECT_EQ(messages(logs, "Trying to reconnect in 5s.").size(), 2u);
        EXPECT_EQ(messages(logs, "Connection to the hub sucessful.").size(), 1u);
        EXPECT_FALSE(logs.contains("not-the-password"));
        ems->cleanup();
    }
}

// An error answer to the handshake that does not say the login failed is the hub's own: a hub busy starting up is
// said as it answered, at every attempt like any other failure, and nobody is told to set a login the hub never asked
// for.
TEST_F(EmsSimTest, AnErrorAnswerToTheHandshakeThatIsNoLoginIsSaidInTheHubsOwnWords) {
    LogCapture logs;
    quellis::sim::Fault busy;
    busy.method = "handshake";
    busy.times = 3;
    busy.message = "Hub busy, starting up";
    hub->add_fault(busy);
    auto ems = make_ems();
    EXPECT_EQ(hub->request_count("handshake"), 4);
    const auto said = logs.with_code(7);
    ASSERT_EQ(said.size(), 3u);
    for (const auto &r : said)
        EXPECT_NE(r.message.find("Hub busy, starting up"), std::string::npos) << r.message;
    EXPECT_FALSE(logs.contains("login")) << "no login advice to a hub that asks for none";
    EXPECT_EQ(messages(logs, "Connection to the hub sucessful.").size(), 1u);
    ems->cleanup();
}

TEST_F(EmsSimTest, CredentialsAreUsedOnlyWhenBothAreGiven) {
    auto ems = make_ems("installer", "secret");
    ASSERT_EQ(credentials.size(), 1u);
    EXPECT_EQ(credentials[0].first, "installer");
    EXPECT_EQ(credentials[0].second, "secret");
    ems->cleanup();
}

TEST_F(EmsSimTest, TheWaitPollsUntilAUsableCombinationOfUseCases) {
    LogCapture logs;
    hub->set_use_cases(Json::array({"HemsUseCaseHeating"}));
    auto ems = make_ems();
    int pauses = 0;
    clock->on_sleep = [&](double) {
        if (++pauses == 3)
            hub->set_use_cases(Json::array({"HemsUseCaseHeating", "HemsUseCaseDynamicEPricing"}));
    };
    clock->sleeps.clear();
    wait_for_use_cases(*ems->tervalon_config);
    EXPECT_EQ(clock->sleeps, std::vector<double>(3, 0.5));
    EXPECT_EQ(messages(logs, "Waiting for available Use cases...").size(), 3u);

    // A usable combination already there: no pause, no re-read.
    long reads = hub->request_count("get_hems_use_cases");
    wait_for_use_cases(*ems->tervalon_config);
    EXPECT_EQ(hub->request_count("get_hems_use_cases"), reads);
    ems->cleanup();
}

TEST_F(EmsSimTest, ThePassRegistersTheDevicesInItsFixedOrder) {
    LogCapture logs;
    const std::vector<std::string> order = registered_at_start();
    EXPECT_EQ(order, (std::vector<std::string>{"EPEXDataSource", "PV", "EnergyMeter", "HeatPump", "Switch", "Switch",
                                               "DynamicElectricityPricing", "HeatingRod", "ChargePoint", "Car",
                                               "Battery", "GridSupport"}));
    // Every device kind that can be controlled has its controller now.
    EXPECT_TRUE(messages(logs, "runs without control.").empty());
    EXPECT_TRUE(messages(logs, "ChargePoint " + hub->id_of("wallbox") + " runs without control.").empty());
    EXPECT_TRUE(messages(logs, "Battery " + hub->id_of("battery") + " runs without control.").empty());
    EXPECT_TRUE(logs.with_code(5).empty()) << "the grid-operator device is configured";
}

TEST_F(EmsSimTest, UnconfiguredThingsBuildNoDeviceAndAMissingConfigurationDoesNotStopTheStart) {
    LogCapture logs;
    Json battery = hub->get_config("batteryConfigurations");
    battery[0]["batteryThingId"] = "";
    hub->set_config("batteryConfigurations", battery);
    Json charging = hub->get_config("chargingConfigurations");
    charging[0]["carThingId"] = "{00000000-0000-0000-0000-000000000000}";
    hub->set_config("chargingConfigurations", charging);
    hub->set_config("dynamicElectricPricingConfigurations", Json::array());
    const std::vector<std::string> order = registered_at_start();
    EXPECT_EQ(order, (std::vector<std::string>{"EPEXDataSource", "PV", "EnergyMeter", "HeatPump", "Switch", "Switch",
                                               "HeatingRod", "ChargePoint", "GridSupport"}));
    EXPECT_FALSE(messages(logs, "No battery thing id found in config. Skipping battery creation.").empty());
    EXPECT_FALSE(messages(logs, "Charging config has no car assigned yet").empty());
    EXPECT_FALSE(messages(logs, "no dynamic pricing configuration names a thing").empty());
}

// null in an id member is "not configured", as an empty or all-zero id is: that entry builds no device, and the
// start goes on with the others.
TEST_F(EmsSimTest, AnIdThatNamesNoThingInAnyConfigurationListBuildsNoDevice) {
    struct Case {
        const char *list;
        const char *key;
        const char *id_member;
        const char *device;
        long long expected; // devices of that class registered
    };
    const std::vector<Case> cases = {
        {"heatingConfigurations", "heatpump", "heatPumpThingId", "HeatPump", 0},
        {"switchConfigurations", "switch_1", "switchThingId", "Switch", 1},
        {"heatingRodConfigurations", "heatingrod", "heatingRodThingId", "HeatingRod", 0},
        {"chargingConfigurations", "wallbox", "evChargerThingId", "ChargePoint", 0},
        {"chargingOptimizationConfigurations", "wallbox", "evChargerThingId", "ChargePoint", 1},
        {"pvConfigurations", "pv", "pvThingId", "PV", 0},
        {"batteryConfigurations", "battery", "batteryThingId", "Battery", 0},
    };
    const Json forms[] = {Json(nullptr), Json(""), Json("{00000000-0000-0000-0000-000000000000}")};
    for (const auto &c : cases) {
        for (const auto &form : forms) {
            SCOPED_TRACE(fmt::format("{} {}", c.id_member, form.dump()));
            hub = SimHub::from_scenario("full_household");
            Json entries = hub->get_config(c.list);
            bool named = false;
            for (auto &entry : entries)
                if (entry.value(c.id_member, Json()) == hub->id_of(c.key)) {
                    entry[c.id_member] = form;
                    named = true;
                }
            ASSERT_TRUE(named);
            hub->set_config(c.list, entries);
            forget_stateful_signal_data();
            const std::vector<std::string> registered = registered_at_start();
            EXPECT_EQ(std::count(registered.begin(), registered.end(), c.device), c.expected);
            EXPECT_EQ(std::count(registered.begin(), registered.end(), "EnergyMeter"), 1) << "the start went on";
        }
    }
}

TEST_F(EmsSimTest, ACarIdInBracesIsRegisteredAndFoundWithoutThem) {
    const std::string id = hub->id_of("car");
    for (const std::string &form : {"{" + id + "}", "  {" + id + "}  ", " { " + id + " } "}) {
        SCOPED_TRACE(form);
        hub = SimHub::from_scenario("full_household");
        Json charging = hub->get_config("chargingConfigurations");
        charging[0]["carThingId"] = form;
        hub->set_config("chargingConfigurations", charging);
        std::shared_ptr<devices::Car> car, found;
        RunnerHooks hooks;
        hooks.hub_factory = factory();
        hooks.before_run = [&](EMS &ems) {
            car = registered<devices::Car>(ems, id);
            found = ems.get_car();
            throw Stop{};
        };
        EXPECT_THROW(runner(args(), hooks), Stop);
        ASSERT_TRUE(car);
        EXPECT_EQ(found, car);
    }
}

// An enabled use case whose configuration list is empty, and a hub without a grid-operator device: the start-up
// says so with its code and level and goes on without those devices.
TEST_F(EmsSimTest, AnEmptyConfigurationListIsReportedWithItsCodeAndTheStartGoesOn) {
    struct Case {
        const char *name;
        const char *member;
        Json value;
        long long code;
        Level level;
        const char *text;
        const char *absent;
    };
    const std::vector<Case> cases = {
        {"no heat pump", "heatingConfigurations", Json::array(), 61, Level::ERROR,
         "No heat pumps found for the given heating configurations.", "HeatPump"},
        {"no switch", "switchConfigurations", Json::array(), 94, Level::ERROR,
         "No switches found for the given switchable configurations.", "Switch"},
        {"no PV", "pvConfigurations", Json::array(), 62, Level::ERROR, "No PVs found for the given PV configurations.",
         "PV"},
        {"no grid-operator device", "gridSupportThingId", "", 5, Level::WARNING, "No grid support thing id found.",
         "GridSupport"},
        {"grid-operator id of braces only", "gridSupportThingId", "{}", 5, Level::WARNING,
         "No grid support thing id found.", "GridSupport"},
        {"grid-operator id of braces and blanks only", "gridSupportThingId", " {} ", 5, Level::WARNING,
         "No grid support thing id found.", "GridSupport"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hub = SimHub::from_scenario("full_household");
        hub->set_config(c.member, c.value);
        forget_stateful_signal_data();
        LogCapture logs;
        const std::vector<std::string> registered = registered_at_start();
        auto records = logs.with_code(c.code);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].name, "quellis");
        EXPECT_EQ(records[0].level, c.level);
        EXPECT_EQ(records[0].message, c.text);
        EXPECT_EQ(std::count(registered.begin(), registered.end(), c.absent), 0);
        EXPECT_EQ(std::count(registered.begin(), registered.end(), "EnergyMeter"), 1) << "the start went on";
    }
}

// A hub setting that names a thing the hub does not have: one sentence naming the setting and the id, and the run
// goes on without that device, as it does when the hub names none.
TEST_F(EmsSimTest, AHubSettingNamingAThingTheHubDoesNotHaveIsSaidOnceAndTheRunGoesOnWithoutIt) {
    struct Case {
        const char *setting;
        const char *device;
        Level level;
        const char *without;
    };
    const Case cases[] = {
        {"rootMeterThingId", "EnergyMeter", Level::ERROR, "running without the grid connection meter"},
        {"gridSupportThingId", "GridSupport", Level::WARNING, "running without the grid operator's device"},
    };
    const std::string unknown = "12345678-1234-4321-8765-0123456789ab";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        hub = SimHub::from_scenario("full_household");
        hub->set_config(c.setting, unknown);
        forget_stateful_signal_data();
        LogCapture logs;
        std::vector<std::string> registered;
        RunnerHooks hooks = runner_hooks();
        hooks.before_run = [&](EMS &ems) {
            for (const auto &device : ems.device_manager->devices())
                registered.push_back(device->class_name());
        };
        stop_after_cycles(4);
        EXPECT_THROW(runner(args(), hooks), Stop) << "the run went on for its cycles";
        clock->on_sleep = nullptr;
        std::vector<LogRecord> said;
        for (const auto &r : logs.records)
            if (r.message.find(unknown) != std::string::npos && r.level >= Level::WARNING)
                said.push_back(r);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].level, c.level);
        EXPECT_NE(said[0].message.find(c.setting), std::string::npos) << said[0].message;
        EXPECT_NE(said[0].message.find(c.without), std::string::npos) << said[0].message;
        EXPECT_FALSE(logs.contains("Error updating devices")) << "no raw error of the refresh";
        EXPECT_EQ(std::count(registered.begin(), registered.end(), c.device), 0);
        EXPECT_EQ(logs.with_code(4).size(), 1u) << "the limit tier says once that it has no device to work with";
    }
}

TEST_F(EmsSimTest, AGridOperatorIdInBracesIsRegisteredWithoutThem) {
    const std::string id = hub->id_of("gridop");
    for (const std::string &form : {"{" + id + "}", "  {" + id + "}  ", "{ " + id + " }"}) {
        SCOPED_TRACE(form);
        hub = SimHub::from_scenario("full_household");
        forget_stateful_signal_data();
        LogCapture logs;
        hub->set_config("gridSupportThingId", form);
        std::shared_ptr<devices::GridSupport> grid_support;
        RunnerHooks hooks = runner_hooks();
        // The first cycle refreshes it with every other device: it is on the hub under that id.
        stop_after_cycles(1);
        hooks.before_run = [&](EMS &ems) { grid_support = registered<devices::GridSupport>(ems, id); };
        EXPECT_THROW(runner(args(), hooks), Stop);
        clock->on_sleep = nullptr;
        ASSERT_TRUE(grid_support);
        EXPECT_TRUE(grid_support->is_initialized());
        EXPECT_EQ(messages(logs, "Grid support thing id: "),
                  (std::vector<std::string>{"Grid support thing id: " + form, "Grid support thing id: " + id}));
        EXPECT_TRUE(logs.contains("Creating grid_support."));
        EXPECT_FALSE(logs.has_code(5));
    }
}

TEST_F(EmsSimTest, TheFirstCyclePublishesRunningAndWritesTheDefaultPriorityList) {
    LogCapture logs;
    hub->set_config("emsConfigurations", Json::array({Json::object()}));
    RunnerHooks hooks = runner_hooks();
    // The first cycle's pause is stretched to a whole second; the next ones take the plain half second.
    clock->on_sleep = [this, seen = 0, stretched = false](double s) mutable {
        if (s != 0.5)
            return;
        if (!stretched) {
            stretched = true;
            clock->sleep(0.5);
            return;
        }
        if (++seen >= 3)
            throw Stop{};
    };
    EXPECT_THROW(runner(args(), hooks), Stop);
    // Cycle durations read as reals, a whole second included.
    EXPECT_EQ(messages(logs, "Last loop took"),
              (std::vector<std::string>{"Last loop took 1.0 seconds", "Last loop took 0.5 seconds"}));
    Json document = published_document();
    ASSERT_TRUE(document.is_object());
    EXPECT_EQ(document["operating_state"], 1);
    EXPECT_FALSE(logs.has_code(4)) << "grid-operator device and meter are there: the limit tier runs";

    // The SG-Ready heat pump cannot report its own power: it leads both lists, locked; the rest in class order
    // (charge point, switches, battery, heating rod).
    Json ems_config = hub->get_config("emsConfigurations")[0];
    std::vector<std::string> expected = {hub->id_of("heatpump"), hub->id_of("wallbox"), hub->id_of("switch_1"),
                                         hub->id_of("switch_2"), hub->id_of("battery"), hub->id_of("heatingrod")};
    std::vector<std::string> written;
    for (const auto &entry : ems_config["defaultPvSurplusPriolist"])
        written.push_back(entry["thingId"]);
    EXPECT_EQ(written, expected);
    EXPECT_EQ(ems_config["defaultPvSurplusPriolist"][0]["locked"], true);
    EXPECT_EQ(ems_config["defaultPvSurplusPriolist"][1]["locked"], false);
    // The empty user's list was filled by the first write, in class order; the heat pump rule does not write it
    // in the same cycle (the stored configuration has no entry for it yet).
    std::vector<std::string> user_list;
    for (const auto &entry : ems_config["pvSurplusPriolist"]) {
        user_list.push_back(entry["thingId"]);
        EXPECT_EQ(entry["locked"], false);
    }
    std::vector<std::string> class_order(expected.begin() + 1, expected.end());
    class_order.insert(class_order.begin() + 3, expected[0]);
    EXPECT_EQ(user_list, class_order);
}

namespace {
// One way the main loop ends: what changes on the hub after a few cycles, what the loop logs, whether it paused
// a second before returning, and what the next pass makes of it.
struct RunEnd {
    const char *name;
    std::function<void(SimHub &)> change;
    const char *record;
    bool pauses_a_second;
    bool next_pass_runs;
};
} // namespace

TEST_F(EmsSimTest, EveryWayTheMainLoopEndsLeadsToCleanupAndTheNextPass) {
    const std::vector<RunEnd> cases = {
        {"use cases changed",
         [](SimHub &h) {
             h.set_use_cases(Json::array({"HemsUseCasePv", "HemsUseCaseBattery", "HemsUseCaseDynamicEPricing"}));
         },
         "Use cases changed. Reinitializing...", false, true},
        {"thing missing on the hub", [](SimHub &h) { h.remove_thing(h.id_of("switch_2")); },
         "Error updating devices. Exiting.", false, false},
        {"thing removed from the configuration",
         [](SimHub &h) {
             Json switches = h.get_config("switchConfigurations");
             switches.erase(1);
             h.set_config("switchConfigurations", switches);
         },
         "Device added or removed. Quellis will shut down and restart to reinitialize EMS.: Trying to reconnect to "
         "the hub...",
         true, true},
        {"hub error", [](SimHub &h) { h.fail_nth_call("get_things", 1); }, "Trying to reconnect to the hub...", true,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hub = SimHub::from_scenario("full_household");
        forget_stateful_signal_data();
        LogCapture logs;
        int passes_started = 0;
        double changed_at = 0;
        double returned_at = 0;
        std::vector<std::string> second_pass_devices;
        RunnerHooks hooks = runner_hooks();
        hooks.before_run = [&](EMS &ems) {
            if (++passes_started == 2) {
                for (const auto &device : ems.device_manager->devices())
                    second_pass_devices.push_back(device->class_name());
                throw Stop{};
            }
        };
        hooks.after_pass = [&](int) { returned_at = clock->now(); };
        int cycles = 0;
        clock->on_sleep = [&](double s) {
            if (s == 0.5 && passes_started == 1 && ++cycles == 4) {
                c.change(*hub);
                changed_at = clock->now();
            }
        };
        if (c.next_pass_runs) {
            EXPECT_THROW(runner(args(), hooks), Stop);
            EXPECT_EQ(passes_started, 2);
        } else {
            // A configured thing missing on the hub ends the start-up of the next pass.
            EXPECT_THROW(runner(args(), hooks), ThingNotFoundError);
            EXPECT_EQ(passes_started, 1);
        }
        EXPECT_FALSE(messages(logs, c.record).empty()) << c.record;
        bool paused = std::find(clock->sleeps.begin(), clock->sleeps.end(), 1.0) != clock->sleeps.end();
        EXPECT_EQ(paused, c.pauses_a_second);
        EXPECT_TRUE(logs.with_code(5).empty()) << "the clean-up found every handler gone";
        if (c.next_pass_runs) {
            EXPECT_GT(returned_at, changed_at);
        }
        clock->sleeps.clear();
        clock->on_sleep = nullptr;
    }
}

TEST_F(EmsSimTest, AThingRemovedFromTheConfigurationCleansUpTwiceAndTheNextPassGoesWithoutIt) {
    LogCapture logs;
    std::vector<std::vector<std::string>> switches_per_pass;
    RunnerHooks hooks = runner_hooks();
    hooks.before_run = [&](EMS &ems) {
        std::vector<std::string> ids;
        for (const auto &sw : ems.get_switches())
            ids.push_back(sw->hub_thing_id);
        switches_per_pass.push_back(ids);
        if (switches_per_pass.size() == 2)
            throw Stop{};
    };
    int cycles = 0;
    clock->on_sleep = [&](double s) {
        if (s == 0.5 && ++cycles == 3) {
            Json switches = hub->get_config("switchConfigurations");
            switches.erase(1);
            hub->set_config("switchConfigurations", switches);
        }
    };
    EXPECT_THROW(runner(args(), hooks), Stop);
    ASSERT_EQ(switches_per_pass.size(), 2u);
    EXPECT_EQ(switches_per_pass[0].size(), 2u);
    EXPECT_EQ(switches_per_pass[1], std::vector<std::string>{hub->id_of("switch_1")});
    EXPECT_EQ(messages(logs, "Devices added or removed. Triggering rescheduling.").size(), 1u);
    // Two clean-ups of the first EMS, the second finding nothing left at its first check.
    EXPECT_EQ(messages(logs, "Waiting for signals to be removed...").size(), 2u);
    EXPECT_EQ(hubs_built, 2);
}

TEST_F(EmsSimTest, AConfigurationListChangingWhileThePassStartsLeadsToANewPass) {
    LogCapture logs;
    int passes = 0;
    RunnerHooks hooks = runner_hooks();
    hooks.before_run = [&](EMS &) {
        if (++passes == 1) {
            // Noticed by the first cycle's initialisation, before the EMS has run a cycle.
            Json switches = hub->get_config("switchConfigurations");
            switches.erase(0);
            hub->set_config("switchConfigurations", switches);
        } else {
            throw Stop{};
        }
    };
    EXPECT_THROW(runner(args(), hooks), Stop);
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(messages(logs, "Devices added or removed. Triggering rescheduling.").size(), 1u);
    EXPECT_EQ(messages(logs, "Starting a new pass.").size(), 1u);
    EXPECT_TRUE(logs.with_code(5).empty());
}

TEST_F(EmsSimTest, CleanupTwiceIsHarmless) {
    auto ems = make_ems();
    ems->cleanup();
    LogCapture logs;
    ems->cleanup();
    EXPECT_EQ(messages(logs, "Waiting for signals to be removed...").size(), 1u);
    EXPECT_EQ(messages(logs, "Currently 0 signals registered").size(), 1u);
}

TEST_F(EmsSimTest, AHandlerThatNeverLeavesEndsTheProcessAfterElevenChecks) {
    LogCapture logs;
    auto ems = make_ems();
    auto leak = std::make_unique<LeakingReceiver>();
    signals::slot_changed.connect(leak.get(), &LeakingReceiver::on_slot);
    double start = clock->now();
    try {
        ems->cleanup();
        ADD_FAILURE() << "cleanup returned";
    } catch (const ProcessExit &e) {
        EXPECT_EQ(e.status, 1);
    }
    EXPECT_EQ(messages(logs, "Waiting for signals to be removed...").size(), 11u);
    ASSERT_EQ(logs.with_code(5).size(), 1u);
    EXPECT_EQ(logs.with_code(5)[0].message, "Timeout while waiting for signals to be removed.");
    EXPECT_NEAR(clock->now() - start, 12.1, 1e-3);
    leak.reset();
}

TEST_F(EmsSimTest, AKeyboardInterruptEndsTheLoopAtTheEndOfACycle) {
    RunnerHooks hooks = runner_hooks();
    clock->on_sleep = [n = 0](double s) mutable {
        if (s == 0.5 && ++n == 2)
            request_interrupt();
    };
    EXPECT_THROW(runner(args(), hooks), KeyboardInterrupt);
    EXPECT_FALSE(interrupt_requested());
}

TEST_F(EmsSimTest, ADuplicateControllerIsRefusedBeforeItIsBuilt) {
    LogCapture logs;
    auto ems = make_ems();
    auto sw = std::make_shared<devices::Switch>(hub->id_of("switch_1"));
    auto unregistered = std::make_shared<devices::Switch>(hub->id_of("switch_2"));
    ems->add_device(sw);

    EXPECT_EQ(ems->add_controller<FamilyController>(unregistered), nullptr);
    EXPECT_EQ(unregistered->controller, nullptr);
    EXPECT_FALSE(messages(logs, "Error: Cannot add controller. Please register device first.").empty());

    auto first = ems->add_controller<FamilyController>(sw);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(sw->controller, first.get());
    // Same class, a derived class: refused, and the device keeps its link to the first controller.
    EXPECT_EQ(ems->add_controller<FamilyController>(sw), nullptr);
    EXPECT_EQ(ems->add_controller<DerivedController>(sw), nullptr);
    EXPECT_EQ(sw->controller, first.get());
    EXPECT_EQ(logs.with_code(28).size(), 2u);
    // An unrelated kind is a controller of its own.
    EXPECT_NE(ems->add_controller<OtherController>(sw), nullptr);
    EXPECT_EQ(ems->controllers().size(), 2u);
    ems->cleanup();
}

TEST_F(EmsSimTest, ADerivedControllerFirstRefusesItsBaseClass) {
    auto ems = make_ems();
    auto sw = std::make_shared<devices::Switch>(hub->id_of("switch_1"));
    ems->add_device(sw);
    ASSERT_NE(ems->add_controller<DerivedController>(sw), nullptr);
    EXPECT_EQ(ems->add_controller<FamilyController>(sw), nullptr);
    EXPECT_TRUE(controllers::class_derives_from(typeid(DerivedController), typeid(controllers::BaseController)));
    EXPECT_FALSE(controllers::class_derives_from(typeid(OtherController), typeid(FamilyController)));
    ems->cleanup();
}

TEST_F(EmsSimTest, AChargePointsStatesReachTheSharedSignalsAsTruthValuesWithoutSender) {
    auto ems = make_ems();
    SignalRecorder seen;
    seen.listen(signals::evcharging_state_changed);
    seen.listen(signals::evpluggedin_state_changed);
    const std::string wallbox = hub->id_of("wallbox");
    ems->add_device(std::make_shared<devices::ChargePoint>(wallbox));
    ems->device_manager->update_devices(); // the first refresh announces every state
    ASSERT_EQ(seen.of("evcharging_state_changed").size(), 1u);
    ASSERT_EQ(seen.of("evpluggedin_state_changed").size(), 1u);
    EXPECT_TRUE(seen.of("evpluggedin_state_changed")[0].args.data_as<bool>());
    for (const auto &e : seen.events)
        EXPECT_FALSE(e.args.has_sender()) << e.signal;

    seen.clear();
    hub->set_state(wallbox, "pluggedIn", false);
    ems->device_manager->update_devices();
    ASSERT_EQ(seen.of("evpluggedin_state_changed").size(), 1u);
    EXPECT_FALSE(seen.of("evpluggedin_state_changed")[0].args.data_as<bool>());
}

TEST_F(EmsSimTest, AnAssignableHeatPumpLeadsTheListsOnlyWhileItIsNotAssigned) {
    std::ifstream file(sim::Household::scenario_path("full_household"));
    Json scenario = Json::parse(file);
    scenario["things"]["heatpump"]["interfaces"].push_back("smartmeterconsumerassignable");
    scenario["things"]["heatpump"]["states"]["assigned"] = false;
    hub = std::make_unique<SimHub>(scenario);
    std::string hp_id = hub->id_of("heatpump");
    int cycles = 0;
    Json while_unassigned;
    clock->on_sleep = [&](double s) {
        if (s != 0.5)
            return;
        ++cycles;
        if (cycles == 2) {
            while_unassigned = hub->get_config("emsConfigurations")[0];
            hub->set_state(hp_id, "assigned", true);
        }
        if (cycles == 4)
            throw Stop{};
    };
    RunnerHooks hooks = runner_hooks();
    EXPECT_THROW(runner(args(), hooks), Stop);

    ASSERT_TRUE(while_unassigned.is_object());
    EXPECT_EQ(while_unassigned["defaultPvSurplusPriolist"][0]["thingId"], hp_id);
    EXPECT_EQ(while_unassigned["defaultPvSurplusPriolist"][0]["locked"], true);
    Json assigned = hub->get_config("emsConfigurations")[0];
    for (const auto &entry : assigned["defaultPvSurplusPriolist"])
        EXPECT_EQ(entry["locked"], false) << entry.dump();
    EXPECT_EQ(assigned["defaultPvSurplusPriolist"][0]["thingId"], hub->id_of("wallbox"));
    for (const auto &entry : assigned["pvSurplusPriolist"])
        if (entry["thingId"] == hp_id) {
            EXPECT_EQ(entry["locked"], false) << "unlocked where it stands";
        }
}

TEST_F(EmsSimTest, TheDebuggingShellListsWhatTheDaemonHolds) {
    EMS *running = nullptr;
    std::size_t refusals = 0;
    std::ostringstream out;
    RunnerHooks hooks = runner_hooks();
    hooks.before_run = [&](EMS &ems) { running = &ems; };
    clock->on_sleep = [&](double s) {
        if (s != 0.5)
            return;
        for (const char *command : {"devices", "controllers", "config", "schedules", "state", "bogus"})
            EXPECT_TRUE(debug_shell_command(*running, command, out));
        EXPECT_FALSE(debug_shell_command(*running, "exit", out));
        if (!isatty(STDIN_FILENO)) {
            LogCapture logs;
            run_debug_shell(*running);
            refusals = messages(logs, "Interactive shell needs a terminal").size();
        }
        throw Stop{};
    };
    EXPECT_THROW(runner(args(), hooks), Stop);
    std::string text = out.str();
    EXPECT_NE(text.find("GridSupport " + hub->id_of("gridop")), std::string::npos);
    EXPECT_NE(text.find("currentPower = "), std::string::npos);
    EXPECT_NE(text.find("7 controller(s)\nSGReadyHPController -> HeatPump " + hub->id_of("heatpump") +
                        "\nHeatingRodController -> HeatingRod " + hub->id_of("heatingrod") + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("SwitchController -> Switch " + hub->id_of("switch_2") + "\n"), std::string::npos);
    EXPECT_NE(text.find("CPController -> ChargePoint " + hub->id_of("wallbox") + "\nBatteryController -> Battery " +
                        hub->id_of("battery") + "\nPVController -> PV " + hub->id_of("pv") + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("use cases (this pass):"), std::string::npos);
    EXPECT_NE(text.find("96 slots"), std::string::npos);
    EXPECT_NE(text.find("\"operating_state\": 1"), std::string::npos);
    EXPECT_NE(text.find("Unknown command \"bogus\""), std::string::npos);
    if (!isatty(STDIN_FILENO)) {
        EXPECT_EQ(refusals, 1u) << "without a terminal the shell is refused at once";
    }
}

// Leaves two cached forecasts in the private cache folder and runs the start-up sequence for two cycles. The first
// reading of the PV configuration counts as a change, so the first cycle clears the cache.
void run_two_cycles_over_a_cache(EmsSimTest &t, const RunnerHooks &hooks) {
    for (const char *name : {"pv_forecast_cached_0.json", "pv_forecast_cached_1.json"})
        std::ofstream(t.pv_forecast_cache / name) << "{}";
    int cycles = 0;
    t.clock->on_sleep = [&](double s) {
        if (s == 0.5 && ++cycles == 2)
            throw Stop{};
    };
    EXPECT_THROW(runner(t.args(), hooks), Stop);
}

TEST_F(EmsSimTest, EveryPassDeletesTheCachedPvForecastsWhereTheHooksSay) {
    run_two_cycles_over_a_cache(*this, runner_hooks());
    EXPECT_TRUE(std::filesystem::is_empty(pv_forecast_cache.path()));
}

TEST_F(EmsSimTest, WithoutADirectoryInTheHooksThePvForecastCacheIsInTheStateDirectory) {
    Args a = args();
    a.state_dir = pv_forecast_cache.str();
    RunnerHooks hooks = runner_hooks();
    hooks.pv_forecast_cache_dir.clear();
    for (const char *name : {"pv_forecast_cached_0.json", "pv_forecast_cached_1.json"})
        std::ofstream(pv_forecast_cache / name) << "{}";
    int cycles = 0;
    clock->on_sleep = [&](double s) {
        if (s == 0.5 && ++cycles == 2)
            throw Stop{};
    };
    EXPECT_THROW(runner(a, hooks), Stop);
    EXPECT_TRUE(std::filesystem::is_empty(pv_forecast_cache.path()));
}

// What the hub sees of a cycle does not depend on what the daemon already knows: a cycle whose answers are all those
// of the cycle before (every device keeps its state record) makes exactly the requests of a cycle in which every
// device's state values changed, and each reads the configuration, the thing list and then, device after device,
// its state types and its state values.
TEST_F(EmsSimTest, ACycleAsksTheSameWhetherItsAnswersChangedOrNot) {
    std::vector<std::shared_ptr<devices::BaseDevice>> devices; // in the order of registration
    RunnerHooks hooks = runner_hooks();
    hooks.before_run = [&](EMS &ems) { devices = ems.device_manager->devices(); };
    using Records = std::vector<std::shared_ptr<const devices::BaseStates>>;
    auto records = [&] {
        Records out;
        for (const auto &device : devices)
            out.push_back(device->base_states());
        return out;
    };
    // One state of every device: a counter (by what a meter can count in a cycle), a flag or level, or the price of
    // the day's first slot, so that what the cycle decides stays the same. The car's level would differ from the one
    // the charging session writes to it: its battery-critical flag changes instead.
    auto change_every_device = [&] {
        for (const auto &device : devices) {
            const auto names = device->base_states()->state_names();
            for (const char *name : {"totalEnergyConsumed", "totalEnergyProduced", "lppValue", "batteryCritical",
                                     "batteryLevel", "priceSeries"}) {
                if (std::find(names.begin(), names.end(), name) == names.end())
                    continue;
                Json value = hub->get_state(device->hub_thing_id, name);
                if (value.is_object())
                    value.begin().value() = value.begin()->get<double>() + 0.01;
                else if (value.is_boolean())
                    value = !value.get<bool>();
                else if (value.is_number_integer())
                    value = value.get<long long>() + 1;
                else
                    value = value.get<double>() + 0.01;
                hub->override_state(device->hub_thing_id, name, value);
                break;
            }
        }
    };
    struct Cycle {
        std::vector<std::string> requests; // method and parameters
        std::size_t records_kept = 0;
    };
    std::vector<Cycle> cycles;
    Records before;
    int pauses = 0;
    constexpr int SETTLED = 4; // the first cycles initialise, reschedule and write what the controllers decide
    clock->on_sleep = [&](double s) {
        if (s != 0.5 || ++pauses < SETTLED)
            return;
        if (pauses > SETTLED) {
            Cycle cycle;
            for (const auto &request : hub->take_journal()) {
                // The published state's heartbeat keeps its own time, whatever the answers.
                if (request.method == "set_quellis_state")
                    continue;
                // The charging session's record carries the time since it started, so it differs every cycle.
                if (request.method == "set_charging_session")
                    cycle.requests.push_back(request.method);
                else
                    cycle.requests.push_back(request.method + " " + request.params.dump());
            }
            const Records now = records();
            for (std::size_t i = 0; i < now.size(); ++i)
                cycle.records_kept += now[i] == before[i];
            cycles.push_back(std::move(cycle));
        }
        // The household stands still, so the answers change only where the test changes them.
        hub->hold(true);
        hub->keep_journal(true);
        before = records();
        if (cycles.size() == 2)
            change_every_device();
        if (cycles.size() == 4)
            throw Stop{};
    };
    EXPECT_THROW(runner(args(), hooks), Stop);
    ASSERT_EQ(cycles.size(), 4u);
    ASSERT_EQ(devices.size(), 12u);
    EXPECT_EQ(cycles[1].records_kept, devices.size()); // nothing changed
    EXPECT_EQ(cycles[2].records_kept, 0u);             // every device's state values changed
    EXPECT_EQ(cycles[3].records_kept, devices.size()); // nothing changed again
    for (int c : {2, 3}) {
        SCOPED_TRACE(fmt::format("cycle {} against cycle 1", c));
        ASSERT_EQ(cycles[c].requests.size(), cycles[1].requests.size());
        for (std::size_t i = 0; i < cycles[1].requests.size(); ++i)
            EXPECT_EQ(cycles[c].requests[i], cycles[1].requests[i]) << "request " << i;
    }

    std::vector<std::string> reads;
    for (const char *method :
         {"get_hems_use_cases", "get_root_meter", "get_charging_configs", "get_charging_optimization_configs",
          "get_heating_configs", "get_switch_configs", "get_heating_rod_configs", "get_dynamic_e_pricing_configs",
          "get_pv_configs", "get_battery_configs", "get_phase_limit", "get_grid_support_thing_id", "get_ems_config",
          "get_dev_config_pv_surplus", "get_things"})
        reads.push_back(std::string(method) + " {}");
    for (const auto &device : devices) {
        reads.push_back(fmt::format("get_state_types {}", Json{{"thingClassId", *device->hub_thing_class_id}}.dump()));
        reads.push_back(fmt::format("get_state_vals {}", Json{{"thingId", device->hub_thing_id}}.dump()));
    }
    for (const auto &cycle : cycles) {
        ASSERT_GE(cycle.requests.size(), reads.size());
        EXPECT_EQ(std::vector<std::string>(cycle.requests.begin(), cycle.requests.begin() + reads.size()), reads);
        // After them the charging session and what the controllers write, no device read again.
        for (std::size_t i = reads.size(); i < cycle.requests.size(); ++i)
            for (const char *read : {"get_things ", "get_state_types ", "get_state_vals "})
                EXPECT_NE(cycle.requests[i].rfind(read, 0), 0u) << cycle.requests[i];
    }
}

} // namespace ems_core_test
} // namespace
