#include "suivi/strongsort.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "appearance.hpp"
#include "suivi/cmc.hpp"
#include "suivi/iou.hpp"
#include "suivi/kalman.hpp"
#include "suivi/lapjv.hpp"

namespace suivi {

namespace detail {

enum class StrongState { TENTATIVE, CONFIRMED };

struct StrongTrack {
    Gaussian8 kf;
    StrongState state = StrongState::TENTATIVE;
    int id = 0;
    int hits = 1;
    int time_since_update = 0;
    float score = 0.f;
    float cls = 0.f;
    int det_index = -1;
    std::vector<float> feature;
};

}  // namespace detail

namespace {

using detail::StrongState;
using detail::StrongTrack;

// Above every threshold: a pair that may not be matched.
constexpr double BARRED = 1e5;
// Floor of the confidence-scaled noise: a row at confidence 1 would
// otherwise leave the filter no measurement noise at all.
constexpr double MIN_NOISE_SCALE = 0.01;

const KalmanFilter8& kalman() {
    static const KalmanFilter8 filter(BoxForm::XYAH);
    return filter;
}

struct Det {
    Box box;
    float score;
    float cls;
    int index;
    std::vector<float> feature;
};

}  // namespace

StrongSort::StrongSort(StrongSortOptions options) : options_(std::move(options)) {
    if (options_.max_age < 0 || options_.n_init < 1) {
        throw std::invalid_argument("StrongSort : max_age positif ou nul et n_init au moins 1");
    }
    if (options_.use_ecc) cmc_ = std::make_unique<CameraMotion>(CmcMethod::ECC);
}

StrongSort::~StrongSort() = default;

cv::Mat StrongSort::update(const cv::Mat& detections, const cv::Mat& image) {
    const int n = check_detections(detections);
    std::vector<int> rows;
    for (int i = 0; i < n; ++i)
        if (detection_usable(detections.ptr<float>(i))) rows.push_back(i);
    cv::Mat features;
    if (uses_appearance()) features = detail::features_of(*options_.reid_model, detections, rows, image, "StrongSort");
    std::vector<Det> dets;
    for (size_t k = 0; k < rows.size(); ++k) {
        const float* r = detections.ptr<float>(rows[k]);
        dets.push_back(Det{Box{r[0], r[1], r[2], r[3]}, r[4], r[5], rows[k],
                           detail::feature_row(features, static_cast<int>(k))});
    }

    const KalmanFilter8& kf = kalman();
    std::optional<cv::Matx23d> warp;
    if (cmc_ && !image.empty()) warp = cmc_->apply(image, detections);
    for (auto& t : tracks_) {
        kf.predict(t->kf);
        if (warp) kf.apply_warp(t->kf, *warp);
        ++t->time_since_update;
    }
    std::erase_if(tracks_, [](const auto& t) { return !t->kf.mean.allFinite() || !t->kf.cov.allFinite(); });

    const int nd = static_cast<int>(dets.size());
    std::vector<bool> det_used(nd, false);
    std::vector<bool> track_used(tracks_.size(), false);

    const auto apply = [&](StrongTrack& t, const Det& d) {
        // Noise scaled by the doubt of the detector: a sure row moves the
        // filter more.
        kf.update(t.kf, kf.to_measurement(d.box), std::max(MIN_NOISE_SCALE, 1.0 - d.score));
        ++t.hits;
        t.time_since_update = 0;
        if (t.state == StrongState::TENTATIVE && t.hits >= options_.n_init) t.state = StrongState::CONFIRMED;
        t.score = d.score;
        t.cls = d.cls;
        t.det_index = d.index;
        detail::blend(t.feature, d.feature, options_.ema_alpha);
    };

    // Appearance round: confirmed tracks, cost mixing cosine distance and the
    // Mahalanobis distance, both gated.
    std::vector<int> iou_candidates;
    if (uses_appearance() && nd > 0) {
        std::vector<int> confirmed;
        for (size_t j = 0; j < tracks_.size(); ++j) {
            if (tracks_[j]->state == StrongState::CONFIRMED && !tracks_[j]->feature.empty()) {
                confirmed.push_back(static_cast<int>(j));
            } else {
                iou_candidates.push_back(static_cast<int>(j));
            }
        }
        const double gate = KalmanFilter8::chi2_95(4);
        const int nc = static_cast<int>(confirmed.size());
        std::vector<double> cost(static_cast<size_t>(nc) * nd, BARRED);
        for (int a = 0; a < nc; ++a) {
            const StrongTrack& t = *tracks_[confirmed[a]];
            for (int i = 0; i < nd; ++i) {
                const double appearance = std::max(0.0, 1.0 - detail::dot(t.feature, dets[i].feature));
                const double motion = kf.gating_distance(t.kf, kf.to_measurement(dets[i].box));
                if (!(motion <= gate) || !(appearance <= options_.max_dist)) continue;  // NaN stays barred
                cost[a * nd + i] = options_.mc_lambda * appearance + (1.0 - options_.mc_lambda) * motion / gate;
            }
        }
        const Matches m = linear_assignment(cost, nc, nd, options_.max_dist);
        for (const auto& [a, i] : m.pairs) {
            apply(*tracks_[confirmed[a]], dets[i]);
            track_used[confirmed[a]] = true;
            det_used[i] = true;
        }
        // Confirmed tracks left go on to the IoU round only when just missed.
        for (const int a : m.unmatched_rows)
            if (tracks_[confirmed[a]]->time_since_update == 1) iou_candidates.push_back(confirmed[a]);
    } else {
        for (size_t j = 0; j < tracks_.size(); ++j) iou_candidates.push_back(static_cast<int>(j));
    }

    // IoU round.
    {
        std::vector<int> left;
        for (int i = 0; i < nd; ++i)
            if (!det_used[i]) left.push_back(i);
        std::vector<Box> a;
        std::vector<Box> b;
        for (const int j : iou_candidates) a.push_back(kf.to_box(tracks_[j]->kf.mean));
        for (const int i : left) b.push_back(dets[i].box);
        const Matches m = linear_assignment(iou_distance(a, b), static_cast<int>(a.size()), static_cast<int>(b.size()),
                                            options_.max_iou_dist);
        for (const auto& [p, q] : m.pairs) {
            apply(*tracks_[iou_candidates[p]], dets[left[q]]);
            track_used[iou_candidates[p]] = true;
            det_used[left[q]] = true;
        }
    }

    // Misses: a tentative track ends at once, a confirmed one after max_age.
    for (size_t j = 0; j < tracks_.size(); ++j) {
        if (track_used[j]) continue;
        StrongTrack& t = *tracks_[j];
        if (t.state == StrongState::TENTATIVE || t.time_since_update > options_.max_age) t.time_since_update = -1;
    }
    std::erase_if(tracks_, [](const auto& t) { return t->time_since_update < 0; });

    for (int i = 0; i < nd; ++i) {
        if (det_used[i]) continue;
        auto t = std::make_unique<StrongTrack>();
        t->kf = kf.initiate(kf.to_measurement(dets[i].box));
        t->id = next_id_++;
        t->score = dets[i].score;
        t->cls = dets[i].cls;
        t->det_index = dets[i].index;
        t->feature = dets[i].feature;
        if (options_.n_init <= 1) t->state = StrongState::CONFIRMED;
        tracks_.push_back(std::move(t));
    }

    cv::Mat out = empty_tracks();
    for (const auto& t : tracks_) {
        if (t->state != StrongState::CONFIRMED || t->time_since_update >= 1) continue;
        const Box b = kf.to_box(t->kf.mean);
        if (!box_usable(b)) continue;
        detail::append_track(out, b, t->id, t->score, t->cls, t->det_index);
    }
    return out;
}

}  // namespace suivi
