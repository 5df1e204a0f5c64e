#pragma once
// Lays out hub things, thing classes and state values in a RecordingHub's answers, the way the device manager
// reads them (get_thing_classes, get_things, get_state_types, get_state_vals). Every change re-publishes the
// answers, so a test edits states between refreshes. State type ids are "<class>/<state>", so two things of one
// class share them as on a real hub.
//
//   RecordingHub hub;
//   ThingTable table(hub);
//   table.add_thing("bat-1", "batteryClass", {"battery"});
//   table.set_state("bat-1", "currentPower", 1200.0);
//   table.set_state("bat-1", "forcePower", 0.0, Json(-3000.0), Json(3000.0)); // ranged
//   DeviceManager dm(hub);   // thing classes are read here: declare them first
#include "recording_hub.hpp"

#include <map>
#include <string>
#include <vector>

namespace quellis::testing {

class ThingTable {
public:
    explicit ThingTable(RecordingHub &hub) : _hub(hub) { publish(); }

    // A thing class with its interfaces (declared again: interfaces replaced).
    ThingTable &add_class(const std::string &class_id, std::vector<std::string> interfaces = {});
    // A thing of a class; the class is declared when new.
    ThingTable &add_thing(const std::string &thing_id, const std::string &class_id,
                          std::vector<std::string> interfaces = {});
    // The thing disappears from get_things (its states stay answerable).
    ThingTable &remove_thing(const std::string &thing_id);

    // Sets (or adds, at the end of the thing's list) a state value; a ranged state carries both bounds.
    ThingTable &set_state(const std::string &thing_id, const std::string &name, Json value);
    ThingTable &set_state(const std::string &thing_id, const std::string &name, Json value, Json min_value,
                          Json max_value);
    // Changes only the filter of a state.
    ThingTable &set_filter(const std::string &thing_id, const std::string &name, const std::string &filter);
    ThingTable &remove_state(const std::string &thing_id, const std::string &name);
    // A raw state value object appended as given (e.g. with an unknown stateTypeId).
    ThingTable &add_raw_state(const std::string &thing_id, Json raw);

    static std::string state_type_id(const std::string &class_id, const std::string &name) {
        return class_id + "/" + name;
    }
    std::string state_type_id_of(const std::string &thing_id, const std::string &name) const {
        return state_type_id(_things.at(thing_id).class_id, name);
    }

    // The answers now in the hub.
    void publish();

private:
    struct Thing {
        std::string class_id;
        bool present = true;
        Json states = Json::array(); // raw state value objects in the hub's order
    };
    Json *find_state(const std::string &thing_id, const std::string &name);

    RecordingHub &_hub;
    std::map<std::string, std::vector<std::string>> _classes;
    std::vector<std::string> _order; // things in the hub's order
    std::map<std::string, Thing> _things;
};

} // namespace quellis::testing
