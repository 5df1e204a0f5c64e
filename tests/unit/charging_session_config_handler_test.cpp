// The charging-session record: payloads merged in, the whole record written back as the hub holds it at the write.
#include "quellis/hub_plugin_interface/charging_session_config_handler.hpp"

#include "support/log_capture.hpp"
#include "support/recording_hub.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {
namespace charging_session_config_handler_test {

using quellis::ChargingSessionConfigHandler;
using quellis::Json;
using quellis::testing::LogCapture;
using quellis::testing::RecordingHub;

namespace {

// The index counts set_charging_session calls only, not the reads between them. at() throws if
// there were fewer writes, so a missing write fails the test instead of reading out of bounds.
Json written_record(const RecordingHub &hub, std::size_t i) {
    return hub.args_of("set_charging_session").at(i).at("params").at("chargingSessionConfiguration");
}

// A hub that keeps the record written last and answers it on the next read; null: it holds none.
struct StoringHub : RecordingHub {
    explicit StoringHub(const char *record) : record(Json::parse(record)) {
        // Inside the constructor a bare record names the text parameter, so the handlers reach the
        // member through this->. They also capture this, so a copied hub would still answer from
        // the original's record.
        on("get_charging_sessions", [this](const Json &) {
            Json list = this->record.is_null() ? Json::array() : Json::array({this->record});
            return Json{{"chargingSessionConfigurations", list}};
        });
        // The stored record is replaced, not merged, so a member the handler leaves out of its
        // write is gone at the next read.
        on("set_charging_session", [this](const Json &args) {
            this->record = args.at("params").at("chargingSessionConfiguration");
            return Json::object();
        });
    }
    // Public so that a test can edit it between writes, as a user of the hub would.
    Json record;
};

} // namespace

TEST(ChargingSessionConfigHandler, MergeKeepsOrderAppendsNewMembersAndKeepsEarlierValues) {
    StoringHub hub(R"({"carThingId": "car", "batteryLevel": 40, "state": 0, "hubOnly": "x"})");
    ChargingSessionConfigHandler handler(hub);

    // The expected records are compared as text, so member order counts, and so does 1.0 against
    // 1.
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
    // The steps build on each other through the same handler and hub: the second expects the
    // duration of 12.5 that the first one wrote.
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        handler.set_data(Json::parse(steps[i].payload));
        // The call list checked below has five entries: one read from the constructor, then a read
        // and a write for each of the two steps. set_data itself must not call the hub.
        handler.write_charging_session();
        EXPECT_EQ(written_record(hub, i).dump(), steps[i].written) << "step " << i;
    }
    // Every write starts from a fresh read.
    EXPECT_EQ(hub.methods(),
              (std::vector<std::string>{"get_charging_sessions", "get_charging_sessions", "set_charging_session",
                                        "get_charging_sessions", "set_charging_session"}));
}

TEST(ChargingSessionConfigHandler, AWriteCarriesTheHubsEditsAndChangesOnlyWhatThePayloadSets) {
    StoringHub hub(R"({"carThingId": "car", "batteryLevel": 40, "state": 0, "hubOnly": "x"})");
    ChargingSessionConfigHandler handler(hub);
    // This first write puts state and duration into the record, so that the steps below can edit
    // members which the handler itself once set.
    handler.set_data(Json::parse(R"({"state": 2, "duration": 12.5})"));
    handler.write_charging_session();

    struct Step {
        const char *what;
        std::function<void(Json &record)> edit_on_hub; // after the previous write
        const char *payload;
        const char *written;
    };
    // Once written, a payload is not applied again. The handler wrote duration 12.5, the hub
    // changes it to 0.0, and the next payload names only batteryLevel, so 0.0 stays. Likewise a
    // deleted record comes back with batteryLevel 44 alone, without the state 3 written earlier.
    const Step steps[] = {
        {"a member the daemon never sets, edited on the hub", [](Json &r) { r["hubOnly"] = "edited"; },
         R"({"batteryLevel": 41})",
         R"({"carThingId":"car","batteryLevel":41,"state":2,"hubOnly":"edited","duration":12.5})"},
        {"a member an earlier payload set, edited on the hub and not in this payload",
         [](Json &r) { r["duration"] = 0.0; }, R"({"batteryLevel": 42})",
         R"({"carThingId":"car","batteryLevel":42,"state":2,"hubOnly":"edited","duration":0.0})"},
        {"a member this payload sets, edited on the hub: the daemon's value", [](Json &r) { r["state"] = 7; },
         R"({"state": 3})", R"({"carThingId":"car","batteryLevel":42,"state":3,"hubOnly":"edited","duration":0.0})"},
        {"a member removed and one added on the hub",
         [](Json &r) {
             // The removed member must not return from an older copy in the handler, and the added
             // one must be carried along.
             r.erase("hubOnly");
             r["note"] = "new";
         },
         R"({"batteryLevel": 43})", R"({"carThingId":"car","batteryLevel":43,"state":3,"duration":0.0,"note":"new"})"},
        {"the record deleted on the hub: the payload alone", [](Json &r) { r = nullptr; }, R"({"batteryLevel": 44})",
         R"({"batteryLevel":44})"},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].what);
        steps[i].edit_on_hub(hub.record);
        handler.set_data(Json::parse(steps[i].payload));
        handler.write_charging_session();
        // Index 0 is the write made before the loop, hence i + 1.
        EXPECT_EQ(written_record(hub, i + 1).dump(), steps[i].written);
    }
}

