// The priority power flow manager in the daemon's main loop against the simulated household, with controller doubles
// in place of the appliance controllers: a PV surplus step offered along the priority list in its order (and the
// user's own order once it is changed on the hub, written back once), one switch per walk with the dead time after
// it, and the PID output taken by a heating rod until the grid export has settled at 0.
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/power_flow_manager/prio_power_flow_manager.hpp"
#include "support/cycle_script.hpp"
#include "support/ems_sim.hpp"
#include "support/log_capture.hpp"
#include "support/surplus_controllers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace prio_power_flow_manager_sim_test {

using namespace quellis;
using quellis::testing::CallLog;
using quellis::testing::ControllableDouble;
using quellis::testing::CycleScript;
using quellis::testing::EmsSim;
using quellis::testing::LogCapture;
using quellis::testing::ShiftableDouble;

namespace {

constexpr double SUMMER_NOON = 1782036000.0; // 2026-06-21 12:00 CEST

// The household at noon with nothing that follows the surplus by itself: the car does not charge and the battery
// does not charge from the surplus. The grid meter is registered; the appliances a test registers with its doubles.
struct SurplusSim {
    EmsSim sim{SUMMER_NOON};
    CallLog calls;
    std::shared_ptr<devices::EnergyMeter> meter;

    SurplusSim() {
        sim.hub->set_state(sim.id("wallbox"), "power", false);
        sim.hub->set_param(sim.id("battery"), "selfConsumption", false);
        meter = sim.add<devices::EnergyMeter>("grid");
    }
    double export_w() const { return -meter->states()->currentPower.value; }

    // An on/off double on a switch, which writes the switch as it decided at the end of each of its updates.
    std::shared_ptr<ShiftableDouble> switch_double(const std::string &key) {
        auto device = sim.add<devices::Switch>(key);
        auto controller = sim.ems->add_controller<ShiftableDouble>(device);
        controller->calls = &calls;
        controller->on_update = [c = controller.get(), device] { device->set_power(c->on); };
        return controller;
    }
    // Switches on (taking load_w) once the filtered offer covers its load; never switches off by itself.
    static void switch_on_at(ShiftableDouble &controller, double load_w) {
        controller.answer = [&controller, load_w](double mean_w, double) {
            if (controller.on || mean_w < load_w)
                return 0.0;
            controller.on = true;
            return load_w;
        };
    }
};

} // namespace

TEST(PrioPowerFlowManagerSim, TheFirstCycleMakesTheManagerAndTheCleanupLeavesNoHandlerBehind) {
    SurplusSim s;
    auto pool = s.switch_double("switch_1");
    EXPECT_EQ(s.sim.ems->prio_power_flow_manager(), nullptr);
    CycleScript script(s.sim);
    script.step(0).check([&](const auto &) {
        const auto *pfm = s.sim.ems->prio_power_flow_manager();
        ASSERT_NE(pfm, nullptr);
        EXPECT_EQ(pfm->_priolist, std::vector<PriolistEntry>{PriolistEntry(pool->device->hub_thing_id)});
        EXPECT_EQ(pfm->_active_priolist, std::vector<std::string>{pool->device->hub_thing_id});
        EXPECT_EQ(pool->offers.size(), 1u) << "its update ran in the same cycle";
    });
    script.run();
    LogCapture logs;
    s.sim.ems->cleanup();
    EXPECT_FALSE(logs.has_code(5));
    EXPECT_EQ(count_all_receivers(), 0u);
}

TEST(PrioPowerFlowManagerSim, WithoutAGridMeterThePassGoesOnWithoutDistributingSurplus) {
    EmsSim sim(SUMMER_NOON);
    // The hub names none (one it names but does not list is looked for again, see the EMS's tests).
    sim.hub->set_config("rootMeterThingId", nullptr);
    LogCapture logs;
    CycleScript script(sim);
    script.step(0).step(10).check([&](const auto &) {
        EXPECT_FALSE(logs.contains("Trying to reconnect"));
        int said = 0;
        for (const auto &r : logs.records)
            said += r.message == "No grid meter configured: the PV surplus is not distributed.";
        EXPECT_EQ(said, 1);
    });
    script.run();
}

