// Reading the hub's JSON text: the linear reader against the JSON library's own, exact sameness of values, the
// answer frames of JSON-RPC and the reader that hands out an unchanged answer without parsing it again.
#include "hubkit/hub_client.hpp"
#include "hubkit/json_rpc.hpp"
#include "hubkit/json_text.hpp"
#include "quellis/platform/json.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace json_rpc_test {

using hubkit::AnswerReader;
using hubkit::FrameOutcome;
using hubkit::identical;
using hubkit::Json;
using hubkit::parse_json;
using hubkit::top_level_member;

namespace {

// An object of `n` members "k0", "k1", ... in that order, with the values `first` + i.
std::string object_text(int n, int first = 0) {
    // Joins the members by hand, so that their order is under the caller's control. object_text(2,
    // 5) gives {"k0": 5, "k1": 6}, and with n at 0 the loop adds nothing and the result is {}.
    std::string text = "{";
    // The comma goes before each member but the first, where i is 0, so no trailing comma is left
    // that a strict reader would refuse.
    for (int i = 0; i < n; ++i)
        text += fmt::format("{}\"k{}\": {}", i ? ", " : "", i, first + i);
    return text + "}";
}

// Objects nested `depth` deep, each with members before and after its inner object (more than fit the first
// allocation, so an outer object's members move while inner ones are read), a repeated key and a list of objects.
std::string nested_text(int depth) {
    // Ends the recursion with a flat object of twelve members. nested_text(40) therefore holds 41
    // objects inside one another along "inner".
    if (depth == 0)
        return object_text(12);
    // The twenty members that follow the inner object. Each brings its own leading comma, so the
    // whole string can be appended directly behind "again" below.
    std::string after;
    for (int i = 0; i < 20; ++i)
        after += fmt::format(", \"m{}\": [{}, {{\"d\": {}}}]", i, i, depth);
    // Doubled braces are how fmt writes a literal brace, and a single pair is a placeholder. At
    // each level "a" is first the depth and later the text "again", so a reader has to go back and
    // replace a value after a whole inner object has been read.
    return fmt::format(R"({{"a": {}, "inner": {}, "list": [{}, {{"x": {}}}], "a": "again"{}}})", depth,
                       nested_text(depth - 1), object_text(3), object_text(10, depth), after);
}

// The result is pasted in as raw text and not checked. Tests rely on this to build broken or very
// deep frames as well as good ones. There is a blank after each colon and comma, so cases that
// need another spelling of the envelope write their own frame.
std::string frame(long long id, const std::string &result) {
    return fmt::format(R"({{"jsonrpc": "2.0", "id": {}, "result": {}}})", id, result);
}

} // namespace

TEST(ParseJson, ReadsWhatTheLibraryReadsMemberOrderAndRepeatedKeysIncluded) {
    const std::vector<std::string> texts = {
        R"({"zeta": 16, "alpha": 16.0, "mid": [1, -2, 3.5e3, "x", null, true, {"n": {}}]})",
        R"({"a": 1, "b": 2, "a": 3})", // a repeated key: the last value, at the first place
        R"([{"k": 1, "k": {"k": 2, "k": [3]}}, [], {}])",
        object_text(40),
        // A large object with repeated keys, spread out.
        R"({"k0": 0, "k1": 1, "k2": 2, "k3": 3, "k4": 4, "k5": 5, "k6": 6, "k7": 7, "k8": 8, "k1": "again",)"
        R"( "k9": 9, "k0": "last"})",
        nested_text(40),
        R"("text with \"escapes\" \u00e4 \ud83d\ude00")",
        "  18446744073709551615 ",
        "-9223372036854775808",
        "0.1",
    };
    // Each text must be valid JSON, because the library's parse, as called here, throws on bad
    // input and would end the test.
    for (const auto &text : texts) {
        SCOPED_TRACE(text);
        std::optional<Json> ours = parse_json(text);
        // Stops the test here when nothing was read, since the optional is dereferenced below.
        ASSERT_TRUE(ours);
        Json library = Json::parse(text);
        EXPECT_TRUE(identical(*ours, library));
        // The written form is compared too, so the check does not rest on identical() alone: a 16
        // read in place of 16.0, or members in another order, would show in the text.
        EXPECT_EQ(ours->dump(), library.dump());
    }
}

