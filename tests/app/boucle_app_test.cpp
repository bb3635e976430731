// The application runs its control room through the loop: the composition's control room, its
// preview encoders and its stop.
#include "app/app_essai.hpp"
#include "pairs/flux_essai.hpp"
#include <opencv2/imgcodecs.hpp>

#include <cstdlib>

#include "vistrel/app/boucle_regie.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/app/incrustations.hpp"
#include "vistrel/output/programme_h264.hpp"
#include "vistrel/programme/mixer.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/video/local.hpp"
#include "vistrel/video/relais.hpp"
#include "vistrel/vision/repere.hpp"
#include "vistrel/vision/tete.hpp"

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
    bool incrustation(const std::string& nom) const override { return incrustations.count(nom) > 0; }
    std::shared_ptr<studio::CameraRuntime> rt;
    std::atomic<int> ticks{0};
    std::set<std::string> incrustations;
};

class RegieEssai : public app::Regie {
public:
    std::shared_ptr<app::SalleRegie> salle() override { return salle_; }
    std::shared_ptr<SalleUneCamera> salle_ = std::make_shared<SalleUneCamera>();
};

class BoucleApplication : public DossierDonnees {};

// An analysis thread that counts the passes handed to it.
class FilCompte : public app::FilAnalyse {
public:
    bool deposer(const app::VisionPartagee&) override {
        ++deposees;
        return true;
    }
    int deposees = 0;
};

std::vector<unsigned char> jpeg(const cv::Mat& image, int qualite) {
    std::vector<unsigned char> octets;
    cv::imencode(".jpg", image, octets, {cv::IMWRITE_JPEG_QUALITY, qualite});
    return octets;
}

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

TEST_F(BoucleApplication, LeMoniteurDeReglageMontreLaPisteDesigneeEtLeSqueletteDeLApplication) {
    auto regie = std::make_shared<RegieEssai>();
    const auto rt = regie->salle_->rt;
    rt->last_tracks.store(std::make_shared<const cv::Mat>((cv::Mat_<float>(1, 7) << 40, 20, 120, 170, 7, 0.9f, 0)));
    auto tetes = std::make_shared<std::map<int, vision::Tete>>();
    tetes->emplace(7, vision::Tete(vision::Point{80, 40}, 24));
    rt->last_heads.store(tetes);
    cv::Mat points(17, 3, CV_32F, cv::Scalar(0));
    for (int k = 0; k < 17; ++k) {
        points.at<float>(k, 0) = 50.0f + 3.0f * static_cast<float>(k);
        points.at<float>(k, 1) = 30.0f + 8.0f * static_cast<float>(k);
        points.at<float>(k, 2) = 0.9f;
    }
    rt->last_skeleton.store(std::make_shared<const cv::Mat>(points));
    regie->salle_->incrustations = {"suivi"};
    app::Fabriques f;
    f.regie = [regie](VistrelApp&) { return regie; };
    VistrelApp app(config_minimale(), f);
    app.running = true;
    app.hub->push_command(Json{{"action", "shutdown"}});
    app._main_loop();
    const auto b = app.boucle.load();
    ASSERT_NE(b, nullptr);

    struct Cas {
        std::optional<std::int64_t> piste, camera;
        bool squelette;
    };
    std::vector<std::vector<unsigned char>> vus;
    for (const Cas& c : {Cas{std::nullopt, std::nullopt, false}, Cas{7, 4, false}, Cas{7, 9, false},
                         Cas{std::nullopt, std::nullopt, true}}) {
        app.piste_designee = c.piste;
        app.piste_designee_camera = c.camera;
        app.show_skeleton = c.squelette;
        b->_publish_detail(4);
        const auto image = app.hub->latest_camera(4).jpeg;
        ASSERT_NE(image, nullptr);
        app::ReglagesIncrustation r;
        r.show_tracks = true;
        r.show_skeleton = c.squelette;
        r.piste_designee = c.piste;
        r.piste_designee_camera = c.camera;
        const cv::Mat attendu = app::_overlay_camera(*rt, rt->latest_image(), vision::Repere(), r);
        EXPECT_EQ(*image, jpeg(attendu, static_cast<int>(b->_stream_quality))) << vus.size();
        vus.push_back(*image);
    }
    EXPECT_NE(vus[1], vus[0]);  // the designated track is drawn apart
    EXPECT_EQ(vus[2], vus[0]);  // a designation on another camera is not this one's
    EXPECT_NE(vus[3], vus[0]);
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

TEST_F(BoucleApplication, LaPasseVaAuFilDAnalyseDeLApplication) {
    auto regie = std::make_shared<RegieEssai>();
    auto fil = std::make_shared<FilCompte>();
    app::Fabriques f;
    f.regie = [regie](VistrelApp&) { return regie; };
    f.fil_analyse = [fil](VistrelApp&) { return fil; };
    VistrelApp app(config_minimale(), f);
    app.running = true;
    app.hub->push_command(Json{{"action", "shutdown"}});
    app._main_loop();
    EXPECT_EQ(regie->salle_->ticks.load(), 1);
    EXPECT_EQ(fil->deposees, 1);
}

TEST_F(BoucleApplication, LeRetourVideoDeLOperateurAtteintLaBoucle) {
    VistrelApp app(config_minimale());
    ASSERT_NE(app.studio, nullptr);
    app._apercu_defaut = std::make_pair(std::int64_t{960}, std::int64_t{70});
    app.running = true;
    app.hub->push_command(Json{{"action", "shutdown"}});
    app._main_loop();
    const auto b = app.boucle.load();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->_stream_width.load(), 960);

    app.studio->set_apercu(Json(480), Json(55));
    app.appliquer_apercu();
    EXPECT_EQ(b->_stream_width.load(), 480);
    EXPECT_EQ(b->_stream_quality, 55);
    EXPECT_EQ(app._stream_width, 480);
    EXPECT_EQ(app._stream_quality, 55);

    app.studio->set_apercu(Json(0), Json(0));  // back to the configured defaults
    app.appliquer_apercu();
    EXPECT_EQ(b->_stream_width.load(), 960);
    EXPECT_EQ(b->_stream_quality, 70);
    EXPECT_EQ(app._stream_width, 960);
}

