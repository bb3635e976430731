#include "vistrel/server/http/cadre.hpp"

#include <sys/ioctl.h>
#include <sys/resource.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <limits>

#include "vistrel/commun/journalisation.hpp"

namespace vistrel::server::http {

namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;

namespace {

const journal::Logger& log() { return journal::logger("vistrel.server.http"); }

bool egal_sans_casse(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string sans_fin_de_ligne(std::string v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }),
            v.end());
    return v;
}

int valeur_hexa(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::vector<std::string> decouper(std::string_view chemin) {
    std::vector<std::string> r;
    std::size_t i = 0;
    while (i < chemin.size()) {
        while (i < chemin.size() && chemin[i] == '/') ++i;
        std::size_t j = i;
        while (j < chemin.size() && chemin[j] != '/') ++j;
        if (j > i) r.emplace_back(chemin.substr(i, j - i));
        i = j;
    }
    return r;
}

std::string raison_status(int status) {
    auto s = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
    if (s.empty()) return "Unknown";
    return std::string(s);
}

std::optional<tcp::endpoint> point_local(const tcp::socket& s) {
    boost::system::error_code ec;
    auto e = s.local_endpoint(ec);
    if (ec) return std::nullopt;
    return e;
}

std::optional<tcp::endpoint> point_distant(const tcp::socket& s) {
    boost::system::error_code ec;
    auto e = s.remote_endpoint(ec);
    if (ec) return std::nullopt;
    return e;
}

// (start, length) of a single "bytes=" range over `taille`; none when the header is absent or
// not understood (the whole file is sent); length 0 with start npos when it cannot be satisfied.
std::optional<std::pair<std::uintmax_t, std::uintmax_t>> lire_plage(const std::string& valeur,
                                                                    std::uintmax_t taille) {
    const std::string prefixe = "bytes=";
    if (valeur.compare(0, prefixe.size(), prefixe) != 0) return std::nullopt;
    std::string demande = valeur.substr(prefixe.size());
    if (demande.find(',') != std::string::npos) return std::nullopt;
    auto tiret = demande.find('-');
    if (tiret == std::string::npos) return std::nullopt;
    std::string a = demande.substr(0, tiret), b = demande.substr(tiret + 1);
    auto chiffres = [](const std::string& s) {
        return !s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const auto insatisfiable = std::make_pair(static_cast<std::uintmax_t>(-1), std::uintmax_t{0});
    if (a.empty()) {
        if (!chiffres(b)) return std::nullopt;
        std::uintmax_t n = std::stoull(b);
        if (n == 0 || taille == 0) return insatisfiable;
        n = std::min(n, taille);
        return std::make_pair(taille - n, n);
    }
    if (!chiffres(a) || (!b.empty() && !chiffres(b))) return std::nullopt;
    std::uintmax_t debut = std::stoull(a);
    if (debut >= taille) return insatisfiable;
    std::uintmax_t fin = b.empty() ? taille - 1 : std::min<std::uintmax_t>(std::stoull(b), taille - 1);
    if (fin < debut) return std::nullopt;
    return std::make_pair(debut, fin - debut + 1);
}

}  // namespace

// ---------------------------------------------------------------- texts and paths

std::optional<std::string> decoder_pourcent(std::string_view s, bool plus_espace) {
    std::string r;
    r.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            int h = valeur_hexa(s[i + 1]), l = valeur_hexa(s[i + 2]);
            if (h < 0 || l < 0) return std::nullopt;
            r.push_back(static_cast<char>(h * 16 + l));
            i += 2;
        } else if (c == '+' && plus_espace) {
            r.push_back(' ');
        } else {
            r.push_back(c);
        }
    }
    return r;
}

std::optional<std::string> normaliser_chemin(std::string_view brut) {
    auto decode = decoder_pourcent(brut, false);
    if (!decode) return std::nullopt;
    const std::string& d = *decode;
    if (d.empty() || d.front() != '/') return std::nullopt;
    if (d.find('\0') != std::string::npos || d.find('\\') != std::string::npos) return std::nullopt;
    std::vector<std::string> pile;
    for (auto& seg : decouper(d)) {
        if (seg == ".") continue;
        if (seg == "..") {
            if (!pile.empty()) pile.pop_back();
            continue;
        }
        pile.push_back(seg);
    }
    std::string r;
    for (auto& seg : pile) r += "/" + seg;
    if (r.empty()) return std::string("/");
    bool barre = d.back() == '/' || (d.size() >= 2 && d.compare(d.size() - 2, 2, "/.") == 0) ||
                 (d.size() >= 3 && d.compare(d.size() - 3, 3, "/..") == 0);
    if (barre) r += "/";
    return r;
}

std::vector<std::pair<std::string, std::string>> lire_requete(std::string_view q) {
    std::vector<std::pair<std::string, std::string>> r;
    std::size_t i = 0;
    while (i <= q.size()) {
        std::size_t j = q.find_first_of("&;", i);
        if (j == std::string_view::npos) j = q.size();
        std::string_view morceau = q.substr(i, j - i);
        if (!morceau.empty()) {
            auto egal = morceau.find('=');
            std::string_view nom = morceau.substr(0, egal);
            std::string_view val = egal == std::string_view::npos ? std::string_view{} : morceau.substr(egal + 1);
            auto n = decoder_pourcent(nom, true);
            auto v = decoder_pourcent(val, true);
            if (n && v) r.emplace_back(*n, *v);
        }
        i = j + 1;
    }
    return r;
}

