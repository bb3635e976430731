// The operator's gestures on the Auto pilot's zones: draw, redraw, change, take the head-size
// reference, memorise the shot, remove, reorder. Each runs once on the loop, reloads the target
// table and queues a save; ranks stay one list 1..N over every camera.
#include <algorithm>

#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/autopilot/bridge/plans.hpp"
#include "vistrel/projet/zone_rules.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::autopilot {

namespace {

// A frame from the interface: nothing, or an empty list, is none.
bool cadre_recu(const Json& rect) { return !rect.is_null() && !(rect.is_array() && rect.empty()); }

std::string nom_ou_id(const Zone& zone) { return zone.name.empty() ? std::to_string(zone.id) : zone.name; }

}  // namespace

std::optional<app::ZoneVue> Passerelle::zone(std::int64_t zone_id) const {
    const auto z = projet->zone(zone_id);
    if (!z) return std::nullopt;
    return app::ZoneVue{z->id, z->name};
}

std::string Passerelle::_nom_libre(const std::string& kind) const {
    return nom_suivant(kind == "reconnaissance" ? "Personne" : "Zone", *projet);
}

std::optional<std::int64_t> Passerelle::zone_ajouter(std::int64_t camera_id, const std::string& kind,
                                                     const std::string& name, const Json& rect, const Json& identite,
                                                     const Json& max_personnes) {
    const auto zone = _zone_ajouter(camera_id, kind, name, rect, identite, max_personnes);
    if (!zone) return std::nullopt;
    return zone->id;
}

// Makes its refusals first, then builds the zone through the project's own reader, adds it to the
// plan, ranks it and reloads the target table. Null means refused, and the plan's list of zones is
// then unchanged.
std::shared_ptr<Zone> Passerelle::_zone_ajouter(std::int64_t camera_id, const std::string& kind,
                                                const std::string& name, const Json& rect, const Json& identite,
                                                const Json& max_personnes) {
    const std::shared_ptr<PlanCamera> plan = _plan_pour(camera_id);
    if (!plan) return nullptr;
    const auto runtime = _runtime(camera_id);
    // The open camera's present role wins over the one stored in its plan, which serves only when
    // the camera is closed or has no role loaded.
    const auto role_runtime = runtime ? runtime->role.load() : nullptr;
    const std::string role = role_runtime ? *role_runtime : plan->role;
    if (role == studio::PTZ && !plan->veille) {
        _log("warn", plan->nom +
                         " : capturez d'abord la POSE DE VEILLE — une caméra motorisée doit savoir où revenir avant "
                         "qu'on lui confie une zone");
        return nullptr;
    }
    std::string nom = nettoyer(name);
    if (nom.empty()) nom = _nom_libre(kind);
    const bool avec_cadre = cadre_recu(rect);
    // Only four numbers can be anchored; anything else is stored as the reader makes it.
    const std::optional<Quatre> dessine = avec_cadre ? _quatre_nombres(rect) : std::nullopt;
    const std::optional<Huit> monde = dessine ? _rect_vers_monde(camera_id, *dessine) : std::nullopt;
    // The frame goes into "monde" or "rect", never both: once the rectangle is anchored "rect" is
    // left empty, since _zones_publiees shows a stored rectangle in preference to the projected
    // one.
    const Json data{{"id", projet->nouvel_id_zone()},
                    {"name", nom},
                    {"kind", kind},
                    {"camera_key", plan->camera_key},
                    {"rect", monde || !avec_cadre ? Json::array() : rect},
                    {"monde", monde ? Json(*monde) : Json::array()},
                    {"identite", identite},
                    {"max_personnes", max_personnes}};
    const std::optional<Zone> lue = Zone::from_dict(data, plan->camera_key);
    if (!lue) {
        _log("error", "Zone refusée : nature inconnue");
        return nullptr;
    }
    auto zone = std::make_shared<Zone>(*lue);
    plan->zones.push_back(zone);
    // Only a camera that is open and may move can anchor it once its position is known.
    if (dessine && !monde && runtime && !(role_runtime && *role_runtime == studio::FIXED))
        _demander_ancrage(*zone, camera_id, *dessine);
    // Counted after push_back, so the count includes the new zone: with four zones already there
    // it gets rank 5, the last.
    zone->rang = static_cast<std::int64_t>(projet->toutes_zones().size());
    projet->renumeroter_rangs();
    table->recharger();
    _log("info", "Zone « " + nom_ou_id(*zone) + " » créée sur " + plan->nom);
    _sauver_travail();
    return zone;
}

