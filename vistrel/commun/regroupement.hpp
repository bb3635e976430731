#pragma once
// Holds back the repeats of one log text, so that a flood cannot wash a log's history away:
// the first occurrence is written, then at most one line per period, which says how many
// occurrences it stands for; a different text is never held back.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "vistrel/commun/horloge.hpp"

namespace vistrel::journal {

class Regroupement {
public:
    static constexpr double PERIODE_S = 1.0;
    // Texts remembered at most; past that, those whose period has ended are forgotten first
    // (a forgotten text is written again at its next occurrence).
    static constexpr std::size_t TEXTES_MAX = 256;

    explicit Regroupement(const Horloge& horloge = horloge_systeme()) : horloge_(horloge) {}

    // One occurrence of `cle` now: none when it is held back, else how many occurrences the
    // line written now stands for (1, or the held-back ones since the last line plus this one).
    std::optional<std::uint64_t> passer(const std::string& cle);

private:
    struct Suivi {
        double ecrite_a = 0.0;
        std::uint64_t retenues = 0;
    };
    void oublier(double t);

    const Horloge& horloge_;
    std::mutex verrou_;
    std::unordered_map<std::string, Suivi> textes_;
};

// Bounds the lines one family of events may write (a command's refusals, whatever their text),
// for each client (a page's connection; 0 for the engine and the senders without a number of
// their own), so that a flood whose every text differs cannot wash a log's history away either,
// nor silence the other clients: per period, at most LIGNES_MAX lines of one family of a client
// and TOTAL_MAX of all of its families; all clients together stay under SOMME_MAX, each one
// taking at most what the others leave it (its lines stay below SOMME_MAX less all the lines
// written in the period), so that one client's flood leaves room for the others' lines. A line
// left out is counted, with the occurrences it stood for, and the family's next written line
// tells how many were.
class BorneDebit {
public:
    static constexpr double PERIODE_S = 1.0;
    static constexpr std::uint64_t LIGNES_MAX = 5;
    static constexpr std::uint64_t TOTAL_MAX = 20;
    // A client alone has its TOTAL_MAX; a flooding client leaves as many to the others.
    static constexpr std::uint64_t SOMME_MAX = 2 * TOTAL_MAX;
    // Families remembered at most, every client together (their names are the engine's own:
    // commands, kinds of loss).
    static constexpr std::size_t FAMILLES_MAX = 512;

    explicit BorneDebit(const Horloge& horloge = horloge_systeme()) : horloge_(horloge) {}

    // One line of `famille` of `client` standing for `n` occurrences: none when it is left out,
    // else how many occurrences of the client's family were left out since its last written line.
    std::optional<std::uint64_t> passer(const std::string& famille, std::uint64_t n = 1, std::int64_t client = 0);

private:
    struct Suivi {
        double debut = 0.0;  // start of the family's current period
        std::uint64_t lignes = 0;
        std::uint64_t omises = 0;
    };

    const Horloge& horloge_;
    std::mutex verrou_;
    std::map<std::pair<std::int64_t, std::string>, Suivi> familles_;
    // The lines of each client that wrote in the current period of the sum.
    std::unordered_map<std::int64_t, std::uint64_t> clients_;
    double debut_total_ = -1e300;
    std::uint64_t lignes_total_ = 0;
};

// `texte`, followed by " (×N)" when it stands for N > 1 occurrences.
std::string avec_compte(const std::string& texte, std::uint64_t n);
// `texte`, followed by " (+N semblables omises)" when N > 0 lines of its family were left out.
std::string avec_omises(const std::string& texte, std::uint64_t omises);

}  // namespace vistrel::journal
