#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "video/images_essai.hpp"
#include "vistrel/video/tampon.hpp"

using namespace vistrel;
using namespace vistrel::video;

namespace {

using essai::image;

// A reserve filled with `n` images at `fps` from t = 10 s, indices 0, 1, 2…
void remplir(TamponVideo& r, double fps, int n, double depart = 10.0) {
    for (int i = 0; i < n; ++i) r.ajouter(image(depart + i / fps, i));
}

using Pas = std::pair<std::int64_t, std::int64_t>;

}  // namespace

TEST(CurseurPeriode, EstimationDesImages) {
    struct Cas {
        std::vector<std::pair<double, std::int64_t>> images;
        double periode;
    };
    const Cas cas[] = {
        {{{0.0, 0}}, 1.0 / 30},
        {{{0.0, 0}, {1 / 30.0, 1}, {2 / 30.0, 2}}, 1.0 / 30},
        {{{0.0, 10}, {4 / 30.0, 14}}, 1.0 / 30},
        {{{0.0, 0}, {1.0, 1}, {2.0, 2}}, 0.2},
        {{{0.0, 0}, {1 / 240.0, 1}, {2 / 240.0, 2}}, 1.0 / 120},
        {{{0.0, 5}, {0.1, 5}, {0.2, 4}}, 1.0 / 30},
    };
    for (auto& c : cas) {
        TamponVideo r(100000, 1e9);
        for (auto& [t, i] : c.images) r.ajouter(image(t, i));
        EXPECT_NEAR(r.periode_images(), c.periode, 1e-12);
    }
}

TEST(CurseurPas, SelonLeRapportDesCadences) {
    struct Cas {
        double camera_fps, sortie_fps;
        int ticks;  // output ticks between the two reads
        Pas pas;
    };
    const Cas cas[] = {
        {30, 30, 1, {1, 1}},       {30, 30, 2, {2, 2}},  {60, 30, 1, {2, 2}},
        {30000.0 / 1001, 30, 1, {1, 1}}, {25, 30, 1, {0, 1}},  {15, 30, 1, {0, 1}},
        {50, 30, 1, {1, 2}},
    };
    for (auto& c : cas) {
        TamponVideo r(100, 1e9);
        remplir(r, c.camera_fps, static_cast<int>(c.camera_fps));
        CurseurSortie cur;
        const double ps = 1.0 / c.sortie_fps;
        const double now = 11.0;
        r.lire_sortie_suivie(now, 100, cur, ps);
        EXPECT_EQ(cur.pas_attendu, (Pas{0, 1073741824})) << "première lecture";
        r.lire_sortie_suivie(now + c.ticks * ps, 100, cur, ps);
        EXPECT_EQ(cur.pas_attendu, c.pas) << c.camera_fps << " → " << c.sortie_fps;
        if (c.camera_fps == 25) {
            EXPECT_EQ(cur.decalage, 0.0);
        }
    }
}

TEST(CurseurPas, AutreReserveEtPasDeDecimation) {
    TamponVideo a(100, 1e9), b(100, 1e9);
    remplir(a, 30, 30);
    remplir(b, 30, 30);
    CurseurSortie cur;
    a.lire_sortie_suivie(11.0, 100, cur, 1 / 30.0);
    a.lire_sortie_suivie(11.0 + 1 / 30.0, 100, cur, 1 / 30.0);
    ASSERT_EQ(cur.pas_attendu, (Pas{1, 1}));
    b.lire_sortie_suivie(11.0 + 2 / 30.0, 100, cur, 1 / 30.0);
    EXPECT_EQ(cur.pas_attendu, (Pas{0, 1073741824})) << "curseur venu d'une autre réserve";
    // One image in four kept: the step allows 0 to 4 × ceil(du). A 32 fps camera keeps the
    // arithmetic exact.
    TamponVideo d(1000, 33);
    for (int i = 0; i < 12; ++i) d.ajouter(image(10.0 + i / 32.0, i));
    ASSERT_EQ(d.decimation(), 4);
    CurseurSortie c4;
    d.lire_sortie_suivie(10.5, 100, c4, 1 / 32.0);
    d.lire_sortie_suivie(10.5 + 1 / 32.0, 100, c4, 1 / 32.0);
    ASSERT_TRUE(c4.derniere);
    EXPECT_EQ(c4.pas_attendu, (Pas{0, 4}));
}

