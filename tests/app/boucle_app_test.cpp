// The application runs its control room through the loop: the composition's control room, its
// preview encoders and its stop.
#include "app/app_essai.hpp"
#include "pairs/flux_essai.hpp"
#include "vistrel/app/boucle_regie.hpp"
#include "vistrel/output/programme_h264.hpp"
#include "vistrel/studio/mixer.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/video/local.hpp"
#include "vistrel/video/relais.hpp"

namespace essai_app {
namespace {

using namespace vistrel;

// One camera with a picture, always on air.
class SalleUneCamera : public app::SalleRegie {
public:
    SalleUneCamera() {
        rt = studio::CameraRuntime::creer(Json{{"id", 4}}, Json{{"source", "file"}, {"url", "/nulle/part.mp4"}});
        auto f = std::make_shared<video::Frame>();
        f->image = cv::Mat(180, 320, CV_8UC3, cv::Scalar(90, 90, 90));
        f->index = 1;
        rt->_store(f);
        // Open as far as the relays care: a file source, which has no H.264 of its own.
        rt->source.store(std::make_shared<video::FileSource>("/nulle/part.mp4", true, true));
    }
    std::vector<Camera> runtimes() const override { return {{4, rt}}; }
    std::set<std::int64_t> visibles() const override { return {4}; }
    std::optional<std::int64_t> pgm() const override { return 4; }
    app::Composition tick(const app::VisionPartagee&, const app::Incrustation*, bool composer) override {
        ++ticks;
        if (!composer) return {};
        return {rt->latest()->image, rt->latest()->image};
    }
    std::optional<app::CleProgramme> cle_programme() const override { return app::CleProgramme::camera(4, 1, 0.0); }
    std::shared_ptr<studio::CameraRuntime> rt;
    std::atomic<int> ticks{0};
};

class RegieEssai : public app::Regie {
public:
    std::shared_ptr<app::SalleRegie> salle() override { return salle_; }
    std::shared_ptr<SalleUneCamera> salle_ = std::make_shared<SalleUneCamera>();
};

class BoucleApplication : public DossierDonnees {};

}  // namespace

TEST_F(BoucleApplication, LaBouclePasseParLaRegieEtSesEncodeurs) {
    auto regie = std::make_shared<RegieEssai>();
    app::Fabriques f;
    f.regie = [regie](VistrelApp&) { return regie; };
    f.encodeur = [](std::function<std::string()> mode) {
        return app::encodeur_apercu(std::make_shared<output::EncodeurProgramme>(
            std::move(mode), std::vector<std::string>{"libx264"}));
    };
    f.encodeur_camera = [](std::int64_t id) {
        return std::make_shared<output::EncodeurProgramme>(output::LecteurMode{}, std::vector<std::string>{"libx264"},
                                                           0.1, "caméra " + std::to_string(id));
    };
    VistrelApp app(config_minimale(), f);
    EXPECT_EQ(app.boucle.load(), nullptr);
    app.running = true;
    app.hub->push_command(Json{{"action", "shutdown"}});
    app._main_loop();
    const auto b = app.boucle.load();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->_passes.load(), 1);
    EXPECT_EQ(regie->salle_->ticks.load(), 1);

    // The programme's relay is the composition's encoder's; a camera without H.264 gets one.
    ASSERT_NE(app.programme_h264->sortie(), nullptr);
    EXPECT_EQ(b->relais_video("programme"), app.programme_h264->sortie()->relais());
    const auto relais = b->relais_video("4");
    ASSERT_NE(relais, nullptr);
    ASSERT_EQ(b->encodeurs().tous().size(), 1u);
    const auto encodeur = b->encodeurs().tous()[0];
    relais->abonner([](const std::string&, const video::Octets&) {});
    b->_alimenter_encodeurs_camera();
    ASSERT_TRUE(essai::attendre([&] { return encodeur->codec().has_value(); }));

    // The ordered stop closes the loop's camera encoders with the programme's.
    app.shutdown();
    EXPECT_TRUE(essai::attendre([&] { return !encodeur->codec().has_value(); }, 3.0));
}

TEST_F(BoucleApplication, SansRegieLaBoucleTourneAuRepos) {
    VistrelApp app(config_minimale());
    app.running = true;
    app.hub->push_command(Json{{"action", "shutdown"}});
    app._main_loop();
    ASSERT_NE(app.boucle.load(), nullptr);
    EXPECT_EQ(app.boucle.load()->_passes.load(), 1);
    // The stand-in encoder of the composition is a real one now, without hardware here.
    ASSERT_NE(app.programme_h264->sortie(), nullptr);
}

}  // namespace essai_app