TEST(ParseJson, RefusesWhatIsNotExactlyOneValue) {
    // In turn: no value at all, an object never closed, a trailing comma, a comma left out, two
    // values, a cut-off literal, a colon left out, a number beyond the range of a double, and
    // single quotes. Each must give an empty optional and not a partly read value.
    for (const char *text : {"", "{", R"({"a": 1,})", "[1 2]", "{} {}", "nul", R"({"a" 1})", "1e999", "'x'"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_json(text));
    }
}

TEST(Identical, KindsOrderAndSignCountEqualValuesDoNot) {
    struct Case {
        Json a, b;
        bool identical;
    };
    // The pairs that must differ are ones a looser comparison would accept: 0.0 == -0.0 holds for
    // doubles, and 16 equals 16.0 as a number. Here the kind of number, its sign and the order of
    // members each make a difference.
    const std::vector<Case> cases = {
        {Json::parse(object_text(20)), Json::parse(object_text(20)), true},
        {Json{{"a", 1}, {"b", 2}}, Json{{"b", 2}, {"a", 1}}, false}, // member order
        {Json(16), Json(16.0), false},                               // an integer is not a real
        {Json(0.0), Json(-0.0), false},
        {Json::parse("5"), Json::parse("5"), true},
        {Json::array({1, "x", nullptr}), Json::array({1, "x", nullptr}), true},
        {Json::array({1, "x"}), Json::array({1, "y"}), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.a.dump() + " vs " + c.b.dump());
        EXPECT_EQ(identical(c.a, c.b), c.identical);
    }
}

TEST(Answer, TwoRecognisedAnswersAreTheSameOnlyAsOneValue) {
    // Each call parses anew and returns its own shared value, so two calls with the same text give
    // equal contents at different addresses. The cases below depend on that difference.
    auto value = [](const char *text) { return std::make_shared<const Json>(Json::parse(text)); };
    // This one pointer is used in several cases. Where both answers are built from it, they share
    // one value and do not merely hold equal ones.
    const auto price = value(R"({"p": [16, 16.5]})");
    struct Case {
        const char *what;
        hubkit::Answer a, b;
        bool same;
    };
    // The second constructor argument marks an answer as recognised. When both sides carry it, the
    // address alone decides, so equal contents in two places count as different. When at least one
    // side lacks it, the contents are compared, and there 16 against 16.0 is a difference.
    const std::vector<Case> cases = {
        {"one value", hubkit::Answer(price, true), hubkit::Answer(price, true), true},
        {"recognised twice, equal values", hubkit::Answer(price, true),
         hubkit::Answer(value(R"({"p": [16, 16.5]})"), true), false},
        {"one of them not recognised", hubkit::Answer(price, true), hubkit::Answer(value(R"({"p": [16, 16.5]})")),
         true},
        {"neither recognised", hubkit::Answer(value(R"({"p": [16, 16.5]})")), hubkit::Answer(price), true},
        {"a changed value", hubkit::Answer(price), hubkit::Answer(value(R"({"p": [16, 17.5]})")), false},
        {"an integer for a real", hubkit::Answer(price), hubkit::Answer(value(R"({"p": [16.0, 16.5]})")), false},
        {"changed, recognised", hubkit::Answer(price, true), hubkit::Answer(value(R"({"p": [16]})"), true), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.a.same_as(c.b), c.same);
        // Asked the other way round as well, because the outcome must not depend on which side
        // holds the recognised answer.
        EXPECT_EQ(c.b.same_as(c.a), c.same);
    }
}