TEST(PrioPowerFlowManagerSim, APvSurplusStepIsOfferedAlongTheListInPriorityOrder) {
    SurplusSim s;
    auto pool = s.switch_double("switch_1");
    auto dishwasher = s.switch_double("switch_2");
    const std::string pv = s.sim.id("pv");
    s.sim.hub->set_param(pv, "factor", 0.0); // the sun behind a thick cloud
    const std::vector<std::string> default_order = {"offer " + pool->device->hub_thing_id,
                                                    "offer " + dishwasher->device->hub_thing_id};
    auto offered_in = [&](const std::vector<std::string> &order) {
        return [&s, order](const auto &) {
            EXPECT_EQ(s.calls, order);
            s.calls.clear();
        };
    };

    CycleScript script(s.sim);
    // The first cycle writes the default list, reads it back as the user's list and merges it: it is written back
    // once, and the later cycles find nothing to change.
    script.step(0).expect_write("set_ems_config").check(offered_in(default_order));
    for (int i = 0; i < 3; ++i)
        script.step(0.5).expect_no_write("set_ems_config").check(offered_in(default_order)).check([&](const auto &) {
            EXPECT_LT(pool->offers.back().now_w, 0.0) << "importing";
        });
    double mean_before_step = 0;
    script.step(0.5).check(offered_in(default_order)).check([&](const auto &) {
        mean_before_step = pool->offers.back().mean_w;
    });
    // The sun comes out: the instantaneous offer follows at once, the filtered one step by step.
    script.step(0.5).on_hub([&](sim::SimHub &hub) { hub.set_param(pv, "factor", 1.0); });
    script.check(offered_in(default_order)).check([&](const auto &) {
        EXPECT_GT(s.export_w(), 3000.0);
        // Both switches are off and free nothing: each is offered the grid export.
        EXPECT_DOUBLE_EQ(pool->offers.back().now_w, s.export_w());
        EXPECT_DOUBLE_EQ(dishwasher->offers.back().now_w, s.export_w());
        EXPECT_GT(pool->offers.back().mean_w, mean_before_step);
        EXPECT_LT(pool->offers.back().mean_w, 0.1 * s.export_w());
    });
    for (int i = 0; i < 3; ++i)
        script.step(0.5).check(offered_in(default_order)).check([&](const auto &) {
            const auto &offers = pool->offers;
            EXPECT_GT(offers.back().mean_w, offers[offers.size() - 2].mean_w) << "the filtered offer rises";
        });

    // The user puts the dishwasher first on the hub: offered first from the next cycle on; the list is written
    // back once and then stays.
    script.step(0.5).on_hub([&](sim::SimHub &hub) {
        Json ems = hub.get_config("emsConfigurations");
        auto &list = ems.at(0).at("pvSurplusPriolist");
        std::reverse(list.begin(), list.end());
        hub.set_config("emsConfigurations", ems);
    });
    const std::vector<std::string> user_order = {default_order[1], default_order[0]};
    script.check(offered_in(user_order)).check([&](const std::vector<sim::HubWrite> &writes) {
        const auto written = std::count_if(writes.begin(), writes.end(),
                                           [](const sim::HubWrite &w) { return w.method == "set_ems_config"; });
        EXPECT_EQ(written, 1);
        const Json ems = s.sim.hub->get_config("emsConfigurations").at(0);
        EXPECT_EQ(ems.at("pvSurplusPriolist").at(0).at("thingId"), dishwasher->device->hub_thing_id);
        EXPECT_EQ(ems.at("defaultPvSurplusPriolist").at(0).at("thingId"), pool->device->hub_thing_id);
    });
    for (int i = 0; i < 3; ++i)
        script.step(0.5).expect_no_write("set_ems_config").check(offered_in(user_order));
    script.run();
}

