#include "suivi/cmc.hpp"

#include "suivi/types.hpp"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <algorithm>
#include <stdexcept>

namespace suivi {

cv::Matx23d identity_warp() { return cv::Matx23d(1, 0, 0, 0, 1, 0); }

CmcMethod cmc_method_from_name(const std::string& name) {
    if (name.empty() || name == "none") return CmcMethod::NONE;
    if (name == "sof") return CmcMethod::SOF;
    if (name == "ecc") return CmcMethod::ECC;
    throw std::invalid_argument("Méthode de compensation de mouvement inconnue : « " + name +
                                " » (sof, ecc ou none)");
}

std::string cmc_method_name(CmcMethod method) {
    switch (method) {
        case CmcMethod::SOF: return "sof";
        case CmcMethod::ECC: return "ecc";
        case CmcMethod::NONE: break;
    }
    return "none";
}

CameraMotion::CameraMotion(CmcMethod method, double scale) : method_(method), scale_(scale) {
    if (scale_ <= 0.0) scale_ = method == CmcMethod::ECC ? 0.25 : 0.5;
    if (scale_ > 1.0) throw std::invalid_argument("CameraMotion : l'échelle doit être dans ]0, 1]");
    last_ecc_ = cv::Matx23f(1, 0, 0, 0, 1, 0);
}

void CameraMotion::reset() {
    previous_.release();
    previous_points_.clear();
    last_ecc_ = cv::Matx23f(1, 0, 0, 0, 1, 0);
}

cv::Matx23d CameraMotion::apply(const cv::Mat& image, const cv::Mat& detections) {
    if (method_ == CmcMethod::NONE || image.empty()) return identity_warp();
    cv::Mat gray;
    if (image.channels() == 3) {
        cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
    } else if (image.channels() == 1) {
        gray = image;
    } else {
        throw std::invalid_argument("CameraMotion : image BGR ou en niveaux de gris attendue");
    }
    if (gray.depth() != CV_8U) gray.convertTo(gray, CV_8U);
    cv::Mat small;
    if (method_ == CmcMethod::ECC) {
        // Not in place: `gray` may share the caller's pixels.
        cv::Mat blurred;
        cv::GaussianBlur(gray, blurred, cv::Size(3, 3), 1.5);
        gray = blurred;
    }
    cv::resize(gray, small, cv::Size(), scale_, scale_, cv::INTER_AREA);

    const bool same_size = !previous_.empty() && previous_.size() == small.size();
    cv::Matx23d warp = identity_warp();
    if (method_ == CmcMethod::SOF) {
        if (!same_size) previous_points_.clear();
        warp = apply_sof(small, detections);
    } else {
        if (same_size) {
            warp = apply_ecc(small);
        } else {
            last_ecc_ = cv::Matx23f(1, 0, 0, 0, 1, 0);
        }
        previous_ = small;
    }
    // Shift back to full-resolution pixels.
    warp(0, 2) /= scale_;
    warp(1, 2) /= scale_;
    return warp;
}

cv::Matx23d CameraMotion::apply_sof(const cv::Mat& gray, const cv::Mat& detections) {
    cv::Matx23d warp = identity_warp();
    if (!previous_points_.empty() && previous_.size() == gray.size()) {
        std::vector<cv::Point2f> points;
        std::vector<unsigned char> status;
        std::vector<float> error;
        cv::calcOpticalFlowPyrLK(previous_, gray, previous_points_, points, status, error);
        std::vector<cv::Point2f> from;
        std::vector<cv::Point2f> to;
        for (size_t i = 0; i < status.size(); ++i) {
            if (status[i]) {
                from.push_back(previous_points_[i]);
                to.push_back(points[i]);
            }
        }
        if (from.size() > 4) {
            const cv::Mat h = cv::estimateAffinePartial2D(from, to, cv::noArray(), cv::RANSAC);
            if (!h.empty()) warp = cv::Matx23d(h);
        }
    }
    // Key points for the next image, away from people and the border.
    cv::Mat mask(gray.size(), CV_8U, cv::Scalar(0));
    const int margin_x = gray.cols / 50;
    const int margin_y = gray.rows / 50;
    mask(cv::Rect(margin_x, margin_y, gray.cols - 2 * margin_x, gray.rows - 2 * margin_y)).setTo(255);
    if (!detections.empty() && detections.type() == CV_32F && detections.cols >= 4) {
        for (int i = 0; i < detections.rows; ++i) {
            const float* d = detections.ptr<float>(i);
            if (!box_usable(Box{d[0], d[1], d[2], d[3]})) continue;
            // Clamped first: a huge coordinate does not fit an int.
            const auto px = [&](float v, int size) {
                return std::clamp(v * static_cast<float>(scale_), -1.f, static_cast<float>(size) + 1.f);
            };
            cv::Rect r(cv::Point(cvFloor(px(d[0], gray.cols)), cvFloor(px(d[1], gray.rows))),
                       cv::Point(cvCeil(px(d[2], gray.cols)), cvCeil(px(d[3], gray.rows))));
            r &= cv::Rect(0, 0, gray.cols, gray.rows);
            if (r.area() > 0) mask(r).setTo(0);
        }
    }
    previous_points_.clear();
    cv::goodFeaturesToTrack(gray, previous_points_, 1000, 0.01, 1, mask, 3, false, 0.04);
    previous_ = gray;
    return warp;
}

cv::Matx23d CameraMotion::apply_ecc(const cv::Mat& gray) {
    // An update of 1e-3 px at the reduced scale is far below a pixel of the image.
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 50, 1e-3);
    // Start from the last motion: a panning camera moves smoothly. Fall back
    // to the identity when that start does not converge.
    for (const cv::Matx23f& start : {last_ecc_, cv::Matx23f(1, 0, 0, 0, 1, 0)}) {
        cv::Mat warp(start);
        try {
            cv::findTransformECC(previous_, gray, warp, cv::MOTION_EUCLIDEAN, criteria, cv::noArray(), 1);
            last_ecc_ = cv::Matx23f(warp);
            return cv::Matx23d(last_ecc_);
        } catch (const cv::Exception&) {
        }
    }
    last_ecc_ = cv::Matx23f(1, 0, 0, 0, 1, 0);
    return identity_warp();
}

}  // namespace suivi
