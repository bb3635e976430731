#pragma once
// BoostTrack: one association round on IoU, Mahalanobis and shape
// similarity (and appearance), after boosting the confidence of detections
// that the tracks make likely (DLO) or that no track explains (DUO).
// OccluBoost builds on it for partial occlusions.

#include <memory>
#include <string>

#include "suivi/tracker.hpp"

namespace suivi {

// Settings BoostTrack and OccluBoost share.
struct BoostCommonOptions {
    float det_thresh = 0.6f;           // confidence, after boosting, to be associated and start a track
    int max_age = 30;
    int min_hits = 3;
    float iou_threshold = 0.3f;        // minimal similarity of a match
    float lambda_iou = 0.5f;
    float lambda_mhd = 0.25f;
    float lambda_shape = 0.25f;
    bool use_dlo_boost = true;
    bool use_duo_boost = true;
    float dlo_boost_coef = 0.65f;      // IoU with a prediction that boosts a detection
    bool use_sb = false;               // soft buffered IoU
    int min_box_area = 10;             // smaller tracks are not reported
    float aspect_ratio_thresh = 1.6f;  // wider tracks (w / h) are not reported
    bool use_ecc = true;               // camera-motion compensation
    std::shared_ptr<ReidBackend> reid_model;
};

struct BoostTrackOptions : BoostCommonOptions {
    std::string cmc_method = "ecc";  // with use_ecc: "ecc", "sof", or "" / "none"
    bool with_reid = true;           // appearance is used when also given reid_model
};

struct OccluBoostOptions : BoostCommonOptions {
    float new_track_thresh = 0.6f;
    int confirm_hits = 2;                 // consecutive matches that confirm a new track
    float instant_confirm_thresh = 0.7f;  // a detection this confident confirms at once
    int tentative_max_age = 1;            // images an unconfirmed track may miss
    float duplicate_iou_thresh = 0.85f;   // two live tracks overlapping more: the younger goes
    bool ams_enabled = true;              // abnormal-motion suppression
    float ams_alpha0 = 0.4f;              // share of the correction kept for an abnormal measurement
    float ams_threshold = 0.5f;           // relative spike of speed or aspect
    int ams_buffer_size = 30;             // recent boxes compared with
    float ams_shrink_ratio = 0.75f;       // the box must also shrink below this share of its mean area
    float recovery_appearance_thresh = 0.99f;
    float recovery_iou_thresh = 0.1f;
    int recovery_max_age = 1;
    float feat_alpha = 0.95f;             // appearance memory in the recovery pass
    float lambda_emb_multiplier = 1.5f;   // appearance weight relative to BoostTrack's
};

namespace detail {
class BoostCore;
}
class CameraMotion;

class BoostTrack : public Tracker {
public:
    // Throws std::invalid_argument for an unknown cmc_method or bad counts.
    explicit BoostTrack(BoostTrackOptions options = {});
    ~BoostTrack() override;

    cv::Mat update(const cv::Mat& detections, const cv::Mat& image) override;
    std::string name() const override { return "boosttrack"; }
    const BoostTrackOptions& options() const { return options_; }
    bool uses_appearance() const { return options_.with_reid && options_.reid_model != nullptr; }

private:
    BoostTrackOptions options_;
    std::unique_ptr<detail::BoostCore> core_;
    std::unique_ptr<CameraMotion> cmc_;
};

class OccluBoost : public Tracker {
public:
    explicit OccluBoost(OccluBoostOptions options = {});
    ~OccluBoost() override;

    cv::Mat update(const cv::Mat& detections, const cv::Mat& image) override;
    std::string name() const override { return "occluboost"; }
    const OccluBoostOptions& options() const { return options_; }
    bool uses_appearance() const { return options_.reid_model != nullptr; }

private:
    OccluBoostOptions options_;
    std::unique_ptr<detail::BoostCore> core_;
    std::unique_ptr<CameraMotion> cmc_;
};

}  // namespace suivi
