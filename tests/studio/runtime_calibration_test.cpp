// A camera runtime's conversions: axes and degrees, field of view and magnification, speed
// curves and their switches, the zoom-rate conversion, compensation and ceilings, and the field
// curve checked at construction. Worked numbers as tables.
#include <gtest/gtest.h>

#include <cmath>

#include "pairs/capture_journal.hpp"
#include "studio/essai_moteurs.hpp"

namespace vistrel::studio {
namespace {

using essai_moteurs::BancMoteur;
using essai_moteurs::camera;
using std::nullopt;

// Checks the runtime's conversions against numbers worked out by hand. Each bench is built from a
// camera profile and a motor configuration: the configuration gives an estimated lens, the
// profile's measurements correct it, and tuning values set by hand come before both. The zoom
// passed to note_zoom determines the field of view, which in turn sets the speed ceilings and the
// compensation applied to pan, tilt and zoom requests. Profiles are read at construction, so one
// stored later takes effect on the curves through relire_etalonnage. A zoom left without a new
// reading for ten seconds is treated as stale.
const Json OBJECTIF_70_X10{{"backend", "essai"}, {"fov_wide_deg", 70}, {"zoom_ratio", 10}};

// Six points of a convex motor (136 × command³ degrees per second).
Json courbe_vitesse() {
    Json p = Json::array();
    // Each pair is a command and its speed: 0.1 gives 0.136 degrees per second, 0.5 gives 17 and
    // 1.0 gives 136. Points placed directly at the top of a speed calibration serve as the pan
    // curve; tilt and zoom need their own key.
    for (double c : {0.1, 0.2, 0.35, 0.5, 0.75, 1.0}) p.push_back(Json::array({c, 136.0 * c * c * c}));
    return Json{{"points", p}};
}

TEST(Axes, DefaultCoursesAndSigns) {
    BancMoteur b;
    EXPECT_EQ(b.rt->degres("pan", 1), 170.0);
    EXPECT_EQ(b.rt->brut("pan", 85), 0.5);
    EXPECT_EQ(b.rt->horizon_deg(), 0.0);
    EXPECT_EQ(b.rt->bornes_deg(), (std::array<double, 4>{-170.0, 170.0, -60.0, 60.0}));
    // The conversion is linear and does not stop at the ends of the course: 1.2 × 170 is 204
    // degrees, and 200 / 170 is about 1.176.
    EXPECT_DOUBLE_EQ(b.rt->degres("pan", 1.2), 204.0);
    EXPECT_NEAR(b.rt->brut("pan", 200), 1.176, 1e-3);
    // Reversing the axis changes the sign of both conversions, but the limits stay in ascending
    // order, with -170 first.
    BancMoteur r(camera({{"axes", {{"sens_pan", -1}}}}));
    EXPECT_EQ(r.rt->degres("pan", 1), -170.0);
    EXPECT_EQ(r.rt->brut("pan", -170), 1.0);
    EXPECT_EQ(r.rt->bornes_deg()[0], -170.0);
}

TEST(Axes, AsymmetricTiltAndPriorities) {
    // Each side of zero has its own scale: 0.5 × 85 is 42.5 degrees upwards, while -0.5 × 60 is
    // -30 downwards. A single scale would misplace one of the two sides.
    BancMoteur b(camera({{"tuning", {{"tilt_min_deg", -60}, {"tilt_max_deg", 85}}}}));
    const struct {
        double brut, deg;
    } cas[] = {{0.5, 42.5}, {-0.5, -30.0}};
    for (const auto& k : cas) {
        EXPECT_DOUBLE_EQ(b.rt->degres("tilt", k.brut), k.deg);
        EXPECT_DOUBLE_EQ(b.rt->brut("tilt", k.deg), k.brut);
    }
    // Where one scale is needed for the whole axis, it is the mean of the two sides, (60 + 85) /
    // 2.
    EXPECT_DOUBLE_EQ(b.rt->echelle_deg("tilt"), 72.5);
    // A measured course beats the configuration; a hand setting beats the measurement.
    BancMoteur m(camera({{"fov_calibration", {{"course_pan", 300}, {"tilt_zero_deg", 12.5}}}}),
                 Json{{"backend", "essai"}, {"pan_min_deg", -100}});
    // A measured course of 300 degrees is split evenly around zero, hence -150 in place of the
    // configured -100.
    EXPECT_EQ(m.rt->bornes_deg()[0], -150.0);
    EXPECT_EQ(m.rt->horizon_deg(), 12.5);
    Json avec_main = *m.rt->camera.load();
    // Tuning is looked up at each call, so a replaced document acts without a reload, and removing
    // the value brings the measured 12.5 back.
    m.rt->tuning.store(std::make_shared<const Json>(Json{{"tilt_zero_deg", 3.0}}));
    EXPECT_EQ(m.rt->horizon_deg(), 3.0);
    m.rt->tuning.store(std::make_shared<const Json>(Json::object()));
    EXPECT_EQ(m.rt->horizon_deg(), 12.5);
}

TEST(Champ, WithoutSettingsOrMeasurement) {
    // With no lens described, the field is a constant 60 degrees. Asking for a narrower one
    // therefore returns zoom 0, and the magnification without an argument is empty because no zoom
    // has been read.
    BancMoteur b(camera(), Json());
    EXPECT_EQ(b.rt->fov_deg(), 60.0);
    EXPECT_EQ(b.rt->fov_deg(0.7), 60.0);
    EXPECT_EQ(b.rt->grossissement(0.7), 1.0);
    EXPECT_EQ(b.rt->zoom_pour_champ(30), 0.0);
    EXPECT_FALSE(b.rt->grossissement());
}

TEST(Champ, SeventyDegreeTenTimesLens) {
    // The tangent of the half field is divided by the ratio to the power of the zoom: tan 35 is
    // 0.700, a tenth of it is 0.070, and twice its arctangent is 8.01 degrees. The same law
    // continues past zoom 1, as the value at 1.3 shows.
    BancMoteur b(camera(), OBJECTIF_70_X10);
    EXPECT_EQ(b.rt->fov_deg(0.0), 70.0);
    EXPECT_NEAR(b.rt->fov_deg(0.5), 24.97, 0.005);
    EXPECT_NEAR(b.rt->fov_deg(1.0), 8.01, 0.005);
    EXPECT_NEAR(b.rt->fov_deg(1.3), 4.02, 0.005);
    EXPECT_EQ(b.rt->grossissement(1.0), 10.0);
    // The square root of 10 is 3.162, so the magnification comes rounded to one decimal.
    EXPECT_EQ(b.rt->grossissement(0.5), 3.2);
    // The inverse is rounded to four decimals and kept within 0 and 1: 5 degrees is narrower than
    // the lens can reach and gives 1, while a negative field gives 0.
    const struct {
        double champ, zoom;
    } cas[] = {{20, 0.5989}, {70, 0.0}, {5, 1.0}, {-3, 0.0}};
    for (const auto& k : cas) EXPECT_EQ(b.rt->zoom_pour_champ(k.champ), k.zoom) << k.champ;
}

TEST(Champ, MeasuredPointsRescaleTheEstimate) {
    // One measured point scales the whole estimate: 20 degrees where 24.97 was expected is a
    // factor of 0.801, which turns 70 into 56.07 and 8.01 into 6.42.
    BancMoteur un(camera({{"fov_calibration", {{"points", {{0.5, 20.0}}}}}}), OBJECTIF_70_X10);
    EXPECT_EQ(un.rt->fov_deg(0.5), 20.0);
    EXPECT_NEAR(un.rt->fov_deg(0.0), 56.07, 0.005);
    EXPECT_NEAR(un.rt->fov_deg(1.0), 6.42, 0.005);
    BancMoteur deux(camera({{"fov_calibration", {{"points", {{0.2, 45.0}, {0.8, 12.0}}}}}}), OBJECTIF_70_X10);
    // Between two points the field is interpolated on its logarithm, so midway it is the square
    // root of 45 × 12, or 23.24. Outside them the estimate is scaled by the nearest point: 45 /
    // 47.67 × 70 gives 66.08.
    EXPECT_NEAR(deux.rt->fov_deg(0.5), 23.24, 0.005);
    EXPECT_NEAR(deux.rt->fov_deg(0.0), 66.08, 0.005);
    EXPECT_NEAR(deux.rt->fov_deg(1.0), 7.59, 0.005);
    // Unlike the bare estimate, a measured curve is not extended past zoom 1.
    EXPECT_EQ(deux.rt->fov_deg(1.3), deux.rt->fov_deg(1.0));
    // Without a lens to scale, the end points simply hold beyond their positions, and
    // zoom_pour_champ still answers 0 despite the measurement.
    BancMoteur plat(camera({{"fov_calibration", {{"points", {{0.2, 45.0}, {0.8, 12.0}}}}}}), Json());
    EXPECT_NEAR(plat.rt->fov_deg(0.0), 45.0, 1e-9);
    EXPECT_NEAR(plat.rt->fov_deg(1.0), 12.0, 1e-9);
    EXPECT_EQ(plat.rt->zoom_pour_champ(20), 0.0);
    // No zoom read yet: the curve's field at zoom 0.
    EXPECT_NEAR(plat.rt->fov_deg(), 45.0, 1e-9);
}

TEST(Champ, HalfFieldsFollowTheImageAspect) {
    BancMoteur b(camera(), Json());
    const struct {
        int l, h;
        double v;
    } cas[] = {{1920, 1080, 17.99}, {0, 0, 17.99}, {640, 480, 23.41}};
    // The vertical half field comes from the tangent, not from the angle: tan 30 × 1080 / 1920 is
    // 0.325, or 17.99 degrees. A size of zero, before the first image, is taken as 16:9, which
    // also avoids a division by zero.
    for (const auto& k : cas) {
        b.rt->size.store(CameraRuntime::Taille{k.l, k.h});
        const auto [h, v] = b.rt->demi_champ_a(nullopt);
        EXPECT_NEAR(h, 30.0, 1e-9);
        EXPECT_NEAR(v, k.v, 0.005);
    }
    b.rt->size.store(CameraRuntime::Taille{1920, 1080});
    // _champ_axe gives the full field, twice the 17.99 above, and the zoom of 0.3 changes nothing
    // because this bench has no lens.
    EXPECT_NEAR(b.rt->_champ_axe("tilt", 0.3), 35.98, 0.005);
}

TEST(Champ, IncoherentStoredCurveIsSetAsideAtConstruction) {
    essai::CaptureJournal capture({.noms = {"vistrel.studio.runtime"}});
    const Json v{{"points_v", {{0.0, 40.0}}}};
    // The horizontal curve is compared with the 60 degree wide field: 72, or 1.2 times as much, is
    // accepted, while 75 in the next case, or 1.25 times, is refused.
    Json accepte{{"points", {{0.0, 72.0}, {1.0, 30.0}}}};
    accepte.update(v);
    BancMoteur a(camera({{"fov_calibration", accepte}}), Json());
    EXPECT_EQ(a.rt->fov_mesure.lire()->points().size(), 2u);
    Json refuse{{"points", {{0.0, 75.0}, {1.0, 30.0}}}};
    refuse.update(v);
    BancMoteur r(camera({{"fov_calibration", refuse}}), Json());
    EXPECT_TRUE(r.rt->fov_mesure.lire()->points().empty());
    // A refused curve is emptied and marked as rejected. The vertical curve is judged separately
    // and keeps its point, and the field returns to the configured 60 degrees.
    EXPECT_TRUE(r.rt->fov_mesure.lire()->rejetee());
    EXPECT_EQ(r.rt->fov_mesure_v.lire()->points().size(), 1u);
    EXPECT_EQ(capture.compter("Étalonnage de champ incohérent sur Ambon (jusqu'à 75° pour une ouverture de 60°) : "
                              "ignoré, refaites-le"),
              1);
    EXPECT_EQ(r.rt->fov_deg(0.0), 60.0);
}

TEST(Champ, CentreAndCourses) {
    // A centre is taken when it is a pair of numbers. A shorter list, a longer one or a text gives
    // the middle of the image, so later geometry always has a usable point.
    const struct {
        Json centre;
        ptz::Point attendu;
    } cas[] = {{Json::array({0.48, 0.52}), {0.48, 0.52}},
               {Json::array({0.5}), {0.5, 0.5}},
               {Json::array({0.4, 0.5, 0.6}), {0.5, 0.5}},
               {Json("milieu"), {0.5, 0.5}}};
    for (const auto& k : cas) {
        BancMoteur b(camera({{"fov_calibration", {{"centre", k.centre}, {"course_tilt", 110}}}}));
        EXPECT_EQ(*b.rt->axe_optique.load(), k.attendu);
        // The unmeasured course appears as null, so the record keeps both keys.
        EXPECT_EQ(*b.rt->fov_courses.load(), (Json{{"pan", nullptr}, {"tilt", 110}}));
    }
}

TEST(Vitesses, CurvesAndTheirSwitch) {
    BancMoteur rien;
    EXPECT_EQ(rien.rt->calibration_axe("pan"), nullptr);
    EXPECT_EQ(rien.rt->calib_zoom(), nullptr);
    BancMoteur pan(camera({{"speed_calibration", courbe_vitesse()}}));
    EXPECT_NE(pan.rt->calibration_axe("pan"), nullptr);
    // Tilt does not borrow the pan curve: an axis without its own points is uncalibrated.
    EXPECT_EQ(pan.rt->calibration_axe("tilt"), nullptr);
    Json sc = courbe_vitesse();
    sc["tilt"] = courbe_vitesse();
    sc["zoom"] = courbe_vitesse();
    BancMoteur tout(camera({{"speed_calibration", sc}}));
    EXPECT_NE(tout.rt->calib_zoom(), nullptr);
    // The switch hides the three curves without discarding them, as turning it back on shows.
    tout.rt->etalonnage_vitesse = false;
    EXPECT_EQ(tout.rt->calibration_axe("pan"), nullptr);
    EXPECT_EQ(tout.rt->calib_vitesse(), nullptr);
    EXPECT_EQ(tout.rt->calib_zoom(), nullptr);
    tout.rt->etalonnage_vitesse = true;
    EXPECT_NE(tout.rt->calibration_axe("tilt"), nullptr);
    // A profile without tilt: the tilt curve goes at the reload.
    tout.rt->camera.store(std::make_shared<const Json>(camera({{"speed_calibration", courbe_vitesse()},
                                                                {"fov_calibration", {{"centre", {0.4, 0.6}}}}})));
    // Storing a profile does not rebuild the curves made from the previous one; this call does. It
    // also requests a new zoom reading.
    tout.rt->relire_etalonnage();
    EXPECT_EQ(tout.rt->calibration_axe("tilt"), nullptr);
    EXPECT_EQ(*tout.rt->axe_optique.load(), (ptz::Point{0.4, 0.6}));
    EXPECT_TRUE(tout.rt->_zoom_a_relire.load());
}

TEST(Vitesses, AdaptiveZoomSwitchAndOlderDose) {
    // The explicit switch wins even over a full dose of 1.0. Without it, the older dose decides
    // from 0.5 upwards, and a camera with neither setting is adaptive.
    const struct {
        Json tuning;
        bool attendu;
    } cas[] = {{Json{{"zoom_adaptatif", false}, {"zoom_compensation", 1.0}}, false},
               {Json{{"zoom_compensation", 0.49}}, false},
               {Json{{"zoom_compensation", 0.5}}, true},
               {Json::object(), true}};
    for (const auto& k : cas) {
        BancMoteur b(camera({{"tuning", k.tuning}}));
        EXPECT_EQ(b.rt->zoom_adaptatif(), k.attendu) << k.tuning.dump();
    }
}

TEST(Vitesses, StaleZoomIsTakenAsTeleAndTheFieldRatio) {
    BancMoteur b(camera(), OBJECTIF_70_X10);
    b.rt->note_zoom(0.0);
    EXPECT_EQ(b.rt->speed_factor(), 1.0);
    // After ten seconds the zoom is assumed to be at its narrowest field, where speeds are reduced
    // the most. An unknown zoom thus gives a slow camera, never one too fast for its picture.
    b.avancer(10.0);
    EXPECT_EQ(b.rt->_zoom_vitesse(), 1.0);
    BancMoteur sans(camera(), OBJECTIF_70_X10, false);
    EXPECT_EQ(sans.rt->speed_factor(), 1.0);
    BancMoteur dix(camera(), Json{{"backend", "essai"}, {"fov_wide_deg", 60}, {"zoom_ratio", 20}});
    // The zoom where the field is a tenth of the wide one.
    double z = 0.0;
    // Sixty halvings of the interval from 0 to 1. The field narrows as the zoom grows, so a field
    // still above 6 degrees raises the lower bound and otherwise the upper bound comes down. At
    // full zoom this lens reaches about 3.3 degrees, so the target lies inside.
    for (double bas = 0, haut = 1, i = 0; i < 60; ++i) {
        z = (bas + haut) / 2;
        (dix.rt->fov_deg(z) > 6.0 ? bas : haut) = z;
    }
    dix.rt->note_zoom(z);
    // The factor is a ratio of angles, 6 / 60, not of tangents.
    EXPECT_NEAR(dix.rt->speed_factor(), 0.1, 1e-9);
}

TEST(Zoom, RateConversionWithTheEstimate) {
    BancMoteur b(camera(), Json{{"backend", "essai"}, {"fov_wide_deg", 60}, {"zoom_ratio", 20}});
    // A zero or absent rate is answered before the zoom is needed, so no reading is queued for it.
    EXPECT_EQ(b.rt->consigne_pour_taux(0.0), 0.0);
    EXPECT_EQ(b.rt->consigne_pour_taux(nullopt), 0.0);
    EXPECT_TRUE(b.noms_lectures().empty());
    for (double z : {0.0, 0.5, 1.0}) {
        b.rt->note_zoom(z);
        for (double v : {-1.0, -0.3, 0.25, 1.0}) {
            // A fraction of the highest rate must convert back to that same fraction as a command,
            // at each zoom position and in both directions.
            EXPECT_NEAR(b.rt->consigne_pour_taux(v * b.rt->taux_zoom_max()), v, 1e-6) << z << " " << v;
        }
    }
    // Rates beyond what the motor can do saturate at full command and keep their sign.
    EXPECT_EQ(b.rt->consigne_pour_taux(100.0), 1.0);
    EXPECT_EQ(b.rt->consigne_pour_taux(-100.0), -1.0);
    EXPECT_EQ(b.rt->compensate_zoom(0.0), 0.0);
    EXPECT_EQ(b.rt->compensate_zoom(2.0), b.rt->plafond_zoom());
    // No zoom read: the slope over [0, 0.02].
    BancMoteur c(camera(), Json{{"backend", "essai"}, {"fov_wide_deg", 60}, {"zoom_ratio", 20}});
    // The slope is that of the logarithm of the magnification, so a lens of ratio 20 gives ln 20,
    // about 3.0 per unit of zoom.
    EXPECT_NEAR(*c.rt->pente_grossissement(), std::log(20.0), 0.01);
    // With a motor speed of zero no command can produce the requested rate, and the answer is 0
    // instead of a division by zero.
    BancMoteur nul(camera(), Json{{"backend", "essai"}, {"zoom_units_s_max", 0}});
    EXPECT_EQ(nul.rt->consigne_pour_taux(0.5), 0.0);
    EXPECT_FALSE(nul.rt->pente_grossissement());  // a flat field has no slope
    BancMoteur brut(camera({{"tuning", {{"zoom_adaptatif", false}}}}));
    EXPECT_EQ(brut.rt->plafond_zoom(), 1.0);
}

TEST(Zoom, MeasuredZoomCurveCarriesItsThreshold) {
    Json sc = Json::object();
    // The pairs give a command and the zoom units per second it produces. The lowest measured
    // command is 0.2, so even a tiny rate is answered with 0.2 rather than with a command below
    // the measured range.
    sc["zoom"] = Json{{"points", {{0.2, 0.05}, {0.5, 0.15}, {1.0, 0.4}}}};
    BancMoteur b(camera({{"speed_calibration", sc}}), Json{{"backend", "essai"}, {"zoom_ratio", 20}});
    EXPECT_EQ(b.rt->consigne_pour_taux(1e-6), 0.2);
    EXPECT_EQ(b.rt->consigne_pour_taux(-1000.0), -1.0);
    // The highest rate is the fastest measured speed, 0.4, times the slope of the magnification at
    // zoom 0.
    EXPECT_NEAR(b.rt->taux_zoom_max(), 0.4 * *b.rt->pente_grossissement(0.0), 1e-12);
}

TEST(Compensation, WithoutCurvesTheFieldRatio) {
    BancMoteur b(camera(), Json{{"backend", "essai"}, {"fov_wide_deg", 60}, {"zoom_ratio", 30}});
    EXPECT_EQ(b.rt->compensate(0, 0), (std::pair{0.0, 0.0}));
    EXPECT_TRUE(b.noms_lectures().empty());
    b.rt->note_zoom(0.0);
    // At the wide end the field ratio is 1, so requests pass unchanged.
    EXPECT_EQ(b.rt->compensate(0.3, -0.5), (std::pair{0.3, -0.5}));
    // Where the field is a twentieth of the wide one, a full request gives 0.05.
    double z = 0.0;
    // Same halving as for the speed factor, this time towards 3 degrees, which is 3 / 60 = 0.05 of
    // the wide field and within reach of a ratio of 30.
    for (double bas = 0, haut = 1, i = 0; i < 60; ++i) {
        z = (bas + haut) / 2;
        (b.rt->fov_deg(z) > 3.0 ? bas : haut) = z;
    }
    b.rt->note_zoom(z);
    EXPECT_NEAR(b.rt->compensate(1.0, 0).first, 0.05, 1e-9);
    const Json e = b.rt->compensation_etat();
    // The two ceilings are copied from the result itself, so this comparison checks the set of
    // keys and the three flags, not the ceiling values.
    EXPECT_EQ(e.dump(), Json({{"plafond", e["plafond"]},
                              {"plafond_tilt", e["plafond_tilt"]},
                              {"zoom_prudent", false},
                              {"pan_calibrated", false},
                              {"tilt_calibrated", false}})
                            .dump());
    b.avancer(10.0);
    EXPECT_TRUE(b.rt->compensation_etat()["zoom_prudent"].get<bool>());
}

TEST(Compensation, RawSpeedsWhenAdaptiveZoomIsOff) {
    // A pan curve is present on purpose: with adaptive zoom off it must not matter, neither for
    // the ceilings nor for the minimum speed, and 0.001 goes through as it is.
    BancMoteur b(camera({{"tuning", {{"zoom_adaptatif", false}}}, {"speed_calibration", courbe_vitesse()}}));
    EXPECT_EQ(b.rt->plafonds_pan_tilt(), (std::pair{1.0, 1.0}));
    EXPECT_EQ(b.rt->compensate(0.3, -0.5), (std::pair{0.3, -0.5}));
    EXPECT_EQ(b.rt->compensate_suivi(0.001, -0.5), (std::pair{0.001, -0.5}));
}

TEST(Compensation, CalibratedAxisFractionOfTheCeilingSpeed) {
    Json sc = courbe_vitesse();
    sc["tilt"] = courbe_vitesse();
    BancMoteur b(camera({{"speed_calibration", sc}}), Json{{"backend", "essai"}, {"zoom_ratio", 20}});
    b.rt->note_zoom(1.0);
    const auto calib = b.rt->calibration_axe("pan");
    const auto [plafond, plafond_tilt] = b.rt->plafonds_pan_tilt();
    // fov_per_s_max absent: 1.2 fields per second at the current field.
    EXPECT_DOUBLE_EQ(plafond, calib->speed_for(1.2 * b.rt->fov_deg(1.0)));
    // Requests beyond 1 are limited to the ceiling, and the direction is kept.
    for (double v : {1.0, 2.0, -1.0}) EXPECT_EQ(b.rt->compensate(v, 0).first, std::copysign(plafond, v));
    const double moitie = b.rt->compensate(0.5, 0).first;
    // Half a request means half the speed in degrees, not half the command. With a convex curve
    // the command for it is more than half of the ceiling's.
    EXPECT_NEAR(calib->deg_s_for(moitie), 0.5 * calib->deg_s_for(plafond), 1e-9);
    EXPECT_LE(moitie, plafond);
    EXPECT_EQ(b.rt->compensate(0.4, 0).second, 0.0);
    // A follow needs small corrections to move the motor, so they are raised to the lowest
    // measured command with their sign. An exact zero stays zero, otherwise the camera would creep
    // while on target.
    EXPECT_EQ(b.rt->compensate_suivi(0.001, 0).first, calib->min_speed());
    EXPECT_EQ(b.rt->compensate_suivi(-0.001, 0).first, -calib->min_speed());
    EXPECT_EQ(b.rt->compensate_suivi(0, 0.2).first, 0.0);
    (void)plafond_tilt;
}

TEST(Compensation, EachAxisItsOwnCurve) {
    Json sc = Json::object();
    sc["tilt"] = courbe_vitesse();
    BancMoteur b(camera({{"speed_calibration", sc}}), Json{{"backend", "essai"}, {"zoom_ratio", 20}});
    b.rt->note_zoom(0.0);
    EXPECT_EQ(b.rt->plafonds_pan_tilt().first, 1.0);  // field ratio at the wide end
    // Pan has no curve, hence no known minimum speed, and the small request is left as it is even
    // though tilt is calibrated.
    EXPECT_EQ(b.rt->compensate_suivi(0.001, 0).first, 0.001);
    const Json e = b.rt->compensation_etat();
    EXPECT_FALSE(e["pan_calibrated"].get<bool>());
    EXPECT_TRUE(e["tilt_calibrated"].get<bool>());
    // The reported state follows the switch and not the mere presence of a curve.
    b.rt->etalonnage_vitesse = false;
    EXPECT_FALSE(b.rt->compensation_etat()["tilt_calibrated"].get<bool>());
}

TEST(Reglages, UnreadableNumbersOfACameraTakeTheirDefaultWithAWarning) {
    essai::CaptureJournal capture({.noms = {"vistrel.studio.runtime"}});
    BancMoteur b(camera({{"tuning", {{"pan_min_deg", "large"}}}}),
                 Json{{"backend", "essai"}, {"fov_per_s_max", "vite"}, {"zoom_ratio", ""}});
    // Text where a number is expected gives one warning naming the setting, its source and its
    // value. The bad entry is also removed from the kept configuration, so later lookups find the
    // default.
    EXPECT_EQ(capture.compter("Réglage fov_per_s_max illisible sur Ambon (ptz : vite) : valeur par défaut"), 1);
    EXPECT_EQ(capture.compter("Réglage pan_min_deg illisible sur Ambon (tuning : large) : valeur par défaut"), 1);
    EXPECT_EQ(capture.compter("zoom_ratio"), 0);  // empty: no optical zoom modelled
    EXPECT_FALSE(b.rt->ptz_cfg.contains("fov_per_s_max"));
    EXPECT_EQ(b.rt->bornes_deg()[0], -170.0);
    b.rt->note_zoom(0.5);
    // The empty zoom_ratio leaves a constant field, so at zoom 0.5 the field ratio is still 1 and
    // both ceilings stay at full speed.
    EXPECT_EQ(b.rt->plafonds_pan_tilt(), (std::pair{1.0, 1.0}));
}

}  // namespace
}  // namespace vistrel::studio
