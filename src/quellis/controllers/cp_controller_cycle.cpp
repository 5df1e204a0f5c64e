// The charge point's control cycle and the current path through it: the low-current rule, the pause decision, the
// phase-switch window and the current set-point written to the charge point.
#include "quellis/charging.hpp"
#include "quellis/controllers/cp_controller.hpp"
#include "quellis/devices/car.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/errors.hpp"
#include "quellis/helpers.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/schedule.hpp"
#include "quellis/units.hpp"

#include <algorithm>
#include <cmath>

namespace quellis::controllers {

namespace {

// A current this close to 0 A counts as none for the pause decision.
constexpr double ZERO_CURRENT_TOLERANCE_A = 1e-6;
// From this fraction of the window on, the wanted phase count is sent.
constexpr double PHASE_SEND_FRACTION = 0.75;
// A switch-off the charge point has not shown within this time (a refresh) is made again: refused, on its way through
// a slow hub, or undone by the household, the limit is at stake, and another switch-off on its way does no harm.
constexpr double CURRENT_SHOWN_WITHIN_S = 1.0;

bool is_zero_current(double curr_val) {
    return std::abs(curr_val) <= ZERO_CURRENT_TOLERANCE_A;
}

// "PV_EXCESS" of "EvChargingMode.PV_EXCESS".
std::string_view member_name(EvChargingMode mode) {
    const std::string_view text = to_text(mode);
    return text.substr(text.find('.') + 1);
}

// Whole amperes as the warnings show the limits.
long long amperes(double whole) {
    return static_cast<long long>(whole);
}

// Said once when a written value has not been shown for the burst of its writes; it is written on all the same.
void cp_say_not_shown(const char *state, const std::string &value, Logger &log) {
    log.warning("{}", CommandedValue<bool>::not_shown_text("The charge point", state, value));
}

// The quarter hour of a local date-time: the slot a decision was made in.
DateTime cp_slot_of(const DateTime &t) {
    DateTime slot = t;
    slot.minute = t.minute / 15 * 15;
    slot.second = 0;
    slot.microsecond = 0;
    return slot;
}

} // namespace

void CPController::_note_decision_grounds() {
    DecisionGrounds grounds{schedule.get(), cp_slot_of(DateTime::now()), lpc_charging_power_limit_w};
    if (_decision_grounds && !(grounds == *_decision_grounds)) {
        _power_commanded.decided_again();
        _current_commanded.decided_again();
        _phases_commanded.decided_again();
    }
    _decision_grounds = grounds;
}

void CPController::update() {
    _current_written_at_start = false;
    _wanted_power_w = 0;
    _observe_commanded();
    _note_decision_grounds();
    _cycle();
    if (std::exchange(_off_unless_charging, false) && !enabled && device->is_initialized())
        disable(false);
    _pursue_power();
    _hold_to_limit();
    _switch_off_where_the_current_is_not_shown();
    _write_again_what_was_not_shown();
}

void CPController::_write_current(int current_a) {
    const double now_s = process_clock().monotonic();
    // No raise while a lowering is on its way to a charge point that charges: carried out after it, the raise would
    // undo what the lowering was made for. It is made once the charge point shows the lowering (or has had its time
    // to).
    const bool switching_off = _power_commanded.value() == false && !_power_commanded.shown();
    if (const auto on_its_way = _current_on_its_way();
        on_its_way && current_a > *on_its_way && cp().states()->power.value && !switching_off &&
        *on_its_way < static_cast<int>(cp().states()->maxChargingCurrent.value)) {
        log().debug("maxChargingCurrent = {} waits: the lowering to {} A is not shown yet.", current_a, *on_its_way);
        return;
    }
    if (_current_commanded.value() == current_a && !_current_commanded.shown()) {
        // Told already: written again only when that is due.
        using Due = CommandedValue<int>::Due;
        switch (_current_commanded.due(now_s)) {
        case Due::NOTHING:
            return;
        case Due::SLOW_DOWN:
            cp_say_not_shown("maxChargingCurrent", Json(current_a).dump(), log());
            _current_commanded.slowed_down();
            return;
        case Due::WRITE:
            log().debug("The charge point has not shown maxChargingCurrent = {} since it was written: writing it "
                        "again.",
                        current_a);
            cp().set_max_curr(current_a);
            _current_commanded.rewritten(now_s);
            return;
        }
    }
    cp().set_max_curr(current_a);
    _current_commanded.written(current_a, now_s);
}

double CPController::_current_without_limit(double curr_val) {
    if (!lpc_charging_power_limit_w)
        return curr_val;
    // The mode's rule once more with the limit set aside; what it notes of the current's origin is the cycle's own.
    const bool by_surplus = _current_by_surplus;
    const bool by_plan = _current_by_plan;
    _limit_set_aside = true;
    double current = 0.0;
    try {
        current = get_opti_mode() == EvChargingMode::PV_OPTIMIZED && _without_plan
                      ? (_charging_for_deadline ? max_cp_curr() : _handle_pv_excess_mode_vals())
                      : get_curr_schedule_vals();
    } catch (...) {
        _limit_set_aside = false;
        throw;
    }
    _limit_set_aside = false;
    _current_by_surplus = by_surplus;
    _current_by_plan = by_plan;
    return current;
}

void CPController::_switch_off_where_the_current_is_not_shown() {
    if (!device->is_initialized() || !cp().assigned_car)
        return;
    const auto states = cp().states();
    if (!lpc_charging_power_limit_w || !states->power.value || _current_shown_within_limit()) {
        _current_not_shown_said = false;
        return;
    }
    // Told a current the limit allows, and the charge point still shows more than it had time for: a hub may take
    // seconds to carry a write out, and a charge point that follows slowly is not switched off for it.
    const auto &told = _current_commanded.value();
    const double now_s = process_clock().monotonic();
    if (!told || static_cast<double>(*told) > max_cp_curr() || _current_commanded.shown() ||
        now_s - _current_commanded.decided_s() < _time_to_show_s(states->maxChargingCurrent.stateTypeId))
        return;
    // A switch-off is under way; one not shown a refresh later (refused, on its way through a slow hub, or undone by
    // the household) is made again: another one on its way does no harm.
    if (_power_commanded.value() == false && !_power_commanded.shown() &&
        now_s - _power_commanded.written_s() < CURRENT_SHOWN_WITHIN_S)
        return;
    if (!std::exchange(_current_not_shown_said, true))
        log().warning("The charge point does not show the current of {} A the grid operator's limit ({}) allows: it is "
                      "switched off until it does.",
                      *told, _limit_reason);
    if (enabled)
        disable(false);
    else
        _set_power(false);
}

double CPController::_time_to_show_s(const std::string &state_type_id) const {
    return CommandedValue<int>::time_to_show_s(cp().last_write_refused(state_type_id));
}

std::optional<int> CPController::_current_on_its_way() const {
    const auto &told = _current_commanded.value();
    if (!told || _current_commanded.shown() || !device->is_initialized())
        return std::nullopt;
    const auto &state = cp().states()->maxChargingCurrent.stateTypeId;
    if (process_clock().monotonic() - _current_commanded.decided_s() >= _time_to_show_s(state))
        return std::nullopt;
    return told;
}

DrawIntent CPController::draw_intent() const {
    DrawIntent intent;
    if (!device->is_initialized())
        return intent;
    const auto states = cp().states();
    intent.on = states->power.value;
    intent.plugged_in = states->pluggedIn.value;
    intent.wanted_w = std::max(0.0, _wanted_power_w);
    intent.step_w = VOLTS_PER_PHASE * static_cast<double>(_limit_phases());
    auto min_current = static_cast<double>(states->maxChargingCurrent.minValue);
    if (const auto &car = cp().assigned_car; car && car->is_initialized())
        min_current = std::max(static_cast<double>(car->states()->minChargingCurrent.value), min_current);
    intent.start_w = min_current * intent.step_w;
    intent.raise_not_shown_w = _raise_not_shown_w();
    const auto on_its_way = _current_on_its_way();
    intent.current_on_its_way = on_its_way.has_value();
    if (states->power.value) {
        const double now_s = process_clock().monotonic();
        if (_power_commanded.value() == false && !_power_commanded.shown() &&
            now_s - _power_commanded.written_s() < _time_to_show_s(states->power.stateTypeId))
            intent.lowering_not_shown_w = 0.0;
        else if (on_its_way && *on_its_way < static_cast<int>(states->maxChargingCurrent.value))
            intent.lowering_not_shown_w = static_cast<double>(*on_its_way) * intent.step_w;
    }
    intent.write_refused = cp().last_write_refused(states->power.stateTypeId) ||
                           cp().last_write_refused(states->maxChargingCurrent.stateTypeId);
    intent.goes_on_again = _goes_on_again();
    return intent;
}

std::optional<double> CPController::_raise_not_shown_w() const {
    if (!device->is_initialized())
        return std::nullopt;
    const auto states = cp().states();
    // With no car plugged in a switch-on draws for nobody (a plug-in is the household's change, met as it comes).
    if (!states->pluggedIn.value)
        return std::nullopt;
    const double now_s = process_clock().monotonic();
    // Switched on, or a switch-on on its way: the car draws the current it is to hold.
    const bool switching_on = (_power_commanded.value() == true && !_power_commanded.shown() &&
                               now_s - _power_commanded.written_s() < _time_to_show_s(states->power.stateTypeId)) ||
                              (_goes_on_again() && _current_shown_within_limit());
    if (!states->power.value && !switching_on)
        return std::nullopt;
    const auto on_its_way = _current_on_its_way();
    const int shown_a = static_cast<int>(states->maxChargingCurrent.value);
    if (!switching_on && (!on_its_way || *on_its_way <= shown_a))
        return std::nullopt;
    const int current_a = std::max(on_its_way.value_or(shown_a), shown_a);
    return static_cast<double>(current_a) * VOLTS_PER_PHASE * static_cast<double>(_limit_phases());
}

bool CPController::_current_shown_within_limit() const {
    return !lpc_charging_power_limit_w || static_cast<double>(cp().states()->maxChargingCurrent.value) <= max_cp_curr();
}

void CPController::_hold_to_limit() {
    if (enabled || !device->is_initialized() || !cp().assigned_car) {
        _capped_from_a.reset();
        return;
    }
    const auto states = cp().states();
    const auto shown_a = static_cast<int>(states->maxChargingCurrent.value);
    // The current set on the charge point since the cap by someone else is theirs: it is not raised back over it.
    if (!states->power.value || (_capped_from_a && _current_commanded.shown() && _current_commanded.value() &&
                                 shown_a != *_current_commanded.value()))
        _capped_from_a.reset();
    // A switch-off already under way (the cycle ended charging) is not made twice; one the charge point does not show
    // a refresh later (refused, on its way through a slow hub, or the household switched it on again) is made again at
    // once: the limit is at stake, and another switch-off on its way does no harm.
    const bool switching_off = _power_commanded.value() == false && !_power_commanded.shown() &&
                               process_clock().monotonic() - _power_commanded.written_s() < CURRENT_SHOWN_WITHIN_S;
    if (!lpc_charging_power_limit_w || !states->power.value || switching_off || _current_shown_within_limit()) {
        if (_held_off_by_limit && !_limit_below_charge_point_minimum())
            _held_off_by_limit = false;
        _give_back_capped_current(shown_a, switching_off);
        return;
    }
    const double allowed_a = max_cp_curr();
    if (allowed_a >= min_cp_curr()) {
        log().debug("The charge point is switched on beyond the grid operator's limit ({}): its current is lowered to "
                    "{} A.",
                    _limit_reason, amperes(allowed_a));
        if (!_capped_from_a)
            _capped_from_a = shown_a;
        _write_current(static_cast<int>(allowed_a));
        _want_capped_current();
        return;
    }
    _capped_from_a.reset();
    if (!std::exchange(_held_off_by_limit, true))
        log().warning(
            "The grid operator's limit ({}) allows the charge point {} A, less than the car's minimum of {} A: "
            "the charge point is switched off.",
            _limit_reason, amperes(allowed_a), amperes(min_cp_curr()));
    // Should the charge point not show it, it is written again by the rule of commanded values.
    _set_power(false);
}

void CPController::_give_back_capped_current(int shown_a, bool switching_off) {
    if (!_capped_from_a || !cp().states()->power.value || switching_off)
        return;
    if (shown_a >= *_capped_from_a) {
        _capped_from_a.reset();
        return;
    }
    _want_capped_current();
    // As far as the limit allows now, in the whole amperes it allows; a current on its way counts as there.
    const int up_to_a = std::min(*_capped_from_a, static_cast<int>(max_cp_curr()));
    const int held_a = _current_on_its_way().value_or(shown_a);
    if (up_to_a <= held_a || up_to_a < static_cast<int>(min_cp_curr()))
        return;
    log().info("The grid operator's limit no longer caps the charge point switched on outside a session: its current "
               "goes back to {} A.",
               up_to_a);
    _write_current(up_to_a);
}

void CPController::_want_capped_current() {
    // The limit tier makes room for it as for a car its controller wants to charge.
    _wanted_power_w = std::max(_wanted_power_w, static_cast<double>(*_capped_from_a) * VOLTS_PER_PHASE *
                                                    static_cast<double>(_limit_phases()));
}

void CPController::_set_power(bool on) {
    cp().set_power(on);
    _power_commanded.written(on, process_clock().monotonic());
}

void CPController::_set_phase_count(int phases) {
    cp().set_desired_phase_count(phases);
    // Only a count the charge point can take is one to rely on (the setter refuses the others).
    const auto states = cp().states();
    if (states->desiredPhaseCount && (phases == 1 || phases == 3))
        _phases_commanded.written(phases, process_clock().monotonic());
}

void CPController::_observe_commanded() {
    if (!device->is_initialized())
        return;
    const auto states = cp().states();
    _power_commanded.observe(states->power.value);
    _current_commanded.observe(static_cast<int>(states->maxChargingCurrent.value));
    if (states->desiredPhaseCount)
        _phases_commanded.observe(static_cast<int>(states->desiredPhaseCount->value));
}

namespace {

// Writes `commanded` again when it is due, or says once that it has not been shown; `write` makes the write.
template <typename T, typename Write>
void cp_write_again(CommandedValue<T> &commanded, const char *state, double now_s, Logger &log, Write write) {
    using Due = typename CommandedValue<T>::Due;
    const Due due = commanded.due(now_s);
    if (due == Due::NOTHING)
        return;
    const std::string value = Json(*commanded.value()).dump();
    if (due == Due::SLOW_DOWN) {
        cp_say_not_shown(state, value, log);
        commanded.slowed_down();
        return;
    }
    log.debug("The charge point has not shown {} = {} since it was written: writing it again.", state, value);
    write(*commanded.value());
    commanded.rewritten(now_s);
}

} // namespace

bool CPController::_goes_on_again() const {
    if (!device->is_initialized() || !enabled || !charging_session || !charging_session->is_active_charging())
        return false;
    const auto states = cp().states();
    return !states->power.value && states->pluggedIn.value && _power_commanded.value() == true &&
           _power_commanded.shown();
}

void CPController::_pursue_power() {
    if (!_goes_on_again())
        return;
    const auto states = cp().states();
    if (!_current_shown_within_limit()) {
        // As at a start: switched on only once it shows a current within the grid operator's limit.
        exec_set_curr_action(std::min(static_cast<double>(states->maxChargingCurrent.value), max_cp_curr()));
        return;
    }
    log().info("The charge point went off while the car charges: switching it on again.");
    _set_power(true);
}

void CPController::_write_again_what_was_not_shown() {
    if (!device->is_initialized())
        return;
    const double now_s = process_clock().monotonic();
    // A charge point that shows a current beyond the grid operator's limit is not switched on again until it shows one
    // within it (the current is written again meanwhile).
    if (_power_commanded.value() != true || _current_shown_within_limit())
        cp_write_again(_power_commanded, "power", now_s, log(), [this](bool on) { cp().set_power(on); });
    // While enabled with automatic phase switching the phase handler compares the counts itself in every cycle, and
    // sends in the rhythm of its window.
    if (!(enabled && _auto_phase_switching()))
        cp_write_again(_phases_commanded, "desiredPhaseCount", now_s, log(),
                       [this](int phases) { cp().set_desired_phase_count(phases); });
}

void CPController::_cycle() {
    log().debug("ChargePoint Update");
    _update_config();
    if (!cp().assigned_car) {
        log().warning(Code{100}, "Wallbox has no car assigned.");
        return;
    }
    const double now_s = process_clock().monotonic();
    if (const auto states = cp().states(); !states || !states->pluggedIn.value) {
        _plugged_in_since.reset();
        _charging_for_deadline = false;
    } else if (!_plugged_in_since) {
        _plugged_in_since = now();
    }
    _note_plan(get_opti_mode() == EvChargingMode::PV_OPTIMIZED && !_plan_in_force());
    if (_awaiting_plan) {
        log().debug("Waiting for the charging plan of the rescheduling under way.");
        return;
    }
    if (!schedule && !(_without_plan && _configured_demand)) {
        log().warning(Code{43}, "Controller has no schedule.");
        return;
    }
    // Checked before the mode's entry handling, which arms its demand in the context.
    if (!_demand()) {
        log().error(Code{92}, "Schedule context is None.");
        return;
    }
    _handle_optimization_modes();
    if (!cp().states()->pluggedIn.value)
        _reached_target_level.reset();
    const auto &car = cp().assigned_car;
    // Whatever the car reports afterwards: the request was met.
    const bool target_kept = !charging_session && _reached_target_level;
    if (_demand()->req_energy > 0 && !target_kept) {
        _create_charging_session();
    } else {
        if (target_kept)
            log().debug("The car has the charging target of {} % it was charged to; no further charging for this "
                        "request.",
                        *_reached_target_level);
        _handle_no_scheduled_energy_demand();
        return;
    }
    if (!charging_session) {
        // Only a car without a usable capacity opens no session; said again once its record changes.
        auto car_record = car->is_initialized() ? car->base_states() : nullptr;
        if (!_no_session_reported || car_record != _no_session_car_record)
            log().error(Code{93}, "Charging session is None after handling scheduled energy demand.");
        _no_session_reported = true;
        _no_session_car_record = std::move(car_record);
        return;
    }
    _no_session_reported = false;
    _no_session_car_record.reset();
    if (charging_session->state() == ChargingState::SUCCESS)
        return;
    // Until charging starts the session waits for its car: it holds the car's level as the car reports it (at plug-in,
    // not the level the car left with) and the target in force (the PV-optimised mode's target level, which a new
    // request may have changed since the session opened).
    if (!charging_session->started) {
        std::optional<long long> target_pct;
        if (get_opti_mode() == EvChargingMode::PV_OPTIMIZED && std::isfinite(charging_session->req_energy))
            target_pct = charging_config.targetPercentage;
        charging_session->begin_at_car_level(target_pct);
    }

    _handle_car_unplugged();
    double curr_val = get_curr_schedule_vals();
    curr_val = _handle_low_computed_current(curr_val);
    curr_val = _handle_phase_switching(curr_val, now_s);
    // What the car is to draw, for the limit tier's next cycle: room is made for it before it draws it.
    if (cp().states()->pluggedIn.value && !_in_phase_window())
        _wanted_power_w =
            std::max(0.0, _current_without_limit(curr_val)) * VOLTS_PER_PHASE * static_cast<double>(_limit_phases());
    curr_val = _handle_limit_below_minimum(curr_val);
    curr_val = _steady_surplus_current(curr_val, now_s);
    _reconcile_pause_state(curr_val);
    _handle_start_of_charging_session(curr_val);
    _handle_end_of_charging_session(curr_val);
    _handle_car_full(now_s);
    _handle_controller_enabled(curr_val);
}

void CPController::_note_plan(bool missing) {
    if (!missing) {
        _awaiting_plan = false;
        if (!_without_plan)
            return;
        _without_plan = false;
        _charging_for_deadline = false;
        // The surplus decision was the power flow manager's, which offers no more surplus now.
        surplus_desired_phase_count = 0;
        power_device_surplus = 0;
        if (get_opti_mode() == EvChargingMode::PV_OPTIMIZED)
            log().info("A charging plan arrived: charging by the plan again.");
        return;
    }
    if (_without_plan)
        return;
    // A run under way may bring the plan: the car waits for it as before any plan. Only a run that brings none
    // starts the fallback.
    _awaiting_plan = _plan_run_pending;
    if (_awaiting_plan)
        return;
    _without_plan = true;
    log().warning("No charging plan from the optimisation service: charging from the PV surplus, and at full power in "
                  "time for the target, until one arrives.");
}

bool CPController::_plan_in_force() const {
    return schedule && schedule_is_plan && schedule->covers("max_curr", DateTime::now());
}

Context *CPController::_demand() {
    if (_without_plan && _configured_demand)
        return &*_configured_demand;
    return schedule && schedule->context ? &*schedule->context : nullptr;
}

const Context *CPController::_demand() const {
    return const_cast<CPController *>(this)->_demand();
}

void CPController::_reset_odefault() {
    // Without a plan to take its default from, the charge point is left at its minimum.
    exec_set_curr_action(schedule && !_without_plan ? schedule_value_as_double(schedule->series_default("max_curr"))
                                                    : min_cp_curr());
    if (charging_session)
        charging_session->report();
    was_disabled = false;
}

// ----- low current and pauses --------------------------------------------------------------------------------------

double CPController::_handle_low_computed_current(double curr_val) {
    if (!enabled)
        return curr_val;
    if (!charging_session) {
        log().error(Code{42}, "Charging session is None while handling low computed current.");
        return curr_val;
    }
    const double min_curr = min_cp_curr();
    if (curr_val >= min_curr)
        return curr_val;
    const auto mode = member_name(get_opti_mode());
    if (get_opti_mode_opts() == 0) {
        log().debug("Wallbox mode {} would go in pending not enough Power available, but min current option enabled. "
                    "Returning minimum charge point current.",
                    mode);
        return min_curr;
    }
    if (!is_surplus_charging()) {
        log().debug("Wallbox mode {} would go in pending not enough Power available. Returning 0 to enter pending "
                    "mode.",
                    mode);
        return 0.0;
    }
    log().debug("Wallbox mode {} would go in pending not enough Power available, but currently at {} phases. "
                "Returning minimum charge point current to stay at current phase count.",
                mode, surplus_desired_phase_count);
    return min_curr;
}

bool CPController::_should_be_paused(double curr_val) const {
    if (!charging_session)
        return false;
    const EvChargingMode mode = get_opti_mode();
    const int option = get_opti_mode_opts();
    const bool plugged_in = cp().states()->pluggedIn.value;

    const bool insufficient_power = enabled && curr_val < min_cp_curr() && option != 0 && !is_surplus_charging();
    const Context *demand = _demand();
    const bool waiting_to_start =
        !enabled && plugged_in && demand && demand->req_energy > 0 && is_zero_current(curr_val);
    const bool phase_switching = enabled && started_phase_switching_hysteresis;
    const bool outside_schedule_window = mode == EvChargingMode::SCHEDULED && !_is_in_schedule_window();
    const bool pv_schedule_end_pause = enabled && is_zero_current(curr_val) &&
                                       (mode == EvChargingMode::PV_EXCESS || mode == EvChargingMode::SIMPLE_PV_EXCESS ||
                                        mode == EvChargingMode::DYN_PRICING) &&
                                       option == 2 && !charging_session->target_level_reached();

    return insufficient_power || waiting_to_start || phase_switching || outside_schedule_window ||
           pv_schedule_end_pause;
}

void CPController::_reconcile_pause_state(double curr_val) {
    if (!charging_session || charging_session->is_finished())
        return;
    const bool should_pause = _should_be_paused(curr_val);
    if (should_pause && !charging_session->is_paused()) {
        log().debug("Pausing charging session.");
        charging_session->pause();
    } else if (!should_pause && charging_session->is_paused()) {
        log().debug("Resuming charging session.");
        charging_session->resume();
    }
}

// ----- phases and the current set-point ----------------------------------------------------------------------------

int CPController::_wanted_phase_count(double curr_val) const {
    if (_current_by_surplus)
        return surplus_desired_phase_count;
    // Nothing to switch for while the current asks for none.
    if (!(curr_val > 0))
        return 0;
    // The plan's currents were reckoned over the phases it is to be charged on.
    if (_current_by_plan)
        return _plan_phases();
    // A current from the price or the mode is drawn from the grid as much as from the sun: on every phase the charge
    // point offers.
    return static_cast<int>(cp().states()->phaseCount.maxValue);
}

int CPController::_plan_phases() const {
    if (schedule && schedule->context && schedule->context->phases > 0)
        return schedule->context->phases;
    return charging_config.pv_optimized_phases();
}

long long CPController::_phases_set() const {
    const auto states = cp().states();
    return states->desiredPhaseCount ? states->desiredPhaseCount->value : states->phaseCount.value;
}

double CPController::_handle_phase_switching(double curr_val, double now_s) {
    if (!enabled) {
        started_phase_switching_hysteresis = false;
        return curr_val;
    }
    const int wanted = _wanted_phase_count(curr_val);
    if (wanted <= 0) {
        if (_current_by_surplus)
            log().debug("No surplus-based phase switching: surplus_desired_phase_count is 0.");
        started_phase_switching_hysteresis = false;
        return curr_val;
    }
    if (!_auto_phase_switching())
        return curr_val;

    // The count the charge point was told, where it has one: the phases in use follow it only while the car draws,
    // and a charge point that reports none in use is not charging now, not on another count.
    const long long phases_set = _phases_set();
    const bool counts_differ = phases_set > 0 && wanted != phases_set;
    const char *reason = _current_by_surplus ? "based on surplus power" : "to charge at the mode's current";
    const double delay_s = charging_config.switchDelayPhase;
    if (counts_differ && !started_phase_switching_hysteresis && charging_session) {
        log().debug("Adjusting phase count from {} to {} {}.", phases_set, wanted, reason);
        if (delay_s <= 0) {
            // No window: the count goes out with the decision, and charging goes on at the cycle's current.
            _send_phase_count(wanted, now_s);
            return curr_val;
        }
        started_phase_switching_hysteresis = true;
        phase_switching_hysteresis_start = now_s;
        _window_count_sent = false;
        return 0.0;
    }
    const double elapsed_s = now_s - phase_switching_hysteresis_start;
    if (started_phase_switching_hysteresis && elapsed_s <= delay_s) {
        log().info("Adjusting phase count from {} to {} {}. Time to switch phases: {} s.", phases_set, wanted, reason,
                   float_text(delay_s - elapsed_s));
        if (elapsed_s >= PHASE_SEND_FRACTION * delay_s && counts_differ) {
            _send_phase_count(wanted, now_s);
            _window_count_sent = true;
        }
        return 0.0;
    }
    // A window too short to have a cycle in its last quarter ends with the count sent.
    if (started_phase_switching_hysteresis && !_window_count_sent && counts_differ)
        _send_phase_count(wanted, now_s);
    started_phase_switching_hysteresis = false;
    return curr_val;
}

void CPController::_send_phase_count(int phases, double now_s) {
    _set_phase_count(phases);
    _phase_count_sent_s = now_s;
}

bool CPController::_limit_below_charge_point_minimum() const {
    return max_cp_curr() < static_cast<double>(cp().states()->maxChargingCurrent.minValue);
}

double CPController::_handle_limit_below_minimum(double curr_val) {
    const bool blocked = _limit_below_charge_point_minimum();
    if (blocked != _limit_blocks_charging) {
        if (blocked)
            log().warning("The grid operator's limit allows {} A, less than the charge point's minimum of {} A. No "
                          "charging until it rises.",
                          amperes(max_cp_curr()), cp().states()->maxChargingCurrent.minValue);
        else
            log().info("The grid operator's limit allows charging again.");
        _limit_blocks_charging = blocked;
    }
    return blocked ? 0.0 : curr_val;
}

double CPController::_steady_surplus_current(double curr_val, double now_s) {
    if (!enabled || !_current_by_surplus || curr_val <= 0) {
        _lower_wanted_since_s.reset();
        return curr_val;
    }
    const auto set_now = static_cast<double>(cp().states()->maxChargingCurrent.value);
    // Whole amperes the surplus covers: no more than there is, so that a current set is not lowered again at once.
    const double covered = std::floor(curr_val + ZERO_CURRENT_TOLERANCE_A);
    if (curr_val >= set_now) {
        _lower_wanted_since_s.reset();
        return curr_val >= set_now + 1 + SURPLUS_CURRENT_MARGIN_A ? covered : set_now;
    }
    if (!_lower_wanted_since_s)
        _lower_wanted_since_s = now_s;
    const double lasted_s = now_s - *_lower_wanted_since_s;
    const double step_w = VOLTS_PER_PHASE * static_cast<double>(std::max<long long>(_power_phases(), 1));
    // The household's deficit by measurement: what it draws from the grid or the battery (none without a reading).
    std::optional<double> deficit_w;
    if (_solar_excess_w) {
        try {
            deficit_w = -_solar_excess_w();
        } catch (const Error &) {
        }
    }
    // A deficit the appliances below can cover is theirs to give up, the lowest first: the car keeps its current while
    // they do, and lowers it once they have given up nothing more for SURPLUS_DEFICIT_LASTING_S.
    const double uncovered_w = deficit_w ? *deficit_w - _draw_below_w : step_w;
    const bool below_hold_on = _below_short_since_s && now_s - *_below_short_since_s >= SURPLUS_DEFICIT_LASTING_S;
    const bool lasting = lasted_s >= SURPLUS_DEFICIT_LASTING_S &&
                         (uncovered_w > SURPLUS_NOISE_STEP_FRACTION * step_w ||
                          (deficit_w && *deficit_w > SURPLUS_NOISE_STEP_FRACTION * step_w && below_hold_on));
    if (!(covered < set_now - 1 || uncovered_w > SURPLUS_DEFICIT_STEP_FRACTION * step_w || lasting))
        return set_now;
    _lower_wanted_since_s.reset();
    return covered;
}

bool CPController::_has_phase_switching() const {
    return std::find(device->interfaces.begin(), device->interfaces.end(), "phaseswitching") !=
           device->interfaces.end();
}

bool CPController::_auto_phase_switching() const {
    return _has_phase_switching() &&
           charging_config.desiredPhaseCount == static_cast<int>(PhaseMode::AutomaticPhaseSwitching);
}

void CPController::exec_set_curr_action(double value) {
    value = current_without_residue(value);
    const double min_curr = min_cp_curr();
    const double max_curr = max_cp_curr();
    // The minimum first: when it exceeds the maximum (a grid operator's limit), the maximum wins.
    if (value < min_curr) {
        log().warning(Code{46}, "{} A is too small. Using minimum value {}", float_text(value), amperes(min_curr));
        value = min_curr;
    }
    // A cap of the grid operator's limit lasts while the limit does: said when it begins and when it ends, not in
    // every cycle. A current above the charge point's own maximum is said each time.
    const bool limit_caps = value > max_curr && lpc_charging_power_limit_w &&
                            max_curr < static_cast<double>(cp().states()->maxChargingCurrent.maxValue);
    if (value > max_curr && (!limit_caps || !_limit_cap_said))
        log().warning(Code{47}, "{} A is too high. Using maximum value {}", float_text(value), amperes(max_curr));
    else if (!limit_caps && _limit_cap_said)
        log().info("The grid operator's limit no longer caps the charging current: {} A.", float_text(value));
    _limit_cap_said = limit_caps;
    value = std::min(value, max_curr);
    const auto &set_point = cp().states()->maxChargingCurrent;
    // The charge point refuses a current below its own minimum; a grid operator's limit that allows less stops
    // charging instead (see _handle_limit_below_minimum).
    if (value < static_cast<double>(set_point.minValue)) {
        log().debug("No current written: {} A is below the charge point's minimum of {} A.", float_text(value),
                    set_point.minValue);
        return;
    }
    // What the charge point is to hold: a current on its way through a slow hub counts as held already.
    const double set_now = _current_on_its_way().value_or(static_cast<int>(set_point.value));
    if (std::abs(set_now - value) >= current_precision) {
        log().debug("Current value of charging current: {} A.", set_now);
        log().debug("New value of charging current: {} A.", float_text(value));
        _write_current(static_cast<int>(round_to_int(value)));
    }
}

} // namespace quellis::controllers
