// The camera sound track against the real GStreamer RTSP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/error.h>
}

#include "pairs/capture_journal.hpp"
#include "pairs/journaux_ffmpeg.hpp"
#include "pairs/ports.hpp"
#include "pairs/serveur_rtsp.hpp"
#include "vistrel/audio/source.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/journal.hpp"
#include "vistrel/video/ffmpeg.hpp"

using namespace vistrel;
using namespace vistrel::audio;
using essai::CaptureJournal;
using essai::ServeurRtsp;
using Niveau = vistrel::journal::Niveau;
using Horloge = std::chrono::steady_clock;

namespace {

const std::string LOG = "vistrel.audio.source";
const std::string SERVEUR = VISTREL_TEST_TOOLS_DIR "/serveur_rtsp";

// Every block the camera writes: how many frames, when, and the first seconds of both channels.
struct Enregistreur : Auditeur {
    std::mutex m;
    std::int64_t trames = 0;
    std::int64_t blocs_non_stereo = 0;
    std::vector<std::int16_t> gauche, droite;
    std::chrono::steady_clock::time_point dernier{};
    void alimenter(const VueBloc& b) override {
        std::lock_guard l(m);
        dernier = std::chrono::steady_clock::now();
        if (b.canaux != 2) ++blocs_non_stereo;
        const auto n = b.trames();
        for (std::int64_t i = 0; i < n && gauche.size() < 5 * 44100; ++i) {
            gauche.push_back(b.echantillons[static_cast<std::size_t>(2 * i)]);
            droite.push_back(b.echantillons[static_cast<std::size_t>(2 * i + 1)]);
        }
        trames += n;
    }
    std::int64_t total() {
        std::lock_guard l(m);
        return trames;
    }
    std::chrono::steady_clock::time_point dernier_bloc() {
        std::lock_guard l(m);
        return dernier;
    }
};

template <typename F>
bool attendre(F condition, double delai_s) {
    const auto fin = Horloge::now() + std::chrono::duration<double>(delai_s);
    while (Horloge::now() < fin) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

double secondes_depuis(Horloge::time_point t) { return std::chrono::duration<double>(Horloge::now() - t).count(); }

// Upward zero crossings per second of a signal at 44100 Hz, past its first half second.
double frequence(const std::vector<std::int16_t>& v) {
    std::int64_t passages = 0;
    const std::size_t debut = 22050;
    for (std::size_t i = debut + 1; i < v.size(); ++i)
        if (v[i - 1] < 0 && v[i] >= 0) ++passages;
    return passages * 44100.0 / static_cast<double>(v.size() - debut);
}

int fils_audio_camera() {
    int n = 0;
    for (const auto& f : fils_enregistres()) n += f.nom == "audio-camera";
    return n;
}

// Pauses asked for, answered at once for the first `rapides`, then a real wait on the stop.
struct Pauses {
    std::mutex m;
    std::vector<double> demandees;
    std::size_t rapides = 7;
    Camera::Delais delais() {
        Camera::Delais d;
        d.attente = [this](const Evenement& arret, double s) {
            {
                std::lock_guard l(m);
                demandees.push_back(s);
                if (demandees.size() <= rapides) return arret.is_set();
            }
            return arret.wait_for(s);
        };
        return d;
    }
    std::size_t nombre() {
        std::lock_guard l(m);
        return demandees.size();
    }
};

}  // namespace

TEST(CameraSon, PistesRameneesAuDirect) {
    struct Cas {
        std::string son;
        bool mono;  // both channels equal
    };
    for (const Cas& c : {Cas{"pcma", true}, Cas{"opus", false}, Cas{"deux", false}}) {
        SCOPED_TRACE(c.son);
        ServeurRtsp serveur(SERVEUR, "h264", 160, 120, 10, "balle", c.son);
        serveur.demarrer();
        Camera cam(serveur.url());
        auto e = std::make_shared<Enregistreur>();
        cam.analyse.store(e);
        cam.demarrer();
        ASSERT_TRUE(attendre([&] { return e->total() > 22050; }, 20.0)) << cam.erreur().value_or("");
        EXPECT_TRUE(cam.actif());
        EXPECT_FALSE(cam.erreur());
        // Past what the server had gathered before the connection, the pace of the camera.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto debut = e->total();
        const auto t0 = Horloge::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double par_seconde = static_cast<double>(e->total() - debut) / secondes_depuis(t0);
        cam.arreter();
        EXPECT_FALSE(cam.actif());
        std::printf("%s : %.0f trames par seconde\n", c.son.c_str(), par_seconde);
        EXPECT_NEAR(par_seconde, 44100.0, 44100.0 * 0.1);
        std::lock_guard l(e->m);
        EXPECT_EQ(e->blocs_non_stereo, 0);
        // The 1 kHz sine of the first track keeps its pitch; the second track (300 Hz) is not read.
        EXPECT_NEAR(frequence(e->gauche), 1000.0, 15.0);
        EXPECT_NEAR(frequence(e->droite), 1000.0, 15.0);
        if (c.mono) {
            EXPECT_EQ(e->gauche, e->droite);
        }
        // The half-scale sine keeps its level on each side, a mono track included.
        for (const auto* v : {&e->gauche, &e->droite}) {
            int crete = 0;
            for (std::size_t i = 22050; i < v->size(); ++i) crete = std::max(crete, std::abs(static_cast<int>((*v)[i])));
            EXPECT_NEAR(crete, 16384, 16384 * 0.08) << "peak of " << (v == &e->gauche ? "left" : "right");
        }
        EXPECT_GT(cam.tampon.remplissage(), 0);
    }
}

TEST(CameraSon, FluxSansPisteAudio) {
    CaptureJournal capture({.noms = {LOG}, .racine_debug = true});
    ServeurRtsp serveur(SERVEUR, "h264", 160, 120, 10);
    serveur.demarrer();
    Pauses pauses;
    Camera cam(serveur.url(), 0.0, 1.0, pauses.delais());
    cam.demarrer();
    ASSERT_TRUE(attendre([&] { return !cam._fil_actif(); }, 20.0));
    EXPECT_EQ(cam.erreur(), "ce flux ne porte aucune piste audio");
    EXPECT_FALSE(cam.actif());
    EXPECT_EQ(pauses.nombre(), 0u);  // no further attempt
    EXPECT_EQ(capture.messages(LOG),
              (std::vector<std::string>{"Son : " + serveur.url() + " — ce flux ne porte aucune piste audio"}));
    EXPECT_EQ(capture.messages(LOG, Niveau::INFO).size(), 1u);
    // A new start makes a new attempt.
    cam.demarrer();
    ASSERT_TRUE(attendre([&] { return capture.messages(LOG).size() == 2; }, 20.0));
}

TEST(CameraSon, PortRefuseEtPausesCroissantes) {
    CaptureJournal capture({.noms = {LOG}, .racine_debug = true});
    const int port = essai::port_libre();
    const std::string url = "rtsp://util:secret@127.0.0.1:" + std::to_string(port) + "/essai";
    const std::string lisible = "rtsp://127.0.0.1:" + std::to_string(port) + "/essai";
    Pauses pauses;
    Camera cam(url, 0.0, 1.0, pauses.delais());
    EXPECT_EQ(cam._url_lisible(), lisible);
    cam.demarrer();
    ASSERT_TRUE(attendre([&] { return pauses.nombre() >= 8; }, 30.0));
    {
        std::lock_guard l(pauses.m);
        EXPECT_EQ(pauses.demandees, (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 30}));
    }
    EXPECT_EQ(cam.delai_reprise(), 30.0);
    EXPECT_FALSE(cam.actif());
    EXPECT_EQ(cam.erreur(), "connexion refusée");
    // Eight attempts: the first one's line a warning, the others debug lines; each with the
    // library's words for debugging.
    const std::string ligne = "Son caméra " + lisible + " : connexion refusée";
    EXPECT_EQ(capture.messages(LOG, Niveau::WARNING), (std::vector<std::string>{ligne}));
    EXPECT_EQ(capture.compter(ligne), 8);
    EXPECT_EQ(capture.compter_contenant("Connection refused", Niveau::DEBUG), 8);
    EXPECT_EQ(capture.messages(LOG, Niveau::DEBUG).size(), 15u);
    EXPECT_FALSE(capture.contient("secret"));
    // Stopped during a 30 s pause: at once.
    const auto t0 = Horloge::now();
    cam.arreter();
    EXPECT_LT(secondes_depuis(t0), 1.0);
    EXPECT_FALSE(cam._fil_actif());
    EXPECT_FALSE(cam.actif());
}

