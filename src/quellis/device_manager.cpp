/*
 * Keeps the registered devices in step with the hub. Each update_devices first replaces the map of
 * thing ids to class ids, then checks that every registered device is in it, and only then reads
 * state types and values device by device and hands them to the device's refresh. Answers are
 * compared with the ones read before, so an unchanged thing list or state type list is not parsed
 * again. The thing classes are read once, at construction, and give a device its interfaces at its
 * first refresh. Devices come in through add_device, which also sets their link back and the
 * lookup by thing id.
 */
#include "quellis/device_manager.hpp"

#include "quellis/platform/whole_numbers.hpp"

#include "hubkit/hub_client.hpp"
#include "quellis/devices/base_device.hpp"
#include "quellis/devices/battery.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/errors.hpp"
#include "quellis/platform/json_convert.hpp"

#include <algorithm>
#include <utility>

namespace quellis {

namespace {
// Absent and null are treated alike: an empty text for an optional member, a KeyError for a
// required one. A value of another kind is a TypeError even for an optional member, so a number is
// not turned into text.
std::string text_member(const Json &j, const char *key, bool required) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        if (required)
            throw KeyError(fmt::format("state type without \"{}\": {}", key, cut_text(j.dump())));
        return {};
    }
    if (!it->is_string())
        throw TypeError(fmt::format("state type member \"{}\" is not a text: {}", key, cut_text(j.dump())));
    return it->get<std::string>();
}
} // namespace

StateType StateType::from_json(const Json &j) {
    if (!j.is_object())
        throw TypeError("state type is not an object: " + cut_text(j.dump()));
    StateType t;
    if (auto it = j.find("defaultValue"); it != j.end())
        t.defaultValue = *it;
    t.displayName = text_member(j, "displayName", false);
    t.id = text_member(j, "id", true);
    if (auto it = j.find("index"); it != j.end() && it->is_number()) {
        // A real index is read as its whole part, one beyond every integer not at all.
        if (it->is_number_float())
            t.index = checked_int64(std::trunc(it->get<double>())).value_or(t.index);
        else
            t.index = it->get<long long>();
    }
    t.ioType = text_member(j, "ioType", false);
    t.name = text_member(j, "name", true);
    if (auto it = j.find("possibleValues"); it != j.end() && it->is_array())
        t.possibleValues = *it;
    t.type = text_member(j, "type", false);
    t.unit = text_member(j, "unit", false);
    return t;
}

DeviceManager::DeviceManager(hubkit::HubClient &hubrpc_)
    : hubrpc(hubrpc_), _thing_classes(hubrpc_.get_thing_classes()), _log(get_logger("quellis.device_manager")) {
    // Checked once here, so that the lookups by class id can count on a map.
    if (!_thing_classes.is_object())
        throw TypeError("thing classes are not a map: " + cut_text(_thing_classes.dump()));
}

void DeviceManager::add_device(std::shared_ptr<devices::BaseDevice> device) {
    if (!device)
        throw ValueError("no device given");
    // Devices are compared by value: the same thing id and one of the two classes covering the
    // other. Two devices of unrelated classes may therefore share a thing id. The check runs
    // before the list is touched.
    for (const auto &known : _devices)
        if (*known == *device)
            throw Error("Device is already registered");
    _devices.push_back(std::move(device));
    _devices.back()->device_manager = this;
    // The index is built anew from the whole list. Where two devices share a thing id, the one
    // registered later is found by it.
    _uuid2_dev.clear();
    for (const auto &d : _devices)
        _uuid2_dev[d->hub_thing_id] = d;
}

std::shared_ptr<devices::BaseDevice> DeviceManager::get_device_by_id(const std::string &thing_id) const {
    auto it = _uuid2_dev.find(thing_id);
    return it == _uuid2_dev.end() ? nullptr : it->second;
}

std::shared_ptr<devices::EnergyMeter> DeviceManager::get_ntp() const {
    for (const auto &d : _devices)
        if (auto meter = devices::device_cast<devices::EnergyMeter>(d))
            return meter;
    return nullptr;
}

std::shared_ptr<devices::Battery> DeviceManager::get_battery() const {
    for (const auto &d : _devices)
        if (auto battery = devices::device_cast<devices::Battery>(d))
            return battery;
    return nullptr;
}

std::vector<std::shared_ptr<devices::BaseDevice>> DeviceManager::get_all_controllable_consumers() const {
    std::vector<std::shared_ptr<devices::BaseDevice>> out;
    // The cast only asks whether the device has this capability; the list still holds it as a
    // BaseDevice, sharing ownership.
    for (const auto &d : _devices)
        if (dynamic_cast<const devices::ControllableConsumer *>(d.get()))
            out.push_back(d);
    return out;
}

std::vector<std::string> DeviceManager::get_interfaces_for_thingclass(const std::string &thing_class_id) const {
    auto it = _thing_classes.find(thing_class_id);
    if (it == _thing_classes.end())
        throw KeyError("unknown thing class " + cut_text(thing_class_id));
    std::vector<std::string> out;
    auto interfaces = it->find("interfaces");
    if (interfaces == it->end() || !interfaces->is_array())
        throw KeyError("thing class " + cut_text(thing_class_id) + " has no interfaces list");
    for (const auto &name : *interfaces) {
        if (!name.is_string())
            throw TypeError("thing class " + cut_text(thing_class_id) +
                            " has an interface name that is not a text: " + cut_text(name.dump()));
        out.push_back(name.get<std::string>());
    }
    return out;
}

