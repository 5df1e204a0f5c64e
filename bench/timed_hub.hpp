#pragma once
// A hub client that hands every call on to another one and adds up the time spent inside it, so a benchmark
// can tell the daemon's own work from the simulated hub's (which a real hub would do on its own box).
#include "hubkit/hub_client.hpp"

#include <memory>

namespace quellis::bench {

class TimedHub : public hubkit::HubClient {
public:
    using Json = hubkit::Json;

    explicit TimedHub(std::shared_ptr<hubkit::HubClient> inner) : _inner(std::move(inner)) {}

    // Seconds spent inside the inner client since construction or the last reset.
    double inner_s() const { return _inner_s; }
    void reset() { _inner_s = 0; }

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
    template <class F> auto _timed(F &&call);

    std::shared_ptr<hubkit::HubClient> _inner;
    double _inner_s = 0;
};

} // namespace quellis::bench
