#pragma once
// A device manager on a RecordingHub whose things a ThingTable lays out, with the helpers the device kind tests
// share: register and refresh devices, refresh one that is not registered, and read back what the setters wrote
// (execute_action changes nothing in the table: the hub reports a written value only with a later refresh).
#include "quellis/device_manager.hpp"
#include "quellis/devices/base_device.hpp"
#include "quellis/logging_helpers.hpp"
#include "support/recording_hub.hpp"
#include "support/thing_table.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quellis::testing {

struct DeviceBench {
    RecordingHub hub;
    ThingTable things{hub};
    std::unique_ptr<DeviceManager> manager;

    // The device manager reads the thing classes here: declare them first.
    DeviceManager &start() {
        manager = std::make_unique<DeviceManager>(hub);
        return *manager;
    }
    // A device of kind D for the thing, registered with the device manager (started on first use).
    template <class D> std::shared_ptr<D> add(const std::string &thing_id) {
        if (!manager)
            start();
        auto device = std::make_shared<D>(thing_id);
        manager->add_device(device);
        return device;
    }
    void refresh() { manager->update_devices(); }
    // Refreshes a device that is not registered, from its class's state types and its thing's state values.
    void refresh_alone(devices::BaseDevice &device, const std::string &class_id) {
        std::vector<StateType> types;
        for (const auto &raw : hub.get_state_types(class_id))
            types.push_back(StateType::from_json(raw));
        device.set_states(types, hub.get_state_vals(device.hub_thing_id));
    }

    // Sets states from {name: value} in order; {"value": v, "minValue": lo, "maxValue": hi} makes a ranged state.
    void set_states(const std::string &thing_id, const Json &states) {
        for (const auto &[name, v] : states.items()) {
            if (v.is_object() && v.contains("value") && v.contains("minValue"))
                things.set_state(thing_id, name, v["value"], v["minValue"], v["maxValue"]);
            else
                things.set_state(thing_id, name, v);
        }
    }

    // Every execute_action so far as {"thing_id", "state_type_id", "value"}.
    std::vector<Json> actions() const { return hub.args_of("execute_action"); }
    // The actions as (state name, value), the state name taken from the "<class>/<state>" type id.
    std::vector<std::pair<std::string, Json>> written() const {
        std::vector<std::pair<std::string, Json>> out;
        for (const auto &a : actions()) {
            auto id = a.at("state_type_id").get<std::string>();
            out.emplace_back(id.substr(id.find('/') + 1), a.at("value"));
        }
        return out;
    }
    void clear_calls() { hub.clear_calls(); }
};

// The messages one logger wrote, each prefixed with "#<code> " when it carries a code.
inline std::vector<std::string> log_lines(const std::vector<LogRecord> &records, const std::string &logger) {
    std::vector<std::string> out;
    for (const auto &r : records)
        if (r.name == logger)
            out.push_back(r.code ? "#" + std::to_string(*r.code) + " " + r.message : r.message);
    return out;
}

} // namespace quellis::testing
