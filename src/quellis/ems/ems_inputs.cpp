// EMS: Controller inputs, charging-session sync and the published controller status.
// STUB: every function here throws "not implemented" until its implementation lands.
#include "quellis/ems/ems.hpp"

namespace quellis {

void EMS::_update_charging_session() {
    throw Error("EMS::_update_charging_session: not implemented");
} // STUB
void EMS::_apply_controllers() {
    throw Error("EMS::_apply_controllers: not implemented");
} // STUB
void EMS::_publish_controller_status() {
    throw Error("EMS::_publish_controller_status: not implemented");
} // STUB
std::set<std::string> EMS::_collect_runtime_exceeded_things() {
    throw Error("EMS::_collect_runtime_exceeded_things: not implemented");
} // STUB
std::set<std::string> EMS::_collect_switch_down_blocked_things() {
    throw Error("EMS::_collect_switch_down_blocked_things: not implemented");
} // STUB

} // namespace quellis
