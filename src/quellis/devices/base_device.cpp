/*
 * Keeps a device's record of states in step with the hub's answers and writes states back through
 * the hub client. A refresh skips unchanged answers, passes on only the changed values where it
 * can, and otherwise files all values by name in set_states, which sets up or updates the record.
 * Implausible readings arrive as exceptions; they are collected as refusals and mark the device
 * unreadable until a refresh goes through. An accepted write is noted as on its way until the hub
 * shows its value or its time is over. These notes can be parked for the whole process, so that a
 * device object made later for the same thing starts with them.
 */
#include "quellis/devices/base_device.hpp"

#include "hubkit/hub_client.hpp"
#include "quellis/device_manager.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/plausibility.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace quellis::devices {

namespace detail {

std::string short_type_name(const std::type_info &type) {
    // Asked for every cycle (a controller's class name); demangling is costly and a type's name never changes.
    static std::mutex mutex;
    static std::unordered_map<std::type_index, std::string> known;
    // Held over lookup and filling: try_emplace puts in an empty name first, which another thread
    // would otherwise return as the finished one. The result is a copy, so nobody reads the map
    // outside the lock.
    std::lock_guard lock(mutex);
    auto [it, added] = known.try_emplace(std::type_index(type));
    if (!added)
        return it->second;
    int status = 0;
    char *demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    // If demangling fails, the raw type name is used instead of an error.
    std::string name = (status == 0 && demangled) ? demangled : type.name();
    // The demangler allocates with malloc, so the text is freed here and not deleted; free accepts
    // null.
    std::free(demangled);
    // Drop namespaces, but not the "::" inside template arguments.
    auto angle = name.find('<');
    // The search runs backwards from the first angle bracket: "a::B<c::D>" becomes "B<c::D>", and
    // "a::b::C" without one becomes "C".
    auto cut = name.rfind("::", angle == std::string::npos ? std::string::npos : angle);
    it->second = cut == std::string::npos ? name : name.substr(cut + 2);
    return it->second;
}

// To be called only from within a catch block: it throws the current exception again to learn its
// kind, and without one the program would end. The kinds listed are kept, with owner and state put
// before their text, so callers can still tell them apart.
void rethrow_state_error(const std::string &owner, std::string_view state) {
    auto text = [&](const char *what) {
        return fmt::format("{}: state \"{}\" cannot be read: {}", owner, state, what);
    };
    try {
        throw;
    } catch (const KeyError &e) {
        throw KeyError(text(e.what()));
    } catch (const ValueError &e) {
        throw ValueError(text(e.what()));
    } catch (const TypeError &e) {
        throw TypeError(text(e.what()));
    } catch (const Error &e) {
        throw Error(text(e.what()));
    } catch (const std::exception &e) {
        // Conversion errors of the JSON library: a member of the wrong kind.
        throw TypeError(text(e.what()));
    }
}

} // namespace detail

bool state_values_equal(const Json &a, const Json &b) {
    return json_values_equal(a, b);
}

namespace {

WritesOnTheirWay &parked_writes() {
    // Made at the first call, so it does not depend on the order in which static objects of
    // different sources are set up.
    static WritesOnTheirWay parked;
    return parked;
}

} // namespace

void park_writes_on_their_way(WritesOnTheirWay writes) {
    // Replaces whatever was parked before; the two sets are not merged.
    parked_writes() = std::move(writes);
}

void forget_writes_on_their_way() {
    parked_writes().clear();
}

BaseDevice::BaseDevice(std::string hub_thing_id_, std::string class_name)
    : hub_thing_id(std::move(hub_thing_id_)), log(quellis::get_logger("quellis.devices.base_device." + class_name)),
      _class_name(std::move(class_name)) {
    // Copied, not taken: a device made only to look at the thing leaves them to the one that controls it; they lapse
    // with their time to show.
    if (const auto parked = parked_writes().find(hub_thing_id); parked != parked_writes().end())
        _on_their_way = parked->second;
}

