/*
 * Performs one blocking HTTP exchange per call through libcurl and turns each failure into an
 * engine exception. poster() and obtenir() both go through executer(), which filters the scheme,
 * strips credentials, sets up a fresh handle, collects the body through a size-bounded callback
 * and returns only on a 2xx status. Transport failures pass through erreur_transport(), which
 * picks the exception's kind, its errno and the sentence for the operator. Exchanges share no
 * handle, only libcurl's one-time global set-up.
 */
#include "vistrel/commun/http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <mutex>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"

namespace vistrel::http {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.http"); }

void initialiser() {
    // Concurrent first callers wait in call_once until the global set-up is finished, so no handle
    // is created before it.
    static std::once_flag une_fois;
    std::call_once(une_fois, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Reception {
    std::string* corps;
    bool trop_long = false;
};

// Checked before appending: the body held never passes the bound.
size_t recevoir(char* donnees, size_t taille, size_t n, void* utilisateur) {
    auto* r = static_cast<Reception*>(utilisateur);
    const size_t octets = taille * n;
    // The size held never exceeds CORPS_MAX, so this subtraction cannot wrap. With 4190000 bytes
    // held out of 4194304, a block of 4304 is still accepted and one of 4305 stops the transfer.
    if (octets > CORPS_MAX - r->corps->size()) {
        // Lets executer() tell this deliberate stop from other failures, since curl itself only
        // reports a write error.
        r->trop_long = true;
        return 0;  // curl stops the transfer
    }
    r->corps->append(donnees, octets);
    return octets;
}

const std::string& message_trop_long() {
    static const std::string m = "réponse trop longue : plus de " + std::to_string(CORPS_MAX / (1024 * 1024)) + " Mio";
    return m;
}

// Owns the handle and its header list, so both are freed on every way out of executer(), including
// its throws.
struct Poignee {
    CURL* c = curl_easy_init();
    curl_slist* entetes = nullptr;
    ~Poignee() {
        if (entetes) curl_slist_free_all(entetes);
        if (c) curl_easy_cleanup(c);
    }
};

// Credentials written in an address are never sent as HTTP Basic authentication: cameras
// authenticate in their own protocol, and Basic would carry the password in the clear.
std::string sans_utilisateur(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return url;
    std::string r = url;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        curl_url_set(u, CURLUPART_USER, nullptr, 0);
        curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
        char* texte = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &texte, 0) == CURLUE_OK && texte) {
            r = texte;
            curl_free(texte);
        }
    }
    curl_url_cleanup(u);
    return r;
}

// "8", "0,5": the operator's way of writing seconds.
std::string secondes(double s) {
    std::string t = repr_reel(s);
    // Must run before the point becomes a comma, or ".0" would no longer match: "8.0" gives "8",
    // "0.5" gives "0,5".
    if (t.size() > 2 && t.compare(t.size() - 2, 2, ".0") == 0) t.resize(t.size() - 2);
    for (char& c : t)
        if (c == '.') c = ',';
    return t;
}

// Reached only for a failed connection whose errno is neither 0 nor ECONNREFUSED;
// erreur_transport() handles those two first.
std::string injoignable(int code_errno) {
    switch (code_errno) {
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENETDOWN: return "caméra injoignable sur le réseau";
        case EADDRNOTAVAIL: return "adresse de la caméra inutilisable sur ce poste";
        case EACCES:
        case EPERM: return "accès au réseau refusé par le système";
        case ETIMEDOUT: return "la caméra ne répond pas à la connexion";
        default: return "connexion à la caméra impossible";
    }
}

// Only `t` is lower-cased, so `prefixe` must already be in lower case. The cast matters because
// tolower() is undefined for negative char values.
bool commence_sans_casse(std::string_view t, std::string_view prefixe) {
    if (t.size() < prefixe.size()) return false;
    for (std::size_t i = 0; i < prefixe.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(t[i])) != prefixe[i]) return false;
    return true;
}

}  // namespace

bool adresse_http(std::string_view url) {
    return commence_sans_casse(url, "http://") || commence_sans_casse(url, "https://");
}

