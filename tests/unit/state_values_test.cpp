/*
 * Checks how JSON objects from the hub become typed state values and what is written back from
 * them. The table test sends each object through from_json() and the variant's schema, then
 * compares the JSON text or the TypeError message, so member order and number format count. The
 * other tests look at typed fields, equality and repr of single values, and at values nested in a
 * larger record, where a state may be required or optional.
 */
#include "quellis/state_values.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {
namespace state_values_test {

using namespace quellis;
using quellis::testing::LogCapture;

namespace {

// Builds the variant from the hub's object and writes it back: what the record holds, member by member.
using Builder = std::function<Json(const Json &)>;
// R needs a static from_json() and a schema() that can write it back. Wrapping both calls in one
// std::function type lets variants of different C++ types share a table; an exception from
// from_json() passes through to the caller.
template <typename R> Builder builder() {
    return [](const Json &j) { return R::schema().to_json(R::from_json(j)); };
}

// A row that leaves out fails expects success. An error row must set it to true, or its message
// would be compared with a JSON dump.
struct Case {
    const char *name;
    Builder build;
    const char *hub;      // the hub's object
    const char *expected; // the record written back as JSON, or the TypeError's text
    bool fails = false;
};

} // namespace

TEST(StateValues, BuildFromHubObjects) {
    // Members come out in a fixed order, not the hub's: value, filter, stateTypeId, then maxValue
    // before minValue. A whole real such as 16.0 is accepted for an integer and written as 16,
    // while 16.5 is refused; integers given to a real member gain a .0. Error texts start with the
    // variant's name, followed by .value when that member is present but does not fit.
    const Case cases[] = {
        // Extra members are dropped; the bounds of a plain IntStateVal too.
        {"int drops bounds and extras", builder<IntStateVal>(),
         R"({"filter": "StateValueFilterNone", "stateTypeId": "t", "value": 16.0, "minValue": 0, "maxValue": 32,
             "newKey": [1]})",
         R"({"value":16,"filter":"StateValueFilterNone","stateTypeId":"t"})"},
        {"float from integer", builder<FloatStateVal>(), R"({"value": 0, "filter": "f", "stateTypeId": "t"})",
         R"({"value":0.0,"filter":"f","stateTypeId":"t"})"},
        {"bool", builder<BoolStateVal>(), R"({"value": true, "filter": "f", "stateTypeId": "t"})",
         R"({"value":true,"filter":"f","stateTypeId":"t"})"},
        {"str", builder<StrStateVal>(), R"({"value": "Idle", "filter": "f", "stateTypeId": "t"})",
         R"({"value":"Idle","filter":"f","stateTypeId":"t"})"},
        {"dict kept whole", builder<DictStateVal>(),
         R"({"value": {"b": [1, 2.5, null], "a": {"x": "y"}}, "filter": "f", "stateTypeId": "t"})",
         R"({"value":{"b":[1,2.5,null],"a":{"x":"y"}},"filter":"f","stateTypeId":"t"})"},
        {"int range, out-of-range value kept", builder<IntRangeStateVal>(),
         R"({"value": 40, "minValue": 6.0, "maxValue": 32, "filter": "f", "stateTypeId": "t"})",
         R"({"value":40,"filter":"f","stateTypeId":"t","maxValue":32,"minValue":6})"},
        {"float range from integers", builder<FloatRangeStateVal>(),
         R"({"value": 3, "minValue": 0, "maxValue": 11, "filter": "f", "stateTypeId": "t"})",
         R"({"value":3.0,"filter":"f","stateTypeId":"t","maxValue":11.0,"minValue":0.0})"},
        {"int min", builder<IntMinStateVal>(),
         R"({"value": 7, "minValue": 1, "maxValue": 9, "filter": "f", "stateTypeId": "t"})",
         R"({"value":7,"filter":"f","stateTypeId":"t","minValue":1})"},
        {"base keeps any value, null included", builder<StateVal>(),
         R"({"value": null, "filter": "f", "stateTypeId": "t"})", R"({"value":null,"filter":"f","stateTypeId":"t"})"},

