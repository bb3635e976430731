// The control room's construction from the configuration and studio.json, its saved
// preferences and the deferred writer that keeps the disk off the control-room loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "studio/essai_studio.hpp"
#include "vistrel/acceleration.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/cadrage.hpp"

namespace vistrel::studio {
namespace {

using journal::Niveau;
namespace fs = std::filesystem;

class Construction : public essai_studio::Regie {
protected:
    void fichier(const std::string& texte) { ecrire(dir / "studio.json", texte); }
    std::vector<std::string> avertissements() { return journal->messages("vistrel.studio.studio", Niveau::WARNING); }
};

TEST_F(Construction, DefaultsWithoutFileOrSection) {
    Studio& s = ouvrir();
    EXPECT_EQ(s.mixer.size(), cv::Size(1280, 720));
    EXPECT_EQ(s.mixer.transition(), "cut");
    EXPECT_DOUBLE_EQ(s.mixer.duration(), 0.5);
    EXPECT_DOUBLE_EQ(s.on_air_fps, 2.0);
    EXPECT_DOUBLE_EQ(s.off_air_fps, 1.0);
    EXPECT_DOUBLE_EQ(s._on_air_target, 2.0);
    EXPECT_DOUBLE_EQ(s._off_air_target, 1.0);
    EXPECT_TRUE(s.track_all);
    EXPECT_TRUE(s.auto_throttle);
    EXPECT_FALSE(s.economie_hors_antenne);
    EXPECT_FALSE(s.telecommande_reseau);
    EXPECT_FALSE(s.transition_pinned);
    EXPECT_EQ(s.acceleration, "auto");
    EXPECT_EQ(s.incrustations, Json::parse(R"({"zones": false, "suivi": false, "cadrage": false})"));
    EXPECT_EQ(*s.reid_seuils.load(), Json::parse(R"({"corps": 0.62, "visage": 0.4})"));
    EXPECT_EQ(s.infer_width, 0);
    EXPECT_EQ(s.apercu_width, 0);
    EXPECT_EQ(s.apercu_quality, 0);
    EXPECT_EQ(s.capture_dir, "");
    EXPECT_EQ(s.retour_une_sur, 1);
    EXPECT_EQ(s.visage_toutes_les, 3);
    EXPECT_DOUBLE_EQ(s.min_visibilite, 0.3);
    EXPECT_TRUE(s.runtimes()->empty());
    EXPECT_TRUE(s.analyses()->empty());
    EXPECT_TRUE(s._order.empty());
    EXPECT_EQ(s.selected.load(), std::nullopt);
    EXPECT_EQ(s.detail_camera.load(), std::nullopt);
    EXPECT_EQ(s.programme_sortie.load(), nullptr);
    EXPECT_FALSE(s._throttled);
    EXPECT_EQ(*s.cadrage.load(), vision::ReglesCadrage::from_dict(Json::object()));
    EXPECT_EQ(*s.synchro_video.load(), video::reglages_video());
    EXPECT_NE(s._prefs_ecrivain, nullptr);
    EXPECT_EQ(s._prefs_ecrivain->nom, "prefs-regie");
    EXPECT_TRUE(avertissements().empty());
    // Nothing is written by a start.
    EXPECT_FALSE(fs::exists(dir / "studio.json"));
}

TEST_F(Construction, FileWinsOverSectionKeyByKey) {
    fichier(R"({"on_air_fps": 6})");
    EXPECT_DOUBLE_EQ(ouvrir(Json::parse(R"({"studio": {"on_air_fps": 4, "off_air_fps": 0.5}})")).on_air_fps, 6.0);
    EXPECT_DOUBLE_EQ(studio->off_air_fps, 0.5);
    fichier(R"({"track_all": false})");
    EXPECT_DOUBLE_EQ(ouvrir(Json::parse(R"({"studio": {"on_air_fps": 4}})")).on_air_fps, 4.0);
    EXPECT_FALSE(studio->track_all);
}

TEST_F(Construction, SavedReadersNeverFail) {
    struct Cas {
        const char* fichier;
        Json incrustations, reid;
        std::int64_t retour;
        const char* acceleration;
    };
    const Json off = Json::parse(R"({"zones": false, "suivi": false, "cadrage": false})");
    const Json defaut = Json::parse(R"({"corps": 0.62, "visage": 0.4})");
    const Cas cas[] = {
        {R"({"incrustations": {"zones": 1, "autre": true}, "reid": {"corps": 2, "visage": -1}})",
         Json::parse(R"({"zones": true, "suivi": false, "cadrage": false})"),
         Json::parse(R"({"corps": 0.95, "visage": 0.15})"), 1, "auto"},
        {R"({"incrustations": [1, 2], "reid": {"corps": "0.5"}, "retour_une_sur": 7})", off,
         Json::parse(R"({"corps": 0.5, "visage": 0.4})"), 3, "auto"},
        {R"({"incrustations": 3, "reid": {"corps": "beaucoup"}, "retour_une_sur": 0, "acceleration": " GPU "})", off,
         defaut, 1, "gpu"},
        {R"({"reid": {"corps": null}, "retour_une_sur": "deux", "acceleration": "turbo"})", off, defaut, 1, "auto"},
        {R"({"reid": "fort", "retour_une_sur": 2.9})", off, defaut, 2, "auto"},
        {R"({"reid": 3, "incrustations": {"suivi": "non"}})", Json::parse(R"({"zones": false, "suivi": true, "cadrage": false})"),
         defaut, 1, "auto"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.fichier);
        fichier(c.fichier);
        Studio& s = ouvrir();
        EXPECT_EQ(s.incrustations, c.incrustations);
        EXPECT_EQ(*s.reid_seuils.load(), c.reid);
        EXPECT_EQ(s.retour_une_sur, c.retour);
        EXPECT_EQ(s.acceleration, c.acceleration);
        EXPECT_EQ(acceleration::mode(), c.acceleration);
    }
    acceleration::regler("auto");
}

TEST_F(Construction, ReidReaderTable) {
    EXPECT_EQ(_reid_seuils(Json::parse(R"({"corps": true, "visage": "inf"})")),
              Json::parse(R"({"corps": 0.95, "visage": 0.9})"));
    EXPECT_EQ(_reid_seuils(Json::parse(R"({"corps": "nan", "visage": "-inf"})")),
              Json::parse(R"({"corps": 0.62, "visage": 0.15})"));
    EXPECT_EQ(_cadrage_du_fichier(Json::parse(R"({"framing": {"deadzone": 0.2}})")), Json::object());
    EXPECT_GE(_coeurs(), 1);
}

// A saved value that does not read starts with the default and one warning; a start is never
// refused for a saved file.
TEST_F(Construction, UnreadableSavedNumbersTakeTheirDefault) {
    fichier(R"({"width": "large", "height": [1], "transition_ms": "vite", "on_air_fps": "nan",
                "off_air_fps": {}, "infer_width": "3.5", "apercu_width": null, "apercu_quality": "x"})");
    Studio& s = ouvrir(Json::parse(R"({"face": {"every_n_frames": "souvent"}, "pose": {"min_visibility": "x"}})"));
    EXPECT_EQ(s.mixer.size(), cv::Size(1280, 720));
    EXPECT_DOUBLE_EQ(s.mixer.duration(), 0.5);
    EXPECT_DOUBLE_EQ(s.on_air_fps, 2.0);
    EXPECT_DOUBLE_EQ(s.off_air_fps, 1.0);
    EXPECT_EQ(s.infer_width, 0);
    EXPECT_EQ(s.apercu_width, 0);
    EXPECT_EQ(s.apercu_quality, 0);
    EXPECT_EQ(s.visage_toutes_les, 3);
    EXPECT_DOUBLE_EQ(s.min_visibilite, 0.3);
    auto w = avertissements();
    ASSERT_EQ(w.size(), 10u);
    EXPECT_NE(std::find(w.begin(), w.end(), "Préférence de régie « width » illisible (large) : valeur par défaut 1280"),
              w.end());
}

TEST_F(Construction, BoundsOnSizeAndCadences) {
    struct Cas {
        const char* fichier;
        cv::Size taille;
        double on, off;
    };
    const Cas cas[] = {
        {R"({"width": 0, "height": 100000, "on_air_fps": 100, "off_air_fps": -2})", {16, 7680}, 60.0, 0.0},
        {R"({"width": 721, "height": "481", "on_air_fps": 0.2, "off_air_fps": 45})", {720, 480}, 1.0, 30.0},
        {R"({"width": 1919.7, "height": 17, "on_air_fps": "inf", "off_air_fps": "2.5"})", {1918, 16}, 60.0, 2.5},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.fichier);
        fichier(c.fichier);
        Studio& s = ouvrir();
        EXPECT_EQ(s.mixer.size(), c.taille);
        EXPECT_DOUBLE_EQ(s.on_air_fps, c.on);
        EXPECT_DOUBLE_EQ(s.off_air_fps, c.off);
        EXPECT_DOUBLE_EQ(s._on_air_target, c.on);
    }
    EXPECT_TRUE(avertissements().empty());
}

