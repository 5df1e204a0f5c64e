// EMS: Default PV-surplus priority list and heat pump assignment.
// STUB: every function here throws "not implemented" until its implementation lands.
#include "quellis/ems/ems.hpp"

#include "quellis/configurations.hpp"
#include "quellis/device_manager.hpp"
#include "quellis/hub_plugin_interface/charging_session_config_handler.hpp"
#include "quellis/hub_plugin_interface/quellis_state.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"

namespace quellis {

void EMS::_on_hp_assigned_changed(const SignalArgs &) {
    throw Error("EMS::_on_hp_assigned_changed: not implemented");
} // STUB
void EMS::_on_hp_assigned_changed(devices::HeatPump &, std::optional<bool>) {
    throw Error("EMS::_on_hp_assigned_changed: not implemented");
} // STUB
void EMS::handle_heat_pump_assignment(std::optional<bool>, devices::HeatPump &, std::vector<PriolistEntry> &,
                                      const std::vector<std::string> &) {
    throw Error("EMS::handle_heat_pump_assignment: not implemented");
} // STUB
std::vector<PriolistEntry> EMS::generate_default_priolist() const {
    throw Error("EMS::generate_default_priolist: not implemented");
} // STUB

} // namespace quellis
