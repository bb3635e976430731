#pragma once
// The buffer between two clocks: a sound device writes blocks at its own pace, the programme
// encoder reads exactly the frames each picture needs, and the buffer absorbs the difference
// (priming silence for the delay, silence when short, a cubic resampling of at most 1/256
// that holds the trough of the fill at the target). Also the sound levels: dBFS and the
// integrated meter. Pure logic: no device, no clock, no thread; time is counted in frames.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vistrel/commun/json.hpp"

namespace vistrel::audio {

inline constexpr int TAUX = 44100;   // frames per second of the whole live sound path
inline constexpr int CANAUX = 2;     // channels of the whole live sound path
inline constexpr double INTEGRATION_S = 0.3;    // sliding RMS window of the meter
inline constexpr double CRETE_TENUE_S = 1.0;    // hold time of the meter's peak
inline constexpr double SILENCE_APRES_S = 0.5;  // absence of input before the meter integrates silence

// One block as a writer hands it: frames of `canaux` interleaved signed 16-bit samples, not
// owned (the writer's own memory, valid for the call).
struct VueBloc {
    std::span<const std::int16_t> echantillons;
    int canaux = CANAUX;
    std::int64_t trames() const {
        return canaux > 0 ? static_cast<std::int64_t>(echantillons.size()) / canaux : 0;
    }
};

// Linear level (full scale 1.0) to dBFS: -100.0 at or below 1e-05, for negatives and NaN;
// 0.0 from 1.0 up, +inf included.
double db(double crete);
// The same for a number or a text holding one; anything else throws the conversion's error.
double db(const Json& crete);

// Sliding RMS over INTEGRATION_S and held peak over CRETE_TENUE_S, fed once per meter tick
// with a summary of the tick (whole ticks only, the newest always kept). Holds the level
// through empty ticks until SILENCE_APRES_S without a sample, then integrates silence.
// One thread feeds and reads it; it takes no lock.
class NiveauIntegre {
public:
    explicit NiveauIntegre(int canaux, int taux = TAUX);

    // A tick of `n` frames: per-channel sums of squares and peaks on the full-scale-1.0 scale.
    // n <= 0 is an empty tick of the nominal length. `carres` shorter than `canaux` throws
    // ErreurValeur before anything changes.
    void ajouter(std::int64_t n, std::span<const double> carres, std::span<const double> cretes);
    // A tick that received nothing, lasting `n_tour` frames (absent or 0: taux // 60).
    void tour_vide(std::optional<std::int64_t> n_tour = std::nullopt);

    // Published levels, changed only when the meter integrates.
    const std::vector<double>& rms() const { return rms_; }
    double crete_tenue() const { return crete_tenue_; }

    int canaux() const { return canaux_; }
    int taux() const { return taux_; }
    std::int64_t _fenetre() const { return fenetre_; }
    std::int64_t _tenue() const { return tenue_; }
    std::int64_t _silence_apres() const { return silence_apres_; }
    std::int64_t _sans_son() const { return sans_son_; }
    std::size_t _blocs() const { return blocs_.size(); }
    std::size_t _cretes() const { return cretes_.size(); }

private:
    void _integrer(std::int64_t n, std::vector<double> carres, double crete);
    void _publier();

    int canaux_;
    int taux_;
    std::int64_t fenetre_;
    std::int64_t tenue_;
    std::int64_t silence_apres_;
    std::deque<std::pair<std::int64_t, std::vector<double>>> blocs_;
    std::deque<std::pair<std::int64_t, double>> cretes_;
    std::int64_t n_ = 0;
    std::int64_t n_cretes_ = 0;
    std::vector<double> sommes_;
    std::int64_t sans_son_ = 0;
    std::vector<double> rms_;
    double crete_tenue_ = 0.0;
};

// The clock-bridging ring. Threads: one writer (ecrire), readers (lire, rearmer: serialised
// by a reader lock of their own, so two readers that meet never corrupt each other), the
// meter tick (publier_cretes) and the control loop (regler_retard); any thread may read the
// published values and counters.
class Tampon {
public:
    static constexpr double PLANCHER_S = 0.06;
    static constexpr std::int64_t TOUR = TAUX / 60;
    static constexpr std::int64_t FONDU = 88;
    static constexpr double CREUX_FENETRE_S = 4.0;
    static constexpr std::int64_t EXCES_MAX = static_cast<std::int64_t>(TAUX * 0.25);
    static constexpr std::size_t BLOCS_RECENTS = 120;
    // The reads whose distance to the sound a stream back takes up (about two seconds of live),
    // and the fewest that tell it.
    static constexpr std::size_t LECTURES_RECENTES = 64;
    static constexpr std::size_t LECTURES_MIN = 16;

