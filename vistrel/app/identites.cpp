/*
 * Carries out the operator's actions on the recognised people and reports most results as a line
 * in the People panel. Actions load the shared identity manager, camera runtimes and held photo
 * once into local pointers, test them, then work on the gallery those pointers lead to. References
 * come by two paths: a clicked track on a live camera, or a photo that is first analysed, then
 * held until a person in it is chosen. Both paths fetch or create the named person, add body and
 * face embeddings with thumbnails, and write the identities file once something was added.
 */
#include "vistrel/app/identites.hpp"

#include <algorithm>
#include <map>

#include <fmt/printf.h>

#include "vistrel/app.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/detection.hpp"
#include "vistrel/vision/gallery.hpp"
#include "vistrel/vision/head.hpp"
#include "vistrel/vision/photo.hpp"
#include "vistrel/vision/tete.hpp"

namespace vistrel::app {

namespace {

const journal::Logger& log() { return journal::logger(LOGGER_IDENTITES); }

// A name as the gallery stores it: trimmed, its first 40 characters.
std::string nom_normalise(std::string_view name) { return tronquer(nettoyer(name), 40); }

// A mode given as a non-empty text; anything else leaves the mode as it is.
std::optional<std::string> mode_donne(const Json& mode) {
    if (!mode.is_string() || mode.get<std::string>().empty()) return std::nullopt;
    return mode.get<std::string>();
}

// The separator depends on what is already built, so one entry stands alone and {"corps",
// "visage"} gives "corps + visage".
std::string joindre(const std::vector<std::string>& ajouts) {
    std::string r;
    for (const auto& a : ajouts) r += (r.empty() ? "" : " + ") + a;
    return r;
}

Json refus(const std::string& raison) { return Json{{"ok", false}, {"raison", raison}}; }

// Copies row i into a vector that owns its values, so the result outlives the matrix. The
// conversion to CV_32F comes first because the float iterators need that element type.
vision::Empreinte ligne(const cv::Mat& m, int i) {
    cv::Mat f;
    m.row(i).convertTo(f, CV_32F);
    return vision::Empreinte(f.begin<float>(), f.end<float>());
}

// Any mode other than the two tested, "deux" included, reads as face and body together.
const char* mots_du_mode(const std::string& mode) {
    if (mode == "corps") return "le corps";
    if (mode == "visage") return "le visage";
    return "le visage et le corps";
}

// The People panel's lines, whether a command, a photo's request or the live picture wrote them.
void page_de(const VistrelApp& app, const std::string& level, const std::string& texte) {
    if (app.hub) app.hub->log_volet(server::volets::PERSONNES, level, texte);
}

// Where one identity is seen now: the camera, what recognised it, and the confidence.
// known_identities keeps one of these per identity number.
struct Vue {
    std::int64_t camera_id = 0;
    std::string par;
    double confiance = 0.0;
};

}  // namespace

void appliquer_seuils(const Json* seuils, vision::IdentityGallery& galerie) {
    if (!seuils || !seuils->is_object() || seuils->empty()) return;
    // Each threshold is stored on its own, so a record holding just one of them leaves the other
    // in the gallery as it was.
    if (const Json* corps = membre(*seuils, "corps")) galerie.match_threshold.store(en_reel(*corps));
    if (const Json* visage = membre(*seuils, "visage")) galerie.seuil_visage.store(en_reel(*visage));
}

void IdentityActions::_appliquer_reid_seuils() {
    const auto identite = app_.identity.load();
    if (!identite || !app_.studio) return;
    const auto seuils = app_.studio->reid_seuils.load();
    appliquer_seuils(seuils.get(), *identite->gallery);
}

void IdentityActions::set_reid_seuils(const Json& corps, const Json& visage) {
    studio::Studio* s = app_.studio.get();
    if (!s) return;
    const auto actuels = s->reid_seuils.load();
    // Works on a copy: the stored record is shared and const, so a change is made by replacing it
    // whole. Starting from the current values is what lets a null argument keep its threshold.
    Json seuils = actuels && actuels->is_object() ? *actuels : Json::object();
    if (!corps.is_null()) seuils["corps"] = corps;
    if (!visage.is_null()) seuils["visage"] = visage;
    // Bounded; what does not read as a number takes its default, not the previous value.
    auto bornes = std::make_shared<const Json>(studio::_reid_seuils(seuils));
    // The store must come first, since _appliquer_reid_seuils reads the record back from the
    // studio rather than receiving it. The panel line then shows the bounded values, not the ones
    // passed in.
    s->reid_seuils.store(bornes);
    s->save_prefs();
    _appliquer_reid_seuils();
    page_de(app_, "info", fmt::sprintf("Seuils de reconnaissance : corps %.2f, visage %.2f",
                                       (*bornes)["corps"].get<double>(), (*bornes)["visage"].get<double>()));
}

// Works in two passes: first a map from identity number to the place it is seen, built from the
// runtimes' track snapshots, then the gallery's cards completed from that map and sorted. Without
// an identity manager the list is empty; without a studio the cards still come out, all marked not
// visible.
Json IdentityActions::known_identities() {
    const auto identite = app_.identity.load();
    if (!identite) return Json::array();
    std::map<int, Vue> vues;
    if (app_.studio) {
        const auto runtimes = app_.studio->runtimes();
        for (const auto& [camera_id, rt] : runtimes ? *runtimes : studio::Runtimes()) {
            // A camera may have no runtime, no identity manager or no snapshot yet; each step
            // passes null on, and the single test below skips that camera.
            const auto gestionnaire = rt ? rt->identity.load() : nullptr;
            const auto pistes = gestionnaire ? gestionnaire->snapshot() : nullptr;
            if (!pistes) continue;
            // The first camera in the control room's order, then its first track, wins.
            for (const auto& [piste, e] : *pistes)
                vues.emplace(e.identity, Vue{camera_id, e.par.empty() ? "corps" : e.par, e.confidence});
        }
    }
    Json fiches = identite->gallery->fiches();
    std::vector<std::pair<std::string, Json>> tries;
    for (auto& f : fiches) {
        const Json* id = membre(f, "id");
        // A card whose id is missing or not an integer gets end(), the same result as a person
        // nobody sees.
        const auto vue = id && id->is_number_integer() ? vues.find(id->get<int>()) : vues.end();
        const bool visible = vue != vues.end();
        f["visible"] = visible;
        // The keys are present on each card either way, with null for a person not in view, so a
        // reader need not test for their existence.
        f["camera_id"] = visible ? Json(vue->second.camera_id) : Json();
        f["par"] = visible ? Json(vue->second.par) : Json();
        f["confiance"] = visible ? Json(arrondi(vue->second.confiance, 3)) : Json();
        const Json* nom = membre(f, "name");
        // nom points inside f. That is sound here because std::move is just a cast: the
        // lower-cased key is fully built before the pair takes the card's contents.
        tries.emplace_back(nom && nom->is_string() ? minuscules(nom->get<std::string>()) : std::string(), std::move(f));
    }
    // Code-point order of the lower-cased names is the byte order of their UTF-8.
    std::stable_sort(tries.begin(), tries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json liste = Json::array();
    for (auto& [cle, f] : tries) liste.push_back(std::move(f));
    return liste;
}

std::optional<std::string> IdentityActions::_vignette(const cv::Mat* entree) {
    if (!entree) return std::nullopt;
    return vision::jpeg_base64(*entree);
}

// The extractor belongs to the identity manager and may be absent even when the manager exists,
// hence both tests. The thumbnail shows the crop the extractor prepares, not a separate cut of the
// image.
std::optional<std::string> IdentityActions::_vignette_corps(const cv::Mat& image, const vision::Boite& boite) {
    const auto identite = app_.identity.load();
    if (!identite || !identite->extractor) return std::nullopt;
    const cv::Mat entree = identite->extractor->entree(boite, image);
    return _vignette(&entree);
}

std::optional<std::string> IdentityActions::_vignette_visage(const cv::Mat& image, const cv::Mat& points) {
    // Five landmarks of x and y make 10 values. total() counts elements and not channels, so a 5x2
    // single-channel matrix passes with 10.
    if (points.empty() || points.total() < 10) return std::nullopt;
    const cv::Mat entree = vision::FaceDetector::entree(image, points);
    return _vignette(&entree);
}

bool IdentityActions::identity_mode(const std::string& name, const std::string& mode) {
    const auto identite = app_.identity.load();
    if (!identite) return false;
    auto& galerie = *identite->gallery;
    const auto id = galerie.id_for_name(Json(name));
    // The id is tested first, so *id is never read for an unknown name. An unknown name and a mode
    // the gallery turns down end in the same warning, and the file is written only after a change.
    if (!id || !galerie.set_mode(*id, mode)) {
        page_de(app_, "warn", "Mode de reconnaissance refusé pour « " + name + " » (" + mode + ")");
        return false;
    }
    _sauver_identites();
    page_de(app_, "info", "« " + name + " » : reconnue par " + mots_du_mode(mode));
    return true;
}

bool IdentityActions::identity_ref_remove(const std::string& name, const std::string& kind, std::int64_t index) {
    const auto identite = app_.identity.load();
    if (!identite) return false;
    auto& galerie = *identite->gallery;
    const auto id = galerie.id_for_name(Json(name));
    // A refusal here is silent, unlike identity_mode: the caller learns of it from the returned
    // false alone, and neither the gallery's file nor the panel is touched.
    if (!id || !galerie.retirer_reference(*id, kind, index)) return false;
    _sauver_identites();
    page_de(app_, "info", "« " + name + " » : une référence de " + kind + " retirée");
    return true;
}

// The model, camera, track and name are all checked before the gallery is touched, so those
// refusals create nobody. The body and the face are then tried independently, and ajouts records
// which of them succeeded.
bool IdentityActions::identity_add_live(const std::string& name, const Json& camera_id, const Json& track_id,
                                        bool corps, bool visage, const Json& mode) {
    const auto identite = app_.identity.load();
    if (!identite) {
        page_de(app_, "warn", "Référence impossible : le modèle d'apparence n'est pas chargé");
        return false;
    }
    // A null camera id is caught before the conversion, so it leads to the "click someone first"
    // message instead of a conversion error.
    const auto rt = camera_id.is_null() || !app_.studio ? nullptr : app_.studio->runtime(en_entier(camera_id));
    if (!rt || track_id.is_null()) {
        page_de(app_, "warn", "Référence impossible : cliquez d'abord quelqu'un sur l'image");
        return false;
    }
    const std::int64_t piste = en_entier(track_id);
    // Each field read once: the analysis thread replaces them whole at every pass.
    const cv::Mat image = rt->latest_image();
    const auto pistes = rt->last_tracks.load();
    int rang = -1;
    // Columns 0 to 3 hold the box and column 4 the track id, so a narrower matrix cannot be
    // searched.
    if (pistes && pistes->cols >= 5) {
        for (int i = 0; i < pistes->rows && rang < 0; ++i) {
            // Track ids sit in the matrix as floats: 17.0 is cast back to 17 before the
            // comparison. The loop condition stops at the first matching row.
            if (static_cast<std::int64_t>(pistes->at<float>(i, 4)) == piste) rang = i;
        }
    }
    if (image.empty() || rang < 0) {
        page_de(app_, "warn", "Référence impossible : la personne cliquée n'est plus à l'image");
        return false;
    }
    auto& galerie = *identite->gallery;
    const std::string nom = nom_normalise(name);
    if (nom.empty()) {
        page_de(app_, "warn", "Référence impossible : il faut un nom");
        return false;
    }
    const auto voulu = mode_donne(mode);
    // The fallback "deux" goes to creer_nommee alone. set_mode runs only for a mode the caller
    // gave, so adding a reference without one does not force a mode on the person.
    const int id = galerie.creer_nommee(Json(nom), voulu.value_or("deux"));
    if (voulu) galerie.set_mode(id, *voulu);

    std::vector<std::string> ajouts;
    // pistes needs no new null test: rang can be 0 or more only if the search above went through
    // it.
    const vision::Boite boite = {pistes->at<float>(rang, 0), pistes->at<float>(rang, 1), pistes->at<float>(rang, 2),
                                 pistes->at<float>(rang, 3)};
    if (corps && identite->extractor) {
        // The extractor takes a matrix of boxes, one per row. With a single box, its embedding is
        // row 0 of the result.
        const cv::Mat boites = (cv::Mat_<float>(1, 4) << static_cast<float>(boite[0]), static_cast<float>(boite[1]),
                                static_cast<float>(boite[2]), static_cast<float>(boite[3]));
        const cv::Mat empreintes = identite->extractor->embed(boites, image);
        if (!empreintes.empty() && empreintes.rows > 0) {
            galerie.ajouter_reference(id, ligne(empreintes, 0), _vignette_corps(image, boite));
            ajouts.push_back("corps");
        }
    }
    if (visage) {
        // Only a face the latest pass bound to this very track; never computed again here.
        const auto visages = rt->last_visages.load();
        const auto points = rt->last_visages_points.load();
        const int cle = static_cast<int>(piste);
        const vision::Empreinte* empreinte = nullptr;
        if (visages) {
            if (const auto v = visages->find(cle); v != visages->end()) empreinte = &v->second;
        }
        // A missing face is a warning, not an end: a body reference taken above still counts and
        // still gets saved.
        if (!empreinte) {
            page_de(app_, "warn", "« " + nom + " » : visage non vu à cet instant — référence de corps seulement");
        } else {
            // Stays empty when the track has no landmarks. The face embedding is then added all
            // the same, just without a thumbnail.
            cv::Mat reperes;
            if (points) {
                if (const auto p = points->find(cle); p != points->end()) reperes = p->second;
            }
            galerie.ajouter_visage(id, *empreinte, _vignette_visage(image, reperes));
            ajouts.push_back("visage");
        }
    }
    if (ajouts.empty()) {
        page_de(app_, "warn", "« " + nom + " » : aucune référence prise");
        return false;
    }
    _sauver_identites();
    page_de(app_, "info", "« " + nom + " » : référence ajoutée (" + joindre(ajouts) + ")");
    return true;
}

std::string IdentityActions::piste_designee_nom() {
    // Each read once: the designation is written on the control-room loop.
    const auto camera = app_.piste_designee_camera;
    const auto piste = app_.piste_designee;
    const auto rt = app_.studio ? app_.studio->runtime(camera.value_or(studio::ADHOC_ID)) : nullptr;
    const auto gestionnaire = rt ? rt->identity.load() : nullptr;
    const auto identite = app_.identity.load();
    if (!gestionnaire || !piste || !identite) return "";
    // The designation names a track, not a person. The runtime's manager gives the identity bound
    // to that track, and the gallery gives the name of that identity.
    const auto lien = gestionnaire->identity_of(static_cast<int>(*piste));
    if (!lien) return "";
    return identite->gallery->name_of(lien->identity).value_or("");
}

void IdentityActions::name_current_identity(const std::string& name, const Json& mode) {
    const std::string nom = nom_normalise(name);
    if (nom.empty()) return;
    // Each read once: the designation is written on the control-room loop.
    const auto camera = app_.piste_designee_camera;
    const auto piste = app_.piste_designee;
    // With no camera designated, the track is looked up on the ADHOC_ID runtime.
    const auto rt = app_.studio ? app_.studio->runtime(camera.value_or(studio::ADHOC_ID)) : nullptr;
    const auto gestionnaire = rt ? rt->identity.load() : nullptr;
    if (!gestionnaire || !piste) {
        page_de(app_, "error", "Personne à nommer : cliquez d'abord quelqu'un sur l'image");
        return;
    }
    const auto lien = gestionnaire->identity_of(static_cast<int>(*piste));
    if (!lien) {
        page_de(app_, "error", "Identité pas encore établie — laisse une seconde au ReID");
        return;
    }
    // The gallery is taken from the same manager that gave the identity number, so the number is
    // used where it has its meaning.
    auto& galerie = *gestionnaire->gallery;
    galerie.assign_name(lien->identity, Json(nom));
    if (const auto voulu = mode_donne(mode)) galerie.set_mode(lien->identity, *voulu);
    _sauver_identites();
    page_de(app_, "info", "Personne enregistrée : « " + nom + " »");
    // Runs after the name is assigned and saved, and its result is ignored, so the naming holds
    // even if no reference can be taken. The null mode leaves the one set above in place.
    identity_add_live(nom, camera ? Json(*camera) : Json(), Json(*piste), true, true, Json());
}

void IdentityActions::forget_identity(const std::string& name) {
    const auto identite = app_.identity.load();
    if (!identite) return;
    const auto id = identite->gallery->id_for_name(Json(name));
    if (!id) return;
    identite->gallery->forget(*id);
    _sauver_identites();
    page_de(app_, "info", "« " + name + " » oubliée");
}

// Decodes, detects people, attaches faces to them, then describes each person to the page by box
// index. That index is what photo_referencer later receives, and it refers to the boxes stored
// here.
Json IdentityActions::photo_analyser(const std::string& octets) {
    const auto detecteur = app_.detector.load();
    if (!detecteur) return refus("les modèles ne sont pas encore chargés — réessayez dans un instant");
    auto lue = vision::decoder(octets);
    if (lue.image.empty()) return refus(lue.raison);
    const cv::Mat& image = lue.image;
    const int hauteur = image.rows, largeur = image.cols;
    vision::Detection detection;
    // A failed person detection refuses the photo, since there would be nobody to choose. A
    // failure in the face step further down only costs the faces.
    try {
        detection = vision::detecter_image(*detecteur, image);
    } catch (const std::exception& e) {
        log().exception(journal::Niveau::ERROR, std::current_exception(), "Détection sur photo impossible");
        return refus(std::string("détection impossible : ") + e.what());
    }
    const cv::Mat& boxes = detection.boxes();
    if (boxes.empty() || boxes.rows == 0) return refus("aucune personne trouvée sur cette photo");
    cv::Mat b;
    // The reads below use at<float>, which needs this element type whatever the detector returned.
    boxes.convertTo(b, CV_32F);

    std::map<int, vision::Visage> visages;
    if (const auto faces = app_.face_detector.load()) {
        try {
            const auto trouves = faces->detecter(image);
            // Lays the boxes out like live tracks, with the box index in column 4 where a track id
            // would be. The faces therefore come back keyed by box index, which is how the loop
            // below and photo_referencer look them up.
            cv::Mat personnes(b.rows, 5, CV_32F);
            std::map<int, vision::Points> squelettes;
            const auto& points = detection.points();
            for (int i = 0; i < b.rows; ++i) {
                for (int c = 0; c < 4; ++c) personnes.at<float>(i, c) = b.at<float>(i, c);
                personnes.at<float>(i, 4) = static_cast<float>(i);
                // There may be fewer skeletons than boxes; a person without one is simply left out
                // of the map.
                if (static_cast<std::size_t>(i) < points.size()) squelettes[i] = points[static_cast<std::size_t>(i)];
            }
            visages = vision::RepereTete::_associer(personnes, trouves, squelettes);
        } catch (const std::exception& e) {
            log().warning("Visages illisibles sur la photo : %s", e.what());
            // The photo remains usable for body references, with each person marked as having no
            // face.
            visages.clear();
        }
    }

    Json personnes = Json::array();
    for (int i = 0; i < b.rows; ++i) {
        const auto v = visages.find(i);
        // Corners are sent as fractions of the image, so the page can draw them at any display
        // size: on a photo 1920 wide, x1 = 480 gives 0.25.
        personnes.push_back(Json{{"i", i},
                                 {"x1", b.at<float>(i, 0) / static_cast<double>(largeur)},
                                 {"y1", b.at<float>(i, 1) / static_cast<double>(hauteur)},
                                 {"x2", b.at<float>(i, 2) / static_cast<double>(largeur)},
                                 {"y2", b.at<float>(i, 3) / static_cast<double>(hauteur)},
                                 {"conf", arrondi(b.cols > 4 ? b.at<float>(i, 4) : 0.0, 3)},
                                 {"visage", v != visages.end() && !v->second.empreinte.empty()}});
    }
    // Reached only when at least one person was found. The refusals above return before the store
    // below, so a photo held earlier stays held when a new one is refused.
    Json r = {{"ok", true}, {"largeur", largeur}, {"hauteur", hauteur}};
    // Sent for HEIF alone, a format many browsers cannot display themselves.
    if (lue.heif) r["apercu"] = vision::apercu_jpeg(image);
    r["personnes"] = std::move(personnes);
    app_._photo_en_cours.store(std::make_shared<const PhotoEnCours>(PhotoEnCours{image, b, std::move(visages)}));
    return r;
}

// Checks the held photo, name, model and index before touching the gallery, then adds the
// requested references. The photo is released only on success, so after a refusal the operator can
// try again without a new analysis.
Json IdentityActions::photo_referencer(const Json& index, const Json& nom_recu, const Json& corps_recu,
                                       const Json& visage_recu, const Json& mode) {
    if (index.is_null()) {
        app_._photo_en_cours.store(nullptr);
        return Json{{"ok", true}, {"abandon", true}};
    }
    // This pointer keeps the photo alive for the whole call even if the slot is replaced. It is
    // also the expected value of the exchange at the end, which empties the slot only if it still
    // holds this same photo.
    auto photo = app_._photo_en_cours.load();
    if (!photo) return refus("aucune photo analysée");
    const std::string nom = nom_normalise(nom_recu.is_null() ? std::string() : texte_de(nom_recu));
    if (nom.empty()) return refus("il faut un nom");
    const auto identite = app_.identity.load();
    if (!identite) return refus("le modèle d'apparence n'est pas chargé");
    std::int64_t i = -1;
    try {
        i = en_entier(index);
    } catch (const std::exception&) {
        // A value that does not convert joins the out-of-range case: with three boxes, 0 to 2
        // pass, while -1 and 3 are refused.
        i = -1;
    }
    if (i < 0 || i >= photo->boxes.rows) return refus("personne inconnue sur cette photo");
    const int rang = static_cast<int>(i);
    const bool corps = vrai(corps_recu), visage = vrai(visage_recu);

    auto& galerie = *identite->gallery;
    // Must be read before creer_nommee, after which the name exists in any case. It decides
    // whether a refusal removes the person and whether the answer says "créée" or "enrichie".
    const bool nouvelle = !galerie.id_for_name(Json(nom));
    const auto voulu = mode_donne(mode);
    const int id = galerie.creer_nommee(Json(nom), voulu.value_or("deux"));
    if (voulu) galerie.set_mode(id, *voulu);
    // A person made by this call leaves again with a refusal: no name without references.
    const auto refuser = [&](const std::string& raison) {
        if (nouvelle) galerie.forget(id);
        return refus(raison);
    };

    std::vector<std::string> ajouts;
    const cv::Mat& b = photo->boxes;
    const vision::Boite boite = {b.at<float>(rang, 0), b.at<float>(rang, 1), b.at<float>(rang, 2), b.at<float>(rang, 3)};
    if (corps) {
        // Only the four corner columns go to the extractor, as the held boxes may carry more, such
        // as the confidence. An absent extractor gives an empty matrix and so the same refusal as
        // a failed embedding.
        const cv::Mat empreintes =
            identite->extractor ? identite->extractor->embed(b.row(rang).colRange(0, 4), photo->image) : cv::Mat();
        // A requested body that fails refuses the whole call, before the face is tried, whereas a
        // missing face is tolerated once a body has been added.
        if (empreintes.empty() || empreintes.rows == 0) return refuser("empreinte de corps non calculable");
        galerie.ajouter_reference(id, ligne(empreintes, 0), _vignette_corps(photo->image, boite));
        ajouts.push_back("corps");
    }
    if (visage) {
        const auto v = photo->visages.find(rang);
        if (v != photo->visages.end() && !v->second.empreinte.empty()) {
            galerie.ajouter_visage(id, ligne(v->second.empreinte, 0), _vignette_visage(photo->image, v->second.points));
            ajouts.push_back("visage");
        }
    }
    if (ajouts.empty()) {
        // The face is blamed only when it alone was asked for; with neither box ticked the general
        // reason is given.
        return refuser(visage && !corps ? "aucun visage vu sur cette personne" : "aucune référence prise");
    }
    _sauver_identites();
    // One photo, one reference; a photo analysed meanwhile stays held.
    app_._photo_en_cours.compare_exchange_strong(photo, nullptr);

    // The counts from the gallery under its lock: a person forgotten meanwhile counts 0.
    std::size_t n_corps = 0, n_visages = 0;
    {
        std::lock_guard verrou(galerie.verrou());
        if (const vision::Personne* p = galerie.personne(id)) {
            n_corps = p->corps_refs.size();
            n_visages = p->visage_refs.size();
        }
    }
    page_de(app_, "info",
            std::string("Référence ") + (nouvelle ? "créée" : "ajoutée") + " pour « " + nom + " » depuis une photo (" +
                joindre(ajouts) + ")");
    // "references" is the sum of the two counts after the addition: 2 body and 1 face references
    // give 3.
    return Json{{"ok", true},
                {"nom", nom},
                {"geste", nouvelle ? "créée" : "enrichie"},
                {"ajouts", ajouts},
                {"references", n_corps + n_visages},
                {"corps", n_corps},
                {"visages", n_visages}};
}

// Does nothing until both the manager and the path are set, so callers can invoke it without
// testing either.
void IdentityActions::_sauver_identites() {
    const auto identite = app_.identity.load();
    const auto chemin = app_._identity_path.load();
    if (identite && chemin) identite->gallery->save(*chemin);
}

}  // namespace vistrel::app
