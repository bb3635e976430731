#include "vistrel/video/video.hpp"

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/video/avfoundation.hpp"
#include "vistrel/video/local.hpp"
#include "vistrel/video/rtsp.hpp"

namespace vistrel::video {

namespace {

const Json& requis(const Json& cfg, const char* cle) {
    const Json* v = membre(cfg, cle);
    if (!v) throw ErreurCle(std::string("'") + cle + "'");
    return *v;
}

bool vrai_ou(const Json& cfg, const char* cle, bool defaut) {
    const Json* v = membre(cfg, cle);
    return v ? vrai(*v) : defaut;
}

int entier_ou(const Json& cfg, const char* cle, int defaut) {
    const Json* v = membre(cfg, cle);
    return v ? static_cast<int>(en_entier(*v)) : defaut;
}

}  // namespace

std::unique_ptr<VideoSource> build_video_source(const Json& cfg) {
    const Json* source = membre(cfg, "source");
    // str() of the value, so that a null kind reads "none" and is refused like any other.
    const std::string genre = minuscules(source ? texte_de(*source) : std::string("rtsp"));
    if (genre == "rtsp") {
        return std::make_unique<RtspSource>(texte_de(requis(cfg, "url")), vrai_ou(cfg, "drop_late_frames", true), 2.0,
                                            0, vrai_ou(cfg, "low_latency", true));
    }
    if (genre == "file") {
        return std::make_unique<FileSource>(texte_de(requis(cfg, "url")), vrai_ou(cfg, "loop", true),
                                            vrai_ou(cfg, "realtime", true));
    }
    if (genre == "usb") {
#ifdef __APPLE__
        // OpenCV's AVFoundation back-end cannot choose a camera's format, nor name the device.
        const Json* fps = membre(cfg, "fps");
        return std::make_unique<AvfSource>(texte_ou(cfg, "device", ""), entier_ou(cfg, "index", 0),
                                           entier_ou(cfg, "width", 1280), entier_ou(cfg, "height", 720),
                                           fps ? en_reel(*fps) : 30.0);
#endif
        return std::make_unique<UsbSource>(entier_ou(cfg, "index", 0), entier_ou(cfg, "width", 1280),
                                           entier_ou(cfg, "height", 720), entier_ou(cfg, "fps", 30));
    }
    if (genre == "ndi") return std::make_unique<NdiSource>(texte_de(requis(cfg, "url")));
    throw ErreurValeur("Source vidéo inconnue : '" + genre + "' (rtsp | file | usb | ndi)");
}

}  // namespace vistrel::video
