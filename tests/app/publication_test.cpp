#include "vistrel/app/publication.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "pairs/capture_journal.hpp"
#include "pairs/flux_essai.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/output/programme_h264.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/video/relais.hpp"

using namespace vistrel;
using namespace vistrel::app;
using vistrel::journal::Niveau;

namespace {

using essai::attendre;

}  // namespace

// ---- failure episodes -------------------------------------------------------------------------

TEST(Echecs, LigneAvecSonGenreSansIdentifiantsCoupeeA160) {
    const auto e = std::make_exception_ptr(ErreurConnexion("rtsp://admin:secret@127.0.0.1:554/flux injoignable"));
    const std::string ligne = ligne_echec("Passe de régie en échec", e);
    EXPECT_EQ(ligne.rfind("Passe de régie en échec : ConnectionError — rtsp://", 0), 0u) << ligne;
    EXPECT_EQ(ligne.find("secret"), std::string::npos) << ligne;
    EXPECT_EQ(ligne.find("admin"), std::string::npos) << ligne;
    EXPECT_NE(ligne.find("127.0.0.1:554/flux injoignable"), std::string::npos) << ligne;

    const std::string long_texte(400, 'x');
    const std::string coupee = ligne_echec("Auto pilot en panne", std::make_exception_ptr(ErreurValeur(long_texte)));
    EXPECT_EQ(coupee, "Auto pilot en panne : ValueError — " + std::string(160, 'x'));
}

TEST(Echecs, UnRapportParEpisodeReArmeParUnSucces) {
    essai::CaptureJournal capture{{.noms = {"essai.episode"}}};
    const auto& log = journal::logger("essai.episode");
    server::Hub hub;
    Episode passe("Passe de régie en échec", "Passe de régie en échec");
    const auto e = std::make_exception_ptr(ErreurExecution("panne"));
    EXPECT_TRUE(passe.echec(e, log, &hub));
    EXPECT_FALSE(passe.echec(e, log, &hub));
    EXPECT_FALSE(passe.echec(e, log, &hub));
    EXPECT_TRUE(passe.en_cours());
    auto pages = hub.log_depuis(0).nouvelles;
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].level, "error");
    EXPECT_EQ(pages[0].msg, "Passe de régie en échec : RuntimeError — panne");
    const auto lignes = capture.lignes();
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_EQ(lignes[0].niveau, Niveau::ERROR);
    EXPECT_EQ(lignes[0].message, "Passe de régie en échec");
    EXPECT_NE(lignes[0].trace.find("panne"), std::string::npos);

    passe.succes();
    EXPECT_TRUE(passe.echec(e, log, nullptr));  // without a hub: the log entry only
    EXPECT_EQ(hub.log_depuis(0).nouvelles.size(), 1u);
    EXPECT_EQ(capture.lignes().size(), 2u);
}

// ---- reduced sizes ----------------------------------------------------------------------------

TEST(Tailles, ReduitesEtPaires) {
    struct Cas {
        cv::Size image;
        int largeur, plancher;
        cv::Size attendue;
    };
    const Cas cas[] = {
        {{1920, 1080}, 960, 1, {960, 540}},
        {{4000, 1}, 960, 2, {960, 2}},
        {{4000, 1}, 960, 1, {960, 1}},
        {{1000, 3}, 500, 1, {500, 2}},  // 1.5 → 2
        {{1000, 5}, 500, 1, {500, 2}},  // 2.5 → 2, ties to even
        {{1000, 7}, 500, 1, {500, 4}},  // 3.5 → 4
        {{1281, 721}, 961, 1, {961, 541}},
    };
    for (const auto& c : cas) EXPECT_EQ(taille_reduite(c.image, c.largeur, c.plancher), c.attendue) << c.image;
    EXPECT_EQ(taille_paire({961, 541}), cv::Size(960, 540));
    EXPECT_EQ(taille_paire({960, 540}), cv::Size(960, 540));
    EXPECT_EQ(taille_paire({1, 1}), cv::Size(2, 2));
}

