/*
 * Forwards hub calls to an inner client while an Inside scope books the wall time, and on request
 * the instructions, spent in it. Requests and answers go either straight through or by JSON-RPC
 * frames: writing the request and reading the answer stay outside the scope, while asking the
 * inner client and writing its answer are inside. The named calls share _call, read() adds a cache
 * of answer texts, and handshake and as_hub_work just open the scope. Buffers, ids and totals are
 * members changed without a lock, so one hub serves one thread at a time, and its scopes must not
 * nest.
 */
#include "timed_hub.hpp"

#include <fmt/format.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iterator>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define QUELLIS_HAVE_CALLGRIND 1
#endif

namespace quellis::bench {

// ---- instruction counts ---------------------------------------------------------------------------------------

InstructionCounter::InstructionCounter() {
    // Zeroed, so `disabled` stays 0 and the counter runs from the moment it is opened, without an
    // ioctl to start it.
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    // Leaving out kernel and hypervisor keeps the count to user space, which also needs fewer
    // rights than counting the kernel does.
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    // This thread only, on whatever processor it runs.
    _fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    // The instructions since the open make a working counter non-zero; a read that fails also
    // gives 0 and ends here.
    if (_fd >= 0 && read() == 0) {
        // Some virtual machines hand out a counter that never counts.
        close(_fd);
        // Makes available() false and keeps the destructor from closing the same descriptor twice.
        _fd = -1;
    }
}

InstructionCounter::~InstructionCounter() {
    if (_fd >= 0)
        close(_fd);
}

std::uint64_t InstructionCounter::read() const {
    std::uint64_t value = 0;
    // The leading :: picks the system call over this method of the same name. No read format was
    // asked for, so the kernel hands over one 64-bit running total, and callers take the
    // difference of two reads.
    if (_fd < 0 || ::read(_fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value))
        return 0;
    return value;
}

bool under_callgrind() {
#ifdef QUELLIS_HAVE_CALLGRIND
    // The macro gives the number of valgrind layers the program runs under, 0 on the bare
    // processor.
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

void callgrind_toggle_collect() {
#ifdef QUELLIS_HAVE_CALLGRIND
    // Collection starts off (--collect-atstart=no); callers pair their toggles.
    CALLGRIND_TOGGLE_COLLECT;
#endif
}

void callgrind_dump([[maybe_unused]] const std::string &label) {
#ifdef QUELLIS_HAVE_CALLGRIND
    CALLGRIND_DUMP_STATS_AT(label.c_str());
#endif
}

// ---- the time and instructions inside the inner client ---------------------------------------------------------

// Adds what its scope spends to the totals, also when the call throws.
class TimedHub::Inside {
public:
    // The clock starts before the counting is set up and stops first in the destructor. Under
    // callgrind the toggle must find collection on: it switches it off here and on again at the
    // end, so a nested scope would flip it the wrong way and book its time twice.
    explicit Inside(TimedHub &hub) : _hub(hub), _start(std::chrono::steady_clock::now()) {
        if (_hub._counting) {
            if (under_callgrind())
                callgrind_toggle_collect();
            if (_hub._counter && _hub._counter->available())
                _instructions = _hub._counter->read();
        }
    }
    ~Inside() {
        _hub._inner_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
        // Counting must not be switched on while a scope is open: _instructions would still be 0
        // and the counter's whole running total would be added.
        if (_hub._counting) {
            if (_hub._counter && _hub._counter->available())
                _hub._inner_instructions += _hub._counter->read() - _instructions;
            if (under_callgrind())
                callgrind_toggle_collect();
        }
    }
    // A copy would add the same span to the totals a second time.
    Inside(const Inside &) = delete;
    Inside &operator=(const Inside &) = delete;

private:
    TimedHub &_hub;
    std::chrono::steady_clock::time_point _start;
    std::uint64_t _instructions = 0;
};

using hubkit::Json;

// The inner client is asked by `call`; `method` and `params` only shape the frame and the error
// text, so they have to be kept in step with it by hand.
template <class F> Json TimedHub::_call(const char *method, const Json &params, F &&call) {
    if (!_through_text) {
        Inside inside(*this);
        return call();
    }
    // The daemon writes its request as the link does; the hub answers and writes its answer frame.
    const long long id = _next_id++;
    // Dumping the parameters happens before the scope opens, so it counts as the daemon's work.
    hubkit::write_request_frame(_out_frame, id, method, params.dump());
    {
        // The block ends the scope before the reader parses the frame. If the call throws, the id
        // is used up and the old answer frame stays until the next call clears it.
        Inside inside(*this);
        Json result = call();
        _in_frame.clear();
        // Doubled braces are fmt's escape for single ones: id 7 with an empty list gives
        // {"jsonrpc":"2.0","id":7,"result":[]}.
        fmt::format_to(std::back_inserter(_in_frame), R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, result.dump());
    }
    hubkit::FrameOutcome answer = _reader.read(_in_frame, id);
    if (answer.kind != hubkit::FrameOutcome::Kind::Answer)
        throw hubkit::HubError(fmt::format("Hub call '{}' failed: unreadable answer frame", method));
    // A member of a local is not moved on return by itself; without the move the whole answer
    // would be copied.
    return std::move(answer.result);
}

namespace {
const Json NO_PARAMS = Json::object();
}

void TimedHub::as_hub_work(const std::function<void()> &work) {
    Inside inside(*this);
    work();
}

hubkit::Answer TimedHub::read(hubkit::Read what, const std::string &id) {
    if (!_through_text) {
        Inside inside(*this);
        return _inner->read(what, id);
    }
    // As HubLink::read: the request as its operation sends it, the answer read as a repeated request's.
    const char *method = hubkit::method_of(what);
    hubkit::write_read_params_text(_read_params, what, id);
    // Method and parameter text together name the request, so equal requests meet the same entry
    // in _texts and the same key in the reader.
    _read_key.assign(method).append(_read_params);
    const long long rid = _next_id++;
    hubkit::write_request_frame(_out_frame, rid, method, _read_params);
    {
        Inside inside(*this);
        hubkit::Answer answer = _inner->read(what, id);
        // A new entry holds a null pointer, so its text gets written. Later the values are
        // compared by address, not content, which works because the entry keeps its value alive
        // and the address cannot be reused meanwhile.
        auto &text = _texts[_read_key];
        if (text.first != answer.shared())
            text = {answer.shared(), answer->dump()};
        _in_frame.clear();
        // The id differs for each request while the cached text stays the same, so only the frame
        // around it is new.
        fmt::format_to(std::back_inserter(_in_frame), R"({{"jsonrpc":"2.0","id":{},"result":{}}})", rid, text.second);
    }
    hubkit::FrameOutcome answer = _reader.read_shared(std::string_view(_in_frame), rid, _read_key);
    if (answer.kind != hubkit::FrameOutcome::Kind::Answer)
        throw hubkit::HubError(fmt::format("Hub call '{}' failed: unreadable answer frame", method));
    return answer.shared;
}

void TimedHub::handshake() {
    // No frame is written and no id is used here, whether through text or not.
    Inside inside(*this);
    _inner->handshake();
}
Json TimedHub::get_thing_classes() {
    return _call("get_thing_classes", NO_PARAMS, [&] { return _inner->get_thing_classes(); });
}
Json TimedHub::get_things() {
    return _call("get_things", NO_PARAMS, [&] { return _inner->get_things(); });
}
Json TimedHub::get_state_types(const std::string &thing_class_id) {
    return _call("get_state_types", Json{{"thingClassId", thing_class_id}},
                 [&] { return _inner->get_state_types(thing_class_id); });
}
Json TimedHub::get_state_vals(const std::string &thing_id) {
    return _call("get_state_vals", Json{{"thingId", thing_id}}, [&] { return _inner->get_state_vals(thing_id); });
}
Json TimedHub::execute_action(const std::string &thing_id, const std::string &state_type_id, const Json &value) {
    Json params = Json::object();
    params["thingId"] = thing_id;
    params["stateTypeId"] = state_type_id;
    params["value"] = value;
    return _call("execute_action", params, [&] { return _inner->execute_action(thing_id, state_type_id, value); });
}
Json TimedHub::get_thing_power_logs(const std::vector<std::string> &thing_ids, double from_, std::optional<double> to,
                                    const std::string &sample_rate) {
    Json params = Json::object();
    params["thingIds"] = thing_ids;
    params["from"] = from_;
    // An open end is sent as an explicit null, so the member is present in either case.
    params["to"] = to ? Json(*to) : Json(nullptr);
    params["sampleRate"] = sample_rate;
    return _call("get_thing_power_logs", params,
                 [&] { return _inner->get_thing_power_logs(thing_ids, from_, to, sample_rate); });
}
Json TimedHub::get_datasource_plugins() {
    return _call("get_datasource_plugins", NO_PARAMS, [&] { return _inner->get_datasource_plugins(); });
}
Json TimedHub::get_hems_use_cases() {
    return _call("get_hems_use_cases", NO_PARAMS, [&] { return _inner->get_hems_use_cases(); });
}
Json TimedHub::get_root_meter() {
    return _call("get_root_meter", NO_PARAMS, [&] { return _inner->get_root_meter(); });
}
Json TimedHub::get_phase_limit() {
    return _call("get_phase_limit", NO_PARAMS, [&] { return _inner->get_phase_limit(); });
}
Json TimedHub::get_ems_config() {
    return _call("get_ems_config", NO_PARAMS, [&] { return _inner->get_ems_config(); });
}
Json TimedHub::get_dev_config_pv_surplus() {
    return _call("get_dev_config_pv_surplus", NO_PARAMS, [&] { return _inner->get_dev_config_pv_surplus(); });
}
Json TimedHub::get_charging_sessions() {
    return _call("get_charging_sessions", NO_PARAMS, [&] { return _inner->get_charging_sessions(); });
}
Json TimedHub::get_grid_support_thing_id() {
    return _call("get_grid_support_thing_id", NO_PARAMS, [&] { return _inner->get_grid_support_thing_id(); });
}
Json TimedHub::get_heating_configs() {
    return _call("get_heating_configs", NO_PARAMS, [&] { return _inner->get_heating_configs(); });
}
Json TimedHub::get_switch_configs() {
    return _call("get_switch_configs", NO_PARAMS, [&] { return _inner->get_switch_configs(); });
}
Json TimedHub::get_heating_rod_configs() {
    return _call("get_heating_rod_configs", NO_PARAMS, [&] { return _inner->get_heating_rod_configs(); });
}
Json TimedHub::get_charging_configs() {
    return _call("get_charging_configs", NO_PARAMS, [&] { return _inner->get_charging_configs(); });
}
Json TimedHub::get_charging_optimization_configs() {
    return _call("get_charging_optimization_configs", NO_PARAMS,
                 [&] { return _inner->get_charging_optimization_configs(); });
}
Json TimedHub::get_pv_configs() {
    return _call("get_pv_configs", NO_PARAMS, [&] { return _inner->get_pv_configs(); });
}
Json TimedHub::get_battery_configs() {
    return _call("get_battery_configs", NO_PARAMS, [&] { return _inner->get_battery_configs(); });
}
Json TimedHub::get_dynamic_e_pricing_configs() {
    return _call("get_dynamic_e_pricing_configs", NO_PARAMS, [&] { return _inner->get_dynamic_e_pricing_configs(); });
}
Json TimedHub::set_ems_config(const Json &params) {
    return _call("set_ems_config", params, [&] { return _inner->set_ems_config(params); });
}
Json TimedHub::set_charging_session(const Json &params) {
    return _call("set_charging_session", params, [&] { return _inner->set_charging_session(params); });
}
Json TimedHub::set_battery_config(const Json &params) {
    return _call("set_battery_config", params, [&] { return _inner->set_battery_config(params); });
}
Json TimedHub::set_quellis_state(const Json &params) {
    return _call("set_quellis_state", params, [&] { return _inner->set_quellis_state(params); });
}

} // namespace quellis::bench