TEST(CurseurTenue, JamaisEnArriere) {
    TamponVideo r(100, 1e9);
    remplir(r, 30, 30);
    CurseurSortie cur;
    auto [f1, c1] = r.lire_sortie_suivie(11.0, 100, cur, 1 / 30.0);
    ASSERT_TRUE(f1);
    // The delay raised live: the due image is older, the previous one is held.
    auto [f2, c2] = r.lire_sortie_suivie(11.0 + 1 / 30.0, 250, cur, 1 / 30.0);
    EXPECT_EQ(f2, f1);
    EXPECT_EQ(cur.tenues, 1);
    auto [f3, c3] = r.lire_sortie_suivie(11.0 + 2 / 30.0, 250, cur, 1 / 30.0);
    EXPECT_EQ(f3, f1);
    EXPECT_EQ(cur.tenues, 2);
    // The same image chosen twice in a row is no hold.
    CurseurSortie autre;
    auto [g1, d1] = r.lire_sortie_suivie(11.0, 100, autre, 0);
    auto [g2, d2] = r.lire_sortie_suivie(11.0 + 0.001, 100, autre, 0);
    EXPECT_EQ(g1, g2);
    EXPECT_EQ(autre.tenues, 0);
}

TEST(CurseurTenue, PrecedentePerimeeNeRendRien) {
    // A limited reserve shows a stale due image; an older previous image 1 s or more before the
    // deadline is not held either.
    TamponVideo r(10000, 9);
    essai::remplir_clairseme(r, 6);
    auto v = r.images();
    ASSERT_EQ(v.size(), 3u);
    const double now = v[2]->timestamp + 0.1;
    const double cible = v[0]->timestamp + 1.5;
    const double retard = (now - cible) * 1000;
    CurseurSortie cur;
    auto [f1, c1] = r.lire_sortie_suivie(now, retard, cur, 0);
    ASSERT_EQ(f1, v[0]);
    cur.derniere = image(v[0]->timestamp + 0.2, 1);
    auto [f2, c2] = r.lire_sortie_suivie(now, retard, cur, 0);
    EXPECT_EQ(f2, nullptr);
    EXPECT_EQ(cur.tenues, 1);
    EXPECT_EQ(cur.derniere, nullptr);
}

TEST(CurseurManques, LImageDueNEstPasArrivee) {
    struct Cas {
        double cible;
        int manques;
    };
    for (auto c : {Cas{10.06, 1}, Cas{10.04, 0}}) {
        TamponVideo r(0, 1e9);
        for (int i = 0; i <= 30; ++i) r.ajouter(image(9.0 + i / 30.0, i));  // newest at 10.0
        CurseurSortie cur;
        r.lire_sortie_suivie(c.cible, 0, cur, 0);
        EXPECT_EQ(cur.manques, c.manques) << c.cible;
    }
}

TEST(CurseurCentrage, BandeEtRetours) {
    const double P = 1 / 30.0;
    struct Cas {
        double decalage;  // in periods, before the read
        double phase;     // of the deadline in the interval, in periods
        double apres;     // decalage after, in periods
        int repetees, sautees;
        int image_delta;  // chosen index minus the index due at phase 0
    };
    const Cas cas[] = {
        {0.0, 0.15, 0.0, 0, 0, 0},    {0.0, 0.85, 0.0, 0, 0, 0},   {0.0, 0.10, 0.40, 0, 0, 0},
        {0.35, 0.10, -0.25, 1, 0, -1}, {-0.35, 0.90, 0.25, 0, 1, 1}, {0.20, 0.10, 0.60, 0, 0, 0},
    };
    for (auto& c : cas) {
        TamponVideo r(100000, 1e9);
        remplir(r, 30, 30);  // image i at 10 + i/30
        CurseurSortie cur;
        cur.decalage = c.decalage * P;
        // Deadline = base + decalage sits at image 15 + phase.
        const double cible = 10.0 + (15 + c.phase) * P;
        const double base = cible - cur.decalage;
        auto [f, crop] = r.lire_sortie_suivie(base, 0, cur, P);
        ASSERT_TRUE(f);
        EXPECT_NEAR(cur.decalage / P, c.apres, 1e-9) << c.decalage << " " << c.phase;
        EXPECT_EQ(cur.repetees, c.repetees);
        EXPECT_EQ(cur.sautees, c.sautees);
        EXPECT_EQ(f->index, 15 + c.image_delta) << c.decalage << " " << c.phase;
    }
}

