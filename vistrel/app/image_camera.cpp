// The camera panel's image settings and video format of the camera being tuned, the format
// change with its stream reopening, and the clean full-size capture of any camera. Each runs on a
// worker or a camera's settings queue, never on the control-room loop.
#include <opencv2/imgcodecs.hpp>

#include "vistrel/app.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/ptz/imaging.hpp"
#include "vistrel/ptz/vencoder.hpp"
#include "vistrel/store.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel {

namespace {

constexpr std::size_t RAISON_MAX = 120;

// An error text fit for the page: an address's login never shows, then the cut.
std::string raison(std::exception_ptr e) {
    return tronquer(store::url_sans_identifiants(message_erreur(e)), RAISON_MAX);
}

Json role_de(const studio::CameraRuntime& rt) {
    auto r = rt.role.load();
    return r ? Json(*r) : Json(nullptr);
}

}  // namespace

Json VistrelApp::image_settings() {
    const auto rt = studio ? studio->selected_runtime() : nullptr;
    if (!rt) return Json{{"available", false}, {"reason", "aucune caméra"}};
    const auto img = rt->imaging();
    if (!img)
        return Json{{"available", false},
                    {"camera_id", rt->id},
                    {"camera", rt->name.texte()},
                    {"role", role_de(*rt)},
                    {"reason", "caméra fixe — pas de réglages ONVIF"}};
    Json d;
    try {
        d = img->describe();
    } catch (...) {
        return Json{{"available", false},
                    {"camera_id", rt->id},
                    {"camera", rt->name.texte()},
                    {"role", role_de(*rt)},
                    {"reason", raison(std::current_exception())}};
    }
    if (!d.is_object()) d = Json{{"available", false}};
    const auto c = config();
    const Json* ptz_cfg = membre(*c, "ptz");
    const Json* inverse = ptz_cfg && ptz_cfg->is_object() ? membre(*ptz_cfg, "exposure_inverted") : nullptr;
    // Which camera was read: the page drops a read that lands after the operator chose another.
    d["camera_id"] = rt->id;
    d["camera"] = rt->name.texte();
    d["role"] = role_de(*rt);
    d["exposure_inverted"] = inverse ? vrai(*inverse) : true;
    return d;
}

Json VistrelApp::video_format() {
    const auto rt = studio ? studio->selected_runtime() : nullptr;
    const auto enc = rt ? rt->vencoder() : nullptr;
    if (!enc) return Json{{"available", false}};
    Json d;
    try {
        d = enc->describe();
    } catch (...) {
        return Json{{"available", false}, {"reason", raison(std::current_exception())}};
    }
    if (!d.is_object()) d = Json{{"available", false}};
    d["camera"] = rt->name.texte();
    return d;
}

void VistrelApp::apply_camera_video_format(const std::shared_ptr<studio::CameraRuntime>& runtime, std::int64_t width,
                                           std::int64_t height, std::int64_t fps, std::int64_t bitrate) {
    if (!runtime || runtime->_ferme.load()) return;
    const auto enc = runtime->vencoder();
    if (!enc) return;
    enc->apply(width, height, fps, bitrate);
    hub->log("info", runtime->name + " : format " + std::to_string(width) + "x" + std::to_string(height) + " @ " +
                         std::to_string(fps) + " fps");
    const Json* genre = membre(runtime->source_cfg, "source");
    if (!genre || *genre != "rtsp") return;
    _attendre(1.0);
    // Closed or replaced under the same id during the pause: that camera is not this one.
    if (studio && studio->runtime(runtime->id) == runtime) runtime->reopen();
}

server::Jpeg VistrelApp::capture_camera(const Json& camera_id) {
    const std::int64_t id = en_entier(camera_id);
    const auto rt = studio ? studio->runtime(id) : nullptr;
    if (!rt) return nullptr;
    const cv::Mat image = rt->latest_image();
    if (image.empty()) return nullptr;
    std::vector<unsigned char> octets;
    try {
        if (!cv::imencode(".jpg", image, octets, {cv::IMWRITE_JPEG_QUALITY, CAPTURE_QUALITE})) return nullptr;
    } catch (const cv::Exception&) {
        return nullptr;
    }
    return std::make_shared<const std::vector<unsigned char>>(std::move(octets));
}

}  // namespace vistrel
