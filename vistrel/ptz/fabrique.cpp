#include "vistrel/ptz/fabrique.hpp"

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/ptz/login_onvif.hpp"
#include "vistrel/ptz/null.hpp"
#include "vistrel/ptz/onvif_soap.hpp"
#include "vistrel/ptz/tessarine.hpp"
#include "vistrel/ptz/visca.hpp"

namespace vistrel::ptz {

namespace {

class Lecteur {
public:
    explicit Lecteur(const Json& cfg) : cfg_(cfg.is_object() ? cfg : vide()) {}

    std::string hote() const {
        auto it = cfg_.find("host");
        if (it == cfg_.end()) throw ErreurCle("'host'");
        return it->is_string() ? it->get<std::string>() : texte_de(*it);
    }
    std::string tel_quel(const char* cle, const std::string& defaut = {}) const {
        auto it = cfg_.find(cle);
        if (it == cfg_.end()) return defaut;
        return it->is_string() ? it->get<std::string>() : texte_de(*it);
    }
    std::int64_t entier(const char* cle, std::int64_t defaut) const {
        auto it = cfg_.find(cle);
        return it == cfg_.end() ? defaut : en_entier(*it);
    }
    // A network port: a whole number from 1 to 65535, anything else refused before it is cut to
    // 16 bits and sent elsewhere.
    int port(std::int64_t defaut) const {
        const std::int64_t p = entier("port", defaut);
        if (p < 1 || p > 65535)
            throw ErreurValeur("Port invalide : " + std::to_string(p) + " (un port va de 1 à 65535)");
        return static_cast<int>(p);
    }
    double nombre(const char* cle, double defaut) const {
        auto it = cfg_.find(cle);
        return it == cfg_.end() ? defaut : en_reel(*it);
    }
    bool verite(const char* cle, bool defaut) const {
        auto it = cfg_.find(cle);
        return it == cfg_.end() ? defaut : vrai(*it);
    }
    std::string texte(const char* cle) const {
        auto it = cfg_.find(cle);
        return it == cfg_.end() ? std::string() : texte_de(*it);
    }

private:
    static const Json& vide() {
        static const Json v = Json::object();
        return v;
    }
    const Json& cfg_;
};

}  // namespace

std::shared_ptr<PTZBackend> build_ptz(const Json& cfg) {
    const Lecteur l(cfg);
    const Json* b = cfg.is_object() ? membre(cfg, "backend") : nullptr;
    const std::string genre = minuscules(b ? (b->is_string() ? b->get<std::string>() : texte_de(*b)) : std::string("null"));
    if (genre == "visca") {
        // Keys are read in the order of the settings table: the first bad one raises.
        auto host = l.hote();
        auto port = l.port(52381);
        auto adresse = l.entier("camera_address", 1);
        auto entete = l.verite("sony_header", true);
        auto pan = l.entier("max_pan_speed", 24);
        auto tilt = l.entier("max_tilt_speed", 20);
        auto zoom = l.entier("max_zoom_speed", 7);
        auto latence = l.nombre("latency_ms", 60.0);
        return std::make_shared<ViscaIPBackend>(host, port, static_cast<int>(adresse), entete,
                                                static_cast<int>(pan), static_cast<int>(tilt), static_cast<int>(zoom), latence);
    }
    if (genre == "tessarine") {
        auto host = l.hote();
        auto port = l.port(8555);
        auto latence = l.nombre("latency_ms", 80.0);
        auto jeton = l.texte("token");
        return std::make_shared<TessarineBackend>(host, port, latence, 3.0, jeton);
    }
    if (genre == "onvif" || genre == "onvif_soap") {
        ParametresOnvif p;
        p.host = l.hote();
        p.port = l.port(2000);
        const LoginOnvif login = login_onvif_defaut();
        p.username = l.tel_quel("username", login.username);
        p.password = l.tel_quel("password", login.password);
        p.onvif_url = l.tel_quel("onvif_url");
        p.profile_token = l.tel_quel("profile_token");
        p.latency_ms = l.nombre("latency_ms", 120.0);
        p.invert_tilt = l.verite("invert_tilt", false);
        return OnvifSoapBackend::creer(p);
    }
    if (genre == "null" || genre == "none" || genre == "sim") {
        return std::make_shared<NullBackend>(l.verite("verbose", false));
    }
    throw ErreurValeur("Backend PTZ inconnu : " + repr_texte(genre) + " (visca | onvif | tessarine | null)");
}

}  // namespace vistrel::ptz