TEST(CameraSon, AdressesRefusees) {
    Pauses pauses;
    pauses.rapides = 0;
    Camera cam("http://127.0.0.1:1/son", 0.0, 1.0, pauses.delais());
    cam.demarrer();
    ASSERT_TRUE(attendre([&] { return pauses.nombre() >= 1; }, 10.0));
    EXPECT_EQ(cam.erreur(), "adresse refusée : ce n'est pas une adresse rtsp:// ou rtsps://");
    cam.arreter();

    Camera vide("");
    vide.demarrer();
    EXPECT_EQ(vide.erreur(), "aucune caméra choisie");
    EXPECT_FALSE(vide._fil_actif());
    EXPECT_FALSE(vide.actif());
}

TEST(CameraSon, DeuxDemarragesUnSeulFil) {
    const int avant = fils_audio_camera();
    Pauses pauses;
    pauses.rapides = 0;
    Camera cam("rtsp://127.0.0.1:" + std::to_string(essai::port_libre()) + "/essai", 0.0, 1.0, pauses.delais());
    cam.demarrer();
    cam.demarrer();
    ASSERT_TRUE(attendre([&] { return pauses.nombre() >= 1; }, 10.0));
    EXPECT_EQ(fils_audio_camera() - avant, 1);
    cam.arreter();
}

