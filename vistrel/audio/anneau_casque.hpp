#pragma once
// The headphones' ring of the sound helper and the lead it keeps. The helper plays what the engine
// sent and asks for as much as it played, so the engine stays one block ahead of the device. On a
// loaded machine the engine's answers come late: the blocks played as silence meanwhile leave the
// lead that takes the next late answers up, and that lead is kept until seconds of steady play
// show it is no longer needed, then lowered a block at a time, as a sound server raises its
// latency at an underrun. An engine that was held (a stall) answers only the asks of its last
// moments (what it would answer of the older ones would play long after its time): what the ring
// gets then is cut to the lead it kept before, oldest first, so the headphones come back at their
// delay after one silence.
// Header only: the helper program and the tests share it.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vistrel/audio/aide_protocole.hpp"

namespace vistrel::audio {

// One writer (the helper's main thread, from the engine's blocks) and one reader (the callback).
struct AnneauCasque {
    static constexpr std::size_t TAILLE = std::size_t{1} << 17;  // samples: about 1.5 s of stereo
    std::int16_t donnees[TAILLE];
    std::atomic<std::size_t> ecrit{0};
    std::atomic<std::size_t> lu{0};

    // What does not fit is dropped; returns how many.
    std::size_t ecrire(const std::int16_t* s, std::size_t n) {
        const std::size_t e = ecrit.load(std::memory_order_relaxed);
        const std::size_t l = lu.load(std::memory_order_acquire);
        const std::size_t pris = std::min(n, TAILLE - (e - l));
        for (std::size_t i = 0; i < pris; ++i) donnees[(e + i) % TAILLE] = s[i];
        ecrit.store(e + pris, std::memory_order_release);
        return n - pris;
    }
    // The reader's: what it holds, in samples. The writer only adds, so that much is there.
    std::size_t tenu() const { return ecrit.load(std::memory_order_acquire) - lu.load(std::memory_order_relaxed); }
    // The reader's: the `n` oldest samples go (at most what is there); returns how many.
    std::size_t jeter(std::size_t n) {
        const std::size_t l = lu.load(std::memory_order_relaxed);
        n = std::min(n, ecrit.load(std::memory_order_acquire) - l);
        lu.store(l + n, std::memory_order_release);
        return n;
    }
    std::size_t lire(std::int16_t* d, std::size_t n) {
        const std::size_t l = lu.load(std::memory_order_relaxed);
        const std::size_t e = ecrit.load(std::memory_order_acquire);
        n = std::min(n, e - l);
        for (std::size_t i = 0; i < n; ++i) d[i] = donnees[(l + i) % TAILLE];
        lu.store(l + n, std::memory_order_release);
        return n;
    }
};

// What the ring keeps at the callback that finds it lowest, in blocks: the one that callback plays,
// and one for an answer later than any seen.
inline constexpr std::size_t AVANCE_BLOCS = 2;
// Seconds of play over which the least the ring held tells a block of its lead no longer needed.
inline constexpr std::size_t AVANCE_FENETRE_S = 30;

// The callback's own account of the ring's lead: before each read, how many of the oldest samples
// go. Pure: no clock but the frames played.
class AvanceCasque {
public:
    // `taux`: frames per second of the stream; `canaux`: its channels.
    AvanceCasque(double taux, int canaux)
        : canaux_(static_cast<std::size_t>(std::max(1, canaux))),
          seconde_(static_cast<unsigned long>(std::max(1.0, taux))),
          arret_(static_cast<unsigned long>(std::max(1.0, taux * aide::DEMANDE_PERIMEE_S))) {}

