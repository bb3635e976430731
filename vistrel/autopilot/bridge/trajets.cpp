// Movements in play, once per decision pass: a motorised camera gets one continuous move of its
// three axes when the trajectory starts and one stop when it ends; a fixed camera's crop slides
// every pass along the path the motors would have taken.
#include <algorithm>
#include <cmath>
#include <limits>

#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::autopilot {

namespace {

// A set-point as sent: within [-1, 1] (NaN kept out by the project reader).
double consigne(double v) { return std::max(-1.0, std::min(1.0, v)); }

}  // namespace

void Passerelle::_avancer_divertissements(double now, studio::Studio* s) {
    for (const PlanRuntime& pr : _plans_runtimes(s)) _avancer_une(now, s, pr.camera_id);
}

void Passerelle::_avancer_une(double now, studio::Studio* s, std::optional<std::int64_t> camera_id) {
    _EtatCam& etat = _etat(camera_id);
    const auto runtime = s && camera_id ? s->runtime(camera_id) : nullptr;
    // The trial runs without the decision pass: its camera starts in the very pass it arrives.
    if (etat.etat == "transition" && etat.vise == "divertissement") _promouvoir(now, runtime, etat);
    // Before its start the camera waits on its start pose, off air: a negative elapsed time
    // would start it at full speed during the preparation.
    if (etat.etat != "divertissement" || !etat.divert_id || !(now >= etat.divert_debut) || !runtime) return;
    const auto divert = projet->divertissement(*etat.divert_id);
    if (!divert) return;
    if (runtime->est_ptz()) {
        _avancer_ptz(now, runtime, etat, *divert);
        return;
    }
    const Pose pose =
        _pose_divertissement(*divert, now - etat.divert_debut, _duree_effective(runtime->id, *divert));
    _poser(now, runtime, etat, _cadre_de_pose(pose), "divertissement", std::nullopt, divert->name);
}

double Passerelle::_duree_effective(std::optional<std::int64_t> camera_id, const Divertissement& divert) const {
    // A free trial ends at the operator's Stop only.
    if (_essai && _essai->libre && camera_id == _essai->camera_id && _essai->divert_id == divert.id)
        return std::numeric_limits<double>::infinity();
    return std::max(0.1, divert.duree_s);
}

void Passerelle::_avancer_ptz(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                              const Divertissement& divert) {
    // Not recorded: the order of the current segment leaves at the first pass after connection.
    if (!runtime->ptz.load()) return;
    const double ecoule = now - etat.divert_debut;
    const bool finie = ecoule >= _duree_effective(runtime->id, divert);
    const int segment = finie ? 1 : 0;
    // One order per segment: one per image would saturate an embedded camera server.
    if (segment == etat.divert_segment) return;
    etat.divert_segment = segment;
    const _Vitesses vitesses{divert.v_pan, divert.v_tilt, divert.v_zoom, finie};
    if (vitesses.finie || vitesses.immobile()) {
        _moteur(runtime, "stop", _ordre_stop(runtime));
        return;
    }
    const double pan = consigne(vitesses.pan), tilt = consigne(vitesses.tilt), zoom = consigne(vitesses.zoom);
    // One continuous move of the three axes together, as captured now.
    _moteur(runtime, "depart", _ordre_vitesse(runtime, pan, tilt, zoom));
}

}  // namespace vistrel::autopilot
