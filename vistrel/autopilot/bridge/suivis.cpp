// Whom each motorised camera's motors may follow, and the fixed cameras' crops gliding after
// their subjects.
#include <cmath>

#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/projet/zone_rules.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::autopilot {

// Works in two steps for each camera with a motor connection: it first publishes the rule of the
// zone the camera holds, or null, then either renews the follow order or releases it. Without a
// given index it builds its own, so a caller that already has one can pass it.
void Passerelle::_publier_suivis(studio::Studio* s, const ZonesParId* zones_donnees) {
    const bool suspendu = _realisateur->suspendu();
    ZonesParId index;
    if (!zones_donnees) index = _index_zones();
    const ZonesParId& zones = zones_donnees ? *zones_donnees : index;
    for (const PlanRuntime& pr : _plans_runtimes(s)) {
        const auto& rt = pr.runtime;
        if (!rt || !rt->ptz.load()) continue;
        const _EtatCam& etat = _etat(pr.camera_id);
        std::shared_ptr<Zone> zone;
        if (etat.zone_id)
            if (const auto it = zones.find(*etat.zone_id); it != zones.end()) zone = it->second;
        rt->zone_regle.store(zone ? _zone_publiee(zone) : nullptr);
        // A camera still on its way to tracking counts as holding its zone, so its motors may
        // follow during the approach; a transition towards anything else does not.
        const bool tient = etat.etat == "tracking" || (etat.etat == "transition" && etat.vise == "tracking");
        const auto erreur = rt->placement_erreur.load();
        if (tient && etat.zone_id && !suspendu && (!erreur || erreur->empty())) {
            // Renewed at every pass: the locked subject may change track number.
            const auto cible = table->cible(*etat.zone_id);
            rt->suivre(*etat.zone_id, cible ? cible->sujet : std::nullopt);
        } else if (rt->suivi.load()) {
            _lacher_pid(rt);
        }
    }
}

// Exponential smoothing over elapsed time, so the glide does not depend on the pass rate: two
// steps of 0.1 s cover what one of 0.2 s does. A step equal to CADRE_FIXE_S covers about 63 % of
// the gap; a clock going back gives 0, no movement.
double Passerelle::poids_lissage(double ecoule) {
    return 1.0 - std::exp(-std::max(0.0, ecoule) / CADRE_FIXE_S);
}

void Passerelle::_suivre_cadres_fixes(double now, studio::Studio* s, const ZonesParId* zones_donnees) {
    ZonesParId index;
    if (!zones_donnees) index = _index_zones();
    const ZonesParId& zones = zones_donnees ? *zones_donnees : index;
    for (const PlanRuntime& pr : _plans_runtimes(s)) {
        const auto& rt = pr.runtime;
        const auto role = rt ? rt->role.load() : nullptr;
        if (!role || *role != studio::FIXED) continue;
        _EtatCam& etat = _etat(pr.camera_id);
        if (etat.etat != "tracking" || !etat.zone_id) continue;
        const auto it = zones.find(*etat.zone_id);
        if (it == zones.end()) continue;
        const Zone& zone = *it->second;
        const auto sujet = _sujet(zone.id, zone.camera_key);
        std::optional<Quatre> cadre = _cadre_zone(zone, sujet ? &*sujet : nullptr, now);
        if (!cadre) continue;
        // Without an earlier frame, or with a zero smoothing time, the new frame is taken at once.
        // The last test also keeps poids_lissage from dividing by zero.
        if (etat.cadre && etat.cadre_a > 0.0 && CADRE_FIXE_S > 0.0) {
            const double poids = poids_lissage(now - etat.cadre_a);
            for (std::size_t i = 0; i < 4; ++i) (*cadre)[i] = (*etat.cadre)[i] + ((*cadre)[i] - (*etat.cadre)[i]) * poids;
        }
        // cadre_plan comes after the smoothing and its result is what gets stored, so the next
        // pass glides from the crop really published.
        cadre = cadre_plan(zone, cadre);
        if (!cadre) continue;
        etat.cadre = cadre;
        etat.cadre_a = now;
        const Json crop = Json::array({(*cadre)[0], (*cadre)[1], (*cadre)[2], (*cadre)[3]});
        const auto shot = rt->active_shot.load();
        Json nouveau;
        if (!shot || !shot->is_object() || (shot->contains("id") && !shot->at("id").is_null())) {
            nouveau = plan_auto_pilot(zone.name.empty() ? "Auto pilot" : zone.name, crop);
        } else {
            // Already the Auto pilot's shot: a new map with only its crop changed.
            nouveau = *shot;
            nouveau["crop"] = crop;
        }
        rt->active_shot.store(std::make_shared<const Json>(std::move(nouveau)));
    }
}

// The null id is the mark by which _suivre_cadres_fixes later knows this shot and changes only its
// crop.
Json Passerelle::plan_auto_pilot(const std::string& nom, const Json& crop) {
    Json shot = Json::object();
    shot["id"] = nullptr;
    shot["name"] = nom;
    shot["kind"] = "position";
    shot["crop"] = crop;
    return shot;
}

}  // namespace vistrel::autopilot
