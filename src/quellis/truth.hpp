#pragma once
// The three truth tests. They are kept apart because the hub may hand over any value where a truth value is
// expected, and none (or a number) must not pass as false, nor a text as true, by accident:
//   exactly true  - the truth value true; none, 1 and "yes" are not.
//   exactly false - the truth value false; none, 0 and "" are not.
//   truthy        - anything but none, false, zero and an empty text, list or map.
#include "quellis/platform/json.hpp"

#include <optional>
#include <string>

namespace quellis {

constexpr bool is_exactly_true(const std::optional<bool> &value) {
    return value.has_value() && *value;
}
inline bool is_exactly_true(const Json &value) {
    return value.is_boolean() && value.get<bool>();
}

constexpr bool is_exactly_false(const std::optional<bool> &value) {
    return value.has_value() && !*value;
}
inline bool is_exactly_false(const Json &value) {
    return value.is_boolean() && !value.get<bool>();
}

inline bool truthy(const Json &value) {
    switch (value.type()) {
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return value.get<double>() != 0.0;
    case Json::value_t::string: // Json::empty() holds only for null and empty containers, never for a text
        return !value.get_ref<const std::string &>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
        return !value.empty();
    default: // null, and the kinds the hub never sends
        return false;
    }
}
inline bool truthy(const std::optional<std::string> &text) {
    return text.has_value() && !text->empty();
}

} // namespace quellis
