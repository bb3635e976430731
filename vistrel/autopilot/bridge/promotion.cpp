// Cameras in transition become what they aimed at only once observed to have arrived.
#include <algorithm>

#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::autopilot {

void Passerelle::_promouvoir_transitions(double now, studio::Studio* s) {
    for (const PlanRuntime& pr : _plans_runtimes(s)) _promouvoir(now, pr.runtime, _etat(pr.camera_id));
}

bool Passerelle::_promouvoir(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat) {
    if (etat.etat != "transition") return true;
    if (etat.approche) {
        if (!runtime || !_observer_approche(now, runtime, etat)) return false;
        // The movement never starts before the camera is in place.
        etat.divert_debut = std::max(now, etat.divert_debut);
        if (etat.divert_id)
            if (const auto divert = projet->divertissement(*etat.divert_id)) _rafraichir_apercu(now, runtime, *divert);
    } else if (runtime) {
        // A failed strict placement is said once, with the framing controller released.
        auto en_echec = [&] {
            const auto erreur = runtime->placement_erreur.load();
            if (!erreur || erreur->empty()) return false;
            if (!runtime->_plan_echec_dit.exchange(true)) {
                _lacher_pid(runtime);
                _log("error", runtime->name + " : " + *erreur);
            }
            return true;
        };
        if (en_echec()) return false;
        // Motors not connected announce no placement: such a camera never moved, so it frames
        // nothing yet.
        if (runtime->est_ptz() && !runtime->ptz.load()) return false;
        // The ceiling that fails a strict placement is reached inside this test: said at once.
        if (!runtime->placement_termine()) {
            en_echec();
            return false;
        }
    }
    etat.etat = etat.vise;
    etat.depuis = now;
    return true;
}

}  // namespace vistrel::autopilot
