// The charging session through the control cycle: opened for the schedule's demand, started when a plugged-in car
// gets a current, ended or parked when the current falls to 0, declared full when the car stops drawing, ended for
// an unplugged car, and kept up to date while the controller drives the charge point.
#include "quellis/charging.hpp"
#include "quellis/controllers/cp_controller.hpp"
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/errors.hpp"
#include "quellis/helpers.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/schedule.hpp"
#include "quellis/units.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace quellis::controllers {

namespace {

// How long a plugged-in car may stop drawing while its session runs before it counts as full.
constexpr double CAR_FULL_WAIT_S = 120.0;

} // namespace

void CPController::_create_charging_session() {
    if (charging_session)
        return;
    if (!_demand())
        throw PreconditionError("A charging session needs a schedule with a context.");
    const auto &car = cp().assigned_car;
    if (!ChargingSession::usable_car(car.get())) {
        // Every cycle tries again; one warning until a session opens.
        if (!_unusable_car_warned)
            log().warning("No charging session: the car's battery capacity is unknown or not above 0 kWh.");
        _unusable_car_warned = true;
        return;
    }
    _unusable_car_warned = false;
    _charging_for_deadline = false;
    log().info("Creating charging session...");
    const Context &context = *_demand();
    const double req_energy =
        get_opti_mode() == EvChargingMode::PV_OPTIMIZED ? context.req_energy : std::numeric_limits<double>::infinity();
    charging_session = std::make_shared<ChargingSession>(car, std::static_pointer_cast<devices::ChargePoint>(device),
                                                         context.uuid, req_energy, context.target_time);
    charging_session->plugged_in_since = _plugged_in_since;
}

void CPController::_handle_start_of_charging_session(double curr_val) {
    if (!charging_session || enabled)
        return;
    const auto states = cp().states();
    if (!states->pluggedIn.value)
        return;
    if (!_demand() || !(_demand()->req_energy > 0))
        return;
    if (charging_session->is_finished() || !(curr_val > 0))
        return;
    if (!_current_shown_within_limit()) {
        // It would charge the car at the current it holds beyond the limit: first the current the limit allows, the
        // rest once the charge point shows it (a write the hub refused is written again every few seconds).
        log().debug("Waiting for the charge point to show a current within the grid operator's limit before it is "
                    "switched on.");
        exec_set_curr_action(std::min(curr_val, max_cp_curr()));
        return;
    }

    if (_has_phase_switching()) {
        const EvChargingMode mode = get_opti_mode();
        long long phases = states->phaseCount.maxValue;
        if (charging_config.desiredPhaseCount == static_cast<int>(PhaseMode::AutomaticPhaseSwitching)) {
            // On the phases the cycle's current wants, so that no switch follows at once: a current from the surplus
            // on those of the surplus decision (one before there is a decision); the plan's on those it was reckoned
            // over; one from the price or the mode on all the charge point offers.
            if (_current_by_surplus)
                phases = surplus_desired_phase_count > 0 ? surplus_desired_phase_count : 1;
            else if (_current_by_plan)
                phases = _plan_phases();
        } else if (is_pv_optimization_enabled() && is_surplus_charging()) {
            // Charging from a surplus decision starts on its phases: a fixed count would never be switched to.
            phases = surplus_desired_phase_count;
        } else if (mode == EvChargingMode::PV_OPTIMIZED || mode == EvChargingMode::SIMPLE_PV_EXCESS) {
            phases = charging_config.desiredPhaseCount;
        }
        _set_phase_count(static_cast<int>(phases));
        log().debug("Set desired phase count to {}.", phases);
    }
    log().info("Charging started. Enabling controller");
    charging_session->start();
    _session_carried_over = false;
    // The charge point charges the car at the current it holds the moment it is switched on, which may be the one it
    // was left at, beyond a grid operator's limit: the cycle's current goes out first.
    exec_set_curr_action(curr_val);
    _current_written_at_start = true;
    _set_power(true);
    enable();
}

void CPController::_handle_end_of_charging_session(double curr_val) {
    if (curr_val != 0 || !enabled || !charging_session)
        return;
    // The window's 0 A pauses charging for a phase switch; it does not end it.
    if (_in_phase_window())
        return;
    if (charging_session->target_level_reached()) {
        log().info("Schedule finished. Disabling controller");
        disable();
        return;
    }
    log().warning(Code{44}, "Schedule finished. But target not reached.");
    switch (get_opti_mode()) {
    case EvChargingMode::PV_EXCESS:
    case EvChargingMode::SIMPLE_PV_EXCESS:
    case EvChargingMode::DYN_PRICING: {
        // Kept open for the next surplus or low price; options 0 and 1 count the spell as done.
        auto session = charging_session;
        disable(false);
        const int option = get_opti_mode_opts();
        if (option == 0 || option == 1)
            session->set_state(ChargingState::SUCCESS);
        break;
    }
    case EvChargingMode::SCHEDULED:
        // Started again when the window opens once more.
        disable(false);
        break;
    case EvChargingMode::PV_OPTIMIZED:
        // Without a plan the session waits for the next surplus or the latest start for its target.
        if (_without_plan)
            disable(false);
        else
            disable();
        break;
    case EvChargingMode::NO_OPTIMIZATION:
    case EvChargingMode::UNSET:
        disable();
        break;
    }
}

