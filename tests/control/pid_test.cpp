// The per-axis regulators: PID (proportional, bounded integral with anti-windup, filtered
// derivative on the measurement) and the slew limiter.
#include "vistrel/control/pid.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace vistrel::control;

TEST(PID, ProportionalAndOutputBound) {
    PID p;
    EXPECT_DOUBLE_EQ(p.update(0.2, 0.1), 0.2);
    EXPECT_DOUBLE_EQ(p.update(1.5, 0.1), 1.0);
    EXPECT_DOUBLE_EQ(p.update(-1.5, 0.1), -1.0);
}

TEST(PID, NonPositiveTimeStepChangesNothing) {
    PID p(1.0, 1.0, 1.0);
    p.update(0.3, 0.1);
    const PID avant = p;
    for (double dt : {0.0, -0.5}) {
        EXPECT_EQ(p.update(0.5, dt), 0.0);
        EXPECT_EQ(p._integral, avant._integral);
        EXPECT_EQ(p._prev_measurement, avant._prev_measurement);
        EXPECT_EQ(p._prev_derivative, avant._prev_derivative);
    }
}

TEST(PID, IntegralIsBounded) {
    PID p(0.0, 1.0);
    EXPECT_DOUBLE_EQ(p.update(1.0, 0.25), 0.25);
    EXPECT_DOUBLE_EQ(p.update(1.0, 0.25), 0.3);
    EXPECT_DOUBLE_EQ(p._integral, 0.3);
}

TEST(PID, SaturationInTheErrorsDirectionUndoesThisIntegration) {
    PID p(1.0, 1.0);
    EXPECT_DOUBLE_EQ(p.update(0.5, 0.25), 0.625);
    EXPECT_DOUBLE_EQ(p._integral, 0.125);
    EXPECT_DOUBLE_EQ(p.update(2.0, 0.25), 1.0);
    EXPECT_DOUBLE_EQ(p._integral, 0.125);
    EXPECT_DOUBLE_EQ(p.update(-0.5, 0.25), -0.5);
    EXPECT_DOUBLE_EQ(p._integral, 0.0);
}

TEST(PID, OutputExactlyAtTheLimitKeepsItsIntegration) {
    PID p(0.5, 1.0);
    // 0.5 × 1.5 + 1 × 0.25 = 1.0: not above the limit.
    EXPECT_DOUBLE_EQ(p.update(1.5, 1.0 / 6.0), 1.0);
    EXPECT_DOUBLE_EQ(p._integral, 0.25);
}

TEST(PID, SaturationAgainstTheErrorKeepsTheIntegration) {
    // The derivative drives the output negative while the error is positive.
    PID p(0.0, 1.0, 10.0);
    p.update(0.5, 0.1);
    const double integrale = p._integral;
    const double sortie = p.update(0.1, 0.1);
    EXPECT_DOUBLE_EQ(sortie, -1.0);
    EXPECT_DOUBLE_EQ(p._integral, integrale + 0.1 * 0.1);
}

TEST(PID, DerivativeOnTheMeasurementWithoutKick) {
    PID p(0.0, 0.0, 1.0);
    p.reset();
    EXPECT_DOUBLE_EQ(p.update(0.1, 0.5), 0.0);
    EXPECT_NEAR(p.update(0.3, 0.5), 0.16, 1e-12);
    EXPECT_NEAR(p.update(0.3, 0.5), 0.096, 1e-12);
    p.reset();
    EXPECT_DOUBLE_EQ(p.update(0.9, 0.5), 0.0);

    PID q(1.0, 0.0, 1.0);
    EXPECT_DOUBLE_EQ(q.update(0.25, 0.25), 0.25);
    EXPECT_NEAR(q.update(0.5, 0.25), 0.9, 1e-12);
}

TEST(PID, NoDerivativeHistoryWhileKdIsZero) {
    PID p;
    p.update(0.4, 0.1);
    EXPECT_FALSE(p._prev_measurement.has_value());
    EXPECT_EQ(p._prev_derivative, 0.0);
}

TEST(PID, ResetClearsTheHistoryAndKeepsTheGains) {
    PID p(0.7, 0.2, 0.3, 0.9, 0.4, 0.5);
    p.update(0.5, 0.1);
    p.update(0.6, 0.1);
    p.reset();
    EXPECT_EQ(p._integral, 0.0);
    EXPECT_FALSE(p._prev_measurement.has_value());
    EXPECT_EQ(p._prev_derivative, 0.0);
    EXPECT_EQ(p.kp, 0.7);
    EXPECT_EQ(p.ki, 0.2);
    EXPECT_EQ(p.kd, 0.3);
    EXPECT_EQ(p.output_limit, 0.9);
    EXPECT_EQ(p.integral_limit, 0.4);
    EXPECT_EQ(p.derivative_alpha, 0.5);
    EXPECT_EQ(p.update(0.0, 0.1), 0.0);
}

TEST(SlewLimiter, RampsAtItsRate) {
    SlewLimiter s;
    EXPECT_EQ(s.max_rate, 2.5);
    std::vector<double> sorties;
    for (int i = 0; i < 5; ++i) sorties.push_back(s.update(1.0, 0.1));
    const std::vector<double> attendues = {0.25, 0.5, 0.75, 1.0, 1.0};
    for (std::size_t i = 0; i < attendues.size(); ++i) EXPECT_NEAR(sorties[i], attendues[i], 1e-12) << i;
    EXPECT_NEAR(s.update(-1.0, 0.1), 0.75, 1e-12);

    SlewLimiter t;
    EXPECT_DOUBLE_EQ(t.update(0.1, 0.1), 0.1);
    EXPECT_DOUBLE_EQ(t.update(0.9, 0.0), 0.1);
}

TEST(SlewLimiter, ResetPlacesTheCommand) {
    for (double dt : {0.0, 0.1, 3.0}) {
        SlewLimiter s;
        s.reset(0.4);
        EXPECT_DOUBLE_EQ(s.update(0.4, dt), 0.4);
    }
    SlewLimiter s;
    s.update(1.0, 1.0);
    s.reset();
    EXPECT_EQ(s._value, 0.0);
}

TEST(SlewLimiter, NegativeRateOrTimeStepHoldsTheCommand) {
    SlewLimiter s(-1.0);
    s.reset(0.2);
    EXPECT_DOUBLE_EQ(s.update(1.0, 0.1), 0.2);
    SlewLimiter t(2.5);
    t.reset(0.2);
    EXPECT_DOUBLE_EQ(t.update(1.0, -0.1), 0.2);
}
