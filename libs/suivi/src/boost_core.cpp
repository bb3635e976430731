#include "boost_core.hpp"

#include "appearance.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "suivi/iou.hpp"
#include "suivi/lapjv.hpp"
#include "suivi/types.hpp"

namespace suivi::detail {

namespace {

constexpr float LOW_SCORE = 0.1f;         // rows below are never boosted
constexpr float BOOSTED_MARGIN = 1e-4f;   // a boosted row just passes det_thresh
constexpr float DUO_NMS_IOU = 0.5f;       // unlikely rows on one spot count once
constexpr double TRACK_CONF_DECAY = 0.9;  // trust in a track per image unseen

struct Det {
    Box box;
    float score;  // after boosting
    float raw_score;
    float cls;
    int index;
    std::vector<float> feature;
};

double shape_similarity(const Box& a, const Box& b) {
    const double dw = std::abs(a.width() - b.width()) / std::max(a.width(), b.width());
    const double dh = std::abs(a.height() - b.height()) / std::max(a.height(), b.height());
    return std::exp(-(dw + dh));
}

Box expanded(const Box& b, float ratio) {
    const float dx = ratio * b.width();
    const float dy = ratio * b.height();
    return Box{b.x1 - dx, b.y1 - dy, b.x2 + dx, b.y2 + dy};
}

}  // namespace

struct BoostTrackState {
    Gaussian8 kf;
    int id = 0;
    int age = 0;
    int time_since_update = 0;
    int hits = 0;
    int hit_streak = 0;
    bool activated = true;
    int start_frame = 0;
    float score = 0.f;
    float cls = 0.f;
    int det_index = -1;
    Box observed;  // last matched detection
    std::vector<float> feature;
    std::deque<Vec4> history;  // recent (cx, cy, w, h) for the abnormal-motion test

