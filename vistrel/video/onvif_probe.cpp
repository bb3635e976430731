#include "vistrel/video/onvif_probe.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/http.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/macos.hpp"
#include "vistrel/ptz/soap.hpp"
#include "vistrel/store.hpp"

namespace vistrel::video {

namespace {

const journal::Logger& log() { return journal::logger(LOGGER_ONVIF_PROBE); }

constexpr const char* CAPACITES_TOUTES = "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>";
constexpr const char* CAPACITES_MEDIA = "<tds:GetCapabilities><tds:Category>Media</tds:Category></tds:GetCapabilities>";
constexpr const char* PROFILS = "<trt:GetProfiles/>";

std::string demande_flux(const std::string& jeton) {
    return "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP"
           "</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>" +
           jeton + "</trt:ProfileToken></trt:GetStreamUri>";
}

struct Secours {
    std::mutex m;
    std::vector<ptz::LoginOnvif> flux, sonde;
};
Secours& secours() {
    static Secours s;
    return s;
}
using ListeSecours = std::vector<ptz::LoginOnvif> Secours::*;
void fixer(ListeSecours liste, std::vector<ptz::LoginOnvif> logins) {
    std::lock_guard l(secours().m);
    secours().*liste = std::move(logins);
}
std::vector<ptz::LoginOnvif> lire(ListeSecours liste) {
    std::lock_guard l(secours().m);
    return secours().*liste;
}

bool car_de_mot(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || u == '_' || u >= 0x80;
}

// Every value of `token="…"` from `depart` on (the attribute beginning a word, the value not
// empty), with `garder` choosing; the search goes on after each value taken.
void valeurs_token(std::string_view xml, std::size_t debut, std::size_t fin, bool (*garder)(std::string_view),
                   std::vector<std::string>& sortie, bool une_seule) {
    constexpr std::string_view MOTIF = "token=\"";
    for (std::size_t p = debut; p < fin;) {
        const std::size_t a = xml.find(MOTIF, p);
        if (a == std::string_view::npos || a >= fin) return;
        p = a + 1;
        if (a > 0 && car_de_mot(xml[a - 1])) continue;
        const std::size_t v = a + MOTIF.size();
        const std::size_t e = xml.find('"', v);
        if (e == std::string_view::npos) return;
        const std::string_view valeur = xml.substr(v, e - v);
        if (valeur.empty() || (garder && !garder(valeur))) continue;
        sortie.emplace_back(valeur);
        if (une_seule) return;
        p = e + 1;
    }
}

bool commence_par_profile(std::string_view v) { return v.rfind("Profile", 0) == 0; }

std::string texte_sans_identifiants(const std::string& t) { return echapper_controles(store::url_sans_identifiants(t)); }

}  // namespace

std::string _security_header(std::string_view user, std::string_view password) {
    return ptz::ws_security_header(user, password);
}

std::string _call(const std::string& url, const std::string& body, const std::string& user,
                  const std::string& password, double timeout) {
    return ptz::envoyer_direct(url, body, _NS, user, password, timeout);
}

std::vector<std::string> _tag(std::string_view xml, std::string_view name) { return ptz::feuilles_xml(xml, name); }

std::vector<std::string> _jetons(std::string_view profils) {
    std::vector<std::string> trouves;
    // A tag naming Profiles, then its token attribute.
    for (std::size_t p = 0;;) {
        const auto b = ptz::balise_xml(profils, "Profiles", p);
        if (!b) break;
        valeurs_token(profils, b->debut, b->fin, nullptr, trouves, true);
        if (b->suite <= p) break;
        p = b->suite;
    }
    if (trouves.empty()) valeurs_token(profils, 0, profils.size(), commence_par_profile, trouves, false);
    std::vector<std::string> jetons;
    std::unordered_set<std::string> vus;
    for (auto& j : trouves) {
        if (jetons.size() >= JETONS_MAX) break;
        if (vus.insert(j).second) jetons.push_back(std::move(j));
    }
    return jetons;
}

std::vector<ptz::LoginOnvif> _tentatives(const std::string& user, const std::string& password,
                                         const std::vector<ptz::LoginOnvif>& secours) {
    std::vector<ptz::LoginOnvif> t;
    if (!user.empty()) t.push_back({user, password});
    t.insert(t.end(), secours.begin(), secours.end());
    t.push_back({"", ""});
    return t;
}

std::string _media_url(const std::string& onvif_url, const std::string& user, const std::string& password,
                       double timeout) {
    try {
        const std::string reponse = _call(onvif_url, CAPACITES_MEDIA, user, password, timeout);
        // Only the device's own addresses: the answer must not choose where the next requests,
        // and their credentials, go.
        const std::string hote = http::hote(onvif_url);
        std::vector<std::string> adresses;
        for (auto& a : _tag(reponse, "XAddr"))
            if (http::hote(nettoyer(a)) == hote) adresses.push_back(std::move(a));
        for (const auto& a : adresses)
            if (minuscules(a).find("media") != std::string::npos) return nettoyer(a);
        if (!adresses.empty()) return nettoyer(adresses.front());
    } catch (...) {
        log().debug("GetCapabilities échoué : %s", message_erreur(std::current_exception()));
    }
    return remplacer_tout(onvif_url, "device_service", "media_service");
}

Json get_stream_uris(const std::string& onvif_url, const std::string& user, const std::string& password,
                     double timeout) {
    std::string last_error;
    std::optional<std::string> bloque_par_mac;
    for (const auto& paire : _tentatives(user, password, stream_fallback_credentials())) {
        try {
            const std::string media = _media_url(onvif_url, paire.username, paire.password, timeout);
            const std::string profils = _call(media, PROFILS, paire.username, paire.password, timeout);
            const std::vector<std::string> jetons = _jetons(profils);
            const std::vector<std::string> noms = _tag(profils, "Name");
            Json entrees = Json::array();
            for (std::size_t i = 0; i < jetons.size(); ++i) {
                const auto uris = _tag(_call(media, demande_flux(jetons[i]), paire.username, paire.password, timeout), "Uri");
                if (uris.empty()) continue;
                Json e = Json::object();
                e["profile"] = i < noms.size() ? noms[i] : jetons[i];
                e["uri"] = nettoyer(uris.front());
                entrees.push_back(std::move(e));
            }
            if (!entrees.empty()) return entrees;
        } catch (const http::ErreurHttp& e) {
            last_error = "HTTP " + std::to_string(e.statut());
        } catch (...) {
            const auto erreur = std::current_exception();
            last_error = message_erreur(erreur);
            if (!bloque_par_mac) bloque_par_mac = macos::explication_reseau(erreur);
        }
    }
    if (bloque_par_mac)
        log().warning("ONVIF injoignable (%s) : %s", texte_sans_identifiants(onvif_url), *bloque_par_mac);
    if (!last_error.empty()) log().debug("ONVIF GetStreamUri échoué : %s", texte_sans_identifiants(last_error));
    return Json::array();
}

std::optional<bool> has_ptz(const std::string& onvif_url, const std::string& user, const std::string& password,
                            double timeout) {
    for (const auto& paire : _tentatives(user, password, probe_fallback_credentials())) {
        std::string reponse;
        try {
            reponse = _call(onvif_url, CAPACITES_TOUTES, paire.username, paire.password, timeout);
        } catch (...) {
            continue;
        }
        // Some cameras refuse a login with a fault in a 200 answer: that is no answer either.
        if (ptz::bloc_xml(reponse, "Fault", false, true, true)) continue;
        const auto bloc = ptz::bloc_xml(reponse, "PTZ", true, true, false);
        if (!bloc) return false;
        return !_tag(std::string_view(reponse).substr(bloc->debut, bloc->fin - bloc->debut), "XAddr").empty();
    }
    return std::nullopt;
}

void fixer_stream_fallback_credentials(std::vector<ptz::LoginOnvif> logins) { fixer(&Secours::flux, std::move(logins)); }
std::vector<ptz::LoginOnvif> stream_fallback_credentials() { return lire(&Secours::flux); }
void fixer_probe_fallback_credentials(std::vector<ptz::LoginOnvif> logins) { fixer(&Secours::sonde, std::move(logins)); }
std::vector<ptz::LoginOnvif> probe_fallback_credentials() { return lire(&Secours::sonde); }

}  // namespace vistrel::video