TEST(JsonValuesEqual, LargeObjectsCompareAsMapsInAnyOrder) {
    // Members k0 to k199 with the values 0 to 199, the base that the other objects vary in one
    // respect each.
    Json in_order = Json::parse(object_text(200));
    Json reversed = Json::object();
    // Inserts from k199 down to k0, so the contents match in_order while each member stands at the
    // mirrored place.
    for (int i = 199; i >= 0; --i)
        reversed[fmt::format("k{}", i)] = i;
    // Differs from in_order in the last member alone, 200 in place of 199, so a comparison that
    // stops early would miss it.
    Json tail_changed = in_order;
    tail_changed["k199"] = 200;
    Json as_reals = Json::object();
    for (int i = 0; i < 200; ++i)
        as_reals[fmt::format("k{}", i)] = static_cast<double>(i);
    // One key is exchanged while the count stays at 200 and the value stays 150. Neither the
    // number of members nor the set of values gives the difference away; the keys have to be
    // looked up.
    Json renamed = in_order;
    renamed.erase("k150");
    renamed["other"] = 150;
    EXPECT_TRUE(quellis::json_values_equal(in_order, reversed));
    // Order and number kind differ at once here, and the two still count as equal. This is looser
    // than identical(), which tells 16 from 16.0 and minds the order.
    EXPECT_TRUE(quellis::json_values_equal(reversed, as_reals));
    EXPECT_FALSE(quellis::json_values_equal(in_order, tail_changed));
    EXPECT_FALSE(quellis::json_values_equal(reversed, tail_changed));
    EXPECT_FALSE(quellis::json_values_equal(in_order, renamed));
}

TEST(TopLevelMember, FindsThePlainlyWrittenMemberOnly) {
    struct Case {
        std::string text;
        std::optional<std::string> value; // the text of the member "result"
    };
    // A brace or an escaped quote inside a string must not end the value, and a "result" inside
    // another member does not count. When the text is not one well-formed object, or the key could
    // be meant twice, there is no span at all, and the caller has to read the frame in full.
    const std::vector<Case> cases = {
        {R"({"id": 1, "result": {"a": [1, "}"]}})", R"({"a": [1, "}"]})"},
        {R"( { "result" : "x\"}" , "id" : 2 } )", R"("x\"}")"},
        {R"({"result": -12.5e3})", "-12.5e3"},
        {R"({"result": null, "id": {"result": 1}})", "null"},
        {R"({"id": 1})", std::nullopt},
        {R"({"result": 1, "result": 2})", std::nullopt},      // twice
        {R"({"r\u0065sult": 1, "result": 2})", std::nullopt}, // a key with an escape may read as "result"
        {R"({"result": [1, 2})", std::nullopt},
        {R"({"result": 1} x)", std::nullopt},
        {R"([{"result": 1}])", std::nullopt},
        {R"({"result": 1 2})", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto span = top_level_member(c.text, "result");
        // Both must hold something or neither, so the expected text can be dereferenced whenever a
        // span was found.
        ASSERT_EQ(span.has_value(), c.value.has_value());
        if (span) {
            // The span is a pair of offsets with the end exclusive. For {"result": -12.5e3} it is
            // 11 and 18, and substr(11, 7) gives -12.5e3.
            EXPECT_EQ(c.text.substr(span->first, span->second - span->first), *c.value);
        }
    }
}

TEST(AnswerReader, AnUnchangedAnswerIsHandedOutAgainAndAChangedOneIsRead) {
    AnswerReader reader;
    const std::string vals = R"([{"stateTypeId": "p", "value": 50.0}, {"stateTypeId": "s", "value": true}])";
    // The last argument names the request, here its method followed by its parameters. The reader
    // keeps the last answer under this text, while the id only ties the frame to this one call.
    FrameOutcome first = reader.read_shared(frame(1, vals), 1, "get_state_vals{\"thingId\":\"a\"}");
    ASSERT_EQ(first.kind, FrameOutcome::Kind::Answer);
    EXPECT_EQ(first.shared->dump(), Json::parse(vals).dump());

    // The same text in a new frame, written differently around it: the value read before.
    FrameOutcome again = reader.read_shared(fmt::format(R"({{"result":{},"jsonrpc":"2.0","id":2}})", vals), 2,
                                            "get_state_vals{\"thingId\":\"a\"}");
    ASSERT_EQ(again.kind, FrameOutcome::Kind::Answer);
    // Compares addresses, not contents: an equal value that had been parsed a second time would
    // fail here.
    EXPECT_EQ(again.shared.shared(), first.shared.shared());

    // Another request with the same answer text has its own value; a changed answer is read anew.
    FrameOutcome other = reader.read_shared(frame(3, vals), 3, "get_state_vals{\"thingId\":\"b\"}");
    EXPECT_NE(other.shared.shared(), first.shared.shared());
    // 50 in place of 50.0 is the smallest change of interest: the numbers are equal but the text
    // and the kind are not. The identical() check below would fail if the old real were handed
    // out.
    const std::string changed = R"([{"stateTypeId": "p", "value": 50}, {"stateTypeId": "s", "value": true}])";
    FrameOutcome fresh = reader.read_shared(frame(4, changed), 4, "get_state_vals{\"thingId\":\"a\"}");
    ASSERT_EQ(fresh.kind, FrameOutcome::Kind::Answer);
    EXPECT_NE(fresh.shared.shared(), first.shared.shared());
    EXPECT_TRUE(identical(*fresh.shared, Json::parse(changed)));
    // Four reads leave two entries, one for thing "a" and one for thing "b". The changed answer
    // took the place of the earlier one for "a" and did not add a third.
    EXPECT_EQ(reader.remembered(), 2u);
}

