#include "suivi/boosttrack.hpp"

#include <stdexcept>

#include "appearance.hpp"
#include "boost_core.hpp"
#include "suivi/cmc.hpp"

namespace suivi {

namespace {

constexpr float BOOST_EMB_WEIGHT = 0.5f;

detail::BoostConfig common_config(const BoostCommonOptions& o, const char* tracker) {
    if (o.max_age < 0 || o.min_hits < 0) {
        throw std::invalid_argument(std::string(tracker) + " : max_age et min_hits positifs ou nuls");
    }
    detail::BoostConfig c;
    c.det_thresh = o.det_thresh;
    c.max_age = o.max_age;
    c.min_hits = o.min_hits;
    c.iou_threshold = o.iou_threshold;
    c.lambda_iou = o.lambda_iou;
    c.lambda_mhd = o.lambda_mhd;
    c.lambda_shape = o.lambda_shape;
    c.use_dlo_boost = o.use_dlo_boost;
    c.use_duo_boost = o.use_duo_boost;
    c.dlo_boost_coef = o.dlo_boost_coef;
    c.use_sb = o.use_sb;
    c.min_box_area = static_cast<float>(o.min_box_area);
    c.aspect_ratio_thresh = o.aspect_ratio_thresh;
    c.w_emb = BOOST_EMB_WEIGHT;
    return c;
}

detail::BoostConfig occlu_config(const OccluBoostOptions& o) {
    detail::BoostConfig c = common_config(o, "OccluBoost");
    if (o.confirm_hits < 1 || o.tentative_max_age < 0 || o.recovery_max_age < 0 || o.ams_buffer_size < 2) {
        throw std::invalid_argument(
            "OccluBoost : confirm_hits au moins 1, ams_buffer_size au moins 2, âges positifs ou nuls");
    }
    c.tentative = true;
    c.new_track_thresh = o.new_track_thresh;
    c.confirm_hits = o.confirm_hits;
    c.instant_confirm_thresh = o.instant_confirm_thresh;
    c.tentative_max_age = o.tentative_max_age;
    c.duplicate_iou_thresh = o.duplicate_iou_thresh;
    c.ams = o.ams_enabled;
    c.ams_alpha0 = o.ams_alpha0;
    c.ams_threshold = o.ams_threshold;
    c.ams_buffer_size = o.ams_buffer_size;
    c.ams_shrink_ratio = o.ams_shrink_ratio;
    c.recovery = true;
    c.recovery_appearance_thresh = o.recovery_appearance_thresh;
    c.recovery_iou_thresh = o.recovery_iou_thresh;
    c.recovery_max_age = o.recovery_max_age;
    c.feat_alpha = o.feat_alpha;
    c.w_emb = BOOST_EMB_WEIGHT * o.lambda_emb_multiplier;
    return c;
}

cv::Mat boost_update(detail::BoostCore& core, CameraMotion* cmc, ReidBackend* reid, const cv::Mat& detections,
                     const cv::Mat& image, const char* tracker) {
    check_detections(detections);
    std::optional<cv::Matx23d> warp;
    if (cmc && !image.empty()) warp = cmc->apply(image, detections);
    cv::Mat features;
    if (reid) features = detail::features_of(*reid, detections, core.usable_indices(detections), image, tracker);
    return core.update(detections, warp, features);
}

}  // namespace

BoostTrack::BoostTrack(BoostTrackOptions options)
    : options_(std::move(options)),
      core_(std::make_unique<detail::BoostCore>(common_config(options_, "BoostTrack"))) {
    const CmcMethod method = cmc_method_from_name(options_.cmc_method);
    if (options_.use_ecc && method != CmcMethod::NONE) cmc_ = std::make_unique<CameraMotion>(method);
}

BoostTrack::~BoostTrack() = default;

cv::Mat BoostTrack::update(const cv::Mat& detections, const cv::Mat& image) {
    return boost_update(*core_, cmc_.get(), uses_appearance() ? options_.reid_model.get() : nullptr, detections,
                        image, "BoostTrack");
}

OccluBoost::OccluBoost(OccluBoostOptions options)
    : options_(std::move(options)), core_(std::make_unique<detail::BoostCore>(occlu_config(options_))) {
    if (options_.use_ecc) cmc_ = std::make_unique<CameraMotion>(CmcMethod::ECC);
}

OccluBoost::~OccluBoost() = default;

cv::Mat OccluBoost::update(const cv::Mat& detections, const cv::Mat& image) {
    return boost_update(*core_, cmc_.get(), options_.reid_model.get(), detections, image, "OccluBoost");
}

}  // namespace suivi
