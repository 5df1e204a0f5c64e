// The one reader of JSON texts from outside the daemon (the services' answers, the JSON inside the hub's texts, the
// state files): bounded in size and nesting before anything is built, and never quoting what it read in an error.
#include "quellis/platform/http_client.hpp"
#include "quellis/platform/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace json_test {

using namespace quellis;

namespace {

// Opens and closes `levels` lists, so nested(2) is [[]], which is well-formed JSON at whatever
// depth is asked for.
std::string nested(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

// A text of `bytes` bytes that is JSON: a list of one text.
std::string long_text(std::size_t bytes) {
    // The brackets and quotes take 4 bytes, so a text of 4194305 bytes holds 4194301 times x.
    // `bytes` must be at least 4: below that the unsigned subtraction wraps round to a huge count.
    return "[\"" + std::string(bytes - 4, 'x') + "\"]";
}

} // namespace

// Each bound is tried at the last size it accepts and at one more. The refusal texts spell out 32
// and 4194304, so a change of either constant has to be made in these texts as well.
TEST(JsonTextReader, ReadsWhatIsWithinItsBoundsAndRefusesTheRestUnread) {
    const struct {
        const char *name;
        std::string text;
        const char *refusal; // none: read
    } cases[] = {
        {"a plain object", R"({"a": [1, 2.5, "x"], "b": null})", nullptr},
        {"as deep as allowed", nested(MAX_JSON_TEXT_NESTING), nullptr},
        {"one level deeper", nested(MAX_JSON_TEXT_NESTING + 1), "is nested more than 32 levels deep"},
        {"100000 levels", nested(100000), "is nested more than 32 levels deep"},
        {"as large as allowed", long_text(MAX_JSON_TEXT_BYTES), nullptr},
        {"one byte larger", long_text(MAX_JSON_TEXT_BYTES + 1), "is larger than 4194304 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.refusal) {
            EXPECT_EQ(read_json_text(c.text, "the text"), Json::parse(c.text));
            continue;
        }
        try {
            read_json_text(c.text, "The chargingSchedule of charge point \"cp\"");
            // Reached when nothing was thrown. It fails this case and lets the loop go on, while
            // an exception of another type leaves the loop and ends the test.
            ADD_FAILURE() << "read";
        } catch (const JsonTextRefused &e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("The chargingSchedule of charge point \"cp\" ", 0), 0u) << what;
            EXPECT_NE(what.find(c.refusal), std::string::npos) << what;
            EXPECT_NE(what.find("refused unread"), std::string::npos) << what;
        }
    }
}

// Bytes count from 1. In "[1, secretword]" the s is byte 5; the text cut short has 20 bytes, so
// its end is reported as byte 21; in "[1, 1e400]" the number fills bytes 5 to 9 and the last of
// them is reported.
TEST(JsonTextReader, ATextThatIsNotJsonSaysWhereItFailsAndQuotesNothingOfIt) {
    const struct {
        const char *name;
        std::string text;
        std::size_t byte; // where reading stopped
        const char *kind;
        const char *never_quoted;
    } cases[] = {
        {"a word", "[1, secretword]", 5, "parse error", "secretword"},
        {"cut short", R"({"password": "s3cr3t)", 21, "parse error", "s3cr3t"},
        {"a number beyond a real", "[1, 1e400]", 9, "number overflow", "1e400"},
        {"a negative one", R"({"a": -7e999})", 12, "number overflow", "7e999"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            read_json_text(c.text, "the answer");
            ADD_FAILURE() << "read";
        } catch (const JsonSyntaxError &e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("the answer is not JSON: ", 0), 0u) << what;
            EXPECT_NE(what.find(c.kind), std::string::npos) << what;
            EXPECT_EQ(what.find(c.never_quoted), std::string::npos) << what;
            // The check above finds the whole word alone. The parser's own "last read" part quotes
            // the token up to where it stopped, which could give away the beginning of a secret.
            EXPECT_EQ(what.find("last read"), std::string::npos) << what;
            EXPECT_EQ(e.byte, c.byte) << what;
            EXPECT_NE(what.find("at byte " + std::to_string(c.byte)), std::string::npos) << what;
        }
    }
}

// 1e400 is well-formed JSON but larger than a double can hold, so this takes the overflow path
// rather than the syntax path, and still has to arrive as a ValueError.
TEST(JsonTextReader, AServicesAnswerWithANumberBeyondARealIsAValueErrorThatQuotesNothingOfIt) {
    try {
        read_json_answer(R"({"demand": [0.3, 1e400]})", "the service");
        ADD_FAILURE() << "read";
    } catch (const ValueError &e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("The answer of the service is not JSON"), std::string::npos) << what;
        EXPECT_EQ(what.find("1e400"), std::string::npos) << what;
    }
}

} // namespace json_test
} // namespace
