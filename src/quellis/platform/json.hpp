#pragma once
// JSON whose objects keep member order, as received and as built: several service answers are read in order.
#include "hubkit/json_text.hpp"
#include "quellis/errors.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace quellis {
using Json = nlohmann::ordered_json;

// Equality as the hub means it: object members in any order, array elements in order, numbers by value
// (16 equals 16.0). ordered_json's own == is order-sensitive for objects. Linear in the size of the values.
bool json_values_equal(const Json &a, const Json &b);

// JSON text read in time linear in its length (hubkit::parse_json); none when the text is not one JSON value.
using hubkit::parse_json;
// Exactly the same value, kinds and member order included (hubkit::identical).
using hubkit::identical;

// Every JSON text from outside the daemon (the cloud services' answers, JSON inside a text of the hub such as a
// charging schedule, the state files read back) is read by read_json_text within these bounds. The largest real
// ones are a few kB and a few levels deep.
inline constexpr std::size_t MAX_JSON_TEXT_BYTES = std::size_t{4} * 1024 * 1024;
inline constexpr int MAX_JSON_TEXT_NESTING = 32;

// A text refused unread: larger than its bound, or nested more deeply.
class JsonTextRefused : public Error {
public:
    using Error::Error;
};

// A text that is not JSON; `byte`: how far the reader got (a count of bytes from the text's start).
class JsonSyntaxError : public ValueError {
public:
    JsonSyntaxError(const std::string &text, std::size_t byte_) : ValueError(text), byte(byte_) {}
    std::size_t byte;
};

// The value of `text`, read in time linear in its length. JsonTextRefused when it is larger than `max_bytes` or
// nested deeper than `max_nesting` (nothing is built then: the JSON library copies and writes nested values
// recursively, so a text nested many thousand levels deep would overflow the stack once it is a value);
// JsonSyntaxError when it is not JSON, saying where and why (a syntax error, a number beyond the range of a real)
// but quoting nothing of it, since it may be any part of the text, a password included. `source` names the text at
// the start of the errors ("The chargingSchedule of charge point \"...\"").
Json read_json_text(std::string_view text, const std::string &source, int max_nesting = MAX_JSON_TEXT_NESTING,
                    std::size_t max_bytes = MAX_JSON_TEXT_BYTES);
} // namespace quellis
