/*
 * Builds the JSON snapshot of the Auto pilot that the interface shows. decrire takes one table of
 * open cameras and one instant, then fills the object from the bridge, its project and its
 * director, leaving zones, cameras, plans, settings and the current shot to the helper methods.
 * Countdowns run on the clock of the last decision, or on the bridge's clock before the first one.
 * Nothing is kept here between calls, but asking the bridge for a camera's state may create it.
 */
#include "vistrel/autopilot/bridge/telemetrie.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/projet/zone_rules.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/studio/divertissements.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::autopilot {

namespace {

// Ids as object keys are decimal text; as values they stay integers.
std::string cle_id(std::int64_t id) { return std::to_string(id); }

Json json_id(const std::optional<std::int64_t>& id) { return id ? Json(*id) : Json(nullptr); }

// A movement's id is a number, a library clip's a text.
Json json_divert(const DivertId& id) {
    if (const auto* n = std::get_if<std::int64_t>(&id)) return *n;
    return std::get<std::string>(id);
}

Json json_diverts(const std::vector<DivertId>& ids) {
    Json r = Json::array();
    for (const DivertId& id : ids) r.push_back(json_divert(id));
    return r;
}

Json json_divert(const std::optional<DivertId>& id) { return id ? json_divert(*id) : Json(nullptr); }

Json json_quatre(const Quatre& q) { return Json::array({q[0], q[1], q[2], q[3]}); }

// Settings that are not an object, a missing device or a value that vrai rejects all give an empty
// grid, so the page still has a layout to draw.
Json disposition(const Json& regie, const char* appareil) {
    const Json* d = regie.is_object() ? membre(regie, appareil) : nullptr;
    if (d && vrai(*d)) return *d;
    return Json{{"mode", "grille"}, {"ordre", Json::array()}, {"positions", Json::object()}};
}

// Hands back a shared owner, not a borrowed pointer, so the camera's runtime stays alive while its
// zones are described, whatever happens to the table it was found in.
std::shared_ptr<studio::CameraRuntime> runtime_de(const studio::Runtimes& runtimes, std::optional<std::int64_t> id) {
    if (!id) return nullptr;
    const auto* rt = runtimes.trouver(*id);
    return rt ? *rt : nullptr;
}

// The pointer aims into the static table itself, since the loop binds by reference; a copy of each
// row would leave it dangling. A phase outside the table, such as "repos", gives null.
const std::string_view* etape_de(std::string_view phase) {
    for (const auto& [p, etape] : TelemetryViews::_ETAPE_DE_PHASE)
        if (p == phase) return &etape;
    return nullptr;
}

}  // namespace

// The scale follows the camera's current zoom, so the same zone can yield other heights once the
// camera zooms. A closed camera passes no scale on, and bornes_image decides whether heights can
// still be given.
Json _bornes(const Zone& zone, const studio::CameraRuntime* runtime) {
    const std::optional<double> echelle = runtime ? studio::echelle_taille(*runtime) : std::nullopt;
    const auto bornes = bornes_image(zone, echelle);
    if (!bornes) return nullptr;
    return Json::array({arrondi(bornes->first, 4), arrondi(bornes->second, 4)});
}

Json _divertissement_publie(const Divertissement& d) {
    Json o = Json::object();
    o["id"] = d.id;
    o["nom"] = d.name;
    o["duree_s"] = d.duree_s;
    o["mesuree"] = d.mesuree;
    o["jouable"] = d.jouable();
    o["apercu"] = d.apercu;
    o["v_pan"] = d.v_pan;
    o["v_tilt"] = d.v_tilt;
    o["v_zoom"] = d.v_zoom;
    o["regle"] = d.regle();
    o["enabled"] = d.enabled;
    o["favori"] = d.favori;
    o["rang"] = d.rang;
    return o;
}

