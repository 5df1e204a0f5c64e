#pragma once
// Manages the power flow between devices based on their schedules and control power.
//
// PowerFlowManager is the base of the priority power flow manager: it holds the device manager and the PV-surplus
// priority list as last received, and measures the solar excess at the grid connection point, the figure that the
// PV-surplus distribution regulates.
//
// Signs (W): the grid meter's currentPower is positive while the household draws from the grid, the battery's
// positive while it charges. The solar excess is positive while power is exported.
#include "quellis/configurations.hpp"
#include "quellis/signals.hpp"

#include <optional>
#include <vector>

namespace quellis {
class DeviceManager;
}

namespace quellis::pfm {

// How the battery's power enters the solar excess.
enum class SolarExcessForm {
    NET_ONLY,                      // the plain export at the grid connection: -P_grid
    BATTERY_CHARGE_IS_SURPLUS,     // the battery's charging counts as excess: P_bat - P_grid
    BATTERY_CHARGE_IS_CONSUMPTION, // only a discharge is taken off the excess: min(P_bat, 0) - P_grid
};

// The solar excess in W, positive while power is exported, from the grid meter's power and the battery's (none:
// no battery, which makes every form the plain export).
double solar_excess_w(double grid_power_w, std::optional<double> battery_power_w, SolarExcessForm form);

class PowerFlowManager : public SignalReceiver {
public:
    // Stores the device manager; connects nothing.
    explicit PowerFlowManager(DeviceManager &device_manager);
    virtual ~PowerFlowManager() = default;
    PowerFlowManager(const PowerFlowManager &) = delete;
    PowerFlowManager &operator=(const PowerFlowManager &) = delete;

    // The power fed into the grid (or into the battery) because the PV produces more than the household uses, W:
    // solar_excess_w in the form NET_ONLY when net_only (the battery is not consulted), else
    // BATTERY_CHARGE_IS_SURPLUS or BATTERY_CHARGE_IS_CONSUMPTION by battery_charge_is_surplus.
    // Uses the first registered grid meter and battery. None while the meter reports that it is not connected;
    // Error "No NTP defined" without a grid meter.
    std::optional<double> get_solar_excess(bool battery_charge_is_surplus = true, bool net_only = false) const;

    // Handler of pv_surplus_priolist_changed: the custom list of the pair becomes the priority list and the
    // default list is ignored.
    virtual void on_priolist_changed(const PriolistPair &priolists);

    DeviceManager &device_manager;
    // The PV-surplus priority list as last received.
    std::vector<PriolistEntry> _priolist;
};

} // namespace quellis::pfm
