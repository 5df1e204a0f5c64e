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
#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/json.hpp"
#include "quellis/platform/json_convert.hpp"
#include "quellis/signals.hpp"
#include "quellis/state_values.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace hubkit {
class HubClient;
}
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

    // Builds a record from {state name: raw hub state object}. A required state that is missing or null fails
    // with KeyError; a null optional state is read as absent; members the record does not declare are ignored.
    // `owner` names the device in error messages.
    static std::shared_ptr<const Self> from_raw(const Json &raw_by_name, const std::string &owner) {
        auto record = std::make_shared<Self>();
        for_each_field([&](auto field) {
            using M = std::remove_cvref_t<decltype(record.get()->*(field.member))>;
            using V = typename detail::optional_traits<M>::value_type;
            const std::string key(field.name);
            const Json *raw = nullptr;
            if (raw_by_name.is_object()) {
                auto it = raw_by_name.find(key);
                if (it != raw_by_name.end())
                    raw = &*it;
            }
            bool null_value =
                raw != nullptr &&
                (raw->is_null() || (raw->is_object() && raw->contains("value") && raw->find("value")->is_null()));
            if constexpr (detail::optional_traits<M>::value) {
                if (raw == nullptr || null_value) {
                    (*record).*(field.member) = std::nullopt;
                    return;
                }
            } else if (raw == nullptr || null_value) {
                throw KeyError(fmt::format("{}: required state \"{}\" {}", owner, field.name,
                                           raw == nullptr ? "is missing" : "is null"));
            }
            try {
                (*record).*(field.member) = detail::convert_state_val<V>(*raw, field.name);
            } catch (...) {
                detail::rethrow_state_error(owner, field.name);
            }
        });
        return record;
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
};

// Marks the device kinds that the device manager counts as controllable consumers
// (battery, charge point, heat pump, heating rod, switch).
class ControllableConsumer {
public:
    virtual ~ControllableConsumer() = default;
};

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
    // the device changes; a record that cannot be built leaves the previous one. Change signals are sent after
    // the new record is current.
    void set_states(const std::vector<StateType> &raw_state_types, const Json &raw_state_vals);

    // The device's handle on the registry's signal of that name; without `create`, a name the device has not used
    // yet is a KeyError "Signal <name> not found.".
    StateSignal &get_signal(const std::string &name, bool create = false);

    bool has_interface(const std::string &interface_name) const;

    std::size_t hash() const { return std::hash<std::string>{}(hub_thing_id); }
    // Same thing id, and the class of one is the class of the other or derives from it.
    bool operator==(const BaseDevice &other) const;

    // True when `other` is an instance of this device's class (or of a class derived from it).
    virtual bool _is_instance_of_my_class(const BaseDevice &other) const = 0;

protected:
    BaseDevice(std::string hub_thing_id, std::string class_name);

    // Steps of set_states, by state name in the hub's order.
    virtual void _initialize_states(const Json &raw_state_vals_dict) = 0;
    virtual void _update_states(const Json &raw_state_vals_dict) = 0;
    // Sends "<state>_changed" with the state's current value.
    void _on_hub_state_change(const std::string &state_type_name);

    // For setters.
    bool _is_registered() const { return device_manager != nullptr; }
    // PreconditionError when the device was never registered with a device manager.
    void _require_registered() const;
    // The hub client of the device manager; PreconditionError when unregistered.
    hubkit::HubClient &_hub() const;
    // Writes one hub state: execute_action(thing id, state type id, value). Requires registration.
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

    std::string _class_name;
};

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

protected:
    void _initialize_states(const Json &raw_state_vals_dict) override {
        log.info("Constructing states for \"{}\"", class_name());
        _states = TStates::from_raw(raw_state_vals_dict, _owner());
        for (const auto &[name, raw] : raw_state_vals_dict.items())
            if (_states->has_state(name) && _states->state_value(name))
                _on_hub_state_change(name);
    }

    void _update_states(const Json &raw_state_vals_dict) override {
        auto fresh = TStates::from_raw(raw_state_vals_dict, _owner());
        auto previous = std::exchange(_states, fresh);
        for (const auto &[name, raw] : raw_state_vals_dict.items()) {
            if (!previous->has_state(name))
                continue;
            auto now = fresh->state_value(name);
            if (!now)
                continue; // delivered as null: absent for this refresh, nothing to announce
            auto before = previous->state_value(name);
            if (!before || !state_values_equal(*before, *now))
                _on_hub_state_change(name);
        }
    }

private:
    std::shared_ptr<const TStates> _states;
};

} // namespace quellis::devices
