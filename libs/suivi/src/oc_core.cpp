#include "oc_core.hpp"

#include "appearance.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numbers>

#include <Eigen/LU>

#include "suivi/kalman.hpp"

namespace suivi::detail {

namespace {

struct Direction {
    double dy = 0.0;
    double dx = 0.0;
};

Direction direction(double ax, double ay, double bx, double by) {
    const double dx = bx - ax;
    const double dy = by - ay;
    const double norm = std::sqrt(dx * dx + dy * dy) + 1e-6;
    return {dy / norm, dx / norm};
}

// Centre, then the four corners (top-left, top-right, bottom-left, bottom-right).
std::array<Direction, 5> directions(const Box& a, const Box& b) {
    return {direction(a.cx(), a.cy(), b.cx(), b.cy()), direction(a.x1, a.y1, b.x1, b.y1),
            direction(a.x2, a.y1, b.x2, b.y1), direction(a.x1, a.y2, b.x1, b.y2), direction(a.x2, a.y2, b.x2, b.y2)};
}

// Consistency of two directions, in [-0.5, 0.5].
double angle_score(const Direction& motion, const Direction& candidate) {
    const double c = std::clamp(motion.dx * candidate.dx + motion.dy * candidate.dy, -1.0, 1.0);
    return (std::numbers::pi / 2 - std::abs(std::acos(c))) / std::numbers::pi;
}

Box warp_box(const Box& b, const cv::Matx23d& w, double scale) {
    const double cx = w(0, 0) * b.cx() + w(0, 1) * b.cy() + w(0, 2);
    const double cy = w(1, 0) * b.cx() + w(1, 1) * b.cy() + w(1, 2);
    const double hw = 0.5 * b.width() * scale;
    const double hh = 0.5 * b.height() * scale;
    return Box{static_cast<float>(cx - hw), static_cast<float>(cy - hh), static_cast<float>(cx + hw),
               static_cast<float>(cy + hh)};
}

void warp_filter(KalmanXysr& kf, const cv::Matx23d& w) {
    Eigen::Matrix2d a;
    a << w(0, 0), w(0, 1), w(1, 0), w(1, 1);
    const double area_scale = std::abs(a.determinant());
    Mat7 j = Mat7::Identity();
    j.block<2, 2>(0, 0) = a;
    j.block<2, 2>(4, 4) = a;
    j(2, 2) = area_scale;
    j(6, 6) = area_scale;
    kf.x = j * kf.x;
    kf.x(0) += w(0, 2);
    kf.x(1) += w(1, 2);
    kf.p = j * kf.p * j.transpose();
}

struct Det {
    Box box;
    float score;
    float cls;
    int index;
    std::vector<float> feature;
};

}  // namespace

struct OcTrack {
    explicit OcTrack(const Box& box) : kf(box) {}

    KalmanXysr kf;
    int id = 0;
    int age = 0;
    int time_since_update = 0;
    int hits = 0;
    int hit_streak = 0;
    std::map<int, Box> observations;  // by age
    Box last_observation;
    int last_observation_age = 0;
    // Motion directions (centre, then four corners), once observed twice.
    std::optional<std::array<Direction, 5>> velocity;
    // Filter saved at the first missed image, for the re-update after a gap.
    std::optional<KalmanXysr> frozen;
    float score = 0.f;
    float previous_score = -1.f;
    float cls = 0.f;
    int det_index = -1;
    std::vector<float> feature;

    void predict() {
        kf.predict();
        ++age;
        if (time_since_update > 0) hit_streak = 0;
        ++time_since_update;
    }

    void miss() {
        if (!frozen) frozen = kf;
    }

    void warp(const cv::Matx23d& w) {
        const double scale = std::sqrt(std::abs(w(0, 0) * w(1, 1) - w(0, 1) * w(1, 0)));
        warp_filter(kf, w);
        if (frozen) warp_filter(*frozen, w);
        for (auto& [age_key, box] : observations) box = warp_box(box, w, scale);
        last_observation = warp_box(last_observation, w, scale);
    }

