// The loop against a real control room with file cameras (clips made by FFmpeg's own encoder),
// on the real clock: these tests wait for decode and encode threads, never for a time rule.
#include "vistrel/app/salle_studio.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "pairs/flux_essai.hpp"
#include "tests/vistrel/store_essai.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/output/programme_h264.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/coffre.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/video/relais.hpp"
#include "vistrel/vision/repere.hpp"

using namespace vistrel;
using namespace vistrel::app;
using essai::attendre;

namespace {

class Hote : public HoteBoucle {
public:
    void apply(const Json&) override {}
    void _publish_state(const std::shared_ptr<studio::CameraRuntime>&) override { ++etats; }
    std::atomic<int> etats{0};
};

class RegieFichiers : public essai::DossierDonnees {
protected:
    void SetUp() override {
        essai::DossierDonnees::SetUp();
        carnet = std::make_shared<store::CameraStore>(std::filesystem::path{}, coffre);
    }
    void TearDown() override {
        running = false;
        if (fil.joinable()) fil.join();
        boucle.reset();
        salle.reset();
        if (studio) studio->close_all(3.0);
        studio.reset();
        essai::DossierDonnees::TearDown();
    }

    std::string clip(const std::string& nom, int largeur, int hauteur) {
        const std::string chemin = (dir / nom).string();
        EXPECT_EQ(essai::clip_mpeg4(chemin, largeur, hauteur, 3), "");
        return chemin;
    }
    std::int64_t ajouter(const std::string& nom, const std::string& chemin) {
        const Json e = carnet->add(nom, Json{{"source", "file"}, {"url", chemin}, {"label", nom}});
        return e["id"].get<std::int64_t>();
    }
    void demarrer(std::shared_ptr<output::EncodeurProgramme> h264 = {}) {
        studio::OptionsStudio o;
        o.sans_ecrivain = true;
        o.has_ptz = [](const std::string&, const std::string&, const std::string&) { return std::optional<bool>(); };
        studio = std::make_shared<studio::Studio>(Json::object(), hub, carnet, nullptr, o);
        salle = std::make_unique<SalleStudio>(studio);
        OptionsBoucle ob;
        ob.fabrique_encodeur = [](std::int64_t id) {
            return std::make_shared<output::EncodeurProgramme>(output::LecteurMode{}, std::vector<std::string>{"libx264"},
                                                               0.1, "caméra " + std::to_string(id));
        };
        boucle = std::make_unique<BoucleRegie>(running, hub, *salle, hote, std::move(h264), ob);
        boucle->appliquer_apercu();
    }
    void lancer() {
        fil = std::thread([this] { boucle->_main_loop(); });
    }

    std::shared_ptr<store::CoffreMemoire> coffre = std::make_shared<store::CoffreMemoire>();
    std::shared_ptr<store::CameraStore> carnet;
    std::shared_ptr<server::Hub> hub = std::make_shared<server::Hub>();
    std::shared_ptr<studio::Studio> studio;
    std::unique_ptr<SalleStudio> salle;
    Hote hote;
    std::atomic<bool> running{true};
    std::unique_ptr<BoucleRegie> boucle;
    std::thread fil;
};

}  // namespace

TEST_F(RegieFichiers, AuReposPuisLaPremiereCameraEnProgramme) {
    const std::string chemin = clip("a.mp4", 640, 360);
    const std::int64_t id = ajouter("Plateau", chemin);
    demarrer();
    lancer();
    // No camera: the dark placeholder, and the telemetry on each idle pass.
    ASSERT_TRUE(attendre([&] { return hub->latest_frame().seq >= 1; }));
    EXPECT_EQ(cv::imdecode(*hub->latest_frame().jpeg, cv::IMREAD_COLOR).size(), cv::Size(960, 540));
    EXPECT_GE(hote.etats.load(), 1);

    // The camera opens between two passes; the programme watched from then on.
    running = false;
    fil.join();
    ASSERT_TRUE(studio->open_camera(id));
    running = true;
    const auto seq_attente = hub->latest_frame().seq;
    lancer();
    ASSERT_TRUE(attendre([&] {
        hub->regarder("programme");
        return hub->latest_frame().seq >= seq_attente + 5;
    }));
    const cv::Mat image = cv::imdecode(*hub->latest_frame().jpeg, cv::IMREAD_COLOR);
    EXPECT_EQ(image.size(), cv::Size(960, 540));  // the 1280 × 720 programme at the video return's width
    EXPECT_GE(boucle->_passes.load(), 5);  // one publication per pass at most
    EXPECT_GT(boucle->_battement.load(), 0.0);
}

