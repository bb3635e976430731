// The bench's arms and eyes: travel between poses, movements, the antenna and its fade, the
// execution of the director's orders, what each camera sees, and the step with its clock.
#include <algorithm>
#include <cmath>

#include "vistrel/autopilot/bridge/etat.hpp"
#include "vistrel/autopilot/sim/simulation.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel::autopilot::sim {

namespace {

// A pose gap below this counts as reached.
constexpr double ECART_ATTEINT = 1e-6;

std::int64_t nombre_de_pas(double pas, const char* quoi, double valeur) {
    // NaN, an infinity, or more steps than a count holds.
    if (!(std::fabs(pas) < 9e18)) throw ErreurValeur(std::string(quoi) + " sans nombre de pas : " + repr_reel(valeur));
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(pas));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Travel, movements, the antenna

void Simulation::_rejoindre(EtatSimule& etat, const std::optional<Pose>& arrivee, const std::string& vise,
                            std::optional<std::int64_t> cible, std::optional<Quatre> cadre) {
    // Never the caller's pose object: it may be the project's.
    Pose but = _copie(arrivee ? *arrivee : etat.pose);
    if (!_motorisee(etat.camera_key) || _ecart(etat.pose, but) < ECART_ATTEINT) {
        _arriver(etat, but, vise, cible, cadre);
        return;
    }
    const double fin = t + duree_trajet(etat.pose, but);
    // A new travel during a travel leaves from the pose reached so far.
    etat.trajet = _Trajet{_copie(etat.pose), but, t, fin, vise, cible, cadre};
    etat.etat = "transition";
    etat.cible.reset();
    etat.cadre.reset();
    etat.divert.reset();
    etat.depuis = t;
}

void Simulation::_arriver(EtatSimule& etat, Pose pose, std::string vise, std::optional<std::int64_t> cible,
                          std::optional<Quatre> cadre) {
    etat.pose = _copie(pose);
    etat.etat = std::move(vise);
    etat.cible = cible;
    etat.cadre = cadre;
    etat.divert.reset();
    etat.trajet.reset();
    etat.depuis = t;
}

void Simulation::_avancer_cameras(double dt) {
    for (auto& etat : etats) {
        if (etat.trajet) {
            _avancer_trajet(etat, *etat.trajet);
        } else if (etat.etat == "divertissement") {
            _avancer_divertissement(etat);
        } else if (etat.etat == "tracking") {
            _avancer_suivi(etat, dt);
        }
    }
}

void Simulation::_avancer_trajet(EtatSimule& etat, const _Trajet& en_cours) {
    // The arrival clears the travel the argument may belong to.
    const _Trajet trajet = en_cours;
    const double duree = std::max(1e-6, trajet.fin - trajet.debut);
    if (t >= trajet.fin) {
        // Exactly on the target, whatever the step's overshoot; the line tells the state reached.
        _arriver(etat, trajet.arrivee, trajet.etat, trajet.cible, trajet.cadre);
        _journaliser("camera", _phrase_arrivee(etat));
        return;
    }
    etat.pose = _lerp(trajet.depart, trajet.arrivee, (t - trajet.debut) / duree);
}

void Simulation::_avancer_divertissement(EtatSimule& etat) {
    if (!etat.divert) return;
    const auto divert = projet->divertissement(*etat.divert);
    if (!divert) return;
    // Before its start the camera waits at the start pose; past its end it stays at the end: the
    // director's next order ends a movement, never the bench.
    etat.pose = _pose_divertissement(*divert, std::max(0.0, t - etat.divert_debut));
}

void Simulation::_basculer_antenne(const std::string& camera_key, const std::string& raison) {
    if (antenne == camera_key) return;
    if (antenne) _fondu_fin = t + FONDU_S;
    antenne = camera_key;
    std::string texte = "À l'antenne : " + _nom(camera_key);
    if (!raison.empty()) texte += " — " + raison;
    _journaliser("antenne", std::move(texte));
}

// ---------------------------------------------------------------------------------------------
// Execution of the director's orders

void Simulation::_appliquer(const Decision& decision) {
    if (decision.kind == "antenne") {
        _basculer_antenne(decision.camera_key, decision.raison);
        return;
    }
    // A clip's "@video" is never a bench camera: dropped without a line.
    EtatSimule* etat = etats.trouver(decision.camera_key);
    if (!etat) return;
    _journaliser("decision", _nom(decision.camera_key) + " — " + decision.raison);
    if (decision.kind == "arret") {
        // A travelling camera stops where it is, still "transition", without its travel.
        etat->trajet.reset();
        etat->depuis = t;
    } else if (decision.kind == "cadrer") {
        _cadrer(*etat, decision.zone_id);
    } else if (decision.kind == "divertissement") {
        _jouer(*etat, decision.divert_id, decision.demarre_a);
    } else if (decision.kind == "veille") {
        _rejoindre(*etat, decision.pose, "veille");
    }
}

void Simulation::_cadrer(EtatSimule& etat, std::optional<std::int64_t> zone_id) {
    const auto zone = zone_id ? projet->zone(*zone_id) : nullptr;
    const auto plan = projet->plan(etat.camera_key);
    if (!zone || !plan) return;
    const Figurant* sujet = _sujet(zone_id);
    if (!_motorisee(etat.camera_key)) {
        // A digital crop: there at once, the pose kept.
        _arriver(etat, etat.pose, "tracking", zone_id, _cadre_numerique(*plan, *zone, sujet));
        return;
    }
    _rejoindre(etat, _pose_cadrage(*plan, *zone, sujet), "tracking", zone_id);
}

void Simulation::_jouer(EtatSimule& etat, const std::optional<DivertId>& divert_id, std::optional<double> demarre_a) {
    // A library clip's id names no movement of the project.
    if (!divert_id || !std::holds_alternative<std::int64_t>(*divert_id)) return;
    const auto divert = projet->divertissement(std::get<std::int64_t>(*divert_id));
    if (!divert) return;
    etat.trajet.reset();
    etat.etat = "divertissement";
    etat.cible.reset();
    etat.cadre.reset();
    etat.divert = divert->id;
    etat.divert_debut = demarre_a.value_or(t);
    etat.depuis = t;
    // At the start pose at once, fixed or motorised, waiting there until its start.
    etat.pose = _copie(divert->depart);
}

void Simulation::_servir_ou_attendre() {
    for (const auto& cible : table->tableau()) {
        const EtatSimule* etat = etats.trouver(cible->camera_key);
        // A camera still on its way leaves its target merely triggered.
        if (!etat || etat->etat != "tracking" || etat->cible != cible->zone_id) continue;
        if (antenne == cible->camera_key) {
            table->servir(t, cible->zone_id);
        } else {
            table->attendre(t, cible->zone_id);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Observation

std::vector<Personne> Simulation::personnes_vues(std::string_view camera_key) const {
    const CameraMonde* camera = monde->camera(camera_key);
    const EtatSimule* etat = etats.trouver(camera_key);
    // An offline camera gives none of its zones a person.
    if (!camera || !etat || !camera->en_ligne) return {};
    const bool fixe = camera->role != "ptz";
    const double echelle = fixe ? 1.0 : 1.0 / champ(etat->pose.zoom);
    std::vector<Personne> personnes;
    for (const auto& f : monde->figurants) {
        const Paire image = fixe ? Paire{f.x, f.y} : vers_image(etat->pose, f.x, f.y);
        const auto [u, v] = image;
        // Only the feet are tested; the rest of the box may leave the picture.
        if (!(0.0 <= u && u <= 1.0 && 0.0 <= v && v <= 1.0)) continue;
        Personne p;
        p.track_id = f.id;
        p.w = f.largeur * echelle;
        p.h = f.hauteur * echelle;
        p.x = u - p.w / 2.0;
        p.y = v - p.h;
        p.identite = f.identite;
        personnes.push_back(std::move(p));
    }
    return personnes;
}

Cameras Simulation::_observer() {
    Cameras cameras;
    for (const auto& camera : monde->cameras) {
        EtatSimule* etat = etats.trouver(camera.camera_key);
        if (!etat) continue;
        const auto personnes = personnes_vues(camera.camera_key);
        etat->vues = static_cast<std::int64_t>(personnes.size());
        // A moving camera's position is not reliable: its zones are not judged at all.
        if (etat->etat != "transition") {
            table->observer(t, camera.camera_key, camera.en_ligne ? personnes : std::vector<Personne>{},
                            etat->etat == "veille");
        }
        // A copy of the pose: the director cannot move the bench's camera.
        cameras.insert_or_assign(camera.camera_key, EtatCamera{camera.camera_key, etat->etat, camera.en_ligne,
                                                               _copie(etat->pose), std::nullopt, etat->cible,
                                                               etat->depuis});
    }
    return cameras;
}

// ---------------------------------------------------------------------------------------------
// The step and the clock

std::vector<Decision> Simulation::pas() { return pas(Json(pas_s)); }

std::vector<Decision> Simulation::pas(const Json& dt) {
    const double duree = std::max(0.0, en_reel(dt));
    // A running sum, not a count of steps times the step.
    t = t + duree;
    monde->avancer(duree);
    // Cameras arrive before anyone looks: no camera is judged on an image one step old.
    _avancer_cameras(duree);
    const Cameras cameras = _observer();
    for (const auto& [nature, cible] : table->pas(t)) _journaliser("cible", _phrase_evenement(nature, *cible));
    // Told before the director decides, so its "À suivre" panel is of this pass.
    _servir_ou_attendre();
    auto decisions = realisateur->pas(t, *table, cameras, antenne, _en_fondu());
    for (const auto& decision : decisions) _appliquer(decision);
    // And again, so the state read right after the step is exact.
    if (!decisions.empty()) _servir_ou_attendre();
    return decisions;
}

std::int64_t Simulation::avancer(double secondes) {
    const std::int64_t n = nombre_de_pas(std::ceil(secondes / pas_s - 1e-9), "Durée", secondes);
    for (std::int64_t k = 0; k < n; ++k) pas();
    return n;
}

bool Simulation::jusqu_a(const Condition& condition, double limite_s) {
    const std::int64_t m = nombre_de_pas(std::ceil(limite_s / pas_s), "Limite", limite_s);
    for (std::int64_t k = 0; k < m; ++k) {
        if (condition(*this)) return true;
        pas();
    }
    return condition(*this);
}

}  // namespace vistrel::autopilot::sim
