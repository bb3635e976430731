#include "suivi/hybridsort.hpp"

#include "appearance.hpp"
#include "oc_core.hpp"

namespace suivi {

namespace {

detail::OcConfig hybrid_config(const HybridSortOptions& o) {
    detail::OcConfig c = detail::oc_config("HybridSort", o.det_thresh, o.max_age, o.min_hits, o.iou_threshold,
                                           o.delta_t, o.asso_func, o.inertia, o.use_byte);
    c.low_thresh = o.low_thresh;
    c.corner_momentum = true;
    c.confidence_weight = o.TCM_first_step_weight;
    c.confidence_weight_low = o.TCM_byte_step_weight;
    c.w_emb = o.w_association_emb;
    c.alpha_fixed_emb = o.alpha;
    c.dynamic_appearance = false;
    c.adaptive_weight = false;
    return c;
}

}  // namespace

HybridSort::HybridSort(HybridSortOptions options)
    : options_(std::move(options)), core_(std::make_unique<detail::OcCore>(hybrid_config(options_))) {}

HybridSort::~HybridSort() = default;

cv::Mat HybridSort::update(const cv::Mat& detections, const cv::Mat& image) {
    check_detections(detections);
    cv::Mat features;
    if (uses_appearance())
        features = detail::features_of(*options_.reid_model, detections, core_->high_indices(detections), image,
                                       "HybridSort");
    return core_->update(detections, std::nullopt, features);
}

}  // namespace suivi
