#include "vistrel/app/identites.hpp"

#include <algorithm>
#include <map>

#include <fmt/printf.h>
#include <opencv2/imgcodecs.hpp>

#include "vistrel/app.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/ptz/soap.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/gallery.hpp"
#include "vistrel/vision/head.hpp"

namespace vistrel::app {

namespace {

const char* mots_du_mode(const std::string& mode) {
    if (mode == "corps") return "le corps";
    if (mode == "visage") return "le visage";
    return "le visage et le corps";
}

void page_de(const VistrelApp& app, const std::string& level, const std::string& texte) {
    if (app.hub) app.hub->log(level, texte);
}

struct Vue {
    std::int64_t camera_id = 0;
    std::string par;
    double confiance = 0.0;
};

}  // namespace

void appliquer_seuils(const Json* seuils, vision::IdentityGallery& galerie) {
    if (!seuils || !seuils->is_object() || seuils->empty()) return;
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
    Json seuils = actuels && actuels->is_object() ? *actuels : Json::object();
    if (!corps.is_null()) seuils["corps"] = corps;
    if (!visage.is_null()) seuils["visage"] = visage;
    // Bounded; what does not read as a number takes its default, not the previous value.
    auto bornes = std::make_shared<const Json>(studio::_reid_seuils(seuils));
    s->reid_seuils.store(bornes);
    s->save_prefs();
    _appliquer_reid_seuils();
    page_de(app_, "info", fmt::sprintf("Seuils de reconnaissance : corps %.2f, visage %.2f",
                                       (*bornes)["corps"].get<double>(), (*bornes)["visage"].get<double>()));
}

Json IdentityActions::known_identities() {
    const auto identite = app_.identity.load();
    if (!identite) return Json::array();
    std::map<int, Vue> vues;
    if (app_.studio) {
        const auto runtimes = app_.studio->runtimes();
        for (const auto& [camera_id, rt] : runtimes ? *runtimes : studio::Runtimes()) {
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
        const auto vue = id && id->is_number_integer() ? vues.find(id->get<int>()) : vues.end();
        const bool visible = vue != vues.end();
        f["visible"] = visible;
        f["camera_id"] = visible ? Json(vue->second.camera_id) : Json();
        f["par"] = visible ? Json(vue->second.par) : Json();
        f["confiance"] = visible ? Json(arrondi(vue->second.confiance, 3)) : Json();
        const Json* nom = membre(f, "name");
        tries.emplace_back(nom && nom->is_string() ? minuscules(nom->get<std::string>()) : std::string(), std::move(f));
    }
    // Code-point order of the lower-cased names is the byte order of their UTF-8.
    std::stable_sort(tries.begin(), tries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json liste = Json::array();
    for (auto& [cle, f] : tries) liste.push_back(std::move(f));
    return liste;
}

std::optional<std::string> IdentityActions::_vignette(const cv::Mat* entree) {
    if (!entree || entree->empty()) return std::nullopt;
    try {
        std::vector<unsigned char> jpeg;
        if (!cv::imencode(".jpg", *entree, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85})) return std::nullopt;
        return ptz::base64(std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> IdentityActions::_vignette_corps(const cv::Mat& image, const vision::Boite& boite) {
    const auto identite = app_.identity.load();
    if (!identite || !identite->extractor) return std::nullopt;
    const cv::Mat entree = identite->extractor->entree(boite, image);
    return _vignette(&entree);
}

std::optional<std::string> IdentityActions::_vignette_visage(const cv::Mat& image, const cv::Mat& points) {
    if (points.empty() || points.total() < 10) return std::nullopt;
    const cv::Mat entree = vision::FaceDetector::entree(image, points);
    return _vignette(&entree);
}

bool IdentityActions::identity_mode(const std::string& name, const std::string& mode) {
    const auto identite = app_.identity.load();
    if (!identite) return false;
    auto& galerie = *identite->gallery;
    const auto id = galerie.id_for_name(Json(name));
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
    if (!id || !galerie.retirer_reference(*id, kind, index)) return false;
    _sauver_identites();
    page_de(app_, "info", "« " + name + " » : une référence de " + kind + " retirée");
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
    const auto lien = gestionnaire->identity_of(static_cast<int>(*piste));
    if (!lien) return "";
    return identite->gallery->name_of(lien->identity).value_or("");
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

void IdentityActions::_sauver_identites() {
    const auto identite = app_.identity.load();
    const auto chemin = app_._identity_path.load();
    if (identite && chemin) identite->gallery->save(*chemin);
}

}  // namespace vistrel::app
