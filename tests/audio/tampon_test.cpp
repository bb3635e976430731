#include "vistrel/audio/tampon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/son_essai.hpp"
#include "vistrel/commun/erreurs.hpp"

using namespace vistrel;
using namespace vistrel::audio;

namespace {

using namespace essai;

// Frames numbered from `debut`: every channel of frame i holds debut + i.
Echantillons rampe(std::int64_t n, int debut = 0, int canaux = CANAUX) {
    Echantillons v;
    for (std::int64_t i = 0; i < n; ++i)
        for (int c = 0; c < canaux; ++c) v.push_back(static_cast<std::int16_t>(debut + i));
    return v;
}

std::int64_t ecrire(Tampon& t, const Echantillons& e, int canaux = CANAUX) {
    return t.ecrire(std::span<const std::int16_t>(e), canaux);
}

std::int64_t trames(const Echantillons& e, int canaux = CANAUX) { return static_cast<std::int64_t>(e.size()) / canaux; }

// Channel 0 of frame i.
std::int16_t g(const Echantillons& e, std::int64_t i, int canaux = CANAUX) { return e[static_cast<std::size_t>(i * canaux)]; }

// The priming of a fresh buffer played out: the next read takes from the ring.
void vider_amorce(Tampon& t) {
    while (t._amorce() > 0) t.lire(t._amorce());
}

}  // namespace

// ---- levels -----------------------------------------------------------------------------------

TEST(Db, Table) {
    struct Cas {
        double crete;
        double attendu;
    };
    const std::vector<Cas> cas = {
        {0.0, -100.0}, {0.00001, -100.0}, {0.00002, -93.9794}, {0.001, -60.0}, {0.1, -20.0},
        {0.5, -6.0206}, {1.0, 0.0}, {2.0, 0.0}, {-0.3, -100.0}, {NAN_, -100.0}, {INF, 0.0}, {-INF, -100.0},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.crete);
        EXPECT_NEAR(db(c.crete), c.attendu, 1e-4);
    }
    EXPECT_DOUBLE_EQ(db(Json("0.1")), -20.0);
    EXPECT_DOUBLE_EQ(db(Json(0.5)), db(0.5));
    EXPECT_THROW(db(Json("abc")), ErreurValeur);
    EXPECT_THROW(db(Json::array()), ErreurType);
}

