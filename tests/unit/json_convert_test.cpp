/*
 * Checks the conversion between JSON and C++ values, from single scalars through lists to whole
 * records, and the text form used for records and logs. Scalars are converted and written back, so
 * each table row tests both directions. Records go through a Schema, which lists the members once
 * and serves reading, writing, naming and error texts alike. Failures surface as a TypeError whose
 * text carries the path to the bad value, so most error tests compare that text. Tests that count
 * warnings need their LogCapture in place before the first build.
 */
#include "quellis/platform/json_convert.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {
namespace json_convert_test {

using namespace quellis;
using namespace quellis::json_convert;
using quellis::testing::LogCapture;

namespace {

// Runs `f`; answers the TypeError's text, or "" when nothing was thrown.
template <typename F> std::string type_error_of(F &&f) {
    // Only TypeError is caught; another exception escapes and fails the test. Since "" stands for
    // no error, a conversion that wrongly succeeds fails the comparison with the expected text.
    try {
        f();
    } catch (const TypeError &e) {
        return e.what();
    }
    return "";
}

struct ScalarCase {
    const char *json;
    // An expected JSON null is written Json(nullptr), which is a value; only std::nullopt asks for
    // an error.
    std::optional<Json> expected; // none: a TypeError
};

template <typename T> void check_scalar_table(const std::vector<ScalarCase> &cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        Json in = Json::parse(c.json);
        if (c.expected) {
            T got = convert<T>(in, "rec.f");
            Json back = Converter<T>::to_json(got);
            EXPECT_EQ(back, *c.expected);
            // Needed beside the comparison above, because JSON numbers compare by value: 16 and
            // 16.0 are equal there and differ only in type.
            EXPECT_EQ(back.type(), c.expected->type()); // an int stays an int, a real a real
        } else {
            // The path passed to convert must lead the message. If nothing is thrown the text is
            // empty, find gives npos and the row fails.
            EXPECT_NE(type_error_of([&] { (void)convert<T>(in, "rec.f"); }).find("rec.f: expected"), std::string::npos);
        }
    }
}

} // namespace

