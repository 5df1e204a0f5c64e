// Heat pump device: setters (which send always, which only on change, the code-6 cap, which raise), the
// assignment predicates, the SG-Ready level maps and the reading of unknown or null states.
#include "quellis/devices/heat_pump.hpp"

#include "support/device_bench.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {
namespace heat_pump_test {

using namespace quellis;
using namespace quellis::devices;
using quellis::testing::DeviceBench;
using quellis::testing::log_lines;
using quellis::testing::LogCapture;

namespace {

// The id also appears in log texts expected below, such as "this heatpump (hp-1) has no
// powerLimitConsumer state", so changing it means changing those strings.
const std::string HP = "hp-1";
const std::string HP_CLASS = "heatpump-class";
// Log comparisons are limited to this logger, so lines from the manager, the hub or the device
// base class do not disturb them.
const std::string MODULE_LOG = "quellis.devices.heat_pump";

// A limitable PV-surplus heat pump that also has an SG-Ready mode: every setter has its state.
Json full_states() {
    // The values are the starting point for the "unchanged" cases: a limit of 3000, activateLpc
    // false and controllableLocalSystem true. Changing one here can turn a case that should send
    // into one that should not, or the other way round.
    return Json{{"currentPower", 800.0},
                {"sgReadyMode", "Off"},
                {"actualPvSurplus", 0.0},
                {"activateLpc", false},
                {"powerLimitConsumer", {{"value", 3000.0}, {"minValue", 0.0}, {"maxValue", 5000.0}}},
                {"controllableLocalSystem", true}};
}

// Takes the states by value, so the caller's object is left alone. A name that is not there is no
// error.
Json without(Json states, const std::string &name) {
    states.erase(name);
    return states;
}

// Replaces the state if it exists and adds it otherwise; the assignment test relies on the adding.
Json with(Json states, const std::string &name, Json value) {
    states[name] = std::move(value);
    return states;
}

// Puts the heat pump on the hub: a state given as an object carries its value with the other members.
struct HeatPumpBench : DeviceBench {
    explicit HeatPumpBench(const Json &states,
                           std::vector<std::string> interfaces = {"pvsurplusheatpump", "limitableconsumer"}) {
        // The class comes before the thing that refers to it, and the thing before its states.
        things.add_class(HP_CLASS, std::move(interfaces));
        things.add_thing(HP, HP_CLASS);
        set_states(HP, states);
    }
    // Adds the device, lets one refresh fill its record, then forgets the calls made so far. What
    // a test finds on the bench afterwards therefore comes from its own setter calls.
    std::shared_ptr<HeatPump> registered() {
        auto hp = add<HeatPump>(HP);
        refresh();
        clear_calls();
        return hp;
    }
};

enum class Raises { nothing, value_error, precondition };

// One setter call with everything it may cause. The pairs in sent are state name and value in
// sending order, and raises stands last with a default so that ordinary cases can leave it out.
struct SetterCase {
    const char *name;
    Json states;
    std::function<void(HeatPump &)> call;
    std::vector<std::pair<std::string, Json>> sent;
    std::vector<std::string> logged; // the module logger's lines, "#<code> " before coded ones
    Raises raises = Raises::nothing;
};

} // namespace

TEST(HeatPump, SettersSendCapAndRaiseAsTheyShould) {
    // Three habits are told apart. The SG-Ready text and the PV surplus are sent on every call;
    // activateLpc and controllableLocalSystem go out only when they differ from the record; the
    // limit is capped first and compared afterwards. So 9000 becomes 5000, and if the record
    // already holds 5000, nothing is sent although the cap is still logged. Passing true as second
    // argument skips that comparison. A missing state raises for the first two setters and is no
    // error for the other three.
    const std::vector<SetterCase> cases = {
        {"an SG-Ready text is sent as it is",
         full_states(),
         [](HeatPump &h) { h.set_sg_ready_state("Low"); },
         {{"sgReadyMode", "Low"}},
         {"Setting SG ready state to Low."}},
        {"the SG-Ready text the state holds is sent again",
         full_states(),
         [](HeatPump &h) { h.set_sg_ready_state("Off"); },
         {{"sgReadyMode", "Off"}},
         {"Setting SG ready state to Off."}},
        {"the level name Increased is no hub text",
         full_states(),
         [](HeatPump &h) { h.set_sg_ready_state("Increased"); },
         {},
         {"Setting SG ready state to Increased."},
         Raises::value_error},
        {"no sgReadyMode state",
         without(full_states(), "sgReadyMode"),
         [](HeatPump &h) { h.set_sg_ready_state("High"); },
         {},
         {"Setting SG ready state to High."},
         Raises::precondition},
        {"the PV surplus is sent on every call, also unchanged",
         full_states(),
         [](HeatPump &h) { h.set_actual_pv_surplus(0.0); },
         {{"actualPvSurplus", 0.0}},
         {"Actual PV surplus set successfully to 0.0."}},
        {"the PV surplus is logged after it was sent",
         full_states(),
         [](HeatPump &h) { h.set_actual_pv_surplus(1234.5); },
         {{"actualPvSurplus", 1234.5}},
         {"Actual PV surplus set successfully to 1234.5."}},
        {"no actualPvSurplus state",
         without(full_states(), "actualPvSurplus"),
         [](HeatPump &h) { h.set_actual_pv_surplus(100.0); },
         {},
         {},
         Raises::precondition},
        {"a limit above maxValue is capped with code 6",
         full_states(),
         [](HeatPump &h) { h.set_power_limit_consumer(9000.0); },
         {{"powerLimitConsumer", 5000.0}},
         {"#6 Requested power limit 9000.0 exceeds maxValue 5000.0. Capping to maxValue.",
          "Setting power limit consumer to 5000.0."}},
        {"a capped limit the state already holds is not sent",
         with(full_states(), "powerLimitConsumer", {{"value", 5000.0}, {"minValue", 0.0}, {"maxValue", 5000.0}}),
         [](HeatPump &h) { h.set_power_limit_consumer(9000.0); },
         {},
         {"#6 Requested power limit 9000.0 exceeds maxValue 5000.0. Capping to maxValue."}},
        {"a limit equal to maxValue is no cap",
         full_states(),
         [](HeatPump &h) { h.set_power_limit_consumer(5000.0); },
         {{"powerLimitConsumer", 5000.0}},
         {"Setting power limit consumer to 5000.0."}},
        {"a limit below minValue is sent unchanged",
         full_states(),
         [](HeatPump &h) { h.set_power_limit_consumer(-100.0); },
         {{"powerLimitConsumer", -100.0}},
         {"Setting power limit consumer to -100.0."}},
        {"an unchanged limit is neither sent nor logged",
         full_states(),
         [](HeatPump &h) { h.set_power_limit_consumer(3000.0); },
         {},
         {}},
        {"an unchanged limit is sent where it is to overtake one on its way",
         full_states(),
         [](HeatPump &h) { h.set_power_limit_consumer(3000.0, true); },
         {{"powerLimitConsumer", 3000.0}},
         {"Setting power limit consumer to 3000.0."}},
        {"no powerLimitConsumer state",
         without(full_states(), "powerLimitConsumer"),
         [](HeatPump &h) { h.set_power_limit_consumer(1000.0); },
         {},
         {"this heatpump (hp-1) has no powerLimitConsumer state (optional)"}},
        {"activateLpc is sent when it differs",
         full_states(),
         [](HeatPump &h) { h.set_activate_lpc(true); },
         {{"activateLpc", true}},
         {"Setting activateLPC to True."}},
        {"an unchanged activateLpc is neither sent nor logged",
         full_states(),
         [](HeatPump &h) { h.set_activate_lpc(false); },
         {},
         {}},
        {"no activateLpc state: nothing at all",
         without(full_states(), "activateLpc"),
         [](HeatPump &h) { h.set_activate_lpc(true); },
         {},
         {}},
        {"controllableLocalSystem is sent when it differs",
         full_states(),
         [](HeatPump &h) { h.set_controllable_local_system(false); },
         {{"controllableLocalSystem", false}},
         {"Setting controllableLocalSystem to False."}},
        {"an unchanged controllableLocalSystem logs only its first line",
         full_states(),
         [](HeatPump &h) { h.set_controllable_local_system(true); },
         {},
         {"Setting controllableLocalSystem to True."}},
        {"no controllableLocalSystem state",
         without(full_states(), "controllableLocalSystem"),
         [](HeatPump &h) { h.set_controllable_local_system(true); },
         {},
         {"Setting controllableLocalSystem to True.",
          "this heatpump (hp-1) has no cotrollableLocalSystem state (optional)"}},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own bench, so no record or sent action carries over from the one
        // before.
        HeatPumpBench bench(c.states);
        auto hp = bench.registered();
        // Capturing starts after registration, which keeps any lines from adding and refreshing
        // out of the expected list.
        LogCapture capture;
        switch (c.raises) {
        case Raises::nothing:
            c.call(*hp);
            break;
        case Raises::value_error:
            EXPECT_THROW(c.call(*hp), ValueError);
            break;
        case Raises::precondition:
            EXPECT_THROW(c.call(*hp), PreconditionError);
            break;
        }
        // This is compared after a throw as well, so a setter that sent something before raising
        // would be caught. The log lines likewise show how far it got.
        EXPECT_EQ(bench.written(), c.sent);
        EXPECT_EQ(log_lines(capture.records, MODULE_LOG), c.logged);
        for (const auto &a : bench.actions())
            EXPECT_EQ(a["thing_id"], HP);
    }
}

TEST(HeatPump, ValuesKeepTheirKindOnTheWire) {
    HeatPumpBench bench(full_states());
    auto hp = bench.registered();
    // An integer is passed on purpose: it has to reach the hub as a JSON float (1500.0), not as an
    // integer.
    hp->set_actual_pv_surplus(1500);
    // 4000 differs from the recorded 3000 and stays below the maximum of 5000, so it is sent, and
    // without a cap.
    hp->set_power_limit_consumer(4000);
    auto actions = bench.actions();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_TRUE(actions[0]["value"].is_number_float());
    EXPECT_TRUE(actions[1]["value"].is_number_float());
    // The action names the state by its type id, so the id is looked up on the bench instead of
    // being written out here.
    EXPECT_EQ(actions[1]["state_type_id"], bench.things.state_type_id_of(HP, "powerLimitConsumer"));
}

// Setters compare with the last refreshed record, not with what was last sent. Until the hub
// confirms a value, repeating the request sends it again, so a lost action can be made good by
// simply asking once more.
TEST(HeatPump, SendingDoesNotChangeTheRecordSoRepeatsSendAgain) {
    HeatPumpBench bench(full_states());
    auto hp = bench.registered();
    hp->set_activate_lpc(true);
    hp->set_activate_lpc(true);
    EXPECT_EQ(bench.actions().size(), 2u);
    EXPECT_FALSE(hp->states()->activateLpc->value);

    // Once the hub reports the new value, the same request is a no-op.
    bench.things.set_state(HP, "activateLpc", true);
    bench.refresh();
    // Drops the two earlier sends, so that the empty list below speaks for the last call alone.
    bench.clear_calls();
    hp->set_activate_lpc(true);
    EXPECT_TRUE(bench.actions().empty());
}

TEST(HeatPump, SettersOfAnUnregisteredHeatPumpRaiseAndSendNothing) {
    // The recorded limit is 0 so that the 1000 requested below counts as a change. Otherwise the
    // setter could return early and never reach the point where it must raise.
    HeatPumpBench bench(
        with(full_states(), "powerLimitConsumer", {{"value", 0.0}, {"minValue", 0.0}, {"maxValue", 5000.0}}));
    bench.start();
    HeatPump hp(HP);
    // The device gets its states without being added to the manager. The errors below therefore
    // come from the missing registration and not from an empty record, which the next test covers.
    bench.refresh_alone(hp, HP_CLASS);
    bench.clear_calls();

    // Every setter that compares is asked for something other than the recorded value: activateLpc
    // goes from false to true and controllableLocalSystem from true to false.
    const std::vector<std::pair<const char *, std::function<void()>>> calls = {
        {"sgReadyMode", [&] { hp.set_sg_ready_state("High"); }},
        {"actualPvSurplus", [&] { hp.set_actual_pv_surplus(10.0); }},
        {"powerLimitConsumer", [&] { hp.set_power_limit_consumer(1000.0); }},
        {"activateLpc", [&] { hp.set_activate_lpc(true); }},
        {"controllableLocalSystem", [&] { hp.set_controllable_local_system(false); }},
    };
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_THROW(call(), PreconditionError);
    }
    EXPECT_TRUE(bench.actions().empty());
}

