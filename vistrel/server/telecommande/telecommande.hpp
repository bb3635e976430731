#pragma once
// The phone remote: the PC's private addresses and which of them the remote may listen on, the
// QR code of the pairing link, the phone page, and the phone's closed list of orders with its
// held arrows stopped by a dead-man timer. Orders only cross the hub's command queue.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <atomic>
#include <mutex>
#include <set>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/server/access/access.hpp"
#include "vistrel/server/http/cadre.hpp"
#include "vistrel/hub/hub.hpp"

namespace vistrel::server {
class WebServer;
struct EtatWeb;
}

namespace vistrel::server::telecommande {

inline constexpr const char* IP_POINT_ACCES = "192.168.137.1";
inline constexpr std::size_t ORDRE_MAX = 8192;
inline constexpr std::int64_t ENTIER_MAX = 1000000;

// The PC's address of the default route (a UDP socket connected, never written), or none.
std::optional<std::string> adresse_locale();
// A private IPv4 address that is neither link-local, loopback, unspecified nor multicast.
bool adresse_eligible(std::string_view ip);
bool carte_virtuelle(std::string_view nom);

// One network card as the system lists it.
struct Carte {
    std::string nom;
    bool active = false;
    std::vector<std::string> ipv4;  // IPv4 addresses in the system's order
};
// The system's cards (getifaddrs); throws the system's error.
std::vector<Carte> cartes_systeme();

// Eligible addresses → card label, the preferred non-virtual card first. `lister` and `route`
// stand in for the system in tests.
using AdressesLocales = std::vector<std::pair<std::string, std::string>>;
AdressesLocales adresses_locales(const std::function<std::vector<Carte>()>& lister = cartes_systeme,
                                 const std::function<std::optional<std::string>()>& route = adresse_locale);

// The text as an inline SVG QR code (level M, scale 5, border 4, no size attributes).
std::optional<std::string> qr_svg(const std::string& url);

// The door as the control-room panel is told of it, read on the loop at one instant.
struct VuePorte {
    bool reseau_voulu = false;
    std::optional<std::string> ip_reseau;
    std::string raison;
    AdressesLocales interfaces_dispo;
    AdressesLocales adresses_reseau;
    Json visites = Json::object();
    int port = 8137;
};
// The phone's address of the remote page while the door is wanted and open, else none.
std::optional<std::string> adresse_telecommande(const VuePorte& vue);
// The panel's status. With `avec_qr`, the QR codes, the visits and the pairing code, drawn from
// `acces` (may be null) only while the door is wanted and open.
Json etat_telecommande(const VuePorte& vue, bool avec_qr, access::WebAccess* acces);

// The loop's clock and its one-shot timers, replaceable in tests.
struct Minuterie {
    std::function<double()> maintenant;
    std::function<void(double delai_s, std::function<void()>)> programmer;
};

class WebTelecommande {
public:
    static constexpr double JOG_DELAI_S = 0.7;
    static constexpr double JOG_MARGE_S = 0.05;
    inline static const std::map<std::string, std::string> ORDRES = {{"start", "start_stream"},
                                                                     {"stop", "stop_stream"}};
    static constexpr std::size_t VISITES_MAX = 16;
    // The phone's ways in: the only paths whose visits are recorded.
    inline static const std::set<std::string> CHEMINS_VISITES = {"/health", "/telecommande", "/login", "/auth/login",
                                                                 "/api/telecommande"};

    // Without `minuterie`, the loop's steady clock and timers of the handling loop. `horloge`
    // dates the visits.
    WebTelecommande(std::shared_ptr<Hub> hub, std::filesystem::path ui_dir, std::optional<Minuterie> minuterie = {},
                    const Horloge& horloge = horloge_systeme());

    // The commands of one order other than start/stop; none: unknown or malformed.
    std::optional<std::vector<Json>> _ordre_regie(const std::string& action, const Json& demande);
    std::vector<Json> _jog(std::int64_t camera, double pan, double tilt, double zoom);
    void _jog_expire(std::int64_t camera);

