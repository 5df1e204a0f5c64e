#pragma once
// A device mirrors one hub thing: its identity, the interfaces of its thing class and a typed record of its
// current states. Each refresh builds a new record and replaces the old one whole; every changed state is
// announced on the process-wide signal "<state>_changed". Setters write one hub state each as an action.
//
// A device kind is three small pieces:
//
//     struct SwitchStates : StateRecord<SwitchStates> {
//         std::optional<FloatStateVal> totalEnergyConsumed; // optional: empty when the hub does not report it
//         BoolStateVal power;                               // required: a refresh without it fails
//         static constexpr auto state_fields() {
//             return std::tuple{state_field("totalEnergyConsumed", &SwitchStates::totalEnergyConsumed),
//                               state_field("power", &SwitchStates::power)};
//         }
//     };
//     class Switch : public TypedDevice<Switch, SwitchStates>, public ControllableConsumer {
//     public:
//         using TypedDevice::TypedDevice;
//         void set_power(bool value) { _execute_action(states()->power, value); }
//     };
//
// Field names are the hub's state names; each field holds a state value record (FloatStateVal, IntRangeStateVal
// ...). Devices are held as std::shared_ptr<BaseDevice> by the device manager (owner) and the controllers.
#include "hubkit/hub_client.hpp"
#include "quellis/controllers/commanded_value.hpp"
#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/json.hpp"
#include "quellis/platform/json_convert.hpp"
#include "quellis/signals.hpp"
#include "quellis/state_values.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace quellis {
class DeviceManager;
struct StateType;
} // namespace quellis
namespace quellis::controllers {
class BaseController;
}

namespace quellis::devices {

// What a per-state signal ("<state>_changed") carries: the state's new value as its record holds it, integers as
// std::int64_t; std::monostate for none. The sender is the device.
using StateData = std::variant<std::monostate, bool, std::int64_t, double, std::string, Json>;
using StateSignal = Signal<StateData>;

// ---------------------------------------------------------------------------------------------------------------
// State records

// The raw state objects of one refresh by state name, in the hub's order: a view into the hub's answer and the
// state types, valid while they are. A name filed twice keeps its first place and its last object.
class RawStates {
public:
    RawStates() = default;
    // The members of a JSON object {state name: raw state object}; nothing for anything else.
    static RawStates of(const Json &by_name);

    void add(std::string_view name, const Json &raw);
    // The raw object filed under `name`, or null.
    const Json *find(std::string_view name) const;

    std::size_t size() const { return _items.size(); }
    auto begin() const { return _items.begin(); }
    auto end() const { return _items.end(); }

private:
    // Where `name` is filed, or size() when nowhere; many names are looked up through a hash index.
    std::size_t _slot(std::string_view name) const;

