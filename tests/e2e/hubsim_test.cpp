// The quellis-hubsim executable: starts on a free port, serves its scenario, asks for credentials
// when told, answers the sim.* controls over the wire and stops cleanly on SIGTERM.
#include "hubkit/hub_link.hpp"
#include "quellis/platform/http_client.hpp"
#include "support/hubsim_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace hubsim_test {

using hubkit::HubError;
using hubkit::HubLink;
using hubkit::Json;
using quellis::testing::HubsimProcess;

namespace {

// Runs the real simulator as a separate process in each test, drives it over loopback through
// HubLink or HTTP, and checks both the replies and the lines it printed. The sim.* calls arm
// faults, move the clock and read figures on the same port that serves the ordinary hub methods.
// Output that appears only at shutdown, such as the last figures line, is read after stop(), which
// also gives the exit code. The skip is a macro because GTEST_SKIP returns from the function it
// stands in: inside a helper it would leave the helper, and the test would run on without a
// binary.
#define NEED_HUBSIM()                                                                                                  \
    if (HubsimProcess::binary().empty())                                                                               \
    GTEST_SKIP() << "quellis-hubsim not built"

std::string scenario(const std::string &name) {
    return std::string(QUELLIS_SCENARIO_DIR) + "/" + name + ".json";
}

TEST(Hubsim, ServesTheScenarioAndItsControlsOverLoopback) {
    NEED_HUBSIM();
    // With --report-every 0 no periodic figures are printed, so the last line of output can only
    // be the one written on the way out.
    HubsimProcess sim({"--scenario", scenario("pv_only"), "--report-every", "0"});
    ASSERT_GT(sim.port(), 0);
    HubLink hub("127.0.0.1", sim.port());
    hub.handshake();
    Json things = hub.get_things()["params"]["things"];
    ASSERT_EQ(things.size(), 2u);
    EXPECT_EQ(hub.get_hems_use_cases()["availableUseCases"], Json::array({"HemsUseCasePv"}));

    // A state set through the controls shows in the next hub read.
    Json listed = hub.call("sim.things", Json::object())["things"];
    // The controls know a thing by its scenario key, while the hub's own methods take its id, so
    // the entry is looked up here to get from one to the other.
    auto grid = std::find_if(listed.begin(), listed.end(), [](const Json &t) { return t["key"] == "grid"; });
    ASSERT_NE(grid, listed.end());
    hub.call("sim.set_state", {{"thing", "grid"}, {"state", "connected"}, {"value", false}});
    Json vals = hub.get_state_vals((*grid)["id"]);
    // Reads the first entry only, so this relies on "connected" being the first state the grid
    // lists.
    EXPECT_EQ(vals[0]["value"], false);

    // Real time: the household moves on by itself, and sim.advance runs it ahead.
    double t0 = hub.call("sim.time", Json::object())["now"];
    double t1 = hub.call("sim.advance", {{"seconds", 3600}})["now"];
    // A lower bound, not an equality: the clock also runs by itself between the two calls, so the
    // difference may be a little over 3600.
    EXPECT_GE(t1 - t0, 3600.0);
    EXPECT_GT(hub.call("sim.figures", Json::object())["requests"]["get_things"], 0);

    EXPECT_EQ(sim.stop(), 0);
    auto out = sim.lines();
    ASSERT_FALSE(out.empty());
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means
    // "starts with". The same idiom is used throughout these tests.
    EXPECT_EQ(out.front().rfind("listening on 127.0.0.1:", 0), 0u);
    EXPECT_EQ(out.back().rfind("figures ", 0), 0u) << "a last figures line on the way out";
}

// The figures lines: a short line in kW for a person, one JSON object per line with --report-json for scripts.
TEST(Hubsim, PrintsItsFiguresForAPersonOrAsJson) {
    NEED_HUBSIM();
    HubsimProcess person({"--scenario", scenario("full_household"), "--report-every", "0", "--sun-hour", "11"});
    HubsimProcess script({"--scenario", scenario("full_household"), "--report-every", "0", "--report-json"});
    ASSERT_EQ(person.stop(), 0);
    ASSERT_EQ(script.stop(), 0);

    auto out = person.lines();
    ASSERT_FALSE(out.empty());
    // at() throws if the simulator printed a single line, where operator[] would read past the
    // end.
    EXPECT_NE(out.at(1).find("the sun as at 11:00"), std::string::npos) << out.at(1);
    const std::string &line = out.back();
    EXPECT_EQ(line.rfind("figures ", 0), 0u) << line;
    // Each part is searched for by itself, so neither the order nor the values are checked. The
    // sun's hour is matched without its minutes, because the clock moves on between start and
    // stop.
    for (const char *part : {" (sun 11:", " | grid ", " kW | PV ", " | battery ", ", SoC ", " | heat pump ",
                             " | heating rod ", " | switches ", " of 2 on", " | car "})
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    EXPECT_EQ(line.find('{'), std::string::npos) << line;

    out = script.lines();
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back().rfind("figures {", 0), 0u) << out.back();
    // "figures " is 8 characters long, so substr(8) leaves the JSON object from its opening brace.
    Json figures = Json::parse(out.back().substr(8));
    EXPECT_TRUE(figures["totalRequests"].is_number_integer());
    EXPECT_TRUE(figures["gridImportWh"].is_number());
}

