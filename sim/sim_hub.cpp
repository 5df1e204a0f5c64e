#include "sim/sim_hub.hpp"

#include "hubkit/hub_link.hpp"
#include "hubkit/json_rpc.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/interrupt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace quellis::sim {

namespace {

const char *const CONFIG_LISTS[][2] = {
    {"get_heating_configs", "heatingConfigurations"},
    {"get_switch_configs", "switchConfigurations"},
    {"get_heating_rod_configs", "heatingRodConfigurations"},
    {"get_charging_configs", "chargingConfigurations"},
    {"get_charging_optimization_configs", "chargingOptimizationConfigurations"},
    {"get_pv_configs", "pvConfigurations"},
    {"get_battery_configs", "batteryConfigurations"},
    {"get_dynamic_e_pricing_configs", "dynamicElectricPricingConfigurations"},
};

const Json &need(const Json &params, const char *name) {
    if (!params.is_object() || !params.contains(name))
        throw HubRequestError(std::string("Missing parameter ") + name);
    return params[name];
}

std::string need_string(const Json &params, const char *name) {
    const Json &v = need(params, name);
    if (!v.is_string())
        throw HubRequestError(std::string("Parameter ") + name + " must be a string");
    return v.get<std::string>();
}

const Json &need_object(const Json &params, const char *name) {
    const Json &v = need(params, name);
    if (!v.is_object())
        throw HubRequestError(std::string("Parameter ") + name + " must be an object");
    return v;
}

Json success() {
    return Json{{"success", true}};
}

// The answer with one member (or element) left out, as a hub with a schema bug would send it.
Json without_member(Json answer, const std::string &member) {
    if (answer.is_object() && !answer.empty()) {
        if (member.empty())
            answer.erase(answer.begin());
        else
            answer.erase(member);
    } else if (answer.is_array() && !answer.empty()) {
        answer.erase(answer.begin());
    } else if (answer.is_string()) {
        answer = "";
    }
    return answer;
}

} // namespace

SimHub::SimHub(const Json &scenario) : _household(scenario, quellis::process_clock().now()) {}

std::unique_ptr<SimHub> SimHub::from_scenario(const std::string &name_or_path) {
    std::string path = name_or_path;
    if (!std::filesystem::exists(path))
        path = Household::scenario_path(name_or_path);
    return std::make_unique<SimHub>(Household::load_scenario_file(path));
}

double SimHub::_now() const {
    return quellis::process_clock().now() + _offset_s;
}

void SimHub::_step() {
    if (_held)
        return;
    const double now = _now();
    _carry_out_late_writes(now);
    _household.step_to(now);
    _arm_event_faults();
}

void SimHub::_arm_event_faults() {
    for (auto &[at, fault] : _household.take_event_faults()) {
        // "seconds" count from the event, in process-clock time.
        if (fault.lasts_s && !fault.until)
            fault.until = at - _offset_s + *fault.lasts_s;
        add_fault(fault);
    }
}

bool SimHub::_late_write_queued(const Json &params) const {
    return std::any_of(_late_writes.begin(), _late_writes.end(), [&](const LateWrite &w) {
        return w.params.at("thingId") == params.at("thingId") && w.params.at("stateTypeId") == params.at("stateTypeId");
    });
}

void SimHub::_queue_late_write(const Json &params, double due) {
    for (const LateWrite &w : _late_writes)
        if (w.params.at("thingId") == params.at("thingId") && w.params.at("stateTypeId") == params.at("stateTypeId"))
            due = std::max(due, w.due);
    // After every write due no later: the order of coming among writes due at the same time.
    const auto at = std::upper_bound(_late_writes.begin(), _late_writes.end(), due,
                                     [](double t, const LateWrite &w) { return t < w.due; });
    _late_writes.insert(at, LateWrite{due, params});
}

void SimHub::_carry_out_late_writes(double t) {
    while (!_late_writes.empty() && _late_writes.front().due <= t) {
        const LateWrite write = std::move(_late_writes.front());
        _late_writes.erase(_late_writes.begin());
        _household.step_to(write.due);
        try {
            const auto &thing_id = write.params.at("thingId").get_ref<const std::string &>();
            const auto &state_type_id = write.params.at("stateTypeId").get_ref<const std::string &>();
            _household.execute_action(thing_id, state_type_id, write.params.at("value"));
            if (_keep_writes)
                _note_write("execute_action", write.params, write.due - _offset_s);
            late_write_carried_out(_household, thing_id, state_type_id);
        } catch (const HubRequestError &) {
            // Checked as it came; a thing removed since takes nothing.
        }
    }
}

// --- the one road every hub request takes ---------------------------------------------------------

bool SimHub::_fault_applies(const Fault &fault, const std::string &method, const Json &params) const {
    if (fault.method != "*" && fault.method != method)
        return false;
    // Only a write can be carried out late.
    if (fault.kind == FaultKind::Slow && method != "execute_action")
        return false;
    if (!fault.thing_id.empty()) {
        auto thing = params.find("thingId");
        if (thing == params.end() || !thing->is_string() || thing->get_ref<const std::string &>() != fault.thing_id)
            return false;
    }
    if (!fault.state.empty()) {
        auto state_type = params.find("stateTypeId");
        if (method != "execute_action" || state_type == params.end() || !state_type->is_string())
            return false;
        const Thing *thing = _household.find_thing(params.value("thingId", std::string()));
        const auto *st = thing ? _household.class_of(*thing).state_type_by_id(state_type->get<std::string>()) : nullptr;
        if (!st || st->name != fault.state)
            return false;
    }
    if (fault.value) {
        auto value = params.find("value");
        if (method != "execute_action" || value == params.end() || *value != *fault.value)
            return false;
    }
    return true;
}