    // Confidence expected now, from the trend of the last two observations.
    float predicted_score() const {
        if (previous_score < 0.f) return score;
        return std::clamp(score + (score - previous_score), 0.f, 1.f);
    }

    // Observation `delta_t` images back if there is one, else the closest
    // younger one, else the most recent.
    const Box& previous_observation(int delta_t) const {
        for (int dt = delta_t; dt >= 1; --dt) {
            const auto it = observations.find(age - dt);
            if (it != observations.end()) return it->second;
        }
        return observations.rbegin()->second;
    }

    void observe(const Det& d, int delta_t, const OcConfig& config) {
        velocity = directions(previous_observation(delta_t), d.box);
        if (frozen) {
            // Observation-centric re-update: replay the gap from the saved
            // filter along a straight virtual path to the new observation.
            const int gap = age - last_observation_age;
            const Box& a = last_observation;
            const Box& box = d.box;
            kf = *frozen;
            for (int i = 1; i <= gap; ++i) {
                const float t = static_cast<float>(i) / static_cast<float>(gap);
                const float cx = a.cx() + t * (box.cx() - a.cx());
                const float cy = a.cy() + t * (box.cy() - a.cy());
                const float w = a.width() + t * (box.width() - a.width());
                const float h = a.height() + t * (box.height() - a.height());
                kf.update(Box{cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2});
                if (i < gap) kf.predict();
            }
            frozen.reset();
        } else {
            kf.update(d.box);
        }
        last_observation = d.box;
        last_observation_age = age;
        observations[age] = d.box;
        // Old observations are never read again.
        while (observations.size() > 1 && observations.begin()->first < age - delta_t - 1)
            observations.erase(observations.begin());
        time_since_update = 0;
        ++hits;
        ++hit_streak;
        previous_score = score;
        score = d.score;
        cls = d.cls;
        det_index = d.index;
        // A less confident detection changes the appearance less.
        blend(feature, d.feature,
              config.dynamic_appearance ? confidence_alpha(config.alpha_fixed_emb, d.score, config.det_thresh)
                                        : config.alpha_fixed_emb);
    }
};

Matches match_overlap(const std::vector<double>& ov, const std::vector<double>& similarity, int rows, int cols,
                      double threshold) {
    Matches m;
    if (rows == 0 || cols == 0) {
        for (int i = 0; i < rows; ++i) m.unmatched_rows.push_back(i);
        for (int j = 0; j < cols; ++j) m.unmatched_cols.push_back(j);
        return m;
    }
    std::vector<int> row_to_col(rows, -1);
    std::vector<int> row_count(rows, 0);
    std::vector<int> col_count(cols, 0);
    int above = 0;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            if (ov[i * cols + j] > threshold) {
                ++row_count[i];
                ++col_count[j];
                ++above;
            }
    const bool unique = above > 0 && *std::max_element(row_count.begin(), row_count.end()) == 1 &&
                        *std::max_element(col_count.begin(), col_count.end()) == 1;
    if (unique) {
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j)
                if (ov[i * cols + j] > threshold) row_to_col[i] = j;
    } else {
        const std::vector<double>& s = similarity.empty() ? ov : similarity;
        std::vector<double> cost(s.size());
        for (size_t k = 0; k < s.size(); ++k) cost[k] = -s[k];
        row_to_col = solve_lapjv(cost, rows, cols).row_to_col;
    }
    std::vector<bool> col_used(cols, false);
    for (int i = 0; i < rows; ++i) {
        const int j = row_to_col[i];
        if (j >= 0 && ov[i * cols + j] >= threshold) {
            m.pairs.emplace_back(i, j);
            col_used[j] = true;
        } else {
            m.unmatched_rows.push_back(i);
        }
    }
    for (int j = 0; j < cols; ++j)
        if (!col_used[j]) m.unmatched_cols.push_back(j);
    return m;
}

OcCore::OcCore(const OcConfig& config) : config_(config) {}
OcCore::~OcCore() = default;

