// Heating rod device: both setters ignore calls before the first refresh (codes 93, 94); the heating power is
// sent on every call and unranged, external control only on change.
#include "quellis/devices/heating_rod.hpp"

#include "quellis/platform/clock.hpp"
#include "support/device_bench.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {
namespace heating_rod_test {

using namespace quellis;
using namespace quellis::devices;
using quellis::testing::DeviceBench;
using quellis::testing::log_lines;
using quellis::testing::LogCapture;

namespace {

const std::string ROD = "rod-1";
const std::string MODULE_LOG = "quellis.devices.heating_rod";
const std::string DEVICE_LOG = "quellis.devices.base_device.HeatingRod";

struct RodBench : DeviceBench {
    explicit RodBench(bool external_control = false, long long setpoint = 1000) {
        things.add_class("rod-class", {"heatingrod", "smartmeterconsumer"});
        things.add_thing(ROD, "rod-class");
        set_states(
            ROD, {{"totalEnergyConsumed", 12.5}, {"currentPower", 0.0}, {"activateControlConsumer", external_control}});
        things.set_state(ROD, "powerSetpointConsumer", setpoint, 0, 3000);
    }
    std::shared_ptr<HeatingRod> registered() {
        auto rod = add<HeatingRod>(ROD);
        refresh();
        clear_calls();
        return rod;
    }
};

} // namespace

TEST(HeatingRod, Setters) {
    struct Case {
        const char *name;
        bool external_control_state;
        std::function<void(HeatingRod &)> call;
        std::vector<std::pair<std::string, Json>> sent;
        std::vector<std::string> module_lines;
        std::vector<std::string> device_lines;
    };
    const std::vector<Case> cases = {
        {"the heating power is sent, also when the state holds it",
         false,
         [](HeatingRod &r) { r.set_heating_power(1000); },
         {{"powerSetpointConsumer", 1000}},
         {"Setting heating power to 1000 W."},
         {}},
        {"a heating power above maxValue goes out unchanged",
         false,
         [](HeatingRod &r) { r.set_heating_power(4500); },
         {{"powerSetpointConsumer", 4500}},
         {"Setting heating power to 4500 W."},
         {}},
        {"external control is sent when it differs",
         true,
         [](HeatingRod &r) { r.set_external_control(false); },
         {{"activateControlConsumer", false}},
         {"Setting external control to False."},
         {}},
        {"unchanged external control is not sent",
         true,
         [](HeatingRod &r) { r.set_external_control(true); },
         {},
         {"Setting external control to True."},
         {"External control already in desired state, not sending hub action."}},
        {"two requests in one cycle send twice",
         false,
         [](HeatingRod &r) {
             r.set_external_control(true);
             r.set_external_control(true);
         },
         {{"activateControlConsumer", true}, {"activateControlConsumer", true}},
         {"Setting external control to True.", "Setting external control to True."},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RodBench bench(c.external_control_state);
        auto rod = bench.registered();
        LogCapture capture;
        c.call(*rod);
        EXPECT_EQ(bench.written(), c.sent);
        EXPECT_EQ(log_lines(capture.records, MODULE_LOG), c.module_lines);
        EXPECT_EQ(log_lines(capture.records, DEVICE_LOG), c.device_lines);
    }
}

TEST(HeatingRod, HeatingPowerIsSentAsAWholeNumber) {
    RodBench bench;
    auto rod = bench.registered();
    rod->set_heating_power(2000);
    ASSERT_EQ(bench.actions().size(), 1u);
    EXPECT_TRUE(bench.actions()[0]["value"].is_number_integer());
    EXPECT_EQ(bench.actions()[0]["state_type_id"], bench.things.state_type_id_of(ROD, "powerSetpointConsumer"));
}

// External control is sent only on change, but a value the rod shows with another on its way (written by this pass, or
// handed back by the pass before and not carried out yet) is sent to overtake it: else the rod would end where the
// write on its way leaves it.
TEST(HeatingRod, ExternalControlShownButAboutToBeOverwrittenIsSentAgain) {
    const auto fake = std::make_shared<FakeClock>(1'800'000'000.0);
    ScopedClock clock(fake);
    devices::forget_writes_on_their_way();
    RodBench bench(true);
    auto rod = bench.registered();
    rod->set_external_control(false); // the hand-back: the rod still shows true until the hub carries it out
    bench.refresh();
    devices::park_writes_on_their_way({{ROD, rod->writes_on_their_way()}});

    RodBench next(true);
    auto taken_over = next.registered();
    taken_over->set_external_control(true);
    EXPECT_EQ(next.written(), (std::vector<std::pair<std::string, Json>>{{"activateControlConsumer", true}}));
    // Once the rod shows what was written last, nothing is on its way: unchanged, nothing is sent.
    next.refresh();
    next.clear_calls();
    taken_over->set_external_control(true);
    EXPECT_TRUE(next.written().empty());

    // A write that had its time to show is no longer waited for.
    RodBench late(true);
    fake->advance(BaseDevice::WRITE_SHOWN_WITHIN_S);
    auto after = late.registered();
    after->set_external_control(true);
    EXPECT_TRUE(late.written().empty());
    devices::forget_writes_on_their_way();
}

TEST(HeatingRod, CallsBeforeTheFirstRefreshAreIgnoredWithCodes93And94) {
    RodBench bench;
    auto rod = bench.add<HeatingRod>(ROD);
    LogCapture capture;
    rod->set_heating_power(1000);
    rod->set_external_control(true);
    EXPECT_TRUE(bench.actions().empty());
    EXPECT_EQ(log_lines(capture.records, MODULE_LOG),
              (std::vector<std::string>{"#93 Trying to set heating power before device is initialized. Ignoring.",
                                        "#94 Trying to set external control before device is initialized. Ignoring."}));
}

TEST(HeatingRod, UnregisteredRodRaisesAndSendsNothing) {
    RodBench bench;
    bench.start();
    HeatingRod rod(ROD);
    bench.refresh_alone(rod, "rod-class");
    bench.clear_calls();
    EXPECT_THROW(rod.set_heating_power(500), PreconditionError);
    EXPECT_THROW(rod.set_external_control(true), PreconditionError);
    EXPECT_NO_THROW(rod.set_external_control(false)); // unchanged: returns before the check
    EXPECT_TRUE(bench.actions().empty());
}

TEST(HeatingRod, EveryStateIsRequired) {
    for (const char *state :
         {"totalEnergyConsumed", "currentPower", "activateControlConsumer", "powerSetpointConsumer"}) {
        SCOPED_TRACE(state);
        RodBench bench;
        bench.things.remove_state(ROD, state);
        auto rod = bench.add<HeatingRod>(ROD);
        try {
            bench.refresh();
            ADD_FAILURE() << "the refresh should fail";
        } catch (const KeyError &e) {
            EXPECT_NE(std::string(e.what()).find(ROD), std::string::npos);
            EXPECT_NE(std::string(e.what()).find(state), std::string::npos);
        }
        EXPECT_FALSE(rod->is_initialized());
    }
}

TEST(HeatingRod, LogsAsADevice) {
    HeatingRod rod(ROD);
    EXPECT_EQ(rod.log.name(), DEVICE_LOG);
}

} // namespace heating_rod_test
} // namespace
