#pragma once
// A hub client for tests that answers from a JSON map and records every call.
//
// Answers are looked up by method name in `answers`; for the calls that take one id
// (get_state_types, get_state_vals) the key "method:<id>" wins over the plain method name.
// A read without an answer throws hubkit::HubError; writes (set_*, execute_action, handshake)
// answer an empty object unless told otherwise. `on` replaces the answer of a method with a
// function of the call's arguments, and `fail` makes a method throw until cleared.
#include "hubkit/hub_client.hpp"
#include "quellis/platform/json.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quellis::testing {

struct HubCall {
    std::string method;
    // The call's arguments by name, e.g. {"params": {...}} or {"thing_id": "..."}; {} without arguments.
    Json args;
};

class RecordingHub : public hubkit::HubClient {
public:
    using Handler = std::function<Json(const Json &args)>;

    Json answers = Json::object();
    std::vector<HubCall> calls;

    // The answer of `method` becomes handler(args) for every later call.
    void on(const std::string &method, Handler handler) { _handlers[method] = std::move(handler); }
    // Every later call of `method` throws hubkit::HubError with this text (ConnectionRefusedError when refused).
    void fail(const std::string &method, std::string message = "simulated hub failure", bool refused = false);
    void clear_failure(const std::string &method) { _failures.erase(method); }

    // Calls of one method, in order.
    std::size_t count(const std::string &method) const;
    std::vector<Json> args_of(const std::string &method) const;
    // The names of all calls, in order.
    std::vector<std::string> methods() const;
    void clear_calls() { calls.clear(); }

    void handshake() override;
    Json get_thing_classes() override;
    Json get_things() override;
    Json get_state_types(const std::string &thing_class_id) override;
    Json get_state_vals(const std::string &thing_id) override;
    Json execute_action(const std::string &thing_id, const std::string &state_type_id, const Json &value) override;
    Json get_thing_power_logs(const std::vector<std::string> &thing_ids, double from_, std::optional<double> to,
                              const std::string &sample_rate) override;
    Json get_datasource_plugins() override;

    Json get_hems_use_cases() override;
    Json get_root_meter() override;
    Json get_phase_limit() override;
    Json get_ems_config() override;
    Json get_dev_config_pv_surplus() override;
    Json get_charging_sessions() override;
    Json get_grid_support_thing_id() override;
    Json get_heating_configs() override;
    Json get_switch_configs() override;
    Json get_heating_rod_configs() override;
    Json get_charging_configs() override;
    Json get_charging_optimization_configs() override;
    Json get_pv_configs() override;
    Json get_battery_configs() override;
    Json get_dynamic_e_pricing_configs() override;

    Json set_ems_config(const Json &params) override;
    Json set_charging_session(const Json &params) override;
    Json set_battery_config(const Json &params) override;
    Json set_quellis_state(const Json &params) override;

private:
    struct Failure {
        std::string message;
        bool refused;
    };
    // Records the call, then answers it (or throws).
    Json _call(const std::string &method, Json args, bool is_read, const std::string &id = {});

    std::map<std::string, Handler> _handlers;
    std::map<std::string, Failure> _failures;
};

// Every configuration list the configuration handler reads at construction, answered as an empty list.
void answer_empty_configuration_lists(RecordingHub &hub);

} // namespace quellis::testing
