// Controller bases: the power target's ramp control, the minimum on-time lock and its log throttle, enable and
// disable, identity, and the capability membership of every controller class.
#include "quellis/controllers/base_controller.hpp"

#include "quellis/controllers/capabilities.hpp"
#include "quellis/controllers/pv_controller.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/devices/pv.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/errors.hpp"
#include "quellis/platform/clock.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace {
namespace base_controller_test {

using namespace quellis;
using quellis::controllers::BaseController;
using quellis::controllers::ControllableBaseController;
using quellis::testing::LogCapture;

namespace {

// A controllable device double whose measured power and bounds the test sets.
class RampController : public ControllableBaseController {
public:
    using ControllableBaseController::ControllableBaseController;
    void update() override {}
    bool is_pv_optimization_enabled() const override { return true; }
    double current_power_w() const override { return current; }
    double min_power_w() const override { return min; }
    double max_power_w() const override { return max; }
    double current = 0, min = 0, max = 3000;
};

class OtherController : public BaseController {
public:
    using BaseController::BaseController;
    void update() override {}
};
class DerivedRamp : public RampController {
public:
    using RampController::RampController;
};

struct DeltaCase {
    const char *what;
    bool enabled;
    double target, current, min, max;
    double delta, steal;
    double want_target, want_result;
};

TEST(ControllableBaseController, AccumulatePowerDeltaTable) {
    const DeltaCase cases[] = {
        {"disabled keeps target and returns the delta", false, 1000, 900, 0, 3000, 500, 150, 1000, 500},
        {"applied in full", true, 1000, 900, 0, 3000, 500, 0, 1500, 0},
        {"the documented example: 10 W raised by 150 W taken over", true, 1000, 900, 0, 3000, 10, 150, 1160, -150},
        {"delta 0 takes over 150 W", true, 1000, 1000, 0, 3000, 0, 150, 1150, -150},
        {"takes over 200 W at most", true, 1000, 1000, 0, 3000, 0, 500, 1200, -200},
        {"19 W with nothing to take over", true, 1000, 1000, 0, 3000, 19, -50, 1019, 0},
        {"20 W never takes over", true, 1000, 1000, 0, 3000, 20, 150, 1020, 0},
        {"ramp guard up: pulled to cur+1000", true, 2500, 1000, 0, 3000, 300, 0, 2000, 300},
        {"ramp guard up boundary: exactly cur+1000 moves", true, 2000, 1000, 0, 3000, 300, 0, 2300, 0},
        {"ramp guard down: target left alone", true, 100, 1500, 0, 3000, -300, 0, 100, -300},
        {"ramp guard down boundary: exactly cur-1000 moves", true, 500, 1500, 0, 3000, -300, 0, 200, 0},
        {"no headroom: target set to max, delta returned", true, 3200, 3000, 0, 3000, 100, 0, 3000, 100},
        {"headroom cuts the delta", true, 2900, 2900, 0, 3000, 500, 0, 3000, 400},
        {"bounded below by min", true, 100, 100, 0, 3000, -300, 0, 0, -200},
        {"negative minimum (battery) reached", true, -1000, -1000, -2000, 2000, -1500, 0, -2000, -500},
        // A device with a minimum above 0 can be off: target in {0} and [min, max].
        {"off stays off on a negative delta", true, 0, 0, 1380, 3680, -100, 0, 0, -100},
        {"off stays off while the offers are below min", true, 0, 0, 1380, 3680, 500, 500, 0, 500},
        {"off switches on at min once offered enough", true, 0, 0, 1380, 3680, 1500, 0, 1380, 120},
        {"on above min moves normally", true, 2000, 2000, 1380, 3680, -300, 0, 1700, 0},
        {"below min drops to 0", true, 1500, 1500, 1380, 3680, -300, 0, 0, 1200},
        {"ramp guard up keeps a switched-on device at its min", true, 1380, 0, 1380, 3680, 50, 0, 1380, 50},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RampController controller(std::make_shared<devices::HeatingRod>("rod"));
        controller.enabled = c.enabled;
        controller.power_device_surplus = c.target;
        controller.current = c.current;
        controller.min = c.min;
        controller.max = c.max;
        EXPECT_DOUBLE_EQ(controller.accumulate_power_delta_w(c.delta, c.steal), c.want_result);
        EXPECT_DOUBLE_EQ(controller.power_device_surplus, c.want_target);
    }
}

TEST(ControllableBaseController, SwitchesOnOnlyWhenPositiveOffersAddUpToItsMinimum) {
    RampController rod(std::make_shared<devices::HeatingRod>("rod"));
    rod.min = 1000;
    rod.max = 3000;
    // Offers of 400 W: on at the third, with 1000 W taken and 200 W more than offered.
    EXPECT_DOUBLE_EQ(rod.accumulate_power_delta_w(400, 0), 400);
    EXPECT_DOUBLE_EQ(rod.accumulate_power_delta_w(400, 0), 400);
    EXPECT_DOUBLE_EQ(rod.power_device_surplus, 0);
    EXPECT_DOUBLE_EQ(rod.accumulate_power_delta_w(400, 0), -600);
    EXPECT_DOUBLE_EQ(rod.power_device_surplus, 1000);

    // Off again; a negative delta on the way wipes what had been offered.
    rod.current = 1000;
    rod.accumulate_power_delta_w(-10, 0);
    EXPECT_DOUBLE_EQ(rod.power_device_surplus, 0);
    rod.current = 0;
    rod.accumulate_power_delta_w(900, 0);
    rod.accumulate_power_delta_w(-1, 0);
    EXPECT_DOUBLE_EQ(rod.accumulate_power_delta_w(900, 0), 900);
    EXPECT_DOUBLE_EQ(rod.power_device_surplus, 0);
}

TEST(BaseController, MinimumOnTimeLockAndItsLogThrottle) {
    ScopedClock clock(std::make_shared<FakeClock>(1'800'000'000.0));
    OtherController controller(std::make_shared<devices::Switch>("sw"));
    const std::string logger = "quellis.controllers.base_controller.OtherController";
    // Never switched on: unlocked whatever the on-time.
    controller.duration_min_after_turn_on = 600;
    EXPECT_FALSE(controller.switch_down_blocked());
    EXPECT_TRUE(controller.device_can_be_switched_down());

    struct Case {
        double left;
        bool logs;
        const char *text;
    };
    const Case cases[] = {{25.4, false, ""},
                          {20.7, true, "Time left: 20.7 seconds"},
                          {0.3, true, "Time left: 0.3 seconds"},
                          {-0.1, false, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.left);
        controller.last_switch_time = now() - controller.duration_min_after_turn_on + c.left;
        LogCapture logs;
        const bool can = controller.device_can_be_switched_down();
        EXPECT_EQ(can, c.left <= 0);
        EXPECT_EQ(controller.switch_down_blocked(), c.left > 0);
        ASSERT_EQ(logs.records.size(), c.logs ? 1u : 0u);
        if (c.logs) {
            EXPECT_EQ(logs.records[0].name, logger);
            EXPECT_EQ(logs.records[0].message, std::string("Switchoff blocked by minimum on duration. ") + c.text);
        }
    }
}

TEST(BaseController, EnableDisableEdgesAndBaseAnswers) {
    OtherController controller(std::make_shared<devices::Switch>("sw"));
    EXPECT_TRUE(controller.enabled);
    controller.disable();
    EXPECT_FALSE(controller.enabled);
    EXPECT_TRUE(controller.was_disabled);
    EXPECT_FALSE(controller.was_enabled);
    controller.enable();
    EXPECT_TRUE(controller.enabled);
    EXPECT_TRUE(controller.was_enabled);
    EXPECT_FALSE(controller.is_optimization_enabled());
    EXPECT_THROW((void)controller.is_pv_optimization_enabled(), NotImplementedError);
    EXPECT_TRUE(controller.request_switch_off());
    EXPECT_FALSE(controller.lpc_power_limit());
    EXPECT_EQ(controller.get_logger().name(), "quellis.controllers.base_controller.OtherController");
    // The measured power needs a state record.
    EXPECT_THROW((void)controller.available_power_for_system(), PreconditionError);
}

TEST(BaseController, EqualityFollowsTheClassFamilyAndTheThingId) {
    auto rod = std::make_shared<devices::HeatingRod>("rod");
    RampController a(rod);
    DerivedRamp derived(rod);
    OtherController other(rod);
    RampController elsewhere(std::make_shared<devices::HeatingRod>("rod-2"));
    EXPECT_TRUE(a == derived); // a derived controller is an instance of the base's class
    EXPECT_TRUE(derived == a);
    EXPECT_FALSE(a == other);
    EXPECT_FALSE(other == a);
    EXPECT_FALSE(a == elsewhere);
    RampController same(rod);
    EXPECT_TRUE(a == same);
    EXPECT_TRUE(same == a);
}

TEST(BaseController, RefusedDeviceKeepsNoBackLink) {
    auto sw = std::make_shared<devices::Switch>("sw");
    EXPECT_THROW(controllers::PVController{sw}, TypeError);
    EXPECT_EQ(sw->controller, nullptr);
    auto pv = std::make_shared<devices::PV>("pv");
    {
        controllers::PVController controller(pv);
        EXPECT_EQ(pv->controller, &controller);
    }
    EXPECT_EQ(pv->controller, nullptr);
}

} // namespace

} // namespace base_controller_test
} // namespace
