#include "quellis/power_flow_manager/power_flow_manager.hpp"

#include "quellis/device_manager.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/errors.hpp"

#include <utility>

namespace quellis::pfm {

double solar_excess_w(double grid_power_w, std::optional<double> battery_power_w, SolarExcessForm form) {
    // -(P_grid - P_bat) rather than P_bat - P_grid: the two differ in the sign of a zero result, which logs show.
    double total_power = grid_power_w;
    if (battery_power_w && form != SolarExcessForm::NET_ONLY) {
        if (form == SolarExcessForm::BATTERY_CHARGE_IS_SURPLUS)
            total_power -= *battery_power_w;
        else if (*battery_power_w < 0)
            total_power -= *battery_power_w;
    }
    return -total_power;
}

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
    // A meter whose reading cannot be read this cycle is no meter to distribute by.
    if (ntp->unreadable())
        return std::nullopt;

    const SolarExcessForm form = net_only                    ? SolarExcessForm::NET_ONLY
                                 : battery_charge_is_surplus ? SolarExcessForm::BATTERY_CHARGE_IS_SURPLUS
                                                             : SolarExcessForm::BATTERY_CHARGE_IS_CONSUMPTION;
    std::optional<double> battery_power;
    if (battery && form != SolarExcessForm::NET_ONLY)
        battery_power = battery->states()->currentPower.value;
    return solar_excess_w(meter_states->currentPower.value, battery_power, form);
}

void PowerFlowManager::on_priolist_changed(const PriolistPair &priolists) {
    _priolist = priolists.second;
}

} // namespace quellis::pfm
