// The calibration actions on real camera and profile books in a temporary data folder, camera
// runtimes on a test clock and scripted motors (the ONVIF inventory over the simulated camera).
#include "vistrel/app/calibration.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/calibration_essai.hpp"
#include "pairs/camera_onvif.hpp"
#include "pairs/visca_camera.hpp"
#include "studio/essai_moteurs.hpp"
#include "studio/essai_runtime.hpp"
#include "tests/vistrel/store_essai.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/ptz/modeles.hpp"
#include "vistrel/ptz/onvif_soap.hpp"
#include "vistrel/ptz/visca.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/coffre.hpp"
#include "vistrel/store/profils.hpp"
#include "vistrel/studio/runtime.hpp"

using namespace vistrel;
using vistrel::app::CalibrationActions;
using vistrel::studio::CameraRuntime;
using essai_moteurs::MoteurEssai;
using essai_calibration::Calibration;

namespace {

// A field block of three "angle" points and two "zoom" points, with every member the pointing
// assistant writes and an optical axis.
Json champ_complet() {
    // In these nested lists, pairs that all start with a string become an object and pairs of
    // numbers stay arrays. So "points" is a list of [zoom, angle] pairs, while "origines" is an
    // object keyed by the zoom position written with three decimals: point 0.2 is looked up as
    // "0.200".
    return Json{{"points", {{0.0, 60.0}, {0.2, 40.0}, {0.4, 25.0}, {0.6, 15.0}, {0.8, 8.0}}},
                {"origines", {{"0.000", "angle"}, {"0.200", "zoom"}, {"0.400", "angle"}, {"0.600", "zoom"}, {"0.800", "angle"}}},
                {"points_v", {{0.0, 34.0}}},
                {"course_pan", 340.0},
                {"courses_pan", {340.0}},
                {"course_tilt", 120.0},
                {"courses_tilt", {120.0}},
                {"pente_pan_bas", 170.0},
                {"pentes_pan_bas", {170.0}},
                {"pente_tilt_haut", 60.0},
                {"pentes_tilt_haut", {60.0}},
                {"tilt_zero_deg", 4.0},
                {"horizons", {4.0}},
                {"centre", {0.48, 0.52}}};
}

// Pairs of command and speed: the pan curve sits at the top level, tilt and zoom in their own
// sub-blocks. Without the zoom curve, the block shows whether applying it replaces or merges what
// a camera already had.
Json vitesses(bool avec_zoom = true) {
    Json b{{"points", {{0.1, 3.0}, {0.5, 20.0}, {1.0, 60.0}}}, {"tilt", {{"points", {{0.1, 2.0}, {0.5, 15.0}, {1.0, 40.0}}}}}};
    if (avec_zoom) b["zoom"] = Json{{"points", {{0.2, 0.1}, {0.6, 0.3}, {1.0, 0.5}}}};
    return b;
}

}  // namespace

// ---- the door --------------------------------------------------------------------------------

TEST_F(Calibration, PorteLitEtat) {
    // With no camera selected the read still succeeds: the states are null, the name is empty and
    // the profile list is filled from the built-in models.
    Json r = actions->etalonnage_api(Json::object());
    EXPECT_EQ(r["ok"], true);
    EXPECT_TRUE(r["etat"].is_null());
    EXPECT_TRUE(r["avant"].is_null());
    EXPECT_EQ(r["camera"], "");
    EXPECT_FALSE(r["profils"].empty());

    auto rt = ouvrir("Chaire", Json{{"fov_calibration", champ_complet()}});
    // A missing, null or false action all mean a plain read, so the state before and the state
    // after must be equal.
    for (const Json& p : {Json::object(), Json{{"action", nullptr}}, Json{{"action", false}}}) {
        r = actions->etalonnage_api(p);
        EXPECT_EQ(r["ok"], true) << p;
        EXPECT_EQ(r["etat"], r["avant"]);
        EXPECT_EQ(r["etat"], rt->etalonnage(true));
        EXPECT_EQ(r["camera"], "Chaire");
        EXPECT_EQ(r["profils"], profils->liste());
    }
    // The order of the keys is checked too. Json has to keep insertion order here; a sorted object
    // would put "avant" first.
    std::vector<std::string> cles;
    for (const auto& [k, v] : r.items()) cles.push_back(k);
    EXPECT_EQ(cles, (std::vector<std::string>{"ok", "etat", "camera", "profils", "avant"}));
}

TEST_F(Calibration, PorteGestes) {
    auto rt = ouvrir("Chaire", Json{{"fov_calibration", champ_complet()}, {"speed_calibration", vitesses()}});
    struct Cas {
        Json payload;
        Json ok;
        std::string raison;
    };
    // Gesture names are case-sensitive but trimmed: the capital E is refused, while the same name
    // wrapped in spaces and a tab runs. The coefficient gesture is known, yet without an axis it
    // is refused by the action behind it.
    for (const auto& c : std::vector<Cas>{
             {Json{{"action", "Effacer_vitesse"}}, false, "geste inconnu : Effacer_vitesse"},
             {Json{{"action", "effacer_coefficient"}}, false, "coefficient inconnu"},
             {Json{{"action", "  effacer_vitesse \t"}}, true, ""},
         }) {
        const Json r = actions->etalonnage_api(c.payload);
        EXPECT_EQ(r["ok"], c.ok) << c.payload;
        if (!c.raison.empty()) {
            EXPECT_EQ(r["raison"], c.raison);
        }
        // Refused or not, the reply carries the camera and its state, so the caller can redraw
        // from it.
        EXPECT_EQ(r["camera"], "Chaire");
        EXPECT_TRUE(r["etat"].is_object());
    }
    EXPECT_TRUE(livre(rt, "speed_calibration").empty());

    // The state before the gesture keeps the old curve.
    const Json r = actions->etalonnage_api(Json{{"action", "effacer_champ"}});
    // The gesture's own reply field, "points", sits beside the states the door adds. Five points
    // were stored, so "avant" has five curve entries and "etat" none.
    EXPECT_EQ(r["points"], Json::array());
    EXPECT_EQ(r["avant"]["angle"]["courbe"].size(), 5u);
    EXPECT_TRUE(r["etat"]["angle"]["courbe"].empty());
    EXPECT_TRUE(journal_contient("info Mesure du champ effacée sur Chaire"));

    // A profile name passes untrimmed.
    EXPECT_EQ(actions->etalonnage_api(Json{{"action", "profil_appliquer"}, {"nom", " X "}})["raison"], "profil «  X  » introuvable");
}