void DeviceManager::_update_hub_things() {
    hubkit::Answer shared = hubrpc.read(hubkit::Read::things);
    // The same list as last time, and the map still what was read from it: nothing to replace.
    if (_things_read && _things_read->first.same_as(shared) && _things_read->second == available_thing_ids)
        return;
    // Forgotten before the answer is read: if reading throws below, the next refresh cannot take
    // this answer for one already read. The new map is built aside in fresh, so the public one
    // changes only after the last thing was read.
    _things_read.reset();
    const Json &answer = *shared;
    // A malformed answer is an error of the refresh (KeyError, TypeError), never a raw JSON library error.
    auto member = [](const Json &object, const char *key, const char *what) -> const Json & {
        if (!object.is_object())
            throw TypeError(fmt::format("{} is {}, expected an object", what, json_convert::kind_name(object)));
        auto it = object.find(key);
        if (it == object.end())
            throw KeyError(fmt::format("{} lacks \"{}\": {}", what, key, cut_text(object.dump())));
        return *it;
    };
    const Json &things = member(member(answer, "params", "Hub answer for the things"), "things", "Hub things");
    if (!things.is_array())
        throw TypeError(fmt::format("Hub things are {}, expected a list", json_convert::kind_name(things)));
    std::map<std::string, std::string> fresh;
    for (const auto &thing : things) {
        const Json &id = member(thing, "id", "Hub thing");
        const Json &class_id = member(thing, "thingClassId", "Hub thing");
        if (!id.is_string() || !class_id.is_string())
            throw TypeError("Hub thing with an id or thing class id that is not a text: " + cut_text(thing.dump()));
        // emplace keeps the first entry when the hub lists a thing id twice.
        fresh.emplace(id.get<std::string>(), class_id.get<std::string>());
    }
    available_thing_ids = std::move(fresh);
    _things_read.emplace(shared, available_thing_ids);
}

void DeviceManager::update_devices() {
    _update_hub_things();

    // This pass goes through all devices before a state is asked for. When a later device is
    // missing, earlier ones already carry their new class id, but their states are still those of
    // the last refresh.
    for (const auto &device : _devices) {
        auto it = available_thing_ids.find(device->hub_thing_id);
        if (it != available_thing_ids.end()) {
            device->hub_thing_class_id = it->second;
            continue;
        }
        ThingNotFoundPayload payload{device->hub_thing_class_id, device->hub_thing_id, device->class_name()};
        // The message and the log get shortened ids, while the payload keeps the full ones for
        // whoever catches the error. The text is filled before the payload is moved away.
        Json text = Json::object();
        text["hub_thing_class_id"] =
            payload.hub_thing_class_id ? Json(cut_text(*payload.hub_thing_class_id)) : Json(nullptr);
        text["hub_thing_id"] = cut_text(payload.hub_thing_id);
        text["type"] = payload.type;
        _log.debug("Configured device not available in the hub {}", text.dump());
        throw ThingNotFoundError(text.dump(), std::move(payload));
    }

    for (const auto &device : _devices) {
        // Holds a value for every device here: the loop above set it or threw.
        const std::string &class_id = *device->hub_thing_class_id;
        hubkit::Answer state_types = hubrpc.read(hubkit::Read::state_types, class_id);
        // Read (or known) before the state values are asked for: unreadable state types end the refresh there.
        const std::vector<StateType> &types = _state_types_of(class_id, state_types);
        hubkit::Answer state_vals = hubrpc.read(hubkit::Read::state_vals, device->hub_thing_id);
        device->refresh(state_types, types, state_vals);
        // Only for a device not refreshed before. The flag is set last, so if the class lookup
        // throws, the interfaces are fetched again at the next refresh.
        if (!device->initialized)
            device->interfaces = get_interfaces_for_thingclass(class_id);
        device->initialized = true;
    }
}

const std::vector<StateType> &DeviceManager::_state_types_of(const std::string &class_id,
                                                             const hubkit::Answer &answer) {
    // Devices of the same class share one parsed list: the second one finds the entry the first
    // one left, as long as the hub's answer is the same.
    auto it = _state_types.find(class_id);
    if (it != _state_types.end() && it->second.answer.same_as(answer))
        return it->second.types;
    // Parsed into a local list first, so a state type that cannot be read leaves the previous
    // entry of the class as it was.
    std::vector<StateType> types;
    for (const auto &raw : *answer)
        types.push_back(StateType::from_json(raw));
    // The reference returned stays valid when other classes are added, as an unordered_map does
    // not move its elements. A changed answer for the same class replaces the list behind it, so
    // it is not for keeping across refreshes.
    auto &known = _state_types[class_id];
    known = ReadStateTypes{answer, std::move(types)};
    return known.types;
}

void DeviceManager::hub_handshake() {
    hubrpc.handshake();
    _log.info("Hub handshake sucessful.");
}

} // namespace quellis
