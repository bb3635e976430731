// Numbered manual shots: every zone that holds a memorised framing gets a number, the same on the
// page, its keys and the phone remote; a shot asked for is reached off air and cut to on arrival.
// Also the shot made from the current framing with its zone, its geometry, and the card layouts.
#include "vistrel/autopilot/bridge/plans.hpp"

#include <algorithm>
#include <exception>

#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/projet/disposition.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/ptz/projection.hpp"
#include "vistrel/ptz/zone_monde.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::autopilot {

namespace {

// The empty string is refused explicitly, because all_of accepts it.
bool chiffres(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The decimal digits without their leading zeros ("0" for zero).
std::string sans_zeros(std::string_view s) {
    const auto debut = s.find_first_not_of('0');
    return debut == std::string_view::npos ? "0" : std::string(s.substr(debut));
}

// Compares two digit strings as numbers, which holds only without leading zeros: the shorter is
// then the smaller, and at equal length text order is numeric order. So "9" comes before "10".
bool plus_petit(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Adds one by hand, carrying from the right: "129" becomes "130". When each digit was a 9 the loop
// ends with zeros alone and a 1 goes in front, "99" giving "100".
std::string plus_un(std::string n) {
    for (auto i = n.size(); i-- > 0;) {
        if (n[i] != '9') {
            ++n[i];
            return n;
        }
        n[i] = '0';
    }
    return "1" + n;
}

Json crop_json(const Quatre& q) { return Json::array({q[0], q[1], q[2], q[3]}); }

}  // namespace

// For "Plan" with "Plan 2", "Plan 007" and "Plan B", the first two count as 2 and 7, the third is
// ignored, and the result is "Plan 8". Gaps are not filled.
std::string nom_suivant(std::string_view prefixe, const std::vector<std::string>& noms) {
    const std::string tete = std::string(prefixe) + " ";
    std::string haut = "0";
    for (const auto& brut : noms) {
        const std::string nom = nettoyer(brut);
        if (nom.rfind(tete, 0) != 0) continue;
        const std::string_view reste = std::string_view(nom).substr(tete.size());
        if (!chiffres(reste)) continue;
        const std::string n = sans_zeros(reste);
        if (plus_petit(haut, n)) haut = n;
    }
    return tete + plus_un(haut);
}

// A missing shot, a missing or empty "crop", or one that does not read as four numbers all end in
// the whole image.
Quatre crop_courant(const studio::CameraRuntime& runtime) {
    const auto shot = runtime.active_shot.load();
    if (shot && shot->is_object()) {
        const auto it = shot->find("crop");
        if (it != shot->end() && !(it->is_array() && it->empty()))
            if (const auto crop = _quatre_nombres(*it)) return *crop;
    }
    return {0.0, 0.0, 1.0, 1.0};
}

std::string nom_suivant(std::string_view prefixe, const Projet& projet) {
    std::vector<std::string> noms;
    for (const auto& zone : projet.toutes_zones())
        if (zone) noms.push_back(zone->name);
    return nom_suivant(prefixe, noms);
}

// The pose gives the centre of view in degrees and its zoom the half fields; each point of the
// rectangle is projected to angles from these, then turned back into raw motor units. An exception
// in either stage gives no result.
std::optional<Huit> monde_de_pose(const studio::CameraRuntime& runtime, const Pose& pose, const Quatre& rect) {
    double pan_deg = 0.0, tilt_deg = 0.0;
    std::pair<double, double> demi{};
    try {
        pan_deg = runtime.degres("pan", pose.pan);
        tilt_deg = runtime.degres("tilt", pose.tilt);
        demi = runtime.demi_champ_a(pose.zoom);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Captures the local angles by reference, so it must not outlive this call.
    const ptz::VersMonde vers_monde = [&](double fx, double fy) -> std::optional<ptz::Point> {
        const ptz::Point a = ptz::pixel_vers_angles(fx, fy, pan_deg, tilt_deg, demi.first, demi.second);
        return ptz::Point{runtime.brut("pan", a.x), runtime.brut("tilt", a.y)};
    };
    try {
        const auto coins = ptz::ancrer(rect, vers_monde);
        if (!coins) return std::nullopt;
        return *coins;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Converts the raw corners and the pose to degrees, places the zone in the image seen from that
// pose and tests its centre alone. A frame with x = 0.9 and w = 0.3 has its centre at 1.05 and
// counts as out of view, though part of it shows.
bool visible_depuis(const studio::CameraRuntime& runtime, const Huit& monde, const Pose& pose) {
    std::optional<ptz::Cadre> cadre;
    try {
        std::array<ptz::Point, 4> coins = ptz::coins(monde);
        for (auto& c : coins) c = ptz::Point{runtime.degres("pan", c.x), runtime.degres("tilt", c.y)};
        const auto [demi_h, demi_v] = runtime.demi_champ_a(pose.zoom);
        cadre = ptz::cadre_rigide(coins, runtime.degres("pan", pose.pan), runtime.degres("tilt", pose.tilt), demi_h,
                                  demi_v);
    } catch (const std::exception&) {
        return true;
    }
    // No frame is an answer, unlike an exception: the zone counts as not visible.
    if (!cadre) return false;
    const double cx = (*cadre)[0] + (*cadre)[2] / 2.0, cy = (*cadre)[1] + (*cadre)[3] / 2.0;
    return 0.0 <= cx && cx <= 1.0 && 0.0 <= cy && cy <= 1.0;
}

// ---------------------------------------------------------------------------------------------
// Numbering and progress

std::vector<std::shared_ptr<Zone>> Passerelle::_zones_plans() const {
    std::vector<std::shared_ptr<Zone>> plans;
    for (const auto& zone : projet->toutes_zones())
        if (zone && (zone->plan_pose || zone->plan_crop)) plans.push_back(zone);
    // The id settles equal ranks, so that the numbers do not depend on the order in which the
    // project lists its zones.
    std::stable_sort(plans.begin(), plans.end(), [](const auto& a, const auto& b) {
        return a->rang != b->rang ? a->rang < b->rang : a->id < b->id;
    });
    return plans;
}

std::vector<app::ZoneVue> Passerelle::plans_numerotes() const {
    std::vector<app::ZoneVue> vues;
    for (const auto& zone : _zones_plans()) vues.push_back(app::ZoneVue{zone->id, zone->name});
    return vues;
}

std::optional<int> Passerelle::numero_plan(std::int64_t zone_id) const {
    // A number is a place in the sorted list, not a stored value: ranks 0, 2 and 5 give 1, 2 and
    // 3. It can therefore shift when a zone gains or loses its framing or changes rank.
    const auto plans = _zones_plans();
    for (std::size_t i = 0; i < plans.size(); ++i)
        if (plans[i]->id == zone_id) return static_cast<int>(i + 1);
    return std::nullopt;
}

std::optional<std::int64_t> Passerelle::plan_en_route() const {
    if (!_plan_en_route) return std::nullopt;
    return _plan_en_route->zone_id;
}

double Passerelle::plan_en_route_depuis() const {
    if (!_plan_en_route) return 0.0;
    // Time comes from the last tick, which can be older than the request: asked at 12.0 after a
    // tick at 11.9, the difference is negative and is held at 0.
    const double p = _plan_now.value_or(_plan_en_route->depuis);
    return std::max(0.0, p - _plan_en_route->depuis);
}

// ---------------------------------------------------------------------------------------------
// Going to a shot

bool Passerelle::plan_aller(std::int64_t zone_id) { return plan_aller(zone_id, std::nullopt); }

bool Passerelle::plan_aller(std::int64_t zone_id, std::optional<double> now) {
    const std::shared_ptr<Zone> zone = projet->zone(zone_id);
    if (!zone || (!zone->plan_pose && !zone->plan_crop)) {
        _log("warn", "Plan introuvable : mémorisez d'abord le plan de la zone");
        return false;
    }
    const std::optional<std::int64_t> camera_id = id_camera(zone->camera_key);
    const auto runtime = _runtime(camera_id);
    if (!runtime || !studio) {
        _log("warn", "« " + zone->name + " » : caméra non ouverte");
        return false;
    }
    const double t = now ? *now : _maintenant();
    if (_essai) {
        // The shot takes the programme itself: the trial must not hand it back.
        _essai->rendu = true;
        _abandonner_essai(t, "plan « " + zone->name + " » demandé");
    }
    // A new request replaces the one still waiting, which stays cancelled even if this one then
    // fails for want of motors.
    _plan_en_route.reset();
    const bool a_l_antenne = studio->mixer.pgm() == *camera_id;
    const auto role = runtime->role.load();
    const bool ptz_role = role && *role == studio::PTZ;
    // A zone with both a pose and a crop falls back to its crop when the motors are not connected.
    if (ptz_role && zone->plan_pose && runtime->ptz.load()) {
        // The framing controller would fight the placement.
        if (runtime->suivi.load()) runtime->lacher_suivi();
        _placer_ptz(runtime, *zone->plan_pose);
        const auto runtimes = studio->runtimes();
        // With no second camera there is nothing to show during the move, so the shot is taken at
        // once.
        const bool seule = !runtimes || runtimes->size() < 2;
        const bool couper = !(a_l_antenne || seule);
        // Recorded even when no cut is due, so that progress can be followed until the placement
        // ends.
        _plan_en_route = _PlanEnRoute{*camera_id, zone->id, zone->name, t, couper};
        if (couper) {
            _log("info", "Plan « " + zone->name + " » : placement hors antenne");
            // The cut is left to _avancer_plan_manuel, once the camera has arrived or the wait has
            // run out.
            return true;
        }
    } else if (zone->plan_crop) {
        // A crop needs no movement, so nothing is left pending; crop_courant reads this same
        // "crop" back.
        runtime->active_shot.store(std::make_shared<const Json>(
            Json{{"id", nullptr}, {"name", zone->name}, {"kind", "position"}, {"crop", crop_json(*zone->plan_crop)}}));
    } else {
        _log("warn", "« " + zone->name + " » : moteurs indisponibles");
        return false;
    }
    // Reached by a crop, or by a motorised camera that is on air or alone.
    if (!a_l_antenne) _prendre_antenne(*camera_id);
    _log("info", "Plan « " + zone->name + " »");
    return true;
}

void Passerelle::_prendre_antenne(std::int64_t camera_id) {
    if (!studio) return;
    // The preview is set before the take so that the take has this camera to send.
    studio->preview(camera_id);
    // A take with nothing to send: the programme is forced, without transition.
    if (!studio->take()) studio->mixer.set_program(static_cast<int>(camera_id));
}

// `now` must come from the same clock as the time given to plan_aller, since their difference
// measures the wait.
void Passerelle::_avancer_plan_manuel(double now) {
    if (!_plan_en_route || !studio) return;
    _plan_now = now;
    _PlanEnRoute& en_route = *_plan_en_route;
    const auto runtime = _runtime(en_route.camera_id);
    if (!runtime) {
        _plan_en_route.reset();
        return;
    }
    // Put on the programme by someone else meanwhile: no second cut.
    if (en_route.couper && studio->mixer.pgm() == en_route.camera_id) en_route.couper = false;
    // Past PLAN_ATTENTE_MAX_S the shot goes on even if the placement has not ended, so a camera
    // that never reports arrival cannot hold it forever.
    if (!runtime->placement_termine() && now - en_route.depuis < PLAN_ATTENTE_MAX_S) return;
    // Copied before the reset, because en_route refers to the value inside the optional.
    const _PlanEnRoute fini = en_route;
    _plan_en_route.reset();
    if (fini.couper) {
        _prendre_antenne(fini.camera_id);
        _log("info", "Plan « " + fini.nom + " » à l'antenne");
    }
}

// ---------------------------------------------------------------------------------------------
// A shot and its zone from the current framing

std::string Passerelle::_nom_libre_plan() const { return nom_suivant("Plan", *projet); }

// Without motors the shot is created before returning. With motors, true means that the pose read
// was requested: creation can still fail later, and the log tells the outcome.
bool Passerelle::plan_ajouter(std::int64_t camera_id, const std::string& nom) {
    const std::shared_ptr<PlanCamera> plan = _plan_pour(camera_id);
    const auto runtime = _runtime(camera_id);
    if (!plan || !runtime || !runtime->online()) {
        _log("warn", "Ajouter un plan : caméra indisponible");
        return false;
    }
    // Cleaned and cut to 40 first, so a name made of blanks also gets the next default one.
    std::string nom_plan = tronquer(nettoyer(nom), 40);
    if (nom_plan.empty()) nom_plan = _nom_libre_plan();
    const auto role = runtime->role.load();
    if ((role && *role == studio::FIXED) || !runtime->ptz.load()) {
        const Quatre crop = crop_courant(*runtime);
        const std::shared_ptr<Zone> zone = _zone_ajouter(camera_id, "anonyme", nom_plan, crop_json(crop));
        if (!zone) return false;
        // The crop is set and the pose cleared, so plan_aller replays this shot as a crop even if
        // motors are connected later.
        zone_modifier(zone->id, Json{{"action_zone", "plan"},
                                     {"verrou_pt", true},
                                     {"verrou_zoom", true},
                                     {"plan_crop", crop_json(crop)},
                                     {"plan_pose", nullptr}});
        _log("info", "Plan « " + nom_plan + " » créé sur " + plan->nom);
        return true;
    }
    if (!plan->veille) {
        _log("warn", plan->nom +
                         " : enregistrez d'abord la pose de veille — la caméra doit savoir où revenir pour "
                         "surveiller ses plans");
        return false;
    }
    // Run by _lire_pose_en_fond on the loop, after it has checked that the project is the same and
    // the camera still there. The shared pointers keep the runtime and the plan alive until then.
    auto creer = [this, runtime, plan, camera_id, nom_plan](const std::optional<Pose>& pose) {
        if (!pose) {
            _log("warn", "Plan non créé : arrêtez la caméra et attendez sa position complète");
            return;
        }
        const std::optional<Huit> monde = monde_de_pose(*runtime, *pose);
        if (!monde) {
            _log("warn", "Plan non créé : champ de vision de la caméra inconnu");
            return;
        }
        const std::shared_ptr<Zone> zone = _zone_ajouter(camera_id, "anonyme", nom_plan);
        if (!zone) return;
        // The zone is anchored by its corners in the room, so its image rectangle is cleared; the
        // pose is what plan_aller sends to the motors.
        zone_modifier(zone->id, Json{{"monde", Json(*monde)},
                                     {"rect", nullptr},
                                     {"action_zone", "plan"},
                                     {"verrou_pt", true},
                                     {"verrou_zoom", true},
                                     {"plan_pose", pose->to_dict()},
                                     {"plan_crop", nullptr}});
        // The rest pose as it is now: it may have been taken again during the read.
        if (plan->veille && !visible_depuis(*runtime, *monde, *plan->veille)) {
            _log("warn", "Plan « " + nom_plan +
                             " » : hors du champ de la pose de veille — l'Auto pilot ne le détectera pas ; il "
                             "reste jouable à la main (touche, carte)");
        } else {
            _log("info", "Plan « " + nom_plan + " » créé sur " + plan->nom);
        }
    };
    // A complete read demands a zoom and refuses a camera reported as moving, because a pose taken
    // halfway would be replayed as the shot.
    _lire_pose_en_fond(camera_id, std::move(creer), {.complet = true});
    return true;
}

bool Passerelle::regie_disposer(const std::string& appareil, const Json& disposition) {
    if (std::find(REGIE_APPAREILS.begin(), REGIE_APPAREILS.end(), appareil) == REGIE_APPAREILS.end()) return false;
    // Anything but an object is replaced first, since layouts are stored under the device's name.
    if (!projet->regie.is_object()) projet->regie = Json::object();
    projet->regie[appareil] = disposition_regie(disposition);
    _sauver_travail();
    return true;
}

}  // namespace vistrel::autopilot
