#include "vistrel/app/boucle_regie.hpp"

#include <gtest/gtest.h>

#include "vistrel/commun/fil.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "pairs/capture_journal.hpp"
#include "pairs/flux_essai.hpp"
#include "pairs/horloge_auto.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/output/programme_h264.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/programme/mixer.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/video/relais.hpp"
#include "vistrel/video/rtsp.hpp"
#include "vistrel/vision/repere.hpp"

using namespace vistrel;
using namespace vistrel::app;
using vistrel::journal::Niveau;
using essai::attendre;

namespace {

using HorlogeAuto = essai::HorlogeAuto;

cv::Mat gris(int w, int h, int v) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(v, v, v)); }

// A small control room: real camera runtimes fed by hand, a real mixer.
class SalleEssai : public SalleRegie {
public:
    explicit SalleEssai(const Horloge& h) : horloge(h) {}

    std::vector<Camera> runtimes() const override {
        std::lock_guard l(m);
        return cameras;
    }
    std::set<std::int64_t> visibles() const override {
        std::set<std::int64_t> v;
        for (const auto& id : mixer.visibles(horloge.perf()))
            if (id) v.insert(*id);
        return v;
    }
    std::optional<std::int64_t> pgm() const override {
        const auto p = mixer.pgm();
        return p ? std::optional<std::int64_t>(*p) : std::nullopt;
    }
    std::optional<std::int64_t> pvw() const override {
        const auto p = mixer.pvw();
        return p ? std::optional<std::int64_t>(*p) : std::nullopt;
    }
    std::optional<std::int64_t> detail_camera() const override { return detail; }
    bool economie_hors_antenne() const override { return economie; }
    bool track_all() const override { return tous; }
    double off_air_fps() const override { return hors_antenne_fps; }
    std::int64_t retour_une_sur() const override { return diviseur; }
    std::int64_t apercu_width() const override { return largeur; }
    std::int64_t apercu_quality() const override { return qualite; }
    bool incrustation(const std::string& nom) const override { return incrustations.count(nom) > 0; }
    void set_incrustation(const std::string& nom, bool v) override {
        if (v)
            incrustations.insert(nom);
        else
            incrustations.erase(nom);
    }

    Composition tick(const VisionPartagee&, const Incrustation* overlay, bool composer) override {
        ++ticks;
        if (casser) throw ErreurExecution(casser_texte);
        avec_overlay.push_back(overlay != nullptr);
        composes.push_back(composer);
        cle_ = std::nullopt;
        mixer.avancer(horloge.perf());
        Composition c;
        const auto pgm_id = pgm();
        if (!mixer.in_transition() && pgm_id) {
            if (auto rt = runtime(pgm_id); rt && rt->latest()) {
                const auto f = rt->latest();
                cle_ = CleProgramme::camera(*pgm_id, f->index, f->timestamp);
            }
        }
        if (!composer) return c;
        studio::Images images, incrustees;
        for (const auto id : visibles()) {
            auto rt = runtime(id);
            if (!rt || !rt->latest()) continue;
            images[static_cast<int>(id)] = rt->latest()->image;
            incrustees[static_cast<int>(id)] =
                overlay ? (*overlay)(rt, rt->latest()->image, vision::Repere()) : rt->latest()->image;
        }
        c.program = mixer.compose(images, horloge.perf(), false);
        c.preview = overlay ? mixer.compose(incrustees, horloge.perf(), false) : c.program;
        return c;
    }
    std::optional<CleProgramme> cle_programme() const override { return cle_; }
    void _incrustation_cassee(std::int64_t camera_id, std::exception_ptr e) override {
        incrustations_cassees.emplace_back(camera_id, nom_type(e));
    }

    std::shared_ptr<studio::CameraRuntime> ajouter(std::int64_t id, const Json& source = Json{{"source", "rtsp"},
                                                                                             {"url", "rtsp://127.0.0.1:9/x"}}) {
        studio::OptionsRuntime o;
        o.horloge = std::shared_ptr<const Horloge>(&horloge, [](const Horloge*) {});
        auto rt = studio::CameraRuntime::creer(Json{{"id", id}, {"name", "Cam " + std::to_string(id)}}, source, Json(), o);
        std::lock_guard l(m);
        cameras.emplace_back(id, rt);
        return rt;
    }
    void retirer(std::int64_t id) {
        std::lock_guard l(m);
        std::erase_if(cameras, [&](const Camera& c) { return c.first == id; });
    }