void SimHub::_drop_lapsed_faults() {
    const double now = quellis::process_clock().now();
    std::erase_if(_faults, [&](const Fault &f) { return f.until && now >= *f.until; });
}

std::optional<Fault> SimHub::_take_fault(const std::string &method, const Json &params) {
    _drop_lapsed_faults();
    // A fault of another kind goes before a slow hub's: a hub that is slow refuses or loses a write all the same.
    for (const bool slow : {false, true}) {
        for (auto it = _faults.begin(); it != _faults.end(); ++it) {
            if ((it->kind == FaultKind::Slow) != slow || !_fault_applies(*it, method, params))
                continue;
            if (it->after > 0) {
                --it->after;
                continue;
            }
            Fault f = *it;
            if (it->times > 0 && --it->times == 0)
                _faults.erase(it);
            return f;
        }
    }
    return std::nullopt;
}

WireReply SimHub::_call(const std::string &method, const Json &params, std::shared_ptr<const Json> *shared) {
    std::lock_guard lock(_mutex);
    _step();
    ++_requests[method];
    if (_keep_journal)
        _journal.push_back({method, params});
    std::optional<Fault> fault = _take_fault(method, params);
    WireReply reply;
    if (fault && fault->kind == FaultKind::Drop) {
        reply.kind = WireReply::Kind::Drop;
        return reply;
    }
    if (fault && fault->kind == FaultKind::Malformed) {
        reply.kind = WireReply::Kind::Malformed;
        reply.raw = "{\"jsonrpc\": \"2.0\", \"result\": {\"truncated";
        return reply;
    }
    if (fault && fault->kind == FaultKind::Error) {
        reply.kind = WireReply::Kind::Error;
        reply.error = fault->message;
        reply.error_code = fault->code.value_or(0);
        return reply;
    }
    if (fault && fault->kind == FaultKind::Lost) {
        reply.kind = WireReply::Kind::Lost;
        return reply;
    }
    std::shared_ptr<const Json> answer;
    try {
        // A write answered at once and carried out later; one after it to the same state waits its turn.
        const bool late = method == "execute_action" && ((fault && fault->kind == FaultKind::Slow) ||
                                                         (!_late_writes.empty() && _late_write_queued(params)));
        if (late) {
            _household.check_action(need_string(params, "thingId"), need_string(params, "stateTypeId"),
                                    need(params, "value"));
            double delay_s = 0;
            if (fault && fault->kind == FaultKind::Slow)
                delay_s = fault->delay_max_s
                              ? std::uniform_real_distribution<double>(fault->delay_s, *fault->delay_max_s)(_slow_rng)
                              : fault->delay_s;
            _queue_late_write(params, _now() + delay_s);
            reply.result = success();
            return reply;
        }
        answer = _answer(method, params);
        if (_keep_writes)
            _note_write(method, params, quellis::process_clock().now());
    } catch (const HubRequestError &e) {
        reply.kind = WireReply::Kind::Error;
        reply.error = e.what();
        return reply;
    } catch (const Json::exception &e) {
        reply.kind = WireReply::Kind::Error;
        reply.error = std::string("Invalid parameters: ") + e.what();
        return reply;
    }
    if (fault && fault->kind == FaultKind::MissingMember)
        reply.result = without_member(*answer, fault->member);
    // The request took effect (a write is done); only the answer has the wrong shape.
    else if (fault && fault->kind == FaultKind::Replace)
        reply.result = fault->replacement;
    else if (shared)
        *shared = std::move(answer);
    else
        reply.result = *answer;
    if (fault && fault->kind == FaultKind::Stall) {
        reply.kind = WireReply::Kind::Stall;
        reply.stall_s = fault->stall_s;
    }
    return reply;
}

void SimHub::_need_link(const std::string &method) {
    bool open, reconnect;
    {
        std::lock_guard lock(_mutex);
        open = _link_open;
        reconnect = _reconnect;
    }
    // Like HubLink: the first call after a lost connection opens a new one and shakes hands, unless told not to.
    if (open)
        return;
    if (!reconnect)
        throw hubkit::HubError(method + ": no connection to the hub");
    handshake();
}

bool SimHub::connected() const {
    std::lock_guard lock(_mutex);
    return _link_open;
}

void SimHub::set_reconnect(bool allowed) {
    std::lock_guard lock(_mutex);
    _reconnect = allowed;
}

void SimHub::set_retries_on_new_connection(int n) {
    std::lock_guard lock(_mutex);
    _retries_on_new_connection = n;
}

void SimHub::set_request_timeout(std::optional<double> seconds) {
    std::lock_guard lock(_mutex);
    _request_timeout_s = seconds;
}

std::uint64_t SimHub::requests_timed_out() const {
    std::lock_guard lock(_mutex);
    return _requests_timed_out;
}

bool SimHub::_take_new_connection() {
    std::lock_guard lock(_mutex);
    if (_link_open || _retries_on_new_connection <= 0)
        return false;
    --_retries_on_new_connection;
    return true;
}

// As HubLink does: while retries on a new connection are left, a request without a connection, or whose connection
// failed, is made again over a new one, a pause apart when the new one failed too.
template <class Once> auto SimHub::_retrying(const std::string &method, Once once) -> decltype(once()) {
    for (bool on_new = false;;) {
        try {
            if (_take_new_connection()) {
                on_new = true;
                handshake();
            } else {
                _need_link(method);
            }
            return once();
        } catch (const hubkit::RequestRefusedError &) {
            throw;
        } catch (const hubkit::RequestTimedOutError &) {
            // Given up, as HubLink does.
            std::lock_guard lock(_mutex);
            ++_requests_timed_out;
            throw;
        } catch (const hubkit::HubError &) {
            {
                std::lock_guard lock(_mutex);
                if (_link_open || _retries_on_new_connection <= 0)
                    throw;
            }
            if (on_new) {
                quellis::process_clock().sleep(hubkit::HubLink::NEW_CONNECTION_PAUSE_S);
                // As the daemon's interruption point does for HubLink's waits: the way out's bound ends the tries.
                quellis::check_stop_bound();
            }
        }
    }
}

