/*
 * Computes crops, movement poses and a zone's first blocking problem from their arguments alone,
 * then gives the bridge's methods access to each camera's record. Records are created on first use
 * and change in place. What other holders need is pushed out by separate calls: the project, the
 * generations, the zone imprints and the suspension are copies, so a change to the source shows
 * there only once the matching method has run.
 */
#include "vistrel/autopilot/bridge/etat.hpp"

#include <cmath>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/cadrage.hpp"

namespace vistrel::autopilot {

namespace {

// Python's min and max, operands in the order written: NaN keeps the first.
double mini(double a, double b) { return b < a ? b : a; }
double maxi(double a, double b) { return b > a ? b : a; }
// A NaN value comes out as the upper bound, since mini keeps its first operand, so no NaN goes out
// as a position.
double borne(double v, double bas, double haut) { return maxi(bas, mini(haut, v)); }

}  // namespace

std::string cle_camera(const Json& camera_id) { return std::string(PREFIXE) + std::to_string(en_entier(camera_id)); }

std::optional<std::int64_t> id_camera(const Json& cle) {
    const std::string texte = cle.is_string() ? cle.get<std::string>() : texte_de(cle);
    if (texte.rfind(PREFIXE, 0) != 0) return std::nullopt;
    try {
        return en_entier(Json(texte.substr(PREFIXE.size())));
    } catch (const std::exception&) {
        // Not a key (or a number beyond any camera-book id): names no camera.
        return std::nullopt;
    }
}

// The side is settled first because the room left for the corner depends on it. Centre (0.9, 0.5)
// with 0.3 by 0.2 gives side 0.3; x would be 0.75 but stops at 0.7, hence (0.7, 0.35, 0.3, 0.3).
Quatre _borner(std::pair<double, double> centre, const Json& largeur, const Json& hauteur) {
    const double w = maxi(CADRE_MIN, mini(1.0, en_reel(largeur)));
    const double h = maxi(CADRE_MIN, mini(1.0, en_reel(hauteur)));
    const double cote = maxi(w, h);
    const double x = maxi(0.0, mini(1.0 - cote, centre.first - cote / 2.0));
    const double y = maxi(0.0, mini(1.0 - cote, centre.second - cote / 2.0));
    return {arrondi(x, 4), arrondi(y, 4), arrondi(cote, 4), arrondi(cote, 4)};
}

std::optional<Quatre> _cadre_de_pose(const std::optional<Pose>& pose) {
    if (!pose) return std::nullopt;
    const double z = maxi(0.0, mini(1.0, pose->zoom));
    // Zoom 0.5 gives a field of about 0.224; zoom 1 gives 0.05, which _borner then raises to
    // CADRE_MIN.
    const double champ = std::pow(RAPPORT_ZOOM, -z);
    if (champ >= 0.999) return Quatre{0.0, 0.0, 1.0, 1.0};
    // Pan and tilt go from [-1, 1] to [0, 1]; tilt is reversed because image y grows downward, so
    // tilt 1 is the top edge.
    return _borner({(pose->pan + 1.0) / 2.0, (1.0 - pose->tilt) / 2.0}, champ, champ);
}

Pose _pose_divertissement(const Divertissement& divert, double ecoule, std::optional<double> duree_s) {
    // The 0.1 s floor applies only to the movement's own duration; one passed by the caller is
    // used as it is.
    const double duree = duree_s ? *duree_s : maxi(0.1, divert.duree_s);
    const double t = mini(maxi(0.0, ecoule), duree);
    const Pose& a = divert.depart;
    return Pose{borne(a.pan + divert.v_pan * t, -1.0, 1.0), borne(a.tilt + divert.v_tilt * t, -1.0, 1.0),
                borne(a.zoom + divert.v_zoom * t, 0.0, 1.0)};
}

// The order of the tests is the priority: the first that fails hides the later ones.
std::optional<std::string> _probleme(const Zone& zone, const studio::CameraRuntime* runtime) {
    if (!zone.plan_pret()) return "sans_plan";
    const auto [pt, zoom] = zone.axes_verrouilles();
    const auto role = runtime ? runtime->role.load() : nullptr;
    // Locked axes need the plan their kind of camera can apply, a pose for a PTZ and a crop for a
    // fixed one. With no runtime or another role, this test is skipped.
    if ((pt || zoom) && runtime) {
        const bool ptz = role && *role == studio::PTZ, fixe = role && *role == studio::FIXED;
        if ((ptz && !zone.plan_pose) || (fixe && !zone.plan_crop)) return "sans_plan";
    }
    if (zone.taille_filtre && !zone.taille_echelle_ref) return "sans_taille";
    if (runtime) {
        // The placement error belongs to the camera, so it counts only against the zone the camera
        // is set on.
        const auto erreur = runtime->placement_erreur.load();
        const auto regle = runtime->zone_regle.load();
        if (erreur && !erreur->empty() && regle && regle->id == zone.id) return "plan_non_atteint";
    }
    if (zone.kind == "reconnaissance") {
        if (!zone.identite || zone.identite->empty()) return "sans_photo";
    } else if (!zone.rect && !zone.monde) {
        return "sans_cadre";
    }
    // Past this line runtime is not null, which the reads below rely on.
    if (!runtime || !runtime->online()) return "hors_champ";
    if (!zone.monde) return std::nullopt;
    const auto courbe = runtime->fov_mesure.lire();
    if (!courbe || courbe->points().empty()) return "champ_non_mesure";
    if (!runtime->axe("pan").renseigne() || !runtime->axe("tilt").renseigne()) return "angle_non_mesure";
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The bridge's per-camera records and journal

_EtatCam& Passerelle::_etat(std::optional<std::int64_t> camera_id) {
    // Without a camera, each call resets one shared scratch record, so a reference from an earlier
    // such call sees its content wiped.
    if (!camera_id) {
        _etat_libre = _EtatCam{};
        return _etat_libre;
    }
    auto& etat = _etats[*camera_id];
    if (!etat) etat = std::make_shared<_EtatCam>();
    return *etat;
}

std::shared_ptr<studio::CameraRuntime> Passerelle::_runtime(std::optional<std::int64_t> camera_id) const {
    return studio && camera_id ? studio->runtime(camera_id) : nullptr;
}

void Passerelle::_log(const std::string& niveau, const std::string& message) const { _fond->log(niveau, message); }

std::shared_ptr<const vision::ReglesCadrage> Passerelle::_cadrage() const {
    // The fallback rules are built once, so callers get a non-null pointer even without a studio.
    static const auto defaut = std::make_shared<const vision::ReglesCadrage>();
    const auto r = studio ? studio->cadrage.load() : nullptr;
    return r ? r : defaut;
}

void Passerelle::_impossible(const std::shared_ptr<studio::CameraRuntime>& runtime, const std::string& kind,
                             const std::string& detail, const std::string& texte) {
    if (runtime) _fond->impossible(*runtime, kind, detail, texte);
}

// Queued motor orders compare this pointer with the one they were queued under, so publishing
// another project voids them.
void Passerelle::_publier_projet() { _fond->projet.store(projet); }

void Passerelle::_journaliser_cible(const std::string& nature, const Cible& cible) {
    const auto zone = projet->zone(cible.zone_id);
    // A zone already gone from the project is still named, by its number.
    const std::string nom = zone ? zone->name : "zone " + std::to_string(cible.zone_id);
    if (nature == "confirmee") {
        _log("info", "Auto pilot — « " + nom + " » déclenchée");
    } else if (nature == "disparue") {
        _log("info", "Auto pilot — « " + nom + " » : le sujet est parti");
    }
}

EmpreinteZone EmpreinteZone::de(const Zone& zone) {
    return EmpreinteZone{zone.enabled, zone.action_zone, zone.plan_pose, zone.axes_verrouilles()};
}

std::shared_ptr<std::atomic<std::int64_t>> Passerelle::_generation(std::int64_t camera_id) {
    auto& g = _generations[camera_id];
    // Starts from the record's current count, not from zero, so that a first reader does not take
    // the camera for one given another state.
    if (!g) g = std::make_shared<std::atomic<std::int64_t>>(_etat(camera_id).generation);
    return g;
}

void Passerelle::_nouvelle_generation(std::optional<std::int64_t> camera_id, _EtatCam& etat) {
    ++etat.generation;
    // Stores the count itself rather than adding one: _placer_ptz raises it unpublished. Published
    // 4, a placement makes it 5, and the next new state publishes 6.
    if (camera_id) _generation(*camera_id)->store(etat.generation);
}

void Passerelle::_publier_empreintes(const ZonesParId& zones) {
    // A fresh map replaces the old one whole, so a reader still holding the former sees no
    // half-made change; an equal one is not published.
    auto nouvelles = std::make_shared<Empreintes>();
    for (const auto& [id, zone] : zones) nouvelles->emplace(id, EmpreinteZone::de(*zone));
    const auto avant = _empreintes->load();
    if (!avant || *avant != *nouvelles) _empreintes->store(std::move(nouvelles));
}

void Passerelle::_publier_suspension() { _suspendu_publie->store(_realisateur->suspendu()); }

}  // namespace vistrel::autopilot
