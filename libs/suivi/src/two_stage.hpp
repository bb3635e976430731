#pragma once
// Association core shared by ByteTrack and BoT-SORT.

#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "suivi/kalman.hpp"
#include "suivi/types.hpp"

namespace suivi::detail {

struct TwoStageConfig {
    BoxForm form = BoxForm::XYAH;
    float high_thresh = 0.5f;
    float low_thresh = 0.1f;
    float new_track_thresh = 0.6f;
    float match_thresh = 0.8f;
    int max_time_lost = 30;
    bool fuse_score = true;
    // Appearance (used only when features are given).
    float proximity_thresh = 0.5f;
    float appearance_thresh = 0.25f;
    float feature_momentum = 0.9f;
};

enum class TrackState { TRACKED, LOST, REMOVED };

struct Detection {
    Box box;
    float score = 0.f;
    float cls = 0.f;
    int index = 0;
    std::vector<float> feature;  // unit length, or empty
};

struct STrack {
    Gaussian8 kf;
    TrackState state = TrackState::TRACKED;
    bool activated = false;
    int id = 0;
    int frame_id = 0;
    int start_frame = 0;
    int tracklet_len = 0;
    float score = 0.f;
    float cls = 0.f;
    int det_index = -1;
    std::vector<float> smooth_feature;  // unit length, or empty
};

class TwoStageCore {
public:
    explicit TwoStageCore(const TwoStageConfig& config);

    const TwoStageConfig& config() const { return config_; }

    // Indices of the first-stage detections (score above high_thresh), so the
    // caller can compute their appearance before update().
    std::vector<int> high_indices(const cv::Mat& detections) const;

    // `warp`: camera motion to apply to predicted tracks. `features`: one row
    // per entry of high_indices(), or empty for no appearance.
    cv::Mat update(const cv::Mat& detections, const std::optional<cv::Matx23d>& warp,
                   const cv::Mat& features);

    const std::vector<std::shared_ptr<STrack>>& tracked() const { return tracked_; }
    const std::vector<std::shared_ptr<STrack>>& lost() const { return lost_; }
    // Reported tracks the last update() dropped as duplicates, each with the track kept for it.
    const std::vector<Handover>& handovers() const { return handovers_; }

private:
    using TrackPtr = std::shared_ptr<STrack>;
    using TrackList = std::vector<TrackPtr>;

    std::vector<double> first_cost(const TrackList& tracks, const std::vector<Detection>& dets) const;
    void update_track(STrack& track, const Detection& det, bool reactivate);
    // `reported`: ids of the tracks the previous update reported.
    void remove_duplicates(const std::vector<int>& reported);

    TwoStageConfig config_;
    KalmanFilter8 kalman_;
    int frame_id_ = 0;
    int next_id_ = 1;
    TrackList tracked_;
    TrackList lost_;
    std::vector<Handover> handovers_;
};

}  // namespace suivi::detail