Json SimHub::_in_process(const std::string &method, const Json &params) {
    return _retrying(method, [&] { return _finish(method, _call(method, params)); });
}

hubkit::Answer SimHub::read(hubkit::Read what, const std::string &id) {
    const std::string method = hubkit::method_of(what);
    const auto once = [&] {
        std::shared_ptr<const Json> shared;
        WireReply reply = _call(method, hubkit::read_params(what, id), &shared);
        if (shared && reply.kind == WireReply::Kind::Normal)
            return hubkit::Answer(std::move(shared), true);
        if (shared)
            reply.result = *shared; // a late answer: _finish waits for it and hands it out
        return hubkit::Answer(_finish(method, reply));
    };
    return _retrying(method, once);
}

Json SimHub::_finish(const std::string &method, const WireReply &reply) {
    auto lost = [&](const std::string &text) {
        {
            std::lock_guard lock(_mutex);
            _link_open = false;
        }
        return hubkit::HubError(fmt::format("{}: {}", method, text));
    };
    switch (reply.kind) {
    case WireReply::Kind::Normal:
        return reply.result;
    case WireReply::Kind::Error:
        throw hubkit::RequestRefusedError(fmt::format("{}: hub answered with an error: {}", method, reply.error),
                                          reply.error, reply.error_code != 0 ? reply.error_code : SIM_HUB_ERROR_CODE);
    case WireReply::Kind::Drop:
        throw lost("connection closed by the hub");
    case WireReply::Kind::Malformed:
        throw lost("answer is not valid JSON");
    case WireReply::Kind::Bytes: // the simulated household never sends these; bytes of the wire mean nothing here
        throw lost("answer is not valid JSON");
    case WireReply::Kind::Stall:
    case WireReply::Kind::Lost: {
        // The caller waits (the fake clock moves) until its time-out or the late answer.
        double timeout_s = in_process_timeout_s;
        {
            std::lock_guard lock(_mutex);
            timeout_s = _request_timeout_s.value_or(timeout_s);
        }
        if (reply.kind == WireReply::Kind::Lost || reply.stall_s >= timeout_s) {
            quellis::process_clock().sleep(timeout_s);
            const hubkit::HubError error = lost(fmt::format("no answer within {} s", timeout_s));
            throw hubkit::RequestTimedOutError(error.what());
        }
        quellis::process_clock().sleep(reply.stall_s);
        return reply.result;
    }
    }
    return reply.result;
}