TEST(CameraSon, ServeurGeleErreurEnCinqSecondes) {
    ServeurRtsp serveur(SERVEUR, "h264", 160, 120, 10, "balle", "pcma");
    serveur.demarrer();
    Pauses pauses;
    pauses.rapides = 0;
    Camera cam(serveur.url(), 0.0, 1.0, pauses.delais());
    auto e = std::make_shared<Enregistreur>();
    cam.clap.store(e);
    cam.demarrer();
    ASSERT_TRUE(attendre([&] { return e->total() > 4410; }, 20.0));
    serveur.geler();
    ASSERT_TRUE(attendre([&] { return cam.erreur().has_value(); }, 10.0));
    // The silence starts at the last sound received: a loaded server may have sent nothing
    // for a while before it was frozen.
    const double delai = secondes_depuis(e->dernier_bloc());
    std::printf("erreur %.2f s après le dernier son : %s\n", delai, cam.erreur()->c_str());
    EXPECT_LT(delai, 5.0 + 1.0);
    EXPECT_GT(delai, 4.5);
    EXPECT_EQ(cam.erreur(), "la caméra n'envoie plus de son depuis 5 s");
    EXPECT_FALSE(cam.actif());
    const auto t1 = Horloge::now();
    cam.arreter();
    EXPECT_LT(secondes_depuis(t1), 1.0);
    serveur.degeler();
}

// A stop that gave up waiting, then a start: the late run never writes beside the new one.
TEST(CameraSon, RedemarrageApresUnArretAbandonne) {
    ServeurRtsp serveur(SERVEUR, "h264", 160, 120, 10, "balle", "pcma");
    serveur.demarrer();
    Camera::Delais delais;
    delais.arret_s = 0.0;
    Camera cam(serveur.url(), 0.0, 1.0, delais);
    auto e = std::make_shared<Enregistreur>();
    cam.analyse.store(e);
    cam.demarrer();
    ASSERT_TRUE(attendre([&] { return e->total() > 4410; }, 20.0));
    cam.arreter();
    cam.demarrer();
    ASSERT_TRUE(attendre([&] { return cam.actif(); }, 20.0));
    ASSERT_TRUE(attendre([&] { return fils_audio_camera() == 1; }, 10.0));
    // Past what the server sends at once to a new connection, the pace of one writer.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto debut = e->total();
    const auto t0 = Horloge::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double par_seconde = static_cast<double>(e->total() - debut) / secondes_depuis(t0);
    EXPECT_NEAR(par_seconde, 44100.0, 44100.0 * 0.15);
    cam.arreter();
}

// FFmpeg 5 dropped "stimeout": an option nothing uses is reported, so the camera never runs
// without its socket time-out.
TEST(CameraSon, OptionInconnueSignalee) {
    ServeurRtsp serveur(SERVEUR, "h264", 160, 120, 10, "balle", "pcma");
    serveur.demarrer();
    const auto ouvrir = [&](const std::string& nom) {
        return video::ouvrir_entree(serveur.url(),
                                    video::avec_permises({{"rtsp_transport", "tcp"}, {nom, "5000000"}}, video::ENTREES_RTSP),
                                    10.0)
            .options_inutilisees();
    };
    EXPECT_EQ(ouvrir("stimeout"), (std::vector<std::string>{"stimeout"}));
    EXPECT_TRUE(ouvrir("timeout").empty());
}