Json TelemetryViews::decrire(bool overlay_suivi, bool overlay_zone_morte) {
    studio::Studio* regie = p_.studio;
    // Holding this pointer keeps one table for all the zones of the view, even if the studio
    // publishes another meanwhile. Without a studio the empty table makes each zone's camera read
    // as closed.
    const std::shared_ptr<const studio::Runtimes> table_rt = regie ? regie->runtimes() : nullptr;
    const studio::Runtimes vide;
    const studio::Runtimes& runtimes = table_rt ? *table_rt : vide;
    // Every countdown at the instant of the last decision, not of this publication.
    const double maintenant = p_._dernier_now.value_or(p_._maintenant());
    auto [zones, etats] = _zones_publiees(runtimes, maintenant);
    Json cams = _cams_publiees();

    const Projet& projet = *p_.projet;
    Realisateur& directeur = p_.directeur();
    Json v = Json::object();
    v["actif"] = p_.actif();
    v["video"] = regie && regie->videos ? regie->videos->decrire() : Json::object();
    v["suspendu"] = directeur.suspendu();
    v["plan_en_route"] = json_id(p_.plan_en_route());
    v["plan_en_route_s"] = arrondi(p_.plan_en_route_depuis(), 1);
    v["regie_disposition"] =
        Json{{"pc", disposition(projet.regie, "pc")}, {"telephone", disposition(projet.regie, "telephone")}};
    v["raison"] = p_._raison;
    v["overlay_zones"] = p_.overlay_zones();
    v["overlay_suivi"] = overlay_suivi;
    v["overlay_zone_morte"] = overlay_zone_morte;
    v["projet"] = projet.nom;
    v["projets"] = *p_.projets.load();
    v["zones"] = std::move(zones);
    v["cams"] = std::move(cams);
    v["plans"] = _plans_publies();
    v["reglages"] = _reglages_publies();
    v["plan_courant"] = _plan_courant(maintenant);
    v["divert_jouables"] = json_diverts(directeur.divertissements_jouables());
    Json refus = Json::object();
    for (const auto& plan : projet.cameras)
        for (const auto& d : plan->divertissements) refus[cle_id(d->id)] = p_._refus_direct(d.get());
    v["divert_direct_refus"] = std::move(refus);
    // Stays null without a studio or while the mixer reports no pgm.
    Json antenne = nullptr;
    if (regie)
        if (const auto pgm = regie->mixer.pgm()) antenne = *pgm;
    v["divert_antenne"] = std::move(antenne);
    Json ordre = Json::array();
    for (const auto& d : projet.divertissements_par_ordre()) ordre.push_back(d->id);
    v["divert_ordre"] = std::move(ordre);
    v["divert_prochain"] = json_divert(directeur.divertissement_prochain());
    v["divert_dernier"] = json_divert(directeur.divertissement_dernier());
    v["divert_joues"] = json_diverts(directeur.divertissements_joues());
    const auto favori = projet.divertissement_favori();
    v["divert_favori"] = favori ? Json(favori->id) : Json(nullptr);
    v["divert_creations"] = p_._creations_publiees();
    v["divert_commandes"] = p_._commandes_publiees();
    v["divert_essai"] = json_id(p_.divert_essai_en_cours());
    v["essai_detail"] = p_._essai_detail();
    v["etats"] = std::move(etats);
    // The "À suivre" board as the director's last complete pass left it.
    Json a_suivre = Json::array();
    for (auto& ligne : directeur.a_suivre()) a_suivre.push_back(std::move(ligne));
    v["a_suivre"] = std::move(a_suivre);
    return v;
}

