#include "vistrel/control/pid.hpp"

#include <algorithm>
#include <cmath>

namespace vistrel::control {

double PID::update(double error, double dt) {
    if (dt <= 0.0) return 0.0;
    double output = kp * error;
    double ajout = 0.0;
    if (ki != 0.0) {
        const double avant = _integral;
        _integral = std::max(-integral_limit, std::min(integral_limit, avant + error * dt));
        ajout = _integral - avant;
        output += ki * _integral;
    }
    if (kd != 0.0) {
        const double measurement = -error;
        if (_prev_measurement) {
            const double raw = -(measurement - *_prev_measurement) / dt;
            const double derivative = derivative_alpha * _prev_derivative + (1.0 - derivative_alpha) * raw;
            _prev_derivative = derivative;
            output += kd * derivative;
        }
        _prev_measurement = measurement;
    }
    if (std::abs(output) > output_limit) {
        // Saturated the way the error pushes: this update's integration would only wind up.
        if (ki != 0.0 && (output > 0.0) == (error > 0.0)) _integral -= ajout;
        output = std::max(-output_limit, std::min(output_limit, output));
    }
    return output;
}

void PID::reset() {
    _integral = 0.0;
    _prev_measurement.reset();
    _prev_derivative = 0.0;
}

double SlewLimiter::update(double target, double dt) {
    // A rate or a time step below zero holds the command rather than pushing it away.
    const double max_delta = std::max(0.0, max_rate * dt);
    double delta = target - _value;
    if (delta > max_delta) {
        delta = max_delta;
    } else if (delta < -max_delta) {
        delta = -max_delta;
    }
    _value += delta;
    return _value;
}

}  // namespace vistrel::control
