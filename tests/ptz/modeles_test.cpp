// The factory profile table: names, independent copies, curves readable as speed calibrations,
// and its place beside the user's profiles in the profile store.
#include "vistrel/ptz/modeles.hpp"

#include <gtest/gtest.h>

#include "tests/vistrel/store_essai.hpp"
#include "vistrel/ptz/calibration.hpp"
#include "vistrel/store/profils.hpp"

using namespace vistrel;
using namespace vistrel::ptz;

namespace {

// The exact key of the factory entry, suffix included; the tests below look the entry up by this
// one text.
const char* const USINE = "Rivuvuv D420A (usine)";

TEST(Modeles, NomsEtProfil) {
    // Compared as a whole vector, so a second factory entry makes this fail as surely as a renamed
    // one.
    EXPECT_EQ(noms(), (std::vector<std::string>{USINE}));
    auto p = profil(USINE);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, MODELES[USINE]);
    // Near misses must find nothing: the lookup is exact, with no trimming of the suffix and no
    // folding of case.
    for (const char* autre : {"", "Rivuvuv D420A", "rivuvuv d420a (usine)", "Autre"}) EXPECT_FALSE(profil(autre)) << autre;
}

TEST(Modeles, UneCopieNAltereJamaisLaTable) {
    // A full copy taken before the edits. The edits then reach three depths (a number inside a
    // nested array, a member of a nested object, a top-level key), so a copy that shared any of
    // those levels with the table would show up.
    const Json avant = MODELES;
    auto p = profil(USINE);
    ASSERT_TRUE(p);
    (*p)["speed_calibration"]["points"][0][1] = 99.0;
    (*p)["tuning"]["pan_min_deg"] = 0.0;
    p->erase("cree");
    EXPECT_EQ(MODELES, avant);
    // A later call must also hand out the untouched entry, not the copy edited above.
    EXPECT_EQ(*profil(USINE), avant[USINE]);
}

TEST(Modeles, EntreeLivree) {
    const Json& p = MODELES[USINE];
    EXPECT_EQ(p["cree"], "2026-09-11");
    EXPECT_EQ(p["source"], "mesuré en atelier — firmware 3.0.36");
    // Comparing the written text also pins key order and number form, which a comparison of values
    // would let through: 10 stays an integer here, and -168.0 below keeps its decimal.
    EXPECT_EQ(ecrire_json(p["materiel"]), R"({"zoom_optique": 10, "pan_deg_s_max": 80.9, "tilt_deg_s_max": 80.9})");
    EXPECT_EQ(ecrire_json(p["tuning"]),
              R"({"pan_min_deg": -168.0, "pan_max_deg": 168.0, "tilt_min_deg": -30.0, "tilt_max_deg": 90.0})");
    EXPECT_FALSE(p.contains("fov_calibration"));
    const Json& s = p["speed_calibration"];
    EXPECT_EQ(s["mesure_le"], "2026-09-11");
    EXPECT_EQ(s["points"].size(), 18u);
    EXPECT_EQ(s["tilt"]["points"].size(), 18u);
    EXPECT_EQ(ecrire_json(s["zoom"]), R"({"points": [[0.153, 0.13], [0.296, 0.171], [0.439, 0.213], [0.581, 0.263], )"
                                      R"([0.724, 0.307], [0.867, 0.345], [1.0, 0.392]]})");
    EXPECT_EQ(ecrire_json(s["points"][0]), "[0.15, 0.34]");
    EXPECT_EQ(ecrire_json(s["points"][17]), "[1.0, 80.87]");
    // The three points picked fit a command step of 0.05 from 0.15: index 12 gives 0.15 + 12 ×
    // 0.05 = 0.75, and index 17 gives 1.0.
    EXPECT_EQ(ecrire_json(s["tilt"]["points"][12]), "[0.75, 43.2]");
}

TEST(Modeles, CourbesLisiblesCommeEtalonnage) {
    // The pan curve sits at the top level of the calibration, while tilt and zoom are nested
    // inside it, hence the three different arguments.
    const Json& s = MODELES[USINE]["speed_calibration"];
    auto pan = SpeedCalibration::from_dict(s);
    auto tilt = SpeedCalibration::from_dict(s["tilt"]);
    auto zoom = ZoomCalibration::from_dict(s["zoom"]);
    ASSERT_TRUE(pan && tilt && zoom);
    // Nothing of the shipped curves is taken for a dead zone, and they are stored as written.
    EXPECT_EQ(pan->to_dict()["points"], s["points"]);
    EXPECT_EQ(tilt->to_dict()["points"], s["tilt"]["points"]);
    ASSERT_EQ(zoom->points().size(), 7u);
    // Read from the points in memory, because to_dict would round 0.171 to 0.17 and hide a loss of
    // precision.
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(zoom->points()[i].first, s["zoom"]["points"][i][0].get<double>());
        EXPECT_EQ(zoom->points()[i].second, s["zoom"]["points"][i][1].get<double>());
    }
    // Stored again from a camera, zoom speeds keep two decimals like every curve.
    EXPECT_EQ(ecrire_json(zoom->to_dict()["points"][1]), "[0.296, 0.17]");
    // Far from proportional: 0.20 gives about 1 °/s, 0.50 about 16 °/s.
    EXPECT_NEAR(pan->deg_s_for(0.2), 1.1, 1e-12);
    // A proportional curve would give about 40.4 °/s here, half of 80.87.
    EXPECT_NEAR(pan->deg_s_for(0.5), 16.2, 1e-12);
    // The inverse lookup must lead back to the command that gave 16.2.
    EXPECT_NEAR(pan->speed_for(16.2), 0.5, 1e-12);
    EXPECT_EQ(pan->min_speed(), 0.15);
    EXPECT_EQ(pan->max_deg_s(), 80.87);
    EXPECT_EQ(zoom->max_units_s(), 0.392);
}

class ModelesDansLeMagasin : public essai::DossierDonnees {};

TEST_F(ModelesDansLeMagasin, LigneDeMenuDeLEntreeLivree) {
    store::ProfilStore magasin(MODELES);
    const Json lignes = magasin.liste();
    ASSERT_EQ(lignes.size(), 1u);
    // The line is a summary: the entry has no fov_calibration, so it reports zero field points,
    // while both speed flags are true. The dump fixes the order of the keys too.
    EXPECT_EQ(lignes[0].dump(), R"J({"nom":"Rivuvuv D420A (usine)","usine":true,"cree":"2026-09-11",)J"
                                R"("source":"mesuré en atelier — firmware 3.0.36","points_champ":0,"vitesse":true,)"
                                R"("vitesse_zoom":true,"axe":false,"moteurs":4})");
    EXPECT_EQ(*magasin.get(USINE), MODELES[USINE]);
}

TEST_F(ModelesDansLeMagasin, UnProfilUtilisateurMasqueLEntreeDUsine) {
    store::ProfilStore magasin(MODELES);
    const Json camera = Json::parse(R"({"id": 1, "name": "Plateau", "speed_calibration": {"points": [[1, 3]]}})");
    // Saved under the factory name on purpose, to make the two sources collide.
    ASSERT_TRUE(magasin.enregistrer(USINE, camera));
    const Json lignes = magasin.liste();
    // Still one line: the user's profile replaces the factory one in the list instead of adding a
    // duplicate.
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_EQ(lignes[0]["usine"], false);
    // The source now comes from the camera's name, which proves that get serves the user's profile
    // as well.
    EXPECT_EQ((*magasin.get(USINE))["source"], "Plateau");
    EXPECT_EQ(MODELES[USINE]["source"], "mesuré en atelier — firmware 3.0.36");
}

}  // namespace
