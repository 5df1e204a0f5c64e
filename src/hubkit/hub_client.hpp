#pragma once
// The daemon's view of the home automation hub: one synchronous call per hub operation.
// HubLink speaks JSON-RPC over a websocket; the simulated household answers in memory.
// Every call returns the hub's answer (the JSON-RPC "result", unchanged) or throws.
#include "hubkit/json_text.hpp"

#include <nlohmann/json.hpp>

#include <memory>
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

// A hub answer as a shared value that nobody changes. A client that recognises an answer it gave before (HubLink:
// the same text; the simulated hub: the same household state) hands out the same value again, so telling an
// unchanged answer from a changed one costs a pointer comparison.
class Answer {
public:
    Answer() : _value(std::make_shared<const Json>()) {}
    explicit Answer(Json value) : _value(std::make_shared<const Json>(std::move(value))) {}
    explicit Answer(std::shared_ptr<const Json> value)
        : _value(value ? std::move(value) : std::make_shared<const Json>()) {}

    const Json &json() const { return *_value; }
    const Json &operator*() const { return *_value; }
    const Json *operator->() const { return _value.get(); }
    const std::shared_ptr<const Json> &shared() const { return _value; }

    // True when both hold the same answer: the same value, or identical values (see identical()).
    bool same_as(const Answer &other) const { return _value == other._value || identical(*_value, *other._value); }

private:
    std::shared_ptr<const Json> _value;
};

// The reads every cycle repeats, by the operation of the same name.
enum class Read {
    things,
    state_types, // id: the thing class id
    state_vals,  // id: the thing id
    hems_use_cases,
    root_meter,
    phase_limit,
    ems_config,
    dev_config_pv_surplus,
    charging_sessions,
    grid_support_thing_id,
    heating_configs,
    switch_configs,
    heating_rod_configs,
    charging_configs,
    charging_optimization_configs,
    pv_configs,
    battery_configs,
    dynamic_e_pricing_configs,
};

// The hub method of a read ("get_state_vals").
const char *method_of(Read what);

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
    virtual Json get_thing_power_logs(const std::vector<std::string> &thing_ids, double from_, std::optional<double> to,
                                      const std::string &sample_rate) = 0;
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

    // The same request as the operation of that name, its answer as a shared value. This default calls that
    // operation; clients that can recognise an answer they gave before hand that out again.
    virtual Answer read(Read what, const std::string &id = {});

    // Writes; `params` is the whole named parameter object, e.g. {"emsConfiguration": {...}}.
    virtual Json set_ems_config(const Json &params) = 0;
    virtual Json set_charging_session(const Json &params) = 0;
    virtual Json set_battery_config(const Json &params) = 0;
    virtual Json set_quellis_state(const Json &params) = 0;
};

} // namespace hubkit