TEST_F(Construction, EmptySectionsCountAsEmpty) {
    Studio& s = ouvrir(Json::parse(R"({"studio": null, "face": null, "pose": null})"));
    EXPECT_EQ(s.mixer.size(), cv::Size(1280, 720));
    EXPECT_EQ(s.visage_toutes_les, 3);
    EXPECT_TRUE(avertissements().empty());
    // A section of the wrong kind is set aside with a warning rather than stopping the start.
    ouvrir(Json::parse(R"({"studio": [1, 2]})"));
    EXPECT_EQ(avertissements().size(), 1u);
    EXPECT_EQ(ouvrir(Json::parse(R"({"face": {"every_n_frames": 0}, "pose": {"min_visibility": "0.5"}})")).visage_toutes_les, 1);
    EXPECT_DOUBLE_EQ(studio->min_visibilite, 0.5);
}

TEST_F(Construction, FileThatIsNotAnObjectIsIgnored) {
    fichier("[1, 2, 3]");
    Studio& s = ouvrir(Json::parse(R"({"studio": {"transition": "mix", "transition_ms": 800}})"));
    EXPECT_EQ(s.mixer.transition(), "mix");
    EXPECT_DOUBLE_EQ(s.mixer.duration(), 0.8);
    EXPECT_EQ(lire(dir / "studio.json"), "[1, 2, 3]");
}

