#include "vistrel/video/onvif_probe.hpp"

#include <mutex>

#include "vistrel/commun/texte.hpp"
#include "vistrel/ptz/soap.hpp"

namespace vistrel::video {

namespace {

constexpr const char* DECLARATIONS =
    "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\"";
constexpr const char* DEMANDE = "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>";

std::mutex verrou_secours;
std::vector<ptz::LoginOnvif>& secours() {
    static std::vector<ptz::LoginOnvif> s;
    return s;
}

}  // namespace

void fixer_logins_secours(std::vector<ptz::LoginOnvif> logins) {
    std::lock_guard l(verrou_secours);
    secours() = std::move(logins);
}

std::vector<ptz::LoginOnvif> logins_secours() {
    std::lock_guard l(verrou_secours);
    return secours();
}

bool reponse_annonce_ptz(const std::string& reponse) {
    auto bloc = ptz::bloc_xml(reponse, "PTZ", false, true, true);
    if (!bloc) return false;
    auto adresse = ptz::xml_first(std::string_view(reponse).substr(bloc->debut, bloc->fin - bloc->debut), "XAddr");
    return adresse && !nettoyer(*adresse).empty();
}

std::optional<bool> has_ptz(const std::string& onvif_url, const std::string& user, const std::string& password,
                            double timeout) {
    std::vector<ptz::LoginOnvif> logins{{user, password}};
    for (auto& l : logins_secours()) logins.push_back(l);
    for (const auto& login : logins) {
        try {
            // A refused login is a fault status, which the HTTP client reports as an error.
            std::string reponse = ptz::envoyer_direct(onvif_url, DEMANDE, DECLARATIONS, login.username,
                                                      login.password, timeout);
            if (ptz::bloc_xml(reponse, "Fault", false, true, true)) continue;
            return reponse_annonce_ptz(reponse);
        } catch (...) {
        }
    }
    return std::nullopt;
}

}  // namespace vistrel::video
