#include <algorithm>
#include <cmath>
#include <numeric>

#include "suivi/iou.hpp"
#include "suivi/lapjv.hpp"
#include "appearance.hpp"
#include "two_stage.hpp"

namespace suivi::detail {
namespace {

constexpr double SECOND_STAGE_THRESH = 0.5;
constexpr double UNCONFIRMED_THRESH = 0.7;
constexpr double DUPLICATE_IOU_DISTANCE = 0.15;

double cosine_distance(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || b.empty() || a.size() != b.size()) return 1.0;
    return std::max(0.0, 1.0 - dot(a, b));
}

}  // namespace

TwoStageCore::TwoStageCore(const TwoStageConfig& config) : config_(config), kalman_(config.form) {}

std::vector<int> TwoStageCore::high_indices(const cv::Mat& detections) const {
    std::vector<int> out;
    const int n = check_detections(detections);
    for (int i = 0; i < n; ++i) {
        if (detection_usable(detections.ptr<float>(i)) && detections.at<float>(i, 4) > config_.high_thresh)
            out.push_back(i);
    }
    return out;
}

// First-stage (and unconfirmed-stage) cost: IoU distance, optionally fused
// with the score, and with appearance the element-wise minimum with a gated
// embedding distance.
std::vector<double> TwoStageCore::first_cost(const TrackList& tracks, const std::vector<Detection>& dets) const {
    std::vector<Box> a;
    std::vector<Box> b;
    for (const auto& t : tracks) a.push_back(kalman_.to_box(t->kf.mean));
    for (const auto& d : dets) b.push_back(d.box);
    std::vector<double> cost = iou_distance(a, b);
    const size_t nd = dets.size();
    std::vector<bool> too_far(cost.size());
    for (size_t k = 0; k < cost.size(); ++k) too_far[k] = cost[k] > config_.proximity_thresh;
    if (config_.fuse_score) {
        for (size_t i = 0; i < tracks.size(); ++i)
            for (size_t j = 0; j < nd; ++j) {
                double& c = cost[i * nd + j];
                c = 1.0 - (1.0 - c) * dets[j].score;
            }
    }
    for (size_t i = 0; i < tracks.size(); ++i) {
        for (size_t j = 0; j < nd; ++j) {
            if (tracks[i]->smooth_feature.empty() || dets[j].feature.empty()) continue;
            double emb = cosine_distance(tracks[i]->smooth_feature, dets[j].feature) / 2.0;
            if (emb > config_.appearance_thresh || too_far[i * nd + j]) emb = 1.0;
            double& c = cost[i * nd + j];
            c = std::min(c, emb);
        }
    }
    return cost;
}

void TwoStageCore::update_track(STrack& track, const Detection& det, bool reactivate) {
    kalman_.update(track.kf, kalman_.to_measurement(det.box));
    track.tracklet_len = reactivate ? 0 : track.tracklet_len + 1;
    track.state = TrackState::TRACKED;
    track.activated = true;
    track.frame_id = frame_id_;
    track.score = det.score;
    track.cls = det.cls;
    track.det_index = det.index;
    blend(track.smooth_feature, det.feature, config_.feature_momentum);
}