TEST_F(Construction, TransitionOutsideKindsAndSavedRules) {
    fichier(R"({"transition": "wipe", "transition_ms": 60000,
                "cadrage": {"taille": "gros", "zoom_marge": 0.9}, "capture_dir": 12, "auto_throttle": 0})");
    Studio& s = ouvrir();
    EXPECT_EQ(s.mixer.transition(), "cut");
    EXPECT_DOUBLE_EQ(s.mixer.duration(), 10.0);
    EXPECT_EQ(s.cadrage.load()->taille, "gros");
    EXPECT_DOUBLE_EQ(s.cadrage.load()->zoom_marge, 0.3);
    EXPECT_EQ(s.capture_dir, "12");
    EXPECT_FALSE(s.auto_throttle);
}

// ---- the snapshot and its writing -----------------------------------------------------------

TEST_F(Construction, SnapshotMembersInOrder) {
    Studio& s = ouvrir();
    s._off_air_target = 1.0;
    s.off_air_fps = 0.5;  // lowered by the regulation: the operator's wish is what is saved
    s.mixer.set_duration(1.001);
    Json p = s._prefs_courantes();
    std::vector<std::string> cles;
    for (auto it = p.begin(); it != p.end(); ++it) cles.push_back(it.key());
    EXPECT_EQ(cles, (std::vector<std::string>{"transition", "transition_pinned", "transition_ms", "track_all",
                                              "economie_hors_antenne", "acceleration", "off_air_fps", "on_air_fps",
                                              "infer_width", "apercu_width", "apercu_quality", "retour_une_sur",
                                              "cadrage", "incrustations", "reid", "capture_dir",
                                              "telecommande_reseau"}));
    EXPECT_EQ(p["transition_ms"], 1000);
    EXPECT_EQ(p["off_air_fps"], 1.0);
    EXPECT_EQ(p["cadrage"], s.cadrage.load()->to_dict());
    // Copies: a later change does not reach a snapshot already taken.
    s.incrustations["zones"] = true;
    EXPECT_EQ(p["incrustations"]["zones"], false);
}

