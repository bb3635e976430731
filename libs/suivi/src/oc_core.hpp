#pragma once
// Observation-centric association core shared by OC-SORT, Deep OC-SORT and
// Hybrid-SORT: each adds its cues to the same rounds.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "suivi/iou.hpp"
#include "suivi/lapjv.hpp"

namespace suivi::detail {

struct OcConfig {
    float det_thresh = 0.6f;
    int max_age = 30;
    int min_hits = 3;
    float iou_threshold = 0.3f;
    int delta_t = 3;
    Overlap overlap = Overlap::IOU;
    float inertia = 0.2f;
    bool use_byte = false;
    float low_thresh = 0.1f;

    // Appearance, used when features are given (Deep OC-SORT, Hybrid-SORT).
    float w_emb = 0.5f;             // weight of the cosine similarity
    float alpha_fixed_emb = 0.95f;  // smoothing of a track's appearance at full confidence
    bool dynamic_appearance = true; // lower-confidence detections change the appearance less
    bool adaptive_weight = false;   // more weight where the appearance is decisive
    float aw_param = 0.5f;          // cap of that extra weight

    // Hybrid-SORT's weak cues.
    bool corner_momentum = false;      // direction of the four corners instead of the centre
    float confidence_weight = 0.f;     // first round: cost of the confidence gap
    float confidence_weight_low = 0.f; // low-score round: cost of the confidence gap
};

struct OcTrack;

class OcCore {
public:
    explicit OcCore(const OcConfig& config);
    ~OcCore();

    const OcConfig& config() const { return config_; }

    // Rows of the detections the first round uses (usable, score above
    // det_thresh): the caller computes their appearance in this order.
    std::vector<int> high_indices(const cv::Mat& detections) const;

    // `warp`: camera motion from the previous image; `features`: one unit row
    // per entry of high_indices(), or empty.
    cv::Mat update(const cv::Mat& detections, const std::optional<cv::Matx23d>& warp, const cv::Mat& features);

    int track_count() const;

private:
    OcConfig config_;
    std::vector<std::unique_ptr<OcTrack>> tracks_;
    int frame_count_ = 0;
    int next_id_ = 1;
};

// Checked settings shared by the observation-centric trackers; throws
// std::invalid_argument naming `tracker`.
OcConfig oc_config(const char* tracker, float det_thresh, int max_age, int min_hits, float iou_threshold,
                   int delta_t, const std::string& asso_func, float inertia, bool use_byte);

// Matches of a similarity matrix (rows = detections): a unique one-to-one
// pattern above the threshold is taken as is, otherwise the assignment that
// maximises `similarity` (overlap plus bonuses), keeping only the pairs whose
// `overlap` reaches the threshold.
Matches match_overlap(const std::vector<double>& overlap, const std::vector<double>& similarity, int rows, int cols,
                      double threshold);

}  // namespace suivi::detail
