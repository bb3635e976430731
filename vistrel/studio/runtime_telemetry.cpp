// The camera's state published to the interface and the detail of its calibrations: a light
// description for every telemetry publication, and the provenance of every calibration figure
// (with the curves only on request). Both only read the record: no lock, no exchange, no file.
#include <opencv2/core.hpp>

#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::studio {

namespace {

// A stored member of the wrong kind counts as absent.
const Json& membre_ou_nul(const Json& objet, const char* cle) {
    // Callers receive a reference, so the null they get for a missing key must outlive the call; a
    // plain local would leave them with a dangling one.
    static const Json nul;
    if (!objet.is_object()) return nul;
    auto it = objet.find(cle);
    return it == objet.end() ? nul : *it;
}

// Gives a copy, and an empty object when the member is missing or of another kind, so lookups can
// be chained: without "speed_calibration", its "tilt" is simply {} and its points count 0.
Json objet_de(const Json& objet, const char* cle) {
    const Json& v = membre_ou_nul(objet, cle);
    return v.is_object() ? v : Json::object();
}

std::size_t compte(const Json& v) { return v.is_array() ? v.size() : 0; }

Json liste(const Json& v) { return v.is_array() ? v : Json::array(); }

std::string texte(const Json& objet, const char* cle) {
    const Json& v = membre_ou_nul(objet, cle);
    return v.is_string() ? v.get<std::string>() : std::string();
}

// Zoom goes to three decimals and angle to two, so (2.3456, 41.237) becomes [2.346, 41.24];
// etalonnage() gives the same kind of pairs unrounded.
Json points_arrondis(const ptz::CourbeFov& courbe) {
    Json r = Json::array();
    for (const auto& [z, f] : courbe.points()) r.push_back(Json::array({arrondi(z, 3), arrondi(f, 2)}));
    return r;
}

Json bouts(const ptz::Axe& a) { return Json{{"bas", a.source_bas}, {"haut", a.source_haut}}; }

// The key is assembled from the axis and the end, as in "pente_pan_bas"; an end the record does
// not hold comes out as null.
Json pentes(const Json& fc, const char* axe) {
    const std::string p = std::string("pente_") + axe;
    return Json{{"bas", membre_ou_nul(fc, (p + "_bas").c_str())}, {"haut", membre_ou_nul(fc, (p + "_haut").c_str())}};
}

}  // namespace

// Counts and provenance are filled in either way; without `courbes` the curve members stay present
// as empty arrays, so the shape of the answer does not depend on the flag.
Json CameraRuntime::etalonnage(bool courbes) const {
    // Both sections are copied from a single load of the record, so their figures belong to the
    // same version, and the references taken below point into these local copies.
    const auto c = camera.load();
    const Json fc = objet_de(*c, "fov_calibration");
    const Json sc = objet_de(*c, "speed_calibration");
    const Json tilt = objet_de(sc, "tilt");
    const Json zoom = objet_de(sc, "zoom");
    // One consistent curve: the calibration swaps in a new one, never edits this one.
    const auto courbe = fov_mesure.lire();
    // A point whose origin is neither "angle" nor "zoom" enters no count but still belongs to the
    // complete curve: origins angle, angle, zoom and another give 2, 1 and four pairs.
    int par_angle = 0, par_zoom = 0;
    Json complete = Json::array();
    for (const auto& [z, f] : courbe->points()) {
        const std::string origine = courbe->origine(z);
        if (origine == "angle") ++par_angle;
        if (origine == "zoom") ++par_zoom;
        if (courbes) complete.push_back(Json::array({z, f}));
    }
    const ptz::Axe pan = axe("pan");
    const ptz::Axe ta = axe("tilt");
    const Json vide = Json::array();
    auto courbe_ou_vide = [&](const Json& v) { return courbes ? liste(v) : vide; };

    Json vitesse = Json::object();
    vitesse["points"] = compte(membre_ou_nul(sc, "points"));
    vitesse["courbe"] = courbe_ou_vide(membre_ou_nul(sc, "points"));
    vitesse["tilt"] = compte(membre_ou_nul(tilt, "points"));
    vitesse["tilt_courbe"] = courbe_ou_vide(membre_ou_nul(tilt, "points"));
    vitesse["zoom"] = compte(membre_ou_nul(zoom, "points"));
    vitesse["zoom_courbe"] = courbe_ou_vide(membre_ou_nul(zoom, "points"));
    vitesse["le"] = texte(sc, "mesure_le");
    vitesse["profil"] = texte(sc, "profil");

    const Json& course_pan = membre_ou_nul(fc, "course_pan");
    Json angle = Json::object();
    angle["pan"] = course_pan;
    angle["tilt"] = membre_ou_nul(fc, "course_tilt");
    angle["pan_min_deg"] = pan.bas;
    angle["pan_zero_deg"] = pan.zero;
    angle["pan_max_deg"] = pan.haut;
    angle["tilt_min_deg"] = ta.bas;
    angle["tilt_zero_deg"] = ta.zero;
    angle["tilt_max_deg"] = ta.haut;
    // The zero of the tilt axis is published as a horizon only when it was measured;
    // "tilt_zero_deg" above carries the same figure whatever its source.
    angle["horizon"] = ta.source_zero == "mesure" ? Json(ta.zero) : Json();
    angle["horizons"] = compte(membre_ou_nul(fc, "horizons"));
    angle["sens"] = sens_axes.etat();
    // A recorded pan travel is enough, and so is either axis taking its limits from the tuning; a
    // tilt travel alone does not count.
    angle["mesuree"] = vrai(course_pan) || pan.source == "tuning" || ta.source == "tuning";
    angle["source"] = Json{{"pan", bouts(pan)}, {"tilt", bouts(ta)}};
    angle["pentes"] = Json{{"pan", pentes(fc, "pan")}, {"tilt", pentes(fc, "tilt")}};
    angle["points"] = par_angle;
    angle["points_v"] = compte(membre_ou_nul(fc, "points_v"));
    angle["courbe"] = courbes ? complete : vide;
    angle["le"] = texte(fc, "mesure_le");
    angle["profil"] = texte(fc, "profil");

    Json z = Json::object();
    z["points"] = par_zoom;
    // The same curve as under "angle", with points of both origins; only the "points" counts
    // separate them.
    z["courbe"] = courbes ? complete : vide;
    z["axe"] = membre_ou_nul(fc, "centre");
    z["le"] = texte(fc, "mesure_le");
    z["profil"] = texte(fc, "profil");

    Json r = Json::object();
    r["vitesse"] = std::move(vitesse);
    r["angle"] = std::move(angle);
    r["zoom"] = std::move(z);
    return r;
}

