/*
 * Works out which diversions the shot on air permits, from the choices of the zones that rule it.
 * The framed zone comes first, then enabled zones sharing its camera and subject in the target
 * table; their choices are merged into one set of limits. With no zone to rule the shot, the
 * default applies and everything is allowed.
 */
#include "vistrel/autopilot/divert_policy.hpp"

#include <algorithm>

#include "vistrel/autopilot/director.hpp"
#include "vistrel/autopilot/targets.hpp"

namespace vistrel::autopilot {

std::vector<std::shared_ptr<Zone>> _concernees(const Projet& projet, const TableCibles& table,
                                               const EtatCamera* camera) {
    std::vector<std::shared_ptr<Zone>> zones;
    if (camera == nullptr || camera->etat != "tracking" || !camera->cible) return zones;
    const auto zone = projet.zone(*camera->cible);
    if (!zone) return zones;
    zones.push_back(zone);
    const auto inscrites = table.tableau();
    const auto sienne = std::find_if(inscrites.begin(), inscrites.end(),
                                     [&](const auto& c) { return c->zone_id == zone->id; });
    // Without a locked subject only the framed zone rules; going on would match other entries that
    // have no subject either.
    if (sienne == inscrites.end() || !(*sienne)->sujet) return zones;
    for (const auto& c : inscrites) {
        if (c->camera_key != (*sienne)->camera_key || c->sujet != (*sienne)->sujet || c->zone_id == zone->id) continue;
        if (const auto autre = projet.zone(c->zone_id); autre && autre->enabled) zones.push_back(autre);
    }
    return zones;
}

Restrictions restrictions(const Projet& projet, const TableCibles& table, const EtatCamera* camera) {
    const auto zones = _concernees(projet, table, camera);
    if (zones.empty()) return {};
    const auto dit = [&](const char* choix) {
        return std::any_of(zones.begin(), zones.end(), [&](const auto& z) { return z->divert_choix == choix; });
    };
    Restrictions r;
    r.direct_seul = dit("direct");
    r.videos_seul = dit("videos");
    // One zone saying "direct" and another "videos" sets both flags, and since no diversion
    // satisfies both, nothing is allowed.
    r.autorise = !dit("aucun") && !(r.direct_seul && r.videos_seul);
    return r;
}

std::pair<bool, bool> autorisations(const Projet& projet, const TableCibles& table, const EtatCamera* camera) {
    const Restrictions r = restrictions(projet, table, camera);
    return {r.autorise, r.direct_seul};
}

}  // namespace vistrel::autopilot
