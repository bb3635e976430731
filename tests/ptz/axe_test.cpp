/*
 * Checks how Axe::resoudre builds an axis from three JSON sources, passed in the order tuning,
 * measurement, configuration, and how the axis then converts between raw positions and degrees.
 * The first tests follow each end and the zero down its chain of sources to the built-in default,
 * and check the source name kept beside each value. The later ones build Axe directly, to test the
 * two slopes around the zero, the direction sign, the degenerate shapes and the return trip from
 * raw to degrees and back.
 */
#include "vistrel/ptz/axe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vistrel::ptz {
namespace {

// A null Json, standing for a source that gives nothing.
const Json RIEN;

TEST(Axe, SansSourceLaCourseIntegree) {
    struct Cas {
        const char* nom;
        double bout;
    };
    for (const Cas& c : {Cas{"pan", 170.0}, Cas{"tilt", 60.0}, Cas{"roulis", 170.0}}) {
        SCOPED_TRACE(c.nom);
        const Axe a = Axe::resoudre(c.nom, RIEN, RIEN, RIEN);
        EXPECT_EQ(a, (Axe{c.nom, -c.bout, 0.0, c.bout, 1, "defaut", "defaut", "defaut", "defaut"}));
        EXPECT_FALSE(a.renseigne());
        EXPECT_FALSE(a.mesure());
        // The travel runs from end to end and the slope is half of it: for pan, 170 − (−170) =
        // 340, and 170 degrees per raw unit.
        EXPECT_EQ(a.course(), 2 * c.bout);
        EXPECT_EQ(a.pente(), c.bout);
    }
    // Empty mappings and sources that are not mappings count as nothing.
    EXPECT_EQ(Axe::resoudre("pan", Json::object(), Json::array({1, 2}), Json("x")),
              Axe::resoudre("pan", RIEN, RIEN, RIEN));
}

TEST(Axe, BoutsDeDeuxSources) {
    const Axe a =
        Axe::resoudre("tilt", Json{{"tilt_max_deg", 85}}, Json{{"pente_tilt_bas", 60}}, RIEN);
    // The measured slope is a magnitude, so 60 becomes the low end −60. The hand-set angle 85 is
    // taken as it stands.
    EXPECT_EQ(a.bas, -60.0);
    EXPECT_EQ(a.source_bas, "mesure");
    EXPECT_EQ(a.haut, 85.0);
    EXPECT_EQ(a.source_haut, "tuning");
    EXPECT_EQ(a.source, "mixte");
    // Both ends come from tuning or measurement, so the axis counts as informed. It does not count
    // as measured, because its two sources differ.
    EXPECT_TRUE(a.renseigne());
    EXPECT_FALSE(a.mesure());
    EXPECT_TRUE(a.asymetrique());
}

// The chain of each end, one rung at a time: every source below the winning rung holds a value
// that must lose.
TEST(Axe, ChaineDeChaqueBout) {
    struct Cas {
        const char* quoi;
        Json tuning, mesure, config;
        double bas, haut;
        const char* source_bas;
        const char* source_haut;
    };
    // The signs are wrong on purpose: a low slope of 160 must still give −160 and a high slope of
    // −150 must give 150. The travel of 100 would give ±50 if it won by mistake.
    const Json toutes_mesures{
        {"pente_pan_bas", 160}, {"pente_pan_haut", -150}, {"course_pan", 100}};
    const Json toute_config{{"pan_min_deg", -120}, {"pan_max_deg", 110}, {"pan_range_deg", 80}};
    // A travel is split evenly around 0 with its sign dropped, so −300 gives −150 and 150. An
    // angle keeps its sign, so a low end of 20 stays 20.
    const Cas cas[] = {
        {"1 angle à la main",
         Json{{"pan_min_deg", -150}, {"pan_max_deg", 20}, {"pan_range_deg", 10}}, toutes_mesures,
         toute_config, -150.0, 20.0, "tuning", "tuning"},
        {"1 angle à la main, signe gardé", Json{{"pan_min_deg", 20}}, RIEN, RIEN, 20.0, 170.0,
         "tuning", "defaut"},
        {"2 course à la main", Json{{"pan_range_deg", -300}}, toutes_mesures, toute_config,
         -150.0, 150.0, "tuning", "tuning"},
        {"2 course à la main pour l'autre bout", Json{{"pan_min_deg", -100}, {"pan_range_deg", 300}},
         toutes_mesures, toute_config, -100.0, 150.0, "tuning", "tuning"},
        {"3 pentes mesurées, en grandeur", Json::object(), toutes_mesures, toute_config, -160.0,
         150.0, "mesure", "mesure"},
        {"4 course mesurée, en grandeur", RIEN, Json{{"course_pan", -340}}, toute_config, -170.0,
         170.0, "mesure", "mesure"},
        {"5 angles de la configuration", RIEN, RIEN, toute_config, -120.0, 110.0, "config",
         "config"},
        {"6 course de la configuration", RIEN, RIEN, Json{{"pan_range_deg", 80}}, -40.0, 40.0,
         "config", "config"},
        {"chaque bout sa chaîne", Json{{"pan_max_deg", 90}}, Json{{"pente_pan_bas", 100}},
         Json{{"pan_range_deg", 80}}, -100.0, 90.0, "mesure", "tuning"},
        {"un côté mesuré n'est pas recopié", RIEN, Json{{"pente_pan_haut", 85}}, RIEN, -170.0,
         85.0, "defaut", "mesure"},
        {"aucun échelon n'ajoute le zéro", Json{{"pan_range_deg", 300}, {"pan_zero_deg", 30}},
         RIEN, RIEN, -150.0, 150.0, "tuning", "tuning"},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.quoi);
        const Axe a = Axe::resoudre("pan", c.tuning, c.mesure, c.config);
        EXPECT_EQ(a.bas, c.bas);
        EXPECT_EQ(a.haut, c.haut);
        EXPECT_EQ(a.source_bas, c.source_bas);
        EXPECT_EQ(a.source_haut, c.source_haut);
        // The std::string makes this a comparison of texts; two bare const char* would be compared
        // as addresses.
        EXPECT_EQ(a.source, std::string(c.source_bas) == c.source_haut ? c.source_bas : "mixte");
    }
}