std::string type_mime(const fs::path& fichier) {
    static const std::map<std::string, std::string> TYPES = {
        {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},          {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},  {".svg", "image/svg+xml"},
        {".png", "image/png"},                  {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},                {".webp", "image/webp"},
        {".gif", "image/gif"},                  {".ico", "image/vnd.microsoft.icon"},
        {".wav", "audio/wav"},                  {".mp4", "video/mp4"},
        {".webm", "video/webm"},                {".mov", "video/quicktime"},
        {".m4v", "video/x-m4v"},                {".mkv", "video/x-matroska"},
        {".avi", "video/x-msvideo"},            {".woff", "font/woff"},
        {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
    };
    std::string ext = fichier.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = TYPES.find(ext);
    return it == TYPES.end() ? "application/octet-stream" : it->second;
}

bool connexion_perdue(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
        auto c = x.code();
        return c == asio::error::connection_reset || c == asio::error::broken_pipe ||
               c == asio::error::operation_aborted || c == asio::error::eof ||
               c == asio::error::not_connected || c == asio::error::bad_descriptor || c == websocket::error::closed;
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------- answers

void Reponse::fixer(std::string nom, std::string valeur) {
    retirer(nom);
    entetes.emplace_back(std::move(nom), std::move(valeur));
}

std::optional<std::string> Reponse::entete(std::string_view nom) const {
    for (auto& [n, v] : entetes) {
        if (egal_sans_casse(n, nom)) return v;
    }
    return std::nullopt;
}

void Reponse::retirer(std::string_view nom) {
    entetes.erase(std::remove_if(entetes.begin(), entetes.end(), [&](auto& e) { return egal_sans_casse(e.first, nom); }),
                  entetes.end());
}

Reponse Reponse::texte(int status, std::string corps, std::string type) {
    Reponse r;
    r.status = status;
    r.corps = std::move(corps);
    r.fixer("Content-Type", std::move(type));
    return r;
}

Reponse Reponse::json(const Json& valeur, int status) {
    return texte(status, ecrire_json(valeur, FormeJson::compacte), "application/json; charset=utf-8");
}

Reponse Reponse::redirection(std::string lieu, int status) {
    Reponse r = texte(status, std::to_string(status) + ": " + raison_status(status));
    r.fixer("Location", std::move(lieu));
    return r;
}

Reponse Reponse::depuis_fichier(fs::path chemin) {
    Reponse r;
    r.fichier = std::move(chemin);
    return r;
}

Reponse Reponse::vide(int status) {
    Reponse r;
    r.status = status;
    return r;
}

// ---------------------------------------------------------------- connections

struct Registre {
    struct Inscrite {
        std::function<void()> couper;
        std::optional<tcp::endpoint> locale;
        // A TCP connection (its WebSocket, which it carries, has an entry of its own without
        // these): its client's address and whether it still counts against the Bornes (the
        // machine's own address never does).
        std::weak_ptr<Connexion> connexion;
        std::string adresse;
        bool comptee = false;
    };
    std::map<std::uint64_t, Inscrite> connexions;
    std::uint64_t prochain = 1;
    std::map<std::string, std::size_t> par_adresse;
    std::size_t comptees = 0;
    // Bytes of answers the system still holds for each address, as its connections last saw
    // them (each adds what it hands over before the write, and reads its queue back after).
    std::map<std::string, std::size_t> en_file;

    void changer_file(const std::string& adresse, std::size_t avant, std::size_t apres) {
        if (avant == apres) return;
        auto& n = en_file[adresse];
        n = n - std::min(n, avant) + apres;
        if (n == 0) en_file.erase(adresse);
    }
    std::size_t file_de(const std::string& adresse) const {
        auto it = en_file.find(adresse);
        return it == en_file.end() ? 0 : it->second;
    }

    std::uint64_t inscrire(std::function<void()> couper, std::optional<tcp::endpoint> locale) {
        auto id = prochain++;
        connexions[id] = {std::move(couper), locale, {}, {}, false};
        return id;
    }
    std::uint64_t inscrire_connexion(std::function<void()> couper, std::optional<tcp::endpoint> locale,
                                     std::weak_ptr<Connexion> connexion, std::string adresse) {
        auto id = prochain++;
        const bool comptee = !adresse_propre(adresse);
        if (comptee) {
            ++par_adresse[adresse];
            ++comptees;
        }
        connexions[id] = {std::move(couper), locale, std::move(connexion), std::move(adresse), comptee};
        return id;
    }
    void decompter(Inscrite& i) {
        if (!i.comptee) return;
        i.comptee = false;
        --comptees;
        auto it = par_adresse.find(i.adresse);
        if (it != par_adresse.end() && --it->second == 0) par_adresse.erase(it);
    }
    void desinscrire(std::uint64_t id) {
        auto it = connexions.find(id);
        if (it == connexions.end()) return;
        decompter(it->second);
        connexions.erase(it);
    }
    // Cuts the counted connection (of `adresse`, or of any address when null) that has waited
    // longest for its client; false when none is waiting.
    bool ceder_place(const std::string* adresse);
    // Room for one more connection from `adresse`, made by ceder_place when a bound is reached.
    bool faire_place(const Bornes& bornes, const std::string& adresse);
};

// What a connection holds of a request at most: its header (16 KiB) and the next piece of its
// body. A chunk line that never ends fills it and is refused, instead of growing with what the
// client sends.
constexpr std::size_t TAMPON_MAX = 64 * 1024;
constexpr std::uint32_t ENTETE_MAX = 16 * 1024;

struct Connexion::Interne {
    explicit Interne(tcp::socket s) : flux(std::move(s)), tampon(TAMPON_MAX) {}
    beast::tcp_stream flux;
    beast::flat_buffer tampon;
    std::optional<bhttp::request_parser<bhttp::string_body>> analyseur;
    bool corps_lu = false;
    std::string corps;
    // The body read piece by piece: what the parser gave beyond the last piece taken.
    bool en_morceaux = false;
    std::string reste;
    bool tete_envoyee = false;  // a streamed answer: the connection ends with it
    bool reprise = false;       // the socket went to a WebSocket
    bool coupee = false;
    // The body could not be read to its end (refused, malformed): the connection ends.
    bool fermer_apres = false;
    // Since when the connection has been waiting for its client: for its bytes (a header, a
    // piece of body, the drain) or for it to take an answer; none while a handler works.
    std::optional<std::chrono::steady_clock::time_point> attend;
    std::optional<tcp::endpoint> locale, distante;
    std::shared_ptr<Application> app;
    std::shared_ptr<Registre> registre;
    std::uint64_t inscription = 0;
    // The client's address as the Bornes count it, and the bytes of this connection's answers
    // the system held when last seen (counted in the registry's `en_file`).
    std::string adresse;
    std::size_t en_file = 0;
    // While the system holds some of them, a close of the socket (ours, or the stream's own on a
    // time-out) drops them instead of leaving them to be sent.
    bool lacher = false;
};

Connexion::Connexion(std::unique_ptr<Interne> interne) : d_(std::move(interne)) {}

bool Registre::ceder_place(const std::string* adresse) {
    Inscrite* choisie = nullptr;
    std::chrono::steady_clock::time_point plus_ancienne{};
    for (auto& [id, i] : connexions) {
        if (!i.comptee || (adresse && i.adresse != *adresse)) continue;
        auto c = i.connexion.lock();
        if (!c || c->coupee() || !c->interne().attend) continue;
        if (!choisie || *c->interne().attend < plus_ancienne) {
            choisie = &i;
            plus_ancienne = *c->interne().attend;
        }
    }
    if (!choisie) return false;
    decompter(*choisie);
    auto couper = choisie->couper;
    couper();
    return true;
}

namespace {

// The other addresses' connections, each with the file it may be sending, hold at most half
// the process's descriptors: the rest is the machine's own page's, and the engine's files and
// cameras'.
std::size_t total_permis(const Bornes& bornes) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return bornes.total;
    return std::min<std::size_t>(bornes.total, static_cast<std::size_t>(r.rlim_cur / 4));
}

}  // namespace

bool Registre::faire_place(const Bornes& bornes, const std::string& adresse) {
    if (adresse_propre(adresse)) return true;
    for (auto it = par_adresse.find(adresse); it != par_adresse.end() && it->second >= bornes.par_adresse;
         it = par_adresse.find(adresse)) {
        if (!ceder_place(&adresse)) return false;
    }
    const std::size_t permis = total_permis(bornes);
    while (comptees >= permis) {
        if (!ceder_place(nullptr)) return false;
    }
    return true;
}

bool adresse_propre(const std::string& adresse) { return adresse == "127.0.0.1" || adresse == "::1"; }

namespace {

// Marks the connection as waiting for its client for the guard's life.
struct EnAttente {
    explicit EnAttente(Connexion::Interne& d) : d(d) { d.attend = std::chrono::steady_clock::now(); }
    ~EnAttente() { d.attend.reset(); }
    EnAttente(const EnAttente&) = delete;
    EnAttente& operator=(const EnAttente&) = delete;
    Connexion::Interne& d;
};

// The client's address as the bounds count it: an IPv4-mapped IPv6 address is its IPv4 one.
std::string cle_adresse(const std::optional<tcp::endpoint>& e) {
    if (!e) return {};
    auto a = e->address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a.to_string();
}

}  // namespace

Connexion::~Connexion() {
    if (d_->registre) {
        d_->registre->changer_file(d_->adresse, d_->en_file, 0);
        if (d_->inscription) d_->registre->desinscrire(d_->inscription);
    }
}

void Connexion::couper() {
    d_->coupee = true;
    if (d_->reprise) return;
    boost::system::error_code ec;
    // What the client has not taken is dropped with the connection rather than left for the
    // system to send for minutes to a client that may never read it.
    d_->flux.socket().set_option(asio::socket_base::linger(true, 0), ec);
    d_->flux.socket().shutdown(tcp::socket::shutdown_both, ec);
    d_->flux.socket().close(ec);
}

bool Connexion::coupee() const { return d_->coupee; }
std::optional<tcp::endpoint> Connexion::locale() const { return d_->locale; }
std::optional<tcp::endpoint> Connexion::distante() const { return d_->distante; }

namespace {

std::string tete_http(const Reponse& r) {
    std::string t = "HTTP/1.1 " + std::to_string(r.status) + " " + raison_status(r.status) + "\r\n";
    for (auto& [n, v] : r.entetes) t += sans_fin_de_ligne(n) + ": " + sans_fin_de_ligne(v) + "\r\n";
    t += "\r\n";
    return t;
}

// The bytes the system still holds for this socket, sent or not, that its client has not
// acknowledged.
std::size_t en_file_systeme(tcp::socket& s) {
#if defined(__linux__)
    int n = 0;
    if (::ioctl(s.native_handle(), SIOCOUTQ, &n) == 0 && n > 0) return static_cast<std::size_t>(n);
#else
    (void)s;
#endif
    return 0;
}

void noter_file(Connexion::Interne& d, std::size_t n) {
    if (d.registre) d.registre->changer_file(d.adresse, d.en_file, n);
    d.en_file = n;
}

// Reads the socket's queue back into the counts.
std::size_t relever_file(Connexion::Interne& d) {
    auto& s = d.flux.socket();
    const std::size_t n = s.is_open() ? en_file_systeme(s) : 0;
    noter_file(d, n);
    if (s.is_open() && (n > 0) != d.lacher) {
        boost::system::error_code ec;
        s.set_option(asio::socket_base::linger(n > 0, 0), ec);
        d.lacher = n > 0;
    }
    return n;
}

// The connection ends: its client took nothing for Delais::ecriture_s.
[[noreturn]] void abandonner(Connexion::Interne& d) {
    d.coupee = true;
    boost::system::error_code ec;
    d.flux.socket().set_option(asio::socket_base::linger(true, 0), ec);
    d.flux.socket().close(ec);
    noter_file(d, 0);
    throw boost::system::system_error(beast::error::timeout);
}

// The pause between two looks at a queue: short first, since a client that reads empties it at
// once, then longer.
double pause_suivante(double& pause) {
    const double p = pause;
    pause = std::min(0.064, pause * 2);
    return p;
}

// Waits until everything written on the connection has reached its client. A queue that does
// not shrink for Delais::ecriture_s ends the connection.
Tache<> attendre_file_vide(Connexion::Interne& d) {
    std::size_t avant = relever_file(d);
    if (avant == 0) co_return;
    EnAttente attente(d);
    auto echeance = std::chrono::steady_clock::now() + secondes(d.app->delais.ecriture_s);
    double pause = 0.001;
    for (;;) {
        if (d.coupee) throw boost::system::system_error(asio::error::operation_aborted);
        co_await dormir(pause_suivante(pause));
        if (d.coupee) throw boost::system::system_error(asio::error::operation_aborted);
        const std::size_t n = relever_file(d);
        if (n == 0) co_return;
        if (n < avant) {
            avant = n;
            echeance = std::chrono::steady_clock::now() + secondes(d.app->delais.ecriture_s);
        } else if (std::chrono::steady_clock::now() >= echeance) {
            abandonner(d);
        }
    }
}

// Writes in pieces: each waits until its address has room for it among the bytes the system
// holds for that address (the machine's own address always has), and a piece of which the
// client takes nothing for Delais::ecriture_s ends the connection. The connection counts as
// waiting for its client meanwhile.
constexpr std::size_t PIECE_MAX = 64 * 1024;

Tache<> ecrire_tout(Connexion::Interne& d, std::string_view octets) {
    while (!octets.empty()) {
        const std::size_t piece = std::min(octets.size(), PIECE_MAX);
        EnAttente attente(d);
        relever_file(d);
        if (d.registre && !adresse_propre(d.adresse)) {
            const std::size_t borne = d.app->bornes.octets_par_adresse;
            double pause = 0.001;
            while (d.registre->file_de(d.adresse) > 0 && d.registre->file_de(d.adresse) + piece > borne) {
                co_await dormir(pause_suivante(pause));
                if (d.coupee) throw boost::system::system_error(asio::error::operation_aborted);
                relever_file(d);
            }
        }
        // Counted before the write, so that the address's other connections see it at once.
        noter_file(d, d.en_file + piece);
        // The stream's own time-out would close the socket with its queue left to the system:
        // this one drops the queue.
        auto expiree = std::make_shared<bool>(false);
        asio::steady_timer garde(d.flux.get_executor(), secondes(d.app->delais.ecriture_s));
        garde.async_wait([expiree, &d](boost::system::error_code ec) {
            if (ec || *expiree) return;
            *expiree = true;
            boost::system::error_code e;
            d.flux.socket().set_option(asio::socket_base::linger(true, 0), e);
            d.flux.socket().close(e);
        });
        boost::system::error_code ec;
        const std::size_t n = co_await d.flux.socket().async_write_some(
            asio::buffer(octets.data(), piece), asio::redirect_error(asio::use_awaitable, ec));
        const bool delai_passe = *expiree;
        *expiree = true;  // a handler already queued does nothing
        garde.cancel();
        if (delai_passe) abandonner(d);
        if (ec) {
            noter_file(d, 0);
            throw boost::system::system_error(ec);
        }
        relever_file(d);
        octets.remove_prefix(n);
    }
}

// Writes a whole answer: body or file (with its range), HEAD without body.
Tache<> ecrire_reponse(Connexion::Interne& d, const Requete& req, Reponse& rep, bool garder) {
    const bool head = req.methode == "HEAD";
    std::ifstream fichier;
    std::uintmax_t debut = 0, longueur = 0;
    if (rep.fichier) {
        std::error_code ec;
        bool regulier = fs::is_regular_file(*rep.fichier, ec);
        std::uintmax_t taille = regulier ? fs::file_size(*rep.fichier, ec) : 0;
        if (regulier && !ec) fichier.open(*rep.fichier, std::ios::binary);
        if (!regulier || ec || !fichier) {
            auto chemin = std::move(rep.fichier);
            rep = Reponse::texte(404, "404: Not Found");
        } else {
            if (!rep.entete("Content-Type")) rep.fixer("Content-Type", type_mime(*rep.fichier));
            rep.fixer("Accept-Ranges", "bytes");
            longueur = taille;
            if (auto plage = req.entete("Range"); plage && rep.status == 200) {
                if (auto p = lire_plage(*plage, taille)) {
                    if (p->first == static_cast<std::uintmax_t>(-1)) {
                        rep.status = 416;
                        rep.fixer("Content-Range", "bytes */" + std::to_string(taille));
                        longueur = 0;
                        fichier.close();
                    } else {
                        rep.status = 206;
                        debut = p->first;
                        longueur = p->second;
                        rep.fixer("Content-Range", "bytes " + std::to_string(debut) + "-" +
                                                       std::to_string(debut + longueur - 1) + "/" +
                                                       std::to_string(taille));
                    }
                }
            }
        }
    }
    if (!rep.fichier) longueur = rep.corps.size();
    rep.fixer("Content-Length", std::to_string(longueur));
    if (!garder) rep.fixer("Connection", "close");
    d.app->preparer(req, rep);
    const std::string tete = tete_http(rep);
    co_await ecrire_tout(d, tete);
    if (head) co_return;
    if (!rep.fichier) {
        if (!rep.corps.empty()) co_await ecrire_tout(d, rep.corps);
        co_return;
    }
    if (!fichier.is_open()) co_return;
    fichier.seekg(static_cast<std::streamoff>(debut));
    std::string morceau(64 * 1024, '\0');
    while (longueur > 0) {
        auto n = static_cast<std::streamsize>(std::min<std::uintmax_t>(longueur, morceau.size()));
        fichier.read(morceau.data(), n);
        auto lu = fichier.gcount();
        if (lu <= 0) throw std::runtime_error("lecture du fichier interrompue");
        co_await ecrire_tout(d, std::string_view(morceau.data(), static_cast<std::size_t>(lu)));
        longueur -= static_cast<std::uintmax_t>(lu);
    }
}

}  // namespace

Tache<> Connexion::envoyer_tete(const Requete& requete, Reponse& reponse) {
    reponse.retirer("Content-Length");
    reponse.fixer("Connection", "close");
    d_->app->preparer(requete, reponse);
    d_->tete_envoyee = true;
    const std::string tete = tete_http(reponse);
    co_await ecrire_tout(*d_, tete);
}

Tache<> Connexion::ecrire(std::string_view octets) { co_await ecrire_tout(*d_, octets); }

// ---------------------------------------------------------------- WebSocket

namespace {

// Follows a WebSocket's frames in its bytes as they come, before the stream assembles them: a
// data message lasts from its first frame's header to the last byte of its final frame (control
// frames between its pieces change nothing). One that lasts Delais::message_s ends its
// connection, so a client cannot hold one open by sending empty pieces or a byte at a time,
// which the idle time-out and the size bound never see.
class SuiviMessages {
public:
    SuiviMessages(asio::any_io_executor ex, double delai_s) : minuterie_(std::move(ex)), delai_s_(delai_s) {}

    // What ends the connection, once it exists.
    void au_depassement(std::function<void()> couper) { couper_ = std::move(couper); }

    template <typename Tampons>
    void voir(const Tampons& tampons, std::size_t n) {
        const auto lus = beast::buffers_prefix(n, tampons);
        for (auto it = asio::buffer_sequence_begin(lus); it != asio::buffer_sequence_end(lus); ++it) {
            const asio::const_buffer b = *it;
            suivre(static_cast<const unsigned char*>(b.data()), b.size());
        }
    }

private:
    void suivre(const unsigned char* p, std::size_t n) {
        while (n > 0) {
            if (dans_charge_) {
                const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(reste_, n));
                reste_ -= k;
                p += k;
                n -= k;
                if (reste_ == 0) fin_de_trame();
                continue;
            }
            tete_[lus_++] = *p++;
            --n;
            if (lus_ < taille_tete()) continue;
            const unsigned longueur = tete_[1] & 0x7fu;
            std::uint64_t charge = longueur;
            if (longueur >= 126) {
                charge = 0;
                for (std::size_t i = 0; i < (longueur == 126 ? 2u : 8u); ++i) charge = (charge << 8) | tete_[2 + i];
            }
            donnees_ = (tete_[0] & 0x0fu) < 8;
            derniere_ = (tete_[0] & 0x80u) != 0;
            lus_ = 0;
            if (donnees_ && !en_message_) debut_de_message();
            reste_ = charge;
            dans_charge_ = true;
            if (reste_ == 0) fin_de_trame();
        }
    }
    std::size_t taille_tete() const {
        if (lus_ < 2) return 2;
        const unsigned longueur = tete_[1] & 0x7fu;
        return 2 + (longueur == 126 ? 2 : longueur == 127 ? 8 : 0) + ((tete_[1] & 0x80u) ? 4 : 0);
    }
    void debut_de_message() {
        en_message_ = true;
        const std::uint64_t numero = ++messages_;
        minuterie_.expires_after(secondes(delai_s_));
        // A time-out already due when its message ended, or the stream gone, does nothing.
        minuterie_.async_wait([this, numero, vivant = std::weak_ptr<bool>(vivant_)](boost::system::error_code ec) {
            if (ec || vivant.expired() || !en_message_ || numero != messages_) return;
            if (couper_) couper_();
        });
    }
    void fin_de_trame() {
        dans_charge_ = false;
        if (!donnees_ || !derniere_ || !en_message_) return;
        en_message_ = false;
        minuterie_.cancel();
    }

    asio::steady_timer minuterie_;
    double delai_s_;
    std::function<void()> couper_;
    std::shared_ptr<bool> vivant_ = std::make_shared<bool>(true);
    std::array<unsigned char, 14> tete_{};
    std::size_t lus_ = 0;
    std::uint64_t reste_ = 0;
    bool dans_charge_ = false;
    bool donnees_ = false;
    bool derniere_ = false;
    bool en_message_ = false;
    std::uint64_t messages_ = 0;
};

// The connection's stream as the WebSocket reads it: every byte read is shown to its
// SuiviMessages first.
class FluxSuivi {
public:
    using executor_type = beast::tcp_stream::executor_type;
    using next_layer_type = beast::tcp_stream;

    FluxSuivi(beast::tcp_stream flux, double delai_s)
        : flux_(std::move(flux)), suivi_(std::make_shared<SuiviMessages>(flux_.get_executor(), delai_s)) {}

    executor_type get_executor() noexcept { return flux_.get_executor(); }
    beast::tcp_stream& next_layer() noexcept { return flux_; }
    const beast::tcp_stream& next_layer() const noexcept { return flux_; }
    SuiviMessages& suivi() { return *suivi_; }

    template <typename Tampons, typename Jeton>
    auto async_read_some(const Tampons& tampons, Jeton&& jeton) {
        return asio::async_initiate<Jeton, void(boost::system::error_code, std::size_t)>(
            [this, tampons](auto gestionnaire) {
                auto ex = asio::get_associated_executor(gestionnaire, flux_.get_executor());
                flux_.async_read_some(
                    tampons, asio::bind_executor(ex, [g = std::move(gestionnaire), tampons, suivi = suivi_](
                                                         boost::system::error_code ec, std::size_t n) mutable {
                        if (n > 0) suivi->voir(tampons, n);
                        std::move(g)(ec, n);
                    }));
            },
            jeton);
    }
    template <typename Tampons, typename Jeton>
    auto async_write_some(const Tampons& tampons, Jeton&& jeton) {
        return flux_.async_write_some(tampons, std::forward<Jeton>(jeton));
    }

private:
    beast::tcp_stream flux_;
    std::shared_ptr<SuiviMessages> suivi_;
};

// The closing handshake's end, on the connection's own stream.
template <typename Gestionnaire>
void async_teardown(beast::role_type role, FluxSuivi& flux, Gestionnaire&& g) {
    using beast::websocket::async_teardown;
    async_teardown(role, flux.next_layer(), std::forward<Gestionnaire>(g));
}

}  // namespace