TEST(AnswerReader, TheRestOfAFrameWithAnUnchangedAnswerIsStillRead) {
    const std::string request = "get_things{}";
    const std::string things = R"({"params": {"things": []}})";
    struct Case {
        std::string frame;
        FrameOutcome::Kind kind;
    };
    // The text of the result is the same in all of these frames, so only what stands around it can
    // decide the outcome. An "error" beside the result wins over it, and the 300 open brackets are
    // reported as too deep although they are never closed.
    const std::vector<Case> cases = {
        {frame(7, things), FrameOutcome::Kind::Answer},
        {frame(8, things), FrameOutcome::Kind::Skip}, // another request's answer
        {fmt::format(R"({{"jsonrpc":"2.0","id":7,"result":{}}})", things), FrameOutcome::Kind::Answer},
        {fmt::format(R"({{"jsonrpc":"2.0","id":8,"result":{}}})", things), FrameOutcome::Kind::Skip},
        {fmt::format(R"({{"jsonrpc": "2.0", "result": {}}})", things), FrameOutcome::Kind::NoMatchingId},
        {fmt::format(R"({{"id": 7, "result": {}, "error": {{"code": -32000}}}})", things), FrameOutcome::Kind::Error},
        {fmt::format(R"({{"id": 7, "result": {}, }})", things), FrameOutcome::Kind::NotJsonRpc},
        {fmt::format(R"({{"id": 7, "result": {}, "x": {}}})", things, std::string(300, '[')),
         FrameOutcome::Kind::TooDeep},
    };
    for (const auto &c : cases) {
        // Cut to 120 characters because one of the frames carries 300 brackets.
        SCOPED_TRACE(c.frame.substr(0, 120));
        AnswerReader reader;
        // Gives a fresh reader the answer first, so the frame under test meets a result that is
        // already remembered. Without this step the shortcut for unchanged answers would not be in
        // play.
        ASSERT_EQ(reader.read_shared(frame(7, things), 7, request).kind, FrameOutcome::Kind::Answer);
        FrameOutcome out = reader.read_shared(c.frame, 7, request);
        EXPECT_EQ(out.kind, c.kind);
        if (c.kind == FrameOutcome::Kind::Answer) {
            EXPECT_EQ(out.shared->dump(), Json::parse(things).dump());
        }
    }
}

TEST(AnswerReader, AnAnswerWhoseTextCannotBeFoundPlainlyIsReadEachTime) {
    AnswerReader reader;
    // In the raw string the escape stays as six characters, which JSON reads as the letter e. The
    // key thus means "result" to a full parse, while top_level_member() declines to point at it.
    const std::string text = R"({"jsonrpc": "2.0", "id": 1, "r\u0065sult": [1]})";
    FrameOutcome first = reader.read_shared(text, 1, "get_things{}");
    FrameOutcome second = reader.read_shared(text, 1, "get_things{}");
    ASSERT_EQ(first.kind, FrameOutcome::Kind::Answer);
    ASSERT_EQ(second.kind, FrameOutcome::Kind::Answer);
    // Both outcomes are still held, so two separate parses must show two addresses.
    EXPECT_NE(first.shared.shared(), second.shared.shared());
    EXPECT_EQ(second.shared->dump(), "[1]");
    // With no plain text to compare against next time, nothing is kept for the request.
    EXPECT_EQ(reader.remembered(), 0u);
}

