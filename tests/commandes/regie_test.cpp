// The control room's commands against a real control room with two file cameras: the member
// frame (absent, null, value), buses, takes with each transition, the default transition and its
// pin, the tuning monitor, and the overlay, analysis-rate, compute and video-return settings
// confirmed from the values stored.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "commandes/essai_regie.hpp"
#include "vistrel/acceleration.hpp"
#include "vistrel/server/commandes/regie.hpp"

namespace vistrel::server::commandes {
namespace {

using essai_commandes::DetecteurLargeurs;
using essai_commandes::RegieFichiers;
using studio::IdCamera;

TEST(Regie, RegisteredInTheirOrderAfterTheCore) {
    const std::vector<std::string> attendus = {
        "studio_select",      "studio_preview",    "studio_take",
        "studio_program",     "studio_pin_transition", "studio_transition",
        "camera_detail",      "studio_overlay",    "overlay_deadzone",
        "studio_track_all",   "studio_economie_hors_antenne", "studio_acceleration",
        "studio_off_air_fps", "studio_on_air_fps", "studio_infer_width",
        "studio_retour_une_sur", "studio_apercu",  "set_skeleton"};
    TableCommandes t;
    enregistrer_regie(t);
    EXPECT_EQ(t.noms(), attendus);
    EXPECT_EQ(t.trouver("studio_take"), &_cmd_studio_take);
    for (const auto& nom : attendus) EXPECT_EQ(_COMMANDES().trouver(nom), t.trouver(nom)) << nom;
}

// The four conversions of the frame, each with its member absent, null and given.
TEST_F(RegieFichiers, MembersAbsentNullOrGiven) {
    struct Cas {
        Json cmd;
        IdCamera selection;  // after the command, from a selection of b
        std::string refus;   // the page's error line, empty when none
    };
    const std::vector<Cas> cas = {
        {{{"action", "studio_select"}}, std::nullopt, ""},
        {{{"action", "studio_select"}, {"camera_id", nullptr}}, std::nullopt, ""},
        {{{"action", "studio_select"}, {"camera_id", a}}, id(a), ""},
        {{{"action", "studio_select"}, {"camera_id", std::to_string(a)}}, id(a), ""},
        {{{"action", "studio_select"}, {"camera_id", static_cast<double>(a) + 0.9}}, id(a), ""},
        {{{"action", "studio_select"}, {"camera_id", 999}}, id(b), ""},
        {{{"action", "studio_select"}, {"camera_id", "3.9"}}, id(b), "Commande « studio_select » refusée : ValueError"},
        {{{"action", "studio_select"}, {"camera_id", Json::array({a})}}, id(b),
         "Commande « studio_select » refusée : TypeError"},
        {{{"action", "studio_select"}, {"camera_id", 1e30}}, id(b),
         "Commande « studio_select » refusée : OverflowError"},
    };
    for (const auto& c : cas) {
        studio->select(b);
        app.oublier();
        appliquer(c.cmd);
        EXPECT_EQ(studio->selected.load(), c.selection) << c.cmd.dump();
        const auto erreurs = app.page("error");
        if (c.refus.empty()) {
            EXPECT_TRUE(erreurs.empty()) << c.cmd.dump();
        } else {
            ASSERT_EQ(erreurs.size(), 1u) << c.cmd.dump();
            EXPECT_EQ(erreurs[0].rfind(c.refus, 0), 0u) << erreurs[0];
        }
    }

    // Required: absent names the member, null fails its conversion; the programme stays.
    const IdCamera pgm = studio->mixer.pgm();
    app.oublier();
    appliquer({{"action", "studio_program"}});
    appliquer({{"action", "studio_program"}, {"camera_id", nullptr}});
    appliquer({{"action", "studio_program"}, {"camera_id", "3.9"}});
    const auto erreurs = app.page("error");
    ASSERT_EQ(erreurs.size(), 3u);
    EXPECT_EQ(erreurs[0], "Commande « studio_program » refusée : KeyError — membre requis absent : camera_id");
    EXPECT_EQ(erreurs[1].rfind("Commande « studio_program » refusée : TypeError — ", 0), 0u) << erreurs[1];
    EXPECT_EQ(erreurs[2].rfind("Commande « studio_program » refusée : ValueError — ", 0), 0u) << erreurs[2];
    EXPECT_EQ(studio->mixer.pgm(), pgm);

    // Flags: absent takes the default, null and 0 are false, the text "false" is true.
    const std::vector<std::pair<std::optional<Json>, bool>> drapeaux = {
        {std::nullopt, true}, {Json(nullptr), false}, {Json(0), false},   {Json(""), false},
        {Json::array(), false}, {Json("false"), true}, {Json(2), true}};
    for (const auto& [valeur, ouvert] : drapeaux) {
        studio->detail_camera = std::nullopt;
        Json cmd = {{"action", "camera_detail"}, {"camera_id", a}};
        if (valeur) cmd["value"] = *valeur;
        appliquer(cmd);
        EXPECT_EQ(studio->detail_camera.load(), ouvert ? id(a) : std::nullopt) << cmd.dump();
    }
}

TEST_F(RegieFichiers, PreviewAndForcedProgramme) {
    ASSERT_EQ(studio->mixer.pgm(), id(a));
    ASSERT_EQ(studio->mixer.pvw(), id(b));
    appliquer({{"action", "studio_preview"}, {"camera_id", a}});  // the programme camera
    EXPECT_EQ(studio->mixer.pvw(), id(b));
    appliquer({{"action", "studio_preview"}, {"camera_id", 999}});
    EXPECT_EQ(studio->mixer.pvw(), id(b));
    appliquer({{"action", "studio_preview"}});
    EXPECT_EQ(studio->mixer.pvw(), std::nullopt);
    appliquer({{"action", "studio_preview"}, {"camera_id", std::to_string(b)}});
    EXPECT_EQ(studio->mixer.pvw(), id(b));

    // Forced: no transition, the preview loses the camera; the id is not checked.
    appliquer({{"action", "studio_program"}, {"camera_id", static_cast<double>(b) + 0.9}});
    EXPECT_EQ(studio->mixer.pgm(), id(b));
    EXPECT_EQ(studio->mixer.pvw(), std::nullopt);
    EXPECT_FALSE(studio->mixer.in_transition());
    appliquer({{"action", "studio_program"}, {"camera_id", "77"}});
    EXPECT_EQ(studio->mixer.pgm(), 77);
    EXPECT_TRUE(app.page("error").empty());
}

TEST_F(RegieFichiers, TakesWithEachTransition) {
    struct Cas {
        Json kind;
        std::string joue;
    };
    // mix and dip fade over the default half second; an unknown kind plays the default (cut).
    const std::vector<Cas> cas = {{"mix", "mix"}, {"dip", "dip"}, {"cut", "cut"}, {"wipe", "cut"}, {Json(), "cut"}};
    for (const auto& c : cas) {
        const IdCamera avant = studio->mixer.pgm();
        const IdCamera suivante = studio->mixer.pvw();
        Json cmd = {{"action", "studio_take"}};
        if (!c.kind.is_null()) cmd["kind"] = c.kind;
        app.oublier();
        appliquer(cmd);
        EXPECT_EQ(studio->mixer.pgm(), suivante) << cmd.dump();
        EXPECT_EQ(studio->mixer.pvw(), avant);
        EXPECT_EQ(studio->mixer.kind(), c.joue) << cmd.dump();
        EXPECT_EQ(studio->mixer.in_transition(), c.joue != "cut");
        EXPECT_EQ(studio->mixer.transition(), "cut");  // not remembered
        EXPECT_EQ(app.page("info"), std::vector<std::string>{"À l'antenne : " + studio->_name(*suivante)});
    }
    // Remembered, the text "false" included: the kind becomes the default.
    appliquer({{"action", "studio_take"}, {"kind", "dip"}, {"remember", "false"}});
    EXPECT_EQ(studio->mixer.transition(), "dip");
    EXPECT_EQ(prefs()["transition"], "dip");
}

TEST_F(RegieFichiers, RefusedTakeStillChangesTheDefault) {
    appliquer({{"action", "studio_preview"}});
    ASSERT_EQ(studio->mixer.pvw(), std::nullopt);
    app.oublier();
    appliquer({{"action", "studio_take"}, {"kind", "mix"}, {"remember", true}});
    EXPECT_EQ(app.page("warn"), std::vector<std::string>{"Rien en préparation"});
    EXPECT_TRUE(app.page("info").empty());
    EXPECT_EQ(studio->mixer.pgm(), id(a));
    EXPECT_EQ(studio->mixer.transition(), "mix");

    // Pinned, a remembered take leaves the default alone.
    appliquer({{"action", "studio_pin_transition"}, {"kind", "dip"}});
    appliquer({{"action", "studio_preview"}, {"camera_id", b}});
    appliquer({{"action", "studio_take"}, {"kind", "cut"}, {"remember", true}});
    EXPECT_EQ(studio->mixer.pgm(), id(b));
    EXPECT_EQ(studio->mixer.transition(), "dip");
}

TEST_F(RegieFichiers, PinAndTransitionReports) {
    const std::vector<std::pair<Json, std::string>> epingles = {
        {{{"action", "studio_pin_transition"}, {"kind", "mix"}}, "Transition par défaut : Fondu"},
        {{{"action", "studio_pin_transition"}, {"kind", "mix"}}, "Transition par défaut : la dernière utilisée"},
        {{{"action", "studio_pin_transition"}, {"kind", "dip"}}, "Transition par défaut : Fondu au noir"},
        {{{"action", "studio_pin_transition"}, {"kind", "mix"}}, "Transition par défaut : Fondu"},
        {{{"action", "studio_pin_transition"}, {"kind", 4}}, "Transition par défaut : la dernière utilisée"},
        {{{"action", "studio_pin_transition"}}, "Transition par défaut : la dernière utilisée"},
    };
    for (const auto& [cmd, ligne] : epingles) {
        app.oublier();
        appliquer(cmd);
        EXPECT_EQ(app.page("info"), std::vector<std::string>{ligne}) << cmd.dump();
    }
    EXPECT_FALSE(prefs()["transition_pinned"].get<bool>());

    const std::vector<std::pair<Json, std::string>> transitions = {
        {{{"action", "studio_transition"}, {"kind", "wipe"}, {"duration_ms", 2500}}, "Transition : Fondu 2500 ms"},
        {{{"action", "studio_transition"}, {"duration_ms", 60000}}, "Transition : Fondu 10000 ms"},
        {{{"action", "studio_transition"}, {"kind", "dip"}, {"duration_ms", -5}}, "Transition : Fondu au noir 0 ms"},
        {{{"action", "studio_transition"}, {"duration_ms", "1000"}}, "Transition : Fondu au noir 1000 ms"},
        {{{"action", "studio_transition"}, {"duration_ms", "abc"}}, "Transition : Fondu au noir 1000 ms"},
        {{{"action", "studio_transition"}, {"duration_ms", "nan"}}, "Transition : Fondu au noir 0 ms"},
        {{{"action", "studio_transition"}, {"kind", "cut"}}, "Transition : Coupe 0 ms"},
        {{{"action", "studio_transition"}, {"duration_ms", nullptr}}, "Transition : Coupe 0 ms"},
    };
    for (const auto& [cmd, ligne] : transitions) {
        app.oublier();
        appliquer(cmd);
        EXPECT_EQ(app.page("info"), std::vector<std::string>{ligne}) << cmd.dump();
    }
    EXPECT_EQ(prefs()["transition"], "cut");
}

TEST_F(RegieFichiers, TuningMonitorClosesOnlyItsOwnId) {
    appliquer({{"action", "camera_detail"}, {"camera_id", a}});
    EXPECT_EQ(studio->detail_camera.load(), id(a));
    appliquer({{"action", "camera_detail"}, {"camera_id", b}, {"value", false}});
    EXPECT_EQ(studio->detail_camera.load(), id(a));
    appliquer({{"action", "camera_detail"}, {"camera_id", b}});
    EXPECT_EQ(studio->detail_camera.load(), id(b));
    appliquer({{"action", "camera_detail"}, {"value", false}});  // no id: not the open one
    EXPECT_EQ(studio->detail_camera.load(), id(b));
    appliquer({{"action", "camera_detail"}, {"camera_id", b}, {"value", false}});
    EXPECT_EQ(studio->detail_camera.load(), std::nullopt);
    appliquer({{"action", "camera_detail"}, {"camera_id", a}});
    appliquer({{"action", "camera_detail"}, {"camera_id", 999}});
    EXPECT_EQ(studio->detail_camera.load(), std::nullopt);
    EXPECT_TRUE(app.page().empty());
}

// Each setting's page line, made from the value the control room stored.
TEST_F(RegieFichiers, SettingsConfirmedFromTheStoredValue) {
    auto detecteur = std::make_shared<DetecteurLargeurs>();
    app.detecteur = detecteur;
    const double infini = std::numeric_limits<double>::infinity();
    struct Cas {
        Json cmd;
        std::string ligne;  // empty: no info line
    };
    const std::vector<Cas> cas = {
        {{{"action", "studio_off_air_fps"}, {"value", 45}}, "Cadence hors antenne : 30 fps"},
        {{{"action", "studio_off_air_fps"}, {"value", -1}}, "Cadence hors antenne : 0 fps"},
        {{{"action", "studio_off_air_fps"}}, "Cadence hors antenne : 1 fps"},
        {{{"action", "studio_off_air_fps"}, {"value", 0.5}}, "Cadence hors antenne : 0.5 fps"},
        {{{"action", "studio_off_air_fps"}, {"value", 0.00001}}, "Cadence hors antenne : 1e-05 fps"},
        {{{"action", "studio_off_air_fps"}, {"value", "12.5"}}, "Cadence hors antenne : 12.5 fps"},
        {{{"action", "studio_on_air_fps"}, {"value", 0}}, "Cadence antenne : 1 fps"},
        {{{"action", "studio_on_air_fps"}, {"value", 120}}, "Cadence antenne : 60 fps"},
        {{{"action", "studio_on_air_fps"}, {"value", 10.0 / 3.0}}, "Cadence antenne : 3.33333 fps"},
        {{{"action", "studio_on_air_fps"}}, "Cadence antenne : 2 fps"},
        {{{"action", "studio_on_air_fps"}, {"value", "vite"}}, ""},
        {{{"action", "studio_infer_width"}, {"value", 700}}, "Résolution d'analyse : 700 px"},
        {{{"action", "studio_infer_width"}, {"value", 0}}, "Résolution d'analyse : défaut px"},
        {{{"action", "studio_infer_width"}, {"value", -5}}, "Résolution d'analyse : défaut px"},
        {{{"action", "studio_retour_une_sur"}, {"value", 0}}, "Programme affiché : toutes les images"},
        {{{"action", "studio_retour_une_sur"}, {"value", 5}}, "Programme affiché : une image sur 3 (réglage)"},
        {{{"action", "studio_retour_une_sur"}, {"value", 2.9}}, "Programme affiché : une image sur 2 (réglage)"},
        {{{"action", "studio_retour_une_sur"}}, "Programme affiché : toutes les images"},
        {{{"action", "studio_retour_une_sur"}, {"value", " 2 "}}, "Programme affiché : une image sur 2 (réglage)"},
        {{{"action", "studio_retour_une_sur"}, {"value", "2.5"}}, ""},
        {{{"action", "studio_retour_une_sur"}, {"value", nullptr}}, ""},
        {{{"action", "studio_retour_une_sur"}, {"value", Json::array({2})}}, ""},
        {{{"action", "studio_retour_une_sur"}, {"value", infini}}, ""},
        {{{"action", "studio_apercu"}, {"width", 4000}, {"quality", 100}}, "Retour vidéo : 1920 px, qualité 95"},
        {{{"action", "studio_apercu"}}, "Retour vidéo : défaut px, qualité défaut"},
        {{{"action", "studio_apercu"}, {"width", "640"}, {"quality", 60}}, "Retour vidéo : 640 px, qualité 60"},
        {{{"action", "studio_track_all"}}, "Suivi sur toutes les caméras"},
        {{{"action", "studio_track_all"}, {"value", 0}}, "Suivi limité aux caméras qui pilotent"},
        {{{"action", "studio_economie_hors_antenne"}, {"value", "non"}},
         "Économie hors antenne : les caméras hors antenne sont converties à la cadence de leur analyse (jamais "
         "pendant un direct)"},
        {{{"action", "studio_economie_hors_antenne"}}, "Économie hors antenne coupée : toutes les caméras à leur cadence"},
        {{{"action", "set_skeleton"}, {"value", "false"}}, "Squelette affiché"},
        {{{"action", "set_skeleton"}}, "Squelette masqué"},
        {{{"action", "studio_overlay"}, {"value", true}}, ""},
        {{{"action", "overlay_deadzone"}, {"value", 1}}, ""},
    };
    for (const auto& c : cas) {
        app.oublier();
        appliquer(c.cmd);
        const auto lignes = app.page("info");
        if (c.ligne.empty())
            EXPECT_TRUE(lignes.empty()) << c.cmd.dump();
        else
            EXPECT_EQ(lignes, std::vector<std::string>{c.ligne}) << c.cmd.dump();
    }
    EXPECT_EQ(detecteur->largeurs, std::vector<long long>{700});  // a width of 0 leaves the detector alone
    EXPECT_EQ(app.apercus, 3);
    EXPECT_FALSE(app.squelette);

    const Json p = prefs();
    EXPECT_EQ(p["off_air_fps"], 12.5);
    EXPECT_EQ(p["on_air_fps"], 2.0);
    EXPECT_EQ(p["infer_width"], 0);
    EXPECT_EQ(p["retour_une_sur"], 2);
    EXPECT_EQ(p["apercu_width"], 640);
    EXPECT_EQ(p["apercu_quality"], 60);
    EXPECT_EQ(p["track_all"], false);
    EXPECT_EQ(p["economie_hors_antenne"], false);
    EXPECT_EQ(p["incrustations"]["suivi"], true);
    EXPECT_EQ(p["incrustations"]["cadrage"], true);
    EXPECT_EQ(studio->retour_une_sur.load(), 2);
}

TEST_F(RegieFichiers, RefusalsKeepWhatWasDoneBefore) {
    const double infini = std::numeric_limits<double>::infinity();
    appliquer({{"action", "studio_on_air_fps"}, {"value", "vite"}});
    appliquer({{"action", "studio_retour_une_sur"}, {"value", infini}});
    appliquer({{"action", "studio_retour_une_sur"}, {"value", "beaucoup"}});  // ignored, not refused
    const auto erreurs = app.page("error");
    ASSERT_EQ(erreurs.size(), 2u);
    EXPECT_EQ(erreurs[0].rfind("Commande « studio_on_air_fps » refusée : ValueError — ", 0), 0u) << erreurs[0];
    EXPECT_EQ(erreurs[1].rfind("Commande « studio_retour_une_sur » refusée : OverflowError — ", 0), 0u) << erreurs[1];
    EXPECT_EQ(studio->on_air_fps.load(), 2.0);

    // The width is stored before the quality is read: it stays, not saved, applied or told.
    app.oublier();
    appliquer({{"action", "studio_apercu"}, {"width", 800}, {"quality", "haute"}});
    EXPECT_EQ(studio->apercu_width.load(), 800);
    EXPECT_EQ(app.apercus, 0);
    EXPECT_TRUE(app.page("info").empty());
    EXPECT_EQ(app.page("error").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "studio.json") && prefs()["apercu_width"] == 800);
}

TEST_F(RegieFichiers, ComputeModeNamedFromTheModeInForce) {
    const std::string queue =
        " — caméras à leur prochaine connexion, direct au prochain lancement, analyse au prochain démarrage du logiciel";
    const std::vector<std::pair<std::optional<Json>, std::string>> cas = {
        {Json(" GPU "), "gpu"}, {Json("cpu"), "cpu"}, {Json(5), "auto"},
        {Json(nullptr), "auto"}, {std::nullopt, "auto"}, {Json("tpu"), "auto"}};
    const std::map<std::string, std::string> noms = {
        {"auto", "Automatique"}, {"gpu", "Carte graphique"}, {"cpu", "Processeur"}};
    for (const auto& [valeur, mode] : cas) {
        Json cmd = {{"action", "studio_acceleration"}};
        if (valeur) cmd["value"] = *valeur;
        app.oublier();
        appliquer(cmd);
        EXPECT_EQ(studio->acceleration, mode) << cmd.dump();
        EXPECT_EQ(acceleration::mode(), mode);
        EXPECT_EQ(app.page("info"), std::vector<std::string>{"Calcul : " + noms.at(mode) + queue});
        EXPECT_EQ(prefs()["acceleration"], mode);
    }
    acceleration::regler("auto");
}

// Without a control room the commands change nothing and say nothing.
TEST(Regie, WithoutControlRoomNothingHappens) {
    essai_commandes::AppEssai app;
    for (const char* nom : {"studio_select", "studio_take", "studio_pin_transition", "studio_transition",
                            "camera_detail", "studio_track_all", "studio_off_air_fps", "studio_apercu"})
        commandes::apply(app, {{"action", nom}});
    EXPECT_TRUE(app.page().empty());
}

}  // namespace
}  // namespace vistrel::server::commandes