TEST(Tailles, VuePaireSansCopie) {
    cv::Mat image(181, 321, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat vue = vue_paire(image);
    EXPECT_EQ(vue.size(), cv::Size(320, 180));
    EXPECT_EQ(vue.data, image.data);
    cv::Mat paire(180, 320, CV_8UC3);
    EXPECT_EQ(vue_paire(paire).data, paire.data);
    EXPECT_TRUE(vue_paire(cv::Mat(1, 320, CV_8UC3)).empty());
}

// ---- novelty of the programme picture ---------------------------------------------------------

TEST(Nouveaute, MemeImageUneFois) {
    std::optional<CleProgramme> publiee;
    const auto cle = CleProgramme::camera(1, 10, 3.5);
    EXPECT_TRUE(accepter_cle(cle, publiee, 1));
    EXPECT_FALSE(accepter_cle(cle, publiee, 1));
    EXPECT_TRUE(accepter_cle(CleProgramme::camera(1, 11, 3.6), publiee, 1));
}

TEST(Nouveaute, UneTransitionPublieAChaquePasse) {
    std::optional<CleProgramme> publiee = CleProgramme::camera(1, 10, 3.5);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(accepter_cle(std::nullopt, publiee, 2));
    EXPECT_FALSE(publiee);
}

TEST(Nouveaute, DiviseurEtChangements) {
    struct Pas {
        std::optional<CleProgramme> cle;
        bool part;
    };
    const std::vector<Pas> suite = {
        {CleProgramme::camera(1, 10, 0), true},  {CleProgramme::camera(1, 11, 0), false},
        {CleProgramme::camera(1, 12, 0), true},  {CleProgramme::camera(1, 13, 0), false},
        {CleProgramme::camera(2, 14, 0), true},   // a cut: the new camera's first image at once
        {CleProgramme::camera(2, 3, 0), true},    // the index went backwards (source restarted)
        {CleProgramme::sortie(1), true},          // another form
        {CleProgramme::sortie(1), false},
        {CleProgramme::sortie(2), true},
        {CleProgramme::image(2, 7), true},
        {CleProgramme::image(2, 7), false},
        {CleProgramme::camera(2, 4, 0), true},
        {CleProgramme::camera(2, 5, 0), false},
    };
    std::optional<CleProgramme> publiee;
    for (std::size_t i = 0; i < suite.size(); ++i) EXPECT_EQ(accepter_cle(suite[i].cle, publiee, 2), suite[i].part) << i;
}

TEST(Nouveaute, DiviseurTroisEtDiviseurNul) {
    std::optional<CleProgramme> publiee;
    std::vector<int> sorties;
    for (int i = 500; i < 507; ++i)
        if (accepter_cle(CleProgramme::camera(1, i, 0), publiee, 3)) sorties.push_back(i);
    EXPECT_EQ(sorties, (std::vector<int>{500, 503, 506}));
    EXPECT_TRUE(accepter_cle(CleProgramme::camera(1, 3, 0), publiee, 3));
    publiee.reset();
    sorties.clear();
    for (int i = 0; i < 3; ++i)
        if (accepter_cle(CleProgramme::camera(1, i, 0), publiee, 0)) sorties.push_back(i);
    EXPECT_EQ(sorties, (std::vector<int>{0, 1, 2}));
}

// ---- off-air decode economy -------------------------------------------------------------------

TEST(Economie, PlafondHorsAntenne) {
    struct Cas {
        bool track_all;
        double off_air_fps;
        bool regardee;
        double plafond;
    };
    const Cas cas[] = {
        {true, 1.0, false, 2.0}, {true, 1.0, true, 8.0},   {true, 12.0, false, 12.0}, {true, 12.0, true, 12.0},
        {false, 12.0, false, 2.0}, {false, 12.0, true, 8.0}, {true, 0.0, false, 2.0},  {true, NAN, false, 2.0},
    };
    for (const auto& c : cas)
        EXPECT_EQ(plafond_hors_antenne(c.track_all, c.off_air_fps, c.regardee), c.plafond)
            << c.track_all << " " << c.off_air_fps << " " << c.regardee;
}

// ---- waiting for a new camera image ---------------------------------------------------------

namespace {

// Moves the test clock on whenever the waiting side sleeps, until told to stop.
class Avanceur {
public:
    explicit Avanceur(HorlogeEssai& h) : h_(h), t_([this] {
        while (!fini_) {
            h_.avancer(0.001);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }) {}
    ~Avanceur() {
        fini_ = true;
        t_.join();
    }

private:
    HorlogeEssai& h_;
    std::atomic<bool> fini_{false};
    std::thread t_;
};

video::FramePtr frame(std::int64_t index) {
    auto f = std::make_shared<video::Frame>();
    f->index = index;
    return f;
}

}  // namespace

TEST(Attente, UneNouvelleImageReveilleAussitot) {
    HorlogeEssai horloge;
    const auto a = frame(1), b = frame(2);
    ImagesVues vues{{1, a}};
    int lectures = 0;
    attendre_image(0.05, [&] { ++lectures; return ImagesVues{{1, b}}; }, vues, horloge);
    EXPECT_EQ(lectures, 1);
    EXPECT_EQ(vues.at(1), b);
    EXPECT_EQ(horloge.maintenant(), 1000.0);  // no sleep at all
    // Same index, new object: a new image all the same.
    const auto b2 = frame(2);
    attendre_image(0.05, [&] { return ImagesVues{{1, b2}}; }, vues, horloge);
    EXPECT_EQ(vues.at(1), b2);
    // A camera added or removed.
    attendre_image(0.05, [&] { return ImagesVues{{1, b2}, {2, nullptr}}; }, vues, horloge);
    EXPECT_EQ(vues.size(), 2u);
}

TEST(Attente, CamerasMuettesRendentLaMainApresLeDelai) {
    HorlogeEssai horloge;
    const auto a = frame(1);
    ImagesVues vues{{1, a}};
    int lectures = 0;
    {
        Avanceur avance(horloge);
        attendre_image(0.05, [&] { ++lectures; return ImagesVues{{1, a}}; }, vues, horloge);
    }
    EXPECT_GE(horloge.maintenant(), 1000.05);
    EXPECT_GE(lectures, 2);
    EXPECT_LE(lectures, 18);  // one look every 3 ms
    EXPECT_EQ(vues.at(1), a);
}

TEST(Attente, UnChangementPendantLAttente) {
    HorlogeEssai horloge;
    const auto a = frame(1), b = frame(2);
    ImagesVues vues{{1, a}};
    int lectures = 0;
    {
        Avanceur avance(horloge);
        attendre_image(0.05, [&] {
            ++lectures;
            return lectures < 4 ? ImagesVues{{1, a}} : ImagesVues{{1, b}};
        }, vues, horloge);
    }
    EXPECT_EQ(lectures, 4);
    EXPECT_EQ(vues.at(1), b);
}

// ---- per-camera preview encoders ------------------------------------------------------------

namespace {

// A camera reading a clip made by FFmpeg's own encoder, on the real decode path.
class CameraFichier : public ::testing::Test {
protected:
    void SetUp() override {
        char modele[] = "/tmp/vistrel-app-XXXXXX";
        dossier_ = ::mkdtemp(modele);
    }
    void TearDown() override {
        for (auto& [id, rt] : cameras_) rt->stop();
        for (auto& [id, rt] : cameras_) rt->wait_stopped(3.0);
        std::filesystem::remove_all(dossier_);
    }
    std::string clip(int largeur, int hauteur) {
        const std::string chemin = dossier_ + "/clip-" + std::to_string(largeur) + ".mp4";
        EXPECT_EQ(essai::clip_mpeg4(chemin, largeur, hauteur), "");
        return chemin;
    }
    std::shared_ptr<studio::CameraRuntime> ouvrir(std::int64_t id, int largeur, int hauteur) {
        auto rt = studio::CameraRuntime::creer(Json{{"id", id}, {"name", "fichier"}},
                                               Json{{"source", "file"}, {"url", clip(largeur, hauteur)}});
        rt->start();
        EXPECT_TRUE(attendre([&] { return rt->latest() != nullptr; }));
        cameras_[id] = rt;
        return rt;
    }
    EncodeursCamera::Trouver trouver() {
        return [this](std::int64_t id) -> std::shared_ptr<studio::CameraRuntime> {
            auto it = cameras_.find(id);
            return it == cameras_.end() ? nullptr : it->second;
        };
    }
    static EncodeursCamera::Fabrique fabrique(std::vector<std::string> codecs = {"libx264"}) {
        return [codecs](std::int64_t id) {
            return std::make_shared<output::EncodeurProgramme>(output::LecteurMode{}, codecs, 0.1,
                                                               "caméra " + std::to_string(id));
        };
    }

    std::string dossier_;
    std::map<std::int64_t, std::shared_ptr<studio::CameraRuntime>> cameras_;
};

struct Recu {
    std::mutex m;
    std::string init;
    std::string frags;
    int n = 0;
    video::Abonne abonne() {
        return [this](const std::string& genre, const video::Octets& o) {
            std::lock_guard l(m);
            if (genre == "init") init = *o;
            if (genre == "frag") {
                frags += *o;
                ++n;
            }
        };
    }
    int frags_recus() {
        std::lock_guard l(m);
        return n;
    }
    std::string mp4() {
        std::lock_guard l(m);
        return init + frags;
    }
};

// (codec, width, height, frames) as FFmpeg's probe reads the file.
std::string sonder(const std::string& dossier, const std::string& mp4) { return essai::sonder_mp4(dossier + "/relais.mp4", mp4); }

}  // namespace

TEST_F(CameraFichier, PasDeRelaisPourUneCameraAbsente) {
    EncodeursCamera enc(fabrique());
    EXPECT_EQ(enc.relais(9, trouver()), nullptr);
    EXPECT_TRUE(enc.vide());
    enc.alimenter(trouver(), 960);  // nothing to feed
}

TEST_F(CameraFichier, UnEncodeurParCameraNommeEtRelaye) {
    ouvrir(5, 320, 240);
    EncodeursCamera enc(fabrique());
    const auto relais = enc.relais(5, trouver());
    ASSERT_NE(relais, nullptr);
    EXPECT_EQ(enc.relais(5, trouver()), relais);
    ASSERT_EQ(enc.tous().size(), 1u);
    EXPECT_EQ(enc.tous()[0]->nom(), "caméra 5");
    EXPECT_EQ(relais->marge(), 0.1);

    // Nobody subscribed: nothing submitted, the thread never starts.
    for (int i = 0; i < 5; ++i) enc.alimenter(trouver(), 960);
    EXPECT_EQ(enc.tous()[0]->images(), 0);
}

TEST_F(CameraFichier, LeRelaisDeLaCameraDonneUnFluxQueFFprobeLit) {
    ouvrir(3, 320, 240);
    EncodeursCamera enc(fabrique());
    Recu recu;
    enc.relais(3, trouver())->abonner(recu.abonne());
    // An odd video-return width still encodes: 161 → 160 × 120.
    ASSERT_TRUE(attendre([&] {
        enc.alimenter(trouver(), 161);
        return recu.frags_recus() >= 10;
    }));
    const std::string lu = sonder(dossier_, recu.mp4());
    EXPECT_EQ(lu.rfind("h264,160,120,", 0), 0u) << lu;
    EXPECT_GE(std::stoi(lu.substr(std::string("h264,160,120,").size())), 10) << lu;
    // Once per new camera image: never more encoded pictures than camera images.
    const auto rt = cameras_.at(3);
    EXPECT_LE(enc.tous()[0]->images(), rt->latest()->index + 1);
}

TEST_F(CameraFichier, SansLargeurLImageGardeSaTaille) {
    ouvrir(4, 160, 120);
    EncodeursCamera enc(fabrique());
    Recu recu;
    enc.relais(4, trouver())->abonner(recu.abonne());
    ASSERT_TRUE(attendre([&] {
        enc.alimenter(trouver(), 0);
        return recu.frags_recus() >= 2;
    }));
    EXPECT_EQ(sonder(dossier_, recu.mp4()).rfind("h264,160,120,", 0), 0u);
    // Not wider than the video return: never enlarged.
    EXPECT_EQ(enc.tous()[0]->relais()->description().value("width", 0), 160);
}

TEST_F(CameraFichier, UnEncodeurQuiRefuseNeDonnePlusDeRelais) {
    ouvrir(6, 160, 120);
    EncodeursCamera enc(fabrique({"h264_inexistant"}));
    const auto relais = enc.relais(6, trouver());
    ASSERT_NE(relais, nullptr);  // available until it tried
    std::atomic<int> fins{0};
    relais->abonner([&](const std::string& genre, const video::Octets&) { fins += genre == "fin"; });
    ASSERT_TRUE(attendre([&] {
        enc.alimenter(trouver(), 960);
        return fins.load() == 1;
    }));
    EXPECT_EQ(enc.relais(6, trouver()), nullptr);
    EXPECT_EQ(enc.tous().size(), 1u);  // kept: asked again at each request
}

TEST_F(CameraFichier, UneCameraFermeeFermeSonEncodeur) {
    ouvrir(7, 160, 120);
    EncodeursCamera enc(fabrique());
    Recu recu;
    enc.relais(7, trouver())->abonner(recu.abonne());
    ASSERT_TRUE(attendre([&] {
        enc.alimenter(trouver(), 960);
        return enc.tous()[0]->codec().has_value();
    }));
    const auto encodeur = enc.tous()[0];
    cameras_.at(7)->stop();
    cameras_.erase(7);
    enc.alimenter(trouver(), 960);
    EXPECT_TRUE(enc.vide());
    EXPECT_FALSE(encodeur->codec());  // closed with its camera
}
