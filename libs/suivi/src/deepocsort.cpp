#include "suivi/deepocsort.hpp"

#include "appearance.hpp"
#include "oc_core.hpp"
#include "suivi/cmc.hpp"

namespace suivi {

namespace {

detail::OcConfig deep_config(const DeepOcSortOptions& o) {
    detail::OcConfig c = detail::oc_config("DeepOcSort", o.det_thresh, o.max_age, o.min_hits, o.iou_threshold,
                                           o.delta_t, o.asso_func, o.inertia, false);
    c.w_emb = o.w_association_emb;
    c.alpha_fixed_emb = o.alpha_fixed_emb;
    c.dynamic_appearance = true;
    c.adaptive_weight = !o.aw_off;
    c.aw_param = o.aw_param;
    return c;
}

}  // namespace

DeepOcSort::DeepOcSort(DeepOcSortOptions options)
    : options_(std::move(options)), core_(std::make_unique<detail::OcCore>(deep_config(options_))) {
    if (!options_.cmc_off) cmc_ = std::make_unique<CameraMotion>(CmcMethod::SOF);
}

DeepOcSort::~DeepOcSort() = default;

cv::Mat DeepOcSort::update(const cv::Mat& detections, const cv::Mat& image) {
    check_detections(detections);
    std::optional<cv::Matx23d> warp;
    if (cmc_ && !image.empty()) warp = cmc_->apply(image, detections);
    cv::Mat features;
    if (uses_appearance())
        features = detail::features_of(*options_.reid_model, detections, core_->high_indices(detections), image,
                                       "DeepOcSort");
    return core_->update(detections, warp, features);
}

}  // namespace suivi