TEST(HeatPump, SettersBeforeTheFirstRefreshFailWithoutSending) {
    HeatPumpBench bench(full_states());
    // Added but never refreshed, the opposite of the test above: the device is registered and has
    // no record yet. Even activateLpc raises now, although a record that merely lacks the state
    // makes that setter do nothing.
    auto hp = bench.add<HeatPump>(HP);
    EXPECT_THROW(hp->set_sg_ready_state("Low"), PreconditionError);
    EXPECT_THROW(hp->set_power_limit_consumer(10.0), PreconditionError);
    EXPECT_THROW(hp->set_activate_lpc(true), PreconditionError);
    EXPECT_TRUE(bench.actions().empty());
}

TEST(HeatPump, AssignmentPredicates) {
    struct Case {
        const char *name;
        std::vector<std::string> interfaces;
        Json states;
        bool assignable_consumer_active;
        bool actual_power_value_available;
        bool logs_not_assigned;
    };
    const std::vector<std::string> SG = {"smartgridheatpump"};
    const std::vector<std::string> SG_ASSIGNABLE = {"smartgridheatpump", "smartmeterconsumerassignable"};
    const std::vector<std::string> PV_ASSIGNABLE = {"pvsurplusheatpump", "smartmeterconsumerassignable"};
    // A device without the assignable interface counts as active. With it, both assigned and
    // synchronized must be present and true; if either is absent the answer is false without a log
    // line, and if both are there but not both true, the line is written. The power value is
    // available for a PV-surplus heat pump in every case here, for SG-Ready ones where assigned is
    // true, whatever synchronized says, and not for a device of neither kind.
    const std::vector<Case> cases = {
        {"SG-Ready, not assignable", SG, {{"assigned", false}}, true, false, false},
        {"PV-surplus, not assignable", {"pvsurplusheatpump"}, Json::object(), true, true, false},
        {"assignable SG-Ready, assigned and synchronized",
         SG_ASSIGNABLE,
         {{"assigned", true}, {"synchronized", true}},
         true,
         true,
         false},
        {"assignable SG-Ready, assigned but not synchronized",
         SG_ASSIGNABLE,
         {{"assigned", true}, {"synchronized", false}},
         false,
         true,
         true},
        {"assignable SG-Ready, synchronized but not assigned",
         SG_ASSIGNABLE,
         {{"assigned", false}, {"synchronized", true}},
         false,
         false,
         true},
        {"assignable SG-Ready without the assignment states", SG_ASSIGNABLE, Json::object(), false, false, false},
        {"assignable SG-Ready with assigned only", SG_ASSIGNABLE, {{"assigned", true}}, false, true, false},
        {"assignable PV-surplus, unassigned",
         PV_ASSIGNABLE,
         {{"assigned", false}, {"synchronized", false}},
         false,
         true,
         true},
        {"assignable without a heat pump kind",
         {"smartmeterconsumerassignable"},
         {{"assigned", true}, {"synchronized", true}},
         true,
         false,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case also gets a currentPower state, so the differences in the results come from
        // the interfaces and the assignment states.
        HeatPumpBench bench(with(c.states, "currentPower", 0.0), c.interfaces);
        auto hp = bench.registered();
        LogCapture capture;
        EXPECT_EQ(hp->is_assignable_consumer_active(), c.assignable_consumer_active);
        EXPECT_EQ(hp->is_actual_power_value_available(), c.actual_power_value_available);
        std::vector<std::string> expected;
        // The two states are read only for cases that expect the line. Those have both, whereas
        // others lack one or both, and reading an absent key from a const JSON object is not
        // allowed.
        if (c.logs_not_assigned)
            expected.push_back(
                fmt::format("Device hp-1 is not assigned or not synchronized. Assigned: {}, Synchronized: {}",
                            c.states["assigned"].get<bool>() ? "True" : "False",
                            c.states["synchronized"].get<bool>() ? "True" : "False"));
        // Both predicates ran under the same capture, and at most one line is expected, so asking
        // for the power value adds no second one.
        EXPECT_EQ(log_lines(capture.records, MODULE_LOG), expected);
    }
}

TEST(HeatPump, PredicatesBeforeTheFirstRefreshDoNotReadTheRecord) {
    // No manager, hub or record stands behind this object. The predicates must answer from
    // defaults: active, but with no power value to offer.
    HeatPump hp(HP);
    EXPECT_TRUE(hp.is_assignable_consumer_active());
    EXPECT_FALSE(hp.is_actual_power_value_available());
}

TEST(HeatPump, LevelMapsAreShiftedAndExact) {
    // The names do not line up. The level Standard is the hub's "Low", and Increased is the hub's
    // "Standard"; only Off and High are called the same on both sides. Hence "Increased" is
    // refused as a hub text in the setter table.
    EXPECT_EQ(HeatPump::sg_ready2hubval.at(SGReady::Off), "Off");
    EXPECT_EQ(HeatPump::sg_ready2hubval.at(SGReady::Standard), "Low");
    EXPECT_EQ(HeatPump::sg_ready2hubval.at(SGReady::Increased), "Standard");
    EXPECT_EQ(HeatPump::sg_ready2hubval.at(SGReady::High), "High");
    // The exact inverse of the map above, compared as a whole so that an extra or missing entry
    // fails too. The text "Standard" from the hub has to read as Increased.
    const std::map<std::string, SGReady> expected{
        {"Off", SGReady::Off}, {"Low", SGReady::Standard}, {"Standard", SGReady::Increased}, {"High", SGReady::High}};
    EXPECT_EQ(HeatPump::hubval2sg_ready, expected);
    // The levels are also pinned as numbers, Off as 1 and High as 4, so reordering the enum or
    // starting it at 0 fails here.
    EXPECT_EQ(static_cast<int>(SGReady::Off), 1);
    EXPECT_EQ(static_cast<int>(SGReady::High), 4);
}

TEST(HeatPump, UnknownSgReadyModeIsLoggedAndReadAsNoLevel) {
    HeatPumpBench bench(with(full_states(), "sgReadyMode", "Turbo"), {"smartgridheatpump"});
    auto hp = bench.registered(); // the refresh itself does not fail
    LogCapture capture;
    EXPECT_EQ(hp->sg_ready_level(), std::nullopt);
    EXPECT_EQ(hp->sg_ready_level(), std::nullopt); // every cycle asks; the log says it once
    auto lines = log_lines(capture.records, MODULE_LOG);
    ASSERT_EQ(lines.size(), 1u);
    // The line has to name both the unknown text and the device, or it could not be traced to one
    // heat pump among several.
    EXPECT_NE(lines[0].find("Turbo"), std::string::npos);
    EXPECT_NE(lines[0].find(HP), std::string::npos);

    bench.things.set_state(HP, "sgReadyMode", "Low");
    bench.refresh();
    // An unknown text does no lasting harm: the next refresh with a known one gives a level again,
    // here "Low" read as Standard.
    EXPECT_EQ(hp->sg_ready_level(), SGReady::Standard);
}

TEST(HeatPump, NullOptionalStateIsAbsentForThatRefresh) {
    HeatPumpBench bench(full_states(), {"smartgridheatpump"});
    auto hp = bench.registered();
    EXPECT_EQ(hp->sg_ready_level(), SGReady::Off);

    // The state still exists on the hub but has no value. After the refresh it counts as absent,
    // so the level is empty and the setter raises as it does for a heat pump without the state.
    bench.things.set_state(HP, "sgReadyMode", nullptr);
    bench.refresh();
    EXPECT_FALSE(hp->states()->sgReadyMode.has_value());
    EXPECT_EQ(hp->sg_ready_level(), std::nullopt);
    EXPECT_THROW(hp->set_sg_ready_state("Low"), PreconditionError);
    // "Low" is a valid text, so the missing state alone stops the send.
    EXPECT_TRUE(bench.actions().empty());
}

TEST(HeatPump, AssignedChangeIsSignalledWithTheNewValue) {
    HeatPumpBench bench({{"assigned", false}, {"synchronized", false}}, {"smartgridheatpump"});
    auto hp = bench.registered();
    // Serves only as an identity for the connection: its address goes into the key, and the
    // pointer itself is handed over as the owner. The number in it is never used.
    auto owner = std::make_shared<int>(0);
    std::vector<std::pair<const BaseDevice *, bool>> seen;
    // Connected after registration, so the first refresh, which brought in assigned as false, is
    // not among the recorded signals.
    named_signal<StateData>("assigned_changed")
        .connect(
            HandlerKey(owner.get(), "test"),
            [&](const SignalSender &sender, const StateData &value) {
                seen.emplace_back(sender.as<BaseDevice>(), std::get<bool>(value));
            },
            owner);

    bench.things.set_state(HP, "synchronized", true); // another state: not on this signal
    bench.refresh();
    bench.things.set_state(HP, "assigned", true);
    bench.refresh();
    // Two refreshes, one signal: it follows the change of assigned from false to true and not the
    // refresh as such.
    ASSERT_EQ(seen.size(), 1u);
    // The sender is the very device object, so a handler can tell several heat pumps apart by
    // pointer.
    EXPECT_EQ(seen[0].first, hp.get());
    EXPECT_TRUE(seen[0].second);
}

TEST(HeatPump, IsAControllableConsumer) {
    DeviceBench bench;
    // The class is given no interfaces, so the heat pump is counted as a controllable consumer
    // without the hub saying anything about its abilities.
    bench.things.add_class(HP_CLASS);
    auto hp = bench.add<HeatPump>(HP);
    EXPECT_EQ(bench.manager->get_all_controllable_consumers().size(), 1u);
    // The device's own logger is named after the base module and the class. It is not the module
    // logger that the other tests filter by, so lines written through it do not appear in their
    // expectations.
    EXPECT_EQ(hp->log.name(), "quellis.devices.base_device.HeatPump");
}

} // namespace heat_pump_test
} // namespace
