// The simulated hub seen through the HubClient interface, with the fake clock.
#include "quellis/platform/clock.hpp"
#include "sim/sim_hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {
namespace sim_hub_test {

using quellis::FakeClock;
using quellis::Json;
using quellis::ScopedClock;
using quellis::sim::Fault;
using quellis::sim::FaultKind;
using quellis::sim::SimHub;
using quellis::sim::WireReply;

namespace {

// 2026-06-21 10:00 local summer time: the sun is up.
constexpr double SUMMER_MORNING = 1782028800.0;

// gtest builds a new fixture for each test, so faults, overrides and writes from one test never
// reach the next. The order of the members matters: they are initialised as declared, so the fake
// clock is installed by the guard before the hub is built, and since destruction runs in reverse
// the hub is gone before the clock is taken out again.
struct SimHubTest : ::testing::Test {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(SUMMER_MORNING);
    ScopedClock guard{clock};
    std::unique_ptr<SimHub> hub = SimHub::from_scenario("full_household");

    // The state type id of a named state of a thing, through the hub's own answers.
    std::string state_type_id(const std::string &thing_id, const std::string &name) {
        // The name is resolved in two steps, because state types hang on the class and not on the
        // thing: first the thing's class id from the thing list, then the class's state types by
        // name. Both are real requests to the hub, so a test that counts or journals requests, or
        // arms a fault for one of these methods, has to resolve its ids beforehand.
        std::string class_id;
        Json things = hub->get_things();
        for (auto &t : things["params"]["things"])
            if (t["id"] == thing_id)
                class_id = t["thingClassId"];
        Json types = hub->get_state_types(class_id);
        for (auto &st : types)
            if (st["name"] == name)
                return st["id"];
        // ADD_FAILURE marks the test as failed but does not leave the function, so a value must
        // still be returned. The caller carries on with an id that matches nothing.
        ADD_FAILURE() << "no state " << name;
        return "";
    }
    // Gives the whole entry of the answer, so callers can look at minValue and maxValue as well as
    // value. It reads the hub anew on each call and so shows what a client would see at this
    // moment, overrides included, unlike get_state, which gives the household's own value.
    Json state_val(const std::string &thing_id, const std::string &name) {
        std::string id = state_type_id(thing_id, name);
        Json vals = hub->get_state_vals(thing_id);
        for (auto &v : vals)
            if (v["stateTypeId"] == id)
                return v;
        // Null means the answer holds no entry for this state, though its class declares it. The
        // override test relies on this to recognise a state that was left out.
        return nullptr;
    }
};

TEST_F(SimHubTest, ThingsClassesAndStatesHaveTheShapesTheDaemonReads) {
    Json things = hub->get_things();
    ASSERT_TRUE(things["params"]["things"].is_array());
    Json classes = hub->get_thing_classes();
    std::set<std::string> ids;
    for (auto &t : things["params"]["things"]) {
        ASSERT_TRUE(t.contains("id") && t.contains("thingClassId"));
        // insert() reports in its second member whether the id was new, so a repeated id fails
        // here.
        EXPECT_TRUE(ids.insert(t["id"].get<std::string>()).second) << "duplicate thing id";
        std::string cls = t["thingClassId"];
        ASSERT_TRUE(classes.contains(cls));
        EXPECT_TRUE(classes[cls]["interfaces"].is_array());
        Json types = hub->get_state_types(cls);
        Json vals = hub->get_state_vals(t["id"]);
        // Values and types are matched by position in the loop below, entry i of one against entry
        // i of the other. The sizes must agree first, and this has to be an ASSERT because the
        // loop indexes vals by the length of types.
        ASSERT_EQ(types.size(), vals.size());
        for (std::size_t i = 0; i < types.size(); ++i) {
            for (auto *m :
                 {"defaultValue", "displayName", "id", "index", "ioType", "name", "possibleValues", "type", "unit"})
                EXPECT_TRUE(types[i].contains(m)) << m;
            EXPECT_EQ(vals[i]["stateTypeId"], types[i]["id"]);
            EXPECT_EQ(vals[i]["filter"], "StateValueFilterNone");
            ASSERT_TRUE(vals[i].contains("value"));
        }
    }
    // The number belongs to the full_household scenario: a thing added to or taken from it has to
    // be counted here too.
    EXPECT_EQ(things["params"]["things"].size(), 12u);
}

// Json compares 16 and 16.0 as equal, so a state that slipped from integer to real would pass a
// plain comparison. That is why the kind of the number is asked for, for the value and for its
// limits.
TEST_F(SimHubTest, IntegerAndRealStatesStayApart) {
    std::string wallbox = hub->id_of("wallbox");
    Json current = state_val(wallbox, "maxChargingCurrent");
    EXPECT_TRUE(current["value"].is_number_integer());
    EXPECT_TRUE(current["minValue"].is_number_integer());
    EXPECT_EQ(current["maxValue"], 16);
    EXPECT_TRUE(state_val(wallbox, "currentPower")["value"].is_number_integer());
    Json force = state_val(hub->id_of("battery"), "forcePower");
    EXPECT_TRUE(force["value"].is_number_float());
    EXPECT_EQ(force["minValue"].get<double>(), -5000.0);
    EXPECT_TRUE(force["maxValue"].is_number_float());
    EXPECT_TRUE(state_val(hub->id_of("grid"), "currentPower")["value"].is_number_float());
    EXPECT_TRUE(state_val(hub->id_of("tariff"), "averageDeviation")["value"].is_number_integer());
}

TEST_F(SimHubTest, ActionIsVisibleInTheNextStateRead) {
    std::string sw = hub->id_of("switch_2");
    std::string grid = hub->id_of("grid");
    std::string battery = hub->id_of("battery");
    // What the house takes from grid and battery together grows by the load switched on.
    auto drawn = [&] {
        // Subtracting the battery's power makes the sum independent of how the two share a load.
        // If 1,800 W are switched on and the grid gives 800 W more while the battery's power falls
        // by 1,000 W, the result still grows by 800 + 1,000 = 1,800 W.
        return state_val(grid, "currentPower")["value"].get<double>() -
               state_val(battery, "currentPower")["value"].get<double>();
    };
    double before = drawn();
    // The clock is not moved between the action and the reads, so the switched state, the device's
    // power and the meters must all follow at the same instant.
    hub->execute_action(sw, state_type_id(sw, "power"), true);
    EXPECT_EQ(state_val(sw, "power")["value"], true);
    EXPECT_DOUBLE_EQ(state_val(sw, "currentPower")["value"].get<double>(), 1800.0);
    // A tolerance is needed here because the figure is a difference of sums of doubles, while the
    // switch's own power above is one set value.
    EXPECT_NEAR(drawn() - before, 1800.0, 1e-6);

    std::string hp = hub->id_of("heatpump");
    hub->execute_action(hp, state_type_id(hp, "sgReadyMode"), "High");
    EXPECT_EQ(state_val(hp, "sgReadyMode")["value"], "High");
    EXPECT_DOUBLE_EQ(state_val(hp, "currentPower")["value"].get<double>(), 3000.0);
}

TEST_F(SimHubTest, RefusedActionsAnswerAnErrorAndChangeNothing) {
    std::string hp = hub->id_of("heatpump");
    std::string wallbox = hub->id_of("wallbox");
    std::string rod = hub->id_of("heatingrod");
    // Each row is refused for one reason of its own: a text outside the possible values, a wrong
    // type, a value out of range, a fraction for an integer state, or a state that cannot be
    // written.
    struct Case {
        std::string thing, state;
        Json value;
    } cases[] = {
        {hp, "sgReadyMode", "Increased"},      // not one of the hub's level texts
        {hp, "sgReadyMode", 3},                // wrong type
        {wallbox, "maxChargingCurrent", 32},   // above the range
        {wallbox, "maxChargingCurrent", 10.5}, // not a whole number
        {wallbox, "pluggedIn", false},         // read-only state
        {rod, "powerSetpointConsumer", true},  // wrong type
        {hub->id_of("switch_1"), "power", 1},  // a number is not a boolean
    };
    for (auto &c : cases) {
        // Read afresh for each row, so a refused write that still changed the state is pinned on
        // the row that did it.
        Json before = state_val(c.thing, c.state)["value"];
        EXPECT_THROW(hub->execute_action(c.thing, state_type_id(c.thing, c.state), c.value), hubkit::HubError)
            << c.state << " " << c.value.dump();
        EXPECT_EQ(state_val(c.thing, c.state)["value"], before);
    }
    // Ids are checked as well as values: first a thing that does not exist, then a real thing with
    // a state type id that belongs to another class.
    EXPECT_THROW(hub->execute_action("no-such-thing", "x", true), hubkit::HubError);
    EXPECT_THROW(hub->execute_action(hp, state_type_id(wallbox, "power"), true), hubkit::HubError);
    // A whole real for an integer state is taken as the integer.
    hub->execute_action(rod, state_type_id(rod, "powerSetpointConsumer"), 1500.0);
    // The kind is checked because 1500 == 1500.0 would hold either way. The real 1500.0 has no
    // fraction and can become an integer without loss, while the 10.5 in the table above cannot
    // and is refused.
    EXPECT_TRUE(state_val(rod, "powerSetpointConsumer")["value"].is_number_integer());
}

TEST_F(SimHubTest, ConfigurationAnswersCarryTheMembersTheHandlerReads) {
    EXPECT_TRUE(hub->get_hems_use_cases()["availableUseCases"].is_array());
    EXPECT_EQ(hub->get_root_meter()["rootMeterThingId"], hub->id_of("grid"));
    // Members are looked up by the exact text of the key. A key that is not in the answer yields
    // null instead of an error, and null then fails the comparison.
    EXPECT_EQ(hub->get_phase_limit()["housholdPhaseLimit"], 35);
    // This answer is a bare string with the id in braces, while the root meter's is an object
    // holding the id without them. Code that compares the two kinds of id has to remove the braces
    // first.
    EXPECT_EQ(hub->get_grid_support_thing_id(), "{" + hub->id_of("gridop") + "}");
    EXPECT_EQ(hub->get_ems_config()["emsConfigurations"][0]["pvSurplusPriolist"], Json::array());
    EXPECT_EQ(hub->get_dev_config_pv_surplus()["devConfigPvSurplus"]["filterTimeConstant"], 600);
    EXPECT_EQ(hub->get_heating_configs()["heatingConfigurations"][0]["heatPumpThingId"], hub->id_of("heatpump"));
    EXPECT_EQ(hub->get_switch_configs()["switchConfigurations"].size(), 2u);
    EXPECT_EQ(hub->get_heating_rod_configs()["heatingRodConfigurations"][0]["heatingRodThingId"],
              hub->id_of("heatingrod"));
    Json charging = hub->get_charging_configs()["chargingConfigurations"][0];
    EXPECT_EQ(charging["evChargerThingId"], hub->id_of("wallbox"));
    EXPECT_EQ(charging["carThingId"], hub->id_of("car"));
    EXPECT_EQ(hub->get_charging_optimization_configs()["chargingOptimizationConfigurations"].size(), 1u);
    EXPECT_EQ(hub->get_pv_configs()["pvConfigurations"][0]["pvThingId"], hub->id_of("pv"));
    EXPECT_EQ(hub->get_battery_configs()["batteryConfigurations"][0]["batteryThingId"], hub->id_of("battery"));
    EXPECT_EQ(hub->get_dynamic_e_pricing_configs()["dynamicElectricPricingConfigurations"][0]
                                                  ["dynamicElectricPricingThingId"],
              hub->id_of("tariff"));
    EXPECT_EQ(hub->get_datasource_plugins()["epexdatasource"], hub->id_of("epex"));
    EXPECT_EQ(hub->get_charging_sessions()["chargingSessionConfigurations"], Json::array());
}

TEST_F(SimHubTest, EverySetRoundTrips) {
    Json ems = {{"pvSurplusPriolist", Json::array({{{"thingId", hub->id_of("switch_1")}, {"locked", false}}})},
                {"defaultPvSurplusPriolist", Json::array()},
                {"limitPriolist", Json::array({hub->id_of("heatpump")})},
                {"defaultLimitPriolist", Json::array()}};
    // The write wraps one configuration in a singular member, and the read gives it back inside a
    // list under the plural name. Comparing the entire list shows that the new entry replaced the
    // old one: neither merged members nor a second entry would pass.
    hub->set_ems_config({{"emsConfiguration", ems}});
    EXPECT_EQ(hub->get_ems_config()["emsConfigurations"], Json::array({ems}));

    Json session = {{"evChargerThingId", hub->id_of("wallbox")}, {"energy", 1.5}};
    hub->set_charging_session({{"chargingSessionConfiguration", session}});
    EXPECT_EQ(hub->get_charging_sessions()["chargingSessionConfigurations"], Json::array({session}));
    // A second write for the same charger must replace its session, not append one, so the list is
    // still one long and holds 2.5.
    session["energy"] = 2.5;
    hub->set_charging_session({{"chargingSessionConfiguration", session}});
    EXPECT_EQ(hub->get_charging_sessions()["chargingSessionConfigurations"], Json::array({session}));

    Json battery = hub->get_battery_configs()["batteryConfigurations"][0];
    // A changed entry is written back whole, as read from the hub, so the comparison also shows
    // that its other members survive the trip.
    battery["chargeOnce"] = true;
    hub->set_battery_config({{"batteryConfiguration", battery}});
    EXPECT_EQ(hub->get_battery_configs()["batteryConfigurations"], Json::array({battery}));

    // The published state is nested: currentState is a text that itself contains JSON, which
    // published_document() hands back parsed. The timestamp is in milliseconds, the fixture's
    // start of 1782028800 s plus 123 ms, and needs the LL suffix's 64 bits.
    Json state = {{"currentState", R"({"forecast": null, "operating_state": 1})"}, {"timestamp", 1782028800123LL}};
    hub->set_quellis_state({{"quellisState", state}});
    EXPECT_EQ(hub->published_state(), state);
    EXPECT_EQ(hub->published_document()["operating_state"], 1);
    EXPECT_EQ(hub->published_state_writes(), 1);

    // Writes without their member are refused.
    EXPECT_THROW(hub->set_ems_config({{"ems", ems}}), hubkit::HubError);
    // Both members are present this time, so it is their content that is refused: the text is not
    // JSON and the timestamp is not a whole number. The one check does not tell which of the two
    // was objected to.
    EXPECT_THROW(hub->set_quellis_state({{"quellisState", {{"currentState", "x"}, {"timestamp", 1.5}}}}),
                 hubkit::HubError);
}

TEST_F(SimHubTest, FaultsBecomeHubErrorsInProcess) {
    // The count starts when the fault is armed, and the fault is used up by the call it hits: the
    // first call passes, the second fails, the third passes again.
    hub->fail_nth_call("get_things", 2);
    EXPECT_NO_THROW(hub->get_things());
    EXPECT_THROW(hub->get_things(), hubkit::HubError);
    EXPECT_NO_THROW(hub->get_things());

    // Three different failures must look alike to a caller in process: a HubError whose text names
    // the method. The try block takes the place of EXPECT_THROW because the message has to be
    // read. Each fault is spent by its one request, so the next round meets only its own.
    for (FaultKind kind : {FaultKind::Drop, FaultKind::Malformed, FaultKind::Error}) {
        Fault f;
        f.method = "get_root_meter";
        f.kind = kind;
        hub->add_fault(f);
        try {
            hub->get_root_meter();
            ADD_FAILURE() << "no error for " << quellis::sim::fault_kind_name(kind);
        } catch (const hubkit::HubError &e) {
            EXPECT_NE(std::string(e.what()).find("get_root_meter"), std::string::npos) << e.what();
        }
    }

    // A stall past the time-out costs the caller the time-out, then fails; a short one only delays.
    Fault stall;
    stall.method = "get_things";
    stall.kind = FaultKind::Stall;
    stall.stall_s = 60;
    hub->add_fault(stall);
    double t0 = clock->now();
    EXPECT_THROW(hub->get_things(), hubkit::HubError);
    // The caller waits no longer than its time-out: the fake clock moves by 10 s, not by the 60 s
    // of the stall. The 2 s stall that follows stays below that limit, so the call succeeds.
    EXPECT_DOUBLE_EQ(clock->now() - t0, 10.0);
    stall.stall_s = 2;
    hub->add_fault(stall);
    EXPECT_NO_THROW(hub->get_things());

    Fault missing;
    missing.method = "get_hems_use_cases";
    missing.kind = FaultKind::MissingMember;
    hub->add_fault(missing);
    // The fault lasts for one request by default, so the same call made twice shows the answer
    // without the member and then the complete one.
    EXPECT_FALSE(hub->get_hems_use_cases().contains("availableUseCases"));
    EXPECT_TRUE(hub->get_hems_use_cases().contains("availableUseCases"));

    // A well-formed answer of the wrong shape; a write still takes effect.
    Fault replace;
    replace.kind = FaultKind::Replace;
    EXPECT_EQ(quellis::sim::fault_kind_from_name("replace"), FaultKind::Replace);
    // No namespace is needed here because the argument's type belongs to quellis::sim and the
    // compiler looks there for the function. The line above passes a plain text and has to spell
    // the namespace out.
    EXPECT_EQ(fault_kind_name(FaultKind::Replace), "replace");
    replace.method = "get_hems_use_cases";
    replace.replacement = "not a list";
    hub->add_fault(replace);
    EXPECT_EQ(hub->get_hems_use_cases(), Json("not a list"));
    EXPECT_TRUE(hub->get_hems_use_cases().contains("availableUseCases"));
    replace.method = "set_ems_config";
    replace.replacement = Json();
    hub->add_fault(replace);
    Json ems_config = {{"emsConfiguration", {{"pvSurplusPriolist", Json::array()}}}};
    // The caller gets null as its answer, yet the next line finds the configuration stored: a
    // replaced answer does not mean that the write was dropped.
    EXPECT_TRUE(hub->set_ems_config(ems_config).is_null());
    EXPECT_EQ(hub->get_config("emsConfigurations")[0], ems_config["emsConfiguration"]);
}

TEST_F(SimHubTest, AStateOverrideChangesOnlyTheAnswersUntilCleared) {
    const std::string battery = hub->id_of("battery");
    // Taken before any override is set, as the reference for the household's own value and for the
    // reading after the overrides are cleared.
    const Json level = state_val(battery, "batteryLevel")["value"];
    hub->override_state(battery, "batteryLevel", Json("full"));
    EXPECT_EQ(state_val(battery, "batteryLevel")["value"], "full");
    EXPECT_EQ(hub->get_state(battery, "batteryLevel"), level) << "the household keeps its own value";
    // An override with std::nullopt does not lift the earlier one. It takes the state out of the
    // answer altogether, so state_val finds no entry and returns null.
    hub->override_state(battery, "batteryLevel", std::nullopt);
    EXPECT_TRUE(state_val(battery, "batteryLevel").is_null()) << "left out of the answer";
    // The car has a state of the same name, so this shows that an override is bound to its thing
    // and not to the name alone.
    EXPECT_TRUE(state_val(hub->id_of("car"), "batteryLevel").is_object()) << "other things are not touched";
    EXPECT_THROW(hub->override_state(battery, "noSuchState", Json(1)), quellis::sim::HubRequestError);
    hub->clear_state_overrides();
    EXPECT_EQ(state_val(battery, "batteryLevel")["value"], level);
}

// A device that refuses one state's writes for a while, and one state's reading spoiled and then read right again:
// a fault with a time lapses then whatever its count, and lifting one override leaves the others standing.
TEST_F(SimHubTest, AFaultLapsesAtItsTimeAndOneOverrideIsLiftedAlone) {
    const std::string wallbox = hub->id_of("wallbox");
    const std::string current = state_type_id(wallbox, "maxChargingCurrent");
    // The controls name a thing by its key in the scenario, while hub requests use its id. A count
    // of -1 sets no limit on the number of requests, so only the 5 s end this fault. No kind is
    // given, and the write then fails as a refused request.
    hub->handle("sim.fault", Json{{"method", "execute_action"},
                                  {"thing", "wallbox"},
                                  {"state", "maxChargingCurrent"},
                                  {"times", -1},
                                  {"seconds", 5}});
    EXPECT_THROW(hub->execute_action(wallbox, current, 8), hubkit::RequestRefusedError);
    EXPECT_NO_THROW(hub->execute_action(wallbox, state_type_id(wallbox, "power"), false)) << "other states take it";
    clock->advance(4.9);
    EXPECT_THROW(hub->execute_action(wallbox, current, 8), hubkit::RequestRefusedError);
    // This brings the clock to 5 s after arming, and the write passes: the fault is over at its
    // end time itself, not only after it.
    clock->advance(0.1);
    EXPECT_NO_THROW(hub->execute_action(wallbox, current, 8));
    EXPECT_EQ(hub->get_state(wallbox, "maxChargingCurrent"), 8);
    // A fault that has lapsed is no longer counted as armed, although its count of -1 was never
    // used up.
    EXPECT_EQ(hub->handle("sim.figures", Json::object()).result["faultsArmed"], 0);

    const std::string gridop = hub->id_of("gridop");
    hub->override_state(gridop, "lpcValue", Json(99999.0));
    hub->override_state(gridop, "lppValue", Json(99999.0));
    EXPECT_EQ(hub->handle("sim.lift_state_override", Json{{"thing", "gridop"}, {"state", "lpcValue"}}).kind,
              WireReply::Kind::Normal);
    // With the override lifted, the answer is again the household's own value, which get_state
    // reads past any override.
    EXPECT_EQ(state_val(gridop, "lpcValue")["value"], hub->get_state(gridop, "lpcValue"));
    EXPECT_EQ(state_val(gridop, "lppValue")["value"], 99999.0) << "the other override stands";
    EXPECT_NO_THROW(hub->lift_state_override(gridop, "lpcValue")) << "none to lift is no error";
}

// A slow hub answers a write at once and carries it out later: a set time or a random one within bounds, the writes
// of one state in the order they came; a write it would refuse is refused at once; reads are not held up.
TEST_F(SimHubTest, ASlowHubAnswersAWriteAtOnceAndCarriesItOutLater) {
    const std::string wallbox = hub->id_of("wallbox");
    const std::string current = state_type_id(wallbox, "maxChargingCurrent");
    struct Case {
        const char *what;
        Json fault;
        double earliest_s, latest_s; // after its answer, the write is carried out within these
    };
    // Equal bounds stand for a fixed delay, and the spread check further down is skipped for that
    // row. The random row must stay between 1.5 s and 3 s.
    const Case cases[] = {
        {"a set time", Json{{"kind", "slow"}, {"delaySeconds", 2.5}}, 2.5, 2.5},
        {"a random time", Json{{"kind", "slow"}, {"delaySeconds", 1.5}, {"delayMaxSeconds", 3}, {"seed", 7}}, 1.5, 3.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Json fault = c.fault;
        fault["method"] = "execute_action";
        fault["thing"] = "wallbox";
        fault["times"] = -1;
        ASSERT_EQ(hub->handle("sim.fault", fault).kind, WireReply::Kind::Normal);
        std::vector<double> delays;
        for (int i = 0; i < 20; ++i) {
            const int before = hub->get_state(wallbox, "maxChargingCurrent").get<int>();
            // The moment a write is carried out is seen by the state changing, so the value asked
            // for must differ from the present one and stay within the range. From 15 the writes
            // go 16, then 6, 7 and so on, since 16 is the highest the wallbox takes.
            const int asked = before == 16 ? 6 : before + 1;
            // Success is answered although the state still has its old value: it means accepted,
            // not done.
            EXPECT_EQ(hub->execute_action(wallbox, current, asked), Json({{"success", true}}));
            const double answered = clock->now();
            // Time moves in steps of 0.01 s until the change shows. The bound of 400 steps is 4 s,
            // longer than the longest delay of 3 s, so a write that never comes ends the loop and
            // fails the next check instead of hanging the test.
            for (int step = 0; step < 400 && hub->get_state(wallbox, "maxChargingCurrent") == before; ++step)
                clock->advance(0.01);
            EXPECT_EQ(state_val(wallbox, "maxChargingCurrent")["value"], asked);
            delays.push_back(clock->now() - answered);
        }
        const auto [shortest, longest] = std::minmax_element(delays.begin(), delays.end());
        EXPECT_GE(*shortest, c.earliest_s - 1e-6);
        // The change is noticed at the first step after it happens, so a measured delay can be up
        // to 0.01 s too long. The further 1e-6 covers rounding, as clock values this large leave
        // little precision for small fractions.
        EXPECT_LE(*longest, c.latest_s + 0.01 + 1e-6);
        if (c.latest_s > c.earliest_s) {
            // The window is 1.5 s wide, so twenty random delays should lie more than 0.5 s apart
            // at the extremes, which one repeated delay would not.
            EXPECT_GT(*longest - *shortest, 0.5) << "random, not one delay";
        }

        // Three writes of one state, 0.1 s apart: carried out in their order, whatever their delays.
        hub->keep_writes(true);
        // With random delays a later write could fall due first: 10 A delayed by 3 s is due at 3.0
        // s, 7 A sent at 0.1 s and delayed by 1.5 s at 1.6 s. Carried out like that, the wallbox
        // would end on a stale value, so the hub has to keep the order per state.
        for (int amperes : {10, 7, 12}) {
            hub->execute_action(wallbox, current, amperes);
            clock->advance(0.1);
        }
        // 32 A is above the wallbox's range of 16 A. The refusal comes with the request and not
        // after the delay, and the write never joins the queue, which is why only three writes are
        // expected below.
        EXPECT_THROW(hub->execute_action(wallbox, current, 32), hubkit::RequestRefusedError) << "refused at once";
        // One second more than the longest delay, so that even the last of the three writes is due
        // before the record is read.
        clock->advance(c.latest_s + 1);
        std::vector<Json> order;
        double last_at = 0;
        for (const auto &w : hub->take_writes()) {
            order.push_back(w.params["value"]);
            EXPECT_GE(w.time, last_at);
            last_at = w.time;
        }
        hub->keep_writes(false);
        EXPECT_EQ(order, (std::vector<Json>{10, 7, 12}));
        EXPECT_EQ(hub->get_state(wallbox, "maxChargingCurrent"), 12);
        EXPECT_TRUE(state_val(wallbox, "power").is_object()) << "reads answered at once";
        // The fault was armed without a limit on its count and would still be active in the next
        // row, so it has to be removed before another delay is tried.
        hub->clear_faults();
        clock->advance(5);
    }
}

// A lost request is neither carried out nor answered: in process the caller gives it up after its time-out, over the
// wire no answer comes.
TEST_F(SimHubTest, ALostRequestIsNeitherCarriedOutNorAnswered) {
    const std::string sw = hub->id_of("switch_2");
    const std::string power = state_type_id(sw, "power");
    const Json before = hub->get_state(sw, "power");
    // No count is given, so the fault takes one request only. The write after it goes through.
    hub->handle("sim.fault", Json{{"method", "execute_action"}, {"kind", "lost"}, {"thing", "switch_2"}});
    hub->set_request_timeout(1.0);
    const double t0 = clock->now();
    // The value asked for is the opposite of the present one, so a write that was carried out
    // after all would show in the state.
    EXPECT_THROW(hub->execute_action(sw, power, !before.get<bool>()), hubkit::RequestTimedOutError);
    EXPECT_DOUBLE_EQ(clock->now() - t0, 1.0);
    EXPECT_EQ(hub->requests_timed_out(), 1u);
    // A minute passes before the state is read, to tell a lost write from one that is merely slow.
    clock->advance(60);
    EXPECT_EQ(hub->get_state(sw, "power"), before) << "never carried out";
    EXPECT_NO_THROW(hub->execute_action(sw, power, !before.get<bool>())) << "the next one goes through";
    EXPECT_EQ(hub->get_state(sw, "power"), !before.get<bool>());

    hub->handle("sim.fault", Json{{"method", "execute_action"}, {"kind", "lost"}});
    // On the wire side a lost request is not an exception but a kind of reply, which tells whoever
    // serves the connection to send nothing back.
    const WireReply r = hub->handle("execute_action", Json{{"thingId", sw}, {"stateTypeId", power}, {"value", true}});
    EXPECT_EQ(r.kind, WireReply::Kind::Lost);
    EXPECT_EQ(hub->get_state(sw, "power"), !before.get<bool>());
}

// A scenario's event arms a fault at its time, for its seconds from then: a device that refuses a state's writes for a
// while, a hub that is slow for a while.
TEST_F(SimHubTest, AScenarioEventArmsAFaultForItsTime) {
    // The scenario is taken from its file and its events are replaced as a whole, so only the two
    // events below can act on the hub.
    Json scenario =
        quellis::sim::Household::load_scenario_file(quellis::sim::Household::scenario_path("full_household"));
    scenario["events"] = Json::parse(R"({
        "power refused": {"at": "10:01", "fault": {"method": "execute_action", "thing": "wallbox", "state": "power",
                                                   "times": -1, "seconds": 60}},
        "slow hub": {"at": "10:03", "fault": {"method": "execute_action", "kind": "slow", "delaySeconds": 2,
                                              "times": -1, "seconds": 30}}})");
    // This hub takes the place of the fixture's and runs on the same fake clock, which stands at
    // 10:00 local time. An event "at 10:01" is therefore 60 s away. The refusal covers 10:01:00 to
    // 10:02:00 and the slowness 10:03:00 to 10:03:30.
    hub = std::make_unique<SimHub>(scenario);
    const std::string wallbox = hub->id_of("wallbox");
    const std::string power = state_type_id(wallbox, "power");
    // Only a refusal counts as false. An error of another kind leaves the lambda and fails the
    // test, so it cannot pass for the refusal that is expected.
    const auto write = [&](bool on) {
        try {
            hub->execute_action(wallbox, power, on);
            return true;
        } catch (const hubkit::RequestRefusedError &) {
            return false;
        }
    };
    EXPECT_TRUE(write(true)) << "10:00";
    clock->advance(59.5);
    // Half a second before the event the write still passes, and half a second later, at 10:01
    // itself, it is refused. The pair at the other end, 10:01:59.5 and 10:02, pins down the end in
    // the same way.
    EXPECT_TRUE(write(false)) << "10:00:59.5";
    clock->advance(0.5);
    EXPECT_FALSE(write(true)) << "10:01";
    clock->advance(59.5);
    EXPECT_FALSE(write(true)) << "10:01:59.5";
    clock->advance(0.5);
    EXPECT_TRUE(write(true)) << "10:02";
    EXPECT_EQ(hub->get_state(wallbox, "power"), true);
    clock->advance(60);
    // True says only that the write was accepted. The state keeps its old value until the clock
    // has moved on by the 2 s of the delay.
    EXPECT_TRUE(write(false)) << "10:03, slow";
    EXPECT_EQ(hub->get_state(wallbox, "power"), true);
    clock->advance(2);
    EXPECT_EQ(hub->get_state(wallbox, "power"), false);
    clock->advance(30);
    EXPECT_TRUE(write(true)) << "10:03:32, no longer slow";
    EXPECT_EQ(hub->get_state(wallbox, "power"), true);

    scenario["events"] = Json::parse(R"({"bad": {"at": "10:01", "fault": {"kind": "sluggish"}}})");
    // A faulty event is found when the hub is built, not when its time comes: an unknown kind
    // here, an unknown thing below.
    EXPECT_THROW(SimHub{scenario}, quellis::sim::ScenarioError);
    scenario["events"] = Json::parse(R"({"bad": {"at": "10:01", "fault": {"thing": "no such thing"}}})");
    EXPECT_THROW(SimHub{scenario}, quellis::sim::ScenarioError);
}

TEST_F(SimHubTest, RefusedConnectionsLastTheirTimeOrUntilLifted) {
    hub->refuse_connections_for(30.0);
    EXPECT_THROW(hub->handshake(), hubkit::ConnectionRefusedError);
    EXPECT_TRUE(hub->refuse_connections());
    clock->advance(31);
    EXPECT_FALSE(hub->refuse_connections());
    EXPECT_NO_THROW(hub->handshake());
    // Without a duration the refusal has no end of its own: an hour later it still stands, and
    // only accept_connections() lifts it.
    hub->refuse_connections_for();
    clock->advance(3600);
    EXPECT_THROW(hub->handshake(), hubkit::ConnectionRefusedError);
    hub->accept_connections();
    EXPECT_NO_THROW(hub->handshake());
}

TEST_F(SimHubTest, ALostConnectionIsReopenedByTheNextCallUnlessRefused) {
    // The connection is opened first and the counters are cleared after it, so the handshakes
    // counted below are only those made after the loss.
    hub->handshake();
    hub->reset_request_counts();
    Fault drop;
    // The fault names no method and so hits the next request, whichever it is.
    drop.kind = FaultKind::Drop;
    hub->add_fault(drop);
    EXPECT_THROW(hub->get_things(), hubkit::HubError);
    hub->refuse_connections_for(60.0);
    EXPECT_THROW(hub->get_things(), hubkit::ConnectionRefusedError);
    EXPECT_THROW(hub->get_root_meter(), hubkit::ConnectionRefusedError);
    clock->advance(61);
    EXPECT_NO_THROW(hub->get_root_meter());
    EXPECT_NO_THROW(hub->get_root_meter());
    // A call without a connection first tries a handshake. The two calls during the refusal fail
    // there, the third opens the connection and the fourth uses it, which makes three handshakes.
    // Of the three get_root_meter calls only two are counted, since the refused one never got as
    // far as its own request.
    EXPECT_EQ(hub->request_count("handshake"), 3) << "two refused, one that opened the new connection";
    EXPECT_EQ(hub->request_count("get_root_meter"), 2);

    // An error answer keeps the connection: no new handshake.
    hub->fail_nth_call("get_things", 1);
    EXPECT_THROW(hub->get_things(), hubkit::HubError);
    EXPECT_NO_THROW(hub->get_things());
    EXPECT_EQ(hub->request_count("handshake"), 3);
}

TEST_F(SimHubTest, RequestsAreCountedPerMethod) {
    // Done before the counters are cleared, so that opening the connection cannot be among the
    // three requests expected below.
    hub->handshake();
    hub->reset_request_counts();
    hub->get_things();
    hub->get_things();
    hub->get_hems_use_cases();
    EXPECT_EQ(hub->request_count("get_things"), 2);
    EXPECT_EQ(hub->request_count("get_hems_use_cases"), 1);
    EXPECT_EQ(hub->total_requests(), 3);
    hub->handle("sim.time", Json::object()); // controls are not hub requests
    EXPECT_EQ(hub->total_requests(), 3);
}

TEST_F(SimHubTest, WireHandlerAnswersAndControls) {
    // handle() is the entrance for requests from the wire. It reports a failure as the kind of its
    // reply, where the calls in process throw.
    WireReply r = hub->handle("get_state_vals", Json{{"thingId", hub->id_of("grid")}});
    EXPECT_EQ(r.kind, WireReply::Kind::Normal);
    EXPECT_TRUE(r.result.is_array());
    r = hub->handle("get_state_vals", Json::object());
    EXPECT_EQ(r.kind, WireReply::Kind::Error);
    r = hub->handle("no_such_method", Json::object());
    EXPECT_EQ(r.kind, WireReply::Kind::Error);

    r = hub->handle("sim.fault", Json{{"method", "get_things"}, {"kind", "stall"}, {"stallSeconds", 15}});
    ASSERT_EQ(r.kind, WireReply::Kind::Normal) << r.error;
    r = hub->handle("get_things", Json::object());
    // handle() does not wait out the stall. It returns at once with the length of the stall and
    // the complete answer, and leaves the waiting to whoever serves the connection.
    EXPECT_EQ(r.kind, WireReply::Kind::Stall);
    EXPECT_EQ(r.stall_s, 15);
    EXPECT_TRUE(r.result["params"]["things"].is_array());

    EXPECT_EQ(hub->handle("sim.drop_connection", Json::object()).kind, WireReply::Kind::Drop);
    hub->handle("sim.fault", Json{{"kind", "malformed"}});
    r = hub->handle("get_root_meter", Json::object());
    EXPECT_EQ(r.kind, WireReply::Kind::Malformed);
    // Json::accept only tests whether a text parses, without throwing, so this confirms that the
    // raw reply really is broken JSON.
    EXPECT_FALSE(Json::accept(r.raw));

    r = hub->handle("sim.set_state", Json{{"thing", "gridop"}, {"state", "isLpcActive"}, {"value", true}});
    ASSERT_EQ(r.kind, WireReply::Kind::Normal) << r.error;
    EXPECT_EQ(state_val(hub->id_of("gridop"), "isLpcActive")["value"], true);
    r = hub->handle("sim.set_use_cases", Json{{"useCases", {"HemsUseCasePv"}}});
    EXPECT_EQ(hub->get_hems_use_cases()["availableUseCases"], Json::array({"HemsUseCasePv"}));
    r = hub->handle("sim.advance", Json{{"seconds", 60}});
    // The control moves the shared clock and reports the new time, so both must stand 60 s after
    // the start.
    EXPECT_DOUBLE_EQ(r.result["now"].get<double>(), SUMMER_MORNING + 60);
    EXPECT_DOUBLE_EQ(clock->now(), SUMMER_MORNING + 60);
    r = hub->handle("sim.refuse_connections", Json{{"seconds", 5}});
    EXPECT_TRUE(hub->refuse_connections());
    hub->handle("sim.accept_connections", Json::object());
    EXPECT_FALSE(hub->refuse_connections());
    r = hub->handle("sim.figures", Json::object());
    EXPECT_TRUE(r.result.contains("gridImportWh"));
    EXPECT_TRUE(r.result["requests"].contains("get_state_vals"));
    r = hub->handle("sim.bogus", Json::object());
    EXPECT_EQ(r.kind, WireReply::Kind::Error);
}

// The figures tell how many faults are still armed: a test knows when the request it stalls has come (a request
// count would also count one that came while the fault was being armed).
TEST_F(SimHubTest, TheFiguresCountTheFaultsStillArmed) {
    // The figures are asked for through a control, which is not a hub request, so asking does not
    // use up any of the faults being counted.
    const auto armed = [&] { return hub->handle("sim.figures", Json::object()).result["faultsArmed"]; };
    const std::string rod = hub->id_of("heatingrod");
    // The write is prepared before the faults are armed: looking up the state type calls
    // get_things, which would take one of the two drops meant for later.
    const Json write{{"thingId", rod}, {"stateTypeId", state_type_id(rod, "activateControlConsumer")}, {"value", true}};
    EXPECT_EQ(armed(), 0);
    hub->handle("sim.fault", Json{{"method", "execute_action"}, {"kind", "stall"}, {"stallSeconds", 60}});
    hub->handle("sim.fault", Json{{"method", "get_things"}, {"kind", "drop"}, {"times", 2}});
    hub->handle("sim.fault", Json{{"method", "get_root_meter"}, {"times", -1}});
    hub->handle("sim.fail_nth_call", Json{{"method", "get_phase_limit"}, {"n", 2}});
    // Faults are counted, not the requests they will hit: the one with two drops and the one
    // without a limit count as one each, beside the stall and the fault for the second call.
    EXPECT_EQ(armed(), 4);
    EXPECT_EQ(hub->handle("execute_action", write).kind, WireReply::Kind::Stall);
    EXPECT_EQ(armed(), 3) << "taken by its one request";
    hub->handle("get_things", Json::object());
    EXPECT_EQ(armed(), 3) << "one of two drops left";
    hub->handle("get_things", Json::object());
    // Three requests, but the count falls only by one, from 3 to 2. The second drop is used up by
    // the get_things before, the lasting fault stays after hitting, and the first get_phase_limit
    // only brings the other fault closer to its second call.
    hub->handle("get_root_meter", Json::object());
    hub->handle("get_phase_limit", Json::object());
    EXPECT_EQ(armed(), 2) << "the lasting fault and the second call's";
    hub->handle("get_phase_limit", Json::object());
    EXPECT_EQ(armed(), 1);
    hub->handle("sim.clear_faults", Json::object());
    EXPECT_EQ(armed(), 0);
}

TEST_F(SimHubTest, ThingsComeAndGo) {
    std::string removed = hub->id_of("switch_1");
    hub->remove_thing(removed);
    Json things = hub->get_things();
    for (auto &t : things["params"]["things"])
        EXPECT_NE(t["id"], removed);
    EXPECT_THROW(hub->get_state_vals(removed), hubkit::HubError);
    // The configuration still names it: the daemon must notice the thing is gone.
    EXPECT_EQ(hub->get_switch_configs()["switchConfigurations"][0]["switchThingId"], removed);

    std::string added = hub->add_thing(Json{{"key", "sauna"}, {"kind", "switch"}, {"loadW", 6000}});
    // Adding a switch also adds a configuration for it. The removed switch keeps its entry, so
    // there are three: the two old ones and the new one at the end.
    EXPECT_EQ(hub->get_switch_configs()["switchConfigurations"].size(), 3u);
    EXPECT_EQ(hub->get_switch_configs()["switchConfigurations"][2]["switchThingId"], added);
    EXPECT_EQ(state_val(added, "power")["value"], false);
}

} // namespace

namespace {

TEST_F(SimHubTest, ConfigurationEntriesAndUseCasesChangeOnRequest) {
    std::string sw = hub->id_of("switch_2");
    // The given members are laid over the stored entry, and those not named keep their values.
    hub->update_config_entry("switchConfigurations", sw, {{"optimizationMode", "OptimizationModeManualOn"}});
    Json entry = hub->get_switch_configs()["switchConfigurations"][1];
    EXPECT_EQ(entry["switchThingId"], sw);
    EXPECT_EQ(entry["optimizationMode"], "OptimizationModeManualOn");
    EXPECT_EQ(entry["pvSurplusThreshold"], 1900.0) << "the other members stay";
    EXPECT_THROW(hub->update_config_entry("switchConfigurations", "nobody", Json::object()),
                 quellis::sim::HubRequestError);

    // The same change through the control, which takes the scenario's key "pv" where the direct
    // call takes an id.
    WireReply r = hub->handle("sim.update_config_entry",
                              Json{{"member", "pvConfigurations"}, {"thing", "pv"}, {"patch", {{"kwPeak", 5.0}}}});
    ASSERT_EQ(r.kind, WireReply::Kind::Normal) << r.error;
    EXPECT_EQ(hub->get_pv_configs()["pvConfigurations"][0]["kwPeak"], 5.0);

    // Null takes the member out: the answer becomes an empty object, not an object with a null in
    // it.
    hub->set_config("rootMeterThingId", nullptr);
    EXPECT_EQ(hub->get_root_meter(), Json::object());
    hub->set_config("gridSupportThingId", "");
    EXPECT_EQ(hub->get_grid_support_thing_id(), "");
    hub->set_use_cases(Json::array({"HemsUseCasePv", "HemsUseCaseSwitch"}));
    EXPECT_EQ(hub->get_hems_use_cases()["availableUseCases"].size(), 2u);
    EXPECT_THROW(hub->set_config("noSuchMember", 1), quellis::sim::HubRequestError);
}

TEST_F(SimHubTest, ReadsHandOutPreparedAnswersUntilTheStateBehindThemChanges) {
    using hubkit::Read;
    const std::string pv = hub->id_of("pv");
    const std::string plug = hub->id_of("switch_1");
    const std::string tariff = hub->id_of("tariff");
    auto vals = [&](const std::string &id) { return hub->read(Read::state_vals, id).shared(); };
    // These handles are compared as pointers: equal means that the hub gave out the very same
    // prepared answer, unequal that it made a new one. Holding the old answer keeps it alive, so a
    // new one cannot turn up at the same address and look unchanged.
    auto pv_vals = vals(pv), plug_vals = vals(plug), tariff_vals = vals(tariff);
    auto things = hub->read(Read::things).shared();
    auto use_cases = hub->read(Read::hems_use_cases).shared();
    auto switches = hub->read(Read::switch_configs).shared();

    // The same answers as the operations of the same name, and the same values when nothing changed.
    EXPECT_EQ(pv_vals->dump(), hub->get_state_vals(pv).dump());
    EXPECT_EQ(switches->dump(), hub->get_switch_configs().dump());
    EXPECT_EQ(vals(pv), pv_vals);
    EXPECT_EQ(hub->read(Read::things).shared(), things);

    // A second of sunshine changes the PV's power, not the switched-off plug's states nor the prices of the slot.
    hub->advance(1.0);
    // Checked in both directions: the PV's answer must be new, or clients would read a stale
    // power, and the other two must be the same objects, or the preparation would save nothing.
    EXPECT_NE(vals(pv), pv_vals);
    EXPECT_EQ(vals(plug), plug_vals);
    EXPECT_EQ(vals(tariff), tariff_vals);

    // Each flag says whether one of the three watched answers must be made anew by the change.
    // False is a demand too: that answer must stay the same object.
    struct Change {
        const char *what;
        std::function<void()> make;
        bool plug_changes, switches_change, use_cases_change;
    };
    // The order of the rows matters, since each change stays in force for the rows after it. The
    // second row changes nothing only because the first has already switched the plug on.
    const std::vector<Change> changes = {
        {"the plug switched", [&] { hub->execute_action(plug, state_type_id(plug, "power"), true); }, true, false,
         false},
        {"the plug switched on again", [&] { hub->execute_action(plug, state_type_id(plug, "power"), true); }, false,
         false, false},
        {"a state override", [&] { hub->override_state(plug, "currentPower", Json(7)); }, true, false, false},
        {"the published state written",
         [&] {
             hub->set_quellis_state(Json{{"quellisState", {{"currentState", "{}"}, {"timestamp", 1}}}});
         },
         false, false, false},
        {"a switch configuration changed",
         [&] {
             hub->update_config_entry("switchConfigurations", plug, Json{{"maxElectricalPower", 900}});
         },
         false, true, false},
        {"the use cases changed", [&] { hub->set_use_cases(Json::array({"HemsUseCasePv"})); }, false, false, true},
    };
    for (const auto &change : changes) {
        SCOPED_TRACE(change.what);
        // The answers are fetched again for each row, so a comparison sees the effect of this
        // row's change and not that of an earlier one.
        plug_vals = vals(plug);
        switches = hub->read(Read::switch_configs).shared();
        use_cases = hub->read(Read::hems_use_cases).shared();
        change.make();
        EXPECT_EQ(vals(plug) != plug_vals, change.plug_changes);
        EXPECT_EQ(hub->read(Read::switch_configs).shared() != switches, change.switches_change);
        EXPECT_EQ(hub->read(Read::hems_use_cases).shared() != use_cases, change.use_cases_change);
        // A kept pointer alone would not reveal a stale answer, so the prepared contents are also
        // compared with what the plain operations give.
        EXPECT_EQ(vals(plug)->dump(), hub->get_state_vals(plug).dump());
        EXPECT_EQ(hub->read(Read::switch_configs)->dump(), hub->get_switch_configs().dump());
    }

    // A write of one member of the configuration store makes its answers anew, and leaves the others as they are.
    auto sessions = hub->read(Read::charging_sessions).shared();
    switches = hub->read(Read::switch_configs).shared();
    hub->set_charging_session(Json{{"chargingSessionConfiguration", {{"state", 2}}}});
    EXPECT_NE(hub->read(Read::charging_sessions).shared(), sessions);
    EXPECT_EQ(hub->read(Read::charging_sessions)->dump(), hub->get_charging_sessions().dump());
    EXPECT_EQ(hub->read(Read::switch_configs).shared(), switches);
}

TEST_F(SimHubTest, ReadsTakeTheRoadOfEveryRequest) {
    using hubkit::Read;
    hub->reset_request_counts();
    // read() is a second way to the same answers, and it must still be counted under the method's
    // name and be open to faults, or tests using faults and counts would miss the requests made
    // through it.
    hub->read(Read::state_vals, hub->id_of("pv"));
    hub->read(Read::pv_configs);
    EXPECT_EQ(hub->request_count("get_state_vals"), 1);
    EXPECT_EQ(hub->request_count("get_pv_configs"), 1);
    hub->fail_nth_call("get_state_vals", 1);
    EXPECT_THROW(hub->read(Read::state_vals, hub->id_of("pv")), hubkit::HubError);
    Fault missing;
    missing.method = "get_pv_configs";
    missing.kind = FaultKind::MissingMember;
    hub->add_fault(missing);
    EXPECT_EQ(hub->read(Read::pv_configs)->dump(), "{}");
    EXPECT_THROW(hub->read(Read::state_types, "no such class"), hubkit::HubError);
}

TEST_F(SimHubTest, TheJournalKeepsEveryRequestInOrderWhileAskedTo) {
    using hubkit::Read;
    const std::string pv = hub->id_of("pv");
    const std::string plug = hub->id_of("switch_1");
    // Resolved before the journal is switched on, because the lookup itself sends requests that
    // would be recorded.
    const std::string power = state_type_id(plug, "power");
    hub->read(Read::state_vals, pv);
    EXPECT_TRUE(hub->take_journal().empty()); // off by default

    hub->keep_journal(true);
    hub->read(Read::state_vals, pv);
    hub->execute_action(plug, power, true);
    hub->fail_nth_call("get_pv_configs", 1);
    // The failed request is in the expected list as well: the journal records what was asked, not
    // what succeeded.
    EXPECT_THROW(hub->read(Read::pv_configs), hubkit::HubError);
    hub->get_things();
    const std::vector<std::pair<std::string, Json>> expected = {
        {"get_state_vals", {{"thingId", pv}}},
        {"execute_action", {{"thingId", plug}, {"stateTypeId", power}, {"value", true}}},
        {"get_pv_configs", Json::object()},
        {"get_things", Json::object()},
    };
    auto journal = hub->take_journal();
    ASSERT_EQ(journal.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(journal[i].method, expected[i].first);
        // Comparing the texts is stricter than comparing the values, as it also tells 1 from 1.0.
        EXPECT_EQ(journal[i].params.dump(), expected[i].second.dump());
    }
    // Taking the journal empties it, so each request is handed out once.
    EXPECT_TRUE(hub->take_journal().empty());
    hub->get_things();
    // Switching the journal off also discards what has not been taken: the get_things before was
    // recorded, yet nothing is left to take.
    hub->keep_journal(false);
    EXPECT_TRUE(hub->take_journal().empty());
}

TEST_F(SimHubTest, AHeldHouseholdStandsStillUntilLetGo) {
    using hubkit::Read;
    const std::string pv = hub->id_of("pv");
    const std::string plug = hub->id_of("switch_1");
    // From here the model's time stands still. The 60 s advanced below change neither its time nor
    // the PV's answer, which stays the same object.
    hub->hold(true);
    auto pv_vals = hub->read(Read::state_vals, pv).shared();
    const double t = hub->model_time();
    hub->advance(60);
    EXPECT_EQ(hub->read(Read::state_vals, pv).shared(), pv_vals);
    EXPECT_EQ(hub->model_time(), t);
    // Writes still take effect.
    hub->execute_action(plug, state_type_id(plug, "power"), true);
    EXPECT_EQ(hub->get_state(plug, "power"), Json(true));
    hub->hold(false);
    // The time held back is not lost: on release the household catches up the full 60 s at once,
    // and the PV's answer is made anew.
    EXPECT_EQ(hub->model_time(), t + 60);
    EXPECT_NE(hub->read(Read::state_vals, pv).shared(), pv_vals);
}

TEST(SimHubScenarios, LargeHouseholdHasAboutFiftyThings) {
    // This test does not use the fixture, as it needs another scenario, so it installs its own
    // clock, and must do so before the hub is built.
    ScopedClock guard(std::make_shared<FakeClock>(SUMMER_MORNING));
    auto hub = SimHub::from_scenario("large_household");
    Json things = hub->get_things()["params"]["things"];
    EXPECT_EQ(things.size(), 50u);
    EXPECT_EQ(hub->get_switch_configs()["switchConfigurations"].size(), 20u);
    EXPECT_EQ(hub->get_pv_configs()["pvConfigurations"].size(), 10u);
    EXPECT_EQ(hub->get_heating_configs()["heatingConfigurations"].size(), 5u);
    EXPECT_EQ(hub->get_charging_configs()["chargingConfigurations"].size(), 1u);
    EXPECT_EQ(hub->get_root_meter()["rootMeterThingId"], hub->id_of("grid"));
    // A sub-meter reads the things it measures.
    hub->set_state(hub->id_of("switch_3"), "power", true);
    double switches = 0;
    // The household is read inside a callback, so the sum and the sub-meter's reading come from
    // the same state of the model.
    hub->with_household([&](quellis::sim::Household &h) {
        for (auto &t : h.things())
            if (t.kind == quellis::sim::ThingKind::Switch)
                switches += t.power_w;
        EXPECT_DOUBLE_EQ(h.find_by_key("submeter_3")->states["currentPower"].get<double>(), switches);
    });
    // Without this the comparison above could hold as 0 = 0. Switching on switch_3 beforehand
    // makes sure there is a load to measure.
    EXPECT_GT(switches, 0);
}

} // namespace

} // namespace sim_hub_test
} // namespace