    const Horloge& horloge;
    mutable std::mutex m;
    std::vector<Camera> cameras;
    studio::Mixer mixer{cv::Size(320, 180)};
    std::optional<std::int64_t> detail;
    bool economie = false, tous = true;
    double hors_antenne_fps = 1.0;
    std::int64_t diviseur = 1, largeur = 0, qualite = 0;
    std::set<std::string> incrustations;
    int ticks = 0;
    bool casser = false;
    std::string casser_texte = "composition impossible";
    std::vector<bool> avec_overlay, composes;
    std::vector<std::pair<std::int64_t, std::string>> incrustations_cassees;

private:
    std::optional<CleProgramme> cle_;
};

// The rest of the application, recording what the loop asks.
class HoteEssai : public HoteBoucle {
public:
    explicit HoteEssai(std::atomic<bool>& running) : running_(running) {}
    void apply(const Json& commande) override {
        commandes.push_back(commande);
        if (commande.value("action", "") == "shutdown") running_ = false;
    }
    void _publish_state(const std::shared_ptr<studio::CameraRuntime>& programme) override {
        etats.push_back(programme ? programme->id : -1);
        if (arreter_apres > 0 && static_cast<int>(etats.size()) >= arreter_apres) running_ = false;
    }
    bool streamer_present() const override { return streamer; }
    bool streamer_compose() const override { return compose_seul; }
    void streamer_submit(const cv::Mat& image) override { soumis.push_back(image); }
    std::optional<std::string> streamer_last_error() const override { return derniere_erreur; }
    bool _diffuse_vraiment() const override { return streamer && diffuse; }
    bool streamer_fini() const override { return fini; }
    void detacher_streamer() override {
        ++detachements;
        streamer = false;
    }
    bool autopilot_present() const override { return autopilot; }
    void autopilot_observer(double now) override {
        observations.push_back(now);
        if (autopilot_casse) throw ErreurValeur("zone illisible");
    }
    void autopilot_pas(double) override { ++pas; }
    bool deposer_analyse(const VisionPartagee&) override {
        ++depots;
        return fil_analyse;
    }
    bool analyser(const VisionPartagee&) override {
        ++analyses;
        return true;
    }
    cv::Mat _overlay_camera(const std::shared_ptr<studio::CameraRuntime>&, const cv::Mat& image,
                            const vision::Repere&) override {
        ++incrustations;
        if (incrustation_casse) throw ErreurType("pistes malformées");
        cv::Mat copie = image.clone();
        copie.setTo(cv::Scalar(0, 0, 255));
        return copie;
    }

    std::atomic<bool>& running_;
    std::vector<Json> commandes;
    std::vector<std::int64_t> etats;
    int arreter_apres = 0;
    bool streamer = false, compose_seul = false, diffuse = true, fini = false;
    int detachements = 0;
    std::optional<std::string> derniere_erreur;
    std::vector<cv::Mat> soumis;
    bool autopilot = false, autopilot_casse = false;
    std::vector<double> observations;
    int pas = 0, depots = 0, analyses = 0, incrustations = 0;
    bool fil_analyse = true, incrustation_casse = false;
};

video::FramePtr frame(const cv::Mat& image, std::int64_t index, double date = 0.0) {
    auto f = std::make_shared<video::Frame>();
    f->image = image;
    f->index = index;
    f->timestamp = date;
    return f;
}

cv::Mat decoder(const server::Jpeg& j) {
    if (!j) return {};
    return cv::imdecode(*j, cv::IMREAD_COLOR);
}

class Boucle : public ::testing::Test {
protected:
    Boucle() : salle(horloge), hote(running) {}

    std::unique_ptr<BoucleRegie> boucle(OptionsBoucle o = {}, std::shared_ptr<output::EncodeurProgramme> h264 = {}) {
        o.horloge = &horloge;
        if (!o.fabrique_encodeur) {
            o.fabrique_encodeur = [](std::int64_t id) {
                return std::make_shared<output::EncodeurProgramme>(output::LecteurMode{},
                                                                   std::vector<std::string>{"libx264"}, 0.1,
                                                                   "caméra " + std::to_string(id));
            };
        }
        auto b = std::make_unique<BoucleRegie>(running, hub, salle, hote, std::move(h264), std::move(o));
        b->appliquer_apercu();
        return b;
    }
    std::vector<std::string> pages(const std::string& niveau = "error") const {
        std::vector<std::string> v;
        for (const auto& e : hub->log_depuis(0).nouvelles)
            if (e.level == niveau) v.push_back(e.msg);
        return v;
    }
    void regarder(const server::CleVue& cle) { hub->regarder(cle, horloge.monotone().secondes()); }

    essai::CaptureJournal capture{{.noms = {"vistrel.app"}}};
    HorlogeAuto horloge;
    std::atomic<bool> running{true};
    std::shared_ptr<server::Hub> hub = std::make_shared<server::Hub>(64, horloge);
    SalleEssai salle;
    HoteEssai hote;
};

}  // namespace

// ---- idle cycle -------------------------------------------------------------------------------

