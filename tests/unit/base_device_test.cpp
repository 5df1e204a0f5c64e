// The device base: state records built from the hub's raw values, one refresh after another, the per-state
// change signals, identity and the setter rule.
#include "quellis/device_manager.hpp"
#include "quellis/devices/base_device.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/devices/switch.hpp"

#include "support/log_capture.hpp"
#include "support/recording_hub.hpp"
#include "support/state_signals.hpp"
#include "support/thing_table.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace {
namespace base_device_test {

using namespace quellis;
using namespace quellis::devices;
using quellis::testing::LogCapture;
using quellis::testing::RecordingHub;
using quellis::testing::SignalRecorder;
using quellis::testing::state_signal_value;
using quellis::testing::ThingTable;

namespace {

// The record the plugs below are built on. A plain member such as power is required: a refresh
// that lacks it or finds it null fails as a whole. The std::optional members are left empty in
// that case.
struct PlugStates : StateRecord<PlugStates> {
    std::optional<FloatStateVal> totalEnergyConsumed;
    std::optional<FloatStateVal> currentPower;
    BoolStateVal power;
    std::optional<FloatRangeStateVal> limit;
    std::optional<DictStateVal> schedule;

    // Ties the state name the hub uses to the member that receives the value. The strings must
    // match the names in the thing's state types. A delivered state with no entry here is passed
    // over without an error, and has_state() answers false for it.
    static constexpr auto state_fields() {
        return std::tuple{state_field("totalEnergyConsumed", &PlugStates::totalEnergyConsumed),
                          state_field("currentPower", &PlugStates::currentPower),
                          state_field("power", &PlugStates::power), state_field("limit", &PlugStates::limit),
                          state_field("schedule", &PlugStates::schedule)};
    }
};

// The device most tests use. The class name is part of what is checked: it appears in the log
// lines, in the logger name and in the error texts, so renaming it breaks those expectations.
class Plug : public TypedDevice<Plug, PlugStates> {
public:
    using TypedDevice::TypedDevice;
    // states() throws PreconditionError while no record exists, so a call before the first refresh
    // fails before anything reaches the hub. The state itself is passed along because the hub call
    // needs its stateTypeId, here "plugClass/power".
    void set_power(bool value) { _execute_action(states()->power, value); }
    // limit is optional, so it goes through _require_state, which throws PreconditionError when
    // the field is empty. power needs no such step because a record cannot exist without it.
    void set_limit(double value) { _execute_action(_require_state(states()->limit, "limit"), value); }
};
// Derives from Plug rather than from TypedDevice directly, which gives the equality tests a base
// and a derived class that may name the same thing.
class SmartPlug : public Plug {
public:
    using Plug::Plug;
    // False for a plain Plug, since a Plug is no SmartPlug. The equality expected below holds in
    // both directions, so it cannot rest on this one answer alone.
    bool _is_instance_of_my_class(const BaseDevice &other) const override {
        return dynamic_cast<const SmartPlug *>(&other) != nullptr;
    }
};
// Has the same record type as Plug but no class relation to it, to show that identity follows the
// device class and not the record.
class OtherPlug : public TypedDevice<OtherPlug, PlugStates> {
public:
    using TypedDevice::TypedDevice;
};

// unknownThing_changed is listened to as well, although PlugStates has no such field. Should a
// signal go out for the undeclared state, it would be recorded and upset the expected name lists.
const std::vector<std::string> PLUG_SIGNALS = {
    "totalEnergyConsumed_changed", "currentPower_changed", "power_changed", "limit_changed", "schedule_changed",
    "unknownThing_changed"};

// Member order matters: table takes a reference to hub, so hub must be declared first. As members
// are destroyed in reverse, the manager built on hub is also gone before hub is.
struct BaseDeviceTest : ::testing::Test {
    RecordingHub hub;
    ThingTable table{hub};
    std::unique_ptr<DeviceManager> dm;
    std::shared_ptr<Plug> plug = std::make_shared<Plug>("plug-1");
    SignalRecorder rec;