TEST(AnswerReader, NestingIsCountedOverTheWholeFrameWhateverItsShape) {
    // The envelope is one level; 255 lists inside it reach the limit, one more passes it.
    auto lists = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    struct Case {
        std::string frame;
        bool too_deep;
    };
    // The limit works out at 256 levels: 1 + 255 passes and 1 + 256 does not. Wrapping the first
    // frame in a list makes 1 + 1 + 255 = 257, which is too deep again. Depth in the member "x"
    // counts as much as depth in the result, while brackets inside a string count for nothing.
    const std::vector<Case> cases = {
        {frame(1, lists(255)), false},
        {frame(1, lists(256)), true},
        {frame(1, "\"" + std::string(300, '[') + "\""), false}, // inside a string
        {fmt::format(R"({{"id": 1, "x": {}, "result": 1}})", lists(256)), true},
        {"[" + frame(1, lists(255)) + "]", true}, // not an envelope: judged all the same
        {fmt::format(R"({{"id": 1, "result": {} )", std::string(300, '{')), true}, // never closed
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frame.substr(0, 40));
        AnswerReader reader;
        // The plain check and both ways of reading have to agree. For the frames that are not too
        // deep, only that one outcome is ruled out here.
        EXPECT_EQ(hubkit::nested_too_deeply(c.frame), c.too_deep);
        EXPECT_EQ(reader.read(c.frame, 1).kind == FrameOutcome::Kind::TooDeep, c.too_deep);
        EXPECT_EQ(reader.read_shared(c.frame, 1, "m").kind == FrameOutcome::Kind::TooDeep, c.too_deep);
    }
}

