// The zone rules: the size verdict of a head, the accepted bounds at a scale, the size
// refusals of one image's tracks, and the crop a fixed camera keeps under a zone's plan locks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/vision/tableaux_essai.hpp"
#include "vistrel/projet/zone_rules.hpp"
#include "vistrel/commun/erreurs.hpp"

namespace vistrel::autopilot {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Base zone for the tests below. Margins of 25 % around 0.1 accept sizes from 0.075 to 0.125,
// measured at the reference scale of 0.5. Each test changes the one setting it is about.
Zone zone_taille() {
    Zone z;
    z.taille_filtre = true;
    z.taille_reference = 0.1;
    z.taille_marge_moins = 25.0;
    z.taille_marge_plus = 25.0;
    z.taille_echelle_ref = 0.5;
    return z;
}

TEST(ZoneRules, ScaleOfAMotorisedCamera) {
    // For a 60 degree view on a 1920 x 1080 picture: tan(30°) = 0.57735, times 1080 / 1920 =
    // 0.5625, gives 0.3248. The fixed camera below gets 1.0 even with no picture size and no
    // angle.
    const auto e = echelle_taille(false, true, {1920, 1080}, 60.0);
    ASSERT_TRUE(e);
    EXPECT_NEAR(*e, 0.3248, 1e-4);
    EXPECT_EQ(echelle_taille(true, false, {0, 0}, std::nullopt), 1.0);
}

// The head's height is brought back to the reference scale before it is judged: height x scale /
// reference scale. With 0.25 and 0.5 that halves it, so 0.2 measures 0.1 and is accepted.
TEST(ZoneRules, SizeVerdicts) {
    struct Cas {
        const char* quoi;
        std::function<void(Zone&)> regler;
        std::optional<double> hauteur;
        std::optional<double> echelle;
        const char* raison;
        std::optional<double> mesure;
    };
    const auto rien = [](Zone&) {};
    // The limits are included: 0.15 measures exactly the minimum of 0.075 and passes. Checks go in
    // order, reference, then zoom, then head, so with several missing the first is named. In the
    // last case the upper margin is unset and the common tolerance of 50 % takes over: the limit
    // becomes 0.15 and 0.145 passes.
    const Cas cas[] = {
        {"accepté", rien, 0.2, 0.25, nullptr, 0.1},
        {"sur le minimum", rien, 0.15, 0.25, nullptr, 0.075},
        {"trop petit", rien, 0.14, 0.25, "Trop petit", 0.07},
        {"trop grand", rien, 0.26, 0.25, "Trop grand", 0.13},
        {"filtre éteint", [](Zone& z) { z.taille_filtre = false; }, std::nullopt, std::nullopt, nullptr, std::nullopt},
        {"sans référence", [](Zone& z) { z.taille_echelle_ref.reset(); }, std::nullopt, 0.25, "Référence manquante",
         std::nullopt},
        {"référence nulle", [](Zone& z) { z.taille_echelle_ref = 0.0; }, 0.2, 0.25, "Référence manquante",
         std::nullopt},
        {"zoom avant la tête", rien, std::nullopt, std::nullopt, "Zoom inconnu", std::nullopt},
        {"échelle infinie", rien, 0.2, INF, "Zoom inconnu", std::nullopt},
        {"échelle négative", rien, 0.2, -1.0, "Zoom inconnu", std::nullopt},
        {"tête NaN", rien, NaN, 0.25, "Taille inconnue", std::nullopt},
        {"tête nulle", rien, 0.0, 0.25, "Taille inconnue", std::nullopt},
        {"tolérance commune", [](Zone& z) { z.taille_marge_plus.reset(); z.taille_tolerance = 50.0; }, 0.29, 0.25,
         nullptr, 0.145},
    };
    for (const auto& c : cas) {
        Zone z = zone_taille();
        c.regler(z);
        const Json v = taille(z, c.hauteur, c.echelle);
        ASSERT_EQ(v.size(), 2u);
        EXPECT_EQ(v.begin().key(), "raison");
        if (c.raison) {
            EXPECT_EQ(v["raison"], c.raison) << c.quoi;
        } else {
            EXPECT_TRUE(v["raison"].is_null()) << c.quoi;
        }
        // A measure is present whenever the head could be judged, including when it is refused as
        // too small or too large; the other refusals carry null.
        ASSERT_EQ(v["taille"].is_number(), c.mesure.has_value()) << c.quoi;
        if (c.mesure) {
            EXPECT_NEAR(v["taille"].get<double>(), *c.mesure, 1e-12) << c.quoi;
        }
    }
}

TEST(ZoneRules, AcceptedBoundsAtAScale) {
    // The inverse of the verdict: the limits 0.075 and 0.125 are multiplied by 0.5 / 0.25 = 2 to
    // give 0.15 and 0.25 of the present picture.
    const auto b = bornes_image(zone_taille(), 0.25);
    ASSERT_TRUE(b);
    EXPECT_NEAR(b->first, 0.15, 1e-12);
    EXPECT_NEAR(b->second, 0.25, 1e-12);
    Zone sans = zone_taille();
    sans.taille_filtre = false;
    EXPECT_FALSE(bornes_image(sans, 0.25));
    EXPECT_FALSE(bornes_image(zone_taille(), std::nullopt));
    EXPECT_FALSE(bornes_image(zone_taille(), 0.0));
    EXPECT_FALSE(bornes_image(zone_taille(), NaN));
}

TEST(ZoneRules, TrackRefusals) {
    const Zone z = zone_taille();
    // Rows x1, y1, x2, y2, track_id on a 1000-pixel-high image at scale 0.25.
    const cv::Mat tracks = ::essai::lignes({{0, 0, 10, 10, 3}, {0, 0, 10, 10, 4.9}, {0, 0, 10, 10, 5}});
    std::map<int, vision::Tete> tetes;
    // The head is built from a width, so the wanted height in pixels is divided by the
    // height-to-width ratio first.
    const auto tete = [](double hauteur_px) { return vision::Tete({100, 300}, hauteur_px / vision::HAUTEUR_SUR_LARGEUR); };
    tetes.emplace(3, tete(200));  // 0.2 of the image: accepted
    tetes.emplace(4, tete(140));  // 0.14: too small
    const auto refus = filtrer_pistes(&z, tracks, tetes, {1000, 1000}, 0.25);
    EXPECT_EQ(refus, (std::map<int, std::string>{{4, "Trop petit"}, {5, "Taille inconnue"}}));
    EXPECT_TRUE(filtrer_pistes(&z, cv::Mat(0, 6, CV_32F), tetes, {1000, 1000}, 0.25).empty());
    Zone sans = z;
    sans.taille_filtre = false;
    EXPECT_TRUE(filtrer_pistes(&sans, tracks, tetes, {1000, 1000}, 0.25).empty());
    // No usable id: the conversion's error, never a cast.
    EXPECT_THROW(filtrer_pistes(&z, ::essai::lignes({{0, 0, 10, 10, NaN}}), tetes, {1000, 1000}, 0.25), ErreurValeur);
    // Four columns leave no room for the track id in the fifth, and the call must throw instead of
    // reading past the row.
    EXPECT_THROW(filtrer_pistes(&z, cv::Mat(1, 4, CV_32F, cv::Scalar(1)), tetes, {1000, 1000}, 0.25), ErreurValeur);
}

TEST(ZoneRules, PlanLocksOfAFixedCamera) {
    struct Cas {
        const char* quoi;
        bool pt, zoom;
        std::optional<Quatre> memorise;
        std::optional<Quatre> courant;
        std::optional<Quatre> attendu;
    };
    // Zoom lock alone: the memorised size of 0.5 goes around the present centre (0.85, 0.85),
    // which would start at 0.6 and end at 1.1, so the crop is pushed back to 0.5. Position lock
    // alone: around the memorised centre (0.2, 0.4), a width of 0.6 would start at -0.1, so the
    // size drops to 0.4 and the centre is kept.
    const Cas cas[] = {
        {"sans plan mémorisé", true, true, std::nullopt, Quatre{0.1, 0.1, 0.2, 0.2}, Quatre{0.1, 0.1, 0.2, 0.2}},
        {"sans verrou", false, false, Quatre{0.1, 0.1, 0.5, 0.5}, std::nullopt, std::nullopt},
        {"deux verrous", true, true, Quatre{0.1, 0.1, 0.5, 0.5}, std::nullopt, Quatre{0.1, 0.1, 0.5, 0.5}},
        {"zoom seul", false, true, Quatre{0.1, 0.1, 0.5, 0.5}, Quatre{0.7, 0.7, 0.3, 0.3}, Quatre{0.5, 0.5, 0.5, 0.5}},
        {"zoom seul sans cadre", false, true, Quatre{0.1, 0.1, 0.5, 0.5}, std::nullopt, Quatre{0.1, 0.1, 0.5, 0.5}},
        {"position seule", true, false, Quatre{0.0, 0.2, 0.4, 0.4}, Quatre{0.1, 0.1, 0.6, 0.6},
         Quatre{0.0, 0.2, 0.4, 0.4}},
    };
    for (const auto& c : cas) {
        Zone z;
        z.action_zone = "plan";
        z.verrou_pt = c.pt;
        z.verrou_zoom = c.zoom;
        z.plan_crop = c.memorise;
        const auto r = cadre_plan(z, c.courant);
        ASSERT_EQ(r.has_value(), c.attendu.has_value()) << c.quoi;
        // When no crop is expected there is nothing to compare, and reading the empty result would
        // be invalid.
        if (!r) continue;
        for (int i = 0; i < 4; ++i) EXPECT_NEAR((*r)[i], (*c.attendu)[i], 1e-12) << c.quoi << " " << i;
    }
    // A zone that follows its subject locks nothing.
    Zone suivi;
    // The crop is stored but the zone's action is not "plan", so the present crop must come back
    // unchanged.
    suivi.plan_crop = Quatre{0.1, 0.1, 0.5, 0.5};
    EXPECT_EQ(cadre_plan(suivi, Quatre{0.2, 0.2, 0.3, 0.3}), (Quatre{0.2, 0.2, 0.3, 0.3}));
}

}  // namespace
}  // namespace vistrel::autopilot
