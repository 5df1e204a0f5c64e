// EMS: how devices and controllers enter the system, and the look-ups through which the rest of the EMS core
// finds them again by the thing ids the household configuration names.
#include "quellis/ems/ems.hpp"

#include "quellis/device_manager.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/dyn_electricity_pricing.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/epex_data_source.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/devices/pv.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/power_flow_manager/power_flow_manager.hpp"

#include <algorithm>

namespace quellis {

std::string strip_braces(const std::string &id) {
    auto first = id.find_first_not_of("{}");
    if (first == std::string::npos)
        return {};
    auto last = id.find_last_not_of("{}");
    return id.substr(first, last - first + 1);
}

namespace {

std::string strip_blanks(const std::string &text) {
    const char *blanks = " \t\n\r\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

} // namespace

std::optional<std::string> cleaned_car_thing_id(const std::optional<std::string> &id) {
    if (!id)
        return std::nullopt;
    std::string cleaned = strip_blanks(strip_braces(*id));
    if (cleaned.empty() || cleaned == NULL_THING_ID)
        return std::nullopt;
    return cleaned;
}

std::optional<std::string> configured_thing_id(const std::optional<std::string> &id) {
    if (!cleaned_car_thing_id(id))
        return std::nullopt;
    return id;
}

namespace {

template <class D>
std::shared_ptr<D> device_by_configured_id(const DeviceManager &manager, const std::optional<std::string> &id) {
    if (!configured_thing_id(id))
        return nullptr;
    return std::dynamic_pointer_cast<D>(manager.get_device_by_id(*id));
}

// The devices of kind D registered under the ids, in the ids' order; ids without such a device are skipped.
template <class D>
std::vector<std::shared_ptr<D>> devices_by_ids(const DeviceManager &manager, const std::vector<std::string> &ids) {
    std::vector<std::shared_ptr<D>> out;
    for (const auto &id : ids)
        if (auto device = std::dynamic_pointer_cast<D>(manager.get_device_by_id(id)))
            out.push_back(device);
    return out;
}

// Forwards a charge point's state change to the shared signal: the new value, without a sender. Both states are
// truth values on every device kind that has them.
void forward_to(Signal<bool> &target, const devices::StateData &value) {
    if (const bool *b = std::get_if<bool>(&value))
        target.send({}, *b);
}

} // namespace

void EMS::add_device(std::shared_ptr<devices::BaseDevice> device) {
    if (std::dynamic_pointer_cast<devices::ChargePoint>(device)) {
        // Held by the signal itself for the life of the process. Keyed by the thing id, so the charge point of a
        // later pass (same thing) does not add yet another forwarder.
        device->get_signal("charging_changed", true)
            .connect_strong(
                HandlerKey(nullptr, "forward charging_changed of " + device->hub_thing_id),
                [](const devices::StateData &value) { forward_to(signals::evcharging_state_changed, value); });
        device->get_signal("pluggedIn_changed", true)
            .connect_strong(
                HandlerKey(nullptr, "forward pluggedIn_changed of " + device->hub_thing_id),
                [](const devices::StateData &value) { forward_to(signals::evpluggedin_state_changed, value); });
    }
    device_manager->add_device(std::move(device));
}

bool EMS::_admit_controller(const std::shared_ptr<devices::BaseDevice> &device, const std::type_info &cls,
                            const std::function<bool(const controllers::BaseController &)> &is_instance) {
    const auto &registered = device_manager->devices();
    bool known =
        device && std::any_of(registered.begin(), registered.end(), [&](const auto &d) { return d && *d == *device; });
    if (!known) {
        _log.error("Error: Cannot add controller. Please register device first.");
        return false;
    }
    for (const auto &existing : controllers) {
        if (existing->device->hub_thing_id != device->hub_thing_id)
            continue;
        // Equal when either class is the other's or derives from it.
        const controllers::BaseController &other = *existing;
        if (is_instance(other) || controllers::class_derives_from(cls, typeid(other))) {
            _log.warning(Code{28}, "Warning: You already added this controller for the device");
            return false;
        }
    }
    return true;
}

std::shared_ptr<devices::GridSupport> EMS::get_grid_support() const {
    const auto &id = tervalon_config->grid_support_thing_id;
    if (!id)
        return nullptr;
    return device_by_configured_id<devices::GridSupport>(*device_manager, strip_braces(*id));
}

std::shared_ptr<devices::ChargePoint> EMS::get_cp() const {
    return device_by_configured_id<devices::ChargePoint>(*device_manager,
                                                         tervalon_config->charging_config().evChargerThingId);
}

std::shared_ptr<devices::Car> EMS::get_car() const {
    // Registered under the cleaned id, at start-up and by the charging evaluation alike.
    return device_by_configured_id<devices::Car>(*device_manager,
                                                 cleaned_car_thing_id(tervalon_config->charging_config().carThingId));
}

std::shared_ptr<devices::EnergyMeter> EMS::get_ntp() const {
    return device_by_configured_id<devices::EnergyMeter>(*device_manager, tervalon_config->root_meter_id);
}

std::shared_ptr<devices::Battery> EMS::get_battery() const {
    return device_by_configured_id<devices::Battery>(*device_manager, tervalon_config->battery_config().batteryThingId);
}

std::shared_ptr<devices::DynamicElectricityPricing> EMS::get_dyn_e_pricing() const {
    const Json &config = tervalon_config->dyn_e_pricing_config;
    std::optional<std::string> id;
    if (config.is_object()) {
        auto it = config.find("dynamicElectricPricingThingId");
        if (it != config.end() && it->is_string())
            id = it->get<std::string>();
    }
    return device_by_configured_id<devices::DynamicElectricityPricing>(*device_manager, id);
}

std::shared_ptr<devices::EPEXDataSource> EMS::get_epex_datasource() {
    if (_epex_datasource_thing_id && !_epex_datasource_thing_id->empty())
        return std::dynamic_pointer_cast<devices::EPEXDataSource>(
            device_manager->get_device_by_id(*_epex_datasource_thing_id));
    _set_epex_datasource();
    device_manager->update_devices();
    if (_epex_datasource_thing_id && !_epex_datasource_thing_id->empty())
        return std::dynamic_pointer_cast<devices::EPEXDataSource>(
            device_manager->get_device_by_id(*_epex_datasource_thing_id));
    return nullptr;
}

controllers::BaseController *EMS::get_cp_controller() const {
    auto cp = get_cp();
    if (!cp) {
        _log.info("No ChargePoint device found. Please add a ChargePoint device and set its thing ID in the charging "
                  "config to use the charging use case.");
        return nullptr;
    }
    if (!cp->controller) {
        _log.info("No CPController found for the charge point. Returning None.");
        return nullptr;
    }
    return cp->controller;
}

std::vector<std::shared_ptr<devices::HeatPump>> EMS::get_hps() const {
    return devices_by_ids<devices::HeatPump>(*device_manager, tervalon_config->heating_configs.keys());
}

std::vector<std::shared_ptr<devices::Switch>> EMS::get_switches() const {
    return devices_by_ids<devices::Switch>(*device_manager, tervalon_config->switch_configs.keys());
}

std::vector<std::shared_ptr<devices::PV>> EMS::get_pvs() const {
    std::vector<std::string> ids;
    for (const auto &entry : tervalon_config->pv_configs)
        if (auto id = PvConfigView(entry).thing_id())
            ids.push_back(*id);
    return devices_by_ids<devices::PV>(*device_manager, ids);
}

double EMS::get_solar_excess(bool battery_charge_is_surplus) const {
    auto ntp = get_ntp();
    auto battery = get_battery();
    if (!ntp)
        throw Error("No NTP defined");
    const double grid_power = ntp->states()->currentPower.value;
    std::optional<double> battery_power;
    if (battery)
        battery_power = battery->states()->currentPower.value;
    return pfm::solar_excess_w(grid_power, battery_power,
                               battery_charge_is_surplus ? pfm::SolarExcessForm::BATTERY_CHARGE_IS_SURPLUS
                                                         : pfm::SolarExcessForm::BATTERY_CHARGE_IS_CONSUMPTION);
}

double EMS::get_pv_power() const {
    auto pvs = get_pvs();
    if (pvs.empty())
        return 0.0;
    double total = 0;
    for (const auto &pv : pvs)
        total += pv->states()->currentPower.value;
    return -total;
}

double EMS::get_pv_kwp() const {
    double total = 0;
    for (const auto &entry : tervalon_config->pv_configs)
        if (auto kw_peak = PvConfigView(entry).kw_peak())
            total += *kw_peak;
    return total;
}

std::shared_ptr<ForecastProvider> EMS::get_forecast_provider() {
    // The forecast provider is built over the price data source and the optimisation client; neither the provider
    // nor the client is part of this build yet.
    get_epex_datasource();
    throw PreconditionError("The forecast provider is not available in this build.");
}

} // namespace quellis
