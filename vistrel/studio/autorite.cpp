// Who may move a camera automatically and when; the operator's palette arrows held at a constant
// picture speed; the one held zoom request (finger or servo) kept at the focal length of the
// moment. Every order goes through the one speed slot; nothing here waits for the camera.
#include <cmath>
#include <limits>

#include "vistrel/projet/model.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/validation.hpp"

namespace vistrel::studio {

// ---- motor authority and placements ------------------------------------------------------------------

bool CameraRuntime::moteurs_autorises() {
    if (!suivi.load()) return false;
    return placement_termine();
}

bool CameraRuntime::placement_termine(std::optional<double> now) {
    const auto examine = placement.load();
    if (!examine) return true;
    const double maintenant = now ? *now : mono();
    const bool strict = placement_strict.load();
    if (strict && !placement_erreur.load()->empty()) return false;
    // Clears only the placement examined here: one announced meanwhile stays pending.
    auto arrivee = [&] {
        auto attendu = examine;
        placement.compare_exchange_strong(attendu, nullptr);
        return true;
    };
    const double plafond = strict ? PLACEMENT_STRICT_MAX_S : PLACEMENT_MAX_S;
    if (maintenant - examine->depuis >= plafond) {
        if (strict) {
            placement_erreur.store(std::make_shared<const std::string>(PLAN_NON_ATTEINT));
            return false;
        }
        // A PID that starts from an approximate framing beats a camera that never follows.
        return arrivee();
    }
    refresh_position();
    if (_pose_stamp.load() < examine->depuis + PLACEMENT_LECTURE_APRES_S) return false;
    if (_dernier_moving.load()) return false;
    const auto pan = pan_level.load();
    const auto tilt = tilt_level.load();
    if (strict) {
        if (!examine->pose || !pan || !tilt || !zoom_frais()) return false;
        if (_zoom_stamp.load() < examine->depuis) return false;
        const auto zoom = zoom_level.load();
        if (!zoom || std::abs(*zoom - (*examine->pose)[2]) > PLACEMENT_ZOOM_TOLERANCE) return false;
    }
    if (examine->pose && pan && tilt) {
        if (std::abs(*pan - (*examine->pose)[0]) > PLACEMENT_TOLERANCE) return false;
        if (std::abs(*tilt - (*examine->pose)[1]) > PLACEMENT_TOLERANCE) return false;
    }
    return arrivee();
}

void CameraRuntime::attendre_placement(std::optional<std::array<double, 3>> pose, bool strict) {
    placement_strict.store(strict);
    placement_erreur.store(std::make_shared<const std::string>());
    _plan_echec_dit.store(false);
    placement.store(std::make_shared<const Placement>(Placement{pose, mono()}));
}

void CameraRuntime::suivre(std::int64_t zone_id, std::optional<std::int64_t> track_id) {
    // The same zone keeps its authority and only the track it locks changes; readers take the
    // block whole, so the change is a new block with the same zone.
    suivi.store(std::make_shared<const SuiviZone>(SuiviZone{zone_id, track_id}));
}

void CameraRuntime::suivre_au_clic(std::optional<std::int64_t> track_id) {
    if (!track_id) {
        if (suivi.load()) {
            lacher_suivi();
            stop_motors();
        }
        return;
    }
    placement.store(nullptr);
    suivi.store(std::make_shared<const SuiviZone>(SuiviZone{std::nullopt, *track_id}));
}

void CameraRuntime::lacher_suivi() {
    suivi.store(nullptr);
    pid_en_mouvement.store(false);
    _pid_expire.store(0.0);
    {
        std::lock_guard l(_vitesse_verrou);
        _vitesse_a_envoyer.reset();
        _vitesse_en_attente.store(false);
        // An order already taken by the sender must not go out after the release.
        ++_vitesse_generation;
        _derniere_envoyee = {std::nullopt, std::nullopt, std::nullopt};
        _zoom_demande.reset();
        _zoom_geste = false;
        _zoom_expire = 0.0;
    }
    if (const auto c = controller.load()) c->desarmer();
}

void CameraRuntime::relacher_pid(bool zoom) {
    if (zoom) {
        _pid_expire.store(0.0);
        zoom_asservi(std::nullopt);
    }
    if (pid_en_mouvement.exchange(false) && ptz.load()) envoyer_vitesse(0.0, 0.0);
}

void CameraRuntime::stop_motors() {
    pid_en_mouvement.store(false);
    _pid_expire.store(0.0);
    {
        std::lock_guard l(_vitesse_verrou);
        _geste.reset();
        ++_vitesse_generation;
        _zoom_demande.reset();
        _zoom_geste = false;
        _zoom_expire = 0.0;
        _vitesse_a_envoyer.reset();
        _vitesse_en_attente.store(false);
    }
    placement.store(nullptr);
    placement_erreur.store(std::make_shared<const std::string>());
    if (ptz.load()) envoyer_vitesse(0.0, 0.0, 0.0);
}

// ---- palette gestures ---------------------------------------------------------------------------------

void CameraRuntime::geste_manuel(double pan, double tilt) {
    pan = finite_float(pan);
    tilt = finite_float(tilt);
    if (pan == 0.0 && tilt == 0.0) {
        {
            std::lock_guard l(_vitesse_verrou);
            _geste.reset();
        }
        envoyer_vitesse(0.0, 0.0);
        return;
    }
    {
        std::lock_guard l(_vitesse_verrou);
        _geste = std::pair{pan, tilt};
    }
    _emettre_geste(true);
}

void CameraRuntime::_emettre_geste(bool force) {
    std::optional<std::pair<double, double>> geste;
    {
        std::lock_guard l(_vitesse_verrou);
        geste = _geste;
    }
    if (!geste) return;
    const auto [p, t] = compensate(geste->first, geste->second);
    if (!force) {
        std::lock_guard l(_vitesse_verrou);
        if (!_changement_utile(Consigne{p, t, std::nullopt})) return;
    }
    // Evaluated by the slot under its lock: a compensation computed for a gesture released or
    // replaced meanwhile never overwrites the release or the newer press.
    envoyer_vitesse(p, t, std::nullopt, [this, geste] { return _geste == geste; });
}

void CameraRuntime::_expirer_pid() {
    const double expire = _pid_expire.load();
    if (expire != 0.0 && mono() >= expire) relacher_pid();
}

void CameraRuntime::_tenir_geste() {
    _expirer_pid();
    relire_pose_du_suivi();
    _tenir_zoom();
    bool geste = false;
    {
        std::lock_guard l(_vitesse_verrou);
        geste = _geste.has_value();
    }
    if (geste && ptz.load()) _emettre_geste(false);
}

// ---- held and servo zoom --------------------------------------------------------------------------------

bool CameraRuntime::_zoom_verrouille() const {
    // A click-follow has no zone, hence no zone rule.
    const auto s = suivi.load();
    if (!s || !s->zone_id) return false;
    const auto zone = zone_regle.load();
    if (!zone) return false;
    if (zone->axes_verrouilles().second) return true;
    const auto refus = taille_refus.load();
    return refus && s->track_id && refus->contains(static_cast<int>(*s->track_id));
}

void CameraRuntime::zoom_manuel(double vitesse) {
    const double v = std::max(-1.0, std::min(1.0, finite_float(vitesse)));
    _poser_zoom(v, true, std::nullopt);
}

void CameraRuntime::zoom_asservi(std::optional<double> taux) {
    double r = taux ? finite_float(*taux) : 0.0;
    if (r != 0.0 && _zoom_verrouille()) r = 0.0;
    _poser_zoom(r, false, ZOOM_ASSERVI_PERIME_S);
}

void CameraRuntime::_poser_zoom(double demande, bool force, std::optional<double> duree) {
    {
        std::lock_guard l(_vitesse_verrou);
        // The servo never touches a finger's zoom.
        if (!force && _zoom_geste) return;
        if (demande == 0.0) {
            if (!_zoom_demande && !force) return;
            _zoom_demande.reset();
            _zoom_geste = false;
            _zoom_expire = 0.0;
            envoyer_vitesse(std::nullopt, std::nullopt, 0.0);
            return;
        }
        _zoom_demande = demande;
        _zoom_geste = force;
        _zoom_expire = duree ? mono() + *duree : std::numeric_limits<double>::infinity();
    }
    _emettre_zoom(demande, force);
}

void CameraRuntime::_emettre_zoom(double demande, bool force) {
    bool geste = false;
    {
        std::lock_guard l(_vitesse_verrou);
        geste = _zoom_geste;
    }
    const bool adaptatif = zoom_adaptatif();
    double ordre = 0.0;
    if (geste && !adaptatif) {
        ordre = demande;
    } else if (geste) {
        ordre = consigne_pour_taux(demande * taux_zoom_max());
    } else {
        ordre = consigne_pour_taux(demande);
    }
    if (!force) {
        std::lock_guard l(_vitesse_verrou);
        if (!_changement_utile(Consigne{std::nullopt, std::nullopt, ordre})) return;
    }
    envoyer_vitesse(std::nullopt, std::nullopt, ordre, [this, demande, geste, adaptatif] {
        return _zoom_demande == demande && _zoom_geste == geste && (!geste || zoom_adaptatif() == adaptatif);
    });
    invalidate_zoom();
}

void CameraRuntime::_tenir_zoom(bool force) {
    std::optional<double> demande;
    double expire = 0.0;
    bool geste = false;
    {
        std::lock_guard l(_vitesse_verrou);
        demande = _zoom_demande;
        expire = _zoom_expire;
        geste = _zoom_geste;
    }
    if (!demande || !ptz.load()) return;
    if (mono() > expire) {
        std::lock_guard l(_vitesse_verrou);
        if (!_zoom_geste && mono() > _zoom_expire) _poser_zoom(0.0, true, std::nullopt);
        return;
    }
    // A raw finger zoom does not depend on the focal length.
    if (!(geste && !zoom_adaptatif())) refresh_zoom();
    _emettre_zoom(*demande, force);
}

}  // namespace vistrel::studio