// Whatever the date, --sun-date puts the sun on a day of the year: on 21 June at 11:00 the roof of the full
// household (9.8 kWp) gives more than 6 kW, in December too.
TEST(Hubsim, PutsTheSunOnTheDayOfTheYearAskedFor) {
    NEED_HUBSIM();
    HubsimProcess sim({"--scenario", scenario("full_household"), "--report-every", "0", "--sun-date", "06-21",
                       "--sun-hour", "11", "--cloud-services"});
    HubLink hub("127.0.0.1", sim.port());
    hub.handshake();
    Json listed = hub.call("sim.things", Json::object())["things"];
    auto pv = std::find_if(listed.begin(), listed.end(), [](const Json &t) { return t["key"] == "pv"; });
    ASSERT_NE(pv, listed.end());
    const double pv_w =
        hub.call("sim.get_state", {{"thingId", (*pv)["id"]}, {"state", "currentPower"}})["value"].get<double>();
    // Production counts as negative power, so more than 6 kW from the roof reads as less than
    // -6000 W.
    EXPECT_LT(pv_w, -6000);
    ASSERT_EQ(sim.stop(), 0);
    auto out = sim.lines();
    ASSERT_GE(out.size(), 4u);
    // With --cloud-services the line about the sun is expected at index 3, not at 1 as in the test
    // before, hence the check for at least four lines.
    EXPECT_NE(out.at(3).find("the sun as on 06-21 at 11:00"), std::string::npos) << out.at(3);
    EXPECT_NE(out.back().find(" (sun 21 Jun 11:"), std::string::npos) << out.back();
}

