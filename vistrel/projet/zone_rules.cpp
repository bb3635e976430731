/*
 * Judges head heights against a zone's size rule and works out the crop its plan locks leave. A
 * height multiplied by the current scale and divided by the zone's reference scale becomes
 * comparable across zoom levels; taille applies this to one head, and bornes_image runs it
 * backwards to express the limits at the current zoom. filtrer_pistes calls taille for each track
 * and keeps the refusals. Once the filter is on, an unknown input is a refusal, not a pass.
 */
#include "vistrel/projet/zone_rules.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "vistrel/vision/tableau.hpp"

namespace vistrel::autopilot {

namespace {

// Absolute, in image-height fractions: a measure computed a hair past a bound stays accepted.
constexpr double TOLERANCE = 1e-9;

// Also keeps a zero scale out of the division in bornes_image.
bool utilisable(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0.0; }

// Both keys are present in each verdict, null when there is nothing to say, so readers can index
// them without a lookup first.
Json verdict(const char* raison, std::optional<double> mesure = std::nullopt) {
    Json v = Json::object();
    v["raison"] = raison != nullptr ? Json(raison) : Json();
    v["taille"] = mesure ? Json(*mesure) : Json();
    return v;
}

}  // namespace

std::optional<double> echelle_taille(bool fixe, bool zoom_frais, std::pair<double, double> size,
                                     std::optional<double> champ_deg) {
    if (fixe) return 1.0;
    const auto [largeur, hauteur] = size;
    // Written as negated comparisons so that a NaN side is refused too; a plain "<= 0" test would
    // let it through.
    if (!zoom_frais || !(largeur > 0.0) || !(hauteur > 0.0) || !champ_deg) return std::nullopt;
    if (!(*champ_deg > 0.0 && *champ_deg < 179.0)) return std::nullopt;
    // Dividing by 360 rather than 180 halves the angle while converting it to radians. A 90 degree
    // field on a 1920 by 1080 image gives tan(45°) × 1080 / 1920 = 0.5625.
    const double e = std::tan(*champ_deg * std::numbers::pi / 360.0) * hauteur / largeur;
    if (!std::isfinite(e)) return std::nullopt;
    return e;
}

Json taille(const Zone& zone, std::optional<double> hauteur, std::optional<double> echelle) {
    if (!zone.taille_filtre) return verdict(nullptr);
    const auto ref = zone.taille_echelle_ref;
    if (!ref || *ref == 0.0) return verdict("Référence manquante");
    if (!utilisable(echelle)) return verdict("Zoom inconnu");
    if (!utilisable(hauteur)) return verdict("Taille inconnue");
    // Example: height 0.2 at scale 0.5 with reference scale 0.25 measures 0.4. With a reference
    // size of 0.3 and an upper margin of 20 percent the limit is 0.36, so the head is too big.
    const double mesure = *hauteur * *echelle / *ref;
    const double mini = zone.taille_reference * (1.0 - zone.marge_moins() / 100.0);
    const double maxi = zone.taille_reference * (1.0 + zone.marge_plus() / 100.0);
    if (mesure < mini - TOLERANCE) return verdict("Trop petit", mesure);
    if (mesure > maxi + TOLERANCE) return verdict("Trop grand", mesure);
    return verdict(nullptr, mesure);
}

std::optional<std::pair<double, double>> bornes_image(const Zone& zone, std::optional<double> echelle) {
    const auto ref = zone.taille_echelle_ref;
    if (!zone.taille_filtre || !ref || *ref == 0.0 || !utilisable(echelle)) return std::nullopt;
    // Inverse of the factor used in taille: an upper limit of 0.36 with reference scale 0.25 and
    // current scale 0.5 becomes an image height of 0.18.
    const double facteur = *ref / *echelle;
    return std::pair{zone.taille_reference * (1.0 - zone.marge_moins() / 100.0) * facteur,
                     zone.taille_reference * (1.0 + zone.marge_plus() / 100.0) * facteur};
}

std::map<int, std::string> filtrer_pistes(const Zone* zone, const cv::Mat& tracks,
                                          const std::map<int, vision::Tete>& tetes,
                                          std::pair<double, double> size, std::optional<double> echelle) {
    std::map<int, std::string> refus;
    if (zone == nullptr || !zone->taille_filtre) return refus;
    const double hauteur_image = size.second;
    for (int i = 0; i < tracks.rows; ++i) {
        const int tid = vision::identifiant_piste(tracks, i);
        std::optional<double> hauteur;
        // A track without a head, or an image without height, leaves the height empty, and taille
        // then refuses the track instead of letting it pass unmeasured.
        if (const auto t = tetes.find(tid); t != tetes.end() && hauteur_image > 0.0) {
            const auto boite = t->second.boite();
            hauteur = (boite[3] - boite[1]) / hauteur_image;
        }
        const Json r = taille(*zone, hauteur, echelle);
        if (r["raison"].is_string() && !r["raison"].get_ref<const std::string&>().empty()) {
            refus[tid] = r["raison"].get<std::string>();
        }
    }
    return refus;
}

std::optional<Quatre> cadre_plan(const Zone& zone, const std::optional<Quatre>& cadre) {
    const auto [pt, zoom] = zone.axes_verrouilles();
    const auto& ref = zone.plan_crop;
    if (!ref || !(pt || zoom)) return cadre;
    if (pt && zoom) return *ref;
    // Without a current crop the memorised one also supplies the values that are not locked.
    const Quatre& courant = cadre ? *cadre : *ref;
    double w = zoom ? (*ref)[2] : courant[2];
    double h = zoom ? (*ref)[3] : courant[3];
    const Quatre& centre = pt ? *ref : courant;
    const double cx = centre[0] + centre[2] / 2.0;
    const double cy = centre[1] + centre[3] / 2.0;
    if (pt) {
        // The locked centre stays exact: the crop shrinks until it fits around it.
        w = h = std::min({w, h, 2.0 * std::min({cx, 1.0 - cx, cy, 1.0 - cy})});
    }
    // With only the size locked, the crop slides instead of shrinking: centre 0.95 and width 0.2
    // would start at 0.85, and is pulled back to 0.8.
    return Quatre{std::max(0.0, std::min(1.0 - w, cx - w / 2.0)), std::max(0.0, std::min(1.0 - h, cy - h / 2.0)), w,
                  h};
}

}  // namespace vistrel::autopilot
