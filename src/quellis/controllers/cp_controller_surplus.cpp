// The charge point in PV-surplus charging: the phase decision it makes when the power flow manager offers it
// surplus, its power target, and the status snapshot for the other controllers.
#include "quellis/charging.hpp"
#include "quellis/controllers/cp_controller.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/errors.hpp"
#include "quellis/helpers.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/units.hpp"

#include <algorithm>
#include <cmath>

namespace quellis::controllers {

namespace {

// Both the filtered and the instantaneous power are strictly beyond the threshold.
bool both_above(double mean_w, double now_w, double threshold_w) {
    return mean_w > threshold_w && now_w > threshold_w;
}
bool both_below(double mean_w, double now_w, double threshold_w) {
    return mean_w < threshold_w && now_w < threshold_w;
}

} // namespace

double CPController::_switch_phase(int new_phase, double surplus_mean_w) {
    return _switch_phase_logged(new_phase, float_text(surplus_mean_w));
}

double CPController::_switch_phase_logged(int new_phase, const std::string &surplus_text) {
    surplus_desired_phase_count = new_phase;
    last_switch_time = now();
    const double new_min_power = new_phase * VOLTS_PER_PHASE * min_cp_curr();
    const double changed_power_impact = new_min_power - current_power_w();
    power_device_surplus = new_min_power;
    log().info("Switched to {} phases due to surplus power of {} W.", new_phase, surplus_text);
    return changed_power_impact;
}

double CPController::handle_shiftable_power_request_w(double power_mean_for_device_w, double power_now_for_device_w) {
    if (!cp().states()->pluggedIn.value) {
        power_device_surplus = 0.0;
        surplus_desired_phase_count = 0;
        return 0.0;
    }
    // The minimum on-time since the last phase switch holds back every change but a switch-on from 0 phases.
    if (is_surplus_charging() && !device_can_be_switched_down())
        return 0.0;
    const int desired_phase_count = charging_config.desiredPhaseCount;
    if (desired_phase_count != static_cast<int>(PhaseMode::AutomaticPhaseSwitching))
        return _evaluate_fixed_phase_switch(power_mean_for_device_w, power_now_for_device_w, desired_phase_count);
    return _evaluate_auto_phase_switch(power_mean_for_device_w, power_now_for_device_w);
}

bool CPController::_phase_switch_held_back() const {
    return _phase_count_sent_s &&
           process_clock().monotonic() - *_phase_count_sent_s < static_cast<double>(charging_config.switchDelayPhase);
}

double CPController::_evaluate_fixed_phase_switch(double power_mean_for_device_w, double power_now_for_device_w,
                                                  int desired_phase_count) {
    if (get_opti_mode_opts() == 0) {
        // The minimum-current option charges at all times: pinned to the configured count.
        if (surplus_desired_phase_count != desired_phase_count)
            return _switch_phase(desired_phase_count, power_mean_for_device_w);
        log().debug("Stayed at {} phases (fixed, minimum-current mode).", desired_phase_count);
        return 0.0;
    }
    const double min_power = min_cp_curr() * VOLTS_PER_PHASE * desired_phase_count;
    const double power_limit_high = min_power * (1 + POWER_BUFFER_FACTOR);
    const double power_limit_low = min_power * (1 - POWER_BUFFER_FACTOR);
    const int current = surplus_desired_phase_count;
    if (current == 0 && both_above(power_mean_for_device_w, power_now_for_device_w, power_limit_high))
        return _switch_phase(desired_phase_count, power_mean_for_device_w);
    if (current != 0 && both_below(power_mean_for_device_w, power_now_for_device_w, power_limit_low))
        return _switch_phase(0, power_mean_for_device_w);
    log().debug("Stayed at {} phases (fixed mode) due to surplus power of {} W.", current,
                float_text(power_mean_for_device_w));
    return 0.0;
}

double CPController::_evaluate_auto_phase_switch(double power_mean_for_device_w, double power_now_for_device_w) {
    const bool min_cur_option = get_opti_mode_opts() == 0;
    const double min_curr = min_cp_curr();
    const auto threshold = [&](int phases, double factor) { return min_curr * VOLTS_PER_PHASE * phases * factor; };
    const double th_1_high = threshold(1, 1 + POWER_BUFFER_FACTOR), th_1_low = threshold(1, 1 - POWER_BUFFER_FACTOR);
    const double th_3_high = threshold(3, 1 + POWER_BUFFER_FACTOR), th_3_low = threshold(3, 1 - POWER_BUFFER_FACTOR);
    const double mean = power_mean_for_device_w, instant = power_now_for_device_w;
    const int current = surplus_desired_phase_count;
    // Each switch is a contactor operation and a charging interruption: after one, the car charges on the phases it
    // was switched to for at least a phase window before it is switched back (the surplus measured while it was held
    // at its minimum through the window has then had that long to follow it).
    const bool switch_held_back = (current == 1 || current == 3) && _phase_switch_held_back();

    if (current == 0) {
        // Straight to 3 phases when there is enough for them.
        if (both_above(mean, instant, th_3_high))
            return _switch_phase(3, mean);
        if (both_above(mean, instant, th_1_high) || min_cur_option)
            return _switch_phase(1, mean);
    } else if (current == 1) {
        if (!switch_held_back && both_above(mean, instant, th_3_high))
            return _switch_phase(3, mean);
        if (!min_cur_option && both_below(mean, instant, th_1_low))
            return _switch_phase(0, mean);
    } else if (current == 3) {
        // Down one step at a time: 1 phase first, never straight to 0. Judged on what the car could have on its 3
        // phases, its own draw counted whole: in the minimum-current option the offer leaves out the minimum it always
        // draws, and at that minimum the car would otherwise look short of 3 phases whatever the surplus.
        const double own_left_out = std::max(0.0, current_power_w() - available_power_for_system());
        if (!switch_held_back && both_below(mean + own_left_out, instant + own_left_out, th_3_low))
            return _switch_phase(1, mean + own_left_out);
    }
    // Throttled by the clock, not a timer: about twice per 10 s at the 0.5 s cycle.
    if (truncate_to_int(now()) % 10 == 0)
        log().debug("Stayed at {} phases due to surplus power of {} W.", current, float_text(mean));
    return 0.0;
}

std::optional<double> CPController::_surplus_beyond_draw_w(double control_output_power_delta_w,
                                                           double power_now_to_steal_w) const {
    const auto &reading = control_output_power_delta_w >= 0 ? _grid_power_w : _solar_excess_w;
    if (!reading)
        return std::nullopt;
    try {
        // Taking more: the export and what the controllable appliances below the car draw, which it may take over.
        // Taking less (the appliances below could not give back enough): the excess with the battery's charging,
        // which a battery covering a deficit makes negative.
        return control_output_power_delta_w >= 0 ? -reading() + power_now_to_steal_w : reading();
    } catch (const Error &) {
        return std::nullopt; // no grid meter: no surplus control either
    }
}

bool CPController::request_switch_off() {
    if (!device_can_be_switched_down())
        return false;
    _switch_phase_logged(0, "0");
    return true;
}

double CPController::accumulate_power_delta_w(double control_output_power_delta_w, double power_now_to_steal_w) {
    if (!is_surplus_charging()) {
        power_device_surplus = 0;
        return control_output_power_delta_w;
    }
    if (power_device_surplus == 0) {
        // Starts from the decision's minimum power; the delta counts as taken.
        power_device_surplus = min_cp_curr() * VOLTS_PER_PHASE * surplus_desired_phase_count;
        return 0;
    }
    const double old_target = power_device_surplus;
    // Walked from the top (more to take), the appliances below the car are those after it; walked from the bottom
    // (less to take), they came before it and left it what they did not give up.
    if (control_output_power_delta_w > 0) {
        _draw_below_w = _loads_below_w(power_now_to_steal_w);
        _below_short_since_s.reset();
    } else if (control_output_power_delta_w < -SURPLUS_LEFT_BY_BELOW_W) {
        if (!_below_short_since_s)
            _below_short_since_s = process_clock().monotonic();
    } else {
        _below_short_since_s.reset();
    }
    const double rest =
        ControllableBaseController::accumulate_power_delta_w(control_output_power_delta_w, power_now_to_steal_w);
    // The base ramp lets a device go off below its minimum; here the phase decision alone stops charging from
    // surplus, with its hysteresis, so the target stays at the decision's minimum rather than dropping to 0 (which
    // the next call would seed at the minimum again, flipping the current between 0 and the minimum).
    const double floor_w = std::min(min_power_w(), max_power_w());
    if (!enabled)
        return rest;
    // Nor above what the car could draw now. The car takes its power in steps of one ampere, so the part of the surplus
    // short of a step stays with the appliances below it (the battery), and the ramp, which takes over their draw again
    // in every cycle, would wind the target up beyond what there is until the current went a step too high.
    double target = power_device_surplus;
    if (const auto beyond_w = _surplus_beyond_draw_w(control_output_power_delta_w, power_now_to_steal_w))
        target = std::min(target, std::max(current_power_w() + *beyond_w, floor_w));
    target = std::max(target, floor_w);
    if (target == power_device_surplus)
        return rest;
    power_device_surplus = target;
    return control_output_power_delta_w - (target - old_target);
}

double CPController::_loads_below_w(double power_now_to_steal_w) const {
    // A battery's charging is spare power by measurement already (the solar excess counts it).
    double battery_charging_w = 0;
    if (_solar_excess_w && _grid_power_w) {
        try {
            battery_charging_w = std::max(0.0, _solar_excess_w() + _grid_power_w());
        } catch (const Error &) {
        }
    }
    return std::max(0.0, power_now_to_steal_w - battery_charging_w);
}

EvChargingStatus CPController::charging_status() const {
    return EvChargingStatus{cp().states()->pluggedIn.value,
                            charging_session != nullptr && charging_session->is_active_charging(), get_opti_mode()};
}

} // namespace quellis::controllers
