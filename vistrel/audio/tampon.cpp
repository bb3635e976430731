/*
 * Bridges the sound writer's clock and the reader's with a ring of interleaved 16-bit frames, and
 * measures levels on the way in. A write adds up peaks and squares, then appends to the ring,
 * pushing out the oldest frames when it is full; publier_cretes collects those sums and
 * NiveauIntegre turns them into a sliding RMS and a held peak. A read returns exactly the frames
 * asked for: priming silence first, then ring sound, stretched or squeezed slightly to hold the
 * fill near the target delay. verrou_ guards the ring and the running sums, verrou_lecteur_ the
 * reader's state; where both are needed, the reader's or writer's lock is taken before verrou_.
 */
#include "vistrel/audio/tampon.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel::audio {

namespace {

// max(a, b) as the rules write it: `a` unless `b` is greater, so a NaN `b` gives `a`.
double plus_grand(double a, double b) { return b > a ? b : a; }

// int(x) of a count of frames: truncated toward zero; one that cannot be counted (infinite,
// beyond 64 bits) fails before any cast.
std::int64_t en_trames(double x) {
    if (std::isnan(x)) throw ErreurValeur("durée impossible à compter en trames : nan");
    // The bounds are ±2^63 and are themselves excluded, since 2^63 does not fit in 64 signed bits
    // and casting it would be undefined. An infinity fails the same comparison.
    if (!(x > -9.2233720368547758e18 && x < 9.2233720368547758e18)) {
        throw ErreurDepassement("durée impossible à compter en trames : " + repr_reel(x));
    }
    return static_cast<std::int64_t>(x);
}

std::int16_t sature16(double v) {
    // Clamped before the cast, because an interpolated value can leave the 16-bit range. In the
    // default rounding mode ties go to even: 2.5 gives 2, 3.5 gives 4.
    return static_cast<std::int16_t>(std::nearbyint(std::min(32767.0, std::max(-32768.0, v))));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Levels

double db(double crete) {
    const double v = plus_grand(0.0, crete);
    // 20·log10(0.00001) is exactly -100, so the curve meets the floor without a step. Zero,
    // negative and NaN peaks land here too, which keeps log10 away from them; peaks above 1 read
    // as 0 dB.
    if (v <= 0.00001) return -100.0;
    return 20.0 * std::log10(std::min(1.0, v));
}

double db(const Json& crete) { return db(en_reel(crete)); }

// The durations become sample counts once, here, and the windows are then measured in samples
// rather than in ticks, so irregular ticks weigh by their real length.
NiveauIntegre::NiveauIntegre(int canaux, int taux)
    : canaux_(canaux),
      taux_(taux),
      fenetre_(en_trames(INTEGRATION_S * taux)),
      tenue_(en_trames(CRETE_TENUE_S * taux)),
      silence_apres_(en_trames(SILENCE_APRES_S * taux)),
      sommes_(static_cast<std::size_t>(std::max(0, canaux)), 0.0),
      rms_(static_cast<std::size_t>(std::max(0, canaux)), 0.0) {}

void NiveauIntegre::ajouter(std::int64_t n, std::span<const double> carres, std::span<const double> cretes) {
    if (n <= 0) {
        tour_vide();
        return;
    }
    // Checked before any state changes, so a tick that throws leaves the windows and the silence
    // count as they were.
    if (carres.size() < static_cast<std::size_t>(canaux_)) {
        throw ErreurValeur("le tour porte " + std::to_string(carres.size()) + " sommes pour " +
                           std::to_string(canaux_) + " canaux");
    }
    sans_son_ = 0;
    std::vector<double> sommes(carres.begin(), carres.begin() + canaux_);
    double crete = 0.0;
    bool premiere = true;
    for (double c : cretes) {
        if (premiere || c > crete) crete = c;
        premiere = false;
    }
    _integrer(n, std::move(sommes), crete);
}

// Ticks without sound are first only counted, so the last levels stay shown across a short gap
// between blocks. Once the count reaches silence_apres_, each further empty tick enters the
// windows as zeros and the levels fall. A tick length of none or 0 stands for taux_ / 60, which is
// 800 samples at 48000 Hz.
void NiveauIntegre::tour_vide(std::optional<std::int64_t> n_tour) {
    const std::int64_t n = (n_tour && *n_tour != 0) ? *n_tour : taux_ / 60;
    sans_son_ += n;
    if (sans_son_ < silence_apres_) return;
    _integrer(n, std::vector<double>(static_cast<std::size_t>(canaux_), 0.0), 0.0);
}

// Keeps running sums, so a tick costs the same whatever the window's length. The order matters:
// the squares are added to sommes_ before the vector is moved into blocs_.
void NiveauIntegre::_integrer(std::int64_t n, std::vector<double> carres, double crete) {
    for (int i = 0; i < canaux_; ++i) sommes_[i] += carres[i];
    blocs_.emplace_back(n, std::move(carres));
    n_ += n;
    // The oldest block leaves only if what remains still covers the window. With a window of 1000
    // and blocks of 400, four blocks make 1600; one goes (1200 left), the next stays because 800
    // would be too short. The newest block is kept even when it is longer than the window.
    while (blocs_.size() > 1 && n_ - blocs_.front().first >= fenetre_) {
        const auto& vieux = blocs_.front();
        n_ -= vieux.first;
        for (int i = 0; i < canaux_; ++i) sommes_[i] -= vieux.second[i];
        blocs_.pop_front();
    }
    cretes_.emplace_back(n, crete);
    n_cretes_ += n;
    while (cretes_.size() > 1 && n_cretes_ - cretes_.front().first >= tenue_) {
        n_cretes_ -= cretes_.front().first;
        cretes_.pop_front();
    }
    _publier();
}

void NiveauIntegre::_publier() {
    // With nothing integrated yet, the previous RMS stays and no division by zero happens.
    if (n_ > 0) {
        std::vector<double> rms(static_cast<std::size_t>(canaux_));
        for (int i = 0; i < canaux_; ++i) {
            // Adding and later subtracting the same squares can leave a tiny negative remainder;
            // the clamp at 0 keeps the square root from giving NaN.
            rms[i] = std::sqrt(plus_grand(0.0, sommes_[i]) / static_cast<double>(n_));
        }
        rms_ = std::move(rms);
    }
    double crete = 0.0;
    bool premiere = true;
    for (const auto& [n, c] : cretes_) {
        if (premiere || c > crete) crete = c;
        premiere = false;
    }
    crete_tenue_ = crete;
}

// ---------------------------------------------------------------------------------------------
// Buffer: structure and writing

namespace {

// Returns the value it checks so that it can sit in the initialiser list and throw on a bad rate
// or channel count.
int verifier_positif(int v, const char* quoi) {
    if (v < 1) throw ErreurValeur(std::string(quoi) + " doit valoir au moins 1 : " + std::to_string(v));
    return v;
}

}  // namespace

// The ring holds at least 1024 frames and at least 50 ms: 2400 frames at 48000 Hz, but 1024 at
// 8000 Hz, where 50 ms is just 400. The buffer starts primed with its whole delay, never below
// PLANCHER_S, so the first reads give silence while the ring fills. A NaN capacity or delay falls
// back to the lower bound.
Tampon::Tampon(int taux, int canaux, double capacite_s, double retard_s)
    : taux_(verifier_positif(taux, "le taux")),
      canaux_(verifier_positif(canaux, "le nombre de canaux")),
      capacite_(std::max<std::int64_t>(1024, en_trames(taux_ * plus_grand(0.05, capacite_s)))),
      data_(static_cast<std::size_t>(capacite_) * static_cast<std::size_t>(canaux_), 0),
      amorce_(std::max(en_trames(taux_ * PLANCHER_S), en_trames(taux_ * plus_grand(0.0, retard_s)))),
      cible_(std::max(amorce_.load(), en_trames(taux_ * PLANCHER_S))),
      marge_(en_trames(taux_ * 0.04)),
      reste_(static_cast<std::size_t>(canaux_), 0),
      crete_en_cours_(static_cast<std::size_t>(canaux_), 0.0),
      cretes_entree_(static_cast<std::size_t>(canaux_), 0.0),
      somme_carres_(static_cast<std::size_t>(canaux_), 0.0),
      niveau_(canaux_, taux_),
      rms_entree_(static_cast<std::size_t>(canaux_), 0.0),
      niveaux_bloc_(2 * static_cast<std::size_t>(canaux_), 0.0f) {}

// Common path of both sample formats; `conv` turns one sample into 16 bits. Returns the frames
// lost, whether old ones pushed out of the ring or the start of a block too long for it. An
// incomplete last frame is ignored.
template <typename T, typename Conv>
std::int64_t Tampon::ecrire_conv(std::span<const T> echantillons, int canaux_bloc, Conv conv) noexcept {
    if (canaux_bloc < 1) return 0;
    const std::int64_t recu = static_cast<std::int64_t>(echantillons.size()) / canaux_bloc;
    if (recu == 0) return 0;
    const T* src = echantillons.data();
    const int C = canaux_;
    // Channel c takes column min(c, columns - 1): mono is spread, extra columns are dropped.
    auto colonne = [canaux_bloc](int c) { return std::min(c, canaux_bloc - 1); };

    // Serialises writers, which share the niveaux_bloc_ scratch. The levels are computed before
    // verrou_ is taken, so a reader waits for the copy alone and not for the per-sample
    // arithmetic.
    std::lock_guard ecrivain(verrou_ecrivain_);
    float* pics = niveaux_bloc_.data();
    float* carres = pics + C;
    std::fill(niveaux_bloc_.begin(), niveaux_bloc_.end(), 0.0f);
    for (std::int64_t f = 0; f < recu; ++f) {
        const T* ligne = src + f * canaux_bloc;
        for (int c = 0; c < C; ++c) {
            // × 2^-15 is exactly ÷ 32768, without a division per sample.
            const float x = static_cast<float>(conv(ligne[colonne(c)])) * (1.0f / 32768.0f);
            const float a = std::fabs(x);
            if (a > pics[c]) pics[c] = a;
            carres[c] += x * x;
        }
    }

    std::int64_t jetes = 0;
    {
        std::lock_guard l(verrou_);
        std::int64_t n = recu;
        std::int64_t premier_bloc = 0;  // first frame of the block that is kept
        // A block longer than the ring keeps its newest frames. With a capacity of 1024, 100
        // frames held and 1500 received, 476 are skipped at the block's start, then the 100 old
        // ones go: 576 lost and the ring exactly full.
        if (n >= capacite_) {
            premier_bloc = n - capacite_;
            jetes += n - capacite_;
            n = capacite_;
        }
        const std::int64_t place = capacite_ - dispo_;
        // Makes room by advancing the read index, so the newest sound wins. The fill then ends at
        // capacity: a write never lowers it, which the reader relies on between two looks at it.
        if (n > place) {
            const std::int64_t trop = n - place;
            lecture_ = (lecture_ + trop) % capacite_;
            dispo_ -= trop;
            jetes += trop;
        }
        const std::int64_t debut = (lecture_ + dispo_) % capacite_;
        // The copy splits where the ring ends: from row 1000 of 1024, 100 frames go as 24 at the
        // end and 76 from row 0.
        const std::int64_t fin = std::min(debut + n, capacite_);
        const std::int64_t premier = fin - debut;
        auto copier = [&](std::int64_t rangee, std::int64_t de, std::int64_t combien) {
            std::int16_t* dst = data_.data() + rangee * C;
            const T* s = src + (premier_bloc + de) * canaux_bloc;
            if constexpr (std::is_same_v<T, std::int16_t>) {
                if (canaux_bloc == C) {
                    std::memcpy(dst, s, static_cast<std::size_t>(combien * C) * sizeof(std::int16_t));
                    return;
                }
            }
            for (std::int64_t f = 0; f < combien; ++f) {
                for (int c = 0; c < C; ++c) dst[f * C + c] = conv(s[f * canaux_bloc + colonne(c)]);
            }
        };
        copier(debut, 0, premier);
        if (premier < n) copier(0, premier, n - premier);
        dispo_ += n;
        for (int c = 0; c < C; ++c) {
            if (pics[c] > crete_en_cours_[c]) crete_en_cours_[c] = pics[c];
            somme_carres_[c] += static_cast<double>(carres[c]);
        }
        // Counts the frames received, not those kept, because the peaks and squares above cover
        // the whole block; the RMS divides by this count.
        echantillons_ += recu;
        // The largest amount the ring gained in one go; the reader adds it to the target, since
        // the fill swings by about a block.
        if (n > bloc_tour_) bloc_tour_ = n;
    }
    jetes_ += jetes;
    return jetes;
}

std::int64_t Tampon::ecrire(std::span<const std::int16_t> echantillons, int canaux_bloc) noexcept {
    return ecrire_conv(echantillons, canaux_bloc, [](std::int16_t v) { return v; });
}

std::int64_t Tampon::ecrire(VueBloc bloc) noexcept { return ecrire(bloc.echantillons, bloc.canaux); }

std::int64_t Tampon::ecrire(std::span<const float> echantillons, int canaux_bloc) noexcept {
    return ecrire_conv(echantillons, canaux_bloc, [](float v) -> std::int16_t {
        // NaN is tested first because the clamp would not give silence for it. The scale is 32767
        // with truncation, so 1.0 gives 32767, -1.0 gives -32767 and 0.5 gives 16383.
        if (std::isnan(v)) return 0;
        const float borne = std::min(1.0f, std::max(-1.0f, v));
        return static_cast<std::int16_t>(borne * 32767.0f);
    });
}

// Closes a meter tick. Zeroed vectors are swapped in under verrou_, so the writer is held up
// briefly and no block is counted twice; the integration runs afterwards under verrou_publies_,
// which the level getters take.
std::vector<double> Tampon::publier_cretes(std::optional<std::int64_t> tour) {
    std::vector<double> cretes(static_cast<std::size_t>(canaux_), 0.0);
    std::vector<double> carres(static_cast<std::size_t>(canaux_), 0.0);
    std::int64_t n = 0;
    std::int64_t bloc_tour = 0;
    {
        std::lock_guard l(verrou_);
        cretes.swap(crete_en_cours_);
        carres.swap(somme_carres_);
        n = echantillons_;
        echantillons_ = 0;
        bloc_tour = bloc_tour_;
        bloc_tour_ = 0;
    }
    std::lock_guard p(verrou_publies_);
    cretes_entree_ = cretes;
    // Ticks without a block push 0, so a single large block stops raising bloc_max_ once
    // BLOCS_RECENTS newer ticks have passed.
    blocs_recents_.push_back(bloc_tour);
    if (blocs_recents_.size() > BLOCS_RECENTS) blocs_recents_.pop_front();
    bloc_max_.store(*std::max_element(blocs_recents_.begin(), blocs_recents_.end()));
    if (n > 0) niveau_.ajouter(n, carres, cretes);
    else niveau_.tour_vide(tour ? *tour : TOUR);
    rms_entree_ = niveau_.rms();
    crete_tenue_ = niveau_.crete_tenue();
    return cretes;
}

std::vector<double> Tampon::cretes_entree() const {
    std::lock_guard p(verrou_publies_);
    return cretes_entree_;
}

std::vector<double> Tampon::rms_entree() const {
    std::lock_guard p(verrou_publies_);
    return rms_entree_;
}

double Tampon::crete_tenue() const {
    std::lock_guard p(verrou_publies_);
    return crete_tenue_;
}

// Drops up to n of the oldest frames and returns how many really went: a negative n drops none,
// too large an n empties the ring. jetes_ is left to the caller.
std::int64_t Tampon::_jeter_ancien(std::int64_t n) {
    std::lock_guard l(verrou_);
    n = std::max<std::int64_t>(0, std::min(n, dispo_));
    lecture_ = (lecture_ + n) % capacite_;
    dispo_ -= n;
    return n;
}

// Puts the reader at the target plus the largest recent block. With a target of 4800 and blocks of
// 1024, that is 5824: a fill of 7000 loses 1176 old frames, a fill of 2000 gets 3824 frames of
// priming silence. The measured history is cleared because it described the former distance.
void Tampon::rearmer() {
    std::lock_guard lecteur(verrou_lecteur_);
    const std::int64_t garde = cible_.load() + bloc_max_.load();
    std::int64_t dispo = remplissage();
    if (dispo > garde) {
        _jeter_ancien(dispo - garde);
        dispo = garde;
    }
    amorce_.store(std::max<std::int64_t>(0, garde - dispo));
    creux_.clear();
    creux_n_ = 0;
    avances_n_ = 0;
    recaler_.store(false);
    _couper();
    coupe_ = dispo > 0;
}

std::int64_t Tampon::_avance_au_rang(std::size_t huitiemes) const {
    // Of the newest avances_n_ (they end just before avances_i_).
    std::array<std::int64_t, LECTURES_RECENTES> v{};
    // Adding LECTURES_RECENTES before subtracting keeps the index from passing below zero in the
    // circular table.
    for (std::size_t k = 0; k < avances_n_; ++k)
        v[k] = avances_[(avances_i_ + LECTURES_RECENTES - avances_n_ + k) % LECTURES_RECENTES];
    const auto fin = v.begin() + static_cast<std::ptrdiff_t>(avances_n_);
    // With 16 values and 7 eighths the rank is 14, the second largest; nth_element places just
    // that one, without a full sort.
    const auto rang = v.begin() + static_cast<std::ptrdiff_t>(avances_n_ * huitiemes / 8);
    std::nth_element(v.begin(), rang, fin);
    return *rang;
}

std::int64_t Tampon::_avance_habituelle() const {
    // A high rank rather than the largest: a read the encoder made late finds more ahead of it
    // than the sound's own distance, and a read after a block that came late finds less.
    return _avance_au_rang(7);
}

// Primes again for a reopened stream, at the distance the reader had before if LECTURES_MIN reads
// have measured it, else at the target plus a block. `avances_n_` is therefore kept here, unlike
// in rearmer.
void Tampon::rearmer_au_retour(std::int64_t bloc, std::int64_t depuis, std::int64_t reste) {
    std::lock_guard lecteur(verrou_lecteur_);
    bloc = std::max<std::int64_t>(0, bloc);
    const std::int64_t garde =
        avances_n_ >= LECTURES_MIN
            ? std::min(capacite_, std::max(_avance_habituelle(), bloc + derniere_lecture_))
            : cible_.load() + std::max(bloc_max_.load(), bloc);
    // The former stream's frames go before the fill is measured, otherwise they would be taken for
    // the new stream's sound.
    if (reste > 0) _jeter_ancien(reste);
    std::int64_t dispo = remplissage();
    // At the arrival, priming and ring held `garde`; since then the reader would have read `depuis`.
    std::int64_t amorce = garde - std::min(bloc, dispo) - std::max<std::int64_t>(0, depuis);
    // With garde 6000, a first block of 1024 and 480 frames of time since, 4496 frames of silence
    // remain to play. With 5200 since, the result is -224: the reader is late, so 224 frames are
    // dropped instead.
    if (amorce < 0) {
        dispo -= _jeter_ancien(-amorce);
        amorce = 0;
    }
    amorce_.store(amorce);
    creux_.clear();
    creux_n_ = 0;
    recaler_.store(false);
    _couper();
    coupe_ = dispo > 0;
}

std::int64_t Tampon::devant() const { return amorce_.load() + remplissage(); }

// Brings the distance ahead of the reader to `avance` and returns the signed move: positive for
// frames removed, negative for silence added, 0 within `marge`. With 300 of priming, 5000 in the
// ring and 4800 wanted, the 300 go first, then 200 from the ring.
std::int64_t Tampon::revenir_a(std::int64_t avance, std::int64_t marge) {
    std::lock_guard lecteur(verrou_lecteur_);
    avance = std::clamp<std::int64_t>(avance, 0, capacite_);
    const std::int64_t ecart = amorce_.load() + remplissage() - avance;
    if (std::abs(ecart) <= std::max<std::int64_t>(0, marge)) return 0;
    std::int64_t fait = 0;
    if (ecart > 0) {
        // The priming first, then the oldest frames of the ring.
        const std::int64_t amorce = amorce_.load();
        const std::int64_t pris = std::min(amorce, ecart);
        amorce_.store(amorce - pris);
        fait = pris + _jeter_ancien(ecart - pris);
        // Priming is silence, so only the frames taken from the ring count as dropped sound.
        jetes_ += fait - pris;
    } else {
        amorce_ += -ecart;
        fait = ecart;
    }
    // The fill jumped: its trough is measured afresh, the sound faded across the cut.
    creux_.clear();
    creux_n_ = 0;
    _couper();
    coupe_ = remplissage() > 0;
    return fait;
}

void Tampon::regler_retard(double retard_s) {
    // Computed before either store: a delay that cannot be counted throws here and leaves the
    // target as it was.
    const std::int64_t voulu = std::max(en_trames(taux_ * PLANCHER_S), en_trames(taux_ * plus_grand(0.0, retard_s)));
    cible_.store(voulu);
    // Raised after the target is stored, so a read that sees the request also sees the new target.
    // The jump itself is made by lire, on the reader's side.
    recaler_.store(true);
}

std::int64_t Tampon::remplissage() const {
    std::lock_guard l(verrou_);
    return dispo_;
}

double Tampon::remplissage_s() const { return static_cast<double>(remplissage()) / taux_; }

// ---------------------------------------------------------------------------------------------
// Buffer: reading

bool Tampon::_coupe() const {
    std::lock_guard lecteur(verrou_lecteur_);
    return coupe_;
}

double Tampon::_phase() const {
    std::lock_guard lecteur(verrou_lecteur_);
    return phase_;
}

std::vector<std::int16_t> Tampon::_reste() const {
    std::lock_guard lecteur(verrou_lecteur_);
    return reste_;
}

std::size_t Tampon::_creux() const {
    std::lock_guard lecteur(verrou_lecteur_);
    return creux_.size();
}

std::int64_t Tampon::_creux_n() const {
    std::lock_guard lecteur(verrou_lecteur_);
    return creux_n_;
}

std::vector<std::int16_t> Tampon::_contenu() const {
    std::lock_guard l(verrou_);
    std::vector<std::int16_t> v(static_cast<std::size_t>(dispo_ * canaux_));
    for (std::int64_t i = 0; i < dispo_; ++i) {
        const std::int16_t* r = data_.data() + ((lecture_ + i) % capacite_) * canaux_;
        std::copy(r, r + canaux_, v.begin() + i * canaux_);
    }
    return v;
}

std::int64_t Tampon::creux_min() const {
    std::lock_guard lecteur(verrou_lecteur_);
    return creux_min_sans_verrou();
}

// The caller holds verrou_lecteur_. Before any read is noted, the current fill stands in for the
// trough.
std::int64_t Tampon::creux_min_sans_verrou() const {
    if (creux_.empty()) return remplissage();
    std::int64_t m = creux_.front().second;
    for (const auto& [n, reste] : creux_) m = std::min(m, reste);
    return m;
}

// `reste` is what the ring keeps after a read and can be negative on a shortage. The window slides
// by frames read, under the same rule as the level windows.
void Tampon::_noter_creux(std::int64_t n, std::int64_t reste) {
    creux_.emplace_back(n, reste);
    creux_n_ += n;
    const std::int64_t fenetre = en_trames(taux_ * CREUX_FENETRE_S);
    while (creux_.size() > 1 && creux_n_ - creux_.front().first >= fenetre) {
        creux_n_ -= creux_.front().first;
        creux_.pop_front();
    }
}

// Compares the trough, not the momentary fill, with the target, so a block that has just arrived
// is not taken for drift. Within marge_ nothing is corrected. Beyond it, a read of 1024 takes at
// most 4 frames more or fewer, about 0.4 %.
std::int64_t Tampon::_rattrapage(std::int64_t n) const {
    const std::int64_t ecart = creux_min_sans_verrou() - cible_.load();
    if (std::abs(ecart) <= marge_) return 0;
    const std::int64_t plafond = std::max<std::int64_t>(1, n / 256);
    return ecart > 0 ? std::min(plafond, ecart) : std::max(-plafond, ecart);
}

void Tampon::_couper() {
    coupe_ = true;
    phase_ = 0.0;
    // One silent row stands in for the last played frame, the left neighbour the interpolation
    // needs.
    reste_.assign(static_cast<std::size_t>(canaux_), 0);
}

// Catmull-Rom cubic through four neighbouring rows: a whole position gives back the input sample
// exactly. Rows beyond either end repeat the edge row.
std::vector<std::int16_t> Tampon::_interpoler(std::span<const std::int16_t> entree, int canaux,
                                              std::span<const double> positions) {
    std::vector<std::int16_t> sortie(positions.size() * static_cast<std::size_t>(canaux), 0);
    const std::int64_t rangees = static_cast<std::int64_t>(entree.size()) / canaux;
    if (rangees == 0) return sortie;
    const std::int64_t haut = rangees - 1;
    auto rangee = [&](std::int64_t i) { return entree.data() + std::clamp<std::int64_t>(i, 0, haut) * canaux; };
    for (std::size_t k = 0; k < positions.size(); ++k) {
        const double p = positions[k];
        const std::int64_t i = static_cast<std::int64_t>(std::floor(p));
        const double f = p - static_cast<double>(i);
        const std::int16_t* r0 = rangee(i - 1);
        const std::int16_t* r1 = rangee(i);
        const std::int16_t* r2 = rangee(i + 1);
        const std::int16_t* r3 = rangee(i + 2);
        for (int c = 0; c < canaux; ++c) {
            const float y0 = r0[c], y1 = r1[c], y2 = r2[c], y3 = r3[c];
            const float a = 2.0f * y1;
            const float b = y2 - y0;
            const float cc = 2.0f * y0 - 5.0f * y1 + 4.0f * y2 - y3;
            const float d = -y0 + 3.0f * y1 - 3.0f * y2 + y3;
            const double v = 0.5 * (a + f * (b + f * (cc + f * d)));
            // The cubic can overshoot its inputs: halfway through 0, 32767, 32767, 0 it gives
            // about 36863, hence the saturation.
            sortie[k * canaux + c] = sature16(v);
        }
    }
    return sortie;
}

void Tampon::_fondu(std::span<std::int16_t> bloc, int canaux, bool entrant) {
    const std::int64_t rangees = static_cast<std::int64_t>(bloc.size()) / canaux;
    const std::int64_t k = std::min(FONDU, rangees);
    // A single row is left as it is; this also avoids dividing by k - 1 = 0.
    if (k <= 1) return;
    const double pas = 1.0 / static_cast<double>(k - 1);
    for (std::int64_t j = 0; j < k; ++j) {
        // The ramp's value for row j of the faded span, its last value exactly 1.
        const float rampe = j == k - 1 ? 1.0f : static_cast<float>(static_cast<double>(j) * pas);
        // The fade-out is the same ramp laid from the end backwards, so the last row is 0. Over 5
        // rows the gains are 0, 0.25, 0.5, 0.75 and 1.
        const std::int64_t r = entrant ? j : rangees - 1 - j;
        for (int c = 0; c < canaux; ++c) {
            std::int16_t& s = bloc[static_cast<std::size_t>(r * canaux + c)];
            s = static_cast<std::int16_t>(std::nearbyint(static_cast<float>(s) * rampe));
        }
    }
}

// Returns n frames whatever the ring holds: `sortie` starts as zeros, so what is not produced
// stays silent. Only reads with `au_creux` note the trough and may drop an excess.
std::vector<std::int16_t> Tampon::lire(std::int64_t n, bool au_creux) {
    std::lock_guard lecteur(verrou_lecteur_);
    n = std::max<std::int64_t>(0, n);
    const int C = canaux_;
    std::vector<std::int16_t> sortie(static_cast<std::size_t>(n * C), 0);
    if (n == 0) return sortie;

    // Priming.
    std::int64_t pose = 0;
    const std::int64_t amorce = amorce_.load();
    std::int64_t devant = amorce + remplissage();
    derniere_lecture_ = n;
    if (amorce > 0) {
        // Priming may end inside a read: for 1024 frames with 300 left, 300 stay silent and 724
        // come from the ring. When it covers the whole read, the ring is untouched and the next
        // sound will fade in.
        pose = std::min(n, amorce);
        amorce_.store(amorce - pose);
        if (pose == n) {
            crete_.store(0.0);
            _couper();
            return sortie;
        }
    }
    std::int64_t besoin = n - pose;

    // Excess above the target: dropped at once.
    const std::int64_t exces = remplissage() - besoin - cible_.load();
    if (au_creux && exces > EXCES_MAX) {
        _jeter_ancien(exces);
        _couper();
        coupures_ += 1;
        avances_n_ = 0;
        // Marks this read as unfit for the distance history, since `devant` was measured before
        // the drop.
        devant = -1;
    }

    // Delay jump requested by regler_retard.
    std::int64_t saut = 0;
    if (recaler_.exchange(false)) {
        const std::int64_t voulu = cible_.load() + bloc_max_.load();
        // Positive when silence must be added, negative when sound must go. Raising the target
        // from 4800 to 9600 with blocks of 1024 and 5824 left after the read gives 4800. This read
        // still plays at normal speed and fades out; the jump is applied after it.
        saut = voulu - (remplissage() - besoin);
        if (std::abs(saut) <= marge_) saut = 0;
    }

    if (au_creux) _noter_creux(besoin, remplissage() - besoin);

    std::int64_t rattrapage = saut != 0 ? 0 : _rattrapage(besoin);
    const std::int64_t rangees_reste = static_cast<std::int64_t>(reste_.size()) / C;
    if (rattrapage > 0) {
        // Speeding up must not cause a shortage itself: with 1026 frames in the ring, one carried
        // row and 1024 needed, a catch-up of 4 is cut to 2.
        const std::int64_t marge_dispo = remplissage() + rangees_reste - besoin - 1;
        rattrapage = std::max<std::int64_t>(0, std::min(rattrapage, marge_dispo));
    }
    // Input rows advanced per output frame. The floor matters for tiny reads: one frame with a
    // catch-up of -1 would give a step of 0.
    const double pas = std::max(0.5, static_cast<double>(besoin + rattrapage) / static_cast<double>(besoin));
    // Row 0 of entree_ is the frame before the next one to play, kept as left neighbour, so new
    // sound starts at row 1 plus the fraction.
    const double origine = 1.0 + phase_;
    const double derniere = origine + static_cast<double>(besoin - 1) * pas;
    const std::int64_t besoin_entree = static_cast<std::int64_t>(std::ceil(derniere)) + 1;
    const std::int64_t manque = besoin_entree - rangees_reste;

    // Input: what is carried, then fresh frames from the ring.
    entree_.assign(reste_.begin(), reste_.end());
    {
        std::lock_guard l(verrou_);
        // dispo_ is read again under the lock, since a writer may have added frames meanwhile.
        const std::int64_t pris = std::min(std::max<std::int64_t>(0, manque), dispo_);
        entree_.resize(static_cast<std::size_t>((rangees_reste + pris) * C));
        std::int16_t* dst = entree_.data() + rangees_reste * C;
        const std::int64_t premier = std::min(pris, capacite_ - lecture_);
        std::memcpy(dst, data_.data() + lecture_ * C, static_cast<std::size_t>(premier * C) * sizeof(std::int16_t));
        if (premier < pris) {
            std::memcpy(dst + premier * C, data_.data(),
                        static_cast<std::size_t>((pris - premier) * C) * sizeof(std::int16_t));
        }
        lecture_ = (lecture_ + pris) % capacite_;
        dispo_ -= pris;
    }
    const std::int64_t rangees = static_cast<std::int64_t>(entree_.size()) / C;

    // Shortage: only the positions that do not pass the last row are produced.
    const bool court = rangees < besoin_entree;
    if (court) {
        manques_ += besoin_entree - rangees;
        // Counts the positions up to the last row: 601 rows at step 1 and phase 0 give 600 frames.
        // With just the carried row the result is 0.
        const std::int64_t utilisables =
            static_cast<std::int64_t>((static_cast<double>(rangees) - 2.0 - phase_) / pas) + 1;
        besoin = std::max<std::int64_t>(0, std::min(besoin, utilisables));
    }

    if (besoin > 0) {
        const std::int64_t depart = static_cast<std::int64_t>(origine);
        std::span<std::int16_t> place(sortie.data() + pose * C, static_cast<std::size_t>(besoin * C));
        // At normal speed on a whole position the samples are copied unchanged, without
        // interpolation.
        if (pas == 1.0 && origine == static_cast<double>(depart)) {
            std::memcpy(place.data(), entree_.data() + depart * C,
                        static_cast<std::size_t>(besoin * C) * sizeof(std::int16_t));
        } else {
            positions_.resize(static_cast<std::size_t>(besoin));
            for (std::int64_t k = 0; k < besoin; ++k) positions_[k] = origine + static_cast<double>(k) * pas;
            const auto bloc = _interpoler(entree_, C, positions_);
            std::copy(bloc.begin(), bloc.end(), place.begin());
            corriges_ += std::abs(rattrapage);
        }
        if (coupe_) {
            _fondu(place, C, true);
            coupe_ = false;
        }
        // Falls on the last frames produced, so the sound reaches zero before the silence or the
        // jump.
        if (court || saut != 0) _fondu(place, C, false);
    }

    if (court || saut != 0) {
        _couper();
        if (saut > 0) amorce_ += saut;
        else if (saut < 0) _jeter_ancien(-saut);
        if (saut != 0) {
            // Troughs from the old distance would set off a catch-up against the new one.
            creux_.clear();
            creux_n_ = 0;
            avances_n_ = 0;
        }
    } else {
        const double avance = phase_ + static_cast<double>(besoin) * pas;
        std::int64_t consommes = static_cast<std::int64_t>(avance);
        phase_ = avance - static_cast<double>(consommes);
        // Rounding can leave the phase a hair from a whole number; snapping it to 0 lets the next
        // read use the exact copy.
        if (phase_ > 0.999999) {
            consommes += 1;
            phase_ = 0.0;
        } else if (phase_ < 1e-06) {
            phase_ = 0.0;
        }
        consommes = std::min(consommes, rangees);
        // Keeps the rows not yet passed, starting with the next read's left neighbour. After a
        // one-frame read at step 0.5, nothing is consumed and two rows stay.
        reste_.assign(entree_.begin() + consommes * C, entree_.end());
        // Only a whole read that dropped nothing tells how far behind the sound the reader stands.
        if (devant >= 0) {
            avances_[avances_i_] = devant;
            avances_i_ = (avances_i_ + 1) % LECTURES_RECENTES;
            avances_n_ = std::min(avances_n_ + 1, LECTURES_RECENTES);
        }
    }

    int pic = 0;
    // Widened to int first, as the absolute value of -32768 does not fit in 16 bits; it gives a
    // peak of exactly 1.0.
    for (std::int16_t s : sortie) pic = std::max(pic, std::abs(static_cast<int>(s)));
    crete_.store(pic / 32768.0);
    return sortie;
}

}  // namespace vistrel::audio
