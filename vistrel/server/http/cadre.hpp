#pragma once
// The engine's thin HTTP and WebSocket frame over Beast: requests with decoded and normalised
// paths, ordered middlewares, response hooks run on every answer (streams and WebSocket
// handshakes included), a router with {variable} segments, per-request body limits, static files
// with byte ranges, listening sites added and removed while serving, and a registry of the open
// connections. Everything runs on the one thread of the server's event loop.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/commun/json.hpp"
#include "vistrel/server/http/async.hpp"

namespace vistrel::server::http {

// An answer the frame writes for a handler that gives up: status and short reason.
class ErreurHttp : public std::runtime_error {
public:
    ErreurHttp(int status, const std::string& texte) : std::runtime_error(texte), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

using Entetes = std::vector<std::pair<std::string, std::string>>;

// The decoded path with "." and ".." segments resolved and repeated slashes merged; a trailing
// slash is kept. Empty for a path that cannot be decoded or holds NUL or a backslash.
std::optional<std::string> normaliser_chemin(std::string_view cible_sans_requete);
// Percent-decoding of one query component ('+' is a space).
std::optional<std::string> decoder_pourcent(std::string_view s, bool plus_espace);
// A query string's parameters, in their order.
std::vector<std::pair<std::string, std::string>> lire_requete(std::string_view q);
// True when `e` says the peer has gone (reset, broken pipe, end of stream, closed WebSocket...).
bool connexion_perdue(std::exception_ptr e);
// The content type of a file, from its name ("application/octet-stream" when unknown).
std::string type_mime(const std::filesystem::path& fichier);

struct Reponse {
    int status = 200;
    Entetes entetes;
    std::string corps;
    // A file answer: the frame sends it with its type, length and byte ranges.
    std::optional<std::filesystem::path> fichier;
    // The handler wrote the answer itself (a stream or a WebSocket): nothing more is sent.
    bool prise_en_main = false;

    // Replaces any header of that name (names compare without case).
    void fixer(std::string nom, std::string valeur);
    void ajouter(std::string nom, std::string valeur) { entetes.emplace_back(std::move(nom), std::move(valeur)); }
    std::optional<std::string> entete(std::string_view nom) const;
    void retirer(std::string_view nom);

    static Reponse texte(int status, std::string corps, std::string type = "text/plain; charset=utf-8");
    // JSON in the default form (", ", ": ", \u escapes).
    static Reponse json(const Json& valeur, int status = 200);
    static Reponse redirection(std::string lieu, int status = 302);
    static Reponse depuis_fichier(std::filesystem::path chemin);
    static Reponse vide(int status);
};

class Connexion;
class Serveur;
struct Registre;

class Requete {
public:
    std::string methode;  // upper case as received
    std::string cible;    // the raw target
    std::string chemin;   // decoded and normalised: what middlewares and the router judge
    std::string requete_brute;
    std::vector<std::pair<std::string, std::string>> query;
    std::map<std::string, std::string> params;  // route variables
    Entetes entetes;
    std::optional<tcp::endpoint> locale;
    std::optional<tcp::endpoint> distante;
    // Values attached by middlewares for the handlers ("auth_expires").
    std::map<std::string, Json> valeurs;
    // Largest body a full read accepts.
    std::size_t corps_max = 1u << 20;

    // First occurrence of a query parameter.
    std::optional<std::string> param(std::string_view nom) const;
    std::optional<std::string> entete(std::string_view nom) const;
    std::map<std::string, std::string> cookies() const;
    bool websocket() const;
    // The whole body, read on first call. A body above corps_max: ErreurHttp 413; a body that
    // stops arriving for Delais::corps_s: ErreurHttp 408 and the connection is closed.
    Tache<std::string> corps();
    // The body piece by piece instead, at most `max` bytes each: an empty piece once it has all
    // come. Bounded by corps_max and Delais::corps_s like corps() (a chunk announcing more than
    // is left is refused as soon as its size is read). Not mixed with corps().
    Tache<std::string> morceau(std::size_t max);
    // The Content-Length the client declared, if any.
    std::optional<std::uint64_t> longueur_annoncee() const;

