#include "quellis/controllers/heating_rod_controller.hpp"

#include "quellis/controllers/commanded_value.hpp"
#include "quellis/controllers/cycle_inputs.hpp"
#include "quellis/devices/heating_rod.hpp"
#include "quellis/errors.hpp"
#include "quellis/helpers.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/power_flow_manager/device_limits.hpp"

#include <algorithm>

namespace quellis::controllers {

namespace {

// Checked before the base links the device back, so a refused device keeps no link to a controller that never was.
std::shared_ptr<devices::BaseDevice> checked_rod(std::shared_ptr<devices::BaseDevice> device) {
    if (device && !devices::device_cast<devices::HeatingRod>(device.get()))
        throw TypeError("Device is not of class HeatingRod.");
    return device;
}

} // namespace

HeatingRodController::HeatingRodController(std::shared_ptr<devices::BaseDevice> device_,
                                           HeatingRodConfiguration heating_rod_config_)
    : ControllableBaseController(checked_rod(std::move(device_))), heating_rod_config(std::move(heating_rod_config_)) {
    // The class logger is made with the controller, so the list of loggers does not depend on what was logged.
    (void)get_logger();
}

devices::HeatingRod &HeatingRodController::_rod() const {
    return static_cast<devices::HeatingRod &>(*device);
}

void HeatingRodController::cleanup() {
    ControllableBaseController::cleanup();
    disable();
}

double HeatingRodController::current_power_w() const {
    return _rod().states()->currentPower.value;
}

double HeatingRodController::min_power_w() const {
    return static_cast<double>(_rod().states()->powerSetpointConsumer.minValue);
}

double HeatingRodController::max_power_w() const {
    return heating_rod_config.max_electrical_power_w();
}

void HeatingRodController::set_device_pv_surplus_fault_state() {
    power_device_surplus = 0.0;
    log().error(Code{100},
                "NTP is not connected. Setting heating rod pv surplus power to 0 W to avoid overloading the grid.");
}

void HeatingRodController::disable() {
    ControllableBaseController::disable();
    exec_set_external_control_action(false);
}

void HeatingRodController::enable() {
    ControllableBaseController::enable();
    power_device_surplus = current_power_w();
    _rod().set_external_control(true);
}

bool HeatingRodController::is_optimization_enabled() const {
    return heating_rod_config.optimizationEnabled;
}

bool HeatingRodController::is_pv_optimization_enabled() const {
    return is_optimization_enabled();
}

bool HeatingRodController::request_switch_off() {
    power_device_surplus = 0.0;
    return true;
}

bool HeatingRodController::device_can_be_switched_down() {
    return !_minimum_on_time_running() && ControllableBaseController::device_can_be_switched_down();
}

void HeatingRodController::exec_set_external_control_action(bool value) {
    _rod().set_external_control(value);
}

void HeatingRodController::_write_power(double value_w) {
    _set_power(truncate_to_int(value_w));
}

void HeatingRodController::_set_power(long long value_w) {
    const auto &shown = _rod().states()->powerSetpointConsumer;
    // What the rod can show of it: no more than the state's maximum (where it reports one).
    const double showable_w =
        shown.maxValue > 0 ? std::min(double(value_w), double(shown.maxValue)) : double(value_w);
    const double shown_w = double(shown.value);
    _rod().set_heating_power(value_w);
    if (showable_w > shown_w) {
        const double highest_w = _raise_written ? std::max(_raise_written->w, showable_w) : showable_w;
        _raise_written = WrittenSetpoint{highest_w, process_clock().monotonic()};
    }
}

std::optional<double> HeatingRodController::raised_limit_not_shown_w() const {
    if (!_raise_written || !device->is_initialized())
        return std::nullopt;
    const auto &shown = _rod().states()->powerSetpointConsumer;
    if (double(shown.value) >= _raise_written->w ||
        process_clock().monotonic() - _raise_written->written_s >=
            CommandedValue<double>::time_to_show_s(_rod().last_write_refused(shown.stateTypeId)))
        return std::nullopt;
    return _raise_written->w;
}

void HeatingRodController::_apply_power() {
    if (!enabled)
        return;
    // The stored target keeps its value; only what is written is held to the maximum.
    const double target = std::min(power_device_surplus, max_power_w());
    if (target < min_power_w()) {
        power_device_surplus = 0.0;
        // Written only while the rod still draws power, so an idle rod gets no action every cycle.
        if (current_power_w() > 0) {
            exec_set_external_control_action(false);
            _write_power(0);
        }
        return;
    }
    exec_set_external_control_action(true);
    _write_power(target);
}

void HeatingRodController::set_inputs(const CycleInputs &inputs) {
    heating_rod_config = inputs.heating_rod_config();
    _lpc_limit_w = inputs.limits(device->hub_thing_id).lpc_power_limit_w;
}

void HeatingRodController::_enforce_lpc_limit(double limit_w) {
    log().debug("PLim is limited to {} W.", float_text(limit_w));
    const auto states = _rod().states();
    const double current_w = states->currentPower.value;
    log().debug("currentPower: {} W", truncate_to_int(current_w));
    // A surplus set-point left above a new limit would let the rod exceed it as soon as it heats up again, so it
    // is brought down at once, not only after the rod has drawn more than the limit.
    // So is a raise written before the limit came that the rod has yet to show: the hub carries it out all the same,
    // and only a lower set-point written after it takes it back.
    const auto raise_on_its_way = raised_limit_not_shown_w();
    const bool setpoint_above =
        (states->activateControlConsumer.value && static_cast<double>(states->powerSetpointConsumer.value) > limit_w) ||
        (raise_on_its_way && *raise_on_its_way > limit_w);
    if (current_w > limit_w || setpoint_above) {
        log().debug("PLim active. Reducing heating power to {} W.", float_text(limit_w));
        exec_set_external_control_action(true);
        // Whole watts, truncated: never above the limit; a limit below zero (readings gone wild) means off.
        _set_power(limit_w > 0 ? truncate_to_int(limit_w) : 0);
    }
}

void HeatingRodController::update() {
    // A raise the rod has shown is carried out: what it shows from then on is what counts.
    if (_raise_written && device->is_initialized() &&
        double(_rod().states()->powerSetpointConsumer.value) >= _raise_written->w)
        _raise_written.reset();
    // The grid operator's limit comes first, whether the controller is enabled or not; the surplus control and
    // its target wait until it is lifted.
    if (_lpc_limit_w) {
        _enforce_lpc_limit(*_lpc_limit_w);
        return;
    }
    if (!is_optimization_enabled() && enabled) {
        log().debug("HeatingRod controller optimization disabled by user. Disabling controller.");
        disable();
    }
    if (is_optimization_enabled() && !enabled) {
        log().debug("HeatingRod controller optimization enabled by user. Enabling controller.");
        enable();
    }
    if (enabled)
        _apply_power();
}

} // namespace quellis::controllers