// The figures count the bursts of requests (a client's cycles: one opens after a pause of 0.2 s or more) and come at
// once on SIGUSR1, and --record-requests writes every request down, for a minimal client to replay.
TEST(Hubsim, CountsTheBurstsOfRequestsAndWritesThemDown) {
    NEED_HUBSIM();
    quellis::testing::TempDir dir("hubsim-record");
    const std::string record = (dir / "requests.tsv").string();
    HubsimProcess sim(
        {"--scenario", scenario("pv_only"), "--report-every", "0", "--report-json", "--record-requests", record});
    HubLink hub("127.0.0.1", sim.port());
    hub.handshake();
    struct Burst {
        int requests;
        int pause_ms; // before the burst
    };
    // With the 0.2 s limit these make three bursts: 3 requests, then 1 + 2 joined across the 50 ms
    // pause, then 2 after 250 ms. That is 8 requests in all, the numbers checked below.
    const Burst bursts[] = {{3, 0}, {1, 300}, {2, 50}, {2, 250}};
    std::vector<std::string> asked;
    for (const auto &burst : bursts) {
        std::this_thread::sleep_for(std::chrono::milliseconds(burst.pause_ms));
        for (int i = 0; i < burst.requests; ++i) {
            // The running count gives every request its own id, thing-0 to thing-7, so each
            // recorded line can be matched to the request that caused it.
            asked.push_back("thing-" + std::to_string(asked.size()));
            try {
                hub.get_state_vals(asked.back());
            } catch (const hubkit::RequestRefusedError &) {
                // no such thing: a request all the same
            }
        }
    }
    hub.disconnect();
    // Fetches the output anew on every call, so it can be polled while the simulator is still
    // running.
    auto figures_lines = [&] {
        std::vector<Json> found;
        for (const auto &line : sim.lines())
            if (line.rfind("figures {", 0) == 0)
                found.push_back(Json::parse(line.substr(8)));
        return found;
    };
    ASSERT_TRUE(figures_lines().empty()) << "--report-every 0: no figures unasked";
    ASSERT_EQ(::kill(sim.pid(), SIGUSR1), 0);
    // The signal is handled at some later moment in the other process, so this polls for up to 250
    // × 20 ms = 5 s and goes on as soon as the line is there.
    for (int i = 0; i < 250 && figures_lines().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(figures_lines().size(), 1u);
    ASSERT_EQ(sim.stop(), 0);
    const auto figures = figures_lines();
    ASSERT_EQ(figures.size(), 2u) << "the one asked for and the last one on the way out";
    // No request is sent between the signal and the stop, so both lines must carry the same
    // counts.
    for (const Json &f : figures) {
        EXPECT_EQ(f["totalRequests"], 8);
        EXPECT_EQ(f["requestBursts"], 3) << "the 50 ms pause continues a burst";
    }

    std::ifstream in(record);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), asked.size()) << "the handshake is the server's own and not written down";
    double last = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto tab = lines[i].find('\t');
        // A line holds time, method and parameters, separated by tabs. If there is no tab at all,
        // tab is npos and tab + 1 wraps to 0, so this search fails as well and the one assertion
        // on tab2 covers both cases.
        const auto tab2 = lines[i].find('\t', tab + 1);
        ASSERT_NE(tab2, std::string::npos) << lines[i];
        const double t = std::stod(lines[i].substr(0, tab));
        EXPECT_GE(t, last);
        last = t;
        EXPECT_EQ(lines[i].substr(tab + 1, tab2 - tab - 1), "get_state_vals");
        EXPECT_EQ(Json::parse(lines[i].substr(tab2 + 1)), Json({{"thingId", asked[i]}}));
    }
}

// Over the websocket as in process: a slow hub answers a write at once and carries it out later; a lost request gets
// no answer (the client gives it up) and is not carried out, and the next request goes through.
TEST(Hubsim, ASlowHubAndALostRequestOverTheWire) {
    NEED_HUBSIM();
    HubsimProcess sim({"--scenario", scenario("full_household"), "--report-every", "0"});
    ASSERT_GT(sim.port(), 0);
    HubLink hub("127.0.0.1", sim.port());
    hub.handshake();
    std::string sw, power;
    const Json listed = hub.call("sim.things", Json::object());
    for (const auto &t : listed["things"])
        if (t["key"] == "switch_2") {
            sw = t["id"];
            for (const auto &st : hub.get_state_types(t["thingClassId"]))
                if (st["name"] == "power")
                    power = st["id"];
        }
    // power is set only inside the branch that sets sw, so this one check shows that both the
    // switch and its state type were found.
    ASSERT_FALSE(power.empty());
    // Reads the state through the simulator's control, by name, to see what the household really
    // holds. The fault below names execute_action only, so these reads are not delayed.
    const auto shown = [&] { return hub.call("sim.get_state", {{"thingId", sw}, {"state", "power"}})["value"]; };
    const bool before = shown().get<bool>();

    hub.call("sim.fault",
             {{"method", "execute_action"}, {"kind", "slow"}, {"delaySeconds", 1.0}, {"thing", "switch_2"}});
    const auto t0 = std::chrono::steady_clock::now();
    // Writes the opposite of the present value, since writing the same one would show no
    // difference between carried out and not.
    hub.execute_action(sw, power, !before);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500)) << "answered at once";
    EXPECT_EQ(shown(), before) << "not carried out yet";
    // Waits at most 40 × 50 ms = 2 s, twice the armed delay, and stops at the first change.
    for (int i = 0; i < 40 && shown() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(shown(), !before) << "carried out about a second later";
    // Together with the check for an early answer this shows that the delay lies in the carrying
    // out. The bound is 100 ms under the armed second to leave some tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));

    // No "times" is given and the fault takes a single request: the write after the lost one
    // succeeds without anything being disarmed.
    hub.call("sim.fault", {{"method", "execute_action"}, {"kind", "lost"}});
    // Shortens the wait for the answer that will not come. It stays in force for the remaining
    // calls on this link.
    hub.set_request_timeout(0.5);
    EXPECT_THROW(hub.execute_action(sw, power, before), hubkit::RequestTimedOutError);
    // Gives a write that was merely late the time to show, so that the next check can tell lost
    // from slow.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(shown(), !before) << "never carried out";
    hub.execute_action(sw, power, before);
    EXPECT_EQ(shown(), before) << "the next one goes through";
    EXPECT_EQ(sim.stop(), 0);
}