struct WebSocket::Interne {
    Interne(beast::tcp_stream flux, double message_s) : ws(std::move(flux), message_s) {}
    websocket::stream<FluxSuivi> ws;
    std::unique_ptr<SemaphoreFifo> envoi;
    beast::flat_buffer tampon;
    std::shared_ptr<Registre> registre;
    std::uint64_t inscription = 0;
};

WebSocket::WebSocket(std::unique_ptr<Interne> interne) : d_(std::move(interne)) {
    distante_ = point_distant(beast::get_lowest_layer(d_->ws).socket());
}

WebSocket::~WebSocket() {
    if (d_->registre && d_->inscription) d_->registre->desinscrire(d_->inscription);
}

void WebSocket::couper() {
    ferme_ = true;
    boost::system::error_code ec;
    auto& s = beast::get_lowest_layer(d_->ws).socket();
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
}

Tache<> WebSocket::envoyer(std::string_view donnees, bool texte, std::optional<double> delai_s) {
    if (ferme_) throw boost::system::system_error(asio::error::connection_reset);
    auto ex = co_await asio::this_coro::executor;
    std::optional<asio::steady_timer> garde;
    if (delai_s) {
        garde.emplace(ex, secondes(*delai_s));
        std::weak_ptr<WebSocket> faible = weak_from_this();
        garde->async_wait([faible](boost::system::error_code ec) {
            if (ec) return;
            if (auto ws = faible.lock()) ws->couper();
        });
    }
    struct Annuler {
        std::optional<asio::steady_timer>& t;
        ~Annuler() {
            if (t) t->cancel();
        }
    } annuler{garde};
    co_await d_->envoi->acquerir();
    struct Liberer {
        SemaphoreFifo& s;
        ~Liberer() { s.liberer(); }
    } liberer{*d_->envoi};
    if (ferme_) throw boost::system::system_error(asio::error::connection_reset);
    d_->ws.text(texte);
    co_await d_->ws.async_write(asio::buffer(donnees.data(), donnees.size()), asio::use_awaitable);
}