namespace {

// Drops the writes whose time to show is over (the oldest first: they are in the order written); true when none is
// left of that state.
bool lapse_writes(std::vector<WriteOnItsWay> &writes, double now_s) {
    std::erase_if(writes, [now_s](const WriteOnItsWay &write) {
        // The limit itself counts as over: a write exactly that old is dropped.
        return now_s - write.written_s >= BaseDevice::WRITE_SHOWN_WITHIN_S;
    });
    return writes.empty();
}

} // namespace

std::optional<Json> BaseDevice::value_on_its_way(std::string_view state_type_id) const {
    const auto writes = _on_their_way.find(state_type_id);
    if (writes == _on_their_way.end())
        return std::nullopt;
    // Reading also tidies up: expired writes are dropped here although the method is const. An
    // emptied entry is erased, so an entry that is left has a last element to return.
    if (lapse_writes(writes->second, process_clock().monotonic())) {
        _on_their_way.erase(writes);
        return std::nullopt;
    }
    // The newest write, as that is the value the state should end at.
    return writes->second.back().value;
}

std::vector<Json> BaseDevice::values_on_their_way(std::string_view state_type_id) const {
    std::vector<Json> values;
    // This call has dropped the expired writes, so the entry exists and is not empty when it is
    // looked up again below. The values come out oldest first.
    if (!value_on_its_way(state_type_id))
        return values;
    for (const auto &write : _on_their_way.find(state_type_id)->second)
        values.push_back(write.value);
    return values;
}

// Tells whether a write of the value can be left out. If the device shows 1 while a 0 is on its
// way, asking for 1 gives false, because the state is about to leave 1.
bool BaseDevice::shows_and_keeps(std::string_view state_type_id, const Json &shown, const Json &value) const {
    if (!state_values_equal(shown, value))
        return false;
    const auto coming = value_on_its_way(state_type_id);
    return !coming || state_values_equal(*coming, value);
}

DeviceWritesOnTheirWay BaseDevice::writes_on_their_way() const {
    const double now_s = process_clock().monotonic();
    // erase hands back the following entry, so the loop goes on correctly after a removal. The
    // caller gets a copy that later writes do not change.
    for (auto writes = _on_their_way.begin(); writes != _on_their_way.end();)
        writes = lapse_writes(writes->second, now_s) ? _on_their_way.erase(writes) : std::next(writes);
    return _on_their_way;
}

void BaseDevice::_note_shown(const Json &raw_state_vals) {
    if (_on_their_way.empty() || !raw_state_vals.is_array())
        return;
    for (const auto &raw : raw_state_vals) {
        if (!raw.is_object())
            continue;
        const auto id = raw.find("stateTypeId");
        const auto value = raw.find("value");
        if (id == raw.end() || !id->is_string() || value == raw.end())
            continue;
        // Shown in the order written: the first on its way, once the device shows it (and a value written again after
        // itself with it).
        const auto writes = _on_their_way.find(id->get_ref<const std::string &>());
        if (writes == _on_their_way.end())
            continue;
        auto &pending = writes->second;
        // With 5, 5 and 7 on their way, a shown 5 takes off both fives and leaves the 7. A shown
        // value that differs from the first one waiting takes off nothing.
        while (!pending.empty() && state_values_equal(*value, pending.front().value))
            pending.erase(pending.begin());
        if (pending.empty())
            _on_their_way.erase(writes);
    }
}

namespace {
// Up to this many states are looked up one by one; more through a hash index.
constexpr std::size_t FEW_STATES = 8;
} // namespace

// The result points at the values inside by_name and does not copy them, so by_name must outlive
// it. Anything but an object gives an empty result.
RawStates RawStates::of(const Json &by_name) {
    RawStates out;
    if (by_name.is_object())
        for (auto it = by_name.begin(); it != by_name.end(); ++it)
            out.add(it.key(), it.value());
    return out;
}

