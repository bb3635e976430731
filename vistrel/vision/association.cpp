#include "vistrel/vision/association.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <vector>

#include "vistrel/vision/tableau.hpp"

namespace vistrel::vision {

namespace {

constexpr double SEUIL_APPARIEMENT = 0.3;
constexpr double BONUS_PRIORITAIRE = 0.05;

}  // namespace

double recouvrement(const std::array<double, 4>& a, const std::array<double, 4>& b) {
    const double inter = std::max(0.0, std::min(a[2], b[2]) - std::max(a[0], b[0])) *
                         std::max(0.0, std::min(a[3], b[3]) - std::max(a[1], b[1]));
    const double aire_a = std::max(0.0, a[2] - a[0]) * std::max(0.0, a[3] - a[1]);
    const double aire_b = std::max(0.0, b[2] - b[0]) * std::max(0.0, b[3] - b[1]);
    const double uni = aire_a + aire_b - inter;
    return uni > 0.0 ? inter / uni : 0.0;
}

double recouvrement(const cv::Mat& a, int ia, const cv::Mat& b, int ib) {
    return recouvrement(boite_de(a, ia), boite_de(b, ib));
}

std::map<int, int> apparier(const cv::Mat& tracks, const cv::Mat& detections, std::optional<int> prioritaire) {
    std::map<int, int> lies;
    if (tracks.empty() || detections.empty() || tracks.rows == 0 || detections.rows == 0) return lies;
    // (rank, track id, row): sorted by rank descending, then id and row ascending.
    std::vector<std::tuple<double, int, int>> candidats;
    for (int t = 0; t < tracks.rows; ++t) {
        const int tid = identifiant_piste(tracks, t);
        for (int d = 0; d < detections.rows; ++d) {
            const double score = recouvrement(tracks, t, detections, d);
            if (!(score > SEUIL_APPARIEMENT)) continue;
            const double rang = score + (prioritaire && *prioritaire == tid ? BONUS_PRIORITAIRE : 0.0);
            candidats.emplace_back(rang, tid, d);
        }
    }
    std::sort(candidats.begin(), candidats.end(), [](const auto& x, const auto& y) {
        if (std::get<0>(x) != std::get<0>(y)) return std::get<0>(x) > std::get<0>(y);
        if (std::get<1>(x) != std::get<1>(y)) return std::get<1>(x) < std::get<1>(y);
        return std::get<2>(x) < std::get<2>(y);
    });
    std::set<int> lignes_prises;
    for (const auto& [rang, tid, d] : candidats) {
        if (lies.count(tid) || lignes_prises.count(d)) continue;
        lies.emplace(tid, d);
        lignes_prises.insert(d);
    }
    return lies;
}

}  // namespace vistrel::vision