cv::Mat TwoStageCore::update(const cv::Mat& detections, const std::optional<cv::Matx23d>& warp,
                             const cv::Mat& features) {
    ++frame_id_;
    const int n = check_detections(detections);
    handovers_.clear();
    // What the previous update reported: its activated tracked tracks.
    std::vector<int> reported;
    for (const auto& t : tracked_)
        if (t->activated) reported.push_back(t->id);

    std::vector<Detection> high;
    std::vector<Detection> low;
    for (int i = 0; i < n; ++i) {
        const float* r = detections.ptr<float>(i);
        if (!detection_usable(r)) continue;
        Detection d{Box{r[0], r[1], r[2], r[3]}, r[4], r[5], i, {}};
        if (d.score > config_.high_thresh) {
            d.feature = feature_row(features, static_cast<int>(high.size()));
            high.push_back(std::move(d));
        } else if (d.score > config_.low_thresh) {
            low.push_back(std::move(d));
        }
    }

    TrackList unconfirmed;
    TrackList pool;
    for (const auto& t : tracked_) (t->activated ? pool : unconfirmed).push_back(t);
    for (const auto& t : lost_) pool.push_back(t);

    for (const auto& t : pool) {
        // A lost track's size stops changing: its height in both forms, and
        // its width too where the state holds one, or a lost box would keep
        // growing during a zoom.
        if (t->state != TrackState::TRACKED) {
            t->kf.mean(7) = 0.0;
            if (config_.form == BoxForm::XYWH) t->kf.mean(6) = 0.0;
        }
        kalman_.predict(t->kf);
    }
    if (warp) {
        for (const auto& t : pool) kalman_.apply_warp(t->kf, *warp);
        for (const auto& t : unconfirmed) kalman_.apply_warp(t->kf, *warp);
    }

    TrackList activated;
    TrackList refound;
    TrackList newly_lost;

    // Stage 1: confirmed and lost tracks with the high-score detections.
    const std::vector<double> cost1 = first_cost(pool, high);
    const Matches m1 = linear_assignment(cost1, static_cast<int>(pool.size()), static_cast<int>(high.size()),
                                         config_.match_thresh);
    for (const auto& [it, id] : m1.pairs) {
        STrack& t = *pool[it];
        if (t.state == TrackState::TRACKED) {
            update_track(t, high[id], false);
            activated.push_back(pool[it]);
        } else {
            update_track(t, high[id], true);
            refound.push_back(pool[it]);
        }
    }

    // Stage 2: still-tracked leftovers with the low-score detections, IoU only.
    TrackList remaining;
    for (const int it : m1.unmatched_rows) {
        if (pool[it]->state == TrackState::TRACKED) remaining.push_back(pool[it]);
    }
    {
        std::vector<Box> a;
        std::vector<Box> b;
        for (const auto& t : remaining) a.push_back(kalman_.to_box(t->kf.mean));
        for (const auto& d : low) b.push_back(d.box);
        const Matches m2 = linear_assignment(iou_distance(a, b), static_cast<int>(a.size()),
                                             static_cast<int>(b.size()), SECOND_STAGE_THRESH);
        for (const auto& [it, id] : m2.pairs) {
            update_track(*remaining[it], low[id], false);
            activated.push_back(remaining[it]);
        }
        for (const int it : m2.unmatched_rows) {
            remaining[it]->state = TrackState::LOST;
            newly_lost.push_back(remaining[it]);
        }
    }

    // A reported track lost now, whose detection went to a lost track found again: the person
    // goes on under that one. The closest such detection names it.
    for (const int it : m1.unmatched_rows) {
        if (std::find(newly_lost.begin(), newly_lost.end(), pool[it]) == newly_lost.end()) continue;
        std::optional<std::pair<double, int>> best;  // (cost, pool row of the found track)
        for (const auto& [ir, id] : m1.pairs) {
            if (std::find(refound.begin(), refound.end(), pool[ir]) == refound.end()) continue;
            const double c = cost1[static_cast<size_t>(it) * high.size() + id];
            if (c > config_.match_thresh) continue;
            if (!best || c < best->first) best = std::pair{c, ir};
        }
        if (best) handovers_.push_back(Handover{pool[it]->id, pool[best->second]->id});
    }

    // Stage 3: tracks seen once, with the high-score detections left over.
    std::vector<Detection> left;
    for (const int id : m1.unmatched_cols) left.push_back(high[id]);
    const Matches m3 = linear_assignment(first_cost(unconfirmed, left), static_cast<int>(unconfirmed.size()),
                                         static_cast<int>(left.size()), UNCONFIRMED_THRESH);
    for (const auto& [it, id] : m3.pairs) {
        update_track(*unconfirmed[it], left[id], false);
        activated.push_back(unconfirmed[it]);
    }
    for (const int it : m3.unmatched_rows) unconfirmed[it]->state = TrackState::REMOVED;

    // Births.
    for (const int id : m3.unmatched_cols) {
        const Detection& d = left[id];
        if (d.score < config_.new_track_thresh) continue;
        auto t = std::make_shared<STrack>();
        t->kf = kalman_.initiate(kalman_.to_measurement(d.box));
        t->id = next_id_++;
        t->state = TrackState::TRACKED;
        // Only the very first image confirms a track at once.
        t->activated = frame_id_ == 1;
        t->frame_id = frame_id_;
        t->start_frame = frame_id_;
        t->score = d.score;
        t->cls = d.cls;
        t->det_index = d.index;
        t->smooth_feature = d.feature;
        activated.push_back(std::move(t));
    }

    // Lost tracks too old are dropped.
    for (const auto& t : lost_) {
        if (t->state == TrackState::LOST && frame_id_ - t->frame_id > config_.max_time_lost)
            t->state = TrackState::REMOVED;
    }

    TrackList tracked;
    for (const auto& t : tracked_)
        if (t->state == TrackState::TRACKED) tracked.push_back(t);
    for (auto* list : {&activated, &refound}) {
        for (const auto& t : *list) {
            if (std::find(tracked.begin(), tracked.end(), t) == tracked.end()) tracked.push_back(t);
        }
    }
    tracked_ = std::move(tracked);
    TrackList lost;
    for (const auto& t : lost_)
        if (t->state == TrackState::LOST) lost.push_back(t);
    for (const auto& t : newly_lost) lost.push_back(t);
    lost_ = std::move(lost);
    remove_duplicates(reported);
    std::sort(handovers_.begin(), handovers_.end(),
              [](const Handover& x, const Handover& y) { return x.ended < y.ended; });

    cv::Mat out = empty_tracks();
    for (const auto& t : tracked_) {
        if (!t->activated) continue;
        const Box b = kalman_.to_box(t->kf.mean);
        append_track(out, b, t->id, t->score, t->cls, t->det_index);
    }
    return out;
}