// Each hub method's answer is exactly the object its callers read. The reads' answers are prepared once and handed
// out again while the household state behind them stands: a thing's states, the thing list, the configuration
// store, the state overrides.
std::shared_ptr<const Json> SimHub::_answer(const std::string &method, const Json &params) {
    // Compared as a view: the length first, no strlen per method name.
    const std::string_view called = method;
    Household &h = _household;
    const Household &view = _household;
    const Json &cfg = view.config();
    auto fresh = [](Json answer) { return std::make_shared<const Json>(std::move(answer)); };
    // An answer made of one member of the configuration store: looked at again when that member may have changed,
    // and kept while what it shows stands.
    auto from_config = [&](const std::string &member, const std::function<Json()> &make) {
        auto &known = _config_answers[method];
        const std::uint64_t version = view.config_version(member);
        if (known.second && known.first == version)
            return known.second;
        Json made = make();
        if (!known.second || !quellis::identical(*known.second, made))
            known.second = std::make_shared<const Json>(std::move(made));
        known.first = version;
        return known.second;
    };

    // {"<classId>": {"id", "name", "displayName", "interfaces": [text]}, ...}
    if (called == "get_thing_classes")
        return fresh(h.thing_classes_answer());
    // {"params": {"things": [{"id", "name", "thingClassId"}]}}
    if (called == "get_things")
        return h.prepared_things();
    // params {"thingClassId"} -> [{"defaultValue", "displayName", "id", "index", "ioType", "name",
    //                             "possibleValues", "type", "unit"}]
    if (called == "get_state_types")
        return h.prepared_state_types(need_string(params, "thingClassId"));
    // params {"thingId"} -> [{"filter", "stateTypeId", "value"} + {"minValue", "maxValue"} when ranged]
    if (called == "get_state_vals") {
        const std::string thing_id = need_string(params, "thingId");
        std::shared_ptr<const Json> answer = h.prepared_state_vals(thing_id);
        if (_state_overrides.empty())
            return answer;
        auto &known = _overridden_answers[thing_id];
        if (known.base == answer && known.overrides == _overrides_version)
            return known.answer;
        Json out = Json::array();
        for (auto entry : *answer) {
            auto it = _state_overrides.find({thing_id, entry["stateTypeId"].get<std::string>()});
            if (it == _state_overrides.end()) {
                out.push_back(std::move(entry));
            } else if (it->second) {
                entry["value"] = *it->second;
                out.push_back(std::move(entry));
            }
        }
        known = {answer, _overrides_version, fresh(std::move(out))};
        return known.answer;
    }
    // params {"thingId", "stateTypeId", "value"} -> {"success": true}; a refused action is an error
    if (called == "execute_action") {
        h.execute_action(need_string(params, "thingId"), need_string(params, "stateTypeId"), need(params, "value"));
        return fresh(success());
    }
    // params {"thingIds": [id], "from": epoch s, "to": epoch s | null, "sampleRate": "SampleRate1Min"}
    // -> {"thingPowerLogEntries": [{"thingId", "timestamp", "currentPower"}]} (all things mixed, by time)
    if (called == "get_thing_power_logs") {
        const Json &ids = need(params, "thingIds");
        if (!ids.is_array())
            throw HubRequestError("Parameter thingIds must be a list");
        std::vector<std::string> list;
        for (auto &id : ids) {
            if (!id.is_string())
                throw HubRequestError("Parameter thingIds must hold thing id strings");
            list.push_back(id.get<std::string>());
        }
        const Json &from = need(params, "from");
        if (!from.is_number())
            throw HubRequestError("Parameter from must be a number");
        std::optional<double> to;
        if (params.contains("to") && !params["to"].is_null()) {
            if (!params["to"].is_number())
                throw HubRequestError("Parameter to must be a number or null");
            to = params["to"].get<double>();
        }
        return fresh(h.power_logs_answer(list, from.get<double>(), to, need_string(params, "sampleRate")));
    }
    // {"epexdatasource": thing id}, or {} without a price data source
    if (called == "get_datasource_plugins")
        return from_config("datasourcePlugins", [&] { return cfg.value("datasourcePlugins", Json()); });
    // {"availableUseCases": [text]}
    if (called == "get_hems_use_cases")
        return from_config("availableUseCases", [&] {
            return Json{{"availableUseCases", cfg.value("availableUseCases", Json())}};
        });
    // {"rootMeterThingId": id}, or {} without a root meter
    if (called == "get_root_meter")
        return from_config("rootMeterThingId", [&] {
            return cfg.contains("rootMeterThingId") ? Json{{"rootMeterThingId", cfg["rootMeterThingId"]}}
                                                    : Json::object();
        });
    // {"housholdPhaseLimit": number}, or {} without a limit
    if (called == "get_phase_limit")
        return from_config("housholdPhaseLimit", [&] {
            return cfg.contains("housholdPhaseLimit") ? Json{{"housholdPhaseLimit", cfg["housholdPhaseLimit"]}}
                                                      : Json::object();
        });
    // {"emsConfigurations": [{"pvSurplusPriolist", "defaultPvSurplusPriolist", "limitPriolist",
    //                         "defaultLimitPriolist"}]}
    if (called == "get_ems_config")
        return from_config("emsConfigurations", [&] {
            return Json{{"emsConfigurations", cfg.value("emsConfigurations", Json())}};
        });
    // {"devConfigPvSurplus": {"filterTimeConstant", "postSwitchTimeout", "pidKp", "pidKi", "pidKd", "pidSetpoint"}}
    if (called == "get_dev_config_pv_surplus")
        return from_config("devConfigPvSurplus", [&] {
            return Json{{"devConfigPvSurplus", cfg.value("devConfigPvSurplus", Json())}};
        });
    // {"chargingSessionConfigurations": [record]}
    if (called == "get_charging_sessions")
        return from_config("chargingSessionConfigurations", [&] {
            return Json{{"chargingSessionConfigurations", cfg.value("chargingSessionConfigurations", Json())}};
        });
    // the thing id as a JSON string, maybe in braces; "" when there is none
    if (called == "get_grid_support_thing_id")
        return from_config("gridSupportThingId", [&] { return cfg.value("gridSupportThingId", Json()); });
    // {"<list name>": [entry]} for each configuration list
    for (auto &[name, member] : CONFIG_LISTS)
        if (method == name)
            return from_config(member, [&, member = member] { return Json{{member, cfg.value(member, Json())}}; });

    // The writes change one member of the store each, so only the answers made of it are looked at again.
    // params {"emsConfiguration": {...}} -> {"success": true}; becomes element 0 of "emsConfigurations"
    if (called == "set_ems_config") {
        h.config_member("emsConfigurations") = Json::array({need_object(params, "emsConfiguration")});
        return fresh(success());
    }
    // params {"chargingSessionConfiguration": {...}} -> {"success": true}; replaces the first record
    if (called == "set_charging_session") {
        const Json &rec = need_object(params, "chargingSessionConfiguration");
        Json &list = h.config_member("chargingSessionConfigurations");
        if (list.empty())
            list.push_back(rec);
        else
            list[0] = rec;
        return fresh(success());
    }
    // params {"batteryConfiguration": {...}} -> {"success": true}; replaces the entry with the same
    // "batteryThingId" (the first entry when the record names none), else it is added
    if (called == "set_battery_config") {
        const Json &rec = need_object(params, "batteryConfiguration");
        Json &list = h.config_member("batteryConfigurations");
        for (auto &entry : list)
            if (!rec.contains("batteryThingId") || entry.value("batteryThingId", Json()) == rec["batteryThingId"]) {
                entry = rec;
                return fresh(success());
            }
        list.push_back(rec);
        return fresh(success());
    }
    // params {"quellisState": {"currentState": JSON text, "timestamp": integer ms}} -> {"success": true}
    if (called == "set_quellis_state") {
        const Json &state = need_object(params, "quellisState");
        if (!state.contains("currentState") || !state["currentState"].is_string())
            throw HubRequestError("quellisState.currentState must be a string");
        if (!state.contains("timestamp") || !state["timestamp"].is_number_integer())
            throw HubRequestError("quellisState.timestamp must be an integer");
        h.config_member("quellisState") = state;
        ++_state_writes;
        return fresh(success());
    }
    throw HubRequestError("Unknown method: " + method);
}

// --- HubClient ----------------------------------------------------------------------------------

