// The headphones' whole road on one clock: the input's blocks, the engine's two threads (the
// input's reader, the headphones' reader), the listening copy, the helper's ring and the device.
// What the device plays is judged as a listener would: its runs of silence and its delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "audio/charge_essai.hpp"
#include "vistrel/audio/aide_protocole.hpp"
#include "vistrel/audio/anneau_casque.hpp"
#include "vistrel/audio/casque.hpp"
#include "vistrel/audio/tampon.hpp"

namespace vistrel::audio {
namespace {

// Input blocks of 441 frames every 10 ms, each frame numbered (a ramp, which the buffer's
// resampling keeps); the device's callbacks of 383 frames on time. `ancien`: the road as it was
// before the headphones' lead was bounded: the engine answered every ask, the copy was its buffer
// alone, and the ring kept every lead it was given.
class RouteCasque {
public:
    static constexpr std::int64_t BLOC = 441, LU = 383, PERIODE = 20000;
    static constexpr std::int64_t TROU_MIN = 64;  // frames of exact silence heard as a gap

    // `charge`: the seed of a loaded machine's pace, whose threads are late now and then (after
    // pauses up to `pause_max` frames: seconds may pass between two late answers) by 5 ms to
    // `retard_max` frames.
    // `rafales`: that lateness is the headphones' reader's alone (the input's reader late by 5 to
    // 30 ms), and every 15 s for 2 s it is late up to `rafales` frames, often.
    RouteCasque(bool ancien, std::optional<unsigned> charge, std::int64_t pause_max = TAUX * 2 / 5,
                std::int64_t retard_max = TAUX * 3 / 100, std::int64_t rafales = 0)
        : ancien_(ancien), copie_(nullptr, 100, 120), tampon_(TAUX, CANAUX, 2.0, 0.12), avance_(TAUX, CANAUX) {
        if (charge) {
            if (rafales > 0) entree_.emplace(*charge);
            else entree_.emplace(*charge, pause_max, retard_max);
            sortie_.emplace(*charge + 1, pause_max, retard_max);
            if (rafales > 0) sortie_->rafales(rafales);
        }
    }

    // `s` seconds.
    void jouer(double s) { avancer(t_ + static_cast<std::int64_t>(s * TAUX)); }

    // The engine stalled `s` seconds from now: the helpers go on; when it resumes it takes the
    // input's blocks of that time (the last `perdus` of them lost) and the output's asks in a
    // burst, the input's first or the output's.
    void caler(double s, bool entree_d_abord, std::int64_t perdus = 0, std::int64_t egrenage = 0) {
        arret_debut_ = t_;
        arret_fin_ = t_ + static_cast<std::int64_t>(s * TAUX);
        entree_d_abord_ = entree_d_abord;
        perdus_ = perdus;
        egrenage_ = egrenage;
        avancer(arret_fin_);
    }

    // What the device played since the last call: each gap's start and length (frames), and the
    // delay of each callback that played sound (frames from capture to play).
    struct Ecoute {
        std::vector<std::pair<std::int64_t, std::int64_t>> trous;
        std::vector<std::pair<std::int64_t, std::int64_t>> retards;  // (when, delay)
    };
    Ecoute prendre() { return std::exchange(ecoute_, {}); }
    std::int64_t jetees() const { return jetees_; }
    std::int64_t maintenant() const { return t_; }

private:
    // When the engine's thread takes an event due at `t`, after `dernier`.
    std::int64_t pris(std::optional<essai::Charge>& charge, std::int64_t t, std::int64_t dernier) const {
        std::int64_t a = charge ? charge->pris_a(t) : t;
        if (a >= arret_debut_ && a < arret_fin_) a = arret_fin_;
        return std::max(a, dernier);
    }

