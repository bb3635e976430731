// Servo tuning saved in the camera book before it applies, framing rules, the trial switch and
// the control room's maintenance commands.
#include <gtest/gtest.h>

#include "pairs/borne.hpp"
#include "commandes/essai_commandes.hpp"
#include "studio/essai_runtime.hpp"
#include "tests/vistrel/store_essai.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/coffre.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::server::commandes {
namespace {

using essai_commandes::AppEssai;
using essai_commandes::PontEssai;
using studio::CameraRuntime;
namespace fs = std::filesystem;

class Reglages : public essai::DossierDonnees {
protected:
    void SetUp() override {
        essai::DossierDonnees::SetUp();
        chemin = dir / "carnet" / "cameras.json";
        fs::create_directories(chemin.parent_path());
        carnet = std::make_shared<store::CameraStore>(chemin, std::make_shared<store::CoffreMemoire>());
        nef = ouvrir("Nef");
        app.carnet = carnet.get();
        app.cameras_ouvertes.emplace_back(nef->id, nef);
        app.programme = nef;
    }
    void TearDown() override {
        for (auto& [id, rt] : app.cameras_ouvertes) {
            rt->stop();
            EXPECT_TRUE(rt->wait_stopped(essai::BORNE_S));
        }
        essai::DossierDonnees::TearDown();
    }
    std::shared_ptr<CameraRuntime> ouvrir(const std::string& nom) {
        const Json e = carnet->add(nom, Json{{"source", "rtsp"}, {"url", "rtsp://127.0.0.1:1/" + nom}});
        studio::OptionsRuntime o;
        o.horloge = std::make_shared<HorlogeEssai>();
        return CameraRuntime::creer(e, Json::object(), Json(), o);
    }
    Json livre(std::int64_t id) { return carnet->get(id)->value("tuning", Json::object()); }
    void commande(const Json& c) { commandes::apply(app, c); }