    std::vector<std::pair<std::string_view, const Json *>> _items;
    mutable std::unordered_map<std::string_view, std::size_t> _index;
};

// Read-only view of any device's state record, by hub state name.
struct BaseStates {
    virtual ~BaseStates() = default;
    // True when the record declares a state of that name, also when that optional state is empty.
    virtual bool has_state(std::string_view name) const = 0;
    // The `value` of a declared state that is present; empty for an empty optional or an undeclared name.
    virtual std::optional<Json> state_value(std::string_view name) const = 0;
    // The `value` of a present state as the per-state signals carry it; none for an empty optional or an
    // undeclared name.
    virtual StateData state_data(std::string_view name) const = 0;
    // The text form of a present state's value record ("FloatStateVal(value=50.0, ...)"); "None" when empty.
    virtual std::string state_text(std::string_view name) const = 0;
    // The declared state names in declaration order.
    virtual std::vector<std::string_view> state_names() const = 0;
    // Every present state as {name: {"value": ..., "filter": ..., "stateTypeId": ..., ...}}, declaration order.
    virtual Json to_json() const = 0;
};

// One declared state: its hub name and the record member that holds it (`V` or `std::optional<V>`).
template <class R, class M> struct StateField {
    std::string_view name;
    M R::*member;
};
template <class R, class M> constexpr StateField<R, M> state_field(std::string_view name, M R::*member) {
    return {name, member};
}

namespace detail {
template <class T> struct optional_traits : std::false_type { using value_type = T; };
template <class T> struct optional_traits<std::optional<T>> : std::true_type { using value_type = T; };

template <class V> const V *present(const V &v) {
    return &v;
}
template <class V> const V *present(const std::optional<V> &v) {
    return v ? &*v : nullptr;
}

// Builds one state value record from the hub's raw state object, by the shared record conversion.
template <class V> V convert_state_val(const Json &raw, std::string_view name) {
    return json_convert::convert<V>(raw, std::string(name));
}

// Two values of one declared state compare as the hub means it: numbers by value, objects as maps.
template <class T> bool same_value(const T &a, const T &b) {
    if constexpr (std::is_same_v<T, Json>)
        return json_values_equal(a, b);
    else
        return a == b;
}

// A state's value as the per-state signals carry it: integers as std::int64_t.
template <class T> StateData signal_data(const T &value) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
        return StateData(std::in_place_type<std::int64_t>, value);
    else
        return StateData(std::in_place_type<T>, value);
}

// "quellis::devices::Battery" -> "Battery".
std::string short_type_name(const std::type_info &type);

// Rethrows a failed state build as the same error kind, with the device and the state named.
[[noreturn]] void rethrow_state_error(const std::string &owner, std::string_view state);
} // namespace detail

