// Decisions, framing a zone and resting: a fixed camera's digital crop around its subject, a
// motorised camera's state on its way, the rest pose, the release of every camera.
#include <cmath>

#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/autopilot/zone_rules.hpp"
#include "vistrel/groupes.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/cadrage.hpp"

namespace vistrel::autopilot {

void Passerelle::_appliquer(double now, studio::Studio* s, const Decision& decision) {
    if (decision.kind == "antenne") {
        _envoyer(s, decision);
        return;
    }
    if (decision.kind == "video") return;  // no clip service yet
    const std::optional<std::int64_t> id = id_camera(decision.camera_key);
    const auto runtime = _runtime(id);
    if (decision.kind == "arret") {
        _arreter(runtime, "arrêt " + decision.camera_key);
        _etat(id).depuis = now;
        return;
    }
    if (!runtime || !projet->plan(decision.camera_key)) return;
    _EtatCam& etat = _etat(id);
    if (decision.kind == "cadrer") {
        _cadrer(now, runtime, etat, decision);
    } else if (decision.kind == "veille") {
        _reposer(now, runtime, etat, decision);
    }
}

void Passerelle::_envoyer(studio::Studio* s, const Decision& decision) {
    const std::optional<std::int64_t> id = id_camera(decision.camera_key);
    if (!s || !id || !s->runtime(id)) return;
    // The control room's normal path: preview, then take.
    s->preview(id);
    s->take();
}

void Passerelle::_relacher(const std::string& raison) {
    if (!studio) return;
    for (const PlanRuntime& pr : _plans_runtimes(studio)) {
        _oublier_etat(_etat(pr.camera_id), pr.runtime);
        if (pr.runtime) _arreter(pr.runtime, pr.plan->nom + " (" + raison + ")");
    }
}

std::optional<Personne> Passerelle::_sujet(std::optional<std::int64_t> zone_id, const std::string& camera_key) const {
    if (!zone_id) return std::nullopt;
    const auto cible = table->cible(*zone_id);
    if (!cible || !cible->sujet) return std::nullopt;
    const auto vue = _vues.find(camera_key);
    if (vue == _vues.end()) return std::nullopt;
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
            if (const auto c = groupes::cadre_groupe(*geo, *regles, now.value_or(0.0), fixe))
                return _borner({(*c)[0] + (*c)[2] / 2.0, (*c)[1] + (*c)[3] / 2.0}, (*c)[2], (*c)[3]);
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
    if (vise != "divertissement") etat.divert_id.reset();
    _nouvelle_generation(runtime ? std::optional(runtime->id) : std::nullopt, etat);
    if (!runtime) return;
    if (!cadre || *cadre == Quatre{0.0, 0.0, 1.0, 1.0}) {
        runtime->active_shot.store(nullptr);
    } else {
        runtime->active_shot.store(std::make_shared<const Json>(
            plan_auto_pilot(nom, Json::array({(*cadre)[0], (*cadre)[1], (*cadre)[2], (*cadre)[3]}))));
    }
}

void Passerelle::_cadrer(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                         const Decision& decision) {
    const auto zone = decision.zone_id ? projet->zone(*decision.zone_id) : nullptr;
    if (!zone) return;
    const auto role = runtime->role.load();
    if (role && *role == studio::FIXED) {
        const auto sujet = _sujet(zone->id, zone->camera_key);
        _poser(now, runtime, etat, _cadre_zone(*zone, sujet ? &*sujet : nullptr, now), "tracking", zone->id,
               zone->name);
        return;
    }
    _cadrer_ptz(now, runtime, etat, *zone);
}

void Passerelle::_cadrer_ptz(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                             const Zone& zone) {
    const bool tenue = etat.zone_id == zone.id &&
                       (etat.etat == "tracking" || (etat.etat == "transition" && etat.vise == "tracking"));
    if (tenue) return;
    const auto [pt, zoom] = zone.axes_verrouilles();
    if (pt || zoom) {
        _cadrer_plan_ptz(now, runtime, etat, zone);
        return;
    }
    // Where the zone lies is not known to the bridge yet: the camera is handed to the framing
    // controller once the runtime has seen it settle.
    _lacher_pid(runtime);
    runtime->zone_regle.store(_zone_publiee(projet->zone(zone.id)));
    _poser(now, runtime, etat, std::nullopt, "tracking", zone.id, zone.name, true);
    const auto cible = table->cible(zone.id);
    runtime->suivre(zone.id, cible ? cible->sujet : std::nullopt);
    runtime->attendre_placement(std::nullopt);
}

void Passerelle::_reposer(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                          const Decision& decision) {
    const auto role = runtime->role.load();
    if (role && *role == studio::FIXED) {
        _poser(now, runtime, etat, _cadre_de_pose(decision.pose), "veille");
        return;
    }
    if (!decision.pose) {
        _impossible(runtime, decision.kind, "",
                    "retour « " + decision.kind + " » sans pose enregistrée — capturez la veille");
        return;
    }
    const std::array<double, 3> vise{decision.pose->pan, decision.pose->tilt, decision.pose->zoom};
    if (etat.etat == "transition" && etat.vise == "veille" && etat.pose_visee == vise) return;
    _lacher_pid(runtime);
    _poser(now, runtime, etat, std::nullopt, "veille", std::nullopt, "", true);
    etat.pose_visee = vise;
    _placer_ptz(runtime, *decision.pose);
}

}  // namespace vistrel::autopilot