    // The connection this request came on; present for every request the frame serves.
    std::shared_ptr<Connexion> connexion;
};

using Gestionnaire = std::function<Tache<Reponse>(Requete&)>;
using Intergiciel = std::function<Tache<Reponse>(Requete&, const Gestionnaire& suivant)>;
using Crochet = std::function<void(const Requete&, Reponse&)>;

struct OptionsWebSocket {
    std::size_t message_max = 65536;
    double battement_s = 20.0;  // pings after this much silence; dropped after twice as much
};

// One upgraded connection. Sends are serialised in arrival order; one reader at a time.
class WebSocket : public std::enable_shared_from_this<WebSocket> {
public:
    struct Message {
        bool texte = true;
        std::string donnees;
    };

    // The bytes must stay valid until the send completes (the caller awaits it). With a
    // `delai_s`, a peer that has not taken the message by then is cut (the send then fails).
    Tache<> envoyer_texte(std::string_view texte, std::optional<double> delai_s = std::nullopt);
    Tache<> envoyer_binaire(std::string_view octets, std::optional<double> delai_s = std::nullopt);
    // The next message, or none once the connection is closing or closed.
    Tache<std::optional<Message>> lire();
    // Closes with a code and reason; when the peer does not take the close within `delai_s`
    // the socket is cut. Never fails; later calls do nothing.
    Tache<> fermer(std::uint16_t code, std::string_view raison, double delai_s = 2.0);
    void couper();
    bool ferme() const { return ferme_; }
    // The close code seen (sent or received), if any.
    std::optional<int> code_fermeture() const { return code_; }
    std::optional<tcp::endpoint> distante() const { return distante_; }

    // Built by Connexion::accepter_websocket.
    struct Interne;
    explicit WebSocket(std::unique_ptr<Interne> interne);
    ~WebSocket();

private:
    Tache<> envoyer(std::string_view donnees, bool texte, std::optional<double> delai_s);
    std::unique_ptr<Interne> d_;
    bool ferme_ = false;
    std::optional<int> code_;
    std::optional<tcp::endpoint> distante_;
};

// One TCP connection: the frame's session reads requests from it; a streaming handler writes
// its own answer through it.
class Connexion : public std::enable_shared_from_this<Connexion> {
public:
    struct Interne;
    explicit Connexion(std::unique_ptr<Interne> interne);
    ~Connexion();

    // Runs the hooks, then writes the status line and headers (no length: the body runs until
    // the connection closes). The connection is not reused.
    Tache<> envoyer_tete(const Requete& requete, Reponse& reponse);
    Tache<> ecrire(std::string_view octets);
    // Completes the handshake; the hooks run on its answer.
    Tache<std::shared_ptr<WebSocket>> accepter_websocket(Requete& requete, const OptionsWebSocket& options);
    void couper();
    bool coupee() const;
    std::optional<tcp::endpoint> locale() const;
    std::optional<tcp::endpoint> distante() const;

    Interne& interne() { return *d_; }

private:
    friend class Serveur;
    friend class Requete;
    std::unique_ptr<Interne> d_;
};

// How long a connection waits on its client: for a whole request header (between requests
// too), for each piece of a body (a body that brings no byte for that long is cut: a client
// cannot hold a connection by announcing bytes it never sends), for the bytes drained after
// a refusal, and for its client to take what is written (an answer of which no byte leaves for
// that long ends the connection and what it still held is dropped). A WebSocket message not
// whole within message_s of its first frame ends its connection too.
struct Delais {
    double entete_s = 75.0;
    double corps_s = 5.0;
    double vidange_s = 2.0;
    double ecriture_s = 5.0;
    double message_s = 5.0;
};

// How many connections are kept per client address and in all, and how many bytes of answers
// may wait in the system for one address. At either count a new connection takes the place of
// the one (of that address, or of any) that has waited longest for its client, to send bytes
// or to take them; when none is waiting it is closed at once. So a client that holds
// connections open without a request, or that never reads, never shuts out another address,
// nor itself. The machine's own address (127.0.0.1, ::1) counts against none of these: the
// other addresses together never hold more than half the process's descriptors (a quarter in
// connections, each of which may be sending a file), so the page always has room.
struct Bornes {
    std::size_t par_adresse = 256;
    std::size_t total = 2048;
    std::size_t octets_par_adresse = 4u << 20;
};

// The machine's own address as the frame counts addresses (IPv4-mapped IPv6 folded).
bool adresse_propre(const std::string& adresse);

// The application: settings, middlewares, hooks and routes, fixed once serving starts.
class Application {
public:
    explicit Application(std::size_t corps_max) : corps_max_(corps_max) {}