TEST(PrioPowerFlowManagerSim, OneSwitchPerWalkWithTheDeadTimeAfterIt) {
    SurplusSim s;
    // A short filter, so that the filtered offer follows the export within a few cycles.
    s.sim.hub->set_config("devConfigPvSurplus", {{"filterTimeConstant", 3},
                                                 {"postSwitchTimeout", 60},
                                                 {"pidKp", 0.001},
                                                 {"pidKi", 0.0},
                                                 {"pidKd", 0.0},
                                                 {"pidSetpoint", 0.0}});
    auto pool = s.switch_double("switch_1");       // 800 W
    auto dishwasher = s.switch_double("switch_2"); // 1800 W
    SurplusSim::switch_on_at(*pool, 800);
    SurplusSim::switch_on_at(*dishwasher, 1800);

    CycleScript script(s.sim);
    double export_before = 0;
    // Enough for both from the first cycle on; the one of higher priority switches, and the walk ends there.
    script.step(0).expect_action("switch_1", "power", true).expect_no_action("switch_2").check([&](const auto &) {
        export_before = s.export_w();
        EXPECT_GT(export_before, 800.0 + 1800.0 + 1000.0);
        EXPECT_EQ(dishwasher->offers.size(), 0u);
    });
    // The dead time: nothing is offered for 60 s, while the household shows the pool pump's draw.
    for (int i = 0; i < 119; ++i)
        script.step(0.5).expect_no_action("switch_2");
    script.check([&](const auto &) {
        EXPECT_NEAR(s.export_w(), export_before - 800.0, 150.0);
        EXPECT_EQ(pool->offers.size(), 1u);
        EXPECT_EQ(dishwasher->offers.size(), 0u);
    });
    // 60 s after the switch: the walk goes on to the next appliance.
    script.step(0.5).expect_action("switch_2", "power", true).check([&](const auto &) {
        EXPECT_EQ(pool->offers.size(), 2u);
        EXPECT_EQ(dishwasher->offers.size(), 1u);
    });
    script.run();
}

TEST(PrioPowerFlowManagerSim, AHeatingRodTakesThePidOutputUntilTheExportHasSettled) {
    SurplusSim s;
    s.sim.hub->set_param(s.sim.id("pv"), "kWp", 4.0); // an export the rod can take whole
    auto rod_device = s.sim.add<devices::HeatingRod>("heatingrod");
    auto rod = s.sim.ems->add_controller<ControllableDouble>(rod_device);

    CycleScript script(s.sim);
    double export_before = 0;
    std::vector<double> exports;
    script.step(0).check([&](const auto &) {
        export_before = s.export_w();
        // The main loop's first output, 0.05 x the export, reaches the rod's controller.
        ASSERT_EQ(rod->deltas.size(), 1u);
        EXPECT_NEAR(rod->deltas[0].delta_w, 0.05 * export_before, 1.0);
    });
    for (int i = 0; i < 240; ++i)
        script.step(0.5).check([&](const auto &) { exports.push_back(s.export_w()); });
    script.run();

    ASSERT_GT(export_before, 1000.0);
    ASSERT_LT(export_before, 2800.0);
    // Falling all the way: below a tenth after 30 s, then held near 0 without overshooting into import.
    EXPECT_LT(exports.at(59), 0.1 * export_before);
    for (std::size_t i = 120; i < exports.size(); ++i)
        EXPECT_NEAR(exports[i], 0.0, 30.0) << "cycle " << i;
    EXPECT_NEAR(rod_device->states()->currentPower.value, export_before, 100.0) << "the rod took the surplus";
    EXPECT_TRUE(rod_device->states()->activateControlConsumer.value);
}

} // namespace prio_power_flow_manager_sim_test
} // namespace
