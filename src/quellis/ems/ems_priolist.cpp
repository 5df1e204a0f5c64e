// EMS: the default PV-surplus priority list made from the registered devices, and the heat pump assignment rule:
// a heat pump whose power reading cannot be trusted (not assigned to a meter) goes to the top of both lists,
// locked, so it gets surplus first instead of being judged by a reading it does not have.
#include "quellis/ems/ems.hpp"

#include "quellis/device_manager.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/power_flow_manager/prio_power_flow_manager.hpp"
#include "quellis/truth.hpp"

#include <algorithm>

namespace quellis {

std::vector<PriolistEntry> EMS::generate_default_priolist() const {
    // The same class order as the priority power flow manager's own default list.
    auto consumers =
        pfm::PrioPowerFlowManager::sort_device_list_by_prio(device_manager->get_all_controllable_consumers());
    std::vector<PriolistEntry> out;
    out.reserve(consumers.size());
    for (const auto &device : consumers)
        out.emplace_back(device->hub_thing_id, false);
    return out;
}

void EMS::_on_hp_assigned_changed(const SignalSender &sender, const devices::StateData &value) {
    // The signal is shared by every heat pump: the sender tells which one changed.
    const auto *device = sender.as<devices::BaseDevice>();
    auto *hp = devices::device_cast<devices::HeatPump>(const_cast<devices::BaseDevice *>(device));
    if (hp == nullptr)
        return;
    std::optional<bool> assigned;
    if (const bool *b = std::get_if<bool>(&value))
        assigned = *b;
    _on_hp_assigned_changed(*hp, assigned);
}

void EMS::_on_hp_assigned_changed(devices::HeatPump &hp, std::optional<bool> value) {
    auto default_priolist = generate_default_priolist();
    std::vector<std::string> thing_ids;
    thing_ids.reserve(default_priolist.size());
    for (const auto &entry : default_priolist)
        thing_ids.push_back(entry.thingId);
    if (std::find(thing_ids.begin(), thing_ids.end(), hp.hub_thing_id) == thing_ids.end()) {
        _log.warning(Code{109},
                     "Heat pump {} not found in default priolist. Cannot update priolist based on assigned state "
                     "change.",
                     cut_text(hp.hub_thing_id));
        return;
    }
    handle_heat_pump_assignment(value, hp, default_priolist, thing_ids);
    tervalon_config->write_default_pv_surplus_priolist(default_priolist);

    // The user's list: the lock is set on the stored entry (it shows in the stored configuration until the next
    // refresh replaces it), the move to the top only in the list written.
    auto &stored = tervalon_config->ems_config.pv_surplus_priolist;
    auto it = std::find_if(stored.begin(), stored.end(),
                           [&](const PriolistEntry &entry) { return entry.thingId == hp.hub_thing_id; });
    if (it == stored.end())
        return;
    auto index = it - stored.begin();
    std::vector<PriolistEntry> priolist;
    if (is_exactly_false(value)) {
        it->locked = true;
        priolist = stored;
        std::rotate(priolist.begin(), priolist.begin() + index, priolist.begin() + index + 1);
    } else {
        it->locked = false;
        priolist = stored;
    }
    tervalon_config->write_pv_surplus_priolist(priolist);
}

void EMS::handle_heat_pump_assignment(std::optional<bool> value, devices::HeatPump &hp,
                                      std::vector<PriolistEntry> &default_priolist,
                                      const std::vector<std::string> &thing_ids) {
    if (is_exactly_false(value)) {
        auto index = std::find(thing_ids.begin(), thing_ids.end(), hp.hub_thing_id) - thing_ids.begin();
        PriolistEntry entry = default_priolist.at(static_cast<std::size_t>(index));
        default_priolist.erase(default_priolist.begin() + index);
        entry.locked = true;
        default_priolist.insert(default_priolist.begin(), entry);
        _log.debug("Heat pump {} unassigned. Moved to top of default priolist and locked.", cut_text(hp.hub_thing_id));
    } else {
        _log.debug("Heat pump {} assigned. Regenerating default priolist by device order.", cut_text(hp.hub_thing_id));
    }
}

} // namespace quellis
