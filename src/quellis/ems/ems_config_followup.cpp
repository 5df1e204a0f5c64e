// EMS: Reaction to configuration changes.
// STUB: every function here throws "not implemented" until its implementation lands.
#include "quellis/ems/ems.hpp"

namespace quellis {

void EMS::_check_configs_changed() {
    throw Error("EMS::_check_configs_changed: not implemented");
} // STUB

} // namespace quellis
