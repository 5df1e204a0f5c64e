// quellisd end to end: the daemon binary in the foreground against quellis-hubsim with the full household,
// over a real websocket. It connects, publishes RUNNING, keeps the heartbeat, survives the hub dropping its
// connection, starts a new pass when a thing leaves the household and ends with status 0 on SIGINT; with the
// simulated cloud services it runs the optimisation for a car in the PV-optimised mode.
#include "hubkit/hub_link.hpp"
#include "quellis/platform/http_client.hpp"
#include "sim/cloud_services.hpp"
#include "support/daemon_process.hpp"
#include "support/hubsim_process.hpp"
#include "support/hubsim_scenario.hpp"
#include "support/sanitizer_slack.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
namespace quellisd_e2e_test {

using hubkit::HubLink;
using hubkit::Json;
using quellis::testing::HubsimProcess;
using namespace std::chrono_literals;

namespace {

std::string quellisd_binary() {
    return quellis::testing::DaemonProcess::binary();
}

std::string scenario(const std::string &name) {
    return std::string(QUELLIS_SCENARIO_DIR) + "/" + name + ".json";
}

using Daemon = quellis::testing::DaemonProcess;
using quellis::testing::eventually;

class QuellisdE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (HubsimProcess::binary().empty() || quellisd_binary().empty())
            GTEST_SKIP() << "quellisd or quellis-hubsim not built";
        start_hub();
        start_daemon({"-n", "-v", "-i"});
    }
    void start_hub() {
        sim = std::make_unique<HubsimProcess>(
            std::vector<std::string>{"--scenario", scenario("full_household"), "--report-every", "0"});
        control = std::make_unique<HubLink>("127.0.0.1", sim->port());
    }
    void start_daemon(std::vector<std::string> args, Daemon::Output output = Daemon::Output::Collected) {
        for (const char *a : {"-H", "127.0.0.1", "-P"})
            args.emplace_back(a);
        args.push_back(std::to_string(sim->port()));
        daemon = std::make_unique<Daemon>(std::move(args), output);
    }
    void TearDown() override {
        daemon.reset();
        control.reset();
        sim.reset();
    }

    Json published() { return control->call("sim.published_state", Json::object()); }
    std::optional<int> operating_state() {
        Json document = published()["document"];
        if (!document.is_object() || !document.contains("operating_state"))
            return std::nullopt;
        return document["operating_state"].get<int>();
    }
    bool running_state_within(std::chrono::milliseconds timeout) {
        return eventually([&] { return operating_state() == 1; }, timeout);
    }

    std::unique_ptr<HubsimProcess> sim;
    std::unique_ptr<HubLink> control;
    std::unique_ptr<Daemon> daemon;
};

} // namespace

TEST_F(QuellisdE2E, ConnectsPublishesRunningKeepsTheHeartbeatAndEndsWithStatusZeroOnSigint) {
    ASSERT_TRUE(running_state_within(5s)) << daemon->log();
    EXPECT_EQ(daemon->count("Connection to the hub sucessful."), 1) << daemon->log();
    EXPECT_EQ(daemon->count("Interactive shell needs a terminal"), 1) << "-i without a terminal: " << daemon->log();
    // Its state directory did not exist before the start: made at once, so clearing the cached forecasts finds it.
    EXPECT_EQ(daemon->count("WQUELLIS0018"), 0) << daemon->log();

    // Nothing changes in the published state now; the heartbeat still writes it at least every 5 s.
    int writes = published()["writes"].get<int>();
    EXPECT_TRUE(eventually([&] { return published()["writes"].get<int>() > writes; }, 6500ms)) << daemon->log();
    EXPECT_EQ(operating_state(), 1);

    EXPECT_EQ(daemon->stop(SIGINT, 3s), 0) << daemon->log();
    EXPECT_EQ(daemon->count("Interrupted by user. Exiting gracefully..."), 1) << daemon->log();
}

