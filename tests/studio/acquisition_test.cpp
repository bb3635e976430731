// The decode thread of a camera on scripted sources and a test clock: the reconnection ladder,
// once-per-episode reports, self-reconnecting sources, error texts, stop and release.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "pairs/borne.hpp"
#include "pairs/capture_journal.hpp"
#include "studio/essai_runtime.hpp"
#include "vistrel/macos.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/video/relais.hpp"

namespace vistrel::studio {
namespace {

using essai_runtime::attendre_que;
using essai_runtime::Lecture;
using essai_runtime::Script;
using Niveau = journal::Niveau;

const Json CAMERA = Json::parse(R"({"id": 7, "name": "Scène"})");
const Json SOURCE = Json::parse(R"({"source": "rtsp", "url": "rtsp://127.0.0.1:1/x"})");

// A runtime whose retry waits are recorded and pass at once, the test clock moved by each.
struct Banc {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::mutex m;
    std::vector<double> attentes;
    std::shared_ptr<CameraRuntime> rt;

    explicit Banc(bool attentes_immediates = true, Json camera = CAMERA) {
        OptionsRuntime o = essai_runtime::options(script);
        if (attentes_immediates) {
            auto h = script->horloge;
            o.attente = [this, h](const Evenement& signal, double s) {
                {
                    std::lock_guard l(m);
                    attentes.push_back(s);
                }
                h->avancer(s);
                return signal.is_set();
            };
        }
        rt = CameraRuntime::creer(camera, SOURCE, Json(), o);
    }
    ~Banc() {
        rt->stop();
        script->liberer();
        EXPECT_TRUE(rt->wait_stopped(essai::BORNE_S));
    }
    std::vector<double> waits() {
        std::lock_guard l(m);
        return attentes;
    }
    // The decode thread is blocked in a read of an empty script.
    bool en_lecture(int lectures) {
        return attendre_que([&] {
            return script->lire([&] { return script->lectures_faites >= lectures && script->bloquee; });
        });
    }
};

TEST(Acquisition, RetryDelaysClimbTheLadderAndRepeatTheLast) {
    for (auto [attempt, delai] : std::vector<std::pair<int, double>>{{0, 1.0}, {1, 2.0}, {2, 5.0}, {3, 10.0}, {9, 10.0}}) {
        EXPECT_EQ(CameraRuntime::_delai_reprise(attempt), delai) << attempt;
    }
}

TEST(Acquisition, LadderIsResetOnlyByAnImage) {
    essai::CaptureJournal capture({.noms = {"vistrel.studio.acquisition"}});
    Banc b;
    b.script->echecs = 5;
    // Opened after five failures, silent at once: the ladder goes on; then an image resets it.
    b.script->pousser(Lecture::rien());
    b.script->pousser(Lecture::image());
    b.script->pousser(Lecture::rien());
    b.rt->start();
    ASSERT_TRUE(b.en_lecture(3));
    EXPECT_EQ(b.waits(), (std::vector<double>{1, 2, 5, 10, 10, 10, 1}));
    const auto dates = b.script->lire([&] { return b.script->dates_construction; });
    ASSERT_EQ(dates.size(), 8u);
    EXPECT_EQ(dates[1] - dates[0], 1.0);
    EXPECT_EQ(dates[2] - dates[1], 2.0);
    EXPECT_EQ(dates[3] - dates[2], 5.0);
    EXPECT_EQ(dates[4] - dates[3], 10.0);
    // The same failure five times: one warning.
    EXPECT_EQ(capture.compter("Caméra Scène injoignable : caméra muette"), 1);
    EXPECT_EQ(capture.compter("Caméra Scène ouverte (4x4)"), 3);
    EXPECT_EQ(capture.compter("Caméra Scène : flux interrompu"), 2);
    EXPECT_EQ(capture.compter("Caméra Scène : flux rétabli"), 1);
}

TEST(Acquisition, SameFailureIsLoggedAgainAfterASuccessfulOpening) {
    essai::CaptureJournal capture({.noms = {"vistrel.studio.acquisition"}});
    Banc b;
    // Two failures, an opening that goes silent, the same failure again, then an opening.
    b.script->plan = {false, false, true, false, true};
    b.script->pousser(Lecture::rien());
    b.rt->start();
    ASSERT_TRUE(b.en_lecture(1));
    EXPECT_EQ(capture.compter("Caméra Scène injoignable : caméra muette"), 2);
    EXPECT_EQ(*b.rt->error.load(), "");
}

TEST(Acquisition, SelfReconnectingSourceIsKeptAndItsImageForgotten) {
    essai::CaptureJournal capture({.noms = {"vistrel.studio.acquisition"}});
    Banc b;
    b.script->se_reconnecte = true;
    b.script->pousser(Lecture::image());
    b.script->pousser(Lecture::rien());
    b.script->pousser(Lecture::rien());
    b.rt->start();
    ASSERT_TRUE(b.en_lecture(3));
    EXPECT_EQ(b.rt->latest(), nullptr);
    EXPECT_EQ(*b.rt->error.load(), "flux interrompu");
    EXPECT_EQ(capture.compter("Caméra Scène : flux interrompu"), 1);
    EXPECT_TRUE(b.waits().empty());
    EXPECT_EQ(b.script->lire([&] { return b.script->fermetures; }), 0);
    EXPECT_EQ(b.rt->state(), "retry");

    b.script->pousser(Lecture::image());
    ASSERT_TRUE(b.en_lecture(4));
    EXPECT_NE(b.rt->latest(), nullptr);
    EXPECT_EQ(*b.rt->error.load(), "");
    EXPECT_EQ(capture.compter("Caméra Scène : flux rétabli"), 1);
    EXPECT_EQ(b.rt->state(), "online");

    // Once its own reconnection gave up, the next silence closes it and the ladder applies.
    b.script->se_reconnecte = false;
    b.script->pousser(Lecture::rien());
    ASSERT_TRUE(b.en_lecture(5));
    EXPECT_EQ(b.waits(), (std::vector<double>{1}));
    EXPECT_EQ(b.script->lire([&] { return b.script->constructions; }), 2);
}

TEST(Acquisition, ReadErrorsGiveTheirFirstLineOrTheirKind) {
    Banc b;
    b.script->se_reconnecte = true;
    b.script->pousser(Lecture::image());
    b.script->pousser(Lecture::erreur("décodeur perdu\nligne technique"));
    b.rt->start();
    ASSERT_TRUE(b.en_lecture(2));
    EXPECT_EQ(*b.rt->error.load(), "décodeur perdu");
    b.script->pousser(Lecture::image());
    b.script->pousser(Lecture::erreur("   "));
    ASSERT_TRUE(b.en_lecture(4));
    // The recovery cleared the first text; the blank one reads as its kind.
    EXPECT_EQ(*b.rt->error.load(), "RuntimeError");
}

TEST(Acquisition, OpeningErrorsLoseCredentialsAndKeepOneLine) {
    essai::CaptureJournal capture;
    Banc b(false);
    b.script->echecs = 1;
    b.script->message_echec = "Impossible d'ouvrir rtsp://admin:motdepasse@10.1.2.3/flux\ndétail";
    b.rt->start();
    ASSERT_TRUE(attendre_que([&] { return !b.rt->error.load()->empty(); }));
    EXPECT_EQ(*b.rt->error.load(), "Impossible d'ouvrir rtsp://10.1.2.3/flux");
    EXPECT_EQ(b.rt->state(), "retry");
    EXPECT_FALSE(capture.contient("motdepasse"));
    EXPECT_EQ(capture.compter("Caméra Scène injoignable : Impossible d'ouvrir rtsp://10.1.2.3/flux"), 1);
}

TEST(Acquisition, LocalNetworkExplanationWrapsTheFirstLine) {
    auto script = std::make_shared<Script>();
    script->echecs = 1;
    script->message_echec = "Impossible d'ouvrir le flux RTSP :\nvérifiez l'adresse";
    script->errno_echec = EHOSTUNREACH;
    OptionsRuntime o = essai_runtime::options(script);
    o.explication_reseau = [](std::exception_ptr e) { return macos::_phrase_reseau(e); };
    auto rt = CameraRuntime::creer(CAMERA, SOURCE, Json(), o);
    rt->start();
    ASSERT_TRUE(attendre_que([&] { return !rt->error.load()->empty(); }));
    EXPECT_EQ(*rt->error.load(), "macOS bloque peut-être l'accès au réseau local : Réglages Système › Confidentialité et "
                                 "sécurité › Réseau local › Tessarine Studio (Impossible d'ouvrir le flux RTSP)");
    rt->stop();
    EXPECT_TRUE(rt->wait_stopped(5.0));
}

TEST(Acquisition, ErrorEscapingATurnIsReportedAndRetried) {
    essai::CaptureJournal capture({.noms = {"vistrel.studio.acquisition"}});
    Banc b;
    b.script->se_reconnecte_leve = true;
    b.script->pousser(Lecture::rien());
    b.script->pousser(Lecture::rien());
    b.rt->start();
    ASSERT_TRUE(b.en_lecture(2));
    // The thread lives on: the source was closed and reopened after the ladder's wait, and the
    // opening cleared the text.
    EXPECT_EQ(*b.rt->error.load(), "");
    // Each successful opening starts a new episode.
    EXPECT_EQ(capture.compter("Caméra Scène : lecture en échec : état illisible"), 2);
    EXPECT_EQ(b.waits(), (std::vector<double>{1, 2}));
    EXPECT_EQ(b.script->lire([&] { return b.script->constructions; }), 3);
}

TEST(Acquisition, ReopenCutsARetryWaitShort) {
    Banc b(false);
    b.script->echecs = 1;
    b.rt->start();
    ASSERT_TRUE(attendre_que([&] { return b.rt->state() == "retry"; }));
    // The clock does not move: only the reopen ends the 1 s wait.
    b.rt->reopen();
    ASSERT_TRUE(b.en_lecture(0));
    ASSERT_TRUE(attendre_que([&] { return b.rt->source.load() != nullptr; }));
    EXPECT_EQ(b.script->lire([&] { return b.script->constructions; }), 2);
    EXPECT_EQ(*b.rt->error.load(), "");
}

TEST(Acquisition, ReopenDuringAReadDropsTheImageAndReopensWithoutWait) {
    Banc b;
    b.script->pousser(Lecture::image());
    b.rt->start();
    ASSERT_TRUE(b.en_lecture(1));
    const auto premiere = b.rt->latest();
    ASSERT_NE(premiere, nullptr);
    b.rt->reopen();
    b.script->pousser(Lecture::image());  // read after the request: dropped
    ASSERT_TRUE(attendre_que([&] { return b.script->lire([&] { return b.script->constructions; }) == 2; }));
    ASSERT_TRUE(b.en_lecture(2));
    EXPECT_TRUE(b.waits().empty());
    EXPECT_EQ(b.rt->latest(), nullptr);
    EXPECT_EQ(b.script->lire([&] { return b.script->fermetures; }), 1);
}

TEST(Acquisition, StateGoesThroughItsFourValues) {
    Banc b(false);
    EXPECT_EQ(b.rt->state(), "stopped");
    b.script->bloquer_ouverture = true;
    b.script->echecs = 1;
    b.rt->start();
    ASSERT_TRUE(attendre_que([&] { return b.script->lire([&] { return b.script->dans_ouverture; }); }));
    EXPECT_EQ(b.rt->state(), "connecting");
    b.script->ouvrir_maintenant();
    ASSERT_TRUE(attendre_que([&] { return b.rt->state() == "retry"; }));
    b.script->pousser(Lecture::image());
    // The thread says "retry" before it reads the clock for its 1 s wait: a step of the clock
    // taken between the two leaves the wait a second still to go. The clock moves a second at a
    // time until the camera is online.
    const auto en_ligne = [&] { return b.rt->state() == "online"; };
    for (int i = 0; i < 10 && !en_ligne(); ++i) {
        b.script->horloge->avancer(1.0);
        attendre_que(en_ligne, 0.5);
    }
    ASSERT_TRUE(attendre_que(en_ligne));
    EXPECT_TRUE(b.rt->online());
    b.rt->stop();
    EXPECT_EQ(b.rt->state(), "stopped");
    EXPECT_FALSE(b.rt->online());
}

TEST(Acquisition, StopDuringAnOpeningClosesTheFreshSource) {
    essai::CaptureJournal capture({.noms = {"vistrel.studio.acquisition"}});
    auto script = std::make_shared<Script>();
    script->bloquer_ouverture = true;
    auto rt = CameraRuntime::creer(CAMERA, SOURCE, Json(), essai_runtime::options(script));
    rt->start();
    ASSERT_TRUE(attendre_que([&] { return script->lire([&] { return script->dans_ouverture; }); }));
    rt->stop();
    EXPECT_FALSE(rt->wait_stopped());
    script->ouvrir_maintenant();
    ASSERT_TRUE(rt->wait_stopped(5.0));
    EXPECT_EQ(rt->source.load(), nullptr);
    EXPECT_EQ(script->lire([&] { return script->fermetures; }), 1);
    EXPECT_EQ(script->lire([&] { return script->lectures_faites; }), 0);
    EXPECT_EQ(capture.compter_contenant("ouverte"), 0);
    EXPECT_EQ(*rt->error.load(), "");
}

TEST(Acquisition, StopBetweenATurnsCheckAndItsReopenLookEndsTheThread) {
    // The decode thread is held once it saw the camera running; the clock never moves, so a
    // retry wait would never end.
    struct Tenue {
        std::mutex m;
        std::condition_variable cv;
        int tours = 0;
        bool lacher = false;
    };
    auto tenue = std::make_shared<Tenue>();
    auto script = std::make_shared<Script>();
    script->pousser(Lecture::image());
    OptionsRuntime o = essai_runtime::options(script);
    o.tour = [tenue] {
        std::unique_lock l(tenue->m);
        ++tenue->tours;
        tenue->cv.notify_all();
        if (tenue->tours >= 2) tenue->cv.wait(l, [&] { return tenue->lacher; });
    };
    auto rt = CameraRuntime::creer(CAMERA, SOURCE, Json(), o);
    rt->start();
    // Second turn: the source is open and its image stored.
    ASSERT_TRUE(attendre_que([&] {
        std::lock_guard l(tenue->m);
        return tenue->tours == 2;
    }, essai::BORNE_S));
    rt->stop();
    {
        std::lock_guard l(tenue->m);
        tenue->lacher = true;
    }
    tenue->cv.notify_all();
    EXPECT_TRUE(rt->wait_stopped(essai::BORNE_S));
    // Closed once, never built again.
    EXPECT_EQ(script->lire([&] { return script->constructions; }), 1);
    EXPECT_EQ(script->lire([&] { return script->fermetures; }), 1);
    EXPECT_EQ(rt->source.load(), nullptr);
    // Whatever happened, the thread is let go before the test ends.
    script->liberer();
    script->horloge->avancer(3600.0);
    rt->wait_stopped(essai::BORNE_S);
}

TEST(Acquisition, UnknownSizeIsTakenFromAFirstImageStoredBeforeAttaching) {
    Banc b;
    b.script->taille = {0, 0};
    b.script->pousser(Lecture::image());
    b.rt->start();
    ASSERT_TRUE(b.en_lecture(1));
    EXPECT_EQ(b.rt->size.load(), (CameraRuntime::Taille{8, 6}));
    EXPECT_NE(b.rt->latest(), nullptr);
    EXPECT_EQ(b.rt->gigue->n(), 1);
}

TEST(Acquisition, SourceWithoutImageAtOpeningFails) {
    Banc b;
    b.script->taille = {0, 0};
    b.script->liberer();
    b.rt->start();
    ASSERT_TRUE(attendre_que([&] { return *b.rt->error.load() == "aucune image reçue"; }));
}

TEST(Acquisition, CloseFailuresAreLoggedAndGoNoFurther) {
    essai::CaptureJournal capture({.noms = {"vistrel.studio.acquisition"}});
    Banc b;
    b.script->fermeture_leve = true;
    b.script->echecs = 1;
    b.script->pousser(Lecture::image());
    b.rt->start();
    ASSERT_TRUE(b.en_lecture(1));
    EXPECT_EQ(capture.compter("Fermeture de Scène après ouverture : fermeture impossible"), 1);
    b.rt->stop();
    b.script->liberer();
    ASSERT_TRUE(b.rt->wait_stopped(5.0));
    EXPECT_EQ(capture.compter("Fermeture de Scène : fermeture impossible"), 1);
}

TEST(Acquisition, UnknownSourceKindReportsTheFactoryMessageAndRetries) {
    essai::CaptureJournal capture({.noms = {"vistrel.studio.acquisition"}});
    auto horloge = std::make_shared<HorlogeEssai>();
    std::vector<double> attentes;
    std::mutex m;
    OptionsRuntime o;
    o.horloge = horloge;
    o.attente = [&](const Evenement& s, double d) {
        std::size_t n = 0;
        {
            std::lock_guard l(m);
            attentes.push_back(d);
            n = attentes.size();
        }
        if (n >= 5) s.wait();
        return s.is_set();
    };
    auto rt = CameraRuntime::creer(CAMERA, Json::parse(R"({"source": "Fax"})"), Json(), o);
    rt->start();
    ASSERT_TRUE(attendre_que([&] {
        std::lock_guard l(m);
        return attentes.size() >= 5;
    }));
    EXPECT_EQ(*rt->error.load(), "Source vidéo inconnue : 'fax' (rtsp | file | usb | ndi)");
    EXPECT_EQ(capture.compter_contenant("injoignable"), 1);
    rt->stop();
    EXPECT_TRUE(rt->wait_stopped(5.0));
    auto rt2 = CameraRuntime::creer(CAMERA, Json::parse(R"({"source": "rtsp"})"), Json(), o);
    EXPECT_TRUE(rt2->_open_source() == false);
    EXPECT_NE(rt2->error.load()->find("url"), std::string::npos);
}

TEST(Acquisition, StartStopAndReopenRules) {
    Banc b;
    EXPECT_TRUE(b.rt->wait_stopped());
    b.script->pousser(Lecture::image());
    b.rt->start();
    const auto fil = b.rt->_thread.load();
    b.rt->start();
    EXPECT_EQ(b.rt->_thread.load(), fil);
    ASSERT_TRUE(b.en_lecture(1));
    b.rt->stop();
    const auto fermeture = b.rt->_fermeture.load();
    ASSERT_NE(fermeture, nullptr);
    b.rt->stop();
    EXPECT_EQ(b.rt->_fermeture.load(), fermeture);
    EXPECT_FALSE(b.rt->wait_stopped(-1.0));  // the read in progress holds the release
    EXPECT_EQ(b.rt->latest(), nullptr);
    try {
        b.rt->start();
        ADD_FAILURE() << "start on a stopped camera";
    } catch (const ErreurExecution& e) {
        EXPECT_STREQ(e.what(), "une caméra fermée doit être recréée");
    }
    b.rt->reopen();
    b.script->liberer();
    ASSERT_TRUE(b.rt->wait_stopped(5.0));
    EXPECT_EQ(b.rt->source.load(), nullptr);
    EXPECT_EQ(b.script->lire([&] { return b.script->fermetures; }), 1);
}

TEST(Acquisition, DecodeThreadNameEndsWithTheId) {
    auto script = std::make_shared<Script>();
    auto rt = CameraRuntime::creer(Json::parse(R"({"id": -1})"), SOURCE, Json(), essai_runtime::options(script));
    rt->start();
    EXPECT_EQ(rt->_thread.load()->nom(), "cam--1");
    EXPECT_EQ(rt->name, "Caméra -1");
    rt->stop();
    script->liberer();
    EXPECT_TRUE(rt->wait_stopped(5.0));
}

TEST(Acquisition, OneRelayForTheCameraLife) {
    Banc b;
    const auto r = b.rt->relais();
    EXPECT_EQ(b.rt->relais(), r);
}

// ---- latest image --------------------------------------------------------------------------------

video::FramePtr image(double date, std::int64_t index = 0) {
    auto f = std::make_shared<video::Frame>();
    f->image = cv::Mat(2, 3, CV_8UC3, cv::Scalar(0, 0, 0));
    f->timestamp = date;
    f->index = index;
    return f;
}

TEST(ImageStore, RateCountsPicturesOverTheTimeTheyTookOnThePerformanceCounter) {
    struct Cas {
        const char* quoi;
        std::vector<double> ecarts;  // seconds before each picture after the first, repeated
        double attendu;
    };
    // A camera at 30 fps whose pictures arrive in pairs read 130 with a mean of 1/interval.
    for (const Cas& c : {Cas{"régulière à 25", {0.04}, 25.0}, Cas{"par paires à 30", {0.0657, 0.001}, 30.0},
                         Cas{"par paires au même instant", {1.0 / 15.0, 0.0}, 30.0}, Cas{"à 2", {0.5}, 2.0}}) {
        SCOPED_TRACE(c.quoi);
        Banc b;
        auto& h = *b.script->horloge;
        b.rt->_store(image(h.maintenant()));
        EXPECT_EQ(b.rt->fps(), 0.0);
        for (int i = 0; i < 200; ++i) {
            h.avancer(c.ecarts[static_cast<std::size_t>(i) % c.ecarts.size()]);
            b.rt->_store(image(h.maintenant()));
        }
        EXPECT_NEAR(b.rt->_fps.load(), c.attendu, c.attendu * 0.06);
    }
}

TEST(ImageStore, RateStartsAtTheFirstIntervalFallsAfterAGapAndKeepsItsValueWhenTheImageIsForgotten) {
    Banc b;
    auto& h = *b.script->horloge;
    b.rt->_store(image(h.maintenant()));
    h.avancer(0.04);
    b.rt->_store(image(h.maintenant()));
    EXPECT_NEAR(b.rt->_fps.load(), 25.0, 1e-9);
    EXPECT_EQ(b.rt->fps(), 25.0);
    h.avancer(0.04);
    b.rt->_store(image(h.maintenant()));
    EXPECT_NEAR(b.rt->_fps.load(), 25.0, 1e-9);
    h.avancer(2.0);
    b.rt->_store(image(h.maintenant()));
    EXPECT_NEAR(b.rt->_fps.load(), 1.0 / (0.9 * 0.04 + 0.1 * 2.0), 1e-9) << "the mean interval grows by a tenth of the gap";
    for (int i = 0; i < 60; ++i) {
        h.avancer(0.04);
        b.rt->_store(image(h.maintenant()));
    }
    EXPECT_NEAR(b.rt->_fps.load(), 25.0, 0.25);
    const double fps = b.rt->fps();
    b.rt->_oublier_image();
    EXPECT_EQ(b.rt->latest(), nullptr);
    EXPECT_TRUE(b.rt->latest_image().empty());
    EXPECT_TRUE(b.rt->tampon_video.images().empty());
    EXPECT_EQ(b.rt->fps(), fps);
}

TEST(ImageStore, LatestIsTheSameRecordUntilANewImage) {
    Banc b;
    auto f = image(b.script->horloge->maintenant());
    b.rt->_store(f);
    EXPECT_EQ(b.rt->latest(), f);
    EXPECT_EQ(b.rt->latest(), b.rt->latest());
    EXPECT_EQ(b.rt->latest_image().data, f->image.data);
    b.rt->_store(image(b.script->horloge->maintenant()));
    EXPECT_NE(b.rt->latest(), f);
}

TEST(ImageStore, AfterStopImagesCountButAreNotPublished) {
    Banc b;
    auto& h = *b.script->horloge;
    b.rt->_store(image(h.maintenant()));
    b.rt->stop();
    h.avancer(0.1);
    b.rt->_store(image(h.maintenant()));
    EXPECT_NEAR(b.rt->_fps.load(), 10.0, 1e-9);
    EXPECT_EQ(b.rt->gigue->n(), 2);
    EXPECT_EQ(b.rt->latest(), nullptr);
    EXPECT_TRUE(b.rt->tampon_video.images().empty());
}

TEST(ImageStore, Freshness) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(CameraRuntime::image_fraiche(nullptr, 10.0));
    for (auto [age, frais] : std::vector<std::pair<double, bool>>{
             {0.5, true}, {-0.02, true}, {0.0, true}, {1.0, false}, {-0.03, false}, {0.999, true}}) {
        EXPECT_EQ(CameraRuntime::image_fraiche(image(0.0), age), frais) << age;
    }
    EXPECT_FALSE(CameraRuntime::image_fraiche(image(nan), 100.0));
    EXPECT_TRUE(CameraRuntime::image_fraiche(image(horloge_video())));
}

TEST(ImageStore, FrameAgeInMilliseconds) {
    Banc b;
    EXPECT_EQ(b.rt->frame_age_ms(), 0.0);
    b.rt->_store(image(b.script->horloge->maintenant() - 0.01234));
    EXPECT_EQ(b.rt->frame_age_ms(), 12.3);
}

// ---- stop and release -----------------------------------------------------------------------------

TEST(Release, NeverStartedCameraClosesItsSourceItself) {
    Banc b;
    b.rt->stop();
    ASSERT_TRUE(b.rt->wait_stopped(5.0));
    EXPECT_EQ(b.rt->_thread.load(), nullptr);
}

TEST(Release, BackendIsTakenOutAndClosedAfterTheSender) {
    essai::CaptureJournal capture({.noms = {"vistrel.studio.acquisition"}});
    Banc b(false, Json::parse(R"({"id": 2, "name": "Grue", "role": "ptz"})"));
    auto backend = std::make_shared<essai_runtime::BackendEssai>();
    backend->fermeture_leve = true;
    b.rt->ptz.store(backend);
    b.rt->envoyer_vitesse(0.5, 0.0);
    ASSERT_TRUE(attendre_que([&] { return backend->recus().size() == 1; }));
    {
        std::lock_guard l(b.rt->_vitesse_verrou);
        b.rt->_geste = std::pair{0.2, 0.1};
        b.rt->_zoom_demande = 0.3;
        b.rt->_zoom_geste = true;
    }
    b.rt->pid_en_mouvement = true;
    b.rt->_pid_expire = 12.0;
    b.rt->stop();
    // Inert at once.
    EXPECT_EQ(b.rt->ptz.load(), nullptr);
    {
        std::lock_guard l(b.rt->_vitesse_verrou);
        EXPECT_FALSE(b.rt->_vitesse_a_envoyer.has_value());
        EXPECT_FALSE(b.rt->_geste.has_value());
        EXPECT_FALSE(b.rt->_zoom_demande.has_value());
        EXPECT_FALSE(b.rt->_zoom_geste);
    }
    EXPECT_FALSE(b.rt->pid_en_mouvement.load());
    EXPECT_EQ(b.rt->_pid_expire.load(), 0.0);
    ASSERT_TRUE(b.rt->wait_stopped(5.0));
    EXPECT_EQ(backend->fermetures.load(), 1);
    EXPECT_EQ(capture.compter("Fermeture PTZ Grue : moteur bloqué"), 1);
    std::lock_guard l(b.rt->_vitesse_verrou);
    EXPECT_EQ(b.rt->_vitesse_thread, nullptr);
}

}  // namespace
}  // namespace vistrel::studio