// ---- targeted erasures ---------------------------------------------------------------------

TEST_F(Calibration, EffacerAngleGardeLeZoom) {
    auto rt = ouvrir("Chaire", Json{{"fov_calibration", champ_complet()}});
    // The points at 0.0, 0.4 and 0.8 are marked "angle", which makes three gone; those at 0.2 and
    // 0.6 came from zooming and stay.
    const Json r = actions->fov_oublier("angle");
    EXPECT_EQ(r, (Json{{"ok", true}, {"partis", 3}}));
    const Json b = livre(rt, "fov_calibration");
    EXPECT_EQ(b["points"], Json({{0.2, 40.0}, {0.6, 15.0}}));
    EXPECT_EQ(b["origines"], (Json{{"0.200", "zoom"}, {"0.600", "zoom"}}));
    // The optical axis belongs with the zoom measurements, so this erasure leaves it alone.
    EXPECT_EQ(b["centre"], Json({0.48, 0.52}));
    // Travels, side slopes and horizon figures go with the "angle" points, both the retained
    // values and the lists of samples behind them.
    for (const char* parti : {"course_pan", "courses_pan", "course_tilt", "courses_tilt", "pente_pan_bas", "pentes_pan_bas",
                              "pente_tilt_haut", "pentes_tilt_haut", "tilt_zero_deg", "horizons"})
        EXPECT_FALSE(b.contains(parti)) << parti;
    // The block made by champ_complet() has no date, so this one was written by the erasure.
    EXPECT_TRUE(b.contains("mesure_le"));
    // Book and runtime must agree, and the values derived from the block must follow: the curve is
    // down to two points and the pan travel is null.
    EXPECT_EQ(entree(rt, "fov_calibration"), b);
    EXPECT_EQ(rt->fov_mesure.lire()->points().size(), 2u);
    EXPECT_TRUE((*rt->fov_courses.load())["pan"].is_null());
    EXPECT_TRUE(journal_contient("info Mesures en tournant effacées sur Chaire (3 points)"));

    // Nothing left of that origin: 0 points, in the singular, and the block stored again.
    const Json z = actions->fov_oublier("angle");
    EXPECT_EQ(z["partis"], 0);
    EXPECT_TRUE(journal_contient("info Mesures en tournant effacées sur Chaire (0 point)"));
}

TEST_F(Calibration, EffacerZoomEtBlocQuiNeCompteplus) {
    // The point at 0.1 is marked "angle" and the one at 0.5 has no origin. Erasing "zoom"
    // therefore removes one point, the second.
    auto rt = ouvrir("Chaire", Json{{"fov_calibration",
                                     Json{{"points", {{0.1, 50.0}, {0.5, 20.0}}}, {"origines", {{"0.100", "angle"}}},
                                          {"centre", {0.4, 0.6}}}}});
    // The origin-less point goes with either erasure; the axis goes with the zoom.
    EXPECT_EQ(actions->fov_oublier("zoom")["partis"], 1);
    EXPECT_FALSE(livre(rt, "fov_calibration").contains("centre"));
    // With the centre gone from the block, the runtime falls back to the middle of the image.
    EXPECT_EQ(*rt->axe_optique.load(), (ptz::Point{0.5, 0.5}));
    EXPECT_TRUE(journal_contient("info Mesures en zoomant effacées sur Chaire (1 point)"));

    // Opening this camera selects it, so the next erasure acts on it and not on the first one.
    auto seule = ouvrir("Nef", Json{{"fov_calibration", Json{{"points", {{0.1, 50.0}}},
                                                               {"origines", {{"0.100", "angle"}}},
                                                               {"profil", "P"}}}});
    EXPECT_EQ(actions->fov_oublier("angle")["partis"], 1);
    // Once its single point is gone, the block has nothing left but a profile name, which is not
    // enough to keep it. The runtime's entry then has no block at all, while the book stores an
    // empty object.
    EXPECT_TRUE(entree(seule, "fov_calibration").is_null());
    EXPECT_EQ(livre(seule, "fov_calibration"), Json::object());
}

