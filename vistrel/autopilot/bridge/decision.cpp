// The decision pass: the timers advance, the director decides, its orders are executed, the
// table learns what is really on air, and the cameras are told whom to follow.
#include <cmath>

#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/studio/divertissements.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::autopilot {

// One pass: timers, then the director, then its orders, then what the cameras publish. Each early
// exit still publishes the admissions, so the states shown for people stay current when no
// decision is taken.
std::vector<Decision> Passerelle::pas_decisions(double now, studio::Studio* s) {
    // Set first, because _publier_admissions reads the member and not the argument.
    studio = s;
    _dernier_now = now;
    _publier_suspension();
    _avancer_essai(now, s);
    if (!_detecteur_pret()) {
        // A loading that gave up is not work in progress: the operator is told why.
        const auto absent = _detecteur_indisponible();
        if (!_actif)
            _raison.clear();
        else if (absent)
            _raison = "Modèles de suivi indisponibles : " + *absent + " — aucune décision";
        else
            _raison = "Modèles de suivi en cours de chargement — aucune décision";
        _publier_admissions(now);
        return {};
    }
    // Runs even when the Auto pilot is off, as does the step after it; only the logging depends on
    // _actif.
    for (const auto& [nature, cible] : table->pas(now))
        if (_actif && cible) _journaliser_cible(nature, *cible);
    _promouvoir_transitions(now, s);
    if (!_actif) {
        _raison.clear();
        _publier_admissions(now);
        return {};
    }
    const auto videos = s ? s->videos : nullptr;
    if (videos) {
        _realisateur->videos = videos->candidats();
        // The director takes no decision while a clip holds the programme.
        if (videos->occupe()) {
            // Targets already framed keep being served or kept waiting during the clip, although
            // the director is not called.
            _servir_ou_attendre(now, s);
            _raison = "Lecture vidéo";
            _publier_admissions(now);
            return {};
        }
    }
    // Before the states are built, so that a camera sent back to rest here is already seen in
    // transition by the director.
    _rattraper_veilles(now, s);
    const Cameras cameras = _construire_etats(s);
    _servir_ou_attendre(now, s);
    // Read before the orders are carried out: the director judges the programme as it stood, not
    // as its own cuts leave it.
    const std::optional<std::string> antenne = _cle_antenne(s);
    const bool en_fondu = s && s->mixer.in_transition();
    const std::vector<Decision> decisions =
        _realisateur->pas(now, *table, cameras, antenne, en_fondu, _fondu_direct());
    for (const Decision& d : decisions) _appliquer(now, s, d);
    if (videos)
        if (const auto& r = _realisateur->respiration(); r && r->camera_key == CLE_VIDEO) {
            // "video:12" becomes "12", the same form _appliquer passes to lancer.
            std::string ident = texte_id(r->divert_id);
            if (ident.rfind("video:", 0) == 0) ident = ident.substr(6);
            videos->preparer(ident);
        }
    // Orders may have changed the camera on air or the zone held. After a cut from camera 1 to
    // camera 2, the target framed by 2 is served in this same pass instead of waiting for the
    // next.
    if (!decisions.empty()) _servir_ou_attendre(now, s);
    const bool secours = _realisateur->secours_en_cours();
    if (secours && !_secours_dit) {
        const auto favori = projet->divertissement_favori();
        _log("info", "Plan de secours : plus rien à montrer, la régie joue « " + (favori ? favori->name : "?") + " »");
    }
    // Remembers the last value so that the line is logged once when the fallback starts, and again
    // only after it has ended.
    _secours_dit = secours;
    _avancer_divertissements(now, s);
    // Built after the orders and shared by the three calls below, which so work from the same
    // zones.
    const ZonesParId zones = _index_zones();
    _suivre_cadres_fixes(now, s, &zones);
    _publier_suivis(s, &zones);
    _publier_admissions(now, &zones);
    _raison = _realisateur->suspendu() ? _realisateur->raison_suspension() : "";
    return decisions;
}

void Passerelle::_servir_ou_attendre(double now, studio::Studio* s) {
    const std::optional<std::int64_t> pgm = s ? s->mixer.pgm() : std::nullopt;
    for (const auto& cible : table->tableau()) {
        // May be empty for a key without a camera. It is tested before the comparison below, since
        // two empty optionals are equal and would pass for a target on air.
        const std::optional<std::int64_t> id = id_camera(cible->camera_key);
        const _EtatCam& etat = _etat(id);
        // A camera still in transition, or holding another zone, neither serves the target nor
        // makes it wait.
        if (etat.etat != "tracking" || etat.zone_id != cible->zone_id) continue;
        // Framed off air, a target only waits.
        if (id && id == pgm) {
            table->servir(now, cible->zone_id);
        } else {
            table->attendre(now, cible->zone_id);
        }
    }
}

Cameras Passerelle::_construire_etats(studio::Studio* s) {
    Cameras cameras;
    for (const PlanRuntime& pr : _plans_runtimes(s)) {
        const _EtatCam& etat = _etat(pr.camera_id);
        EtatCamera c;
        c.camera_key = pr.plan->camera_key;
        c.etat = etat.etat;
        c.en_ligne = _utilisable(pr.runtime.get());
        c.cible = etat.zone_id;
        // A start that is not finite is left unset, so the director never computes with it.
        if (etat.etat == "divertissement" && std::isfinite(etat.divert_debut)) c.divert_debut = etat.divert_debut;
        c.depuis = etat.depuis;
        // The lookup copies the key before the assignment moves `c` away.
        cameras[c.camera_key] = std::move(c);
    }
    return cameras;
}

std::optional<std::string> Passerelle::_cle_antenne(studio::Studio* s) const {
    const std::optional<std::int64_t> pgm = s ? s->mixer.pgm() : std::nullopt;
    if (!pgm) return std::nullopt;
    return cle_camera(*pgm);
}

void Passerelle::_rattraper_veilles(double now, studio::Studio* s) {
    if (_realisateur->suspendu()) return;
    for (const PlanRuntime& pr : _plans_runtimes(s)) {
        const auto& rt = pr.runtime;
        if (!pr.plan->veille || !rt || !rt->est_ptz() || !rt->ptz.load()) continue;
        _EtatCam& etat = _etat(pr.camera_id);
        // At rest with no target pose means that no move was ordered. _reposer records the pose,
        // so the next pass skips this camera and the move is sent once.
        if (etat.etat != "veille" || etat.pose_visee) continue;
        // Believed at rest, it may point anywhere after a gesture: it goes there for real.
        Decision d;
        d.kind = "veille";
        d.camera_key = pr.plan->camera_key;
        d.pose = pr.plan->veille;
        d.raison = "retour en veille";
        _reposer(now, rt, etat, d);
    }
}

}  // namespace vistrel::autopilot
