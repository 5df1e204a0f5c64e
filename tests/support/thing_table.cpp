/*
 * Keeps a small model of classes, things and raw state objects and derives the hub's canned
 * answers from it. Each mutator edits the model, calls publish() to rebuild the answers, and
 * returns the table so that calls can be chained. States are found by the id built from the
 * thing's class and the state name, so a thing has to be added before its states are touched: the
 * lookups use at(), which throws std::out_of_range for an unknown thing.
 */
#include "thing_table.hpp"

#include <algorithm>

namespace quellis::testing {

ThingTable &ThingTable::add_class(const std::string &class_id, std::vector<std::string> interfaces) {
    _classes[class_id] = std::move(interfaces);
    publish();
    return *this;
}

ThingTable &ThingTable::add_thing(const std::string &thing_id, const std::string &class_id,
                                  std::vector<std::string> interfaces) {
    // With no interfaces given, a class already declared stays as it is; a non-empty list replaces
    // the interfaces for the whole class.
    if (!_classes.count(class_id) || !interfaces.empty())
        _classes[class_id] = std::move(interfaces);
    // A thing added again keeps its place in the order and its states, so this also brings back a
    // removed thing.
    if (!_things.count(thing_id))
        _order.push_back(thing_id);
    _things[thing_id].class_id = class_id;
    _things[thing_id].present = true;
    publish();
    return *this;
}

ThingTable &ThingTable::remove_thing(const std::string &thing_id) {
    _things.at(thing_id).present = false;
    publish();
    return *this;
}

// The pointer leads into the thing's states array: use it before anything is added to or erased
// from that array.
Json *ThingTable::find_state(const std::string &thing_id, const std::string &name) {
    auto id = state_type_id_of(thing_id, name);
    for (auto &raw : _things.at(thing_id).states)
        if (raw.value("stateTypeId", "") == id)
            return &raw;
    return nullptr;
}

ThingTable &ThingTable::set_state(const std::string &thing_id, const std::string &name, Json value) {
    if (Json *raw = find_state(thing_id, name)) {
        (*raw)["value"] = std::move(value);
    } else {
        _things.at(thing_id).states.push_back(Json{{"filter", "StateValueFilterNone"},
                                                   {"stateTypeId", state_type_id_of(thing_id, name)},
                                                   {"value", std::move(value)}});
    }
    publish();
    return *this;
}

ThingTable &ThingTable::set_state(const std::string &thing_id, const std::string &name, Json value, Json min_value,
                                  Json max_value) {
    // This call creates the state if needed, so the lookup below finds it. It also publishes once
    // before the bounds are set; the second publish() replaces that answer.
    set_state(thing_id, name, std::move(value));
    Json &raw = *find_state(thing_id, name);
    raw["minValue"] = std::move(min_value);
    raw["maxValue"] = std::move(max_value);
    publish();
    return *this;
}

ThingTable &ThingTable::set_filter(const std::string &thing_id, const std::string &name, const std::string &filter) {
    (*find_state(thing_id, name))["filter"] = filter;
    publish();
    return *this;
}

ThingTable &ThingTable::remove_state(const std::string &thing_id, const std::string &name) {
    auto &states = _things.at(thing_id).states;
    auto id = state_type_id_of(thing_id, name);
    for (std::size_t i = 0; i < states.size(); ++i)
        if (states[i].value("stateTypeId", "") == id) {
            // Erasing shifts the later elements down, so the loop ends here, with only the first
            // match removed.
            states.erase(i);
            break;
        }
    publish();
    return *this;
}

ThingTable &ThingTable::add_raw_state(const std::string &thing_id, Json raw) {
    _things.at(thing_id).states.push_back(std::move(raw));
    publish();
    return *this;
}

void ThingTable::publish() {
    Json classes = Json::object();
    for (const auto &[class_id, interfaces] : _classes)
        classes[class_id] = Json{{"id", class_id}, {"interfaces", interfaces}};
    _hub.answers["get_thing_classes"] = classes;

    Json things = Json::array();
    for (const auto &thing_id : _order) {
        const auto &thing = _things.at(thing_id);
        if (thing.present)
            things.push_back(Json{{"id", thing_id}, {"thingClassId", thing.class_id}});
    }
    _hub.answers["get_things"] = Json{{"params", {{"things", things}}}};

    // State types: every state name any thing of the class reports, in first-seen order.
    std::map<std::string, Json> types;
    // Removed things are walked too, so their state types and values stay in the answers.
    for (const auto &thing_id : _order) {
        const auto &thing = _things.at(thing_id);
        Json &list = types.try_emplace(thing.class_id, Json::array()).first->second;
        for (const auto &raw : thing.states) {
            std::string id = raw.value("stateTypeId", "");
            auto slash = id.find('/');
            // For class "batteryClass", the id "batteryClass/currentPower" yields the name
            // "currentPower", while "other/x" is skipped.
            if (id.rfind(thing.class_id + "/", 0) != 0 || slash == std::string::npos)
                continue; // a raw value with a foreign id: no state type for it
            bool known = std::any_of(list.begin(), list.end(), [&](const Json &t) { return t["id"] == id; });
            if (!known)
                list.push_back(Json{{"id", id}, {"name", id.substr(slash + 1)}, {"index", list.size()}});
        }
        _hub.answers["get_state_vals:" + thing_id] = thing.states;
    }
    // A class without things still gets an answer, an empty list.
    for (const auto &[class_id, _] : _classes)
        _hub.answers["get_state_types:" + class_id] = types.count(class_id) ? types[class_id] : Json::array();
}

} // namespace quellis::testing
