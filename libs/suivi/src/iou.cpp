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

bool box_usable(const Box& b) {
    return std::isfinite(b.x1) && std::isfinite(b.y1) && std::isfinite(b.x2) && std::isfinite(b.y2) &&
           b.x2 > b.x1 && b.y2 > b.y1;
}

bool detection_usable(const float* r) {
    return box_usable(Box{r[0], r[1], r[2], r[3]}) && std::isfinite(r[4]) && std::isfinite(r[5]);
}

Overlap overlap_from_name(const std::string& name) {
    if (name == "iou") return Overlap::IOU;
    if (name == "giou") return Overlap::GIOU;
    if (name == "diou") return Overlap::DIOU;
    if (name == "ciou") return Overlap::CIOU;
    if (name == "hmiou") return Overlap::HMIOU;
    throw std::invalid_argument("Mesure de recouvrement inconnue : « " + name +
                                " » (iou, giou, diou, ciou ou hmiou)");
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

// Huge finite boxes overflow to inf / inf: such a ratio counts as 0.
float ratio(float num, float den) {
    const float r = den > 0.f ? num / den : 0.f;
    return std::isfinite(r) ? r : 0.f;
}

// Squared centre distance over the squared diagonal of the enclosing box.
float centre_term(const Box& a, const Box& b) {
    const float dx = a.cx() - b.cx();
    const float dy = a.cy() - b.cy();
    const float ew = std::max(a.x2, b.x2) - std::min(a.x1, b.x1);
    const float eh = std::max(a.y2, b.y2) - std::min(a.y1, b.y1);
    return ratio(dx * dx + dy * dy, ew * ew + eh * eh);
}

}  // namespace

// An unusable box (non-finite, empty or inverted) overlaps nothing: IoU 0 and
// the other measures at their lowest, -1, so no measure leaves its range.
float iou(const Box& a, const Box& b) {
    if (!box_usable(a) || !box_usable(b)) return 0.f;
    const Parts p = parts(a, b);
    return std::clamp(ratio(p.inter, p.uni), 0.f, 1.f);
}

float giou(const Box& a, const Box& b) {
    if (!box_usable(a) || !box_usable(b)) return -1.f;
    const Parts p = parts(a, b);
    const float enclosing = (std::max(a.x2, b.x2) - std::min(a.x1, b.x1)) *
                            (std::max(a.y2, b.y2) - std::min(a.y1, b.y1));
    return std::clamp(ratio(p.inter, p.uni) - ratio(enclosing - p.uni, enclosing), -1.f, 1.f);
}

float diou(const Box& a, const Box& b) {
    if (!box_usable(a) || !box_usable(b)) return -1.f;
    return std::clamp(iou(a, b) - centre_term(a, b), -1.f, 1.f);
}

float ciou(const Box& a, const Box& b) {
    if (!box_usable(a) || !box_usable(b)) return -1.f;
    const float i = iou(a, b);
    const float pi = std::numbers::pi_v<float>;
    const float d_angle = std::atan(ratio(a.width(), a.height())) - std::atan(ratio(b.width(), b.height()));
    const float v = 4.f / (pi * pi) * d_angle * d_angle;
    const float alpha = ratio(v, 1.f - i + v);
    return std::clamp(i - centre_term(a, b) - alpha * v, -1.f, 1.f);
}

float hmiou(const Box& a, const Box& b) {
    if (!box_usable(a) || !box_usable(b)) return 0.f;
    const float inter = std::max(0.f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
    const float uni = std::max(a.y2, b.y2) - std::min(a.y1, b.y1);
    return std::clamp(ratio(inter, uni) * iou(a, b), 0.f, 1.f);
}

float overlap(Overlap kind, const Box& a, const Box& b) {
    switch (kind) {
        case Overlap::IOU: return iou(a, b);
        case Overlap::GIOU: return giou(a, b);
        case Overlap::DIOU: return diou(a, b);
        case Overlap::CIOU: return ciou(a, b);
        case Overlap::HMIOU: return hmiou(a, b);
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