// Base of every typed state record; `Self` lists its states in `static constexpr auto state_fields()`.
template <class Self> struct StateRecord : BaseStates {
    static bool declares(std::string_view name) {
        bool found = false;
        for_each_field([&](auto field) { found = found || field.name == name; });
        return found;
    }

    // Builds a record from the raw hub state objects by state name. A required state that is missing or null fails
    // with KeyError; a null optional state is read as absent; members the record does not declare are ignored.
    // `owner` names the device in error messages.
    static std::shared_ptr<const Self> from_raw(const RawStates &raw_by_name, const std::string &owner) {
        auto record = std::make_shared<Self>();
        for_each_field([&](auto field) { read_field(*record, field, raw_by_name.find(field.name), owner); });
        return record;
    }
    // `previous` with the states of `changed` read again, by the rules of from_raw: the record from_raw builds when
    // every other state reads as it did for `previous`. The states are read in declaration order, so a failure is
    // the one from_raw meets first.
    static std::shared_ptr<const Self> with_changes(const Self &previous, const RawStates &changed,
                                                    const std::string &owner) {
        // Field by field, as from_raw builds it: a state read again is not copied first (it may be a long series).
        auto record = std::make_shared<Self>();
        for_each_field([&](auto field) {
            if (const Json *raw = changed.find(field.name))
                read_field(*record, field, raw, owner);
            else
                (*record).*(field.member) = previous.*(field.member);
        });
        return record;
    }
    // The same from a JSON object {state name: raw hub state object}.
    static std::shared_ptr<const Self> from_raw(const Json &raw_by_name, const std::string &owner) {
        return from_raw(RawStates::of(raw_by_name), owner);
    }

    // How the state `name` of `fresh` stands against `previous`: not declared, empty now, changed (or empty
    // before) or the same value.
    enum class Change { undeclared, empty, changed, same };
    static Change change_of(std::string_view name, const Self &previous, const Self &fresh) {
        Change out = Change::undeclared;
        for_each_field([&](auto field) {
            if (field.name != name)
                return;
            const auto *now = detail::present(fresh.*(field.member));
            const auto *before = detail::present(previous.*(field.member));
            out = !now                                            ? Change::empty
                  : !before                                       ? Change::changed
                  : detail::same_value(before->value, now->value) ? Change::same
                                                                  : Change::changed;
        });
        return out;
    }
    // True when the record declares `name` and holds a value for it.
    bool has_value(std::string_view name) const {
        bool out = false;
        for_each_field(
            [&](auto field) { out = out || (field.name == name && detail::present(self().*(field.member))); });
        return out;
    }

    bool has_state(std::string_view name) const override { return declares(name); }

    std::optional<Json> state_value(std::string_view name) const override {
        std::optional<Json> out;
        for_each_field([&](auto field) {
            if (field.name == name)
                if (auto *v = detail::present(self().*(field.member)))
                    out = json_convert::Converter<std::remove_cvref_t<decltype(v->value)>>::to_json(v->value);
        });
        return out;
    }

    StateData state_data(std::string_view name) const override {
        StateData out;
        for_each_field([&](auto field) {
            if (field.name == name)
                if (auto *v = detail::present(self().*(field.member)))
                    out = detail::signal_data(v->value);
        });
        return out;
    }

    std::string state_text(std::string_view name) const override {
        std::string out = "None";
        for_each_field([&](auto field) {
            if (field.name == name)
                if (auto *v = detail::present(self().*(field.member)))
                    out = json_convert::repr(*v);
        });
        return out;
    }

    std::vector<std::string_view> state_names() const override {
        std::vector<std::string_view> out;
        for_each_field([&](auto field) { out.push_back(field.name); });
        return out;
    }

    Json to_json() const override {
        Json out = Json::object();
        for_each_field([&](auto field) {
            if (auto *v = detail::present(self().*(field.member)))
                out[std::string(field.name)] = json_convert::Converter<std::remove_cvref_t<decltype(*v)>>::to_json(*v);
        });
        return out;
    }

private:
    const Self &self() const { return static_cast<const Self &>(*this); }
    template <class F> static void for_each_field(F &&f) {
        std::apply([&](auto... field) { (f(field), ...); }, Self::state_fields());
    }

    // Reads one declared state of `record` from its raw hub state object (null: not delivered).
    template <class Field>
    static void read_field(Self &record, Field field, const Json *raw, const std::string &owner) {
        using M = std::remove_cvref_t<decltype(record.*(field.member))>;
        using V = typename detail::optional_traits<M>::value_type;
        bool null_value = false;
        if (raw != nullptr) {
            auto value = raw->is_object() ? raw->find("value") : raw->end();
            null_value = raw->is_null() || (raw->is_object() && value != raw->end() && value->is_null());
        }
        if constexpr (detail::optional_traits<M>::value) {
            if (raw == nullptr || null_value) {
                record.*(field.member) = std::nullopt;
                return;
            }
        } else if (raw == nullptr || null_value) {
            throw KeyError(fmt::format("{}: required state \"{}\" {}", owner, field.name,
                                       raw == nullptr ? "is missing" : "is null"));
        }
        try {
            record.*(field.member) = detail::convert_state_val<V>(*raw, field.name);
        } catch (...) {
            detail::rethrow_state_error(owner, field.name);
        }
    }
};

// A reading the household cannot have (plausibility.hpp): a power or a grid operator's limit that is not finite
// or beyond MAX_PLAUSIBLE_POWER_W, a PV production beyond the installed peak, a grid power beyond what the household
// can draw or feed in. The state "cannot be read" like one of the wrong kind; `state` and `cause` tell what and why,
// `hint` (may be empty) what to check when it goes on for minutes.
class ImplausibleReading : public ValueError {
public:
    ImplausibleReading(const std::string &text, std::string state_, std::string cause_, std::string hint_ = {})
        : ValueError(text), state(std::move(state_)), cause(std::move(cause_)), hint(std::move(hint_)) {}
    std::string state;
    std::string cause;
    std::string hint;
};

// An implausible reading that goes on this long says what to check (ImplausibleReading::hint).
inline constexpr double IMPLAUSIBLE_HINT_AFTER_S = 120;

// The states whose values are powers or limits in W, whatever the device kind: checked at every refresh.
inline constexpr std::string_view POWER_STATES[] = {"currentPower",       "currentPowerPhaseA", "currentPowerPhaseB",
                                                    "currentPowerPhaseC", "lpcValue",           "lppValue"};

