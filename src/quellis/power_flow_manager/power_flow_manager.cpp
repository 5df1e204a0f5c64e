#include "quellis/power_flow_manager/power_flow_manager.hpp"

#include "quellis/device_manager.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/errors.hpp"

#include <utility>

namespace quellis::pfm {

PowerFlowManager::PowerFlowManager(DeviceManager &device_manager_) : device_manager(device_manager_) {}

std::optional<double> PowerFlowManager::get_solar_excess(bool battery_charge_is_surplus, bool net_only) const {
    // Both are looked up first, also when the result will not need the battery.
    auto ntp = device_manager.get_ntp();
    auto battery = device_manager.get_battery();
    if (!ntp)
        throw Error("No NTP defined");

    auto meter_states = ntp->states();
    if (meter_states->connected && !meter_states->connected->value)
        return std::nullopt;

    double total_power = meter_states->currentPower.value;
    if (net_only || !battery)
        return -total_power;

    double battery_power = battery->states()->currentPower.value;
    if (battery_charge_is_surplus)
        total_power -= battery_power;
    else if (battery_power < 0)
        total_power -= battery_power;
    return -total_power;
}

void PowerFlowManager::on_priolist_changed(const PriolistPair &priolists) {
    _priolist = priolists.second;
}

} // namespace quellis::pfm
