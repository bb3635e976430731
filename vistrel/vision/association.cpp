#include "vistrel/vision/association.hpp"

#include <algorithm>
#include <cmath>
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

namespace {

constexpr double DOUBLON_DETECTION = 0.8;
// A track on the locked person's expected box after a move: the camera's position is read a little
// before or after its picture, so a box up to half a person's width off still counts.
constexpr double SEUIL_ATTENDUE = 0.3;

std::pair<int, int> paire(int a, int b) { return a < b ? std::pair{a, b} : std::pair{b, a}; }

}  // namespace

// No raw id of this image publishes the locked id, and the tracker ended the track that did for
// another on its spot: that one publishes the locked id from now on (kept alive from now when it
// is lost at this moment), unless the two were seen as two people. Without such a hand-over,
// after the camera's own move: the one track on the box where the person is expected, under the
// same refusal. A tracker without camera-motion compensation predicts the person where the
// picture showed them before the turn, and gives them a lost or new track where they are now.
void PistesStables::reporter_verrou(const std::map<int, int>& raw, const cv::Mat& tracks, int verrou,
                                    const std::map<int, int>& relais,
                                    const std::optional<std::array<double, 4>>& attendue, double now) {
    for (const auto& [id, ligne] : raw)
        if (publie(id) == verrou) return;
    for (const auto& [fin, garde] : relais) {
        if (publie(fin) != verrou || separes.count(paire(fin, garde))) continue;
        alias[garde] = verrou;
        vus[garde] = now;
        return;
    }
    if (!attendue) return;
    std::optional<int> sur_place;
    for (const auto& [id, ligne] : raw) {
        if (!(recouvrement(boite_de(tracks, ligne), *attendue) > SEUIL_ATTENDUE)) continue;
        if (sur_place) return;  // two tracks there: neither is the person for sure
        sur_place = id;
    }
    if (!sur_place || separe_du_verrou(*sur_place, verrou)) return;
    alias[*sur_place] = verrou;
    vus[*sur_place] = now;
}

bool PistesStables::separe_du_verrou(int id, int verrou) const {
    for (const auto& [vu, date] : vus)
        if (publie(vu) == verrou && separes.count(paire(vu, id))) return true;
    return false;
}

cv::Mat PistesStables::filtrer(const cv::Mat& tracks, const cv::Mat& detections, double now,
                               std::optional<int> verrou, const std::map<int, int>& relais,
                               const std::optional<std::array<double, 4>>& attendue, double retenue_verrou_s) {
    // Forget what was not published within the memory; the bound itself is still alive. The
    // locked person's tracks keep theirs, and what they were seen beside, while held.
    const double retenue = std::isfinite(retenue_verrou_s) ? std::max(0.0, retenue_verrou_s) : 0.0;
    for (auto it = vus.begin(); it != vus.end();) {
        const double memoire = verrou && publie(it->first) == *verrou ? MEMOIRE_S + retenue : MEMOIRE_S;
        it = now - it->second <= memoire ? std::next(it) : vus.erase(it);
    }
    for (auto it = alias.begin(); it != alias.end();) it = vus.count(it->first) ? std::next(it) : alias.erase(it);
    const auto tenu = [&](int id) { return retenue > 0.0 && verrou && vus.count(id) && publie(id) == *verrou; };
    for (auto it = separes.begin(); it != separes.end();) {
        const bool vivante = (vus.count(it->first) && vus.count(it->second)) || tenu(it->first) || tenu(it->second);
        it = vivante ? std::next(it) : separes.erase(it);
    }

    std::map<int, int> raw;  // raw id → its (last) row
    const bool avec_pistes = !tracks.empty() && tracks.rows > 0;
    if (avec_pistes)
        for (int r = 0; r < tracks.rows; ++r) raw[identifiant_piste(tracks, r)] = r;
    // Also on an image without tracks: the track kept may be lost at this moment.
    if (verrou) reporter_verrou(raw, tracks, *verrou, relais, attendue, now);
    if (!avec_pistes) return cv::Mat(0, 8, CV_32F);

    std::optional<int> prioritaire = verrou;
    if (verrou) {
        for (const auto& [id, ligne] : raw) {
            if (publie(id) == *verrou) {
                prioritaire = id;
                break;
            }
        }
    }
    const bool avec_detections = !detections.empty() && detections.rows > 0;
    const auto lies = apparier(tracks, detections, prioritaire);
    for (auto a = lies.begin(); a != lies.end(); ++a)
        for (auto b = std::next(a); b != lies.end(); ++b) separes.insert(paire(a->first, b->first));

    std::map<int, std::vector<int>> groupes;
    for (const auto& [id, ligne] : raw) groupes[id] = {id};
    if (avec_detections) {
        for (const auto& [tid, ligne] : raw) {
            if (lies.count(tid)) continue;
            std::vector<int> candidats;
            for (const auto& [m, d] : lies) {
                if (separes.count(paire(tid, m))) continue;
                if (recouvrement(tracks, ligne, tracks, raw.at(m)) < DOUBLON_IOU) continue;
                if (recouvrement(tracks, ligne, detections, d) < DOUBLON_DETECTION) continue;
                candidats.push_back(m);
            }
            if (candidats.size() != 1) continue;
            groupes[candidats.front()].push_back(tid);
            groupes.erase(tid);
        }
    }

    const auto differe_du_verrou = [&](int id) { return !verrou || publie(id) != *verrou; };
    std::vector<int> ordre;
    for (const auto& [k, membres] : groupes) ordre.push_back(k);
    std::stable_sort(ordre.begin(), ordre.end(), [&](int a, int b) {
        return std::tuple(publie(a) != a, differe_du_verrou(a), a) < std::tuple(publie(b) != b, differe_du_verrou(b), b);
    });

    cv::Mat sortie(0, tracks.cols, tracks.type());
    std::set<int> occupes;
    for (const int k : ordre) {
        auto membres = groupes.at(k);
        std::sort(membres.begin(), membres.end(), [&](int a, int b) {
            return std::tuple(differe_du_verrou(a), !vus.count(a), a) < std::tuple(differe_du_verrou(b), !vus.count(b), b);
        });
        int canon = publie(membres.front());
        if (occupes.count(canon)) canon = k;
        occupes.insert(canon);
        for (const int m : membres) {
            alias[m] = canon;
            vus[m] = now;
        }
        cv::Mat ligne = tracks.row(raw.at(k)).clone();
        switch (ligne.depth()) {
            case CV_32F: ligne.at<float>(0, 4) = static_cast<float>(canon); break;
            case CV_64F: ligne.at<double>(0, 4) = canon; break;
            case CV_32S: ligne.at<int>(0, 4) = canon; break;
            default: throw ErreurType("piste : type d’élément non pris en charge");
        }
        sortie.push_back(ligne);
    }
    return sortie;
}

}  // namespace vistrel::vision
