// The constructor: its order, the ambiance section, the live-output settings, the private data
// folder, and the detector readiness handed to the Auto pilot.
#include <sys/stat.h>

#include <algorithm>

#include "app/app_essai.hpp"
#include "pairs/capture_journal.hpp"
#include "vistrel/audio/source.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/video/tampon.hpp"
#include "vistrel/vision/detection.hpp"

namespace essai_app {
namespace {

using namespace vistrel;

class DetecteurVide : public vision::Detecteur {
public:
    cv::Mat detect(const cv::Mat&) override { return {}; }
};

class AmbianceEssai : public app::DetecteurAmbiance {
public:
    using DetecteurAmbiance::DetecteurAmbiance;
    void demarrer() override { demarre = true; }
    std::shared_ptr<audio::SourceAudio> source() const { return obtenir_source_(); }
    bool demarre = false;
};

class Composition : public DossierDonnees {
protected:
    struct Fait {
        std::unique_ptr<VistrelApp> app;
        std::shared_ptr<AmbianceEssai> ambiance;
    };
    Fait construire(Json cfg) {
        Fait r;
        app::Fabriques f;
        auto* sortie = &r;
        f.ambiance = [sortie](auto source, double seuil, auto journal) {
            sortie->ambiance = std::make_shared<AmbianceEssai>(source, seuil, journal);
            return sortie->ambiance;
        };
        r.app = std::make_unique<VistrelApp>(std::move(cfg), f);
        return r;
    }
};

TEST_F(Composition, SectionAmbiance) {
    struct Cas {
        Json section;  // null: no section
        bool construit;
        double seuil;
    };
    const Cas cas[] = {
        {nullptr, true, -50.0},
        {Json::object(), true, -50.0},
        {false, true, -50.0},
        {Json{{"enabled", false}}, false, 0.0},
        {Json{{"seuil_silence_db", "-42"}}, true, -42.0},
        {Json{{"enabled", true}, {"seuil_silence_db", -61.5}}, true, -61.5},
    };
    for (const auto& c : cas) {
        Json cfg = config_minimale();
        cfg.erase("ambiance");
        if (!c.section.is_null()) cfg["ambiance"] = c.section;
        auto r = construire(cfg);
        ASSERT_EQ(r.app->ambiance != nullptr, c.construit) << c.section.dump();
        if (!c.construit) continue;
        EXPECT_TRUE(r.ambiance->demarre);
        EXPECT_DOUBLE_EQ(r.ambiance->seuil_silence_db(), c.seuil) << c.section.dump();
    }
    Json cfg = config_minimale();
    cfg["ambiance"] = Json{{"seuil_silence_db", "fort"}};
    EXPECT_THROW(construire(cfg), ErreurValeur);
    cfg["ambiance"] = 5;
    EXPECT_THROW(construire(cfg), ErreurType);
}

TEST_F(Composition, AmbianceReelleSansModeleSeDitIndisponible) {
    Json cfg = config_minimale();
    cfg.erase("ambiance");
    auto app = std::make_unique<VistrelApp>(cfg);
    ASSERT_TRUE(app->ambiance);
    // No model in the checkout nor in the data folder, and no download can start: the page and
    // the state say why, and the thread ends.
    const std::string prefixe = "Détection parole / chant indisponible : ";
    bool vu = false;
    for (int i = 0; i < 500 && !vu; ++i) {
        vu = journal_page_contient(*app->hub, prefixe);
        if (!vu) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(vu);
    EXPECT_FALSE(app->ambiance->etat()["disponible"].get<bool>());
    EXPECT_EQ(app->ambiance->etat()["raison"].get<std::string>().rfind(prefixe, 0), 0u);
    app->ambiance->arreter();
}

TEST_F(Composition, ReglagesDeSortieRecouvertsCleParCle) {
    ecrire(donnees() / "streaming.json", R"({"destinations": [{"target": "b"}], "fps": 25})");
    Json cfg = config_minimale();
    cfg["output"] = Json{{"destinations", {{"target", "a"}, {"target", "c"}}}, {"fps", 30}, {"bitrate", 4500}};
    auto r = construire(cfg);
    const Json& s = r.app->_stream_cfg;
    EXPECT_EQ(s["destinations"], Json::parse(R"([{"target": "b"}])"));
    EXPECT_EQ(s["fps"], 25);
    EXPECT_EQ(s["bitrate"], 4500);
}

TEST_F(Composition, ReglagesDeSortieIllisiblesSignalesDansLaPage) {
    ecrire(donnees() / "streaming.json", "{pas du json");
    Json cfg = config_minimale();
    cfg["output"] = Json{{"fps", 30}};
    auto r = construire(cfg);
    // The synchronisation the construction applied is written into the settings.
    EXPECT_EQ(r.app->_stream_cfg, (Json{{"fps", 30}, {"synchro_video", video::reglages_video()}}));
    bool erreur = false;
    for (const auto& e : r.app->hub->recent_log(200)) erreur = erreur || e.level == "error";
    EXPECT_TRUE(erreur) << "le fichier mis de côté est signalé dans la page";
    EXPECT_TRUE(fs::exists(donnees() / "streaming.json.corrompu"));
}

TEST_F(Composition, DossierDeDonneesPrive) {
    auto r = construire(config_minimale());
    struct stat st{};
    ASSERT_EQ(::stat(donnees().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Composition, DetecteurPretSuitLeDetecteur) {
    std::function<bool()> pret;
    app::Fabriques f;
    f.passerelle = [&pret](VistrelApp&, std::function<bool()> p) {
        pret = p;
        return std::make_shared<app::Passerelle>();
    };
    auto app = std::make_unique<VistrelApp>(config_minimale(), f);
    ASSERT_TRUE(pret);
    EXPECT_FALSE(pret());
    app->detector.store(std::make_shared<DetecteurVide>());
    EXPECT_TRUE(pret());
    EXPECT_EQ(app->status, "demarrage");
    EXPECT_FALSE(app->running.load());
    EXPECT_EQ(app->server, nullptr);
}

TEST_F(Composition, LePontDeLAutoPilotEstCeluiDeLaRegieEtSArmeParLaCommande) {
    auto r = construire(config_minimale());
    ASSERT_TRUE(r.app->autopilot && r.app->studio);
    EXPECT_EQ(r.app->studio->autopilot, r.app->autopilot);
    r.app->apply(Json{{"action", "autopilot_toggle"}, {"value", true}});
    EXPECT_TRUE(r.app->autopilot->actif());
    std::vector<std::string> lignes;
    for (const auto& e : r.app->hub->recent_log(20)) lignes.push_back(e.msg);
    EXPECT_NE(std::find(lignes.begin(), lignes.end(), "Auto pilot armé"), lignes.end());
}

TEST_F(Composition, SourceDAmbianceSuitLeSonCourant) {
    struct Son : audio::SourceAudio {};
    Json cfg = config_minimale();
    cfg.erase("ambiance");
    auto r = construire(cfg);
    ASSERT_TRUE(r.ambiance);
    EXPECT_EQ(r.ambiance->source(), nullptr);
    auto premier = std::make_shared<Son>();
    r.app->audio.store(premier);
    EXPECT_EQ(r.ambiance->source(), premier);
    auto second = std::make_shared<Son>();
    r.app->audio.store(second);
    EXPECT_EQ(r.ambiance->source(), second);
}

TEST_F(Composition, DossierDeCapturesParLaRegie) {
    auto r = construire(config_minimale());
    ASSERT_NE(r.app->studio, nullptr);
    r.app->apply(Json{{"action", "set_capture_dir"}, {"value", "/tmp/captures"}});
    EXPECT_EQ(r.app->studio->capture_dir, "/tmp/captures");
    // A relative folder would land wherever the engine runs: refused, the last choice kept.
    r.app->apply(Json{{"action", "set_capture_dir"}, {"value", "captures"}});
    EXPECT_EQ(r.app->studio->capture_dir, "/tmp/captures");
    r.app->apply(Json{{"action", "set_capture_dir"}, {"value", ""}});
    EXPECT_EQ(r.app->studio->capture_dir, "");
}

}  // namespace
}  // namespace essai_app