// Gives the place of the name, or the number of items when it is not there; add and find both rely
// on that answer.
std::size_t RawStates::_slot(std::string_view name) const {
    if (_items.size() <= FEW_STATES) {
        for (std::size_t i = 0; i < _items.size(); ++i)
            if (_items[i].first == name)
                return i;
        return _items.size();
    }
    // The index is filled on demand and only with what was added since. With 9 items and an empty
    // index all 9 go in; after a tenth, only that one. Names are unique among the items, so
    // comparing the two sizes is enough to see what is missing.
    if (_index.size() != _items.size())
        for (std::size_t i = _index.size(); i < _items.size(); ++i)
            _index.emplace(_items[i].first, i);
    auto it = _index.find(name);
    return it == _index.end() ? _items.size() : it->second;
}

void RawStates::add(std::string_view name, const Json &raw) {
    std::size_t slot = _slot(name);
    // A name given twice keeps its place and takes the later value. The size then does not grow,
    // by which set_states notices the duplicate.
    if (slot < _items.size())
        _items[slot].second = &raw;
    else
        _items.emplace_back(name, &raw);
}

const Json *RawStates::find(std::string_view name) const {
    std::size_t slot = _slot(name);
    return slot < _items.size() ? _items[slot].second : nullptr;
}

void BaseDevice::set_states(const std::vector<StateType> &raw_state_types, const Json &raw_state_vals) {
    // Dropped first, so that a failure anywhere below leaves no earlier answer to compare the next
    // one with.
    _refreshed_from.reset();
    _note_shown(raw_state_vals);
    // The keys are views into raw_state_types and live no longer than this call.
    std::unordered_map<std::string_view, const StateType *> types_by_id;
    types_by_id.reserve(raw_state_types.size());
    for (const auto &type : raw_state_types)
        types_by_id[type.id] = &type;

    // File each raw value under its state's name, in the hub's order; nothing changes when one is unknown.
    RawStates raw_state_vals_dict;
    std::vector<std::string> names;
    // Emptied before the checks that can throw: without names _refresh_changed declines and the
    // next refresh files everything again.
    _value_names.clear();
    if (!raw_state_vals.is_array())
        throw TypeError(fmt::format("{}: state values are not a list", _owner()));
    for (const auto &raw : raw_state_vals) {
        auto id = raw.is_object() ? raw.find("stateTypeId") : raw.end();
        if (id == raw.end() || !id->is_string())
            throw KeyError(fmt::format("{}: state value without a state type id: {}", _owner(), cut_text(raw.dump())));
        auto type = types_by_id.find(id->get_ref<const std::string &>());
        if (type == types_by_id.end())
            throw KeyError(
                fmt::format("{}: unknown state type id {}", _owner(), cut_text(id->get_ref<const std::string &>())));
        raw_state_vals_dict.add(type->second->name, raw);
        names.push_back(type->second->name);
    }
    // Three values of which two share a name give 2 filed states but 3 names. The names are then
    // dropped, which rules out the update by place: a change to the earlier of the two would
    // otherwise override the later one that counts.
    if (raw_state_vals_dict.size() != names.size())
        names.clear();
    _value_names = std::move(names);
    _values_read += raw_state_vals.size();

    if (!is_initialized())
        _initialize_states(raw_state_vals_dict);
    else
        _update_states(raw_state_vals_dict);
}

bool BaseDevice::refresh_needed(const hubkit::Answer &state_types_answer, const hubkit::Answer &state_vals) const {
    // A missing earlier answer means that no refresh has gone through yet or that the last one
    // failed or was refused; then even the same answers are read again.
    return !_refreshed_from || !is_initialized() || !_refreshed_from->state_types.same_as(state_types_answer) ||
           !_refreshed_from->state_vals.same_as(state_vals);
}

