// The three truth tests over the values the hub may hand over where a truth value is expected.
#include "quellis/truth.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {
namespace truth_test {

using namespace quellis;

// The exact tests accept nothing but a JSON boolean: 1 is not exactly true, and neither 0 nor null
// is exactly false. `truthy` goes by content instead, so null, zero and anything empty fail it.
TEST(Truth, JsonValues) {
    struct Case {
        Json value;
        bool exactly_true, exactly_false, truthy;
    };
    // What a value contains is not looked into: the text "false" and an array holding one false
    // are truthy because they are not empty.
    const Case cases[] = {
        {true, true, false, true},
        {false, false, true, false},
        {nullptr, false, false, false},
        {1, false, false, true},
        {0, false, false, false},
        {-2, false, false, true},
        {0u, false, false, false},
        {7u, false, false, true},
        {0.0, false, false, false},
        {0.5, false, false, true},
        {"", false, false, false},
        {"false", false, false, true},
        {Json::array(), false, false, false},
        {Json::array({false}), false, false, true},
        {Json::object(), false, false, false},
        {Json{{"a", 0}}, false, false, true},
    };
    for (const auto &c : cases) {
        // Names the row in a failure, since every row shares the same three expectations.
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(is_exactly_true(c.value), c.exactly_true);
        EXPECT_EQ(is_exactly_false(c.value), c.exactly_false);
        EXPECT_EQ(truthy(c.value), c.truthy);
    }
}

// An absent value fails both tests, so a negated `is_exactly_true` cannot stand in for
// `is_exactly_false`.
TEST(Truth, NoneIsNeitherTrueNorFalse) {
    struct Case {
        std::optional<bool> value;
        bool exactly_true, exactly_false;
    };
    const Case cases[] = {{true, true, false}, {false, false, true}, {std::nullopt, false, false}};
    for (const auto &c : cases) {
        EXPECT_EQ(is_exactly_true(c.value), c.exactly_true);
        EXPECT_EQ(is_exactly_false(c.value), c.exactly_false);
    }
}

TEST(Truth, TextIsTruthyWhenPresentAndNotEmpty) {
    EXPECT_TRUE(truthy(std::optional<std::string>("x")));
    // Text is not trimmed: a single space counts as content.
    EXPECT_TRUE(truthy(std::optional<std::string>(" ")));
    EXPECT_FALSE(truthy(std::optional<std::string>("")));
    EXPECT_FALSE(truthy(std::optional<std::string>()));
}

} // namespace truth_test
} // namespace