// Marks the device kinds that the device manager counts as controllable consumers
// (battery, charge point, heat pump, heating rod, switch).
class ControllableConsumer {
public:
    virtual ~ControllableConsumer() = default;
};

// A write the hub answered: the value, and when it was written (monotonic s).
struct WriteOnItsWay {
    Json value;
    double written_s = 0;
};
// One device's writes on their way, by state type id, in the order they were written (the order the hub carries out
// the writes of one state in; a value written again after itself is one write, of the later time); and a pass's, by
// thing id.
using DeviceWritesOnTheirWay = std::map<std::string, std::vector<WriteOnItsWay>, std::less<>>;
using WritesOnTheirWay = std::map<std::string, DeviceWritesOnTheirWay>;

// The writes a pass's devices have on their way as it ends, its clean-up's hand-backs among them, by thing id and
// state type id: a slow hub carries them out after the next pass has begun, and that pass's device of the same thing
// takes them as its own when it is made (for what is left of their time to show). Parking replaces what was parked.
void park_writes_on_their_way(WritesOnTheirWay writes);
// Forgets them (a new process in the same address space).
void forget_writes_on_their_way();

// ---------------------------------------------------------------------------------------------------------------
// Devices

class BaseDevice {
public:
    virtual ~BaseDevice() = default;
    BaseDevice(const BaseDevice &) = delete;
    BaseDevice &operator=(const BaseDevice &) = delete;

    const std::string hub_thing_id;
    // Written by the device manager at every refresh; empty until the thing was first found on the hub.
    std::optional<std::string> hub_thing_class_id;
    // Interface names of the thing's class; filled by the device manager at the first refresh.
    std::vector<std::string> interfaces;
    // Set by the device manager once it has refreshed the device completely the first time.
    bool initialized = false;
    // The signals of the process-wide registry that this device has used, by name.
    std::map<std::string, StateSignal *> signals;
    // Set by DeviceManager::add_device; setters reach the hub client through it.
    DeviceManager *device_manager = nullptr;
    // Back link to the controller that took the device; set (and cleared) by the controller.
    controllers::BaseController *controller = nullptr;
    // "quellis.devices.base_device.<Class>".
    Logger &log;

    // The class name without namespace, as the logs and the device logger names show it ("Battery", "HeatPump").
    const std::string &class_name() const { return _class_name; }

    // Present power in W; none when not available.
    virtual std::optional<double> current_power() const { return std::nullopt; }
    // Largest power the device can provide in W; none when not available.
    virtual std::optional<double> max_power() const { return std::nullopt; }
    // True once the device holds a state record (after its first successful refresh).
    virtual bool is_initialized() const = 0;
    // The current state record as a generic view; PreconditionError "set_states not yet called" before the first
    // refresh. Typed access: states() of the device kind.
    virtual std::shared_ptr<const BaseStates> base_states() const = 0;

    Logger &get_logger() const { return log; }

    // Refreshes the device from the hub's state types of its class and its raw state values (a JSON list of
    // {"stateTypeId", "value", "filter", ...}). A value whose state type is unknown is a KeyError and nothing of
    // the device changes; a record that cannot be built leaves the previous one (ImplausibleReading for a reading
    // the household cannot have). Change signals are sent after the new record is current.
    void set_states(const std::vector<StateType> &raw_state_types, const Json &raw_state_vals);

