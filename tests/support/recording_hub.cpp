/*
 * Plays the hub for tests: each overridden hub method packs its arguments into a JSON object by
 * name and passes them to _call(), which records the call and then picks the outcome. Tests steer
 * that outcome beforehand through `answers`, on() and fail(), and afterwards look at `calls`
 * directly or through count(), args_of() and methods(). The overrides differ only in their name,
 * their arguments, whether they count as a read, and whether an id takes part in the lookup.
 */
#include "recording_hub.hpp"

namespace quellis::testing {

// A second fail() for the same method replaces the first. The failure stays until clear_failure(),
// after which a handler or answer set earlier applies again.
void RecordingHub::fail(const std::string &method, std::string message, bool refused) {
    _failures[method] = Failure{std::move(message), refused};
}

// Calls that threw are counted too, because _call() records before it fails.
std::size_t RecordingHub::count(const std::string &method) const {
    std::size_t n = 0;
    for (auto &c : calls)
        if (c.method == method)
            ++n;
    return n;
}

// Entry i belongs to the i-th call of this method, counted since the last clear_calls(), and not
// to the i-th call overall.
std::vector<Json> RecordingHub::args_of(const std::string &method) const {
    std::vector<Json> out;
    for (auto &c : calls)
        if (c.method == method)
            out.push_back(c.args);
    return out;
}

std::vector<std::string> RecordingHub::methods() const {
    std::vector<std::string> out;
    out.reserve(calls.size());
    for (auto &c : calls)
        out.push_back(c.method);
    return out;
}

// The order decides which setting wins: a failure beats a handler, a handler beats the answers,
// and an answer for the id beats the one for the method. So fail() can interrupt a method that
// already has a handler without removing it.
Json RecordingHub::_call(const std::string &method, Json args, bool is_read, const std::string &id) {
    // Recorded before anything can throw, so a test can count attempts that failed. The arguments
    // are copied, as the handler still needs them below.
    calls.push_back(HubCall{method, args});
    if (auto f = _failures.find(method); f != _failures.end()) {
        if (f->second.refused)
            throw hubkit::ConnectionRefusedError(f->second.message);
        throw hubkit::HubError(f->second.message);
    }
    if (auto h = _handlers.find(method); h != _handlers.end())
        return h->second(args);
    // With answers for "get_state_vals" and "get_state_vals:abc", a call for the thing "abc" gets
    // the second and any other thing the first.
    if (!id.empty()) {
        if (auto it = answers.find(method + ":" + id); it != answers.end())
            return *it;
    }
    if (auto it = answers.find(method); it != answers.end())
        return *it;
    // The same exception type as a simulated failure, so code that catches HubError treats a
    // forgotten answer as a hub fault; the text names the method.
    if (is_read)
        throw hubkit::HubError("RecordingHub: no answer for " + method);
    return Json::object();
}

// The answer is dropped, but a failure set for "handshake" still throws.
void RecordingHub::handshake() {
    _call("handshake", Json::object(), false);
}
Json RecordingHub::get_thing_classes() {
    return _call("get_thing_classes", Json::object(), true);
}
Json RecordingHub::get_things() {
    return _call("get_things", Json::object(), true);
}
// The id goes in twice: in the arguments for the record and the handler, and on its own for the
// "method:<id>" lookup.
Json RecordingHub::get_state_types(const std::string &thing_class_id) {
    return _call("get_state_types", Json{{"thing_class_id", thing_class_id}}, true, thing_class_id);
}
Json RecordingHub::get_state_vals(const std::string &thing_id) {
    return _call("get_state_vals", Json{{"thing_id", thing_id}}, true, thing_id);
}
// No id is passed for the lookup, so an answer under "execute_action:<thing id>" has no effect; a
// handler can tell things apart by its arguments.
Json RecordingHub::execute_action(const std::string &thing_id, const std::string &state_type_id, const Json &value) {
    return _call("execute_action", Json{{"thing_id", thing_id}, {"state_type_id", state_type_id}, {"value", value}},
                 false);
}
Json RecordingHub::get_thing_power_logs(const std::vector<std::string> &thing_ids, double from_,
                                        std::optional<double> to, const std::string &sample_rate) {
    // "to" is present in every record, as null when the caller gave no end, so a test can read it
    // without checking for the key.
    Json args{{"thing_ids", thing_ids}, {"from_", from_}, {"to", nullptr}, {"sample_rate", sample_rate}};
    if (to)
        args["to"] = *to;
    return _call("get_thing_power_logs", std::move(args), true);
}
Json RecordingHub::get_datasource_plugins() {
    return _call("get_datasource_plugins", Json::object(), true);
}

// The configuration reads take no arguments, so each is recorded with {} and needs an answer or a
// handler under its own name, or it throws.
Json RecordingHub::get_hems_use_cases() {
    return _call("get_hems_use_cases", Json::object(), true);
}
Json RecordingHub::get_root_meter() {
    return _call("get_root_meter", Json::object(), true);
}
Json RecordingHub::get_phase_limit() {
    return _call("get_phase_limit", Json::object(), true);
}
Json RecordingHub::get_ems_config() {
    return _call("get_ems_config", Json::object(), true);
}
Json RecordingHub::get_dev_config_pv_surplus() {
    return _call("get_dev_config_pv_surplus", Json::object(), true);
}
Json RecordingHub::get_charging_sessions() {
    return _call("get_charging_sessions", Json::object(), true);
}
Json RecordingHub::get_grid_support_thing_id() {
    return _call("get_grid_support_thing_id", Json::object(), true);
}
Json RecordingHub::get_heating_configs() {
    return _call("get_heating_configs", Json::object(), true);
}
Json RecordingHub::get_switch_configs() {
    return _call("get_switch_configs", Json::object(), true);
}
Json RecordingHub::get_heating_rod_configs() {
    return _call("get_heating_rod_configs", Json::object(), true);
}
Json RecordingHub::get_charging_configs() {
    return _call("get_charging_configs", Json::object(), true);
}
Json RecordingHub::get_charging_optimization_configs() {
    return _call("get_charging_optimization_configs", Json::object(), true);
}
Json RecordingHub::get_pv_configs() {
    return _call("get_pv_configs", Json::object(), true);
}
Json RecordingHub::get_battery_configs() {
    return _call("get_battery_configs", Json::object(), true);
}
Json RecordingHub::get_dynamic_e_pricing_configs() {
    return _call("get_dynamic_e_pricing_configs", Json::object(), true);
}

// The setters keep the caller's object under "params", so a test reads
// args_of("set_ems_config")[0]["params"]. Nothing is stored: a later get_ems_config() does not
// return what was set here.
Json RecordingHub::set_ems_config(const Json &params) {
    return _call("set_ems_config", Json{{"params", params}}, false);
}
Json RecordingHub::set_charging_session(const Json &params) {
    return _call("set_charging_session", Json{{"params", params}}, false);
}
Json RecordingHub::set_battery_config(const Json &params) {
    return _call("set_battery_config", Json{{"params", params}}, false);
}
Json RecordingHub::set_quellis_state(const Json &params) {
    return _call("set_quellis_state", Json{{"params", params}}, false);
}

// Each answer is an object with one empty list, such as {"pvConfigurations": []} for
// get_pv_configs. Earlier answers for these methods are overwritten, so a test sets its own lists
// after this call.
void answer_empty_configuration_lists(RecordingHub &hub) {
    // The first entry is spelled out as std::pair because it gives the list its element type; the
    // bare braces after it could not be deduced alone.
    for (auto [method, member] : {std::pair{"get_heating_configs", "heatingConfigurations"},
                                  {"get_switch_configs", "switchConfigurations"},
                                  {"get_heating_rod_configs", "heatingRodConfigurations"},
                                  {"get_charging_configs", "chargingConfigurations"},
                                  {"get_charging_optimization_configs", "chargingOptimizationConfigurations"},
                                  {"get_pv_configs", "pvConfigurations"},
                                  {"get_battery_configs", "batteryConfigurations"},
                                  {"get_dynamic_e_pricing_configs", "dynamicElectricPricingConfigurations"}})
        hub.answers[method] = Json{{member, Json::array()}};
}

} // namespace quellis::testing