void SimHub::handshake() {
    WireReply reply;
    {
        std::lock_guard lock(_mutex);
        _step();
        ++_requests["handshake"];
        if (refuse_connections()) {
            _link_open = false;
            throw hubkit::ConnectionRefusedError("handshake: connection refused");
        }
        // Faults on "handshake" apply like on any method; the answer itself is the server's business.
        reply = _handshake_fault_reply();
        reply.result = Json{{"authenticationRequired", false}, {"authenticated", false}};
        // A handshake refused leaves no connection to go on with.
        _link_open = reply.kind != WireReply::Kind::Error;
    }
    if (reply.kind == WireReply::Kind::Error) {
        const int code = reply.error_code != 0 ? reply.error_code : SIM_HUB_ERROR_CODE;
        const std::string detail = fmt::format("error {}: {}", code, reply.error);
        throw hubkit::HandshakeRefusedError(fmt::format("handshake: hub answered with an error: {}", detail), detail,
                                            code);
    }
    _finish("handshake", reply);
}

WireReply SimHub::_handshake_fault_reply() {
    WireReply reply;
    if (auto f = _take_fault("handshake")) {
        reply.kind = f->kind == FaultKind::Error       ? WireReply::Kind::Error
                     : f->kind == FaultKind::Drop      ? WireReply::Kind::Drop
                     : f->kind == FaultKind::Malformed ? WireReply::Kind::Malformed
                     : f->kind == FaultKind::Stall     ? WireReply::Kind::Stall
                     : f->kind == FaultKind::Lost      ? WireReply::Kind::Lost
                                                       : WireReply::Kind::Normal;
        reply.error = f->message;
        reply.error_code = f->code.value_or(0);
        reply.stall_s = f->stall_s;
    }
    return reply;
}

WireReply SimHub::handshake_reply() {
    std::lock_guard lock(_mutex);
    _step();
    WireReply reply = _handshake_fault_reply();
    // The server answers a Malformed handshake as its own: only what the wire can say of a handshake is passed on.
    if (reply.kind == WireReply::Kind::Malformed)
        reply.kind = WireReply::Kind::Normal;
    return reply;
}

Json SimHub::get_thing_classes() {
    return _in_process("get_thing_classes", Json::object());
}
Json SimHub::get_things() {
    return _in_process("get_things", Json::object());
}
Json SimHub::get_state_types(const std::string &thing_class_id) {
    return _in_process("get_state_types", Json{{"thingClassId", thing_class_id}});
}
Json SimHub::get_state_vals(const std::string &thing_id) {
    return _in_process("get_state_vals", Json{{"thingId", thing_id}});
}
Json SimHub::execute_action(const std::string &thing_id, const std::string &state_type_id, const Json &value) {
    return _in_process("execute_action", Json{{"thingId", thing_id}, {"stateTypeId", state_type_id}, {"value", value}});
}
Json SimHub::get_thing_power_logs(const std::vector<std::string> &thing_ids, double from_, std::optional<double> to,
                                  const std::string &sample_rate) {
    Json params{{"thingIds", thing_ids}, {"from", from_}, {"to", nullptr}, {"sampleRate", sample_rate}};
    if (to)
        params["to"] = *to;
    return _in_process("get_thing_power_logs", params);
}
Json SimHub::get_datasource_plugins() {
    return _in_process("get_datasource_plugins", Json::object());
}
Json SimHub::get_hems_use_cases() {
    return _in_process("get_hems_use_cases", Json::object());
}
Json SimHub::get_root_meter() {
    return _in_process("get_root_meter", Json::object());
}
Json SimHub::get_phase_limit() {
    return _in_process("get_phase_limit", Json::object());
}
Json SimHub::get_ems_config() {
    return _in_process("get_ems_config", Json::object());
}
Json SimHub::get_dev_config_pv_surplus() {
    return _in_process("get_dev_config_pv_surplus", Json::object());
}
Json SimHub::get_charging_sessions() {
    return _in_process("get_charging_sessions", Json::object());
}
Json SimHub::get_grid_support_thing_id() {
    return _in_process("get_grid_support_thing_id", Json::object());
}
Json SimHub::get_heating_configs() {
    return _in_process("get_heating_configs", Json::object());
}
Json SimHub::get_switch_configs() {
    return _in_process("get_switch_configs", Json::object());
}
Json SimHub::get_heating_rod_configs() {
    return _in_process("get_heating_rod_configs", Json::object());
}
Json SimHub::get_charging_configs() {
    return _in_process("get_charging_configs", Json::object());
}
Json SimHub::get_charging_optimization_configs() {
    return _in_process("get_charging_optimization_configs", Json::object());
}
Json SimHub::get_pv_configs() {
    return _in_process("get_pv_configs", Json::object());
}
Json SimHub::get_battery_configs() {
    return _in_process("get_battery_configs", Json::object());
}
Json SimHub::get_dynamic_e_pricing_configs() {
    return _in_process("get_dynamic_e_pricing_configs", Json::object());
}
Json SimHub::set_ems_config(const Json &params) {
    return _in_process("set_ems_config", params);
}
Json SimHub::set_charging_session(const Json &params) {
    return _in_process("set_charging_session", params);
}
Json SimHub::set_battery_config(const Json &params) {
    return _in_process("set_battery_config", params);
}
Json SimHub::set_quellis_state(const Json &params) {
    return _in_process("set_quellis_state", params);
}

// --- WireHandler ----------------------------------------------------------------------------------

WireReply SimHub::handle(const std::string &method, const WireJson &params) {
    if (method.rfind("sim.", 0) == 0)
        return _control(method, params);
    return _call(method, params);
}

bool SimHub::refuse_connections() const {
    std::lock_guard lock(_mutex);
    if (!_refusing)
        return false;
    if (_refuse_until && quellis::process_clock().monotonic() >= *_refuse_until)
        return false;
    return true;
}

bool SimHub::hang_upgrades() const {
    std::lock_guard lock(_mutex);
    return _hang_upgrades_until && quellis::process_clock().monotonic() < *_hang_upgrades_until;
}

