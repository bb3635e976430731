#include "metrics.hpp"

#include <set>

#include "suivi/iou.hpp"
#include "suivi/lapjv.hpp"

namespace suivi::bench {

double MotMetrics::mota() const {
    return truth > 0 ? 1.0 - double(misses + false_positives + id_switches) / double(truth) : 0.0;
}

double MotMetrics::idf1() const {
    return truth + predictions > 0 ? 2.0 * double(idtp) / double(truth + predictions) : 0.0;
}

MotMetrics& MotMetrics::operator+=(const MotMetrics& o) {
    truth += o.truth;
    predictions += o.predictions;
    matches += o.matches;
    false_positives += o.false_positives;
    misses += o.misses;
    id_switches += o.id_switches;
    fragmentations += o.fragmentations;
    idtp += o.idtp;
    return *this;
}

void MotAccumulator::add_frame(const std::vector<Labelled>& truth, const std::vector<Labelled>& tracks) {
    m_.truth += static_cast<long>(truth.size());
    m_.predictions += static_cast<long>(tracks.size());
    const int nt = static_cast<int>(truth.size());
    const int np = static_cast<int>(tracks.size());
    std::vector<double> ov(static_cast<size_t>(nt) * np);
    for (int i = 0; i < nt; ++i)
        for (int j = 0; j < np; ++j) ov[i * np + j] = iou(truth[i].box, tracks[j].box);

    for (const auto& g : truth) ++truth_count_[g.id];
    for (const auto& p : tracks) ++track_count_[p.id];
    for (int i = 0; i < nt; ++i)
        for (int j = 0; j < np; ++j)
            if (ov[i * np + j] >= threshold_) ++overlaps_[{truth[i].id, tracks[j].id}];

    // Keep last image's correspondences that still overlap, then solve the rest.
    std::vector<int> match(nt, -1);
    std::vector<bool> used(np, false);
    for (int i = 0; i < nt; ++i) {
        const auto it = current_.find(truth[i].id);
        if (it == current_.end()) continue;
        for (int j = 0; j < np; ++j) {
            if (!used[j] && tracks[j].id == it->second && ov[i * np + j] >= threshold_) {
                match[i] = j;
                used[j] = true;
            }
        }
    }
    std::vector<int> free_truth;
    std::vector<int> free_tracks;
    for (int i = 0; i < nt; ++i)
        if (match[i] < 0) free_truth.push_back(i);
    for (int j = 0; j < np; ++j)
        if (!used[j]) free_tracks.push_back(j);
    if (!free_truth.empty() && !free_tracks.empty()) {
        const int r = static_cast<int>(free_truth.size());
        const int c = static_cast<int>(free_tracks.size());
        std::vector<double> cost(static_cast<size_t>(r) * c);
        for (int a = 0; a < r; ++a)
            for (int b = 0; b < c; ++b) cost[a * c + b] = 1.0 - ov[free_truth[a] * np + free_tracks[b]];
        const Matches m = linear_assignment(cost, r, c, 1.0 - threshold_);
        for (const auto& [a, b] : m.pairs) {
            const int i = free_truth[a];
            const int j = free_tracks[b];
            match[i] = j;
            used[j] = true;
            const auto last = last_match_.find(truth[i].id);
            if (last != last_match_.end() && last->second != tracks[j].id) ++m_.id_switches;
        }
    }

    current_.clear();
    for (int i = 0; i < nt; ++i) {
        const int id = truth[i].id;
        const bool tracked = match[i] >= 0;
        Presence& p = presence_[id];
        // Leaving the image ends a run: coming back is no fragmentation.
        if (p.last_frame != frame_ - 1) {
            p.tracked = false;
            p.tracked_in_run = false;
        }
        if (tracked) {
            ++m_.matches;
            current_[id] = tracks[match[i]].id;
            last_match_[id] = tracks[match[i]].id;
            if (!p.tracked && p.tracked_in_run) ++m_.fragmentations;
            p.tracked_in_run = true;
        } else {
            ++m_.misses;
        }
        p.tracked = tracked;
        p.last_frame = frame_;
    }
    ++frame_;
    for (int j = 0; j < np; ++j)
        if (!used[j]) ++m_.false_positives;
}

MotMetrics MotAccumulator::result() const {
    MotMetrics out = m_;

    // Best one-to-one mapping of truth ids to tracker ids by shared images.
    std::vector<int> truth_ids;
    std::vector<int> track_ids;
    for (const auto& [id, n] : truth_count_) truth_ids.push_back(id);
    for (const auto& [id, n] : track_count_) track_ids.push_back(id);
    const int r = static_cast<int>(truth_ids.size());
    const int c = static_cast<int>(track_ids.size());
    if (r > 0 && c > 0) {
        std::map<int, int> track_col;
        for (int b = 0; b < c; ++b) track_col[track_ids[b]] = b;
        std::map<int, int> truth_row;
        for (int a = 0; a < r; ++a) truth_row[truth_ids[a]] = a;
        std::vector<double> cost(static_cast<size_t>(r) * c, 0.0);
        for (const auto& [key, n] : overlaps_) cost[truth_row[key.first] * c + track_col[key.second]] = -double(n);
        const Assignment a = solve_lapjv(cost, r, c);
        for (int i = 0; i < r; ++i)
            if (a.row_to_col[i] >= 0) out.idtp -= static_cast<long>(cost[i * c + a.row_to_col[i]]);
    }
    return out;
}

}  // namespace suivi::bench
