// The battery device: its power range and its six setters.
#include "quellis/device_manager.hpp"
#include "quellis/devices/battery.hpp"

#include "support/log_capture.hpp"
#include "support/recording_hub.hpp"
#include "support/thing_table.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {
namespace battery_test {

using namespace quellis;
using namespace quellis::devices;
using quellis::testing::LogCapture;
using quellis::testing::RecordingHub;
using quellis::testing::ThingTable;

namespace {

// Exercises a battery device against a recorded hub instead of a real one. The table fills the hub
// with a thing and its states, a device manager refreshes the battery from it, and the tests then
// read the power range or call setters and compare the hub actions, log codes and errors that
// follow. Optional states have to be in the table before the refresh. The range and precondition
// tables build their own hub for each row, so states set for one row cannot leak into the next.
struct BatteryTest : ::testing::Test {
    RecordingHub hub;
    // Keeps hold of the hub above, so it has to be declared after it: members are constructed in
    // declaration order.
    ThingTable table{hub};
    std::unique_ptr<DeviceManager> dm;
    std::shared_ptr<Battery> battery = std::make_shared<Battery>("bat");

    void SetUp() override {
        table.add_thing("bat", "batteryClass", {"battery"});
        // These four states are the base in the tests; none of them gives a power range or can be
        // set by a setter.
        table.set_state("bat", "currentPower", 0.0)
            .set_state("bat", "capacity", 10.0)
            .set_state("bat", "batteryCritical", false)
            .set_state("bat", "batteryLevel", 50, 0, 100);
        dm = std::make_unique<DeviceManager>(hub);
    }
    // Every optional state the battery knows, with ranges of +-3000 W.
    void all_states() {
        // Only forcePower has the symmetric range. powerLimitConsumer runs from 0 to 5000, so a
        // request of 9000 is capped to 5000. maxChargingRate and maxDischargingRate are not set
        // here. Call this before register_and_refresh, so that the refresh finds the states.
        table.set_state("bat", "enableForcePower", false)
            .set_state("bat", "forcePower", 0.0, -3000.0, 3000.0)
            .set_state("bat", "activateMaxSoC", true)
            .set_state("bat", "setMaxSoC", 90)
            .set_state("bat", "activateLpc", false)
            .set_state("bat", "powerLimitConsumer", 4000.0, 0.0, 5000.0);
    }
    void register_and_refresh() {
        dm->add_device(battery);
        dm->update_devices();
        // Forgets the calls made while registering and refreshing, so that later checks see only
        // what the setters cause.
        hub.clear_calls();
    }
    std::vector<Json> actions() const { return hub.args_of("execute_action"); }
};

TEST_F(BatteryTest, PowerRangeTakesTheFirstAvailableSource) {
    struct Case {
        const char *what;
        std::function<void(ThingTable &)> states;
        // Fallback for the maximum only: with 6000 and no states the minimum is still the default
        // -5000, with its warning.
        std::optional<double> from_config;
        double max, min;
        // Whether the first read of the maximum logs code 97, and of the minimum code 107. In
        // these rows that goes together with falling back to 5000 or -5000.
        bool warn_max, warn_min;
    };
    std::vector<Case> cases = {
        {"maxChargingRate 0 wins over everything",
         [](ThingTable &t) {
             // A rate of 0 is a real value and not a missing one: the maximum is 0 although
             // forcePower offers 3000 and the configuration 6000. The minimum has no rate of its
             // own here and comes from forcePower, -3000.
             t.set_state("bat", "maxChargingRate", 0.0).set_state("bat", "forcePower", 0.0, -3000.0, 3000.0);
         },
         6000.0, 0.0, -3000.0, false, false},
        {"forcePower range",
         [](ThingTable &t) {
             // Both ranges are present, and the maximum of 3000 instead of 4000 shows that
             // forcePower goes before powerLimitConsumer.
             t.set_state("bat", "forcePower", 0.0, -3000.0, 3000.0)
                 .set_state("bat", "powerLimitConsumer", 0.0, 0.0, 4000.0);
         },
         std::nullopt, 3000.0, -3000.0, false, false},
        {"maxDischargingRate 2500 wins for the minimum",
         [](ThingTable &t) {
             // The discharging rate is given as a positive number and comes back negated, so 2500
             // becomes a minimum of -2500. The maximum still comes from forcePower.
             t.set_state("bat", "maxDischargingRate", 2500.0).set_state("bat", "forcePower", 0.0, -3000.0, 3000.0);
         },
         std::nullopt, 3000.0, -2500.0, false, false},
        {"only powerLimitConsumer", [](ThingTable &t) { t.set_state("bat", "powerLimitConsumer", 0.0, 0.0, 4000.0); },
         std::nullopt, 4000.0, 0.0, false, false},
        {"configuration value", [](ThingTable &) {}, 6000.0, 6000.0, -5000.0, false, true},
        {"configuration value 0 counts as none", [](ThingTable &) {}, 0.0, 5000.0, -5000.0, true, true},
        {"nothing at all", [](ThingTable &) {}, std::nullopt, 5000.0, -5000.0, true, true},
    };
    for (const auto &c : cases) {
        RecordingHub h;
        ThingTable t(h);
        t.add_thing("bat", "batteryClass");
        t.set_state("bat", "currentPower", 0.0)
            .set_state("bat", "capacity", 10.0)
            .set_state("bat", "batteryCritical", false)
            .set_state("bat", "batteryLevel", 50, 0, 100);
        c.states(t);
        DeviceManager m(h);
        auto b = std::make_shared<Battery>("bat");
        m.add_device(b);
        m.update_devices();
        // Set after the refresh and still effective, because max_power reads the field at the time
        // of the call.
        b->max_electrical_power_from_config = c.from_config;
        // Starts capturing only now, so that the codes checked below come from the range reads and
        // not from the refresh.
        LogCapture logs;
        EXPECT_EQ(b->max_power(), c.max) << c.what;
        EXPECT_EQ(b->min_power(), c.min) << c.what;
        EXPECT_EQ(logs.has_code(97), c.warn_max) << c.what;
        EXPECT_EQ(logs.has_code(107), c.warn_min) << c.what;
        // Computed afresh on every read; the warning is said once while the information stays missing (the
        // controllers read the range every cycle), and again once it has come and gone.
        logs.clear();
        b->max_power();
        b->min_power();
        EXPECT_EQ(logs.with_code(97).size(), 0u) << c.what;
        EXPECT_EQ(logs.with_code(107).size(), 0u) << c.what;
        // Walks through the information coming and going: 7000 from the configuration ends the
        // missing state, removing it starts a new one, and the next read warns again. The log was
        // cleared before, so exactly one entry with code 97 is expected.
        if (c.warn_max) {
            b->max_electrical_power_from_config = 7000.0;
            EXPECT_EQ(b->max_power(), 7000.0);
            b->max_electrical_power_from_config = std::nullopt;
            b->max_power();
            EXPECT_EQ(logs.with_code(97).size(), 1u) << c.what;
        }
    }
}

TEST_F(BatteryTest, RangeReadsBeforeTheFirstRefreshFail) {
    // The battery was neither added nor refreshed, so there is no record to take a range from. The
    // error comes instead of the default 5000.
    EXPECT_THROW(battery->max_power(), PreconditionError);
    EXPECT_THROW(battery->min_power(), PreconditionError);
    EXPECT_EQ(battery->max_electrical_power_from_config, std::nullopt);
}

// Each setter, called twice with the same value while the record already holds that value or not.
TEST_F(BatteryTest, SetterTable) {
    all_states();
    register_and_refresh();
    struct Case {
        const char *what;
        std::function<void()> call;
        const char *state;
        Json sent; // value in the action; null: nothing sent
        int times; // actions for two identical calls
        int code;  // warning code, 0 for none
        // Carries the value as requested, before any capping: 3500.5 is logged although 3000.0 is
        // sent.
        const char *debug;
    };
    // Nothing is refreshed between the two calls, so both are compared with the same record.
    // activateMaxSoC holds true: asking for true sends nothing, asking for false sends twice. The
    // force power and LPC setters make no such comparison, as enable_power_limit_consumer(false)
    // is sent twice although activateLpc is already false.
    std::vector<Case> cases = {
        {"force power inside the range", [&] { battery->set_force_power(3000.0); }, "forcePower", 3000.0, 2, 0,
         "Setting force power to 3000.0."},
        {"force power below the range", [&] { battery->set_force_power(-4000.0); }, "forcePower", -3000.0, 2, 89,
         "Setting force power to -4000.0."},
        {"force power above the range", [&] { battery->set_force_power(3500.5); }, "forcePower", 3000.0, 2, 89,
         "Setting force power to 3500.5."},
        {"enable force power", [&] { battery->enable_force_power(true); }, "enableForcePower", true, 2, 0,
         "Setting force power to True."},
        {"enable LPC", [&] { battery->enable_power_limit_consumer(false); }, "activateLpc", false, 2, 0,
         "Setting enableMaxChargingCurrent to False."},
        {"charging limit capped", [&] { battery->set_max_charging_power(9000.0); }, "powerLimitConsumer", 5000.0, 2, 7,
         "Setting max charge power to 9000.0."},
        {"charging limit below the minimum is sent", [&] { battery->set_max_charging_power(-100.0); },
         "powerLimitConsumer", -100.0, 2, 0, "Setting max charge power to -100.0."},
        {"max SoC switch unchanged", [&] { battery->enable_max_soc(true); }, "activateMaxSoC", nullptr, 0, 0,
         "Setting enableMaxSoC to True."},
        {"max SoC switch changed", [&] { battery->enable_max_soc(false); }, "activateMaxSoC", false, 2, 0,
         "Setting enableMaxSoC to False."},
        {"max SoC unchanged", [&] { battery->set_max_soc(90); }, "setMaxSoC", nullptr, 0, 0, "Setting max SoC to 90."},
        {"max SoC out of range is sent", [&] { battery->set_max_soc(150); }, "setMaxSoC", 150, 2, 0,
         "Setting max SoC to 150."},
    };
    for (const auto &c : cases) {
        // The rows share the fixture's hub, so the actions of the previous row have to go first.
        hub.clear_calls();
        LogCapture logs;
        c.call();
        c.call();
        auto sent = actions();
        ASSERT_EQ(sent.size(), static_cast<std::size_t>(c.times)) << c.what;
        // Compares the whole argument object, so an extra or missing key fails too. For rows that
        // send nothing the loop does not run and the null is never compared.
        for (const auto &a : sent)
            EXPECT_EQ(a, (Json{{"thing_id", "bat"},
                               {"state_type_id", table.state_type_id_of("bat", c.state)},
                               {"value", c.sent}}))
                << c.what;
        if (c.code) {
            auto warnings = logs.with_code(c.code);
            // One warning per call: capping warns every time, unlike the missing power range,
            // which warns once.
            ASSERT_EQ(warnings.size(), 2u) << c.what;
            EXPECT_EQ(warnings[0].level, Level::WARNING);
            EXPECT_EQ(warnings[0].name, "quellis.devices.battery");
        } else {
            EXPECT_TRUE(logs.with_code(7).empty() && logs.with_code(89).empty()) << c.what;
        }
        EXPECT_TRUE(logs.contains(c.debug)) << c.what;
    }
}

TEST_F(BatteryTest, WarningTextsCarryTheRequestAndTheBounds) {
    all_states();
    register_and_refresh();
    LogCapture logs;
    battery->set_force_power(-4000.0);
    battery->set_max_charging_power(9000.0);
    ASSERT_EQ(logs.with_code(89).size(), 1u);
    EXPECT_EQ(logs.with_code(89)[0].message,
              "Requested force power -4000.0 against minValue -3000.0 or maxValue 3000.0. Capping to limits.");
    // Names only the maximum, since this setter has no lower cap: the table above expects -100 to
    // be sent as it is.
    EXPECT_EQ(logs.with_code(7)[0].message,
              "Requested power limit 9000.0 exceeds maxValue 5000.0. Capping to maxValue.");
}

// Unregistered battery, missing state: which error, and the debug line is written first.
TEST_F(BatteryTest, SetterPreconditions) {
    struct Case {
        const char *what;
        std::function<void(Battery &)> call;
        bool registered;
        bool with_states;
        std::string message; // empty: any PreconditionError
    };
    // The first row lacks both the manager and the state and expects the manager's message, which
    // pins the order of the two checks in set_force_power. The max SoC rows ask for values other
    // than the recorded true and 90, so that the call is not dropped as unchanged.
    std::vector<Case> cases = {
        {"force power unregistered, even without the state", [](Battery &b) { b.set_force_power(1.0); }, false, false,
         "DeviceManager is not initialized."},
        {"force power without the state", [](Battery &b) { b.set_force_power(1.0); }, true, false,
         "ForcePower state is not initialized."},
        {"enable force power without the state", [](Battery &b) { b.enable_force_power(true); }, true, false, ""},
        {"enable force power unregistered", [](Battery &b) { b.enable_force_power(true); }, false, true,
         "DeviceManager is not initialized."},
        {"enable LPC without the state", [](Battery &b) { b.enable_power_limit_consumer(true); }, true, false, ""},
        {"enable LPC unregistered", [](Battery &b) { b.enable_power_limit_consumer(true); }, false, true,
         "DeviceManager is not initialized."},
        {"charging limit without the state", [](Battery &b) { b.set_max_charging_power(1.0); }, true, false, ""},
        {"charging limit unregistered", [](Battery &b) { b.set_max_charging_power(1.0); }, false, true,
         "DeviceManager is not initialized."},
        {"max SoC switch without the state", [](Battery &b) { b.enable_max_soc(false); }, true, false, ""},
        {"max SoC switch unregistered", [](Battery &b) { b.enable_max_soc(false); }, false, true,
         "DeviceManager is not initialized."},
        {"max SoC without the state", [](Battery &b) { b.set_max_soc(80); }, true, false, ""},
        {"max SoC unregistered", [](Battery &b) { b.set_max_soc(80); }, false, true,
         "DeviceManager is not initialized."},
    };
    for (const auto &c : cases) {
        RecordingHub h;
        ThingTable t(h);
        t.add_thing("bat", "batteryClass");
        t.set_state("bat", "currentPower", 0.0)
            .set_state("bat", "capacity", 10.0)
            .set_state("bat", "batteryCritical", false)
            .set_state("bat", "batteryLevel", 50, 0, 100);
        if (c.with_states) {
            t.set_state("bat", "enableForcePower", false)
                .set_state("bat", "activateMaxSoC", true)
                .set_state("bat", "setMaxSoC", 90)
                .set_state("bat", "activateLpc", false)
                .set_state("bat", "powerLimitConsumer", 4000.0, 0.0, 5000.0);
        }
        DeviceManager m(h);
        // Filled by hand through set_states and not by a refresh, so that the battery can have a
        // complete record and still no manager.
        Battery b("bat");
        std::vector<StateType> types;
        for (const auto &raw : h.get_state_types("batteryClass"))
            types.push_back(StateType::from_json(raw));
        // Without this the setters would fail earlier, with the error about set_states instead of
        // the one under test.
        b.set_states(types, h.get_state_vals("bat"));
        // Being registered comes down to this pointer here. The manager is declared before the
        // battery and so outlives it.
        if (c.registered)
            b.device_manager = &m;
        h.clear_calls();
        LogCapture logs;
        try {
            c.call(b);
            // Records the failure without leaving the test, so the remaining rows still run.
            ADD_FAILURE() << c.what << ": no error";
        } catch (const PreconditionError &e) {
            if (!c.message.empty()) {
                EXPECT_EQ(e.what(), c.message) << c.what;
            }
        }
        // A failed precondition must stop the setter before anything reaches the hub.
        EXPECT_EQ(h.count("execute_action"), 0u) << c.what;
        EXPECT_TRUE(logs.contains("Setting ")) << c.what; // the debug line came before the check
    }
}

TEST_F(BatteryTest, SettersBeforeTheFirstRefreshFailWithTheRecordError) {
    // Added but not refreshed: the manager is there, so what fails is the missing record.
    dm->add_device(battery);
    try {
        battery->set_force_power(10.0);
        FAIL();
    } catch (const PreconditionError &e) {
        EXPECT_STREQ(e.what(), "set_states not yet called");
    }
    EXPECT_EQ(hub.count("execute_action"), 0u);
}

TEST_F(BatteryTest, HubErrorsReachTheCaller) {
    all_states();
    register_and_refresh();
    hub.fail("execute_action");
    // 100 lies within the range of -3000 to 3000, so the call gets as far as the hub, whose error
    // must arrive with its own type.
    EXPECT_THROW(battery->set_force_power(100.0), hubkit::HubError);
}

} // namespace

} // namespace battery_test
} // namespace