std::string hote(std::string_view url) {
    const std::size_t schema = url.find("://");
    if (schema == std::string_view::npos) return "";
    std::string_view reste = url.substr(schema + 3);
    reste = reste.substr(0, reste.find_first_of("/?#"));
    // The last '@' is used, since a password may itself contain one.
    if (const std::size_t a = reste.rfind('@'); a != std::string_view::npos) reste.remove_prefix(a + 1);
    if (!reste.empty() && reste.front() == '[') {
        // IPv6 addresses contain colons, so the brackets mark the end instead: "[fe80::1]:80"
        // gives "fe80::1". Without a closing bracket the host is empty.
        const std::size_t f = reste.find(']');
        reste = f == std::string_view::npos ? std::string_view() : reste.substr(1, f - 1);
    } else {
        reste = reste.substr(0, reste.find(':'));
    }
    std::string r(reste);
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

std::exception_ptr erreur_transport(int code_curl, int code_errno, double delai_s) {
    const auto rc = static_cast<CURLcode>(code_curl);
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return std::make_exception_ptr(
                ErreurDelai("la caméra ne répond pas dans le délai (" + secondes(delai_s) + " s)", ETIMEDOUT));
        case CURLE_COULDNT_CONNECT:
            // A failed connection with no errno is also reported as refused, so the exception
            // always carries ECONNREFUSED here.
            if (code_errno == ECONNREFUSED || code_errno == 0)
                return std::make_exception_ptr(ErreurConnexion("connexion refusée", ECONNREFUSED));
            return std::make_exception_ptr(ErreurOS(injoignable(code_errno), code_errno));
        case CURLE_COULDNT_RESOLVE_HOST:
            return std::make_exception_ptr(ErreurOS("adresse de la caméra introuvable : nom inconnu du réseau", code_errno));
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            // An empty reply, for one, may leave no system errno; ECONNRESET then stands in, so
            // callers always find a non-zero number.
            return std::make_exception_ptr(ErreurConnexion("connexion interrompue", code_errno ? code_errno : ECONNRESET));
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return std::make_exception_ptr(ErreurOS("adresse de la caméra illisible", code_errno));
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            return std::make_exception_ptr(ErreurOS("liaison chiffrée refusée (certificat ou chiffrement)", code_errno));
        case CURLE_WEIRD_SERVER_REPLY:
            return std::make_exception_ptr(ErreurOS("réponse illisible de la caméra", code_errno));
        default: return std::make_exception_ptr(ErreurOS("échange avec la caméra impossible", code_errno));
    }
}

namespace {

// A null `corps` makes a GET, any other a POST, even when the string is empty.
Reponse executer(const std::string& url_donnee, const std::string* corps, const std::vector<std::string>& entetes,
                 double delai_s) {
    initialiser();
    if (!adresse_http(url_donnee))
        throw ErreurConnexion("adresse refusée : seuls http et https sont permis", ECONNREFUSED);
    const std::string url = sans_utilisateur(url_donnee);
    Poignee p;
    if (!p.c) throw ErreurOS("client HTTP indisponible");
    Reponse r;
    Reception reception{&r.corps};
    // 2.5 s gives 2500. A zero or negative delay gives 0, which curl takes as no limit on the
    // whole exchange and its own default for the connection.
    const long ms = delai_s > 0 ? static_cast<long>(delai_s * 1000) : 0;
    curl_easy_setopt(p.c, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its time-outs, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(p.c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(p.c, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(p.c, CURLOPT_TIMEOUT_MS, ms);
    // Cameras sit on the local network: never send their traffic through a proxy.
    curl_easy_setopt(p.c, CURLOPT_PROXY, "");
    curl_easy_setopt(p.c, CURLOPT_NOPROXY, "*");
    // A redirect therefore ends here with its own 3xx status and is raised as ErreurHttp below.
    curl_easy_setopt(p.c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(p.c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(p.c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(p.c, CURLOPT_WRITEFUNCTION, recevoir);
    curl_easy_setopt(p.c, CURLOPT_WRITEDATA, &reception);
    // A length announced past the bound fails before any of the body is read.
    curl_easy_setopt(p.c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(CORPS_MAX));
    for (auto& e : entetes) p.entetes = curl_slist_append(p.entetes, e.c_str());
    // Small embedded servers answer "100-continue" badly, or not at all.
    p.entetes = curl_slist_append(p.entetes, "Expect:");
    // curl keeps the pointer without copying the list, which must stay alive until the transfer
    // ends; `p` sees to that.
    curl_easy_setopt(p.c, CURLOPT_HTTPHEADER, p.entetes);
    if (corps) {
        curl_easy_setopt(p.c, CURLOPT_POST, 1L);
        // The body is not copied either: the caller's string must outlive the transfer. The
        // explicit size lets it contain zero bytes.
        curl_easy_setopt(p.c, CURLOPT_POSTFIELDS, corps->data());
        curl_easy_setopt(p.c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(corps->size()));
    }
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(p.c, CURLOPT_ERRORBUFFER, detail);
    const CURLcode rc = curl_easy_perform(p.c);
    if (rc != CURLE_OK) {
        // Tested before the general translation, which would turn the callback's stop into the
        // vague default message. The second test covers a length announced past the bound.
        if (reception.trop_long || rc == CURLE_FILESIZE_EXCEEDED) throw ErreurOS(message_trop_long());
        long os_errno = 0;
        curl_easy_getinfo(p.c, CURLINFO_OS_ERRNO, &os_errno);
        // The library's words and the system's number are for the engine's log only.
        log().debug("Échange HTTP avec %s : %s (code %d, errno %ld)", hote(url), detail[0] ? detail : curl_easy_strerror(rc),
                    static_cast<int>(rc), os_errno);
        std::rethrow_exception(erreur_transport(rc, static_cast<int>(os_errno), delai_s));
    }
    curl_easy_getinfo(p.c, CURLINFO_RESPONSE_CODE, &r.statut);
    if (r.statut < 200 || r.statut >= 300) throw ErreurHttp(r.statut);
    return r;
}

}  // namespace

Reponse poster(const std::string& url, const std::string& corps, const std::vector<std::string>& entetes,
               double delai_s) {
    return executer(url, &corps, entetes, delai_s);
}

Reponse obtenir(const std::string& url, const std::vector<std::string>& entetes, double delai_s) {
    return executer(url, nullptr, entetes, delai_s);
}

}  // namespace vistrel::http
