#pragma once
// Camera-motion compensation: the global motion between two images as a
// 2 x 3 affine warp mapping previous-image pixels to current-image pixels.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace suivi {

enum class CmcMethod {
    NONE,
    SOF,  // sparse optical flow + RANSAC partial affine (rotation, scale, shift)
    ECC,  // OpenCV's enhanced-correlation alignment, Euclidean motion
};

// "sof", "ecc", and "" or "none" for no compensation. Throws
// std::invalid_argument for any other name.
CmcMethod cmc_method_from_name(const std::string& name);
std::string cmc_method_name(CmcMethod method);

class CameraMotion {
public:
    // `scale` is the image reduction used for the estimate; 0 chooses the
    // method's default (0.5 for sof, 0.25 for ecc).
    explicit CameraMotion(CmcMethod method, double scale = 0.0);

    // Warp from the previous image to `image` (8-bit BGR or grey). The first
    // image, a size change, or a failed estimate give the identity.
    // `detections` (N x 4+ CV_32F boxes) are masked out of the feature search
    // of "sof" since people move on their own.
    cv::Matx23d apply(const cv::Mat& image, const cv::Mat& detections = cv::Mat());

    void reset();
    CmcMethod method() const { return method_; }
    double scale() const { return scale_; }

private:
    cv::Matx23d apply_sof(const cv::Mat& gray, const cv::Mat& detections);
    cv::Matx23d apply_ecc(const cv::Mat& gray);

    CmcMethod method_;
    double scale_;
    cv::Mat previous_;
    std::vector<cv::Point2f> previous_points_;
    cv::Matx23f last_ecc_;
};

// Identity 2 x 3 warp.
cv::Matx23d identity_warp();

}  // namespace suivi