    // A callback of `trames` frames finds `tenu` samples in the ring: the oldest samples to drop
    // before it reads.
    std::size_t avant_lecture(std::size_t tenu, unsigned long trames) {
        // The largest block, not this one: a driver whose blocks vary keeps the lead of its largest.
        plus_grand_bloc_ = std::max(plus_grand_bloc_, trames);
        const std::size_t garde = AVANCE_BLOCS * plus_grand_bloc_ * canaux_;
        if (arrete_ && tenu > 0) {
            // The first answers after a stall: what comes during the next moments beyond the lead
            // kept before (what the ring held at the usual one of its last callbacks that played)
            // goes, and the seconds before tell nothing more of the lead needed now.
            arrete_ = false;
            reprise_ = arret_;
            plafond_ = std::max(plus_grand_bloc_ * canaux_, tenue_avant());
            vus_ = 0;
        }
        tenu_ = tenu;
        if (reprise_ > 0) {
            reprise_ -= std::min(reprise_, static_cast<unsigned long>(trames));
            return tenu > plafond_ ? tenu - plafond_ : 0;
        }
        noter(tenu, trames);
        if (vus_ < AVANCE_FENETRE_S) return 0;
        const std::size_t moindre = std::min(en_cours_bas_, *std::min_element(bas_.begin(), bas_.end()));
        if (moindre <= garde) return 0;
        // Held beyond the lead all along the window: no late answer needed it there. It goes a
        // block at a time, each after a window of its own, so that a lead needed now and then is
        // lowered slowly rather than forgotten.
        const std::size_t jetes = std::min(moindre - garde, plus_grand_bloc_ * canaux_);
        for (std::size_t& t : tenus_) t -= std::min(t, jetes);
        en_cours_bas_ = SIZE_MAX;
        vus_ = 0;
        return jetes;
    }

    // After the read: `court`, the ring lacked some of what the callback played. The device played
    // silence that long in a row: past the ask's age the engine no longer answers, a stall.
    void apres_lecture(bool court, unsigned long trames) {
        if (!court) {
            court_depuis_ = 0;
            if (reprise_ == 0) {
                tenus_[tenus_i_] = tenu_;
                tenus_i_ = (tenus_i_ + 1) % tenus_.size();
                tenus_n_ = std::min(tenus_n_ + 1, tenus_.size());
            }
            return;
        }
        court_depuis_ += trames;
        if (court_depuis_ >= arret_) arrete_ = true;
    }

private:
    void noter(std::size_t tenu, unsigned long trames) {
        en_cours_bas_ = std::min(en_cours_bas_, tenu);
        trames_ += trames;
        if (trames_ < seconde_) return;
        bas_[i_] = en_cours_bas_;
        i_ = (i_ + 1) % AVANCE_FENETRE_S;
        vus_ = std::min(vus_ + 1, AVANCE_FENETRE_S);
        en_cours_bas_ = SIZE_MAX;
        trames_ = 0;
    }
    // The median of what the ring held at its last callbacks that played: the lead it kept.
    std::size_t tenue_avant() const {
        if (tenus_n_ == 0) return 0;
        std::array<std::size_t, TENUS> v{};
        std::copy_n(tenus_.begin(), tenus_n_, v.begin());
        const auto rang = v.begin() + static_cast<std::ptrdiff_t>(tenus_n_ / 2);
        std::nth_element(v.begin(), rang, v.begin() + static_cast<std::ptrdiff_t>(tenus_n_));
        return *rang;
    }

    static constexpr std::size_t TENUS = 128;  // callbacks: about a second of the usual blocks
    const std::size_t canaux_;
    const unsigned long seconde_;
    const unsigned long arret_;  // frames of silence in a row that tell a stall
    unsigned long plus_grand_bloc_ = 0;
    // The least held at a callback, second by second.
    std::array<std::size_t, AVANCE_FENETRE_S> bas_{};
    std::size_t vus_ = 0;     // seconds noted since the last stall or the last block lowered
    std::size_t i_ = 0;       // the next second's place
    std::size_t en_cours_bas_ = SIZE_MAX;
    unsigned long trames_ = 0;
    unsigned long court_depuis_ = 0;
    bool arrete_ = false;
    unsigned long reprise_ = 0;  // frames left during which a stall's answers are cut
    std::size_t plafond_ = 0;
    std::size_t tenu_ = 0;  // held at this callback, before its read
    std::array<std::size_t, TENUS> tenus_{};
    std::size_t tenus_n_ = 0;
    std::size_t tenus_i_ = 0;
};

}  // namespace vistrel::audio