TEST_F(QuellisdE2E, SurvivesTheHubDroppingTheConnectionWithANewPass) {
    ASSERT_TRUE(running_state_within(5s)) << daemon->log();
    // The next configuration read of the daemon finds its connection closed without an answer.
    control->call("sim.fault", {{"method", "get_hems_use_cases"}, {"kind", "drop"}});
    ASSERT_TRUE(eventually([&] { return daemon->count("Connection to the hub sucessful.") == 2; }, 5s))
        << daemon->log();
    EXPECT_EQ(daemon->count("Trying to reconnect to the hub..."), 1) << daemon->log();
    EXPECT_TRUE(eventually([&] { return daemon->count("Use cases: ") == 2; }, 2s)) << daemon->log();
    EXPECT_TRUE(running_state_within(3s));
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(daemon->stop(SIGINT, 3s), 0) << daemon->log();
}

TEST_F(QuellisdE2E, StartsANewPassWithoutAThingThatLeftTheHousehold) {
    ASSERT_TRUE(running_state_within(5s)) << daemon->log();
    const std::string switch_id = quellis::testing::sim_thing_ids(*control)["switch_2"];
    ASSERT_FALSE(switch_id.empty());
    // Each pass writes its devices into the hub's default PV-surplus priority list.
    auto in_default_priolist = [&] {
        Json ems_configs = control->call("sim.get_config", {{"member", "emsConfigurations"}})["value"];
        for (const auto &config : ems_configs)
            for (const auto &entry : config.value("defaultPvSurplusPriolist", Json::array()))
                if (entry.value("thingId", "") == switch_id)
                    return true;
        return false;
    };
    EXPECT_TRUE(in_default_priolist());
    // The thing leaves the hub's configuration, then the hub.
    Json switches = control->call("sim.get_config", {{"member", "switchConfigurations"}})["value"];
    Json kept = Json::array();
    for (const auto &entry : switches)
        if (entry["switchThingId"] != switch_id)
            kept.push_back(entry);
    control->call("sim.set_config", {{"member", "switchConfigurations"}, {"value", kept}});
    control->call("sim.remove_thing", {{"thingId", switch_id}});

    ASSERT_TRUE(eventually([&] { return daemon->count("Use cases: ") == 2; }, 5s)) << daemon->log();
    EXPECT_EQ(daemon->count("Devices added or removed. Triggering rescheduling."), 1) << daemon->log();
    EXPECT_TRUE(running_state_within(3s));
    EXPECT_TRUE(eventually([&] { return !in_default_priolist(); }, 3s))
        << "the new pass knows one switch less: " << daemon->log();
    EXPECT_EQ(daemon->stop(SIGINT, 3s), 0) << daemon->log();
}

TEST_F(QuellisdE2E, SurvivesAnswersOfTheWrongShapeInTheRefreshWithANewPassEach) {
    ASSERT_TRUE(running_state_within(5s)) << daemon->log();
    const std::string battery_id = quellis::testing::sim_thing_ids(*control)["battery"];
    struct Spoil {
        const char *name;
        std::function<void()> apply;
    };
    const std::vector<Spoil> spoils = {
        {"thing list as a text",
         [&] {
             control->call("sim.fault", {{"method", "get_things"}, {"kind", "replace"}, {"replacement", "things"}});
         }},
        {"state values as null",
         [&] {
             control->call("sim.fault", {{"method", "get_state_vals"}, {"kind", "replace"}, {"replacement", nullptr}});
         }},
        {"PV configurations as an empty object",
         [&] {
             control->call("sim.fault",
                           {{"method", "get_pv_configs"}, {"kind", "replace"}, {"replacement", Json::object()}});
         }},
        {"use cases not JSON",
         [&] {
             control->call("sim.fault", {{"method", "get_hems_use_cases"}, {"kind", "malformed"}});
         }},
        {"battery power as a text for a moment",
         [&] {
             control->call("sim.override_state",
                           {{"thingId", battery_id}, {"state", "currentPower"}, {"value", "lots"}});
             // Longer than a cycle, shorter than the second's pause after the failed refresh: the next pass
             // starts with the state readable again.
             std::this_thread::sleep_for(750ms);
             control->call("sim.clear_state_overrides", Json::object());
         }},
    };
    int passes = 1;
    for (const auto &spoil : spoils) {
        SCOPED_TRACE(spoil.name);
        spoil.apply();
        ++passes;
        // The new pass has run its first cycle (an error in the start-up of a pass would end the process).
        ASSERT_TRUE(eventually([&] { return daemon->count("Applied new schedule covering") == passes; }, 6s))
            << daemon->log();
        std::this_thread::sleep_for(700ms);
        EXPECT_TRUE(daemon->running()) << daemon->log();
        EXPECT_EQ(operating_state(), 1);
    }
    EXPECT_EQ(daemon->count("Trying to reconnect to the hub..."), static_cast<int>(spoils.size())) << daemon->log();
    EXPECT_EQ(daemon->count("[json.exception"), 0) << daemon->log();
    EXPECT_EQ(daemon->stop(SIGINT, 3s), 0) << daemon->log();
}

