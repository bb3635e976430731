#include "suivi/ocsort.hpp"

#include <stdexcept>

#include "oc_core.hpp"

namespace suivi {

namespace detail {

OcConfig oc_config(const char* tracker, float det_thresh, int max_age, int min_hits, float iou_threshold,
                   int delta_t, const std::string& asso_func, float inertia, bool use_byte) {
    if (max_age < 0 || min_hits < 0 || delta_t < 1) {
        throw std::invalid_argument(std::string(tracker) +
                                    " : max_age et min_hits positifs ou nuls, delta_t au moins 1");
    }
    OcConfig c;
    c.det_thresh = det_thresh;
    c.max_age = max_age;
    c.min_hits = min_hits;
    c.iou_threshold = iou_threshold;
    c.delta_t = delta_t;
    c.overlap = overlap_from_name(asso_func);
    c.inertia = inertia;
    c.use_byte = use_byte;
    return c;
}

}  // namespace detail

struct OcSort::Impl {
    explicit Impl(const detail::OcConfig& c) : core(c) {}
    detail::OcCore core;
};

OcSort::OcSort(OcSortOptions options) : options_(std::move(options)) {
    impl_ = std::make_unique<Impl>(detail::oc_config("OcSort", options_.det_thresh, options_.max_age,
                                                     options_.min_hits, options_.iou_threshold, options_.delta_t,
                                                     options_.asso_func, options_.inertia, options_.use_byte));
}

OcSort::~OcSort() = default;

cv::Mat OcSort::update(const cv::Mat& detections, const cv::Mat& /*image*/) {
    return impl_->core.update(detections, std::nullopt, cv::Mat());
}

}  // namespace suivi
