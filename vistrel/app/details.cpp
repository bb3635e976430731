/*
 * Turns what a camera, its tracking chain and a detected head hold into JSON for the monitor. The
 * camera's aim goes in two steps: camera_visee takes the runtime's pieces once, then _visee_detail
 * and, through it, _regle_de work on that copy without returning to the runtime. The chain and
 * head readings stand apart and keep no state.
 */
#include "vistrel/app/details.hpp"

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::app {

namespace {

Json regle(double x, double y, double dx, double dy) {
    Json r = Json::object();
    r["target_x"] = x;
    r["target_y"] = y;
    r["deadzone_x"] = dx;
    r["deadzone_y"] = dy;
    return r;
}

}  // namespace

std::optional<CameraVisee> camera_visee(const studio::CameraRuntime* runtime) {
    if (!runtime) return std::nullopt;
    CameraVisee c;
    c.controller = runtime->controller.load();
    // Without a published target the field stays empty, and the readings below take that as nobody
    // followed yet.
    if (const auto t = runtime->last_target.load()) c.last_target = *t;
    c.cadrage = runtime->cadrage.load();
    c.hauteur = runtime->size.load().hauteur;
    return c;
}

Json _regle_de(const CameraVisee& camera, double hauteur_image) {
    const auto& ctrl = camera.controller;
    if (ctrl && ctrl->courbe()) {
        const auto r = ctrl->reglages();
        // Only the vertical aim depends on the person followed; the horizontal aim and both dead
        // zones come from the controller's settings. Without a target, the set target_y stands in.
        const double y = camera.last_target ? ctrl->_hauteur_visee(*camera.last_target, hauteur_image) : r.target_y;
        return regle(r.target_x, y, r.deadzone_x, r.deadzone_y);
    }
    // A camera that never followed anyone aims where its framing rules would.
    if (!camera.cadrage) throw ErreurValeur("règles de cadrage absentes");
    const vision::Visee v = vision::visee(*camera.cadrage);
    return regle(v.target_x, v.target_y, v.deadzone_x, v.deadzone_y);
}

Json _visee_detail(const std::optional<CameraVisee>& camera) {
    if (!camera) return nullptr;
    // A source that has not opened yet has height 0; 1.0 replaces it so that the controller is not
    // asked to work with a zero height.
    const double hauteur = camera->hauteur != 0 ? static_cast<double>(camera->hauteur) : 1.0;
    const Json r = _regle_de(*camera, hauteur);
    std::optional<double> taille;
    if (camera->controller && camera->last_target)
        taille = camera->controller->taille_tete(*camera->last_target, hauteur);  // dt 0: a read
    Json d = Json::object();
    d["x"] = r["target_x"];
    d["y"] = r["target_y"];
    d["dx"] = r["deadzone_x"];
    d["dy"] = r["deadzone_y"];
    // A size that is missing, zero or negative is shown as null; otherwise four decimals are kept,
    // so 0.123456 gives 0.1235.
    d["taille_tete"] = taille && *taille > 0.0 ? Json(arrondi(*taille, 4)) : Json(nullptr);
    d["piste"] = camera->last_target ? Json(camera->last_target->track_id) : Json(nullptr);
    return d;
}

Json _fil_detail(const std::pair<std::vector<studio::Pastille>, std::string>& fil) {
    Json pastilles = Json::array();
    for (const auto& p : fil.first) pastilles.push_back(p.to_dict());
    Json d = Json::object();
    d["pastilles"] = std::move(pastilles);
    d["phrase"] = fil.second;
    return d;
}

Json _head_payload(const vision::Tete* tete, const vision::Repere& repere) {
    if (!tete) return nullptr;
    const auto b = tete->boite();
    const auto boite = repere.boite(b);
    // The centre is mapped from the head's own centre, not worked out from the mapped box.
    const auto [cx, cy] = repere.point(tete->centre().x, tete->centre().y);
    Json d = Json::object();
    d["x1"] = boite[0];
    d["y1"] = boite[1];
    d["x2"] = boite[2];
    d["y2"] = boite[3];
    d["cx"] = cx;
    d["cy"] = cy;
    d["source"] = tete->source();
    d["from_face"] = tete->du_visage();
    return d;
}

}  // namespace vistrel::app