TEST_F(Calibration, EffacerCoefficient) {
    // A tilt side set by hand only.
    auto rt = ouvrir("Chaire", Json{{"tuning", {{"tilt_max_deg", 80.0}, {"kp", 1.5}}}});
    // No slope was measured on this side, yet the hand setting alone makes the erasure valid:
    // tilt_max_deg goes and the unrelated kp stays.
    EXPECT_EQ(actions->coefficient_reset("tilt", "haut"), (Json{{"ok", true}}));
    EXPECT_EQ(*rt->tuning.load(), (Json{{"kp", 1.5}}));
    EXPECT_EQ(livre(rt, "tuning"), (Json{{"kp", 1.5}}));
    // Three refusals with two reasons: a known side with nothing left to erase, then an unknown
    // axis and an unknown side.
    EXPECT_EQ(actions->coefficient_reset("tilt", "haut")["raison"], "ce coefficient n'est pas mesuré");
    EXPECT_EQ(actions->coefficient_reset("roll")["raison"], "coefficient inconnu");
    EXPECT_EQ(actions->coefficient_reset("pan", "milieu")["raison"], "coefficient inconnu");

    // The symmetric pan coefficient with its hand settings; the side slopes stay.
    Json champ = champ_complet();
    auto pan = ouvrir("Nef", Json{{"fov_calibration", champ},
                                  {"tuning", {{"pan_range_deg", 300.0}, {"pan_min_deg", -150.0}, {"pan_max_deg", 150.0}}}});
    // Without a side, the pan erasure removes course_pan and its samples along with the three hand
    // settings, range, minimum and maximum. The tuning ends as an empty object, not null.
    EXPECT_EQ(actions->coefficient_reset("pan")["ok"], true);
    Json b = livre(pan, "fov_calibration");
    EXPECT_FALSE(b.contains("course_pan"));
    EXPECT_FALSE(b.contains("courses_pan"));
    EXPECT_TRUE(b.contains("pente_pan_bas"));
    EXPECT_EQ(*pan->tuning.load(), Json::object());
    EXPECT_TRUE(journal_contient("info Coefficient pan effacé sur Nef"));
    // Rebuilt from the entry: the measured side slope decides the low end now.
    EXPECT_DOUBLE_EQ(pan->bornes_deg()[0], -170.0);

    // A side erasure keeps the symmetric hand travel, which still decides the ends.
    auto cote = ouvrir("Ambon", Json{{"fov_calibration", champ}, {"tuning", {{"pan_range_deg", 300.0}}}});
    // With a side, the measured slope of 170 goes but pan_range_deg stays. Half of 300 puts the
    // low end at -150.
    EXPECT_EQ(actions->coefficient_reset("pan", "bas")["ok"], true);
    EXPECT_EQ(*cote->tuning.load(), (Json{{"pan_range_deg", 300.0}}));
    EXPECT_FALSE(livre(cote, "fov_calibration").contains("pente_pan_bas"));
    EXPECT_DOUBLE_EQ(cote->bornes_deg()[0], -150.0);
    EXPECT_TRUE(journal_contient("info Coefficient pan bas effacé sur Ambon"));
}

TEST_F(Calibration, CoefficientRefuseParLeCarnetNeChangeRien) {
    auto rt = ouvrir("Chaire", Json{{"fov_calibration", champ_complet()}, {"tuning", {{"pan_min_deg", -100.0}}}});
    // Removing the camera from the book while its runtime stays open makes the save fail in the
    // middle of the action.
    carnet->remove(rt->id);
    // Read through entree(), since livre() would look up the entry that has just been removed.
    const Json avant_champ = entree(rt, "fov_calibration");
    // The exception reaches the caller, and the runtime must still hold its old tuning and field
    // block. An action that changed the runtime before saving would leave the two out of step.
    EXPECT_THROW(actions->coefficient_reset("pan", "bas"), ErreurCle);
    EXPECT_EQ(*rt->tuning.load(), (Json{{"pan_min_deg", -100.0}}));
    EXPECT_EQ(entree(rt, "fov_calibration"), avant_champ);
}

TEST_F(Calibration, EffacerChampEtVitesses) {
    auto rt = ouvrir("Chaire", Json{{"fov_calibration", champ_complet()},
                                    {"speed_calibration", vitesses()},
                                    {"tuning", {{"pan_range_deg", 300.0}}}});
    // Loads the speed curves from the entry. The assertion makes sure there is a curve to lose, so
    // that the later check on its absence proves something.
    rt->relire_etalonnage();
    ASSERT_TRUE(rt->calibration.load());
    EXPECT_EQ(actions->fov_reset(), (Json{{"ok", true}, {"points", Json::array()}}));
    // Erasing the field empties its block in the book, drops it from the runtime's entry and
    // clears the derived curve. The speed curve and the hand tuning are separate and must survive.
    EXPECT_EQ(livre(rt, "fov_calibration"), Json::object());
    EXPECT_TRUE(entree(rt, "fov_calibration").is_null());
    EXPECT_TRUE(rt->fov_mesure.lire()->points().empty());
    EXPECT_TRUE(rt->calibration.load());
    EXPECT_EQ(*rt->tuning.load(), (Json{{"pan_range_deg", 300.0}}));

    EXPECT_EQ(actions->vitesse_reset(), (Json{{"ok", true}}));
    // The pan and zoom curves both leave the runtime, because they come from the same stored
    // block.
    EXPECT_FALSE(rt->calibration.load());
    EXPECT_FALSE(rt->zoom_calibration.load());
    EXPECT_EQ(livre(rt, "speed_calibration"), Json::object());
    EXPECT_TRUE(journal_contient("info Mesure des vitesses effacée sur Chaire"));
    // Nothing measured: still a success.
    EXPECT_EQ(actions->vitesse_reset()["ok"], true);

    // Clears the selection while the camera stays open. The axis payload is valid, so its refusal
    // can come from nothing but the missing selection.
    reglee = nullptr;
    for (const Json& r : {actions->fov_reset(), actions->fov_oublier("angle"), actions->coefficient_reset("pan"),
                          actions->vitesse_reset(), actions->fov_axe(Json{{"x", 0.5}, {"y", 0.5}})})
        EXPECT_EQ(r, (Json{{"ok", false}, {"raison", "aucune caméra réglée"}}));
}