bool BaseDevice::refresh(const hubkit::Answer &state_types_answer, const std::vector<StateType> &state_types,
                         const hubkit::Answer &state_vals) {
    if (!refresh_needed(state_types_answer, state_vals))
        return false;
    // Starts the collection for this attempt; what an earlier one refused must not be counted
    // again.
    _refusals.clear();
    _note_shown(*state_vals);
    try {
        // False from the shortcut means that it changed nothing, so the full way can still start
        // from an untouched record.
        if (!_refresh_changed(state_types_answer, *state_vals))
            set_states(state_types, *state_vals);
        _unreadable = false;
        _refused_states.clear();
    } catch (const ImplausibleReading &) {
        // The record is current all the same, with each refused reading as it was (a first refresh: as nothing).
        if (!is_initialized())
            throw;
        // Both ways dropped the earlier answers before touching the record, so the next refresh
        // looks at this reading again even if the hub repeats it.
        _take_refusals();
        return false;
    }
    if (!_implausible_episodes.empty()) {
        _implausible_episodes.clear();
        log.info("{} reads plausibly again.", _owner());
    }
    // Kept only once the refresh went through: a failed one is tried again with the same answers.
    _refreshed_from = RefreshedFrom{state_types_answer, state_vals};
    // True only when the record was brought up to date; unchanged answers and refused readings
    // both give false.
    return true;
}

// Checks the present record again without a new answer from the hub. The check throws at the first
// bad reading, so each round refuses that one, zeroes it and starts over: with two bad readings
// the third round passes and both are refused. It also ends when a reading cannot be zeroed. A
// device already unreadable is left alone, as its refusals stand.
void BaseDevice::recheck_plausible() {
    if (!is_initialized() || _unreadable)
        return;
    _refusals.clear();
    // Each failed check zeroes one reading; a record has fewer states than this.
    for (int tries = 0; tries < 64; ++tries) {
        try {
            _check_plausible(*base_states());
            break;
        } catch (const ImplausibleReading &e) {
            _refuse(e);
            if (!_zero_reading(e.state))
                break;
        }
    }
    if (_refusals.empty())
        return;
    _take_refusals();
    // The record now differs from the hub's answer, so the next refresh must not skip that answer
    // as already known.
    _refreshed_from.reset();
}

void BaseDevice::_refuse(const ImplausibleReading &e) {
    // The same state may be refused once for each cause, but not twice for the same one.
    for (const auto &r : _refusals)
        if (r.state == e.state && r.cause == e.cause)
            return;
    _refusals.push_back(e);
}

void BaseDevice::_take_refusals() {
    _unreadable = true;
    _refused_states.clear();
    for (const auto &r : _refusals)
        _refused_states.insert(r.state);
    // An episode of a reading that is read again goes with it; the note that all reads plausibly comes once none is
    // left.
    std::erase_if(_implausible_episodes, [&](const auto &episode) {
        // The key must be built exactly as in _note_implausible. If the two differed, running
        // episodes would be dropped here and announced as new at every refusal.
        return std::none_of(_refusals.begin(), _refusals.end(),
                            [&](const auto &r) { return episode.first == r.state + " " + r.cause; });
    });
    for (const auto &r : _refusals)
        _note_implausible(r);
}

// Picks what stands in for a refused reading. With a last reading of 500 W and an implausible new
// one, the 500 W entry is returned whole; if the record already holds those 500 W, they were
// refused too and the value becomes 0.0. Null comes back when there is no last reading to use and
// the record has no such state.
Json BaseDevice::_kept_reading(const BaseStates &record, const BaseStates *current, std::string_view state) const {
    const Json fresh = record.to_json();
    const auto now = fresh.find(std::string(state));
    if (current) {
        const Json last = current->to_json();
        const auto was = last.find(std::string(state));
        // The last reading, unless the record holds it already (it was refused in its turn).
        if (was != last.end() && was->is_object() && !(now != fresh.end() && state_values_equal(*now, *was)))
            return *was;
    }
    if (now == fresh.end() || !now->is_object())
        return Json();
    // Only the value is replaced, so the entry keeps its state type id and other members.
    Json zero = *now;
    zero["value"] = 0.0;
    return zero;
}