    http::Tache<http::Reponse> _handle_telecommande_page(http::Requete& requete) const;
    http::Tache<http::Reponse> _handle_telecommande_ordre(http::Requete& requete);

    // ---- the panel's status, the programme picture, the visits and the phone's state poll
    std::optional<std::string> adresse_telecommande() const;
    Json etat_telecommande(bool avec_qr = false);
    // The control-room cards of the phone, from the telemetry last published.
    Json _etat_regie() const;
    http::Tache<http::Reponse> _handle_telecommande_etat(http::Requete& requete);
    http::Tache<http::Reponse> _handle_programme_jpeg(http::Requete& requete) const;
    // Response hook: the last device of the home network seen on each local address.
    void _noter_acces_telecommande(const http::Requete& requete, const http::Reponse& reponse);
    const Json& visites() const { return _visites_telecommande; }

    // ---- the door on the home network
    // Records the wish (and the card) and hands one application to the loop when it runs.
    void ouvrir_reseau(bool voulu, std::optional<std::string> interface = std::nullopt);
    void choisir_interface(std::optional<std::string> interface, bool appliquer = true);
    bool _deja_ouvert_par_config() const;
    std::optional<std::set<std::string>> _adresses_lan_ouvertes() const;
    std::size_t _couper_connexions(const std::set<std::string>& adresses);
    // One application of the wish; on the server's loop only, one at a time.
    http::Tache<> _appliquer_reseau();

    // Binds the server's state and access record (done by installer_telecommande).
    void attacher(EtatWeb* etat, std::shared_ptr<access::WebAccess> acces);
    // Stands in for the machine's address listing in tests.
    std::function<AdressesLocales()> lister_adresses = [] { return adresses_locales(); };

    bool reseau_voulu() const { return _reseau_voulu.load(); }
    std::optional<std::string> interface_voulue() const {
        std::lock_guard<std::mutex> l(interface_m_);
        return _interface_voulue;
    }
    // Loop only.
    const AdressesLocales& interfaces_dispo() const { return _interfaces_dispo; }
    const AdressesLocales& adresses_reseau() const { return _adresses_reseau; }
    const std::optional<std::string>& ip_reseau() const { return _ip_reseau; }
    const std::string& reseau_raison() const { return _reseau_raison; }

    struct Geste {
        std::tuple<double, double, double> geste;
        double fin = 0.0;
    };
    const std::map<std::int64_t, Geste>& _jogs() const { return _jog_etat; }

private:
    std::shared_ptr<Hub> hub_;
    std::filesystem::path ui_dir_;
    std::optional<Minuterie> minuterie_;
    const Horloge* horloge_;
    Json _visites_telecommande = Json::object();
    std::optional<http::asio::any_io_executor> ex_;
    std::map<std::int64_t, Geste> _jog_etat;
    std::shared_ptr<bool> vivant_ = std::make_shared<bool>(true);

    EtatWeb* etat_ = nullptr;
    std::shared_ptr<access::WebAccess> acces_;
    std::atomic<bool> _reseau_voulu{false};
    mutable std::mutex interface_m_;
    std::optional<std::string> _interface_voulue;
    AdressesLocales _interfaces_dispo;
    std::map<std::string, int> _sites_reseau;
    AdressesLocales _adresses_reseau;
    std::optional<std::string> _ip_reseau;
    std::string _reseau_raison;
    std::unique_ptr<http::SemaphoreFifo> _verrou_reseau;
    std::unique_ptr<http::PoolTravail> pool_;

    void soumettre_application();
    VuePorte vue_porte() const;
    int port_public() const;
    double maintenant() const;
    void programmer(double delai_s, std::function<void()> f);

public:
    ~WebTelecommande() { *vivant_ = false; }
    WebTelecommande(const WebTelecommande&) = delete;
    WebTelecommande& operator=(const WebTelecommande&) = delete;
};

// Installs the phone page, its orders, state poll and programme picture, the visit hook and
// the door on the home network, and binds the gate's open addresses to it; before start() only.
std::shared_ptr<WebTelecommande> installer_telecommande(WebServer& serveur,
                                                        std::shared_ptr<access::WebAccess> acces);

}  // namespace vistrel::server::telecommande
