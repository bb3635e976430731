// The observation pass: the background results applied first, each plan kept in step with its
// camera, motorised cameras' positions kept fresh (and their loss said once), and what each
// camera sees handed to the target table; plus the hand-over of background results to the loop.
#include <exception>
#include <utility>

#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/autopilot/bridge/personnes.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::autopilot {

namespace {

bool a_zone_ancree(const PlanCamera& plan) {
    for (const auto& z : plan.zones)
        if (z && z->monde) return true;
    return false;
}

}  // namespace

void Passerelle::observer(double now, studio::Studio* s) {
    studio = s;
    _fil_boucle.store(std::this_thread::get_id());
    // A project set without saying so still voids the orders of the former one from now on.
    if (_fond->projet.load() != projet) _publier_projet();
    _appliquer_differe();
    _avancer_plan_manuel(now);
    table->cadrage = _cadrage();
    _ancrer_en_attente(now);
    const ZonesParId zones = _index_zones();
    _publier_empreintes(zones);

    for (const PlanRuntime& pr : _plans_runtimes(s)) {
        PlanCamera& plan = *pr.plan;
        const auto& rt = pr.runtime;
        _synchroniser(plan, rt, &zones);

        const bool ancree = a_zone_ancree(plan);
        // A disarmed Auto pilot still rereads cameras with anchored zones, which follow the scene.
        if ((_actif || ancree) && rt && rt->ptz.load()) rt->refresh_position();
        if (ancree && rt) {
            const std::string& cle = plan.camera_key;
            const double depuis = _pose_perimee_depuis.try_emplace(cle, now).first->second;
            if (rt->pose_fraiche()) {
                _pose_perimee_depuis[cle] = now;
                _pose_perimee_dite.erase(cle);
            } else if (now - depuis > POSE_INCONNUE_S && !_pose_perimee_dite[cle]) {
                _pose_perimee_dite[cle] = true;
                _log("warn", plan.nom +
                                 " : position caméra inconnue — les zones ancrées au décor ne peuvent ni s'afficher "
                                 "ni déclencher (connexion PTZ ?)");
            }
        }

        const _EtatCam& etat = _etat(pr.camera_id);
        // A camera on its way judges nothing: its zones would trigger on the scenery it crosses.
        if (etat.etat == "transition") {
            if (rt) rt->groupes.store(std::make_shared<const std::map<std::int64_t, Json>>());
            continue;
        }
        std::vector<Personne> personnes = _utilisable(rt.get()) ? _personnes(*rt) : std::vector<Personne>{};
        const bool fixe = rt && [&] {
            const auto role = rt->role.load();
            return role && *role == studio::FIXED;
        }();
        table->observer(now, plan.camera_key, personnes, fixe || etat.etat == "veille", etat.zone_id);
        _vues[plan.camera_key] = _Vue{std::move(personnes)};
        if (rt) {
            // A new map each pass: the analysis reads it from its own thread.
            auto groupes = std::make_shared<std::map<std::int64_t, Json>>();
            for (const auto& z : plan.zones)
                if (z) (*groupes)[z->id] = table->groupe(z->id);
            rt->groupes.store(std::move(groupes));
            rt->groupes_date.store(now);
        }
    }
}

std::vector<PlanRuntime> Passerelle::_plans_runtimes(studio::Studio* s) const {
    const auto runtimes = s ? s->runtimes() : nullptr;
    std::vector<PlanRuntime> r;
    r.reserve(projet->cameras.size());
    for (const auto& plan : projet->cameras) {
        if (!plan) continue;
        PlanRuntime pr{plan, id_camera(plan->camera_key), nullptr};
        if (pr.camera_id && runtimes)
            if (const auto* rt = runtimes->trouver(*pr.camera_id)) pr.runtime = *rt;
        r.push_back(std::move(pr));
    }
    return r;
}

ZonesParId Passerelle::_index_zones() const {
    ZonesParId index;
    for (const auto& plan : projet->cameras)
        if (plan)
            for (const auto& z : plan->zones)
                if (z) index.try_emplace(z->id, z);
    return index;
}

void Passerelle::_a_la_boucle(std::function<void()> action) { _fond->a_la_boucle(std::move(action)); }

void Passerelle::_appliquer_differe() {
    std::vector<std::function<void()>> lot;
    {
        std::lock_guard l(_verrou_boucle);
        lot.swap(_a_appliquer);
    }
    for (auto& action : lot) {
        try {
            action();
        } catch (...) {
            const std::exception_ptr e = std::current_exception();
            log_.exception(journal::Niveau::ERROR, e, "Effet différé d'un fil de fond");
            _log("error", "Résultat de fond non appliqué : " + nom_type(e) + " — " + tronquer(message_erreur(e), 160));
        }
    }
}

std::vector<Personne> Passerelle::_personnes(const studio::CameraRuntime& runtime) const {
    return autopilot::_personnes(runtime);
}

bool Passerelle::_utilisable(const studio::CameraRuntime* runtime) {
    // A calibration sweeps at full speed: all it sees meanwhile is motion blur.
    return runtime && runtime->online() && !runtime->calibrating.load();
}

void Passerelle::_synchroniser(PlanCamera& plan, const std::shared_ptr<studio::CameraRuntime>& runtime,
                               const ZonesParId* zones) {
    if (!runtime) return;
    const std::optional<std::int64_t> tenue = _etat(runtime->id).zone_id;
    std::shared_ptr<Zone> zone;
    if (tenue) {
        if (zones) {
            if (const auto it = zones->find(*tenue); it != zones->end()) zone = it->second;
        } else {
            zone = projet->zone(*tenue);
        }
    }
    runtime->zone_regle.store(zone ? _zone_publiee(zone) : nullptr);
    const std::string nom = runtime->name.texte();
    if (!nom.empty() && nom != plan.nom) plan.nom = nom;
    if (const auto role = runtime->role.load(); role && (*role == studio::PTZ || *role == studio::FIXED) &&
                                                *role != plan.role)
        plan.role = *role;
}

std::shared_ptr<const Zone> Passerelle::_zone_publiee(const std::shared_ptr<Zone>& zone) {
    // The analysis thread reads the published zone while the loop edits the project's own.
    auto& publiee = _zones_publiees[zone->id];
    if (!publiee || !(*publiee == *zone)) publiee = std::make_shared<const Zone>(*zone);
    return publiee;
}

}  // namespace vistrel::autopilot