std::string SimHub::_resolve_thing(const Json &params) const {
    if (params.contains("thingId") && params["thingId"].is_string())
        return params["thingId"].get<std::string>();
    if (params.contains("thing") && params["thing"].is_string()) {
        auto *t = _household.find_by_key(params["thing"].get<std::string>());
        if (!t)
            throw HubRequestError("No thing named " + params["thing"].get<std::string>());
        return t->id;
    }
    throw HubRequestError("Missing parameter thingId (or thing, the scenario name)");
}

// Simulator controls on the wire. Every one answers an object; a bad request answers an error.
//   sim.refuse_connections {"seconds": S | null}    refuse new connections for S s, or until lifted
//   sim.accept_connections {}                       lift the refusal
//   sim.hang_upgrades      {"seconds": S}           accept new connections for S s but never answer their upgrade
//   sim.drop_connection    {}                       close this connection without an answer
//   sim.fault              {"method", "kind", "after", "times", "stallSeconds", "member", "message",
//                           "replacement", "thingId" | "thing", "state", "value", "seconds", "delaySeconds",
//                           "delayMaxSeconds", "seed"}  "thingId" to "value": only requests about that thing, and
//                           (execute_action) only writes of that state and of that value; "seconds": the fault lapses
//                           that long after it is set; kind "slow": writes answered at once and carried out
//                           "delaySeconds" later (2), or at a random time up to "delayMaxSeconds" ("seed" seeds
//                           it); kind "lost": neither carried out nor answered
//   sim.fail_nth_call      {"method", "n", "kind"}  the n-th call of method from now fails (kind: error)
//   sim.clear_faults       {}
//   sim.set_state          {"thingId" | "thing", "state", "value"}   any state, writable or not
//   sim.get_state          {"thingId" | "thing", "state"} -> {"value"}
//   sim.override_state     {"thingId" | "thing", "state", "value" | "remove": true}  answered instead of the state
//   sim.lift_state_override {"thingId" | "thing", "state"}  the household's own value answered again
//   sim.clear_state_overrides {}
//   sim.add_thing          {"thing": {"key", "kind", ...}, "withConfig": true} -> {"thingId"}
//   sim.remove_thing       {"thingId" | "thing"}
//   sim.set_param          {"thingId" | "thing", "name", "value"}   a physics parameter ("loadW", "kWp")
//   sim.set_site           {"name", "value"}                         "baseLoadW", "cloudFactor", ...
//   sim.set_config         {"member", "value"}       any configuration member, e.g. "switchConfigurations"
//   sim.get_config         {"member"} -> {"value"}
//   sim.update_config_entry {"member", "thingId" | "thing", "patch"}  merge a patch into that thing's entry
//   sim.set_use_cases      {"useCases": [text]}
//   sim.advance            {"seconds"} -> {"now"}
//   sim.time               {} -> {"now"}
//   sim.things             {} -> {"things": [{"key", "id", "kind", "thingClassId"}]}
//   sim.figures            {} -> figures, "now", "requests" (per method), "totalRequests", "faultsArmed"
//   sim.reset_figures      {}
//   sim.reset_counters     {}
//   sim.published_state    {} -> {"quellisState", "document", "writes"}
WireReply SimHub::_control(const std::string &method, const Json &p) {
    WireReply reply;
    reply.result = Json::object();
    try {
        const std::string name = method.substr(4);
        if (name == "drop_connection") {
            reply.kind = WireReply::Kind::Drop;
        } else if (name == "refuse_connections") {
            if (p.contains("seconds") && p["seconds"].is_number())
                refuse_connections_for(p["seconds"].get<double>());
            else
                refuse_connections_for(std::nullopt);
        } else if (name == "accept_connections") {
            accept_connections();
        } else if (name == "hang_upgrades") {
            const Json &s = need(p, "seconds");
            if (!s.is_number() || s.get<double>() < 0)
                throw HubRequestError("seconds must be a number of at least 0");
            hang_upgrades_for(s.get<double>());
        } else if (name == "fault") {
            add_fault(fault_from_params(p, [&](const std::string &key) {
                return _resolve_thing(Json{{"thing", key}});
            }));
        } else if (name == "fail_nth_call") {
            fail_nth_call(need_string(p, "method"), need(p, "n").get<int>(),
                          fault_kind_from_name(p.value("kind", std::string("error"))));
        } else if (name == "clear_faults") {
            clear_faults();
        } else if (name == "set_state") {
            set_state(_resolve_thing(p), need_string(p, "state"), need(p, "value"));
        } else if (name == "get_state") {
            reply.result["value"] = get_state(_resolve_thing(p), need_string(p, "state"));
        } else if (name == "override_state") {
            std::optional<Json> value;
            if (!p.value("remove", false))
                value = need(p, "value");
            override_state(_resolve_thing(p), need_string(p, "state"), value);
        } else if (name == "lift_state_override") {
            lift_state_override(_resolve_thing(p), need_string(p, "state"));
        } else if (name == "clear_state_overrides") {
            clear_state_overrides();
        } else if (name == "add_thing") {
            reply.result["thingId"] = add_thing(need_object(p, "thing"), p.value("withConfig", true));
        } else if (name == "remove_thing") {
            remove_thing(_resolve_thing(p));
        } else if (name == "set_param") {
            set_param(_resolve_thing(p), need_string(p, "name"), need(p, "value"));
        } else if (name == "set_site") {
            set_site(need_string(p, "name"), need(p, "value"));
        } else if (name == "set_config") {
            set_config(need_string(p, "member"), need(p, "value"));
        } else if (name == "get_config") {
            reply.result["value"] = get_config(need_string(p, "member"));
        } else if (name == "update_config_entry") {
            update_config_entry(need_string(p, "member"), _resolve_thing(p), need_object(p, "patch"));
        } else if (name == "set_use_cases") {
            set_use_cases(need(p, "useCases"));
        } else if (name == "advance") {
            const Json &s = need(p, "seconds");
            if (!s.is_number() || s.get<double>() < 0)
                throw HubRequestError("seconds must be a number of at least 0");
            advance(s.get<double>());
            reply.result["now"] = model_time();
        } else if (name == "time") {
            reply.result["now"] = model_time();
        } else if (name == "things") {
            std::lock_guard lock(_mutex);
            Json list = Json::array();
            for (auto &t : _household.things())
                list.push_back(
                    Json{{"key", t.key}, {"id", t.id}, {"kind", kind_name(t.kind)}, {"thingClassId", t.class_id}});
            reply.result["things"] = list;
        } else if (name == "figures") {
            reply.result = figures_json();
        } else if (name == "reset_figures") {
            reset_figures();
        } else if (name == "reset_counters") {
            reset_request_counts();
        } else if (name == "published_state") {
            reply.result = Json{{"quellisState", published_state()},
                                {"document", published_document()},
                                {"writes", published_state_writes()}};
        } else {
            throw HubRequestError("Unknown simulator control: " + method);
        }
    } catch (const HubRequestError &e) {
        reply = WireReply{};
        reply.kind = WireReply::Kind::Error;
        reply.error = e.what();
    } catch (const std::invalid_argument &e) {
        reply = WireReply{};
        reply.kind = WireReply::Kind::Error;
        reply.error = e.what();
    } catch (const Json::exception &e) {
        reply = WireReply{};
        reply.kind = WireReply::Kind::Error;
        reply.error = std::string("Invalid parameters: ") + e.what();
    }
    return reply;
}

