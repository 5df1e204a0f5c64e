// The per-cycle controller steps against the simulated household: every controller updated once per cycle, the
// charging-session sync without a charge point controller, and the published controller status written only when
// it changes.
#include "quellis/devices/heat_pump.hpp"
#include "quellis/devices/switch.hpp"
#include "support/ems_sim.hpp"
#include "support/log_capture.hpp"
#include "support/recording_controller.hpp"

#include <gtest/gtest.h>

using namespace quellis;
using quellis::testing::EmsSim;
using quellis::testing::LogCapture;
using quellis::testing::RecordingController;

namespace {

constexpr double T0 = 1768479300.0; // 2026-01-15 13:15 CET

TEST(EmsInputs, EveryControllerIsUpdatedOncePerCycle) {
    EmsSim sim(T0);
    auto hp = sim.ems->add_controller<RecordingController>(sim.add<devices::HeatPump>("heatpump"));
    auto sw = sim.ems->add_controller<RecordingController>(sim.add<devices::Switch>("switch_1"));
    sim.prepare_cycles();
    for (int i = 0; i < 3; ++i)
        sim.ems->_apply_controllers();
    EXPECT_EQ(hp->updates, 3);
    EXPECT_EQ(sw->updates, 3);
}

TEST(EmsInputs, ControllerErrorsReachTheMainLoop) {
    EmsSim sim(T0);
    auto hp = sim.ems->add_controller<RecordingController>(sim.add<devices::HeatPump>("heatpump"));
    sim.prepare_cycles();
    hp->on_update = [] { throw Error("controller failed"); };
    EXPECT_THROW(sim.ems->_apply_controllers(), Error);
}

TEST(EmsInputs, SessionSyncWithoutAChargePointControllerWarnsEveryCycleAndWritesNothing) {
    EmsSim sim(T0);
    sim.prepare_cycles();
    LogCapture logs;
    sim.ems->_update_charging_session();
    sim.ems->_update_charging_session();
    EXPECT_EQ(logs.with_code(86).size(), 2u);
    EXPECT_EQ(sim.hub->request_count("set_charging_session"), 0);
}

TEST(EmsInputs, PublishedControllerStatusIsWrittenOnlyWhenItChanges) {
    EmsSim sim(T0);
    sim.prepare_cycles();
    const int writes = sim.hub->published_state_writes();
    for (int i = 0; i < 3; ++i)
        sim.ems->_publish_controller_status();
    EXPECT_EQ(sim.hub->published_state_writes(), writes);
    Json doc = sim.hub->published_document();
    EXPECT_EQ(doc.at("runtime_exceeded_things"), Json::array());
    EXPECT_EQ(doc.at("switch_down_blocked_things"), Json::array());

    sim.ems->quellis_state_handler.reset();
    EXPECT_THROW(sim.ems->_publish_controller_status(), PreconditionError);
}

} // namespace