TEST_F(Calibration, DeuxEffacementsSimultanesGardesParLeVerrou) {
    // Two threads each remove a different slope from the same block. If the read, change and write
    // were not one locked step, the later write could bring back the slope the other had removed.
    // The race is down to timing, so it is tried twenty times, each on a new camera.
    for (int tour = 0; tour < 20; ++tour) {
        auto rt = ouvrir("Chaire " + std::to_string(tour), Json{{"fov_calibration", champ_complet()}});
        std::thread a([&] { actions->coefficient_reset("pan", "bas"); });
        std::thread b([&] { actions->coefficient_reset("tilt", "haut"); });
        a.join();
        b.join();
        // Both copies are checked, as a lost update could show in the runtime and not in the book.
        // course_pan must remain, since neither erasure concerns it.
        for (const Json& bloc : {livre(rt, "fov_calibration"), entree(rt, "fov_calibration")}) {
            EXPECT_FALSE(bloc.contains("pente_pan_bas"));
            EXPECT_FALSE(bloc.contains("pente_tilt_haut"));
            EXPECT_TRUE(bloc.contains("course_pan"));
        }
    }
}

// ---- optical axis --------------------------------------------------------------------------

TEST_F(Calibration, AxeOptique) {
    // A fixed camera without motors can still have its optical axis set.
    auto rt = ouvrir("Chaire", Json{{"fov_calibration", Json{{"course_pan", 300.0}}}, {"role", "fixe"}}, false);
    struct Cas {
        Json payload;
        std::string raison;
    };
    // A missing or unreadable coordinate is "incomplet", while a number too near the edge is
    // outside the image. The text "nan" does parse as a number, so it has to be stopped by the
    // range check; 0.1 and 0.95 are both already too far out.
    for (const auto& c : std::vector<Cas>{{Json{{"x", 0.95}, {"y", 0.5}}, "axe optique hors de l'image"},
                                          {Json{{"x", 0.5}}, "axe incomplet"},
                                          {Json{{"x", "mot"}, {"y", 0.5}}, "axe incomplet"},
                                          {Json{{"x", "nan"}, {"y", 0.5}}, "axe optique hors de l'image"},
                                          {Json{{"x", 0.1}, {"y", 0.5}}, "axe optique hors de l'image"}})
        EXPECT_EQ(actions->fov_axe(c.payload)["raison"], c.raison) << c.payload;
    // Text is accepted once trimmed. The book rounds to four decimals, 0.43216 becoming 0.4322,
    // while the runtime keeps the value as given and the log shows 43.2%.
    EXPECT_EQ(actions->fov_axe(Json{{"x", " 0.43216 "}, {"y", 0.5}}), (Json{{"ok", true}}));
    EXPECT_EQ(livre(rt, "fov_calibration")["centre"], Json({0.4322, 0.5}));
    // Setting the axis merges into the block, so the measured travel stays.
    EXPECT_EQ(livre(rt, "fov_calibration")["course_pan"], 300.0);
    EXPECT_EQ(entree(rt, "fov_calibration"), livre(rt, "fov_calibration"));
    EXPECT_EQ(*rt->axe_optique.load(), (ptz::Point{0.43216, 0.5}));
    EXPECT_TRUE(journal_contient("info Axe optique de Chaire : 43.2% · 50.0%"));
    // Through the door, the coordinates travel in the same object as the action name.
    EXPECT_EQ(actions->etalonnage_api(Json{{"action", "axe"}, {"x", 0.5}, {"y", 0.5}})["ok"], true);
    EXPECT_EQ(livre(rt, "fov_calibration")["centre"], Json({0.5, 0.5}));
}

// ---- profiles ------------------------------------------------------------------------------

TEST_F(Calibration, ProfilUsine) {
    // The first built-in model, whichever it is, so the name is not written into the test. The
    // figures checked below do depend on that model's content.
    const std::string usine = ptz::MODELES.begin().key();
    auto rt = ouvrir("Chaire", Json{{"fov_calibration", Json{{"tilt_zero_deg", 3.5}, {"horizons", {3.5}}, {"points", {{0.0, 61.0}}}}},
                                    {"speed_calibration", vitesses()},
                                    {"tuning", {{"kp", 2.0}, {"pan_min_deg", -100.0}}}});
    const Json r = actions->profil_appliquer(usine);
    // Names the blocks that were put in place. This model brings no field block, so "champ" is
    // missing from the list.
    EXPECT_EQ(r, (Json{{"ok", true}, {"pose", {"moteurs", "vitesses"}}}));
    const Json b = livre(rt, "speed_calibration");
    // The expected block is the model's own curve plus the profile name. The date changes from run
    // to run, so it is copied from the result before comparing.
    Json attendu = ptz::MODELES[usine]["speed_calibration"];
    attendu["profil"] = usine;
    attendu["mesure_le"] = b["mesure_le"];
    EXPECT_EQ(b, attendu);
    EXPECT_EQ(entree(rt, "speed_calibration"), b);
    // The hand settings merged, the camera's other settings kept, saved and in force.
    const Json t = *rt->tuning.load();
    // kp is not in the profile and stays; pan_min_deg is in both, and the profile's -168 replaces
    // the hand-set -100.
    EXPECT_EQ(t["kp"], 2.0);
    EXPECT_EQ(t["pan_min_deg"], -168.0);
    EXPECT_EQ(livre(rt, "tuning"), t);
    EXPECT_DOUBLE_EQ(rt->calibration.load()->max_deg_s(), 80.87);
    EXPECT_TRUE(journal_contient("info Profil « " + usine + " » appliqué à Chaire (moteurs, vitesses)"));
    // The field block was not in the profile: untouched.
    EXPECT_EQ(livre(rt, "fov_calibration")["tilt_zero_deg"], 3.5);
}

