#include "vistrel/ptz/vencoder.hpp"

#include <vector>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/ptz/onvif_soap.hpp"
#include "vistrel/ptz/soap.hpp"
#include "vistrel/store.hpp"

namespace vistrel::ptz {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.ptz.vencoder"); }

const char* const _NS =
    "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\"";

// Integers accept no fraction; reals are truncated toward zero.
long long entier_texte(const std::optional<std::string>& t, long long defaut) {
    if (!t || t->empty()) return defaut;
    return en_entier(Json(*t));
}
long long reel_tronque(const std::optional<std::string>& t, long long defaut) {
    if (!t || t->empty()) return defaut;
    return en_entier(Json(reel_depuis_texte(*t)));
}
// The texts of every leaf named `nom` (case counts), in document order.
std::vector<std::string> textes_feuilles(const std::string& xml, const char* nom) {
    std::vector<std::string> r;
    for (std::size_t depart = 0;;) {
        const auto f = feuille_xml(xml, nom, false, false, depart);
        if (!f) return r;
        r.push_back(xml.substr(f->debut, f->fin - f->debut));
        depart = f->suite;
    }
}

long long borne(std::optional<double> b, long long defaut) {
    if (!b || *b == 0.0) return defaut;
    return en_entier(Json(*b));
}

}  // namespace

VideoEncoder::VideoEncoder(const std::string& host, long long port, std::string username, std::string password,
                           const std::string& onvif_url, double timeout, long long gop_length, std::string h264_profile,
                           std::shared_ptr<OnvifSoapBackend> backend)
    : username_(std::move(username)),
      password_(std::move(password)),
      timeout_(timeout),
      gop_length_(gop_length),
      h264_profile_(std::move(h264_profile)),
      _device_url(adresse_device(host, port, onvif_url)),
      _media_url(remplacer_tout(_device_url, "device_service", "media_service")),
      _backend(std::move(backend)) {}

bool VideoEncoder::available() const { return jeton_.disponible(); }

std::string VideoEncoder::token() const { return jeton_.jeton(); }

std::string VideoEncoder::_send(const std::string& body) {
    auto b = _backend ? _backend : backend_pour(_device_url, username_);
    if (b) return b->envoyer_service("media", body);
    return envoyer_direct(_media_url, body, _NS, username_, password_, timeout_);
}

bool VideoEncoder::connect() {
    std::string rep;
    try {
        rep = _send("<trt:GetVideoEncoderConfigurations/>");
    } catch (...) {
        // The panel reads the format every few seconds: one line per episode, not one per read.
        const std::string cause = cause_lecture(std::current_exception(), "du format");
        if (jeton_.echec_nouveau(cause)) log().info("Format vidéo indisponible : %s", cause);
        return false;
    }
    bool nouvelle_absence = false;
    if (!jeton_.retenir(attribut_element(rep, "Configurations", "token"), nouvelle_absence)) {
        if (nouvelle_absence) log().info("Format vidéo indisponible : la caméra n'annonce aucune configuration d'encodeur");
        return false;
    }
    return true;
}

Json _lire_encodeur(const std::string& courant, const std::string& options) {
    Json resolutions = Json::array();
    auto w = textes_feuilles(options, "Width");
    auto h = textes_feuilles(options, "Height");
    for (std::size_t i = 0; i < std::min(w.size(), h.size()); ++i)
        resolutions.push_back(Json{{"w", en_entier(Json(w[i]))}, {"h", en_entier(Json(h[i]))}});
    auto fps = xml_range(options, "FrameRateRange");
    auto debit = xml_range(options, "BitrateRange");
    auto encodage = xml_first(courant, "Encoding");
    Json d = Json::object();
    d["available"] = true;
    d["encoding"] = encodage && !encodage->empty() ? *encodage : std::string("H264");
    Json c = Json::object();
    c["width"] = entier_texte(xml_first(courant, "Width"), 0);
    c["height"] = entier_texte(xml_first(courant, "Height"), 0);
    c["fps"] = reel_tronque(xml_first(courant, "FrameRateLimit"), 30);
    c["bitrate"] = reel_tronque(xml_first(courant, "BitrateLimit"), 0);
    d["current"] = std::move(c);
    d["resolutions"] = std::move(resolutions);
    d["fps_min"] = borne(fps.first, 1);
    d["fps_max"] = borne(fps.second, 30);
    d["bitrate_min"] = borne(debit.first, 500);
    d["bitrate_max"] = borne(debit.second, 20000);
    return d;
}

Json VideoEncoder::describe() {
    if (!available() && !connect()) return Json{{"available", false}};
    std::string courant, options;
    try {
        courant = _send("<trt:GetVideoEncoderConfigurations/>");
        options = _send("<trt:GetVideoEncoderConfigurationOptions><trt:ConfigurationToken>" + echapper_xml(token()) +
                        "</trt:ConfigurationToken></trt:GetVideoEncoderConfigurationOptions>");
    } catch (const std::exception& e) {
        log().debug("Lecture du format vidéo : %s", store::url_sans_identifiants(e.what()));
        return Json{{"available", false}};
    }
    try {
        return _lire_encodeur(courant, options);
    } catch (const Erreur& e) {
        // A number the camera wrote badly: its configuration cannot be read.
        log().debug("Lecture du format vidéo : %s", e.what());
        return Json{{"available", false}};
    }
}

void VideoEncoder::apply(long long width, long long height, long long fps, long long bitrate, std::optional<long long> gop,
                         std::optional<std::string> profile) {
    const Json d = describe();
    // Nothing guessed is ever written: without the camera's own configuration there is no change.
    if (!d.value("available", false) || token().empty()) {
        throw ErreurExecution("Format vidéo non modifié : la caméra n'a pas donné sa configuration d'encodeur");
    }
    const Json& c = d["current"];
    auto choisir = [&](long long v, const char* cle) { return v != 0 ? v : c.at(cle).get<long long>(); };
    const long long w = choisir(width, "width"), h = choisir(height, "height"), f = choisir(fps, "fps"),
                    b = choisir(bitrate, "bitrate");
    const long long g = gop && *gop != 0 ? *gop : gop_length_;
    const std::string p = profile && !profile->empty() ? *profile : h264_profile_;
    const std::string corps =
        "<trt:SetVideoEncoderConfiguration><trt:Configuration token=\"" + echapper_xml(token()) +
        "\"><tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>" + std::to_string(w) + "</tt:Width><tt:Height>" +
        std::to_string(h) + "</tt:Height></tt:Resolution><tt:Quality>50</tt:Quality><tt:RateControl><tt:FrameRateLimit>" +
        std::to_string(f) + "</tt:FrameRateLimit><tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>" +
        std::to_string(b) + "</tt:BitrateLimit></tt:RateControl><tt:H264><tt:GovLength>" + std::to_string(g) +
        "</tt:GovLength><tt:H264Profile>" + echapper_xml(p) +
        "</tt:H264Profile></tt:H264></trt:Configuration><trt:ForcePersistence>true</trt:ForcePersistence>"
        "</trt:SetVideoEncoderConfiguration>";
    const std::string rep = _send(corps);
    if (rep.find("Fault") != std::string::npos) {
        auto m = texte_faute(rep);
        const std::string raison = m ? nettoyer(sans_controles(*m)) : std::string();
        throw ErreurExecution("La caméra a refusé le format vidéo" + (raison.empty() ? std::string() : " : " + raison));
    }
}

}  // namespace vistrel::ptz
