#pragma once
// Holds back the repeats of one log text, so that a flood cannot wash a log's history away:
// the first occurrence is written, then at most one line per period, which says how many
// occurrences it stands for; a different text is never held back.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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

// `texte`, followed by " (×N)" when it stands for N > 1 occurrences.
std::string avec_compte(const std::string& texte, std::uint64_t n);

}  // namespace vistrel::journal
