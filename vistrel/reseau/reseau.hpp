#pragma once
// The machine's network cards as the interface shows them: readable names, Wi-Fi or cable,
// the interfaces left off, the Wi-Fi link rate, byte counters and link states, the throughput
// over a short window and the gauge's payload. The port names and the Wi-Fi rate come from
// macOS tools; on Linux the kernel marks the Wi-Fi cards, whose names ("wlp2s0") say nothing.
#include <array>
#include <deque>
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

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"

namespace vistrel::reseau {

// Words of a Wi-Fi card in its lower-cased readable name.
inline constexpr std::array<std::string_view, 5> MOTS_WIFI = {"wi-fi", "wifi", "wlan", "wireless", "sans fil"};
// Words of an interface left off the gauge in its lower-cased system name.
inline constexpr std::array<std::string_view, 6> MOTS_IGNORES = {"loopback", "vethernet", "docker",
                                                                 "vmware",   "virtualbox", "ifb"};
// The Mac's virtual interfaces, matched against the whole system name, caseless.
inline constexpr std::string_view PRISES_VIRTUELLES_MAC =
    "(?:lo|utun|awdl|llw|anpi|ap|gif|stf|bridge|pktap|ipsec|vmenet|xhc)[0-9]*";
inline constexpr double PORTS_CACHE_S = 60.0;
inline constexpr double WIFI_CACHE_S = 30.0;
inline constexpr double PART_WIFI_TENUE = 0.5;
inline constexpr double SEUIL_HAUT = 0.6;
inline constexpr double SEUIL_SATURE = 0.8;

// Interface name -> readable port name.
using Ports = std::map<std::string, std::string>;

// The ports of "networksetup -listallhardwareports" output. Pure.
Ports analyser_ports(std::string_view texte);
// The first joined network's positive link rate of "system_profiler SPAirPortDataType -json",
// in Mb/s; nothing when none is joined or the document is unreadable. A member of an
// unexpected kind throws ErreurType.
std::optional<double> analyser_debit_wifi(std::string_view donnees);
// The rate that holds in practice: half a Wi-Fi link's, a cable's whole; none when unknown.
std::optional<double> repere_mbps(bool wifi, std::optional<double> vitesse_liaison);

// Runs a system tool: its standard output, or nothing when it could not start or overran its
// time (it is then killed). The exit status is not looked at.
using ExecuteurOutil = std::function<std::optional<std::string>(const std::vector<std::string>&, double delai_s)>;
ExecuteurOutil executeur_systeme();

// The Wi-Fi cards of the kernel's folder of network cards (/sys/class/net): those it marks
// wireless ("wireless" or "phy80211" entry) → "Wi-Fi", or "Wi-Fi (<name>)" when there are
// several. An unreadable folder gives nothing.
Ports cartes_wifi(const std::filesystem::path& cartes);

// The port names and the Wi-Fi rate of one host. `mac` says whether the macOS tools exist;
// without them nothing is ever run. Elsewhere the port list comes from `cartes` (the kernel's
// folder of network cards; empty: no list), on the same refresh rule as the tool's.
class Prises {
public:
    Prises(bool mac, ExecuteurOutil executer, const Horloge& horloge = horloge_systeme(),
           std::filesystem::path cartes = {});
    Prises(const Prises&) = delete;
    Prises& operator=(const Prises&) = delete;

    // A copy of the port list; the tool runs only for a refreshing caller once the last
    // attempt is PORTS_CACHE_S old, never under the lock.
    Ports ports_materiels(bool rafraichir = true);
    std::string libelle_prise(const std::string& nom, bool rafraichir = false);
    bool est_wifi(const std::string& nom);
    bool est_ignoree(const std::string& nom, bool active);
    // The last known Wi-Fi rate at once; starts the reader "debit-wifi" when one is due (every
    // WIFI_CACHE_S from start to start, one at a time).
    std::optional<double> debit_wifi_mac();
    // Whether the Wi-Fi reader is running.
    bool lecture_wifi_en_cours() const;

private:
    struct Ports_;
    struct Wifi;
    static void _lire_debit_wifi(const std::shared_ptr<Wifi>& w, const ExecuteurOutil& executer);
    const bool mac_;
    const std::filesystem::path cartes_;
    const ExecuteurOutil executer_;
    const Horloge& horloge_;
    std::shared_ptr<Ports_> ports_;
    std::shared_ptr<Wifi> wifi_;  // shared with the reader thread, which may outlive a call
};

// The process's: the macOS tools where the engine is built for macOS, the system clock.
Prises& prises();

std::string libelle_prise(const std::string& nom, bool rafraichir = false);

// Cumulative (received, sent) bytes per counter name.
using Compteurs = std::map<std::string, std::pair<double, double>>;
// (up, link speed in Mb/s; 0.0 when unknown) per interface.
using Etats = std::map<std::string, std::pair<bool, double>>;

// Throughput over a sliding window of samples; reads no clock.
class Debits {
public:
    explicit Debits(double fenetre_s = 2.0) : fenetre_s_(fenetre_s) {}
    void noter(double now, const Compteurs& compteurs);
    // (received, sent) Mb/s between the oldest and newest samples; (0, 0) without two usable ones.
    std::pair<double, double> mbps(const std::string& nom) const;

private:
    double fenetre_s_;
    std::map<std::string, std::deque<std::tuple<double, double, double>>> files_;
};

// The calling thread's network: /proc/thread-self/net/dev and /sys/class/net, with the port
// names refreshed and a Wi-Fi card without a speed given the Wi-Fi rate when one is known;
// none when the counters cannot be read at all. Blocking.
std::optional<std::pair<Compteurs, Etats>> lire_compteurs(Prises& p = prises());

// The gauge: {"dispo", "raison", "prises", "appareils", "seuils"}; runs nothing.
Json publier(const Debits& debits, const Etats& etats, double appareils_mbps, bool dispo, Prises& p = prises());

}  // namespace vistrel::reseau
