// EMS: the per-cycle steps between the EMS and its controllers: the charging-session sync, the controller inputs
// with each controller's update, and the published status of the on/off controllers.
#include "quellis/ems/ems.hpp"

#include "quellis/hub_plugin_interface/charging_session_config_handler.hpp"
#include "quellis/hub_plugin_interface/quellis_state.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"

namespace quellis {

void EMS::_update_charging_session() {
    auto *cp_controller = get_cp_controller();
    if (!cp_controller) {
        _log.warning(Code{86}, "No CP controller found.");
        return;
    }
    // The charge point controller's session payload (session_sync_dict) is merged into the hub's charging-session
    // record and written on every cycle while it holds a session; that controller kind is not part of this build
    // yet, so there is never a session to write.
}

void EMS::_apply_controllers() {
    // Looked up once per cycle, before any controller runs: the charge point's status as the previous cycle left
    // it (with the charging use case) and the pricing device.
    [[maybe_unused]] auto *cp_controller = use_case_charging() ? get_cp_controller() : nullptr;
    [[maybe_unused]] const auto dyn_pricing = get_dyn_e_pricing();
    for (const auto &controller : controllers) {
        // Each controller kind takes its inputs here before its update: heat pump controllers their heating
        // configuration and the pricing device; the charge point controller the pricing device, and its finished
        // session is dropped (an interrupted one triggers a rescheduling); the battery controller the charge point
        // status, battery configuration, pricing device, solar excess, use cases and grid power; switch and
        // heating rod controllers their configurations. None of those kinds is part of this build yet.
        controller->update();
    }
}

std::set<std::string> EMS::_collect_runtime_exceeded_things() {
    // The on/off controllers (SG-Ready heat pumps, switches, the charge point) report their daily runtime here;
    // none of them is part of this build yet.
    return {};
}

std::set<std::string> EMS::_collect_switch_down_blocked_things() {
    // The same on/off controllers report their minimum on-time lock here.
    return {};
}

void EMS::_publish_controller_status() {
    if (!quellis_state_handler)
        throw PreconditionError("Cannot publish the controller status before the published-state handler exists");
    auto runtime_exceeded = _collect_runtime_exceeded_things();
    auto switch_down_blocked = _collect_switch_down_blocked_things();
    auto &state = quellis_state_handler->state;
    state.batch_changes([&] {
        state.set_runtime_exceeded_things(std::move(runtime_exceeded));
        state.set_switch_down_blocked_things(std::move(switch_down_blocked));
    });
}

} // namespace quellis
