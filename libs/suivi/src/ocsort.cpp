#include "suivi/ocsort.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <optional>
#include <stdexcept>

#include "suivi/iou.hpp"
#include "suivi/kalman.hpp"
#include "suivi/lapjv.hpp"

namespace suivi {

namespace {

constexpr float LOW_SCORE = 0.1f;

struct Direction {
    double dy = 0.0;
    double dx = 0.0;
};

// Unit vector from the centre of a to the centre of b.
Direction direction(const Box& a, const Box& b) {
    const double dx = b.cx() - a.cx();
    const double dy = b.cy() - a.cy();
    const double norm = std::sqrt(dx * dx + dy * dy) + 1e-6;
    return {dy / norm, dx / norm};
}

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
    std::optional<Direction> velocity;
    // Filter saved at the first missed image, for the re-update after a gap.
    std::optional<KalmanXysr> frozen;
    float score = 0.f;
    float cls = 0.f;
    int det_index = -1;

    void predict() {
        kf.predict();
        ++age;
        if (time_since_update > 0) hit_streak = 0;
        ++time_since_update;
    }

    void miss() {
        if (!frozen) frozen = kf;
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

    void observe(const Box& box, float s, float c, int index, int delta_t) {
        velocity = direction(previous_observation(delta_t), box);
        if (frozen) {
            // Observation-centric re-update: replay the gap from the saved
            // filter along a straight virtual path to the new observation.
            const int gap = age - last_observation_age;
            const Box& a = last_observation;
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
            kf.update(box);
        }
        last_observation = box;
        last_observation_age = age;
        observations[age] = box;
        // Old observations are never read again.
        while (!observations.empty() && observations.begin()->first < age - delta_t - 1 &&
               observations.size() > 1)
            observations.erase(observations.begin());
        time_since_update = 0;
        ++hits;
        ++hit_streak;
        score = s;
        cls = c;
        det_index = index;
    }
};

struct Det {
    Box box;
    float score;
    float cls;
    int index;
};

// Matches of an overlap matrix (rows = detections): a unique one-to-one
// pattern above the threshold is taken as is, otherwise the assignment that
// maximises the overlap (plus `bonus`), keeping only pairs above threshold.
Matches match_overlap(const std::vector<double>& ov, const std::vector<double>& bonus, int rows, int cols,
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
        std::vector<double> cost(ov.size());
        for (size_t k = 0; k < ov.size(); ++k) cost[k] = -(ov[k] + (bonus.empty() ? 0.0 : bonus[k]));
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

}  // namespace

struct OcSort::Impl {
    explicit Impl(const OcSortOptions& o) : options(o), overlap(overlap_from_name(o.asso_func)) {}

    cv::Mat update(const cv::Mat& detections);