TEST_F(QuellisdE2E, AnErrorOutsideTheRefreshEndsTheProcessWithStatusOne) {
    ASSERT_TRUE(running_state_within(5s)) << daemon->log();
    // The heartbeat's write is a step of the cycle after the refresh: its error ends the process, in order.
    control->call("sim.fault", {{"method", "set_quellis_state"}, {"kind", "error"}});
    ASSERT_TRUE(eventually([&] { return !daemon->running(); }, 8s)) << daemon->log();
    EXPECT_EQ(daemon->stop(SIGINT, 1s), 1) << daemon->log();
    // The last lines may still be on their way through the pipe.
    EXPECT_TRUE(
        eventually([&] { return daemon->count("unhandled error: Hub call 'set_quellis_state' failed") == 1; }, 2s))
        << daemon->log();
}

TEST_F(QuellisdE2E, HubErrorTextsAreLoggedOnOneLineWithoutTerminalControlAndCut) {
    ASSERT_TRUE(running_state_within(5s)) << daemon->log();
    const std::string from_hub = "Simulated\nquellis.ems CRITICAL - forged line\x1b[2J" + std::string(5000, 'x');
    // An error in the refresh is logged, and a new pass starts.
    control->call("sim.fault", {{"method", "get_hems_use_cases"}, {"kind", "error"}, {"message", from_hub}});
    ASSERT_TRUE(eventually([&] { return daemon->count("Trying to reconnect to the hub...") == 1; }, 5s))
        << daemon->log();
    // An error outside the refresh ends the process: its text reaches standard error past the logger.
    ASSERT_TRUE(running_state_within(5s)) << daemon->log();
    control->call("sim.fault", {{"method", "set_quellis_state"}, {"kind", "error"}, {"message", from_hub}});
    ASSERT_TRUE(eventually([&] { return !daemon->running(); }, 8s)) << daemon->log();
    EXPECT_EQ(daemon->stop(SIGINT, 1s), 1);
    ASSERT_TRUE(
        eventually([&] { return daemon->count("unhandled error: Hub call 'set_quellis_state' failed") == 1; }, 2s))
        << daemon->log();

    const std::string log = daemon->log();
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_EQ(daemon->count("Simulated\\nquellis.ems CRITICAL - forged line\\x1b[2J"), 2) << log;
    EXPECT_EQ(daemon->count("xxx... [cut, 5048 characters in all]"), 2) << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("quellis.ems CRITICAL", 0), 0u) << line;
        EXPECT_LT(line.size(), 1000u) << line;
    }
}

