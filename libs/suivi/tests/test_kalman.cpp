#include <gtest/gtest.h>

#include "suivi/kalman.hpp"

namespace suivi {
void PrintTo(BoxForm form, std::ostream* os) { *os << (form == BoxForm::XYAH ? "XYAH" : "XYWH"); }
}  // namespace suivi

namespace {

using suivi::Box;
using suivi::BoxForm;
using suivi::KalmanFilter8;

Box moving_box(int t, double vx, double vy) {
    const float x = static_cast<float>(100 + vx * t);
    const float y = static_cast<float>(50 + vy * t);
    return Box{x, y, x + 40, y + 100};
}

class Kalman8 : public ::testing::TestWithParam<BoxForm> {};

TEST_P(Kalman8, MeasurementRoundTrip) {
    const KalmanFilter8 kf(GetParam());
    const Box b{10, 20, 50, 120};
    suivi::Vec8 mean = suivi::Vec8::Zero();
    mean.head<4>() = kf.to_measurement(b);
    const Box back = kf.to_box(mean);
    EXPECT_NEAR(back.x1, b.x1, 1e-4);
    EXPECT_NEAR(back.y1, b.y1, 1e-4);
    EXPECT_NEAR(back.x2, b.x2, 1e-4);
    EXPECT_NEAR(back.y2, b.y2, 1e-4);
}

TEST_P(Kalman8, LearnsConstantVelocityAndPredictsAhead) {
    const KalmanFilter8 kf(GetParam());
    suivi::Gaussian8 g = kf.initiate(kf.to_measurement(moving_box(0, 6, -2)));
    for (int t = 1; t <= 30; ++t) {
        kf.predict(g);
        kf.update(g, kf.to_measurement(moving_box(t, 6, -2)));
    }
    EXPECT_NEAR(g.mean(4), 6.0, 0.1);
    EXPECT_NEAR(g.mean(5), -2.0, 0.1);
    for (int t = 31; t <= 35; ++t) kf.predict(g);
    const Box p = kf.to_box(g.mean);
    const Box truth = moving_box(35, 6, -2);
    EXPECT_NEAR(p.cx(), truth.cx(), 1.0);
    EXPECT_NEAR(p.cy(), truth.cy(), 1.0);
    EXPECT_NEAR(p.height(), truth.height(), 1.0);
}

TEST_P(Kalman8, UpdateShrinksAndPredictGrowsUncertainty) {
    const KalmanFilter8 kf(GetParam());
    suivi::Gaussian8 g = kf.initiate(kf.to_measurement(moving_box(0, 0, 0)));
    const double initial = g.cov(0, 0);
    kf.predict(g);
    const double predicted = g.cov(0, 0);
    EXPECT_GT(predicted, initial);
    kf.update(g, kf.to_measurement(moving_box(0, 0, 0)));
    EXPECT_LT(g.cov(0, 0), predicted);
    // Still symmetric.
    EXPECT_LT((g.cov - g.cov.transpose()).cwiseAbs().maxCoeff(), 1e-9);
}

TEST_P(Kalman8, GatingSeparatesNearAndFar) {
    const KalmanFilter8 kf(GetParam());
    suivi::Gaussian8 g = kf.initiate(kf.to_measurement(moving_box(0, 0, 0)));
    kf.predict(g);
    const double near = kf.gating_distance(g, kf.to_measurement(moving_box(0, 0, 0)));
    const double far = kf.gating_distance(g, kf.to_measurement(moving_box(10, 20, 0)));
    EXPECT_LT(near, KalmanFilter8::chi2_95(4));
    EXPECT_GT(far, KalmanFilter8::chi2_95(4));
    EXPECT_GT(kf.gating_distance(g, kf.to_measurement(moving_box(10, 20, 0)), true), KalmanFilter8::chi2_95(2));
}

TEST_P(Kalman8, WarpMovesCentreAndRotatesVelocity) {
    const KalmanFilter8 kf(GetParam());
    suivi::Gaussian8 g = kf.initiate(kf.to_measurement(moving_box(0, 0, 0)));
    g.mean(4) = 3.0;
    g.mean(5) = 0.0;
    const suivi::Vec8 before = g.mean;
    // 90 degree rotation plus a shift.
    kf.apply_warp(g, cv::Matx23d(0, -1, 7, 1, 0, -4));
    EXPECT_NEAR(g.mean(0), -before(1) + 7, 1e-9);
    EXPECT_NEAR(g.mean(1), before(0) - 4, 1e-9);
    EXPECT_NEAR(g.mean(4), 0.0, 1e-9);
    EXPECT_NEAR(g.mean(5), 3.0, 1e-9);
    suivi::Gaussian8 h = kf.initiate(kf.to_measurement(moving_box(0, 0, 0)));
    const suivi::Gaussian8 h0 = h;
    kf.apply_warp(h, cv::Matx23d(1, 0, 12.5, 0, 1, -3));
    EXPECT_NEAR(h.mean(0) - h0.mean(0), 12.5, 1e-9);
    EXPECT_NEAR(h.mean(1) - h0.mean(1), -3, 1e-9);
    EXPECT_NEAR((h.cov - h0.cov).cwiseAbs().maxCoeff(), 0.0, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Forms, Kalman8, ::testing::Values(BoxForm::XYAH, BoxForm::XYWH),
                         [](const auto& info) { return info.param == BoxForm::XYAH ? "Xyah" : "Xywh"; });

TEST(KalmanXyah, InitialUncertaintyScalesWithHeight) {
    const suivi::KalmanXyah kf;
    const suivi::Gaussian8 g = kf.initiate(kf.to_measurement(Box{0, 0, 50, 200}));
    // 2 * h / 20 for position, 10 * h / 160 for speed, fixed values for the aspect.
    EXPECT_NEAR(std::sqrt(g.cov(0, 0)), 20.0, 1e-9);
    EXPECT_NEAR(std::sqrt(g.cov(3, 3)), 20.0, 1e-9);
    EXPECT_NEAR(std::sqrt(g.cov(2, 2)), 1e-2, 1e-12);
    EXPECT_NEAR(std::sqrt(g.cov(4, 4)), 12.5, 1e-9);
    EXPECT_NEAR(std::sqrt(g.cov(6, 6)), 1e-5, 1e-12);
    EXPECT_NEAR(g.mean(2), 0.25, 1e-12);
}

TEST(KalmanXywh, InitialUncertaintyScalesWithWidthAndHeight) {
    const suivi::KalmanXywh kf;
    const suivi::Gaussian8 g = kf.initiate(kf.to_measurement(Box{0, 0, 50, 200}));
    EXPECT_NEAR(std::sqrt(g.cov(0, 0)), 5.0, 1e-9);
    EXPECT_NEAR(std::sqrt(g.cov(1, 1)), 20.0, 1e-9);
    EXPECT_NEAR(std::sqrt(g.cov(2, 2)), 5.0, 1e-9);
    EXPECT_NEAR(std::sqrt(g.cov(6, 6)), 10 * 50 / 160.0, 1e-9);
    EXPECT_NEAR(std::sqrt(g.cov(7, 7)), 12.5, 1e-9);
}

TEST(KalmanXysr, TracksConstantMotionAndKeepsShape) {
    suivi::KalmanXysr kf(moving_box(0, 5, 1));
    for (int t = 1; t <= 40; ++t) {
        kf.predict();
        kf.update(moving_box(t, 5, 1));
    }
    EXPECT_NEAR(kf.x(4), 5.0, 0.1);
    EXPECT_NEAR(kf.x(5), 1.0, 0.1);
    kf.predict();
    const Box p = kf.box();
    const Box truth = moving_box(41, 5, 1);
    EXPECT_NEAR(p.cx(), truth.cx(), 1.0);
    EXPECT_NEAR(p.width(), truth.width(), 1.0);
    EXPECT_NEAR(p.height(), truth.height(), 1.0);
}

TEST(KalmanXysr, ShrinkingAreaNeverGoesNegative) {
    suivi::KalmanXysr kf(Box{0, 0, 10, 10});
    kf.x(6) = -500.0;  // area speed larger than the area
    kf.predict();
    EXPECT_GE(kf.x(2), 0.0);
    EXPECT_EQ(kf.x(6), 0.0);
}

TEST(KalmanXysr, MeasurementForm) {
    const suivi::Vec4 z = suivi::KalmanXysr::to_measurement(Box{0, 0, 20, 40});
    EXPECT_DOUBLE_EQ(z(0), 10);
    EXPECT_DOUBLE_EQ(z(1), 20);
    EXPECT_DOUBLE_EQ(z(2), 800);
    EXPECT_DOUBLE_EQ(z(3), 0.5);
}

}  // namespace
