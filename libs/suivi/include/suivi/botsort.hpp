#pragma once
// BoT-SORT: ByteTrack's association with a width/height Kalman state,
// camera-motion compensation and, with a ReID model, appearance fused with IoU.

#include <memory>
#include <string>

#include "suivi/tracker.hpp"

namespace suivi {

struct BotSortOptions {
    float track_high_thresh = 0.6f;   // first-stage detections
    float track_low_thresh = 0.1f;    // second-stage detections above this
    float new_track_thresh = 0.7f;    // score needed to start a track
    float match_thresh = 0.8f;        // first-stage cost limit
    int track_buffer = 30;
    int frame_rate = 30;
    float proximity_thresh = 0.5f;    // appearance ignored beyond this IoU distance
    float appearance_thresh = 0.25f;  // appearance ignored beyond this (halved cosine) distance
    std::string cmc_method = "sof";   // "sof", "ecc", or "" / "none"
    bool with_reid = true;            // appearance is used when also given reid_model
    bool fuse_score = true;
    std::shared_ptr<ReidBackend> reid_model;
};

namespace detail {
class TwoStageCore;
}
class CameraMotion;

class BotSort : public Tracker {
public:
    // Throws std::invalid_argument for an unknown cmc_method.
    explicit BotSort(BotSortOptions options = {});
    ~BotSort() override;

    cv::Mat update(const cv::Mat& detections, const cv::Mat& image) override;
    std::string name() const override { return "botsort"; }
    std::vector<Handover> handovers() const override;
    const BotSortOptions& options() const { return options_; }
    bool uses_appearance() const;

private:
    BotSortOptions options_;
    std::unique_ptr<detail::TwoStageCore> core_;
    std::unique_ptr<CameraMotion> cmc_;
};

}  // namespace suivi