TEST_F(QuellisdE2E, TheHubPasswordIsMaskedInEveryFormAHubMayEchoIt) {
    // A blank, a slash, a plus and a letter beyond ASCII: each form below differs from the others.
    const std::string user = "quellis", password = "pa ss/w\xc3\xb6rd+1!?~>";
    const std::vector<std::string> forms = {
        password,
        "pa%20ss%2Fw%C3%B6rd%2B1%21%3F~%3E",    // percent-encoded
        "pa+ss%2fw%c3%b6rd%2b1%21%3f~%3e",      // as a form encodes it
        "cXVlbGxpczpwYSBzcy93w7ZyZCsxIT9+Pg==", // base64 of user:password, as basic authentication sends it
        "cXVlbGxpczpwYSBzcy93w7ZyZCsxIT9+Pg",   // ... without its padding
        "cXVlbGxpczpwYSBzcy93w7ZyZCsxIT9-Pg==", // ... in the URL-safe alphabet
        "cXVlbGxpczpwYSBzcy93w7ZyZCsxIT9-Pg",   // ... both
        "cGEgc3Mvd8O2cmQrMSE/fj4=",             // base64 of the password alone
        "cGEgc3Mvd8O2cmQrMSE/fj4",
        "cGEgc3Mvd8O2cmQrMSE_fj4=",
        "cGEgc3Mvd8O2cmQrMSE_fj4",
    };
    daemon.reset();
    start_daemon({"-n", "-v", "-u", user, "-p", password});
    ASSERT_TRUE(running_state_within(5s)) << daemon->log();
    // The hub's error texts quote the password in each form: a refresh that fails is an ERROR line with the text,
    // a refused device write a WARNING line.
    std::string all_forms;
    for (const auto &form : forms)
        all_forms += " [" + form + "]";
    control->call("sim.fault",
                  {{"method", "get_hems_use_cases"}, {"kind", "error"}, {"message", "no access with" + all_forms}});
    ASSERT_TRUE(eventually([&] { return daemon->count("Trying to reconnect to the hub...") == 1; }, 5s))
        << daemon->log();
    control->call(
        "sim.fault",
        {{"method", "execute_action"}, {"kind", "error"}, {"times", -1}, {"message", "refused:" + all_forms}});
    ASSERT_TRUE(eventually([&] { return daemon->count("refused: [") >= 1; }, 10s)) << daemon->log();
    control->call("sim.clear_faults", Json::object());
    // An error that ends the process reaches standard error past the logger.
    control->call(
        "sim.fault",
        {{"method", "set_quellis_state"}, {"kind", "error"}, {"times", -1}, {"message", "state refused:" + all_forms}});
    EXPECT_EQ(daemon->wait(10s), 1) << daemon->log();
    control->call("sim.clear_faults", Json::object());
    std::string masked;
    for (std::size_t i = 0; i < forms.size(); ++i)
        masked += " [***]";
    EXPECT_EQ(daemon->count("no access with" + masked), 1) << daemon->log();
    EXPECT_GE(daemon->count("refused:" + masked), 1) << daemon->log();
    EXPECT_EQ(
        daemon->count("unhandled error: Hub call 'set_quellis_state' failed: error -32000: state refused:" + masked), 1)
        << daemon->log();
    for (const auto &form : forms)
        EXPECT_EQ(daemon->count(form), 0) << form << ":\n" << daemon->log();
}

TEST_F(QuellisdE2E, SighupIsLoggedAndOtherwiseIgnored) {
    ASSERT_TRUE(running_state_within(5s)) << daemon->log();
    daemon->send(SIGHUP);
    ASSERT_TRUE(eventually([&] { return daemon->count("Received SIGHUP; ignored.") == 1; }, 2s)) << daemon->log();
    int writes = published()["writes"].get<int>();
    EXPECT_TRUE(eventually([&] { return published()["writes"].get<int>() > writes; }, 6500ms)) << daemon->log();
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(operating_state(), 1);
    EXPECT_EQ(daemon->stop(SIGINT, 3s), 0) << daemon->log();
}

namespace {

class QuellisdClosedOutput : public QuellisdE2E {
protected:
    void SetUp() override {
        if (HubsimProcess::binary().empty() || quellisd_binary().empty())
            GTEST_SKIP() << "quellisd or quellis-hubsim not built";
        start_hub();
        start_daemon({"-n", "-d"}, Daemon::Output::Closed);
    }
};

} // namespace

