#pragma once
// Appearance of chosen detection rows through a ReID backend.

#include <vector>

#include <opencv2/core.hpp>

#include "suivi/reid.hpp"

namespace suivi::detail {

// One unit row per entry of `rows` (rows of `detections`), or an empty matrix
// when `rows` is empty. Throws std::invalid_argument without an image and
// std::runtime_error when the model does not give one CV_32F row per box;
// `tracker` names the caller in the message.
cv::Mat features_of(ReidBackend& model, const cv::Mat& detections, const std::vector<int>& rows,
                    const cv::Mat& image, const char* tracker);

}  // namespace suivi::detail
