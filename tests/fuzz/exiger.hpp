#pragma once
// What every fuzz target shares: the input as text, its cutting into parts, and the check that
// stops the run (a crash libFuzzer keeps, a failed test under the replay driver).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define EXIGER(condition)                                                                      \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d : exigence non tenue : %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace fuzz {

inline std::string_view texte(const std::uint8_t* donnees, std::size_t taille) {
    return {reinterpret_cast<const char*>(donnees), taille};
}

// The input cut at its first `n - 1` occurrences of `separateur`; missing parts are empty.
inline std::vector<std::string_view> parties(std::string_view s, std::size_t n, char separateur = '\n') {
    std::vector<std::string_view> r;
    while (r.size() + 1 < n) {
        const auto p = s.find(separateur);
        if (p == std::string_view::npos) break;
        r.push_back(s.substr(0, p));
        s.remove_prefix(p + 1);
    }
    r.push_back(s);
    while (r.size() < n) r.emplace_back();
    return r;
}

}  // namespace fuzz

#include <atomic>
#include <memory>

#include "vistrel/commun/journalisation.hpp"

namespace fuzz {

// Counts the warnings (and worse) of the engine's log, for targets whose rule depends on one.
class CompteAlertes : public vistrel::journal::Destination {
public:
    void emettre(const vistrel::journal::Enregistrement& e) override {
        if (e.niveau >= vistrel::journal::Niveau::WARNING) nombre.fetch_add(1);
    }
    std::atomic<int> nombre{0};
};

inline CompteAlertes& alertes() {
    static const std::shared_ptr<CompteAlertes> d = [] {
        auto c = std::make_shared<CompteAlertes>();
        vistrel::journal::ajouter_destination(c);
        return c;
    }();
    return *d;
}

}  // namespace fuzz
