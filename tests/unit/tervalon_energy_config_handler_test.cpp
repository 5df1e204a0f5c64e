// The configuration handler against a recording hub: what update_all asks, what counts as a change, which
// signals a change sends, and the EMS configuration writes.
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"

#include "quellis/platform/clock.hpp"
#include "support/log_capture.hpp"
#include "support/recording_hub.hpp"
#include "support/signal_recorder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace {
namespace tervalon_energy_config_handler_test {

using namespace quellis;
using quellis::testing::LogCapture;
using quellis::testing::RecordingHub;
using quellis::testing::SignalRecorder;

namespace {

// The fixture's clock starts here and stands still until a test advances it. A stamp equal to T0
// proves a fresh change only where the test first set that stamp to 0, since the handler's first
// update runs at T0 too.
constexpr double T0 = 1767225600.0;
using Ids = std::vector<std::string>;

const Ids ALL_USE_CASES = {
    "HemsUseCaseCharging",   "HemsUseCaseHeating",         "HemsUseCaseSwitch",  "HemsUseCasePv",
    "HemsUseCaseHeatingRod", "HemsUseCaseDynamicEPricing", "HemsUseCaseBattery", "HemsUseCaseAvoidZeroCompensation"};

// Each argument is the JSON text of one list, and a list left out is an empty array. Passing text
// lets the same helper build what the hub answers and what a write is expected to send.
Json ems_entry(const char *pv = "[]", const char *def_pv = "[]", const char *limit = "[]",
               const char *def_limit = "[]") {
    return Json{{"pvSurplusPriolist", Json::parse(pv)},
                {"defaultPvSurplusPriolist", Json::parse(def_pv)},
                {"limitPriolist", Json::parse(limit)},
                {"defaultLimitPriolist", Json::parse(def_limit)}};
}

// A hub with every read answered: empty configuration lists, default settings.
void fill_hub(RecordingHub &hub, const Ids &use_cases) {
    // The use cases decide which optional reads update_all makes, so this answer controls how many
    // of the others are asked for.
    hub.answers["get_hems_use_cases"] = Json{{"availableUseCases", use_cases}};
    hub.answers["get_root_meter"] = Json{{"rootMeterThingId", "meter-1"}};
    hub.answers["get_phase_limit"] = Json{{"housholdPhaseLimit", 25}};
    hub.answers["get_grid_support_thing_id"] = "{gs-1}";
    answer_empty_configuration_lists(hub);
    hub.answers["get_ems_config"] = Json{{"emsConfigurations", Json::array({ems_entry()})}};
    // These values equal the defaults of DevConfigPvSurplus. A first update on this hub therefore
    // sees no difference and sends no dev_config_pv_surplus_changed signal; changing a number here
    // would break the tests that count that signal.
    hub.answers["get_dev_config_pv_surplus"] =
        Json{{"devConfigPvSurplus", Json::parse(R"({"filterTimeConstant": 600, "postSwitchTimeout": 60,
            "pidKp": 0.001, "pidKi": 0.0, "pidKd": 0.0, "pidSetpoint": 0.0})")}};
}

class ConfigHandlerTest : public ::testing::Test {
protected:
    // The signals are shared by the whole process, and some keep their last value for receivers
    // that connect later. Without this reset, a priority list sent by one test's handler could be
    // replayed in the next test.
    void SetUp() override { forget_stateful_signal_data(); }

    void listen_all() {
        // The signals carry different data types, so the lambda takes a generic pack, and the
        // comma fold calls listen for each signal from left to right.
        auto listen = [this](auto &...signal) { (recorder.listen(signal), ...); };
        listen(signals::device_added, signals::device_removed, signals::battery_config_changed,
               signals::dev_config_pv_surplus_changed, signals::default_limit_priolist_changed,
               signals::limit_priolist_changed, signals::pv_surplus_priolist_changed);
    }
    // The hub is filled first because the handler's constructor already runs a full update, which
    // needs its reads answered. Tests that change an answer after make() therefore see the effect
    // at the next update_all.
    std::unique_ptr<TervalonEnergyConfigHandler> make(const Ids &use_cases = ALL_USE_CASES) {
        fill_hub(hub, use_cases);
        return std::make_unique<TervalonEnergyConfigHandler>(hub);
    }
    // Replaces the whole answer of the method with an object that holds this one list; nothing is
    // merged with the entries set before.
    void set_list(const char *method, const char *member, Json entries) {
        hub.answers[method] = Json{{member, std::move(entries)}};
    }

    // Members are built in the order of declaration: the guard takes the clock, so the clock has
    // to stand before it, and both come before a test body creates a handler that reads the time.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(T0);
    ScopedClock guard{clock};
    RecordingHub hub;
    SignalRecorder recorder;
};

} // namespace

// ---- update_all ----------------------------------------------------------------------------------------------

TEST_F(ConfigHandlerTest, UpdateAllAsksInOrderOncePerEnabledUseCase) {
    // The use cases are read first because their answer selects the reads in the middle. The reads
    // in always_last happen with any set of use cases, even an empty one.
    const Ids always_first = {"get_hems_use_cases", "get_root_meter"};
    const Ids always_last = {"get_pv_configs",  "get_battery_configs",
                             "get_phase_limit", "get_grid_support_thing_id",
                             "get_ems_config",  "get_dev_config_pv_surplus"};
    struct Case {
        Ids use_cases;
        Ids middle;
    };
    // The Pv and Battery use cases add no read, since their configurations are asked for in any
    // case. The fourth row names DynamicEPricing before Heating, yet heating is asked first: the
    // order is fixed by the handler, not by the hub's list.
    const Case cases[] = {
        {{}, {}},
        {{"HemsUseCasePv", "HemsUseCaseBattery"}, {}},
        {{"HemsUseCaseCharging"}, {"get_charging_configs", "get_charging_optimization_configs"}},
        {{"HemsUseCaseDynamicEPricing", "HemsUseCaseHeating"},
         {"get_heating_configs", "get_dynamic_e_pricing_configs"}},
        {{"HemsUseCaseHeatingRod", "HemsUseCaseSwitch"}, {"get_switch_configs", "get_heating_rod_configs"}},
        {ALL_USE_CASES,
         {"get_charging_configs", "get_charging_optimization_configs", "get_heating_configs", "get_switch_configs",
          "get_heating_rod_configs", "get_dynamic_e_pricing_configs"}},
    };
    for (auto &c : cases) {
        RecordingHub fresh;
        fill_hub(fresh, c.use_cases);
        TervalonEnergyConfigHandler handler(fresh);
        EXPECT_TRUE(handler.first_update_done);
        // The constructor has already asked everything once. Clearing here leaves the calls of the
        // single update_all below.
        fresh.clear_calls();
        handler.update_all();
        Ids expected = always_first;
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        expected.insert(expected.end(), always_last.begin(), always_last.end());
        EXPECT_EQ(fresh.methods(), expected) << ::testing::PrintToString(c.use_cases);
        // Two reads come first and six last, so the count is 8 plus the middle ones: 8 with no use
        // case, 14 with all of them. Charging accounts for two of the six middle reads.
        EXPECT_EQ(fresh.methods().size(), 8 + c.middle.size());
    }
}

TEST_F(ConfigHandlerTest, UseCasesJustReadDecideTheSameUpdateAndDisabledKindsKeepTheirStore) {
    auto handler = make({"HemsUseCaseHeating"});
    listen_all();
    set_list("get_heating_configs", "heatingConfigurations", Json::parse(R"([{"heatPumpThingId": "hp1"}])"));
    handler->update_all();
    // The rest of the test needs hp1 in the store, so it stops here if the first read did not put
    // it there.
    ASSERT_EQ(handler->heating_configs.keys(), Ids{"hp1"});

    // Heating disabled: not asked, the store keeps hp1, no device signal though the hub dropped it.
    hub.answers["get_hems_use_cases"] = Json{{"availableUseCases", Ids{"HemsUseCaseSwitch"}}};
    // The hub drops hp1 while heating is disabled. Since the list is not asked for, the handler
    // cannot notice, and must not treat the skipped read as an empty answer.
    set_list("get_heating_configs", "heatingConfigurations", Json::array());
    hub.clear_calls();
    // Removes the device_added signal for hp1, so what is recorded from here on belongs to the
    // disabled phase.
    recorder.clear();
    handler->update_all();
    EXPECT_EQ(hub.count("get_heating_configs"), 0u);
    EXPECT_EQ(hub.count("get_switch_configs"), 1u); // enabled by this very read
    EXPECT_EQ(handler->use_cases_last_changed, T0);
    EXPECT_EQ(handler->heating_configs.keys(), Ids{"hp1"});
    EXPECT_TRUE(recorder.of("device_removed").empty());

    // Enabled again: the first read compares with the old content.
    hub.answers["get_hems_use_cases"] = Json{{"availableUseCases", Ids{"HemsUseCaseHeating"}}};
    // The answer is still the empty list, but the store still holds hp1. The comparison finds hp1
    // missing and reports it as removed now, one enabled phase later. Had the store been cleared
    // on disabling, this removal would have gone unreported.
    handler->update_all();
    ASSERT_EQ(recorder.of("device_removed").size(), 1u);
    EXPECT_EQ(recorder.of("device_removed")[0].args.data_as<Ids>(), Ids{"hp1"});
}

TEST_F(ConfigHandlerTest, AFailingHubCallEndsUpdateAllThere) {
    auto handler = make();
    hub.fail("get_battery_configs");
    hub.clear_calls();
    EXPECT_THROW(handler->update_all(), hubkit::HubError);
    // A failing call is recorded too, so the last entry names the read that broke off the update.
    // The EMS configuration comes later in the order and must not have been asked for.
    EXPECT_EQ(hub.methods().back(), "get_battery_configs");
    EXPECT_EQ(hub.count("get_ems_config"), 0u);

    RecordingHub broken;
    fill_hub(broken, ALL_USE_CASES);
    broken.fail("get_ems_config");
    // The constructor runs the first update itself, so the hub's error leaves the constructor and
    // no handler comes into being.
    EXPECT_THROW(TervalonEnergyConfigHandler{broken}, hubkit::HubError);
}

TEST_F(ConfigHandlerTest, SimpleValuesAreStoredOnEveryRead) {
    auto handler = make();
    EXPECT_EQ(handler->root_meter_id, "meter-1");
    EXPECT_EQ(handler->phase_limit, 25);
    EXPECT_EQ(handler->grid_support_thing_id, "{gs-1}");

    // An object without the expected member counts as no value. The stored value is overwritten,
    // not kept: meter-1 must not survive an answer that no longer names it.
    hub.answers["get_root_meter"] = Json::object();
    hub.answers["get_phase_limit"] = Json::object();
    hub.answers["get_grid_support_thing_id"] = nullptr;
    handler->update_all();
    EXPECT_EQ(handler->root_meter_id, std::nullopt);
    // The phase limit is held as the raw JSON value, so its missing state is JSON null, while the
    // two ids use an empty optional.
    EXPECT_TRUE(handler->phase_limit.is_null());
    EXPECT_EQ(handler->grid_support_thing_id, std::nullopt);
}

// ---- change detection per kind ------------------------------------------------------------------------------

namespace {

// One row per configuration kind, so the same steps can run against each of them. The member names
// say how to build an entry, and the last three fields say where the handler keeps the result.
struct Kind {
    const char *name;
    const char *method;
    const char *member;
    const char *id_member;
    const char *value_member;
    // A pointer to a data member: handler.*stamp reads or resets the time of the last change for
    // this kind without a switch over the kinds.
    double TervalonEnergyConfigHandler::*stamp;
    // The keyed stores differ in type from kind to kind, so the row holds a function that returns
    // their keys in stored order.
    std::function<Ids(const TervalonEnergyConfigHandler &)> stored_ids;
    // The PV kind is compared as a list, where order counts; the other kinds are compared as a map
    // by id. This flag picks which of the two expectations of a step applies.
    bool is_pv;
};

// The map type is deduced from the member pointer and hidden behind std::function. The pointer is
// captured by value, so the table entries do not depend on any handler instance.
template <class Configs>
std::function<Ids(const TervalonEnergyConfigHandler &)> ids_of(Configs TervalonEnergyConfigHandler::*m) {
    return [m](const TervalonEnergyConfigHandler &h) { return (h.*m).keys(); };
}

// Dynamic pricing has no row because it keeps a single JSON entry and no map by id; it has its own
// tests further down. The value member of a row is one whose number the steps vary to produce a
// content change.
const Kind KINDS[] = {
    {"heating", "get_heating_configs", "heatingConfigurations", "heatPumpThingId", "maxElectricalPower",
     &TervalonEnergyConfigHandler::heating_last_changed, ids_of(&TervalonEnergyConfigHandler::heating_configs), false},
    {"switch", "get_switch_configs", "switchConfigurations", "switchThingId", "pvSurplusThreshold",
     &TervalonEnergyConfigHandler::switch_last_changed, ids_of(&TervalonEnergyConfigHandler::switch_configs), false},
    {"heating rod", "get_heating_rod_configs", "heatingRodConfigurations", "heatingRodThingId", "maxElectricalPower",
     &TervalonEnergyConfigHandler::heating_rod_last_changed, ids_of(&TervalonEnergyConfigHandler::_heating_rod_configs),
     false},
    {"charging", "get_charging_configs", "chargingConfigurations", "evChargerThingId", "priceThreshold",
     &TervalonEnergyConfigHandler::charging_last_changed, ids_of(&TervalonEnergyConfigHandler::_charging_configs),
     false},
    {"charging optimization", "get_charging_optimization_configs", "chargingOptimizationConfigurations",
     "evChargerThingId", "p_value", &TervalonEnergyConfigHandler::charging_optimization_last_changed,
     ids_of(&TervalonEnergyConfigHandler::_charging_optimization_configs), false},
    {"battery", "get_battery_configs", "batteryConfigurations", "batteryThingId", "maxElectricalPower",
     &TervalonEnergyConfigHandler::battery_last_changed, ids_of(&TervalonEnergyConfigHandler::_battery_configs), false},
    {"pv", "get_pv_configs", "pvConfigurations", "pvThingId", "kwPeak", &TervalonEnergyConfigHandler::pv_last_changed,
     ids_of(&TervalonEnergyConfigHandler::_pv_configs), true},
};

// With value_first the value member is inserted before the id, which gives an entry of equal
// content with its members in another order. Such an entry must not count as a change.
Json entry(const Kind &k, const std::string &id, double value, bool value_first = false) {
    Json e = Json::object();
    if (value_first)
        e[k.value_member] = value;
    e[k.id_member] = id;
    if (!value_first)
        e[k.value_member] = value;
    return e;
}

} // namespace

TEST_F(ConfigHandlerTest, ChangeDetectionPerKind) {
    struct Step {
        const char *what;
        std::vector<std::tuple<const char *, double, bool>> list; // id, value, value member first
        bool map_change;                                          // a change of the keyed map
        bool list_change;                                         // a change of the PV list (order counts)
        // The ids expected in each device signal; an empty list means that the signal must not be
        // sent at all. The last one lists the keys of the store after the step, in order.
        Ids removed, added, stored;
    };
    // The steps build on each other, since one handler runs through them all. The start is a=1,
    // b=1. Sending b before a leaves the map as it was, so the store keeps a, b. Setting a to 2
    // replaces the map, and the store becomes b, a. Then c=1, a=2 removes b and adds c.
    const Step steps[] = {
        {"same entries, other order", {{"b", 1, false}, {"a", 1, false}}, false, true, {}, {}, {"a", "b"}},
        {"members in another order", {{"b", 1, true}, {"a", 1, true}}, false, false, {}, {}, {"a", "b"}},
        // A change replaces the whole map, in the hub's order of now.
        {"content changed, same ids", {{"b", 1, false}, {"a", 2, false}}, true, true, {}, {}, {"b", "a"}},
        {"one left, one joined", {{"c", 1, false}, {"a", 2, false}}, true, true, {"b"}, {"c"}, {"c", "a"}},
        {"unchanged", {{"c", 1, false}, {"a", 2, false}}, false, false, {}, {}, {"c", "a"}},
        {"16 and 16.0 are one value", {{"c", 1.0, false}, {"a", 2.0, false}}, false, false, {}, {}, {"c", "a"}},
    };
    for (auto &k : KINDS) {
        SCOPED_TRACE(k.name);
        RecordingHub fresh;
        fill_hub(fresh, ALL_USE_CASES);
        // This answer is in place before the constructor runs, so a and b are already known when
        // the first step compares.
        fresh.answers[k.method] = Json{{k.member, Json::array({entry(k, "a", 1), entry(k, "b", 1)})}};
        TervalonEnergyConfigHandler handler(fresh);
        SignalRecorder rec;
        // Connected after the handler was built, and with a recorder of its own per kind, so one
        // kind's events cannot mix with those of another.
        rec.listen(signals::device_added);
        rec.listen(signals::device_removed);
        for (auto &s : steps) {
            SCOPED_TRACE(s.what);
            Json list = Json::array();
            for (auto &[id, value, first] : s.list)
                list.push_back(entry(k, id, value, first));
            fresh.answers[k.method] = Json{{k.member, list}};
            // Resetting the stamp makes an update without a change visible: the value stays 0
            // instead of holding the time of an earlier step.
            handler.*k.stamp = 0;
            rec.clear();
            // Each step gets its own time, so a stamp equal to now() was written by the update
            // that follows and not before.
            clock->advance(1);
            handler.update_all();

            bool stamped = k.is_pv ? s.list_change : s.map_change;
            EXPECT_EQ(handler.*k.stamp, stamped ? clock->now() : 0.0);
            EXPECT_EQ(k.stored_ids(handler), s.stored); // keyed maps keep the order of first appearance
            // The expected names are built in the order the handler sends them: removed devices
            // before added ones. Swapping the two sends would fail the fourth step, where b leaves
            // and c joins.
            Ids names;
            if (!s.removed.empty())
                names.push_back("device_removed");
            if (!s.added.empty())
                names.push_back("device_added");
            EXPECT_EQ(rec.names(), names);
            if (!s.removed.empty()) {
                EXPECT_EQ(rec.of("device_removed")[0].args.data_as<Ids>(), s.removed);
            }
            if (!s.added.empty()) {
                EXPECT_EQ(rec.of("device_added")[0].args.data_as<Ids>(), s.added);
            }
            if (k.is_pv && s.list_change) { // the list itself follows the hub, order included
                // The text is compared, so a list with the right entries in the old order fails.
                // The map of the PV kind cannot show this, as it does not follow a mere change of
                // order.
                EXPECT_EQ(handler.pv_configs.dump(), list.dump());
            }
        }
    }
}

TEST_F(ConfigHandlerTest, ASecondEntryChangingStillStampsAndTheFirstEntryIsUsed) {
    auto handler = make();
    set_list("get_charging_configs", "chargingConfigurations",
             Json::parse(R"([{"evChargerThingId": "cp1", "targetPercentage": 80},
                             {"evChargerThingId": "cp2", "targetPercentage": 50}])"));
    handler->update_all();
    // The read above stamped T0 and the clock has not moved, so without this reset the check below
    // would pass even if the second change went unseen.
    handler->charging_last_changed = 0;
    set_list("get_charging_configs", "chargingConfigurations",
             Json::parse(R"([{"evChargerThingId": "cp1", "targetPercentage": 80},
                             {"evChargerThingId": "cp2", "targetPercentage": 60}])"));
    handler->update_all();
    // Just cp2 changed, from 50 to 60. The stamp covers the whole kind, so it is set although the
    // accessor, which reads the first entry, still gives cp1 with 80.
    EXPECT_EQ(handler->charging_last_changed, T0);
    EXPECT_EQ(handler->charging_config().evChargerThingId, "cp1");
    EXPECT_EQ(handler->charging_config().targetPercentage, 80);
}

TEST_F(ConfigHandlerTest, TheLaterOfTwoEntriesWithOneIdTakesTheFirstOnesPlace) {
    auto handler = make();
    set_list("get_heating_configs", "heatingConfigurations",
             Json::parse(R"([{"heatPumpThingId": "a", "meanSgr2": 1}, {"heatPumpThingId": "b"},
                             {"heatPumpThingId": "a", "meanSgr2": 2}])"));
    handler->update_all();
    // Three entries give two keys. The third overwrites the value of a but leaves its place before
    // b, so the order comes from the first appearance and the content, 2.0, from the last.
    EXPECT_EQ(handler->heating_configs.keys(), (Ids{"a", "b"}));
    EXPECT_EQ(handler->heating_configs.at("a").meanSgr2, 2.0);
}

TEST_F(ConfigHandlerTest, MultipleEntriesWarnOnEveryUpdateWithTheirCode) {
    struct Case {
        // The entries are JSON text with two distinct ids each, the smallest list that triggers
        // the warning.
        const char *method, *member, *entries;
        int code;
        const char *start;
    };
    const Case cases[] = {
        {"get_heating_rod_configs", "heatingRodConfigurations",
         R"([{"heatingRodThingId": "r1"}, {"heatingRodThingId": "r2"}])", 9,
         "Multiple heating rod configurations setup in the hub."},
        {"get_charging_configs", "chargingConfigurations",
         R"([{"evChargerThingId": "c1"}, {"evChargerThingId": "c2"}])", 10,
         "Multiple charging configurations setup in the hub."},
        {"get_charging_optimization_configs", "chargingOptimizationConfigurations",
         R"([{"evChargerThingId": "c1"}, {"evChargerThingId": "c2"}])", 11,
         "Multiple charging_optimization configurations setup in the hub."},
        {"get_battery_configs", "batteryConfigurations", R"([{"batteryThingId": "b1"}, {"batteryThingId": "b2"}])", 12,
         "Multiple battery configurations setup in the hub."},
        {"get_dynamic_e_pricing_configs", "dynamicElectricPricingConfigurations",
         R"([{"dynamicElectricPricingThingId": "p1"}, {"dynamicElectricPricingThingId": "p2"}])", 13,
         "Multiple dynamic energy pricing configurations setup in the hub."},
    };
    for (auto &c : cases) {
        RecordingHub fresh;
        fill_hub(fresh, ALL_USE_CASES);
        fresh.answers[c.method] = Json{{c.member, Json::parse(c.entries)}};
        // Opened before the handler is built, because the first update in the constructor already
        // warns and has to be counted.
        LogCapture logs;
        TervalonEnergyConfigHandler handler(fresh);
        handler.update_all();
        handler.update_all();
        auto warnings = logs.with_code(c.code);
        // One warning from the constructor and one from each of the two update_all calls. The
        // entries do not change in between, so the warning depends on the answer's length and not
        // on a detected change.
        ASSERT_EQ(warnings.size(), 3u) << c.method;
        EXPECT_EQ(warnings[0].level, Level::WARNING);
        EXPECT_EQ(warnings[0].name, "quellis.hub_plugin_interface");
        // rfind with position 0 can match at the start alone, so this checks that the message
        // begins with the text.
        EXPECT_EQ(warnings[0].message.rfind(c.start, 0), 0u) << warnings[0].message;
        EXPECT_NE(warnings[0].message.find("Please ensure there's only one"), std::string::npos);
    }
}

TEST_F(ConfigHandlerTest, PvSystemsAreNotCheckedDuringTheFirstUpdate) {
    listen_all(); // connected before the handler exists, unlike the EMS core
    fill_hub(hub, ALL_USE_CASES);
    set_list("get_pv_configs", "pvConfigurations", Json::parse(R"([{"pvThingId": "pv1"}])"));
    set_list("get_heating_configs", "heatingConfigurations", Json::parse(R"([{"heatPumpThingId": "hp1"}])"));
    TervalonEnergyConfigHandler handler(hub);
    // The heat pump is checked in the first update too; the PV system is not.
    ASSERT_EQ(recorder.of("device_added").size(), 1u);
    // Exactly one event with hp1 shows that pv1 was left out of the device check, while the two
    // checks after it show that pv1 was nevertheless stored and stamped.
    EXPECT_EQ(recorder.of("device_added")[0].args.data_as<Ids>(), Ids{"hp1"});
    EXPECT_EQ(handler.pv_last_changed, T0);
    EXPECT_EQ(handler._pv_configs.keys(), Ids{"pv1"});

    recorder.clear();
    set_list("get_pv_configs", "pvConfigurations", Json::parse(R"([{"pvThingId": "pv1"}, {"pvThingId": "pv2"}])"));
    handler.update_all();
    // The first update stored pv1 silently, and that store is what the second read is compared
    // with. So pv2 alone is reported; pv1 is not announced late.
    ASSERT_EQ(recorder.names(), Ids{"device_added"});
    EXPECT_EQ(recorder.events[0].args.data_as<Ids>(), Ids{"pv2"});
    // The signal carries the address of the handler that sent it, which lets a receiver tell
    // handlers apart.
    EXPECT_EQ(recorder.events[0].args.sender_ptr<TervalonEnergyConfigHandler>(), &handler);
}

TEST_F(ConfigHandlerTest, ARaisingDeviceReceiverLeavesNothingStored) {
    auto handler = make();
    set_list("get_switch_configs", "switchConfigurations", Json::parse(R"([{"switchThingId": "s1"}])"));
    handler->update_all();
    // Separates the stamp of the first successful read from the one that the failing read must not
    // set.
    handler->switch_last_changed = 0;

    recorder.listen(signals::device_removed);
    recorder.listen(signals::device_added);
    // Throws at the second signal, when device_removed for s1 has already gone out. Receivers have
    // then seen a removal that the store does not reflect.
    recorder.on_event = [](const SignalRecorder::Event &e) {
        if (e.signal == "device_added")
            throw DeviceAddedRemovedError();
    };
    set_list("get_switch_configs", "switchConfigurations", Json::parse(R"([{"switchThingId": "s2"}])"));
    hub.clear_calls();
    EXPECT_THROW(handler->update_all(), DeviceAddedRemovedError);
    EXPECT_EQ(recorder.names(), (Ids{"device_removed", "device_added"}));
    EXPECT_EQ(recorder.events[0].args.data_as<Ids>(), Ids{"s1"});
    EXPECT_EQ(recorder.events[1].args.data_as<Ids>(), Ids{"s2"});
    // The store and the stamp are written after the signals succeed. That order is what keeps s1
    // here: storing s2 first would make the next read look unchanged, and the new device would not
    // be announced again.
    EXPECT_EQ(handler->switch_configs.keys(), Ids{"s1"});
    EXPECT_EQ(handler->switch_last_changed, 0.0);
    EXPECT_EQ(hub.methods().back(), "get_switch_configs"); // the rest of update_all was skipped

    // Without the raising receiver the same read goes through.
    recorder.on_event = nullptr;
    // The hub's answer is the same as in the failed update, but it is compared with the stored s1,
    // so it still counts as a change. An answer must not be remembered as handled when its
    // processing threw.
    handler->update_all();
    EXPECT_EQ(handler->switch_configs.keys(), Ids{"s2"});
    EXPECT_EQ(handler->switch_last_changed, T0);
}

TEST_F(ConfigHandlerTest, BatteryEntriesWithoutIdAreSkippedAndTheSignalCarriesTheFirstRecord) {
    listen_all();
    auto handler = make();
    // The entry without an id comes first on purpose. It is dropped before the first record is
    // chosen, so the signal carries 80 from b1 and not 90.
    set_list("get_battery_configs", "batteryConfigurations",
             Json::parse(R"([{"maxSoC": 90}, {"batteryThingId": "b1", "maxSoC": 80}])"));
    LogCapture logs;
    handler->update_all();
    EXPECT_TRUE(
        logs.contains("Battery configuration is missing 'batteryThingId'. This configuration will be ignored."));
    EXPECT_EQ(handler->_battery_configs.keys(), Ids{"b1"});
    ASSERT_EQ(recorder.of("battery_config_changed").size(), 1u);
    EXPECT_EQ(recorder.of("battery_config_changed")[0].args.data_as<BatteryConfiguration>().maxSoC, 80);
    EXPECT_EQ(recorder.of("device_added")[0].args.data_as<Ids>(), Ids{"b1"});

    // All entries without an id: an empty list, the battery is removed, the signal carries the defaults.
    recorder.clear();
    set_list("get_battery_configs", "batteryConfigurations", Json::parse(R"([{"maxSoC": 90}])"));
    handler->update_all();
    // The device signal precedes the battery signal. A receiver of the second one finds b1 already
    // reported as removed.
    EXPECT_EQ(recorder.names(), (Ids{"device_removed", "battery_config_changed"}));
    EXPECT_EQ(recorder.events[1].args.data_as<BatteryConfiguration>(), BatteryConfiguration{});
    EXPECT_EQ(handler->battery_config(), BatteryConfiguration{});
}

TEST_F(ConfigHandlerTest, AnIdGivenAsNullNamesNoThingAsAnEmptyIdDoes) {
    using Keys = std::function<Ids(const TervalonEnergyConfigHandler &)>;
    // The keys function reaches a store of a different type in each row, like stored_ids in Kind,
    // but through generic lambdas.
    struct Case {
        const char *method, *member, *id_member;
        Keys keys;
    };
    const Case cases[] = {
        {"get_heating_configs", "heatingConfigurations", "heatPumpThingId",
         [](const auto &h) { return h.heating_configs.keys(); }},
        {"get_switch_configs", "switchConfigurations", "switchThingId",
         [](const auto &h) { return h.switch_configs.keys(); }},
        {"get_heating_rod_configs", "heatingRodConfigurations", "heatingRodThingId",
         [](const auto &h) { return h._heating_rod_configs.keys(); }},
        {"get_charging_configs", "chargingConfigurations", "evChargerThingId",
         [](const auto &h) { return h._charging_configs.keys(); }},
        {"get_charging_optimization_configs", "chargingOptimizationConfigurations", "evChargerThingId",
         [](const auto &h) { return h._charging_optimization_configs.keys(); }},
        {"get_pv_configs", "pvConfigurations", "pvThingId", [](const auto &h) { return h._pv_configs.keys(); }},
    };
    for (const auto &c : cases) {
        // Both forms go through a new hub and handler, so neither finds the key left by the other.
        for (const Json &id : {Json(nullptr), Json("")}) {
            SCOPED_TRACE(fmt::format("{} {}", c.id_member, id.dump()));
            RecordingHub fresh;
            fill_hub(fresh, ALL_USE_CASES);
            fresh.answers[c.method] = Json{{c.member, Json::array({Json{{c.id_member, id}}})}};
            std::unique_ptr<TervalonEnergyConfigHandler> handler;
            // The constructor performs the read under test; an exception for a null id would
            // surface here.
            ASSERT_NO_THROW(handler = std::make_unique<TervalonEnergyConfigHandler>(fresh));
            // One key, the empty text. The entry is stored rather than skipped, unlike a battery
            // entry that lacks its id member.
            EXPECT_EQ(c.keys(*handler), Ids{""});
        }
    }
    // The records hold none where the hub sent null.
    auto handler = make();
    set_list("get_heating_configs", "heatingConfigurations", Json::parse(R"([{"heatPumpThingId": null}])"));
    set_list("get_charging_configs", "chargingConfigurations", Json::parse(R"([{"evChargerThingId": null}])"));
    handler->update_all();
    // The map key and the record differ: the key for null is the empty text, while the record
    // keeps the difference between null and a text as an empty optional.
    EXPECT_EQ(handler->heating_configs.at("").heatPumpThingId, std::nullopt);
    EXPECT_EQ(handler->charging_config().evChargerThingId, std::nullopt);
}

TEST_F(ConfigHandlerTest, DynamicPricingTakesTheFirstEntryAndAnEmptyListWithoutStamp) {
    auto handler = make();
    set_list("get_dynamic_e_pricing_configs", "dynamicElectricPricingConfigurations",
             Json::parse(R"([{"dynamicElectricPricingThingId": "p1"}])"));
    handler->update_all();
    // The first entry is kept as raw JSON, without being turned into a record, so its members come
    // through as the hub sent them.
    EXPECT_EQ(handler->dyn_e_pricing_config, (Json{{"dynamicElectricPricingThingId", "p1"}}));
    EXPECT_EQ(handler->dyn_e_pricing_last_changed, T0);

    handler->dyn_e_pricing_last_changed = 0;
    set_list("get_dynamic_e_pricing_configs", "dynamicElectricPricingConfigurations", Json::array());
    handler->update_all();
    EXPECT_EQ(handler->dyn_e_pricing_config, Json::object());
    // Going from p1 to an empty list clears the stored entry but does not touch the stamp. Code
    // that watches the stamp alone will not notice that the pricing is gone.
    EXPECT_EQ(handler->dyn_e_pricing_last_changed, 0.0);
}

TEST_F(ConfigHandlerTest, AccessorsBuildTheFirstEntryOrDefaults) {
    auto handler = make();
    // make() answers each list as empty, so there is no first entry and the accessors return a
    // record with its default values instead of throwing.
    EXPECT_EQ(handler->heating_rod_config(), HeatingRodConfiguration{});
    EXPECT_EQ(handler->charging_config(), ChargingConfiguration{});
    EXPECT_EQ(handler->charging_optimization_config(), ChargingOptimizationConfiguration{});
    EXPECT_EQ(handler->battery_config(), BatteryConfiguration{});

    set_list("get_heating_rod_configs", "heatingRodConfigurations",
             Json::parse(R"([{"heatingRodThingId": "r1", "maxElectricalPower": 2.5}])"));
    set_list("get_charging_optimization_configs", "chargingOptimizationConfigurations",
             Json::parse(R"([{"evChargerThingId": "c1", "controllableLocalSystem": true}])"));
    handler->update_all();
    // The accessor converts the entry stored by the update above, so no further hub call is needed
    // for it.
    EXPECT_EQ(handler->heating_rod_config().maxElectricalPower, 2.5);
    EXPECT_TRUE(handler->charging_optimization_config().controllableLocalSystem);
}

TEST_F(ConfigHandlerTest, AnEntryThatCannotBeReadFailsItsAccessorNotTheUpdate) {
    auto handler = make();
    set_list("get_heating_rod_configs", "heatingRodConfigurations",
             Json::parse(R"([{"heatingRodThingId": "r1", "maxElectricalPower": "lots"}])"));
    // The update stores and compares the entry without converting the power value, so the text
    // "lots" does no harm until someone asks for the record. Heating pumps differ: there a wrong
    // value type ends the update, as MalformedEntriesAreErrorsOfTheUpdate shows.
    EXPECT_NO_THROW(handler->update_all());
    EXPECT_EQ(handler->heating_rod_last_changed, T0);
    EXPECT_EQ(handler->_heating_rod_configs.keys(), Ids{"r1"});
    // Asked twice because the first failure must not leave a default record behind that the second
    // access would return as if it were the hub's.
    for (int access = 0; access < 2; ++access)
        EXPECT_THROW((void)handler->heating_rod_config(), TypeError) << access;

    set_list("get_heating_rod_configs", "heatingRodConfigurations",
             Json::parse(R"([{"heatingRodThingId": "r1", "maxElectricalPower": 2.5}])"));
    handler->update_all();
    // A readable entry makes the accessor work again after the failures. The entry's 2.5 becomes
    // 2500.0 here, a factor of 1000 between the hub's value and this method's result.
    EXPECT_EQ(handler->heating_rod_config().max_electrical_power_w(), 2500.0);
}

// ---- PV-surplus settings and EMS configuration ----------------------------------------------------------------

TEST_F(ConfigHandlerTest, SettingsEqualToTheDefaultsSendNothingAndChangesSendTheRecord) {
    listen_all();
    auto handler = make();
    EXPECT_TRUE(recorder.of("dev_config_pv_surplus_changed").empty());

    // Edits one member inside the answer and leaves the other settings equal to the defaults, so
    // pidKp alone causes the signal.
    hub.answers["get_dev_config_pv_surplus"]["devConfigPvSurplus"]["pidKp"] = 0.002;
    handler->update_all();
    handler->update_all();
    // The first update finds 0.002 against the stored 0.001 and sends. The second finds 0.002
    // against 0.002 and stays silent, which leaves one event.
    ASSERT_EQ(recorder.of("dev_config_pv_surplus_changed").size(), 1u);
    EXPECT_EQ(recorder.of("dev_config_pv_surplus_changed")[0].args.data_as<DevConfigPvSurplus>().pidKp, 0.002);
    EXPECT_EQ(handler->dev_config_pv_surplus.pidKp, 0.002);
}

TEST_F(ConfigHandlerTest, PriorityListsAreSentOnChangeAndTheStoredValueIsReplayed) {
    fill_hub(hub, ALL_USE_CASES);
    // Set before the constructor runs, so that the first update already differs from empty lists
    // and sends the priority list signals.
    hub.answers["get_ems_config"] =
        Json{{"emsConfigurations", Json::array({ems_entry(R"([{"thingId": "a", "locked": true}, {"thingId": "b"}])",
                                                          R"([{"thingId": "b"}])", R"(["x"])", R"(["y"])")})}};
    TervalonEnergyConfigHandler handler(hub);

    // Sent at construction with nobody listening; a later receiver with replay gets the last value.
    using Pair = std::pair<std::vector<PriolistEntry>, std::vector<PriolistEntry>>;
    std::vector<Pair> replayed;
    SignalReceiver owner;
    signals::pv_surplus_priolist_changed.connect(
        HandlerKey(&owner, "replay"), [&](const Pair &lists) { replayed.push_back(lists); }, owner.signal_token());
    // No send happens after the connect above; the one entry is the stored value, delivered during
    // connect itself.
    ASSERT_EQ(replayed.size(), 1u);
    // The pair holds the default list first and the current list second. Both are vectors of the
    // same type, so swapping them would compile and show up just here and in receivers.
    EXPECT_EQ(replayed[0].first, (std::vector<PriolistEntry>{{"b"}}));
    EXPECT_EQ(replayed[0].second, (std::vector<PriolistEntry>{{"a", true}, {"b"}}));
    EXPECT_EQ(handler.ems_config.limit_priolist, Ids{"x"});

    listen_all();
    struct Step {
        const char *what;
        Json entry;
        Ids sent;
    };
    // Each step is compared with the list left by the one before. The two PV lists share one
    // signal that carries both, so changing both sends once. The limit lists have a signal each,
    // which is why the last step, where all four lists change, expects three names.
    const Step steps[] = {
        {"unchanged",
         ems_entry(R"([{"thingId": "a", "locked": true}, {"thingId": "b"}])", R"([{"thingId": "b"}])", R"(["x"])",
                   R"(["y"])"),
         {}},
        {"order of the pv list",
         ems_entry(R"([{"thingId": "b"}, {"thingId": "a", "locked": true}])", R"([{"thingId": "b"}])", R"(["x"])",
                   R"(["y"])"),
         {"pv_surplus_priolist_changed"}},
        {"both pv lists: one send",
         ems_entry(R"([{"thingId": "b"}])", R"([{"thingId": "c"}])", R"(["x"])", R"(["y"])"),
         {"pv_surplus_priolist_changed"}},
        {"a locked flag",
         ems_entry(R"([{"thingId": "b", "locked": true}])", R"([{"thingId": "c"}])", R"(["x"])", R"(["y"])"),
         {"pv_surplus_priolist_changed"}},
        {"all four lists",
         ems_entry(R"([])", R"([])", R"(["y", "x"])", R"([])"),
         {"default_limit_priolist_changed", "limit_priolist_changed", "pv_surplus_priolist_changed"}},
    };
    for (auto &s : steps) {
        hub.answers["get_ems_config"] = Json{{"emsConfigurations", Json::array({s.entry})}};
        // Also drops whatever listen_all received as a replay on connecting, so the first step
        // starts from an empty recording.
        recorder.clear();
        handler.update_all();
        EXPECT_EQ(recorder.names(), s.sent) << s.what;
        // The stored configuration must equal a record built afresh from the same entry. This
        // catches a list that was announced but not stored, or stored but not announced in the
        // check above.
        EXPECT_EQ(handler.ems_config, EmsConfiguration::from_hub_data(s.entry)) << s.what;
    }
    // The recorder is cleared at the start of a step and not at its end, so the events of the last
    // step are still there.
    EXPECT_EQ(recorder.of("limit_priolist_changed")[0].args.data_as<Ids>(), (Ids{"y", "x"}));
}

TEST_F(ConfigHandlerTest, WriteDefaultListFillsAnEmptyPvListAndKeepsTheOtherLists) {
    auto handler = make();
    const std::vector<PriolistEntry> defaults{{"hp1"}, {"cp1"}};
    struct Case {
        Json hub_entry;
        Json written;
    };
    // In the first case the hub's PV list is empty, so the defaults go into both PV lists. In the
    // second it holds a locked cp1, which is kept with its flag, and the defaults replace just the
    // old default list. The limit lists pass through in both.
    const Case cases[] = {
        {ems_entry("[]", "[]", R"(["x"])", R"(["y"])"),
         ems_entry(R"([{"thingId": "hp1", "locked": false}, {"thingId": "cp1", "locked": false}])",
                   R"([{"thingId": "hp1", "locked": false}, {"thingId": "cp1", "locked": false}])", R"(["x"])",
                   R"(["y"])")},
        {ems_entry(R"([{"thingId": "cp1", "locked": true}])", R"([{"thingId": "old"}])", R"(["x"])", "[]"),
         ems_entry(R"([{"thingId": "cp1", "locked": true}])",
                   R"([{"thingId": "hp1", "locked": false}, {"thingId": "cp1", "locked": false}])", R"(["x"])", "[]")},
    };
    for (auto &c : cases) {
        // The hub changes without an update_all, so the handler's own copy is out of date. The
        // write has to read the configuration again, or it would send back old limit lists.
        hub.answers["get_ems_config"] = Json{{"emsConfigurations", Json::array({c.hub_entry})}};
        hub.clear_calls();
        EmsConfiguration before = handler->ems_config;
        handler->write_default_pv_surplus_priolist(defaults);
        EXPECT_EQ(hub.methods(), (Ids{"get_ems_config", "set_ems_config"}));
        // Compared as text, so each entry must carry its locked flag explicitly and the members
        // must come in the expected order.
        EXPECT_EQ(hub.args_of("set_ems_config")[0]["params"].dump(), Json({{"emsConfiguration", c.written}}).dump());
        EXPECT_EQ(handler->ems_config, before); // the hub's state comes back through the next update
    }
}

TEST_F(ConfigHandlerTest, MergedListIsWrittenIntoTheHubsCurrentConfigurationUntilCleanup) {
    auto handler = make();
    // Changed after construction, like another client's edit: the merged list must be put into
    // this configuration and not into the empty one the handler read first.
    hub.answers["get_ems_config"] = Json{
        {"emsConfigurations", Json::array({ems_entry(R"([{"thingId": "a"}])", R"([{"thingId": "d"}])", R"(["x"])")})}};
    signals::pv_surplus_priolist_updated.send(nullptr, std::vector<PriolistEntry>{{"b", true}, {"a"}});
    ASSERT_EQ(hub.count("set_ems_config"), 1u);
    // The PV list alone is replaced, b first as sent. The default entry d gains "locked": false
    // because it passes through the record and is written out in full.
    EXPECT_EQ(hub.args_of("set_ems_config")[0]["params"]["emsConfiguration"].dump(),
              ems_entry(R"([{"thingId": "b", "locked": true}, {"thingId": "a", "locked": false}])",
                        R"([{"thingId": "d", "locked": false}])", R"(["x"])")
                  .dump());

    // A list sent before the handler existed is not replayed to it.
    RecordingHub other;
    fill_hub(other, {});
    TervalonEnergyConfigHandler late(other);
    // The updated list was sent before this handler connected. Replaying it would write one hub's
    // list into another hub as soon as a handler is built.
    EXPECT_EQ(other.count("set_ems_config"), 0u);

    // Both handlers listen to the same signal, so both are cleaned up; the receiver count of 0 at
    // the end depends on it.
    handler->cleanup();
    late.cleanup();
    hub.clear_calls();
    signals::pv_surplus_priolist_updated.send(nullptr, std::vector<PriolistEntry>{{"c"}});
    // The direct call is held back as well as the signal, so the gate is in the write itself and
    // not merely in the disconnected receiver.
    handler->write_pv_surplus_priolist({{"c"}});
    EXPECT_TRUE(hub.calls.empty());

    // After cleanup the EMS configuration is no longer read; the other kinds still are.
    LogCapture logs;
    handler->update_all();
    // Checked before the default list is written below, because that call reads the EMS
    // configuration and would raise this count.
    EXPECT_EQ(hub.count("get_ems_config"), 0u);
    EXPECT_EQ(hub.count("get_pv_configs"), 1u);
    EXPECT_TRUE(logs.contains("System not initialized yet. Skipping EMS config update."));
    // write_default has no such gate.
    handler->write_default_pv_surplus_priolist({{"a"}});
    // Calls were cleared right after cleanup and the two held-back writes sent nothing, so this
    // one comes from the default list.
    EXPECT_EQ(hub.count("set_ems_config"), 1u);
    // Cleanup must leave no connection behind: the signal outlives the handlers, and a remaining
    // receiver would refer to a destroyed one.
    EXPECT_EQ(signals::pv_surplus_priolist_updated.receivers().size(), 0u);
}

TEST(CompareConfigElements, IgnoresTopLevelLastChangedAndMemberOrderOnly) {
    struct Case {
        const char *a, *b;
        bool equal;
    };
    // The first two rows ignore lastChanged whether it differs or is missing on one side. One
    // level down, in x, the same name is ordinary content and makes the elements differ. Member
    // order is ignored at any depth shown, while the order inside an array counts.
    const Case cases[] = {
        {R"({"id": 1, "lastChanged": 5})", R"({"lastChanged": 6, "id": 1})", true},
        {R"({"id": 1, "lastChanged": 5})", R"({"id": 1})", true},
        {R"({"id": 1, "x": {"lastChanged": 1}})", R"({"id": 1, "x": {"lastChanged": 2}})", false},
        {R"({"id": 1, "x": {"a": 1, "b": 2}})", R"({"x": {"b": 2, "a": 1}, "id": 1})", true},
        {R"({"id": 1, "x": [1, 2]})", R"({"id": 1, "x": [2, 1]})", false},
        {R"({"id": 1})", R"({"id": 2, "lastChanged": 1})", false},
    };
    for (auto &c : cases) {
        Json a = Json::parse(c.a), b = Json::parse(c.b);
        // Leaving out lastChanged by erasing it from the arguments would alter the stored data, so
        // the text before and after is compared.
        Json a_copy = a;
        EXPECT_EQ(compare_config_elements(a, b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(a.dump(), a_copy.dump()); // arguments unchanged
    }
}

TEST_F(ConfigHandlerTest, AnAnswerSeenBeforeCountsAgainstWhatTheKindHoldsNow) {
    auto handler = make();
    const Json priced = Json::parse(R"([{"dynamicElectricPricingThingId": "p1"}])");
    struct Step {
        Json pricing;
        bool stamped;
    };
    // The same answer after another one is a change again; repeated, it is none.
    const Step steps[] = {{priced, true}, {priced, false}, {Json::array(), false}, {priced, true}, {priced, false}};
    // The answers run p1, p1, empty, p1, p1. The fourth equals the first, but by then the handler
    // holds nothing, so it is a change again. Skipping an answer because it was seen at some
    // earlier time would miss it.
    for (const auto &step : steps) {
        SCOPED_TRACE(step.pricing.dump());
        set_list("get_dynamic_e_pricing_configs", "dynamicElectricPricingConfigurations", step.pricing);
        handler->dyn_e_pricing_last_changed = 0;
        handler->update_all();
        // The stamp was reset to 0 just before, so any value above 0 comes from this update.
        EXPECT_EQ(handler->dyn_e_pricing_last_changed > 0, step.stamped);
        EXPECT_EQ(handler->dyn_e_pricing_config, step.pricing.empty() ? Json::object() : step.pricing[0]);
    }
}

TEST_F(ConfigHandlerTest, WhatEveryReadSaysIsSaidAlsoForAnUnchangedAnswer) {
    auto handler = make();
    set_list("get_battery_configs", "batteryConfigurations",
             Json::parse(R"([{"maxSoC": 90}, {"batteryThingId": "b1", "maxSoC": 80}])"));
    set_list("get_heating_configs", "heatingConfigurations", Json::parse(R"([{"heatPumpThingId": "hp1"}])"));
    // Opened after make(), so the constructor's update is not counted and three cycles give
    // exactly three of each message.
    LogCapture logs;
    for (int cycle = 0; cycle < 3; ++cycle)
        handler->update_all();
    // Counts whole messages, not parts of them, so a line with another number of configs would not
    // be taken for this one.
    auto count = [&](const std::string &text) {
        return std::count_if(logs.records.begin(), logs.records.end(), [&](auto &r) { return r.message == text; });
    };
    EXPECT_EQ(count("Battery configuration is missing 'batteryThingId'. This configuration will be ignored."), 3);
    EXPECT_EQ(count("Found number of heating configs: 1"), 3);
    // Code 12 is the warning about several batteries. One of the two entries has no id and is
    // dropped, yet the warning still appears, so the count is taken before the entries are
    // filtered.
    EXPECT_EQ(logs.with_code(12).size(), 3u);
    EXPECT_EQ(handler->battery_config().maxSoC, 80);
}

// ---- fresh or partial hub -------------------------------------------------------------------------------------

TEST_F(ConfigHandlerTest, AFreshHubFallsBackWithOneWarningEach) {
    // break_hub changes one answer of an otherwise complete hub, so the expected text is the one
    // warning that may appear.
    struct Case {
        const char *what;
        std::function<void(RecordingHub &)> break_hub;
        const char *warning;
    };
    const Case cases[] = {
        {"empty EMS configuration list",
         [](RecordingHub &h) {
             h.answers["get_ems_config"] = Json{{"emsConfigurations", Json::array()}};
         },
         "No EMS configuration ('emsConfigurations') found in the hub. Using empty priority lists."},
        {"no EMS configuration member", [](RecordingHub &h) { h.answers["get_ems_config"] = Json::object(); },
         "No EMS configuration ('emsConfigurations') found in the hub. Using empty priority lists."},
        {"no PV surplus settings", [](RecordingHub &h) { h.answers["get_dev_config_pv_surplus"] = Json::object(); },
         "No PV surplus settings ('devConfigPvSurplus') found in the hub. Using the default settings."},
        {"null priority list",
         [](RecordingHub &h) {
             Json e = ems_entry(R"([{"thingId": "a"}])");
             e["limitPriolist"] = nullptr;
             h.answers["get_ems_config"] = Json{{"emsConfigurations", Json::array({e})}};
         },
         "EMS configuration member 'limitPriolist' is null. Using an empty list."},
        // A list given as a text (JSON inside it or not) is read as a missing one.
        {"PV-surplus priority list as a text",
         [](RecordingHub &h) {
             Json e = ems_entry(R"([{"thingId": "a"}])");
             // The text is valid JSON for a list, but it is not parsed. Reading it as a list would
             // put hp1 into the priorities instead of falling back to an empty list.
             e["pvSurplusPriolist"] = R"([{"thingId": "hp1", "locked": false}])";
             h.answers["get_ems_config"] = Json{{"emsConfigurations", Json::array({e})}};
         },
         "EMS configuration member 'pvSurplusPriolist' is a string, not a list. Using an empty list."},
        {"limit list as a number",
         [](RecordingHub &h) {
             Json e = ems_entry(R"([{"thingId": "a"}])");
             e["defaultLimitPriolist"] = 3;
             h.answers["get_ems_config"] = Json{{"emsConfigurations", Json::array({e})}};
         },
         "EMS configuration member 'defaultLimitPriolist' is an integer, not a list. Using an empty list."},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        RecordingHub fresh;
        fill_hub(fresh, ALL_USE_CASES);
        // Broken before the handler exists and before logs are captured, so the first read in the
        // constructor is the one that warns.
        c.break_hub(fresh);
        LogCapture logs;
        std::unique_ptr<TervalonEnergyConfigHandler> handler;
        ASSERT_NO_THROW(handler = std::make_unique<TervalonEnergyConfigHandler>(fresh));
        // Four more updates after the constructor make five reads of the broken answer, and the
        // two writes below read the EMS configuration again. A single warning over all of them
        // shows that it is tied to the state of the hub and not to a read.
        for (int cycle = 0; cycle < 4; ++cycle)
            ASSERT_NO_THROW(handler->update_all());
        // The writes read the same configuration and fall back the same way.
        ASSERT_NO_THROW(handler->write_default_pv_surplus_priolist({{"hp1"}}));
        // Works because the handler has not been cleaned up; afterwards this call would return
        // without reading the hub.
        ASSERT_NO_THROW(handler->write_pv_surplus_priolist({{"hp1"}}));

        std::size_t warnings = 0;
        for (auto &r : logs.records)
            if (r.level == Level::WARNING) {
                ++warnings;
                // Each warning is compared, so one from an unrelated part of the update fails here
                // even if the total were right.
                EXPECT_EQ(r.message, c.warning);
            }
        EXPECT_EQ(warnings, 1u);
        EXPECT_TRUE(handler->first_update_done);
        // Holds for all rows: either the hub sends values equal to the defaults, or the settings
        // are missing and the defaults are used.
        EXPECT_EQ(handler->dev_config_pv_surplus, DevConfigPvSurplus{});
        EXPECT_TRUE(handler->ems_config.limit_priolist.empty());
    }
}

TEST_F(ConfigHandlerTest, AFallbackWarnsAgainOnlyAfterTheHubRecovered) {
    auto handler = make();
    LogCapture logs;
    // Counts all warnings of any text; with a complete hub otherwise, the EMS fallback is the one
    // expected.
    auto warnings = [&] {
        return std::count_if(logs.records.begin(), logs.records.end(),
                             [](auto &r) { return r.level == Level::WARNING; });
    };
    hub.answers["get_ems_config"] = Json{{"emsConfigurations", Json::array()}};
    handler->update_all();
    handler->update_all();
    EXPECT_EQ(warnings(), 1);
    // A readable answer rearms the warning. The first two empty answers give one warning, this one
    // gives none, and the next empty answer gives the second.
    hub.answers["get_ems_config"] = Json{{"emsConfigurations", Json::array({ems_entry()})}};
    handler->update_all();
    hub.answers["get_ems_config"] = Json{{"emsConfigurations", Json::array()}};
    handler->update_all();
    EXPECT_EQ(warnings(), 2);
}

TEST_F(ConfigHandlerTest, MalformedEntriesAreErrorsOfTheUpdate) {
    struct Case {
        const char *what, *method, *answer;
    };
    // A missing id is an error, unlike an id given as null, which is stored under the empty text.
    // The row with a wrong value type uses heating, whose records are built during the update; the
    // heating rod would fail later, in its accessor.
    const Case cases[] = {
        {"missing collection", "get_heating_configs", R"({})"},
        {"missing id", "get_switch_configs", R"({"switchConfigurations": [{"maxElectricalPower": 1.0}]})"},
        {"id not a text", "get_pv_configs", R"({"pvConfigurations": [{"pvThingId": 5}]})"},
        {"unknown switch mode", "get_switch_configs",
         R"({"switchConfigurations": [{"switchThingId": "s", "optimizationMode": "Nope"}]})"},
        {"wrong value type", "get_heating_configs",
         R"({"heatingConfigurations": [{"heatPumpThingId": "h", "maxElectricalPower": "lots"}]})"},
        {"use cases not texts", "get_hems_use_cases", R"({"availableUseCases": [1]})"},
    };
    for (auto &c : cases) {
        RecordingHub fresh;
        fill_hub(fresh, ALL_USE_CASES);
        TervalonEnergyConfigHandler handler(fresh);
        // Replaced after a sound first update, so the exception comes from update_all and not from
        // the constructor.
        fresh.answers[c.method] = Json::parse(c.answer);
        // The rows fail in different ways, so the common base class is expected. A failed hub call
        // is a different matter and arrives as hubkit::HubError.
        EXPECT_THROW(handler.update_all(), quellis::Error) << c.what;
    }
}

} // namespace tervalon_energy_config_handler_test
} // namespace