    void avancer(std::int64_t fin) {
        for (;;) {
            const std::int64_t bloc_du = (blocs_ + 1) * BLOC;
            std::int64_t bloc_a = pris(entree_, bloc_du, entree_pris_);
            // The stall's blocks the socket kept, then the next ones, taken one by one after it.
            if (egrenage_ > 0 && bloc_du >= arret_debut_) {
                const std::int64_t gardes = std::max<std::int64_t>(0, (arret_fin_ - arret_debut_) / BLOC - perdus_);
                const std::int64_t rang = std::min((bloc_du - arret_debut_) / BLOC, gardes);
                bloc_a = std::max(bloc_a, arret_fin_ + rang * egrenage_);
            }
            const std::int64_t rappel_a = (rappels_ + 1) * LU;
            std::optional<std::int64_t> demande_a;
            if (!demandes_.empty()) demande_a = pris(sortie_, demandes_.front(), sortie_pris_);
            // At the same moment the engine's threads go first, in the order the stall says.
            const bool entree_avant = entree_d_abord_ || !demande_a || bloc_a < *demande_a;
            const std::int64_t prochain = std::min({bloc_a, rappel_a, demande_a.value_or(std::numeric_limits<std::int64_t>::max())});
            if (prochain > fin) break;
            if (bloc_a == prochain && (entree_avant || *demande_a != prochain)) {
                entree_pris_ = bloc_a;
                // Made during the stall past what the socket holds: lost.
                const bool perdu = bloc_du >= arret_debut_ && bloc_du < arret_fin_ && bloc_du + perdus_ * BLOC >= arret_fin_;
                if (!perdu) alimenter(blocs_);
                ++blocs_;
            } else if (demande_a && *demande_a == prochain) {
                sortie_pris_ = *demande_a;
                repondre(demandes_.front(), demandes_statut_.front(), *demande_a);
                demandes_.pop_front();
                demandes_statut_.pop_front();
            } else {
                rappel(rappel_a);
                ++rappels_;
            }
        }
        t_ = fin;
    }

    void alimenter(std::int64_t j) {
        std::vector<std::int16_t> b(static_cast<std::size_t>(BLOC * CANAUX));
        for (std::int64_t k = 0; k < BLOC; ++k)
            b[k * 2] = b[k * 2 + 1] = static_cast<std::int16_t>((j * BLOC + k) % PERIODE + 1);
        if (ancien_) tampon_.ecrire(VueBloc{b, CANAUX});
        else copie_.alimenter(VueBloc{b, CANAUX});
    }

    // The engine's reader of the headphones' helper answers an ask made at `quand`.
    void repondre(std::int64_t quand, unsigned long statut, std::int64_t a) {
        if (!ancien_ && a - quand > static_cast<std::int64_t>(aide::DEMANDE_PERIMEE_S * TAUX)) statut |= SORTIE_PERIMEE;
        const std::vector<std::int16_t> b = ancien_ ? tampon_.lire(LU) : copie_.lire(LU, statut);
        if (statut & SORTIE_PERIMEE) return;  // nothing is sent for it
        jetees_ += static_cast<std::int64_t>(anneau_.ecrire(b.data(), b.size()) / CANAUX);
        alimente_ = true;
    }

    // The device's callback, as the helper's.
    void rappel(std::int64_t quand) {
        const std::size_t n = static_cast<std::size_t>(LU * CANAUX);
        if (!ancien_) {
            if (const std::size_t surplus = avance_.avant_lecture(anneau_.tenu(), LU))
                jetees_ += static_cast<std::int64_t>(anneau_.jeter(surplus) / CANAUX);
        }
        std::vector<std::int16_t> s(n, 0);
        const std::size_t lus = anneau_.lire(s.data(), n);
        const bool court = lus < n && alimente_;
        if (!ancien_) avance_.apres_lecture(court, LU);
        demandes_.push_back(quand);
        demandes_statut_.push_back(court ? SOUS_ALIMENTATION_SORTIE : 0);
        // What is heard: the runs of exact silence, and the delay of the first frame that sounds.
        std::optional<std::int64_t> retard;
        for (std::int64_t k = 0; k < LU; ++k) {
            const std::int16_t v = s[static_cast<std::size_t>(k * CANAUX)];
            if (v == 0) {
                if (!silence_depuis_) silence_depuis_ = quand + k;
                continue;
            }
            if (silence_depuis_ && quand + k - *silence_depuis_ >= TROU_MIN)
                ecoute_.trous.emplace_back(*silence_depuis_, quand + k - *silence_depuis_);
            silence_depuis_.reset();
            if (!retard && v > 0) retard = (((quand + k) - (v - 1)) % PERIODE + PERIODE) % PERIODE;
        }
        if (retard) ecoute_.retards.emplace_back(quand, *retard);
    }