void CPController::_handle_car_full(double now_s) {
    const auto stop_waiting = [this] { _start_time_stop_charging.reset(); };
    if (!enabled)
        return stop_waiting();
    const EvChargingMode mode = get_opti_mode();
    if (mode != EvChargingMode::SCHEDULED && mode != EvChargingMode::NO_OPTIMIZATION &&
        mode != EvChargingMode::DYN_PRICING)
        return stop_waiting();
    const auto states = cp().states();
    // Only a charge point known to be on can show a car that takes no more (one whose switching on the hub refused
    // shows nothing of the car).
    if (states->charging.value || !states->pluggedIn.value || !states->power.value)
        return stop_waiting();
    if (!charging_session || !charging_session->is_active_charging())
        return stop_waiting();

    if (!_start_time_stop_charging) {
        _start_time_stop_charging = now_s;
        return;
    }
    const double left_s = *_start_time_stop_charging + CAR_FULL_WAIT_S - now_s;
    if (left_s > 0) {
        log().debug("Car is not charging but plugged in. Waiting {} seconds to change to SUCCESS.", float_text(left_s));
        return;
    }
    log().info("Car is full before target time. Marking charging session as SUCCESS.");
    const auto &car = cp().assigned_car;
    if (!car) {
        log().error(Code{83}, "Cannot set initial battery energy: no car assigned to device.");
        return;
    }
    charging_session->declare_full();
    disable(true);
    _car_found_full = true;
    _start_time_stop_charging.reset();
}

void CPController::_handle_car_unplugged() {
    const auto states = cp().states();
    if (states->pluggedIn.value)
        return;
    log().debug("Car is unplugged...");
    _car_found_full = false;
    // A session left open with the charge point off (a window shut, no surplus) ends with its car as well: a car
    // plugged in next starts a session of its own, from its own level.
    const bool left_open =
        !enabled && charging_session && charging_session->started && !charging_session->is_finished();
    // Whether it waited paused, as the cycle found it (finishing it clears the pause).
    const bool was_paused = charging_session && charging_session->is_paused();
    if (enabled || left_open) {
        if (charging_session && charging_session->target_level_reached())
            log().info("Schedule finished. Disabling controller");
        else
            log().warning(Code{45}, "Schedule finished. But target not reached.");
        if (enabled) {
            disable();
        } else {
            charging_session->finish();
            _note_target_reached();
        }
    }
    if (charging_session && charging_session->state() == ChargingState::SUCCESS)
        charging_session.reset();
    // Only the always-on mode readies the charge point at full current: in the other modes a car plugged in
    // outside its window, at a high price or without surplus would charge from the grid while nothing controls it.
    // Nor under a grid operator's limit: a charge point switched on may draw the moment a car is plugged in, and would
    // hold the room of a car that is not there. The power state is the one read at the start of the cycle.
    if (get_opti_mode() == EvChargingMode::NO_OPTIMIZATION && charging_session && !states->power.value && !was_paused &&
        !lpc_charging_power_limit_w) {
        log().info("Car was unplugged and controller was disabled.");
        log().info("Re-enabling charger to allow automatic start of charging when car is plugged in again");
        _write_current(static_cast<int>(max_cp_curr()));
        _set_power(true);
    }
}

void CPController::_handle_controller_enabled(double curr_val) {
    if (!enabled) {
        if (was_disabled)
            _reset_odefault();
        return;
    }
    if (charging_session)
        charging_session->update();
    if (get_opti_mode() == EvChargingMode::PV_OPTIMIZED && charging_session &&
        charging_session->target_level_reached()) {
        log().info("Schedule finished. Disabling controller");
        disable();
    }
    if (was_enabled) {
        if (charging_session)
            charging_session->report();
        was_enabled = false;
    }
    // Written before the power-on in a cycle that starts charging.
    if (std::exchange(_current_written_at_start, false))
        return;
    // The window's 0 A is not written (it would be raised to the minimum with a warning in every cycle): the
    // charge point is held at its minimum while the phases switch, so that the new count does not start at the old
    // count's current.
    exec_set_curr_action(_in_phase_window() ? min_cp_curr() : curr_val);
}

} // namespace quellis::controllers
