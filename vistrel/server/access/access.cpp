/*
 * Decides who may use the web server and signs the sessions that prove it. Each request passes
 * middleware(), which checks Host and Origin, then the local address reached, then a bearer key or
 * a session cookie, before the route's handler runs. login() trades the permanent key, or from the
 * network a short-lived pairing code, for a cookie; one signing key serves this machine and
 * another the network, so a cookie holds only on the side that issued it. The pairing code, its
 * failure count and the tries per client address live in the WebAccess object that
 * installer_acces() shares among the handlers.
 */
#include "vistrel/server/access/access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/regex.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/server/web.hpp"
#include "vistrel/server/web_etat.hpp"
#include "vistrel/store.hpp"
#include "vistrel/transactions.hpp"

namespace vistrel::server::access {

namespace fs = std::filesystem;
using http::ErreurHttp;
using http::Reponse;
using http::Requete;
using http::Tache;
namespace ip = http::asio::ip;

namespace {

const char* const CLE_INVALIDE_LONG = "Clé web invalide : 32 à 128 caractères A-Z, a-z, 0-9, _ ou - requis";

void aleatoire(unsigned char* octets, std::size_t n) {
    // A failed draw throws, so no key, nonce or code is ever built from an unfilled buffer.
    if (RAND_bytes(octets, static_cast<int>(n)) != 1) throw ErreurOS("source d'aléa indisponible");
}

// Base64 with the URL alphabet and no "=" padding. The 32 bytes of a key give 43 characters: ten
// groups of three bytes make 40, the two bytes left make 3.
std::string base64_url(const unsigned char* octets, std::size_t n) {
    static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string s;
    std::size_t i = 0;
    for (; i + 2 < n; i += 3) {
        unsigned v = (octets[i] << 16) | (octets[i + 1] << 8) | octets[i + 2];
        s += A[(v >> 18) & 63];
        s += A[(v >> 12) & 63];
        s += A[(v >> 6) & 63];
        s += A[v & 63];
    }
    // One byte left over needs two characters and two bytes need three; the missing low bits are
    // zero.
    if (n - i == 1) {
        unsigned v = octets[i] << 16;
        s += A[(v >> 18) & 63];
        s += A[(v >> 12) & 63];
    } else if (n - i == 2) {
        unsigned v = (octets[i] << 16) | (octets[i + 1] << 8);
        s += A[(v >> 18) & 63];
        s += A[(v >> 12) & 63];
        s += A[(v >> 6) & 63];
    }
    return s;
}

std::string hmac_hex(const std::array<unsigned char, 32>& cle, std::string_view corps) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!HMAC(EVP_sha256(), cle.data(), static_cast<int>(cle.size()),
              reinterpret_cast<const unsigned char*>(corps.data()), corps.size(), md, &n)) {
        throw ErreurExecution("HMAC-SHA256 indisponible");
    }
    static const char* H = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += H[md[i] >> 4];
        s += H[md[i] & 15];
    }
    return s;
}

bool egal_constant(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same count from both sides, so the sizes must agree first. Its
    // duration does not depend on where the bytes differ.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string lire_texte(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    // A stream may fail without setting errno, hence the fallback to EIO.
    if (!f) lever_errno(errno ? errno : EIO, p.string());
    std::ostringstream o;
    o << f.rdbuf();
    std::string s = o.str();
    for (unsigned char c : s) {
        if (c >= 0x80) throw ErreurValeur("clé web : fichier " + p.string() + " non ASCII");
    }
    return s;
}

std::string sans_blancs_autour(const std::string& s) {
    const char* blancs = " \t\r\n\v\f";
    auto a = s.find_first_not_of(blancs);
    if (a == std::string::npos) return {};
    auto b = s.find_last_not_of(blancs);
    return s.substr(a, b - a + 1);
}

// Makes the folder and its missing parents private to the owner.
void creer_dossier_prive(const fs::path& dossier) {
    fs::path courant;
    for (const auto& morceau : dossier) {
        courant /= morceau;
        // Existing folders are accepted and keep their permissions; only those created here get
        // 0700. For "/a/b" the calls go through "/", "/a" and "/a/b".
        if (::mkdir(courant.c_str(), 0700) != 0 && errno != EEXIST) lever_errno(errno, courant.string());
    }
    std::error_code ec;
    // EEXIST is also what mkdir reports for an ordinary file of that name, so the end result is
    // checked.
    if (!fs::is_directory(dossier, ec)) lever_errno(ENOTDIR, dossier.string());
}

