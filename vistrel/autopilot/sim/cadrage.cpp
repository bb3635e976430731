// Simulated framing: which person a target follows, where a zone lies on the scene, the pose or
// the crop that frames it, and how a framing camera keeps up. It turns an order into a pose or a
// crop and decides nothing about shots.
#include <algorithm>

#include "vistrel/autopilot/sim/simulation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/ptz/zone_monde.hpp"

namespace vistrel::autopilot::sim {

namespace {

// Framing aims at the middle of the body, not at the feet the person is placed by.
Paire centre_corps(const Figurant& sujet) { return {sujet.x, sujet.y - sujet.hauteur / 2.0}; }

Paire centre_cadre(const Quatre& c) { return {(c[0] + c[2]) / 2.0, (c[1] + c[3]) / 2.0}; }

}  // namespace

Quatre enveloppe_scene(std::span<const double> monde) {
    const auto coins = ptz::coins(monde);
    double pan_min = coins[0].x, pan_max = coins[0].x, tilt_min = coins[0].y, tilt_max = coins[0].y;
    for (const auto& c : coins) {
        pan_min = std::min(pan_min, c.x);
        pan_max = std::max(pan_max, c.x);
        tilt_min = std::min(tilt_min, c.y);
        tilt_max = std::max(tilt_max, c.y);
    }
    // A larger tilt looks up, towards the top of the scene.
    const auto [x0, y0] = monde_vers_scene(pan_min, tilt_max);
    const auto [x1, y1] = monde_vers_scene(pan_max, tilt_min);
    return {x0, y0, x1, y1};
}

const Figurant* Simulation::_sujet(std::optional<std::int64_t> zone_id) const {
    if (!zone_id) return nullptr;
    const auto cible = table->cible(*zone_id);
    if (!cible || !cible->sujet) return nullptr;
    // A walk-on's id is his track id on every camera.
    return monde->figurant(*cible->sujet);
}

std::optional<Quatre> Simulation::_repere_scene(const PlanCamera& plan, const Zone& zone) const {
    if (zone.monde) return enveloppe_scene(*zone.monde);
    // A recognition zone has no geometry: its subject says where to look.
    if (!zone.rect) return std::nullopt;
    const auto [x, y, w, h] = *zone.rect;
    if (plan.role != "ptz") return Quatre{x, y, x + w, y + h};
    // Drawn in the picture at the rest pose: read through that pose.
    const Pose pose = plan.veille ? *plan.veille : Pose{};
    const auto [x0, y0] = vers_scene(pose, x, y);
    const auto [x1, y1] = vers_scene(pose, x + w, y + h);
    return Quatre{x0, y0, x1, y1};
}

Pose Simulation::_pose_cadrage(const PlanCamera& plan, const Zone& zone, const Figurant* sujet) const {
    const auto cadre = _repere_scene(plan, zone);
    const Reglages& reglages = projet->reglages;
    Paire vise;
    if (reglages.suiveur && sujet) {
        vise = centre_corps(*sujet);
    } else if (cadre) {
        vise = centre_cadre(*cadre);
    } else if (sujet) {
        vise = centre_corps(*sujet);
    } else {
        return _copie(plan.veille);
    }
    double largeur = 0.0;
    if (reglages.dynamic_zoom && sujet) {
        largeur = 2.2 * sujet->hauteur;
    } else if (cadre) {
        largeur = MARGE_CADRE * std::max((*cadre)[2] - (*cadre)[0], (*cadre)[3] - (*cadre)[1]);
    } else {
        largeur = 3.5 * sujet->hauteur;
    }
    const auto [pan, tilt] = scene_vers_monde(vise.first, vise.second);
    return Pose{pan, tilt, zoom_pour_champ(largeur)};
}

std::optional<Quatre> Simulation::_cadre_numerique(const PlanCamera& plan, const Zone& zone,
                                                   const Figurant* sujet) const {
    const auto cadre = _repere_scene(plan, zone);
    const Reglages& reglages = projet->reglages;
    double w = 0.3, h = 0.4;
    if (cadre) {
        w = (*cadre)[2] - (*cadre)[0];
        h = (*cadre)[3] - (*cadre)[1];
    }
    if (sujet) {
        if (reglages.dynamic_zoom) {
            w = 3.0 * sujet->largeur;
            h = 1.6 * sujet->hauteur;
        } else {
            w = std::max(w, 3.0 * sujet->largeur);
            h = std::max(h, 1.4 * sujet->hauteur);
        }
    }
    w = std::min(1.0, w * MARGE_CADRE);
    h = std::min(1.0, h * MARGE_CADRE);
    // One side for both axes keeps the source image's aspect ratio.
    const double cote = std::min(1.0, std::max(w, h));
    Paire centre;
    if (reglages.suiveur && sujet) {
        centre = centre_corps(*sujet);
    } else if (cadre) {
        centre = centre_cadre(*cadre);
    } else {
        return std::nullopt;
    }
    // Slid back inside the image, never shrunk.
    const double x = std::max(0.0, std::min(1.0 - cote, centre.first - cote / 2.0));
    const double y = std::max(0.0, std::min(1.0 - cote, centre.second - cote / 2.0));
    return Quatre{arrondi(x, 4), arrondi(y, 4), arrondi(cote, 4), arrondi(cote, 4)};
}

void Simulation::_avancer_suivi(EtatSimule& etat, double dt) {
    if (!etat.cible) return;
    const auto zone = projet->zone(*etat.cible);
    const auto plan = projet->plan(etat.camera_key);
    if (!zone || !plan || !projet->reglages.suiveur) return;
    const Figurant* sujet = _sujet(etat.cible);
    if (!sujet) return;
    if (!_motorisee(etat.camera_key)) {
        etat.cadre = _cadre_numerique(*plan, *zone, sujet);
        return;
    }
    const Pose but = _pose_cadrage(*plan, *zone, sujet);
    // Linear, not exponential: at 0.1 s a fifth of the remaining gap, from 0.5 s on the goal.
    const double k = dt >= SUIVI_TAU_S ? 1.0 : dt / SUIVI_TAU_S;
    etat.pose = _lerp(etat.pose, but, k);
}

}  // namespace vistrel::autopilot::sim
