#pragma once
// The device manager holds every registered device, mirrors the hub's list of things and refreshes every device's
// states from the hub once per cycle. It never creates devices; the EMS and the start-up sequence register them.
#include "hubkit/hub_client.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/json.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quellis::devices {
class BaseDevice;
class Battery;
class EnergyMeter;
} // namespace quellis::devices

namespace quellis {

// One state type of a thing class as the hub describes it; the devices use `id` and `name`.
struct StateType {
    Json defaultValue{};
    std::string displayName{};
    std::string id{};
    long long index = 0;
    std::string ioType{};
    std::string name{};
    Json possibleValues = Json::array();
    std::string type{};
    std::string unit{};

    // From one element of the hub's get_state_types answer; "id" and "name" must be texts, the rest may be
    // absent.
    static StateType from_json(const Json &j);
};

class DeviceManager {
public:
    // Reads the hub's thing classes once; a hub error goes to the caller.
    explicit DeviceManager(hubkit::HubClient &hubrpc);
    DeviceManager(const DeviceManager &) = delete;
    DeviceManager &operator=(const DeviceManager &) = delete;

    // The one hub client of this pass; devices reach it as device_manager->hubrpc.
    hubkit::HubClient &hubrpc;
    // Every thing of the hub's latest thing list: thing id -> thing class id. Replaced by each refresh.
    std::map<std::string, std::string> available_thing_ids;
    bool hub_schemas_synced = false;

    // Every registered device, in registration order. Holders may keep a reference: later registrations show.
    const std::vector<std::shared_ptr<devices::BaseDevice>> &devices() const { return _devices; }

    // Registers a device and sets its device_manager. An equal device already registered: Error
    // "Device is already registered", nothing changes.
    void add_device(std::shared_ptr<devices::BaseDevice> device);
    // The device registered under exactly that thing id, or null.
    std::shared_ptr<devices::BaseDevice> get_device_by_id(const std::string &thing_id) const;
    // The first registered grid connection meter, or null.
    std::shared_ptr<devices::EnergyMeter> get_ntp() const;
    // The first registered battery, or null.
    std::shared_ptr<devices::Battery> get_battery() const;
    // A new list of every registered controllable consumer (battery, charge point, heat pump, heating rod,
    // switch), in registration order.
    std::vector<std::shared_ptr<devices::BaseDevice>> get_all_controllable_consumers() const;
    // The "interfaces" of a thing class read at construction; KeyError for a class the hub did not list then.
    std::vector<std::string> get_interfaces_for_thingclass(const std::string &thing_class_id) const;

    // Replaces available_thing_ids from the hub's get_things; on any error the previous map stays.
    void _update_hub_things();
    // Refreshes the thing list and then every registered device's states. A registered thing missing on the hub
    // raises ThingNotFoundError (payload: class id so far, thing id, class name) before any state is refreshed.
    // Any other error goes to the caller at once; devices refreshed before keep their new states.
    void update_devices();

    void hub_handshake();
    void sync_hub_schemas() { hub_schemas_synced = true; }

private:
    // The state types of a class as read from `answer`: read again only when the answer changed.
    const std::vector<StateType> &_state_types_of(const std::string &class_id, const hubkit::Answer &answer);

    struct ReadStateTypes {
        hubkit::Answer answer;
        std::vector<StateType> types;
    };
    std::unordered_map<std::string, ReadStateTypes> _state_types;
    // The last thing list read, with the map read from it.
    std::optional<std::pair<hubkit::Answer, std::map<std::string, std::string>>> _things_read;
    std::vector<std::shared_ptr<devices::BaseDevice>> _devices;
    std::unordered_map<std::string, std::shared_ptr<devices::BaseDevice>> _uuid2_dev;
    Json _thing_classes;
    Logger &_log;
};

} // namespace quellis