TEST(RequestFrame, WritesWhatTheJsonLibraryWrites) {
    // The last name holds quotes and a line break, so the method has to be escaped like any other
    // JSON string.
    for (const char *method : {"get_state_vals", "sim.fault", "odd \"name\"\n"}) {
        SCOPED_TRACE(method);
        const Json params = Json{{"thingId", "a\\b"}, {"n", 1.5}};
        // The members are added in the order in which they must appear, since the comparison below
        // is between whole texts.
        Json expected = Json::object();
        expected["jsonrpc"] = "2.0";
        expected["id"] = 42;
        expected["method"] = method;
        expected["params"] = params;
        // The parameters go in as text that is already JSON, so they must be inserted as they are
        // and not quoted or escaped again.
        EXPECT_EQ(hubkit::request_frame(42, method, params.dump()), expected.dump());
    }
    // The quote and the tab need escapes in JSON. The last id is a single character of two UTF-8
    // bytes. The direct writer has to match the library's output for all of them.
    for (const char *id : {"3f2a-77", "{3f2a}", "with \"quote\"", "tab\t", "\xc3\xa4"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(hubkit::read_params_text(hubkit::Read::state_vals, id),
                  hubkit::read_params(hubkit::Read::state_vals, id).dump());
        EXPECT_EQ(hubkit::read_params_text(hubkit::Read::state_types, id),
                  hubkit::read_params(hubkit::Read::state_types, id).dump());
    }
    // This kind of read carries no id: the "x" passed in leaves no trace in the parameters.
    EXPECT_EQ(hubkit::read_params_text(hubkit::Read::pv_configs, "x"), "{}");
}

// The forms that write into a kept text replace what it held, whatever that was.
TEST(RequestFrame, AKeptTextIsWrittenAnew) {
    // Starts longer than the frames written below, so a tail left standing would show at once.
    std::string kept = std::string(300, 'x');
    // The ids go from one digit to twelve and back to one, so a frame is also written over a
    // longer one.
    for (long long id : {7LL, 123456789012LL, 3LL}) {
        SCOPED_TRACE(id);
        hubkit::write_request_frame(kept, id, "get_state_vals", R"({"thingId":"t-1"})");
        EXPECT_EQ(kept, hubkit::request_frame(id, "get_state_vals", R"({"thingId":"t-1"})"));
        // Parsing the text checks the frame on its own terms, not just that the two writers agree.
        EXPECT_EQ(Json::parse(kept)["id"], id);
    }
    // Carried through the loop without being cleared: each round writes over the text of the round
    // before, and the last one must shrink it to {}.
    std::string params = "left over from before";
    for (const auto what : {hubkit::Read::state_vals, hubkit::Read::state_types, hubkit::Read::pv_configs}) {
        hubkit::write_read_params_text(params, what, "with \"quote\"");
        EXPECT_EQ(params, hubkit::read_params(what, "with \"quote\"").dump());
    }
}

TEST(AnswerReader, AnAnswerThatOnlyBeginsLikeTheOneBeforeIsReadAnew) {
    struct Case {
        std::string before, now; // the result's texts
        std::string frame_now;   // empty: frame(2, now)
        std::string expected;    // the answer handed out now
    };
    // The remembered text "12" is a prefix of both "123" and "12.5", so a match counts only if the
    // value ends there too. In the third and fourth cases the known text does appear in full, but
    // a later "result" overrides it, as the last of repeated keys does in a full parse. The last
    // case changes only the envelope and must be recognised.
    const std::vector<Case> cases = {
        {"12", "123", "", "123"},
        {"12", "12.5", "", "12.5"},
        {"12", "12", R"({"id": 2, "result": 12, "r\u0065sult": 13})", "13"}, // a second result, written otherwise
        {"[1]", "[1]", R"({"id": 2, "result": [1], "result": [2]})", "[2]"},
        {R"("a")", R"("a")", R"({"result" : "a" ,"id":2})", R"("a")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frame_now.empty() ? c.now : c.frame_now);
        AnswerReader reader;
        FrameOutcome first = reader.read_shared(frame(1, c.before), 1, "m");
        ASSERT_EQ(first.kind, FrameOutcome::Kind::Answer);
        FrameOutcome now = reader.read_shared(c.frame_now.empty() ? frame(2, c.now) : c.frame_now, 2, "m");
        ASSERT_EQ(now.kind, FrameOutcome::Kind::Answer);
        EXPECT_EQ(now.shared->dump(), c.expected);
        // Ties sharing to the contents in both directions: the earlier value must be handed out
        // when the answer is unchanged, and must not be when it changed. "a" written in another
        // envelope is the one case here that shares.
        EXPECT_EQ(now.shared.shared() == first.shared.shared(), c.expected == first.shared->dump());
    }
}

// A list whose text changed is read element by element: what is written as before is taken from the last answer, and
// of an element that differs only in one member's value only that value is read. The answer is always the one the
// whole text reads as.
TEST(AnswerReader, AChangedListReadsAsTheWholeTextWhateverChanged) {
    // Writes one list entry. Whatever is passed as `more` follows the value directly, so it has to
    // begin with its own comma.
    auto val = [](const std::string &id, const std::string &value, const std::string &more = "") {
        return fmt::format(R"({{"filter": "StateValueFilterNone", "stateTypeId": "{}", "value": {}{}}})", id, value,
                           more);
    };
    // The seven values cover a real, a boolean, an integer with a further member behind it, an
    // object, a string, a number with an exponent and null, so entries of each kind are carried
    // over while a neighbour changes.
    std::vector<std::string> entries = {
        val("a", "50.0"),          val("b", "true"),   val("c", "7", R"(, "minValue": 0)"),
        val("d", R"({"x": [1]})"), val("e", "\"on\""), val("f", "-1e3"),
        val("g", "null")};
    auto list = [](const std::vector<std::string> &items, const char *sep = ", ") {
        std::string out = "[";
        for (std::size_t i = 0; i < items.size(); ++i)
            out += (i ? sep : "") + items[i];
        return out + "]";
    };
    // Works on a copy, so `entries` stays the common starting point and each case differs from
    // `before` in just the one place.
    auto with = [&](std::size_t i, const std::string &entry) {
        auto out = entries;
        out[i] = entry;
        return list(out);
    };
    auto without = [&](std::size_t i) {
        auto out = entries;
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
        return list(out);
    };
    const std::string before = list(entries);
    struct Case {
        const char *what;
        std::string after;                 // the result's text
        std::string frame;                 // empty: the usual envelope around `after`
        std::optional<std::size_t> parsed; // elements read, where the case pins it
    };
    std::vector<std::string> all;
    // Drops the closing brace and puts a further member in its place, so all seven entries change
    // and none can be taken over.
    for (const auto &e : entries)
        all.push_back(e.substr(0, e.size() - 1) + R"(, "n": 1})");
    // The counts follow from the entries' own text. Other blanks between the entries leave each of
    // them as it was, so 0 are read; blanks inside an entry change its text, so 1 is. Where the
    // list shrinks or stops being one, the count is left open and only the resulting value is
    // checked.
    const std::vector<Case> cases = {
        {"one value changed", with(0, val("a", "50.5")), "", 1},
        {"a real became an equal integer", with(0, val("a", "50")), "", 1},
        {"a value of another kind", with(1, val("b", R"({"b": [true]})")), "", 1},
        {"a member added to an entry", with(2, val("c", "7", R"(, "minValue": 0, "maxValue": 9)")), "", 1},
        {"the state type changed", with(4, val("h", "\"on\"")), "", 1},
        {"a key repeated in an entry", with(0, R"({"stateTypeId": "a", "value": 1, "value": 2})"), "", 1},
        {"a key written with an escape", with(0, R"({"stateTypeId": "a", "v\u0061lue": 51.0})"), "", 1},
        {"blanks inside an entry", with(0, R"({"filter":"StateValueFilterNone","stateTypeId":"a","value":50.0 })"), "",
         1},
        {"every entry changed", list(all), "", entries.size()},
        {"an entry added", list([&] {
             auto out = entries;
             out.push_back(val("z", "1"));
             return out;
         }()),
         "", 1},
        {"an entry removed", without(0), "", std::nullopt},
        {"an entry that is no object", with(3, "7"), "", 1},
        {"other blanks between the entries", list(entries, " ,\n "), "", 0},
        {"another envelope", with(0, val("a", "50.5")),
         fmt::format(R"({{"id": 2, "result": {}, "jsonrpc": "2.0"}})", with(0, val("a", "50.5"))), 1},
        {"no longer a list", R"({"a": 1})", "", std::nullopt},
        {"an empty list", "[]", "", std::nullopt},
    };
    const std::string request = "get_state_vals{\"thingId\":\"a\"}";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        AnswerReader reader;
        FrameOutcome first = reader.read_shared(frame(1, before), 1, request);
        ASSERT_EQ(first.kind, FrameOutcome::Kind::Answer);
        FrameOutcome now = reader.read_shared(c.frame.empty() ? frame(2, c.after) : c.frame, 2, request);
        ASSERT_EQ(now.kind, FrameOutcome::Kind::Answer);
        // The library's reading of the whole new text is the measure, however much of the answer
        // was put together from the one before.
        EXPECT_TRUE(identical(*now.shared, Json::parse(c.after))) << now.shared->dump();
        if (c.parsed) {
            EXPECT_EQ(reader.elements_parsed(), *c.parsed);
            // What was not read must have been taken over: 7 - 1 = 6 for one changed value, 8 - 1
            // = 7 when an entry is added, and 7 - 0 = 7 when only the blanks between them differ.
            EXPECT_EQ(reader.elements_taken(), Json::parse(c.after).size() - *c.parsed);
        }
        // And the answer after it is read from this one.
        FrameOutcome back = reader.read_shared(frame(3, before), 3, request);
        ASSERT_EQ(back.kind, FrameOutcome::Kind::Answer);
        // Goes back to the first text, so a wrong value kept from the second read would surface
        // here.
        EXPECT_TRUE(identical(*back.shared, Json::parse(before)));
    }
    // Text that is not JSON, wherever it is, makes the frame unreadable as before, and the next one is read whole.
    for (const std::string &bad : {with(0, val("a", "50.5.5")), with(1, R"({"b": tru})"), list(entries, ",,"),
                                   with(0, R"({"a": 1)"), with(6, val("g", "\"open"))}) {
        // The faults are a number with two points, a cut-off literal, a doubled comma, an object
        // left open and a string left open. The entries around them are unchanged, and taking
        // those over must not hide the fault.
        SCOPED_TRACE(bad);
        AnswerReader reader;
        ASSERT_EQ(reader.read_shared(frame(1, before), 1, request).kind, FrameOutcome::Kind::Answer);
        EXPECT_EQ(reader.read_shared(frame(2, bad), 2, request).kind, FrameOutcome::Kind::NotJsonRpc);
        FrameOutcome next = reader.read_shared(frame(3, with(0, val("a", "1"))), 3, request);
        ASSERT_EQ(next.kind, FrameOutcome::Kind::Answer);
        // The failed frame must leave nothing behind: the entry reads as the integer 1, and the
        // other six as they were in the good list.
        EXPECT_TRUE(identical(*next.shared, Json::parse(with(0, val("a", "1")))));
    }
}

TEST(AnswerReader, AChangedListInAnotherRequestsAnswerOrAnErrorIsNotTaken) {
    const std::string request = "get_state_vals{\"thingId\":\"a\"}";
    const std::string before = R"([{"stateTypeId": "a", "value": 1}, {"stateTypeId": "b", "value": 2}])";
    // One value goes from 1 to 3, so reading entry by entry would be possible if the envelope
    // allowed it.
    const std::string after = R"([{"stateTypeId": "a", "value": 3}, {"stateTypeId": "b", "value": 2}])";
    struct Case {
        std::string frame;
        FrameOutcome::Kind kind;
    };
    // The first frame has an id nobody asked for, and the others an error member, a trailing comma
    // and too many brackets. A result that can be read must not turn any of them into an answer.
    const std::vector<Case> cases = {
        {frame(9, after), FrameOutcome::Kind::Skip},
        {fmt::format(R"({{"id": 2, "result": {}, "error": {{"code": -32000}}}})", after), FrameOutcome::Kind::Error},
        {fmt::format(R"({{"id": 2, "result": {}, }})", after), FrameOutcome::Kind::NotJsonRpc},
        {fmt::format(R"({{"id": 2, "result": {}, "x": {}}})", after, std::string(300, '[')),
         FrameOutcome::Kind::TooDeep},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frame.substr(0, 120));
        AnswerReader reader;
        ASSERT_EQ(reader.read_shared(frame(1, before), 1, request).kind, FrameOutcome::Kind::Answer);
        EXPECT_EQ(reader.read_shared(c.frame, 2, request).kind, c.kind);
        // The last answer stays the one to compare with.
        FrameOutcome same = reader.read_shared(frame(3, before), 3, request);
        ASSERT_EQ(same.kind, FrameOutcome::Kind::Answer);
        // The value 1 has to come back, not the 3 from the frame that was turned down.
        EXPECT_TRUE(identical(*same.shared, Json::parse(before)));
    }
}

