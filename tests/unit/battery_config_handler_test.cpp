// The writeable battery configuration: every setter reads the hub's record afresh, changes one member and
// writes the whole record back.
#include "quellis/hub_plugin_interface/battery_config_handler.hpp"

#include "support/log_capture.hpp"
#include "support/recording_hub.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {
namespace battery_config_handler_test {

using quellis::BatteryConfigHandler;
using quellis::Json;
using quellis::Level;
using quellis::testing::LogCapture;
using quellis::testing::RecordingHub;

namespace {

// Wraps the entries, parsed in the order given, in the shape the hub answers with. The order
// matters because the handler works on the first one.
Json battery_answer(std::initializer_list<const char *> entries) {
    Json list = Json::array();
    for (auto e : entries)
        list.push_back(Json::parse(e));
    return Json{{"batteryConfigurations", list}};
}

// The record most tests start from. hubOnly is a member that no setter here touches, so it shows
// whether unrelated data survives a write.
const char *BATTERY = R"({"batteryThingId": "b1", "chargeOnce": true, "avoidZeroFeedInActive": false,
                          "avoidZeroFeedInEnabled": true, "optimizationEnabled": false, "priceThreshold": 0.0,
                          "hubOnly": {"nested": [1, 2]}})";

// One row of the setter table. The lambda in call gives setters with bool and double arguments one
// signature; member and value are then applied to the expected record.
struct SetterCase {
    const char *name;
    std::function<void(BatteryConfigHandler &)> call;
    const char *member;
    Json value;
};

} // namespace

TEST(BatteryConfigHandler, EachSetterReadsThenWritesTheHubRecordWithOneMemberChanged) {
    // Apart from the last row, the values differ from those in BATTERY, for example 0.0 to 12.5
    // for priceThreshold, so a setter that changes nothing cannot pass.
    const SetterCase cases[] = {
        {"charge once", [](BatteryConfigHandler &h) { h.set_charge_once(false); }, "chargeOnce", false},
        {"azf active", [](BatteryConfigHandler &h) { h.set_avoid_zero_feed_in_active(true); }, "avoidZeroFeedInActive",
         true},
        {"azf enabled", [](BatteryConfigHandler &h) { h.set_avoid_zero_feed_in_enabled(false); },
         "avoidZeroFeedInEnabled", false},
        {"optimization", [](BatteryConfigHandler &h) { h.set_optimization_enabled(true); }, "optimizationEnabled",
         true},
        {"price threshold", [](BatteryConfigHandler &h) { h.set_price_threshold(12.5); }, "priceThreshold", 12.5},
        // A value equal to the stored one still costs a read and a write.
        {"same value", [](BatteryConfigHandler &h) { h.set_charge_once(true); }, "chargeOnce", true},
    };
    for (auto &c : cases) {
        RecordingHub hub;
        // Has to be in place before the handler is built, because the constructor already reads
        // the configurations.
        hub.answers["get_battery_configs"] = battery_answer({BATTERY});
        BatteryConfigHandler handler(hub);

        // The hub's record changed elsewhere after construction: the setter must write the new one.
        Json changed = Json::parse(BATTERY);
        // A handler writing back the copy from its construction would send 0.0 and the nested
        // hubOnly object instead of these values.
        changed["priceThreshold"] = 7.0;
        changed["hubOnly"] = "changed elsewhere";
        hub.answers["get_battery_configs"] = Json{{"batteryConfigurations", {changed}}};
        // Drops the read made at construction, so the list of methods below holds the setter's
        // calls alone.
        hub.clear_calls();

        c.call(handler);
        EXPECT_EQ(hub.methods(), (std::vector<std::string>{"get_battery_configs", "set_battery_config"})) << c.name;
        // Starts from the changed record, not from BATTERY: after set_charge_once(false) the price
        // threshold must still be 7.0, while the price threshold row turns 7.0 into 12.5.
        Json expected = changed;
        expected[c.member] = c.value;
        Json written = hub.args_of("set_battery_config").at(0).at("params").at("batteryConfiguration");
        EXPECT_EQ(written.dump(), expected.dump()) << c.name; // member order kept too
    }
}

