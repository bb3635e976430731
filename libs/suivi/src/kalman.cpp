#include "suivi/kalman.hpp"

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace suivi {
namespace {

constexpr double STD_WEIGHT_POSITION = 1.0 / 20.0;
constexpr double STD_WEIGHT_VELOCITY = 1.0 / 160.0;

}  // namespace

KalmanFilter8::KalmanFilter8(BoxForm form) : form_(form) {
    motion_ = Mat8::Identity();
    for (int i = 0; i < 4; ++i) motion_(i, 4 + i) = 1.0;  // dt = 1 image
    observe_.setZero();
    for (int i = 0; i < 4; ++i) observe_(i, i) = 1.0;
}

Vec4 KalmanFilter8::to_measurement(const Box& box) const {
    const double w = box.width();
    const double h = box.height();
    if (form_ == BoxForm::XYAH) return Vec4(box.cx(), box.cy(), h > 0 ? w / h : 0.0, h);
    return Vec4(box.cx(), box.cy(), w, h);
}

Box KalmanFilter8::to_box(const Vec8& mean) const {
    const double h = mean(3);
    const double w = form_ == BoxForm::XYAH ? mean(2) * h : mean(2);
    return Box{static_cast<float>(mean(0) - w / 2), static_cast<float>(mean(1) - h / 2),
               static_cast<float>(mean(0) + w / 2), static_cast<float>(mean(1) + h / 2)};
}

// Standard deviations per unit of weight: height-based for XYAH (the aspect
// ratio gets fixed values), width/height-based for XYWH.
void KalmanFilter8::noise_scales(const Vec8& mean, Vec4& position, Vec4& velocity) const {
    const double h = mean(3);
    if (form_ == BoxForm::XYAH) {
        position = Vec4(h, h, 0.0, h);
        velocity = Vec4(h, h, 0.0, h);
    } else {
        const double w = mean(2);
        position = Vec4(w, h, w, h);
        velocity = Vec4(w, h, w, h);
    }
}

Gaussian8 KalmanFilter8::initiate(const Vec4& measurement) const {
    Gaussian8 g;
    g.mean.head<4>() = measurement;
    g.mean.tail<4>().setZero();
    Vec8 probe = g.mean;
    Vec4 pos;
    Vec4 vel;
    noise_scales(probe, pos, vel);
    Vec8 std;
    std.head<4>() = 2.0 * STD_WEIGHT_POSITION * pos;
    std.tail<4>() = 10.0 * STD_WEIGHT_VELOCITY * vel;
    if (form_ == BoxForm::XYAH) {
        std(2) = 1e-2;
        std(6) = 1e-5;
    }
    g.cov = std.array().square().matrix().asDiagonal();
    return g;
}

void KalmanFilter8::predict(Gaussian8& state) const {
    Vec4 pos;
    Vec4 vel;
    noise_scales(state.mean, pos, vel);
    Vec8 std;
    std.head<4>() = STD_WEIGHT_POSITION * pos;
    std.tail<4>() = STD_WEIGHT_VELOCITY * vel;
    if (form_ == BoxForm::XYAH) {
        std(2) = 1e-2;
        std(6) = 1e-5;
    }
    const Mat8 q = std.array().square().matrix().asDiagonal();
    state.mean = motion_ * state.mean;
    state.cov = motion_ * state.cov * motion_.transpose() + q;
}

void KalmanFilter8::project(const Gaussian8& state, Vec4& mean, Mat4& cov, double noise_scale) const {
    Vec4 pos;
    Vec4 vel;
    noise_scales(state.mean, pos, vel);
    Vec4 std = STD_WEIGHT_POSITION * pos;
    if (form_ == BoxForm::XYAH) std(2) = 1e-1;
    mean = observe_ * state.mean;
    cov = observe_ * state.cov * observe_.transpose();
    cov += noise_scale * Mat4(std.array().square().matrix().asDiagonal());
}

void KalmanFilter8::update(Gaussian8& state, const Vec4& measurement, double noise_scale, double mean_gain) const {
    Vec4 projected;
    Mat4 s;
    project(state, projected, s, noise_scale);
    const Eigen::LLT<Mat4> llt(s);
    // K = P H^T S^-1, solved through the Cholesky factor of S.
    const Eigen::Matrix<double, 8, 4> pht = state.cov * observe_.transpose();
    const Eigen::Matrix<double, 8, 4> gain = llt.solve(pht.transpose()).transpose();
    state.mean += mean_gain * (gain * (measurement - projected));
    state.cov -= gain * s * gain.transpose();
}

double KalmanFilter8::gating_distance(const Gaussian8& state, const Vec4& measurement, bool only_position) const {
    Vec4 projected;
    Mat4 s;
    project(state, projected, s);
    if (only_position) {
        const Eigen::Vector2d d = measurement.head<2>() - projected.head<2>();
        const Eigen::Matrix2d s2 = s.topLeftCorner<2, 2>();
        return d.dot(s2.llt().solve(d));
    }
    const Vec4 d = measurement - projected;
    return d.dot(s.llt().solve(d));
}

void KalmanFilter8::apply_warp(Gaussian8& state, const cv::Matx23d& warp) const {
    Eigen::Matrix2d r;
    r << warp(0, 0), warp(0, 1), warp(1, 0), warp(1, 1);
    Mat8 big = Mat8::Identity();
    if (form_ == BoxForm::XYWH) {
        // Rotation-scale on each (x, y)-like pair, as BoT-SORT does.
        for (int k = 0; k < 4; ++k) big.block<2, 2>(2 * k, 2 * k) = r;
    } else {
        // Aspect and height are not 2-D vectors: warp centre and its speed only.
        big.block<2, 2>(0, 0) = r;
        big.block<2, 2>(4, 4) = r;
    }
    state.mean = big * state.mean;
    state.mean(0) += warp(0, 2);
    state.mean(1) += warp(1, 2);
    state.cov = big * state.cov * big.transpose();
}

double KalmanFilter8::chi2_95(int dof) {
    static const double TABLE[9] = {3.8415, 5.9915, 7.8147, 9.4877, 11.070, 12.592, 14.067, 15.507, 16.919};
    if (dof < 1 || dof > 9) throw std::out_of_range("chi2_95 : degrés de liberté hors de 1..9");
    return TABLE[dof - 1];
}

KalmanXysr::KalmanXysr(const Box& box) {
    x.setZero();
    x.head<4>() = to_measurement(box);
    p = Mat7::Identity();
    p.diagonal().tail<3>() *= 1000.0;  // unknown initial velocities
    p *= 10.0;
    q = Mat7::Identity();
    q.diagonal().tail<3>() *= 0.01;
    q(6, 6) *= 0.01;
    r = Mat4::Identity();
    r(2, 2) = 10.0;
    r(3, 3) = 10.0;
}

void KalmanXysr::predict() {
    // A shrinking area must not go negative.
    if (x(6) + x(2) <= 0) x(6) = 0.0;
    Mat7 f = Mat7::Identity();
    f(0, 4) = 1.0;
    f(1, 5) = 1.0;
    f(2, 6) = 1.0;
    x = f * x;
    p = f * p * f.transpose() + q;
}

void KalmanXysr::update(const Box& box) {
    Eigen::Matrix<double, 4, 7> h = Eigen::Matrix<double, 4, 7>::Zero();
    for (int i = 0; i < 4; ++i) h(i, i) = 1.0;
    const Vec4 y = to_measurement(box) - h * x;
    const Mat4 s = h * p * h.transpose() + r;
    const Eigen::Matrix<double, 7, 4> k = p * h.transpose() * s.inverse();
    x += k * y;
    // Joseph form keeps P symmetric positive.
    const Mat7 ikh = Mat7::Identity() - k * h;
    p = ikh * p * ikh.transpose() + k * r * k.transpose();
}

Box KalmanXysr::box() const { return to_box(x); }

Vec4 KalmanXysr::to_measurement(const Box& box) {
    const double w = box.width();
    const double h = box.height();
    return Vec4(box.cx(), box.cy(), w * h, h > 0 ? w / h : 0.0);
}

Box KalmanXysr::to_box(const Vec7& state) {
    const double s = std::max(0.0, state(2));
    const double r = std::max(0.0, state(3));
    const double w = std::sqrt(s * r);
    const double h = w > 0 ? s / w : 0.0;
    return Box{static_cast<float>(state(0) - w / 2), static_cast<float>(state(1) - h / 2),
               static_cast<float>(state(0) + w / 2), static_cast<float>(state(1) + h / 2)};
}

}  // namespace suivi