    // Durations in seconds. A NaN or negative delay counts as 0 (the 60 ms floor applies); a
    // capacity below 0.05 s or NaN gives 0.05 s (at least 1024 frames). A count of frames that
    // is infinite or does not fit 64 bits throws ErreurDepassement; a rate or a channel count
    // below 1 throws ErreurValeur.
    explicit Tampon(int taux = TAUX, int canaux = CANAUX, double capacite_s = 2.0, double retard_s = 0.0);
    Tampon(const Tampon&) = delete;
    Tampon& operator=(const Tampon&) = delete;

    // Stores one block (frames of `canaux_bloc` interleaved samples; one column is spread on
    // every channel, extra columns are dropped) and returns the oldest frames it pushed out.
    // Floats are clipped to [-1, 1], scaled by 32767 and truncated; NaN becomes 0. Never throws,
    // never allocates, waits only for the ring's lock.
    std::int64_t ecrire(VueBloc bloc) noexcept;
    std::int64_t ecrire(std::span<const std::int16_t> echantillons, int canaux_bloc) noexcept;
    std::int64_t ecrire(std::span<const float> echantillons, int canaux_bloc) noexcept;

    // Exactly max(0, n) frames of `canaux` interleaved samples: priming silence first, then
    // the ring resampled toward the target, silence for what is missing. `au_creux` false: a read
    // out of its time (a reader that was late, catching up), whose fill tells nothing of the
    // trough the resampling holds at the target, nor of an excess to drop.
    std::vector<std::int16_t> lire(std::int64_t n, bool au_creux = true);

    // One meter tick: publishes the input levels gathered since the last one and returns the
    // per-channel peaks. `tour`: the tick's measured length in frames (none: TOUR).
    std::vector<double> publier_cretes(std::optional<std::int64_t> tour = std::nullopt);
    // A live output starts: keep cible + bloc_max frames, the rest as priming silence.
    void rearmer();
    // A writer's stream that has just come back, its first block of `bloc` frames having
    // arrived `depuis` frames ago: primed at that arrival so that the reader stands as far
    // behind it as the reads of the stream before stood behind theirs (what a busy machine's
    // late blocks made of the target, kept), or, with too few such reads since the live
    // started, as rearmer() would: cible + the largest block. Never less than the block and
    // the last read, so the first reads are not short. The frames the reader would have read
    // since then are taken from the priming, or dropped. The `reste` oldest frames (the stream
    // before, still unread) go.
    void rearmer_au_retour(std::int64_t bloc, std::int64_t depuis, std::int64_t reste = 0);
    // New delay, jumped by the reader at its next read. An infinite delay throws
    // ErreurDepassement and changes nothing.
    void regler_retard(double retard_s);
    // The reader was late (its machine stalled): priming and ring brought back to `avance` when
    // they stand more than `marge` frames off it, the surplus dropped (oldest first) or the lack
    // primed as silence, so that the reads stand behind the sound as they did. Returns the frames
    // dropped (positive) or primed (negative).
    std::int64_t revenir_a(std::int64_t avance, std::int64_t marge);
    // Priming and ring: how far ahead of the next read the reader stands.
    std::int64_t devant() const;

    std::int64_t remplissage() const;
    double remplissage_s() const;
    // Drops the max(0, min(n, fill)) oldest frames; any thread.
    std::int64_t _jeter_ancien(std::int64_t n);

    int taux() const { return taux_; }
    int canaux() const { return canaux_; }
    std::int64_t capacite() const { return capacite_; }
    std::int64_t marge() const { return marge_; }
    std::int64_t cible() const { return cible_.load(); }

    // Counters (they only grow) and the reader's level.
    std::int64_t jetes() const { return jetes_.load(); }
    std::int64_t manques() const { return manques_.load(); }
    std::int64_t corriges() const { return corriges_.load(); }
    std::int64_t coupures() const { return coupures_.load(); }
    double crete() const { return crete_.load(); }

