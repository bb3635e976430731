// The live output's destinations as the operator reads them on the page, against the tests'
// nginx ingest: a wrong port, RTMPS to a plain RTMP port, an ingest stopped mid-live and back.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <chrono>
#include <thread>

#include <opencv2/core.hpp>

#include "app/app_essai.hpp"
#include "pairs/capture_journal.hpp"
#include "pairs/dossier_temporaire.hpp"
#include "pairs/flux_essai.hpp"
#include "pairs/ports.hpp"
#include "pairs/repondeur_tcp.hpp"
#include "pairs/serveur_rtmp.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/journal.hpp"
#include "vistrel/programme/programme.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel_main/journalisation.hpp"

namespace essai_app {
namespace {

using namespace vistrel;
using Niveau = journal::Niveau;

constexpr const char* CLEF = "clef-secrete-96b1";

struct ProcessusFaux : app::ProcessusVeille {
    std::optional<int> poll() override { return fin ? std::optional<int>(0) : std::nullopt; }
    void terminate() override { fin = true; }
    bool wait(double) override { return true; }
    void kill() override { fin = true; }
    bool fin = false;
};

class DirectDestinations : public DossierDonnees {
public:
    void SetUp() override {
        DossierDonnees::SetUp();
        niveau_ = av_log_get_level();
        // The engine's own FFmpeg log, which tells some causes.
        vistrel_main::brancher_journaux_bibliotheques(false);
        a = std::make_unique<VistrelApp>(config_minimale());
        a->etat_direct->lanceur_veille = [](const std::vector<std::string>&) {
            return std::make_unique<ProcessusFaux>();
        };
        // A programme the output composes at its own clock: one picture on air.
        auto p = std::make_shared<output::ProgrammeVideo>();
        p->mixer.pgm = 1;
        p->mixer.size = cv::Size(320, 180);
        p->autres[1] = cv::Mat(180, 320, CV_8UC3, cv::Scalar(30, 90, 160));
        a->studio->programme_sortie.store(p);
    }
    void TearDown() override {
        a->actions_direct().stop_streaming();
        a->etat_direct->attendre_fils(20.0);
        a.reset();
        av_log_set_callback(av_log_default_callback);
        av_log_set_level(niveau_);
        DossierDonnees::TearDown();
    }

    void lancer(const std::string& url) {
        a->_stream_cfg = Json{{"enabled", true},
                              {"hauteur", 180},
                              {"bitrate", "600k"},
                              {"preset", "ultrafast"},
                              {"destinations", Json::array({Json{{"target", "custom"}, {"url", url}, {"stream_key", CLEF}}})}};
        a->actions_direct()._start_streamer();
    }
    // On air: the streamer runs and has sent a second of pictures.
    bool a_l_antenne() {
        return essai::attendre(
            [&] {
                const auto s = a->etat_direct->streamer.load();
                return s && s->alive() && s->etat().frames_sent > 30;
            },
            20.0);
    }
    std::vector<std::string> lignes() const {
        std::vector<std::string> r;
        for (const auto& e : a->hub->recent_log(200)) r.push_back(e.level + " " + e.msg);
        return r;
    }
    int compter(const std::string& texte) const {
        int n = 0;
        for (const auto& l : lignes()) n += l.find(texte) != std::string::npos;
        return n;
    }
    bool attendre_ligne(const std::string& texte, double delai_s) {
        return essai::attendre([&] { return compter(texte) > 0; }, delai_s);
    }
    std::string tout() const {
        std::string t;
        for (const auto& l : lignes()) t += l + "\n";
        return t;
    }

