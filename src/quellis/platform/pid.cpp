/*
 * Turns a measurement into a bounded control output, one step per call. A step reads the members,
 * works on locals and stores them together at the end, so each step builds on the last accepted
 * one. One clamp bounds the integral, the output and, when limits change, the values already
 * stored.
 */
#include "quellis/platform/pid.hpp"

#include "quellis/errors.hpp"
#include "quellis/platform/clock.hpp"

#include <algorithm>
#include <cmath>

namespace quellis {

namespace {
void check_limits(const OutputLimits &limits) {
    if (limits.first && limits.second && *limits.first > *limits.second)
        throw ValueError("lower output limit must be less than upper output limit");
}
} // namespace

PID::PID(double Kp_, double Ki_, double Kd_, double setpoint_, OutputLimits output_limits)
    : Kp(Kp_), Ki(Ki_), Kd(Kd_), setpoint(setpoint_), _last_time(process_clock().monotonic()) {
    set_output_limits(output_limits);
}

// NaN fails both comparisons and comes back unchanged, which the step's finite check relies on.
double PID::_clamp(double value) const {
    if (_limits.second && value > *_limits.second)
        return *_limits.second;
    if (_limits.first && value < *_limits.first)
        return *_limits.first;
    return value;
}

void PID::set_output_limits(OutputLimits limits) {
    // Checked before anything is assigned: a throw leaves the old limits in force.
    check_limits(limits);
    _limits = limits;
    _integral = _clamp(_integral);
    if (_last_output)
        _last_output = _clamp(*_last_output);
}

void PID::reset() {
    _proportional = 0.0;
    _integral = 0.0;
    _derivative = 0.0;
    _last_output.reset();
    _last_input.reset();
    _last_time = process_clock().monotonic();
}

std::optional<double> PID::operator()(double measured) {
    const double now = process_clock().monotonic();
    const double dt = now - _last_time;
    if (!std::isfinite(measured))
        return std::nullopt;
    // With history a time step of zero (or a clock that went back) leaves the derivative undefined.
    if (_last_input && !(dt > 0.0))
        return std::nullopt;

    const double error = setpoint - measured;
    const double proportional = Kp * error;
    // On a first call dt may be zero or negative; it then adds nothing. With Ki 0.1, error 100 and
    // dt 2 the sum grows by 20, but stops at an upper limit of 10.
    const double integral = _clamp(_integral + Ki * error * std::max(dt, 0.0));
    const double derivative = _last_input ? -Kd * (measured - *_last_input) / dt : 0.0;
    const double output = _clamp(proportional + integral + derivative);
    if (!std::isfinite(output) || !std::isfinite(integral))
        return std::nullopt;

    // Rejected calls never get here, so the next dt spans them too.
    _proportional = proportional;
    _integral = integral;
    _derivative = derivative;
    _last_output = output;
    _last_input = measured;
    _last_time = now;
    return output;
}

} // namespace quellis
