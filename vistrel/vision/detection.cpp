#include "vistrel/vision/detection.hpp"

#include <utility>

namespace vistrel::vision {

Detection::Detection() : boxes_(0, 6, CV_32F) {}

Detection::Detection(cv::Mat boxes, std::vector<cv::Mat> points)
    : boxes_(std::move(boxes)), points_(std::move(points)) {}

std::optional<Detection> Detecteur::detect_with_points(const cv::Mat&) { return std::nullopt; }

std::vector<cv::Mat> Detecteur::points_dernier_appel() const { return {}; }

Detection detecter_image(Detecteur& detecteur, const cv::Mat& image) {
    if (auto paire = detecteur.detect_with_points(image)) {
        return std::move(*paire);
    }
    cv::Mat boxes = detecteur.detect(image);
    return Detection(std::move(boxes), detecteur.points_dernier_appel());
}

}  // namespace vistrel::vision
