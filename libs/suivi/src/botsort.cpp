#include "suivi/botsort.hpp"

#include <stdexcept>

#include "suivi/cmc.hpp"
#include "suivi/reid.hpp"
#include "appearance.hpp"
#include "two_stage.hpp"

namespace suivi {

namespace {

detail::TwoStageConfig bot_config(const BotSortOptions& o) {
    if (o.frame_rate <= 0 || o.track_buffer < 0) {
        throw std::invalid_argument("BotSort : frame_rate doit être positif et track_buffer positif ou nul");
    }
    detail::TwoStageConfig c;
    c.form = BoxForm::XYWH;
    c.high_thresh = o.track_high_thresh;
    c.low_thresh = o.track_low_thresh;
    c.new_track_thresh = o.new_track_thresh;
    c.match_thresh = o.match_thresh;
    c.max_time_lost = static_cast<int>(o.frame_rate / 30.0 * o.track_buffer);
    c.fuse_score = o.fuse_score;
    c.proximity_thresh = o.proximity_thresh;
    c.appearance_thresh = o.appearance_thresh;
    return c;
}

}  // namespace

BotSort::BotSort(BotSortOptions options)
    : options_(std::move(options)), core_(std::make_unique<detail::TwoStageCore>(bot_config(options_))) {
    const CmcMethod method = cmc_method_from_name(options_.cmc_method);
    if (method != CmcMethod::NONE) cmc_ = std::make_unique<CameraMotion>(method);
}

BotSort::~BotSort() = default;

bool BotSort::uses_appearance() const { return options_.with_reid && options_.reid_model != nullptr; }

cv::Mat BotSort::update(const cv::Mat& detections, const cv::Mat& image) {
    check_detections(detections);
    std::optional<cv::Matx23d> warp;
    if (cmc_) warp = cmc_->apply(image, detections);

    cv::Mat features;
    if (uses_appearance())
        features = detail::features_of(*options_.reid_model, detections, core_->high_indices(detections), image,
                                       "BotSort");
    return core_->update(detections, warp, features);
}

std::vector<Handover> BotSort::handovers() const { return core_->handovers(); }

}  // namespace suivi