TEST(BatteryConfigHandler, SeveralConfigurationsWarnOnEveryReadAndOnlyTheFirstIsWritten) {
    RecordingHub hub;
    hub.answers["get_battery_configs"] = battery_answer({BATTERY, R"({"batteryThingId": "b2"})"});
    // Capturing starts before construction, so that the constructor's own warning is counted too.
    LogCapture logs;
    BatteryConfigHandler handler(hub);
    handler.set_charge_once(false);
    handler.set_price_threshold(3.0);

    auto warnings = logs.with_code(14);
    ASSERT_EQ(warnings.size(), 3u); // construction and both setters
    EXPECT_EQ(warnings[0].level, Level::WARNING);
    EXPECT_EQ(warnings[0].name, "quellis.hub_plugin_interface");
    EXPECT_EQ(warnings[0].message, "Multiple battery configurations setup in the hub. Using first configuration. "
                                   "Multiple batteries are not supported.");
    for (auto &args : hub.args_of("set_battery_config"))
        EXPECT_EQ(args["params"]["batteryConfiguration"]["batteryThingId"], "b1");
}

TEST(BatteryConfigHandler, AConfigurationDeletedOnTheHubIsDroppedAndNeverWrittenBack) {
    // Three ways the hub can say there is none: the member missing, an empty list and null. They
    // must end the same way.
    const char *answers[] = {R"({})", R"({"batteryConfigurations": []})", R"({"batteryConfigurations": null})"};
    for (auto answer : answers) {
        SCOPED_TRACE(answer);
        RecordingHub hub;
        hub.answers["get_battery_configs"] = battery_answer({BATTERY});
        BatteryConfigHandler handler(hub);
        // Replaced only after construction, so the handler already holds a record that the
        // setter's read has to discard.
        hub.answers["get_battery_configs"] = Json::parse(answer);
        LogCapture logs;
        handler.set_charge_once(false);
        EXPECT_FALSE(handler.data_raw.has_value());
        EXPECT_EQ(hub.count("set_battery_config"), 0u);
        ASSERT_EQ(logs.records.size(), 1u);
        EXPECT_EQ(logs.records[0].level, Level::WARNING);
        EXPECT_EQ(logs.records[0].message, "No battery configuration found in the hub. Cannot set 'chargeOnce'.");
    }
}

TEST(BatteryConfigHandler, WithoutAnyConfigurationSettersWarnAndSendNothing) {
    RecordingHub hub;
    hub.answers["get_battery_configs"] = Json::parse(R"({"batteryConfigurations": []})");
    BatteryConfigHandler handler(hub);
    EXPECT_FALSE(handler.data_raw.has_value());

    LogCapture logs;
    handler.set_avoid_zero_feed_in_enabled(false);
    handler.set_charge_once(false);
    EXPECT_EQ(hub.count("set_battery_config"), 0u);
    // One read at construction and one for each of the two setters: finding nothing is not
    // remembered as final.
    EXPECT_EQ(hub.count("get_battery_configs"), 3u); // still looks for one every time
    ASSERT_EQ(logs.records.size(), 2u);
    EXPECT_EQ(logs.records[0].level, Level::WARNING);
    EXPECT_NE(logs.records[0].message.find("avoidZeroFeedInEnabled"), std::string::npos);

    // Once the hub has a configuration the next setter takes it up.
    hub.answers["get_battery_configs"] = battery_answer({BATTERY});
    handler.set_charge_once(false);
    // The count runs over the whole test, so 1 also confirms that the earlier setters wrote
    // nothing.
    EXPECT_EQ(hub.count("set_battery_config"), 1u);
}

TEST(BatteryConfigHandler, HubErrorsReachTheCaller) {
    RecordingHub hub;
    hub.answers["get_battery_configs"] = battery_answer({BATTERY});
    BatteryConfigHandler handler(hub);
    // The read still succeeds here, so the error comes from the write itself. That failed attempt
    // is recorded by the hub and is the single call counted at the end.
    hub.fail("set_battery_config");
    EXPECT_THROW(handler.set_charge_once(false), hubkit::HubError);
    // Now the setter fails at its first step and must throw before it reaches the write.
    hub.fail("get_battery_configs");
    EXPECT_THROW(handler.set_charge_once(false), hubkit::HubError);
    EXPECT_EQ(hub.count("set_battery_config"), 1u); // the failed read wrote nothing
}

} // namespace battery_config_handler_test
} // namespace
