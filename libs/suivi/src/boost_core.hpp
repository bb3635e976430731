#pragma once
// Association core of BoostTrack and OccluBoost: one round on a similarity
// that mixes IoU, Mahalanobis and shape (and appearance), after raising the
// confidence of detections the tracks make likely.

#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "suivi/kalman.hpp"

namespace suivi::detail {

struct BoostConfig {
    float det_thresh = 0.6f;
    int max_age = 30;
    int min_hits = 3;
    float iou_threshold = 0.3f;      // minimal similarity of a match
    float lambda_iou = 0.5f;
    float lambda_mhd = 0.25f;
    float lambda_shape = 0.25f;
    bool use_dlo_boost = true;
    bool use_duo_boost = true;
    float dlo_boost_coef = 0.65f;    // overlap with a prediction that makes a detection likely
    bool use_sb = false;             // soft buffered IoU
    float min_box_area = 10.f;       // smaller tracks are not reported
    float aspect_ratio_thresh = 1.6f;// wider tracks (w / h) are not reported
    // Appearance, when features are given.
    float w_emb = 0.5f;
    float alpha_fixed_emb = 0.95f;
    float aw_param = 0.5f;

    // OccluBoost.
    bool tentative = false;          // new tracks confirmed by hits instead of min_hits
    float new_track_thresh = 0.6f;
    int confirm_hits = 2;
    float instant_confirm_thresh = 0.7f;
    int tentative_max_age = 1;
    float duplicate_iou_thresh = 0.f;// 0: no duplicate removal
    bool ams = false;                // abnormal-motion suppression of the Kalman update
    float ams_alpha0 = 0.4f;
    float ams_threshold = 0.5f;
    int ams_buffer_size = 30;
    float ams_shrink_ratio = 0.75f;
    bool recovery = false;           // appearance-only pass for the tracks left
    float recovery_appearance_thresh = 0.99f;
    float recovery_iou_thresh = 0.1f;
    int recovery_max_age = 1;
    float feat_alpha = 0.95f;
};

struct BoostTrackState;

class BoostCore {
public:
    explicit BoostCore(const BoostConfig& config);
    ~BoostCore();

    // Usable rows, in the order the features are expected.
    std::vector<int> usable_indices(const cv::Mat& detections) const;

    cv::Mat update(const cv::Mat& detections, const std::optional<cv::Matx23d>& warp, const cv::Mat& features);

private:
    BoostConfig config_;
    KalmanFilter8 kalman_;
    std::vector<std::unique_ptr<BoostTrackState>> tracks_;
    int frame_count_ = 0;
    int next_id_ = 1;
};

}  // namespace suivi::detail