// Writes the key under a random temporary name, then links it to its final name. A reader
// therefore finds a complete key or no file, and when two processes start together the first link
// wins.
void creer_cle(const fs::path& dossier, const fs::path& fichier) {
    unsigned char hasard[8];
    aleatoire(hasard, sizeof hasard);
    fs::path temporaire = dossier / ("web-access-" + base64_url(hasard, sizeof hasard) + ".key");
    int fd = ::open(temporaire.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) lever_errno(errno, temporaire.string());
    std::exception_ptr erreur;
    try {
        ::fchmod(fd, 0600);
        unsigned char octets[32];
        aleatoire(octets, sizeof octets);
        std::string contenu = base64_url(octets, sizeof octets) + "\n";
        std::size_t ecrit = 0;
        // A write may take only part of the text or be interrupted by a signal; the loop resumes
        // at the first byte not yet written.
        while (ecrit < contenu.size()) {
            ssize_t n = ::write(fd, contenu.data() + ecrit, contenu.size() - ecrit);
            if (n < 0) {
                if (errno == EINTR) continue;
                lever_errno(errno, temporaire.string());
            }
            ecrit += static_cast<std::size_t>(n);
        }
        transactions::synchroniser(fd);
    } catch (...) {
        // The error is kept rather than thrown at once, so that the descriptor is closed and the
        // temporary file removed first.
        erreur = std::current_exception();
    }
    ::close(fd);
    // link() refuses to replace an existing name, where rename() would overwrite a key already in
    // use. EEXIST is not an error here: the caller then reads the key that is there.
    if (!erreur && ::link(temporaire.c_str(), fichier.c_str()) != 0 && errno != EEXIST) {
        erreur = erreur_errno(errno, fichier.string());
    }
    ::unlink(temporaire.c_str());
    if (erreur) std::rethrow_exception(erreur);
}

const Regex& motif_image() {
    // One file name directly in the folder, with a single dot before the extension:
    // "/static/img/logo.png" passes, "/static/img/a/b.png" and "/static/img/a.min.svg" do not.
    static const Regex r("\\A/static/img/[A-Za-z0-9_-]+\\.(?:png|svg|jpg|jpeg|webp|ico)\\z");
    return r;
}

struct Chemin {
    const char* methode;
    const char* chemin;
};
// What a client arriving through the network may reach, besides the images of motif_image() and
// the redirect of "/". Paths match exactly, so a new page for the remote control needs its address
// and its assets listed here or it answers 403. "/ws" is absent and stays with this machine.
const Chemin CHEMINS_RESEAU[] = {
    {"GET", "/health"},
    {"GET", "/login"},
    {"GET", "/static/login.css"},
    {"GET", "/static/login.js"},
    {"POST", "/auth/login"},
    {"GET", "/telecommande"},
    {"GET", "/static/telecommande.css"},
    {"GET", "/static/telecommande.js"},
    {"GET", "/static/regie-cartes.css"},
    {"GET", "/static/js/regie-cartes.js"},
    {"GET", "/api/telecommande"},
    {"POST", "/api/telecommande"},
    {"GET", "/programme.jpg"},
    {"GET", "/stream"},
};

// A missing Host becomes an empty text, which hote_acceptable() refuses.
std::string hote(const Requete& r) { return r.entete("Host").value_or(""); }

// This server never speaks TLS.
const char* schema(const Requete&) { return "http"; }

}  // namespace

