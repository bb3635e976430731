/*
 * Turns the people each camera sees into one target per zone, and moves that target through its
 * phases. recharger first builds the zones, targets and trackers from the project, because the
 * other methods look them up by zone id. observer then takes one pass of a camera, judges each
 * person against that camera's zones and refreshes who is present. pas reads what observer left,
 * moves each target by at most one phase and returns the events. servir and attendre are the
 * caller's answer, which puts a confirmed target on air or on hold. Time comes in as `now`, so
 * calls must share one clock.
 */
#include "vistrel/autopilot/targets.hpp"

#include <algorithm>
#include <tuple>

#include "vistrel/projet/zone_rules.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/vision/cadrage.hpp"
#include "vistrel/vision/tete.hpp"

namespace vistrel::autopilot {

// Personne keeps its own copy of this constant for centre(); the build stops if it drifts from the
// one the framing code uses.
static_assert(Personne::TETE_SOUS_LE_HAUT == vision::TETE_SOUS_LE_HAUT);

namespace {

// These zones match people by identity in _dans; the other kinds match by position.
bool reconnaissance(const Zone& zone) { return zone.kind == "reconnaissance"; }

// Gives a new object rather than clearing the old one, so a caller still holding the former
// pointer keeps a target that the table no longer updates.
std::shared_ptr<Cible> nouvelle_cible(std::int64_t id, const std::string& cle) {
    auto c = std::make_shared<Cible>();
    c->zone_id = id;
    c->camera_key = cle;
    return c;
}

// The two phases in which no subject has been chosen yet, when a person's state is shown as a
// countdown.
bool repos_ou_occupee(const std::string& phase) { return phase == "repos" || phase == "occupee"; }

}  // namespace

// No name gives an empty string, which the callers read as "matches nobody": two people without a
// name are never taken for the same one.
std::string identite_normale(const std::optional<std::string>& nom) {
    return nom ? replier_casse(nettoyer(*nom)) : std::string();
}

// The one test shared by _zone_en_cours, _prise_ailleurs and tableau, so that they agree on which
// targets are engaged.
bool inscrite(std::string_view phase) {
    return std::find(INSCRITES.begin(), INSCRITES.end(), phase) != INSCRITES.end();
}

// The measured head point when there is one, else an estimate from the box: the middle of its
// width and a fixed share of its height below the top. With x = 0.2 and w = 0.1 the estimate sits
// at 0.25 across.
std::pair<double, double> Personne::centre() const {
    if (tete) return *tete;
    return {x + w / 2.0, y + TETE_SOUS_LE_HAUT * h};
}

groupes::Individu Personne::individu() const {
    return groupes::Individu(track_id, x, y, w, h, centre(), hauteur_tete);
}

// The settings whose change makes a running target meaningless. Name, rank and max_personnes are
// left out, so renaming or reordering a zone does not restart its target. The values are
// positional and must follow the order of the struct's members.
SignatureZone SignatureZone::de(const Zone& z) {
    return {z.enabled,         z.camera_key,       z.kind,
            z.rect,            z.monde,            z.identite,
            z.taille_filtre,   z.taille_reference, z.taille_tolerance,
            z.taille_marge_moins, z.taille_marge_plus, z.taille_echelle_ref};
}

// ---------------------------------------------------------------------------------------------
// Construction and reload

TableCibles::TableCibles(std::shared_ptr<Projet> p, DirectionMonde monde)
    : projet(std::move(p)), _monde(std::move(monde)) {
    // The projet pointer is dereferenced here, so it must not be null.
    recharger();
}

// Matches the project's zones with the existing targets by id. An unchanged zone keeps its phase
// and its tracking; one whose signature changed starts again from a new target, unless its id is
// in `conserver`. For example, if zone 3 is on air and its rectangle is moved, it loses its
// subject, but with 3 in `conserver` it goes on as it was.
void TableCibles::recharger(const std::vector<std::int64_t>& conserver) {
    const std::set<std::int64_t> gardees(conserver.begin(), conserver.end());
    std::map<std::int64_t, std::shared_ptr<Zone>> zones;
    std::vector<std::int64_t> ordre;
    std::map<std::string, std::vector<std::shared_ptr<Zone>>> par_camera;
    for (const auto& plan : projet->cameras) {
        for (const auto& zone : plan->zones) {
            // An id met twice is handled once in the loop below, with the last zone that carries
            // it.
            if (!zones.count(zone->id)) ordre.push_back(zone->id);
            zones[zone->id] = zone;
            // Filed under the zone's own camera key, not the key of the plan that holds it, since
            // observer searches by that key.
            par_camera[zone->camera_key].push_back(zone);
        }
    }
    _zones = zones;
    _par_camera = std::move(par_camera);

    for (const std::int64_t id : ordre) {
        const Zone& zone = *zones.at(id);
        SignatureZone signature = SignatureZone::de(zone);
        const auto ancienne = _signatures.find(id);
        if (ancienne != _signatures.end() && !(ancienne->second == signature) && !gardees.count(id)) {
            _cibles[id] = nouvelle_cible(id, zone.camera_key);
            _suivis[id] = _Suivi();
            _evaluations.erase(id);
        }
        // Stored for kept zones too; otherwise the next reload would still see the old difference
        // and restart them.
        _signatures[id] = std::move(signature);
        if (const auto c = _cibles.find(id); c != _cibles.end()) {
            // Matters for a kept zone that changed camera; a restarted one already has the new
            // key.
            c->second->camera_key = zone.camera_key;
        } else {
            _cibles[id] = nouvelle_cible(id, zone.camera_key);
            _suivis[id] = _Suivi();
        }
    }
    // Targets of removed zones go without any event. The id is copied before the erase, which
    // destroys the key it came from.
    for (auto it = _cibles.begin(); it != _cibles.end();) {
        const std::int64_t id = it->first;
        if (zones.count(id)) {
            ++it;
            continue;
        }
        it = _cibles.erase(it);
        _suivis.erase(id);
        _evaluations.erase(id);
        _signatures.erase(id);
    }
}

// ---------------------------------------------------------------------------------------------
// Observation

std::optional<ptz::Point> TableCibles::_direction(const Zone& zone, const Personne& personne) const {
    // Without a conversion no direction is known, so observer refuses everyone in an anchored zone
    // with "Position inconnue".
    if (!_monde) return std::nullopt;
    return _monde(zone.camera_key, personne);
}

// Tests one criterion, in this order: identity for a recognition zone, then the image rectangle,
// then the world outline. A zone with a rectangle never reaches its outline here, and a zone with
// neither contains nobody.
bool TableCibles::_dans(const Zone& zone, const Personne& personne) const {
    if (reconnaissance(zone)) {
        const std::string attendu = identite_normale(zone.identite);
        return !attendu.empty() && identite_normale(personne.identite) == attendu;
    }
    if (zone.rect) {
        const auto& [x, y, w, h] = *zone.rect;
        // A rectangle may be stored with a negative width or height: x = 0.8 and w = -0.3 cover
        // 0.5 to 0.8. The edges count as inside.
        const double x0 = std::min(x, x + w), x1 = std::max(x, x + w);
        const double y0 = std::min(y, y + h), y1 = std::max(y, y + h);
        const auto [px, py] = personne.centre();
        return x0 <= px && px <= x1 && y0 <= py && py <= y1;
    }
    if (!zone.monde) return false;
    const auto point = _direction(zone, personne);
    return point && ptz::contient(*zone.monde, point->x, point->y);
}

// An empty list is a real pass and must be sent: people fade through these calls, not through pas.
// A camera that sends no pass leaves the presence in its zones frozen as it was.
void TableCibles::observer(double now, const std::string& camera_key, const std::vector<Personne>& personnes,
                           bool zones_surveillees, std::optional<std::int64_t> zone_tenue) {
    // The held zone is watched even when the others are not, so its target is not wiped while the
    // camera is busy framing it. Without a zone from the caller, the phases designate it.
    const std::optional<std::int64_t> en_cours = zone_tenue ? zone_tenue : _zone_en_cours(camera_key);
    const auto liste = _par_camera.find(camera_key);
    if (liste == _par_camera.end()) return;
    for (const auto& z : liste->second) {
        const Zone& zone = *z;
        Cible& cible = *_cibles.at(zone.id);
        _Suivi& suivi = _suivis.at(zone.id);
        const bool surveillee = zones_surveillees || zone.id == en_cours;
        // An anchored zone needs a known direction even when it matches by rectangle or identity,
        // hence the separate reason below.
        const bool ancree = zone.monde.has_value();

        Evaluations avis;
        Mesures mesures;
        std::vector<char> compte(personnes.size(), 0);
        for (std::size_t i = 0; i < personnes.size(); ++i) {
            const Personne& p = personnes[i];
            // Asked once: the position reason and the measures read the same answer.
            const bool direction_inconnue = ancree && !_direction(zone, p);
            const bool dans = _dans(zone, p);
            // The first reason that applies wins, from the zone's own state to the person's
            // position: someone outside a disabled zone reads "Zone désactivée", not "Hors zone".
            const char* motif = nullptr;
            if (!zone.enabled) {
                motif = "Zone désactivée";
            } else if (!surveillee) {
                motif = "Zone non surveillée";
            } else if (!zone.plan_pret()) {
                motif = "Plan à mémoriser";
            } else if (reconnaissance(zone) && !dans) {
                motif = "Identité différente";
            } else if (direction_inconnue) {
                motif = "Position inconnue";
            } else if (!dans) {
                motif = "Hors zone";
            }
            Json evaluation = taille(zone, p.hauteur_tete, p.echelle_taille);
            // Replaces a size refusal but leaves the measured size in place for display. A null
            // "raison" is what marks a person as accepted from here on.
            if (motif != nullptr) evaluation["raison"] = motif;
            compte[i] = evaluation["raison"].is_null();
            avis.poser(p.track_id, std::move(evaluation));

            // The size verdict is not consulted, so people whom the size filter refuses still give
            // a measure. A zero height or scale is dropped like a missing one.
            if (p.hauteur_tete && *p.hauteur_tete != 0.0 && p.echelle_taille && *p.echelle_taille != 0.0 &&
                zone.enabled && surveillee && dans && !direction_inconnue) {
                mesures.emplace_back(*p.hauteur_tete, *p.echelle_taille);
            }
        }
        // Copied, not moved, because `avis` is read again further down.
        _evaluations[zone.id] = avis;
        _mesures[zone.id] = {now, std::move(mesures)};

        // Unlike an empty pass, which lets people fade, this clears the zone at once.
        if (!zone.enabled || !surveillee || !zone.plan_pret()) {
            _eteindre(now, cible, suivi);
            continue;
        }
        std::vector<Personne> dedans;
        for (const Personne& p : personnes) {
            // A later person with the same id replaced the earlier one's evaluation.
            if (avis.at(p.track_id)["raison"].is_null()) dedans.push_back(p);
        }
        if (zone.taille_filtre) {
            for (const Personne& p : personnes) {
                // The size is judged again because a position reason may have hidden its refusal
                // in the stored evaluation. Someone who is merely outside, with a fitting size,
                // still fades normally.
                if (taille(zone, p.hauteur_tete, p.echelle_taille)["raison"].is_null()) continue;
                // Refused by size: out of the zone at once, without fading for the exit time.
                suivi.vues.erase(p.track_id);
                suivi.entrees.erase(p.track_id);
                suivi.groupe.oublier(p.track_id);
            }
        }
        _compter(now, zone, cible, suivi, dedans);
    }
}

// Keeps three degrees of presence: `vus` for this pass, `presents` for the last PRESENCE_S
// seconds, `vues` and `entrees` until sortie_s has gone by. With sortie_s at 3, a person last seen
// at t = 10 and back at t = 12 keeps the first entry time; if a pass at t = 13 finds them still
// gone, they are forgotten and will enter as new.
void TableCibles::_compter(double now, const Zone& zone, Cible& cible, _Suivi& suivi,
                           const std::vector<Personne>& dedans) {
    const Reglages& reglages = projet->reglages;
    std::set<std::int64_t> ids;
    for (const Personne& p : dedans) ids.insert(p.track_id);
    for (const std::int64_t id : ids) {
        // try_emplace leaves an existing entry time alone; overwriting it would erase the
        // seniority that _doyen relies on.
        suivi.entrees.try_emplace(id, now);
        suivi.vues[id] = now;
    }
    for (auto it = suivi.vues.begin(); it != suivi.vues.end();) {
        if (now - it->second >= reglages.sortie_s) {
            suivi.entrees.erase(it->first);
            it = suivi.vues.erase(it);
        } else {
            ++it;
        }
    }
    // Short detection gaps do not empty the zone, since the phases go by this set.
    std::set<std::int64_t> presents;
    for (const auto& [id, vu] : suivi.vues) {
        if (now - vu <= PRESENCE_S) presents.insert(id);
    }
    suivi.presents = std::move(presents);
    suivi.vus = ids;

    // The group is built around the current subject while they are remembered, else around the
    // eldest. _doyen still reads the previous pass's group here, as the new one needs its answer
    // first.
    const std::optional<std::int64_t> socle =
        cible.sujet && suivi.entrees.count(*cible.sujet) ? cible.sujet : _doyen(suivi);
    std::vector<groupes::Individu> individus;
    individus.reserve(dedans.size());
    for (const Personne& p : dedans) individus.push_back(p.individu());
    const vision::ReglesCadrage defauts;
    const vision::ReglesCadrage& regles = cadrage ? *cadrage : defauts;
    suivi.groupement = suivi.groupe.observer(now, individus, zone.max_personnes, regles.groupe_ecart,
                                             regles.groupe_entree_s, regles.groupe_hysteresis, socle);

    const Json& membres = suivi.groupement["membres"];
    // Counts the members of the group, not everyone accepted in the zone.
    cible.occupants = static_cast<std::int64_t>(membres.size());
    bool membre = false;
    if (cible.sujet) {
        for (const Json& m : membres) membre = membre || (m.is_number_integer() && m.get<std::int64_t>() == *cible.sujet);
    }
    // Being in the zone is not enough: a subject who has left the group counts as lost, and the
    // next pas puts the target on hold.
    suivi.sujet_present = cible.sujet && suivi.presents.count(*cible.sujet) && membre;
}

// Forgets people and group at once, with no exit delay. The return to "repos" happens outside pas,
// so it yields no "disparue" event.
void TableCibles::_eteindre(double now, Cible& cible, _Suivi& suivi) {
    suivi.presents.clear();
    suivi.vus.clear();
    suivi.entrees.clear();
    suivi.vues.clear();
    suivi.groupe = groupes::GroupeStable();
    suivi.groupement = Json::object();
    suivi.sujet_present = false;
    cible.occupants = 0;
    // A target already at rest keeps the date its rest began.
    if (cible.phase != "repos") {
        cible.sujet.reset();
        cible.servie_depuis.reset();
        _basculer(now, cible, "repos");
    }
}

// ---------------------------------------------------------------------------------------------
// Phase machine

std::vector<std::shared_ptr<Zone>> TableCibles::_zones_triees() const {
    // The id settles equal ranks, so the order is the same on each call.
    std::vector<std::shared_ptr<Zone>> zones;
    zones.reserve(_zones.size());
    for (const auto& [_, z] : _zones) zones.push_back(z);
    std::sort(zones.begin(), zones.end(),
              [](const auto& a, const auto& b) { return std::tie(a->rang, a->id) < std::tie(b->rang, b->id); });
    return zones;
}

// Rank order decides conflicts: when two zones await the same identity and ripen together, the
// first one confirmed is seen by _prise_ailleurs when the second is advanced. The events carry the
// live targets, not copies, so a caller who reads them late sees their current phase.
std::vector<std::pair<std::string, std::shared_ptr<Cible>>> TableCibles::pas(double now) {
    std::vector<std::pair<std::string, std::shared_ptr<Cible>>> evenements;
    for (const auto& zone : _zones_triees()) {
        const auto& cible = _cibles.at(zone->id);
        if (auto e = _avancer(now, *zone, *cible, _suivis.at(zone->id))) evenements.emplace_back(std::move(*e), cible);
    }
    return evenements;
}

// Makes at most one transition per call and names an event only for "confirmee", "reprise" and
// "disparue". With entree_s at 2, a zone that becomes "occupee" at t = 10 can be confirmed from t
// = 12; even with a delay of 0, leaving "repos" and being confirmed take two calls.
std::optional<std::string> TableCibles::_avancer(double now, const Zone& zone, Cible& cible, _Suivi& suivi) {
    const Reglages& reglages = projet->reglages;
    const double ecoule = now - cible.depuis;
    const std::string phase = cible.phase;
    if (phase == "repos") {
        if (!suivi.presents.empty()) _basculer(now, cible, "occupee");
        return std::nullopt;
    }
    if (phase == "occupee") {
        if (suivi.presents.empty()) {
            _basculer(now, cible, "repos");
            return std::nullopt;
        }
        // Someone present only through the PRESENCE_S tolerance keeps the zone ripening but cannot
        // confirm it: a person must be in the latest pass.
        if (!(ecoule >= reglages.entree_s && !suivi.vus.empty())) return std::nullopt;
        // One person, one camera: the zone waits, its ripening kept, until the other one leaves.
        if (_prise_ailleurs(zone)) return std::nullopt;
        const auto doyen = _doyen(suivi);
        if (!doyen) return std::nullopt;
        cible.sujet = doyen;
        // The last pass was counted without this subject. Unless the flag is set here, another pas
        // before the next pass would hold the target as if the subject had left.
        suivi.sujet_present = true;
        _basculer(now, cible, "confirmee");
        return "confirmee";
    }
    if (phase == "confirmee" || phase == "servie" || phase == "attente") {
        if (!suivi.sujet_present) {
            // Remembered so that a target on air comes back on air, and a waiting one goes back to
            // waiting.
            suivi.avant_retenue = phase;
            _basculer(now, cible, "retenue");
        }
        return std::nullopt;
    }
    // A grace period with three ways out, tried in order: the subject returns and the former phase
    // resumes silently; someone else is seen and takes over, with "reprise"; or sortie_s passes
    // with nobody, with "disparue". Lost at t = 20 with sortie_s at 3, the target goes from t =
    // 23. The first two leave servie_depuis alone, so the shot's length keeps running.
    if (phase == "retenue") {
        if (suivi.sujet_present) {
            _basculer(now, cible, suivi.avant_retenue);
            return std::nullopt;
        }
        if (!suivi.vus.empty()) {
            const auto doyen = _doyen(suivi);
            if (!doyen) return std::nullopt;
            cible.sujet = doyen;
            suivi.sujet_present = true;
            _basculer(now, cible, suivi.avant_retenue);
            return "reprise";
        }
        if (ecoule >= reglages.sortie_s) {
            cible.sujet.reset();
            cible.servie_depuis.reset();
            _basculer(now, cible, "repos");
            return "disparue";
        }
    }
    return std::nullopt;
}

// Ignores unknown zones and targets in "repos", "occupee" or "retenue", so a late order cannot
// revive a lost one. Repeating it changes nothing: served at t = 5 and again at t = 8, the shot
// still dates from 5.
void TableCibles::servir(double now, std::int64_t zone_id) {
    const auto c = _cibles.find(zone_id);
    if (c == _cibles.end()) return;
    Cible& cible = *c->second;
    if (cible.phase != "confirmee" && cible.phase != "attente" && cible.phase != "servie") return;
    if (!cible.servie_depuis) cible.servie_depuis = now;
    if (cible.phase != "servie") _basculer(now, cible, "servie");
}

// Accepts the same phases as servir. A repeat leaves `depuis` alone, so the waiting time keeps
// adding up.
void TableCibles::attendre(double now, std::int64_t zone_id) {
    const auto c = _cibles.find(zone_id);
    if (c == _cibles.end()) return;
    Cible& cible = *c->second;
    if (cible.phase != "confirmee" && cible.phase != "servie" && cible.phase != "attente") return;
    // A return to this subject after a diversion starts a whole shot again.
    cible.servie_depuis.reset();
    if (cible.phase != "attente") _basculer(now, cible, "attente");
}

// Phase and date change together because _avancer measures its delays from `depuis`. Callers who
// must not restart that delay check the phase first.
void TableCibles::_basculer(double now, Cible& cible, std::string_view phase) {
    cible.phase = std::string(phase);
    cible.depuis = now;
}

// The person present with the earliest entry, the lower id on a tie, limited to the group's
// members when it has some. With entries 9 at 2.5 s, 4 and 7 at 3.0 s, it gives 9, or 4 if 9 is
// not in the group.
std::optional<std::int64_t> TableCibles::_doyen(const _Suivi& suivi) {
    std::set<std::int64_t> membres;
    if (const Json* m = membre(suivi.groupement, "membres"); m != nullptr && m->is_array()) {
        for (const Json& v : *m) {
            if (v.is_number_integer()) membres.insert(v.get<std::int64_t>());
        }
    }
    std::optional<std::pair<double, std::int64_t>> meilleur;
    for (const std::int64_t id : suivi.presents) {
        const auto e = suivi.entrees.find(id);
        if (e == suivi.entrees.end() || (!membres.empty() && !membres.count(id))) continue;
        const std::pair<double, std::int64_t> cle{e->second, id};
        if (!meilleur || cle < *meilleur) meilleur = cle;
    }
    if (!meilleur) return std::nullopt;
    return meilleur->second;
}

// The engaged zone of this camera: one being served comes before the rest, then rank, then id. A
// served zone of rank 5 thus beats a confirmed one of rank 1.
std::optional<std::int64_t> TableCibles::_zone_en_cours(const std::string& camera_key) const {
    const auto liste = _par_camera.find(camera_key);
    if (liste == _par_camera.end()) return std::nullopt;
    std::optional<std::tuple<int, std::int64_t, std::int64_t>> meilleure;
    for (const auto& zone : liste->second) {
        const Cible& cible = *_cibles.at(zone->id);
        if (!inscrite(cible.phase)) continue;
        const std::tuple<int, std::int64_t, std::int64_t> cle{cible.phase == "servie" ? 0 : 1, zone->rang, zone->id};
        if (!meilleure || cle < *meilleure) meilleure = cle;
    }
    if (!meilleure) return std::nullopt;
    return std::get<2>(*meilleure);
}

// Searches the zones of all cameras, not just this one's. Zones that match by position, or that
// have no expected identity, never block each other.
bool TableCibles::_prise_ailleurs(const Zone& zone) const {
    if (!reconnaissance(zone)) return false;
    const std::string attendu = identite_normale(zone.identite);
    if (attendu.empty()) return false;
    for (const auto& [id, autre] : _zones) {
        if (autre.get() == &zone || !reconnaissance(*autre) || identite_normale(autre->identite) != attendu) continue;
        if (inscrite(_cibles.at(id)->phase)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Read views

std::int64_t TableCibles::_rang_zone(std::int64_t zone_id) const {
    const auto z = _zones.find(zone_id);
    return z != _zones.end() ? z->second->rang : 0;
}

std::vector<std::shared_ptr<Cible>> TableCibles::cibles() const {
    std::vector<std::shared_ptr<Cible>> liste;
    for (const auto& zone : _zones_triees()) liste.push_back(_cibles.at(zone->id));
    return liste;
}

// The engaged targets only, in the same order as cibles().
std::vector<std::shared_ptr<Cible>> TableCibles::tableau() const {
    std::vector<std::shared_ptr<Cible>> liste;
    for (const auto& [_, c] : _cibles) {
        if (inscrite(c->phase)) liste.push_back(c);
    }
    std::sort(liste.begin(), liste.end(), [this](const auto& a, const auto& b) {
        return std::pair(_rang_zone(a->zone_id), a->zone_id) < std::pair(_rang_zone(b->zone_id), b->zone_id);
    });
    return liste;
}

std::shared_ptr<Cible> TableCibles::cible(std::int64_t zone_id) const {
    const auto c = _cibles.find(zone_id);
    return c != _cibles.end() ? c->second : nullptr;
}

// Returns a reference, so an unknown zone needs an empty object that outlives the call. For a
// known zone the content changes with the next pass.
const Json& TableCibles::groupe(std::int64_t zone_id) const {
    static const Json vide = Json::object();
    const auto s = _suivis.find(zone_id);
    return s != _suivis.end() ? s->second.groupement : vide;
}

// Old measures count as none: stamped at t = 10 with a freshness of 2, they serve up to t = 12
// included. The negated test also rejects a NaN age.
Mesures TableCibles::mesures(std::int64_t zone_id, double now, double fraicheur_s) const {
    const auto m = _mesures.find(zone_id);
    if (m == _mesures.end() || !(now - m->second.first <= fraicheur_s)) return {};
    return m->second.second;
}

// The pointer is lent, and no longer valid once recharger removes the zone.
_Suivi* TableCibles::_suivi(std::int64_t zone_id) {
    const auto s = _suivis.find(zone_id);
    return s != _suivis.end() ? &s->second : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Per-person states

groupes::Ordonne<Json> TableCibles::etats_personnes(const std::string& camera_key, double now,
                                                   std::optional<std::int64_t> zone_tenue,
                                                   const std::set<std::int64_t>& suivies,
                                                   const std::string& contexte) const {
    using Detail = std::pair<std::tuple<int, std::int64_t, std::int64_t>, Json>;
    // Collects, for each person, one detail per zone with a sort key; the second loop then sorts
    // them and makes the first one the person's headline state.
    groupes::Ordonne<std::vector<Detail>> par_piste;
    const auto liste = _par_camera.find(camera_key);
    if (liste == _par_camera.end()) return {};
    const double entree_s = projet->reglages.entree_s;
    for (const auto& z : liste->second) {
        const Zone& zone = *z;
        const Cible& cible = *_cibles.at(zone.id);
        const Json& groupement = groupe(zone.id);
        const auto evaluations = _evaluations.find(zone.id);
        // A zone not observed since it was created or restarted has nothing to say yet.
        if (evaluations == _evaluations.end()) continue;
        for (const auto& [tid, avis] : evaluations->second) {
            const bool compte = avis["raison"].is_null();
            std::string raison = compte ? std::string() : avis["raison"].get<std::string>();
            // Seconds before the state changes by itself, when it does (negative: none).
            double reste = -1.0;
            if (compte) {
                if (const Json* raisons = membre(groupement, "raisons")) {
                    if (const Json* r = membre(*raisons, std::to_string(tid)); r != nullptr && r->is_string()) {
                        raison = r->get<std::string>();
                    }
                }
                if (raison == "Intégration") {
                    double progres = 0.0, delai = 0.0;
                    if (const Json* p = membre(groupement, "progression")) {
                        if (const Json* v = membre(*p, std::to_string(tid)); v != nullptr && v->is_number()) {
                            progres = v->get<double>();
                        }
                    }
                    if (const Json* d = membre(groupement, "delai"); d != nullptr && d->is_number()) {
                        delai = d->get<double>();
                    }
                    // Time left before the person joins the group: a progress of 0.25 over a delay
                    // of 2 s leaves 1.5 s. A missing progress or delay counts as 0.
                    reste = std::max(0.0, (1.0 - progres) * delai);
                } else if (raison.empty() && repos_ou_occupee(cible.phase)) {
                    reste = std::max(0.0, entree_s - (now - cible.depuis));
                    if (_prise_ailleurs(zone)) {
                        raison = "Déjà prise ailleurs";
                        // The wait has no known end while the other zone holds the person, and a
                        // countdown left here would overwrite the reason just set.
                        reste = -1.0;
                    }
                } else if (raison.empty()) {
                    raison = "Accepté";
                }
                if (reste >= 0.0) raison = "Attente " + fixe(reste, 1) + " s";
                // Tested last, so a person being followed reads "Suivi" whatever the group or the
                // countdown said.
                if (zone.id == zone_tenue && suivies.count(tid)) raison = "Suivi";
            }
            if (raison.empty()) raison = "Accepté";

            Json detail = Json::object();
            detail["zone_id"] = zone.id;
            detail["zone"] = zone.name;
            detail["etat"] = raison;
            detail["taille"] = avis["taille"];
            detail["restant_s"] = reste >= 0.0 ? Json(reste) : Json();
            // The lowest number leads: followed, accepted, refused by the held zone, then refusals
            // worth reading such as size or unknown position, and last the ordinary ones. Someone
            // followed in one zone and outside another is thus shown as "Suivi".
            int priorite = 3;
            if (raison == "Suivi") {
                priorite = 0;
            } else if (compte) {
                priorite = 1;
            } else if (zone.id == zone_tenue) {
                priorite = 2;
            } else if (raison == "Hors zone" || raison == "Identité différente" || raison == "Zone désactivée" ||
                       raison == "Zone non surveillée") {
                priorite = 4;
            }
            std::vector<Detail> details = par_piste.contient(tid) ? par_piste.at(tid) : std::vector<Detail>{};
            details.emplace_back(std::tuple{priorite, zone.rang, zone.id}, std::move(detail));
            par_piste.poser(tid, std::move(details));
        }
    }

    groupes::Ordonne<Json> etats;
    for (const auto& [tid, brut] : par_piste) {
        std::vector<Detail> details = brut;
        // Compares the keys alone, never the Json details.
        std::sort(details.begin(), details.end(), [](const Detail& a, const Detail& b) { return a.first < b.first; });
        std::string lignes;
        Json zones = Json::array();
        for (const auto& [_, d] : details) {
            if (!lignes.empty()) lignes += '\n';
            lignes += d["zone"].get<std::string>() + " : " + d["etat"].get<std::string>();
            // The size is a fraction of the image: 0.125 is written as 12.5 %.
            if (d["taille"].is_number()) lignes += " · tête " + fixe(d["taille"].get<double>() * 100.0, 1) + " % (référence)";
            zones.push_back(d);
        }
        if (!contexte.empty()) lignes += (lignes.empty() ? "" : "\n") + contexte;
        // A person is listed only with at least one detail, so front() exists. The copy keeps that
        // zone's fields at the top level, next to the full list.
        Json etat = details.front().second;
        etat["detail"] = lignes;
        etat["zones"] = std::move(zones);
        etats.poser(tid, std::move(etat));
    }
    return etats;
}

}  // namespace vistrel::autopilot
