// EMS: the per-cycle steps between the EMS and its controllers: the charging-session sync, the cycle's inputs
// handed to every controller before its update, and the published status of the on/off controllers.
#include "quellis/ems/ems.hpp"

#include "quellis/charging.hpp"
#include "quellis/controllers/capabilities.hpp"
#include "quellis/controllers/cp_controller.hpp"
#include "quellis/controllers/cycle_inputs.hpp"
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/energy_meter.hpp"
#include "quellis/hub_plugin_interface/charging_session_config_handler.hpp"
#include "quellis/hub_plugin_interface/quellis_state.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/power_flow_manager/power_flow_constrains.hpp"

#include <algorithm>
#include <utility>

namespace quellis {

void EMS::_update_charging_session() {
    auto *cp_controller = get_cp_controller();
    if (!cp_controller) {
        _log.warning(Code{86}, "No CP controller found.");
        return;
    }
    // Written on every cycle while a session is held, changed or not; a session that ended in the last cycle is
    // written once more with its final state before the controller's inputs drop it.
    auto *cp_ctrl = dynamic_cast<controllers::CPController *>(cp_controller);
    if (!cp_ctrl)
        return;
    const auto record = cp_ctrl->session_sync_dict();
    if (!record)
        return;
    if (!_charging_session_config)
        throw PreconditionError("Cannot write the charging session before the charging-session handler exists");
    _charging_session_config->set_data(*record);
    _charging_session_config->write_charging_session();
}

void EMS::_park_charging_session() {
    auto *cp_ctrl = dynamic_cast<controllers::CPController *>(get_cp_controller());
    if (!cp_ctrl)
        return;
    const bool car_goes_on =
        _pass_end == PassEnd::refresh_failed && (!_limit_tier || !_limit_tier->_readings_unreadable("lpcValue"));
    if (!cp_ctrl->charging_session || cp_ctrl->charging_session->is_finished()) {
        // A car the household switched on by hand outside a session goes on charging as well (where it charges within
        // the limit): switched off here, it would be switched on again by the next pass's first cycle.
        if (car_goes_on && !cp_ctrl->enabled && cp_ctrl->device->is_initialized() &&
            static_cast<const devices::ChargePoint &>(*cp_ctrl->device).states()->power.value)
            cp_ctrl->session_goes_on_in_next_pass();
        return;
    }
    _log.info("Keeping charging session {} for the next pass.", cut_text(cp_ctrl->charging_session->uuid));
    park_charging_session(std::exchange(cp_ctrl->charging_session, nullptr));
    // Its car is left charging for the next pass only when the pass ended for a failed refresh (the next pass is the
    // same household, and one that does not control the charge point hands it back), and only where the limit it
    // charges under can be read: the next pass meets that limit from what the devices draw, the ones handed back
    // included. A change of what the household lets the daemon control hands it back at once.
    if (car_goes_on)
        cp_ctrl->session_goes_on_in_next_pass();
}

void EMS::_take_over_charging_session() {
    auto parked = take_parked_charging_session();
    if (!_charging_session_config)
        return;
    const Json &record = _charging_session_config->data_raw;
    if (parked) {
        if (!parked->is_running_record(record)) {
            // The hub's record is another's now: nothing of the parked session is left to write.
            _log.debug("The hub's charging-session record is not that of session {}; it is not gone on with.",
                       cut_text(parked->uuid));
            return;
        }
        auto *cp_ctrl = use_case_charging() ? dynamic_cast<controllers::CPController *>(get_cp_controller()) : nullptr;
        auto cp = get_cp();
        const bool same = cp_ctrl && !cp_ctrl->charging_session && cp && cp->is_initialized() &&
                          cp->hub_thing_id == parked->cp_thing_id && cp->assigned_car &&
                          cp->assigned_car->hub_thing_id == parked->car_thing_id &&
                          cp->assigned_car->is_initialized() && cp->states()->pluggedIn.value;
        if (same) {
            parked->attach(cp->assigned_car, cp);
            _log.info("Going on with charging session {}: the same car is still plugged in.", cut_text(parked->uuid));
            cp_ctrl->carry_on_session(std::move(parked));
            return;
        }
        // Ended as it stood when its pass ended; its final record goes to the hub before a new session's.
        parked->finish();
        _charging_session_config->set_data(parked->sync_dict());
        _charging_session_config->write_charging_session();
        return;
    }
    if (!use_case_charging())
        return;
    // A session that an earlier run of the daemon left running is over.
    const auto state = record.find("state");
    if (state == record.end() || !state->is_number_integer())
        return;
    const auto recorded = static_cast<ChargingState>(state->get<long long>());
    if (recorded != ChargingState::INITIALIZED && recorded != ChargingState::RUNNING &&
        recorded != ChargingState::PENDING)
        return;
    _log.warning("The hub's charging session was left running by an earlier run. Recording it as interrupted.");
    _charging_session_config->set_data(Json{{"state", static_cast<int>(ChargingState::INTERRUPTED)}});
    _charging_session_config->write_charging_session();
}

controllers::CycleInputs EMS::_cycle_inputs() {
    controllers::CycleInputs inputs;
    inputs.config = tervalon_config.get();
    inputs.roles = &_roles;
    inputs.use_cases = &_use_cases;
    inputs.limit_tier = _limit_tier.get();
    // Looked up once per cycle, before any controller runs: the charge point's status as the previous cycle left
    // it (with the charging use case) and the pricing device.
    auto *cp_controller = use_case_charging() ? get_cp_controller() : nullptr;
    if (auto *cp_ctrl = dynamic_cast<controllers::CPController *>(cp_controller))
        inputs.ev_charging_status = std::make_shared<const controllers::EvChargingStatus>(cp_ctrl->charging_status());
    inputs.dyn_pricing = get_dyn_e_pricing();
    inputs.solar_excess_w = [this] { return get_solar_excess(); };
    inputs.grid_power_w = [this] {
        auto ntp = get_ntp();
        if (!ntp)
            throw Error("No NTP defined");
        return ntp->states()->currentPower.value;
    };
    inputs.trigger_rescheduling = [this] { _trigger_rescheduling(); };
    inputs.plan_run_pending = rescheduling_pending();
    return inputs;
}

void EMS::_apply_controllers() {
    const auto inputs = _cycle_inputs();
    for (const auto &controller : _controllers) {
        controller->set_inputs(inputs);
        controller->update();
    }
}

OperatingState EMS::_cycle_operating_state() const {
    return _limit_unreachable ? OperatingState::ERROR : OperatingState::RUNNING;
}

std::set<std::string> EMS::_collect_runtime_exceeded_things() {
    std::set<std::string> things;
    for (const auto &controller : _controllers) {
        const auto *shiftable = dynamic_cast<const controllers::ShiftableController *>(controller.get());
        if (shiftable && shiftable->daily_runtime_exceeded())
            things.insert(controller->device->hub_thing_id);
    }
    return things;
}

std::set<std::string> EMS::_collect_switch_down_blocked_things() {
    // The shiftable controllers whose minimum on-time lock (switch_down_blocked, a lock every controller that
    // switches keeps) still holds.
    std::set<std::string> things;
    for (const auto &controller : _controllers)
        if (dynamic_cast<const controllers::ShiftableController *>(controller.get()) &&
            controller->switch_down_blocked())
            things.insert(controller->device->hub_thing_id);
    return things;
}

void EMS::_publish_controller_status() {
    if (!_quellis_state_handler)
        throw PreconditionError("Cannot publish the controller status before the published-state handler exists");
    auto runtime_exceeded = _collect_runtime_exceeded_things();
    auto switch_down_blocked = _collect_switch_down_blocked_things();
    // A grid operator's limit that cannot reach a device is an error of the whole system: published as ERROR from
    // the cycle that finds it, and kept by the next cycles' start until they find it gone; while a rescheduling
    // runs, BUSY stands until it is over.
    _limit_unreachable = std::any_of(_controllers.begin(), _controllers.end(),
                                     [](const auto &controller) { return controller->limit_unreachable(); });
    auto &state = _quellis_state_handler->state;
    state.batch_changes([&] {
        state.set_runtime_exceeded_things(std::move(runtime_exceeded));
        state.set_switch_down_blocked_things(std::move(switch_down_blocked));
        if (_limit_unreachable && !rescheduling_pending())
            state.set_operating_state(OperatingState::ERROR);
    });
}

} // namespace quellis
