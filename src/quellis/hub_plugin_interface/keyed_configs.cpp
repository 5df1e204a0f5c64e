/*
 * Forwards the JSON comparison behind KeyedConfigs equality to json_values_equal, unchanged.
 */
#include "quellis/hub_plugin_interface/keyed_configs.hpp"

namespace quellis {

bool json_equal_unordered(const Json &a, const Json &b) {
    return json_values_equal(a, b);
}

} // namespace quellis
