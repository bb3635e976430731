/*
 * Builds authenticated SOAP requests, sends them, and picks values out of the XML replies without
 * a full parser. envoyer_direct wraps a body in an envelope whose security header carries a digest
 * of a nonce, a creation time and the password. The readers rest on balise_suivante, which cuts
 * the text into tags, and chercher, which looks for a name inside one; they hand back offsets into
 * the caller's text, from which the higher-level readers copy strings. JetonService keeps the
 * token of a service and decides which connection failures are new enough to report, with its
 * state guarded by one mutex.
 */
#include "vistrel/ptz/soap.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/http.hpp"
#include "vistrel/commun/regex.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/store.hpp"

namespace vistrel::ptz {

namespace {

// Inside a user name only &, < and > matter; quotes are left as written.
std::string echapper_texte(std::string_view t) {
    // Each character is read once, so the & of an entity just written is not escaped again.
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
    // Every group of 3 bytes, even a partial one, gives 4 characters, and EVP_EncodeBlock also
    // writes a final NUL, hence the + 1. For 16 bytes that is 4 * 6 + 1 = 25, cut back to 24 by
    // the resize.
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
    // The nonce goes in as raw bytes, not in its Base64 form, and the order of the three parts is
    // fixed by the WS-Security password digest.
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
    // The receiver recomputes this digest from the Nonce and Created elements below, so all three
    // must come from the same nonce and created arguments.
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
    // A failed random source stops the request, since the nonce would otherwise be uninitialised
    // memory.
    if (RAND_bytes(nonce, sizeof nonce) != 1) throw ErreurOS("source d'aléa indisponible");
    std::time_t t = std::time(nullptr);
    std::tm utc{};
    // The final Z of the format declares UTC, so the time is broken down with gmtime_r and not as
    // local time; this variant also avoids the static buffer shared between threads.
    gmtime_r(&t, &utc);
    char created[32];
    std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return ws_security_header(username, password, std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce), created);
}

namespace {

constexpr std::size_t NPOS = std::string_view::npos;

bool car_de_mot(char c) {
    // The cast matters because std::isalnum is undefined for negative values. Bytes from 0x80 up
    // count as word characters, so a non-ASCII UTF-8 letter does not create a word boundary.
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || u == '_' || u >= 0x80;
}

char en_minuscule(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Does no bounds check: the caller guarantees that p + nom.size() stays within xml.
bool egal_en(std::string_view xml, std::size_t p, std::string_view nom, bool sans_casse) {
    for (std::size_t i = 0; i < nom.size(); ++i) {
        const char a = xml[p + i], b = nom[i];
        if (sans_casse ? en_minuscule(a) != en_minuscule(b) : a != b) return false;
    }
    return true;
}

// The first place of `nom` inside [debut, fin); `mot`: with a word boundary on both sides.
std::size_t chercher(std::string_view xml, std::size_t debut, std::size_t fin, std::string_view nom, bool sans_casse,
                     bool mot) {
    if (nom.empty() || fin > xml.size() || fin < debut || fin - debut < nom.size()) return NPOS;
    for (std::size_t p = debut; p + nom.size() <= fin; ++p) {
        if (!egal_en(xml, p, nom, sans_casse)) continue;
        if (mot) {
            const bool avant = p > 0 && car_de_mot(xml[p - 1]);
            const std::size_t q = p + nom.size();
            const bool apres = q < xml.size() && car_de_mot(xml[q]);
            // A boundary needs a word character on one side only. "Min" is found in "tt:Min",
            // where ':' precedes it, but not in "tt:MinValue", where 'V' follows. The neighbours
            // are read from the whole text, even when they lie outside [debut, fin).
            if (avant == car_de_mot(xml[p]) || apres == car_de_mot(xml[q - 1])) continue;
        }
        return p;
    }
    return NPOS;
}

// The next tag from `p`: its '<' and its '>' (NPOS when the text ends first).
struct Balise {
    std::size_t lt, gt;
};
std::optional<Balise> balise_suivante(std::string_view xml, std::size_t p) {
    if (p >= xml.size()) return std::nullopt;
    const std::size_t lt = xml.find('<', p);
    if (lt == NPOS) return std::nullopt;
    return Balise{lt, xml.find('>', lt + 1)};
}

}  // namespace

std::optional<TrouveXml> bloc_xml(std::string_view xml, std::string_view nom, bool sans_casse, bool mot,
                                  bool fermeture_exacte, std::size_t depart) {
    std::optional<Balise> ouverture;
    for (std::size_t p = depart;;) {
        ouverture = balise_suivante(xml, p);
        if (!ouverture || ouverture->gt == NPOS) return std::nullopt;
        // The whole inside of the tag is searched, so a namespace prefix does not hinder the
        // match, and a name found among the attributes counts too.
        if (chercher(xml, ouverture->lt + 1, ouverture->gt, nom, sans_casse, mot) != NPOS) break;
        p = ouverture->gt + 1;
    }
    // Closings after a later opening are closings after this one too: when this opening has
    // none, nothing further can match either.
    for (std::size_t q = ouverture->gt + 1;;) {
        const auto c = balise_suivante(xml, q);
        if (!c || c->gt == NPOS) return std::nullopt;
        // Cutting the text at the '>' keeps the search for "</" inside this tag. The tag may hold
        // an earlier '<', so k can lie after c->lt, and the content then ends at k.
        const std::size_t k = xml.substr(0, c->gt).find("</", c->lt);
        if (k != NPOS) {
            // With an exact closing, the name must sit right before the '>', as in
            // "</tt:PanRange>" for "PanRange". The length test comes first so that the comparison
            // cannot reach back into the "</".
            const bool ferme = fermeture_exacte
                                   ? c->gt >= k + 2 + nom.size() && !nom.empty() &&
                                         egal_en(xml, c->gt - nom.size(), nom, sans_casse)
                                   : chercher(xml, k + 2, c->gt, nom, sans_casse, mot) != NPOS;
            // Nesting is not counted: the first matching closing ends the block, even if it
            // belongs to an inner element of the same name.
            if (ferme) return TrouveXml{ouverture->gt + 1, k, c->gt + 1};
        }
        q = c->gt + 1;
    }
}

std::optional<TrouveXml> feuille_xml(std::string_view xml, std::string_view nom, bool sans_casse, bool mot,
                                     std::size_t depart) {
    for (std::size_t p = depart;;) {
        const auto b = balise_suivante(xml, p);
        if (!b || b->gt == NPOS) return std::nullopt;
        if (chercher(xml, b->lt + 1, b->gt, nom, sans_casse, mot) != NPOS) {
            // A leaf has no child, so the next '<' after the opening tag must begin a closing one.
            // In "<a:Min>-1</a:Min>" the opening ends at 6, k is 9 and m is 16, which gives the
            // content [7, 9) and a continuation at 17.
            const std::size_t k = xml.find('<', b->gt + 1);
            if (k == NPOS) return std::nullopt;
            if (k + 1 < xml.size() && xml[k + 1] == '/') {
                const std::size_t m = xml.find('>', k + 2);
                if (m == NPOS) return std::nullopt;
                if (m >= k + 2 + nom.size() && egal_en(xml, m - nom.size(), nom, sans_casse))
                    return TrouveXml{b->gt + 1, k, m + 1};
            }
        }
        // Resumes just after this tag and not after its element, so that leaves nested inside it
        // are still tried.
        p = b->gt + 1;
    }
}

std::vector<std::string> feuilles_xml(std::string_view xml, std::string_view nom) {
    std::vector<std::string> r;
    if (nom.empty()) return r;
    // A place of `nom` in the tag that begins a word (what follows it does not matter).
    const auto debut_de_mot = [&](std::size_t debut, std::size_t fin) {
        // Reading xml[p - 1] is in range because the search starts after a '<'. "Name" is accepted
        // in "<tt:Name>" but not in "<tt:UserName>", where a word character precedes it.
        for (std::size_t p = debut; p + nom.size() <= fin; ++p)
            if (egal_en(xml, p, nom, true) && car_de_mot(xml[p - 1]) != car_de_mot(xml[p])) return true;
        return false;
    };
    for (std::size_t p = 0;;) {
        const auto b = balise_suivante(xml, p);
        if (!b || b->gt == NPOS) return r;
        if (debut_de_mot(b->lt + 1, b->gt)) {
            const std::size_t k = xml.find('<', b->gt + 1);
            if (k == NPOS) return r;
            if (k + 1 < xml.size() && xml[k + 1] == '/') {
                const std::size_t m = xml.find('>', k + 2);
                if (m == NPOS) return r;
                if (m >= k + 2 + nom.size() && egal_en(xml, m - nom.size(), nom, true)) {
                    r.emplace_back(xml.substr(b->gt + 1, k - b->gt - 1));
                    // Going on after the closing tag keeps the results from overlapping; a tag
                    // that gave no leaf is only stepped over by itself, below.
                    p = m + 1;
                    continue;
                }
            }
        }
        p = b->gt + 1;
    }
}

std::optional<TrouveXml> balise_xml(std::string_view xml, std::string_view nom, std::size_t depart) {
    for (std::size_t p = depart;;) {
        const auto b = balise_suivante(xml, p);
        if (!b) return std::nullopt;
        // A tag cut off by the end of the text is still searched, up to that end, unlike in the
        // element readers above. The continuation then stays at xml.size() and does not go one
        // past it.
        const std::size_t fin = b->gt == NPOS ? xml.size() : b->gt;
        const std::size_t q = chercher(xml, b->lt + 1, fin, nom, false, false);
        if (q != NPOS) return TrouveXml{q + nom.size(), fin, fin == xml.size() ? fin : fin + 1};
        if (b->gt == NPOS) return std::nullopt;
        p = b->gt + 1;
    }
}

std::optional<std::string> attribut_xml(std::string_view xml, std::size_t debut, std::size_t fin, std::string_view nom,
                                        bool (*valide)(std::string_view)) {
    if (nom.empty()) return std::nullopt;
    const std::string motif = std::string(nom) + "=\"";
    for (std::size_t p = debut; p < fin;) {
        const std::size_t a = chercher(xml, p, fin, motif, false, false);
        if (a == NPOS) return std::nullopt;
        p = a + 1;
        // Rejects a longer attribute name that merely ends with this one: "token" is not taken
        // from "mytoken=", while a prefix as in "x:token=" is accepted. Since p has already moved
        // on by one, the search continues after a rejected place.
        if (a > 0 && car_de_mot(xml[a - 1])) continue;
        const std::size_t v = a + motif.size();
        // The closing quote is looked for in the whole text, not only before fin, so a '>' inside
        // the value does not cut it short.
        const std::size_t e = xml.find('"', v);
        if (e == NPOS) return std::nullopt;
        const std::string_view valeur = xml.substr(v, e - v);
        if (valeur.empty() || (valide && !valide(valeur))) continue;
        return std::string(valeur);
    }
    return std::nullopt;
}

std::optional<std::string> attribut_element(std::string_view xml, std::string_view element, std::string_view nom,
                                            bool (*valide)(std::string_view)) {
    for (std::size_t p = 0;;) {
        const auto b = balise_xml(xml, element, p);
        if (!b) return std::nullopt;
        // The search begins after the element name, so an attribute written before it in the tag
        // is not seen. When the tag has no acceptable value, the loop goes on to the next tag
        // holding the name.
        if (auto v = attribut_xml(xml, b->debut, b->fin, nom, valide)) return v;
        if (b->suite <= p) return std::nullopt;
        p = b->suite;
    }
}

std::optional<std::string> xml_first(std::string_view xml, std::string_view tag) {
    auto t = feuille_xml(xml, tag, true, true);
    if (!t) return std::nullopt;
    return std::string(xml.substr(t->debut, t->fin - t->debut));
}

std::pair<std::optional<double>, std::optional<double>> xml_range(std::string_view xml, std::string_view tag) {
    auto b = bloc_xml(xml, tag, true, true, true);
    if (!b) return {std::nullopt, std::nullopt};
    // Bounds are read only inside the block, so the Min of a neighbouring range cannot be taken. A
    // block holding "<Min>-1</Min><Max>1</Max>" gives (-1, 1), and a bound that is absent or empty
    // gives nothing on its side alone.
    const std::string_view interieur = xml.substr(b->debut, b->fin - b->debut);
    auto borne = [&](const char* nom) -> std::optional<double> {
        auto texte = xml_first(interieur, nom);
        if (!texte || texte->empty()) return std::nullopt;
        return reel_depuis_texte(*texte);
    };
    auto mini = borne("Min");
    auto maxi = borne("Max");
    return {mini, maxi};
}

std::optional<std::string> texte_faute(std::string_view reponse) {
    for (std::size_t p = 0;;) {
        const auto b = balise_suivante(reponse, p);
        if (!b || b->gt == NPOS) return std::nullopt;
        const std::size_t apres = b->gt + 1;
        // The tag must be followed directly by text. In "<s:Text>Denied</s:Text>" the character
        // after the first '>' is 'D', so the result is "Denied"; a tag followed at once by another
        // tag is passed over.
        if (apres < reponse.size() && reponse[apres] != '<' &&
            chercher(reponse, b->lt + 1, b->gt, "Text", false, false) != NPOS) {
            const std::size_t fin = reponse.find('<', apres);
            return std::string(reponse.substr(apres, (fin == NPOS ? reponse.size() : fin) - apres));
        }
        p = apres;
    }
}

std::string verdict_faute(std::string_view reponse) {
    if (reponse.find("Fault") == NPOS) return "OK";
    const auto t = texte_faute(reponse);
    if (!t) return "OK";
    // The cut comes last, so the limit of 80 applies to the text already cleaned and trimmed.
    return "⚠ " + tronquer(nettoyer(sans_controles(*t)), 80);
}

std::string envoyer_direct(const std::string& url, const std::string& body, std::string_view declarations,
                           std::string_view username, std::string_view password, double timeout) {
    std::string e = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope ";
    // The declarations have to bind the prefix s, which the envelope, header and body tags use.
    // The body is inserted as it stands, so any free text in it must already be escaped, for
    // instance by echapper_xml.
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
        // The empty text stands for the absence of a token, so it goes through the same list as
        // the other failures. jeton_ keeps its former value here; only disponible_ tells that it
        // no longer holds.
        nouvelle_absence = dire("");
        disponible_ = false;
        return false;
    }
    // Success ends the episode: the same failure will count as new if it comes back.
    echecs_dits_.clear();
    jeton_ = *jeton;
    disponible_ = true;
    return true;
}

bool JetonService::echec_nouveau(const std::string& cause) {
    std::lock_guard l(m_);
    return dire(cause);
}

bool JetonService::dire(const std::string& cause) {
    if (std::find(echecs_dits_.begin(), echecs_dits_.end(), cause) != echecs_dits_.end()) return false;
    // A camera whose failures keep changing their words must not grow the list.
    if (echecs_dits_.size() >= 8) echecs_dits_.erase(echecs_dits_.begin());
    echecs_dits_.push_back(cause);
    return true;
}

std::string cause_lecture(std::exception_ptr e, std::string_view quoi) {
    try {
        // Throwing the stored exception again lets the catch clauses sort it by type. The pointer
        // must not be null, as rethrowing a null one is undefined.
        std::rethrow_exception(e);
    } catch (const http::ErreurHttp& h) {
        return "la caméra refuse la lecture " + std::string(quoi) + " (erreur " + std::to_string(h.statut()) + ")";
    } catch (const std::exception& x) {
        // An error message can quote the URL that was called, so credentials are stripped before
        // the text reaches the operator.
        return store::url_sans_identifiants(premiere_ligne_erreur(x));
    } catch (...) {
        return "erreur inconnue";
    }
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
    // Returns a copy made under the lock, so the caller can keep it while another thread stores a
    // new token.
    return jeton_;
}

std::string echapper_xml(std::string_view texte) {
    // A single pass again, as in echapper_texte, with both kinds of quotes added so that the
    // result also fits inside an attribute value.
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

std::string decoder_entites(const std::string& t) {
    static const Regex num(R"(&#(x?)([0-9A-Fa-f]+);)");
    std::string r = t;
    // &amp; is left for the very end: "&amp;lt;" must become the text "&lt;", and decoding the &
    // first would turn it into "<".
    r = remplacer_tout(r, "&lt;", "<");
    r = remplacer_tout(r, "&gt;", ">");
    r = remplacer_tout(r, "&quot;", "\"");
    r = remplacer_tout(r, "&apos;", "'");
    std::string sortie;
    std::size_t depart = 0;
    while (auto m = num.premier(r, depart)) {
        // The match gives its text and not its position, so the place is found again from depart,
        // which is where the search began.
        const std::size_t pos = r.find((*m)[0], depart);
        sortie += r.substr(depart, pos - depart);
        try {
            // "&#x41;" is read in base 16 as 65 and gives "A"; without the x the digits are read
            // in base 10. Zero, surrogates and values above 0x10FFFF name no character, and a
            // number too large for long makes std::stol throw, so these cases all reach the catch
            // that copies the reference unchanged.
            const long code = std::stol((*m)[2], nullptr, (*m)[1] == "x" ? 16 : 10);
            if (code <= 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) throw ErreurValeur("");
            ajouter_utf8(sortie, static_cast<char32_t>(code));
        } catch (...) {
            sortie += (*m)[0];
        }
        depart = pos + (*m)[0].size();
    }
    sortie += r.substr(depart);
    return remplacer_tout(sortie, "&amp;", "&");
}

}  // namespace vistrel::ptz
