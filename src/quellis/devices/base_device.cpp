#include "quellis/devices/base_device.hpp"

#include "hubkit/hub_client.hpp"
#include "quellis/device_manager.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <unordered_map>

namespace quellis::devices {

namespace detail {

std::string short_type_name(const std::type_info &type) {
    int status = 0;
    char *demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : type.name();
    std::free(demangled);
    // Drop namespaces, but not the "::" inside template arguments.
    auto angle = name.find('<');
    auto cut = name.rfind("::", angle == std::string::npos ? std::string::npos : angle);
    return cut == std::string::npos ? name : name.substr(cut + 2);
}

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

BaseDevice::BaseDevice(std::string hub_thing_id_, std::string class_name)
    : hub_thing_id(std::move(hub_thing_id_)), log(quellis::get_logger("quellis.devices.base_device." + class_name)),
      _class_name(std::move(class_name)) {}

void BaseDevice::set_states(const std::vector<StateType> &raw_state_types, const Json &raw_state_vals) {
    std::unordered_map<std::string, const StateType *> types_by_id;
    for (const auto &type : raw_state_types)
        types_by_id[type.id] = &type;

    // File each raw value under its state's name, in the hub's order; nothing changes when one is unknown.
    Json raw_state_vals_dict = Json::object();
    if (!raw_state_vals.is_array())
        throw TypeError(fmt::format("{}: state values are not a list", _owner()));
    for (const auto &raw : raw_state_vals) {
        auto id = raw.is_object() ? raw.find("stateTypeId") : raw.end();
        if (id == raw.end() || !id->is_string())
            throw KeyError(fmt::format("{}: state value without a state type id: {}", _owner(), raw.dump()));
        auto type = types_by_id.find(id->get<std::string>());
        if (type == types_by_id.end())
            throw KeyError(fmt::format("{}: unknown state type id {}", _owner(), id->get<std::string>()));
        raw_state_vals_dict[type->second->name] = raw;
    }

    if (!is_initialized())
        _initialize_states(raw_state_vals_dict);
    else
        _update_states(raw_state_vals_dict);
}

void BaseDevice::_on_hub_state_change(const std::string &state_type_name) {
    auto states = base_states();
    std::string signal_name = state_type_name + "_changed";
    log.debug("{} changed. Sending signal {}.", states->state_text(state_type_name), signal_name);
    get_signal(signal_name, true).send(static_cast<BaseDevice *>(this), states->state_data(state_type_name));
}

StateSignal &BaseDevice::get_signal(const std::string &name, bool create) {
    auto it = signals.find(name);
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
    _hub().execute_action(hub_thing_id, state_type_id, value);
}

std::string BaseDevice::_owner() const {
    return fmt::format("{} \"{}\"", _class_name, hub_thing_id);
}

void BaseDevice::_missing_state(std::string_view name) const {
    throw PreconditionError(fmt::format("{} has no state \"{}\"", _owner(), name));
}

} // namespace quellis::devices