bool BaseDevice::_refresh_changed(const hubkit::Answer &state_types_answer, const Json &state_vals) {
    if (!_refreshed_from || !is_initialized() || !_refreshed_from->state_types.same_as(state_types_answer))
        return false;
    // Refers into the kept answer, which is let go before the update below; it is not to be used
    // after the comparison.
    const Json &before = *_refreshed_from->state_vals;
    const std::size_t n = _value_names.size();
    // Values are compared place by place, so both lists must be as long as the list of names. An
    // empty list of names means that the last filing failed or held duplicates.
    if (n == 0 || !before.is_array() || !state_vals.is_array() || before.size() != n || state_vals.size() != n)
        return false;
    // A value of the same state type at the same place files under the same name as before.
    auto same_type = [](const Json &a, const Json &b) {
        if (!a.is_object() || !b.is_object())
            return false;
        auto x = a.find("stateTypeId"), y = b.find("stateTypeId");
        return x != a.end() && y != b.end() && x->is_string() && *x == *y;
    };
    RawStates changed;
    for (std::size_t i = 0; i < n; ++i) {
        if (hubkit::identical(before[i], state_vals[i]))
            continue;
        // Another state type at this place means the hub's order changed and the stored names no
        // longer fit; the full way takes over.
        if (!same_type(before[i], state_vals[i]))
            return false;
        changed.add(_value_names[i], state_vals[i]);
    }
    // As set_states: an answer that fails leaves nothing to build on.
    _refreshed_from.reset();
    _values_read += changed.size();
    // Gets pointers into state_vals, just for the changed places. The set is empty when a new
    // answer holds the same values; the refresh still counts, and refresh then keeps the new
    // answer.
    _update_changed_states(changed);
    return true;
}

void BaseDevice::_on_hub_state_change(const std::string &state_type_name) {
    auto states = base_states();
    std::string signal_name = state_type_name + "_changed";
    // Asked first, so that the text of the state is built only when it is logged.
    if (log.enabled(Level::DEBUG))
        log.debug("{} changed. Sending signal {}.", states->state_text(state_type_name), signal_name);
    get_signal(signal_name, true).send(static_cast<BaseDevice *>(this), states->state_data(state_type_name));
}

StateSignal &BaseDevice::get_signal(const std::string &name, bool create) {
    auto it = signals.find(name);
    // Only this device's own table is consulted, so without create a name not used on this device
    // before is a KeyError. The table keeps a pointer and does not own the signal.
    if (it != signals.end())
        return *it->second;
    if (!create)
        throw KeyError("Signal " + name + " not found.");
    StateSignal &signal = named_signal<StateData>(name);
    signals[name] = &signal;
    return signal;
}

bool BaseDevice::has_interface(const std::string &interface_name) const {
    for (const auto &name : interfaces)
        if (name == interface_name)
            return true;
    return false;
}

bool BaseDevice::operator==(const BaseDevice &other) const {
    if (this == &other)
        return true;
    // Asked in both directions, so that a == b and b == a agree when one class derives from the
    // other.
    return hub_thing_id == other.hub_thing_id &&
           (_is_instance_of_my_class(other) || other._is_instance_of_my_class(*this));
}

void BaseDevice::_require_registered() const {
    if (!device_manager)
        throw PreconditionError(fmt::format("{} is not registered with a device manager", _owner()));
}

hubkit::HubClient &BaseDevice::_hub() const {
    _require_registered();
    return device_manager->hubrpc;
}

void BaseDevice::_execute_action(const std::string &state_type_id, const Json &value) const {
    hubkit::HubClient &hub = _hub();
    try {
        // What follows applies to an accepted write only. A refusal is handled below; any other
        // error goes to the caller, and the write is not noted as on its way.
        hub.execute_action(hub_thing_id, state_type_id, value);
        auto &pending = _on_their_way[state_type_id];
        const double now_s = process_clock().monotonic();
        // Those whose time is over go first: a state written every cycle and never shown keeps a few seconds' writes.
        lapse_writes(pending, now_s);
        // Repeating the newest value only renews its time: writing 5, 5, 7, 5 leaves 5, 7, 5. The
        // last entry stays the youngest, so the order by time holds.
        if (!pending.empty() && state_values_equal(pending.back().value, value))
            pending.back().written_s = now_s;
        else
            pending.push_back(WriteOnItsWay{value, now_s});
    } catch (const hubkit::RequestRefusedError &e) {
        // A refusal does not throw: it is remembered until a write of the same state is accepted,
        // and the caller goes on. The count keeps rising, while due decides whether this one is
        // logged.
        _writes_refused.insert(state_type_id);
        ++_writes_refused_count;
        if (_refused_writes.due(state_type_id))
            log.warning("The hub refused {} = {} for {}: {}. Written again while control still wants it.",
                        cut_text(_state_name_of(state_type_id)), value.dump(), _owner(), e.hub_message());
        return;
    }
    _refused_writes.clear(state_type_id);
    _writes_refused.erase(state_type_id);
}

