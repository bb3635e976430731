/*
 * Finds a project's records, puts its zones, cameras and movements in order, and runs the movement
 * queue with its favourite. The lists returned are new, but their pointers are the project's own,
 * so writing a rank through a list changes the project itself. Ordering goes through trier; the
 * methods that change an order pass a sorted list to reordonner or renumeroter, which rewrite the
 * ranks. The vectors stored in the project are never rearranged: only the ranks carry an order,
 * and the stored position breaks ties.
 */
#include "vistrel/projet/model/projet.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace vistrel::autopilot {

namespace {

// Records sorted by (key, position): positions are distinct, so the order is total and never
// depends on the sort's stability nor on an earlier call.
template <typename T, typename Cle>
std::vector<std::shared_ptr<T>> trier(const std::vector<std::shared_ptr<T>>& v, Cle cle) {
    // Ranks 2, 1, 2 at positions 0, 1, 2 give the keys (2,0), (1,1), (2,2), hence the positions 1,
    // 0, 2. Every pointer is dereferenced, so the list must hold no null.
    std::vector<std::pair<std::pair<std::int64_t, std::size_t>, std::shared_ptr<T>>> paires;
    paires.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) paires.push_back({{cle(*v[i]), i}, v[i]});
    std::sort(paires.begin(), paires.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::shared_ptr<T>> r;
    r.reserve(v.size());
    for (auto& p : paires) r.push_back(std::move(p.second));
    return r;
}

// The vector is taken by value but its records are shared, so the new ranks land in the project:
// ranks 3, 7, 7 become 1, 2, 3.
template <typename T>
std::vector<std::shared_ptr<T>> renumeroter(std::vector<std::shared_ptr<T>> v) {
    std::int64_t rang = 0;
    for (const auto& r : v) r->rang = ++rang;
    return v;
}

// The named records first in the given order (unknown and repeated names skipped), then the
// others in their current order: a partial drag never loses a record. Ranks 1..N.
template <typename T, typename Id, typename IdDe>
std::vector<std::shared_ptr<T>> reordonner(const std::vector<std::shared_ptr<T>>& ordonnes, const std::vector<Id>& ids,
                                           IdDe id_de) {
    // Holds one record per identifier, so identifiers must be distinct within the list. From A, B,
    // C, D and the request C, X, C, A, the result is C, A, B, D with ranks 1 to 4.
    std::map<Id, std::shared_ptr<T>> restants;
    for (const auto& r : ordonnes) restants[id_de(*r)] = r;
    std::vector<std::shared_ptr<T>> classes;
    classes.reserve(ordonnes.size());
    for (const auto& id : ids) {
        const auto it = restants.find(id);
        if (it == restants.end()) continue;
        classes.push_back(it->second);
        // Erasing a placed record makes a repeated name find nothing, and tells the loop below
        // which records are still waiting.
        restants.erase(it);
    }
    // Walks the original list rather than the map, which iterates by identifier and would lose the
    // current order.
    for (const auto& r : ordonnes) {
        if (restants.contains(id_de(*r))) classes.push_back(r);
    }
    return renumeroter(std::move(classes));
}

std::int64_t rang_de(const auto& r) { return r.rang; }

// Movements never ranked (0 or below) wait after every ranked one.
std::int64_t rang_file(const Divertissement& d) { return d.rang > 0 ? d.rang : 10000; }

template <typename T>
std::int64_t nouvel_id(const std::vector<std::shared_ptr<T>>& v) {
    // Identifiers from ID_MAX on are ignored so that one oversized value does not push new ones
    // out of range: 3, 8 and 2^53 give 9. An empty list gives 1.
    std::int64_t haut = 0;
    for (const auto& r : v) {
        if (r->id < ID_MAX) haut = std::max(haut, r->id);
    }
    return haut + 1;
}

}  // namespace

// ---- lookups ---------------------------------------------------------------------------------

std::shared_ptr<PlanCamera> Projet::plan(std::string_view camera_key) const {
    for (const auto& p : cameras) {
        if (p->camera_key == camera_key) return p;
    }
    return nullptr;
}

// Searches every camera, since a zone identifier is meant to be unique in the project and not just
// within its plan.
std::shared_ptr<Zone> Projet::zone(std::int64_t zone_id) const {
    for (const auto& p : cameras) {
        for (const auto& z : p->zones) {
            if (z->id == zone_id) return z;
        }
    }
    return nullptr;
}

std::shared_ptr<Divertissement> Projet::divertissement(std::int64_t divert_id) const {
    for (const auto& p : cameras) {
        for (const auto& d : p->divertissements) {
            if (d->id == divert_id) return d;
        }
    }
    return nullptr;
}

// ---- zone and camera orders ------------------------------------------------------------------

Projet::Zones Projet::toutes_zones() const {
    // The position in this list, by stored camera and then by zone, is what breaks ties between
    // equal ranks in _zones_ordonnees.
    Zones r;
    for (const auto& p : cameras) r.insert(r.end(), p->zones.begin(), p->zones.end());
    return r;
}

