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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    // The surplus the power flow manager measured for the device, and whether it has stayed on its side of the
    // minimum (below it: gone; at or above it: standing) past the dead time; none: never handed over.
    std::optional<double> surplus = std::nullopt;
    bool surplus_held = false;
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
        // Held there: a target let up past the guard in one cycle and pulled back in the next would alternate.
        {"ramp guard up boundary: exactly cur+1000 holds", true, 2000, 1000, 0, 3000, 300, 0, 2000, 300},
        {"ramp guard up: just below cur+1000 moves", true, 1999, 1000, 0, 3000, 300, 0, 2299, 0},
        // The guard's hold never leaves the target above the maximum (a maximum lowered by a limit, say).
        {"ramp guard up at or above max: max", true, 3500, 2500, 0, 3000, 100, 0, 3000, 100},
        {"ramp guard up above a lowered max: max", true, 4000, 2500, 0, 2000, 100, 0, 2000, 100},
        {"ramp guard down: target left alone", true, 100, 1500, 0, 3000, -300, 0, 100, -300},
        {"ramp guard down boundary: exactly cur-1000 moves", true, 500, 1500, 0, 3000, -300, 0, 200, 0},
        {"no headroom: target set to max, delta returned", true, 3200, 3000, 0, 3000, 100, 0, 3000, 100},
        {"headroom cuts the delta", true, 2900, 2900, 0, 3000, 500, 0, 3000, 400},
        {"bounded below by min", true, 100, 100, 0, 3000, -300, 0, 0, -200},
        {"negative minimum (battery) reached", true, -1000, -1000, -2000, 2000, -1500, 0, -2000, -500},
        // A device with a minimum above 0 can be off: target in {0} and [min, max].
        {"off stays off on a negative delta", true, 0, 0, 1380, 3680, -100, 0, 0, -100, 2000.0},
        {"off stays off without a measured surplus", true, 0, 0, 1380, 3680, 1500, 0, 0, 1500},
        {"off stays off while the surplus is below min", true, 0, 0, 1380, 3680, 1500, 0, 0, 1500, 1379.0},
        {"off stays off while the surplus has covered min for less than the dead time", true, 0, 0, 1380, 3680, 20, 0,
         0, 20, 1380.0},
        {"off switches on at min once the surplus has covered it for the dead time", true, 0, 0, 1380, 3680, 20, 0,
         1380, -1360, 1380.0, true},
        {"on above min moves normally", true, 2000, 2000, 1380, 3680, -300, 0, 1700, 0, 2000.0},
        {"below min stays at min", true, 1500, 1500, 1380, 3680, -300, 0, 1380, -180, 1000.0},
        {"below min goes to 0 once the surplus is gone past the dead time", true, 1500, 1500, 1380, 3680, -300, 0, 0,
         1200, 1000.0, true},
        {"at min with the surplus gone, a positive delta keeps it on", true, 1380, 1380, 1380, 3680, 50, 0, 1430, 0,
         1000.0, true},
        {"ramp guard up keeps a switched-on device at its min", true, 1380, 0, 1380, 3680, 50, 0, 1380, 50, 2000.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RampController controller(std::make_shared<devices::HeatingRod>("rod"));
        controller.enabled = c.enabled;
        controller.power_device_surplus = c.target;
        controller.current = c.current;
        controller.min = c.min;
        controller.max = c.max;
        if (c.surplus) {
            // A delta of 0 first, which leaves these targets alone: the surplus is judged against the minimum the
            // last delta found. On its side of the minimum since 100 s: past a dead time of 60 s, or not yet past
            // 600 s.
            controller.accumulate_power_delta_w(0, 0);
            controller.set_available_surplus_w(*c.surplus, 1000.0, 0.0);
            controller.set_available_surplus_w(*c.surplus, 1100.0, c.surplus_held ? 60.0 : 600.0);
        }
        EXPECT_DOUBLE_EQ(controller.accumulate_power_delta_w(c.delta, c.steal), c.want_result);
        EXPECT_DOUBLE_EQ(controller.power_device_surplus, c.want_target);
    }
}

