// EMS: Main loop, initialisation and shutdown.
// STUB: every function here throws "not implemented" until its implementation lands.
#include "quellis/ems/ems.hpp"

#include "quellis/configurations.hpp"
#include "quellis/device_manager.hpp"
#include "quellis/hub_plugin_interface/charging_session_config_handler.hpp"
#include "quellis/hub_plugin_interface/quellis_state.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"

namespace quellis {

void EMS::run() {
    throw Error("EMS::run: not implemented");
} // STUB
void EMS::_initialize() {
    throw Error("EMS::_initialize: not implemented");
} // STUB
void EMS::_update() {
    throw Error("EMS::_update: not implemented");
} // STUB
void EMS::cleanup() {
    throw Error("EMS::cleanup: not implemented");
} // STUB
void EMS::on_device_added__or_removed(const SignalArgs &) {
    throw Error("EMS::on_device_added__or_removed: not implemented");
} // STUB
void EMS::_check_use_cases_changed() {
    throw Error("EMS::_check_use_cases_changed: not implemented");
} // STUB

} // namespace quellis