// Three outcomes: the rectangle is anchored at once and the plain one is cleared; the zone has an
// anchored frame but the new one cannot be anchored yet, so the old stays while an anchoring is
// asked for; or the zone has no anchored frame and takes the plain rectangle. Each ends with a
// table reload and a save.
bool Passerelle::zone_recadrer(std::int64_t zone_id, const Json& rect) {
    const std::shared_ptr<Zone> zone = projet->zone(zone_id);
    if (!zone) {
        _log("warn", "Recadrage : zone " + std::to_string(zone_id) + " introuvable");
        return false;
    }
    if (!cadre_recu(rect)) {
        _log("warn", "Recadrage : aucun cadre reçu");
        return false;
    }
    // Both the anchoring and a later request for it need the camera's id, so an unreadable key
    // stops here with the zone untouched.
    const std::optional<std::int64_t> camera_id = id_camera(zone->camera_key);
    if (!camera_id) {
        _log("warn", "Recadrage : caméra illisible (" + zone->camera_key + ")");
        return false;
    }
    const std::optional<Quatre> dessine = _quatre_nombres(rect);
    if (const std::optional<Huit> monde = dessine ? _rect_vers_monde(camera_id, *dessine) : std::nullopt) {
        zone->monde = _monde(*monde);
        zone->rect.reset();
        // An anchoring still pending from the creation would put the old rectangle back.
        _ancrages.erase(zone->id);
    } else if (zone->monde) {
        // The anchored frame stays until the new rectangle is anchored in its turn.
        if (dessine) _demander_ancrage(*zone, *camera_id, *dessine);
    } else {
        zone->rect = _rect(rect);
        zone->monde.reset();
        _ancrages.erase(zone->id);
    }
    table->recharger();
    _log("info", "Zone « " + nom_ou_id(*zone) + " » recadrée");
    _sauver_travail();
    return true;
}

// Lays the changes over the zone's own dictionary, has the reader check the whole, and puts a new
// record in place of the old one rather than editing it. Holders of the old pointer keep the
// former values, which is how zone_capturer_plan notices a change. False leaves the project's zone
// as it was.
bool Passerelle::zone_modifier(std::int64_t zone_id, const Json& champs) {
    const std::shared_ptr<Zone> ancienne = projet->zone(zone_id);
    if (!ancienne) return false;
    Json data = ancienne->to_dict();
    if (champs.is_object()) {
        if (const auto it = champs.find("nom"); it != champs.end()) data["name"] = *it;
        // Keys the dictionary does not hold are ignored, and "id" and "camera_key" cannot be
        // changed this way: the replacement below finds the zone by its id. "nom" is accepted for
        // "name"; if both come, "name" is written last and wins.
        for (const auto& [cle, valeur] : champs.items())
            if (cle != "id" && cle != "camera_key" && data.contains(cle)) data[cle] = valeur;
    }
    const std::optional<Zone> lue = Zone::from_dict(data, ancienne->camera_key);
    if (!lue) return false;
    auto neuve = std::make_shared<Zone>(*lue);
    // A reference height means something only with the zoom it was taken at, so a filter without
    // that scale takes the camera's current one, or the whole change is refused.
    if (neuve->taille_filtre && !neuve->taille_echelle_ref) {
        const auto runtime = _runtime(id_camera(neuve->camera_key));
        const std::optional<double> echelle = runtime ? studio::echelle_taille(*runtime) : std::nullopt;
        if (!echelle) {
            _log("warn", "Filtre taille : zoom inconnu, attendez la position caméra");
            return false;
        }
        neuve->taille_echelle_ref = echelle;
    }
    for (const auto& plan : projet->cameras)
        if (plan)
            for (auto& z : plan->zones)
                if (z && z->id == zone_id) z = neuve;
    projet->renumeroter_rangs();
    table->recharger();
    _actualiser_zone(neuve, *ancienne);
    _sauver_travail();
    return true;
}

// Brings a running camera in line with the new record. Nothing is done when the camera is closed
// or holds another zone.
void Passerelle::_actualiser_zone(const std::shared_ptr<Zone>& neuve, const Zone& ancienne) {
    const auto runtime = _runtime(id_camera(neuve->camera_key));
    if (!runtime) return;
    _EtatCam& etat = _etat(runtime->id);
    if (etat.zone_id != neuve->id) return;
    runtime->zone_regle.store(_zone_publiee(neuve));
    // A change of framing or a disabled zone ends the current follow and forgets the camera's
    // state. With the framing unchanged and the size filter on, the state is kept and only
    // relacher_pid is called.
    const bool cadrage_change = neuve->action_zone != ancienne.action_zone || neuve->plan_pose != ancienne.plan_pose ||
                                neuve->plan_crop != ancienne.plan_crop ||
                                neuve->axes_verrouilles() != ancienne.axes_verrouilles();
    if (cadrage_change || !neuve->enabled) {
        _lacher_pid(runtime);
        _oublier_etat(etat, runtime);
    } else if (neuve->taille_filtre) {
        runtime->relacher_pid();
    }
}

bool Passerelle::zone_taille_capturer(std::int64_t zone_id) { return zone_taille_capturer(zone_id, std::nullopt); }

