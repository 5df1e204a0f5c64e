#pragma once
// A PID controller for the control loops of the power flow management.
//
//   PID pid(0.05, 0.0, 0.005, 4158.0, {-2000, 2000});
//   std::optional<double> out = pid(measured);   // none: no output this time (treat the cycle as failed)
//   pid.setpoint = 5000;                         // gains and set-point may change while it runs
//
// Each call measures its time step on the process clock's monotonic time since the previous call (the first call
// after construction or reset since that moment). The output is
//     Kp * error + integral + derivative,  error = setpoint - measured,
// where the integral sums Ki * error * dt and is held within the output limits (no wind-up), and the derivative
// is taken on the measurement (-Kd * d measured / dt), so a set-point change causes no kick. The first call after
// construction or reset has no derivative history and contributes none. The output is clamped to the limits.
//
// A call yields no output, and changes nothing, when the time step since the previous call is not positive (the
// derivative cannot be formed) or when the measurement or a result is not a finite number.
#include <optional>
#include <utility>

namespace quellis {

// Lower and upper output limit; none leaves that side open.
using OutputLimits = std::pair<std::optional<double>, std::optional<double>>;

class PID {
public:
    // ValueError when the lower limit is above the upper one.
    explicit PID(double Kp = 1.0, double Ki = 0.0, double Kd = 0.0, double setpoint = 0.0,
                 OutputLimits output_limits = {});

    double Kp;
    double Ki;
    double Kd;
    double setpoint;

    // One control step with the measured value.
    std::optional<double> operator()(double measured);

    // Sets the limits and brings the integral and the last output within them; ValueError when lower > upper.
    void set_output_limits(OutputLimits limits);
    const OutputLimits &output_limits() const { return _limits; }

    // Clears the integral and the derivative history; the next time step counts from now.
    void reset();

    // The terms of the last output (proportional, integral, derivative), for diagnostics.
    double proportional() const { return _proportional; }
    double integral() const { return _integral; }
    double derivative() const { return _derivative; }
    std::optional<double> last_output() const { return _last_output; }

private:
    double _clamp(double value) const;

    OutputLimits _limits;
    double _proportional = 0.0;
    double _integral = 0.0;
    double _derivative = 0.0;
    std::optional<double> _last_output;
    std::optional<double> _last_input;
    double _last_time; // monotonic seconds of the previous call, or of construction / reset
};

} // namespace quellis
