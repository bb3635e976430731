// Zones anchored to the scene on a motorised camera: a drawn rectangle becomes the directions
// of its corners, an anchored zone the frame where it shows now; a zone drawn before the
// camera's position is known is anchored by a later pass; the zones of a camera are anchored
// again where they were seen after an axis-scale change; where a person's head points.
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/ptz/zone_monde.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::autopilot {

std::optional<Huit> Passerelle::_rect_vers_monde(std::optional<std::int64_t> camera_id, const Quatre& rect) const {
    const auto runtime = _runtime(camera_id);
    // A fixed camera, motors not connected yet, or no recent orientation: the rectangle stays
    // as drawn rather than take made-up angles.
    if (!runtime || !runtime->ptz.load() || !runtime->pose_fraiche()) return std::nullopt;
    const studio::CameraRuntime& rt = *runtime;
    return ptz::ancrer(rect, [&rt](double x, double y) { return rt.pixel_vers_monde(x, y); });
}

std::optional<Quatre> Passerelle::_monde_vers_cadre(const Zone& zone, const studio::CameraRuntime* runtime) {
    if (!zone.monde || !runtime) return std::nullopt;
    return runtime->monde_vers_cadre(Json(*zone.monde));
}

void Passerelle::_demander_ancrage(const Zone& zone, std::int64_t camera_id, const Quatre& rect) {
    // A new request restarts the wait: no deadline until the camera has its motors.
    _ancrages[zone.id] = Ancrage{camera_id, rect, std::nullopt, zone.monde};
    _relire_pour_ancrage(camera_id);
}

bool Passerelle::_relire_pour_ancrage(std::int64_t camera_id) {
    const auto runtime = _runtime(camera_id);
    if (!runtime || !runtime->ptz.load()) return false;
    try {
        // Read on the runtime's own thread; a later pass uses the answer.
        runtime->refresh_position(0.0);
    } catch (...) {
        _log("warn", "Position illisible : " + message_erreur(std::current_exception()));
    }
    return true;
}

void Passerelle::_ancrer_en_attente(double now) {
    if (_ancrages.empty()) return;
    const std::map<std::int64_t, Ancrage> attente = _ancrages;
    for (const auto& [zone_id, demande] : attente) {
        const std::shared_ptr<Zone> zone = projet->zone(zone_id);
        // Deleted, anchored since by another path, or moved to another camera. A redraw of an
        // anchored zone still waits as long as that anchoring is the one it replaces.
        if (!zone || zone->monde != demande.monde || zone->camera_key != cle_camera(demande.camera_id)) {
            _ancrages.erase(zone_id);
            continue;
        }
        const auto runtime = _runtime(demande.camera_id);
        if (!runtime) continue;
        if (const auto role = runtime->role.load(); role && *role == studio::FIXED) {
            // A fixed camera's picture is already the right frame of reference.
            _ancrages.erase(zone_id);
            continue;
        }
        if (!runtime->ptz.load()) continue;
        Ancrage& entree = _ancrages[zone_id];
        if (!entree.echeance) {
            _relire_pour_ancrage(demande.camera_id);
            entree.echeance = now + ANCRAGE_MAX_S;
        }
        // Through the model's reader, which gives nothing rather than unusable corners.
        const std::optional<Huit> vu = _rect_vers_monde(demande.camera_id, demande.rect);
        const std::optional<Huit> monde = vu ? _monde(*vu) : std::nullopt;
        const std::string label = zone->name.empty() ? std::to_string(zone->id) : zone->name;
        if (!monde) {
            if (now >= *entree.echeance) {
                _ancrages.erase(zone_id);
                _log("warn", "Zone « " + label +
                                 " » non ancrée au décor : position de la caméra inconnue — elle restera fixe à l'écran");
            }
            continue;
        }
        {
            std::lock_guard l(_verrou_projets);
            zone->monde = monde;
            zone->rect.reset();
        }
        _ancrages.erase(zone_id);
        // A zone drawn in pixels has not moved in the room: it keeps its phase, timers and
        // subject. A redrawn one has, and starts again.
        if (demande.monde) {
            table->recharger();
        } else {
            table->recharger({zone_id});
        }
        _log("info", "Zone « " + label + " » ancrée au décor");
        _sauver_travail();
    }
}

Json Passerelle::boites_a_l_ecran(std::int64_t camera_id) {
    Json boites = Json::object();
    const auto runtime = _runtime(camera_id);
    const auto plan = _plan_pour(camera_id);
    if (!runtime || !plan) return boites;
    for (const auto& zone : plan->zones) {
        if (!zone->monde) continue;
        if (const auto cadre = _monde_vers_cadre(*zone, runtime.get()))
            boites[std::to_string(zone->id)] = Json(*cadre);
    }
    return boites;
}

int Passerelle::reancrer(std::int64_t camera_id, const Json& boites) {
    const auto plan = _plan_pour(camera_id);
    if (!plan || !boites.is_object() || boites.empty()) return 0;
    std::vector<std::int64_t> reancrees;
    for (const auto& zone : plan->zones) {
        const auto it = boites.find(std::to_string(zone->id));
        if (it == boites.end()) continue;
        // A box that is not four finite numbers is not converted: the zone keeps its anchoring.
        const std::optional<Quatre> boite = _quatre_nombres(*it);
        if (!boite) continue;
        const std::optional<Huit> vu = _rect_vers_monde(camera_id, *boite);
        const std::optional<Huit> monde = vu ? _monde(*vu) : std::nullopt;
        if (!monde) continue;
        {
            std::lock_guard l(_verrou_projets);
            zone->monde = monde;
        }
        reancrees.push_back(zone->id);
    }
    if (!reancrees.empty()) {
        table->recharger(reancrees);
        _sauver_travail();
    }
    return static_cast<int>(reancrees.size());
}

std::optional<ptz::Point> Passerelle::_monde_du_sujet(const std::string& camera_key, const Personne& personne) const {
    const auto runtime = _runtime(id_camera(camera_key));
    if (!runtime) return std::nullopt;
    // The head, which the overlay marks and the picture's zones test: not the feet.
    const auto [x, y] = personne.centre();
    return runtime->pixel_vers_monde(x, y);
}

}  // namespace vistrel::autopilot