TEST_F(Boucle, CycleAuReposAvecServeur) {
    auto b = boucle();
    b->_idle_tick();
    const auto premier = hub->latest_frame();
    ASSERT_EQ(premier.seq, 1);
    const cv::Mat image = decoder(premier.jpeg);
    ASSERT_EQ(image.size(), cv::Size(960, 540));
    EXPECT_NEAR(image.at<cv::Vec3b>(270, 480)[0], 22, 2);
    EXPECT_NEAR(image.at<cv::Vec3b>(10, 10)[2], 22, 2);
    EXPECT_EQ(horloge.dormi(), 0.05);
    // Every idle pass publishes the telemetry; the placeholder again only after more than 0.5 s.
    for (int i = 0; i < 10; ++i) b->_idle_tick();
    EXPECT_EQ(hub->latest_frame().seq, 1);  // 0.5 s exactly is not more than 0.5 s
    b->_idle_tick();
    EXPECT_EQ(hub->latest_frame().seq, 2);
    EXPECT_EQ(hote.etats, std::vector<std::int64_t>(12, -1));
}

TEST_F(Boucle, CycleAuReposSansServeur) {
    auto b = boucle({.serveur = false});
    for (int i = 0; i < 20; ++i) b->_idle_tick();
    EXPECT_EQ(hub->latest_frame().seq, 0);
    EXPECT_EQ(hote.etats.size(), 20u);
    EXPECT_NEAR(horloge.dormi(), 1.0, 1e-9);
}

TEST_F(Boucle, LaBoucleAppliqueLesCommandesEtSArreteSurShutdown) {
    auto b = boucle();
    hub->push_command(Json{{"action", "studio_take"}});
    hub->push_command(Json{{"action", "shutdown"}});
    b->_main_loop();
    ASSERT_EQ(hote.commandes.size(), 2u);
    EXPECT_EQ(hote.commandes[0]["action"], "studio_take");
    EXPECT_EQ(b->_passes.load(), 1);  // the pass that applied it ran to its end
    EXPECT_EQ(b->_fil_boucle.load(), tid_fil_courant());
    EXPECT_EQ(b->_battement.load(), 1000.0);
    EXPECT_EQ(hub->latest_frame().seq, 1);
}

TEST_F(Boucle, UneInterruptionQuitteLaBoucleAussitot) {
    int questions = 0;
    auto b = boucle({.interrompre = [&] { return ++questions == 3; }});
    b->_main_loop();
    EXPECT_EQ(questions, 3);
    EXPECT_EQ(b->_passes.load(), 2);
    EXPECT_TRUE(running.load());  // the loop left; nobody asked for a shutdown
}

// ---- pacing on camera images ------------------------------------------------------------------

TEST_F(Boucle, AttenteSurLesCamerasVisibles) {
    auto b = boucle();
    auto c1 = salle.ajouter(1);
    auto c2 = salle.ajouter(2);
    salle.mixer.set_program(1);
    b->_attendre_image(0.05);  // first look: the map differs from the empty one
    const double t0 = horloge.maintenant();
    c2->_store(frame(gris(32, 18, 10), 1));  // not on air: does not wake the loop
    b->_attendre_image(0.05);
    EXPECT_GE(horloge.maintenant() - t0, 0.05);
    const double t1 = horloge.maintenant();
    c1->_store(frame(gris(32, 18, 10), 1));
    b->_attendre_image(0.05);
    EXPECT_EQ(horloge.maintenant(), t1);

    // Nothing on the programme bus: every camera is watched.
    salle.mixer.set_program(std::nullopt);
    b->_attendre_image(0.05);
    const double t2 = horloge.maintenant();
    c2->_store(frame(gris(32, 18, 10), 2));
    b->_attendre_image(0.05);
    EXPECT_EQ(horloge.maintenant(), t2);
    // A camera closed ends the wait as well.
    salle.retirer(2);
    b->_attendre_image(0.05);
    EXPECT_EQ(horloge.maintenant(), t2);
}

// ---- the pass ---------------------------------------------------------------------------------

namespace {

// One pass of the loop: a shutdown drained at its start lets that pass run to its end.
void une_passe(BoucleRegie& b, server::Hub& hub, std::atomic<bool>& running) {
    running = true;
    hub.push_command(Json{{"action", "shutdown"}});
    b._main_loop();
}

}  // namespace

