#pragma once
// The machine's network cards as the interface shows them: readable names, byte counters and
// link states, the throughput over a short window and the gauge's payload.
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "vistrel/commun/json.hpp"

namespace vistrel::reseau {

inline constexpr double PART_WIFI_TENUE = 0.5;
inline constexpr double SEUIL_HAUT = 0.6;
inline constexpr double SEUIL_SATURE = 0.8;

// The name to show for the interface `nom`: on Linux the system's own name, unchanged.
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

// /proc/net/dev and /sys/class/net: none when they cannot be read at all; blocking.
std::optional<std::pair<Compteurs, Etats>> lire_compteurs();

// The gauge: {"dispo", "raison", "prises", "appareils", "seuils"}.
Json publier(const Debits& debits, const Etats& etats, double appareils_mbps, bool dispo);

}  // namespace vistrel::reseau