// A tracked and a lost track on the same spot: keep the one followed longer. A dropped track the
// previous update reported hands its person over to the closest track kept on its spot.
void TwoStageCore::remove_duplicates(const std::vector<int>& reported) {
    if (tracked_.empty() || lost_.empty()) return;
    std::vector<Box> a;
    std::vector<Box> b;
    for (const auto& t : tracked_) a.push_back(kalman_.to_box(t->kf.mean));
    for (const auto& t : lost_) b.push_back(kalman_.to_box(t->kf.mean));
    const std::vector<double> d = iou_distance(a, b);
    std::vector<bool> drop_tracked(tracked_.size(), false);
    std::vector<bool> drop_lost(lost_.size(), false);
    for (size_t i = 0; i < a.size(); ++i) {
        for (size_t j = 0; j < b.size(); ++j) {
            if (d[i * b.size() + j] >= DUPLICATE_IOU_DISTANCE) continue;
            const int age_t = tracked_[i]->frame_id - tracked_[i]->start_frame;
            const int age_l = lost_[j]->frame_id - lost_[j]->start_frame;
            if (age_t > age_l) {
                drop_lost[j] = true;
            } else {
                drop_tracked[i] = true;
            }
        }
    }
    // One hand-over per ended track: the assignment's own comes first.
    const auto may_hand_over = [&](const TrackPtr& t) {
        if (std::any_of(handovers_.begin(), handovers_.end(), [&](const Handover& h) { return h.ended == t->id; }))
            return false;
        return std::find(reported.begin(), reported.end(), t->id) != reported.end();
    };
    // Any kept partner within the distance caused the drop; the closest one is handed the person.
    const auto closest_kept = [](size_t n, const std::vector<bool>& dropped, const auto& distance) {
        std::optional<size_t> best;
        for (size_t k = 0; k < n; ++k) {
            if (dropped[k] || distance(k) >= DUPLICATE_IOU_DISTANCE) continue;
            if (!best || distance(k) < distance(*best)) best = k;
        }
        return best;
    };
    for (size_t i = 0; i < a.size(); ++i) {
        if (!drop_tracked[i] || !may_hand_over(tracked_[i])) continue;
        const auto best = closest_kept(b.size(), drop_lost, [&](size_t j) { return d[i * b.size() + j]; });
        if (best) handovers_.push_back(Handover{tracked_[i]->id, lost_[*best]->id});
    }
    for (size_t j = 0; j < b.size(); ++j) {
        if (!drop_lost[j] || !may_hand_over(lost_[j])) continue;
        const auto best = closest_kept(a.size(), drop_tracked, [&](size_t i) { return d[i * b.size() + j]; });
        if (best) handovers_.push_back(Handover{lost_[j]->id, tracked_[*best]->id});
    }

    TrackList t2;
    TrackList l2;
    for (size_t i = 0; i < tracked_.size(); ++i)
        if (!drop_tracked[i]) t2.push_back(tracked_[i]);
    for (size_t j = 0; j < lost_.size(); ++j)
        if (!drop_lost[j]) l2.push_back(lost_[j]);
    tracked_ = std::move(t2);
    lost_ = std::move(l2);
}

}  // namespace suivi::detail
