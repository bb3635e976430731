#pragma once
// The two small regulators at the end of the framing chain, one of each per axis: the PID turns
// the axis's framing error into a speed command, the slew limiter bounds how fast that command
// may change, so that the camera starts and stops like an operator. Neither reads a clock nor
// takes a lock: the owner serialises its calls.
#include <optional>

namespace vistrel::control {

class PID {
public:
    explicit PID(double kp = 1.0, double ki = 0.0, double kd = 0.0, double output_limit = 1.0,
                 double integral_limit = 0.3, double derivative_alpha = 0.6)
        : kp(kp), ki(ki), kd(kd), output_limit(output_limit), integral_limit(integral_limit),
          derivative_alpha(derivative_alpha) {}

    // One step. `dt` ≤ 0 returns 0 and changes nothing. The integral does not grow during an
    // update whose output saturates in the direction the error pushes (anti-windup); the
    // derivative works on the measurement (−error), so the first update after reset adds none.
    double update(double error, double dt);
    // No integral, no derivative history; gains and limits stay.
    void reset();

    double kp, ki, kd, output_limit, integral_limit, derivative_alpha;
    double _integral = 0.0;
    std::optional<double> _prev_measurement;
    double _prev_derivative = 0.0;
};

class SlewLimiter {
public:
    explicit SlewLimiter(double max_rate = 2.5) : max_rate(max_rate) {}

    // Moves the command toward `target` by at most max_rate × dt and returns it; never passes
    // beyond `target`.
    double update(double target, double dt);
    void reset(double value = 0.0) { _value = value; }

    double max_rate;
    // The command handed out last.
    double _value = 0.0;
};

}  // namespace vistrel::control