int OcCore::track_count() const { return static_cast<int>(tracks_.size()); }

std::vector<int> OcCore::high_indices(const cv::Mat& detections) const {
    std::vector<int> out;
    const int n = check_detections(detections);
    for (int i = 0; i < n; ++i) {
        const float* r = detections.ptr<float>(i);
        if (detection_usable(r) && r[4] > config_.det_thresh) out.push_back(i);
    }
    return out;
}

cv::Mat OcCore::update(const cv::Mat& detections, const std::optional<cv::Matx23d>& warp, const cv::Mat& features) {
    ++frame_count_;
    const int n = check_detections(detections);
    std::vector<Det> high;
    std::vector<Det> low;
    for (int i = 0; i < n; ++i) {
        const float* r = detections.ptr<float>(i);
        if (!detection_usable(r)) continue;
        Det d{Box{r[0], r[1], r[2], r[3]}, r[4], r[5], i, {}};
        if (d.score > config_.det_thresh) {
            d.feature = feature_row(features, static_cast<int>(high.size()));
            high.push_back(std::move(d));
        } else if (d.score > config_.low_thresh) {
            low.push_back(std::move(d));
        }
    }

    for (auto& t : tracks_) {
        t->predict();
        if (warp) t->warp(*warp);
    }
    // A diverged filter cannot be associated any more.
    std::erase_if(tracks_, [](const auto& t) { return !t->kf.x.allFinite(); });

    const int nt = static_cast<int>(tracks_.size());
    const int nh = static_cast<int>(high.size());
    std::vector<Box> predicted;
    for (const auto& t : tracks_) predicted.push_back(t->kf.box());
    std::vector<Box> high_boxes;
    for (const Det& d : high) high_boxes.push_back(d.box);

    // First round: overlap plus the consistency between each track's motion
    // direction and the direction from its past observation to the
    // detection, plus the weak cues and appearance the tracker uses.
    const std::vector<double> ov = overlap_matrix(config_.overlap, high_boxes, predicted);
    std::vector<double> sim = ov;
    for (int j = 0; j < nt; ++j) {
        const OcTrack& t = *tracks_[j];
        if (t.velocity) {
            const Box& previous = t.previous_observation(config_.delta_t);
            for (int i = 0; i < nh; ++i) {
                const auto d = directions(previous, high[i].box);
                double a = 0;
                if (config_.corner_momentum) {
                    for (int k = 1; k < 5; ++k) a += angle_score((*t.velocity)[k], d[k]) / 4;
                } else {
                    a = angle_score((*t.velocity)[0], d[0]);
                }
                sim[i * nt + j] += config_.inertia * a * high[i].score;
            }
        }
        if (config_.confidence_weight > 0.f) {
            const float expected = t.predicted_score();
            for (int i = 0; i < nh; ++i)
                sim[i * nt + j] -= config_.confidence_weight * std::abs(expected - high[i].score);
        }
    }
    if (!features.empty() && nt > 0 && nh > 0) {
        std::vector<double> emb(ov.size(), 0.0);
        for (int i = 0; i < nh; ++i)
            for (int j = 0; j < nt; ++j) emb[i * nt + j] = dot(high[i].feature, tracks_[j]->feature);
        // Adaptive weight: the gap between the best and second-best
        // similarity of a row or column says how decisive appearance is.
        const double cap = config_.aw_param;
        std::vector<double> row_gap(nh, 0.0);
        std::vector<double> col_gap(nt, 0.0);
        if (config_.adaptive_weight) {
            for (int i = 0; i < nh; ++i) row_gap[i] = decisive_gap([&](int k) { return emb[i * nt + k]; }, nt, cap);
            for (int j = 0; j < nt; ++j) col_gap[j] = decisive_gap([&](int k) { return emb[k * nt + j]; }, nh, cap);
        }
        for (int i = 0; i < nh; ++i)
            for (int j = 0; j < nt; ++j) {
                // Appearance only decides between boxes that overlap.
                if (ov[i * nt + j] <= 0.0 || tracks_[j]->feature.empty()) continue;
                const double w = config_.w_emb + (row_gap[i] + col_gap[j]) / 2;
                sim[i * nt + j] += w * emb[i * nt + j];
            }
    }
    const Matches m1 = match_overlap(ov, sim, nh, nt, config_.iou_threshold);
    for (const auto& [d, t] : m1.pairs) tracks_[t]->observe(high[d], config_.delta_t, config_);

    std::vector<int> left_tracks = m1.unmatched_cols;
    std::vector<int> left_dets = m1.unmatched_rows;

    // Optional low-score round, on predicted boxes.
    if (config_.use_byte && !low.empty() && !left_tracks.empty()) {
        std::vector<Box> a;
        std::vector<Box> b;
        for (const Det& d : low) a.push_back(d.box);
        for (const int t : left_tracks) b.push_back(predicted[t]);
        const std::vector<double> ovl = overlap_matrix(config_.overlap, a, b);
        if (*std::max_element(ovl.begin(), ovl.end()) > config_.iou_threshold) {
            std::vector<double> siml = ovl;
            if (config_.confidence_weight_low > 0.f) {
                for (size_t i = 0; i < a.size(); ++i)
                    for (size_t k = 0; k < b.size(); ++k)
                        siml[i * b.size() + k] -= config_.confidence_weight_low *
                                                  std::abs(tracks_[left_tracks[k]]->predicted_score() - low[i].score);
            }
            const Matches m = match_overlap(ovl, siml, static_cast<int>(a.size()), static_cast<int>(b.size()),
                                            config_.iou_threshold);
            std::vector<int> still;
            for (const auto& [d, k] : m.pairs) {
                Det det = low[d];
                det.feature.clear();  // no appearance computed for these
                tracks_[left_tracks[k]]->observe(det, config_.delta_t, config_);
            }
            for (const int k : m.unmatched_cols) still.push_back(left_tracks[k]);
            left_tracks = std::move(still);
        }
    }

    // Recovery round: left detections against the tracks' last observations.
    if (!left_dets.empty() && !left_tracks.empty()) {
        std::vector<Box> a;
        std::vector<Box> b;
        for (const int d : left_dets) a.push_back(high[d].box);
        for (const int t : left_tracks) b.push_back(tracks_[t]->last_observation);
        const std::vector<double> ovr = overlap_matrix(config_.overlap, a, b);
        if (*std::max_element(ovr.begin(), ovr.end()) > config_.iou_threshold) {
            const Matches m = match_overlap(ovr, {}, static_cast<int>(a.size()), static_cast<int>(b.size()),
                                            config_.iou_threshold);
            std::vector<int> dets2;
            std::vector<int> tracks2;
            for (const auto& [d, k] : m.pairs) tracks_[left_tracks[k]]->observe(high[left_dets[d]], config_.delta_t, config_);
            for (const int d : m.unmatched_rows) dets2.push_back(left_dets[d]);
            for (const int k : m.unmatched_cols) tracks2.push_back(left_tracks[k]);
            left_dets = std::move(dets2);
            left_tracks = std::move(tracks2);
        }
    }

    for (const int t : left_tracks) tracks_[t]->miss();

    for (const int d : left_dets) {
        auto t = std::make_unique<OcTrack>(high[d].box);
        t->id = next_id_++;
        t->observations[0] = high[d].box;
        t->last_observation = high[d].box;
        t->score = high[d].score;
        t->cls = high[d].cls;
        t->det_index = high[d].index;
        t->feature = high[d].feature;
        tracks_.push_back(std::move(t));
    }

    cv::Mat out = empty_tracks();
    for (const auto& t : tracks_) {
        if (t->time_since_update >= 1) continue;
        if (t->hit_streak < config_.min_hits && frame_count_ > config_.min_hits) continue;
        append_track(out, t->last_observation, t->id, t->score, t->cls, t->det_index);
    }
    std::erase_if(tracks_, [&](const auto& t) { return t->time_since_update > config_.max_age; });
    return out;
}

}  // namespace suivi::detail