    std::unique_ptr<VistrelApp> a;

private:
    int niveau_ = 0;
};

TEST_F(DirectDestinations, UnMauvaisPortEstDitUneFoisSurLaPageAvecSaCause) {
    lancer("rtmp://127.0.0.1:" + std::to_string(essai::port_libre()) + "/x");
    const std::string attendu = "error Connexion impossible à Serveur RTMP (adresse) : connexion refusée";
    ASSERT_TRUE(attendre_ligne(attendu, 15.0)) << tout();
    // The next attempts (1 s, then 2 s later) fail the same way: no further line.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(compter(attendu), 1) << tout();
    EXPECT_EQ(compter("Diffusion Serveur RTMP (adresse) rétablie"), 0);
    // Launched, never on air: the page never says it started.
    EXPECT_EQ(compter("info Reprise du direct — connexion aux plateformes…"), 1) << tout();
    EXPECT_EQ(compter("Diffusion démarrée"), 0) << tout();
    EXPECT_EQ(tout().find(CLEF), std::string::npos);
    const auto statut = a->etat_direct->streamer.load()->describe();
    ASSERT_EQ(statut.size(), 1u);
    EXPECT_EQ(statut[0]["error"], "connexion refusée");
}

// FFmpeg's own lines of the refused attempts (its socket's and its protocol's) go to the debug
// log: the Journal and the engine log read the refusal in the engine's words only.
TEST_F(DirectDestinations, LesLignesDeFFmpegDUnPortRefuseRestentAuJournalDeDebogage) {
    essai::CaptureJournal capture({.racine_debug = true});
    auto fil = std::make_shared<journal::FilJournal>();
    journal::ajouter_destination(fil);
    lancer("rtmp://127.0.0.1:" + std::to_string(essai::port_libre()) + "/x");
    ASSERT_TRUE(attendre_ligne("error Connexion impossible à Serveur RTMP (adresse) : connexion refusée", 15.0)) << tout();
    // A reconnection too (the second attempt comes 1 s after the first): FFmpeg's socket says
    // each refusal once.
    const auto refus = [&] {
        int n = 0;
        for (const auto& m : capture.messages("libav")) n += m.find("failed: Connection refused") != std::string::npos;
        return n;
    };
    ASSERT_TRUE(essai::attendre([&] { return refus() >= 2; }, 10.0)) << refus();
    EXPECT_EQ(a->etat_direct->streamer.load()->describe()[0]["error"], "connexion refusée");
    a->actions_direct().stop_streaming();
    a->etat_direct->attendre_fils(20.0);
    journal::retirer_destination(fil);
    for (const auto& e : capture.lignes()) {
        if (e.nom == "libav") {
            EXPECT_EQ(e.niveau, Niveau::DEBUG) << e.message;
        }
    }
    for (const auto& l : fil->depuis(0).lignes)
        for (const char* brut : {"libav", "Connection refused", "Cannot open connection", "tcp://", CLEF})
            EXPECT_EQ(l.texte.find(brut), std::string::npos) << l.texte;
}

// The end of a live to a real ingest: the muxer's complaint that it cannot rewrite the header
// of a stream (nothing to seek back to) is no news to the operator.
TEST_F(DirectDestinations, LaFinDUnDirectNeLaissePasDeLigneDeFFmpegAuJournal) {
    if (!essai::ServeurRtmp::disponible()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
    essai::DossierTemporaire dossier;
    essai::ServeurRtmp nginx(dossier / "nginx");
    nginx.demarrer();
    essai::CaptureJournal capture({.racine_debug = true});
    lancer(nginx.base());
    ASSERT_TRUE(a_l_antenne()) << tout();
    a->actions_direct().stop_streaming();
    a->etat_direct->attendre_fils(20.0);
    for (const auto& e : capture.lignes()) {
        if (e.nom == "libav") {
            EXPECT_EQ(e.niveau, Niveau::DEBUG) << e.message;
        }
    }
}

// The start is said once the ingest took the connection: an ingest that comes up after the
// first attempt was refused gives the failure, then the start, and no recovery.
TEST_F(DirectDestinations, LaDiffusionEstDiteDemarreeUneFoisLaDestinationConnectee) {
    if (!essai::ServeurRtmp::disponible()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
    essai::DossierTemporaire dossier;
    essai::ServeurRtmp nginx(dossier / "nginx");
    nginx.demarrer();
    nginx.arreter();
    lancer(nginx.base());
    ASSERT_TRUE(attendre_ligne("error Connexion impossible à Serveur RTMP (adresse) : connexion refusée", 15.0)) << tout();
    EXPECT_EQ(compter("Diffusion démarrée"), 0) << tout();
    nginx.relancer();
    const std::string demarree = "info 🔴 Diffusion démarrée — Serveur RTMP (adresse) (600k)";
    ASSERT_TRUE(attendre_ligne(demarree, 30.0)) << tout();
    ASSERT_TRUE(essai::attendre([&] { return a->etat_direct->streamer.load()->alive(); }, 10.0));
    EXPECT_EQ(compter("Diffusion démarrée"), 1) << tout();
    EXPECT_EQ(compter("Diffusion Serveur RTMP (adresse) rétablie"), 0) << tout();
    const auto l = lignes();
    const auto rang = [&](const std::string& t) { return std::find(l.begin(), l.end(), t) - l.begin(); };
    EXPECT_LT(rang("info Reprise du direct — connexion aux plateformes…"),
              rang("error Connexion impossible à Serveur RTMP (adresse) : connexion refusée"));
    EXPECT_LT(rang("error Connexion impossible à Serveur RTMP (adresse) : connexion refusée"), rang(demarree));
}

// An ingest that takes the connection, then drops it before it accepts the stream: reset at
// once (a firewall), or closed once it has read the handshake's first packet (a wrong
// application name). Said in the engine's words wherever the operator reads it, never the
// system's English text nor the destination's kind. One engine per case: the page log
// collapses a line repeated soon after.
class IngestQuiCoupe : public DirectDestinations, public ::testing::WithParamInterface<essai::RepondeurTcp::Mode> {};

TEST_P(IngestQuiCoupe, AvantDAccepterLaDiffusionEstDitEnFrancais) {
    const std::string cause = "le serveur a coupé la connexion sans accepter la diffusion — vérifiez l'adresse et la clé";
    const std::string ligne = "error Connexion impossible à Serveur RTMP (adresse) : " + cause;
    const auto sans_texte_brut = [](const std::string& t) {
        for (const char* brut : {"Errno", "Connection reset", "End of file", "Broken pipe", "'custom'", CLEF})
            EXPECT_EQ(t.find(brut), std::string::npos) << t;
    };
    essai::RepondeurTcp ingest("127.0.0.1", 0, GetParam());
    essai::CaptureJournal capture({{"vistrel.output.destination"}});
    auto fil = std::make_shared<journal::FilJournal>();
    journal::ajouter_destination(fil);
    lancer("rtmp://127.0.0.1:" + std::to_string(ingest.port()) + "/mauvaise-appli");
    ASSERT_TRUE(attendre_ligne(ligne, 15.0)) << tout();
    EXPECT_GE(ingest.connexions(), 1);
    const Json statut = a->streaming_status();
    ASSERT_EQ(statut["destinations"].size(), 1u) << statut.dump();
    EXPECT_EQ(statut["destinations"][0]["error"], cause);
    a->actions_direct().stop_streaming();
    a->etat_direct->attendre_fils(20.0);
    journal::retirer_destination(fil);
    EXPECT_EQ(capture.compter("Destination custom interrompue : " + cause), 1);
    sans_texte_brut(tout());
    sans_texte_brut(statut.dump());
    for (const auto& l : fil->depuis(0).lignes) sans_texte_brut(l.texte);
}

INSTANTIATE_TEST_SUITE_P(Coupures, IngestQuiCoupe,
                         ::testing::Values(essai::RepondeurTcp::Mode::REINITIALISER,
                                           essai::RepondeurTcp::Mode::RACCROCHER_APRES_LECTURE),
                         [](const auto& info) {
                             return info.param == essai::RepondeurTcp::Mode::REINITIALISER ? "RemiseAZero"
                                                                                           : "FermeApresLecture";
                         });

TEST_F(DirectDestinations, DuRtmpsVersUnPortRtmpEstDitEtNEstPasUnRetard) {
    if (!essai::ServeurRtmp::disponible()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
    essai::DossierTemporaire dossier;
    essai::ServeurRtmp nginx(dossier / "nginx");
    nginx.demarrer();
    essai::CaptureJournal journal({{"vistrel.output.destination"}});
    lancer("rtmps://127.0.0.1:" + std::to_string(nginx.port()) + "/live");
    ASSERT_TRUE(attendre_ligne("error Connexion impossible à Serveur RTMP (adresse) : le serveur ne répond pas en RTMPS", 15.0)) << tout();
    // The queue filled while the handshake hung: that is no lateness, and no start.
    EXPECT_EQ(journal.compter_contenant("en retard"), 0);
    EXPECT_EQ(compter("en retard"), 0) << tout();
    EXPECT_EQ(compter("Diffusion démarrée"), 0) << tout();
    EXPECT_EQ(tout().find(CLEF), std::string::npos);
}

TEST_F(DirectDestinations, UnIngestArreteEnDirectEstDitPerduPuisRetabli) {
    if (!essai::ServeurRtmp::disponible()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
    essai::DossierTemporaire dossier;
    essai::ServeurRtmp nginx(dossier / "nginx");
    nginx.demarrer();
    lancer(nginx.base());
    ASSERT_TRUE(a_l_antenne()) << tout();
    EXPECT_EQ(compter("Connexion impossible"), 0) << tout();
    EXPECT_EQ(compter("info 🔴 Diffusion démarrée — Serveur RTMP (adresse) (600k)"), 1) << tout();
    nginx.arreter();
    ASSERT_TRUE(attendre_ligne("error Diffusion Serveur RTMP (adresse) perdue : ", 15.0)) << tout();
    EXPECT_EQ(compter("error Diffusion Serveur RTMP (adresse) perdue : connexion coupée par le serveur — reconnexion en cours"), 1)
        << tout();
    // The attempts meanwhile are refused: no further line.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(compter("Connexion impossible"), 0) << tout();
    nginx.relancer();
    ASSERT_TRUE(attendre_ligne("info Diffusion Serveur RTMP (adresse) rétablie", 30.0)) << tout();
    EXPECT_EQ(compter("Diffusion Serveur RTMP (adresse) perdue"), 1) << tout();
    EXPECT_EQ(compter("Diffusion démarrée"), 1) << "a recovery is no new start\n" << tout();
    EXPECT_EQ(tout().find(CLEF), std::string::npos);
}

}  // namespace
}  // namespace essai_app