Tache<> WebSocket::envoyer_texte(std::string_view texte, std::optional<double> delai_s) {
    co_await envoyer(texte, true, delai_s);
}
Tache<> WebSocket::envoyer_binaire(std::string_view octets, std::optional<double> delai_s) {
    co_await envoyer(octets, false, delai_s);
}

Tache<std::optional<WebSocket::Message>> WebSocket::lire() {
    if (ferme_) co_return std::nullopt;
    d_->tampon.clear();
    boost::system::error_code ec;
    co_await d_->ws.async_read(d_->tampon, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        if (!code_ && d_->ws.reason().code != websocket::close_code::none) code_ = d_->ws.reason().code;
        if (!code_ && ec == websocket::error::message_too_big) code_ = 1009;
        ferme_ = true;
        co_return std::nullopt;
    }
    Message m;
    m.texte = d_->ws.got_text();
    m.donnees = beast::buffers_to_string(d_->tampon.data());
    co_return m;
}

Tache<> WebSocket::fermer(std::uint16_t code, std::string_view raison, double delai_s) {
    if (ferme_) co_return;
    ferme_ = true;
    code_ = code;
    auto ex = co_await asio::this_coro::executor;
    // A peer that takes nothing any more would hold the close for ever: cut it after the delay.
    asio::steady_timer garde(ex, secondes(delai_s));
    std::weak_ptr<WebSocket> faible = weak_from_this();
    garde.async_wait([faible](boost::system::error_code ec) {
        if (ec) return;
        if (auto ws = faible.lock()) ws->couper();
    });
    try {
        co_await d_->envoi->acquerir();
        struct Liberer {
            SemaphoreFifo& s;
            ~Liberer() { s.liberer(); }
        } liberer{*d_->envoi};
        websocket::close_reason cr(static_cast<websocket::close_code>(code), beast::string_view(raison.data(), raison.size()));
        boost::system::error_code ec;
        co_await d_->ws.async_close(cr, asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
    }
    garde.cancel();
}

Tache<std::shared_ptr<WebSocket>> Connexion::accepter_websocket(Requete& requete, const OptionsWebSocket& options) {
    Reponse poignee = Reponse::vide(101);
    d_->app->preparer(requete, poignee);
    auto ex = d_->flux.get_executor();
    d_->flux.expires_never();
    auto interne = std::make_unique<WebSocket::Interne>(std::move(d_->flux), d_->app->delais.message_s);
    d_->reprise = true;
    noter_file(*d_, 0);
    interne->envoi = std::make_unique<SemaphoreFifo>(ex, 1);
    auto entetes = poignee.entetes;
    interne->ws.set_option(websocket::stream_base::decorator([entetes](websocket::response_type& res) {
        for (auto& [n, v] : entetes) res.set(sans_fin_de_ligne(n), sans_fin_de_ligne(v));
    }));
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = secondes(2 * options.battement_s);
    t.keep_alive_pings = true;
    interne->ws.set_option(t);
    interne->ws.read_message_max(options.message_max);
    interne->ws.auto_fragment(false);
    co_await interne->ws.async_accept(d_->analyseur->get(), asio::use_awaitable);
    interne->registre = d_->registre;
    auto* brut = interne.get();
    auto ws = std::make_shared<WebSocket>(std::move(interne));
    std::weak_ptr<WebSocket> faible = ws;
    brut->ws.next_layer().suivi().au_depassement([faible] {
        if (auto w = faible.lock()) w->couper();
    });
    brut->inscription = brut->registre->inscrire(
        [faible] {
            if (auto w = faible.lock()) w->couper();
        },
        d_->locale);
    co_return ws;
}

// ---------------------------------------------------------------- requests

std::optional<std::string> Requete::param(std::string_view nom) const {
    for (auto& [n, v] : query) {
        if (n == nom) return v;
    }
    return std::nullopt;
}

std::optional<std::string> Requete::entete(std::string_view nom) const {
    for (auto& [n, v] : entetes) {
        if (egal_sans_casse(n, nom)) return v;
    }
    return std::nullopt;
}

std::map<std::string, std::string> Requete::cookies() const {
    std::map<std::string, std::string> r;
    for (auto& [n, v] : entetes) {
        if (!egal_sans_casse(n, "Cookie")) continue;
        std::size_t i = 0;
        while (i < v.size()) {
            std::size_t j = v.find(';', i);
            if (j == std::string::npos) j = v.size();
            std::string morceau = v.substr(i, j - i);
            auto egal = morceau.find('=');
            if (egal != std::string::npos) {
                auto debut = morceau.find_first_not_of(' ');
                std::string nom = morceau.substr(debut, egal - debut);
                while (!nom.empty() && nom.back() == ' ') nom.pop_back();
                std::string val = morceau.substr(egal + 1);
                while (!val.empty() && val.front() == ' ') val.erase(0, 1);
                while (!val.empty() && val.back() == ' ') val.pop_back();
                if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
                if (!nom.empty() && !r.count(nom)) r[nom] = val;
            }
            i = j + 1;
        }
    }
    return r;
}

bool Requete::websocket() const {
    auto up = entete("Upgrade");
    if (!up || !egal_sans_casse(*up, "websocket")) return false;
    return methode == "GET";
}

// Reads the next bytes of the body into the parser, bounded in time by Delais::corps_s: each
// byte that arrives gives the client that long again. Refusals end the connection.
namespace {
Tache<> lire_corps(Connexion::Interne& d, std::size_t limite) {
    boost::system::error_code ec;
    {
        EnAttente attente(d);
        d.flux.expires_after(secondes(d.app->delais.corps_s));
        co_await bhttp::async_read_some(d.flux, d.tampon, *d.analyseur, asio::redirect_error(asio::use_awaitable, ec));
        d.flux.expires_never();
    }
    if (!ec) co_return;
    d.fermer_apres = true;
    if (ec == bhttp::error::body_limit) {
        throw ErreurHttp(413, "Corps de requête trop grand (limite " + std::to_string(limite) + " octets)");
    }
    if (ec == beast::error::timeout) throw ErreurHttp(408, "Corps de requête interrompu");
    throw ErreurHttp(400, "Corps de requête illisible");
}
}  // namespace

Tache<std::string> Requete::corps() {
    if (!connexion) co_return std::string{};
    auto& d = connexion->interne();
    if (d.corps_lu) co_return d.corps;
    auto& p = *d.analyseur;
    if (!p.is_done()) {
        if (auto n = p.content_length(); n && *n > corps_max) {
            throw ErreurHttp(413, "Corps de requête trop grand (" + std::to_string(*n) + " octets, limite " +
                                      std::to_string(corps_max) + ")");
        }
        p.body_limit(corps_max);
        while (!p.is_done()) co_await lire_corps(d, corps_max);
    }
    d.corps = p.get().body();
    d.corps_lu = true;
    co_return d.corps;
}

Tache<std::string> Requete::morceau(std::size_t max) {
    if (!connexion || max == 0) co_return std::string{};
    auto& d = connexion->interne();
    auto& p = *d.analyseur;
    // The parser counts the whole body against the limit, each chunk as soon as its size is read.
    if (!d.en_morceaux) p.body_limit(corps_max);
    d.en_morceaux = true;
    while (d.reste.empty() && !p.is_done()) {
        co_await lire_corps(d, corps_max);
        d.reste += p.get().body();
        p.get().body().clear();
    }
    if (d.reste.size() <= max) co_return std::exchange(d.reste, std::string{});
    std::string piece = d.reste.substr(0, max);
    d.reste.erase(0, max);
    co_return piece;
}

std::optional<std::uint64_t> Requete::longueur_annoncee() const {
    if (!connexion) return std::nullopt;
    auto n = connexion->interne().analyseur->content_length();
    if (!n) return std::nullopt;
    return static_cast<std::uint64_t>(*n);
}

// ---------------------------------------------------------------- application

void Application::route(std::string methode, std::string motif, Gestionnaire g, std::string nom) {
    Route r;
    r.methode = std::move(methode);
    r.nom = std::move(nom);
    r.barre_finale = motif.size() > 1 && motif.back() == '/';
    for (auto& seg : decouper(motif)) {
        Segment s;
        auto a = seg.find('{');
        auto b = seg.find('}');
        if (a != std::string::npos && b != std::string::npos && b > a) {
            s.prefixe = seg.substr(0, a);
            s.variable = seg.substr(a + 1, b - a - 1);
            s.suffixe = seg.substr(b + 1);
        } else {
            s.litteral = seg;
        }
        r.segments.push_back(std::move(s));
    }
    r.motif = std::move(motif);
    r.gestionnaire = std::move(g);
    routes_.push_back(std::move(r));
}

void Application::statique(std::string prefixe, fs::path dossier, std::string nom) {
    statiques_.push_back({std::move(prefixe), std::move(dossier), std::move(nom)});
}

std::vector<std::tuple<std::string, std::string, std::string>> Application::routes() const {
    std::vector<std::tuple<std::string, std::string, std::string>> r;
    for (auto& x : routes_) r.emplace_back(x.methode, x.motif, x.nom);
    for (auto& s : statiques_) r.emplace_back("GET", s.prefixe, s.nom);
    return r;
}

bool Application::correspond(const Route& r, const std::vector<std::string>& segments, bool barre_finale,
                             std::map<std::string, std::string>& params) {
    if (r.segments.size() != segments.size() || r.barre_finale != barre_finale) return false;
    std::map<std::string, std::string> trouves;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& s = r.segments[i];
        const auto& v = segments[i];
        if (s.variable.empty()) {
            if (s.litteral != v) return false;
            continue;
        }
        if (v.size() <= s.prefixe.size() + s.suffixe.size()) return false;
        if (v.compare(0, s.prefixe.size(), s.prefixe) != 0) return false;
        if (v.compare(v.size() - s.suffixe.size(), s.suffixe.size(), s.suffixe) != 0) return false;
        trouves[s.variable] = v.substr(s.prefixe.size(), v.size() - s.prefixe.size() - s.suffixe.size());
    }
    params = std::move(trouves);
    return true;
}