TEST(NiveauIntegre, NouveauEtParametres) {
    NiveauIntegre m(2);
    EXPECT_EQ(m.rms(), (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(m.crete_tenue(), 0.0);
    EXPECT_EQ(m._fenetre(), 13230);
    EXPECT_EQ(m._tenue(), 44100);
    EXPECT_EQ(m._silence_apres(), 22050);

    NiveauIntegre m48(2, 48000);
    EXPECT_EQ(m48._fenetre(), 14400);
    EXPECT_EQ(m48._tenue(), 48000);
    EXPECT_EQ(m48._silence_apres(), 24000);
    m48.tour_vide();
    EXPECT_EQ(m48._sans_son(), 800);
}

TEST(NiveauIntegre, TourSansDureeEtTourNulComptentLeTourNominal) {
    const std::vector<double> carres{5.0, 5.0}, cretes{0.9, 0.9};
    NiveauIntegre a(2), b(2), c(2), d(2);
    a.tour_vide();
    b.tour_vide(0);
    c.ajouter(0, carres, cretes);
    d.ajouter(-5, carres, cretes);
    for (NiveauIntegre* m : {&a, &b, &c, &d}) {
        EXPECT_EQ(m->_sans_son(), 735);
        EXPECT_EQ(m->rms(), (std::vector<double>{0.0, 0.0}));  // nothing integrated, sums ignored
        EXPECT_EQ(m->crete_tenue(), 0.0);
    }
    NiveauIntegre e(2);
    e.tour_vide(100);
    EXPECT_EQ(e._sans_son(), 100);
}

TEST(NiveauIntegre, TenueSilenceEtRetombee) {
    // Ticks of sound at 0.5 RMS on both channels, then nominal empty ticks.
    NiveauIntegre m(2);
    const double carre = 0.25 * 735;
    for (int i = 0; i < 30; ++i) m.ajouter(735, std::vector<double>{carre, carre}, std::vector<double>{0.7, 0.6});
    ASSERT_NEAR(m.rms()[0], 0.5, 1e-12);
    ASSERT_EQ(m.crete_tenue(), 0.7);
    const auto avant = m.rms();
    for (int i = 1; i <= 29; ++i) {
        m.tour_vide();
        ASSERT_EQ(m.rms(), avant) << "tour " << i;
        ASSERT_EQ(m.crete_tenue(), 0.7);
    }
    m.tour_vide();  // 30th: 0.5 s reached, this tick is the first silence integrated
    EXPECT_LT(m.rms()[0], avant[0]);
    EXPECT_GT(m.rms()[0], 0.0);
    for (int i = 2; i <= 17; ++i) m.tour_vide();
    EXPECT_GT(m.rms()[0], 1e-6);
    m.tour_vide();  // 18th silent tick: the silence alone covers the window
    EXPECT_NEAR(m.rms()[0], 0.0, 1e-6);
    EXPECT_EQ(m.crete_tenue(), 0.7);
    for (int i = 19; i <= 59; ++i) m.tour_vide();
    EXPECT_EQ(m.crete_tenue(), 0.7);
    m.tour_vide();  // 60th
    EXPECT_EQ(m.crete_tenue(), 0.0);
    EXPECT_EQ(m._blocs(), 18u);
    EXPECT_EQ(m._cretes(), 60u);
}

TEST(NiveauIntegre, FenetreDeToursEntiers) {
    NiveauIntegre m(1);
    m.ajouter(735, std::vector<double>{735 * 0.04}, std::vector<double>{0.3});
    EXPECT_NEAR(m.rms()[0], 0.2, 1e-12);  // before 0.3 s: everything received

    NiveauIntegre l(1);
    l.ajouter(20000, std::vector<double>{20000 * 0.81}, std::vector<double>{0.9});
    int tours = 0;
    // The long tick stays while the younger ticks cover less than the window.
    while (true) {
        l.ajouter(735, std::vector<double>{0.0}, std::vector<double>{0.0});
        ++tours;
        if (tours * 735 < 13230) {
            ASSERT_GT(l.rms()[0], 0.5) << tours;
            ASSERT_EQ(l._blocs(), static_cast<std::size_t>(tours + 1));
        } else {
            break;
        }
    }
    EXPECT_EQ(tours, 18);
    EXPECT_EQ(l.rms()[0], 0.0);  // the long tick left, the window is silent
}

TEST(NiveauIntegre, CreteTenueEtCretesVides) {
    NiveauIntegre m(2);
    m.ajouter(735, std::vector<double>{1.0, 1.0}, std::vector<double>{0.2, 0.9});
    EXPECT_EQ(m.crete_tenue(), 0.9);
    for (int i = 1; i < 60; ++i) {
        m.ajouter(735, std::vector<double>{0.0, 0.0}, std::vector<double>{0.1, 0.1});
        ASSERT_EQ(m.crete_tenue(), 0.9) << i;
    }
    m.ajouter(735, std::vector<double>{0.0, 0.0}, std::vector<double>{0.1, 0.1});
    EXPECT_EQ(m.crete_tenue(), 0.1);

    NiveauIntegre v(2);
    v.ajouter(100, std::vector<double>{25.0, 0.0}, std::vector<double>{});
    EXPECT_EQ(v.crete_tenue(), 0.0);
    EXPECT_NEAR(v.rms()[0], 0.5, 1e-12);
    EXPECT_THROW(v.ajouter(100, std::vector<double>{1.0}, std::vector<double>{0.5}), ErreurValeur);
    EXPECT_NEAR(v.rms()[0], 0.5, 1e-12);  // refused before any change
}

// ---- buffer: structure, writing, delay ---------------------------------------------------------

TEST(Tampon, ValeursParDefaut) {
    Tampon t;
    EXPECT_EQ(t.capacite(), 88200);
    EXPECT_EQ(t._amorce(), 2646);
    EXPECT_EQ(t.cible(), 2646);
    EXPECT_EQ(t.marge(), 1764);
    EXPECT_EQ(Tampon::TOUR, 735);
    EXPECT_EQ(Tampon::EXCES_MAX, 11025);
    EXPECT_EQ(Tampon::FONDU, 88);
    EXPECT_EQ(t.remplissage(), 0);
    EXPECT_EQ(t.bloc_max(), 0);
    EXPECT_EQ(t.rms_entree(), (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(t.creux_min(), 0);  // no read yet: the fill
    EXPECT_EQ(t._reste(), (Echantillons{0, 0}));
}

TEST(Tampon, RetardEtCapaciteConvertis) {
    struct Cas {
        int taux;
        double capacite_s;
        double retard_s;
        std::int64_t capacite, amorce;
    };
    const std::vector<Cas> cas = {
        {44100, 2.0, 0.25, 88200, 11025}, {44100, 2.0, 0.01, 88200, 2646}, {44100, 2.0, -1.0, 88200, 2646},
        {44100, 2.0, NAN_, 88200, 2646},  {44100, 0.0, 0.0, 2205, 2646},   {44100, NAN_, 0.0, 2205, 2646},
        {8000, 0.01, 0.0, 1024, 480},     {48000, 1.0, 0.5, 48000, 24000},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(std::to_string(c.taux) + " " + std::to_string(c.capacite_s) + " " + std::to_string(c.retard_s));
        Tampon t(c.taux, 2, c.capacite_s, c.retard_s);
        EXPECT_EQ(t.capacite(), c.capacite);
        EXPECT_EQ(t._amorce(), c.amorce);
        EXPECT_EQ(t.cible(), c.amorce);
    }
    // A count of frames that cannot be held fails, like infinity, before any cast.
    for (double v : {INF, 1e300, 3e14}) {
        SCOPED_TRACE(v);
        EXPECT_THROW(Tampon(44100, 2, 2.0, v), ErreurDepassement);
    }
    EXPECT_THROW(Tampon(44100, 2, INF, 0.0), ErreurDepassement);
    EXPECT_THROW(Tampon(44100, 0), ErreurValeur);
    EXPECT_THROW(Tampon(0, 2), ErreurValeur);
}

TEST(Tampon, BlocMonoEtBlocLarge) {
    Tampon t;
    const Echantillons mono{10, -20, 30};
    EXPECT_EQ(ecrire(t, mono, 1), 0);
    EXPECT_EQ(t._contenu(), (Echantillons{10, 10, -20, -20, 30, 30}));

    Tampon q;
    const Echantillons quatre{1, 2, 3, 4, 5, 6, 7, 8};
    ecrire(q, quatre, 4);
    EXPECT_EQ(q._contenu(), (Echantillons{1, 2, 5, 6}));

    // A trailing partial frame is not a frame.
    Tampon p;
    ecrire(p, Echantillons{1, 2, 3}, 2);
    EXPECT_EQ(p._contenu(), (Echantillons{1, 2}));
}

TEST(Tampon, ConversionDesReels) {
    const std::vector<float> entree{1.0f, -1.0f, 1.5f, 0.5f, -0.5f, std::numeric_limits<float>::quiet_NaN(),
                                    -7.0f, 0.0f};
    Tampon t;
    EXPECT_EQ(t.ecrire(std::span<const float>(entree), 1), 0);
    const Echantillons attendu{32767, -32767, 32767, 16383, -16383, 0, -32767, 0};
    const auto c = t._contenu();
    ASSERT_EQ(trames(c), 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(c[2 * i], attendu[i]) << i;
        EXPECT_EQ(c[2 * i + 1], attendu[i]) << i;
    }
}

TEST(Tampon, PicPleineEchelleNegative) {
    Tampon t;
    ecrire(t, Echantillons{-32768, 100, 0, -50});
    const auto cretes = t.publier_cretes();
    ASSERT_EQ(cretes.size(), 2u);
    EXPECT_EQ(cretes[0], 1.0);
    EXPECT_NEAR(cretes[1], 100.0 / 32768.0, 1e-7);
    EXPECT_EQ(t.cretes_entree(), cretes);
    EXPECT_NEAR(t.rms_entree()[0], std::sqrt((1.0 + 0.0) / 2.0), 1e-6);
    EXPECT_EQ(t.crete_tenue(), 1.0);
}

TEST(Tampon, DebordementEtTourDeRing) {
    // Ring of capacity C holding C - 10 frames, then 25 frames.
    Tampon t(44100, 2, 0.0);
    const std::int64_t C = t.capacite();
    ecrire(t, rampe(C - 10, 0));
    EXPECT_EQ(ecrire(t, rampe(25, 20000)), 15);
    EXPECT_EQ(t.jetes(), 15);
    EXPECT_EQ(t.remplissage(), C);
    const auto c = t._contenu();
    EXPECT_EQ(g(c, C - 1), 20024);  // the newest frame is the block's last
    EXPECT_EQ(g(c, 0), 15);         // the 15 oldest went

    // A copy that crosses the end of the ring is split and reads back in order.
    Tampon r(44100, 2, 0.0);
    ecrire(r, rampe(C - 100, 0));
    r._jeter_ancien(C - 150);  // 50 frames left, the next write lands at row C - 100
    ecrire(r, rampe(300, 1000));
    const auto d = r._contenu();
    ASSERT_EQ(trames(d), 350);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(g(d, 50 + i), 1000 + i) << i;

    // An oversized block keeps its newest C frames.
    Tampon v(44100, 2, 0.0);
    EXPECT_EQ(ecrire(v, rampe(C + 100, 0)), 100);
    EXPECT_EQ(g(v._contenu(), 0), 100);
    EXPECT_EQ(g(v._contenu(), C - 1), static_cast<std::int16_t>(C + 99));
    Tampon w(44100, 2, 0.0);
    ecrire(w, rampe(50, 0));
    EXPECT_EQ(ecrire(w, rampe(C + 100, 0)), 150);
    EXPECT_EQ(w.jetes(), 150);
    EXPECT_EQ(w.remplissage(), C);
}

TEST(Tampon, BlocVideNeChangeRien) {
    Tampon t;
    EXPECT_EQ(ecrire(t, Echantillons{}), 0);
    EXPECT_EQ(t.ecrire(std::span<const float>{}, 2), 0);
    EXPECT_EQ(t.remplissage(), 0);
    t.publier_cretes();
    EXPECT_EQ(t.bloc_max(), 0);
    EXPECT_EQ(t.cretes_entree(), (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(t.jetes(), 0);
}

TEST(Tampon, TourSansEntreeCompteLeTourMesure) {
    // After sound, one empty tick of 22050 frames integrates silence at once; the nominal one holds.
    auto apres_son = [](std::optional<std::int64_t> tour) {
        auto t = std::make_unique<Tampon>();
        ecrire(*t, constant(735, 16384));
        t->publier_cretes();
        const auto cretes = t->publier_cretes(tour);
        EXPECT_EQ(cretes, (std::vector<double>{0.0, 0.0}));
        return t;
    };
    auto nominal = apres_son(std::nullopt);
    EXPECT_NEAR(nominal->rms_entree()[0], 0.5, 1e-6);
    auto long_tour = apres_son(22050);
    EXPECT_LT(long_tour->rms_entree()[0], 0.2);
    auto court = apres_son(21000);
    EXPECT_NEAR(court->rms_entree()[0], 0.5, 1e-6);
}

TEST(Tampon, PlusGrandBlocDesCentVingtDerniersTours) {
    Tampon t;
    ecrire(t, constant(512, 1));
    ecrire(t, constant(1024, 1));
    t.publier_cretes();
    EXPECT_EQ(t.bloc_max(), 1024);
    for (int i = 2; i <= 120; ++i) {
        t.publier_cretes();
        ASSERT_EQ(t.bloc_max(), 1024) << i;
    }
    t.publier_cretes();
    EXPECT_EQ(t.bloc_max(), 0);
}

TEST(Tampon, Rearmer) {
    struct Cas {
        std::int64_t stockees;
        std::int64_t reste, amorce;
        bool coupe;
    };
    const std::vector<Cas> cas = {{88200, 3670, 0, true}, {1000, 1000, 2670, true}, {0, 0, 3670, false}};
    for (const auto& c : cas) {
        SCOPED_TRACE(c.stockees);
        Tampon t;
        ecrire(t, constant(1024, 7));
        t.publier_cretes();  // bloc_max 1024
        t._jeter_ancien(1024);
        for (std::int64_t ecrit = 0; ecrit < c.stockees; ecrit += 1000)
            ecrire(t, rampe(std::min<std::int64_t>(1000, c.stockees - ecrit), static_cast<int>(ecrit % 30000)));
        ASSERT_EQ(t.remplissage(), c.stockees);
        const auto dernier = c.stockees ? g(t._contenu(), c.stockees - 1) : 0;
        const auto jetes = t.jetes();
        t.lire(100);             // some priming played
        t.regler_retard(0.0);    // a jump requested
        t.rearmer();
        EXPECT_EQ(t.remplissage(), c.reste);
        EXPECT_EQ(t._amorce(), c.amorce);
        EXPECT_EQ(t._coupe(), c.coupe);
        EXPECT_FALSE(t._recaler());
        EXPECT_EQ(t._creux(), 0u);
        EXPECT_EQ(t._creux_n(), 0);
        EXPECT_EQ(t._phase(), 0.0);
        EXPECT_EQ(t._reste(), (Echantillons{0, 0}));
        EXPECT_EQ(t.jetes(), jetes);
        if (c.reste) {
            EXPECT_EQ(g(t._contenu(), c.reste - 1), dernier);  // the newest frames stay
        }
    }
    // A buffer that was being read: its trough record goes too.
    Tampon t;
    vider_amorce(t);
    ecrire(t, constant(5000, 1));
    t.lire(1470);
    ASSERT_EQ(t._creux(), 1u);
    t.rearmer();
    EXPECT_EQ(t._creux(), 0u);
}

TEST(Tampon, ReglerRetard) {
    Tampon t;
    ecrire(t, constant(5000, 3));
    t.regler_retard(0.5);
    EXPECT_EQ(t.cible(), 22050);
    EXPECT_TRUE(t._recaler());
    EXPECT_EQ(t._amorce(), 2646);
    EXPECT_EQ(t.remplissage(), 5000);
    t.regler_retard(-2.0);
    EXPECT_EQ(t.cible(), 2646);

    Tampon u;
    EXPECT_THROW(u.regler_retard(INF), ErreurDepassement);
    EXPECT_THROW(u.regler_retard(1e300), ErreurDepassement);
    EXPECT_EQ(u.cible(), 2646);
    EXPECT_FALSE(u._recaler());
}

TEST(Tampon, JeterAncienEtRemplissage) {
    Tampon t;
    ecrire(t, constant(22050, 1));
    EXPECT_EQ(t.remplissage_s(), 0.5);  // the pending priming does not count
    EXPECT_EQ(t._jeter_ancien(-5), 0);
    EXPECT_EQ(t._jeter_ancien(30000), 22050);
    EXPECT_EQ(t.remplissage(), 0);
    EXPECT_EQ(t.jetes(), 0);
}

// ---- buffer: reads ------------------------------------------------------------------------------

TEST(TamponLecture, LecturesVides) {
    Tampon t;
    ecrire(t, constant(5000, 100));
    vider_amorce(t);
    t.lire(1000);
    const double crete = t.crete();
    for (std::int64_t n : {0, -5}) {
        EXPECT_TRUE(t.lire(n).empty());
        EXPECT_EQ(t.crete(), crete);
        EXPECT_EQ(t.manques(), 0);
        EXPECT_EQ(t.corriges(), 0);
    }
}

TEST(TamponLecture, AmorcePuisFonduEntrant) {
    Tampon t;
    ecrire(t, constant(3000, 1000));
    const auto premiere = t.lire(1470);
    EXPECT_EQ(premiere, constant(1470, 0));
    EXPECT_EQ(t.crete(), 0.0);
    EXPECT_EQ(t._amorce(), 1176);
    EXPECT_TRUE(t._coupe());
    EXPECT_EQ(t.remplissage(), 3000);

    const auto seconde = t.lire(1470);
    for (int i = 0; i < 1176; ++i) ASSERT_EQ(g(seconde, i), 0) << i;
    EXPECT_EQ(g(seconde, 1176), 0);          // the fade starts from silence
    EXPECT_EQ(g(seconde, 1176 + 87), 1000);  // and ends at full level
    EXPECT_GT(g(seconde, 1176 + 44), 400);
    EXPECT_LT(g(seconde, 1176 + 44), 600);
    for (int i = 1176 + 88; i < 1470; ++i) ASSERT_EQ(g(seconde, i), 1000) << i;
    EXPECT_EQ(t.remplissage(), 2706);
    EXPECT_FALSE(t._coupe());
    EXPECT_NEAR(t.crete(), 1000.0 / 32768.0, 1e-12);
}

TEST(TamponLecture, ExcesAuDelaDuMaximum) {
    struct Cas {
        std::int64_t au_dessus;
        std::int64_t coupures;
        std::int64_t reste;
    };
    // Kept, the 11025 frames above the target make this read consume 5 more frames.
    for (const Cas& c : {Cas{11026, 1, 2646}, Cas{11025, 0, 2646 + 11025 - 5}}) {
        SCOPED_TRACE(c.au_dessus);
        Tampon t;
        vider_amorce(t);
        ecrire(t, constant(2646 + 1470 + c.au_dessus, 500));
        const auto bloc = t.lire(1470);
        EXPECT_EQ(t.coupures(), c.coupures);
        EXPECT_EQ(t.remplissage(), c.reste);
        EXPECT_EQ(g(bloc, 0), 0);  // fades in either way: the priming read cut the flow
        EXPECT_EQ(g(bloc, 100), 500);
        EXPECT_EQ(t.jetes(), 0);   // a drop of the reader is not the writer's
    }
}

TEST(TamponLecture, AnneauVideDonneLeSilence) {
    Tampon t;
    vider_amorce(t);
    const auto manques = t.manques();
    const auto bloc = t.lire(1470);
    EXPECT_EQ(bloc, constant(1470, 0));
    // The trough is far below the target: the read was slowed to 1465 input frames, and the
    // missing input counted is besoin_entree - 1 = 1466.
    EXPECT_EQ(t.manques() - manques, 1466);
    EXPECT_TRUE(t._coupe());
    EXPECT_EQ(t._phase(), 0.0);
    EXPECT_EQ(t._reste(), (Echantillons{0, 0}));
    EXPECT_EQ(t.creux_min(), -1470);
}

TEST(TamponLecture, AnneauCourtFonduSortantPuisSilence) {
    Tampon t;
    vider_amorce(t);
    ecrire(t, constant(2646 + 1470, 1000));
    t.lire(1470);  // leaves 2646
    t.lire(1470);  // leaves 1176
    ASSERT_EQ(t.remplissage(), 1176);
    const auto bloc = t.lire(1470);
    // A trough below the target slows the read (step 1465/1470): the guard and 1176 frames give
    // int((1177 - 2) / step) + 1 = 1180 usable positions, the last 88 faded to silence.
    const std::int64_t utilisables = static_cast<std::int64_t>(1175.0 / (1465.0 / 1470.0)) + 1;
    ASSERT_EQ(utilisables, 1180);
    for (std::int64_t i = 0; i < utilisables - 88; ++i) ASSERT_EQ(g(bloc, i), 1000) << i;
    EXPECT_EQ(g(bloc, utilisables - 1), 0);
    EXPECT_GT(g(bloc, utilisables - 44), 400);
    EXPECT_LT(g(bloc, utilisables - 44), 600);
    for (std::int64_t i = utilisables; i < 1470; ++i) ASSERT_EQ(g(bloc, i), 0) << i;
    EXPECT_EQ(t.remplissage(), 0);
    EXPECT_TRUE(t._coupe());
    EXPECT_EQ(t._reste(), (Echantillons{0, 0}));
}

TEST(TamponLecture, RegimeStableCopieSansCorrection) {
    Tampon t;
    vider_amorce(t);
    ecrire(t, constant(2646 + 1470, 9));
    for (int i = 0; i < 50; ++i) {
        const auto bloc = t.lire(1470);
        ASSERT_EQ(trames(bloc), 1470);
        ecrire(t, constant(1470, 9));
    }
    EXPECT_EQ(t.corriges(), 0);
    EXPECT_EQ(t._phase(), 0.0);
    EXPECT_EQ(t.manques(), 0);
}

TEST(TamponLecture, CreuxAuDessusEtAuDessousDeLaCible) {
    struct Cas {
        double retard_s;
        std::int64_t ecart;      // trough minus target
        std::int64_t par_lecture;  // input frames consumed per read
    };
    for (const Cas& c : {Cas{0.0, 5000, 1475}, Cas{0.5, -5000, 1465}}) {
        SCOPED_TRACE(c.ecart);
        Tampon t(TAUX, CANAUX, 2.0, c.retard_s);
        vider_amorce(t);
        const std::int64_t avant_lecture = t.cible() + c.ecart + 1470;
        ecrire(t, rampe(avant_lecture, 0));
        t.lire(1470);
        std::int64_t consommes = 0;
        const int lectures = 20;
        for (int i = 0; i < lectures; ++i) {
            ecrire(t, rampe(avant_lecture - t.remplissage(), 0));
            const auto avant = t.remplissage();
            const auto corriges = t.corriges();
            t.lire(1470);
            consommes += avant - t.remplissage();
            ASSERT_EQ(t.corriges() - corriges, 5) << i;
        }
        // Up to a frame or two carried in the remainder at either end.
        EXPECT_NEAR(static_cast<double>(consommes), static_cast<double>(c.par_lecture * lectures), 2.0);
    }
}

TEST(TamponLecture, LectureCorrigeeFinitSurUneTrameEntiere) {
    struct Cas {
        std::int64_t ecart;
        std::size_t reste;
    };
    for (const Cas& c : {Cas{5000, 1}, Cas{-5000, 2}}) {
        SCOPED_TRACE(c.ecart);
        Tampon t(TAUX, CANAUX, 2.0, c.ecart > 0 ? 0.0 : 0.5);
        vider_amorce(t);
        ecrire(t, rampe(t.cible() + c.ecart + 1470, 0));
        t.lire(1470);
        EXPECT_EQ(t._phase(), 0.0);
        EXPECT_EQ(t._reste().size() / CANAUX, c.reste);
    }
    // Back within the margin, the next read is a plain copy of the ring.
    Tampon t;
    vider_amorce(t);
    ecrire(t, rampe(2646 + 5000 + 1470, 0));
    t.lire(1470);
    t._jeter_ancien(t.remplissage() - (2646 + 1470));  // the next trough sits at the target
    const auto corriges = t.corriges();
    const auto attendu = t._contenu();
    const auto bloc = t.lire(1470);
    EXPECT_EQ(t.corriges(), corriges);
    EXPECT_EQ(t._phase(), 0.0);
    EXPECT_TRUE(std::equal(bloc.begin(), bloc.end(), attendu.begin()));
}

TEST(TamponLecture, LectureDUneTrameAvecCorrectionNegative) {
    Tampon t(TAUX, CANAUX, 2.0, 0.5);
    vider_amorce(t);
    ecrire(t, constant(22050 - 5000 + 1, 100));
    t.lire(1);
    EXPECT_EQ(t._phase(), 0.5);
}

TEST(TamponLecture, SautDeRetardVersLeHaut) {
    Tampon t;
    ecrire(t, constant(1024, 1));
    t.publier_cretes();  // bloc_max 1024
    t._jeter_ancien(1024);
    vider_amorce(t);
    ecrire(t, constant(2646 + 1024 + 1470, 1000));
    t.lire(1470);
    ecrire(t, constant(1470, 1000));
    t.regler_retard(0.5 + 2646.0 / 44100);  // cible 24696
    const auto reste_avant = t.remplissage() - 1470;
    const auto bloc = t.lire(1470);
    EXPECT_EQ(g(bloc, 0), 1000);
    EXPECT_EQ(g(bloc, 1469), 0);  // faded out
    EXPECT_EQ(t._amorce(), 24696 + 1024 - reste_avant);
    EXPECT_EQ(t._amorce(), 22050);
    EXPECT_EQ(t._creux(), 0u);
    EXPECT_FALSE(t._recaler());
    // Silence for that long, then a fade-in.
    std::int64_t silence = 0;
    while (t._amorce() > 0) {
        const auto b = t.lire(std::min<std::int64_t>(1470, t._amorce()));
        silence += trames(b);
        ecrire(t, constant(trames(b), 1000));
    }
    EXPECT_EQ(silence, 22050);
    const auto suite = t.lire(1470);
    EXPECT_EQ(g(suite, 0), 0);
    EXPECT_EQ(g(suite, 100), 1000);
}

TEST(TamponLecture, SautDeRetardVersLeBas) {
    // 0.2 s lower: the jump, faded out, the oldest frames dropped at once, then a fade-in.
    Tampon t(TAUX, CANAUX, 2.0, 0.26);
    vider_amorce(t);
    ecrire(t, constant(t.cible() + 1470, 1000));
    t.lire(1470);
    ecrire(t, constant(1470, 1000));
    t.regler_retard(0.06);
    const auto bloc = t.lire(1470);
    EXPECT_EQ(g(bloc, 0), 1000);
    EXPECT_EQ(g(bloc, 1469), 0);
    EXPECT_EQ(t.remplissage(), 2646);
    EXPECT_EQ(t.coupures(), 0);
    const auto suite = t.lire(1470);
    EXPECT_EQ(g(suite, 0), 0);
    EXPECT_EQ(g(suite, 200), 1000);

    // 0.5 s lower is more than the excess the reader drops at once, which comes first: the
    // same read drops it, restarts cut and fades in; no jump is left to make.
    Tampon u(TAUX, CANAUX, 2.0, 0.56);
    vider_amorce(u);
    ecrire(u, constant(u.cible() + 1470, 1000));
    u.lire(1470);
    ecrire(u, constant(1470, 1000));
    u.regler_retard(0.06);
    const auto coupe = u.lire(1470);
    EXPECT_EQ(u.coupures(), 1);
    EXPECT_EQ(g(coupe, 0), 0);
    EXPECT_EQ(g(coupe, 1469), 1000);
    EXPECT_EQ(u.remplissage(), 2646);
}

TEST(TamponLecture, SautDansLaMargeLaisseALaRegulation) {
    Tampon t;
    vider_amorce(t);
    ecrire(t, constant(2646 + 1470, 1000));
    t.lire(1470);
    ecrire(t, constant(1470, 1000));
    t.regler_retard(0.09);  // 40 ms above: within the margin
    const auto bloc = t.lire(1470);
    EXPECT_FALSE(t._recaler());
    EXPECT_EQ(g(bloc, 1469), 1000);  // no fade
    EXPECT_EQ(t._amorce(), 0);
    EXPECT_EQ(t.cible(), 3969);
}

TEST(TamponLecture, FluxInterrompuPuisRevenu) {
    Tampon t;
    vider_amorce(t);
    ecrire(t, constant(2646 + 1470, 800));
    t.lire(1470);
    for (int i = 0; i < 5; ++i) t.lire(1470);  // the ring runs dry
    const auto manques = t.manques();
    const auto silence = t.lire(1470);
    EXPECT_EQ(silence, constant(1470, 0));
    EXPECT_GT(t.manques(), manques);
    ecrire(t, constant(8000, 800));
    const auto retour = t.lire(1470);
    EXPECT_EQ(g(retour, 0), 0);
    EXPECT_EQ(g(retour, 87), 800);
    EXPECT_LT(t.creux_min(), 0);  // the gap's troughs stay in the window
}

TEST(TamponLecture, Fondus) {
    Echantillons un{1000, 1000};
    Tampon::_fondu(un, 2, true);
    EXPECT_EQ(un, (Echantillons{1000, 1000}));
    auto court = constant(10, 900);
    Tampon::_fondu(court, 2, false);
    EXPECT_EQ(g(court, 0), 900);
    EXPECT_EQ(g(court, 9), 0);
    EXPECT_EQ(g(court, 3), 600);  // 900 × 6/9
    auto long_ = constant(200, 1000);
    Tampon::_fondu(long_, 2, true);
    EXPECT_EQ(g(long_, 0), 0);
    EXPECT_EQ(g(long_, 87), 1000);
    EXPECT_EQ(g(long_, 29), 333);  // 1000 × 29/87, to the nearest
}

TEST(TamponLecture, InterpolationExacteAuxPositionsEntieres) {
    const Echantillons entree{1, -1, 2, -2, 3, -3, 4, -4};
    const std::vector<double> positions{0.0, 1.0, 2.0, 3.0};
    EXPECT_EQ(Tampon::_interpoler(entree, 2, positions), entree);
    const Echantillons seule{7, 9};
    const std::vector<double> partout{0.0, 0.3, 1.7, 5.0};
    EXPECT_EQ(Tampon::_interpoler(seule, 2, partout), (Echantillons{7, 9, 7, 9, 7, 9, 7, 9}));
    // Half-way between 100 and 200 on a straight line: 150.
    const Echantillons droite{0, 100, 200, 300};
    EXPECT_EQ(Tampon::_interpoler(droite, 1, std::vector<double>{1.5}), (Echantillons{150}));
    // Saturated at the edges of the 16-bit range.
    const Echantillons bord{0, 32767, 32767, 0};
    const auto v = Tampon::_interpoler(bord, 1, std::vector<double>{1.5});
    EXPECT_EQ(v[0], 32767);
}

TEST(TamponLecture, ReleveDesCreuxSurQuatreSecondes) {
    Tampon t;
    vider_amorce(t);
    ecrire(t, constant(2646 + 1470, 5));
    for (int i = 0; i < 200; ++i) {
        t.lire(1470);
        ecrire(t, constant(1470, 5));
    }
    EXPECT_EQ(t._creux(), 120u);
    EXPECT_EQ(t._creux_n(), 176400);
}

TEST(TamponLecture, CretePleineEchelle) {
    Tampon t;
    vider_amorce(t);
    auto e = constant(3000, 0);
    e[2 * 1000] = -32768;
    ecrire(t, e);
    t.lire(1470);
    EXPECT_EQ(t.crete(), 1.0);
}

// ---- long runs -----------------------------------------------------------------------------------

// One simulated hour: a writer 0.3 per mille fast delivering 186 ms blocks, a reader taking 1470
// frames at 30 reads per second, the meter ticking 12 times a second; no real time.
TEST(TamponDerive, UneHeureAZeroVirguleTroisPourMille) {
    Tampon t;
    const double taux_ecrivain = TAUX * 1.0003;
    const std::int64_t bloc = 8203;  // 186 ms
    const double periode_bloc = bloc / taux_ecrivain;
    const auto un_bloc = constant(bloc, 1200);
    double t_ecriture = 0.0, t_tic = 0.0;
    // Three seconds with nobody reading, as a source that only feeds the meters.
    while (t_ecriture < 3.0) {
        while (t_tic <= t_ecriture) {
            t.publier_cretes(3675);
            t_tic += 1.0 / 12;
        }
        ecrire(t, un_bloc);
        t_ecriture += periode_bloc;
    }
    ASSERT_EQ(t.bloc_max(), bloc);
    // The live starts just after a block came, reads at 30 per second from then on.
    const double debut = t_ecriture - periode_bloc;
    t.rearmer();
    std::int64_t lectures = 0;
    std::int64_t manques_une_seconde = -1;
    std::int64_t creux_bas = std::numeric_limits<std::int64_t>::max(), creux_haut = 0;
    std::int64_t corriges_debut = 0;
    std::int64_t hors_bande = 0;
    const std::int64_t total = 30 * 3600;
    while (lectures < total) {
        const double t_lecture = debut + lectures / 30.0;
        while (t_ecriture <= t_lecture) {
            ecrire(t, un_bloc);
            t_ecriture += periode_bloc;
        }
        while (t_tic <= t_lecture) {
            t.publier_cretes(3675);
            t_tic += 1.0 / 12;
        }
        const auto b = t.lire(1470);
        ASSERT_EQ(trames(b), 1470);
        ++lectures;
        if (lectures == 30) manques_une_seconde = t.manques();
        if (lectures == 30 * 600) corriges_debut = t.corriges();
        if (lectures > 30 * 600) {
            const auto creux = t.creux_min();
            creux_bas = std::min(creux_bas, creux);
            creux_haut = std::max(creux_haut, creux);
            if (creux < t.cible() - t.marge() || creux > t.cible() + t.marge()) ++hors_bande;
        }
    }
    EXPECT_EQ(t.manques(), manques_une_seconde);
    EXPECT_EQ(t.coupures(), 0);
    // The drift pushes the trough to the top of the band, where the regulation holds it; when
    // the lowest trough of the window leaves it, the next may stand a little higher, which the
    // next reads take back at 5 frames each. Such moments stay short and small.
    EXPECT_GE(creux_bas, t.cible() - t.marge());
    EXPECT_LE(creux_haut, t.cible() + t.marge() + 150);
    EXPECT_LT(hors_bande, (total - 30 * 600) / 8);
    const double par_seconde = static_cast<double>(t.corriges() - corriges_debut) / (3600.0 - 600.0);
    RecordProperty("corriges_par_seconde", std::to_string(par_seconde));
    RecordProperty("creux", std::to_string(creux_bas) + ".." + std::to_string(creux_haut));
    std::printf("dérive : %.2f trames corrigées par seconde, creux %lld..%lld (cible %lld ± %lld), "
                "%lld lectures sur %lld hors de la bande\n",
                par_seconde, static_cast<long long>(creux_bas), static_cast<long long>(creux_haut),
                static_cast<long long>(t.cible()), static_cast<long long>(t.marge()),
                static_cast<long long>(hors_bande), static_cast<long long>(total - 30 * 600));
    EXPECT_NEAR(par_seconde, TAUX * 0.0003, 0.5);
}

// The mean offset of the blocks whose time falls in [de, a), those never read (0) or read only
// in part (NaN) left out; more than ten of them are expected.
namespace {

double ecart_moyen(const std::vector<double>& temps, const std::vector<double>& ecarts, double de, double a) {
    double somme = 0.0;
    int n = 0;
    for (std::size_t k = 0; k < ecarts.size(); ++k) {
        if (temps[k] < de || temps[k] >= a || std::isnan(ecarts[k]) || ecarts[k] == 0.0) continue;
        somme += ecarts[k];
        ++n;
    }
    EXPECT_GT(n, 10);
    return n ? somme / n : 0.0;
}

}  // namespace

// A writer whose stream stops for three seconds while the live reads, then comes back: each
// block holds its own number, and a block's offset is where the reads put its first frame
// against the moment it came (the picture read then). Primed at its first block as the reads
// before stood, the stream back is within a block of its offset before, whatever the block and
// the moment it comes between two reads; read as it comes, it is about a target early.
TEST(TamponRetour, UnFluxRevenuPendantLeDirectGardeSonEcartALImage) {
    struct Cas {
        std::int64_t bloc;
        double retard_s;
        double phase;  // of the first block back, in reads
        bool amorce;
    };
    const std::vector<Cas> cas = {{1764, 0.0, 0.1, true},  {1764, 0.0, 0.9, true}, {1024, 0.0, 0.5, true},
                                  {4410, 0.0, 0.3, true},  {1764, 0.2, 0.6, true}, {1764, 0.0, 0.5, false},
                                  {4410, 0.2, 0.3, false}};
    for (const auto& c : cas) {
        SCOPED_TRACE(std::to_string(c.bloc) + " trames, retard " + std::to_string(c.retard_s) + ", phase " +
                     std::to_string(c.phase) + (c.amorce ? "" : ", sans amorce"));
        Tampon t(TAUX, CANAUX, 2.0, c.retard_s);
        const double periode = static_cast<double>(c.bloc) / TAUX;
        const double lecture = 1.0 / 30.0;
        std::vector<double> arrivees;  // of block k (numbered from 1)
        std::vector<double> ecarts;    // of block k, once read
        double t_ecriture = 0.5, t_tic = 0.0;
        const double coupure = 5.0, retour = 8.0 + c.phase * lecture;
        bool revenu = false, reamorce = false;
        double arrivee_retour = 0.0;
        auto ecrire_jusqu_a = [&](double jusqu_a) {
            while (t_ecriture <= jusqu_a) {
                if (t_ecriture >= coupure && !revenu) {
                    if (t_ecriture < retour) {
                        t_ecriture = retour;
                        continue;
                    }
                    revenu = true;
                    arrivee_retour = t_ecriture;
                }
                arrivees.push_back(t_ecriture);
                ecrire(t, constant(c.bloc, static_cast<std::int16_t>(100 * arrivees.size())));
                t_ecriture += periode;
            }
        };
        // The live starts after a second of sound, as SourceAudio's reader does.
        ecrire_jusqu_a(1.5);
        while (t_tic <= 1.5) {
            t.publier_cretes(735);
            t_tic += 1.0 / 60;
        }
        t.rearmer();
        std::int64_t vu = arrivees.size();  // the blocks before the start are not looked at
        ecarts.assign(arrivees.size(), 0.0);
        for (int r = 0; r < 30 * 12; ++r) {
            const double t_lecture = 1.5 + r * lecture;
            ecrire_jusqu_a(t_lecture);
            while (t_tic <= t_lecture) {
                t.publier_cretes(735);
                t_tic += 1.0 / 60;
            }
            if (revenu && !reamorce && c.amorce) {
                reamorce = true;
                t.rearmer_au_retour(c.bloc, std::llround((t_lecture - arrivee_retour) * TAUX));
            }
            const auto b = t.lire(1470);
            ASSERT_EQ(trames(b), 1470);
            for (std::int64_t i = 0; i < 1470; ++i) {
                const std::int64_t k = (g(b, i) + 50) / 100;
                while (vu < k && vu < static_cast<std::int64_t>(arrivees.size())) {
                    ++vu;
                    ecarts.resize(vu, 0.0);
                    if (vu == k) ecarts[vu - 1] = t_lecture + static_cast<double>(i) / TAUX - arrivees[vu - 1];
                    else ecarts[vu - 1] = std::nan("");
                }
            }
        }
        // Over two seconds before the cut and two seconds from the third block back on.
        auto moyenne = [&](double de, double a) { return ecart_moyen(arrivees, ecarts, de, a); };
        const double avant = moyenne(coupure - 2.0, coupure);
        const double apres = moyenne(arrivee_retour + 2.5 * periode, arrivee_retour + 2.0);
        std::printf("bloc %lld, retard %.1f s : écart %.1f ms avant, %.1f ms après\n", static_cast<long long>(c.bloc),
                    c.retard_s, avant * 1000.0, apres * 1000.0);
        if (c.amorce) {
            // As far ahead of the block that came as the reads before the loss had ahead of
            // theirs, give or take where in a block's period those reads fell.
            EXPECT_NEAR(apres, avant, periode + 0.005);
        } else {
            EXPECT_LT(apres, avant - t.cible() / static_cast<double>(TAUX) + 0.01);
        }
    }
}

// The same on a busy machine: the writer held up for a quarter of a second, its blocks then
// coming at once, left the reads further behind the sound than a target and a block, and the
// resampling brings that back only slowly. A block's offset is taken from the moment it was due
// (its sound's own time, which its lateness does not move). Primed as the reads before the loss
// stood, the stream back keeps that offset; primed at a target and a block, it would jump early.
TEST(TamponRetour, UnFluxRevenuGardeLEcartQueLesRetardsDAvantAvaientDonne) {
    for (const double phase : {0.2, 0.7}) {
        SCOPED_TRACE("phase " + std::to_string(phase));
        const std::int64_t bloc = 1764;
        const double periode = static_cast<double>(bloc) / TAUX, lecture = 1.0 / 30.0, tenue = 0.25;
        const double coupure = 25.0, retour = 28.0 + phase * lecture;
        Tampon t;
        std::vector<double> dus;  // of block k (numbered from 1, its frames worth 10 k), as the sound was made
        std::vector<std::pair<double, std::int64_t>> en_route;  // (arrival, number)
        std::vector<double> ecarts;
        double du = 0.5, t_tic = 0.0, arrivee_retour = -1.0;
        bool reamorce = false;
        auto produire_jusqu_a = [&](double jusqu_a) {
            // Made on time; those made while the writer was held come when it lets go.
            while (du <= jusqu_a) {
                if (du >= coupure && du < retour) {
                    du = retour;
                    continue;
                }
                dus.push_back(du);
                const double arrivee = du >= 10.0 && du < 10.0 + tenue ? 10.0 + tenue : du;
                en_route.emplace_back(arrivee, static_cast<std::int64_t>(dus.size()));
                du += periode;
            }
            std::stable_sort(en_route.begin(), en_route.end());
        };
        auto ecrire_jusqu_a = [&](double jusqu_a) {
            produire_jusqu_a(jusqu_a);
            while (!en_route.empty() && en_route.front().first <= jusqu_a) {
                const auto [arrivee, k] = en_route.front();
                en_route.erase(en_route.begin());
                if (arrivee_retour < 0.0 && arrivee >= retour) arrivee_retour = arrivee;
                ecrire(t, constant(bloc, static_cast<std::int16_t>(10 * k)));
            }
        };
        auto tics_jusqu_a = [&](double jusqu_a) {
            for (; t_tic <= jusqu_a; t_tic += 1.0 / 60) t.publier_cretes(735);
        };
        ecrire_jusqu_a(1.5);
        tics_jusqu_a(1.5);
        t.rearmer();
        std::int64_t vu = static_cast<std::int64_t>(dus.size());
        ecarts.assign(dus.size(), 0.0);
        for (int r = 0; r < 30 * 31; ++r) {
            const double t_lecture = 1.5 + r * lecture;
            ecrire_jusqu_a(t_lecture);
            tics_jusqu_a(t_lecture);
            if (arrivee_retour >= 0.0 && !reamorce) {
                reamorce = true;
                t.rearmer_au_retour(bloc, std::llround((t_lecture - arrivee_retour) * TAUX));
            }
            const auto b = t.lire(1470);
            for (std::int64_t i = 0; i < 1470; ++i) {
                const std::int64_t k = (g(b, i) + 5) / 10;
                for (; vu < k && vu < static_cast<std::int64_t>(dus.size()); ++vu) {
                    ecarts.resize(vu + 1, 0.0);
                    ecarts[vu] = vu + 1 == k ? t_lecture + static_cast<double>(i) / TAUX - dus[vu] : std::nan("");
                }
            }
        }
        auto moyenne = [&](double de, double a) { return ecart_moyen(dus, ecarts, de, a); };
        const double avant = moyenne(coupure - 2.0, coupure), apres = moyenne(retour + 2.5 * periode, retour + 2.0);
        std::printf("écart %.1f ms avant, %.1f ms après\n", avant * 1000.0, apres * 1000.0);
        // The hold put the reads well behind a target and a block, so the case holds what it is about.
        EXPECT_GT(avant, static_cast<double>(t.cible() + bloc) / TAUX + 0.1);
        EXPECT_NEAR(apres, avant, 0.01);
    }
}

// A delay changed during the live: a stream back then is primed from the reads at the new
// delay only, however far round the buffer's memory of the reads had come.
TEST(TamponRetour, UnFluxRevenuApresUnChangementDeRetardSuitLesLecturesDuNouveau) {
    Tampon t;
    ecrire(t, constant(2 * 1470, 1));
    t.publier_cretes(735);
    t.rearmer();
    auto tour = [&](bool ecrit) {
        if (ecrit) ecrire(t, constant(1470, 1));
        t.publier_cretes(735);
        t.lire(1470);
    };
    for (int i = 0; i < 40; ++i) tour(true);
    t.regler_retard(0.3);
    for (int i = 0; i < 20; ++i) tour(true);
    ecrire(t, constant(1470, 1));
    const std::int64_t devant = t._amorce() + t.remplissage();
    ASSERT_GT(devant, TAUX * 0.3);
    t.lire(1470);
    // The stream lost: the reads empty the buffer, then its first block back comes.
    while (t.remplissage() > 0) tour(false);
    ecrire(t, constant(1470, 2));
    t.rearmer_au_retour(1470, 0);
    EXPECT_NEAR(static_cast<double>(t._amorce() + t.remplissage()), static_cast<double>(devant), 1470.0);
}

// A 1 kHz sine read through steady +5-frame corrections against the ideal resampling (a sine at
// the corrected pitch, continuous over every read): the added noise stays near the 16-bit floor.
TEST(TamponDerive, BruitDeLaCorrection) {
    Tampon t;
    vider_amorce(t);
    const double amplitude = 0.5 * 32767.0;
    std::int64_t ecrites = 0;
    auto ecrire_sinus = [&](std::int64_t n) {
        Echantillons e;
        for (std::int64_t i = 0; i < n; ++i, ++ecrites) {
            const auto v = static_cast<std::int16_t>(
                std::lrint(amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * ecrites / TAUX)));
            e.push_back(v);
            e.push_back(v);
        }
        ecrire(t, e);
    };
    const std::int64_t avant_lecture = 2646 + 5000 + 1470;
    ecrire_sinus(avant_lecture);
    for (int i = 0; i < 5; ++i) {
        t.lire(1470);
        ecrire_sinus(avant_lecture - t.remplissage());
    }
    std::vector<double> sortie;
    for (int i = 0; i < 30; ++i) {
        const auto corriges = t.corriges();
        const auto b = t.lire(1470);
        ASSERT_EQ(t.corriges() - corriges, 5);
        for (std::int64_t k = 0; k < 1470; ++k) sortie.push_back(g(b, k));
        ecrire_sinus(avant_lecture - t.remplissage());
    }
    // Least squares of a sine at 1000 × 1475/1470 Hz with free amplitude and phase.
    const double w = 2.0 * std::numbers::pi * 1000.0 * (1475.0 / 1470.0) / TAUX;
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (std::size_t m = 0; m < sortie.size(); ++m) {
        const double s = std::sin(w * m), c = std::cos(w * m);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += sortie[m] * s;
        yc += sortie[m] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double signal = 0, bruit = 0;
    for (std::size_t m = 0; m < sortie.size(); ++m) {
        const double ideal = a * std::sin(w * m) + b * std::cos(w * m);
        signal += ideal * ideal;
        bruit += (sortie[m] - ideal) * (sortie[m] - ideal);
    }
    const double db_bruit = 10.0 * std::log10(bruit / signal);
    std::printf("bruit de la correction : %.1f dB\n", db_bruit);
    RecordProperty("bruit_db", std::to_string(db_bruit));
    EXPECT_NEAR(std::hypot(a, b), amplitude, amplitude * 0.001);
    EXPECT_LE(db_bruit, -75.0);
}

// ---- threads ---------------------------------------------------------------------------------------

// A writer, two readers that meet (a live start during a cancelled one), the meter and the
// delay setting at once: every read still gives its frames and the ring stays whole.
TEST(TamponFils, EcrivainEtDeuxLecteurs) {
    Tampon t;
    std::atomic<bool> fin{false};
    std::atomic<std::int64_t> lus{0};
    std::thread ecrivain([&] {
        const auto b = rampe(512, 0);
        while (!fin) {
            ecrire(t, b);
            std::this_thread::yield();
        }
    });
    auto lecteur = [&] {
        for (int i = 0; i < 2000; ++i) {
            if (i % 500 == 0) t.rearmer();
            const auto b = t.lire(1470);
            if (trames(b) == 1470) lus += 1;
        }
    };
    std::thread l1(lecteur), l2(lecteur);
    std::thread reglages([&] {
        for (int i = 0; i < 500 && !fin; ++i) {
            t.regler_retard((i % 5) * 0.05);
            t.publier_cretes(3675);
            (void)t.rms_entree();
            std::this_thread::yield();
        }
    });
    l1.join();
    l2.join();
    fin = true;
    ecrivain.join();
    reglages.join();
    EXPECT_EQ(lus.load(), 4000);
    EXPECT_LE(t.remplissage(), t.capacite());
}
