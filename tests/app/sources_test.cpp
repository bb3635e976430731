// The source plugged by hand: its label without credentials, its status sequence, its reserved
// input, and the accessors of the camera being worked on.
#include "app/sources_essai.hpp"
#include "vistrel/app/sources.hpp"
#include "vistrel/ptz/null.hpp"

namespace essai_app {
namespace {

using namespace vistrel;
using studio::ADHOC_ID;
using studio::IdCamera;

TEST(LibelleSource, ChaqueGenre) {
    struct Cas {
        const char* cfg;
        const char* label;
    };
    const Cas cas[] = {
        {R"({})", "Webcam #0"},
        {R"({"source": "usb", "label": "", "index": 2})", "Webcam #2"},
        {R"({"source": "usb", "label": "HD Pro Webcam C920", "index": 1})", "HD Pro Webcam C920"},
        {R"({"label": "rtsp://moi:secret@10.0.0.5/flux"})", "rtsp://10.0.0.5/flux"},
        {R"({"source": "rtsp", "url": "rtsp://admin:secret@192.168.1.20:554/stream1"})",
         "Caméra réseau (rtsp://192.168.1.20:554/stream1)"},
        {R"({"source": "rtsp", "url": "rtsp://192.168.1.20/live?user=admin&password=secret"})",
         "Caméra réseau (rtsp://192.168.1.20/live?user=***&password=***)"},
        {R"({"source": "rtsp"})", "Caméra réseau ()"},
        {R"({"source": "file", "url": "/srv/clips/essai final.mp4"})", "Fichier essai final.mp4"},
        {R"({"source": "file", "url": "clip.mov"})", "Fichier clip.mov"},
        {R"({"source": "file"})", "Fichier "},
        {R"j({"source": "ndi", "url": "REGIE (Caméra 1)"})j", "NDI REGIE (Caméra 1)"},
        {R"({"source": "ndi", "url": "ndi://u:p@hote/x"})", "NDI ndi://hote/x"},
        {R"({"source": "RTSP", "url": "rtsp://u:p@h/"})", "RTSP"},
        {R"({"source": "v4l2"})", "v4l2"},
    };
    for (const auto& c : cas) EXPECT_EQ(app::_describe_source(Json::parse(c.cfg)), c.label) << c.cfg;
}

TEST_F(Sources, BrancherPuisDebrancher) {
    auto app = construire();
    const std::string mire = clip();
    EXPECT_FALSE(app->source_pending());
    EXPECT_TRUE(app->open_source(fichier(mire)));
    EXPECT_EQ(app->status, "actif");
    EXPECT_EQ(app->status_message, "Source : Fichier mire.mp4");
    EXPECT_EQ(app->source_label, "Fichier mire.mp4");
    EXPECT_EQ(app->_last_source_cfg, fichier(mire));
    EXPECT_TRUE(app->source_pending());
    EXPECT_EQ(app->reprises.load(), 1) << "le direct voulu reprend";
    auto m = messages(*app->hub);
    const auto ouverture = std::find(m.begin(), m.end(), "Ouverture de Fichier mire.mp4…");
    const auto actif = std::find(m.begin(), m.end(), "Source : Fichier mire.mp4");
    ASSERT_NE(ouverture, m.end());
    EXPECT_LT(ouverture, actif) << "chargement avant actif";
    EXPECT_EQ(app->studio->mixer.pgm(), IdCamera(ADHOC_ID));
    auto premiere = app->studio->runtime(ADHOC_ID);
    ASSERT_TRUE(premiere);
    EXPECT_EQ(premiere->name, "Fichier mire.mp4");

    // A second source replaces the first: one reserved input only.
    app->open_source(Json{{"source", "file"}, {"url", mire}, {"index", 0}});
    EXPECT_EQ(app->studio->runtimes()->size(), 1u);
    EXPECT_NE(app->studio->runtime(ADHOC_ID), premiere);

    app->close_source();
    EXPECT_FALSE(app->source_pending()) << "même si la dernière configuration reste";
    EXPECT_FALSE(app->_last_source_cfg.empty());
    EXPECT_EQ(app->source_label, "");
    EXPECT_EQ(app->status, "attente");
    EXPECT_EQ(app->status_message, "");
    EXPECT_EQ(app->arrets.load(), 0) << "aucun direct à arrêter";
    // Closing again with nothing plugged still ends in "attente".
    app->status = "actif";
    app->close_source();
    EXPECT_EQ(app->status, "attente");
}

TEST_F(Sources, DebrancherArreteLeDirectQuandPlusRienNeReste) {
    auto app = construire();
    app->open_source(fichier(clip()));
    app->streamer = std::make_shared<DiffuseurEssai>();
    app->close_source();
    EXPECT_EQ(app->arrets.load(), 1);
    EXPECT_EQ(app->status, "attente");
}

TEST_F(Sources, DebrancherLaisseLesCamerasDuCarnet) {
    auto app = construire();
    const std::string mire = clip();
    const auto id = app->cameras->add("Plateau", fichier(mire))["id"].get<std::int64_t>();
    ASSERT_TRUE(app->studio->open_camera(id));
    app->open_source(Json{{"source", "file"}, {"url", mire}, {"index", 3}});
    app->streamer = std::make_shared<DiffuseurEssai>();
    app->close_source();
    EXPECT_EQ(app->status, "actif");
    EXPECT_EQ(app->status_message, "Source : Fichier mire.mp4");
    EXPECT_EQ(app->arrets.load(), 0);
    EXPECT_TRUE(app->studio->runtime(id));
}

TEST_F(Sources, AdresseAvecIdentifiantsJamaisMontree) {
    auto app = construire();
    app->open_source(Json{{"source", "rtsp"}, {"url", "rtsp://admin:secret@127.0.0.1:9/flux"}});
    EXPECT_EQ(app->status, "actif") << "une source injoignable n'est pas une erreur de l'ouverture";
    EXPECT_EQ(app->source_label, "Caméra réseau (rtsp://127.0.0.1:9/flux)");
    EXPECT_EQ(tout(*app->hub).find("secret"), std::string::npos) << tout(*app->hub);
    EXPECT_EQ(app->status_message.find("secret"), std::string::npos);
    EXPECT_EQ(app->studio->runtime(ADHOC_ID)->name.texte().find("secret"), std::string::npos);
}

TEST_F(Sources, AccesseursDeLaCameraTravaillee) {
    auto app = construire();
    EXPECT_EQ(app->ptz(), app->_null_ptz);
    EXPECT_EQ(app->imaging(), nullptr);
    EXPECT_EQ(app->vencoder(), nullptr);
    EXPECT_EQ(app->frame_size(), std::make_pair(1280, 720));
    app->open_source(fichier(clip()));
    // A fixed camera: the simulated motors, no ONVIF service, the same simulated object.
    EXPECT_EQ(app->ptz(), app->_null_ptz);
    EXPECT_EQ(app->imaging(), nullptr);
    EXPECT_EQ(app->vencoder(), nullptr);
}

TEST_F(Sources, TailleDeSortieDeLaConfiguration) {
    Json cfg = config_minimale();
    cfg["studio"] = Json{{"width", 1920}, {"height", 1080}};
    auto app = construire(cfg);
    EXPECT_EQ(app->frame_size(), std::make_pair(1920, 1080));
}

}  // namespace
}  // namespace essai_app