    // The refresh of the device manager, from the hub's answers (`state_types` read from `state_types_answer`).
    // Answers that are those of the device's last refresh (the same values) leave the device as it is: rebuilding
    // its record would give the same values and send no signal. Answers true when the device was refreshed.
    // A reading the household cannot have makes the device unreadable for this refresh: that reading keeps its last
    // value (a first refresh reads it as 0), and the device's other states are read as they come. Each episode of
    // such readings is said once per state and cause with a WARNING when it begins, once more with what to check when
    // it lasts IMPLAUSIBLE_HINT_AFTER_S, and with one INFO note when the device reads plausibly again.
    bool refresh(const hubkit::Answer &state_types_answer, const std::vector<StateType> &state_types,
                 const hubkit::Answer &state_vals);
    // True when the last refresh found a reading the household cannot have: that reading is the one of the refresh
    // before, and what rests on this device's readings holds back (the limit tier raises no limit, the PV surplus
    // is not distributed on an unreadable grid meter).
    bool unreadable() const { return _unreadable; }
    // True when the last refresh found the reading of `state` one the household cannot have.
    bool unreadable(std::string_view state) const { return _unreadable && _refused_states.count(state) > 0; }
    // True when the hub refused the last write of the state of this state type id (a write it answered without an
    // error, carried out or not yet, is not refused).
    bool last_write_refused(std::string_view state_type_id) const { return _writes_refused.count(state_type_id) > 0; }
    // The value last written to the state of this state type id that the hub answered and the device has not shown
    // since, while it has its time to show it (WRITE_SHOWN_WITHIN_S): the hub may carry it out any moment. A write of
    // the pass before (its clean-up's hand-back) counts as one of this device's own (park_writes_on_their_way).
    // Writes of one state are shown in the order they were written: a write is shown once the device shows it after
    // every earlier one of that state (a device that shows a value again before an earlier, other value written
    // landed shows its old state, and both are still to come).
    std::optional<Json> value_on_its_way(std::string_view state_type_id) const;
    // Every value of that state on its way, in the order the hub carries them out (the last is value_on_its_way):
    // the device shows each in turn, however briefly.
    std::vector<Json> values_on_their_way(std::string_view state_type_id) const;
    // Whether the device shows `value` in the state whose `shown` value is given and keeps it: no other value written
    // is on its way. A setter that writes only a change writes a value shown but about to be overwritten.
    bool shows_and_keeps(std::string_view state_type_id, const Json &shown, const Json &value) const;
    // Every such write, by state type id (what the pass parks as it ends).
    DeviceWritesOnTheirWay writes_on_their_way() const;
    // s a device has to show a write the hub answered: the commanded values' time to show, one rule for both.
    static constexpr double WRITE_SHOWN_WITHIN_S = controllers::CommandedValue<Json>::RETRY_INTERVAL_S;
    // How many writes of this device the hub has refused since the device was made: a caller that makes writes
    // through other code tells from it whether one of them was refused.
    std::uint64_t writes_refused() const { return _writes_refused_count; }
    // Checks the present record again against the device's bounds as they stand now (the household's bounds are
    // handed in only after a pass's first refresh has read the devices, and an answer the hub repeats is not read
    // again): a reading beyond them reads 0 in the record, as in a first refresh, and makes the device unreadable,
    // said as a refresh says it; the next refresh reads the hub's answer afresh.
    void recheck_plausible();
    // The raw state values that set_states and refresh() have read since the device was made: all of an answer, or
    // of a refresh after one with the same state types only those that changed.
    std::size_t values_read() const { return _values_read; }
    // False when refresh() with these answers would leave the device as it is.
    bool refresh_needed(const hubkit::Answer &state_types_answer, const hubkit::Answer &state_vals) const;

    // The device's handle on the registry's signal of that name; without `create`, a name the device has not used
    // yet is a KeyError "Signal <name> not found.".
    StateSignal &get_signal(const std::string &name, bool create = false);

    bool has_interface(const std::string &interface_name) const;

    std::size_t hash() const { return std::hash<std::string>{}(hub_thing_id); }
    // Same thing id, and the class of one is the class of the other or derives from it.
    bool operator==(const BaseDevice &other) const;

    // True when `other` is an instance of this device's class (or of a class derived from it).
    virtual bool _is_instance_of_my_class(const BaseDevice &other) const = 0;
    // The concrete kind of device: the address of its class's tag (see device_cast).
    virtual const void *_kind() const noexcept = 0;

protected:
    BaseDevice(std::string hub_thing_id, std::string class_name);

