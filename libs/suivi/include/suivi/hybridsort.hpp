#pragma once
// Hybrid-SORT: OC-SORT with weak cues beside the strong ones: the confidence
// state of each track (its expected confidence against the detection's),
// height-modulated IoU, and the motion direction of the four box corners;
// with a ReID model, appearance as well.

#include <memory>
#include <string>

#include "suivi/tracker.hpp"

namespace suivi {

struct HybridSortOptions {
    float det_thresh = 0.5f;             // first-round detections, and births
    float low_thresh = 0.1f;             // low-score round above this
    int max_age = 30;
    int min_hits = 3;
    float iou_threshold = 0.3f;
    int delta_t = 3;
    std::string asso_func = "hmiou";     // "iou", "giou", "diou", "ciou", "hmiou"
    float inertia = 0.05f;               // weight of the corner-direction consistency
    bool use_byte = true;                // low-score round
    float TCM_first_step_weight = 1.0f;  // confidence gap cost, first round
    float TCM_byte_step_weight = 1.0f;   // confidence gap cost, low-score round
    float w_association_emb = 0.5f;      // appearance weight with a ReID model
    float alpha = 0.9f;                  // appearance memory
    std::shared_ptr<ReidBackend> reid_model;
};

namespace detail {
class OcCore;
}

class HybridSort : public Tracker {
public:
    explicit HybridSort(HybridSortOptions options = {});
    ~HybridSort() override;

    cv::Mat update(const cv::Mat& detections, const cv::Mat& image) override;
    std::string name() const override { return "hybridsort"; }
    const HybridSortOptions& options() const { return options_; }
    bool uses_appearance() const { return options_.reid_model != nullptr; }

private:
    HybridSortOptions options_;
    std::unique_ptr<detail::OcCore> core_;
};

}  // namespace suivi