    Delais delais;
    Bornes bornes;

    void intergiciel(Intergiciel i) { intergiciels_.push_back(std::move(i)); }
    void crochet(Crochet c) { crochets_.push_back(std::move(c)); }
    // `motif`: literal segments and {nom} variables (one segment, optional literal prefix or
    // suffix, as in "/api/synchro/clap/image/{i}.jpg"). A GET route also answers HEAD.
    void route(std::string methode, std::string motif, Gestionnaire g, std::string nom = {});
    // Files below `dossier` under `prefixe` ("/static/"); no listing, nothing outside the folder.
    void statique(std::string prefixe, std::filesystem::path dossier, std::string nom = "static");

    // The middlewares, then the router (404/405 after them).
    Tache<Reponse> traiter(Requete& requete);
    // The hooks, in order, on one answer.
    void preparer(const Requete& requete, Reponse& reponse) const;

    std::size_t corps_max() const { return corps_max_; }
    // (method, pattern, name) of each route, in registration order.
    std::vector<std::tuple<std::string, std::string, std::string>> routes() const;

private:
    struct Segment {
        std::string litteral;  // whole segment when there is no variable
        std::string variable;  // empty: literal segment
        std::string prefixe, suffixe;
    };
    struct Route {
        std::string methode;
        std::string motif;
        std::string nom;
        std::vector<Segment> segments;
        bool barre_finale = false;
        Gestionnaire gestionnaire;
    };
    struct Statique {
        std::string prefixe;
        std::filesystem::path dossier;
        std::string nom;
    };

    Tache<Reponse> router(Requete& requete);
    static bool correspond(const Route& r, const std::vector<std::string>& segments, bool barre_finale,
                           std::map<std::string, std::string>& params);
    Reponse servir_statique(const Statique& s, const Requete& requete) const;

    std::size_t corps_max_;
    std::vector<Intergiciel> intergiciels_;
    std::vector<Crochet> crochets_;
    std::vector<Route> routes_;
    std::vector<Statique> statiques_;
    // The chain, built once at the first request: element i calls middleware i with element i+1.
    std::vector<Gestionnaire> chaine_;
};

// The prepared application with its listening sites and open connections.
class Serveur {
public:
    Serveur(asio::any_io_executor ex, std::shared_ptr<Application> app);
    ~Serveur();

    // Binds and listens (throws the system's refusal); returns the site's number.
    int ajouter_site(const std::string& hote, int port);
    // Stops listening there; connections already open stay.
    void retirer_site(int site);
    // The port actually bound (useful with port 0).
    int port_du_site(int site) const;
    std::vector<int> sites() const;

    // Cuts every open connection (HTTP or WebSocket) whose local address `pred` accepts.
    std::size_t couper_si(const std::function<bool(const tcp::endpoint& locale)>& pred);
    std::size_t connexions_ouvertes() const;
    // Closes every site and connection.
    void arreter();

    Application& application() { return *app_; }
    asio::any_io_executor executor() const { return ex_; }

private:
    struct Site;
    Tache<> accepter(std::shared_ptr<Site> site);

    asio::any_io_executor ex_;
    std::shared_ptr<Application> app_;
    std::map<int, std::shared_ptr<Site>> sites_;
    int prochain_site_ = 1;
    std::shared_ptr<Registre> registre_;
    std::shared_ptr<bool> vivant_;
};

}  // namespace vistrel::server::http
