// Heat pump controller base: the choice of the kind by the heat pump's interfaces, the device check, what the kinds
// offer the power flow manager, the ems_initialized flag (replayed at construction) and the clean-up flow.
#include "quellis/controllers/hp_controller.hpp"

#include "quellis/controllers/capabilities.hpp"
#include "quellis/controllers/pv_surplus_hp_controller.hpp"
#include "quellis/controllers/sg_ready_hp_controller.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/errors.hpp"
#include "support/hp_controller_bench.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {
namespace hp_controller_test {

using namespace quellis;
using quellis::controllers::HPController;
using quellis::controllers::HPControllerClass;
using quellis::controllers::PVSurplusHPController;
using quellis::controllers::SGReadyHPController;
using quellis::testing::EmsInitializedScope;
using quellis::testing::heating_config_in;
using quellis::testing::HPControllerBench;

namespace {

// A heat pump controller of neither kind: what the base does by itself.
class PlainHPController : public HPController {
public:
    using HPController::HPController;
    // Does nothing, so what the tests see of this class comes from the base's constructor,
    // clean-up and signal handling alone.
    void update() override {}
};

// Each HPControllerBench here starts from these states, even where the interfaces lack
// smartgridheatpump, so the factory's differing answers come from the interface list and not from
// the states.
const Json SG_STATES = {{"currentPower", 450.0}, {"sgReadyMode", "Standard"}};

} // namespace

TEST(HPController, TheFactoryPicksTheKindByTheInterfaces) {
    struct Case {
        std::vector<std::string> interfaces;
        std::optional<HPControllerClass> kind; // none: the value error
    };
    // The second row lists pvsurplusheatpump first and still expects SGReadyHPController:
    // smartgridheatpump wins by precedence, not by its place in the list. The third row shows that
    // further interfaces do not disturb the choice, the last that limitableconsumer alone does not
    // make a kind.
    const Case cases[] = {
        {{"heatpump", "smartgridheatpump"}, HPControllerClass::SGReadyHPController},
        {{"pvsurplusheatpump", "smartgridheatpump"}, HPControllerClass::SGReadyHPController},
        {{"heatpump", "pvsurplusheatpump", "limitableconsumer"}, HPControllerClass::PVSurplusHPController},
        {{"heatpump", "limitableconsumer"}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.interfaces));
        HPControllerBench bench(c.interfaces, SG_STATES);
        if (c.kind) {
            EXPECT_EQ(HPController::hp_controller_class_factory(*bench.hp), *c.kind);
            // Without this the row would run on into the error check below, where a returned kind
            // counts as a failure.
            continue;
        }
        try {
            HPController::hp_controller_class_factory(*bench.hp);
            ADD_FAILURE() << "a kind chosen";
        } catch (const ValueError &e) {
            EXPECT_STREQ(e.what(), "Heat pump does not support 'smartgridheatpump' or 'pvsurplusheatpump' interface.");
        }
    }
}

TEST(HPController, AnotherDeviceKindIsRefusedByTheFactoryAndTheConstructorsAndKeepsNoLink) {
    quellis::testing::DeviceBench bench;
    bench.things.add_class("rod-class");
    auto rod = bench.add<devices::HeatingRod>("rod-1");
    // Wrapped in lambdas so that each refusal is thrown inside the try below, one attempt at a
    // time; constructing the controllers here directly would end the test at the first throw.
    const std::vector<std::function<void()>> attempts = {
        [&] { HPController::hp_controller_class_factory(*rod); },
        [&] { SGReadyHPController controller(rod, heating_config_in("OptimizationModePVSurplus")); },
        [&] { PVSurplusHPController controller(rod, heating_config_in("OptimizationModePVSurplus")); },
    };
    for (const auto &attempt : attempts) {
        try {
            attempt();
            ADD_FAILURE() << "accepted a heating rod";
        } catch (const TypeError &e) {
            EXPECT_STREQ(e.what(), "Device is not of class HeatPump.");
        }
        // Both constructors receive the rod itself, so a refusal must leave no pointer to a
        // controller that never came to exist. Checking after each attempt shows which one left a
        // link.
        EXPECT_EQ(rod->controller, nullptr);
    }
}

