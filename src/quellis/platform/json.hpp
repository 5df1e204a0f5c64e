#pragma once
// JSON whose objects keep member order, as received and as built: several service answers are read in order.
#include <nlohmann/json.hpp>

namespace quellis {
using Json = nlohmann::ordered_json;
} // namespace quellis
