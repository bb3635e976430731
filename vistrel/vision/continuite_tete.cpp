#include "vistrel/vision/continuite_tete.hpp"

#include <algorithm>
#include <cmath>

#include "vistrel/vision/tableau.hpp"

namespace vistrel::vision {

Tete projeter(const Tete& tete, const Boite& avant, const Boite& apres) {
    // The earlier box is floored at one pixel so that a degenerate box divides by 1.
    const double sx = (apres[2] - apres[0]) / std::max(1.0, avant[2] - avant[0]);
    const double sy = (apres[3] - apres[1]) / std::max(1.0, avant[3] - avant[1]);
    const Point c = tete.centre();
    return tete.avec_centre_et_largeur(Point(apres[0] + (c.x - avant[0]) * sx, apres[1] + (c.y - avant[1]) * sy),
                                       tete.largeur() * sx);
}

void ContinuiteTete::nettoyer(double now) {
    std::erase_if(visages, [now](const auto& e) { return now - e.second.instant > FRAICHEUR_S; });
    std::erase_if(derniers, [now](const auto& e) { return now - e.second.instant > MEMOIRE_S; });
    std::erase_if(absents, [this](const auto& e) { return !visages.count(e.first); });
}

std::optional<Tete> ContinuiteTete::choisir(const cv::Mat& tracks, int ligne, const std::optional<Tete>& visage_donne,
                                            const std::optional<Tete>& pose, double now, bool recherchee) {
    const int tid = identifiant_piste(tracks, ligne);
    const Boite boite = boite_de(tracks, ligne, "piste");
    std::optional<Tete> visage = visage_donne;
    if (visage) {
        visages.insert_or_assign(tid, VisageConnu{*visage, now, boite});
        absents.erase(tid);
    } else if (recherchee) {
        absents.emplace(tid, now);  // the first unanswered search keeps its instant
    }
    auto connue = visages.find(tid);
    if (connue != visages.end()) {
        auto absent = absents.find(tid);
        if (absent != absents.end() && now - absent->second >= ABSENCE_S) {
            visages.erase(connue);
            connue = visages.end();
        }
    }
    if (!visage && connue != visages.end() && now - connue->second.instant <= FRAICHEUR_S) {
        visage = projeter(connue->second.tete, connue->second.corps, boite);
    }
    const std::optional<Tete>& mesure = visage ? visage : pose;
    if (!mesure) return std::nullopt;

    Point correction(0.0, 0.0);
    auto avant = derniers.find(tid);
    if (avant != derniers.end() && now - avant->second.instant <= FRAICHEUR_S) {
        const Sortie& s = avant->second;
        if (mesure->source() != s.tete.source()) {
            // Start exactly where the last output lies, carried with the body to the current box.
            const Tete repere = projeter(s.tete, s.corps, boite);
            correction = Point(repere.centre().x - mesure->centre().x, repere.centre().y - mesure->centre().y);
        } else {
            const double poids = std::exp(-std::max(0.0, now - s.instant) / TRANSITION_S);
            correction = Point(s.correction.x * poids, s.correction.y * poids);
        }
    }
    const Tete sortie =
        mesure->avec_centre(Point(mesure->centre().x + correction.x, mesure->centre().y + correction.y));
    derniers.insert_or_assign(tid, Sortie{sortie, boite, now, correction});
    return sortie;
}

}  // namespace vistrel::vision
