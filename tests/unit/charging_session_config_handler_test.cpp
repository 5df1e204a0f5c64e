// The charging-session record: read once, payloads merged in, the whole record written back.
#include "quellis/hub_plugin_interface/charging_session_config_handler.hpp"

#include "support/log_capture.hpp"
#include "support/recording_hub.hpp"

#include <gtest/gtest.h>

using quellis::ChargingSessionConfigHandler;
using quellis::Json;
using quellis::testing::LogCapture;
using quellis::testing::RecordingHub;

namespace {

Json written_record(const RecordingHub &hub, std::size_t i) {
    return hub.args_of("set_charging_session").at(i).at("params").at("chargingSessionConfiguration");
}

} // namespace

TEST(ChargingSessionConfigHandler, MergeKeepsOrderAppendsNewMembersAndKeepsEarlierValues) {
    RecordingHub hub;
    hub.answers["get_charging_sessions"] = Json::parse(
        R"({"chargingSessionConfigurations": [{"carThingId": "car", "batteryLevel": 40, "state": 0, "hubOnly": "x"}]})");
    ChargingSessionConfigHandler handler(hub);

    struct Step {
        const char *payload;
        const char *written;
    };
    const Step steps[] = {
        // Existing members keep their place and take the new value; unknown ones follow.
        {R"({"state": 2, "batteryLevel": 41, "duration": 12.5})",
         R"({"carThingId":"car","batteryLevel":41,"state":2,"hubOnly":"x","duration":12.5})"},
        // A payload lacking a member an earlier payload set leaves the earlier value in the record.
        {R"({"energyCharged": 1.0})",
         R"({"carThingId":"car","batteryLevel":41,"state":2,"hubOnly":"x","duration":12.5,"energyCharged":1.0})"},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        handler.set_data(Json::parse(steps[i].payload));
        handler.write_charging_session();
        EXPECT_EQ(written_record(hub, i).dump(), steps[i].written) << "step " << i;
    }
    EXPECT_EQ(hub.methods(),
              (std::vector<std::string>{"get_charging_sessions", "set_charging_session", "set_charging_session"}));
}

TEST(ChargingSessionConfigHandler, AnswersWithoutARecordStartFromAnEmptyRecordSilently) {
    const char *answers[] = {
        R"({})",
        R"({"chargingSessionConfigurations": null})",
        R"({"chargingSessionConfigurations": []})",
    };
    for (auto answer : answers) {
        RecordingHub hub;
        hub.answers["get_charging_sessions"] = Json::parse(answer);
        LogCapture logs;
        ChargingSessionConfigHandler handler(hub);
        EXPECT_EQ(handler.data_raw, Json::object()) << answer;
        EXPECT_TRUE(logs.records.empty()) << answer;

        // The session is still written, as the payload alone.
        handler.set_data(Json::parse(R"({"batteryLevel": 50, "startedAt": ""})"));
        handler.write_charging_session();
        EXPECT_EQ(written_record(hub, 0).dump(), R"({"batteryLevel":50,"startedAt":""})") << answer;
    }
}

TEST(ChargingSessionConfigHandler, TwoRecordsUseTheFirstWithoutWarning) {
    RecordingHub hub;
    hub.answers["get_charging_sessions"] = Json::parse(R"({"chargingSessionConfigurations": [{"id": 1}, {"id": 2}]})");
    LogCapture logs;
    ChargingSessionConfigHandler handler(hub);
    EXPECT_EQ(handler.data_raw, (Json{{"id", 1}}));
    EXPECT_TRUE(logs.records.empty());
}

TEST(ChargingSessionConfigHandler, HubErrorsReachTheCaller) {
    RecordingHub hub;
    hub.fail("get_charging_sessions");
    EXPECT_THROW(ChargingSessionConfigHandler{hub}, hubkit::HubError);

    hub.clear_failure("get_charging_sessions");
    hub.answers["get_charging_sessions"] = Json::object();
    ChargingSessionConfigHandler handler(hub);
    hub.fail("set_charging_session");
    EXPECT_THROW(handler.write_charging_session(), hubkit::HubError);
}