Reponse Application::servir_statique(const Statique& s, const Requete& requete) const {
    std::string rel = requete.chemin.substr(s.prefixe.size());
    if (rel.empty() || rel.back() == '/') return Reponse::texte(404, "404: Not Found");
    std::error_code ec;
    fs::path base = fs::canonical(s.dossier, ec);
    if (ec) return Reponse::texte(404, "404: Not Found");
    fs::path cible = fs::canonical(s.dossier / fs::path(rel), ec);
    if (ec) return Reponse::texte(404, "404: Not Found");
    // Nothing outside the folder, links included.
    auto [fin_base, fin_cible] = std::mismatch(base.begin(), base.end(), cible.begin(), cible.end());
    if (fin_base != base.end()) return Reponse::texte(404, "404: Not Found");
    if (!fs::is_regular_file(cible, ec)) return Reponse::texte(404, "404: Not Found");
    return Reponse::depuis_fichier(cible);
}

Tache<Reponse> Application::router(Requete& requete) {
    auto segments = decouper(requete.chemin);
    bool barre = requete.chemin.size() > 1 && requete.chemin.back() == '/';
    std::set<std::string> methodes;
    for (auto& r : routes_) {
        std::map<std::string, std::string> params;
        if (!correspond(r, segments, barre, params)) continue;
        methodes.insert(r.methode);
        if (r.methode == "GET") methodes.insert("HEAD");
        if (r.methode == requete.methode || (r.methode == "GET" && requete.methode == "HEAD")) {
            requete.params = std::move(params);
            co_return co_await r.gestionnaire(requete);
        }
    }
    for (auto& s : statiques_) {
        if (requete.chemin.compare(0, s.prefixe.size(), s.prefixe) != 0) continue;
        if (requete.methode == "GET" || requete.methode == "HEAD") co_return servir_statique(s, requete);
        methodes.insert("GET");
        methodes.insert("HEAD");
    }
    if (!methodes.empty()) {
        Reponse r = Reponse::texte(405, "405: Method Not Allowed");
        std::string permis;
        for (auto& m : methodes) permis += (permis.empty() ? "" : ", ") + m;
        r.fixer("Allow", permis);
        co_return r;
    }
    co_return Reponse::texte(404, "404: Not Found");
}

