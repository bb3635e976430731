// The application's telemetry: what the composition publishes through the guarded publication.
#include <thread>

#include "app/app_essai.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/ptz/null.hpp"
#include "vistrel/revision.hpp"
#include "vistrel/studio/runtime.hpp"

namespace essai_app {
namespace {

using namespace vistrel;

class AmbianceEnPanne : public app::DetecteurAmbiance {
public:
    using DetecteurAmbiance::DetecteurAmbiance;
    void demarrer() override {}
    Json etat() const override { throw ErreurExecution("classifieur introuvable"); }
};

class EtatApplication : public DossierDonnees {
protected:
    std::unique_ptr<VistrelApp> construire(bool ambiance_en_panne = false) {
        Json cfg = config_minimale();
        app::Fabriques f;
        if (ambiance_en_panne) {
            cfg.erase("ambiance");
            f.ambiance = [](auto source, double seuil, auto journal) {
                return std::make_shared<AmbianceEnPanne>(source, seuil, journal);
            };
        }
        return std::make_unique<VistrelApp>(std::move(cfg), f);
    }
};

TEST_F(EtatApplication, SansCameraLesValeursAuRepos) {
    auto a = construire();
    a->status = "actif";
    a->status_message = "Prêt";
    a->_fps = 29.96;
    a->_publish_state();
    const auto t = a->hub->telemetry();
    EXPECT_EQ(t->status, "actif");
    EXPECT_EQ(t->status_message, "Prêt");
    EXPECT_EQ(t->fps, 30.0);
    EXPECT_FALSE(t->target_id);
    EXPECT_TRUE(t->in_deadzone);
    EXPECT_FALSE(t->has_target);
    EXPECT_FALSE(t->source_active);
    EXPECT_EQ(t->ptz_backend, "null");
    EXPECT_FALSE(t->ptz_connected);
    EXPECT_EQ(t->ambiance, Json::object());
    // The engine-on-disk check ran, and brought the interface date with it.
    EXPECT_FALSE(t->moteur_perime);
    EXPECT_EQ(t->ui_date, date_interface());
    // Each call is a new record.
    a->_publish_state();
    EXPECT_NE(a->hub->telemetry(), t);
}

TEST_F(EtatApplication, AmbianceEnPanneSignaleeUneFois) {
    auto a = construire(true);
    ASSERT_TRUE(a->ambiance);
    for (int i = 0; i < 4; ++i) {
        a->_publish_state();
        EXPECT_EQ(a->hub->telemetry()->ambiance, Json::object());
    }
    int lignes = 0;
    for (const auto& e : a->hub->recent_log(200))
        if (e.msg == "Télémétrie : ambiance sonore indisponible (classifieur introuvable) — le reste continue") ++lignes;
    EXPECT_EQ(lignes, 1);
    EXPECT_EQ(a->_confort_casse, (std::set<std::string>{"ambiance sonore"}));
}

TEST_F(EtatApplication, CameraAuProgramme) {
    auto a = construire();
    auto rt = studio::CameraRuntime::creer(Json{{"id", 1}, {"name", "Nef"}, {"role", "ptz"}}, Json::object(),
                                           Json{{"backend", "visca"}});
    control::Target cible;
    cible.track_id = 7;
    control::ControlOutput sortie;
    sortie.in_deadzone = false;
    sortie.has_target = true;
    rt->last_target.store(std::make_shared<const control::Target>(cible));
    rt->last_control.store(std::make_shared<const control::ControlOutput>(sortie));
    a->_publish_state(rt);
    auto t = a->hub->telemetry();
    EXPECT_EQ(t->target_id, 7);
    EXPECT_TRUE(t->has_target);
    EXPECT_FALSE(t->in_deadzone);
    EXPECT_TRUE(t->source_active);
    EXPECT_EQ(t->ptz_backend, "null");  // motors not in operation yet
    EXPECT_FALSE(t->ptz_connected);
    rt->ptz.store(std::make_shared<ptz::NullBackend>());
    a->_publish_state(rt);
    t = a->hub->telemetry();
    EXPECT_EQ(t->ptz_backend, "visca");
    EXPECT_TRUE(t->ptz_connected);
}


TEST_F(EtatApplication, PanneauDePerformance) {
    auto a = construire();
    Json p;
    std::thread autre([&] { p = a->performance_snapshot(); });
    const Json ici = a->performance_snapshot();
    autre.join();
    std::vector<std::string> cles;
    for (const auto& [k, v] : p.items()) cles.push_back(k);
    EXPECT_EQ(cles, (std::vector<std::string>{"systeme", "cameras", "affichage", "diffusion", "regularite", "calcul"}));
    EXPECT_EQ(p["cameras"], Json::array());
    EXPECT_TRUE(p["regularite"]["camera_fps"].is_null());
    EXPECT_TRUE(p["calcul"]["analyse"].is_null());
    EXPECT_EQ(p["diffusion"]["active"], false);
    // One instrument for both callers: the second of two requests within a second reads its cache.
    EXPECT_EQ(p["systeme"], ici["systeme"]);
    EXPECT_EQ(p["systeme"]["raison"], "");
}

}  // namespace
}  // namespace essai_app
