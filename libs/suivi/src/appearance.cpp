#include "appearance.hpp"

#include <algorithm>
#include <cmath>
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

void normalize(std::vector<float>& v) {
    double n = 0;
    for (const float x : v) n += double(x) * x;
    n = std::sqrt(n);
    if (n > 0)
        for (float& x : v) x = static_cast<float>(x / n);
}

double dot(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || a.size() != b.size()) return 0.0;
    double s = 0;
    for (size_t k = 0; k < a.size(); ++k) s += double(a[k]) * b[k];
    return s;
}

void blend(std::vector<float>& memory, const std::vector<float>& sample, float alpha) {
    if (sample.empty()) return;
    if (memory.size() != sample.size()) {
        memory = sample;
        return;
    }
    for (size_t k = 0; k < memory.size(); ++k) memory[k] = alpha * memory[k] + (1.f - alpha) * sample[k];
    normalize(memory);
}

float confidence_alpha(float alpha_fixed, float score, float det_thresh) {
    if (det_thresh >= 1.f) return alpha_fixed;
    const float trust = std::clamp((score - det_thresh) / (1.f - det_thresh), 0.f, 1.f);
    return alpha_fixed + (1.f - alpha_fixed) * (1.f - trust);
}

std::vector<float> feature_row(const cv::Mat& features, int k) {
    if (features.empty()) return {};
    const float* f = features.ptr<float>(k);
    std::vector<float> v(f, f + features.cols);
    normalize(v);
    return v;
}

void append_track(cv::Mat& out, const Box& b, int id, float score, float cls, int det_index) {
    const float row[TRACK_COLUMNS] = {b.x1, b.y1, b.x2, b.y2, static_cast<float>(id),
                                      score, cls, static_cast<float>(det_index)};
    out.push_back(cv::Mat(1, TRACK_COLUMNS, CV_32F, const_cast<float*>(row)));
}

}  // namespace suivi::detail
