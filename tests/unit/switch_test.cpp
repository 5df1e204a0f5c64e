// Switch device: switched only when the state differs; only a truth value switches it.
#include "quellis/devices/switch.hpp"

#include "support/device_bench.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace {
namespace switch_test {

using namespace quellis;
using namespace quellis::devices;
using quellis::testing::DeviceBench;
using quellis::testing::log_lines;
using quellis::testing::LogCapture;

namespace {
const std::string SWITCH = "switch-1";
const std::string MODULE_LOG = "quellis.devices.switch";

// A number is no truth value: such a call does not compile.
template <class T>
concept SwitchableWith = requires(Switch &s, T value) {
    s.set_power(value);
};
static_assert(SwitchableWith<bool>);
static_assert(!SwitchableWith<int>);
static_assert(!SwitchableWith<double>);
static_assert(!SwitchableWith<const char *>);

// Gives the switch the three states that EveryStateIsRequired removes one by one, so a plain bench
// can be refreshed without an error.
struct SwitchBench : DeviceBench {
    explicit SwitchBench(bool on) {
        things.add_class("switch-class", {"power"});
        things.add_thing(SWITCH, "switch-class");
        // The other states follow the power state: 1000.0 for currentPower when on, 0.0 when off.
        set_states(SWITCH, {{"totalEnergyConsumed", 1.0}, {"currentPower", on ? 1000.0 : 0.0}, {"power", on}});
    }
};
} // namespace

TEST(Switch, SwitchesOnlyOnChange) {
    struct Case {
        const char *name;
        bool state;
        std::vector<bool> calls;
        std::vector<std::pair<std::string, Json>> sent;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {"off, switched on", false, {true}, {{"power", true}}, {"Setting power to True."}},
        {"on, switched off", true, {false}, {{"power", false}}, {"Setting power to False."}},
        {"already on",
         true,
         {true},
         {},
         {"Setting power to True.", "Power is already in the desired state. No action taken."}},
        {"two calls before the hub reports the change send twice",
         false,
         {true, true},
         {{"power", true}, {"power", true}},
         {"Setting power to True.", "Setting power to True."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SwitchBench bench(c.state);
        auto sw = bench.add<Switch>(SWITCH);
        bench.refresh();
        // The refresh may leave calls behind; clearing them here means written() holds just what
        // set_power sends.
        bench.clear_calls();
        LogCapture capture;
        // No refresh runs between the calls, so each one compares with the state read above. From
        // off, {true, true} therefore sends power twice, because the first call does not alter the
        // remembered state.
        for (bool value : c.calls)
            sw->set_power(value);
        EXPECT_EQ(bench.written(), c.sent);
        EXPECT_EQ(log_lines(capture.records, MODULE_LOG), c.logged);
    }
}

TEST(Switch, UnregisteredOrUnrefreshedSwitchRaises) {
    SwitchBench bench(false);
    bench.start();
    // Neither added nor refreshed, so it has no known power state to compare the wanted value
    // with.
    Switch never_refreshed(SWITCH);
    EXPECT_THROW(never_refreshed.set_power(true), PreconditionError);

    Switch unregistered(SWITCH);
    // This gives the device its states without registering it. Its power is now false, so
    // set_power(true) is a real change and reaches the check that throws, while set_power(false)
    // returns before it.
    bench.refresh_alone(unregistered, "switch-class");
    bench.clear_calls();
    EXPECT_THROW(unregistered.set_power(true), PreconditionError);
    EXPECT_NO_THROW(unregistered.set_power(false)); // unchanged: nothing to send, nothing to check
    EXPECT_TRUE(bench.actions().empty());
}

TEST(Switch, EveryStateIsRequired) {
    for (const char *state : {"totalEnergyConsumed", "currentPower", "power"}) {
        SCOPED_TRACE(state);
        SwitchBench bench(false);
        // The state goes before the refresh that needs it. The KeyError must leave the switch
        // uninitialized, not half filled.
        bench.things.remove_state(SWITCH, state);
        auto sw = bench.add<Switch>(SWITCH);
        EXPECT_THROW(bench.refresh(), KeyError);
        EXPECT_FALSE(sw->is_initialized());
    }
}

} // namespace switch_test
} // namespace
