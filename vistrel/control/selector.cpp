#include "vistrel/control/selector.hpp"

#include <map>
#include <string>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/vision/tableau.hpp"

namespace vistrel::control {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.vision.selector"); }

std::string texte_id(const std::optional<int>& id) { return id ? std::to_string(*id) : std::string("None"); }

}  // namespace

Target _to_target(const cv::Mat& tracks, int ligne) {
    Target t;
    const auto b = vision::boite_de(tracks, ligne, "piste");
    t.track_id = vision::identifiant_piste(tracks, ligne);
    t.x1 = b[0];
    t.y1 = b[1];
    t.x2 = b[2];
    t.y2 = b[3];
    t.confidence = tracks.cols > 5 ? vision::cellule(tracks, ligne, 5, "piste") : 1.0;
    return t;
}

TargetSelector::TargetSelector(double hysteresis) : switch_hysteresis_s(hysteresis) {}

int TargetSelector::_plus_grande(const cv::Mat& tracks) {
    int meilleure = 0;
    double aire_max = 0.0;
    for (int r = 0; r < tracks.rows; ++r) {
        const auto b = vision::boite_de(tracks, r, "piste");
        const double aire = (b[2] - b[0]) * (b[3] - b[1]);
        if (r == 0 || aire > aire_max) {
            aire_max = aire;
            meilleure = r;
        }
    }
    return vision::identifiant_piste(tracks, meilleure);
}

std::optional<Target> TargetSelector::select(const cv::Mat& tracks, std::optional<double> now) {
    const double t = now ? *now : monotone_s();
    if (tracks.empty() || tracks.rows == 0) {
        oublier_challenger();
        return std::nullopt;
    }
    std::map<int, int> index;  // id → last row carrying it
    for (int r = 0; r < tracks.rows; ++r) index[vision::identifiant_piste(tracks, r)] = r;

    if (const auto lock = verrou.valeur()) {
        oublier_challenger();
        const auto it = index.find(*lock);
        if (it == index.end()) return std::nullopt;
        _current_id = *lock;
        return _to_target(tracks, it->second);
    }
    const int best_id = _plus_grande(tracks);
    if (!_current_id || !index.count(*_current_id)) {
        _current_id = best_id;
        oublier_challenger();
        return _to_target(tracks, index.at(best_id));
    }
    if (best_id == *_current_id) {
        oublier_challenger();
        return _to_target(tracks, index.at(best_id));
    }
    if (_challenger_id != best_id) {
        _challenger_id = best_id;
        _challenger_depuis = t;
    }
    if (t - *_challenger_depuis >= switch_hysteresis_s) {
        log().info("Bascule de cible %s → %s", texte_id(_current_id), std::to_string(best_id));
        _current_id = best_id;
        oublier_challenger();
    }
    return _to_target(tracks, index.at(*_current_id));
}

}  // namespace vistrel::control