std::string BaseDevice::_state_name_of(const std::string &state_type_id) const {
    if (is_initialized()) {
        // Goes through the whole record, which is acceptable for a log text. Without a match, or
        // before the first refresh, the id itself serves as the name.
        const Json states = base_states()->to_json();
        for (const auto &[name, state] : states.items())
            if (state.is_object() && state.value("stateTypeId", std::string()) == state_type_id)
                return name;
    }
    return state_type_id;
}

std::string BaseDevice::_owner() const {
    return fmt::format("{} \"{}\"", _class_name, cut_text(hub_thing_id));
}

void BaseDevice::_note_implausible(const ImplausibleReading &e) {
    const double now_s = process_clock().monotonic();
    // try_emplace leaves the start time of a running episode alone; the second result is true only
    // for the first sighting, which is the one announced.
    auto [episode, begins] = _implausible_episodes.try_emplace(e.state + " " + e.cause, ImplausibleEpisode{now_s});
    if (begins) {
        log.warning("{}. The device keeps its last reading, and nothing is raised on it, until it reads plausibly "
                    "again.",
                    e.what());
        return;
    }
    // The hint comes once per episode, and only when the reading is refused again after the
    // waiting time.
    if (!e.hint.empty() && !episode->second.hint_said && now_s - episode->second.since_s >= IMPLAUSIBLE_HINT_AFTER_S) {
        episode->second.hint_said = true;
        // The minutes are cut, not rounded: 450 s are given as 7.
        log.warning("{}: state \"{}\" has not been readable for {} minutes: {}.", _owner(), e.state,
                    static_cast<long long>((now_s - episode->second.since_s) / 60), e.hint);
    }
}

void BaseDevice::_check_plausible(const BaseStates &fresh) const {
    _check_power_states(fresh);
}

void BaseDevice::_check_power_states(const BaseStates &fresh, std::initializer_list<std::string_view> except) const {
    // The first bad state ends the check, as _implausible throws. Names in except are passed over.
    for (std::string_view name : POWER_STATES) {
        if (std::find(except.begin(), except.end(), name) != except.end())
            continue;
        const auto value = fresh.state_value(name);
        // A state that is absent or holds no number is not judged here.
        if (!value || !value->is_number())
            continue;
        const double w = value->get<double>();
        // Tested before the bound and with a cause of its own, so that NaN and infinity form an
        // episode separate from a finite value that is too large.
        if (!std::isfinite(w))
            _implausible(name, "not finite", fmt::format("{} W is no power", json_convert::repr(*value)));
        if (!plausible_power_w(w))
            _implausible(name, "beyond bound",
                         fmt::format("{} W lies beyond the {} W no household reaches", json_convert::repr(*value),
                                     json_convert::repr(Json(MAX_PLAUSIBLE_POWER_W))));
    }
}

void BaseDevice::_implausible(std::string_view state, const std::string &cause, const std::string &why,
                              const std::string &hint) const {
    // The cause is part of the episode's key and must stay the same from one reading to the next;
    // changing numbers belong in why. Otherwise every new value would open an episode and log
    // another warning.
    throw ImplausibleReading(fmt::format("{}: state \"{}\" cannot be read: {}", _owner(), state, why),
                             std::string(state), cause, hint);
}

void BaseDevice::_missing_state(std::string_view name) const {
    throw PreconditionError(fmt::format("{} has no state \"{}\"", _owner(), name));
}

} // namespace quellis::devices
