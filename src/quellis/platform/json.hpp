#pragma once
// JSON whose objects keep member order, as received and as built: several service answers are read in order.
#include "hubkit/json_text.hpp"

#include <nlohmann/json.hpp>

namespace quellis {
using Json = nlohmann::ordered_json;

// Equality as the hub means it: object members in any order, array elements in order, numbers by value
// (16 equals 16.0). ordered_json's own == is order-sensitive for objects. Linear in the size of the values.
bool json_values_equal(const Json &a, const Json &b);

// JSON text read in time linear in its length (hubkit::parse_json); none when the text is not one JSON value.
using hubkit::parse_json;
// Exactly the same value, kinds and member order included (hubkit::identical).
using hubkit::identical;
} // namespace quellis
