#include "suivi/bytetrack.hpp"

#include <stdexcept>

#include "two_stage.hpp"

namespace suivi {

namespace {

detail::TwoStageConfig byte_config(const ByteTrackOptions& o) {
    if (o.frame_rate <= 0 || o.track_buffer < 0) {
        throw std::invalid_argument("ByteTrack : frame_rate doit être positif et track_buffer positif ou nul");
    }
    detail::TwoStageConfig c;
    c.form = BoxForm::XYAH;
    c.high_thresh = o.track_thresh;
    c.low_thresh = 0.1f;
    c.new_track_thresh = o.track_thresh + 0.1f;
    c.match_thresh = o.match_thresh;
    c.max_time_lost = static_cast<int>(o.frame_rate / 30.0 * o.track_buffer);
    c.fuse_score = o.fuse_score;
    return c;
}

}  // namespace

ByteTrack::ByteTrack(ByteTrackOptions options)
    : options_(options), core_(std::make_unique<detail::TwoStageCore>(byte_config(options))) {}

ByteTrack::~ByteTrack() = default;

cv::Mat ByteTrack::update(const cv::Mat& detections, const cv::Mat& /*image*/) {
    return core_->update(detections, std::nullopt, cv::Mat());
}

std::vector<Handover> ByteTrack::handovers() const { return core_->handovers(); }

}  // namespace suivi