TEST(JsonConvert, IntegerFieldsTakeWholeNumbersOnly) {
    // What counts is the value, not the spelling: 16.0 is whole and becomes 16, while 16.5 is
    // refused instead of rounded. 2147483648 is 2^31, one more than a 32-bit int holds, and
    // 18446744073709551615 is 2^64-1, which fits only an unsigned 64-bit integer, so a careless
    // cast could turn it into -1.
    check_scalar_table<int>({
        {"16", Json(16)},
        {"16.0", Json(16)},
        {"-3", Json(-3)},
        {"-0.0", Json(0)},
        {"16.5", std::nullopt},
        {"\"16\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"2147483648", std::nullopt}, // beyond int
        {"1e300", std::nullopt},      // a whole real far beyond any integer
        {"18446744073709551615", std::nullopt},
    });
    // The limit lies between 2^63-1, still taken, and 2^63, refused. 9.3e18 is a whole real just
    // above it, so reals need a range check before the cast.
    check_scalar_table<long long>({
        {"2147483648", Json(2147483648LL)},
        {"9223372036854775807", Json(9223372036854775807LL)},
        {"9223372036854775808", std::nullopt},
        {"9.3e18", std::nullopt},
    });
}

TEST(JsonConvert, RealTruthAndTextFields) {
    // Whole numbers are welcome in a real field but come back as reals: -2 is written as -2.0.
    // Text and truth values are not turned into numbers.
    check_scalar_table<double>({
        {"0", Json(0.0)},
        {"-2", Json(-2.0)},
        {"1.5", Json(1.5)},
        {"\"1.5\"", std::nullopt},
        {"false", std::nullopt},
        {"null", std::nullopt},
    });
    check_scalar_table<bool>({
        {"true", Json(true)},
        {"false", Json(false)},
        {"1", std::nullopt},
        {"\"true\"", std::nullopt},
    });
    check_scalar_table<std::string>({
        {"\"a\"", Json("a")},
        {"\"\"", Json("")},
        {"5", std::nullopt},
        {"null", std::nullopt},
    });
    // Null becomes the empty optional; any other value follows the rules of the inner type, so 7.0
    // passes as 7 and "7" does not.
    check_scalar_table<std::optional<int>>({
        {"null", Json(nullptr)},
        {"7.0", Json(7)},
        {"\"7\"", std::nullopt},
    });
    // A Json field takes the value unchanged, null included, which is why a member that must be an
    // object needs a stricter converter.
    check_scalar_table<Json>({
        {"null", Json(nullptr)},
        {"{\"a\": [1, 2.5]}", Json::parse("{\"a\": [1, 2.5]}")},
    });
}

TEST(JsonConvert, ListElementErrorsNameTheirPosition) {
    EXPECT_EQ(convert<std::vector<int>>(Json::parse("[1, 2.0]"), "r.l"), (std::vector<int>{1, 2}));
    // Positions count from 0, so the second element is reported as [1], appended to the path the
    // caller gave.
    EXPECT_EQ(type_error_of([] { (void)convert<std::vector<int>>(Json::parse("[1, \"x\"]"), "r.l"); }),
              "r.l[1]: expected an integer, got a string");
    EXPECT_EQ(type_error_of([] { (void)convert<std::vector<int>>(Json::parse("{}"), "r.l"); }),
              "r.l: expected a list, got an object");
}

TEST(JsonConvert, ConvertedValueComparesWithRawJsonByValue) {
    // What a device refresh needs: a recorded 50.0 equals a received 50, but not "50" or true.
    EXPECT_EQ(Converter<double>::to_json(50.0), Json(50));
    EXPECT_NE(Converter<double>::to_json(50.0), Json("50"));
    EXPECT_NE(Converter<bool>::to_json(true), Json(1));
}

namespace {

struct Inner {
    std::string id;
    bool on = false;
    static const Schema<Inner> &schema() {
        // Built at the first call and shared from then on, so reading many items does not rebuild
        // the member list.
        static const auto s =
            Schema<Inner>("Inner").field("id", &Inner::id, Presence::required).field("on", &Inner::on);
        return s;
    }
    static Inner from_json(const Json &j) { return schema().build(j); }
};

struct Base {
    std::string stateTypeId;
};

// The defaults differ from the types' empty values, so that a kept default can be told from a
// cleared member: an absent name stays "n", while a null one becomes none.
struct Sample : Base {
    int count = 5;
    std::optional<std::string> name = "n";
    double level = 1.5;
    std::vector<Inner> items;
    Json dict = Json::object();
};

// The order of these calls is the order in which members are written, printed and named. An
// inherited member is declared through its base's member pointer. ObjectValue narrows dict to
// objects, where a plain Json field would also accept a list. Each call makes a schema of its own
// with the given options.
Schema<Sample> sample_schema(SchemaOptions options) {
    return std::move(Schema<Sample>("Sample", std::move(options))
                         .field("stateTypeId", &Base::stateTypeId, Presence::required)
                         .field("count", &Sample::count)
                         .field("name", &Sample::name)
                         .field("level", &Sample::level)
                         .field("items", &Sample::items)
                         .field_as<ObjectValue>("dict", &Sample::dict));
}

} // namespace

TEST(JsonConvertSchema, ReadsDeclaredMembersAndKeepsDefaultsForAbsentOnes) {
    auto schema = sample_schema({});
    // The input mixes the cases: level comes as an integer and before the required member, count
    // and dict are absent, name is null, and the nested item leaves out its own optional member.
    Sample s = schema.build(Json::parse(R"({"level": 3, "stateTypeId": "t", "items": [{"id": "a"}], "name": null})"));
    EXPECT_EQ(s.stateTypeId, "t");
    EXPECT_EQ(s.count, 5);
    EXPECT_EQ(s.name, std::nullopt);
    EXPECT_DOUBLE_EQ(s.level, 3.0);
    ASSERT_EQ(s.items.size(), 1u);
    EXPECT_EQ(s.items[0].id, "a");
    EXPECT_FALSE(s.items[0].on);
    // Written back in declaration order, whatever the input order was.
    EXPECT_EQ(schema.to_json(s).dump(),
              R"({"stateTypeId":"t","count":5,"name":null,"level":3.0,"items":[{"id":"a","on":false}],"dict":{}})");
    EXPECT_EQ(schema.repr(s),
              "Sample(stateTypeId='t', count=5, name=None, level=3.0, items=[Inner(id='a', on=False)], dict={})");
}

TEST(JsonConvertSchema, ErrorsNameTheRecordAndMember) {
    auto schema = sample_schema({});
    struct Case {
        const char *json;
        const char *error;
    };
    const Case cases[] = {
        {R"({})", "Sample: missing required member \"stateTypeId\""},
        {R"({"stateTypeId": "t", "count": "5"})", "Sample.count: expected an integer, got a string"},
        {R"({"stateTypeId": "t", "count": null})", "Sample.count: expected a value, got null"},
        {R"({"stateTypeId": "t", "dict": [1]})", "Sample.dict: expected an object, got a list"},
        {R"({"stateTypeId": "t", "items": [{"on": true}]})", "Sample.items[0]: Inner: missing required member \"id\""},
        {R"({"stateTypeId": "t", "items": [3]})", "Sample.items[0]: expected an object, got an integer"},
        {R"([1])", "Sample: expected an object, got a list"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(type_error_of([&] { (void)schema.build(Json::parse(c.json)); }), c.error);
        // The same among many members the record does not declare (members matched in one pass).
        Json many = Json::parse(c.json);
        // The list case has no members to pad, so it is checked only once.
        if (!many.is_object())
            continue;
        // Twelve extra members outnumber the six declared ones; the error must stay the same and
        // must not name a pad, since unknown members are ignored here.
        for (int i = 0; i < 12; ++i)
            many[std::string("pad") + std::to_string(i)] = i;
        EXPECT_EQ(type_error_of([&] { (void)schema.build(many); }), c.error);
    }
    Json many = Json::parse(R"({"level": 3, "stateTypeId": "t", "count": 7})");
    for (int i = 0; i < 12; ++i)
        many[std::string("pad") + std::to_string(i)] = i;
    Sample s = schema.build(many);
    EXPECT_EQ(s.count, 7);
    EXPECT_DOUBLE_EQ(s.level, 3.0);
    // The values are fine, so only the policy refuses them, and the error names the first unknown
    // member rather than all twelve.
    EXPECT_EQ(type_error_of([&] { (void)sample_schema({UnknownMembers::reject}).build(many); }),
              "Sample: unexpected member \"pad0\"");
}

TEST(JsonConvertSchema, UnknownMemberPolicies) {
    const Json in = Json::parse(R"({"stateTypeId": "t", "extraUnknownA": 1})");
    {
        LogCapture logs;
        EXPECT_EQ(sample_schema({}).build(in).stateTypeId, "t");
        EXPECT_TRUE(logs.records.empty());
    }
    EXPECT_EQ(type_error_of([&] { (void)sample_schema({UnknownMembers::reject}).build(in); }),
              "Sample: unexpected member \"extraUnknownA\"");
    {
        LogCapture logs;
        // Both builds use this one schema, and the second must stay silent.
        auto schema = sample_schema({UnknownMembers::warn_once, NullValues::reject, "quellis.test_convert"});
        schema.build(in);
        schema.build(in);
        // Stops the test on a wrong count, because the lines below read the first record.
        ASSERT_EQ(logs.records.size(), 1u);
        EXPECT_EQ(logs.records[0].level, Level::WARNING);
        EXPECT_EQ(logs.records[0].name, "quellis.test_convert");
        EXPECT_NE(logs.records[0].message.find("Sample"), std::string::npos);
        EXPECT_NE(logs.records[0].message.find("extraUnknownA"), std::string::npos);
    }
}

TEST(JsonConvertSchema, NullForPlainFieldCanKeepTheDefaultWithOneWarning) {
    LogCapture logs;
    auto schema = sample_schema({UnknownMembers::ignore, NullValues::warn_once, "quellis.test_convert"});
    const Json in = Json::parse(R"({"stateTypeId": "t", "level": null, "name": null})");
    Sample s = schema.build(in);
    EXPECT_DOUBLE_EQ(s.level, 1.5);  // plain field: default kept
    EXPECT_EQ(s.name, std::nullopt); // optional field: none
    schema.build(in);
    ASSERT_EQ(logs.records.size(), 1u); // once per process, for the plain field only
    EXPECT_NE(logs.records[0].message.find("\"level\" is null; using the default 1.5"), std::string::npos);
    // A required member given as null is still an error.
    EXPECT_EQ(type_error_of([&] { (void)schema.build(Json::parse(R"({"stateTypeId": null})")); }),
              "Sample.stateTypeId: expected a value, got null");
}

TEST(JsonConvertSchema, DeclaresAndNames) {
    auto schema = sample_schema({});
    EXPECT_TRUE(schema.declares("stateTypeId"));
    EXPECT_TRUE(schema.declares("dict"));
    // Member names are matched with their case.
    EXPECT_FALSE(schema.declares("Dict"));
    EXPECT_EQ(schema.names(), (std::vector<std::string>{"stateTypeId", "count", "name", "level", "items", "dict"}));
}

TEST(JsonConvert, ReprWritesTheTextFormsOfRecordsAndLogs) {
    struct Case {
        Json value;
        const char *text;
    };
    // Text is put in single quotes unless it holds a single quote and no double one, as in it's.
    // With both kinds present the single quotes stay outside and the inner one is escaped. A whole
    // real keeps its .0, so it cannot be taken for an integer.
    const Case cases[] = {
        {Json(nullptr), "None"},
        {Json(true), "True"},
        {Json(2.0), "2.0"},
        {Json(0.1), "0.1"},
        {Json(1e22), "1e+22"},
        {Json("it's"), "\"it's\""},
        {Json("a'b\"c"), "'a\\'b\"c'"},
        {Json::parse(R"({"a": [1, null]})"), "{'a': [1, None]}"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(repr(c.value), c.text) << c.value.dump();
}

} // namespace json_convert_test
} // namespace
