#pragma once
// Constant-velocity Kalman filters on boxes.
//
// KalmanXyah: state (cx, cy, a, h, vcx, vcy, va, vh), a = w / h; noise scaled
//   by the box height (the ByteTrack form).
// KalmanXywh: state (cx, cy, w, h, vcx, vcy, vw, vh); noise scaled by width
//   for x and w, by height for y and h (the BoT-SORT form).
// KalmanXysr: state (cx, cy, s, r, vcx, vcy, vs), s = area, r = w / h with no
//   velocity on r (the SORT / OC-SORT form).

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "suivi/types.hpp"

namespace suivi {

using Vec4 = Eigen::Matrix<double, 4, 1>;
using Mat4 = Eigen::Matrix<double, 4, 4>;
using Vec8 = Eigen::Matrix<double, 8, 1>;
using Mat8 = Eigen::Matrix<double, 8, 8>;
using Vec7 = Eigen::Matrix<double, 7, 1>;
using Mat7 = Eigen::Matrix<double, 7, 7>;

struct Gaussian8 {
    Vec8 mean = Vec8::Zero();
    Mat8 cov = Mat8::Identity();
};

enum class BoxForm { XYAH, XYWH };

class KalmanFilter8 {
public:
    explicit KalmanFilter8(BoxForm form);

    BoxForm form() const { return form_; }

    // Measurement of a box in this filter's form, and back.
    Vec4 to_measurement(const Box& box) const;
    Box to_box(const Vec8& mean) const;

    Gaussian8 initiate(const Vec4& measurement) const;
    void predict(Gaussian8& state) const;
    // Measurement-space mean and covariance (with measurement noise).
    void project(const Gaussian8& state, Vec4& mean, Mat4& cov, double noise_scale = 1.0) const;
    // `noise_scale` multiplies the measurement noise (confidence-scaled noise);
    // `mean_gain` scales the correction of the mean only, the covariance
    // being corrected in full (suppression of an abnormal measurement).
    void update(Gaussian8& state, const Vec4& measurement, double noise_scale = 1.0, double mean_gain = 1.0) const;
    // Squared Mahalanobis distance in measurement space; `only_position`
    // uses the centre alone (2 degrees of freedom).
    double gating_distance(const Gaussian8& state, const Vec4& measurement, bool only_position = false) const;

    // Moves a state by a camera warp (2 x 3, previous image -> current).
    void apply_warp(Gaussian8& state, const cv::Matx23d& warp) const;

    // Chi-square 0.95 quantiles for 1..9 degrees of freedom.
    static double chi2_95(int dof);

private:
    void noise_scales(const Vec8& mean, Vec4& position, Vec4& velocity) const;

    BoxForm form_;
    Mat8 motion_;
    Eigen::Matrix<double, 4, 8> observe_;
};

class KalmanXyah : public KalmanFilter8 {
public:
    KalmanXyah() : KalmanFilter8(BoxForm::XYAH) {}
};

class KalmanXywh : public KalmanFilter8 {
public:
    KalmanXywh() : KalmanFilter8(BoxForm::XYWH) {}
};

class KalmanXysr {
public:
    explicit KalmanXysr(const Box& box);

    void predict();
    void update(const Box& box);
    Box box() const;

    static Vec4 to_measurement(const Box& box);
    static Box to_box(const Vec7& x);

    Vec7 x;
    Mat7 p;
    Mat7 q;
    Mat4 r;
};

}  // namespace suivi