TEST(Hubsim, RequiresTheConfiguredCredentials) {
    NEED_HUBSIM();
    const std::string password = "s3cret-hub-pass";
    HubsimProcess sim({"--scenario", scenario("full_household"), "--user", "quellis", "--password", password});
    HubLink wrong("127.0.0.1", sim.port(), std::string("quellis"), std::string("guess"));
    EXPECT_THROW(wrong.handshake(), HubError);
    // This link has no credentials and makes no handshake call of its own; the refusal has to
    // surface from the first ordinary request.
    HubLink anonymous("127.0.0.1", sim.port());
    EXPECT_THROW(anonymous.get_things(), HubError);
    HubLink right("127.0.0.1", sim.port(), std::string("quellis"), password);
    EXPECT_NO_THROW(right.handshake());
    EXPECT_FALSE(right.get_things()["params"]["things"].empty());
    // Covers everything printed up to here, including whatever the two refused clients and the
    // accepted one caused.
    for (auto &line : sim.lines())
        EXPECT_EQ(line.find(password), std::string::npos) << "the simulator printed the password";
}

// A fault armed for "handshake" answers the next new connections' handshakes with the hub's error, its code that of a
// login where the fault names it: a hub busy starting up, or one that refuses every login. The connection that armed
// it goes on.
TEST(Hubsim, AnswersHandshakesWithAnErrorWhenTold) {
    NEED_HUBSIM();
    HubsimProcess sim({"--scenario", scenario("pv_only"), "--report-every", "0"});
    HubLink control("127.0.0.1", sim.port());
    // Faults for one method are used up in the order they were armed: two "Hub busy" refusals,
    // then one "Who are you". Both are armed over the control link, which is already connected by
    // the second call and so does not use up a refusal itself.
    control.call("sim.fault", {{"method", "handshake"}, {"kind", "error"}, {"times", 2}, {"message", "Hub busy"}});
    control.call("sim.fault",
                 {{"method", "handshake"}, {"kind", "error"}, {"message", "Who are you"}, {"code", -32001}});
    HubLink hub("127.0.0.1", sim.port());
    struct Expected {
        const char *message;
        long long code;
        bool login;
    };
    // One handshake per entry, on the same link. The first two show the code used when the fault
    // names none, -32000, which is not a login refusal; the third names -32001, which is.
    for (const Expected e : {Expected{"Hub busy", -32000, false}, Expected{"Hub busy", -32000, false},
                             Expected{"Who are you", -32001, true}}) {
        try {
            hub.handshake();
            // ADD_FAILURE records the failure without throwing, so the loop goes on to the
            // connection check. An exception of another type is not caught here and fails the
            // whole test.
            ADD_FAILURE() << "the handshake went through";
        } catch (const hubkit::HandshakeRefusedError &error) {
            EXPECT_NE(error.hub_message().find(e.message), std::string::npos) << error.what();
            EXPECT_EQ(error.code(), e.code);
            EXPECT_EQ(error.login_refused(), e.login);
        }
        EXPECT_FALSE(hub.connected()) << "a refused handshake leaves no connection";
    }
    // The three refusals are spent, and the same link object can connect again after them.
    EXPECT_NO_THROW(hub.handshake());
    EXPECT_FALSE(hub.get_things()["params"]["things"].empty());
    EXPECT_EQ(control.call("sim.figures", Json::object())["faultsArmed"], 0);
}