// --- controls -------------------------------------------------------------------------------------

void SimHub::add_fault(const Fault &fault) {
    std::lock_guard lock(_mutex);
    if (fault.times == 0)
        return;
    _faults.push_back(fault);
    if (fault.lasts_s && !fault.until)
        _faults.back().until = quellis::process_clock().now() + *fault.lasts_s;
    if (fault.seed)
        _slow_rng.seed(*fault.seed);
}

void SimHub::fail_nth_call(const std::string &method, int n, FaultKind kind) {
    if (n < 1)
        throw std::invalid_argument("the first call is call 1");
    Fault f;
    f.method = method;
    f.kind = kind;
    f.after = n - 1;
    add_fault(f);
}

void SimHub::clear_faults() {
    std::lock_guard lock(_mutex);
    _faults.clear();
}

void SimHub::refuse_connections_for(std::optional<double> seconds) {
    std::lock_guard lock(_mutex);
    _refusing = true;
    _refuse_until.reset();
    if (seconds)
        _refuse_until = quellis::process_clock().monotonic() + *seconds;
}

void SimHub::accept_connections() {
    std::lock_guard lock(_mutex);
    _refusing = false;
    _refuse_until.reset();
}

void SimHub::hang_upgrades_for(double seconds) {
    std::lock_guard lock(_mutex);
    _hang_upgrades_until = quellis::process_clock().monotonic() + seconds;
}

std::string SimHub::id_of(const std::string &key) const {
    std::lock_guard lock(_mutex);
    return _household.id_of(key);
}

void SimHub::set_state(const std::string &thing_id, const std::string &state_name, const Json &value) {
    std::lock_guard lock(_mutex);
    _step();
    _household.set_state(thing_id, state_name, value);
}

Json SimHub::get_state(const std::string &thing_id, const std::string &state_name) {
    std::lock_guard lock(_mutex);
    _step();
    return _household.get_state(thing_id, state_name);
}

void SimHub::override_state(const std::string &thing_id, const std::string &state_name, std::optional<Json> value) {
    std::lock_guard lock(_mutex);
    ++_overrides_version;
    const Thing *t = _household.find_thing(thing_id);
    if (!t)
        throw HubRequestError("Thing not found: " + thing_id);
    const StateTypeDef *st = _household.class_of(*t).state_type(state_name);
    if (!st)
        throw HubRequestError("Thing " + thing_id + " has no state " + state_name);
    _state_overrides[{thing_id, st->id}] = std::move(value);
}

void SimHub::lift_state_override(const std::string &thing_id, const std::string &state_name) {
    std::lock_guard lock(_mutex);
    const Thing *t = _household.find_thing(thing_id);
    const StateTypeDef *st = t ? _household.class_of(*t).state_type(state_name) : nullptr;
    if (st && _state_overrides.erase({thing_id, st->id}))
        ++_overrides_version;
}

void SimHub::clear_state_overrides() {
    std::lock_guard lock(_mutex);
    ++_overrides_version;
    _overridden_answers.clear();
    _state_overrides.clear();
}

std::string SimHub::add_thing(const Json &desc, bool with_config) {
    std::lock_guard lock(_mutex);
    _step();
    return _household.add_thing(desc, with_config);
}

void SimHub::remove_thing(const std::string &thing_id) {
    std::lock_guard lock(_mutex);
    _step();
    _household.remove_thing(thing_id);
}

void SimHub::set_param(const std::string &thing_id, const std::string &name, const Json &value) {
    std::lock_guard lock(_mutex);
    _step();
    _household.set_param(thing_id, name, value);
}

void SimHub::set_site(const std::string &name, const Json &value) {
    std::lock_guard lock(_mutex);
    _step();
    _household.set_site(name, value);
}

void SimHub::set_config(const std::string &member, const Json &value) {
    std::lock_guard lock(_mutex);
    Json &cfg = _household.config();
    if (value.is_null() && (member == "rootMeterThingId" || member == "housholdPhaseLimit")) {
        cfg.erase(member);
        return;
    }
    if (!cfg.contains(member) && member != "rootMeterThingId" && member != "housholdPhaseLimit")
        throw HubRequestError("Unknown configuration member: " + member);
    cfg[member] = value;
}