    // Steps of set_states, by state name in the hub's order.
    virtual void _initialize_states(const RawStates &raw_state_vals_dict) = 0;
    virtual void _update_states(const RawStates &raw_state_vals_dict) = 0;
    // The step of a refresh in which only the states of `changed` (by name, in the hub's order) can have changed
    // since the record was built: those are read again, every other state is kept.
    virtual void _update_changed_states(const RawStates &changed) = 0;
    // Makes the state `name` read 0 in the present record (with its change signal); false when the record has no such
    // state.
    virtual bool _zero_reading(std::string_view name) = 0;
    // Throws ImplausibleReading for a reading of `fresh` the household cannot have: by default a power or limit
    // (POWER_STATES) that is not finite or beyond MAX_PLAUSIBLE_POWER_W. Kinds add their own bounds.
    virtual void _check_plausible(const BaseStates &fresh) const;
    // The check of the powers and limits of POWER_STATES (finite, within MAX_PLAUSIBLE_POWER_W), but those named in
    // `except`, which the kind bounds itself.
    void _check_power_states(const BaseStates &fresh, std::initializer_list<std::string_view> except = {}) const;
    // Notes a reading the refresh under way refuses (see refresh()).
    void _refuse(const ImplausibleReading &e);
    // The raw state `state` of `record` as the refresh takes it in place of a refused reading: the last reading where
    // `current` (the record before the refresh) holds one that is not refused again, else the refused one read as 0.
    Json _kept_reading(const BaseStates &record, const BaseStates *current, std::string_view state) const;
    // ImplausibleReading naming the device, the state and why (and what to check when it goes on).
    [[noreturn]] void _implausible(std::string_view state, const std::string &cause, const std::string &why,
                                   const std::string &hint = {}) const;
    // Makes the record a first refresh builds with the states of `raw` (by state name) current: a state whose
    // reading the household cannot have reads 0 in it. Throws the first ImplausibleReading found, once the record
    // is current and its change signals are sent.
    template <class TStates>
    std::shared_ptr<const TStates> _first_record(const RawStates &raw, std::shared_ptr<const TStates> &current);
    // Sends "<state>_changed" with the state's current value.
    void _on_hub_state_change(const std::string &state_type_name);

    // For setters.
    bool _is_registered() const { return device_manager != nullptr; }
    // PreconditionError when the device was never registered with a device manager.
    void _require_registered() const;
    // The hub client of the device manager; PreconditionError when unregistered.
    hubkit::HubClient &_hub() const;
    // Writes one hub state: execute_action(thing id, state type id, value). Requires registration. A write the hub
    // refuses is a WARNING naming the device, the state and the hub's message (at most one a minute per state while
    // the hub keeps refusing it) and nothing more: the controller writes again while it still wants the value (in its
    // next cycle, or at the pace of the values it relies on, CommandedValue). A failure of the
    // connection reaches the caller.
    void _execute_action(const std::string &state_type_id, const Json &value) const;
    template <class V> void _execute_action(const V &state, const Json &value) const {
        _execute_action(state.stateTypeId, value);
    }
    // The state that a setter writes; PreconditionError when the optional state is empty.
    template <class V> const V &_require_state(const std::optional<V> &state, std::string_view name) const {
        if (!state)
            _missing_state(name);
        return *state;
    }
    // "Battery \"<thing id>\"": names the device in error messages.
    std::string _owner() const;

private:
    [[noreturn]] void _missing_state(std::string_view name) const;
    // The hub name of the state with that state type id, as the current record holds it; the id when unknown.
    std::string _state_name_of(const std::string &state_type_id) const;

