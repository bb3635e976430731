#include "appearance.hpp"

#include <stdexcept>
#include <string>

namespace suivi::detail {

cv::Mat features_of(ReidBackend& model, const cv::Mat& detections, const std::vector<int>& rows,
                    const cv::Mat& image, const char* tracker) {
    if (rows.empty()) return cv::Mat();
    if (image.empty()) throw std::invalid_argument(std::string(tracker) + " : l'apparence demande l'image des détections");
    cv::Mat boxes(static_cast<int>(rows.size()), 4, CV_32F);
    for (size_t k = 0; k < rows.size(); ++k)
        detections.row(rows[k]).colRange(0, 4).copyTo(boxes.row(static_cast<int>(k)));
    cv::Mat features = model.get_features(boxes, image);
    if (features.rows != boxes.rows || features.type() != CV_32F) {
        throw std::runtime_error(std::string(tracker) + " : le modèle ReID doit rendre une ligne CV_32F par boîte");
    }
    return features;
}

}  // namespace suivi::detail
