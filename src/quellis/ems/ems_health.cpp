// EMS: Health report and battery grid-discharge check.
// STUB: every function here throws "not implemented" until its implementation lands.
#include "quellis/ems/ems.hpp"

namespace quellis {

void EMS::check_battery_grid_discharge() {
    throw Error("EMS::check_battery_grid_discharge: not implemented");
} // STUB
void EMS::_health_report() {
    throw Error("EMS::_health_report: not implemented");
} // STUB

} // namespace quellis
