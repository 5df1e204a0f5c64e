// Cycle scripts against the daemon's main loop: the published state's heartbeat as the loop writes it, a stand-in
// controller's actions as the device sends them, and how a script reports what did not happen.
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/switch.hpp"
#include "support/cycle_script.hpp"
#include "support/ems_sim.hpp"
#include "support/recording_controller.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {
namespace cycle_script_test {

using namespace quellis;
using quellis::testing::CycleScript;
using quellis::testing::EmsSim;
using quellis::testing::RecordingController;

namespace {

constexpr double T0 = 1782028800.0; // 2026-06-21 10:00 CEST

// The published state's time stamps in the writes of one cycle, in ms.
std::vector<long long> state_stamps(const std::vector<sim::HubWrite> &writes) {
    std::vector<long long> out;
    for (const auto &w : writes)
        if (w.method == "set_quellis_state")
            out.push_back(w.params.at("quellisState").at("timestamp").get<long long>());
    return out;
}

// A switch whose controller wants it on in every cycle; the device sends only what differs from the state it read.
struct SwitchOnSim {
    EmsSim sim{T0};
    std::shared_ptr<devices::EnergyMeter> meter = sim.add<devices::EnergyMeter>("grid"); // for the solar excess
    std::shared_ptr<devices::Switch> sw = sim.add<devices::Switch>("switch_1");
    std::shared_ptr<RecordingController> controller = sim.ems->add_controller<RecordingController>(sw);
    SwitchOnSim() {
        controller->on_update = [this] { sw->set_power(true); };
    }
};

} // namespace

TEST(CycleScript, TheMainLoopPublishesItsStateWhenMoreThanFiveSecondsPassedSinceTheLastHeartbeat) {
    EmsSim sim(T0);
    sim.add<devices::EnergyMeter>("grid"); // every cycle measures the solar excess there
    struct Row {
        double step_s;
        bool heartbeat; // the cycle writes the state, stamped with its own time
    };
    // The first cycle writes on its own account (initialisation, the first rescheduling, the first heartbeat);
    // from then on only the heartbeat writes, strictly more than 5 s after the one before.
    const std::vector<Row> rows = {
        {0.5, false}, // +0.5 s
        {4.0, false}, // +4.5 s
        {0.5, false}, // +5.0 s: exactly 5 s is not more
        {0.5, true},  // +5.5 s
        {4.5, false}, // +10.0 s
        {0.5, false}, // +10.5 s: exactly 5 s after the last one
        {30, true},   // +40.5 s: a stalled loop writes once, not once per missed 5 s
        {0.5, false}, // +41.0 s
    };
    CycleScript script(sim);
    script.step(0).expect_write("set_quellis_state");
    double t = T0;
    for (const auto &row : rows) {
        t += row.step_s;
        const long long stamp = std::llround(t * 1000);
        script.step(row.step_s);
        if (row.heartbeat)
            script.expect_write("set_quellis_state", {{"quellisState", {{"timestamp", stamp}}}});
        else
            script.expect_no_write("set_quellis_state");
        script.check([&, heartbeat = row.heartbeat, stamp](const std::vector<sim::HubWrite> &writes) {
            EXPECT_EQ(state_stamps(writes), heartbeat ? std::vector<long long>{stamp} : std::vector<long long>{});
        });
    }
    script.run();
    // Every write of the run was seen, the first cycle's too.
    EXPECT_EQ(std::count_if(script.writes().begin(), script.writes().end(),
                            [](const sim::HubWrite &w) { return w.method == "set_quellis_state"; }),
              sim.hub->published_state_writes());
}

TEST(CycleScript, AControllersActionsAreSeenInTheCycleThatSendsThem) {
    SwitchOnSim s;
    CycleScript script(s.sim);
    script.step(0).expect_action("switch_1", "power", true);
    script.step(0.5).expect_no_action("switch_1");
    script.step(60).set_state("switch_1", "power", false).expect_action("switch_1", "power", true);
    script.step(0.5).expect_no_action("switch_1", "power");
    script.run();
    EXPECT_EQ(s.controller->updates, 4);
    EXPECT_EQ(s.sim.hub->get_state(s.sw->hub_thing_id, "power"), true);
}

TEST(CycleScript, WhatDidNotHappenFailsTheTestNamingTheRowAndWhatWasWritten) {
    struct Case {
        const char *name;
        std::function<void(CycleScript &)> rows;
        std::vector<std::string> failure; // parts of the one failure reported
    };
    const std::vector<Case> cases = {
        {"an action with another value",
         [](CycleScript &c) { c.step(0).expect_action("switch_1", "power", false); },
         {"row 0 (cycle at +0 s): expected switch_1.power = false; the cycle wrote:\n", "\n  switch_1.power = true",
          "\n  set_quellis_state {"}},
        {"an action not sent",
         [](CycleScript &c) { c.step(0).step(0.5).expect_action("switch_1", "power", true); },
         {"row 1 (cycle at +0.5 s): expected switch_1.power = true; the cycle wrote: nothing"}},
        {"an action sent",
         [](CycleScript &c) { c.step(0).expect_no_action("switch_1"); },
         {"row 0 (cycle at +0 s): expected no action on switch_1;"}},
        {"a write not made",
         [](CycleScript &c) { c.step(0).step(10).expect_write("set_battery_config"); },
         {"row 1 (cycle at +10 s): expected set_battery_config {}; the cycle wrote:\n  set_quellis_state"}},
        {"a write made",
         [](CycleScript &c) { c.step(0).expect_no_write("set_ems_config"); },
         {"expected no set_ems_config", "\n  set_ems_config {\"emsConfiguration\":"}},
        {"a real where the hub got a whole number",
         [](CycleScript &c) {
             c.step(0).expect_write("set_quellis_state", {{"quellisState", {{"timestamp", T0 * 1000}}}});
         },
         {"expected set_quellis_state {\"quellisState\":{\"timestamp\":1782028800000.0}}"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SwitchOnSim s;
        CycleScript script(s.sim);
        c.rows(script);
        ::testing::TestPartResultArray failures;
        {
            ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            script.run();
        }
        ASSERT_EQ(failures.size(), 1);
        const std::string message = failures.GetTestPartResult(0).message();
        for (const auto &part : c.failure)
            EXPECT_NE(message.find(part), std::string::npos) << part << "\nnot in:\n" << message;
    }
}

TEST(CycleScript, ADaemonThatEndsEarlyOrAStepShorterThanTheCycleIsAFault) {
    SwitchOnSim s;
    CycleScript script(s.sim);
    script.step(0).step(0.5);
    EXPECT_NONFATAL_FAILURE(script.run([] {}), "the daemon ended before the cycle of row 0");
    EXPECT_THROW(script.step(0.4), std::invalid_argument);
    EXPECT_THROW(CycleScript(s.sim).expect_no_write("set_ems_config"), std::logic_error);
    EXPECT_THROW(script.set_state("no such thing", "power", true), std::out_of_range);
}

} // namespace cycle_script_test
} // namespace
