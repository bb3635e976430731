#include "vistrel/ptz/soap.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <ctime>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/http.hpp"
#include "vistrel/commun/regex.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel::ptz {

namespace {

// Inside a user name only &, < and > matter; quotes are left as written.
std::string echapper_texte(std::string_view t) {
    std::string r;
    for (char c : t) {
        switch (c) {
            case '&': r += "&amp;"; break;
            case '<': r += "&lt;"; break;
            case '>': r += "&gt;"; break;
            default: r += c;
        }
    }
    return r;
}

}  // namespace

std::string base64(std::string_view octets) {
    std::string sortie(4 * ((octets.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(sortie.data()),
                                  reinterpret_cast<const unsigned char*>(octets.data()), static_cast<int>(octets.size()));
    sortie.resize(static_cast<std::size_t>(n));
    return sortie;
}

std::string base64_decoder(std::string_view texte) {
    std::string sortie(3 * ((texte.size() + 3) / 4) + 1, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(sortie.data()),
                                  reinterpret_cast<const unsigned char*>(texte.data()), static_cast<int>(texte.size()));
    if (n < 0) throw ErreurValeur("Base64 invalide");
    std::size_t taille = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as data.
    if (!texte.empty() && texte.back() == '=') --taille;
    if (texte.size() > 1 && texte[texte.size() - 2] == '=') --taille;
    sortie.resize(taille);
    return sortie;
}

std::string password_digest(std::string_view nonce, std::string_view created, std::string_view password) {
    std::string donnees;
    donnees.reserve(nonce.size() + created.size() + password.size());
    donnees.append(nonce).append(created).append(password);
    unsigned char condense[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(donnees.data()), donnees.size(), condense);
    return base64(std::string_view(reinterpret_cast<const char*>(condense), SHA_DIGEST_LENGTH));
}

std::string ws_security_header(std::string_view username, std::string_view password, std::string_view nonce,
                               std::string_view created) {
    if (username.empty()) return "";
    std::string h = "<s:Header>";
    h += "<Security s:mustUnderstand=\"1\" xmlns=\"";
    h += NS_WSSE;
    h += "\"><UsernameToken><Username>";
    h += echapper_texte(username);
    h += "</Username><Password Type=\"";
    h += TYPE_DIGEST;
    h += "\">";
    h += password_digest(nonce, created, password);
    h += "</Password><Nonce EncodingType=\"";
    h += ENCODAGE_BASE64;
    h += "\">";
    h += base64(nonce);
    h += "</Nonce><Created xmlns=\"";
    h += NS_WSU;
    h += "\">";
    h += created;
    h += "</Created></UsernameToken></Security></s:Header>";
    return h;
}

std::string ws_security_header(std::string_view username, std::string_view password) {
    if (username.empty()) return "";
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof nonce) != 1) throw ErreurOS("source d'aléa indisponible");
    std::time_t t = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char created[32];
    std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return ws_security_header(username, password, std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce), created);
}

std::optional<std::string> xml_first(std::string_view xml, std::string_view tag) {
    const std::string t(tag);
    Regex r("<[^>]*\\b" + t + "\\b[^>]*>([^<]*)</[^>]*" + t + ">", Regex::SANS_CASSE);
    auto m = r.premier(xml);
    if (!m) return std::nullopt;
    return (*m)[1];
}

std::pair<std::optional<double>, std::optional<double>> xml_range(std::string_view xml, std::string_view tag) {
    const std::string t(tag);
    Regex r("<[^>]*\\b" + t + "\\b[^>]*>(.*?)</[^>]*" + t + ">", Regex::SANS_CASSE | Regex::POINT_TOUT);
    auto m = r.premier(xml);
    if (!m) return {std::nullopt, std::nullopt};
    const std::string interieur = (*m)[1];
    auto borne = [&](const char* nom) -> std::optional<double> {
        auto texte = xml_first(interieur, nom);
        if (!texte || texte->empty()) return std::nullopt;
        return reel_depuis_texte(*texte);
    };
    auto mini = borne("Min");
    auto maxi = borne("Max");
    return {mini, maxi};
}

std::string envoyer_direct(const std::string& url, const std::string& body, std::string_view declarations,
                           std::string_view username, std::string_view password, double timeout) {
    std::string e = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope ";
    e += declarations;
    e += ">";
    e += ws_security_header(username, password);
    e += "<s:Body>";
    e += body;
    e += "</s:Body></s:Envelope>";
    auto r = http::poster(url, e, {"Content-Type: application/soap+xml; charset=utf-8"}, timeout);
    return utf8_valide(r.corps) ? r.corps : decoder_remplacement(r.corps);
}

bool JetonService::retenir(const std::optional<std::string>& jeton, bool& nouvelle_absence) {
    std::lock_guard l(m_);
    nouvelle_absence = false;
    if (!jeton) {
        nouvelle_absence = !absence_dite_;
        absence_dite_ = true;
        disponible_ = false;
        return false;
    }
    absence_dite_ = false;
    jeton_ = *jeton;
    disponible_ = true;
    return true;
}

void JetonService::indisponible() {
    std::lock_guard l(m_);
    disponible_ = false;
}

bool JetonService::disponible() const {
    std::lock_guard l(m_);
    return disponible_;
}

std::string JetonService::jeton() const {
    std::lock_guard l(m_);
    return jeton_;
}

std::string echapper_xml(std::string_view texte) {
    std::string r;
    for (char c : texte) {
        switch (c) {
            case '&': r += "&amp;"; break;
            case '<': r += "&lt;"; break;
            case '>': r += "&gt;"; break;
            case '"': r += "&quot;"; break;
            case '\'': r += "&apos;"; break;
            default: r += c;
        }
    }
    return r;
}

}  // namespace vistrel::ptz