TEST(Axe, ChaineDuZero) {
    struct Cas {
        Json tuning, mesure, config;
        double zero;
        const char* source;
    };
    // The zero follows the same order as the ends: tuning, measurement, configuration, then 0. The
    // text "x" is not a number and falls through to the default.
    const Cas cas[] = {
        {RIEN, Json{{"tilt_zero_deg", 5}}, RIEN, 5.0, "mesure"},
        {Json{{"tilt_zero_deg", -3}}, Json{{"tilt_zero_deg", 5}}, Json{{"tilt_zero_deg", 7}}, -3.0,
         "tuning"},
        {RIEN, RIEN, Json{{"tilt_zero_deg", -7}}, -7.0, "config"},
        {Json{{"tilt_zero_deg", "x"}}, RIEN, RIEN, 0.0, "defaut"},
    };
    for (const Cas& c : cas) {
        const Axe a = Axe::resoudre("tilt", c.tuning, c.mesure, c.config);
        EXPECT_EQ(a.zero, c.zero);
        EXPECT_EQ(a.source_zero, c.source);
        EXPECT_EQ(a.bas, -60.0);  // the ends never move with the zero
    }
    // A zero off centre gives two slopes: 10 − (−170) = 180 below and 170 − 10 = 160 above. Raw 1
    // then gives 10 + 160 = 170 and raw −1 gives 10 − 180 = −170, so the ends are still reached
    // exactly.
    const Axe pan = Axe::resoudre("pan", RIEN, Json{{"pan_zero_deg", 10}}, RIEN);
    EXPECT_EQ(pan.pentes(), std::make_pair(180.0, 160.0));
    EXPECT_EQ(pan.degres(0), 10.0);
    EXPECT_EQ(pan.bornes(), std::make_pair(-170.0, 170.0));
    EXPECT_EQ(pan.degres(1), 170.0);
    EXPECT_EQ(pan.degres(-1), -170.0);
}

TEST(Axe, ValeursInutilisablesPasseesOuLues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Json mesure{{"pente_pan_bas", 160}};
    // An unusable value must count as absent, not as 0: the low end then comes from the next rung,
    // the measured 160.
    for (const Json& v : {Json("abc"), Json(nan), Json(inf), Json(-inf), Json(nullptr), Json("nan"),
                          Json("inf"), Json::array({1}), Json{{"a", 1}}, Json("")}) {
        SCOPED_TRACE(v.dump());
        const Axe a = Axe::resoudre("pan", Json{{"pan_min_deg", v}}, mesure, RIEN);
        EXPECT_EQ(a.bas, -160.0);
        EXPECT_EQ(a.source_bas, "mesure");
    }
    EXPECT_EQ(Axe::resoudre("tilt", Json{{"tilt_max_deg", " 85 "}}, RIEN, RIEN).haut, 85.0);
    // A boolean reads as a number, so true gives an end of 1 degree instead of being skipped.
    EXPECT_EQ(Axe::resoudre("tilt", Json{{"tilt_max_deg", true}}, RIEN, RIEN).haut, 1.0);
    EXPECT_EQ(detail::nombre(Json("-1.5e2")), -150.0);
    EXPECT_EQ(detail::nombre(Json(false)), 0.0);
    // This text overflows a double, so there is no value rather than an infinity.
    EXPECT_FALSE(detail::nombre(Json("1e999")));
}