    OcSortOptions options;
    Overlap overlap;
    std::vector<OcTrack> tracks;
    int frame_count = 0;
    int next_id = 1;
};

OcSort::OcSort(OcSortOptions options) : options_(std::move(options)) {
    if (options_.max_age < 0 || options_.min_hits < 0 || options_.delta_t < 1) {
        throw std::invalid_argument("OcSort : max_age et min_hits positifs ou nuls, delta_t au moins 1");
    }
    impl_ = std::make_unique<Impl>(options_);
}

OcSort::~OcSort() = default;

cv::Mat OcSort::update(const cv::Mat& detections, const cv::Mat& /*image*/) { return impl_->update(detections); }

cv::Mat OcSort::Impl::update(const cv::Mat& detections) {
    ++frame_count;
    const int n = check_detections(detections);
    std::vector<Det> high;
    std::vector<Det> low;
    for (int i = 0; i < n; ++i) {
        const float* r = detections.ptr<float>(i);
        if (!detection_usable(r)) continue;
        const Det d{Box{r[0], r[1], r[2], r[3]}, r[4], r[5], i};
        if (d.score > options.det_thresh) {
            high.push_back(d);
        } else if (d.score > LOW_SCORE) {
            low.push_back(d);
        }
    }

    for (OcTrack& t : tracks) t.predict();
    // A diverged filter cannot be associated any more.
    std::erase_if(tracks, [](const OcTrack& t) { return !t.kf.x.allFinite(); });

    const int nt = static_cast<int>(tracks.size());
    const int nh = static_cast<int>(high.size());
    std::vector<Box> predicted;
    for (const OcTrack& t : tracks) predicted.push_back(t.kf.box());
    std::vector<Box> high_boxes;
    for (const Det& d : high) high_boxes.push_back(d.box);

    // First round: overlap plus the consistency between each track's motion
    // direction and the direction from its past observation to the detection.
    const std::vector<double> ov = overlap_matrix(overlap, high_boxes, predicted);
    std::vector<double> bonus(ov.size(), 0.0);
    for (int j = 0; j < nt; ++j) {
        const OcTrack& t = tracks[j];
        if (!t.velocity) continue;
        const Box& previous = t.previous_observation(options.delta_t);
        for (int i = 0; i < nh; ++i) {
            const Direction d = direction(previous, high[i].box);
            const double c = std::clamp(t.velocity->dx * d.dx + t.velocity->dy * d.dy, -1.0, 1.0);
            const double angle = (std::numbers::pi / 2 - std::abs(std::acos(c))) / std::numbers::pi;
            bonus[i * nt + j] = options.inertia * angle * high[i].score;
        }
    }
    const Matches m1 = match_overlap(ov, bonus, nh, nt, options.iou_threshold);
    for (const auto& [d, t] : m1.pairs)
        tracks[t].observe(high[d].box, high[d].score, high[d].cls, high[d].index, options.delta_t);

    std::vector<int> left_tracks = m1.unmatched_cols;
    std::vector<int> left_dets = m1.unmatched_rows;

    // Optional low-score round, on predicted boxes.
    if (options.use_byte && !low.empty() && !left_tracks.empty()) {
        std::vector<Box> a;
        std::vector<Box> b;
        for (const Det& d : low) a.push_back(d.box);
        for (const int t : left_tracks) b.push_back(predicted[t]);
        const std::vector<double> ovl = overlap_matrix(overlap, a, b);
        if (*std::max_element(ovl.begin(), ovl.end()) > options.iou_threshold) {
            const Matches m = match_overlap(ovl, {}, static_cast<int>(a.size()), static_cast<int>(b.size()),
                                            options.iou_threshold);
            std::vector<int> still;
            for (const auto& [d, k] : m.pairs)
                tracks[left_tracks[k]].observe(low[d].box, low[d].score, low[d].cls, low[d].index,
                                               options.delta_t);
            for (const int k : m.unmatched_cols) still.push_back(left_tracks[k]);
            left_tracks = std::move(still);
        }
    }

    // Recovery round: left detections against the tracks' last observations.
    if (!left_dets.empty() && !left_tracks.empty()) {
        std::vector<Box> a;
        std::vector<Box> b;
        for (const int d : left_dets) a.push_back(high[d].box);
        for (const int t : left_tracks) b.push_back(tracks[t].last_observation);
        const std::vector<double> ovr = overlap_matrix(overlap, a, b);
        if (*std::max_element(ovr.begin(), ovr.end()) > options.iou_threshold) {
            const Matches m = match_overlap(ovr, {}, static_cast<int>(a.size()), static_cast<int>(b.size()),
                                            options.iou_threshold);
            std::vector<int> dets2;
            std::vector<int> tracks2;
            for (const auto& [d, k] : m.pairs) {
                const Det& det = high[left_dets[d]];
                tracks[left_tracks[k]].observe(det.box, det.score, det.cls, det.index, options.delta_t);
            }
            for (const int d : m.unmatched_rows) dets2.push_back(left_dets[d]);
            for (const int k : m.unmatched_cols) tracks2.push_back(left_tracks[k]);
            left_dets = std::move(dets2);
            left_tracks = std::move(tracks2);
        }
    }

    for (const int t : left_tracks) tracks[t].miss();

    for (const int d : left_dets) {
        OcTrack t(high[d].box);
        t.id = next_id++;
        t.observations[0] = high[d].box;
        t.last_observation = high[d].box;
        t.score = high[d].score;
        t.cls = high[d].cls;
        t.det_index = high[d].index;
        tracks.push_back(std::move(t));
    }

    cv::Mat out = empty_tracks();
    for (const OcTrack& t : tracks) {
        if (t.time_since_update >= 1) continue;
        if (t.hit_streak < options.min_hits && frame_count > options.min_hits) continue;
        const Box& b = t.last_observation;
        const float row[TRACK_COLUMNS] = {b.x1, b.y1, b.x2, b.y2, static_cast<float>(t.id),
                                          t.score, t.cls, static_cast<float>(t.det_index)};
        out.push_back(cv::Mat(1, TRACK_COLUMNS, CV_32F, const_cast<float*>(row)));
    }
    std::erase_if(tracks, [&](const OcTrack& t) { return t.time_since_update > options.max_age; });
    return out;
}

}  // namespace suivi