TEST_F(Construction, PreferencesSurviveARestart) {
    Studio& s = ouvrir();
    s.set_transition("mix", 1001);
    s.pin_transition("dip");
    s.set_incrustation("suivi", 1);
    s.set_cadrage(Json::parse(R"({"taille": "rapproche"})"));
    s.vider_prefs();
    Json f = fichier_prefs();
    EXPECT_EQ(f["transition"], "dip");
    EXPECT_EQ(f["transition_ms"], 1000);
    EXPECT_EQ(f.size(), 17u);
    Studio& t = ouvrir();
    EXPECT_EQ(t.mixer.transition(), "dip");
    EXPECT_TRUE(t.transition_pinned);
    EXPECT_DOUBLE_EQ(t.mixer.duration(), 1.0);
    EXPECT_TRUE(t.incrustations["suivi"].get<bool>());
    EXPECT_EQ(t.cadrage.load()->taille, "rapproche");
}

TEST_F(Construction, BurstGivesOneWriteOfTheLastSnapshot) {
    Studio& s = ouvrir();
    for (int i = 0; i < 20; ++i) s.set_transition(std::nullopt, 100 + i);
    ASSERT_TRUE(s._prefs_ecrivain->en_attente());
    horloge->avancer(0.5);
    EXPECT_EQ(s._prefs_ecrivain->ecritures(), 0);
    EXPECT_FALSE(fs::exists(dir / "studio.json"));
    horloge->avancer(0.3);
    ASSERT_TRUE(essai_studio::attendre_que([&] { return s._prefs_ecrivain->ecritures() == 1; }));
    EXPECT_EQ(fichier_prefs()["transition_ms"], 119);
    horloge->avancer(1.0);
    s._prefs_ecrivain->joindre();
    EXPECT_EQ(s._prefs_ecrivain->ecritures(), 1);
}

TEST_F(Construction, FlushWritesAtOnceAndOnlyWhatWaits) {
    Studio& s = ouvrir();
    s.vider_prefs();
    EXPECT_FALSE(fs::exists(dir / "studio.json"));
    s.set_incrustation("zones", true);
    s.vider_prefs();
    EXPECT_TRUE(fichier_prefs()["incrustations"]["zones"].get<bool>());
    EXPECT_FALSE(s._prefs_ecrivain->en_attente());
    horloge->avancer(1.0);
    s._prefs_ecrivain->joindre();
    EXPECT_EQ(s._prefs_ecrivain->ecritures(), 1);
}

TEST_F(Construction, WithoutDeferredWriterSavesInTheCaller) {
    auto o = options();
    o.sans_ecrivain = true;
    studio = std::make_unique<Studio>(Json::object(), hub, carnet, nullptr, o);
    EXPECT_EQ(studio->_prefs_ecrivain, nullptr);
    studio->set_incrustation("cadrage", "oui");
    EXPECT_TRUE(fichier_prefs()["incrustations"]["cadrage"].get<bool>());
    studio->vider_prefs();
}

TEST_F(Construction, UnreadableFileIsSetAsideAndRewritten) {
    fichier("{pas du json");
    Studio& s = ouvrir(Json::parse(R"({"studio": {"on_air_fps": 3}})"));
    EXPECT_DOUBLE_EQ(s.on_air_fps, 3.0);
    EXPECT_TRUE(fs::exists(dir / "studio.json.corrompu"));
    s.save_prefs();
    s.vider_prefs();
    EXPECT_EQ(fichier_prefs()["on_air_fps"], 3.0);
}

}  // namespace
}  // namespace vistrel::studio
