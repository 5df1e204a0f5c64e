#pragma once
// The priority power flow manager hands the household's PV surplus down the user's priority list, once per cycle
// (update), after the configuration and device refresh and the limit tier, before the controllers' update:
//
//   1. the active list: the entries whose controllers take part in PV-surplus control;
//   2. the filtered surplus of each active appliance (what it would free if it stopped) and of the grid net value;
//   3. the switching dead time: nothing more is done for a while after an on/off appliance switched;
//   4. the on/off appliances are offered the filtered and the instantaneous power that the grid export and every
//      appliance of equal or lower priority could free; the first that switches ends the step and starts the dead
//      time (switching on asks lower-priority appliances to switch off until its need is covered);
//   5. otherwise two PID loops run on the solar excess (the main one; one on the grid export without battery
//      charging) and the main output is offered to the continuously controllable appliances, each taking what it
//      can; past a self-controlled battery below its priority state of charge the net-only output is handed on.
//
// The controllers only record decisions here; their own update writes the devices later in the cycle.
// Signs: W, positive = power to spare, or a delta that asks an appliance to take more.
//
// Every interval is measured on the process clock's monotonic seconds, so neither a wall-clock step nor the end of
// summer time stretches the dead time.
#include "quellis/configurations.hpp"
#include "quellis/helpers.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/pid.hpp"
#include "quellis/power_flow_manager/power_flow_manager.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quellis::devices {
class BaseDevice;
}
namespace quellis::controllers {
class BaseController;
}

namespace quellis::pfm {

using DevicePtr = std::shared_ptr<devices::BaseDevice>;

// Device classes in default PV-surplus priority, highest first: charge point, switch, heat pump, battery, heating
// rod. The EMS builds the default list it writes to the hub with the same order.
const std::vector<KindTest<DevicePtr>> &default_pv_surplus_type_order();

class PrioPowerFlowManager : public PowerFlowManager {
public:
    // W; both PID loops are held within -MAX_DOWN_LIMIT .. MAX_UP_LIMIT (the limit tier has its own, larger ones).
    static constexpr int MAX_DOWN_LIMIT = 1000;
    static constexpr int MAX_UP_LIMIT = 1000;
    // s; the cycle period that the surplus filter factor assumes.
    static constexpr double SAMPLE_TIME_S = 0.5;
    // Key of the grid net value beside the thing ids in the surplus maps (thing ids are UUIDs).
    static constexpr const char *NET_ID = "net_only";

    // Connects to the priority list (with replay: a list sent before arrives at once), then, once the loops and
    // filters exist, to the PV-surplus settings and the battery configuration (both with replay).
    explicit PrioPowerFlowManager(DeviceManager &device_manager);
    ~PrioPowerFlowManager() override = default;

    // Disconnects the three handlers; again: nothing more.
    void cleanup();
    // "quellis.power_flow_manager.prio_power_flow_manager.PrioPowerFlowManager".
    static Logger &get_logger();

    // One control cycle. Error "No NTP defined" without a grid meter.
    void update();

    // ----- filtered surplus ---------------------------------------------------------------------------------------
    void update_mean();
    void update_pv_power_measurement(const std::string &device_id, double current_value, bool can_be_switched);
    double _get_mean(double current_value, double previous_mean) const;
    // Every PV-surplus-fault controller of the priority list to its safe state; error code 95.
    void _set_prio_power_flow_manager_fault_state();

    // ----- on/off appliances ----------------------------------------------------------------------------------------
    // True when an appliance switched (the dead time starts).
    bool _prio_distribute_shiftable_power();
    // The filtered and the instantaneous power (mean, now) available to the appliance at position device_prio of
    // the active list: what the grid export and it and every lower-priority appliance could free, corrected for the
    // batteries above it.
    std::pair<double, double> _offered_power(std::size_t device_prio);
    // The offered (mean, now) corrected for the batteries above position device_prio.
    std::pair<double, double> _check_battery_prio_and_adjust_surplus(std::size_t device_prio,
                                                                     double power_mean_for_device,
                                                                     double power_now_for_device);
    void _switch_off_lower_priority_devices(double changed_power_impact, std::size_t device_prio);

    // ----- continuously controllable appliances -------------------------------------------------------------------
    // Walks `priolist` and answers the control power no appliance took.
    double _prio_distribute_controllable_power(const std::vector<std::string> &priolist, double control_power,
                                               double control_power_net_only);

    // ----- priority lists -----------------------------------------------------------------------------------------
    // Merges the hub's (default, custom) pair into _priolist; a changed list is sent on pv_surplus_priolist_updated.
    void on_priolist_changed(const PriolistPair &priolists) override;
    void update_active_priolist();
    // The active list with prioritised batteries moved to the top or the bottom (fully managed battery only).
    std::vector<std::string> _get_battery_checked_priolist(double net_power);
    // Every controllable consumer's thing id, in default order.
    std::vector<std::string> get_default_priolist() const;
    static std::vector<DevicePtr> sort_device_list_by_prio(const std::vector<DevicePtr> &devices);

    // ----- settings -----------------------------------------------------------------------------------------------
    void on_dev_config_pv_surplus_changed(const DevConfigPvSurplus &data);
    void on_battery_config_changed(const BatteryConfiguration &data);

    Logger &log;
    // Main loop on the solar excess, and the loop on the grid export without battery charging.
    PID pid_surplus;
    PID pid_surplus_net_only;
    double _switching_dead_time_s = 60.0;
    // Monotonic seconds of the last switch of an on/off appliance; none: never.
    std::optional<double> _last_switching_time;
    // W each appliance (and the grid net value under NET_ID) could free: filtered, and the latest value (0.0 while
    // the appliance may not be switched down). Entries are never removed.
    std::map<std::string, double> surplus_mean;
    std::map<std::string, double> surplus_now;
    std::vector<std::string> _active_priolist;
    // Weight of the newest value in the moving averages, in (0, 1].
    double alpha = 0.005;
    bool fully_managed_battery = false;
    // Entries of the battery configuration's targetSocPvSurplus (an empty list reads as the default): the priority
    // thresholds a battery can be asked for.
    std::size_t _soc_threshold_count = 1;

private:
    // The device of a thing id and its controller when the device is a controllable consumer; null otherwise.
    std::pair<DevicePtr, controllers::BaseController *> _consumer(const std::string &thing_id) const;
    // The threshold index for the battery counted `battery_counter`-th, never past the last configured threshold.
    int _soc_threshold_index(int battery_counter);

    bool _threshold_overrun_reported = false;
    // The list as last received, to report an empty one once per change; none before the first.
    std::optional<std::vector<int>> _target_soc_pv_surplus;
};

} // namespace quellis::pfm
