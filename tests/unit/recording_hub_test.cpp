// The recording hub double: answer look-up, recording and failure injection.
#include "support/recording_hub.hpp"

#include <gtest/gtest.h>

namespace {
namespace recording_hub_test {

using quellis::Json;
using quellis::testing::RecordingHub;

TEST(RecordingHub, AnswersRecordsAndFails) {
    RecordingHub hub;
    hub.answers["get_root_meter"] = Json{{"rootMeterThingId", "m1"}};
    hub.answers["get_state_vals"] = Json::array();
    // An answer under "method:thing" goes before the plain method name: "t2" gets one entry, while
    // "t1" falls back to the empty array.
    hub.answers["get_state_vals:t2"] = Json::array({Json{{"stateTypeId", "s"}, {"value", 1}}});

    EXPECT_EQ(hub.get_root_meter()["rootMeterThingId"], "m1");
    EXPECT_TRUE(hub.get_state_vals("t1").empty());
    EXPECT_EQ(hub.get_state_vals("t2").size(), 1u);
    EXPECT_THROW(hub.get_things(), hubkit::HubError); // a read without an answer
    // Unlike a read, a set call without a prepared answer succeeds with an empty object.
    EXPECT_EQ(hub.set_ems_config(Json{{"emsConfiguration", 1}}), Json::object());

    // Calls are recorded in order, and the get_things call that threw is among them.
    EXPECT_EQ(hub.methods(), (std::vector<std::string>{"get_root_meter", "get_state_vals", "get_state_vals",
                                                       "get_things", "set_ems_config"}));
    EXPECT_EQ(hub.args_of("set_ems_config").at(0), (Json{{"params", {{"emsConfiguration", 1}}}}));
    EXPECT_EQ(hub.count("get_state_vals"), 2u);

    hub.fail("get_root_meter", "down");
    EXPECT_THROW(hub.get_root_meter(), hubkit::HubError);
    // The second fail() replaces the first; its last argument selects the refused connection
    // error.
    hub.fail("get_root_meter", "refused", true);
    EXPECT_THROW(hub.get_root_meter(), hubkit::ConnectionRefusedError);
    // The prepared answer outlived both failures and is served again.
    hub.clear_failure("get_root_meter");
    EXPECT_NO_THROW(hub.get_root_meter());

    // A handler sees the call's arguments and overrides the map.
    Json stored;
    // The handler writes into the local variable by reference, so it must not be called after this
    // test ends.
    hub.on("set_battery_config", [&](const Json &args) {
        stored = args.at("params");
        return Json::object();
    });
    hub.set_battery_config(Json{{"batteryConfiguration", {{"chargeOnce", true}}}});
    EXPECT_EQ(stored["batteryConfiguration"]["chargeOnce"], true);
}

} // namespace recording_hub_test
} // namespace
