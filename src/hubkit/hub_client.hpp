#pragma once
// The daemon's view of the home automation hub: one synchronous call per hub operation.
// HubLink speaks JSON-RPC over a websocket; the simulated household answers in memory.
// Every call returns the hub's answer (the JSON-RPC "result", unchanged) or throws.
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hubkit {

using Json = nlohmann::ordered_json;

// Any failed hub call: transport, time-out, error answer, malformed answer.
class HubError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Nobody listens at the hub's address.
class ConnectionRefusedError : public HubError {
public:
    using HubError::HubError;
};

class HubClient {
public:
    virtual ~HubClient() = default;

    // Connects (if needed) and authenticates when credentials were given.
    virtual void handshake() = 0;

    // Things and their states.
    virtual Json get_thing_classes() = 0;
    virtual Json get_things() = 0;
    virtual Json get_state_types(const std::string &thing_class_id) = 0;
    virtual Json get_state_vals(const std::string &thing_id) = 0;
    virtual Json execute_action(const std::string &thing_id, const std::string &state_type_id, const Json &value) = 0;
    virtual Json get_thing_power_logs(const std::vector<std::string> &thing_ids, double from_,
                                      std::optional<double> to, const std::string &sample_rate) = 0;
    virtual Json get_datasource_plugins() = 0;

    // Household configuration.
    virtual Json get_hems_use_cases() = 0;
    virtual Json get_root_meter() = 0;
    virtual Json get_phase_limit() = 0;
    virtual Json get_ems_config() = 0;
    virtual Json get_dev_config_pv_surplus() = 0;
    virtual Json get_charging_sessions() = 0;
    virtual Json get_grid_support_thing_id() = 0;
    virtual Json get_heating_configs() = 0;
    virtual Json get_switch_configs() = 0;
    virtual Json get_heating_rod_configs() = 0;
    virtual Json get_charging_configs() = 0;
    virtual Json get_charging_optimization_configs() = 0;
    virtual Json get_pv_configs() = 0;
    virtual Json get_battery_configs() = 0;
    virtual Json get_dynamic_e_pricing_configs() = 0;

    // Writes; `params` is the whole named parameter object, e.g. {"emsConfiguration": {...}}.
    virtual Json set_ems_config(const Json &params) = 0;
    virtual Json set_charging_session(const Json &params) = 0;
    virtual Json set_battery_config(const Json &params) = 0;
    virtual Json set_quellis_state(const Json &params) = 0;
};

} // namespace hubkit