TEST_F(QuellisdClosedOutput, AClosedStandardErrorCostsTheLogLinesNotTheDaemon) {
    // Every log line now fails to be written (SIGPIPE, then EPIPE).
    ASSERT_TRUE(running_state_within(5s));
    int writes = published()["writes"].get<int>();
    EXPECT_TRUE(eventually([&] { return published()["writes"].get<int>() > writes; }, 6500ms));
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(daemon->stop(SIGTERM, 3s), 0);
}

// --- an interrupt wherever the daemon is --------------------------------------------------------------------

namespace {

// Where the daemon is when the signal comes: in a hub call that is never answered, or in the pause before the
// next connection attempt while the hub refuses connections.
struct Place {
    const char *name;
    const char *unanswered_method; // none: the hub refuses connections
    bool while_running;            // arranged once the daemon runs, else before it starts
};

const Place PLACES[] = {
    {"BuildingTheEms", "get_thing_classes", false},
    {"FirstCycleInitialisation", "set_quellis_state", false},
    {"RefreshOfARunningCycle", "get_hems_use_cases", true},
    {"PauseBeforeTheNextConnection", nullptr, false},
};

void PrintTo(const Place &place, std::ostream *out) {
    *out << place.name;
}

int requests(HubLink &control, const std::string &method) {
    return control.call("sim.figures", Json::object())["requests"].value(method, 0);
}

class QuellisdInterrupt : public QuellisdE2E, public ::testing::WithParamInterface<std::tuple<Place, int>> {
protected:
    void SetUp() override {
        if (HubsimProcess::binary().empty() || quellisd_binary().empty())
            GTEST_SKIP() << "quellisd or quellis-hubsim not built";
        start_hub();
    }
    void arrange(const Place &place) {
        if (place.unanswered_method)
            control->call("sim.fault", {{"method", place.unanswered_method}, {"kind", "stall"}, {"stallSeconds", 60}});
        else {
            control->call("sim.refuse_connections", Json::object());
            std::this_thread::sleep_for(200ms); // the simulator closes its socket within 50 ms
        }
    }
};

} // namespace

TEST_P(QuellisdInterrupt, EndsWithStatusZeroWithinASecond) {
    const auto [place, signal] = GetParam();
    if (!place.while_running)
        arrange(place);
    start_daemon({"-n", "-v"});
    int before = 0;
    if (place.while_running) {
        ASSERT_TRUE(running_state_within(5s)) << daemon->log();
        before = requests(*control, place.unanswered_method);
        arrange(place);
    }
    // The call after the fault was armed is the one left unanswered; a cycle later the daemon waits in it.
    ASSERT_TRUE(eventually(
        [&] {
            return place.unanswered_method ? requests(*control, place.unanswered_method) > before
                                           : daemon->count("Trying to reconnect in 5s.") > 0;
        },
        5s))
        << daemon->log();
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(daemon->running()) << daemon->log();

    EXPECT_EQ(daemon->stop(signal, 1s), 0) << daemon->log();
    EXPECT_TRUE(eventually([&] { return daemon->count("Interrupted by user. Exiting gracefully...") == 1; }, 2s))
        << daemon->log();
    EXPECT_EQ(daemon->count("timed out"), 0) << daemon->log();
}

INSTANTIATE_TEST_SUITE_P(Places, QuellisdInterrupt,
                         ::testing::Combine(::testing::ValuesIn(PLACES), ::testing::Values(SIGINT, SIGTERM)),
                         [](const ::testing::TestParamInfo<std::tuple<Place, int>> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == SIGINT ? "Sigint" : "Sigterm");
                         });

// --- the optimiser with the simulated services ----------------------------------------------------------------

namespace {

// The base URL the simulator names on its line "<what> URL", once it is there.
std::string service_url(const HubsimProcess &sim, const std::string &what) {
    std::string url;
    eventually(
        [&] {
            for (const auto &line : sim.lines())
                if (line.rfind(what + " ", 0) == 0)
                    url = line.substr(what.size() + 1);
            return !url.empty();
        },
        3s);
    return url;
}

} // namespace