// What the operator reads of each failure FFmpeg or the engine raises: the camera path's words,
// never the library's, the address or a control character.
TEST(CameraSon, RaisonsDitesParLeMoteur) {
    const std::string url = "rtsp://127.0.0.1:8554/cam";
    struct Cas {
        std::exception_ptr erreur;
        std::string attendue;
    };
    const std::vector<Cas> cas = {
        {std::make_exception_ptr(video::ErreurAV(AVERROR(ECONNREFUSED), url)), "connexion refusée"},
        {std::make_exception_ptr(video::ErreurAV(AVERROR(ECONNRESET), url)), "connexion interrompue"},
        {std::make_exception_ptr(video::ErreurAV(AVERROR(ETIMEDOUT), url)), "la caméra ne répond pas"},
        {std::make_exception_ptr(video::ErreurAV(AVERROR_EXIT, url)), "la caméra ne répond pas"},
        {std::make_exception_ptr(video::ErreurAV(AVERROR_INVALIDDATA, url)), "flux illisible"},
        {std::make_exception_ptr(video::ErreurAV(AVERROR_EOF, url)), "fin du flux RTSP"},
        {std::make_exception_ptr(video::ErreurAV(AVERROR(EHOSTUNREACH), url)), "caméra injoignable sur le réseau"},
        {std::make_exception_ptr(video::ErreurAV(AVERROR_HTTP_UNAUTHORIZED, url)),
         "identifiant ou mot de passe refusé par la caméra"},
        {std::make_exception_ptr(video::ErreurAV(AVERROR_HTTP_NOT_FOUND, url)), "la caméra ne connaît pas ce flux"},
        {std::make_exception_ptr(video::ErreurAV(AVERROR_DECODER_NOT_FOUND)),
         "son de la caméra dans un format que FFmpeg ne lit pas"},
        {std::make_exception_ptr(video::ErreurAV(AVERROR(ENOMEM), "rééchantillonnage")), "erreur inattendue du flux"},
        {std::make_exception_ptr(ErreurDelai("la caméra n'envoie plus de son depuis 5 s")),
         "la caméra n'envoie plus de son depuis 5 s"},
        {std::make_exception_ptr(ErreurValeur("option du flux inconnue\x1b[2K de FFmpeg\r : stimeout")),
         "option du flux inconnue[2K de FFmpeg"},
        {std::make_exception_ptr(42), "Exception"},
    };
    for (const Cas& c : cas) {
        const std::string dite = raison_son_camera(c.erreur);
        EXPECT_EQ(dite, c.attendue);
        for (const char* brut : {"[Errno", "Connection", "rtsp://", "Immediate exit", "Invalid data", "\x1b", "\r"})
            EXPECT_EQ(dite.find(brut), std::string::npos) << dite;
    }
}

// The camera of the live's sound no longer serves: the operator reads the engine's sentence with
// the camera's name, in the sound's state and in the Journal; FFmpeg's words, errno and the
// address stay in the debug log.
TEST(CameraSon, ConnexionRefuseeDiteEnFrancais) {
    essai::JournauxFfmpeg ffmpeg;
    CaptureJournal capture({.racine_debug = true});
    auto fil = std::make_shared<journal::FilJournal>();
    journal::ajouter_destination(fil);
    const std::string url = "rtsp://util:secret@127.0.0.1:" + std::to_string(essai::port_libre()) + "/cam";
    auto s = construire(Json{{"source", "camera"}, {"url", url}, {"nom_camera", "Balle"}});
    s->demarrer();
    ASSERT_TRUE(attendre([&] { return s->erreur().has_value(); }, 20.0));
    s->arreter();
    journal::retirer_destination(fil);
    EXPECT_EQ(s->erreur(), "connexion refusée (Balle)");
    EXPECT_EQ(s->decrire()["erreur"], "connexion refusée (Balle)");
    EXPECT_EQ(capture.messages(LOG, Niveau::WARNING), (std::vector<std::string>{"Son caméra Balle : connexion refusée"}));
    // FFmpeg did say it, at debug level.
    EXPECT_GE(capture.compter_contenant("Connection refused", Niveau::DEBUG), 1);
    bool ffmpeg_dit = false;
    for (const auto& e : capture.lignes()) {
        if (e.nom == "libav") {
            ffmpeg_dit = true;
            EXPECT_EQ(e.niveau, Niveau::DEBUG) << e.message;
        }
    }
    EXPECT_TRUE(ffmpeg_dit);
    const auto lignes = fil->depuis(0).lignes;
    ASSERT_FALSE(lignes.empty());
    for (const auto& l : lignes) {
        for (const char* brut : {"[Errno", "Connection refused", "libav [", "libav ", "rtsp://", "secret"})
            EXPECT_EQ(l.texte.find(brut), std::string::npos) << l.texte;
    }
    EXPECT_FALSE(capture.contient("secret"));
}