    // Leaves the plug registered but not yet refreshed, so a test that needs a record calls
    // refresh() itself. The recorder is connected here so that the signals of that first refresh
    // are caught too.
    void SetUp() override {
        quellis::testing::listen_all(rec, PLUG_SIGNALS);
        table.add_thing("plug-1", "plugClass", {"smartmeterconsumer"});
        table.set_state("plug-1", "totalEnergyConsumed", 12.5);
        table.set_state("plug-1", "unknownThing", 7); // the record does not declare it
        table.set_state("plug-1", "currentPower", 50.0);
        table.set_state("plug-1", "power", true);
        dm = std::make_unique<DeviceManager>(hub);
        dm->add_device(plug);
    }
    // Goes through the manager, as a real refresh does. Errors from building a record or from a
    // signal receiver come out of this call, which the failure tests rely on.
    void refresh() { dm->update_devices(); }
};

TEST_F(BaseDeviceTest, FirstRefreshSignalsEveryDeliveredDeclaredStateInHubOrder) {
    LogCapture logs;
    refresh();
    // The hub also delivers unknownThing, stored between the energy and the power. It leaves no
    // gap and no entry in the sequence.
    EXPECT_EQ(rec.names(),
              (std::vector<std::string>{"totalEnergyConsumed_changed", "currentPower_changed", "power_changed"}));
    EXPECT_EQ(state_signal_value(rec.events[0].args), Json(12.5));
    EXPECT_EQ(state_signal_value(rec.events[1].args), Json(50.0));
    EXPECT_EQ(state_signal_value(rec.events[2].args), Json(true));
    for (const auto &e : rec.events)
        EXPECT_EQ(e.args.sender_ptr<BaseDevice>(), plug.get());
    EXPECT_TRUE(logs.contains("Constructing states for \"Plug\""));
    EXPECT_TRUE(logs.contains("changed. Sending signal currentPower_changed."));
    EXPECT_TRUE(plug->initialized);
    EXPECT_EQ(plug->interfaces, std::vector<std::string>{"smartmeterconsumer"});
}

TEST_F(BaseDeviceTest, LaterRefreshesSignalOnlyChangedValues) {
    refresh();
    // Kept until the end of the test to show that a refresh puts a new record in place and does
    // not write into the old one.
    auto first = plug->states();

    // The value is compared just for cases that expect a signal; nullptr fills the place in the
    // others.
    struct Case {
        const char *what;
        std::function<void()> change;
        std::vector<std::string> expected;
        Json value;
    };
    // The cases build on one another and must stay in this order. The current power starts at
    // 50.0, goes to 75.5, stays there, returns to 50.0, and then arrives as the integer 50, which
    // compares equal and sends nothing.
    std::vector<Case> cases = {
        {"identical values", [] {}, {}, nullptr},
        {"current power changes",
         [&] { table.set_state("plug-1", "currentPower", 75.5); },
         {"currentPower_changed"},
         75.5},
        {"75.5 again", [] {}, {}, nullptr},
        {"a real arrives as an equal integer", [&] { table.set_state("plug-1", "currentPower", 75.5); }, {}, nullptr},
        {"integer 50 after 50.0",
         [&] { table.set_state("plug-1", "currentPower", 50.0); },
         {"currentPower_changed"},
         50.0},
        {"50 as integer", [&] { table.set_state("plug-1", "currentPower", 50); }, {}, nullptr},
        {"filter only", [&] { table.set_filter("plug-1", "currentPower", "StateValueFilterAdaptive"); }, {}, nullptr},
        {"undeclared state changes", [&] { table.set_state("plug-1", "unknownThing", 8); }, {}, nullptr},
        {"power switches off", [&] { table.set_state("plug-1", "power", false); }, {"power_changed"}, false},
    };
    for (const auto &c : cases) {
        rec.clear();
        c.change();
        refresh();
        EXPECT_EQ(rec.names(), c.expected) << c.what;
        // The EXPECT above does not stop the test, so the second condition keeps events[0] from
        // being read when an expected signal failed to come.
        if (!c.expected.empty() && !rec.events.empty()) {
            EXPECT_EQ(state_signal_value(rec.events[0].args), c.value) << c.what;
        }
    }
    // The filter change reached the new record; a record kept from before still holds the old values.
    EXPECT_EQ(plug->states()->currentPower->filter, "StateValueFilterAdaptive");
    EXPECT_EQ(first->currentPower->value, 50.0);
    EXPECT_EQ(first->currentPower->filter, "StateValueFilterNone");
    EXPECT_TRUE(first->power.value);
    EXPECT_FALSE(plug->states()->power.value);
}

TEST_F(BaseDeviceTest, RangeChangesAloneDoNotSignalAndDictsCompareByContent) {
    // The value comes first, then its bounds.
    table.set_state("plug-1", "limit", 1000.0, 0.0, 2000.0);
    table.set_state("plug-1", "schedule", Json{{"a", 1}, {"b", {1, 2}}});
    refresh();
    rec.clear();
    table.set_state("plug-1", "limit", 1000, 0.0, 3000.0);                    // new range, equal value
    table.set_state("plug-1", "schedule", Json{{"b", {1.0, 2}}, {"a", 1.0}}); // same content, other order
    refresh();
    EXPECT_TRUE(rec.events.empty());
    // No signal went out, yet the new upper bound is in the record: the record is replaced even
    // when no value counts as changed.
    EXPECT_EQ(plug->states()->limit->maxValue, 3000.0);

    // Key order in an object does not matter, but element order in an array does, so {1, 2}
    // turning into {2, 1} is a change.
    table.set_state("plug-1", "schedule", Json{{"a", 1}, {"b", {2, 1}}});
    refresh();
    EXPECT_EQ(rec.names(), std::vector<std::string>{"schedule_changed"});
    EXPECT_EQ(state_signal_value(rec.events[0].args), (Json{{"a", 1}, {"b", {2, 1}}}));
}

TEST_F(BaseDeviceTest, OptionalStatesAbsentOrNullAreEmptyAndAppearingStatesSignal) {
    refresh();
    // has_state() asks whether the record declares the name, not whether a value is there. So
    // limit gives true while its field is empty, and unknownThing gives false although the hub
    // delivers it.
    EXPECT_TRUE(plug->states()->has_state("limit"));
    EXPECT_FALSE(plug->states()->limit.has_value());
    EXPECT_FALSE(plug->states()->has_state("unknownThing"));
    EXPECT_FALSE(plug->states()->has_state("nope"));

    // A null value for an optional state: empty for this refresh, no failure, nothing to announce.
    rec.clear();
    table.set_state("plug-1", "currentPower", nullptr);
    refresh();
    EXPECT_FALSE(plug->states()->currentPower.has_value());
    EXPECT_TRUE(rec.events.empty());

    // Back again: the value appears, which counts as a change.
    table.set_state("plug-1", "currentPower", 50.0);
    // 50.0 is also the value held before the null, but the comparison is with the record of the
    // refresh just before, where the field was empty.
    refresh();
    EXPECT_EQ(rec.names(), std::vector<std::string>{"currentPower_changed"});

    // No longer delivered at all: the field is empty, nothing is sent.
    rec.clear();
    table.remove_state("plug-1", "currentPower");
    refresh();
    EXPECT_FALSE(plug->states()->currentPower.has_value());
    EXPECT_TRUE(rec.events.empty());
}

TEST_F(BaseDeviceTest, FailedBuildsKeepThePreviousRecordAndSendNothing) {
    refresh();
    auto before = plug->states();
    struct Case {
        const char *what;
        std::function<void()> change;
        std::vector<std::string> message_parts;
    };
    std::vector<Case> cases = {
        {"required state missing",
         [&] { table.remove_state("plug-1", "power"); },
         {"Plug \"plug-1\"", "\"power\"", "missing"}},
        {"required state null",
         [&] { table.set_state("plug-1", "power", nullptr); },
         {"Plug \"plug-1\"", "\"power\"", "null"}},
        {"value of the wrong kind",
         [&] { table.set_state("plug-1", "currentPower", "fifty"); },
         {"Plug \"plug-1\"", "\"currentPower\"", "expected a real number"}},
        {"ranged state without bounds",
         [&] { table.set_state("plug-1", "limit", 5.0); },
         {"Plug \"plug-1\"", "\"limit\"", "maxValue"}},
    };
    for (const auto &c : cases) {
        // Restores a valid set before the case spoils it, so one case does not leak into the next.
        // The 99.0 differs from the recorded 50.0 on purpose: if a failed build still announced
        // the values it had read, currentPower_changed would show up.
        table.set_state("plug-1", "power", true).set_state("plug-1", "currentPower", 99.0);
        table.remove_state("plug-1", "limit");
        c.change();
        rec.clear();
        // A try block instead of EXPECT_THROW, because the message is checked too: it has to name
        // the class, the device id, the state and the reason.
        try {
            refresh();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const Error &e) {
            for (const auto &part : c.message_parts)
                EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << c.what << ": " << e.what();
        }
        // Compares pointers, so the very same record must still be in place; an equal copy would
        // not do.
        EXPECT_EQ(plug->states(), before) << c.what;
        EXPECT_TRUE(rec.events.empty()) << c.what;
    }
}

TEST_F(BaseDeviceTest, AnUnknownStateTypeIdFailsTheRefreshAndChangesNothing) {
    refresh();
    auto before = plug->states();
    // A good change delivered along with the bad entry. It must not get through by itself: neither
    // the 80.0 nor its signal may appear.
    table.set_state("plug-1", "currentPower", 80.0);
    table.add_raw_state("plug-1", Json{{"filter", "StateValueFilterNone"}, {"stateTypeId", "nobody"}, {"value", 1}});
    rec.clear();
    EXPECT_THROW(refresh(), KeyError);
    EXPECT_EQ(plug->states(), before);
    EXPECT_TRUE(rec.events.empty());

    // The same happens on a first refresh: the device stays without a record.
    auto fresh = std::make_shared<Plug>("plug-1b");
    table.add_thing("plug-1b", "plugClass");
    table.add_raw_state("plug-1b", Json{{"filter", "StateValueFilterNone"}, {"stateTypeId", "nobody"}, {"value", 1}});
    // This device was not added to the manager, so its values are handed over directly. The list
    // of state types is empty, which leaves the id "nobody" with nothing to match.
    EXPECT_THROW(fresh->set_states({}, hub.get_state_vals("plug-1b")), KeyError);
    EXPECT_FALSE(fresh->is_initialized());
}

TEST_F(BaseDeviceTest, AReceiverErrorLeavesTheNewRecordAndDropsTheRemainingSignals) {
    refresh();
    table.set_state("plug-1", "currentPower", 1.0).set_state("plug-1", "power", false);
    // The signal is shared by name across devices and tests, so this handler would also be called
    // for other plugs. Its key is made of the fixture and a name, which is what disconnect needs
    // to find it again.
    named_signal<StateData>("currentPower_changed").connect_strong(HandlerKey(this, "thrower"), [](const StateData &) {
        throw ValueError("receiver failed");
    });
    rec.clear();
    EXPECT_THROW(refresh(), ValueError);
    // EXPECT_THROW has caught the error, so this line is reached. Without it the thrower would
    // stay on the shared signal and make later tests fail.
    named_signal<StateData>("currentPower_changed").disconnect(HandlerKey(this, "thrower"));
    // Both new values are there although sending broke off, which shows that the record is put in
    // place before the first signal goes out.
    EXPECT_EQ(plug->states()->currentPower->value, 1.0);
    EXPECT_FALSE(plug->states()->power.value);
    EXPECT_EQ(rec.names(), std::vector<std::string>{"currentPower_changed"}); // power_changed never went out
    rec.clear();
    refresh();
    // A dropped signal is not made up for later: power is already false in the record, so the next
    // refresh sees no difference.
    EXPECT_TRUE(rec.events.empty()); // compared with the new record: nothing changed since
}

TEST_F(BaseDeviceTest, StatesBeforeTheFirstRefreshFail) {
    EXPECT_FALSE(plug->is_initialized());
    try {
        plug->states();
        FAIL();
    } catch (const PreconditionError &e) {
        EXPECT_STREQ(e.what(), "set_states not yet called");
    }
    // The setter reads states() before it calls the hub, hence the count of zero action calls on
    // the next line.
    EXPECT_THROW(plug->set_power(true), PreconditionError);
    EXPECT_EQ(hub.count("execute_action"), 0u);
    refresh();
    EXPECT_TRUE(plug->is_initialized());
    EXPECT_EQ(plug->base_states()->state_text("currentPower"),
              "FloatStateVal(value=50.0, filter='StateValueFilterNone', stateTypeId='plugClass/currentPower')");
    EXPECT_EQ(plug->base_states()->state_text("limit"), "None");
}

TEST_F(BaseDeviceTest, SettersSendTheStateTypeIdAndNeedRegistrationAndTheirState) {
    refresh();
    plug->set_power(false);
    // ASSERT and not EXPECT, since the next check reads the first recorded call and needs it to
    // exist.
    ASSERT_EQ(hub.count("execute_action"), 1u);
    EXPECT_EQ(hub.args_of("execute_action")[0],
              (Json{{"thing_id", "plug-1"}, {"state_type_id", "plugClass/power"}, {"value", false}}));
    EXPECT_THROW(plug->set_limit(5.0), PreconditionError); // optional state not reported

    // Has the id of the registered plug and gets a record of its own through set_states, so
    // neither a wrong id nor a missing record can explain the error. Registration belongs to the
    // object, not to the id.
    auto loose = std::make_shared<Plug>("plug-1");
    loose->set_states({StateType{.id = "p", .name = "power"}},
                      Json::array({Json{{"filter", "f"}, {"stateTypeId", "p"}, {"value", true}}}));
    EXPECT_THROW(loose->set_power(true), PreconditionError); // never registered
    EXPECT_EQ(hub.count("execute_action"), 1u);
}

TEST(BaseDeviceIdentity, EqualityIsSymmetricOverTheClassFamily) {
    auto plug = std::make_shared<Plug>("x");
    struct Case {
        std::shared_ptr<BaseDevice> other;
        bool equal;
    };
    std::vector<Case> cases = {
        {std::make_shared<Plug>("x"), true},
        {std::make_shared<SmartPlug>("x"), true},  // derived class, either way round
        {std::make_shared<OtherPlug>("x"), false}, // unrelated class, same record type and id
        {std::make_shared<Plug>("y"), false},
        {std::make_shared<Battery>("x"), false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(*plug == *c.other, c.equal) << c.other->class_name();
        EXPECT_EQ(*c.other == *plug, c.equal) << c.other->class_name();
        // Equal devices must have equal hashes for the set below to work. The hash is expected to
        // agree for the unrelated classes with id "x" as well, so telling those apart is left to
        // the equality.
        if (c.other->hub_thing_id == "x") {
            EXPECT_EQ(plug->hash(), c.other->hash());
        }
    }
    // Same id and same record type, but neither class derives from the other.
    EXPECT_FALSE(*std::make_shared<SmartPlug>("x") == *std::make_shared<OtherPlug>("x"));

    // Hash and equality look at the device behind the pointer, so a newly made Plug("x") is found
    // although its address differs. OtherPlug("x") has the same hash and is still rejected by
    // DeviceEqual.
    std::unordered_set<std::shared_ptr<BaseDevice>, DeviceHash, DeviceEqual> set{plug};
    EXPECT_TRUE(set.count(std::make_shared<Plug>("x")));
    EXPECT_FALSE(set.count(std::make_shared<OtherPlug>("x")));
}

TEST(BaseDeviceIdentity, LoggerIsNamedAfterTheClass) {
    Battery battery("b");
    // The part before the class name is the same for Battery and Plug, although Battery has a
    // header of its own.
    EXPECT_EQ(battery.get_logger().name(), "quellis.devices.base_device.Battery");
    EXPECT_EQ(battery.class_name(), "Battery");
    EXPECT_EQ(Plug("p").log.name(), "quellis.devices.base_device.Plug");
}

TEST_F(BaseDeviceTest, GetSignalKnowsOnlyNamesTheDeviceUsed) {
    try {
        plug->get_signal("currentPower_changed");
        FAIL();
    } catch (const KeyError &e) {
        EXPECT_STREQ(e.what(), "Signal currentPower_changed not found.");
    }
    refresh();
    // The device hands out the shared signal itself, not a copy, so connecting through either way
    // reaches the same receivers.
    EXPECT_EQ(&plug->get_signal("currentPower_changed"), &named_signal<StateData>("currentPower_changed"));
    EXPECT_THROW(plug->get_signal("limit_changed"), KeyError); // declared, but never sent
    Plug other("p2");
    // With true as second argument an unused name is accepted instead of throwing. Two devices get
    // the same object for it, because signals are shared by name.
    EXPECT_EQ(&other.get_signal("x_changed", true), &plug->get_signal("x_changed", true));
    EXPECT_TRUE(plug->has_interface("smartmeterconsumer"));
    // Interface names are compared whole: "smartmeter" is just the beginning of the one the plug
    // has.
    EXPECT_FALSE(plug->has_interface("smartmeter"));
}

// A refresh reads again only the state values that differ from those of the refresh before (the same state types);
// whatever an answer holds, the device ends as a refresh that reads every value leaves it: the same record, the same
// signals in the same order, the same failure.
TEST(BaseDeviceRefresh, APartlyChangedAnswerEndsAsAFullRead) {
    // The type text is "double" for the switch and the schedule too. The values are still
    // accepted, so what kind of value fits is decided by the field of the record and not by this
    // text.
    auto type = [](const char *id, const char *name) { return Json{{"id", id}, {"name", name}, {"type", "double"}}; };
    const Json types_json =
        Json::array({type("t-energy", "totalEnergyConsumed"), type("t-power", "currentPower"), type("t-on", "power"),
                     type("t-limit", "limit"), type("t-schedule", "schedule"), type("t-unknown", "unknownThing")});
    std::vector<StateType> types;
    for (const auto &t : types_json)
        types.push_back(StateType::from_json(t));
    auto val = [](const char *id, Json value) {
        return Json{{"filter", "StateValueFilterNone"}, {"stateTypeId", id}, {"value", std::move(value)}};
    };
    auto ranged = [&](const char *id, Json value, double min, double max) {
        Json v = val(id, std::move(value));
        v["minValue"] = min;
        v["maxValue"] = max;
        return v;
    };
    // The positions are used by the cases below: 0 energy, 1 power, 2 on, 3 limit, 4 schedule, 5
    // the undeclared state. Inserting or moving an entry here changes what with(i) and without(i)
    // stand for.
    const Json before =
        Json::array({val("t-energy", 12.5), val("t-power", 50.0), val("t-on", true),
                     ranged("t-limit", 1000.0, 0.0, 2000.0), val("t-schedule", Json{{"a", 1}}), val("t-unknown", 7)});
    auto with = [&](std::size_t i, Json entry) {
        Json out = before;
        out[i] = std::move(entry);
        return out;
    };
    auto without = [&](std::size_t i) {
        Json out = before;
        out.erase(i);
        return out;
    };
    // Seven entries, the last one repeating the type of the undeclared state.
    Json added = before;
    added.push_back(val("t-unknown", 8));
    Json all =
        Json::array({val("t-energy", 13.0), val("t-power", 75.5), val("t-on", false),
                     ranged("t-limit", 500.0, 0.0, 2000.0), val("t-schedule", Json{{"a", 2}}), val("t-unknown", 9)});
    Json reordered = before;
    std::swap(reordered[0], reordered[1]);
    Json entry_without_type = val("t-power", 60.0);
    entry_without_type.erase("stateTypeId");

    struct Case {
        const char *what;
        Json after;
    };
    // No expected result is given per case, since the measure is the full read of the same answer.
    // A new case needs just a name and an answer.
    const std::vector<Case> cases = {
        {"the same values", before},
        {"one value changed", with(1, val("t-power", 75.5))},
        {"a real arrives as an equal integer", with(1, val("t-power", 50))},
        {"only the range changed", with(3, ranged("t-limit", 1000.0, 0.0, 3000.0))},
        {"only the filter changed",
         with(1, Json{{"filter", "StateValueFilterAdaptive"}, {"stateTypeId", "t-power"}, {"value", 50.0}})},
        {"a dict with the same content in another order", with(4, val("t-schedule", Json{{"a", 1.0}}))},
        {"an undeclared state changed", with(5, val("t-unknown", 8))},
        {"every value changed", all},
        {"a value added", added},
        {"a value removed", without(1)},
        {"a required value removed", without(2)},
        {"a value of another state type at a place", with(1, val("t-energy", 14.0))},
        {"the values in another order", reordered},
        {"an optional value null", with(1, val("t-power", nullptr))},
        {"a required value null", with(2, val("t-on", nullptr))},
        {"a value of the wrong kind", with(2, val("t-on", "yes"))},
        {"a power beyond any household", with(1, val("t-power", 1e12))},
        {"an entry that is no object", with(1, Json(7))},
        {"an entry without its state type", with(1, entry_without_type)},
        {"an unknown state type", with(1, val("t-nope", 1.0))},
        {"a state type given twice", with(0, val("t-power", 60.0))},
        {"no list", Json::object()},
    };

    SignalRecorder rec;
    quellis::testing::listen_all(rec, PLUG_SIGNALS);
    // What can be seen of a run, gathered so that two runs can be compared field by field. The
    // result strings together "refreshed;", "kept;" or the error text for both answers.
    struct Outcome {
        std::string result;
        std::vector<std::pair<std::string, Json>> signals;
        Json states;
        bool unreadable = false;
        std::size_t read = 0; // state values read by the refresh from `after`
    };
    // Refreshes `device` from `before`, then from `after`; with `fresh_types` the state types answer is a new one
    // each time, so nothing of the refresh before counts and every value is read.
    auto run = [&](const Json &after, bool fresh_types) {
        auto device = std::make_shared<Plug>("plug-1");
        const hubkit::Answer kept_types(types_json);
        auto types_answer = [&] {
            return fresh_types ? hubkit::Answer(std::make_shared<const Json>(types_json), true) : kept_types;
        };
        // Recognised answers, as the hub link hands them out: a new value is a new answer, even when it reads the same.
        auto vals = [](const Json &json) { return hubkit::Answer(std::make_shared<const Json>(json), true); };
        EXPECT_TRUE(device->refresh(types_answer(), types, vals(before)));
        // Drops the signals of the first fill, which would be the same in every run.
        rec.clear();
        Outcome out;
        // values_read() is a running total, so the reads of one refresh are the difference of two
        // readings.
        const std::size_t read_before = device->values_read();
        // Twice: a second answer after the first (which may have failed) is read from whatever the first left.
        for (const Json *answer : {&after, &before}) {
            // An error is an outcome like any other here. Its text goes into the result, so a
            // partial read must fail with the same message as a full one.
            try {
                out.result += device->refresh(types_answer(), types, vals(*answer)) ? "refreshed;" : "kept;";
            } catch (const std::exception &e) {
                out.result += std::string(e.what()) + ";";
            }
            // Sampled after each of the two answers, so a flag raised by the first still counts if
            // the way back clears it.
            out.unreadable = out.unreadable || device->unreadable();
            if (answer == &after)
                out.read = device->values_read() - read_before;
        }
        for (const auto &e : rec.events) {
            EXPECT_EQ(e.args.sender_ptr<BaseDevice>(), device.get());
            out.signals.emplace_back(e.signal, state_signal_value(e.args));
        }
        // Taken after both answers, so this is the record left by the return to the first values.
        out.states = device->states()->to_json();
        return out;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome partly = run(c.after, false);
        const Outcome fully = run(c.after, true);
        EXPECT_EQ(partly.result, fully.result);
        EXPECT_EQ(partly.signals, fully.signals);
        EXPECT_TRUE(hubkit::identical(partly.states, fully.states)) << partly.states.dump() << "\n"
                                                                    << fully.states.dump();
        EXPECT_EQ(partly.unreadable, fully.unreadable);
    }
    // The cases reach what they are named for; only what changed is read again.
    const Outcome one = run(with(1, val("t-power", 75.5)), false);
    // front() is the signal of the change to 75.5; the way back to 50.0 adds another one after it.
    EXPECT_EQ(one.signals.front(), (std::pair<std::string, Json>{"currentPower_changed", 75.5}));
    EXPECT_EQ(one.read, 1u);
    EXPECT_EQ(run(with(1, val("t-power", 75.5)), true).read, before.size());
    // All six values differ from the ones before, so a partial read has nothing to skip and reads
    // six, like a full one.
    EXPECT_EQ(run(all, false).read, before.size());
    EXPECT_EQ(run(added, false).read, added.size()); // another list: read whole
    // The answer is a new object with the same content, and nothing is read: values are compared
    // by content, not by where they are stored.
    EXPECT_EQ(run(before, false).read, 0u);
    EXPECT_TRUE(run(with(1, val("t-power", 1e12)), false).unreadable);
    EXPECT_NE(run(without(2), false).result.find("required state \"power\" is missing"), std::string::npos);
}

TEST(StateValuesEqual, NumbersByValueObjectsByContent) {
    struct Case {
        Json a, b;
        bool equal;
    };
    // Integers and reals compare as numbers, also inside arrays, but kinds are not mixed beyond
    // that: true is not 1 and "1" is not 1. An object with an extra key is a different object.
    std::vector<Case> cases = {
        {50.0, 50, true},
        {50, 50.5, false},
        {true, 1, false},
        {"a", "a", true},
        {"1", 1, false},
        {nullptr, nullptr, true},
        {Json::array({1, 2}), Json::array({1.0, 2}), true},
        {Json::array({1, 2}), Json::array({2, 1}), false},
        {Json{{"a", 1}, {"b", 2}}, Json{{"b", 2}, {"a", 1}}, true},
        {Json{{"a", 1}}, Json{{"a", 1}, {"b", 2}}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(state_values_equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
}

// A kind test gives what dynamic_cast gives: the device as its own kind, nothing for another kind or for none.
TEST(DeviceCast, FindsADeviceAsItsOwnKindOnly) {
    // Held through the base type, so the cast has a kind to find out.
    const std::shared_ptr<BaseDevice> battery = std::make_shared<Battery>("battery-1");
    const std::shared_ptr<BaseDevice> heat_pump = std::make_shared<HeatPump>("hp-1");
    const std::shared_ptr<BaseDevice> none;

    const std::shared_ptr<Battery> as_battery = device_cast<Battery>(battery);
    ASSERT_NE(as_battery, nullptr);
    EXPECT_EQ(as_battery.get(), dynamic_cast<Battery *>(battery.get()));
    // Both counts are 2 here, one for each pointer. A result with a count of its own would show 1
    // and would delete the device a second time.
    EXPECT_EQ(as_battery.use_count(), battery.use_count()); // shares the ownership
    EXPECT_EQ(device_cast<HeatPump>(heat_pump).get(), dynamic_cast<HeatPump *>(heat_pump.get()));

    EXPECT_EQ(device_cast<HeatPump>(battery), nullptr);
    EXPECT_EQ(device_cast<Switch>(heat_pump), nullptr);
    EXPECT_EQ(device_cast<Battery>(none), nullptr);
    // The form for plain pointers to a const device follows the same rule: nullptr for another
    // kind, the same address for its own.
    EXPECT_EQ(device_cast<Battery>(static_cast<const BaseDevice *>(heat_pump.get())), nullptr);
    EXPECT_EQ(device_cast<Battery>(static_cast<const BaseDevice *>(battery.get())), as_battery.get());
    const std::shared_ptr<const BaseDevice> constant = battery;
    EXPECT_EQ(device_cast<Battery>(constant).get(), as_battery.get());
}

} // namespace

} // namespace base_device_test
} // namespace
