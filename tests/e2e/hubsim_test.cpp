// The quellis-hubsim executable: starts on a free port, serves its scenario, asks for credentials
// when told, answers the sim.* controls over the wire and stops cleanly on SIGTERM.
#include "hubkit/hub_link.hpp"
#include "support/hubsim_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using hubkit::HubError;
using hubkit::HubLink;
using hubkit::Json;
using quellis::testing::HubsimProcess;

namespace {

#define NEED_HUBSIM()                                                                                                  \
    if (HubsimProcess::binary().empty())                                                                               \
    GTEST_SKIP() << "quellis-hubsim not built"

std::string scenario(const std::string &name) {
    return std::string(QUELLIS_SCENARIO_DIR) + "/" + name + ".json";
}

TEST(Hubsim, ServesTheScenarioAndItsControlsOverLoopback) {
    NEED_HUBSIM();
    HubsimProcess sim({"--scenario", scenario("pv_only"), "--report-every", "0"});
    ASSERT_GT(sim.port(), 0);
    HubLink hub("127.0.0.1", sim.port());
    hub.handshake();
    Json things = hub.get_things()["params"]["things"];
    ASSERT_EQ(things.size(), 2u);
    EXPECT_EQ(hub.get_hems_use_cases()["availableUseCases"], Json::array({"HemsUseCasePv"}));

    // A state set through the controls shows in the next hub read.
    Json listed = hub.call("sim.things", Json::object())["things"];
    auto grid = std::find_if(listed.begin(), listed.end(), [](const Json &t) { return t["key"] == "grid"; });
    ASSERT_NE(grid, listed.end());
    hub.call("sim.set_state", {{"thing", "grid"}, {"state", "connected"}, {"value", false}});
    Json vals = hub.get_state_vals((*grid)["id"]);
    EXPECT_EQ(vals[0]["value"], false);

    // Real time: the household moves on by itself, and sim.advance runs it ahead.
    double t0 = hub.call("sim.time", Json::object())["now"];
    double t1 = hub.call("sim.advance", {{"seconds", 3600}})["now"];
    EXPECT_GE(t1 - t0, 3600.0);
    EXPECT_GT(hub.call("sim.figures", Json::object())["requests"]["get_things"], 0);

    EXPECT_EQ(sim.stop(), 0);
    auto out = sim.lines();
    ASSERT_FALSE(out.empty());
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
    EXPECT_NE(out.at(1).find("the sun as at 11:00"), std::string::npos) << out.at(1);
    const std::string &line = out.back();
    EXPECT_EQ(line.rfind("figures ", 0), 0u) << line;
    for (const char *part : {" (sun 11:", " | grid ", " kW | PV ", " | battery ", ", SoC ", " | heat pump ", " | car "})
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    EXPECT_EQ(line.find('{'), std::string::npos) << line;

    out = script.lines();
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back().rfind("figures {", 0), 0u) << out.back();
    Json figures = Json::parse(out.back().substr(8));
    EXPECT_TRUE(figures["totalRequests"].is_number_integer());
    EXPECT_TRUE(figures["gridImportWh"].is_number());
}

TEST(Hubsim, RequiresTheConfiguredCredentials) {
    NEED_HUBSIM();
    const std::string password = "s3cret-hub-pass";
    HubsimProcess sim({"--scenario", scenario("full_household"), "--user", "quellis", "--password", password});
    HubLink wrong("127.0.0.1", sim.port(), std::string("quellis"), std::string("guess"));
    EXPECT_THROW(wrong.handshake(), HubError);
    HubLink anonymous("127.0.0.1", sim.port());
    EXPECT_THROW(anonymous.get_things(), HubError);
    HubLink right("127.0.0.1", sim.port(), std::string("quellis"), password);
    EXPECT_NO_THROW(right.handshake());
    EXPECT_FALSE(right.get_things()["params"]["things"].empty());
    for (auto &line : sim.lines())
        EXPECT_EQ(line.find(password), std::string::npos) << "the simulator printed the password";
}

TEST(Hubsim, RefusesABadCommandLineOrScenario) {
    NEED_HUBSIM();
    EXPECT_THROW(HubsimProcess({"--user", "only-a-user"}), std::runtime_error);
    EXPECT_THROW(HubsimProcess({"--scenario", "/nonexistent/scenario.json"}), std::runtime_error);
    EXPECT_THROW(HubsimProcess({"--sun-hour", "25"}), std::runtime_error);
}

} // namespace