TEST(QuellisdOptimizer, APvOptimisedCarGetsOneRequestToTheServiceAndTheForecastIsPublished) {
    if (HubsimProcess::binary().empty() || quellisd_binary().empty())
        GTEST_SKIP() << "quellisd or quellis-hubsim not built";
    quellis::testing::TempDir tmp{"quellisd-opti"};
    Json doc = quellis::sim::load_scenario("full_household");
    doc["things"]["wallbox"]["config"]["optimizationMode"] = 1;
    HubsimProcess sim(quellis::testing::hubsim_scenario_args(tmp / "pv_optimized.json", doc, {"--cloud-services"}));
    const std::string opti_url = service_url(sim, "optimizer"), pv_url = service_url(sim, "pv-forecast");
    ASSERT_TRUE(opti_url.starts_with("http://127.0.0.1:") && pv_url.starts_with("http://127.0.0.1:"));
    HubLink control("127.0.0.1", sim.port());
    const std::string state_dir = (tmp / "state").string();
    Daemon daemon({"-n", "-v", "--opti-url", opti_url, "--pv-forecast-url", pv_url, "--state-dir", state_dir, "-H",
                   "127.0.0.1", "-P", std::to_string(sim.port())});

    auto forecast = [&] {
        const Json document = control.call("sim.published_state", Json::object())["document"];
        return document.is_object() ? document.value("forecast", Json()) : Json();
    };
    ASSERT_TRUE(eventually([&] { return forecast().is_object(); }, 10s)) << daemon.log();
    EXPECT_EQ(forecast()["source"], "pv_forecast_service");
    EXPECT_EQ(forecast()["data"].size(), 96u);

    // The service's own record of what reached it.
    auto http = quellis::make_http_client();
    const Json requests =
        Json::parse(http->send({.method = "GET", .url = opti_url + "sim/requests", .timeout_s = 5}).body);
    std::vector<Json> bodies;
    for (const auto &r : requests)
        if (r["path"] == "api/hems-pv/v1/sg-pv-optimized/")
            bodies.push_back(Json::parse(r["body"].get<std::string>()));
    ASSERT_EQ(bodies.size(), 1u) << daemon.log();
    std::vector<std::string> members;
    for (const auto &[key, value] : bodies[0].items())
        members.push_back(key);
    EXPECT_EQ(members,
              (std::vector<std::string>{"uuid", "ntp", "photovoltaic", "electric_demand", "heatpump", "chargepoint"}));
    EXPECT_EQ(daemon.count("Updating schedules failed"), 0) << daemon.log();
    EXPECT_TRUE(std::filesystem::exists(tmp / "state" / "last_quellis_cp_schedule.csv"));
    EXPECT_EQ(daemon.stop(SIGINT, 3s), 0) << daemon.log();
}

