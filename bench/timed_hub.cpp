#include "timed_hub.hpp"

#include <chrono>

namespace quellis::bench {

namespace {

// Adds the time of its scope to a total, also when the call throws.
class Stopwatch {
public:
    explicit Stopwatch(double &total_s) : _total_s(total_s), _start(std::chrono::steady_clock::now()) {}
    ~Stopwatch() { _total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count(); }
    Stopwatch(const Stopwatch &) = delete;
    Stopwatch &operator=(const Stopwatch &) = delete;

private:
    double &_total_s;
    std::chrono::steady_clock::time_point _start;
};

} // namespace

using hubkit::Json;

template <class F> auto TimedHub::_timed(F &&call) {
    Stopwatch watch(_inner_s);
    return call();
}

void TimedHub::handshake() {
    _timed([&] { _inner->handshake(); });
}
Json TimedHub::get_thing_classes() {
    return _timed([&] { return _inner->get_thing_classes(); });
}
Json TimedHub::get_things() {
    return _timed([&] { return _inner->get_things(); });
}
Json TimedHub::get_state_types(const std::string &thing_class_id) {
    return _timed([&] { return _inner->get_state_types(thing_class_id); });
}
Json TimedHub::get_state_vals(const std::string &thing_id) {
    return _timed([&] { return _inner->get_state_vals(thing_id); });
}
Json TimedHub::execute_action(const std::string &thing_id, const std::string &state_type_id, const Json &value) {
    return _timed([&] { return _inner->execute_action(thing_id, state_type_id, value); });
}
Json TimedHub::get_thing_power_logs(const std::vector<std::string> &thing_ids, double from_, std::optional<double> to,
                                    const std::string &sample_rate) {
    return _timed([&] { return _inner->get_thing_power_logs(thing_ids, from_, to, sample_rate); });
}
Json TimedHub::get_datasource_plugins() {
    return _timed([&] { return _inner->get_datasource_plugins(); });
}
Json TimedHub::get_hems_use_cases() {
    return _timed([&] { return _inner->get_hems_use_cases(); });
}
Json TimedHub::get_root_meter() {
    return _timed([&] { return _inner->get_root_meter(); });
}
Json TimedHub::get_phase_limit() {
    return _timed([&] { return _inner->get_phase_limit(); });
}
Json TimedHub::get_ems_config() {
    return _timed([&] { return _inner->get_ems_config(); });
}
Json TimedHub::get_dev_config_pv_surplus() {
    return _timed([&] { return _inner->get_dev_config_pv_surplus(); });
}
Json TimedHub::get_charging_sessions() {
    return _timed([&] { return _inner->get_charging_sessions(); });
}
Json TimedHub::get_grid_support_thing_id() {
    return _timed([&] { return _inner->get_grid_support_thing_id(); });
}
Json TimedHub::get_heating_configs() {
    return _timed([&] { return _inner->get_heating_configs(); });
}
Json TimedHub::get_switch_configs() {
    return _timed([&] { return _inner->get_switch_configs(); });
}
Json TimedHub::get_heating_rod_configs() {
    return _timed([&] { return _inner->get_heating_rod_configs(); });
}
Json TimedHub::get_charging_configs() {
    return _timed([&] { return _inner->get_charging_configs(); });
}
Json TimedHub::get_charging_optimization_configs() {
    return _timed([&] { return _inner->get_charging_optimization_configs(); });
}
Json TimedHub::get_pv_configs() {
    return _timed([&] { return _inner->get_pv_configs(); });
}
Json TimedHub::get_battery_configs() {
    return _timed([&] { return _inner->get_battery_configs(); });
}
Json TimedHub::get_dynamic_e_pricing_configs() {
    return _timed([&] { return _inner->get_dynamic_e_pricing_configs(); });
}
Json TimedHub::set_ems_config(const Json &params) {
    return _timed([&] { return _inner->set_ems_config(params); });
}
Json TimedHub::set_charging_session(const Json &params) {
    return _timed([&] { return _inner->set_charging_session(params); });
}
Json TimedHub::set_battery_config(const Json &params) {
    return _timed([&] { return _inner->set_battery_config(params); });
}
Json TimedHub::set_quellis_state(const Json &params) {
    return _timed([&] { return _inner->set_quellis_state(params); });
}

} // namespace quellis::bench