TEST_F(Boucle, UnePasseQuiEchoueSignaleeUneFoisParEpisode) {
    auto b = boucle();
    salle.ajouter(1);
    salle.mixer.set_program(1);
    salle.casser_texte = "rtsp://admin:motdepasse@127.0.0.1/x injoignable";
    for (const bool casse : {true, true, true, false, true, true}) {
        salle.casser = casse;
        const double avant = horloge.dormi();
        une_passe(*b, *hub, running);
        EXPECT_GE(horloge.dormi() - avant, 0.002);  // the cadence is kept
    }
    const auto lignes = pages();
    ASSERT_EQ(lignes.size(), 2u);
    EXPECT_EQ(lignes[0], "Passe de régie en échec : RuntimeError — rtsp://127.0.0.1/x injoignable");
    EXPECT_EQ(lignes[1], lignes[0]);
    EXPECT_EQ(capture.compter_contenant("Passe de régie en échec", Niveau::ERROR), 2);
    for (const auto& l : capture.lignes()) {
        EXPECT_EQ(l.trace.find("motdepasse"), std::string::npos) << l.trace;
        EXPECT_NE(l.trace.find("127.0.0.1/x injoignable"), std::string::npos) << l.trace;
    }
    EXPECT_EQ(salle.ticks, 6);
}

TEST_F(Boucle, SommeilApresLaPasse) {
    auto b = boucle();
    salle.ajouter(1);
    salle.mixer.set_program(1);
    une_passe(*b, *hub, running);  // a camera appeared: no wait
    EXPECT_NEAR(horloge.dormi(), 0.008, 1e-9);
    // A silent camera: the wait gives up after 50 ms, then the pass is topped up to 8 ms.
    const double avant = horloge.dormi();
    une_passe(*b, *hub, running);
    EXPECT_NEAR(horloge.dormi() - avant, 0.05 + 0.008, 0.0035);
    EXPECT_GE(b->_pire_passe_ms.load(), 0.0);
}

TEST_F(Boucle, AutopilotEnPanneSignaleUneFoisEtLaPasseContinue) {
    auto b = boucle();
    salle.ajouter(1);
    salle.mixer.set_program(1);
    hote.autopilot = true;
    hote.autopilot_casse = true;
    for (int i = 0; i < 3; ++i) b->_studio_tick();
    hote.autopilot_casse = false;
    b->_studio_tick();
    hote.autopilot_casse = true;
    b->_studio_tick();
    EXPECT_EQ(pages(), (std::vector<std::string>{"Auto pilot en panne : ValueError — zone illisible",
                                                 "Auto pilot en panne : ValueError — zone illisible"}));
    EXPECT_EQ(capture.compter_contenant("Auto pilot : passe en échec", Niveau::ERROR), 2);
    EXPECT_EQ(hote.observations.size(), 5u);
    EXPECT_EQ(hote.pas, 1);
    EXPECT_EQ(hote.depots, 5);  // the rest of the pass ran every time
}

