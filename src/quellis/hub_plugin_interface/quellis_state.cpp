/*
 * Keeps the daemon's published state and sends it to the hub when it changes. Forecast and
 * operating-state signals reach the handler, which passes them to the setters of QuellisState; a
 * setter stores the value and calls _notify_changed, and the resulting signal makes the handler
 * write the whole document. Inside batch_changes that signal is held back and sent at most once at
 * the end. heartbeat repeats the write when enough time has passed, and get_json_state reuses its
 * last text while the state is the same.
 */
#include "quellis/hub_plugin_interface/quellis_state.hpp"

#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"

#include <cmath>
#include <cstring>

namespace quellis {

namespace {

Logger &state_log() {
    return get_logger("quellis.hub_plugin_interface");
}

// Walks objects and arrays itself so that separators carry a space, which the library's compact
// dump leaves out: {"a":[1,2]} becomes {"a": [1, 2]}. Only scalars and keys go through dump, with
// non-ASCII characters escaped and invalid UTF-8 replaced rather than thrown on.
void dump_into(const Json &value, std::string &out) {
    switch (value.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ", ";
            first = false;
            out += Json(it.key()).dump(-1, ' ', true, Json::error_handler_t::replace);
            out += ": ";
            dump_into(it.value(), out);
        }
        out += '}';
        break;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (auto &element : value) {
            if (!first)
                out += ", ";
            first = false;
            dump_into(element, out);
        }
        out += ']';
        break;
    }
    case Json::value_t::number_float:
        // JSON has no NaN or infinity; finite numbers fall through to the plain dump.
        if (!std::isfinite(value.get<double>())) {
            out += "null";
            break;
        }
        [[fallthrough]];
    default:
        out += value.dump(-1, ' ', true, Json::error_handler_t::replace);
    }
}

Json sorted_array(const QuellisState::ThingIds &ids) {
    // std::set<std::string> orders by unsigned character codes already.
    Json out = Json::array();
    for (auto &id : ids)
        out.push_back(id);
    return out;
}

} // namespace

std::string dump_state_json(const Json &value) {
    std::string out;
    dump_into(value, out);
    return out;
}

// There is no default label: a value cast from an int that matches no enumerator leaves the switch
// and gives false, which set_operating_state relies on to refuse it.
bool is_operating_state(OperatingState state) {
    switch (state) {
    case OperatingState::UNSET:
    case OperatingState::RUNNING:
    case OperatingState::BUSY:
    case OperatingState::RESTARTING:
    case OperatingState::SHUTDOWN:
    case OperatingState::ERROR:
        return true;
    }
    return false;
}

std::string operating_state_name(OperatingState state) {
    switch (state) {
    case OperatingState::UNSET:
        return "OperatingState.UNSET";
    case OperatingState::RUNNING:
        return "OperatingState.RUNNING";
    case OperatingState::BUSY:
        return "OperatingState.BUSY";
    case OperatingState::RESTARTING:
        return "OperatingState.RESTARTING";
    case OperatingState::SHUTDOWN:
        return "OperatingState.SHUTDOWN";
    case OperatingState::ERROR:
        return "OperatingState.ERROR";
    }
    return fmt::format("OperatingState({})", static_cast<int>(state));
}

// ---- QuellisState ------------------------------------------------------------------------------------------

void QuellisState::batch_changes(const std::function<void()> &block) {
    // Only the outermost batch starts and ends the hold: with one batch inside another the depth
    // goes 1, 2, 1, 0, and the signal waits for 0.
    if (_batch_depth++ == 0) {
        _batching = true;
        _pending_change = false;
    }
    try {
        block();
    } catch (...) {
        // Announce what the block changed before its error continues; an error of that write wins.
        _end_batch();
        throw;
    }
    // Outside the try, so an error thrown by the signal here does not run _end_batch a second
    // time.
    _end_batch();
}

void QuellisState::_end_batch() {
    if (--_batch_depth > 0)
        return;
    // Both flags are cleared before the signal goes out, so a change made by a receiver is
    // announced by itself instead of being held.
    _batching = false;
    if (_pending_change) {
        _pending_change = false;
        signals::quellisstate_changed.send(this);
    }
}

void QuellisState::_notify_changed() {
    if (_batching) {
        _pending_change = true;
        return;
    }
    signals::quellisstate_changed.send(this);
}

// Has no equality test, unlike the other setters, so the same forecast set again is announced
// again.
void QuellisState::set_forecast(Forecast new_forecast) {
    state_log().debug("QuellisState: Setting forecast");
    forecast = std::move(new_forecast);
    _notify_changed();
}

