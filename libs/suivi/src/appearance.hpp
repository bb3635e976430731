#pragma once
// Appearance of chosen detection rows through a ReID backend.

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>

#include "suivi/reid.hpp"
#include "suivi/types.hpp"

namespace suivi::detail {

// One unit row per entry of `rows` (rows of `detections`), or an empty matrix
// when `rows` is empty. Throws std::invalid_argument without an image and
// std::runtime_error when the model does not give one CV_32F row per box;
// `tracker` names the caller in the message.
cv::Mat features_of(ReidBackend& model, const cv::Mat& detections, const std::vector<int>& rows,
                    const cv::Mat& image, const char* tracker);

// Scales `v` to unit length; an all-zero vector stays zero.
void normalize(std::vector<float>& v);

// Dot product, 0 for empty vectors or vectors of different lengths.
double dot(const std::vector<float>& a, const std::vector<float>& b);

// Moves the appearance memory towards `sample`: alpha * memory +
// (1 - alpha) * sample, back to unit length; an empty memory takes the sample.
void blend(std::vector<float>& memory, const std::vector<float>& sample, float alpha);

// Memory weight for a detection of confidence `score` (dynamic appearance):
// `alpha_fixed` for a sure detection, up to 1 (no change) at `det_thresh`.
float confidence_alpha(float alpha_fixed, float score, float det_thresh);

// Row `k` of `features` as a unit vector, or empty without features.
std::vector<float> feature_row(const cv::Mat& features, int k);

// How decisive appearance is for one row or column of a similarity matrix:
// the gap between its best and second-best values, capped at `cap` (the cap
// itself when there is a single value). `at(k)` gives value k of `count`.
template <class At>
double decisive_gap(At at, int count, double cap) {
    if (count < 2) return cap;
    double best = -2.0;
    double second = -2.0;
    for (int k = 0; k < count; ++k) {
        const double v = at(k);
        if (v > best) {
            second = best;
            best = v;
        } else if (v > second) {
            second = v;
        }
    }
    return std::min(best - second, cap);
}

// Appends one Track-array row.
void append_track(cv::Mat& out, const Box& box, int id, float score, float cls, int det_index);

}  // namespace suivi::detail