TEST(CurseurPlafond, ReserveTresClairsemee) {
    // Thinned to one image in 64 by its byte bound, with a 5 s delay asked.
    TamponVideo r(5000, 9);
    for (int i = 0; i < 8; ++i) r.ajouter(image(10.0 + i * 64 / 30.0, 64 * i));
    r.ajouter(image(10.0 + 7 * 64 / 30.0 + 1.0, 7 * 64 + 30));
    ASSERT_EQ(r.decimation(), 64);
    ASSERT_TRUE(r.limite());
    auto v = r.images();
    ASSERT_GT(v.size(), 2u);
    const double P = r.periode_images();
    const double tenu = (v.back()->timestamp - v.front()->timestamp - 1.5 * P) * 1000;
    ASSERT_LT(tenu, 5000);
    CurseurSortie cur;
    const double now = v.back()->timestamp + 0.2;
    auto [f, c] = r.lire_sortie_suivie(now, 5000, cur, 0);
    EXPECT_EQ(f, r.lire_sortie(now, tenu)) << "le retard est ramené à ce que la réserve tient";
}

TEST(CurseurSimulation, SoixanteSecondesSansRepetitionNiSaut) {
    // A 30 fps camera dated by its own clock, arriving with up to 40 ms of jitter; a 30 fps
    // output on its own crystal (100 ppm apart) reading with a 200 ms delay.
    std::mt19937 alea(7);
    std::uniform_real_distribution<double> gigue(0.0, 0.040);
    const cv::Mat pixels(1080, 1920, CV_8UC3);  // shared by every image: the count is what matters
    TamponVideo r(200);
    CurseurSortie cur;
    const double P = 1 / 30.0;
    const double ps = P * (1 + 1e-4);
    std::vector<std::pair<double, FramePtr>> arrivees;
    double arrivee = 0;
    for (int i = 0; i < 30 * 62; ++i) {
        const double t = 100.0 + i * P;
        // A stream delivers in order: a late image holds back the ones behind it.
        arrivee = std::max(arrivee, t + gigue(alea));
        arrivees.emplace_back(arrivee, image(t, i, pixels));
    }
    std::size_t prochaine = 0;
    std::int64_t precedent = -1;
    int repetitions = 0, sauts = 0, lectures = 0;
    std::int64_t octets_max = 0;
    for (int tick = 0; tick < 30 * 60; ++tick) {
        const double now = 100.0 + 0.0123 + tick * ps;
        while (prochaine < arrivees.size() && arrivees[prochaine].first <= now) r.ajouter(arrivees[prochaine++].second);
        auto [f, c] = r.lire_sortie_suivie(now, 200, cur, ps);
        octets_max = std::max(octets_max, r.octets());
        if (!f || tick < 60) {
            if (f) {
                precedent = f->index;
            }
            continue;
        }
        ++lectures;
        if (f->index == precedent) ++repetitions;
        if (precedent >= 0 && f->index > precedent + 1) ++sauts;
        precedent = f->index;
    }
    EXPECT_GT(lectures, 1700);
    EXPECT_EQ(repetitions, 0);
    EXPECT_EQ(sauts, 0);
    EXPECT_EQ(cur.tenues, 0);
    EXPECT_EQ(cur.manques, 0);
    ::testing::Test::RecordProperty("octets_max", std::to_string(octets_max));
    EXPECT_LT(octets_max, 20 * 1920 * 1080 * 3) << "about the delay plus the margin of images";
}