Projet::Zones Projet::_zones_ordonnees() const { return trier(toutes_zones(), rang_de<Zone>); }

// The filter runs after the sort and leaves the ranks alone, so the ranks of the zones returned
// may have gaps.
Projet::Zones Projet::zones_par_rang() const {
    Zones r;
    for (auto& z : _zones_ordonnees()) {
        if (z->enabled) r.push_back(std::move(z));
    }
    return r;
}

// Disabled zones are numbered too, so they keep their place for when they are enabled again.
Projet::Zones Projet::renumeroter_rangs() { return renumeroter(_zones_ordonnees()); }

Projet::Plans Projet::cameras_par_rang() const { return trier(cameras, rang_de<PlanCamera>); }

Projet::Plans Projet::renumeroter_rangs_cameras() { return renumeroter(cameras_par_rang()); }

Projet::Plans Projet::reordonner_cameras(const std::vector<std::string>& cles) {
    return reordonner(cameras_par_rang(), cles, [](const PlanCamera& p) { return p.camera_key; });
}

Projet::Zones Projet::reordonner_zones(const std::vector<std::int64_t>& zone_ids) {
    return reordonner(_zones_ordonnees(), zone_ids, [](const Zone& z) { return z.id; });
}

// ---- movement queue --------------------------------------------------------------------------

Projet::Divertissements Projet::divertissements_par_ordre() const {
    // Movements are gathered in camera rank order because trier settles equal keys by position:
    // unranked movements, all at 10000, thus follow their camera's rank and then their place in
    // its plan.
    Divertissements tous;
    for (const auto& p : cameras_par_rang()) tous.insert(tous.end(), p->divertissements.begin(), p->divertissements.end());
    return trier(tous, rang_file);
}

Projet::Divertissements Projet::reordonner_divertissements(const std::vector<std::int64_t>& ids) {
    return reordonner(divertissements_par_ordre(), ids, [](const Divertissement& d) { return d.id; });
}

// With the queue 4, 7, 9, playing 4 gives 7, 9, 4 with ranks 1, 2, 3. An unknown identifier leaves
// the order as it was, though the ranks are still rewritten.
Projet::Divertissements Projet::tourner_divertissement(std::int64_t divert_id) {
    std::vector<std::int64_t> ids;
    bool joue = false;
    for (const auto& d : divertissements_par_ordre()) {
        if (d->id == divert_id) joue = true;
        else ids.push_back(d->id);
    }
    if (joue) ids.push_back(divert_id);
    return reordonner_divertissements(ids);
}

std::optional<std::int64_t> Projet::divertissement_prochain(const std::vector<std::int64_t>& jouables,
                                                            std::optional<std::int64_t> apres) const {
    std::vector<std::int64_t> ids;
    for (const auto& d : divertissements_par_ordre()) ids.push_back(d->id);
    if (apres) {
        // Rotating puts `apres` last: in the queue 4, 7, 9 after 7, the search order is 9, 4, 7,
        // so with 4 and 7 playable the answer is 4. The same movement comes back only when no
        // other is playable. An `apres` that is not in the queue starts the search at the head.
        if (auto it = std::find(ids.begin(), ids.end(), *apres); it != ids.end()) std::rotate(ids.begin(), it + 1, ids.end());
    }
    const std::set<std::int64_t> permis(jouables.begin(), jouables.end());
    for (auto id : ids) {
        if (permis.contains(id)) return id;
    }
    return std::nullopt;
}

std::shared_ptr<Divertissement> Projet::divertissement_favori() const {
    for (const auto& d : divertissements_par_ordre()) {
        if (d->favori) return d;
    }
    return nullptr;
}

// Rewrites the flag of every movement, which clears the previous favourite in the same pass.
// Without an identifier, or with an unknown one, no favourite is left and the result is null.
std::shared_ptr<Divertissement> Projet::definir_favori(std::optional<std::int64_t> divert_id) {
    std::shared_ptr<Divertissement> favori;
    for (const auto& p : cameras) {
        for (const auto& d : p->divertissements) {
            d->favori = divert_id && d->id == *divert_id;
            if (d->favori) favori = d;
        }
    }
    return favori;
}

std::int64_t Projet::nouvel_id_zone() const { return nouvel_id(toutes_zones()); }

// Counts over all cameras, because divertissement() looks an identifier up across the whole
// project.
std::int64_t Projet::nouvel_id_divertissement() const {
    Divertissements tous;
    for (const auto& p : cameras) tous.insert(tous.end(), p->divertissements.begin(), p->divertissements.end());
    return nouvel_id(tous);
}

// The sizes are compared first so that one index serves both lists. Cameras are matched by stored
// position, not by rank, and their pointers must not be null.
bool Projet::operator==(const Projet& autre) const {
    if (nom != autre.nom || !(reglages == autre.reglages) || dossier_videos != autre.dossier_videos ||
        regie != autre.regie || cameras.size() != autre.cameras.size())
        return false;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        if (!(*cameras[i] == *autre.cameras[i])) return false;
    }
    return true;
}

}  // namespace vistrel::autopilot
