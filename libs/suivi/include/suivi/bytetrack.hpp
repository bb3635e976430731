#pragma once
// ByteTrack: two-stage IoU association, high-score detections first, then
// low-score detections for the tracks still unmatched.

#include <memory>

#include "suivi/tracker.hpp"

namespace suivi {

struct ByteTrackOptions {
    float track_thresh = 0.5f;   // high/low split; new tracks need track_thresh + 0.1
    float match_thresh = 0.8f;   // first-stage cost limit (1 - fused IoU)
    int track_buffer = 30;       // images a lost track is kept, at 30 images/s
    int frame_rate = 30;
    bool fuse_score = true;      // IoU times detection score in the first stage
};

namespace detail {
class TwoStageCore;
}

class ByteTrack : public Tracker {
public:
    explicit ByteTrack(ByteTrackOptions options = {});
    ~ByteTrack() override;

    cv::Mat update(const cv::Mat& detections, const cv::Mat& image) override;
    std::string name() const override { return "bytetrack"; }
    std::vector<Handover> handovers() const override;
    const ByteTrackOptions& options() const { return options_; }

private:
    ByteTrackOptions options_;
    std::unique_ptr<detail::TwoStageCore> core_;
};

}  // namespace suivi
