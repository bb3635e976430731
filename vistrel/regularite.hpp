#pragma once
// Frame regularity meter: whether the pictures of one flow really left one by one, counted by
// camera image number (a repeated picture keeps its number, a skipped one leaves a hole). It
// only measures: no mixing or output decision reads it.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/commun/json.hpp"

namespace vistrel {

namespace regularite {
inline constexpr double FENETRE_S = 60.0;       // events, hence the per-minute rates
inline constexpr double FENETRE_PIRE_S = 10.0;  // gaps, hence the worst and the median gap
}  // namespace regularite

// The normal index step between two pictures: one number, or an interval [bas, haut].
struct Attendu {
    std::int64_t bas = 1;
    std::int64_t haut = 1;
    Attendu(std::int64_t pas = 1) : bas(pas), haut(pas) {}  // NOLINT: a plain step reads as one
    Attendu(std::int64_t b, std::int64_t h) : bas(b), haut(h) {}
    Attendu(std::pair<std::int64_t, std::int64_t> p) : bas(p.first), haut(p.second) {}  // NOLINT
};

class Regularite {
public:
    using Horloge = std::function<double()>;

    // `ecart` "mur": the gap is the real time between two pictures on `horloge`; anything else
    // ("source"): the camera time between their dates. Default clock: the performance counter.
    explicit Regularite(Horloge horloge = {}, const std::string& ecart = "source");
    Regularite(const Regularite&) = delete;
    Regularite& operator=(const Regularite&) = delete;

    // One picture just left, from `source` with image number `index` (absent: a tick without
    // any camera picture) and date `horodatage` in seconds.
    void image(std::optional<std::int64_t> source, std::optional<std::int64_t> index,
               std::optional<double> horodatage = std::nullopt, Attendu attendu = 1);
    // The flow pauses: the next picture is not compared with the one before.
    void rompre();
    // Counts `n` events of `genre` now.
    void noter(const std::string& genre, std::int64_t n = 1);
    // {"par_min", "totaux", "pire_ecart_ms", "ecart_median_ms", "depuis_s"}, one consistent cut.
    Json decrire() const;

    bool mur() const { return ecart_mur_; }

private:
    struct Evenement {
        double instant;
        std::string genre;
        std::int64_t n;
    };
    struct Reference {
        std::optional<std::int64_t> src;
        std::int64_t idx;
        std::optional<double> date;
        double instant;
    };

    // Both with verrou_ held.
    void noter_(double now, const std::string& genre, std::int64_t n);
    void purger_(double now) const;
    std::int64_t& total_(const std::string& genre);

    const Horloge horloge_;
    const bool ecart_mur_;
    mutable std::mutex verrou_;
    mutable std::deque<Evenement> evenements_;
    mutable std::deque<std::pair<double, double>> ecarts_;  // (instant, gap in ms)
    std::optional<Reference> precedent_;
    const double depuis_;
    std::vector<std::pair<std::string, std::int64_t>> totaux_;  // in first-count order
};

}  // namespace vistrel
