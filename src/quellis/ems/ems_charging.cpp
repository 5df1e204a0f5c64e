// EMS: Charging configuration evaluation.
// STUB: every function here throws "not implemented" until its implementation lands.
#include "quellis/ems/ems.hpp"

namespace quellis {

void EMS::_eval_charging_config() {
    throw Error("EMS::_eval_charging_config: not implemented");
} // STUB
void EMS::_clear_charging_demand() {
    throw Error("EMS::_clear_charging_demand: not implemented");
} // STUB

} // namespace quellis