    fs::path chemin;
    std::shared_ptr<store::CameraStore> carnet;
    std::shared_ptr<CameraRuntime> nef;
    AppEssai app;
};

TEST_F(Reglages, PidBoundedSavedAppliedAndLogged) {
    auto c = std::make_shared<control::FramingController>(Json::object(), Json::object());
    nef->controller.store(c);
    commande({{"action", "set_pid"}, {"kp", 9999}});
    EXPECT_EQ(livre(nef->id)["kp"], 5.0);
    EXPECT_EQ((*nef->tuning.load())["kp"], 5.0);
    EXPECT_EQ((*nef->camera.load())["tuning"]["kp"], 5.0);
    EXPECT_DOUBLE_EQ(c->pid_pan().kp, 5.0);
    commande({{"action", "set_pid"}, {"ki", 0.05}});
    EXPECT_EQ(livre(nef->id), (Json{{"kp", 5.0}, {"ki", 0.05}}));
    // No gain: nothing, not even with no camera.
    app.programme = nullptr;
    commande({{"action", "set_pid"}});
    commande({{"action", "set_pid"}, {"kd", 1}});
    app.programme = nef;
    commande({{"action", "set_pid"}, {"kd", "abc"}});
    EXPECT_EQ(livre(nef->id), (Json{{"kp", 5.0}, {"ki", 0.05}}));
    EXPECT_EQ(app.page("info"), (std::vector<std::string>{"PID de Nef : kp=5.00", "PID de Nef : ki=0.05"}));
    const auto erreurs = app.page("error");
    ASSERT_EQ(erreurs.size(), 2u);
    EXPECT_EQ(erreurs[0], "Commande « set_pid » refusée : ValueError — Aucune caméra ouverte : sélectionnez une caméra d’abord");
}

TEST_F(Reglages, TheCameraBeingSetUp) {
    auto chaire = ouvrir("Chaire");
    app.cameras_ouvertes.emplace_back(chaire->id, chaire);
    app.selection = chaire;
    commande({{"action", "set_framing"}, {"max_speed", 0}, {"lissage_s", -1}});
    EXPECT_EQ(livre(chaire->id), (Json{{"max_speed", 0.02}, {"lissage_s", 0.0}}));
    EXPECT_EQ(livre(nef->id), Json::object());
    commande({{"action", "set_zoom_adaptatif"}, {"camera_id", std::to_string(nef->id)}, {"value", false}});
    EXPECT_EQ(livre(nef->id), (Json{{"zoom_adaptatif", false}}));
    commande({{"action", "set_zoom_adaptatif"}});
    EXPECT_EQ(livre(chaire->id)["zoom_adaptatif"], true);
    commande({{"action", "set_zoom_adaptatif"}, {"camera_id", 77}});
    EXPECT_EQ(app.page("info"),
              (std::vector<std::string>{"Zoom adaptatif de Nef : désactivé", "Zoom adaptatif de Chaire : activé"}));
    EXPECT_EQ(app.page("error"), std::vector<std::string>{"Commande « set_zoom_adaptatif » refusée : ValueError — "
                                                          "Aucune caméra ouverte : sélectionnez une caméra d’abord"});
}

TEST_F(Reglages, RefusedBookWriteChangesNothing) {
    commande({{"action", "set_pid"}, {"kp", 1.2}});
    auto c = std::make_shared<control::FramingController>(Json::object(), Json::object());
    nef->controller.store(c);
    nef->apply_tuning();
    fs::remove_all(chemin.parent_path());
    commande({{"action", "set_pid"}, {"kp", 3}});
    EXPECT_EQ(app.page("error"), std::vector<std::string>{"Commande « set_pid » refusée : RuntimeError — Réglages non "
                                                          "enregistrés dans le carnet de caméras"});
    EXPECT_EQ((*nef->tuning.load())["kp"], 1.2);
    EXPECT_EQ(carnet->get(nef->id)->value("tuning", Json::object())["kp"], 1.2);
    EXPECT_DOUBLE_EQ(c->pid_pan().kp, 1.2);

    // A source opened by hand is not in the book.
    studio::OptionsRuntime o;
    o.horloge = std::make_shared<HorlogeEssai>();
    auto main = CameraRuntime::creer(Json{{"id", -1}, {"name", "USB"}}, Json::object(), Json(), o);
    app.cameras_ouvertes.emplace_back(-1, main);
    app.selection = main;
    commande({{"action", "set_framing"}, {"slew_rate", 3}});
    EXPECT_EQ(app.page("error").back(), "Commande « set_framing » refusée : KeyError — Caméra absente du carnet : -1");
    EXPECT_EQ(*main->tuning.load(), Json::object());
}

TEST_F(Reglages, AxisAnglesReanchorZonesFromBoxesReadBefore) {
    PontEssai pont;
    app.pont = &pont;
    pont.boites = Json{{"4", Json::array({0.1, 0.2, 0.3, 0.4})}};
    pont.zones = 2;
    commande({{"action", "set_echelle_axe"}, {"pan_min_deg", -170}, {"pan_max_deg", 170}, {"tilt_zero_deg", 2.5}});
    const std::string id = std::to_string(nef->id);
    EXPECT_EQ(pont.appels, (std::vector<std::string>{"boites_a_l_ecran " + id,
                                                     "reancrer " + id + " {\"4\":[0.1,0.2,0.3,0.4]}"}));
    EXPECT_EQ(livre(nef->id), (Json{{"pan_min_deg", -170.0}, {"pan_max_deg", 170.0}, {"tilt_zero_deg", 2.5}}));
    EXPECT_EQ(app.page("info").back(), "Angles des axes de Nef : pan_min -170° pan_max 170° tilt_zero 2° — 2 zones recalées");

    pont.zones = 1;
    commande({{"action", "set_echelle_axe"}, {"pan_range_deg", 400}});
    EXPECT_EQ(livre(nef->id), (Json{{"tilt_zero_deg", 2.5}, {"pan_range_deg", 400.0}}));
    EXPECT_EQ(app.page("info").back(), "Angles des axes de Nef : pan_range 400° — 1 zone recalée");

    pont.appels.clear();
    commande({{"action", "set_echelle_axe"}, {"tilt_range_deg", 90}, {"tilt_max_deg", 40}});
    EXPECT_EQ(app.page("error").back(), "Commande « set_echelle_axe » refusée : ValueError — Choisissez une course ou "
                                        "des bornes pour l’axe tilt");
    EXPECT_EQ(pont.appels, std::vector<std::string>{"boites_a_l_ecran " + id});
    EXPECT_EQ(livre(nef->id), (Json{{"tilt_zero_deg", 2.5}, {"pan_range_deg", 400.0}}));

    pont.zones = 0;
    commande({{"action", "set_echelle_axe"}, {"tilt_min_deg", -30}});
    EXPECT_EQ(app.page("info").back(), "Angles des axes de Nef : tilt_min -30°");
    commande({{"action", "set_echelle_axe"}});
    EXPECT_EQ(app.page("info").size(), 3u);
}

TEST_F(Reglages, RulesSwitchAndMaintenance) {
    commande({{"action", "set_cadrage"}});
    commande({{"action", "set_cadrage"}, {"douceur", 0.5}, {"rien", 1}});
    commande({{"action", "set_etalonnage_vitesse"}, {"value", false}});
    EXPECT_FALSE(nef->etalonnage_vitesse.load());
    commande({{"action", "set_etalonnage_vitesse"}});
    EXPECT_TRUE(nef->etalonnage_vitesse.load());
    commande({{"action", "calibrate_speeds"}});
    commande({{"action", "_reload_camera"}, {"camera_id", "4"}});
    commande({{"action", "_reload_camera"}});
    commande({{"action", "_role_fixe"}, {"camera_id", 5}});
    EXPECT_EQ(app.appels, (std::vector<std::string>{"set_cadrage {\"douceur\":0.5,\"rien\":1}", "start_calibration",
                                                   "reload_camera 4", "_role_fixe 5"}));
    EXPECT_EQ(app.page("warn"),
              std::vector<std::string>{"Nef : courbes de vitesse IGNORÉES (essai — rétabli au redémarrage)"});
    EXPECT_EQ(app.page("info"), (std::vector<std::string>{"Règles de cadrage mises à jour",
                                                          "Nef : courbes de vitesse de nouveau utilisées"}));
    EXPECT_EQ(app.page("error").size(), 1u);
    app.programme = nullptr;
    commande({{"action", "set_etalonnage_vitesse"}, {"value", false}});
    EXPECT_EQ(app.page("warn").size(), 1u);
}

}  // namespace
}  // namespace vistrel::server::commandes