TEST(AnswerReader, TheUsualEnvelopeReadsAsAnyOther) {
    struct Case {
        std::string frame;
        FrameOutcome::Kind kind;
        const char *result;
    };
    // These envelopes have no blanks between their members, unlike those from frame(). They test
    // where the result ends: a bracket inside a string does not close the list, a second "result"
    // replaces the first, and a blank after the closing brace is allowed while a second value
    // after the 1 is not.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":5,"result":{"success":true}})", FrameOutcome::Kind::Answer, R"({"success":true})"},
        {R"({"jsonrpc":"2.0","id":5,"result":true})", FrameOutcome::Kind::Answer, "true"},
        {R"({"jsonrpc":"2.0","id":5,"result":[1, {"a": "]"}]})", FrameOutcome::Kind::Answer, R"([1,{"a":"]"}])"},
        {R"({"jsonrpc":"2.0","id":6,"result":true})", FrameOutcome::Kind::Skip, nullptr},
        {R"({"jsonrpc":"2.0","id":5,"result":tru})", FrameOutcome::Kind::NotJsonRpc, nullptr},
        {R"({"jsonrpc":"2.0","id":5,"result":true,"result":false})", FrameOutcome::Kind::Answer, "false"},
        {R"({"jsonrpc":"2.0","id":5,"result":true} )", FrameOutcome::Kind::Answer, "true"},
        {R"({"jsonrpc":"2.0","id":5,"result":1 2})", FrameOutcome::Kind::NotJsonRpc, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frame);
        AnswerReader reader;
        // read() takes no request text and delivers the value in `result`, where read_shared()
        // hands it out through `shared`.
        FrameOutcome out = reader.read(c.frame, 5);
        EXPECT_EQ(out.kind, c.kind);
        // Rows without an answer have a null pointer here, so the value is looked at only where
        // one is due.
        if (c.result) {
            // dump() writes no blanks, so the list sent as [1, {"a": "]"}] is expected back as
            // [1,{"a":"]"}].
            EXPECT_EQ(out.result.dump(), c.result);
            EXPECT_TRUE(out.ours);
        }
    }
}

} // namespace json_rpc_test
} // namespace