// The records of the loop's passes carry the pass number; the one published once the loop has
// ended carries none, so that a page never takes the stop for a frozen loop.
TEST_F(BoucleApplication, LesRecordsDesPassesPortentLeurNumero) {
    class SalleQuiLit : public SalleUneCamera {
    public:
        app::Composition tick(const app::VisionPartagee& v, const app::Incrustation* o, bool composer) override {
            if (ticks.load() == 0) hub->push_command(Json{{"action", "shutdown"}});
            else passe_vue = hub->telemetry()->passe;
            return SalleUneCamera::tick(v, o, composer);
        }
        std::shared_ptr<server::Hub> hub;
        std::optional<std::int64_t> passe_vue;
    };
    class RegieQuiLit : public app::Regie {
    public:
        std::shared_ptr<app::SalleRegie> salle() override { return salle_; }
        std::shared_ptr<SalleQuiLit> salle_ = std::make_shared<SalleQuiLit>();
    };
    auto regie = std::make_shared<RegieQuiLit>();
    app::Fabriques f;
    f.regie = [regie](VistrelApp&) { return regie; };
    VistrelApp app(config_minimale(), f);
    regie->salle_->hub = app.hub;
    EXPECT_EQ(app.hub->telemetry()->passe, std::nullopt);
    app.running = true;
    app._main_loop();
    EXPECT_EQ(regie->salle_->ticks.load(), 2);
    EXPECT_EQ(regie->salle_->passe_vue, 1);
    EXPECT_EQ(app.hub->telemetry()->passe, std::nullopt);
}

// The tests' loop hold exists only with its variable, which no ordinary run sets: without it the
// command is an unknown one and the loop goes on at once.
TEST_F(BoucleApplication, SansLaVariableDesEssaisLaBoucleNeSeTientPas) {
    ASSERT_EQ(std::getenv("VISTREL_ESSAI_TENIR_BOUCLE"), nullptr);
    VistrelApp app(config_minimale());
    app.running = true;
    app.hub->push_command(Json{{"action", "_essai_tenir_boucle"}, {"s", 600}});
    app.hub->push_command(Json{{"action", "shutdown"}});
    app._main_loop();
    EXPECT_EQ(app.boucle.load()->_passes.load(), 1);
    bool inconnue = false;
    for (const auto& e : app.hub->recent_log())
        if (e.msg.find("« _essai_tenir_boucle » inconnue du moteur") != std::string::npos) inconnue = true;
    EXPECT_TRUE(inconnue);
}

}  // namespace essai_app