    // Published at each meter tick, stable in between.
    std::vector<double> cretes_entree() const;
    std::vector<double> rms_entree() const;
    double crete_tenue() const;
    std::int64_t bloc_max() const { return bloc_max_.load(); }

    // The trough over the last CREUX_FENETRE_S of reads (the fill when nothing was read).
    std::int64_t creux_min() const;

    // Reader state, for the description and the tests.
    std::int64_t _amorce() const { return amorce_.load(); }
    bool _recaler() const { return recaler_.load(); }
    bool _coupe() const;
    double _phase() const;
    std::vector<std::int16_t> _reste() const;
    std::size_t _creux() const;
    std::int64_t _creux_n() const;
    // The unread frames, oldest first.
    std::vector<std::int16_t> _contenu() const;

    // The buffer's own cubic resampling (Catmull-Rom through four rows, clamped at the edges)
    // of `entree` (rows of `canaux`) at `positions`.
    static std::vector<std::int16_t> _interpoler(std::span<const std::int16_t> entree, int canaux,
                                                 std::span<const double> positions);
    // Fades the first (entrant) or last min(FONDU, rows) rows of `bloc` in place.
    static void _fondu(std::span<std::int16_t> bloc, int canaux, bool entrant);

private:
    template <typename T, typename Conv>
    std::int64_t ecrire_conv(std::span<const T> echantillons, int canaux_bloc, Conv conv) noexcept;
    std::int64_t _rattrapage(std::int64_t n) const;
    void _noter_creux(std::int64_t n, std::int64_t reste);
    void _couper();
    std::int64_t creux_min_sans_verrou() const;

    const int taux_;
    const int canaux_;
    const std::int64_t capacite_;
    std::vector<std::int16_t> data_;
    std::int64_t lecture_ = 0;
    std::int64_t dispo_ = 0;
    // Lock order: verrou_lecteur_ or verrou_ecrivain_, then verrou_ or verrou_publies_. The
    // writer's own lock is never contended with one writer; the writer never takes the others.
    mutable std::mutex verrou_;          // the ring and the writer's running levels
    std::mutex verrou_ecrivain_;         // the block's levels, computed before verrou_
    mutable std::mutex verrou_lecteur_;  // the reader's state: lire and rearmer
    mutable std::mutex verrou_publies_;  // the meter and the published levels; never the writer's

    std::atomic<std::int64_t> amorce_;
    std::atomic<std::int64_t> cible_;
    const std::int64_t marge_;
    bool coupe_ = false;
    std::atomic<std::int64_t> corriges_{0};
    double phase_ = 0.0;
    std::vector<std::int16_t> reste_;
    std::atomic<std::int64_t> jetes_{0};
    std::atomic<std::int64_t> manques_{0};
    std::atomic<double> crete_{0.0};
    std::vector<double> crete_en_cours_;
    std::vector<double> cretes_entree_;
    std::vector<double> somme_carres_;
    std::int64_t echantillons_ = 0;
    NiveauIntegre niveau_;
    std::vector<double> rms_entree_;
    double crete_tenue_ = 0.0;
    std::atomic<std::int64_t> coupures_{0};
    std::atomic<std::int64_t> bloc_max_{0};
    std::int64_t bloc_tour_ = 0;
    std::deque<std::int64_t> blocs_recents_;
    std::deque<std::pair<std::int64_t, std::int64_t>> creux_;
    std::int64_t creux_n_ = 0;
    std::atomic<bool> recaler_{false};
    std::vector<float> niveaux_bloc_;   // per channel: peak, then sum of squares of one block
    std::vector<std::int16_t> entree_;  // the reader's working input, kept to spare allocations
    std::vector<double> positions_;
    // Priming and fill ahead of each whole read since the live started or the delay last jumped
    // (a ring of the newest), and the last read's length.
    std::array<std::int64_t, LECTURES_RECENTES> avances_{};
    std::size_t avances_n_ = 0;
    std::size_t avances_i_ = 0;
    std::int64_t derniere_lecture_ = 0;
    std::int64_t _avance_au_rang(std::size_t huitiemes) const;  // that rank, in eighths, of the recent reads
    std::int64_t _avance_habituelle() const;
};

}  // namespace vistrel::audio
