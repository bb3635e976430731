#include "vistrel/video/gigue.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "vistrel/commun/erreurs.hpp"

using namespace vistrel;
using namespace vistrel::video;

TEST(Gigue, ImagesDateesParLaCamera) {
    EstimateurGigue g;
    EXPECT_EQ(g.decrire(), Json::parse(R"({"mesures":0})"));
    EXPECT_NEAR(g.noter(10.05, 10.0, 0, true), 0.05, 1e-12);
    EXPECT_EQ(g.decrire(), Json::parse(R"({"mesures":1,"instant_ms":50.0,"centre_ms":50.0,"ecart_ms":0.0,"pic_ms":50.0})"));
    EXPECT_EQ(g.noter(11.0, 11.5, 1, true), 0.0) << "datée après son arrivée";
    g.recommencer();
    EXPECT_EQ(g.decrire(), Json::parse(R"({"mesures":0})"));
    g.noter(1.0, 1.0, 0, true);
    g.noter(1.32, 1.0, 1, true);
    auto d = g.decrire();
    EXPECT_EQ(d["centre_ms"], 10.0);
    EXPECT_EQ(d["ecart_ms"], 9.7);
    auto plus_tard = g.decrire(1.32 + 2.0);
    EXPECT_EQ(plus_tard["instant_ms"], 0.0);
    EXPECT_EQ(plus_tard["pic_ms"], d["pic_ms"]);
}

TEST(Gigue, FenetreDuPic) {
    EstimateurGigue g;
    g.noter(100.0, 99.9, 0, true);  // 100 ms
    g.noter(110.0, 110.0, 1, true);
    EXPECT_EQ(g.decrire()["pic_ms"], 100.0) << "exactement 10 s : encore dans le pic";
    g.noter(110.001, 110.001, 2, true);
    EXPECT_EQ(g.decrire()["pic_ms"], 0.0);
}

TEST(Gigue, CadenceReconstruite) {
    {
        EstimateurGigue g;
        for (int i = 0; i < 15; ++i) EXPECT_EQ(g.noter(5.0 + i / 30.0, std::nullopt, i), 0.0) << "chauffe";
        for (int i = 15; i < 60; ++i) EXPECT_NEAR(g.noter(5.0 + i / 30.0, std::nullopt, i), 0.0, 1e-9);
    }
    {
        // Image 150 arrives 40 ms late: the period snaps to 1001/30000 s.
        EstimateurGigue g;
        double retard_150 = -1;
        for (int i = 0; i < 200; ++i) {
            double r = g.noter(5.0 + i / 30.0 + (i == 150 ? 0.040 : 0.0), std::nullopt, i);
            if (i == 150) retard_150 = r;
            if (i > 150 && i < 160) {
                EXPECT_NEAR(r, 0.0, 2e-3) << i;
            }
        }
        EXPECT_NEAR(retard_150, 0.040 - 1 / 30000.0, 1e-9);
        EXPECT_EQ(g.decrire()["pic_ms"], 40.0);
    }
    {
        EstimateurGigue g;
        double r = 0;
        for (int i = 0; i < 60; ++i) r = g.noter(5.0 + i * 0.035, std::nullopt, i);
        EXPECT_NEAR(r, 0.0, 1e-9) << "35 ms : aucune cadence standard, la période mesurée reste";
    }
    {
        EstimateurGigue g;
        double r = 0;
        for (int i = 0; i < 40; ++i) r = g.noter(5.0 + i * 0.0335, std::nullopt, i);
        EXPECT_NEAR(r, 29 * (0.0335 - 1001 / 30000.0), 1e-9);
    }
    {
        EstimateurGigue g;
        for (int i = 0; i < 30; ++i) g.noter(5.0 + i / 30.0, std::nullopt, i);
        for (int i = 0; i < 15; ++i) EXPECT_EQ(g.noter(7.0 + i / 25.0, std::nullopt, i), 0.0) << "numérotation repartie";
    }
    {
        EstimateurGigue g;
        double r = 1;
        for (int i = 0; i < 40; ++i) r = g.noter(5.0 + i / 30.0);
        EXPECT_NEAR(r, 0.0, 1e-9) << "sans numéro, l'estimateur numérote lui-même";
    }
}

TEST(Gigue, ZoneSure) {
    struct Cas {
        double centre, ecart;
        Json k;
        double attendu;
    };
    for (auto& c : {Cas{10, 2, 4.0, 18.0}, Cas{10, 2, 9, 22.0}, Cas{10, 2, 1, 14.0}, Cas{-20, 1, 4.0, 0.0},
                    Cas{10, 2, "3", 16.0}, Cas{10, 2, NAN, 22.0}, Cas{10, 2, "nan", 22.0}}) {
        EXPECT_DOUBLE_EQ(zone_sure(c.centre, c.ecart, c.k), c.attendu) << c.k.dump();
    }
    EXPECT_DOUBLE_EQ(zone_sure(10, 2), 18.0);
    EXPECT_THROW(zone_sure(10, 2, "fort"), ErreurValeur);
    EXPECT_THROW(zone_sure(10, 2, Json::array()), ErreurType);
}
