// EMS: Device and controller registration and look-ups.
// STUB: every function here throws "not implemented" until its implementation lands.
#include "quellis/ems/ems.hpp"

#include "quellis/configurations.hpp"
#include "quellis/device_manager.hpp"
#include "quellis/hub_plugin_interface/charging_session_config_handler.hpp"
#include "quellis/hub_plugin_interface/quellis_state.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"

namespace quellis {

void EMS::add_device(std::shared_ptr<devices::BaseDevice>) {
    throw Error("EMS::add_device: not implemented");
} // STUB
bool EMS::_admit_controller(const std::shared_ptr<devices::BaseDevice> &, const std::type_info &,
                            const std::function<bool(const controllers::BaseController &)> &) {
    throw Error("EMS::_admit_controller: not implemented");
} // STUB
std::shared_ptr<devices::GridSupport> EMS::get_grid_support() const {
    throw Error("EMS::get_grid_support: not implemented");
} // STUB
std::shared_ptr<devices::ChargePoint> EMS::get_cp() const {
    throw Error("EMS::get_cp: not implemented");
} // STUB
std::shared_ptr<devices::Car> EMS::get_car() const {
    throw Error("EMS::get_car: not implemented");
} // STUB
std::shared_ptr<devices::EnergyMeter> EMS::get_ntp() const {
    throw Error("EMS::get_ntp: not implemented");
} // STUB
std::shared_ptr<devices::Battery> EMS::get_battery() const {
    throw Error("EMS::get_battery: not implemented");
} // STUB
std::shared_ptr<devices::DynamicElectricityPricing> EMS::get_dyn_e_pricing() const {
    throw Error("EMS::get_dyn_e_pricing: not implemented");
} // STUB
std::shared_ptr<devices::EPEXDataSource> EMS::get_epex_datasource() {
    throw Error("EMS::get_epex_datasource: not implemented");
} // STUB
controllers::BaseController *EMS::get_cp_controller() const {
    throw Error("EMS::get_cp_controller: not implemented");
} // STUB
std::vector<std::shared_ptr<devices::HeatPump>> EMS::get_hps() const {
    throw Error("EMS::get_hps: not implemented");
} // STUB
std::vector<std::shared_ptr<devices::Switch>> EMS::get_switches() const {
    throw Error("EMS::get_switches: not implemented");
} // STUB
std::vector<std::shared_ptr<devices::PV>> EMS::get_pvs() const {
    throw Error("EMS::get_pvs: not implemented");
} // STUB
double EMS::get_solar_excess(bool) const {
    throw Error("EMS::get_solar_excess: not implemented");
} // STUB
double EMS::get_pv_power() const {
    throw Error("EMS::get_pv_power: not implemented");
} // STUB
double EMS::get_pv_kwp() const {
    throw Error("EMS::get_pv_kwp: not implemented");
} // STUB
std::shared_ptr<ForecastProvider> EMS::get_forecast_provider() {
    throw Error("EMS::get_forecast_provider: not implemented");
} // STUB

} // namespace quellis