Json SimHub::get_config(const std::string &member) const {
    std::lock_guard lock(_mutex);
    const Json &cfg = _household.config();
    if (!cfg.contains(member))
        return nullptr;
    return cfg[member];
}

void SimHub::update_config_entry(const std::string &list, const std::string &thing_id, const Json &patch) {
    std::lock_guard lock(_mutex);
    Json &cfg = _household.config();
    if (!cfg.contains(list) || !cfg[list].is_array())
        throw HubRequestError("Unknown configuration list: " + list);
    static const std::map<std::string, std::string> ID_MEMBER = {
        {"heatingConfigurations", "heatPumpThingId"},
        {"switchConfigurations", "switchThingId"},
        {"heatingRodConfigurations", "heatingRodThingId"},
        {"chargingConfigurations", "evChargerThingId"},
        {"chargingOptimizationConfigurations", "evChargerThingId"},
        {"pvConfigurations", "pvThingId"},
        {"batteryConfigurations", "batteryThingId"},
        {"dynamicElectricPricingConfigurations", "dynamicElectricPricingThingId"},
        {"chargingSessionConfigurations", "evChargerThingId"},
    };
    auto id_member = ID_MEMBER.find(list);
    if (id_member == ID_MEMBER.end())
        throw HubRequestError("Not a configuration list of things: " + list);
    for (auto &entry : cfg[list])
        if (entry.is_object() && entry.value(id_member->second, Json()) == thing_id) {
            entry.merge_patch(patch);
            return;
        }
    throw HubRequestError("No entry for thing " + thing_id + " in " + list);
}

void SimHub::set_use_cases(const Json &use_cases) {
    if (!use_cases.is_array())
        throw HubRequestError("useCases must be a list");
    set_config("availableUseCases", use_cases);
}

void SimHub::advance(double seconds) {
    if (!(seconds > 0))
        return;
    std::lock_guard lock(_mutex);
    if (auto *fake = dynamic_cast<quellis::FakeClock *>(&quellis::process_clock()))
        fake->advance(seconds);
    else
        _offset_s += seconds;
    _step();
}

void SimHub::hold(bool on) {
    std::lock_guard lock(_mutex);
    _held = on;
    _step();
}

double SimHub::model_time() {
    std::lock_guard lock(_mutex);
    _step();
    return _household.time();
}

Figures SimHub::figures() {
    std::lock_guard lock(_mutex);
    _step();
    return _household.figures();
}

Json SimHub::figures_json() {
    std::lock_guard lock(_mutex);
    _step();
    Json out = _household.figures().to_json();
    out["now"] = _household.time();
    Json req = Json::object();
    long total = 0;
    for (auto &[m, n] : _requests) {
        req[m] = n;
        total += n;
    }
    out["requests"] = req;
    out["totalRequests"] = total;
    // A fault no longer armed has been taken by its last request: a stalled one is being held now.
    _drop_lapsed_faults();
    out["faultsArmed"] = _faults.size();
    return out;
}

void SimHub::reset_figures() {
    std::lock_guard lock(_mutex);
    _step();
    _household.reset_figures();
}

Json SimHub::published_state() const {
    std::lock_guard lock(_mutex);
    return _household.config()["quellisState"];
}

Json SimHub::published_document() const {
    Json state = published_state();
    if (!state.is_object() || !state.contains("currentState") || !state["currentState"].is_string())
        return nullptr;
    try {
        return Json::parse(state["currentState"].get<std::string>());
    } catch (const Json::parse_error &) {
        return nullptr;
    }
}

void SimHub::keep_writes(bool on) {
    std::lock_guard lock(_mutex);
    _keep_writes = on;
    if (!on)
        _writes.clear();
}

std::vector<HubWrite> SimHub::take_writes() {
    std::lock_guard lock(_mutex);
    // With the writes a slow hub has carried out by now.
    _step();
    return std::exchange(_writes, {});
}

void SimHub::keep_journal(bool on) {
    std::lock_guard lock(_mutex);
    _keep_journal = on;
    if (!on)
        _journal.clear();
}

std::vector<HubRequest> SimHub::take_journal() {
    std::lock_guard lock(_mutex);
    return std::exchange(_journal, {});
}

void SimHub::_note_write(const std::string &method, const Json &params, double at) {
    if (method != "execute_action" && method.rfind("set_", 0) != 0)
        return;
    HubWrite write{at, method, params, {}, {}};
    if (method == "execute_action") {
        // Carried out, so the thing and its state type exist.
        write.thing_id = params.at("thingId").get<std::string>();
        if (const Thing *thing = _household.find_thing(write.thing_id))
            if (const auto *st =
                    _household.class_of(*thing).state_type_by_id(params.at("stateTypeId").get<std::string>()))
                write.state_name = st->name;
    }
    _writes.push_back(std::move(write));
}

int SimHub::published_state_writes() const {
    std::lock_guard lock(_mutex);
    return _state_writes;
}

std::map<std::string, long> SimHub::request_counts() const {
    std::lock_guard lock(_mutex);
    return _requests;
}

long SimHub::request_count(const std::string &method) const {
    std::lock_guard lock(_mutex);
    auto it = _requests.find(method);
    return it == _requests.end() ? 0 : it->second;
}

long SimHub::total_requests() const {
    std::lock_guard lock(_mutex);
    long total = 0;
    for (auto &[m, n] : _requests)
        total += n;
    return total;
}

void SimHub::reset_request_counts() {
    std::lock_guard lock(_mutex);
    _requests.clear();
}

void SimHub::with_household(const std::function<void(Household &)> &f) {
    std::lock_guard lock(_mutex);
    _step();
    f(_household);
}

} // namespace quellis::sim