TEST_F(Boucle, CompositionSeulementPourQuiRegarde) {
    auto b = boucle();
    auto c1 = salle.ajouter(1);
    salle.mixer.set_program(1);
    c1->_store(frame(gris(320, 180, 100), 1));
    salle.set_incrustation("suivi", true);
    b->_studio_tick();  // nobody watches, no streamer: the mixer only advances
    regarder("programme");
    b->_studio_tick();
    salle.set_incrustation("suivi", false);
    b->_studio_tick();
    EXPECT_EQ(salle.composes, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(salle.avec_overlay, (std::vector<bool>{false, true, false}));

    // A streamer fed by the loop: the clean programme on every pass, watched or not.
    hote.streamer = true;
    hub = std::make_shared<server::Hub>(64, horloge);
    auto b2 = boucle();
    salle.set_incrustation("suivi", true);
    b2->_studio_tick();
    ASSERT_EQ(hote.soumis.size(), 1u);
    EXPECT_EQ(salle.composes.back(), true);
    EXPECT_EQ(salle.avec_overlay.back(), false);
    // A streamer composing its own pictures takes nothing from the loop.
    hote.compose_seul = true;
    b2->_studio_tick();
    EXPECT_EQ(hote.soumis.size(), 1u);
    EXPECT_EQ(salle.composes.back(), false);
}

TEST_F(Boucle, AnalyseEnLigneSansFilDAnalyse) {
    auto b = boucle();
    salle.ajouter(1);
    hote.fil_analyse = false;
    b->_studio_tick();
    EXPECT_EQ(hote.depots, 1);
    EXPECT_EQ(hote.analyses, 1);
    hote.fil_analyse = true;
    b->_studio_tick();
    EXPECT_EQ(hote.analyses, 1);
}

TEST_F(Boucle, DiffusionInterrompueUneFois) {
    auto b = boucle();
    salle.ajouter(1);
    hote.streamer = true;
    hote.compose_seul = true;
    hote.derniere_erreur = "rtmp://live:cle-secrete@127.0.0.1/app refusé";
    b->_studio_tick();
    hote.diffuse = false;
    b->_studio_tick();
    b->_studio_tick();
    const auto lignes = pages();
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_EQ(lignes[0].rfind("Diffusion interrompue : plus aucune destination ne reçoit (", 0), 0u);
    EXPECT_EQ(lignes[0].find("cle-secrete"), std::string::npos) << lignes[0];
    // Stopped by the operator: the streamer is gone first, nothing said.
    hote.diffuse = true;
    b->_studio_tick();
    hote.streamer = false;
    b->_studio_tick();
    EXPECT_EQ(pages().size(), 1u);
}

TEST_F(Boucle, AStreamerWhoseEncodingEndedIsDetachedAfterTheInterruptionLine) {
    auto b = boucle();
    salle.ajouter(1);
    hote.streamer = true;
    hote.compose_seul = true;
    b->_studio_tick();
    hote.diffuse = false;
    hote.fini = true;
    b->_studio_tick();
    EXPECT_EQ(hote.detachements, 1);
    EXPECT_FALSE(hote.streamer);
    ASSERT_EQ(pages().size(), 1u);
    EXPECT_EQ(pages()[0].rfind("Diffusion interrompue : plus aucune destination ne reçoit", 0), 0u);
    b->_studio_tick();
    EXPECT_EQ(hote.detachements, 1);
    EXPECT_EQ(pages().size(), 1u);
}

TEST_F(Boucle, TelemetrieAuPlusDouzeFoisParSeconde) {
    auto b = boucle();
    salle.ajouter(1);
    salle.mixer.set_program(1);
    for (int i = 0; i < 125; ++i) {
        b->_studio_tick();
        horloge.avancer(0.008);
    }
    EXPECT_GE(hote.etats.size(), 11u);
    EXPECT_LE(hote.etats.size(), 13u);
    EXPECT_EQ(hote.etats.front(), 1);
    // Without a web server: every pass.
    auto sans = boucle({.serveur = false});
    hote.etats.clear();
    for (int i = 0; i < 10; ++i) sans->_studio_tick();
    EXPECT_EQ(hote.etats.size(), 10u);
}

// ---- programme picture ------------------------------------------------------------------------

TEST_F(Boucle, ProgrammeEnJPEGSeulementRegardeEtUneFoisParImage) {
    auto b = boucle();
    auto c1 = salle.ajouter(1);
    salle.mixer.set_program(1);
    c1->_store(frame(gris(320, 180, 120), 1));
    b->_studio_tick();
    EXPECT_EQ(hub->latest_frame().seq, 0);  // nobody watches: nothing composed nor encoded
    regarder("programme");
    b->_studio_tick();
    b->_studio_tick();  // the same camera image: one publication
    EXPECT_EQ(hub->latest_frame().seq, 1);
    EXPECT_EQ(decoder(hub->latest_frame().jpeg).size(), cv::Size(320, 180));
    c1->_store(frame(gris(320, 180, 120), 2));
    b->_studio_tick();
    EXPECT_EQ(hub->latest_frame().seq, 2);
}

TEST_F(Boucle, LaCleDUneImageNonRegardeeEstRetenue) {
    auto b = boucle();
    auto c1 = salle.ajouter(1);
    salle.mixer.set_program(1);
    hote.streamer = true;  // fed by the loop: composed on every pass
    c1->_store(frame(gris(320, 180, 120), 1));
    b->_studio_tick();
    EXPECT_EQ(b->_cle_publiee, CleProgramme::camera(1, 1, 0.0));
    EXPECT_EQ(hub->latest_frame().seq, 0);
    // A viewer comes back: the unchanged image is not published again, the next one is.
    regarder("programme");
    b->_studio_tick();
    EXPECT_EQ(hub->latest_frame().seq, 0);
    c1->_store(frame(gris(320, 180, 120), 2));
    b->_studio_tick();
    EXPECT_EQ(hub->latest_frame().seq, 1);
}

TEST_F(Boucle, UneTransitionPublieAChaquePasse) {
    auto b = boucle();
    auto c1 = salle.ajouter(1);
    auto c2 = salle.ajouter(2);
    c1->_store(frame(gris(320, 180, 120), 1));
    c2->_store(frame(gris(320, 180, 20), 1));
    salle.mixer.set_program(1);
    salle.mixer.set_duration(1.0);
    salle.mixer.set_preview(2);
    regarder("programme");
    ASSERT_TRUE(salle.mixer.take(horloge.perf(), "mix"));
    for (int i = 0; i < 4; ++i) {
        b->_studio_tick();
        horloge.avancer(0.1);
    }
    EXPECT_EQ(hub->latest_frame().seq, 4);
}

TEST_F(Boucle, UneImageSurDeux) {
    auto b = boucle();
    auto c1 = salle.ajouter(1);
    salle.mixer.set_program(1);
    salle.diviseur = 2;
    regarder("programme");
    std::vector<std::int64_t> sorties;
    for (int i = 10; i < 14; ++i) {
        c1->_store(frame(gris(320, 180, 120), i));
        const auto avant = hub->latest_frame().seq;
        b->_studio_tick();
        if (hub->latest_frame().seq != avant) sorties.push_back(i);
    }
    EXPECT_EQ(sorties, (std::vector<std::int64_t>{10, 12}));
}

TEST_F(Boucle, ProgrammeReduitAuRetourVideo) {
    salle.largeur = 161;
    salle.qualite = 90;
    auto h264 = std::make_shared<output::EncodeurProgramme>(output::LecteurMode{}, std::vector<std::string>{"libx264"});
    auto b = boucle({}, h264);
    EXPECT_EQ(b->_stream_width, 161);
    EXPECT_EQ(b->_stream_quality, 90);
    auto c1 = salle.ajouter(1);
    salle.mixer.set_program(1);
    std::atomic<int> frags{0};
    h264->relais()->abonner([&](const std::string& g, const video::Octets&) { frags += g == "frag"; });
    EXPECT_TRUE(b->_programme_regarde());
    // Only an H.264 viewer: no JPEG; the encoder gets the even part of the odd reduced size.
    for (int i = 1; i <= 3; ++i) {
        c1->_store(frame(gris(320, 180, 60 + i), i));
        b->_studio_tick();
        ASSERT_TRUE(attendre([&] { return h264->images() == i; })) << i;
    }
    EXPECT_EQ(hub->latest_frame().seq, 0);
    EXPECT_EQ(h264->relais()->description().value("width", 0), 160);
    EXPECT_EQ(h264->relais()->description().value("height", 0), 90);
    EXPECT_GE(frags.load(), 2);
    // The JPEG keeps the reduced size itself: 161 × 91 (90.5625 → 91).
    regarder("programme");
    c1->_store(frame(gris(320, 180, 90), 4));
    b->_studio_tick();
    EXPECT_EQ(decoder(hub->latest_frame().jpeg).size(), cv::Size(161, 91));
    const Json etat = b->_programme_h264_etat();
    EXPECT_EQ(etat["codec"], "libx264");
    EXPECT_TRUE(etat["raison"].is_null());
    EXPECT_EQ(etat["regarde"], true);
}

TEST_F(Boucle, LeProgrammeMontreLaSortieDuDirect) {
    auto b = boucle();
    auto c1 = salle.ajouter(1);
    salle.mixer.set_program(1);
    c1->_store(frame(gris(320, 180, 120), 1));
    regarder("programme");
    hote.streamer = true;
    hote.compose_seul = true;
    b->_sortie_ecran.store(std::make_shared<const SortieEcran>(SortieEcran{gris(64, 36, 200), 1}));
    b->_publier_image_programme(cv::Mat());
    b->_publier_image_programme(cv::Mat());
    EXPECT_EQ(hub->latest_frame().seq, 1);
    EXPECT_EQ(decoder(hub->latest_frame().jpeg).size(), cv::Size(64, 36));
    EXPECT_EQ(b->_cle_publiee, CleProgramme::sortie(1));
    EXPECT_EQ(b->_programme_h264_etat(), Json::object());
}

// ---- overlays ---------------------------------------------------------------------------------

TEST_F(Boucle, DetailAvecIncrustationEtRepliSansElle) {
    auto b = boucle();
    auto c1 = salle.ajouter(1);
    salle.mixer.set_program(1);
    salle.detail = 1;
    c1->_store(frame(gris(320, 180, 120), 1));
    regarder(server::CleVue("flux", 1));
    salle.set_incrustation("cadrage", true);
    b->_publish_thumbnails();
    b->_publish_thumbnails();  // the same image: published once
    EXPECT_EQ(hub->latest_camera(1).seq, 1);
    const cv::Mat image = decoder(hub->latest_camera(1).jpeg);
    EXPECT_GT(image.at<cv::Vec3b>(90, 160)[2], 200);  // drawn by the overlay
    hote.incrustation_casse = true;
    c1->_store(frame(gris(320, 180, 120), 2));
    b->_publish_thumbnails();
    EXPECT_EQ(hub->latest_camera(1).seq, 2);
    EXPECT_NEAR(decoder(hub->latest_camera(1).jpeg).at<cv::Vec3b>(90, 160)[2], 120, 3);  // without it
    ASSERT_EQ(salle.incrustations_cassees.size(), 1u);
    EXPECT_EQ(salle.incrustations_cassees[0], (std::pair<std::int64_t, std::string>{1, "TypeError"}));
}

TEST_F(Boucle, InterrupteursDIncrustation) {
    auto b = boucle();
    EXPECT_FALSE(b->show_tracking_overlay());
    b->show_tracking_overlay(true);
    EXPECT_TRUE(b->show_tracking_overlay());
    EXPECT_FALSE(b->show_deadzone_overlay());
    b->show_deadzone_overlay(true);
    EXPECT_TRUE(salle.incrustation("cadrage"));
}

// ---- thumbnails -------------------------------------------------------------------------------

TEST_F(Boucle, VignettesDesCamerasRegardeesAuRythmeVoulu) {
    auto b = boucle({.thumb_width = 160});
    auto c1 = salle.ajouter(1);
    auto c2 = salle.ajouter(2);
    c1->_store(frame(gris(640, 360, 50), 1));
    c2->_store(frame(gris(640, 360, 50), 1));
    b->_publish_thumbnails();
    EXPECT_EQ(hub->latest_camera(1).seq, 0);  // nobody watches: nothing, the clock unmoved
    EXPECT_EQ(b->_last_multiview, 0.0);
    regarder(server::CleVue("camera", 1));
    int lots = 0;
    for (int i = 0; i < 100; ++i) {  // one second of passes every 10 ms
        const auto avant = hub->latest_camera(1).seq;
        b->_publish_thumbnails();
        lots += hub->latest_camera(1).seq != avant;
        horloge.avancer(0.01);
        if (i % 50 == 0) regarder(server::CleVue("camera", 1));
    }
    EXPECT_EQ(lots, 4);  // polled only: four batches a second
    EXPECT_EQ(hub->latest_camera(2).seq, 0);
    EXPECT_EQ(decoder(hub->latest_camera(1).jpeg).size(), cv::Size(160, 90));
    regarder(server::CleVue("flux", 1));
    lots = 0;
    for (int i = 0; i < 100; ++i) {
        const auto avant = hub->latest_camera(1).seq;
        b->_publish_thumbnails();
        lots += hub->latest_camera(1).seq != avant;
        horloge.avancer(0.01);
        if (i % 50 == 0) {
            regarder(server::CleVue("camera", 1));
            regarder(server::CleVue("flux", 1));
        }
    }
    EXPECT_EQ(lots, 8);  // streamed: eight a second
}

TEST_F(Boucle, ImageAnalysee) {
    auto b = boucle();
    auto c1 = salle.ajouter(1);
    EXPECT_FALSE(b->analysis_image(1));
    EXPECT_FALSE(b->analysis_image(9));
    c1->_image_analysee.store(frame(gris(1920, 1080, 70), 1));
    const auto octets = b->analysis_image(1);
    ASSERT_TRUE(octets);
    EXPECT_EQ(cv::imdecode(*octets, cv::IMREAD_COLOR).size(), cv::Size(960, 540));
    c1->_image_analysee.store(frame(gris(640, 480, 70), 2));
    EXPECT_EQ(cv::imdecode(*b->analysis_image(1), cv::IMREAD_COLOR).size(), cv::Size(640, 480));
}

// ---- off-air decode economy -------------------------------------------------------------------

namespace {

std::shared_ptr<video::RtspSource> source_rtsp(studio::CameraRuntime& rt) {
    auto s = std::make_shared<video::RtspSource>("rtsp://127.0.0.1:9/x");
    rt.source.store(s);
    return s;
}

}  // namespace

TEST_F(Boucle, EconomieHorsAntenne) {
    auto b = boucle();
    std::map<std::int64_t, std::shared_ptr<video::RtspSource>> s;
    for (std::int64_t id = 1; id <= 4; ++id) s[id] = source_rtsp(*salle.ajouter(id));
    salle.ajouter(5);  // no source yet: skipped
    salle.mixer.set_program(1);
    salle.mixer.set_preview(2);
    salle.detail = 3;
    salle.economie = true;
    auto plafonds = [&] {
        b->_regler_conversions_video();
        std::vector<double> v;
        for (std::int64_t id = 1; id <= 4; ++id) v.push_back(s[id]->conversion_fps());
        return v;
    };
    EXPECT_EQ(plafonds(), (std::vector<double>{0, 0, 0, 2.0}));
    regarder(server::CleVue("camera", 4));
    EXPECT_EQ(plafonds(), (std::vector<double>{0, 0, 0, 8.0}));
    salle.hors_antenne_fps = 12;
    EXPECT_EQ(plafonds(), (std::vector<double>{0, 0, 0, 12.0}));
    salle.tous = false;
    EXPECT_EQ(plafonds(), (std::vector<double>{0, 0, 0, 8.0}));
    // A live stream or a recording: nobody capped.
    hote.streamer = true;
    EXPECT_EQ(plafonds(), (std::vector<double>{0, 0, 0, 0}));
    hote.streamer = false;
    EXPECT_EQ(plafonds(), (std::vector<double>{0, 0, 0, 8.0}));
    salle.economie = false;
    EXPECT_EQ(plafonds(), (std::vector<double>{0, 0, 0, 0}));
}

TEST_F(Boucle, EconomiePendantUnFondu) {
    auto b = boucle();
    std::map<std::int64_t, std::shared_ptr<video::RtspSource>> s;
    for (std::int64_t id = 1; id <= 4; ++id) s[id] = source_rtsp(*salle.ajouter(id));
    salle.economie = true;
    salle.mixer.set_program(1);
    salle.mixer.set_duration(1.0);
    salle.mixer.set_preview(4);
    ASSERT_TRUE(salle.mixer.take(horloge.perf(), "mix"));
    b->_regler_conversions_video();
    EXPECT_EQ(s[1]->conversion_fps(), 0.0);
    EXPECT_EQ(s[4]->conversion_fps(), 0.0);
    EXPECT_EQ(s[2]->conversion_fps(), 2.0);
    horloge.avancer(1.5);
    salle.mixer.avancer(horloge.perf());
    b->_regler_conversions_video();
    // The fade ended: camera 1 left the output, and is capped once off the preview too.
    EXPECT_EQ(s[1]->conversion_fps(), salle.mixer.pvw() == 1 ? 0.0 : 2.0);
    salle.mixer.set_preview(2);
    b->_regler_conversions_video();
    EXPECT_EQ(s[1]->conversion_fps(), 2.0);
    EXPECT_EQ(s[4]->conversion_fps(), 0.0);
}

// ---- relays and the video return --------------------------------------------------------------

TEST_F(Boucle, RelaisVideo) {
    auto h264 = std::make_shared<output::EncodeurProgramme>(output::LecteurMode{}, std::vector<std::string>{});
    auto b = boucle({}, h264);
    // No camera open: nothing will ever be encoded, the page is sent to the JPEG return at once.
    EXPECT_EQ(b->relais_video("programme"), nullptr);
    EXPECT_EQ(b->relais_video("9"), nullptr);
    EXPECT_TRUE(b->encodeurs().vide());
    EXPECT_THROW(b->relais_video("trois"), ErreurValeur);
    auto c3 = salle.ajouter(3);
    EXPECT_EQ(b->relais_video("programme"), h264->relais());  // available before anyone watched
    EXPECT_EQ(b->relais_video("3"), nullptr);  // not open yet
    source_rtsp(*c3);
    EXPECT_EQ(b->relais_video("3"), c3->relais());  // its own H.264, no encoder
    EXPECT_TRUE(b->encodeurs().vide());

    // Refused (no encoder here): the programme has no relay any more.
    std::atomic<int> fins{0};
    h264->relais()->abonner([&](const std::string& g, const video::Octets&) { fins += g == "fin"; });
    h264->soumettre(gris(64, 36, 10));
    ASSERT_TRUE(attendre([&] { return fins.load() == 1; }));
    EXPECT_EQ(b->relais_video("programme"), nullptr);
    EXPECT_EQ(b->_programme_h264_etat()["raison"], "réglage « Processeur » : programme en JPEG");
}

TEST_F(Boucle, RetourVideo) {
    auto b = boucle();
    EXPECT_EQ(b->_stream_width, 960);
    EXPECT_EQ(b->_stream_quality, 70);
    salle.qualite = 80;
    b->appliquer_apercu();
    EXPECT_EQ(b->_stream_quality, 80);
    salle.largeur = 640;
    b->appliquer_apercu();
    EXPECT_EQ(b->_stream_width, 640);
    salle.largeur = 0;
    b->appliquer_apercu();
    EXPECT_EQ(b->_stream_width, 960);
    auto autre = boucle({.apercu_defaut = {1280, 50}});
    EXPECT_EQ(autre->_stream_width, 1280);
    EXPECT_EQ(autre->_stream_quality, 80);
}

// ---- the web thread ---------------------------------------------------------------------------

TEST_F(Boucle, ServeurEtrangleSignaleUneFoisEtSaFin) {
    auto b = boucle();
    auto retard = [&](double r) {
        horloge.avancer(1.0);  // past the hub's memory of the previous peak
        hub->noter_retard_serveur(r, horloge.monotone().secondes());
        b->_surveiller_serveur();
    };
    retard(0.3);
    retard(0.9);
    retard(0.3);
    EXPECT_TRUE(pages("warn").empty());
    retard(1.0);
    retard(1.5);
    retard(0.05);  // not under the threshold
    EXPECT_TRUE(pages("info").empty());
    retard(0.01);
    EXPECT_EQ(pages("warn"), std::vector<std::string>{"Serveur web étranglé : 1.0 s de retard (la télémétrie s'est tue) — "
                                                      "machine trop chargée, voir ⚡"});
    EXPECT_EQ(pages("info"), std::vector<std::string>{"Serveur web : retard résorbé"});
}