    std::string _class_name;
    // Refused writes said lately, by state type id.
    mutable ThrottledWarnings _refused_writes;
    // The state type ids whose last write the hub refused.
    mutable std::set<std::string, std::less<>> _writes_refused;
    mutable std::uint64_t _writes_refused_count = 0;
    // The writes the hub answered that the device has not shown yet, by state type id (see value_on_its_way).
    mutable DeviceWritesOnTheirWay _on_their_way;
    // Forgets the writes the device shows in these raw state values (a hub's list of state type ids and values).
    void _note_shown(const Json &raw_state_vals);
    // The answers of the last refresh through refresh(); any other set_states forgets them.
    struct RefreshedFrom {
        hubkit::Answer state_types;
        hubkit::Answer state_vals;
    };
    std::optional<RefreshedFrom> _refreshed_from;
    bool _unreadable = false;
    // The readings the refresh under way refused, and the states of those the last refresh refused.
    std::vector<ImplausibleReading> _refusals;
    std::set<std::string, std::less<>> _refused_states;
    // The episodes of implausible readings going on, by "state cause": when each began (monotonic s) and whether
    // its hint was said.
    struct ImplausibleEpisode {
        double since_s = 0;
        bool hint_said = false;
    };
    std::map<std::string, ImplausibleEpisode> _implausible_episodes;
    // Says the episode of `e` (see refresh()).
    void _note_implausible(const ImplausibleReading &e);
    // The device is unreadable for the readings of _refusals: each is said.
    void _take_refusals();
    // The state name of each raw state value of the last set_states, in the hub's order; empty when a name came
    // twice (then a refresh always reads every value).
    std::vector<std::string> _value_names;
    std::size_t _values_read = 0;

    // The refresh from `state_vals` when only some of its values differ from those of the last refresh, with the
    // same state types: only those are read again (a state value of another state type, values added or removed,
    // a name given twice read every value). False when that does not apply; then nothing was done.
    bool _refresh_changed(const hubkit::Answer &state_types_answer, const Json &state_vals);
};

template <class TStates>
std::shared_ptr<const TStates> BaseDevice::_first_record(const RawStates &raw,
                                                         std::shared_ptr<const TStates> &current) {
    auto fresh = TStates::from_raw(raw, _owner());
    std::optional<ImplausibleReading> first;
    // The raw objects with a reading replaced by 0, alive while the record is built from them.
    std::vector<std::unique_ptr<Json>> replaced;
    RawStates reading = raw;
    for (std::size_t tries = 0; tries <= raw.size(); ++tries) {
        try {
            _check_plausible(*fresh);
            break;
        } catch (const ImplausibleReading &e) {
            if (!first)
                first = e;
            _refuse(e);
            const Json *bad = reading.find(e.state);
            if (!bad || tries == raw.size())
                throw;
            auto zero = std::make_unique<Json>(*bad);
            (*zero)["value"] = 0.0;
            RawStates next;
            for (const auto &[name, value] : reading)
                next.add(name, name == e.state ? *zero : *value);
            replaced.push_back(std::move(zero));
            reading = std::move(next);
            fresh = TStates::from_raw(reading, _owner());
        }
    }
    current = fresh;
    for (const auto &[name, value] : raw)
        if (current->has_value(name))
            _on_hub_state_change(std::string(name));
    if (first)
        throw ImplausibleReading(*first);
    return current;
}

// Devices in hash containers: std::unordered_set<std::shared_ptr<BaseDevice>, DeviceHash, DeviceEqual>.
struct DeviceHash {
    std::size_t operator()(const std::shared_ptr<BaseDevice> &d) const { return d ? d->hash() : 0; }
};
struct DeviceEqual {
    bool operator()(const std::shared_ptr<BaseDevice> &a, const std::shared_ptr<BaseDevice> &b) const {
        return a && b ? *a == *b : a == b;
    }
};

// Compares state values as the hub means them: numbers by numeric value (50 equals 50.0), objects member by
// member whatever their order, lists element by element.
bool state_values_equal(const Json &a, const Json &b);