TEST_F(Calibration, ProfilEnregistreEtApplique) {
    auto source = ouvrir("Chaire", Json{{"fov_calibration", champ_complet()},
                                        {"speed_calibration", vitesses(false)},
                                        {"tuning", {{"kp", 1.0}}}});
    // A name made of spaces is empty once trimmed. Longer names are cut to 60 characters, here
    // from 70, and the reply returns the name really used.
    EXPECT_EQ(actions->profil_enregistrer("   ")["raison"], "il faut un nom");
    const std::string long_nom(70, 'n');
    EXPECT_EQ(actions->profil_enregistrer(long_nom)["nom"], std::string(60, 'n'));
    const Json e = actions->profil_enregistrer("  Modèle A ");
    EXPECT_EQ(e["ok"], true);
    EXPECT_EQ(e["nom"], "Modèle A");
    EXPECT_EQ(e["profils"], profils->liste());
    const Json p = *profils->get(Json("Modèle A"));
    // The horizon figures depend on how this one camera is mounted, so they stay out of a profile
    // meant for others.
    EXPECT_FALSE(p["fov_calibration"].contains("tilt_zero_deg"));
    EXPECT_FALSE(p["fov_calibration"].contains("horizons"));
    EXPECT_TRUE(journal_contient("info Profil « Modèle A » enregistré depuis Chaire"));

    // The target keeps its mounting figures, takes the profile's axis, and loses its own zoom
    // curve: the speed block is replaced, not merged.
    auto cible = ouvrir("Nef", Json{{"fov_calibration", Json{{"tilt_zero_deg", -2.0}, {"horizons", {-2.0, -2.1}}, {"centre", {0.3, 0.3}}}},
                                    {"speed_calibration", vitesses(true)}});
    // Saving trims the name but applying does not: the padded form has to be refused although
    // "Modèle A" exists.
    EXPECT_EQ(actions->profil_appliquer(" Modèle A ")["raison"], "profil «  Modèle A  » introuvable");
    EXPECT_EQ(actions->profil_appliquer("")["raison"], "profil «  » introuvable");
    // The profile was recorded from a camera with all three blocks, so all three are put in place.
    EXPECT_EQ(actions->profil_appliquer("Modèle A")["pose"], Json({"moteurs", "champ", "vitesses"}));
    const Json champ = livre(cible, "fov_calibration");
    EXPECT_EQ(champ["tilt_zero_deg"], -2.0);
    EXPECT_EQ(champ["horizons"], Json({-2.0, -2.1}));
    EXPECT_EQ(champ["centre"], Json({0.48, 0.52}));
    EXPECT_EQ(champ["profil"], "Modèle A");
    // The source was opened with vitesses(false). The zoom curve has to vanish from the book and
    // from the runtime, or the camera would mix two sets of measurements.
    EXPECT_FALSE(livre(cible, "speed_calibration").contains("zoom"));
    EXPECT_FALSE(cible->zoom_calibration.load());
    // Five points from the profile, where the target had none, and the new axis is in force at
    // once.
    EXPECT_EQ(cible->fov_mesure.lire()->points().size(), 5u);
    EXPECT_EQ(*cible->axe_optique.load(), (ptz::Point{0.48, 0.52}));

    // Only hand settings: nothing to record.
    ouvrir("Tribune", Json{{"tuning", {{"kp", 1.0}}}});
    EXPECT_EQ(actions->profil_enregistrer("X")["raison"], "cette caméra n'a aucune mesure à enregistrer");

    // A built-in model cannot be deleted, and the answer is the same as for a name that does not
    // exist.
    EXPECT_EQ(actions->profil_supprimer(ptz::MODELES.begin().key())["raison"], "profil introuvable");
    const Json s = actions->profil_supprimer("Modèle A");
    EXPECT_EQ(s["ok"], true);
    EXPECT_TRUE(journal_contient("info Profil « Modèle A » supprimé"));
    EXPECT_EQ(actions->profil_supprimer("Modèle A")["raison"], "profil introuvable");
}

TEST_F(Calibration, ProfilSansMesure) {
    // Written straight into the profile book, because profil_enregistrer refuses a camera without
    // measurements and could not create this case.
    profils->enregistrer(Json("Vide"), Json{{"name", "x"}, {"tuning", Json::object()}});
    ouvrir("Chaire");
    EXPECT_EQ(actions->profil_appliquer("Vide")["raison"], "ce profil ne contient aucune mesure");
}

// ---- position read -------------------------------------------------------------------------

