/*
 * Draws the tracking overlay on one camera's picture from the values the analysis last left on
 * that camera. Each slot is loaded once into a local, so one call tests and uses the same value
 * even if a newer one is stored meanwhile. The test on tracks and dead zone comes before the other
 * loads, which keeps the idle case cheap.
 */
#include "vistrel/app/incrustations.hpp"

#include "vistrel/control/framing.hpp"
#include "vistrel/overlay.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/vision/cadrage.hpp"
#include "vistrel/vision/gallery.hpp"
#include "vistrel/vision/reid.hpp"
#include "vistrel/vision/repere.hpp"

namespace vistrel::app {

namespace {

// The fallback aim rule when the settings carry no regle_de. It is an empty object until a framing
// is published, so the drawing has to accept a rule without its four keys.
Json regle_du_cadrage(const studio::CameraRuntime& runtime) {
    const auto cadrage = runtime.cadrage.load();
    if (!cadrage) return Json::object();
    const vision::Visee v = vision::visee(*cadrage);
    return Json{{"target_x", v.target_x}, {"target_y", v.target_y}, {"deadzone_x", v.deadzone_x},
                {"deadzone_y", v.deadzone_y}};
}

}  // namespace

cv::Mat _overlay_camera(const studio::CameraRuntime& runtime, const cv::Mat& image, const vision::Repere& repere,
                        const ReglagesIncrustation& r) {
    const auto tracks = runtime.last_tracks.load();
    const bool vide = !tracks || tracks->rows == 0;
    // An empty room costs nothing, unless the dead zone is being tuned.
    if (vide && !r.show_deadzone) return image;

    // A camera without a controller still gets its boxes: a neutral control, in the dead zone.
    const auto derniere = runtime.last_control.load();
    const control::ControlOutput control = derniere ? *derniere : control::ControlOutput{};

    const auto taille = runtime.size.load();
    // A height of 0 means no size is known yet, and the picture's own rows stand in: a 720-row
    // picture then gives 720.0.
    const double hauteur = taille.hauteur > 0 ? taille.hauteur : image.rows;
    const Json regle = r.regle_de ? r.regle_de(runtime, hauteur) : regle_du_cadrage(runtime);

    overlay::Options o;
    o.show_deadzone = r.show_deadzone;
    o.show_tracks = r.show_tracks;
    if (const auto tetes = runtime.last_heads.load()) o.head_boxes = *tetes;
    const auto identite = runtime.identity.load();
    if (identite && r.gallery) {
        if (const auto carte = identite->snapshot()) {
            for (const auto& [piste, entree] : *carte) {
                const auto nom = r.gallery->name_of(entree.identity);
                // A track whose identity has no name gets no entry at all, rather than an empty
                // label.
                if (!nom || nom->empty()) continue;
                const auto mode = r.gallery->mode_de(entree.identity);
                Json nomme = Json::object();
                nomme["nom"] = *nom;
                nomme["mode"] = mode ? Json(*mode) : Json();
                nomme["par"] = entree.par.empty() ? std::string("corps") : entree.par;
                o.identities[piste] = std::move(nomme);
            }
        }
    }
    if (r.show_skeleton) {
        if (const auto squelette = runtime.last_skeleton.load()) o.skeleton = *squelette;
    }
    // Who the Auto pilot follows colours the head boxes; an empty map: nobody.
    const auto etats = runtime.etats_visages.load();
    o.etats = etats ? *etats : std::map<int, Json>{};
    o.repere = repere;
    // The designated track is tied to its camera: without this test, the same track number on
    // another camera would be marked too.
    if (r.piste_designee_camera && *r.piste_designee_camera == runtime.id) o.designee = r.piste_designee;
    if (const auto groupes = runtime.groupes.load())
        for (const auto& [zone, g] : *groupes) o.groupes.push_back(g);
    if (taille.largeur > 0 && taille.hauteur > 0) o.source_size = std::make_pair(taille.largeur, taille.hauteur);

    const auto cible = runtime.last_target.load();
    const std::optional<control::Target> target = cible ? std::optional<control::Target>(*cible) : std::nullopt;
    // With the dead zone on and nobody in view, the drawing receives an empty matrix, since the
    // tracks pointer may be null.
    return overlay::draw(image, vide ? cv::Mat() : *tracks, target, control, regle, o);
}

}  // namespace vistrel::app
