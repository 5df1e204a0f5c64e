#pragma once
// JSON whose objects keep member order, as received and as built: several service answers are read in order.
#include <nlohmann/json.hpp>

namespace quellis {
using Json = nlohmann::ordered_json;

// Equality as the hub means it: object members in any order, array elements in order, numbers by value
// (16 equals 16.0). ordered_json's own == is order-sensitive for objects.
bool json_values_equal(const Json &a, const Json &b);
} // namespace quellis
