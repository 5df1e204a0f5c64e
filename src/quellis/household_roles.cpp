/*
 * Resolves household roles to devices. Each single-role getter takes one id from the
 * configuration; device_by_configured_id tests it, asks the device manager for it and casts the
 * answer to the wanted kind, giving null when a step finds nothing. The list getters collect their
 * ids first and pass them to devices_by_ids, which leaves such ids out instead. The trimming and
 * the null-id test are shared, but only the car and the grid-operator device are looked up under a
 * trimmed id.
 */
#include "quellis/household_roles.hpp"

#include "quellis/configurations.hpp"
#include "quellis/device_manager.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/dyn_electricity_pricing.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/devices/grid_support.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/devices/pv.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"

namespace quellis {

// Cuts from the first to the last character that is not packing, so braces or blanks between those
// two stay. For " {ab} " first is 2 and last is 3, which gives substr(2, 2), "ab".
std::string trim_thing_id(const std::string &id) {
    // Blanks outside the braces are as much packing as blanks inside them.
    const char *packing = "{} \t\n\r\f\v";
    auto first = id.find_first_not_of(packing);
    if (first == std::string::npos)
        return {};
    auto last = id.find_last_not_of(packing);
    return id.substr(first, last - first + 1);
}

namespace {

template <class D>
std::shared_ptr<D> device_by_configured_id(const DeviceManager &manager, const std::optional<std::string> &id) {
    // An absent id fails this test, so *id below has a value. The look-up uses the id exactly as
    // passed in, braces included.
    if (!configured_thing_id(id))
        return nullptr;
    return devices::device_cast<D>(manager.get_device_by_id(*id));
}

// The devices of kind D registered under the ids, in the ids' order; ids without such a device are skipped.
template <class D>
std::vector<std::shared_ptr<D>> devices_by_ids(const DeviceManager &manager, const std::vector<std::string> &ids) {
    std::vector<std::shared_ptr<D>> out;
    // There is no null-id test here: each id goes to the manager as it stands, and a repeated id
    // is looked up again.
    for (const auto &id : ids)
        if (auto device = devices::device_cast<D>(manager.get_device_by_id(id)))
            out.push_back(device);
    return out;
}

} // namespace

std::optional<std::string> cleaned_car_thing_id(const std::optional<std::string> &id) {
    if (!id)
        return std::nullopt;
    std::string cleaned = trim_thing_id(*id);
    // Compared after trimming, so the null UUID counts as no car with or without braces.
    if (cleaned.empty() || cleaned == NULL_THING_ID)
        return std::nullopt;
    return cleaned;
}

std::optional<std::string> configured_thing_id(const std::optional<std::string> &id) {
    if (!cleaned_car_thing_id(id))
        return std::nullopt;
    return id;
}

HouseholdRoles::HouseholdRoles(const DeviceManager &device_manager, const TervalonEnergyConfigHandler &config)
    : _device_manager(device_manager), _config(config) {}

std::shared_ptr<devices::GridSupport> HouseholdRoles::get_grid_support() const {
    const auto &id = _config.grid_support_thing_id;
    if (!id)
        return nullptr;
    // An id of braces only trims to an empty string, which device_by_configured_id then turns into
    // null.
    return device_by_configured_id<devices::GridSupport>(_device_manager, trim_thing_id(*id));
}

std::shared_ptr<devices::ChargePoint> HouseholdRoles::get_cp() const {
    return device_by_configured_id<devices::ChargePoint>(_device_manager, _config.charging_config().evChargerThingId);
}

std::shared_ptr<devices::Car> HouseholdRoles::get_car() const {
    // Registered under the cleaned id, at start-up and by the charging evaluation alike.
    return device_by_configured_id<devices::Car>(_device_manager,
                                                 cleaned_car_thing_id(_config.charging_config().carThingId));
}

std::shared_ptr<devices::EnergyMeter> HouseholdRoles::get_ntp() const {
    return device_by_configured_id<devices::EnergyMeter>(_device_manager, _config.root_meter_id);
}

std::shared_ptr<devices::Battery> HouseholdRoles::get_battery() const {
    return device_by_configured_id<devices::Battery>(_device_manager, _config.battery_config().batteryThingId);
}

std::shared_ptr<devices::DynamicElectricityPricing> HouseholdRoles::get_dyn_e_pricing() const {
    const Json &config = _config.dyn_e_pricing_config;
    std::optional<std::string> id;
    // The pricing configuration is raw JSON, so its shape is checked here: anything but an object
    // with a string under this key leaves id empty and the result null.
    if (config.is_object()) {
        auto it = config.find("dynamicElectricPricingThingId");
        if (it != config.end() && it->is_string())
            id = it->get<std::string>();
    }
    return device_by_configured_id<devices::DynamicElectricityPricing>(_device_manager, id);
}

std::vector<std::shared_ptr<devices::HeatPump>> HouseholdRoles::get_hps() const {
    return devices_by_ids<devices::HeatPump>(_device_manager, _config.heating_configs.keys());
}

std::vector<std::shared_ptr<devices::Switch>> HouseholdRoles::get_switches() const {
    return devices_by_ids<devices::Switch>(_device_manager, _config.switch_configs.keys());
}

std::vector<std::shared_ptr<devices::PV>> HouseholdRoles::get_pvs() const {
    std::vector<std::string> ids;
    // The ids come from inside the entries; an entry without a thing id is passed over.
    for (const auto &entry : _config.pv_configs)
        if (auto id = PvConfigView(entry).thing_id())
            ids.push_back(*id);
    return devices_by_ids<devices::PV>(_device_manager, ids);
}

} // namespace quellis
