#pragma once
// Who may use the web interface: the access key (environment or key file), signed session
// cookies of two kinds (PC and home network), the phone's one-time pairing code, the host,
// origin and home-network checks, the request gate and the security headers of every answer.
// Everything but load_access_token runs on the web server's event loop; nothing here locks.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/server/http/cadre.hpp"

namespace vistrel::server {
class WebServer;
}

namespace vistrel::server::access {

inline constexpr const char* TOKEN_FILE = "web-access.key";
inline constexpr const char* COOKIE = "vistrel_session";
inline constexpr int SESSION_SECONDS = 43200;
inline constexpr const char* JUMELAGE_ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr int JUMELAGE_LONGUEUR = 8;
inline constexpr int JUMELAGE_SECONDES = 300;
inline constexpr int JUMELAGE_ESSAIS = 10;
// After n refused tries in a row from one client address, that address waits 2^n s (at most
// JUMELAGE_PAUSE_MAX_S) before its next try is even looked at: ten tries then take longer than
// a code lives, so a device that guesses never voids the code another device (the phone)
// needs. An address is forgotten JUMELAGE_OUBLI_S after its last refused try. Across
// addresses the same pauses follow the code's own failures: after its n-th, a wrong try counts
// against it only 2^n s later; the tries in between are compared, not counted, so that guessers
// from many addresses do not void it either.
inline constexpr double JUMELAGE_PAUSE_MAX_S = 60.0;
inline constexpr double JUMELAGE_OUBLI_S = 900.0;
inline constexpr std::size_t JUMELAGE_ADRESSES_MAX = 4096;
inline constexpr std::size_t LOGIN_MAX = 4096;
inline const std::set<std::string> PUBLIC_PATHS = {"/health", "/login", "/auth/login", "/static/login.css",
                                                   "/static/login.js"};

// The whole text is 32 to 128 characters of A-Z, a-z, 0-9, "_" and "-".
bool forme_de_cle(std::string_view texte);

// The key of the environment (VISTREL_WEB_TOKEN, taken exactly as set), else of the key file
// in `directory` (the data folder when none), made once with a new random key. The folder is
// made 0700; the key file and its temporary file are 0600.
std::string load_access_token(const std::optional<std::filesystem::path>& directory = std::nullopt);

// The comparable form of an address: zone dropped, IPv4-mapped IPv6 folded to IPv4; none when
// the text is no address. Its to_string() is the canonical text.
std::optional<http::asio::ip::address> ip_normalisee(std::string_view texte);
std::optional<http::asio::ip::address> ip_normalisee(const http::asio::ip::address& adresse);

// What a device of the home network may reach (HEAD judged as GET).
bool chemin_reseau_autorise(std::string_view methode, std::string_view chemin);

// The whole host looks like a host name or an address, port included.
bool hote_acceptable(std::string_view hote);

// The access record of one web server.
class WebAccess {
public:
    // Open local addresses (canonical texts) through which a LAN device may enter; none: all.
    using Ouvertes = std::function<std::optional<std::set<std::string>>()>;

    // Throws ErreurValeur "Clé web invalide" for a text that is not a whole key.
    explicit WebAccess(std::string token, const Horloge& horloge = horloge_systeme());

    static std::string normaliser_code(std::string_view texte);
    // The live pairing code, drawn anew once expired, used, dropped or forgotten.
    std::string code_jumelage();
    void oublier_jumelage();
    // True when `texte` is the live code, which is then used; a wrong text counts as one of the
    // code's failures when `compter`.
    bool _consommer_jumelage(std::string_view texte, bool compter = true);
    // Seconds before a wrong try may count against the live code again; 0 when it may now.
    double attente_code() const;
    // Seconds before a try from `adresse` (a client address's canonical text) is looked at;
    // 0 when it may try now.
    double attente_essai(const std::string& adresse) const;
    void noter_essai_refuse(const std::string& adresse);
    bool valid_key(std::string_view token) const;
    void renouveler_sessions_reseau();
    std::string new_session(bool reseau = false) const;
    // The session's end in wall-clock seconds, 0.0 for no session.
    double session_expiry(std::string_view cookie, bool reseau = false) const;

    // Throws ErreurHttp 403 "Hôte refusé" / "Origine refusée".
    static void check_origin(const http::Requete& requete, bool required = false);
    static std::optional<http::asio::ip::address> adresse_locale(const http::Requete& requete);
    // False on a loopback address; true for an admitted network request; otherwise throws the
    // refusal or returns through `reponse` the redirect (then true is meaningless).
    bool _porte_reseau(http::Requete& requete, std::optional<http::Reponse>& reponse) const;
    static bool is_local_connection(const http::Requete& requete);

    http::Tache<http::Reponse> middleware(http::Requete& requete, const http::Gestionnaire& suivant) const;
    http::Tache<http::Reponse> reveal_local_key(http::Requete& requete) const;
    http::Tache<http::Reponse> login(http::Requete& requete);

    Ouvertes adresses_ouvertes;

    // Read by tests and by the panel status.
    const std::optional<std::string>& jumelage() const { return _jumelage; }
    double jumelage_fin() const { return _jumelage_fin; }
    int jumelage_echecs() const { return _jumelage_echecs; }

private:
    std::string _token;
    std::array<unsigned char, 32> _signing_key{};
    std::array<unsigned char, 32> _signing_key_reseau{};
    std::optional<std::string> _jumelage;
    double _jumelage_fin = 0.0;
    int _jumelage_echecs = 0;
    InstantMono _jumelage_dernier_echec{};
    struct Essais {
        int refus = 0;
        InstantMono dernier;
    };
    std::map<std::string, Essais> _essais;
    const Horloge* horloge_;
};

// Caching, referrer, sniffing, framing and cross-origin headers and the content-security
// policy of every answer.
void security_headers(const http::Requete& requete, http::Reponse& reponse);

// Builds the server's access record (from `access_token`, else from load_access_token()) and
// installs the gate, the headers hook, the login and the key route. Before start() only.
std::shared_ptr<WebAccess> installer_acces(WebServer& serveur, std::optional<std::string> access_token = std::nullopt,
                                           const Horloge& horloge = horloge_systeme());

}  // namespace vistrel::server::access
