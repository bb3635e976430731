// Decisions and motor steps as the loop uses them. Every motor step goes to the runtime's own
// non-blocking operations (follow release, zero-speed order, announced placement); the camera's
// ordered motor queue does not exist yet, so no pose is sent to a camera from here.
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"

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

void Passerelle::_placer_ptz(const std::shared_ptr<studio::CameraRuntime>& runtime, const Pose& pose,
                             const std::function<bool()>& actuel, bool strict) {
    if (!runtime || !runtime->ptz.load()) return;
    if (actuel && !actuel()) return;
    runtime->attendre_placement(std::array<double, 3>{pose.pan, pose.tilt, pose.zoom}, strict);
}

void Passerelle::_arreter(const std::shared_ptr<studio::CameraRuntime>& runtime, const std::string& /*quoi*/) {
    if (!runtime || !runtime->ptz.load()) return;
    _oublier_etat(_etat(runtime->id), runtime);
    runtime->lacher_suivi();
    runtime->stop_motors();
}

void Passerelle::_oublier_etat(_EtatCam& etat, const std::shared_ptr<studio::CameraRuntime>& runtime) {
    etat.etat = "veille";
    etat.vise = "veille";
    etat.zone_id.reset();
    etat.cadre.reset();
    etat.cadre_a = 0.0;
    etat.divert_id.reset();
    etat.pose_visee.reset();
    etat.approche.reset();
    // A placement still waiting for its turn belongs to what was forgotten.
    _nouvelle_generation(runtime ? std::optional(runtime->id) : std::nullopt, etat);
    if (!runtime) return;
    runtime->placement.store(nullptr);
    runtime->placement_erreur.store(std::make_shared<const std::string>());
    runtime->zone_regle.store(nullptr);
    // Only a crop the Auto pilot placed goes: a numbered shot carries its number.
    if (const auto shot = runtime->active_shot.load();
        shot && shot->is_object() && (!shot->contains("id") || shot->at("id").is_null()))
        runtime->active_shot.store(nullptr);
}

void Passerelle::_lacher_pid(const std::shared_ptr<studio::CameraRuntime>& runtime) {
    if (!runtime || !runtime->ptz.load()) return;
    runtime->lacher_suivi();
    // A zero order, not stop_motors: the pending placement and its failure stay for the bridge.
    runtime->envoyer_vitesse(0.0, 0.0, 0.0);
}

void Passerelle::_relacher(const std::string& raison) {
    if (!studio) return;
    for (const PlanRuntime& pr : _plans_runtimes(studio)) {
        _oublier_etat(_etat(pr.camera_id), pr.runtime);
        if (pr.runtime) _arreter(pr.runtime, pr.plan->nom + " (" + raison + ")");
    }
}

void Passerelle::_avancer_divertissements(double /*now*/, studio::Studio* /*studio*/) {}

}  // namespace vistrel::autopilot