TEST_F(RegieFichiers, RelaisDUneCameraFichierEtFermetureAvecLaCamera) {
    const std::int64_t id = ajouter("Pupitre", clip("b.mp4", 320, 240));
    demarrer();
    ASSERT_TRUE(studio->open_camera(id));
    boucle->_stream_width = 161;  // odd: still encodes
    ASSERT_TRUE(attendre([&] { return studio->runtime(id) && studio->runtime(id)->source.load(); }));
    const auto relais = boucle->relais_video(std::to_string(id));
    ASSERT_NE(relais, nullptr);
    std::mutex m;
    std::string mp4;
    int frags = 0;
    relais->abonner([&](const std::string& genre, const video::Octets& o) {
        std::lock_guard l(m);
        if (genre == "init") mp4 = *o;
        if (genre == "frag") {
            mp4 += *o;
            ++frags;
        }
    });
    lancer();
    ASSERT_TRUE(attendre([&] {
        std::lock_guard l(m);
        return frags >= 8;
    }));
    std::string copie;
    {
        std::lock_guard l(m);
        copie = mp4;
    }
    const std::string lu = essai::sonder_mp4((dir / "relais.mp4").string(), copie);
    EXPECT_EQ(lu.rfind("h264,160,120,", 0), 0u) << lu;

    // The camera closes: the next pass removes and closes its encoder.
    const auto encodeur = boucle->encodeurs().tous().at(0);
    running = false;
    fil.join();
    studio->close_camera(id);
    boucle->_alimenter_encodeurs_camera();
    EXPECT_TRUE(boucle->encodeurs().vide());
    EXPECT_FALSE(encodeur->codec());
}

namespace {

std::vector<std::string> lignes_erreur(const server::Hub& hub) {
    std::vector<std::string> v;
    for (const auto& e : hub.recent_log(200))
        if (e.level == "error") v.push_back(e.msg);
    return v;
}

}  // namespace

TEST_F(RegieFichiers, LaPasseDuStudioCadreGardeLaPassePourLAnalyseEtCleLeProgramme) {
    const std::int64_t id = ajouter("Plateau", clip("c.mp4", 320, 240));
    demarrer();
    ASSERT_TRUE(studio->open_camera(id));
    ASSERT_TRUE(attendre([&] { return studio->runtime(id) && studio->runtime(id)->latest(); }));
    const auto rt = studio->runtime(id);

    // Not composed: the mixer only advances, the pass is still kept for the analysis.
    Composition c = salle->tick({}, nullptr, false);
    EXPECT_TRUE(c.program.empty());
    EXPECT_NE(studio->_derniere_passe, nullptr);

    // A crop the control room cannot read: the whole image, reported once by the real pass.
    rt->active_shot.store(std::make_shared<const Json>(Json{{"crop", "illisible"}}));
    const Incrustation casse = [](const std::shared_ptr<studio::CameraRuntime>&, const cv::Mat&,
                                  const vision::Repere&) -> cv::Mat {
        throw ErreurExecution("rtsp://admin:secret@127.0.0.1/flux ne répond pas");
    };
    for (int i = 0; i < 2; ++i) c = salle->tick({}, &casse, true);
    EXPECT_EQ(c.program.size(), cv::Size(1280, 720));
    EXPECT_EQ(cv::norm(c.program, c.preview, cv::NORM_L1), 0.0);  // the failed overlay leaves it clean
    EXPECT_NE(studio->programme_sortie.load(), nullptr);
    const auto erreurs = lignes_erreur(*hub);
    ASSERT_EQ(erreurs.size(), 2u) << testing::PrintToString(erreurs);
    EXPECT_EQ(erreurs[0].rfind("Cadrage numérique impossible sur « Plateau » : ", 0), 0u) << erreurs[0];
    EXPECT_EQ(erreurs[1].find("secret"), std::string::npos) << erreurs[1];
    EXPECT_EQ(erreurs[1].rfind("Incrustation impossible sur « Plateau » : ", 0), 0u) << erreurs[1];

    // The key of the camera's frame on the programme.
    const auto cle = salle->cle_programme();
    ASSERT_TRUE(cle);
    EXPECT_TRUE(cle->est_camera());
    EXPECT_EQ(cle->numero, id);
    const auto pris = studio->_derniere_passe->images_source.trouver(id);
    ASSERT_TRUE(pris && *pris);
    EXPECT_EQ(cle->index, (*pris)->index);

    // The application's analysis thread takes the kept pass and never blocks the loop.
    const auto fil = fil_analyse_studio(studio);
    EXPECT_TRUE(fil->deposer({}));
    EXPECT_EQ(studio->_derniere_passe, nullptr);
    fil->fermer(3.0);

    // Thumbnails of the cameras asked only, at the asked width.
    const auto vignettes = salle->thumbnails(100, {id});
    ASSERT_EQ(vignettes.size(), 1u);
    EXPECT_EQ(vignettes.at(id).cols, 100);
    EXPECT_TRUE(salle->thumbnails(100, {id + 1}).empty());
}