// A device kind: `Self` is the kind's class, `TStates` its state record.
template <class Self, class TStates> class TypedDevice : public BaseDevice {
public:
    // The record every refresh of this kind builds.
    using _state_class = TStates;

    explicit TypedDevice(std::string hub_thing_id)
        : BaseDevice(std::move(hub_thing_id), detail::short_type_name(typeid(Self))) {}

    // The current state record; read it again after each refresh, it is replaced whole.
    std::shared_ptr<const TStates> states() const {
        if (!_states)
            throw PreconditionError("set_states not yet called");
        return _states;
    }
    bool is_initialized() const override { return _states != nullptr; }
    std::shared_ptr<const BaseStates> base_states() const override { return states(); }

    bool _is_instance_of_my_class(const BaseDevice &other) const override {
        return dynamic_cast<const Self *>(&other) != nullptr;
    }

    // One per kind of device; its address tells the kinds apart.
    static constexpr char kind_tag = 0;
    const void *_kind() const noexcept override { return &kind_tag; }

protected:
    void _initialize_states(const RawStates &raw_state_vals_dict) override {
        log.info("Constructing states for \"{}\"", class_name());
        _first_record(raw_state_vals_dict, _states);
    }

    void _update_states(const RawStates &raw_state_vals_dict) override {
        _take(TStates::from_raw(raw_state_vals_dict, _owner()), raw_state_vals_dict);
    }

    void _update_changed_states(const RawStates &changed) override {
        _take(TStates::with_changes(*_states, changed, _owner()), changed);
    }

    bool _zero_reading(std::string_view name) override {
        if (!_states)
            return false;
        Json raw = _states->to_json();
        auto it = raw.find(std::string(name));
        if (it == raw.end() || !it->is_object())
            return false;
        (*it)["value"] = 0.0;
        RawStates changed;
        changed.add(name, *it);
        _states = TStates::with_changes(*_states, changed, _owner());
        _on_hub_state_change(std::string(name));
        return true;
    }

private:
    // Makes `fresh` current and announces the states of `raw` whose values changed, in the hub's order. A reading
    // the household cannot have keeps its last value, the other states are taken as they come; the first such
    // reading is thrown once the record is current.
    void _take(std::shared_ptr<const TStates> fresh, const RawStates &raw) {
        std::optional<ImplausibleReading> first;
        // The kept readings, alive while the record is built from them.
        std::vector<std::unique_ptr<Json>> kept;
        for (std::size_t tries = 0;; ++tries) {
            try {
                _check_plausible(*fresh);
                break;
            } catch (const ImplausibleReading &e) {
                if (!first)
                    first = e;
                _refuse(e);
                // Each try keeps one more reading (a kept one refused again reads 0): the record has fewer states.
                if (tries > 2 * raw.size() + 2)
                    throw;
                kept.push_back(std::make_unique<Json>(_kept_reading(*fresh, _states.get(), e.state)));
                if (!kept.back()->is_object())
                    throw;
                RawStates changed;
                changed.add(e.state, *kept.back());
                fresh = TStates::with_changes(*fresh, changed, _owner());
            }
        }
        auto previous = std::exchange(_states, fresh);
        using Change = typename TStates::Change;
        for (const auto &[name, raw_state] : raw)
            // Delivered as null: absent for this refresh, nothing to announce.
            if (TStates::change_of(name, *previous, *fresh) == Change::changed)
                _on_hub_state_change(std::string(name));
        if (first)
            throw ImplausibleReading(*first);
    }

    std::shared_ptr<const TStates> _states;
};

// `device` as a D when it is one, else null: what dynamic_cast gives for a kind of device (a final class), for the
// lookups every cycle makes. A virtual call and a comparison, where dynamic_cast walks the class hierarchy and
// compares type names.
template <class D> D *device_cast(BaseDevice *device) noexcept {
    static_assert(std::is_final_v<D>, "device_cast tells apart the final kinds of device only");
    return device != nullptr && device->_kind() == &D::kind_tag ? static_cast<D *>(device) : nullptr;
}
template <class D> const D *device_cast(const BaseDevice *device) noexcept {
    return device_cast<D>(const_cast<BaseDevice *>(device));
}
template <class D> std::shared_ptr<D> device_cast(const std::shared_ptr<BaseDevice> &device) noexcept {
    return device_cast<D>(device.get()) != nullptr ? std::static_pointer_cast<D>(device) : nullptr;
}
template <class D> std::shared_ptr<const D> device_cast(const std::shared_ptr<const BaseDevice> &device) noexcept {
    return device_cast<D>(device.get()) != nullptr ? std::static_pointer_cast<const D>(device) : nullptr;
}

} // namespace quellis::devices
