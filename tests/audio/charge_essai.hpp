#pragma once
// A loaded machine's pace for one of the engine's threads, on a clock of frames: now and then (a
// pause of 50 ms up to `pause_max` frames) it gets no processor for 5 ms to `retard_max` frames (30
// ms unless told), and takes what came meanwhile in a burst at the end of that span (a given seed,
// the same spans at every run).
#include <cstdint>
#include <random>

#include "vistrel/audio/tampon.hpp"

namespace essai {

class Charge {
    static constexpr std::int64_t TAUX = vistrel::audio::TAUX;

public:
    explicit Charge(unsigned graine, std::int64_t pause_max = TAUX / 5, std::int64_t retard_max = TAUX * 3 / 100)
        : g_(graine), pause_max_(pause_max), retard_max_(retard_max) {}
    // Also, every 15 s, a burst of 2 s (busy loops started beside the engine) in which it waits
    // 5 ms to `retard_max` frames after pauses up to 200 ms.
    Charge& rafales(std::int64_t retard_max) {
        rafale_retard_max_ = retard_max;
        return *this;
    }
    // When an event due at `t` (frames) is taken.
    std::int64_t pris_a(std::int64_t t) {
        while (t >= fin_) {
            const bool rafale = rafale_retard_max_ > 0 && fin_ % (15 * TAUX) < 2 * TAUX;
            debut_ = fin_ + std::uniform_int_distribution<std::int64_t>(TAUX / 20, rafale ? TAUX / 5 : pause_max_)(g_);
            fin_ = debut_ + std::uniform_int_distribution<std::int64_t>(TAUX / 200, rafale ? rafale_retard_max_ : retard_max_)(g_);
        }
        return t >= debut_ ? fin_ : t;
    }

private:
    std::mt19937 g_;
    std::int64_t pause_max_;
    std::int64_t retard_max_;
    std::int64_t rafale_retard_max_ = 0;
    std::int64_t debut_ = 0, fin_ = 0;
};

}  // namespace essai
