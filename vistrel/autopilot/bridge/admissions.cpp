// Why each person is or is not taken, published on each camera at every decision pass, and the
// framing of a motorised camera's memorised plan.
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/vision/cadrage.hpp"

namespace vistrel::autopilot {

// Builds one map of states per camera, keyed by track, from the table's records, the reason that
// holds the whole camera back and the people really being followed. Without an index from the
// caller, as on the early exits of pas_decisions, a local one is built, and `zones` refers to it
// until the end.
void Passerelle::_publier_admissions(double now, const ZonesParId* zones_donnees) {
    ZonesParId index;
    if (!zones_donnees) index = _index_zones();
    const ZonesParId& zones = zones_donnees ? *zones_donnees : index;
    for (const PlanRuntime& pr : _plans_runtimes(studio)) {
        const auto& rt = pr.runtime;
        if (!rt) continue;
        const _EtatCam& etat = _etat(rt->id);
        std::shared_ptr<Zone> tenue;
        if (etat.zone_id)
            if (const auto it = zones.find(*etat.zone_id); it != zones.end()) tenue = it->second;
        // The order below is a priority: stale detection hides a placement error, which hides a
        // placement in progress.
        const bool frais = rt->infer_frais();
        const auto erreur = rt->placement_erreur.load();
        std::string contexte;
        if (!frais) {
            contexte = "Détection périmée";
        } else if (erreur && !erreur->empty()) {
            contexte = *erreur;
        } else if (etat.etat == "transition") {
            contexte = "Placement en cours";
        }

        std::set<std::int64_t> suivies;
        // Nobody counts as followed unless detection is fresh, the camera has settled on a zone
        // that still exists, the director is running and at least one of the two locks is open.
        if (frais && tenue && etat.etat == "tracking" && _actif && !_realisateur->suspendu() &&
            tenue->axes_verrouilles() != std::pair{true, true}) {
            const auto [pt, zoom] = tenue->axes_verrouilles();
            const auto role = rt->role.load();
            const bool fixe = role && *role == studio::FIXED;
            // A fixed camera follows by moving its crop. With pan and tilt locked, only the zoom
            // is left, and it counts only if it is automatic: zoom free but zoom_auto off means
            // nothing can move.
            const bool par_recadrage = fixe && projet->reglages.suiveur && (!pt || (!zoom && _cadrage()->zoom_auto));
            // A motorised camera needs both a follow order and permission to use its motors.
            if (par_recadrage || (!fixe && rt->suivi.load() && rt->moteurs_autorises())) {
                const Json& groupe = table->groupe(tenue->id);
                const auto refus = rt->taille_refus.load();
                // Group membership can outlast a sighting, so a member is kept only if this
                // camera's current view also holds the track and its size was not refused.
                std::set<std::int64_t> vus;
                if (const auto v = _vues.find(pr.plan->camera_key); v != _vues.end())
                    for (const Personne& p : v->second.personnes) vus.insert(p.track_id);
                if (const auto m = groupe.find("membres"); m != groupe.end() && m->is_array())
                    for (const Json& membre : *m) {
                        if (!membre.is_number_integer()) continue;
                        const std::int64_t tid = membre.get<std::int64_t>();
                        if (refus && refus->count(static_cast<int>(tid))) continue;
                        if (vus.count(tid)) suivies.insert(tid);
                    }
            }
        }

        // The table's records go in first, and a person followed by click is written last to
        // replace the record of the same track.
        auto etats = std::make_shared<std::map<int, Json>>();
        for (const auto& [tid, record] : table->etats_personnes(pr.plan->camera_key, now, etat.zone_id, suivies, contexte))
            (*etats)[static_cast<int>(tid)] = record;
        // Written into the new map before it is published: readers only ever see it whole.
        if (const auto suivi = rt->suivi.load();
            suivi && suivi->au_clic() && suivi->track_id && frais && !rt->calibrating.load() && rt->moteurs_autorises())
            (*etats)[static_cast<int>(*suivi->track_id)] = Json{{"etat", "Suivi"}, {"detail", "Suivi au clic"}};
        rt->etats_visages.store(std::move(etats));
    }
}

// Sends a motorised camera to the zone's memorised pose, moving only the locked axes. Both early
// returns come before _poser, so the zone is not yet marked as held and a later order can try
// again.
void Passerelle::_cadrer_plan_ptz(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                                  const Zone& zone) {
    const std::optional<Pose> ref = zone.plan_pose;
    if (!ref) {
        _impossible(runtime, "plan", zone.name, "Plan PTZ à mémoriser");
        return;
    }
    const auto [pt, zoom] = zone.axes_verrouilles();
    const auto pan = runtime->pan_level.load(), tilt = runtime->tilt_level.load();
    const auto z = runtime->zoom_level.load();
    // Free axes take the current reading as their target, so an old or absent one would make them
    // move. A new reading is requested and the order is dropped for this pass.
    if (!runtime->pose_fraiche() || !runtime->zoom_frais() || !pan || !tilt || !z) {
        runtime->refresh_position();
        // Its own kind: the missing shot said before must not silence it.
        _impossible(runtime, "position", zone.name, "Position inconnue : rappel du plan en attente");
        return;
    }
    // With pan and tilt locked and zoom free, a memorised (10, 5, 2) and a current (14, 6, 3) give
    // (10, 5, 3).
    const Pose pose{pt ? ref->pan : *pan, pt ? ref->tilt : *tilt, zoom ? ref->zoom : *z};
    _lacher_pid(runtime);
    runtime->zone_regle.store(_zone_publiee(projet->zone(zone.id)));
    // No crop is passed, which clears the digital shot, and the state is "transition" towards
    // "tracking". This must precede _actuel_plan: _poser renews the generation, and a check built
    // earlier would hold the old number and refuse its own move.
    _poser(now, runtime, etat, std::nullopt, "tracking", zone.id, zone.name, true);
    etat.pose_visee = std::array<double, 3>{pose.pan, pose.tilt, pose.zoom};
    const auto cible = table->cible(zone.id);
    runtime->suivre(zone.id, cible ? cible->sujet : std::nullopt);
    // The digests are read again now: an edit since the last pass must not void this order.
    _publier_empreintes(_index_zones());
    _placer_ptz(runtime, pose, {.actuel = _actuel_plan(runtime->id, zone), .strict = true});
}

// Returns a test of whether the order still stands when the motors are about to act on it.
std::function<bool()> Passerelle::_actuel_plan(std::int64_t camera_id, const Zone& zone) {
    // Read on the motor thread: only what the loop replaces whole or atomically.
    const EmpreinteZone voulue = EmpreinteZone::de(zone);
    const std::int64_t zone_id = zone.id;
    const auto generation = _generation(camera_id);
    const std::int64_t a_l_ordre = generation->load();
    // Copies of the shared pointers: the lambda holds neither `zone` nor `this`, so it can be
    // called after both the pass and the zone are gone.
    auto empreintes = _empreintes;
    auto suspendu = _suspendu_publie;
    return [=] {
        const auto toutes = empreintes->load();
        if (!toutes) return false;
        const auto it = toutes->find(zone_id);
        // A zone deleted, disabled or edited since the order makes it void.
        if (it == toutes->end() || !it->second.enabled || !(it->second == voulue)) return false;
        return generation->load() == a_l_ordre && !suspendu->load();
    };
}

}  // namespace vistrel::autopilot
