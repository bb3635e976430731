#pragma once
// The headphones' ring of the sound helper and the lead it keeps. The helper plays what the engine
// sent and asks for as much as it played, so the engine stays one block ahead of the device. On a
// loaded machine an answer comes late now and then: the device plays silence meanwhile, and the
// answers come in a burst. The ring then keeps one block more than it held before, as a sound
// server raises its wake-up margin by a step at an underrun, and what the burst brings beyond
// that goes, oldest first: the lead grows by a block at an underrun, never by its lateness, and
// goes down a block at a time after seconds of play that never lacked. An engine that was held
// (a stall) answers only the asks of its last moments (what it would answer of the older ones
// would play long after its time): what the ring gets then is cut to the lead it kept before, so
// the headphones come back at their delay after one silence.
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

// What the ring may hold at a callback, in blocks, when no late answer was ever met: the one that
// callback plays, and one for an answer later than any seen.
inline constexpr std::size_t AVANCE_BLOCS = 2;
// The most the lead rises over the calm one (a block), in seconds: a load that would need more
// plays its gaps rather than a delay the operator hears.
inline constexpr double AVANCE_MAX_S = 0.06;
// Seconds of play without an underrun, in which the ring never went down to AVANCE_BLOCS, after
// which a block of the lead goes.
inline constexpr std::size_t AVANCE_FENETRE_S = 20;

// The callback's own account of the ring's lead: before each read, how many of the oldest samples
// go. As a sound server does with its wake-up margin: an underrun raises the lead by one block
// (never by the lateness of the answer that ended it: what that answer's burst brings beyond the
// lead goes), up to about AVANCE_MAX_S over the calm one; AVANCE_FENETRE_S without one, in which
// a block of it was never needed, lower it by that block. Pure: no clock but the frames played.
class AvanceCasque {
public:
    // `taux`: frames per second of the stream; `canaux`: its channels.
    AvanceCasque(double taux, int canaux)
        : canaux_(static_cast<std::size_t>(std::max(1, canaux))),
          taux_(std::max(1.0, taux)),
          fenetre_(static_cast<unsigned long>(taux_ * static_cast<double>(AVANCE_FENETRE_S))),
          arret_(static_cast<unsigned long>(std::max(1.0, taux_ * AVANCE_MAX_S))),
          reprise_max_(static_cast<unsigned long>(std::max(1.0, taux_ * aide::DEMANDE_PERIMEE_S))) {}

    // A callback of `trames` frames finds `tenu` samples in the ring: the oldest samples to drop
    // before it reads.
    std::size_t avant_lecture(std::size_t tenu, unsigned long trames) {
        // The largest block, not this one: a driver whose blocks vary keeps the lead of its largest.
        plus_grand_bloc_ = std::max(plus_grand_bloc_, trames);
        const std::size_t bloc = plus_grand_bloc_ * canaux_;
        if (arrete_ && tenu > 0) {
            // The first answers after a stall: for the next moments (as long as the engine answers
            // the asks of a stall), what comes beyond the lead kept before goes.
            arrete_ = false;
            reprise_ = reprise_max_;
            plafond_reprise_ = std::max(bloc, tenu_avant());
        }
        std::size_t jetes = 0;
        if (reprise_ > 0) {
            reprise_ -= std::min(reprise_, static_cast<unsigned long>(trames));
            jetes = tenu > plafond_reprise_ ? tenu - plafond_reprise_ : 0;
        } else if (const std::size_t plafond = blocs_ * bloc; tenu > plafond) {
            jetes = tenu - plafond;
        }
        tenu_ = tenu - jetes;
        return jetes;
    }

    // After the read: `court`, the ring lacked some of what the callback played (an underrun).
    void apres_lecture(bool court, unsigned long trames) {
        if (!court) {
            en_manque_ = false;
            court_depuis_ = 0;
            if (reprise_ == 0) {
                tenus_[tenus_i_] = tenu_;
                tenus_i_ = (tenus_i_ + 1) % tenus_.size();
                tenus_n_ = std::min(tenus_n_ + 1, tenus_.size());
            }
            // A window of play that never lacked and never went down to its two blocks: a block of
            // its lead was never needed.
            bas_ = std::min(bas_, tenu_);
            calme_ += trames;
            if (calme_ >= fenetre_) {
                const std::size_t garde = AVANCE_BLOCS * plus_grand_bloc_ * canaux_;
                if (bas_ > garde && blocs_ > AVANCE_BLOCS) --blocs_;
                calme_ = 0;
                bas_ = SIZE_MAX;
            }
            return;
        }
        calme_ = 0;
        bas_ = SIZE_MAX;
        if (!en_manque_) {
            // One block over the lead the ring held, whatever the lateness; never under the lead
            // it may hold (late answers close together leave the ring short of it: lowered there,
            // the lead would never reach what such a load needs).
            en_manque_ = true;
            blocs_avant_ = blocs_;
            const std::size_t bloc = std::max<std::size_t>(1, plus_grand_bloc_ * canaux_);
            const std::size_t tenus = (tenu_avant() + bloc - 1) / bloc;
            blocs_ = std::clamp(std::max(blocs_, tenus + 1), AVANCE_BLOCS, blocs_max());
        }
        // The device played silence in a row longer than any lead would take up: not a load's late
        // answer but a stall (of the engine, or of this helper), which tells nothing of the lead
        // needed: it is not raised for it.
        court_depuis_ += trames;
        if (court_depuis_ >= arret_ && !arrete_) {
            arrete_ = true;
            blocs_ = blocs_avant_;
        }
    }

    // The blocks the ring may hold at a callback now (for the tests).
    std::size_t _blocs() const { return blocs_; }

private:
    std::size_t blocs_max() const {
        const double bloc_s = static_cast<double>(std::max<unsigned long>(1, plus_grand_bloc_)) / taux_;
        return 1 + std::max<std::size_t>(1, static_cast<std::size_t>(AVANCE_MAX_S / bloc_s));
    }
    // The most the ring held at its last callbacks that played: the lead it kept (an answer that
    // came late now and then leaves one of them short of it).
    std::size_t tenu_avant() const {
        std::size_t m = 0;
        for (std::size_t i = 0; i < tenus_n_; ++i) m = std::max(m, tenus_[i]);
        return m;
    }

    static constexpr std::size_t TENUS = 8;  // callbacks
    const std::size_t canaux_;
    const double taux_;
    const unsigned long fenetre_;
    const unsigned long arret_;        // frames of silence in a row that tell a stall
    const unsigned long reprise_max_;  // frames after a stall during which its answers are cut
    unsigned long plus_grand_bloc_ = 0;
    std::size_t blocs_ = AVANCE_BLOCS;
    std::size_t blocs_avant_ = AVANCE_BLOCS;  // before the underrun under way
    bool en_manque_ = false;
    unsigned long calme_ = 0;      // frames played since the last underrun or the last window
    std::size_t bas_ = SIZE_MAX;  // the least held at a callback over them
    unsigned long court_depuis_ = 0;
    bool arrete_ = false;
    unsigned long reprise_ = 0;  // frames left during which a stall's answers are cut
    std::size_t plafond_reprise_ = 0;
    std::size_t tenu_ = 0;  // held at this callback for its read
    std::array<std::size_t, TENUS> tenus_{};
    std::size_t tenus_n_ = 0;
    std::size_t tenus_i_ = 0;
};

}  // namespace vistrel::audio
