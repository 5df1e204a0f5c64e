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

class PowerFlowManager : public SignalReceiver {
public:
    // Stores the device manager; connects nothing.
    explicit PowerFlowManager(DeviceManager &device_manager);
    virtual ~PowerFlowManager() = default;
    PowerFlowManager(const PowerFlowManager &) = delete;
    PowerFlowManager &operator=(const PowerFlowManager &) = delete;

    // The power fed into the grid (or into the battery) because the PV produces more than the household uses, W.
    //   net_only                  : the plain export at the grid connection, -P_grid; the battery is not consulted.
    //   battery_charge_is_surplus : the battery's charging power counts as excess (P_bat - P_grid); otherwise it
    //                               counts as consumption, while a discharging battery's power is still taken off
    //                               the excess (min(P_bat, 0) - P_grid).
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
