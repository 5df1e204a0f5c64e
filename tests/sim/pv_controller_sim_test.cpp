// The PV controller in the daemon's main loop against the simulated household: the grid operator's feed-in limit
// turns into an inverter limit in the limit tier, and the controller carries it to the inverter, so the feed-in on
// the grid meter settles at the limit.
#include "quellis/controllers/pv_controller.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/devices/pv.hpp"
#include "support/cycle_script.hpp"
#include "support/ems_sim.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace {
namespace pv_controller_sim_test {

using namespace quellis;
using quellis::testing::CycleScript;
using quellis::testing::EmsSim;
using quellis::testing::LogCapture;

namespace {
constexpr double SUMMER_NOON = 1782036000.0; // 2026-06-21 12:00 CEST
} // namespace

TEST(PVControllerSim, TheGridOperatorsFeedInLimitReachesTheInverter) {
    EmsSim sim(SUMMER_NOON);
    const std::string pv_id = sim.id("pv");
    sim.hub->update_config_entry("pvConfigurations", pv_id, {{"controllableLocalSystem", true}});
    sim.hub->set_state(sim.id("wallbox"), "power", false); // nothing charging: the PV feeds in
    sim.hub->set_param(sim.id("battery"), "selfConsumption", false);
    sim.ems->tervalon_config->update_all();
    sim.add<devices::GridSupport>("gridop");
    auto meter = sim.add<devices::EnergyMeter>("grid");
    auto pv = sim.add<devices::PV>("pv");
    ASSERT_NE(sim.ems->add_controller<controllers::PVController>(pv), nullptr);

    CycleScript script(sim);
    script.step(0).check([&](const auto &) { EXPECT_GT(-meter->states()->currentPower.value, 4000.0); });
    script.step(0.5).on_hub([&](sim::SimHub &hub) {
        hub.set_state(sim.id("gridop"), "isLppActive", true);
        hub.set_state(sim.id("gridop"), "lppValue", 3000.0);
    });
    for (int i = 0; i < 200; ++i)
        script.step(0.5);
    script.check([&](const auto &) {
        EXPECT_NEAR(-meter->states()->currentPower.value, 2970.0, 40.0); // 99 % of the grid operator's value
        EXPECT_LT(-pv->states()->currentPower.value, 5000.0);
    });
    // Lifted: the limit is switched off and the inverter produces freely again.
    script.step(0.5).on_hub([&](sim::SimHub &hub) { hub.set_state(sim.id("gridop"), "isLppActive", false); });
    for (int i = 0; i < 3; ++i)
        script.step(0.5);
    script.check([&](const auto &) { EXPECT_GT(-meter->states()->currentPower.value, 4000.0); });
    script.run();
}

TEST(PVControllerSim, ALimitThatCannotReachTheInverterIsSaidOnceAndPublishedAsAnError) {
    EmsSim sim(SUMMER_NOON);
    const std::string pv_id = sim.id("pv");
    sim.hub->update_config_entry("pvConfigurations", pv_id, {{"controllableLocalSystem", true}});
    sim.hub->set_state(sim.id("wallbox"), "power", false);
    sim.hub->set_param(sim.id("battery"), "selfConsumption", false);
    sim.ems->tervalon_config->update_all();
    sim.add<devices::GridSupport>("gridop");
    auto meter = sim.add<devices::EnergyMeter>("grid");
    auto pv = sim.add<devices::PV>("pv");
    // A class that reports a producer limit but offers no limit interface: the limit tier computes a limit that no
    // interface of the inverter can take.
    std::erase(pv->interfaces, "limitableproducer");
    ASSERT_NE(sim.ems->add_controller<controllers::PVController>(pv), nullptr);

    LogCapture logs;
    CycleScript script(sim);
    script.step(0);
    script.step(0.5).on_hub([&](sim::SimHub &hub) {
        hub.set_state(sim.id("gridop"), "isLppActive", true);
        hub.set_state(sim.id("gridop"), "lppValue", 2000.0);
    });
    for (int i = 0; i < 20; ++i)
        script.step(0.5);
    script.check([&](const auto &) {
        EXPECT_GT(-meter->states()->currentPower.value, 4000.0); // not limited
        EXPECT_EQ(sim.published_operating_state(), 80);
    });
    script.step(0.5).on_hub([&](sim::SimHub &hub) { hub.set_state(sim.id("gridop"), "isLppActive", false); });
    script.step(0.5).check([&](const auto &) { EXPECT_EQ(sim.published_operating_state(), 1); });
    script.run();
    std::vector<std::string> warnings;
    for (const auto &r : logs.records)
        if (r.level == Level::WARNING && r.message.find("cannot reach it") != std::string::npos)
            warnings.push_back(r.message);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(pv_id), std::string::npos) << warnings[0];
}

} // namespace pv_controller_sim_test
} // namespace