TEST(Hubsim, RefusesABadCommandLineOrScenario) {
    NEED_HUBSIM();
    // The HubsimProcess constructor throws when the simulator does not come up, so a refused
    // command line is seen here as an exception. A user without a password is refused.
    EXPECT_THROW(HubsimProcess({"--user", "only-a-user"}), std::runtime_error);
    EXPECT_THROW(HubsimProcess({"--scenario", "/nonexistent/scenario.json"}), std::runtime_error);
    EXPECT_THROW(HubsimProcess({"--sun-hour", "25"}), std::runtime_error);
    // In turn: a day February never has, a month past 12, a missing leading zero, the wrong
    // separator, and a sign where a digit belongs. The last has the right length and a dash in the
    // right place, so a check of those two alone would let it pass.
    for (const char *date : {"02-30", "13-01", "6-21", "06/21", "+6-21"})
        EXPECT_THROW(HubsimProcess({"--sun-date", date}), std::runtime_error) << date;
}

} // namespace

// With --cloud-services the simulator also serves the optimisation and PV forecast services and names their URLs.
TEST(Hubsim, ServesTheCloudServicesWhenAsked) {
    NEED_HUBSIM();
    HubsimProcess sim({"--scenario", scenario("full_household"), "--report-every", "0", "--cloud-services",
                       "--opti-user", "household-17", "--opti-password", "secret"});
    std::string opti_url, pv_url;
    // Polls for up to 5 s, as the URLs may not be printed yet. The loop ends on the pv-forecast
    // line alone, so it counts on the optimizer line coming no later than that one.
    for (int i = 0; i < 250 && pv_url.empty(); ++i) {
        for (const auto &line : sim.lines()) {
            if (line.rfind("optimizer ", 0) == 0)
                opti_url = line.substr(10);
            if (line.rfind("pv-forecast ", 0) == 0)
                pv_url = line.substr(12);
        }
        if (pv_url.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(opti_url.rfind("http://127.0.0.1:", 0), 0u) << opti_url;
    ASSERT_EQ(pv_url.rfind("http://127.0.0.1:", 0), 0u) << pv_url;

    auto http = quellis::make_http_client();
    // The path is appended without a slash, so both printed URLs must end in one.
    const auto estimate = http->send({.url = pv_url + "estimate/48.1/11.6/30/0/9.8", .timeout_s = 5});
    EXPECT_EQ(estimate.status, 200);
    EXPECT_TRUE(Json::parse(estimate.body)["result"]["watts"].is_object());
    const std::string peak = opti_url + "api/forecast/v1/pv/expected-peak";
    const std::string body = R"({"start": "2026-01-15T11:00:00+00:00", "end": "2026-01-15T12:00:00+00:00", )"
                             R"("freq": "00:15:00"})";
    EXPECT_EQ(http->send({.method = "POST", .url = peak, .body = body, .timeout_s = 5}).status, 401);
    const auto answer = http->send({.method = "POST",
                                    .url = peak,
                                    .body = body,
                                    .timeout_s = 5,
                                    .auth = quellis::BasicAuth{"household-17", "secret"}});
    EXPECT_EQ(answer.status, 200);
    // One hour in steps of 15 minutes gives 4 values.
    EXPECT_EQ(Json::parse(answer.body).size(), 4u);

    // Its controls: a fault for the next request, and the requests it saw.
    const auto fault = http->send(
        {.method = "POST", .url = pv_url + "sim/fault", .body = R"({"fault": "500", "times": 1})", .timeout_s = 5});
    EXPECT_EQ(fault.status, 200);
    // "times": 1 spends the fault on this request, so the same request succeeds on the next line.
    EXPECT_EQ(http->send({.url = pv_url + "estimate/48.1/11.6/30/0/9.8", .timeout_s = 5}).status, 500);
    EXPECT_EQ(http->send({.url = pv_url + "estimate/48.1/11.6/30/0/9.8", .timeout_s = 5}).status, 200);
    const Json seen = Json::parse(http->send({.url = opti_url + "sim/requests", .timeout_s = 5}).body);
    // The optimizer's log holds the refused POST and the accepted one, in that order. Neither the
    // PV forecast requests nor the sim/requests call itself is counted in it.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["authorized"], false);
    EXPECT_EQ(seen[1]["user"], "household-17");
    EXPECT_EQ(seen[1]["path"], "api/forecast/v1/pv/expected-peak");
    // The body is logged as the text that was sent, not as parsed JSON, so it compares equal to
    // the string including its spaces.
    EXPECT_EQ(seen[1]["body"], body);
    EXPECT_EQ(sim.stop(), 0);
}

} // namespace hubsim_test
} // namespace

#undef NEED_HUBSIM