    // Trust in the prediction: full when just seen, lower every image unseen.
    double confidence() const {
        return time_since_update <= 1 ? 1.0 : std::pow(TRACK_CONF_DECAY, time_since_update - 1);
    }
};

namespace {

// Book-keeping of a match, after the filter update.
void record(BoostTrackState& t, const Det& d, int buffer) {
    t.history.push_back(Vec4(d.box.cx(), d.box.cy(), d.box.width(), d.box.height()));
    while (static_cast<int>(t.history.size()) > std::max(2, buffer)) t.history.pop_front();
    t.time_since_update = 0;
    ++t.hits;
    ++t.hit_streak;
    t.score = d.raw_score;
    t.cls = d.cls;
    t.det_index = d.index;
    t.observed = d.box;
}

}  // namespace

BoostCore::BoostCore(const BoostConfig& config) : config_(config), kalman_(BoxForm::XYAH) {}
BoostCore::~BoostCore() = default;

std::vector<int> BoostCore::usable_indices(const cv::Mat& detections) const {
    std::vector<int> out;
    const int n = check_detections(detections);
    for (int i = 0; i < n; ++i)
        if (detection_usable(detections.ptr<float>(i))) out.push_back(i);
    return out;
}

cv::Mat BoostCore::update(const cv::Mat& detections, const std::optional<cv::Matx23d>& warp,
                          const cv::Mat& features) {
    ++frame_count_;
    const std::vector<int> rows = usable_indices(detections);
    std::vector<Det> dets;
    for (size_t k = 0; k < rows.size(); ++k) {
        const float* r = detections.ptr<float>(rows[k]);
        dets.push_back(Det{Box{r[0], r[1], r[2], r[3]}, r[4], r[4], r[5], rows[k],
                           feature_row(features, static_cast<int>(k))});
    }

    for (auto& t : tracks_) {
        // A lost box keeps its height.
        if (t->time_since_update > 0) t->kf.mean(7) = 0.0;
        kalman_.predict(t->kf);
        if (warp) kalman_.apply_warp(t->kf, *warp);
        ++t->age;
        if (t->time_since_update > 0) t->hit_streak = 0;
        ++t->time_since_update;
    }
    std::erase_if(tracks_, [](const auto& t) { return !t->kf.mean.allFinite() || !t->kf.cov.allFinite(); });

    const int nt = static_cast<int>(tracks_.size());
    const int nd = static_cast<int>(dets.size());
    std::vector<Box> predicted;
    for (const auto& t : tracks_) predicted.push_back(kalman_.to_box(t->kf.mean));

    // IoU with the predictions (buffered by the doubt on each track when
    // asked) and squared Mahalanobis distances, detections x tracks.
    std::vector<double> iou_m(static_cast<size_t>(nd) * nt, 0.0);
    std::vector<double> mhd(iou_m.size(), 0.0);
    for (int j = 0; j < nt; ++j) {
        const Box pb = config_.use_sb ? expanded(predicted[j], 0.3f * static_cast<float>(1.0 - tracks_[j]->confidence()))
                                      : predicted[j];
        for (int i = 0; i < nd; ++i) {
            const Box db = config_.use_sb ? expanded(dets[i].box, 0.3f * static_cast<float>(1.0 - dets[i].score))
                                          : dets[i].box;
            iou_m[i * nt + j] = iou(db, pb);
            const double d = kalman_.gating_distance(tracks_[j]->kf, kalman_.to_measurement(dets[i].box));
            // A degenerate covariance must not put a NaN in the costs.
            mhd[i * nt + j] = std::isfinite(d) ? d : std::numeric_limits<double>::infinity();
        }
    }
    const double chi2 = KalmanFilter8::chi2_95(4);

    // Detecting likely objects: a row overlapping a prediction well is a
    // person the detector is unsure of (often half hidden).
    if (config_.use_dlo_boost) {
        for (int i = 0; i < nd; ++i) {
            if (dets[i].score <= LOW_SCORE || dets[i].score >= config_.det_thresh) continue;
            double best = 0.0;
            for (int j = 0; j < nt; ++j) best = std::max(best, iou_m[i * nt + j]);
            if (best >= config_.dlo_boost_coef) dets[i].score = config_.det_thresh + BOOSTED_MARGIN;
        }
    }
    // Detecting unlikely objects: a row far, in Mahalanobis terms, from
    // every track may be someone new; one per spot.
    if (config_.use_duo_boost && nt > 0) {
        std::vector<int> candidates;
        for (int i = 0; i < nd; ++i) {
            if (dets[i].score <= LOW_SCORE || dets[i].score >= config_.det_thresh) continue;
            double nearest = std::numeric_limits<double>::infinity();
            for (int j = 0; j < nt; ++j) nearest = std::min(nearest, mhd[i * nt + j]);
            if (nearest > chi2) candidates.push_back(i);
        }
        std::sort(candidates.begin(), candidates.end(),
                  [&](int a, int b) { return dets[a].score > dets[b].score; });
        std::vector<int> kept;
        for (const int i : candidates) {
            bool covered = false;
            for (const int k : kept) covered = covered || iou(dets[i].box, dets[k].box) > DUO_NMS_IOU;
            if (!covered) kept.push_back(i);
        }
        for (const int i : kept) dets[i].score = config_.det_thresh + BOOSTED_MARGIN;
    }

    // Only the rows confident enough, after boosting, take part.
    std::vector<int> live;
    for (int i = 0; i < nd; ++i)
        if (dets[i].score >= config_.det_thresh) live.push_back(i);
    const int nl = static_cast<int>(live.size());

    std::vector<double> sim(static_cast<size_t>(nl) * nt, 0.0);
    for (int a = 0; a < nl; ++a) {
        const int i = live[a];
        for (int j = 0; j < nt; ++j) {
            const double ov = iou_m[i * nt + j];
            const double d = mhd[i * nt + j];
            if (ov <= 0.0 && d >= chi2) continue;  // neither overlapping nor plausible
            const double s_mhd = std::max(0.0, 1.0 - d / chi2);
            sim[a * nt + j] = config_.lambda_iou * ov + config_.lambda_mhd * s_mhd +
                              config_.lambda_shape * shape_similarity(dets[i].box, predicted[j]);
        }
    }
    if (!features.empty() && nl > 0 && nt > 0) {
        std::vector<double> emb(sim.size(), 0.0);
        for (int a = 0; a < nl; ++a)
            for (int j = 0; j < nt; ++j) emb[a * nt + j] = dot(dets[live[a]].feature, tracks_[j]->feature);
        // Appearance weighs more where it separates one candidate clearly.
        const double cap = config_.aw_param;
        for (int a = 0; a < nl; ++a)
            for (int j = 0; j < nt; ++j) {
                if (sim[a * nt + j] <= 0.0 || tracks_[j]->feature.empty()) continue;
                const double w = config_.w_emb + (decisive_gap([&](int k) { return emb[a * nt + k]; }, nt, cap) +
                                                  decisive_gap([&](int k) { return emb[k * nt + j]; }, nl, cap)) / 2;
                sim[a * nt + j] += w * emb[a * nt + j];
            }
    }

    std::vector<double> cost(sim.size());
    for (size_t k = 0; k < sim.size(); ++k) cost[k] = -sim[k];
    std::vector<bool> det_used(nd, false);
    std::vector<bool> track_used(nt, false);
    if (nl > 0 && nt > 0) {
        const Assignment as = solve_lapjv(cost, nl, nt);
        for (int a = 0; a < nl; ++a) {
            const int j = as.row_to_col[a];
            if (j < 0 || sim[a * nt + j] < config_.iou_threshold) continue;
            det_used[live[a]] = true;
            track_used[j] = true;
        }
        // Apply the matches.
        for (int a = 0; a < nl; ++a) {
            const int j = as.row_to_col[a];
            if (j < 0 || sim[a * nt + j] < config_.iou_threshold) continue;
            const Det& d = dets[live[a]];
            BoostTrackState& t = *tracks_[j];
            const Vec4 z = kalman_.to_measurement(d.box);
            double gain = 1.0;
            if (config_.ams && t.history.size() >= 2) {
                // Abnormal motion: a jump of the centre or of the shape far
                // above the track's usual speed while the box shrinks is a
                // person partly hidden; trust that measurement less.
                Vec4 mean = Vec4::Zero();
                for (const Vec4& h : t.history) mean += h;
                mean /= static_cast<double>(t.history.size());
                double usual = 0.0;
                for (size_t k = 1; k < t.history.size(); ++k)
                    usual += (t.history[k].head<2>() - t.history[k - 1].head<2>()).norm();
                usual /= static_cast<double>(t.history.size() - 1);
                const Vec4 last = t.history.back();
                const double jump = (Vec4(d.box.cx(), d.box.cy(), d.box.width(), d.box.height()).head<2>() -
                                     last.head<2>()).norm();
                const double scale = std::max(1.0, mean(3));
                const double speed_spike = (jump - usual) / scale;
                const double aspect_now = d.box.width() / std::max(1e-6f, d.box.height());
                const double aspect_mean = mean(2) / std::max(1e-6, mean(3));
                const double aspect_spike = std::abs(aspect_now - aspect_mean) / std::max(1e-6, aspect_mean);
                const bool spike = speed_spike > config_.ams_threshold || aspect_spike > config_.ams_threshold;
                const bool shrinks = double(d.box.width()) * d.box.height() < config_.ams_shrink_ratio * mean(2) * mean(3);
                if (spike && shrinks) gain = config_.ams_alpha0;
            }
            kalman_.update(t.kf, z, 1.0, gain);
            record(t, d, config_.ams_buffer_size);
            if (!t.activated && (t.hit_streak >= config_.confirm_hits || d.raw_score >= config_.instant_confirm_thresh))
                t.activated = true;
            blend(t.feature, d.feature, confidence_alpha(config_.alpha_fixed_emb, d.score, config_.det_thresh));
        }
    }

    // Appearance-only recovery of recently missed tracks.
    if (config_.recovery && !features.empty()) {
        std::vector<int> rd;
        std::vector<int> rt;
        for (const int i : live)
            if (!det_used[i]) rd.push_back(i);
        for (int j = 0; j < nt; ++j)
            if (!track_used[j] && tracks_[j]->time_since_update <= config_.recovery_max_age + 1 &&
                !tracks_[j]->feature.empty())
                rt.push_back(j);
        if (!rd.empty() && !rt.empty()) {
            std::vector<double> c(rd.size() * rt.size());
            for (size_t a = 0; a < rd.size(); ++a)
                for (size_t b = 0; b < rt.size(); ++b) {
                    const double s = dot(dets[rd[a]].feature, tracks_[rt[b]]->feature);
                    const bool ok = s >= config_.recovery_appearance_thresh &&
                                    iou(dets[rd[a]].box, predicted[rt[b]]) >= config_.recovery_iou_thresh;
                    c[a * rt.size() + b] = ok ? 1.0 - s : 2.0;
                }
            const Matches m = linear_assignment(c, static_cast<int>(rd.size()), static_cast<int>(rt.size()), 1.0);
            for (const auto& [a, b] : m.pairs) {
                const Det& d = dets[rd[a]];
                BoostTrackState& t = *tracks_[rt[b]];
                kalman_.update(t.kf, kalman_.to_measurement(d.box));
                record(t, d, config_.ams_buffer_size);
                blend(t.feature, d.feature, config_.feat_alpha);
                det_used[rd[a]] = true;
                track_used[rt[b]] = true;
            }
        }
    }

    // Births from the rows left.
    for (const int i : live) {
        if (det_used[i]) continue;
        const Det& d = dets[i];
        if (config_.tentative && d.score < config_.new_track_thresh) continue;
        auto t = std::make_unique<BoostTrackState>();
        t->kf = kalman_.initiate(kalman_.to_measurement(d.box));
        t->id = next_id_++;
        t->start_frame = frame_count_;
        t->score = d.raw_score;
        t->cls = d.cls;
        t->det_index = d.index;
        t->observed = d.box;
        t->feature = d.feature;
        t->history.push_back(Vec4(d.box.cx(), d.box.cy(), d.box.width(), d.box.height()));
        t->activated = !config_.tentative || d.raw_score >= config_.instant_confirm_thresh || frame_count_ == 1;
        tracks_.push_back(std::move(t));
    }

    // Tentative tracks that miss are dropped at once; others after max_age.
    std::erase_if(tracks_, [&](const auto& t) {
        if (!t->activated && t->time_since_update > config_.tentative_max_age) return true;
        return t->time_since_update > config_.max_age;
    });

    // Two tracks matched to the same spot (detections overlapping that much
    // are one person seen twice): the younger goes.
    if (config_.duplicate_iou_thresh > 0.f) {
        std::vector<bool> drop(tracks_.size(), false);
        for (size_t a = 0; a < tracks_.size(); ++a)
            for (size_t b = a + 1; b < tracks_.size(); ++b) {
                if (tracks_[a]->time_since_update > 0 || tracks_[b]->time_since_update > 0) continue;
                const double ov = iou(tracks_[a]->observed, tracks_[b]->observed);
                if (ov <= config_.duplicate_iou_thresh) continue;
                const bool a_older = tracks_[a]->start_frame <= tracks_[b]->start_frame;
                drop[a_older ? b : a] = true;
            }
        size_t k = 0;
        std::erase_if(tracks_, [&](const auto&) { return drop[k++]; });
    }

    cv::Mat out = empty_tracks();
    for (const auto& t : tracks_) {
        if (t->time_since_update >= 1) continue;
        if (config_.tentative) {
            if (!t->activated) continue;
        } else if (t->hit_streak < config_.min_hits && frame_count_ > config_.min_hits) {
            continue;
        }
        const Box b = kalman_.to_box(t->kf.mean);
        if (!box_usable(b)) continue;
        if (b.width() * b.height() < config_.min_box_area) continue;
        if (b.width() / b.height() > config_.aspect_ratio_thresh) continue;
        append_track(out, b, t->id, t->score, t->cls, t->det_index);
    }
    return out;
}

}  // namespace suivi::detail