TEST_F(Calibration, PositionTenue) {
    auto rt = ouvrir("Chaire");
    auto m = moteur(rt);
    // Captured by reference: changing this value later changes how long the next scripted reads
    // take on the test clock.
    double lecture_s = 0.01;
    m->pendant_lecture = [&] { horloge->avancer(lecture_s); };
    // No tilt is published. The reply then leaves "tilt" out altogether but gives tilt_deg as
    // null.
    m->placer(0.5, std::nullopt, 0.25, false);

    const Json a = actions->ptz_position();
    EXPECT_EQ(a["available"], true);
    EXPECT_EQ(a["read_ms"], 10.0);
    EXPECT_EQ(a["pan"], 0.5);
    // No field was measured on this camera, and half of the scale gives 85 degrees, which is 170
    // per unit.
    EXPECT_EQ(a["pan_deg"], 85.0);
    EXPECT_TRUE(a["tilt_deg"].is_null());
    EXPECT_FALSE(a.contains("tilt"));
    EXPECT_TRUE(a.contains("plafond"));
    EXPECT_TRUE(a["trace"].is_array());
    horloge->avancer(0.05);
    // The motor has moved, but 0.05 s after the read the held answer is served again, old pan and
    // old duration included. Asking by id shares the answer held for the selected camera.
    m->placer(-0.5, 0.0, 0.25, false);
    const Json b = actions->ptz_position(rt->id);
    EXPECT_EQ(m->lectures, 1);
    EXPECT_EQ(b["pan"], 0.5);
    EXPECT_EQ(b["read_ms"], 10.0);

    // A slow read is held as long as it took.
    horloge->avancer(0.2);
    lecture_s = 0.9;
    // This read takes 0.9 s. After 0.85 s it is still held; 0.06 s more makes 0.91 s and lets the
    // third read through.
    EXPECT_EQ(actions->ptz_position()["read_ms"], 900.0);
    horloge->avancer(0.85);
    actions->ptz_position();
    EXPECT_EQ(m->lectures, 2);
    horloge->avancer(0.06);
    actions->ptz_position();
    EXPECT_EQ(m->lectures, 3);

    // A failed read is held too; an error text keeps its first 120 characters.
    horloge->avancer(1.0);
    lecture_s = 0.01;
    {
        std::lock_guard l(m->m);
        // The fourth read fails. The error is cleared right after, yet 0.05 s later the same
        // reason comes back with no new read, so a failing camera is not asked again at every
        // call.
        m->erreur_position = std::string(300, 'e');
    }
    const Json f = actions->ptz_position();
    EXPECT_EQ(f["available"], false);
    EXPECT_EQ(f["reason"], std::string(120, 'e'));
    {
        std::lock_guard l(m->m);
        m->erreur_position.reset();
    }
    horloge->avancer(0.05);
    EXPECT_EQ(actions->ptz_position()["reason"], std::string(120, 'e'));
    EXPECT_EQ(m->lectures, 4);

    // The floor comes from the configuration; 0 leaves the read's own duration.
    cfg = Json{{"ptz", {{"position_poll_ms", 0}}}};
    horloge->avancer(1.0);
    {
        std::lock_guard l(m->m);
        m->position.reset();
    }
    // Motors that answer without a position get a reason of their own, distinct from a read that
    // fails.
    EXPECT_EQ(actions->ptz_position()["reason"], "cette caméra ne publie pas sa position (GetStatus)");
    horloge->avancer(0.011);
    actions->ptz_position();
    EXPECT_EQ(m->lectures, 6);
}

TEST_F(Calibration, PositionSansCameraNiMoteurs) {
    EXPECT_EQ(actions->ptz_position(), (Json{{"available", false}, {"reason", "aucune caméra"}}));
    // Opened without motors but with the role "ptz": the reason speaks of a fixed camera, and the
    // reply gives the role so the caller can tell the two cases apart.
    auto rt = ouvrir("Chaire", Json::object(), false);
    const Json r = actions->ptz_position();
    EXPECT_EQ(r["reason"], "caméra fixe — pas de moteurs");
    EXPECT_EQ(r["role"], "ptz");
    EXPECT_EQ(r["camera"], "Chaire");
    // An unknown id does not fall back to the selected camera.
    EXPECT_EQ(actions->ptz_position(99)["reason"], "aucune caméra");
}

// ---- exchange trace ------------------------------------------------------------------------

TEST_F(Calibration, TraceParCurseurs) {
    // None of the four is selected: the trace covers the open cameras whatever the selection.
    auto calme = ouvrir("Calme", Json::object(), true, false);
    auto bavarde = ouvrir("Bavarde", Json::object(), true, false);
    ouvrir("Fixe", Json{{"role", "fixe"}}, false, false);
    ouvrir("Attente", Json::object(), false, false);
    moteur(calme)->noter_echange("Move +0.10 +0.00", "OK");
    // A real pause, not the test clock, to put the quiet camera's exchange clearly before the
    // others in time.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // With the quiet camera's order, that makes 201 orders for a reply of 200. The oldest is
    // dropped, so the list starts with the talkative camera and ends at "Move 199".
    for (int i = 0; i < 200; ++i) moteur(bavarde)->noter_echange("Move " + std::to_string(i), "OK");
    // A read is left out of the list by default, but it does take a sequence number.
    moteur(bavarde)->noter_echange("Status", "OK", 12.0, true);

    Json r = actions->ptz_trace(Json::object());
    ASSERT_EQ(r["echanges"].size(), 200u);
    EXPECT_EQ(r["echanges"][0]["camera"], "Bavarde");
    EXPECT_EQ(r["echanges"][0]["camera_id"], bavarde->id);
    EXPECT_EQ(r["echanges"][199]["envoye"], "Move 199");
    const std::string c = std::to_string(calme->id), b = std::to_string(bavarde->id);
    // The cursors are the counters themselves: 201 counts the hidden read, and 1 stands for the
    // quiet camera although its exchange was dropped from the reply.
    EXPECT_EQ(r["curseurs"], (Json{{c, 1}, {b, 201}}));
    ASSERT_EQ(r["cameras"].size(), 4u);
    // Counts cover the camera's whole trace, reads apart from orders. Cameras without motors are
    // listed too, with the reason for their silence in place of counts.
    EXPECT_EQ(r["cameras"][1], (Json{{"camera", "Bavarde"}, {"camera_id", bavarde->id}, {"muette", nullptr}, {"ordres", 200}, {"lectures", 1}}));
    EXPECT_EQ(r["cameras"][2]["muette"], "caméra fixe : aucun moteur à commander");
    EXPECT_EQ(r["cameras"][3]["muette"], "moteurs pas encore connectés");
    EXPECT_FALSE(r["cameras"][2].contains("ordres"));

    // The same cursors: nothing new. Reads asked for later show only what is newer.
    Json curseurs = r["curseurs"];
    // A cursor for a camera that is not open is ignored and left out of the reply.
    curseurs["99"] = 5;
    r = actions->ptz_trace(curseurs);
    EXPECT_TRUE(r["echanges"].empty());
    Json sans = curseurs;
    sans.erase("99");
    EXPECT_EQ(r["curseurs"], sans);
    moteur(bavarde)->noter_echange("Status", "OK", 9.0, true);
    curseurs = r["curseurs"];
    // Asks for reads as well. The earlier read, number 201, is already behind the cursor, so 202
    // alone is delivered.
    curseurs["_lectures"] = 1;
    r = actions->ptz_trace(curseurs);
    ASSERT_EQ(r["echanges"].size(), 1u);
    EXPECT_EQ(r["echanges"][0]["seq"], 202);
    EXPECT_EQ(r["echanges"][0]["lecture"], true);
    // A cursor ahead of the counter delivers nothing and comes back as the counter.
    r = actions->ptz_trace(Json{{b, 1000}});
    EXPECT_EQ(r["curseurs"][b], 202);
    EXPECT_EQ(r["curseurs"][c], 1);
    ASSERT_EQ(r["echanges"].size(), 1u);
    EXPECT_EQ(r["echanges"][0]["camera"], "Calme");
}

