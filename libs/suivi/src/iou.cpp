#include "suivi/iou.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace suivi {

cv::Mat empty_detections() { return cv::Mat(0, DETECTION_COLUMNS, CV_32F); }
cv::Mat empty_tracks() { return cv::Mat(0, TRACK_COLUMNS, CV_32F); }

int check_detections(const cv::Mat& detections) {
    if (detections.empty()) return 0;
    if (detections.type() != CV_32F || detections.dims != 2 || detections.cols < DETECTION_COLUMNS) {
        throw std::invalid_argument(
            "Détections attendues : matrice CV_32F de N lignes et 6 colonnes (x1, y1, x2, y2, conf, cls)");
    }
    return detections.rows;
}

Overlap overlap_from_name(const std::string& name) {
    if (name == "iou") return Overlap::IOU;
    if (name == "giou") return Overlap::GIOU;
    if (name == "diou") return Overlap::DIOU;
    if (name == "ciou") return Overlap::CIOU;
    throw std::invalid_argument("Mesure de recouvrement inconnue : « " + name +
                                " » (iou, giou, diou ou ciou)");
}

namespace {

float area(const Box& b) { return std::max(0.f, b.width()) * std::max(0.f, b.height()); }

struct Parts {
    float inter = 0.f;
    float uni = 0.f;
};

Parts parts(const Box& a, const Box& b) {
    const float w = std::max(0.f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1));
    const float h = std::max(0.f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
    Parts p;
    p.inter = w * h;
    p.uni = area(a) + area(b) - p.inter;
    return p;
}

float ratio(float num, float den) { return den > 0.f ? num / den : 0.f; }

// Squared centre distance over the squared diagonal of the enclosing box.
float centre_term(const Box& a, const Box& b) {
    const float dx = a.cx() - b.cx();
    const float dy = a.cy() - b.cy();
    const float ew = std::max(a.x2, b.x2) - std::min(a.x1, b.x1);
    const float eh = std::max(a.y2, b.y2) - std::min(a.y1, b.y1);
    return ratio(dx * dx + dy * dy, ew * ew + eh * eh);
}

}  // namespace

float iou(const Box& a, const Box& b) {
    const Parts p = parts(a, b);
    return ratio(p.inter, p.uni);
}

float giou(const Box& a, const Box& b) {
    const Parts p = parts(a, b);
    const float enclosing = (std::max(a.x2, b.x2) - std::min(a.x1, b.x1)) *
                            (std::max(a.y2, b.y2) - std::min(a.y1, b.y1));
    return ratio(p.inter, p.uni) - ratio(enclosing - p.uni, enclosing);
}

float diou(const Box& a, const Box& b) { return iou(a, b) - centre_term(a, b); }

float ciou(const Box& a, const Box& b) {
    const float i = iou(a, b);
    const float pi = std::numbers::pi_v<float>;
    const float d_angle = std::atan(ratio(a.width(), a.height())) - std::atan(ratio(b.width(), b.height()));
    const float v = 4.f / (pi * pi) * d_angle * d_angle;
    const float alpha = ratio(v, 1.f - i + v);
    return i - centre_term(a, b) - alpha * v;
}

float overlap(Overlap kind, const Box& a, const Box& b) {
    switch (kind) {
        case Overlap::IOU: return iou(a, b);
        case Overlap::GIOU: return giou(a, b);
        case Overlap::DIOU: return diou(a, b);
        case Overlap::CIOU: return ciou(a, b);
    }
    return 0.f;
}

std::vector<double> overlap_matrix(Overlap kind, const std::vector<Box>& a, const std::vector<Box>& b) {
    std::vector<double> m(a.size() * b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        for (size_t j = 0; j < b.size(); ++j) m[i * b.size() + j] = overlap(kind, a[i], b[j]);
    }
    return m;
}

std::vector<double> iou_distance(const std::vector<Box>& a, const std::vector<Box>& b) {
    std::vector<double> m = overlap_matrix(Overlap::IOU, a, b);
    for (double& value : m) value = 1.0 - value;
    return m;
}

}  // namespace suivi
