#include "quellis/controllers/cp_controller.hpp"

#include "quellis/charging.hpp"
#include "quellis/controllers/cycle_inputs.hpp"
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/errors.hpp"
#include "quellis/helpers.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/schedule.hpp"
#include "quellis/units.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>

namespace quellis::controllers {

namespace {

// Checked before the base links the device back, so a refused device keeps no link to a controller that never was.
std::shared_ptr<devices::BaseDevice> checked_charge_point(std::shared_ptr<devices::BaseDevice> device) {
    if (device && !devices::device_cast<devices::ChargePoint>(device.get()))
        throw TypeError("Charge point device is not of class ChargePoint.");
    return device;
}

constexpr int UNSET_MODE = static_cast<int>(EvChargingMode::UNSET);

} // namespace

CPController::CPController(std::shared_ptr<devices::BaseDevice> device_, ChargingConfiguration charging_config_)
    : ControllableBaseController(checked_charge_point(std::move(device_))),
      charging_config(std::move(charging_config_)) {
    enabled = false;
    evaluate_opti_mode();
}

devices::ChargePoint &CPController::cp() const {
    return static_cast<devices::ChargePoint &>(*device);
}

// ----- per cycle ---------------------------------------------------------------------------------------------------

void CPController::set_inputs(const CycleInputs &inputs) {
    dyn_pricing = inputs.dyn_pricing;
    _plan_run_pending = inputs.plan_run_pending;
    const auto &limits = inputs.limits(device->hub_thing_id);
    lpc_charging_power_limit_w = limits.lpc_power_limit_w;
    _limit_reason = limits.reason;
    _grid_power_w = inputs.grid_power_w;
    _solar_excess_w = inputs.solar_excess_w;
    if (inputs.config) {
        const auto &config = inputs.config->charging_config();
        _configured_demand = Context{config.uniqueIdentifier, inputs.config->charging_energy_needed, config.endTime};
    }
    if (!charging_session)
        return;
    // The record of a session that ended in the last cycle has been written once more by now; an interrupted one
    // is planned anew.
    if (charging_session->needs_reschedule() && inputs.trigger_rescheduling)
        inputs.trigger_rescheduling();
    if (charging_session->is_finished()) {
        _completed_session_dropped = charging_session->state() == ChargingState::SUCCESS;
        charging_session.reset();
    }
}

void CPController::_update_config() {
    duration_min_after_turn_on = charging_config.durationMinAfterTurnOn;
}

// ----- charging mode -----------------------------------------------------------------------------------------------

void CPController::evaluate_opti_mode() {
    log().debug("Optimization mode string: {}", charging_config.optimizationMode);
    const ChargingConfiguration::ModeReading reading = charging_config.read_charging_mode();
    int mode = UNSET_MODE;
    if (reading.mode) {
        mode = static_cast<int>(*reading.mode);
        _refused_opti_mode.reset();
    } else if (_refused_opti_mode != charging_config.optimizationMode) {
        _refused_opti_mode = charging_config.optimizationMode;
        log().warning("optimizationMode {} names no charging mode ({}). Treating it as UNSET.",
                      charging_config.optimizationMode, reading.refusal);
    }

    if (mode != opti_mode) {
        if (charging_session && charging_session->state() == ChargingState::SUCCESS) {
            log().info("Charge mode changed. Resetting completed charging session.");
            charging_session.reset();
        }
        _completed_session_dropped = false;
        _car_found_full = false;
        if (mode == UNSET_MODE) {
            log().info("Charge mode changed to UNSET. Disabling charge point controller and clearing charging "
                       "session.");
            disable();
            charging_session.reset();
        }
    }
    opti_mode = mode;
    log().debug("Optimization mode: {}", to_text(get_opti_mode()));
    // A single digit is the mode alone, so its options are the defaults; an unusable number has none either.
    opti_options = reading.mode && charging_config.optimizationMode > 9 ? charging_config.charging_options()
                                                                        : std::array<int, 3>{0, 0, 0};
    log().debug("Options: [{}]", fmt::join(opti_options, ", "));
}

EvChargingMode CPController::get_opti_mode() const {
    return ev_charging_mode_from_number(opti_mode);
}

int CPController::get_opti_mode_opts() const {
    // Without a plan the PV-optimised car charges from the surplus only: no surplus, no charging.
    if (_without_plan && opti_mode == static_cast<int>(EvChargingMode::PV_OPTIMIZED))
        return 1;
    return opti_options[0];
}

bool CPController::is_optimization_enabled() const {
    const EvChargingMode mode = get_opti_mode();
    return mode == EvChargingMode::DYN_PRICING || mode == EvChargingMode::PV_OPTIMIZED ||
           mode == EvChargingMode::SIMPLE_PV_EXCESS || mode == EvChargingMode::PV_EXCESS;
}

bool CPController::is_pv_optimization_enabled() const {
    const EvChargingMode mode = get_opti_mode();
    return mode == EvChargingMode::SIMPLE_PV_EXCESS || mode == EvChargingMode::PV_EXCESS ||
           mode == EvChargingMode::DYN_PRICING || (mode == EvChargingMode::PV_OPTIMIZED && _without_plan);
}

// ----- limits ------------------------------------------------------------------------------------------------------

double CPController::min_cp_curr() const {
    const auto cp_min = cp().states()->maxChargingCurrent.minValue;
    const auto &car = cp().assigned_car;
    if (!car) {
        log().warning(Code{79}, "Wallbox has no car assigned.");
        return static_cast<double>(cp_min);
    }
    return static_cast<double>(std::max(car->states()->minChargingCurrent.value, cp_min));
}

double CPController::max_cp_curr() const {
    const auto states = cp().states();
    const long long cp_max = states->maxChargingCurrent.maxValue;
    if (!lpc_charging_power_limit_w || _limit_set_aside)
        return static_cast<double>(cp_max);
    // Over the phases the car charges on (a switch to more that is under way included). Whole amperes, cut down:
    // never above the limit.
    const long long lpc_curr =
        truncate_to_int(*lpc_charging_power_limit_w / VOLTS_PER_PHASE / static_cast<double>(_limit_phases()));
    const long long limited = std::min(cp_max, lpc_curr);
    log().debug("Limiting max charge point current to {} A due to local power limit.", limited);
    return static_cast<double>(limited);
}

int CPController::_limit_phases() const {
    std::optional<int> told;
    if (!cp().states()->power.value && _has_phase_switching())
        // About to be started: on the phases its charging starts on.
        told = _start_phase_count();
    else if (_phases_commanded.value() && !_phases_commanded.shown())
        // A count written that the charge point does not show yet may be a switch to more phases.
        told = _phases_commanded.value();
    return cp().charging_phases(told);
}

int CPController::_start_phase_count() const {
    const auto states = cp().states();
    long long phases = states->phaseCount.maxValue;
    if (charging_config.desiredPhaseCount == static_cast<int>(PhaseMode::AutomaticPhaseSwitching)) {
        // On the phases the cycle's current wants, so that no switch follows at once: a current from the surplus on
        // those of the surplus decision (one before there is a decision); the plan's on those it was reckoned over;
        // one from the price or the mode on all the charge point offers.
        if (_current_by_surplus)
            phases = surplus_desired_phase_count > 0 ? surplus_desired_phase_count : 1;
        else if (_current_by_plan)
            phases = _plan_phases();
    } else if (is_pv_optimization_enabled() && is_surplus_charging()) {
        // Charging from a surplus decision starts on its phases: a fixed count would never be switched to.
        phases = surplus_desired_phase_count;
    } else if (get_opti_mode() == EvChargingMode::PV_OPTIMIZED || get_opti_mode() == EvChargingMode::SIMPLE_PV_EXCESS) {
        phases = charging_config.desiredPhaseCount;
    }
    return static_cast<int>(phases);
}

double CPController::current_power_w() const {
    const auto &power = cp().states()->currentPower;
    return power ? static_cast<double>(power->value) : 0.0;
}

long long CPController::_power_phases() const {
    return is_surplus_charging() ? surplus_desired_phase_count : cp().states()->phaseCount.value;
}

double CPController::max_power_w() const {
    return max_cp_curr() * VOLTS_PER_PHASE * static_cast<double>(_power_phases());
}

double CPController::min_power_w() const {
    return min_cp_curr() * VOLTS_PER_PHASE * static_cast<double>(_power_phases());
}

double CPController::min_cp_power() const {
    return static_cast<double>(cp().states()->phaseCount.value) * min_cp_curr() * VOLTS_PER_PHASE;
}

double CPController::available_power_for_system() const {
    const double power = current_power_w();
    if (get_opti_mode_opts() != 0)
        return power;
    const double min_power = min_cp_curr() * VOLTS_PER_PHASE * static_cast<double>(cp().states()->phaseCount.value);
    return power < min_power ? 0.0 : power - min_power;
}

void CPController::set_device_pv_surplus_fault_state() {
    power_device_surplus = 0;
    log().error(Code{97}, "NTP is not connected. Setting charge point pv surplus power to 0 W to avoid overloading the "
                          "grid.");
}

// ----- enabling, configuration and sessions ------------------------------------------------------------------------

void CPController::disable(bool finish_session) {
    BaseController::disable();
    if (charging_session && finish_session) {
        charging_session->finish();
        _note_target_reached();
    }
    try {
        _set_power(false);
    } catch (const PreconditionError &) {
        log().warning(Code{110}, "Failed to set charge point power to False while disabling controller");
    }
}

bool CPController::leaves_car_on_for_next_pass() const {
    if (!_session_goes_on || !device->is_initialized() || !cp().assigned_car)
        return false;
    const auto states = cp().states();
    return states->power.value && states->pluggedIn.value && _current_shown_within_limit();
}

void CPController::cleanup() {
    ControllableBaseController::cleanup();
    if (leaves_car_on_for_next_pass()) {
        log().info("The charge point is left on: its charging session goes on in the next pass.");
        BaseController::disable();
        _left_on = LeftCharging{device->hub_thing_id, cp().states()->power.stateTypeId};
        return;
    }
    // Made once more when the hub left a request of it unanswered: a session it finished already is not finished again.
    _left_on.reset();
    disable(!charging_session || !charging_session->is_finished());
}

void CPController::apply_config(const ChargingConfiguration &new_config) {
    // The new configuration is a new charging request: it replaces the session.
    if (charging_session)
        charging_session->replace();
    disable(false);
    charging_session.reset();
    _session_carried_over = false;
    _completed_session_dropped = false;
    _car_found_full = false;
    _reached_target_level.reset();
    _charging_for_deadline = false;
    charging_config = new_config;
}

void CPController::_note_target_reached() {
    const auto &session = charging_session;
    if (!session || session->state() != ChargingState::SUCCESS || !std::isfinite(session->req_energy))
        return;
    _reached_target_level = session->target_battery_level;
    log().info("Charging target of {} % reached: no further charging for this request.", session->target_battery_level);
}

void CPController::clear_charging_demand() {
    if (!schedule || !schedule->context)
        return;
    schedule->context->req_energy = 0;
    log().debug("Cleared scheduled energy demand for current session.");
}

void CPController::report_running_session() const {
    // By the finish time, not the state: a session that the end handler marked SUCCESS without finishing it
    // still reports.
    if (charging_session && charging_session->started && !charging_session->finished)
        charging_session->report();
}

void CPController::carry_on_session(std::shared_ptr<ChargingSession> session) {
    charging_session = std::move(session);
    _session_carried_over = charging_session != nullptr;
    // The car has stayed plugged in since the earlier pass: its request's end time is still the one after that.
    if (charging_session && charging_session->plugged_in_since)
        _plugged_in_since = charging_session->plugged_in_since;
}

std::optional<Json> CPController::session_sync_dict() const {
    if (!charging_session)
        return std::nullopt;
    return charging_session->sync_dict();
}

} // namespace quellis::controllers
