// The operator's gestures between two steps, and the bench's state for a dashboard. A gesture
// changes the room or the director at once and leaves the rest to the following steps; one that
// names nobody answers false and writes nothing.
#include <algorithm>
#include <map>

#include "vistrel/autopilot/sim/simulation.hpp"
#include "vistrel/commun/nombres.hpp"

namespace vistrel::autopilot::sim {

namespace {

// Stands in when suspendre is given an empty reason.
const std::string RAISON_GESTE = "Geste manuel : arrêt franc des moteurs";

std::string coordonnees(double x, double y) { return "(" + fixe(x, 2) + ", " + fixe(y, 2) + ")"; }

// An absent value becomes null, so the key stays in the export instead of disappearing.
template <class T>
Json ou_rien(const std::optional<T>& valeur) {
    return valeur ? Json(*valeur) : Json(nullptr);
}

Json liste(std::span<const double> nombres) {
    Json l = Json::array();
    for (double x : nombres) l.push_back(x);
    return l;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Gestures

std::int64_t Simulation::ajouter_figurant(const Json& x, const Json& y, const std::optional<std::string>& identite) {
    // Both coordinates are brought into [0, 1] before the person exists: 1.4 enters at 1.00. The
    // id is taken here and the counter moves on afterwards.
    Figurant f(_prochain_figurant, _borne_valeur(x), _borne_valeur(y));
    // An empty identity is kept as none, so the journal shows no empty brackets and the export
    // gives null.
    if (identite && !identite->empty()) f.identite = identite;
    // Ids only grow: one is never given twice before a reset.
    ++_prochain_figurant;
    // Adding may move the whole vector in memory: a Figurant pointer obtained from the room
    // earlier must not be used after this. The local f stays valid for the journal line.
    monde->figurants.push_back(f);
    std::string texte = "Figurant " + std::to_string(f.id);
    if (f.identite) texte += " (" + *f.identite + ")";
    _journaliser("monde", texte + " entre en " + coordonnees(f.x, f.y));
    return f.id;
}

bool Simulation::deplacer(std::int64_t fid, const Json& x, const Json& y) {
    Figurant* f = monde->figurant(fid);
    if (!f) return false;
    // Only the destination is set; the walking is done by the room in the following steps. A
    // second call before arrival replaces the destination, and the person goes on from the place
    // reached so far.
    f->vers = Paire{_borne_valeur(x), _borne_valeur(y)};
    _journaliser("monde", "Figurant " + std::to_string(fid) + " se dirige vers " + coordonnees(f->vers->first, f->vers->second));
    return true;
}

bool Simulation::retirer(std::int64_t fid) {
    const auto avant = monde->figurants.size();
    // Nobody else is told: the target fades by its own phases, the follow stops without subject.
    std::erase_if(monde->figurants, [fid](const Figurant& f) { return f.id == fid; });
    // An unchanged size means that no one had this id, so the answer is false and the journal
    // stays silent.
    if (monde->figurants.size() == avant) return false;
    _journaliser("monde", "Figurant " + std::to_string(fid) + " sort");
    return true;
}

bool Simulation::mettre_en_ligne(std::string_view camera_key, bool en_ligne) {
    CameraMonde* camera = monde->camera(camera_key);
    if (!camera) return false;
    // The director hears of it through the next step's states; the antenna stays as it is.
    camera->en_ligne = en_ligne;
    // Written whenever the camera is known, even if en_ligne already had this value.
    _journaliser("monde", camera->nom + " " + (en_ligne ? "revient en ligne" : "ne répond plus"));
    return true;
}

// Stops the director and carries out its closing orders at once, without waiting for a step. The
// returned orders have already been applied: a caller may show them but must not apply them again.
std::vector<Decision> Simulation::suspendre(const std::string& raison) {
    const std::string& motif = raison.empty() ? RAISON_GESTE : raison;
    auto ordres = realisateur->suspendre(t, motif);
    // Applied before the suspension is logged, so the lines these orders write come ahead of it in
    // the journal.
    for (const auto& ordre : ordres) _appliquer(ordre);
    _journaliser("auto", "Auto pilot suspendu — " + motif);
    return ordres;
}

// Applies no order itself: the cameras keep their present state until the director decides in a
// following step.
void Simulation::reprendre() {
    realisateur->reprendre(t);
    _journaliser("auto", "Auto pilot repris");
}

// ---------------------------------------------------------------------------------------------
// Journal sentences

std::string Simulation::_phrase_evenement(std::string_view nature, const Cible& cible) const {
    // A zone the project doesn't hold is named by its id, as in "zone 7".
    const auto zone = projet->zone(cible.zone_id);
    const std::string nom_zone = zone ? zone->name : "zone " + std::to_string(cible.zone_id);
    if (nature == "confirmee") {
        const std::string sujet = cible.sujet ? std::to_string(*cible.sujet) : "None";
        return "« " + nom_zone + " » déclenchée sur " + _nom(cible.camera_key) + " (sujet " + sujet + ")";
    }
    if (nature == "disparue") return "« " + nom_zone + " » : le sujet est parti, retour en veille";
    // Any other nature is written out as received, so a new one needs no change here to reach the
    // journal.
    return "« " + nom_zone + " » : " + std::string(nature);
}

// Must be called once _arriver has set the state: it reads the state reached, and during the
// travel that would still be "transition", which reads here as a return to standby.
std::string Simulation::_phrase_arrivee(const EtatSimule& etat) const {
    const std::string nom = _nom(etat.camera_key);
    if (etat.etat != "tracking") return nom + " est de retour en veille";
    const auto zone = etat.cible ? projet->zone(*etat.cible) : nullptr;
    // Three cases: the zone's name, the bare id when the project has no such zone, "None" when
    // there is no target.
    const std::string nom_zone = zone ? zone->name : etat.cible ? std::to_string(*etat.cible) : "None";
    return nom + " est arrivée sur « " + nom_zone + " »";
}

// ---------------------------------------------------------------------------------------------
// State export

Json Simulation::_camera_dict(const CameraMonde& camera) const {
    // A room camera without a state still gets the full set of keys, with standby, a default pose
    // and zero counts.
    const EtatSimule* etat = etats.trouver(camera.camera_key);
    const auto zone = etat && etat->cible ? projet->zone(*etat->cible) : nullptr;
    const Pose pose = etat ? etat->pose : Pose{};
    Json d = Json::object();
    d["camera_key"] = camera.camera_key;
    d["nom"] = camera.nom;
    d["role"] = camera.role;
    d["en_ligne"] = camera.en_ligne;
    d["etat"] = etat ? etat->etat : "veille";
    d["pose"] = pose.to_dict();
    // A fixed camera shows the whole scene, so its width is 1.0 whatever zoom its pose holds; a
    // PTZ at zoom 1 gives 0.05.
    d["champ"] = camera.role == "ptz" ? arrondi(champ(pose.zoom), 4) : 1.0;
    d["cible"] = etat ? ou_rien(etat->cible) : Json(nullptr);
    d["cible_nom"] = zone ? Json(zone->name) : Json(nullptr);
    d["cadre"] = etat && etat->cadre ? liste(*etat->cadre) : Json(nullptr);
    d["vues"] = etat ? etat->vues : 0;
    d["antenne"] = antenne && *antenne == camera.camera_key;
    // Exported as elapsed seconds, while the state holds an instant: at t = 12.5 a state entered
    // at 10.25 gives 2.25.
    d["depuis"] = etat ? arrondi(t - etat->depuis, 2) : 0.0;
    return d;
}

// A null cible means the table holds no target for this zone, which is then shown at rest.
Json Simulation::_zone_dict(const Zone& zone, const Cible* cible) const {
    Json d = Json::object();
    d["id"] = zone.id;
    d["name"] = zone.name;
    d["kind"] = zone.kind;
    d["camera_key"] = zone.camera_key;
    d["camera"] = _nom(zone.camera_key);
    d["rang"] = zone.rang;
    d["enabled"] = zone.enabled;
    d["dessinee"] = zone.dessinee();
    d["rect"] = zone.rect ? liste(*zone.rect) : Json(nullptr);
    d["monde"] = zone.monde ? liste(*zone.monde) : Json(nullptr);
    d["identite"] = ou_rien(zone.identite);
    // One test of the target decides the three fallbacks together.
    if (cible) {
        d["phase"] = cible->phase;
        d["occupants"] = cible->occupants;
        d["sujet"] = ou_rien(cible->sujet);
    } else {
        d["phase"] = "repos";
        d["occupants"] = 0;
        d["sujet"] = nullptr;
    }
    return d;
}

Json Simulation::etat() const {
    // A later zone with an id already seen replaces the earlier one.
    std::map<std::int64_t, std::shared_ptr<Zone>> zones;
    // Zones are gathered from the project's plans, not from the room's cameras, so a zone is
    // listed even if the room lacks its camera.
    for (const auto& plan : projet->cameras) {
        for (const auto& zone : plan->zones) zones.insert_or_assign(zone->id, zone);
    }
    // Indexed by zone id so that each zone below finds its target directly; if two targets share a
    // zone, the later one is kept.
    std::map<std::int64_t, std::shared_ptr<Cible>> cibles;
    for (const auto& cible : table->cibles()) cibles.insert_or_assign(cible->zone_id, cible);

    Json d = Json::object();
    d["t"] = arrondi(t, 2);
    d["pas_s"] = pas_s;
    d["projet"] = projet->nom;
    d["antenne"] = ou_rien(antenne);
    d["en_fondu"] = _en_fondu();
    d["suspendu"] = realisateur->suspendu();
    d["raison_suspension"] = realisateur->raison_suspension();

    Json figurants = Json::array();
    for (const auto& f : monde->figurants) {
        Json o = Json::object();
        o["id"] = f.id;
        o["x"] = arrondi(f.x, 4);
        o["y"] = arrondi(f.y, 4);
        // The same values as x and y, since a person is placed by the feet; a change to one pair
        // must be made to the other.
        o["pieds_x"] = arrondi(f.x, 4);
        o["pieds_y"] = arrondi(f.y, 4);
        o["largeur"] = arrondi(f.largeur, 4);
        o["hauteur"] = arrondi(f.hauteur, 4);
        o["identite"] = ou_rien(f.identite);
        // Null while the person stands still, otherwise the destination as [x, y].
        o["vers"] = f.vers ? Json::array({arrondi(f.vers->first, 4), arrondi(f.vers->second, 4)}) : Json(nullptr);
        figurants.push_back(std::move(o));
    }
    d["figurants"] = std::move(figurants);

    Json cameras = Json::array();
    for (const auto& camera : monde->cameras) cameras.push_back(_camera_dict(camera));
    d["cameras"] = std::move(cameras);

    // Sorted by rank, then by id: zones (rank 2, id 1), (rank 1, id 9) and (rank 1, id 4) come out
    // as ids 4, 9, 1.
    std::vector<std::shared_ptr<Zone>> ordre;
    for (const auto& [id, zone] : zones) ordre.push_back(zone);
    std::stable_sort(ordre.begin(), ordre.end(),
                     [](const auto& a, const auto& b) { return std::pair(a->rang, a->id) < std::pair(b->rang, b->id); });
    Json liste_zones = Json::array();
    for (const auto& zone : ordre) {
        const auto c = cibles.find(zone->id);
        liste_zones.push_back(_zone_dict(*zone, c == cibles.end() ? nullptr : c->second.get()));
    }
    d["zones"] = std::move(liste_zones);

    Json tableau = Json::array();
    // The table's own order is kept, unlike the zones above, which are sorted here.
    for (const auto& cible : table->tableau()) {
        const auto z = zones.find(cible->zone_id);
        Json o = Json::object();
        o["zone_id"] = cible->zone_id;
        // Empty, not null, when no zone of the project has this id.
        o["zone"] = z == zones.end() ? std::string() : z->second->name;
        o["camera_key"] = cible->camera_key;
        o["phase"] = cible->phase;
        o["occupants"] = cible->occupants;
        o["sujet"] = ou_rien(cible->sujet);
        // Elapsed seconds again, counted from the target's own instant.
        o["depuis"] = arrondi(t - cible->depuis, 2);
        tableau.push_back(std::move(o));
    }
    d["tableau"] = std::move(tableau);

    Json a_suivre = Json::array();
    for (const auto& ligne : realisateur->a_suivre()) a_suivre.push_back(ligne);
    d["a_suivre"] = std::move(a_suivre);

    // Oldest line first, and at most JOURNAL_MAX of them, since _journaliser drops from the front.
    Json journal_ = Json::array();
    for (const auto& e : journal) journal_.push_back(e.to_dict());
    d["journal"] = std::move(journal_);
    return d;
}

}  // namespace vistrel::autopilot::sim