Tache<Reponse> Application::traiter(Requete& requete) {
    if (chaine_.empty()) {
        const std::size_t n = intergiciels_.size();
        chaine_.resize(n + 1);
        chaine_[n] = [this](Requete& r) { return router(r); };
        for (std::size_t i = n; i-- > 0;) {
            chaine_[i] = [this, i](Requete& r) { return intergiciels_[i](r, chaine_[i + 1]); };
        }
    }
    co_return co_await chaine_[0](requete);
}

void Application::preparer(const Requete& requete, Reponse& reponse) const {
    for (auto& c : crochets_) c(requete, reponse);
}

// ---------------------------------------------------------------- server

struct Serveur::Site {
    explicit Site(asio::any_io_executor ex) : accepteur(ex) {}
    tcp::acceptor accepteur;
    int port = 0;
    bool ferme = false;
};

namespace {

// After a refusal sent before its body was read: the client may still be sending it. Its
// bytes are read and dropped for a while, so that it reads the answer rather than a reset;
// past Delais::vidange_s or VIDANGE_MAX the socket closes, so nobody holds a connection by sending.
constexpr std::uint64_t VIDANGE_MAX = 64u << 20;

Tache<> vidanger(Connexion::Interne& d) {
    boost::system::error_code ec;
    // The end of the answer: a client that reads it knows nothing more comes.
    d.flux.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::uint64_t jete = d.tampon.size();
    d.tampon.consume(d.tampon.size());
    std::vector<char> poubelle(64 * 1024);
    EnAttente attente(d);
    d.flux.expires_after(secondes(d.app->delais.vidange_s));
    while (!ec && !d.coupee && jete < VIDANGE_MAX) {
        jete += co_await d.flux.async_read_some(asio::buffer(poubelle), asio::redirect_error(asio::use_awaitable, ec));
    }
    d.flux.expires_never();
}

Tache<> une_session(std::shared_ptr<Connexion> c) {
    auto& d = c->interne();
    for (;;) {
        d.analyseur.emplace();
        d.analyseur->header_limit(ENTETE_MAX);
        // Bodies are bounded when read (corps, morceau): a declared length above the limit
        // must still reach its route, which may answer it without reading.
        d.analyseur->body_limit(std::numeric_limits<std::uint64_t>::max());
        d.corps_lu = false;
        d.corps.clear();
        d.en_morceaux = false;
        d.reste.clear();
        d.fermer_apres = false;
        boost::system::error_code ec;
        {
            EnAttente attente(d);
            d.flux.expires_after(secondes(d.app->delais.entete_s));
            co_await bhttp::async_read_header(d.flux, d.tampon, *d.analyseur,
                                              asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) {
            if (ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted &&
                ec != beast::error::timeout && ec != asio::error::eof && ec != asio::error::connection_reset &&
                !d.coupee) {
                // A request the parser refuses gets a plain refusal before the connection ends.
                bool ecrite = false;
                try {
                    Requete vide;
                    vide.methode = "GET";
                    Reponse r = Reponse::texte(400, "400: Bad Request");
                    co_await ecrire_reponse(d, vide, r, false);
                    ecrite = true;
                } catch (...) {
                }
                if (ecrite) co_await vidanger(d);
            }
            break;
        }
        d.flux.expires_never();
        // A pipelined request is answered once the answer before it has reached its client:
        // one that never reads holds no more than one answer here.
        try {
            co_await attendre_file_vide(d);
        } catch (...) {
            break;
        }
        auto& msg = d.analyseur->get();
        Requete req;
        req.connexion = c;
        req.methode = std::string(msg.method_string());
        req.cible = std::string(msg.target());
        for (auto& champ : msg) req.entetes.emplace_back(std::string(champ.name_string()), std::string(champ.value()));
        req.locale = d.locale;
        req.distante = d.distante;
        req.corps_max = d.app->corps_max();
        auto q = req.cible.find('?');
        std::string brut_chemin = req.cible.substr(0, q);
        if (q != std::string::npos) req.requete_brute = req.cible.substr(q + 1);
        req.query = lire_requete(req.requete_brute);
        bool garder = msg.keep_alive();
        Reponse rep;
        if (auto chemin = normaliser_chemin(brut_chemin)) {
            req.chemin = *chemin;
            try {
                rep = co_await d.app->traiter(req);
            } catch (const ErreurHttp& e) {
                rep = Reponse::texte(e.status(), e.what());
            } catch (const std::exception& e) {
                log().exception(journal::Niveau::ERROR, std::current_exception(), "Erreur en servant %s %s : %s",
                                req.methode, brut_chemin, e.what());
                rep = Reponse::texte(500, "500: Internal Server Error");
            }
        } else {
            req.chemin = brut_chemin;
            rep = Reponse::texte(400, "Chemin invalide");
        }
        if (d.reprise) break;  // the socket went to a WebSocket
        // A streamed answer ends the connection; an error after its head cannot be sent.
        if (d.tete_envoyee) break;
        if (rep.prise_en_main || d.coupee) break;
        // A body not read to its end (refused unread, refused while arriving, malformed) would
        // be taken for the next request: the answer goes at once and closes the connection.
        const bool corps_en_suspens = d.fermer_apres || !d.analyseur->is_done();
        if (corps_en_suspens) garder = false;
        try {
            co_await ecrire_reponse(d, req, rep, garder);
        } catch (...) {
            break;
        }
        if (corps_en_suspens) {
            co_await vidanger(d);
            break;
        }
        if (!garder) break;
    }
    boost::system::error_code ec;
    if (!d.reprise) {
        // The last answer is left to the system only once its client has taken it.
        if (!d.coupee) {
            try {
                co_await attendre_file_vide(d);
            } catch (...) {
            }
        }
        d.flux.socket().shutdown(tcp::socket::shutdown_send, ec);
        d.flux.socket().close(ec);
        noter_file(d, 0);
    }
}

}  // namespace

Serveur::Serveur(asio::any_io_executor ex, std::shared_ptr<Application> app)
    : ex_(std::move(ex)), app_(std::move(app)), vivant_(std::make_shared<bool>(true)) {
    registre_ = std::make_shared<Registre>();
}

Serveur::~Serveur() { *vivant_ = false; }

int Serveur::ajouter_site(const std::string& hote, int port) {
    if (port < 0 || port > 65535) throw std::invalid_argument("port hors de 0..65535 : " + std::to_string(port));
    std::string h = hote.empty() ? "0.0.0.0" : hote;
    tcp::resolver resolveur(ex_);
    auto resultats = resolveur.resolve(h, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service);
    tcp::endpoint point = resultats.begin()->endpoint();
    for (auto& r : resultats) {
        if (r.endpoint().address().is_v4()) {
            point = r.endpoint();
            break;
        }
    }
    auto site = std::make_shared<Site>(ex_);
    site->accepteur.open(point.protocol());
    site->accepteur.set_option(tcp::acceptor::reuse_address(true));
    if (point.address().is_v6()) {
        boost::system::error_code ec;
        site->accepteur.set_option(asio::ip::v6_only(false), ec);
    }
    site->accepteur.bind(point);
    site->accepteur.listen(asio::socket_base::max_listen_connections);
    site->port = site->accepteur.local_endpoint().port();
    int id = prochain_site_++;
    sites_[id] = site;
    asio::co_spawn(ex_, accepter(site), asio::detached);
    return id;
}

void Serveur::retirer_site(int id) {
    auto it = sites_.find(id);
    if (it == sites_.end()) return;
    it->second->ferme = true;
    boost::system::error_code ec;
    it->second->accepteur.close(ec);
    sites_.erase(it);
}

int Serveur::port_du_site(int id) const {
    auto it = sites_.find(id);
    return it == sites_.end() ? 0 : it->second->port;
}

std::vector<int> Serveur::sites() const {
    std::vector<int> r;
    for (auto& [id, s] : sites_) r.push_back(id);
    return r;
}

Tache<> Serveur::accepter(std::shared_ptr<Site> site) {
    auto app = app_;
    auto registre = registre_;
    auto ex = ex_;
    boost::system::error_code ec;
    site->accepteur.non_blocking(true, ec);
    // At most this many connections taken from the queue before the loop lets the rest run.
    constexpr std::size_t LOT_MAX = 256;
    std::vector<std::shared_ptr<Connexion>> propres, autres;
    while (!site->ferme) {
        co_await site->accepteur.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (site->ferme || ec == asio::error::operation_aborted) break;
        // Everything queued is taken at once and held to its bounds before any of it is
        // served: a burst from other addresses costs an accept and a close each, and the
        // machine's own page queued behind it is started first instead of after each of them
        // has been served in turn.
        bool plus_de_descripteurs = false;
        std::size_t prises = 0;
        for (; prises < LOT_MAX; ++prises) {
            tcp::socket s = site->accepteur.accept(ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
                plus_de_descripteurs = true;
                break;
            }
            if (ec) {
                if (site->ferme || ec == asio::error::operation_aborted) break;
                continue;  // a connection that died while queued
            }
            auto distante = point_distant(s);
            const std::string adresse = cle_adresse(distante);
            if (!registre->faire_place(app->bornes, adresse)) {
                s.close(ec);
                continue;
            }
            s.set_option(tcp::no_delay(true), ec);
            auto interne = std::make_unique<Connexion::Interne>(std::move(s));
            interne->locale = point_local(interne->flux.socket());
            interne->distante = distante;
            interne->attend = std::chrono::steady_clock::now();  // for its first request
            interne->app = app;
            interne->registre = registre;
            interne->adresse = adresse;
            auto c = std::make_shared<Connexion>(std::move(interne));
            std::weak_ptr<Connexion> faible = c;
            c->interne().inscription = registre->inscrire_connexion(
                [faible] {
                    if (auto x = faible.lock()) x->couper();
                },
                c->interne().locale, faible, adresse);
            (adresse_propre(adresse) ? propres : autres).push_back(std::move(c));
        }
        // One cut later in the lot to make room ends at its first step.
        for (auto& c : propres) asio::co_spawn(ex, une_session(c), asio::detached);
        for (auto& c : autres) asio::co_spawn(ex, une_session(c), asio::detached);
        propres.clear();
        autres.clear();
        // Out of descriptors: the connections stay queued, and an immediate retry would spin.
        if (plus_de_descripteurs && prises == 0) co_await dormir(0.1);
    }
}

std::size_t Serveur::couper_si(const std::function<bool(const tcp::endpoint&)>& pred) {
    std::vector<std::function<void()>> a_couper;
    for (auto& [id, c] : registre_->connexions) {
        if (c.locale && pred(*c.locale)) a_couper.push_back(c.couper);
    }
    for (auto& f : a_couper) f();
    return a_couper.size();
}

std::size_t Serveur::connexions_ouvertes() const { return registre_->connexions.size(); }

void Serveur::arreter() {
    for (auto& [id, s] : sites_) {
        s->ferme = true;
        boost::system::error_code ec;
        s->accepteur.close(ec);
    }
    sites_.clear();
    std::vector<std::function<void()>> a_couper;
    for (auto& [id, c] : registre_->connexions) a_couper.push_back(c.couper);
    for (auto& f : a_couper) f();
}

}  // namespace vistrel::server::http
