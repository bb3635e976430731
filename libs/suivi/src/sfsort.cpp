#include "suivi/sfsort.hpp"

#include "appearance.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "suivi/iou.hpp"
#include "suivi/lapjv.hpp"

namespace suivi {

namespace detail {

struct SfTrack {
    Box box;
    int id = 0;
    bool lost = false;
    int last_frame = 0;
    float score = 0.f;
    float cls = 0.f;
    int det_index = -1;
};

}  // namespace detail

namespace {

constexpr int FRAME_RATE = 30;
constexpr double MARGINAL_SECONDS = 0.7;
constexpr int MARGIN_DIVISOR = 10;

struct Det {
    Box box;
    float score;
    float cls;
    int index;
};

std::vector<double> bbsi_cost(const std::vector<Box>& a, const std::vector<Box>& b) {
    std::vector<double> cost(a.size() * b.size());
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < b.size(); ++j) cost[i * b.size() + j] = 1.0 - bbsi(a[i], b[j]);
    return cost;
}

}  // namespace

float bbsi(const Box& a, const Box& b) {
    if (!box_usable(a) || !box_usable(b)) return 0.f;
    const float ew = std::max(a.x2, b.x2) - std::min(a.x1, b.x1);
    const float eh = std::max(a.y2, b.y2) - std::min(a.y1, b.y1);
    const float diagonal = std::sqrt(ew * ew + eh * eh);
    const float dx = a.cx() - b.cx();
    const float dy = a.cy() - b.cy();
    const float closeness = diagonal > 0.f ? 1.f - std::sqrt(dx * dx + dy * dy) / diagonal : 0.f;
    const float shape = (std::min(a.width(), b.width()) / std::max(a.width(), b.width())) *
                        (std::min(a.height(), b.height()) / std::max(a.height(), b.height()));
    return std::clamp(0.5f * (iou(a, b) + std::max(0.f, closeness) * shape), 0.f, 1.f);
}

SFSORT::SFSORT(SFSORTOptions options) : options_(options) {
    if (options_.marginal_timeout < 0 || options_.central_timeout < 0 || options_.horizontal_margin < 0 ||
        options_.vertical_margin < 0 || options_.frame_width < 0 || options_.frame_height < 0) {
        throw std::invalid_argument("SFSORT : délais, marges et dimensions positifs ou nuls");
    }
    if (options_.marginal_timeout == 0) options_.marginal_timeout = static_cast<int>(MARGINAL_SECONDS * FRAME_RATE);
    if (options_.central_timeout == 0) options_.central_timeout = FRAME_RATE;
}

SFSORT::~SFSORT() = default;

cv::Mat SFSORT::update(const cv::Mat& detections, const cv::Mat& image) {
    ++frame_;
    const int n = check_detections(detections);
    std::vector<Det> high;
    std::vector<Det> low;
    for (int i = 0; i < n; ++i) {
        const float* r = detections.ptr<float>(i);
        if (!detection_usable(r)) continue;
        const Det d{Box{r[0], r[1], r[2], r[3]}, r[4], r[5], i};
        if (d.score > options_.high_th) {
            high.push_back(d);
        } else if (d.score > options_.low_th) {
            low.push_back(d);
        }
    }

    const auto take = [&](detail::SfTrack& t, const Det& d) {
        t.box = d.box;
        t.lost = false;
        t.last_frame = frame_;
        t.score = d.score;
        t.cls = d.cls;
        t.det_index = d.index;
    };

    // First round: every track, active or lost, with the confident rows.
    std::vector<Box> tb;
    for (const auto& t : tracks_) tb.push_back(t->box);
    std::vector<Box> hb;
    for (const Det& d : high) hb.push_back(d.box);
    const Matches m1 = linear_assignment(bbsi_cost(tb, hb), static_cast<int>(tb.size()), static_cast<int>(hb.size()),
                                         options_.match_th_first);
    for (const auto& [t, d] : m1.pairs) take(*tracks_[t], high[d]);

    // Second round: active tracks left with the weak rows, a stricter match.
    std::vector<int> active_left;
    for (const int t : m1.unmatched_rows)
        if (!tracks_[t]->lost) active_left.push_back(t);
    std::vector<Box> ab;
    for (const int t : active_left) ab.push_back(tracks_[t]->box);
    std::vector<Box> lb;
    for (const Det& d : low) lb.push_back(d.box);
    const Matches m2 = linear_assignment(bbsi_cost(ab, lb), static_cast<int>(ab.size()), static_cast<int>(lb.size()),
                                         options_.match_th_second);
    for (const auto& [k, d] : m2.pairs) take(*tracks_[active_left[k]], low[d]);

    for (const auto& t : tracks_)
        if (t->last_frame != frame_) t->lost = true;

    // A track lost in an edge band has probably left the view: it is kept
    // for the shorter time.
    int width = options_.frame_width;
    int height = options_.frame_height;
    if (!image.empty()) {
        width = image.cols;
        height = image.rows;
    }
    const int mx = options_.horizontal_margin > 0 ? options_.horizontal_margin : width / MARGIN_DIVISOR;
    const int my = options_.vertical_margin > 0 ? options_.vertical_margin : height / MARGIN_DIVISOR;
    std::erase_if(tracks_, [&](const auto& t) {
        if (!t->lost) return false;
        const bool marginal = width > 0 && height > 0 &&
                              (t->box.cx() < mx || t->box.cx() > width - mx || t->box.cy() < my ||
                               t->box.cy() > height - my);
        const int timeout = marginal ? options_.marginal_timeout : options_.central_timeout;
        return frame_ - t->last_frame > timeout;
    });

    for (const int d : m1.unmatched_cols) {
        if (high[d].score <= options_.new_track_th) continue;
        auto t = std::make_unique<detail::SfTrack>();
        t->id = next_id_++;
        take(*t, high[d]);
        tracks_.push_back(std::move(t));
    }

    cv::Mat out = empty_tracks();
    for (const auto& t : tracks_) {
        if (t->last_frame != frame_) continue;
        detail::append_track(out, t->box, t->id, t->score, t->cls, t->det_index);
    }
    return out;
}

}  // namespace suivi
