// EMS: Construction, hub connection, price data source and accessors.
// STUB: every function here throws "not implemented" until its implementation lands.
#include "quellis/ems/ems.hpp"

#include "quellis/configurations.hpp"
#include "quellis/device_manager.hpp"
#include "quellis/hub_plugin_interface/charging_session_config_handler.hpp"
#include "quellis/hub_plugin_interface/quellis_state.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"

namespace quellis {

const char *const opti_base_url = "https://optimizer.quellis.invalid/api";

EMS::~EMS() = default;

EMS::EMS(std::string, int, std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
         std::optional<std::string>, bool, std::string, bool, HubFactory)
    : port(0), init_interpreter(false), _log(get_logger("quellis.ems")) {
    throw Error("EMS::EMS: not implemented");
} // STUB
void EMS::_connect() {
    throw Error("EMS::_connect: not implemented");
} // STUB
void EMS::_set_epex_datasource() {
    throw Error("EMS::_set_epex_datasource: not implemented");
} // STUB
void EMS::set_initialized(bool) {
    throw Error("EMS::set_initialized: not implemented");
} // STUB
double EMS::now() const {
    throw Error("EMS::now: not implemented");
} // STUB
bool EMS::use_case_heating() const {
    throw Error("EMS::use_case_heating: not implemented");
} // STUB
bool EMS::use_case_heating_rod() const {
    throw Error("EMS::use_case_heating_rod: not implemented");
} // STUB
bool EMS::use_case_charging() const {
    throw Error("EMS::use_case_charging: not implemented");
} // STUB
bool EMS::use_case_battery() const {
    throw Error("EMS::use_case_battery: not implemented");
} // STUB
bool EMS::use_case_pv() const {
    throw Error("EMS::use_case_pv: not implemented");
} // STUB
bool EMS::use_case_dyn_pricing() const {
    throw Error("EMS::use_case_dyn_pricing: not implemented");
} // STUB
bool EMS::use_case_avoid_zero_compensation() const {
    throw Error("EMS::use_case_avoid_zero_compensation: not implemented");
} // STUB
HubFactory hub_link_factory() {
    throw Error("hub_link_factory: not implemented");
} // STUB

} // namespace quellis
