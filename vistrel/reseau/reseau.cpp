#include "vistrel/reseau/reseau.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vistrel/commun/regex.hpp"
#include "vistrel/commun/texte.hpp"

namespace vistrel::reseau {

namespace fs = std::filesystem;

namespace {

double arrondi(double v, int decimales) {
    double f = std::pow(10.0, decimales);
    return std::round(v * f) / f;
}

bool wifi(const std::string& nom) {
    const std::string m = minuscules(nom);
    for (const char* mot : {"wi-fi", "wifi", "wlan", "wireless", "sans fil"}) {
        if (m.find(mot) != std::string::npos) return true;
    }
    return false;
}

bool cachee(const std::string& nom) {
    static const Regex pseudo("\\A(?:lo|utun|awdl|llw|anpi|ap|gif|stf|bridge|pktap|ipsec|vmenet|xhc)\\d*\\z",
                              Regex::SANS_CASSE);
    const std::string m = minuscules(nom);
    if (m == "lo") return true;
    for (const char* mot : {"loopback", "vethernet", "docker", "vmware", "virtualbox", "ifb"}) {
        if (m.find(mot) != std::string::npos) return true;
    }
    // No hardware-port names on Linux: every name is judged by the pattern.
    return pseudo.cherche(nom);
}

}  // namespace

// Linux has no listing of readable port names: every interface is its own label; a card with a
// /sys/class/net/<if>/wireless folder is shown as Wi-Fi.
std::string libelle_prise(const std::string& nom, bool) {
    std::error_code ec;
    if (!nom.empty() && nom.find('/') == std::string::npos && fs::exists(fs::path("/sys/class/net") / nom / "wireless", ec)) {
        return nom + " (Wi-Fi)";
    }
    return nom;
}

void Debits::noter(double now, const Compteurs& compteurs) {
    for (const auto& [nom, c] : compteurs) {
        auto& f = files_[nom];
        f.emplace_back(now, c.first, c.second);
        while (f.size() > 2 && now - std::get<0>(f[1]) >= fenetre_s_) f.pop_front();
    }
}

std::pair<double, double> Debits::mbps(const std::string& nom) const {
    auto it = files_.find(nom);
    if (it == files_.end() || it->second.size() < 2) return {0.0, 0.0};
    const auto& [t0, r0, s0] = it->second.front();
    const auto& [t1, r1, s1] = it->second.back();
    const double dt = t1 - t0;
    if (!(dt > 0) || r1 < r0 || s1 < s0) return {0.0, 0.0};
    return {(r1 - r0) * 8 / dt / 1e6, (s1 - s0) * 8 / dt / 1e6};
}

std::optional<std::pair<Compteurs, Etats>> lire_compteurs() {
    std::ifstream f("/proc/net/dev");
    if (!f) return std::nullopt;
    Compteurs compteurs;
    Etats etats;
    std::string ligne;
    while (std::getline(f, ligne)) {
        auto deux_points = ligne.find(':');
        if (deux_points == std::string::npos) continue;
        std::string nom = nettoyer(ligne.substr(0, deux_points));
        std::istringstream champs(ligne.substr(deux_points + 1));
        double v[9] = {};
        for (double& x : v) champs >> x;
        if (!champs) continue;
        compteurs[nom] = {v[0], v[8]};
        const fs::path dossier = fs::path("/sys/class/net") / nom;
        std::ifstream etat(dossier / "operstate");
        std::string mot;
        etat >> mot;
        std::ifstream debit(dossier / "speed");
        double mbps = 0.0;
        // The Wi-Fi rate is not read here: a card that gives no speed counts 0.
        if (!(debit >> mbps) || mbps < 0) mbps = 0.0;
        etats[nom] = {mot == "up" || mot == "unknown", mbps};
    }
    return std::make_pair(std::move(compteurs), std::move(etats));
}

Json publier(const Debits& debits, const Etats& etats, double appareils_mbps, bool dispo) {
    Json r = Json::object();
    r["dispo"] = dispo;
    r["raison"] = dispo ? "" : "Mesure réseau indisponible : la bibliothèque des mesures système est absente";
    Json prises = Json::array();
    Json repere_wifi = nullptr;
    for (const auto& [nom, etat] : etats) {
        if (!etat.first || cachee(nom)) continue;
        const std::string libelle = libelle_prise(nom);
        const bool sans_fil = wifi(libelle);
        auto [recu, envoye] = debits.mbps(nom);
        Json p = Json::object();
        p["nom"] = libelle;
        p["wifi"] = sans_fil;
        p["recu"] = arrondi(recu, 2);
        p["envoye"] = arrondi(envoye, 2);
        if (etat.second > 0) {
            double repere = sans_fil ? etat.second * PART_WIFI_TENUE : etat.second;
            p["repere"] = repere;
            p["part"] = arrondi((recu + envoye) / repere, 3);
            if (sans_fil) repere_wifi = repere;
        } else {
            p["repere"] = nullptr;
            p["part"] = nullptr;
        }
        prises.push_back(std::move(p));
    }
    r["prises"] = std::move(prises);
    Json app = Json::object();
    app["envoye"] = arrondi(appareils_mbps, 2);
    app["repere"] = repere_wifi;
    r["appareils"] = std::move(app);
    Json seuils = Json::object();
    seuils["haut"] = SEUIL_HAUT;
    seuils["sature"] = SEUIL_SATURE;
    r["seuils"] = std::move(seuils);
    return r;
}

}  // namespace vistrel::reseau
