#pragma once
// What the sound tests share: blocks of samples and device records.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vistrel/audio/portaudio.hpp"
#include "vistrel/audio/source.hpp"
#include "vistrel/audio/tampon.hpp"
#include "vistrel/commun/processus.hpp"

namespace essai {

inline constexpr double INF = std::numeric_limits<double>::infinity();
inline constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();

using Echantillons = std::vector<std::int16_t>;

// `n` frames of `canaux` samples all worth `v`.
inline Echantillons constant(std::int64_t n, std::int16_t v, int canaux = vistrel::audio::CANAUX) {
    return Echantillons(static_cast<std::size_t>(n * canaux), v);
}

inline vistrel::audio::InfoPeripherique appareil(int index, std::string nom, int entrees, int sorties = 0,
                                                 double taux = 44100.0) {
    vistrel::audio::InfoPeripherique i;
    i.index = index;
    i.nom = std::move(nom);
    i.hote = 0;
    i.max_entrees = entrees;
    i.max_sorties = sorties;
    i.taux_defaut = taux;
    return i;
}

// Whether the source is active, waited for up to `delai_s`: it is from its stream's first block on.
inline bool sonne(const vistrel::audio::SourceAudio& s, double delai_s = 5.0) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(delai_s);
    while (!s.actif()) {
        if (std::chrono::steady_clock::now() >= fin) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The sound helpers `parent` started that still run (a zombie has ended).
inline std::vector<pid_t> aides_de(pid_t parent) {
    std::vector<pid_t> aides;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string nom = e.path().filename().string();
        if (nom.empty() || !std::all_of(nom.begin(), nom.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
        std::ifstream f(e.path() / "stat");
        std::string ligne;
        std::getline(f, ligne);
        const auto debut = ligne.find('('), fin = ligne.rfind(')');
        if (debut == std::string::npos || fin == std::string::npos || fin + 2 > ligne.size()) continue;
        std::istringstream reste(ligne.substr(fin + 2));
        char etat = 0;
        pid_t ppid = 0;
        reste >> etat >> ppid;
        if (ligne.substr(debut + 1, fin - debut - 1) == "vistrel_son" && ppid == parent && etat != 'Z') {
            aides.push_back(std::stoi(nom));
        }
    }
    return aides;
}

// The PulseAudio sinks (of the server PULSE_SERVER names) that a stream plays into now, by their names.
inline std::vector<std::string> puits_joues() {
    std::map<std::string, std::string> noms;  // sink number -> name
    std::istringstream puits(vistrel::executer_commande({"pactl", "list", "short", "sinks"}, 10.0).sortie);
    for (std::string ligne; std::getline(puits, ligne);) {
        std::istringstream champs(ligne);
        std::string numero, nom;
        if (champs >> numero >> nom) noms[numero] = nom;
    }
    std::vector<std::string> joues;
    std::istringstream flux(vistrel::executer_commande({"pactl", "list", "short", "sink-inputs"}, 10.0).sortie);
    for (std::string ligne; std::getline(flux, ligne);) {
        std::istringstream champs(ligne);
        std::string numero, puits_numero;
        if (champs >> numero >> puits_numero && noms.count(puits_numero)) joues.push_back(noms[puits_numero]);
    }
    std::sort(joues.begin(), joues.end());
    return joues;
}

// An ALSA output that plays into the PulseAudio sink of that name.
inline std::string sortie_alsa(const std::string& nom) {
    return "pcm." + nom + " { type asym; playback.pcm { type pulse; device \"" + nom + "\" } }\n";
}

}  // namespace essai
