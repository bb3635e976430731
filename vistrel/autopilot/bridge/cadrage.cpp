// Carrying out the director's decisions: a cut through preview and take, a zone framed (a fixed
// camera's digital crop around its subject; a motorised camera's one absolute move onto the zone,
// then the framing controller), a movement started, a rest pose rejoined, a hard stop, a clip.
// What was asked of each camera is written in its state, and only through _poser.
#include <algorithm>
#include <cmath>
#include <span>

#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/projet/zone_rules.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/groupes.hpp"
#include "vistrel/ptz/zone_monde.hpp"
#include "vistrel/studio/divertissements.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/cadrage.hpp"

namespace vistrel::autopilot {

namespace {

constexpr Quatre IMAGE_ENTIERE{0.0, 0.0, 1.0, 1.0};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Fixed-camera digital framing

std::optional<Personne> Passerelle::_sujet(std::optional<std::int64_t> zone_id, const std::string& camera_key) const {
    if (!zone_id) return std::nullopt;
    const auto cible = table->cible(*zone_id);
    if (!cible || !cible->sujet) return std::nullopt;
    const auto vue = _vues.find(camera_key);
    if (vue == _vues.end()) return std::nullopt;
    // The locked person only: the biggest one in the picture may be a passer-by.
    for (const Personne& p : vue->second.personnes)
        if (p.track_id == *cible->sujet) return p;
    return std::nullopt;
}

std::optional<Quatre> Passerelle::_cadre_zone_suivi(const Zone& zone, const Personne* sujet, std::optional<double> now) const {
    const bool suiveur = projet->reglages.suiveur;
    const Json& groupe = table->groupe(zone.id);
    const auto membres = groupe.find("membres");
    if (zone.max_personnes > 1 && membres != groupe.end() && membres->is_array() && !membres->empty() && suiveur) {
        const auto regles = _cadrage();
        std::optional<double> fixe;
        if (zone.rect && !regles->zoom_auto) fixe = (*zone.rect)[2];
        const auto geo = groupe.find("geometrie");
        if (geo != groupe.end())
            if (const auto c = groupes::cadre_groupe(*geo, *regles, now.value_or(0.0), fixe)) {
                const auto [x, y, w, h] = *c;
                // Only a sideways overflow is said: the crop then shows less than the group.
                if (_Suivi* suivi = table->_suivi(zone.id))
                    suivi->groupement["limite_cadrage"] = x < 0.0 || x + w > 1.0 || w > 1.0;
                return _borner({x + w / 2.0, y + h / 2.0}, w, h);
            }
    }
    double largeur = 0.0, hauteur = 0.0;
    std::pair<double, double> centre;
    if (suiveur && sujet) {
        const auto regles = _cadrage();
        if (!zone.rect || regles->zoom_auto) {
            const double h_s = std::max(0.05, regles->hauteur_sujet(now));
            largeur = sujet->w / h_s;
            hauteur = sujet->h / h_s;
        } else {
            // The drawn size, with its margin, travels with the person.
            largeur = (*zone.rect)[2] * MARGE_CADRE;
            hauteur = (*zone.rect)[3] * MARGE_CADRE;
        }
        centre = {sujet->x + sujet->w / 2.0, sujet->y + sujet->h / 2.0};
    } else {
        if (!zone.rect) return std::nullopt;
        const Quatre& r = *zone.rect;
        largeur = r[2] * MARGE_CADRE;
        hauteur = r[3] * MARGE_CADRE;
        centre = {r[0] + r[2] / 2.0, r[1] + r[3] / 2.0};
    }
    return _borner(centre, largeur, hauteur);
}

std::optional<Quatre> Passerelle::_cadre_zone(const Zone& zone, const Personne* sujet, std::optional<double> now) const {
    return cadre_plan(zone, _cadre_zone_suivi(zone, sujet, now));
}

bool Passerelle::overlay_zones() const {
    if (studio && studio->incrustations.is_object() && !studio->incrustations.empty())
        return vrai(studio->incrustations.value("zones", Json()));
    return _zones_hors_regie;
}

void Passerelle::set_overlay_zones(bool valeur) {
    _zones_hors_regie = valeur;
    // Kept beside the two other overlay switches, saved with them.
    if (studio) studio->set_incrustation("zones", valeur);
}

// ---------------------------------------------------------------------------------------------
// Rest poses, release and applied crops

void Passerelle::_poser(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                        const std::optional<Quatre>& cadre, const std::string& vise, std::optional<std::int64_t> zone_id,
                        const std::string& nom, bool en_route) {
    etat.etat = en_route ? "transition" : vise;
    etat.vise = vise;
    etat.depuis = now;
    etat.zone_id = zone_id;
    etat.cadre = cadre;
    etat.cadre_a = cadre ? now : 0.0;
    etat.approche.reset();
    // The late result of an order sent before is judged by this number.
    _nouvelle_generation(runtime ? std::optional(runtime->id) : std::nullopt, etat);
    if (vise != "divertissement") etat.divert_id.reset();
    if (!runtime) return;
    if (!cadre || *cadre == IMAGE_ENTIERE) {
        runtime->active_shot.store(nullptr);
    } else {
        runtime->active_shot.store(std::make_shared<const Json>(plan_auto_pilot(
            nom.empty() ? "Auto pilot" : nom, Json::array({(*cadre)[0], (*cadre)[1], (*cadre)[2], (*cadre)[3]}))));
    }
}

void Passerelle::_reposer(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                          const Decision& decision) {
    if (!runtime->est_ptz()) {
        // The whole picture, or a rest pose's crop: applied again at every order.
        _poser(now, runtime, etat, _cadre_de_pose(decision.pose), decision.kind);
        return;
    }
    std::optional<std::array<double, 3>> vise;
    if (decision.pose) vise = std::array<double, 3>{decision.pose->pan, decision.pose->tilt, decision.pose->zoom};
    const bool en_route = etat.etat == "transition" && etat.vise == decision.kind;
    if ((etat.etat == decision.kind || en_route) && etat.pose_visee == vise) return;
    if (!decision.pose) {
        // No motorised whole picture exists: an invented orientation would send it anywhere.
        _impossible(runtime, decision.kind, "",
                    "retour « " + decision.kind + " » sans pose enregistrée — capturez la veille");
        return;
    }
    _lacher_pid(runtime);
    _poser(now, runtime, etat, std::nullopt, decision.kind, std::nullopt, "", true);
    etat.pose_visee = vise;
    _placer_ptz(runtime, *decision.pose);
}

void Passerelle::_relacher(const std::string& raison) {
    if (!studio) return;
    for (const PlanRuntime& pr : _plans_runtimes(studio)) {
        _oublier_etat(_etat(pr.camera_id), pr.runtime);
        if (!pr.runtime) continue;
        _arreter(pr.runtime, pr.plan->nom + " (" + raison + ")");
    }
}

// ---------------------------------------------------------------------------------------------
// Decision execution

void Passerelle::_appliquer(double now, studio::Studio* s, const Decision& decision) {
    if (!s) return;
    if (decision.kind == "video") {
        const auto videos = s->videos;
        if (!videos) return;
        std::string ident = decision.divert_id ? texte_id(*decision.divert_id) : "None";
        if (ident.rfind("video:", 0) == 0) ident = ident.substr(6);
        try {
            videos->lancer(ident, now, "auto:" + repr_reel(now), true);
        } catch (const ErreurValeur& e) {
            // The director must not wait for a clip that never started.
            _log("error", e.what());
            _realisateur->fin_video(now);
        }
        return;
    }
    if (decision.kind == "antenne") {
        _envoyer(s, decision);
        return;
    }
    const std::optional<std::int64_t> camera_id = id_camera(decision.camera_key);
    const auto runtime = camera_id ? s->runtime(camera_id) : nullptr;
    _EtatCam& etat = _etat(camera_id);
    if (decision.kind == "arret") {
        _arreter(runtime, "arrêt " + decision.camera_key);
        etat.depuis = now;
        return;
    }
    if (!runtime || !projet->plan(decision.camera_key)) return;
    if (decision.kind == "cadrer") {
        _cadrer(now, runtime, etat, decision);
    } else if (decision.kind == "divertissement") {
        _divertir(now, runtime, etat, decision);
    } else if (decision.kind == "veille") {
        _reposer(now, runtime, etat, decision);
    }
}

void Passerelle::_envoyer(studio::Studio* s, const Decision& decision) {
    const std::optional<std::int64_t> camera_id = id_camera(decision.camera_key);
    if (!s || !camera_id || !s->runtime(camera_id)) return;
    if (s->mixer.pgm() == camera_id) return;
    // The operator's own path: the chosen transition, the take's log and page line.
    s->preview(camera_id);
    if (s->take()) _log("info", "Auto pilot — " + decision.raison);
}

void Passerelle::_cadrer(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                         const Decision& decision) {
    if (!decision.zone_id) return;
    const auto zone = projet->zone(*decision.zone_id);
    if (!zone) return;
    runtime->zone_regle.store(_zone_publiee(zone));
    if (!zone->plan_pret()) {
        _impossible(runtime, "plan", zone->name, "« " + zone->name + " » : mémorisez le plan");
        return;
    }
    if (runtime->est_ptz()) {
        _cadrer_ptz(now, runtime, etat, *zone);
        return;
    }
    const auto sujet = _sujet(*decision.zone_id, zone->camera_key);
    _poser(now, runtime, etat, _cadre_zone(*zone, sujet ? &*sujet : nullptr, now), "tracking", decision.zone_id,
           zone->name);
}

void Passerelle::_cadrer_ptz(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                             const Zone& zone) {
    // Once only: re-sent at every pass, the absolute move would fight the framing controller.
    const bool tenue = etat.zone_id == zone.id &&
                       (etat.etat == "tracking" || (etat.etat == "transition" && etat.vise == "tracking"));
    if (tenue) return;
    const auto [pt, zoom_bloque] = zone.axes_verrouilles();
    if (pt || zoom_bloque) {
        _cadrer_plan_ptz(now, runtime, etat, zone);
        return;
    }
    if (!zone.monde) {
        _impossible(runtime, "cadrer", zone.name,
                    "« " + zone.name + " » a été tracée avant que cette caméra soit motorisée — retracez-la");
        return;
    }
    const auto quatre = ptz::coins(std::span<const double>(zone.monde->data(), zone.monde->size()));
    double pan_min = quatre[0].x, pan_max = quatre[0].x, tilt_min = quatre[0].y, tilt_max = quatre[0].y;
    for (const ptz::Point& c : quatre) {
        pan_min = std::min(pan_min, c.x);
        pan_max = std::max(pan_max, c.x);
        tilt_min = std::min(tilt_min, c.y);
        tilt_max = std::max(tilt_max, c.y);
    }
    // Half-way in degrees: the raw axis units need not be linear.
    const double pan = runtime->brut("pan", (runtime->degres("pan", pan_min) + runtime->degres("pan", pan_max)) / 2.0);
    const double tilt =
        runtime->brut("tilt", (runtime->degres("tilt", tilt_min) + runtime->degres("tilt", tilt_max)) / 2.0);
    const double largeur_deg = std::abs(runtime->degres("pan", pan_max) - runtime->degres("pan", pan_min));
    const double hauteur_deg = std::abs(runtime->degres("tilt", tilt_max) - runtime->degres("tilt", tilt_min));
    const auto taille = runtime->size.load();
    const double format = format_image(taille.largeur, taille.hauteur);
    const double champ = std::max(largeur_deg, hauteur_deg * format) * (1.0 + MARGE_ZONE);
    const double zoom = runtime->zoom_pour_champ(champ);

    _lacher_pid(runtime);
    _poser(now, runtime, etat, std::nullopt, "tracking", zone.id, zone.name, true);
    etat.pose_visee = std::array<double, 3>{pan, tilt, zoom};
    // The authority is given now; the controller waits for the placement's end to move.
    const auto cible = table->cible(zone.id);
    runtime->suivre(zone.id, cible ? cible->sujet : std::nullopt);
    _placer_ptz(runtime, Pose{pan, tilt, zoom});
    _log("info", runtime->name + " → « " + zone.name + " »");
}

double Passerelle::format_image(int largeur, int hauteur) {
    // No size yet, or a height of 0: the usual 16:9.
    if (hauteur == 0) return 16.0 / 9.0;
    return static_cast<double>(largeur) / static_cast<double>(hauteur);
}

void Passerelle::_divertir(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                           const Decision& decision) {
    if (!decision.divert_id) return;
    const auto* id = std::get_if<std::int64_t>(&*decision.divert_id);
    const auto divert = id ? projet->divertissement(*id) : nullptr;
    if (!divert) return;
    // The order comes ahead of time: the trajectory starts at the planned moment, not now.
    _preparer_mouvement(now, runtime, etat, *divert, decision.demarre_a.value_or(now));
}

}  // namespace vistrel::autopilot