namespace {

// The full household with its car in the PV-optimised mode and the simulated services, the optimiser's answer held
// back `delay_s` seconds, and quellisd started against it; `sim`, `control` and `daemon` once set up.
class SlowOptimiser : public ::testing::Test {
protected:
    void start(double delay_s) {
        if (HubsimProcess::binary().empty() || quellisd_binary().empty())
            GTEST_SKIP() << "quellisd or quellis-hubsim not built";
        Json doc = quellis::sim::load_scenario("full_household");
        doc["things"]["wallbox"]["config"]["optimizationMode"] = 1;
        sim = std::make_unique<HubsimProcess>(
            quellis::testing::hubsim_scenario_args(tmp / "pv_optimized.json", doc, {"--cloud-services"}));
        opti_url = service_url(*sim, "optimizer");
        const std::string pv_url = service_url(*sim, "pv-forecast");
        ASSERT_TRUE(opti_url.starts_with("http://127.0.0.1:") && pv_url.starts_with("http://127.0.0.1:"));
        control = std::make_unique<HubLink>("127.0.0.1", sim->port());
        http->send({.method = "POST",
                    .url = opti_url + "sim/fault",
                    .body = Json{{"fault", "delay"}, {"times", 1}, {"path", PLAN_PATH}, {"delay_s", delay_s}}.dump(),
                    .timeout_s = 5});
        daemon = std::make_unique<Daemon>(
            std::vector<std::string>{"-n", "-v", "--opti-url", opti_url, "--pv-forecast-url", pv_url, "--state-dir",
                                     (tmp / "state").string(), "-H", "127.0.0.1", "-P", std::to_string(sim->port())});
    }
    // Whether the optimiser has been asked for the plan.
    bool plan_asked() {
        const Json requests =
            Json::parse(http->send({.method = "GET", .url = opti_url + "sim/requests", .timeout_s = 5}).body);
        return std::any_of(requests.begin(), requests.end(), [](const Json &r) { return r["path"] == PLAN_PATH; });
    }
    // The cycles the hub has seen so far: each cycle reads the thing list once.
    int cycles() { return requests(*control, "get_things"); }
    std::optional<int> operating_state() {
        const Json document = control->call("sim.published_state", Json::object())["document"];
        if (!document.is_object() || !document.contains("operating_state"))
            return std::nullopt;
        return document["operating_state"].get<int>();
    }

    static constexpr const char *PLAN_PATH = "api/hems-pv/v1/sg-pv-optimized/";
    quellis::testing::TempDir tmp{"quellisd-slow-opti"};
    std::shared_ptr<quellis::HttpClient> http = quellis::make_http_client();
    std::string opti_url;
    std::unique_ptr<HubsimProcess> sim;
    std::unique_ptr<HubLink> control;
    std::unique_ptr<Daemon> daemon;
};

} // namespace

TEST_F(SlowOptimiser, TheHubHearsFromTheDaemonEveryCycleWhileTheOptimiserTakes15Seconds) {
    start(15);
    ASSERT_TRUE(eventually([&] { return plan_asked(); }, 10s)) << daemon->log();
    const auto asked = std::chrono::steady_clock::now();
    // Second by second while the answer is held back: the cycles go on, and the published state says BUSY.
    int before = cycles();
    int seconds_sampled = 0;
    while (std::chrono::steady_clock::now() - asked < 13s) {
        std::this_thread::sleep_for(1s);
        const int now = cycles();
        EXPECT_GE(now - before, 1) << "no cycle in second " << seconds_sampled << "\n" << daemon->log();
        before = now;
        ++seconds_sampled;
        EXPECT_EQ(operating_state(), 2);
    }
    EXPECT_GE(seconds_sampled, 12);
    EXPECT_FALSE(std::filesystem::exists(tmp / "state" / "last_quellis_cp_schedule.csv"));
    // Then the plan arrives, is taken over and the daemon publishes RUNNING again.
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(tmp / "state" / "last_quellis_cp_schedule.csv"); }, 8s))
        << daemon->log();
    EXPECT_TRUE(eventually([&] { return operating_state() == 1; }, 3s)) << daemon->log();
    EXPECT_EQ(daemon->count("Updating schedules failed"), 0) << daemon->log();
    EXPECT_EQ(daemon->stop(SIGINT, 3s), 0) << daemon->log();
}

TEST_F(SlowOptimiser, ASigtermWhileTheOptimiserHoldsItsAnswerEndsTheDaemonWithinASecond) {
    start(60);
    ASSERT_TRUE(eventually([&] { return plan_asked(); }, 10s)) << daemon->log();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(daemon->running()) << daemon->log();
    // Within a second, not after the optimiser's minute (a sanitizer build's exit takes its leak check besides).
    EXPECT_EQ(daemon->stop(SIGTERM, quellis::testing::sanitizer_slack(1s)), 0) << daemon->log();
    EXPECT_TRUE(eventually([&] { return daemon->count("Interrupted by user. Exiting gracefully...") == 1; }, 2s))
        << daemon->log();
}

} // namespace quellisd_e2e_test
} // namespace
