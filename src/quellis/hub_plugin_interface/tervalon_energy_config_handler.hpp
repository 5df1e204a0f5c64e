#pragma once
// The daemon's one view of the household configuration held by the hub: which things play which role, the
// enabled use cases, the priority lists of the EMS configuration and the PV-surplus settings.
//
// update_all re-reads everything (once per cycle) and compares each kind with what it read last. A change
// sets the kind's change stamp (polled by the EMS core), sends device_removed / device_added when a thing left
// or joined one of the hub's lists, and for the battery configuration, the PV-surplus settings and the
// priority lists sends the new value on its (stateful) signal. It also writes the EMS configuration back: the
// PV-surplus priority list merged by the priority power flow manager and the default list made by the EMS core.
#include "hubkit/hub_client.hpp"
#include "quellis/configurations.hpp"
#include "quellis/hub_plugin_interface/keyed_configs.hpp"
#include "quellis/platform/json.hpp"
#include "quellis/signals.hpp"
#include "quellis/use_cases.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quellis {

namespace devices {
class Car;
}

// True when the two raw entries are equal once their top-level "lastChanged" members are dropped.
// Member order does not matter; nested values (a nested "lastChanged" included) are compared in full.
bool compare_config_elements(const Json &old_entry, const Json &new_entry);

class TervalonEnergyConfigHandler : public SignalReceiver {
public:
    // Reads the whole configuration once (update_all); hub errors reach the caller.
    explicit TervalonEnergyConfigHandler(hubkit::HubClient &hubrpc);
    TervalonEnergyConfigHandler(const TervalonEnergyConfigHandler &) = delete;
    TervalonEnergyConfigHandler &operator=(const TervalonEnergyConfigHandler &) = delete;

    void update_all();

    void update_use_cases();
    void update_root_meter();
    void update_charging_config();
    void update_charging_optimization_config();
    void update_heating_configs();
    void update_switch_configs();
    void update_heating_rod_config();
    void update_dyn_e_pricing_config();
    void update_pv_config();
    void update_battery_config();
    void update_phase_limit();
    void update_grid_support();
    void update_ems_config();
    void update_dev_config_pv_surplus();

    // Writes the EMS core's default PV-surplus list; also as the PV-surplus list while the hub's is empty.
    void write_default_pv_surplus_priolist(const std::vector<PriolistEntry> &default_priolist);
    // Writes the PV-surplus list into the hub's current EMS configuration (nothing after cleanup).
    void write_pv_surplus_priolist(const std::vector<PriolistEntry> &priolist);
    // Writes `config`, or the stored ems_config when none is given.
    void _write_ems_config(const std::optional<EmsConfiguration> &config = std::nullopt);

    // Sends device_removed with the ids that left, then device_added with the ids that joined.
    template <class V>
    void _check_for_changed_devices(const KeyedConfigs<V> &old_configs, const KeyedConfigs<V> &new_configs) {
        _send_device_changes(old_configs.keys(), new_configs.keys());
    }

    void _on_pv_surplus_priolist_updated(const std::vector<PriolistEntry> &merged);
    // Stops EMS configuration updates and writes of the merged list, and drops the signal receiver.
    void cleanup();

    // The record of the first entry of each kind, or a default record when the hub has none. Read once per change
    // of the hub's entries; the reference is valid until the next refresh changes them.
    const HeatingRodConfiguration &heating_rod_config() const { return _heating_rod_configs.first_record(); }
    const ChargingConfiguration &charging_config() const { return _charging_configs.first_record(); }
    const ChargingOptimizationConfiguration &charging_optimization_config() const {
        return _charging_optimization_configs.first_record();
    }
    const BatteryConfiguration &battery_config() const { return _battery_configs.first_record(); }

    hubkit::HubClient &hubrpc;

    std::vector<std::string> use_cases;
    std::optional<std::string> root_meter_id;
    Json phase_limit; // as the hub gives it; null for none
    // As the hub gives it: may carry braces; empty means none.
    std::optional<std::string> grid_support_thing_id;

    KeyedConfigs<HeatingConfiguration> heating_configs;
    KeyedConfigs<SwitchConfiguration> switch_configs;
    FirstRecordConfigs<HeatingRodConfiguration> _heating_rod_configs;
    FirstRecordConfigs<ChargingConfiguration> _charging_configs;
    FirstRecordConfigs<ChargingOptimizationConfiguration> _charging_optimization_configs;
    FirstRecordConfigs<BatteryConfiguration> _battery_configs;
    Json pv_configs = Json::array(); // the hub's "pvConfigurations" list, in its order
    KeyedConfigs<Json> _pv_configs;
    Json dyn_e_pricing_config = Json::object();
    EmsConfiguration ems_config;
    DevConfigPvSurplus dev_config_pv_surplus;

    // Change stamps: epoch seconds of the last detected change, 0 for none pending.
    double heating_last_changed = 0;
    double switch_last_changed = 0;
    double heating_rod_last_changed = 0;
    double charging_last_changed = 0;
    double charging_optimization_last_changed = 0;
    double use_cases_last_changed = 0;
    double pv_last_changed = 0;
    double battery_last_changed = 0;
    double dyn_e_pricing_last_changed = 0;

    // Written by the EMS core when it evaluates the charging configuration.
    double charging_energy_needed = 0; // kWh
    std::shared_ptr<devices::Car> current_car;
    double cp_min_power = 0; // kW
    double cp_max_power = 0; // kW
    int cp_phase_count = 0;

    bool first_update_done = false;
    bool system_initialized = true;

private:
    void _send_device_changes(const std::vector<std::string> &old_ids, const std::vector<std::string> &new_ids);
    // Reads and updates one kind kept as raw entries of which the first is used.
    template <class R>
    void _update_raw_configs(hubkit::Read what, const char *list, const char *id_member, FirstRecordConfigs<R> &store,
                             double &stamp, int multiple_code, const char *multiple_text, bool is_battery);
    // True when the last update of a kind that went through had the same answer: its stores hold what this one
    // would give, so only what an update does on every read is left to do. Otherwise the kind's answer is forgotten
    // until _went_through.
    bool _unchanged(hubkit::Read what, const hubkit::Answer &answer);
    void _went_through(hubkit::Read what, const hubkit::Answer &answer);
    // The hub's current EMS configuration, falling back to empty lists on a fresh hub.
    EmsConfiguration _read_hub_ems_config();
    // Logs `message` once while the condition named `key` lasts; a read without it re-arms the warning.
    void _fallback(const std::string &key, bool active, const std::string &message);

    std::set<std::string> _active_fallbacks;
    std::map<hubkit::Read, hubkit::Answer> _went_through_with;
    // The last EMS configuration read from the hub, with the answer it was read from.
    std::optional<std::pair<hubkit::Answer, EmsConfiguration>> _ems_config_read;
};

} // namespace quellis