TEST(HPController, BothKindsAreShiftableWithASafeStateAndNothingElse) {
    HPControllerBench bench({"smartgridheatpump", "pvsurplusheatpump"}, SG_STATES);
    const auto config = heating_config_in("OptimizationModePVSurplus");
    std::vector<std::unique_ptr<controllers::BaseController>> kinds;
    kinds.push_back(std::make_unique<SGReadyHPController>(bench.hp, config));
    kinds.push_back(std::make_unique<PVSurplusHPController>(bench.hp, config));
    for (const auto &controller : kinds) {
        SCOPED_TRACE(controller->class_name());
        // The casts start from BaseController pointers and ask at run time which capabilities a
        // kind has. A null result means that the kind does not derive from that capability, so
        // adding a base class to either controller can break the last two checks.
        EXPECT_NE(dynamic_cast<controllers::ShiftableController *>(controller.get()), nullptr);
        EXPECT_NE(dynamic_cast<controllers::PvSurplusFaultController *>(controller.get()), nullptr);
        EXPECT_EQ(dynamic_cast<controllers::ControllableController *>(controller.get()), nullptr);
        EXPECT_EQ(dynamic_cast<controllers::BatteryPrioController *>(controller.get()), nullptr);
    }
    // Neither kind derives from the other: two different controllers of one heat pump.
    EXPECT_FALSE(*kinds[0] == *kinds[1]);
}

TEST(HPController, FollowsEmsInitializedAndGetsItsLastValueAtConstruction) {
    HPControllerBench bench({"smartgridheatpump"}, SG_STATES);
    const auto config = heating_config_in("OptimizationModePVSurplus");
    // Declared before the controllers, so it is destroyed after them: locals go in reverse order
    // and the scope outlives its listeners.
    EmsInitializedScope ems;
    {
        // No value has been sent yet, so this shows the flag's starting value. The inner block
        // ends this controller before the first send.
        PlainHPController before_any(bench.hp, config);
        EXPECT_FALSE(before_any.ems_initialized());
    }
    ems.send(false); // the EMS's construction
    PlainHPController early(bench.hp, config);
    EXPECT_FALSE(early.ems_initialized());
    ems.send(true); // its initialisation
    EXPECT_TRUE(early.ems_initialized());

    // Nothing is sent between this construction and the check, so true can only come from the
    // value sent earlier. The early controller could not prove this, since a replayed false looks
    // the same as the starting value.
    PlainHPController late(bench.hp, config);
    EXPECT_TRUE(late.ems_initialized()); // replayed inside the construction

    // After this the two controllers part: the next false reaches early, which proves that it was
    // sent, while late keeps its last true.
    late.cleanup();
    ems.send(false);
    EXPECT_TRUE(late.ems_initialized()); // no longer listening
    EXPECT_FALSE(early.ems_initialized());
}

TEST(HPController, CleanupReleasesTheSignalTwiceWithoutErrorAndTheBaseLeavesTheDeviceAlone) {
    HPControllerBench bench({"smartgridheatpump"}, SG_STATES);
    EmsInitializedScope ems;
    PlainHPController controller(bench.hp, heating_config_in("OptimizationModePVSurplus"));
    // Exactly one receiver after one construction; this makes the empty list after the clean-up
    // meaningful, as it shows there was a connection to release.
    EXPECT_EQ(signals::ems_initialized.receivers().size(), 1u);
    controller.cleanup();
    EXPECT_NO_THROW(controller.cleanup());
    EXPECT_TRUE(signals::ems_initialized.receivers().empty());
    EXPECT_TRUE(bench.written().empty());
    // Asked after the clean-up, the base still answers, with no power and both optimisations off,
    // although the configuration was made with OptimizationModePVSurplus.
    EXPECT_EQ(controller.available_power_for_system(), 0.0);
    EXPECT_FALSE(controller.is_optimization_enabled());
    EXPECT_FALSE(controller.is_pv_optimization_enabled());
}

} // namespace hp_controller_test
} // namespace