bool forme_de_cle(std::string_view t) {
    if (t.size() < 32 || t.size() > 128) return false;
    for (char c : t) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string load_access_token(const std::optional<fs::path>& directory) {
    std::string candidat;
    // A variable that is set wins even when empty: the file is then not consulted and the empty
    // key is refused below. Its value is not trimmed, so a stray newline is refused as well.
    if (const char* env = std::getenv("VISTREL_WEB_TOKEN")) {
        candidat = env;
    } else {
        fs::path dossier = directory ? *directory : store::data_dir();
        creer_dossier_prive(dossier);
        fs::path fichier = dossier / TOKEN_FILE;
        std::error_code ec;
        // symlink_status looks at the link itself, so a dangling link counts as present: no key is
        // created, and reading it fails with an error.
        if (!fs::exists(fs::symlink_status(fichier, ec))) creer_cle(dossier, fichier);
        candidat = sans_blancs_autour(lire_texte(fichier));
    }
    if (!forme_de_cle(candidat)) throw ErreurValeur(CLE_INVALIDE_LONG);
    return candidat;
}

std::optional<ip::address> ip_normalisee(const ip::address& a) {
    if (a.is_v6()) {
        ip::address_v6 v6 = a.to_v6();
        if (v6.is_v4_mapped()) return ip::address(ip::make_address_v4(ip::v4_mapped, v6));
        if (v6.scope_id() != 0) {
            v6.scope_id(0);
            return ip::address(v6);
        }
    }
    return a;
}

std::optional<ip::address> ip_normalisee(std::string_view texte) {
    // The zone is cut before parsing: "fe80::1%eth0" is read as "fe80::1". Without a "%" the whole
    // text is kept.
    std::string s(texte.substr(0, texte.find('%')));
    boost::system::error_code ec;
    ip::address a = ip::make_address(s, ec);
    if (ec) return std::nullopt;
    return ip_normalisee(a);
}

bool chemin_reseau_autorise(std::string_view methode, std::string_view chemin) {
    // HEAD is allowed wherever GET is.
    std::string_view m = methode == "HEAD" ? std::string_view("GET") : methode;
    for (const auto& c : CHEMINS_RESEAU) {
        if (m == c.methode && chemin == c.chemin) return true;
    }
    return m == "GET" && motif_image().cherche(chemin);
}

// The accepted host is copied into the expected origin and the Content-Security-Policy header, so
// characters that could end or extend a directive, such as a space or ";", must not pass.
bool hote_acceptable(std::string_view h) {
    if (h.empty()) return false;
    for (char c : h) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == ':' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

// ---------------------------------------------------------------- the record

WebAccess::WebAccess(std::string token, const Horloge& horloge) : horloge_(&horloge) {
    if (!forme_de_cle(token)) throw ErreurValeur("Clé web invalide");
    _token = std::move(token);
    // Both signing keys are drawn for each object and never stored, so a restart ends every
    // session.
    aleatoire(_signing_key.data(), _signing_key.size());
    aleatoire(_signing_key_reseau.data(), _signing_key_reseau.size());
    // By default no network address is open. In _porte_reseau() an empty set closes them all,
    // while an absent set lifts the address check.
    adresses_ouvertes = [] { return std::optional<std::set<std::string>>(std::set<std::string>{}); };
}

std::string WebAccess::normaliser_code(std::string_view texte) {
    std::string garde;
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(texte.size());
    while (i < n) {
        std::int32_t debut = i;
        UChar32 c;
        U8_NEXT(texte.data(), i, n, c);
        // Spaces and hyphens typed for legibility are dropped, then case is levelled: "ab-cd 23"
        // becomes "ABCD23". Ill-formed UTF-8 gives a negative c and its bytes are kept, so it is
        // not silently removed from a try.
        if (c >= 0 && (u_isUWhiteSpace(c) || c == '-')) continue;
        garde.append(texte.substr(static_cast<std::size_t>(debut), static_cast<std::size_t>(i - debut)));
    }
    return majuscules(garde);
}

std::string WebAccess::code_jumelage() {
    double maintenant = horloge_->murale();
    // The same code is returned until it is used, forgotten, dropped after too many failures or
    // out of date; the next call then draws another.
    if (!_jumelage || maintenant >= _jumelage_fin) {
        const std::string alphabet = JUMELAGE_ALPHABET;
        std::string code;
        while (code.size() < static_cast<std::size_t>(JUMELAGE_LONGUEUR)) {
            // Rejection keeps every character equally likely.
            unsigned char o;
            aleatoire(&o, 1);
            // The bound must be a multiple of the alphabet's length, otherwise the modulo would
            // favour its first characters. Changing the alphabet means checking 248 again.
            if (o >= 248) continue;
            code += alphabet[o % alphabet.size()];
        }
        _jumelage = code;
        _jumelage_fin = maintenant + JUMELAGE_SECONDES;
        _jumelage_echecs = 0;
    }
    return *_jumelage;
}

void WebAccess::oublier_jumelage() { _jumelage.reset(); }

// A right code is used up at once, so it admits one client. With compter false a wrong code leaves
// the count and the time of the last failure alone, while a right one is still accepted.
bool WebAccess::_consommer_jumelage(std::string_view texte, bool compter) {
    std::string code = normaliser_code(texte);
    if (!_jumelage || horloge_->murale() >= _jumelage_fin) return false;
    if (code.size() == static_cast<std::size_t>(JUMELAGE_LONGUEUR) && egal_constant(code, *_jumelage)) {
        _jumelage.reset();
        return true;
    }
    if (!compter) return false;
    _jumelage_dernier_echec = horloge_->monotone();
    // The failure that reaches the limit drops the code, even for a client that knows it.
    if (++_jumelage_echecs >= JUMELAGE_ESSAIS) _jumelage.reset();
    return false;
}

namespace {

double pause_apres(int refus) {
    // The pause doubles with each refusal until the maximum: before that cap, 1 refusal gives 2 s
    // and 3 give 8 s. The exponent stops at 30 so that a large count stays harmless.
    return std::min(JUMELAGE_PAUSE_MAX_S, std::ldexp(1.0, std::min(refus, 30)));
}

// The client's address as the pacing of tries counts it ("" when it cannot be read).
std::string adresse_client(const Requete& requete) {
    // Clients whose address is unknown all share the empty entry, and so one common pause.
    if (!requete.distante) return {};
    auto a = ip_normalisee(requete.distante->address());
    return a ? a->to_string() : std::string{};
}

}  // namespace

double WebAccess::attente_code() const {
    if (!_jumelage || _jumelage_echecs == 0) return 0.0;
    const double depuis = horloge_->monotone() - _jumelage_dernier_echec;
    // After two failures the pause is 4 s; 1.5 s after the last one, 2.5 s remain.
    return std::max(0.0, pause_apres(_jumelage_echecs) - depuis);
}

double WebAccess::attente_essai(const std::string& adresse) const {
    auto it = _essais.find(adresse);
    if (it == _essais.end()) return 0.0;
    const double depuis = horloge_->monotone() - it->second.dernier;
    // An old entry is ignored here but not removed, as the method is const; noter_essai_refuse()
    // resets or erases it.
    if (depuis >= JUMELAGE_OUBLI_S) return 0.0;
    return std::max(0.0, pause_apres(it->second.refus) - depuis);
}

void WebAccess::noter_essai_refuse(const std::string& adresse) {
    const InstantMono maintenant = horloge_->monotone();
    // Keeps the table bounded however many addresses try. Room is made only for a new address; one
    // already listed is updated in place.
    if (!_essais.count(adresse) && _essais.size() >= JUMELAGE_ADRESSES_MAX) {
        // Forgotten addresses go first, then the one quiet for longest.
        std::erase_if(_essais, [&](const auto& e) { return maintenant - e.second.dernier >= JUMELAGE_OUBLI_S; });
        if (_essais.size() >= JUMELAGE_ADRESSES_MAX) {
            _essais.erase(std::min_element(_essais.begin(), _essais.end(), [](const auto& a, const auto& b) {
                return a.second.dernier < b.second.dernier;
            }));
        }
    }
    Essais& e = _essais[adresse];
    // The same delay as in attente_essai(): after a long quiet the count starts over, so the next
    // refusal costs the shortest pause again.
    if (e.refus > 0 && maintenant - e.dernier >= JUMELAGE_OUBLI_S) e.refus = 0;
    ++e.refus;
    e.dernier = maintenant;
}

bool WebAccess::valid_key(std::string_view token) const { return forme_de_cle(token) && egal_constant(token, _token); }

// Replacing this key makes each network cookie fail its signature check; sessions opened on this
// machine use the other key and go on.
void WebAccess::renouveler_sessions_reseau() { aleatoire(_signing_key_reseau.data(), _signing_key_reseau.size()); }

// A session is the text "expiry.nonce.signature" and nothing is stored for it. With a ten-digit
// expiry it is 10 + 1 + 22 + 1 + 64 = 98 characters, under the 200 that session_expiry() accepts.
std::string WebAccess::new_session(bool reseau) const {
    auto stamp = static_cast<std::int64_t>(std::floor(horloge_->murale())) + SESSION_SECONDS;
    unsigned char nonce[16];
    aleatoire(nonce, sizeof nonce);
    std::string corps = std::to_string(stamp) + "." + base64_url(nonce, sizeof nonce);
    return corps + "." + hmac_hex(reseau ? _signing_key_reseau : _signing_key, corps);
}

// Returns the expiry in seconds since the epoch, or 0.0 for a cookie refused for whatever reason.
// `reseau` must match the side the cookie was issued for, as it selects the signing key.
double WebAccess::session_expiry(std::string_view cookie, bool reseau) const {
    if (cookie.size() > 200) return 0.0;
    for (unsigned char c : cookie) {
        if (c >= 0x80) return 0.0;
    }
    auto p1 = cookie.find('.');
    if (p1 == std::string_view::npos) return 0.0;
    auto p2 = cookie.find('.', p1 + 1);
    if (p2 == std::string_view::npos || cookie.find('.', p2 + 1) != std::string_view::npos) return 0.0;
    std::string_view stamp = cookie.substr(0, p1);
    std::string_view nonce = cookie.substr(p1 + 1, p2 - p1 - 1);
    std::string_view fourni = cookie.substr(p2 + 1);
    // Eighteen digits at most keep the sum below the limit of a signed 64-bit integer, so the loop
    // cannot overflow.
    if (stamp.empty() || stamp.size() > 18) return 0.0;
    std::int64_t expires = 0;
    for (char c : stamp) {
        if (c < '0' || c > '9') return 0.0;
        expires = expires * 10 + (c - '0');
    }
    // Signed again from the text received, not from the parsed number: adding a leading zero to
    // the expiry breaks the signature.
    std::string corps = std::string(stamp) + "." + std::string(nonce);
    std::string attendu = hmac_hex(reseau ? _signing_key_reseau : _signing_key, corps);
    // A session is over at the very second of its expiry.
    if (!(horloge_->murale() < static_cast<double>(expires))) return 0.0;
    if (!egal_constant(fourni, attendu)) return 0.0;
    return static_cast<double>(expires);
}

// ---------------------------------------------------------------- where a request comes from

void WebAccess::check_origin(const Requete& requete, bool required) {
    const std::string h = hote(requete);
    if (!hote_acceptable(h)) throw ErreurHttp(403, "Hôte refusé");
    auto origin = requete.entete("Origin");
    const std::string attendu = std::string(schema(requete)) + "://" + h;
    if (origin && *origin != attendu) throw ErreurHttp(403, "Origine refusée");
    if (required && !origin) throw ErreurHttp(403, "Origine refusée");
    auto site = requete.entete("Sec-Fetch-Site");
    // Browsers send "none" when the user opened the address directly; "same-site" and "cross-site"
    // are refused. Clients that do not send the header pass.
    if (site && *site != "same-origin" && *site != "none") throw ErreurHttp(403, "Origine refusée");
}

std::optional<ip::address> WebAccess::adresse_locale(const Requete& requete) {
    if (!requete.locale) return std::nullopt;
    return ip_normalisee(requete.locale->address());
}

// Returns false for a request that reached a loopback address and true for one from the network.
// It judges by the local end of the connection, the address the client reached, and throws 403
// when that address is closed or the path is not allowed.
bool WebAccess::_porte_reseau(Requete& requete, std::optional<Reponse>& reponse) const {
    auto local = adresse_locale(requete);
    if (local && local->is_loopback()) return false;
    auto ouvertes = adresses_ouvertes ? adresses_ouvertes() : std::optional<std::set<std::string>>(std::set<std::string>{});
    // Once a set is given, a local address that cannot be read counts as closed.
    if (ouvertes && (!local || !ouvertes->count(local->to_string()))) {
        if (requete.connexion) requete.connexion->couper();
        throw ErreurHttp(403, "Accès réseau fermé");
    }
    // Handled before the path list, which does not contain "/".
    if (requete.chemin == "/") {
        reponse = Reponse::redirection("/telecommande");
        return true;
    }
    if (!chemin_reseau_autorise(requete.methode, requete.chemin)) throw ErreurHttp(403, "Réservé au PC de la régie");
    return true;
}

// Looks at the remote end, unlike _porte_reseau(): here the question is where the client itself
// runs.
bool WebAccess::is_local_connection(const Requete& requete) {
    if (!requete.distante) return false;
    auto a = ip_normalisee(requete.distante->address());
    return a && a->is_loopback();
}

// ---------------------------------------------------------------- the gate and its routes

Tache<Reponse> WebAccess::middleware(Requete& requete, const http::Gestionnaire& suivant) const {
    check_origin(requete, false);
    std::optional<Reponse> redirection;
    bool reseau = _porte_reseau(requete, redirection);
    if (redirection) co_return std::move(*redirection);
    // Public paths skip only the key and the session; the origin and network checks above have
    // already applied to them.
    if (PUBLIC_PATHS.count(requete.chemin)) co_return co_await suivant(requete);
    const std::string authorization = requete.entete("Authorization").value_or("");
    // The prefix test comes first, so the cut at 7, the length of "Bearer ", stays within the
    // text.
    const bool bearer = authorization.rfind("Bearer ", 0) == 0 && valid_key(std::string_view(authorization).substr(7));
    auto cookies = requete.cookies();
    auto it = cookies.find(COOKIE);
    const double expires = session_expiry(it == cookies.end() ? std::string() : it->second, reseau);
    if (!bearer && expires == 0.0) {
        // Pages lead to the login form; other paths get a 401 that a script can handle.
        if (requete.chemin == "/") co_return Reponse::redirection("/login");
        if (requete.chemin == "/telecommande") co_return Reponse::redirection("/login?suite=/telecommande");
        throw ErreurHttp(401, "Connexion requise");
    }
    if (!bearer) {
        // A browser attaches the cookie by itself, so a request that changes something must also
        // prove its origin. "/ws" opens with a GET and is therefore named explicitly. A bearer key
        // is added on purpose by the client and needs no such proof.
        bool required = (requete.methode != "GET" && requete.methode != "HEAD") || requete.chemin == "/ws";
        check_origin(requete, required);
        // Left for the handler, so it can tell when the session ends; a bearer request has no such
        // value.
        requete.valeurs["auth_expires"] = expires;
    }
    co_return co_await suivant(requete);
}

Tache<Reponse> WebAccess::reveal_local_key(Requete& requete) const {
    if (!is_local_connection(requete)) throw ErreurHttp(403, "Affichez la clé sur le PC de la régie.");
    Json corps = Json::object();
    corps["key"] = _token;
    co_return Reponse::json(corps);
}

Tache<Reponse> WebAccess::login(Requete& requete) {
    std::string type = requete.entete("Content-Type").value_or("");
    // Parameters and case are ignored: "Application/JSON; charset=utf-8" passes. A plain HTML form
    // cannot send this type.
    type = minuscules(sans_blancs_autour(type.substr(0, type.find(';'))));
    if (type != "application/json") throw ErreurHttp(415, "JSON requis");
    auto longueur = requete.entete("Content-Length");
    std::size_t annonce = 0;
    // At most 18 digits keep stoull from overflowing. A body sent without a Content-Length is
    // refused too.
    bool lisible = longueur && !longueur->empty() && longueur->size() <= 18 &&
                   longueur->find_first_not_of("0123456789") == std::string::npos;
    if (lisible) annonce = std::stoull(*longueur);
    if (!lisible || annonce > LOGIN_MAX) {
        throw ErreurHttp(413, "Corps de requête trop grand (" + std::to_string(annonce) + " octets, limite " +
                                  std::to_string(LOGIN_MAX) + " octets)");
    }
    // The announced length is only a claim, so the limit is also set on the request, before the
    // body is read.
    requete.corps_max = LOGIN_MAX;
    std::string corps = co_await requete.corps();
    Json donnees;
    try {
        donnees = lire_json(corps);
    } catch (const std::exception&) {
        throw ErreurHttp(400, "Requête illisible");
    }
    std::optional<std::string> token;
    if (donnees.is_object()) {
        auto it = donnees.find("token");
        if (it != donnees.end() && it->is_string()) token = it->get<std::string>();
    }
    auto local = adresse_locale(requete);
    // An unknown local address counts as network, the stricter side.
    const bool reseau = !(local && local->is_loopback());
    // The permanent key is tested first and is not paced; only a failed try from the network goes
    // on to the pairing code, which this machine cannot use.
    bool admis = token && valid_key(*token);
    if (!admis && token && reseau) {
        // A network try that is not the key is paced per client address before the code sees
        // it, so that a guesser's tries neither reach the code nor count against it; and the
        // code counts its failures at its own pace, whatever address they come from.
        const std::string adresse = adresse_client(requete);
        if (const double attente = attente_essai(adresse); attente > 0) {
            // Rounded up, so that a client coming back after the stated time is not early: 2.3 s
            // gives "3". During this wait even the right code gets 429.
            const std::string secondes = std::to_string(static_cast<long>(std::ceil(attente)));
            Reponse r = Reponse::texte(429, "Trop d'essais : réessayez dans " + secondes + " s");
            r.fixer("Retry-After", secondes);
            co_return r;
        }
        admis = _consommer_jumelage(*token, attente_code() == 0.0);
        if (admis) {
            _essais.erase(adresse);
        } else {
            noter_essai_refuse(adresse);
        }
    }
    if (!admis) throw ErreurHttp(401, "Clé incorrecte");
    Json ok = Json::object();
    ok["ok"] = true;
    Reponse r = Reponse::json(ok);
    // No TLS here, so no Secure attribute: on the home network the cookie travels in clear.
    r.ajouter("Set-Cookie", std::string(COOKIE) + "=" + new_session(reseau) + "; HttpOnly; Max-Age=" +
                                std::to_string(SESSION_SECONDS) + "; Path=/; SameSite=Strict");
    co_return r;
}

// ---------------------------------------------------------------- headers of every answer

void security_headers(const Requete& requete, Reponse& reponse) {
    if (!reponse.entete("Cache-Control")) {
        // Set only when the handler chose nothing. "no-cache" lets static files be kept but
        // checked again before use; other answers are not kept at all.
        reponse.fixer("Cache-Control", requete.chemin.rfind("/static/", 0) == 0 ? "no-cache" : "no-store");
    }
    reponse.fixer("Referrer-Policy", "no-referrer");
    reponse.fixer("X-Content-Type-Options", "nosniff");
    reponse.fixer("X-Frame-Options", "DENY");
    reponse.fixer("Cross-Origin-Resource-Policy", "same-origin");
    const std::string h = hote(requete);
    const std::string origine = hote_acceptable(h) ? std::string("ws://") + h : std::string("'none'");
    reponse.fixer("Content-Security-Policy",
                  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; media-src 'self' blob:; "
                  "img-src 'self' data: blob:; connect-src 'self' " +
                      origine + "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'");
}

// Connects the access rules to the server: the gate, the headers and the two handlers. A key given
// by the caller replaces the stored one but must have the same form, or the constructor throws.
std::shared_ptr<WebAccess> installer_acces(WebServer& serveur, std::optional<std::string> access_token,
                                           const Horloge& horloge) {
    std::string cle = access_token ? std::move(*access_token) : load_access_token();
    auto acces = std::make_shared<WebAccess>(std::move(cle), horloge);
    serveur.ajouter_partie([acces](EtatWeb& e) {
        // Each handler holds its own share of the object, so it lives as long as the server can
        // call it, even if the caller drops the returned pointer.
        e.intergiciel_acces = [acces](Requete& r, const http::Gestionnaire& suivant) {
            return acces->middleware(r, suivant);
        };
        e.crochets.insert(e.crochets.begin(), security_headers);
        e.gestionnaires["access.login"] = [acces](Requete& r) { return acces->login(r); };
        e.gestionnaires["access.reveal_local_key"] = [acces](Requete& r) { return acces->reveal_local_key(r); };
    });
    return acces;
}

}  // namespace vistrel::server::access