std::pair<Json, Json> TelemetryViews::_zones_publiees(const studio::Runtimes& runtimes, double maintenant) {
    // Numbers run 1, 2, 3 in the order _zones_plans lists the zones; a zone absent from that list
    // is published with a null "plan_num".
    std::map<std::int64_t, std::int64_t> numeros;
    std::int64_t n = 0;
    for (const auto& z : p_._zones_plans()) numeros.emplace(z->id, ++n);

    const Projet& projet = *p_.projet;
    std::vector<Json> liste;
    Json etats = Json::object();
    for (const auto& plan : projet.cameras) {
        const std::optional<std::int64_t> camera_id = id_camera(Json(plan->camera_key));
        const std::shared_ptr<studio::CameraRuntime> runtime = runtime_de(runtimes, camera_id);
        // A camera plan whose key gives no id adds no entry here, yet its zones are still listed
        // below, with a null "camera_id".
        if (camera_id) etats[cle_id(*camera_id)] = p_._etat(camera_id).etat;
        for (const auto& z : plan->zones) {
            const std::shared_ptr<Cible> cible = p_.table->cible(z->id);
            // A stored rectangle wins; only a zone without one has its anchored frame projected
            // into the camera's image, so its published "rect" can change as the camera moves.
            const std::optional<Quatre> cadre = z->rect ? std::nullopt : Passerelle::_monde_vers_cadre(*z, runtime.get());
            const auto num = numeros.find(z->id);
            const std::optional<std::string> probleme = _probleme(*z, runtime.get());
            Json o = Json::object();
            o.get_ref<Json::object_t&>().reserve(33);  // its members, added without a reallocation
            o["id"] = z->id;
            o["nom"] = z->name;
            o["kind"] = z->kind;
            o["camera_id"] = json_id(camera_id);
            o["camera_nom"] = plan->nom;
            o["rang"] = z->rang;
            o["enabled"] = z->enabled;
            o["divert_choix"] = z->divert_choix;
            o["divert_autorise"] = z->divert_autorise();
            o["divert_direct_seul"] = z->divert_direct_seul();
            o["max_personnes"] = z->max_personnes;
            o["action_zone"] = z->action_zone;
            o["verrou_zoom"] = z->verrou_zoom;
            o["verrou_pt"] = z->verrou_pt;
            o["plan_memorise"] = z->plan_pose.has_value() || z->plan_crop.has_value();
            o["plan_num"] = num == numeros.end() ? Json(nullptr) : Json(num->second);
            o["taille_filtre"] = z->taille_filtre;
            o["taille_reference"] = z->taille_reference;
            o["taille_tolerance"] = z->taille_tolerance;
            o["taille_marge_moins"] = z->marge_moins();
            o["taille_marge_plus"] = z->marge_plus();
            o["taille_bornes"] = _bornes(*z, runtime.get());
            o["taille_reference_prete"] = z->taille_echelle_ref.has_value();
            o["groupe"] = p_.table->groupe(z->id);
            // A zone without a target in the table reads as empty and at rest.
            o["occupants"] = cible ? cible->occupants : 0;
            o["phase"] = cible ? cible->phase : std::string("repos");
            o["probleme"] = probleme ? Json(*probleme) : Json(nullptr);
            // The same three members come back in each case, null when no step or countdown
            // applies, so they fit the 33 places reserved above.
            const Json progression = _progression(cible.get(), maintenant);
            for (const auto& [cle, valeur] : progression.items()) o[cle] = valeur;
            o["identite"] = z->identite.value_or("");
            o["rect"] = z->rect ? json_quatre(*z->rect) : cadre ? json_quatre(*cadre) : Json(nullptr);
            o["ancree"] = z->monde.has_value();
            liste.push_back(std::move(o));
        }
    }
    // Zones were collected camera by camera while ranks run across all cameras, hence the sort.
    // Rank 1 id 9 comes before rank 2 id 4, and at equal rank the lower id is first, which keeps
    // the order steady from one view to the next.
    std::stable_sort(liste.begin(), liste.end(), [](const Json& a, const Json& b) {
        const auto ra = a["rang"].get<std::int64_t>(), rb = b["rang"].get<std::int64_t>();
        if (ra != rb) return ra < rb;
        return a["id"].get<std::int64_t>() < b["id"].get<std::int64_t>();
    });
    Json zones = Json::array();
    for (Json& o : liste) zones.push_back(std::move(o));
    return {std::move(zones), std::move(etats)};
}

Json TelemetryViews::_cams_publiees() {
    Json cams = Json::object();
    for (const auto& plan : p_.projet->cameras) {
        const std::optional<std::int64_t> camera_id = id_camera(Json(plan->camera_key));
        if (!camera_id) continue;
        // "etat" is where the camera stands, "vise" where a transition leads it.
        const _EtatCam& s = p_._etat(camera_id);
        cams[cle_id(*camera_id)] = Json{{"etat", s.etat}, {"vise", s.vise}, {"zone_id", json_id(s.zone_id)}};
    }
    return cams;
}

Json TelemetryViews::_plans_publies() {
    Json plans = Json::object();
    for (const auto& plan : p_.projet->cameras) {
        const std::optional<std::int64_t> camera_id = id_camera(Json(plan->camera_key));
        if (!camera_id) continue;
        Json divs = Json::array();
        for (const auto& d : plan->divertissements) divs.push_back(_divertissement_publie(*d));
        Json brouillon = Json::array();
        for (const std::string& point : p_.divert_brouillon(*camera_id)) brouillon.push_back(point);
        Json o = Json::object();
        o["nom"] = plan->nom;
        o["camera_key"] = plan->camera_key;
        o["veille"] = plan->veille.has_value();
        // Null without a rest pose, in step with the "veille" flag just above.
        o["veille_pose"] = _pose_publiee(plan->veille, *plan);
        o["veille_apercu"] = plan->veille_apercu;
        o["role"] = plan->role;
        o["rang"] = plan->rang;
        o["divertissements"] = std::move(divs);
        o["divert_brouillon"] = std::move(brouillon);
        // A second plan of the same camera takes the first one's place.
        plans[cle_id(*camera_id)] = std::move(o);
    }
    return plans;
}