// A rod with a 1000 W minimum switches on by the surplus measured for it, not by the deltas offered, which add up
// over time whatever the surplus: once that surplus has covered the minimum for the delay, so a short gap between
// clouds does not start it. It goes off once the surplus has stayed below the minimum past the delay. Switched by a
// relay stage, it then runs at least its minimum on-time and pauses at least its minimum off-time, however the
// surplus moves.
TEST(ControllableBaseController, SwitchesByTheSurplusMeasuredForItWithMinimumOnAndOffTimes) {
    RampController rod(std::make_shared<devices::HeatingRod>("rod"));
    rod.min = 1000;
    rod.max = 3000;
    constexpr double DELAY_S = 60;
    double t = 0;
    auto cycle = [&](double surplus_w, double delta_w) {
        rod.set_available_surplus_w(surplus_w, t += 0.5, DELAY_S);
        return rod.accumulate_power_delta_w(delta_w, 0);
    };
    // Cycles at one surplus for `seconds`, or up to the cycle in which the rod switches (comes on from 0, or goes
    // to 0): the time of that cycle.
    auto run = [&](double seconds, double surplus_w, double delta_w) -> std::optional<double> {
        const double until = t + seconds;
        const bool was_on = rod.power_device_surplus > 0;
        while (t < until) {
            cycle(surplus_w, delta_w);
            if ((rod.power_device_surplus > 0) != was_on)
                return t;
        }
        return std::nullopt;
    };
    // 900 W of surplus offered in deltas for ten minutes: never on.
    EXPECT_EQ(run(600, 900, 45), std::nullopt);
    EXPECT_DOUBLE_EQ(rod.power_device_surplus, 0);
    // Gaps between clouds: 40 s above the minimum, 50 s below, for twenty minutes: never on.
    for (int gap = 0; gap < 13; ++gap) {
        EXPECT_EQ(run(40, 1200, 10), std::nullopt) << gap;
        EXPECT_EQ(run(50, 900, 10), std::nullopt) << gap;
    }
    // A surplus that stands: on at the minimum once it has covered it for the delay.
    const double covered_from = t + 0.5;
    const auto on = run(120, 1200, 10);
    ASSERT_TRUE(on);
    EXPECT_DOUBLE_EQ(*on, covered_from + DELAY_S);
    EXPECT_GE(rod.power_device_surplus, 1000);
    rod.current = rod.power_device_surplus;
    // The surplus falls below the minimum at once: the rod stays at its minimum, past the delay, until its minimum
    // on-time is over.
    const auto off = run(600, 800, -10);
    ASSERT_TRUE(off);
    EXPECT_DOUBLE_EQ(*off, *on + ControllableBaseController::MIN_ON_TIME_S);
    EXPECT_DOUBLE_EQ(rod.power_device_surplus, 0);
    rod.current = 0;
    // The surplus comes back at once and stands: the rod stays off until its minimum off-time is over.
    const auto on_again = run(600, 1200, 10);
    ASSERT_TRUE(on_again);
    EXPECT_DOUBLE_EQ(*on_again, *off + ControllableBaseController::MIN_OFF_TIME_S);
    rod.current = 1000;
    // Long after its minimum on-time, a surplus below the minimum switches it off once it has stayed there past the
    // delay, and a surplus above it for a moment only starts the delay again.
    EXPECT_EQ(run(600, 1200, 0), std::nullopt);
    const double below_from = t + 0.5;
    EXPECT_EQ(run(30, 950, -10), std::nullopt);
    EXPECT_EQ(run(1, 1200, 10), std::nullopt);
    const auto off_again = run(120, 950, -10);
    ASSERT_TRUE(off_again);
    EXPECT_GT(*off_again, below_from + 30 + DELAY_S);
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
            // Named by its device: two switches log through the same logger.
            EXPECT_EQ(logs.records[0].message,
                      std::string("Switchoff blocked by minimum on duration. ") + c.text + " (Switch \"sw\")");
        }
        // Asked again within the same second of the lock (the cycle asks more than once a second): said once.
        EXPECT_EQ(controller.device_can_be_switched_down(), c.left <= 0);
        EXPECT_EQ(logs.records.size(), c.logs ? 1u : 0u);
    }
}

TEST(BaseController, TheMinimumOnTimeLockIsSaidOnceEveryTenSecondsPerDevice) {
    auto fake = std::make_shared<FakeClock>(1'800'000'000.0);
    ScopedClock clock(fake);
    OtherController first(std::make_shared<devices::Switch>("sw-1"));
    OtherController second(std::make_shared<devices::Switch>("sw-2"));
    for (OtherController *c : {&first, &second}) {
        c->duration_min_after_turn_on = 60;
        c->last_switch_time = now();
    }
    LogCapture logs;
    // 60 s of the lock at two questions per 0.5 s cycle.
    for (int cycle = 0; cycle < 120; ++cycle) {
        for (OtherController *c : {&first, &second})
            for (int ask = 0; ask < 2; ++ask)
                EXPECT_FALSE(c->device_can_be_switched_down());
        fake->advance(0.5);
    }
    EXPECT_TRUE(first.device_can_be_switched_down());
    std::map<std::string, std::vector<std::string>> said;
    for (const auto &r : logs.records)
        for (const char *id : {"\"sw-1\"", "\"sw-2\""})
            if (r.message.find(id) != std::string::npos)
                said[id].push_back(r.message.substr(r.message.find("Time left")));
    const std::vector<std::string> marks = {
        "Time left: 60.0 seconds", "Time left: 50.5 seconds", "Time left: 40.5 seconds", "Time left: 30.5 seconds",
        "Time left: 20.5 seconds", "Time left: 10.5 seconds", "Time left: 0.5 seconds"};
    for (const char *id : {"\"sw-1\"", "\"sw-2\""}) {
        ASSERT_EQ(said[id].size(), marks.size()) << id;
        for (std::size_t i = 0; i < marks.size(); ++i)
            EXPECT_EQ(said[id][i].rfind(marks[i], 0), 0u) << said[id][i];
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