void QuellisState::set_operating_state(OperatingState state) {
    if (!is_operating_state(state)) {
        state_log().error(Code{3}, "QuellisState: Invalid operating state");
        return;
    }
    if (operating_state == static_cast<int>(state))
        return;
    state_log().debug("QuellisState: Setting operating state from {} to {}",
                      operating_state_name(get_operating_state()), operating_state_name(state));
    operating_state = static_cast<int>(state);
    _notify_changed();
}

// Replaces the whole set; an equal one causes no signal and so no write to the hub.
void QuellisState::set_runtime_exceeded_things(ThingIds things) {
    if (things == _things_with_exceeded_runtime)
        return;
    _things_with_exceeded_runtime = std::move(things);
    _notify_changed();
}

void QuellisState::set_switch_down_blocked_things(ThingIds things) {
    if (things == _switch_down_blocked_things)
        return;
    _switch_down_blocked_things = std::move(things);
    _notify_changed();
}

// ---- QuellisStateHandler -----------------------------------------------------------------------------------

QuellisStateHandler::QuellisStateHandler(hubkit::HubClient &hubrpc) : hubrpc(hubrpc) {
    signals::forecast_changed.connect(this, &QuellisStateHandler::_on_forecast_changed);
    signals::operating_state_changed.connect(this, &QuellisStateHandler::_on_operating_state_changed);
    signals::quellisstate_changed.connect(this, &QuellisStateHandler::_on_quellisstate_changed);
}

void QuellisStateHandler::_on_forecast_changed(const Forecast &forecast) {
    state.set_forecast(forecast);
}

void QuellisStateHandler::_on_operating_state_changed(const OperatingState &operating_state) {
    state.set_operating_state(operating_state);
}

void QuellisStateHandler::_on_quellisstate_changed() {
    write();
}

std::string QuellisStateHandler::get_json_state() const {
    // The heartbeat writes the same document again and again; it is made anew only when the state behind it moved.
    auto &known = _published;
    // Bit for bit: -0.0 and 0.0 are equal numbers but different texts.
    auto same_forecast = [](const std::optional<Forecast> &a, const std::optional<Forecast> &b) {
        if (!a || !b)
            return !a && !b;
        // The sizes must match before memcmp, which reads a's length from both; empty data is
        // settled first because its pointer may be null.
        return a->source == b->source && a->data.size() == b->data.size() &&
               (a->data.empty() ||
                std::memcmp(a->data.data(), b->data.data(), a->data.size() * sizeof(a->data[0])) == 0);
    };
    if (known.valid && same_forecast(known.forecast, state.forecast) &&
        known.operating_state == state.operating_state && known.runtime_exceeded == state.runtime_exceeded_things() &&
        known.switch_down_blocked == state.switch_down_blocked_things())
        return known.text;
    Json doc = Json::object();
    if (state.forecast) {
        Json data = Json::array();
        for (auto &[t, v] : state.forecast->data)
            data.push_back(Json::array({t, v}));
        doc["forecast"] = Json{{"source", state.forecast->source}, {"data", std::move(data)}};
    } else {
        doc["forecast"] = nullptr;
    }
    doc["operating_state"] = state.operating_state;
    doc["runtime_exceeded_things"] = sorted_array(state.runtime_exceeded_things());
    doc["switch_down_blocked_things"] = sorted_array(state.switch_down_blocked_things());
    // The text is kept with a copy of every input it was built from. A new member of the document
    // needs its own comparison above, or a stale text would be returned.
    known.text = dump_state_json(doc);
    known.forecast = state.forecast;
    known.operating_state = state.operating_state;
    known.runtime_exceeded = state.runtime_exceeded_things();
    known.switch_down_blocked = state.switch_down_blocked_things();
    known.valid = true;
    return known.text;
}

void QuellisStateHandler::write() {
    state_log().debug("Writing quellis state");
    Json inner = Json::object();
    // The state travels as JSON text inside a string member. The timestamp stays outside it, so a
    // new time does not make the kept text useless.
    inner["currentState"] = get_json_state();
    // Times 1000 with the fraction cut off: 12.3456 gives 12345.
    inner["timestamp"] = static_cast<long long>(process_clock().now() * 1000.0);
    Json params = Json::object();
    params["quellisState"] = std::move(inner);
    if (state_log().enabled(Level::DEBUG))
        state_log().debug("{}", params.dump(-1, ' ', false, Json::error_handler_t::replace));
    hubrpc.set_quellis_state(params);
}

void QuellisStateHandler::heartbeat() {
    if (process_clock().now() - last_heartbeat > heartbeat_interval) {
        state_log().debug("Sending heartbeat");
        // Set before the write, so when the write throws the next heartbeat still waits a full
        // interval. Writes caused by changes do not move it.
        last_heartbeat = process_clock().now();
        write();
    }
}

} // namespace quellis