bool Passerelle::zone_taille_capturer(std::int64_t zone_id, std::optional<double> now) {
    const std::shared_ptr<Zone> zone = projet->zone(zone_id);
    if (!zone) return false;
    // The given time comes first, then the instant of the last decision, then the clock, so by
    // default the measures are read at the time of the last pass.
    const double t = now ? *now : _dernier_now ? *_dernier_now : _maintenant();
    const Mesures mesures = table->mesures(zone_id, t);
    if (mesures.empty()) {
        _log("warn", "« " + zone->name + " » : personne n'est mesuré dans la zone — placez quelqu'un dedans, tête visible");
        return false;
    }
    if (mesures.size() > 1) {
        _log("warn", "« " + zone->name + " » : " + std::to_string(mesures.size()) +
                         " personnes dans la zone — gardez-en une seule pour prendre la référence");
        return false;
    }
    const auto [h, s] = mesures.front();
    // An existing reference zoom is kept; a missing or zero one gives way to the current scale.
    // With a head of 0.20 at scale 1.5 and a reference of 3, the height becomes 0.20 * 1.5 / 3 =
    // 0.10. On a first capture s / ref is 1, so the measured height is taken as it is.
    const double ref = zone->taille_echelle_ref && *zone->taille_echelle_ref != 0.0 ? *zone->taille_echelle_ref : s;
    // The head at the current zoom brought back to the zone's reference zoom.
    const double reference = std::max(0.001, std::min(1.0, h * s / ref));
    const std::string nom = zone->name;
    const bool ok = zone_modifier(
        zone_id, Json{{"taille_filtre", true}, {"taille_reference", reference}, {"taille_echelle_ref", ref}});
    if (ok)
        _log("info", "« " + nom + " » : référence de taille prise (tête " + fixe(reference * 100.0, 1) +
                         " % de l'image)");
    return ok;
}

bool Passerelle::zone_retirer(std::int64_t zone_id) {
    bool trouvee = false;
    // Goes through every plan rather than stopping at the first match, so a repeated id leaves no
    // copy behind.
    for (const auto& plan : projet->cameras) {
        if (!plan) continue;
        const auto avant = plan->zones.size();
        std::erase_if(plan->zones, [zone_id](const auto& z) { return z && z->id == zone_id; });
        trouvee = trouvee || plan->zones.size() < avant;
    }
    if (!trouvee) return false;
    projet->renumeroter_rangs();
    table->recharger();
    _purger({zone_id}, {});
    _log("info", "Zone retirée");
    _sauver_travail();
    return true;
}

// Returns the order the project settled on, which may differ from the list received.
std::vector<std::int64_t> Passerelle::zones_reordonner(const std::vector<std::int64_t>& ids) {
    const auto ordre = projet->reordonner_zones(ids);
    table->recharger();
    _sauver_travail();
    std::vector<std::int64_t> r;
    r.reserve(ordre.size());
    for (const auto& z : ordre)
        if (z) r.push_back(z->id);
    return r;
}

// ---------------------------------------------------------------------------------------------
// The zone's shot from the camera's current framing

bool Passerelle::zone_capturer_plan(std::int64_t zone_id) {
    const std::shared_ptr<Zone> zone = projet->zone(zone_id);
    const auto runtime = zone ? _runtime(id_camera(zone->camera_key)) : nullptr;
    if (!runtime || !runtime->online()) {
        _log("warn", "Plan : caméra indisponible");
        return false;
    }
    const auto role = runtime->role.load();
    // A fixed camera's framing is its crop, read on the spot; otherwise it is a pose, read in the
    // background. Storing one clears the other, so a zone does not keep two rival shots.
    if (role && *role == studio::FIXED) {
        const Quatre crop = crop_courant(*runtime);
        return zone_modifier(zone_id, Json{{"plan_crop", Json(crop)}, {"plan_pose", nullptr}});
    }
    // The very record: a modification meanwhile replaces it, a removal takes it away.
    auto capturer = [this, zone](const std::optional<Pose>& pose) {
        // Compares pointers, not ids: the lambda's own shared pointer keeps the old record alive,
        // so a new one cannot sit at the same address and pass for it.
        if (projet->zone(zone->id) != zone) {
            _log("warn", "Zone modifiée pendant la capture : recommencez");
            return;
        }
        if (!pose) {
            _log("warn", "Plan non mémorisé : arrêtez la caméra et attendez sa position complète");
            return;
        }
        const std::string nom = zone->name;
        zone_modifier(zone->id, Json{{"plan_pose", pose->to_dict()}, {"plan_crop", nullptr}});
        _log("info", "Plan de « " + nom + " » mémorisé");
    };
    // The outcome comes through the callback: true here means only that the reading was asked for,
    // and the operator learns the result from the log.
    _lire_pose_en_fond(runtime->id, std::move(capturer), {.complet = true});
    return true;
}

}  // namespace vistrel::autopilot