TEST(ChargingSessionConfigHandler, AFailedWriteKeepsItsChangesForTheNextWrite) {
    StoringHub hub(R"({"batteryLevel": 40, "state": 0})");
    ChargingSessionConfigHandler handler(hub);
    handler.set_data(Json::parse(R"({"state": 2})"));
    // The write fails after state 2 was merged in, so that change is still pending.
    hub.fail("set_charging_session");
    EXPECT_THROW(handler.write_charging_session(), hubkit::HubError);
    hub.clear_failure("set_charging_session");
    // This payload leaves out state, so the 2 in the final record can only come from the payload
    // whose write failed. After a successful write it would have been dropped as already
    // delivered.
    handler.set_data(Json::parse(R"({"batteryLevel": 41})"));
    handler.write_charging_session();
    EXPECT_EQ(hub.record.dump(), R"({"batteryLevel":41,"state":2})");
}

TEST(ChargingSessionConfigHandler, AnswersWithoutARecordStartFromAnEmptyRecordSilently) {
    const char *answers[] = {
        R"({})",
        R"({"chargingSessionConfigurations": null})",
        R"({"chargingSessionConfigurations": []})",
    };
    for (auto answer : answers) {
        RecordingHub hub;
        // The answer has to be in place before the handler is built, because the constructor
        // already reads the record. The log capture starts before it for the same reason.
        hub.answers["get_charging_sessions"] = Json::parse(answer);
        LogCapture logs;
        ChargingSessionConfigHandler handler(hub);
        EXPECT_EQ(handler.data_raw, Json::object()) << answer;
        EXPECT_TRUE(logs.records.empty()) << answer;

        // The session is still written, as the payload alone.
        handler.set_data(Json::parse(R"({"batteryLevel": 50, "startedAt": ""})"));
        // The write reads again and gets the same answer without a record, so there is nothing to
        // merge into and the payload makes up the whole record.
        handler.write_charging_session();
        EXPECT_EQ(written_record(hub, 0).dump(), R"({"batteryLevel":50,"startedAt":""})") << answer;
    }
}

TEST(ChargingSessionConfigHandler, TwoRecordsUseTheFirstWithoutWarning) {
    RecordingHub hub;
    hub.answers["get_charging_sessions"] = Json::parse(R"({"chargingSessionConfigurations": [{"id": 1}, {"id": 2}]})");
    LogCapture logs;
    ChargingSessionConfigHandler handler(hub);
    // data_raw shows what the constructor read: the first entry, with the second neither merged in
    // nor logged about.
    EXPECT_EQ(handler.data_raw, (Json{{"id", 1}}));
    EXPECT_TRUE(logs.records.empty());
}

TEST(ChargingSessionConfigHandler, HubErrorsReachTheCaller) {
    RecordingHub hub;
    hub.fail("get_charging_sessions");
    // The braces matter: with parentheses the statement would declare a new variable called hub
    // instead of building a handler from this one.
    EXPECT_THROW(ChargingSessionConfigHandler{hub}, hubkit::HubError);

    hub.clear_failure("get_charging_sessions");
    hub.answers["get_charging_sessions"] = Json::object();
    ChargingSessionConfigHandler handler(hub);
    // Set only after construction, and the read is left working, so the exception comes from the
    // write itself. No payload was set, which shows that a write goes to the hub even with nothing
    // to change.
    hub.fail("set_charging_session");
    EXPECT_THROW(handler.write_charging_session(), hubkit::HubError);
}

} // namespace charging_session_config_handler_test
} // namespace
