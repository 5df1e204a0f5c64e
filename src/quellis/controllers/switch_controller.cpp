/*
 * Switches a device on or off, either by a fixed mode or by PV surplus, and keeps its daily
 * on-time within a limit. Surplus offers, switch-off requests and the fault state only change the
 * wanted state, surplus_desired_switch; update() is what writes it to the device, and only in
 * PV-surplus mode. update() also adds up the reported on-time, which the daily limit checks read
 * when the next offer arrives. Configuration comes in through set_inputs(), so a changed mode,
 * threshold or limit reaches the device with the update() after it.
 */
#include "quellis/controllers/switch_controller.hpp"

#include "quellis/controllers/cycle_inputs.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"

namespace quellis::controllers {

namespace {

// Checked before the base links the device back, so a refused device keeps no link to a controller that never was.
std::shared_ptr<devices::BaseDevice> checked_switch(std::shared_ptr<devices::BaseDevice> device) {
    if (device && !devices::device_cast<devices::Switch>(device.get()))
        throw TypeError("Device is not of class Switch.");
    return device;
}

double monotonic_s() {
    return process_clock().monotonic();
}

} // namespace

SwitchController::SwitchController(std::shared_ptr<devices::BaseDevice> device_, SwitchConfiguration switch_config_)
    : BaseController(checked_switch(std::move(device_))), switch_config(std::move(switch_config_)),
      _last_update_ts(monotonic_s()) {
    // The class logger is made with the controller, so the list of loggers does not depend on what was logged.
    (void)get_logger();
}

devices::Switch &SwitchController::_switch() const {
    // The unchecked cast relies on checked_switch() having refused other device classes in the
    // constructor.
    return static_cast<devices::Switch &>(*device);
}

double SwitchController::_measured_power_w() const {
    return _switch().states()->currentPower.value;
}

bool SwitchController::daily_runtime_exceeded() const {
    return is_pv_optimization_enabled() && (_would_exceed_daily_runtime() || _has_exceeded_daily_runtime());
}

bool SwitchController::_would_exceed_daily_runtime() const {
    // A wanted switch is judged by _has_exceeded_daily_runtime() alone, so it may use up the rest
    // of its limit. With a limit of 3600 s and a minimum of 600 s, a new start is refused from
    // 3000 s on, while a running one goes on to 3600 s.
    if (!switch_config.durationMaxTotal || surplus_desired_switch)
        return false;
    return _today_on_seconds + switch_config.durationMinAfterTurnOn >= *switch_config.durationMaxTotal;
}

bool SwitchController::_has_exceeded_daily_runtime() const {
    if (!switch_config.durationMaxTotal)
        return false;
    return _today_on_seconds >= *switch_config.durationMaxTotal;
}

void SwitchController::set_device_pv_surplus_fault_state() {
    // Skips the device_can_be_switched_down() check that request_switch_off() makes, so a minimum
    // on-time does not delay the fault state.
    surplus_desired_switch = false;
    log().error(Code{101}, "NTP is not connected. Setting switch to off to avoid overloading the grid.");
}

void SwitchController::update_duration_min_after_turn_on() {
    duration_min_after_turn_on = switch_config.durationMinAfterTurnOn;
}

bool SwitchController::daily_duration_reached() const {
    return surplus_desired_switch ? _has_exceeded_daily_runtime() : _would_exceed_daily_runtime();
}

bool SwitchController::is_pv_optimization_enabled() const {
    return switch_config.optimizationMode == OptimizationMode::PV_SURPLUS;
}

bool SwitchController::request_switch_off() {
    if (!device_can_be_switched_down())
        return false;
    surplus_desired_switch = false;
    return true;
}

double SwitchController::handle_shiftable_power_request_w(double power_mean_for_device_w,
                                                          double power_now_for_device_w) {
    const double threshold = switch_config.pvSurplusThreshold;
    // Tested on the reported state and before the daily limit: a switch that may not go off yet
    // stays on even when the limit is reached or the surplus is gone.
    if (_switch().states()->power.value && !device_can_be_switched_down()) {
        log().debug("Device cannot be switched off yet due to duration limit.");
        return 0.0;
    }
    if (daily_duration_reached()) {
        log().debug("Device has reached its daily duration limit, cannot switch on anymore today.");
        if (!surplus_desired_switch)
            return 0.0;
        surplus_desired_switch = false;
        log().debug("Device has reached its daily duration limit, switching off now.");
        return -_measured_power_w();
    }
    if (surplus_desired_switch) {
        // Both values must be below the threshold to switch off, and both must reach it to switch
        // on. At a threshold of 1000 W, a mean of 1200 W with 800 W now changes nothing in either
        // state, which keeps short dips and peaks from toggling the switch.
        if (power_mean_for_device_w < threshold && power_now_for_device_w < threshold) {
            surplus_desired_switch = false;
            log().debug("PV surplus is below threshold, switching off to give back power to the system.");
            return -_measured_power_w();
        }
        return 0.0;
    }
    if (power_mean_for_device_w >= threshold && power_now_for_device_w >= threshold) {
        log().debug("PV surplus is above threshold, switching on to consume surplus power.");
        surplus_desired_switch = true;
        // The configured maximum stands for the coming draw, as a switch not yet on has no
        // measured one; switching off answers with the measured power, negated.
        return switch_config.max_electrical_power_w();
    }
    return 0.0;
}

void SwitchController::_reset_today_on_seconds_if_needed() {
    const DateTime now_local = DateTime::from_timestamp(now());
    const DateTime day = DateTime::local(now_local.year, now_local.month, now_local.day);
    const DateTime reset_time = DateTime::local(now_local.year, now_local.month, now_local.day, 1);
    // The counting day runs from 01:00 to 01:00 local time: at 00:30 on the 5th the time still
    // counts for the 4th.
    const DateTime counting_day = now_local >= reset_time ? day : day.add_days(-1);
    if (_last_reset_date != counting_day) {
        _today_on_seconds = 0.0;
        _last_reset_date = counting_day;
    }
}

void SwitchController::set_inputs(const CycleInputs &inputs) {
    switch_config = inputs.switch_config(device->hub_thing_id);
}

void SwitchController::update() {
    update_duration_min_after_turn_on();
    const OptimizationMode mode = switch_config.optimizationMode;
    _reset_today_on_seconds_if_needed();
    const double mono = monotonic_s();
    const double elapsed = mono - _last_update_ts;
    // Moved on even while the switch is reported off, so that off time is not added once it comes
    // on.
    _last_update_ts = mono;
    auto &sw = _switch();
    const bool reported_on = sw.states()->power.value;
    if (reported_on)
        _today_on_seconds += elapsed;

    switch (mode) {
    case OptimizationMode::PV_SURPLUS:
        // The lock counts from the last cycle in which the switch was still reported off.
        if (surplus_desired_switch && !reported_on)
            last_switch_time = now();
        sw.set_power(surplus_desired_switch);
        break;
    // The manual modes ignore the daily limit, though their on-time has been counted above and
    // still weighs on it after a change to PV surplus.
    case OptimizationMode::MANUAL_ON:
        sw.set_power(true);
        break;
    case OptimizationMode::MANUAL_OFF:
        sw.set_power(false);
        break;
    case OptimizationMode::NO_CONTROL:
        break;
    }
}

} // namespace quellis::controllers
