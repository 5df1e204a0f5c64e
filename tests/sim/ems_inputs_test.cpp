// The per-cycle controller steps against the simulated household: every controller updated once per cycle after
// it got the cycle's inputs, what those inputs carry (the grid operator's limits of the same cycle included), the
// charging-session sync without a charge point controller, and the published controller status written only when
// it changes.
#include "quellis/controllers/capabilities.hpp"
#include "quellis/controllers/cycle_inputs.hpp"
#include "quellis/devices/dyn_electricity_pricing.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/hub_plugin_interface/quellis_state.hpp"
#include "support/ems_sim.hpp"
#include "support/ems_test_access.hpp"
#include "support/log_capture.hpp"
#include "support/recording_controller.hpp"

#include <gtest/gtest.h>

namespace {
namespace ems_inputs_test {

using namespace quellis;
using quellis::testing::EmsSim;
using quellis::testing::EmsTestAccess;
using quellis::testing::LogCapture;
using quellis::testing::RecordingController;

namespace {

constexpr double T0 = 1768479300.0; // 2026-01-15 13:15 CET

// A controller double that also notes the inputs it is handed.
struct InputsRecorder : RecordingController {
    using RecordingController::RecordingController;
    // Notes the event first and then calls the hook, so the event is recorded even when the hook
    // throws. Such an exception leaves through _apply_controllers, before this controller's
    // update.
    void set_inputs(const controllers::CycleInputs &inputs) override {
        if (events)
            events->push_back("inputs " + device->hub_thing_id);
        if (on_inputs)
            on_inputs(inputs);
    }
    // Not owned, and null means no notes are taken. Several recorders can point to one list, which
    // then shows the order across controllers; the list must outlive the last cycle.
    std::vector<std::string> *events = nullptr;
    std::function<void(const controllers::CycleInputs &)> on_inputs;
};

// An on/off controller double whose daily runtime the test decides.
struct ShiftableRecorder : RecordingController, controllers::ShiftableController {
    using RecordingController::RecordingController;
    // Takes none of the power it is offered. The tests need this double for its runtime and its
    // switching lock, not for load shifting.
    double handle_shiftable_power_request_w(double, double) override { return 0.0; }
    bool daily_runtime_exceeded() const override { return exceeded; }
    bool exceeded = false;
};

// Stops the main loop from inside a controller's step.
struct StopLoop : Error {
    // A type of its own, so that a test can tell the planned stop from a real error. The main loop
    // does not catch what a controller throws, which is how it gets out of run().
    StopLoop() : Error("test: stop the loop") {}
};

TEST(EmsInputs, EveryControllerIsUpdatedOncePerCycle) {
    EmsSim sim(T0);
    auto hp = sim.ems->add_controller<RecordingController>(sim.add<devices::HeatPump>("heatpump"));
    auto sw = sim.ems->add_controller<RecordingController>(sim.add<devices::Switch>("switch_1"));
    sim.prepare_cycles();
    // Calls the step directly instead of running the main loop, so three calls are exactly three
    // cycles and no clock is involved.
    for (int i = 0; i < 3; ++i)
        sim.ems->_apply_controllers();
    EXPECT_EQ(hp->updates, 3);
    EXPECT_EQ(sw->updates, 3);
}

TEST(EmsInputs, EachControllerGetsTheCyclesInputsRightBeforeItsUpdate) {
    EmsSim sim(T0);
    auto tariff = sim.add<devices::DynamicElectricityPricing>("tariff");
    auto meter = sim.add<devices::EnergyMeter>("grid");
    auto hp_device = sim.add<devices::HeatPump>("heatpump");
    auto hp = sim.ems->add_controller<InputsRecorder>(hp_device);
    auto sw = sim.ems->add_controller<InputsRecorder>(sim.add<devices::Switch>("switch_1"));
    sim.prepare_cycles();
    std::vector<std::string> events;
    for (auto *c : {hp.get(), sw.get()}) {
        c->events = &events;
        // `c` is captured by value because the loop variable is gone when the hook runs, while
        // `events` is by reference so that both controllers write to the same list.
        c->on_update = [&events, c] { events.push_back("update " + c->device->hub_thing_id); };
    }
    // The expectations below sit in a hook that might never be called. The count, checked after
    // two cycles, keeps the test from passing without having run them.
    int checked = 0;
    hp->on_inputs = [&](const controllers::CycleInputs &inputs) {
        ++checked;
        // Compares addresses, as for the roles and the heating configuration below: the inputs
        // refer to the EMS's own objects, not to copies of them.
        EXPECT_EQ(inputs.config, sim.ems->tervalon_config.get());
        EXPECT_EQ(inputs.roles, &sim.ems->roles());
        EXPECT_EQ(*inputs.use_cases, sim.ems->use_cases());
        EXPECT_EQ(inputs.dyn_pricing, tariff);
        EXPECT_EQ(inputs.ev_charging_status, nullptr);
        EXPECT_EQ(&inputs.heating_config(hp_device->hub_thing_id),
                  &sim.ems->tervalon_config->heating_configs.at(hp_device->hub_thing_id));
        // A lookup by thing id fails with KeyError when the id has no configuration of that kind;
        // it does not return an empty one.
        EXPECT_THROW(inputs.switch_config(hp_device->hub_thing_id), KeyError);
        EXPECT_EQ(inputs.limits(hp_device->hub_thing_id), pfm::DeviceLimits{}) << "no limit tier: no limits";
        EXPECT_DOUBLE_EQ(inputs.solar_excess_w(), sim.ems->get_solar_excess());
        EXPECT_DOUBLE_EQ(inputs.grid_power_w(), meter->states()->currentPower.value);
    };
    // Taken after prepare_cycles, whose own requests must not count. From here on two full cycles
    // have to manage with what was already read.
    const long requests = sim.hub->total_requests();
    sim.ems->_apply_controllers();
    sim.ems->_apply_controllers();
    EXPECT_EQ(sim.hub->total_requests(), requests) << "handing out the inputs asks the hub nothing";
    EXPECT_EQ(checked, 2);
    const std::string h = hp_device->hub_thing_id, s = sw->device->hub_thing_id;
    const std::vector<std::string> one_cycle = {"inputs " + h, "update " + h, "inputs " + s, "update " + s};
    std::vector<std::string> two_cycles = one_cycle;
    // Inputs and update alternate for each controller, in the order they were added. The EMS does
    // not hand out all inputs first and update afterwards.
    two_cycles.insert(two_cycles.end(), one_cycle.begin(), one_cycle.end());
    EXPECT_EQ(events, two_cycles);
}

TEST(EmsInputs, WithoutAGridMeterOnlyAControllerThatMeasuresFails) {
    EmsSim sim(T0);
    auto quiet = sim.ems->add_controller<InputsRecorder>(sim.add<devices::HeatPump>("heatpump"));
    auto measuring = sim.ems->add_controller<InputsRecorder>(sim.add<devices::Switch>("switch_1"));
    sim.prepare_cycles();
    // The missing meter does no harm as long as nobody asks: the measured values are worked out
    // when a controller calls for them, not when the inputs are put together.
    EXPECT_NO_THROW(sim.ems->_apply_controllers());
    EXPECT_EQ(quiet->updates, 1);
    // Each lambda has its own type, so both are wrapped in the same std::function type to let the
    // loop run over them in one list.
    for (auto measure : {std::function<double(const controllers::CycleInputs &)>(
                             [](const controllers::CycleInputs &in) { return in.solar_excess_w(); }),
                         std::function<double(const controllers::CycleInputs &)>(
                             [](const controllers::CycleInputs &in) { return in.grid_power_w(); })}) {
        measuring->on_inputs = [measure](const controllers::CycleInputs &inputs) { measure(inputs); };
        try {
            sim.ems->_apply_controllers();
            // Reached only when nothing was thrown. It records a failure without throwing, so the
            // catch below does not see it.
            ADD_FAILURE() << "measuring without a grid meter should fail";
        } catch (const Error &e) {
            EXPECT_STREQ(e.what(), "No NTP defined");
        }
    }
}

TEST(EmsInputs, AControllerAsksForAReschedulingThroughItsInputs) {
    EmsSim sim(T0);
    auto controller = sim.ems->add_controller<InputsRecorder>(sim.add<devices::HeatPump>("heatpump"));
    sim.prepare_cycles();
    sim.ems->_apply_controllers();
    // An ordinary cycle requests nothing, so the request found after the next cycle must come from
    // the hook.
    EXPECT_FALSE(sim.ems->rescheduling_clock().requested());
    controller->on_inputs = [](const controllers::CycleInputs &inputs) { inputs.trigger_rescheduling(); };
    sim.ems->_apply_controllers();
    EXPECT_TRUE(sim.ems->rescheduling_clock().requested());
    // The request is visible outside at once: BUSY is published within the same step, before any
    // rescheduling has run.
    EXPECT_EQ(sim.published_operating_state(), static_cast<int>(OperatingState::BUSY));
}

TEST(EmsInputs, TheGridOperatorsLimitsReachTheControllerInTheCycleThatSetThem) {
    EmsSim sim(T0);
    const std::string rod_id = sim.id("heatingrod");
    sim.hub->update_config_entry("heatingRodConfigurations", rod_id, {{"controllableLocalSystem", true}});
    sim.hub->set_param(rod_id, "idlePowerW", 3000); // the rod heats on its own thermostat
    sim.hub->set_state(sim.id("gridop"), "isLpcActive", true);
    sim.hub->set_state(sim.id("gridop"), "lpcValue", 100.0);
    // Reads the configuration again after the hub's entry was changed. Without it the EMS would
    // still hold the rod as it was, not as a controllable local system.
    sim.ems->tervalon_config->update_all();
    sim.add<devices::GridSupport>("gridop");
    sim.add<devices::EnergyMeter>("grid");
    auto rod = sim.ems->add_controller<InputsRecorder>(sim.add<devices::HeatingRod>("heatingrod"));
    std::vector<pfm::DeviceLimits> seen;
    // Copies the limits of each cycle, so they can be compared after the loop has ended.
    rod->on_inputs = [&](const controllers::CycleInputs &inputs) { seen.push_back(inputs.limits(rod_id)); };
    rod->on_update = [&] {
        // The inputs are handed out before the update, so a stop in the third update leaves
        // exactly three sets of limits in `seen`.
        if (rod->updates == 3)
            throw StopLoop();
    };
    // The whole main loop is needed here, because the limits are worked out in a step that comes
    // before the controllers. Calling _apply_controllers alone would hand out none.
    EXPECT_THROW(sim.ems->run(), StopLoop);

    ASSERT_EQ(seen.size(), 3u);
    for (const auto &limits : seen) {
        ASSERT_TRUE(limits.lpc_power_limit_w.has_value());
        EXPECT_LT(*limits.lpc_power_limit_w, 3000.0);
        EXPECT_EQ(limits.reason, "LPC 100.0 W, limit reached");
        // An active LPC limit on the rod sets only the power limit. The SG Ready limit and the
        // feed-in limit (LPP) stay empty.
        EXPECT_FALSE(limits.lpc_sg_ready_limit || limits.lpp_power_limit_w);
    }
    // What the rod may draw beyond the set-point of 99 W comes off in the first cycle.
    EXPECT_LE(*seen[0].lpc_power_limit_w, 99.0);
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
    // Called twice because the warning is not held back after the first time: two cycles give two
    // records.
    sim.ems->_update_charging_session();
    sim.ems->_update_charging_session();
    EXPECT_EQ(logs.with_code(86).size(), 2u);
    EXPECT_EQ(sim.hub->request_count("set_charging_session"), 0);
}

TEST(EmsInputs, TheShiftableControllersWithTheirDailyRuntimeUsedUpArePublished) {
    EmsSim sim(T0);
    auto sw = sim.ems->add_controller<ShiftableRecorder>(sim.add<devices::Switch>("switch_1"));
    // Its runtime is never used up, so the published list must name single controllers, not all
    // shiftable ones as soon as one is exceeded.
    auto other = sim.ems->add_controller<ShiftableRecorder>(sim.add<devices::Switch>("switch_2"));
    auto plain = sim.ems->add_controller<InputsRecorder>(sim.add<devices::HeatPump>("heatpump"));
    sim.prepare_cycles();
    const int writes = sim.hub->published_state_writes();
    const Json none = Json::array(), one = Json::array({sw->device->hub_thing_id});
    struct Step {
        bool exceeded;
        const Json &published;
        int writes;
    };
    // The last number counts writes since the start, not per step: the second `true` stays at 1
    // because the list is unchanged, and going back to empty is a change of its own, making 2.
    const Step steps[] = {{false, none, 0}, {true, one, 1}, {true, one, 1}, {false, none, 2}};
    for (const auto &step : steps) {
        sw->exceeded = step.exceeded;
        sim.ems->_apply_controllers();
        sim.ems->_publish_controller_status();
        EXPECT_EQ(sim.hub->published_document().at("runtime_exceeded_things"), step.published);
        EXPECT_EQ(sim.hub->published_state_writes(), writes + step.writes);
    }
    EXPECT_FALSE(other->exceeded);
    EXPECT_EQ(plain->updates, 4);
}

TEST(EmsInputs, PublishedControllerStatusIsWrittenOnlyWhenItChanges) {
    EmsSim sim(T0);
    auto sw = sim.ems->add_controller<ShiftableRecorder>(sim.add<devices::Switch>("switch_1"));
    // Locked as well, but not an on/off controller: never published.
    auto plain = sim.ems->add_controller<InputsRecorder>(sim.add<devices::HeatPump>("heatpump"));
    // Both get the same 900 s minimum on-time, so the lock alone cannot explain why only the
    // switch is published.
    plain->duration_min_after_turn_on = sw->duration_min_after_turn_on = 900;
    sim.prepare_cycles();
    const int writes = sim.hub->published_state_writes();
    const Json none = Json::array(), one = Json::array({sw->device->hub_thing_id});
    struct Step {
        const char *what;
        std::function<void()> change;
        const Json &blocked, &exceeded;
        int writes;
    };
    // The switch is blocked for 900 s after it was switched on: at 899 s it is still listed, and
    // one second later, at exactly 900 s, it is free. When the lock and the runtime change
    // together, both go out in one write, so the total goes from 2 to 3, not to 4.
    const Step steps[] = {
        {"nothing to publish", [] {}, none, none, 0},
        {"again nothing", [] {}, none, none, 0},
        {"switched on: its minimum on-time blocks a switch-off",
         [&] { plain->last_switch_time = sw->last_switch_time = sim.ems->now(); }, one, none, 1},
        {"still blocked", [&] { sim.advance(899); }, one, none, 1},
        {"the lock runs out", [&] { sim.advance(1); }, none, none, 2},
        {"both sets change at once: one write",
         [&] {
             sw->last_switch_time = sim.ems->now();
             sw->exceeded = true;
         },
         one, one, 3},
        {"unchanged", [] {}, one, one, 3},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // No controller step runs in between: the status is read from the controllers at the
        // moment of publishing, so passing time alone can change it.
        sim.ems->_publish_controller_status();
        const Json doc = sim.hub->published_document();
        EXPECT_EQ(doc.at("switch_down_blocked_things"), step.blocked);
        EXPECT_EQ(doc.at("runtime_exceeded_things"), step.exceeded);
        EXPECT_EQ(sim.hub->published_state_writes(), writes + step.writes);
    }

    // Without the state handler there is nowhere to publish to. That is reported as a broken
    // precondition, not passed over in silence.
    EmsTestAccess::quellis_state_handler(*sim.ems).reset();
    EXPECT_THROW(sim.ems->_publish_controller_status(), PreconditionError);
}

} // namespace

} // namespace ems_inputs_test
} // namespace