// ---- inventory -----------------------------------------------------------------------------

TEST_F(Calibration, InventaireChoixDeLaCamera) {
    EXPECT_EQ(actions->inventaire_api(Json::object()), (Json{{"ok", false}, {"raison", "aucune caméra sélectionnée"}}));
    auto rt = ouvrir("Chaire");
    // An id that matches nothing is refused even with a camera selected, whereas a null id means
    // the selected one.
    EXPECT_EQ(actions->inventaire_api(Json{{"camera_id", 99}})["raison"], "aucune caméra sélectionnée");
    const Json r = actions->inventaire_api(Json{{"camera_id", nullptr}});
    // Scripted motors are not ONVIF motors, so the request is refused, but the reply still names
    // the camera.
    EXPECT_EQ(r, (Json{{"ok", false},
                       {"camera", "Chaire"},
                       {"raison", "cette caméra n'a pas de moteurs ONVIF joignables — l'inventaire passe par son service ONVIF"}}));
    // An id that is not a number throws instead of giving a refusal.
    EXPECT_THROW(actions->inventaire_api(Json{{"camera_id", "deux"}}), ErreurValeur);

    essai::CameraOnvif cam;
    // Opened without being selected, so the inventory below has to find it by its id.
    auto onvif = ouvrir("Onvif", Json::object(), false, false);
    ptz::ParametresOnvif p = cam.parametres();
    p.timeout = 2.0;
    onvif->ptz.store(ptz::OnvifSoapBackend::creer(p));
    const Json inv = actions->inventaire_api(Json{{"camera_id", onvif->id}});
    EXPECT_EQ(inv["ok"], true);
    EXPECT_EQ(inv["camera"], "Onvif");
    EXPECT_EQ(inv["sections"].size(), 5u);
    // Read only: nothing but reads reached the camera.
    for (const auto& op : cam.operations()) EXPECT_EQ(op.rfind("Get", 0), 0u) << op;
}

// ---- speed calibration ---------------------------------------------------------------------

TEST_F(Calibration, EtalonnageRefus) {
    // start_calibration returns nothing; a refusal can be seen in the log alone, as an error
    // without a camera and as a warning when a run is under way.
    actions->start_calibration();
    EXPECT_TRUE(journal_contient("error Étalonnage : aucune caméra motorisée sélectionnée"));
    auto rt = ouvrir("Chaire");
    // Raised by hand to stand for a run in progress. The refused call must leave the flag up, as
    // it belongs to that run, and must send no command to the motors.
    rt->calibrating.store(true);
    actions->start_calibration();
    EXPECT_TRUE(journal_contient("warn Chaire : étalonnage déjà en cours"));
    EXPECT_TRUE(rt->calibrating.load());
    EXPECT_TRUE(moteur(rt)->recus().empty());
}

TEST_F(Calibration, EtalonnageSansPosition) {
    auto rt = ouvrir("Chaire", Json{{"speed_calibration", vitesses()}});
    rt->relire_etalonnage();
    const auto avant = rt->calibration.load();
    // Each position read costs 10 ms on the test clock, so time passes during reads as well as
    // during sleeps.
    moteur(rt)->pendant_lecture = [this] { horloge->avancer(0.01); };
    actions->start_calibration();
    // The calibration goes on after start_calibration returns. Log and curves are read once the
    // flag has dropped.
    ASSERT_TRUE(essai_runtime::attendre_que([&] { return !rt->calibrating.load(); }));
    std::vector<std::string> erreurs;
    for (const auto& l : journal_page())
        if (l.rfind("error ", 0) == 0) erreurs.push_back(l);
    // Exactly one error, so the run gives up on the missing position without a second complaint
    // for another axis.
    EXPECT_EQ(erreurs, std::vector<std::string>{"error Étalonnage : cette caméra ne publie pas sa position (GetStatus)"});
    EXPECT_TRUE(journal_contient("info 🎯 Étalonnage de Chaire — la caméra va bouger"));
    // Compares pointers: the runtime still holds the very same curve object, not an equal copy.
    EXPECT_EQ(rt->calibration.load(), avant);
    EXPECT_EQ(livre(rt, "speed_calibration")["points"], vitesses()["points"]);
}