        {"null value in a typed variant", builder<BoolStateVal>(),
         R"({"value": null, "filter": "f", "stateTypeId": "t"})", "BoolStateVal.value: expected a value, got null",
         true},
        {"range without maxValue", builder<IntRangeStateVal>(),
         R"({"value": 1, "minValue": 0, "filter": "f", "stateTypeId": "t"})",
         "IntRangeStateVal: missing required member \"maxValue\"", true},
        {"missing filter", builder<FloatStateVal>(), R"({"value": 1.5, "stateTypeId": "t"})",
         "FloatStateVal: missing required member \"filter\"", true},
        {"missing stateTypeId", builder<StateVal>(), R"({"value": 1, "filter": "f"})",
         "StateVal: missing required member \"stateTypeId\"", true},
        {"fraction for an integer", builder<IntStateVal>(), R"({"value": 16.5, "filter": "f", "stateTypeId": "t"})",
         "IntStateVal.value: expected an integer, got a real number", true},
        {"number given as text", builder<FloatStateVal>(), R"({"value": "1.5", "filter": "f", "stateTypeId": "t"})",
         "FloatStateVal.value: expected a real number, got a string", true},
        {"number for a truth value", builder<BoolStateVal>(), R"({"value": 1, "filter": "f", "stateTypeId": "t"})",
         "BoolStateVal.value: expected a truth value, got an integer", true},
        {"number for a text", builder<StrStateVal>(), R"({"value": 1, "filter": "f", "stateTypeId": "t"})",
         "StrStateVal.value: expected a string, got an integer", true},
        {"list for a dictionary", builder<DictStateVal>(), R"({"value": [], "filter": "f", "stateTypeId": "t"})",
         "DictStateVal.value: expected an object, got a list", true},
        {"not an object", builder<IntStateVal>(), R"([1])", "IntStateVal: expected an object, got a list", true},
    };
    LogCapture logs;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Json hub = Json::parse(c.hub);
        if (!c.fails) {
            // dump() tells 16 from 16.0.
            EXPECT_EQ(c.build(hub).dump(), c.expected);
            continue;
        }
        // The failure line is reached only when build() accepted a bad object. Only TypeError is
        // caught, so another kind of exception would leave the loop and fail the test without
        // trying the remaining rows.
        try {
            c.build(hub);
            ADD_FAILURE() << "no error";
        } catch (const TypeError &e) {
            EXPECT_STREQ(e.what(), c.expected);
        }
    }
    EXPECT_TRUE(logs.records.empty()); // nothing is logged here; the refresh that asked gets the error
}

TEST(StateValues, TypedFieldsAndEquality) {
    Json hub = Json::parse(R"({"filter": "StateValueFilterNone", "stateTypeId": "id-1", "value": 16.0,
                               "minValue": 6, "maxValue": 32})");
    IntRangeStateVal r = IntRangeStateVal::from_json(hub);
    EXPECT_EQ(r.value, 16);
    EXPECT_EQ(r.minValue, 6);
    EXPECT_EQ(r.maxValue, 32);
    EXPECT_EQ(r.stateTypeId, "id-1");
    // The braces fill the members in declaration order, maxValue (32) ahead of minValue (6). Both
    // are numbers, so swapping them would still compile.
    EXPECT_EQ(r, (IntRangeStateVal{16, "StateValueFilterNone", "id-1", 32, 6}));
    // A difference in one text member is enough to make two values unequal; r was built earlier
    // and keeps the old filter.
    hub["filter"] = "other";
    EXPECT_NE(IntRangeStateVal::from_json(hub), r);

    EXPECT_EQ(json_convert::repr(FloatStateVal::from_json(
                  Json::parse(R"({"value": 50, "filter": "StateValueFilterNone", "stateTypeId": "x"})"))),
              "FloatStateVal(value=50.0, filter='StateValueFilterNone', stateTypeId='x')");
}

TEST(StateValues, OptionalStateInARecordOfStates) {
    // How device state records use the variants: a required state and an optional one.
    struct States {
        FloatStateVal currentPower;
        std::optional<BoolStateVal> connected;
    };
    // Without a presence argument a member may be absent, and its std::optional then stays empty.
    const auto schema = json_convert::Schema<States>("States")
                            .field("currentPower", &States::currentPower, json_convert::Presence::required)
                            .field("connected", &States::connected);
    Json hub = Json::parse(R"({"currentPower": {"value": 1200, "filter": "f", "stateTypeId": "p"},
                               "unknownState": {"value": 1, "filter": "f", "stateTypeId": "u"}})");
    // The undeclared unknownState is ignored rather than refused.
    States s = schema.build(hub);
    EXPECT_DOUBLE_EQ(s.currentPower.value, 1200.0);
    EXPECT_FALSE(s.connected.has_value());
    EXPECT_TRUE(schema.declares("connected"));
    EXPECT_FALSE(schema.declares("unknownState"));
    // Optional covers a missing state, not a broken one: once connected is present, its null value
    // is refused as in a plain BoolStateVal, and the message gains the outer path
    // States.connected.
    hub["connected"] = Json::parse(R"({"value": null, "filter": "f", "stateTypeId": "c"})");
    try {
        schema.build(hub);
        ADD_FAILURE() << "no error";
    } catch (const TypeError &e) {
        EXPECT_STREQ(e.what(), "States.connected: BoolStateVal.value: expected a value, got null");
    }
    hub.erase("currentPower");
    // This has to go too, because its null value would throw a TypeError by itself and hide
    // whether the missing currentPower is refused.
    hub.erase("connected");
    EXPECT_THROW(schema.build(hub), TypeError);
}

} // namespace state_values_test
} // namespace