// The settings go out as stored, unrounded; entree_s, plan_maximum_s and sortie_s are the lengths
// _progression counts down from.
Json TelemetryViews::_reglages_publies() const {
    const Reglages& r = p_.projet->reglages;
    Json o = Json::object();
    o["plan_minimum_s"] = r.plan_minimum_s;
    o["plan_maximum_s"] = r.plan_maximum_s;
    o["verrou_antenne"] = r.verrou_antenne;
    o["couverture"] = r.couverture;
    o["sentinelle"] = r.sentinelle;
    o["choix_divertissement"] = r.choix_divertissement;
    o["suiveur"] = r.suiveur;
    o["entree_s"] = r.entree_s;
    o["sortie_s"] = r.sortie_s;
    o["avance_divert_s"] = r.avance_divert_s;
    return o;
}

// Pan, tilt and zoom are the raw stored values; degrees need the axes of the open camera and are
// rounded to 0.1. A reader of the view must therefore accept a pose without "pan_deg" and
// "tilt_deg".
Json TelemetryViews::_pose_publiee(const std::optional<Pose>& pose, const PlanCamera& plan) const {
    if (!pose) return nullptr;
    Json o{{"pan", pose->pan}, {"tilt", pose->tilt}, {"zoom", pose->zoom}};
    // Angles only from the camera's own axes: a closed camera's would be invented.
    if (const auto rt = p_._runtime(id_camera(Json(plan.camera_key)))) {
        o["pan_deg"] = arrondi(rt->degres("pan", pose->pan), 1);
        o["tilt_deg"] = arrondi(rt->degres("tilt", pose->tilt), 1);
    }
    return o;
}

Json TelemetryViews::_plan_courant(double now) const {
    // The last decision's instant wins over the argument, which serves only before the first
    // decision; when the call comes from decrire both are the same value.
    const double t = p_._dernier_now.value_or(now);
    Json plan = p_.directeur().plan_courant(t);
    plan["raison"] = "";
    // This reference points into plan, whose members sit in storage that may move when one is
    // added. That is why "raison" is set before it is taken, and "zone" and "camera" are added
    // only after its last use.
    const Json& zone_id = plan["zone_id"];
    // A reason is given only when the director's shot names no zone; otherwise it stays an empty
    // string.
    if (zone_id.is_null()) {
        // The first that holds: each one is fixed a different way.
        if (!p_._detecteur_pret()) {
            const auto absent = p_._detecteur_indisponible();
            plan["raison"] = absent ? "modèles indisponibles : " + *absent : "modèles en cours de chargement";
        }
        else if (!p_.actif())
            plan["raison"] = "Auto pilot désarmé";
        else if (p_.directeur().suspendu())
            plan["raison"] = "Auto pilot en pause";
        else
            plan["raison"] = "la caméra à l'antenne ne suit personne";
    }
    // A zone id the project does not find leaves both names empty.
    const std::shared_ptr<Zone> zone = zone_id.is_null() ? nullptr : p_.projet->zone(zone_id.get<std::int64_t>());
    plan["zone"] = zone ? zone->name : std::string();
    plan["camera"] = "";
    if (zone)
        if (const auto fiche = p_.projet->plan(zone->camera_key)) plan["camera"] = fiche->nom;
    return plan;
}

// Picks the length and the starting instant by phase, then counts down. With sortie_s at 5, a hold
// begun at 100.0 and now at 102.3, "restant_s" is 2.7; at 106 it stays at 0, since max cuts the
// negative part.
Json TelemetryViews::_progression(const Cible* cible, double now) const {
    const Json vide{{"etape", nullptr}, {"restant_s", nullptr}, {"duree_s", nullptr}};
    if (!cible) return vide;
    const std::string_view* etape = etape_de(cible->phase);
    if (!etape) return vide;
    // A known step without a countdown: the page gets its name, but no time to run down.
    const Json sans_delai{{"etape", std::string(*etape)}, {"restant_s", nullptr}, {"duree_s", nullptr}};
    const Reglages& r = p_.projet->reglages;
    double duree = 0.0;
    double debut = cible->depuis;
    if (cible->phase == "occupee") {
        duree = r.entree_s;
    } else if (cible->phase == "servie") {
        // The shot counts from its start on air: a hold in the middle does not restart it.
        duree = r.plan_maximum_s;
        debut = cible->servie_depuis.value_or(cible->depuis);
    } else if (cible->phase == "retenue") {
        duree = r.sortie_s;
    } else {
        // Confirmed or waiting: nothing says when the director will want it.
        return sans_delai;
    }
    // Written as a negation so that a NaN length is turned away like zero or a negative one; the
    // step is then shown without a countdown.
    if (!(duree > 0.0)) return sans_delai;
    return Json{{"etape", std::string(*etape)},
                {"restant_s", arrondi(std::max(0.0, duree - (now - debut)), 1)},
                {"duree_s", arrondi(duree, 1)}};
}

}  // namespace vistrel::autopilot