TEST_F(Calibration, EtalonnageSurCameraOnvif) {
    essai::CameraOnvif cam;
    // The calibration's sleeps move the camera's clock. Pan: 0.8·c² units per second, 136·c² °/s
    // over a travel of 340°; the tilt never moves; the zoom 0.4·c units per second.
    cam.horloge(horloge);
    cam.vitesses([](int axe, double c) {
        const double signe = c < 0 ? -1.0 : 1.0;
        // For a pan command of 0.5: 0.8 × 0.25 = 0.2 units per second, times 170 degrees per unit
        // (half of 340) gives 34 °/s. The sign is put back because squaring loses it. A zoom
        // command of 0.5 gives 0.2 units per second.
        return axe == 0 ? signe * 0.8 * c * c : axe == 1 ? 0.0 : 0.4 * c;
    });
    Json ancien = vitesses();
    // Marks the old block as coming from a profile, to check that a new measurement keeps the
    // name.
    ancien["profil"] = "Modèle A";
    auto rt = ouvrir("Chaire", Json{{"speed_calibration", ancien}}, false);
    rt->relire_etalonnage();
    const auto tilt_avant = rt->tilt_calibration.load();
    ptz::ParametresOnvif p;
    p.host = "127.0.0.1";
    p.port = cam.port();
    p.username = "admin";
    p.password = "secret";
    p.timeout = 3.0;
    auto backend = ptz::OnvifSoapBackend::creer(p);
    backend->connect();
    rt->ptz.store(backend);

    actions->start_calibration();
    // The flag must already be up when the call returns; otherwise the wait below could end before
    // the run had begun.
    EXPECT_TRUE(rt->calibrating.load());
    ASSERT_TRUE(essai_runtime::attendre_que([&] { return !rt->calibrating.load(); }, 60.0));

    const Json b = livre(rt, "speed_calibration");
    // Seven commands through the pan law, rounded to two decimals: 0.18 gives 136 × 0.0324 =
    // 4.4064, stored as 4.41.
    EXPECT_EQ(b["points"], Json({{0.05, 0.34}, {0.1, 1.36}, {0.18, 4.41}, {0.3, 12.24}, {0.5, 34.0}, {0.75, 76.5}, {1.0, 136.0}}));
    // The tilt did not move, so its old curve is kept whole, here in the book and further down as
    // the same object in the runtime.
    EXPECT_EQ(b["tilt"], ancien["tilt"]);
    // The same commands at 0.4 per unit: 0.18 gives 0.072, stored as 0.07.
    EXPECT_EQ(b["zoom"]["points"],
              Json({{0.05, 0.02}, {0.1, 0.04}, {0.18, 0.07}, {0.3, 0.12}, {0.5, 0.2}, {0.75, 0.3}, {1.0, 0.4}}));
    EXPECT_EQ(b["profil"], "Modèle A");
    EXPECT_TRUE(b.contains("mesure_le"));
    EXPECT_EQ(entree(rt, "speed_calibration"), b);
    EXPECT_DOUBLE_EQ(rt->calibration.load()->max_deg_s(), 136.0);
    EXPECT_EQ(rt->tilt_calibration.load(), tilt_avant);
    EXPECT_TRUE(journal_contient(
        "warn Tilt non réétalonné : pas assez de vitesses mesurables ; ancienne courbe conservée si disponible, sinon estimation"));
    EXPECT_TRUE(journal_contient("info ✓ zoom mesuré : 0.40 de course par seconde en pleine vitesse"));
    // The starting command is the lowest one that moved the camera, 0.05, and the full speed is
    // the last pan point.
    EXPECT_TRUE(journal_contient("info ✓ Chaire étalonnée : démarre à 0.05, 136 °/s en pleine vitesse sur le pan. Les mesures "
                                 "du pan, du tilt et du zoom sont conservées séparément."));
    EXPECT_TRUE(journal_contient("info Étalonnage pan 1/7 — consigne 0.05"));
    // Left stopped.
    const auto fin = cam.position();
    horloge->avancer(5.0);
    EXPECT_EQ(cam.position(), fin);
}

TEST_F(Calibration, EtalonnageSurCameraViscaSansPosition) {
    essai::CameraVisca cam;
    auto rt = ouvrir("Visca", Json{{"speed_calibration", vitesses()}}, false);
    // The whole block is kept for comparison, so even an added date would show as a change.
    const Json avant = livre(rt, "speed_calibration");
    auto backend = std::make_shared<ptz::ViscaIPBackend>("127.0.0.1", cam.port());
    backend->connect();
    rt->ptz.store(backend);
    // Over a real socket this time, so the wait below is given 20 seconds.
    actions->start_calibration();
    ASSERT_TRUE(essai_runtime::attendre_que([&] { return !rt->calibrating.load(); }, 20.0));
    std::vector<std::string> erreurs;
    for (const auto& l : journal_page())
        if (l.rfind("error ", 0) == 0 || l.rfind("warn ", 0) == 0) erreurs.push_back(l);
    EXPECT_EQ(erreurs, std::vector<std::string>{"error Étalonnage : cette caméra ne publie pas sa position (GetStatus)"});
    EXPECT_EQ(livre(rt, "speed_calibration"), avant);
    EXPECT_FALSE(rt->calibrating.load());
}