Json CameraRuntime::describe() {
    // One reading of each field that several members share.
    const auto r = role.load();
    // Held for the whole description, so that has_ptz, the failure count and the remote authority
    // speak of one backend even if it is replaced meanwhile.
    const auto backend = ptz.load();
    const auto s = suivi.load();
    const auto pistes = last_tracks.load();
    const auto controle = last_control.load();
    const auto calib = calibration.load();
    const ptz::Axe ta = axe("tilt");
    const auto src = source.load();
    const Taille t = size.load();
    // Decided once for both inference figures: when the last inference is stale, they both read 0
    // instead of repeating old values.
    const bool frais = infer_frais();

    Json d = Json::object();
    d["id"] = id;
    d["etalonnage"] = etalonnage();
    d["name"] = name.texte();
    d["role"] = r ? Json(*r) : Json();
    d["role_inconnu"] = r == nullptr;
    d["online"] = online();
    d["state"] = state();
    d["error"] = *error.load();
    d["fps"] = fps();
    d["width"] = t.largeur;
    d["height"] = t.hauteur;
    d["has_ptz"] = backend != nullptr;
    d["tracking"] = s != nullptr;
    d["suivi_clic"] = s != nullptr && s->au_clic();
    // Null covers two cases, no tracking at all and tracking without a track; "tracking" tells
    // them apart.
    d["suivi_piste"] = s && s->track_id ? Json(*s->track_id) : Json();
    // Without a backend, the runtime's own text tells why the motors never connected.
    std::optional<std::string> erreur_ptz;
    // With a backend its own error is the only one considered, even when it has none: the local
    // text from an earlier connection attempt is then left out.
    if (backend) {
        erreur_ptz = ptz_erreur();
    } else if (const auto l = _ptz_erreur_locale.load()) {
        erreur_ptz = *l;
    }
    d["ptz_error"] = erreur_ptz ? Json(*erreur_ptz) : Json();
    d["ptz_echecs"] = backend ? backend->echecs() + _ptz_echecs_locaux.load() : 0;
    d["tracks"] = pistes ? pistes->rows : 0;
    d["infer_ms"] = frais ? arrondi(infer_ms.load(), 1) : 0.0;
    d["infer_fps"] = frais ? arrondi(infer_fps.load(), 1) : 0.0;
    d["age_ms"] = frame_age_ms();
    d["reconnexions"] = src ? src->reconnexions() : 0;
    d["erreurs_decodage"] = src ? src->erreurs_decodage() : 0;
    d["tuning"] = tuning_view();
    d["control"] = controle ? Json{{"error_x", arrondi(controle->error_x, 4)}} : Json();
    d["calibrated"] = calib != nullptr && calib->usable();
    d["etalonnage_vitesse"] = etalonnage_vitesse.load();
    d["calibrating"] = calibrating.load();
    d["fov_points"] = points_arrondis(*fov_mesure.lire());
    d["fov_points_v"] = points_arrondis(*fov_mesure_v.lire());
    d["fov_horizon"] = ta.source_zero == "mesure" ? Json(ta.zero) : Json();
    const auto autorite = backend ? backend->remote_authority() : std::nullopt;
    d["remote_authority"] = autorite ? Json(*autorite) : Json();
    return d;
}

}  // namespace vistrel::studio