    const bool ancien_;
    EcouteAudio copie_;
    Tampon tampon_;  // the copy as it was: its buffer alone
    AnneauCasque anneau_;
    AvanceCasque avance_;
    bool alimente_ = false;
    std::optional<essai::Charge> entree_, sortie_;
    std::deque<std::int64_t> demandes_;  // the asks not yet taken: when each was made
    std::deque<unsigned long> demandes_statut_;
    std::int64_t blocs_ = 0, rappels_ = 0;
    std::int64_t entree_pris_ = 0, sortie_pris_ = 0;
    std::int64_t arret_debut_ = -1, arret_fin_ = -1, perdus_ = 0, egrenage_ = 0;
    bool entree_d_abord_ = false;
    std::int64_t t_ = 0;
    std::int64_t jetees_ = 0;
    std::optional<std::int64_t> silence_depuis_;
    Ecoute ecoute_;
};

std::int64_t mediane(std::vector<std::int64_t> v) {
    if (v.empty()) return -1;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// The median delay over the last 2 s of `s` seconds more of the road.
std::int64_t retard_apres(RouteCasque& r, double s) {
    r.jouer(s - 2.0);
    r.prendre();
    r.jouer(2.0);
    std::vector<std::int64_t> v;
    for (const auto& [quand, d] : r.prendre().retards) v.push_back(d);
    return mediane(std::move(v));
}

// On a loaded machine (both of the engine's threads late now and then by 5 to 30 ms), the
// headphones play no more gaps than the road of before, whose ring kept every lead it was given:
// what the copy and the ring do with late answers adds delay, never silence. Calm, none at all.
TEST(RouteCasque, OnALoadedMachineNoMoreGapsThanARingThatKeptEveryLead) {
    for (const unsigned graine : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE(::testing::Message() << "seed " << graine);
        RouteCasque neuve(false, graine), ancienne(true, graine);
        // Leaving out the first 20 s, while the lead learns the load.
        neuve.jouer(20.0);
        ancienne.jouer(20.0);
        neuve.prendre();
        ancienne.prendre();
        neuve.jouer(100.0);
        ancienne.jouer(100.0);
        const auto n = neuve.prendre().trous.size(), a = ancienne.prendre().trous.size();
        EXPECT_LE(n, a + 1) << n << " gaps against " << a;
        std::printf("seed %u: %zu gaps, before %zu\n", graine, n, a);
    }
    RouteCasque calme(false, std::nullopt);
    calme.jouer(5.0);
    calme.prendre();
    calme.jouer(60.0);
    EXPECT_TRUE(calme.prendre().trous.empty());
}

// The engine held 0.05 to 2 s while the headphones play, calm and loaded, the input's blocks or
// the output's asks first when it resumes, some of the input lost: one silence, no longer than
// about the stall, none of 30 ms or more in the 2 s that follow, the delay back within a second
// and never under the setting, the stall's surplus dropped and counted. After a long stall (its
// oldest asks left unanswered) the delay is back within a block of what it was; after a short one
// (every ask answered late) within two, the lead kept for late answers having risen by one.
TEST(RouteCasque, AfterAStallOneSilenceAndTheDelayBack) {
    struct Cas {
        double s;
        bool entree_d_abord;
        std::int64_t perdus;
        std::optional<unsigned> charge;
        // Frames between two of the stall's input blocks taken after it (a loaded reader drains the
        // input's socket at a pace of its own); 0: all at once.
        std::int64_t egrenage = 0;
    };
    const std::vector<Cas> cas = {{0.05, true, 0, {}}, {0.05, false, 0, 11}, {0.1, true, 0, {}}, {0.1, false, 0, 12},
                                  {0.15, false, 0, {}}, {0.15, true, 0, 13}, {0.15, false, 0, 14},
                                  {0.2, false, 0, {}}, {0.2, true, 0, 15},  {0.25, false, 0, {}}, {0.25, true, 0, 16},
                                  {0.25, false, 10, 17, 110},
                                  {0.3, true, 0, {}},  {0.3, false, 0, {}}, {0.5, true, 0, 1},   {0.5, false, 0, 2},
                                  {1.0, true, 0, {}},  {1.0, false, 0, 3},  {2.0, true, 0, 4},   {2.0, false, 0, {}},
                                  {1.5, false, 40, 5}, {0.5, true, 20, {}}, {1.0, true, 30, 6},  {2.0, false, 60, 7},
                                  {2.0, false, 100, 8, 110}, {2.0, false, 100, 9, 220}, {1.0, false, 0, 10, 220},
                                  {2.0, true, 100, {}, 220}};
    const auto reglage = static_cast<std::int64_t>(0.12 * TAUX);
    for (const Cas& c : cas) {
        SCOPED_TRACE(::testing::Message() << c.s << " s, " << (c.entree_d_abord ? "input first" : "output first") << ", "
                                          << c.perdus << " input blocks lost, " << (c.charge ? "loaded" : "calm")
                                          << ", input drained a block every " << c.egrenage << " frames");
        RouteCasque r(false, c.charge);
        // The delay just before the stop: on a loaded machine the lead grows now and then, and the
        // copy's buffer settles slowly after its start.
        const std::int64_t retard_avant = retard_apres(r, 30.0);
        ASSERT_GE(retard_avant, reglage);
        const std::int64_t jetees_avant = r.jetees();
        const std::int64_t debut = r.maintenant();
        r.caler(c.s, c.entree_d_abord, c.perdus, c.egrenage);
        const std::int64_t reprise = r.maintenant();
        r.jouer(3.0);
        const RouteCasque::Ecoute e = r.prendre();
        // The stall's silence, then none of 30 ms or more in the 2 s after the engine resumed.
        ASSERT_FALSE(e.trous.empty());
        EXPECT_LT(e.trous.front().first, debut + TAUX / 10);
        EXPECT_GE(e.trous.front().first + e.trous.front().second, reprise);
        EXPECT_LE(e.trous.front().second, reprise - debut + 2 * RouteCasque::LU);
        for (std::size_t i = 1; i < e.trous.size(); ++i) {
            if (e.trous[i].first >= reprise + 2 * TAUX) continue;
            EXPECT_LT(e.trous[i].second, static_cast<std::int64_t>(0.03 * TAUX))
                << "second silence of " << e.trous[i].second << " frames, " << e.trous[i].first - reprise << " after";
        }
        const std::int64_t ecart = c.s > aide::DEMANDE_PERIMEE_S ? RouteCasque::BLOC : 2 * RouteCasque::LU;
        for (const auto& [quand, d] : e.retards) {
            if (quand < reprise + TAUX) continue;
            EXPECT_LE(std::abs(d - retard_avant), ecart) << d << " vs " << retard_avant;
            EXPECT_GE(d, reglage);
        }
        EXPECT_GT(r.jetees(), jetees_avant);
    }
}

// Short stalls one after the other (12 s apart, as a machine that hiccups now and then), calm and
// loaded: each costs its silence, and the delay after each is within 20 ms of the one before the
// first; they add nothing up.
TEST(RouteCasque, ShortStallsInARowAddNothingUp) {
    for (const std::optional<unsigned> charge : {std::optional<unsigned>{}, std::optional<unsigned>{21},
                                                 std::optional<unsigned>{22}}) {
        SCOPED_TRACE(charge ? "loaded" : "calm");
        RouteCasque r(false, charge);
        // A minute: the lead has learnt the load.
        const std::int64_t retard_avant = retard_apres(r, 60.0);
        for (const double s : {0.1, 0.15, 0.19, 0.15, 0.25, 0.1}) {
            SCOPED_TRACE(::testing::Message() << s << " s");
            const std::int64_t jetees_avant = r.jetees();
            r.caler(s, false);
            const std::int64_t reprise = r.maintenant();
            r.jouer(12.0);
            std::vector<std::int64_t> apres;
            for (const auto& [quand, d] : r.prendre().retards)
                if (quand >= reprise + TAUX) apres.push_back(d);
            ASSERT_FALSE(apres.empty());
            const std::int64_t retard = mediane(apres);
            EXPECT_LE(std::abs(retard - retard_avant), static_cast<std::int64_t>(0.02 * TAUX)) << retard << " vs " << retard_avant;
            EXPECT_GE(*std::min_element(apres.begin(), apres.end()), static_cast<std::int64_t>(0.12 * TAUX));
            EXPECT_GT(r.jetees(), jetees_avant);
        }
    }
}

// A machine whose engine answers the headphones late now and then by 5 to 50 ms, and every 15 s,
// for 2 s, often and up to 150 ms (busy loops beside it), for minutes: the lead the headphones
// keep rises by a block at an underrun, up to what the load needs and never more than about 60 ms
// over the calm delay, where a lead raised by each late answer's lateness stands far over it.
// Between the bursts, no more gaps than the road of before, whose ring kept every lead it was
// given.
TEST(RouteCasque, LateAnswersRaiseTheLeadByABlockUpToWhatTheLoadNeeds) {
    RouteCasque calme(false, std::nullopt);
    calme.jouer(30.0);
    std::vector<std::int64_t> calmes;
    for (const auto& [quand, d] : calme.prendre().retards) calmes.push_back(d);
    const std::int64_t retard_calme = mediane(calmes);
    for (const unsigned graine : {31u, 32u, 33u}) {
        SCOPED_TRACE(::testing::Message() << "seed " << graine);
        RouteCasque neuve(false, graine, 3 * TAUX, TAUX * 5 / 100, TAUX * 15 / 100);
        RouteCasque ancienne(true, graine, 3 * TAUX, TAUX * 5 / 100, TAUX * 15 / 100);
        neuve.jouer(60.0);
        ancienne.jouer(60.0);
        neuve.prendre();
        ancienne.prendre();
        neuve.jouer(240.0);
        ancienne.jouer(240.0);
        const RouteCasque::Ecoute e = neuve.prendre();
        std::vector<std::int64_t> exces;
        for (const auto& [quand, d] : e.retards) exces.push_back(d - retard_calme);
        std::sort(exces.begin(), exces.end());
        const std::int64_t p95 = exces[exces.size() * 95 / 100];
        // The gaps between the bursts: from 3 s after one to the next.
        const auto hors_rafales = [](const RouteCasque::Ecoute& ecoute) {
            return std::count_if(ecoute.trous.begin(), ecoute.trous.end(),
                                 [](const auto& t) { return t.first % (15 * TAUX) >= 3 * TAUX; });
        };
        const auto n = hors_rafales(e), a = hors_rafales(ancienne.prendre());
        std::printf("seed %u: 95 %% of the delays within %lld frames of the calm one, at most %lld; %zu gaps (%td between the bursts, before %td)\n",
                    graine, static_cast<long long>(p95), static_cast<long long>(exces.back()), e.trous.size(), n, a);
        EXPECT_LE(p95, static_cast<std::int64_t>(0.06 * TAUX));
        EXPECT_LE(exces.back(), static_cast<std::int64_t>(0.1 * TAUX));
        EXPECT_LE(n, a + 1) << n << " gaps against " << a;
    }
}

// The ring's lead, callback by callback (blocks of 383 frames, stereo): an underrun raises it by a
// block over what the ring held, whatever the burst that ends it brings (the rest goes, oldest
// first), up to 60 ms over the calm lead; 20 s of play that never lacked and never needed a block
// of it lower it by that block, down to two; a stall's answers (silence in a row longer than that) are cut to what the ring held
// before it, the lead not raised.
// Late answers close together leave the ring short of its lead for a while: the next underrun
// raises it from there, never lowers it to a block over what the ring held meanwhile.
TEST(AvanceCasque, LateAnswersCloseTogetherNeverLowerTheLead) {
    constexpr unsigned long B = 383;
    constexpr std::size_t BLOC = B * CANAUX;
    AvanceCasque a(TAUX, CANAUX);
    const auto jouer = [&](int n, std::size_t tenu) {
        for (int i = 0; i < n; ++i) {
            a.avant_lecture(tenu, B);
            a.apres_lecture(false, B);
        }
    };
    const auto manquer = [&] {
        a.avant_lecture(0, B);
        a.apres_lecture(true, B);
    };
    jouer(100, BLOC);
    // Three underruns, each after the ring held its lead: five blocks.
    for (std::size_t blocs = 2; blocs < 5; ++blocs) {
        jouer(20, blocs * BLOC);
        manquer();
        EXPECT_EQ(a._blocs(), blocs + 1);
    }
    // Then answers late one after another: the ring holds two blocks at most, and lacks again.
    jouer(20, 2 * BLOC);
    manquer();
    EXPECT_EQ(a._blocs(), 5u);
    jouer(20, 5 * BLOC);
    manquer();
    EXPECT_EQ(a._blocs(), 6u);
}

TEST(AvanceCasque, AnUnderrunRaisesTheLeadByABlockAndSteadyPlayLowersIt) {
    constexpr unsigned long B = 383;
    constexpr std::size_t BLOC = B * CANAUX;
    AvanceCasque a(TAUX, CANAUX);
    // What the ring holds at each callback: the engine answers each ask before the next one.
    std::size_t tenu = BLOC;
    // One callback that plays: the samples dropped.
    const auto un = [&] {
        const std::size_t j = a.avant_lecture(tenu, B);
        tenu -= j;
        a.apres_lecture(false, B);
        return j;
    };
    // `s` seconds of callbacks.
    const auto jouer = [&](double s) {
        std::size_t jetes = 0;
        for (auto n = static_cast<std::int64_t>(s * TAUX / B); n > 0; --n) jetes += un();
        return jetes;
    };
    // `n` callbacks short, then a burst that leaves `arrivent` blocks: what the next callback drops.
    const auto manquer = [&](int n, std::size_t arrivent) {
        for (int i = 0; i < n; ++i) {
            a.avant_lecture(0, B);
            a.apres_lecture(true, B);
        }
        tenu = arrivent * BLOC;
        return un();
    };
    EXPECT_EQ(jouer(5.0), 0u);
    EXPECT_EQ(a._blocs(), 2u);
    // An answer 45 ms late: five blocks of silence, six in a burst; two stay.
    EXPECT_EQ(manquer(5, 6), 4 * BLOC);
    EXPECT_EQ(jouer(5.0), 0u);
    // Again: three stay.
    EXPECT_EQ(manquer(3, 5), 2 * BLOC);
    EXPECT_EQ(a._blocs(), 3u);
    // A hiccup longer than any lead would take up (70 ms of silence): cut to the lead before, which
    // is not raised for it.
    EXPECT_EQ(manquer(8, 12), 9 * BLOC);
    EXPECT_EQ(a._blocs(), 3u);
    EXPECT_EQ(jouer(5.0), 0u);
    // However often, never more than 60 ms over the calm block.
    for (int i = 0; i < 20; ++i) {
        manquer(2, 12);
        jouer(0.5);
    }
    EXPECT_EQ(a._blocs(), 7u);
    EXPECT_EQ(tenu, 7 * BLOC);
    // 20 s that never lacked: a block goes, then another after 20 s more; two are the ring's own.
    EXPECT_EQ(jouer(19.0), 0u);
    EXPECT_EQ(jouer(2.0), BLOC);
    EXPECT_EQ(jouer(18.0), 0u);
    EXPECT_EQ(jouer(3.0), BLOC);
    EXPECT_EQ(jouer(200.0), 3 * BLOC);
    EXPECT_EQ(a._blocs(), 2u);
    // A lead that late answers took down to two blocks now and then was needed: it stays.
    manquer(1, 4);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(jouer(0.25), 0u);
        tenu = 2 * BLOC;
        un();
        tenu = 3 * BLOC;
    }
    EXPECT_EQ(a._blocs(), 3u);
    EXPECT_EQ(jouer(45.0), BLOC);
    EXPECT_EQ(a._blocs(), 2u);
    EXPECT_EQ(jouer(100.0), 0u);
    // A long stall: the device played silence 0.26 s in a row, then the last moments' answers come
    // at once; what the ring held before it (two blocks) is kept, and the lead is not raised.
    EXPECT_EQ(manquer(30, 20), 18 * BLOC);
    tenu = 6 * BLOC;
    EXPECT_EQ(un(), 4 * BLOC);
    EXPECT_EQ(a._blocs(), 2u);
}

}  // namespace
}  // namespace vistrel::audio