TEST(Axe, DegresEtBrut) {
    struct Cas {
        double bas, zero, haut;
        int sens;
        double brut, deg;
    };
    // The sign is applied before the slope is chosen: with sens −1, raw 0.5 uses the low slope and
    // gives −0.5 × 60 = −30. Raw 1.2 gives 1.2 × 85 = 102, past the end, because the conversion
    // does not clamp.
    const Cas cas[] = {
        {-60, 0, 85, 1, 0.5, 42.5},   {-60, 0, 85, 1, -0.5, -30.0},  {-60, 0, 85, 1, 1.2, 102.0},
        {-60, 0, 85, -1, 0.5, -30.0}, {-60, 0, 85, -1, -1.0, 85.0},  {10, 0, 90, 1, -1.0, -40.0},
        {60, 0, -85, 1, 0.5, -42.5},  {60, 0, -85, 1, -0.5, 30.0},   {-170, 10, 170, 1, 0.0, 10.0},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(testing::Message() << c.bas << " " << c.zero << " " << c.haut << " sens "
                                        << c.sens << " brut " << c.brut);
        const Axe a{"pan", c.bas, c.zero, c.haut, c.sens};
        EXPECT_EQ(a.degres(c.brut), c.deg);
        EXPECT_EQ(a.brut(c.deg), c.brut);
    }
    const Axe inverse{"tilt", -60, 0, 85, -1};
    // A reversed direction does not swap the bounds.
    EXPECT_EQ(inverse.bornes(), std::make_pair(-60.0, 85.0));
}

TEST(Axe, PentesOpposeesOuNullesRemplaceesParLaMoyenne) {
    // The slopes are 0 − 10 = −10 and 90 − 0 = 90. As their signs oppose, both become the mean,
    // (−10 + 90) / 2 = 40, while the bounds stay as given.
    const Axe opposees{"pan", 10, 0, 90};
    EXPECT_EQ(opposees.pentes(), std::make_pair(40.0, 40.0));
    EXPECT_FALSE(opposees.asymetrique());
    EXPECT_EQ(opposees.bornes(), std::make_pair(10.0, 90.0));
    const Axe nulle{"pan", 0, 0, 90};
    EXPECT_EQ(nulle.pentes(), std::make_pair(45.0, 45.0));
    EXPECT_EQ(nulle.degres(-1), -45.0);

    // With no travel at all both slopes are 0. Degrees stay at 5, and the inverse answers 0 where
    // a division by the slope would be impossible.
    const Axe plat{"pan", 5, 5, 5};
    for (double r : {-2.0, -1.0, 0.0, 0.3, 1.0}) EXPECT_EQ(plat.degres(r), 5.0);
    for (double d : {-100.0, 5.0, 42.0}) EXPECT_EQ(plat.brut(d), 0.0);
}

TEST(Axe, SeuilDAsymetrie) {
    EXPECT_FALSE((Axe{"pan", -60, 0, 60.0000000005}).asymetrique());
    EXPECT_TRUE((Axe{"pan", -60, 0, 60.00001}).asymetrique());
}

TEST(Axe, SigneNormalise) {
    EXPECT_EQ(Axe::resoudre("pan", RIEN, RIEN, RIEN, 0).sens, 1);
    EXPECT_EQ(Axe::resoudre("pan", RIEN, RIEN, RIEN, -3).sens, -1);
    EXPECT_EQ(Axe::resoudre("pan", RIEN, RIEN, RIEN, 7).sens, 1);
}

TEST(Axe, AllerRetourDesDeuxCotes) {
    // The step 0.125 is exact in binary, so the loop lands on 0 and on ±1.5. It thus covers both
    // slopes, the zero itself and raw values past the ends.
    for (const Axe& a : {Axe{"pan", -60, 0, 85, 1}, Axe{"pan", -60, 0, 85, -1},
                         Axe{"tilt", -30, 4, 95, 1}, Axe{"pan", 60, 0, -85, -1}}) {
        for (double r = -1.5; r <= 1.5; r += 0.125) EXPECT_NEAR(a.brut(a.degres(r)), r, 1e-12);
    }
}

TEST(Axe, SourcesMesureEtRenseigne) {
    const Axe main_seule = Axe::resoudre("pan", Json{{"pan_range_deg", 300}}, RIEN, RIEN);
    // A travel set by hand counts as measured too, though its source is "tuning"; the same travel
    // from the configuration, below, does not.
    EXPECT_TRUE(main_seule.mesure());
    EXPECT_TRUE(main_seule.renseigne());
    const Axe config = Axe::resoudre("pan", RIEN, RIEN, Json{{"pan_range_deg", 300}});
    EXPECT_FALSE(config.mesure());
    EXPECT_FALSE(config.renseigne());
    // One known end still needs calibrating.
    const Axe un_bout = Axe::resoudre("pan", RIEN, Json{{"pente_pan_haut", 85}}, RIEN);
    EXPECT_FALSE(un_bout.renseigne());
}

}  // namespace
}  // namespace vistrel::ptz
