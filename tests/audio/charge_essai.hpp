#pragma once
// A loaded machine's pace for one of the engine's threads, on a clock of frames: now and then (a
// pause of 50 ms up to `pause_max` frames) it gets no processor for 5 to 30 ms, and takes what came
// meanwhile in a burst at the end of that span (a given seed, the same spans at every run).
#include <cstdint>
#include <random>

#include "vistrel/audio/tampon.hpp"

namespace essai {

class Charge {
    static constexpr std::int64_t TAUX = vistrel::audio::TAUX;

public:
    explicit Charge(unsigned graine, std::int64_t pause_max = TAUX / 5) : g_(graine), pause_max_(pause_max) {}
    // When an event due at `t` (frames) is taken.
    std::int64_t pris_a(std::int64_t t) {
        while (t >= fin_) {
            debut_ = fin_ + std::uniform_int_distribution<std::int64_t>(TAUX / 20, pause_max_)(g_);
            fin_ = debut_ + std::uniform_int_distribution<std::int64_t>(TAUX / 200, TAUX * 3 / 100)(g_);
        }
        return t >= debut_ ? fin_ : t;
    }

private:
    std::mt19937 g_;
    std::int64_t pause_max_;
    std::int64_t debut_ = 0, fin_ = 0;
};

}  // namespace essai
