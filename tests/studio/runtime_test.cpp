// The camera runtime's record, analysis freshness, order trace, background motor connection
// and its reports, tuning, ONVIF settings arguments and speed entry, on a test clock.
#include "pairs/borne.hpp"
#include "vistrel/studio/runtime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pairs/capture_journal.hpp"
#include "studio/essai_runtime.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/ptz/imaging.hpp"
#include "vistrel/ptz/login_onvif.hpp"
#include "vistrel/vision/cadrage.hpp"

namespace vistrel::studio {
namespace {

using essai_runtime::attendre_que;
using essai_runtime::BackendEssai;
using essai_runtime::Script;

const Json SOURCE = Json::parse(R"({"url": "rtsp://127.0.0.1:1/x"})");

struct Banc {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<BackendEssai> backend = std::make_shared<BackendEssai>();
    std::shared_ptr<CameraRuntime> rt;
    std::atomic<int> fabriques{0};

    explicit Banc(Json camera = Json::parse(R"({"id": 4, "name": "Chaire", "role": "ptz"})"),
                  Json ptz_cfg = Json::parse(R"({"backend": "essai", "host": "127.0.0.1"})"), bool fabrique_reelle = false) {
        OptionsRuntime o = essai_runtime::options(script);
        if (!fabrique_reelle) {
            o.fabrique_ptz = [this](const Json&) {
                fabriques.fetch_add(1);
                return std::static_pointer_cast<ptz::PTZBackend>(backend);
            };
        }
        rt = CameraRuntime::creer(camera, SOURCE, ptz_cfg, o);
    }
    ~Banc() {
        backend->laisser_connecter();
        rt->stop();
        script->liberer();
        EXPECT_TRUE(rt->wait_stopped(essai::BORNE_S));
    }
    double maintenant() const { return script->horloge->maintenant(); }
};

// ---- the record -------------------------------------------------------------------------------

TEST(Record, EntryReading) {
    auto rt = CameraRuntime::creer(Json::parse(R"({"id": "3"})"), SOURCE, Json::object());
    EXPECT_EQ(rt->id, 3);
    EXPECT_EQ(rt->name, "Caméra 3");
    EXPECT_EQ(rt->role.load(), nullptr);
    EXPECT_TRUE(rt->ptz_cfg.is_null());
    EXPECT_EQ(*rt->error.load(), "");
    EXPECT_EQ(rt->size.load(), (CameraRuntime::Taille{0, 0}));
    EXPECT_EQ(*rt->tuning.load(), Json::object());
    EXPECT_EQ(rt->state(), "stopped");
    EXPECT_EQ(rt->fps(), 0.0);
    for (auto [role, attendu] : std::vector<std::pair<const char*, const char*>>{
             {"ptz", "ptz"}, {"fixe", "fixe"}, {"PTZ", nullptr}, {"mobile", nullptr}}) {
        auto r = CameraRuntime::creer(Json{{"id", 1}, {"name", ""}, {"role", role}}, SOURCE);
        EXPECT_EQ(r->name, "");
        if (attendu) {
            ASSERT_NE(r->role.load(), nullptr) << role;
            EXPECT_EQ(*r->role.load(), attendu);
        } else {
            EXPECT_EQ(r->role.load(), nullptr) << role;
        }
    }
    EXPECT_THROW(CameraRuntime::creer(Json::parse(R"({"name": "x"})"), SOURCE), ErreurCle);
    EXPECT_THROW(CameraRuntime::creer(Json::parse(R"({"id": "trois"})"), SOURCE), ErreurValeur);
    EXPECT_THROW(CameraRuntime::creer(Json::array(), SOURCE), ErreurType);
    EXPECT_THROW(CameraRuntime::creer(Json::parse(R"({"id": 1})"), Json("rtsp")), ErreurType);
}

TEST(Record, FollowRecordAndPerCameraCalibrationFlag) {
    EXPECT_TRUE((SuiviZone{std::nullopt, 7}).au_clic());
    EXPECT_FALSE((SuiviZone{3, std::nullopt}).au_clic());
    auto a = CameraRuntime::creer(Json::parse(R"({"id": 1})"), SOURCE);
    auto b = CameraRuntime::creer(Json::parse(R"({"id": 2})"), SOURCE);
    a->etalonnage_vitesse = false;
    EXPECT_TRUE(b->etalonnage_vitesse.load());
    EXPECT_EQ(a->ZOOM_TENU_S, 0.15);
    EXPECT_EQ(b->PLACEMENT_TOLERANCE, 0.015);
}

// ---- analysis freshness and trace --------------------------------------------------------------

TEST(Inference, MovingAveragesOfCostAndRate) {
    Banc b;
    auto& h = *b.script->horloge;
    b.rt->note_inference(40.0);
    EXPECT_EQ(b.rt->infer_ms.load(), 40.0);
    EXPECT_EQ(b.rt->infer_fps.load(), 0.0);
    h.avancer(0.1);
    b.rt->note_inference(60.0);
    EXPECT_NEAR(b.rt->infer_ms.load(), 44.0, 1e-9);
    EXPECT_NEAR(b.rt->infer_fps.load(), 10.0, 1e-9);
    h.avancer(0.2);
    b.rt->note_inference(40.0);
    EXPECT_NEAR(b.rt->infer_ms.load(), 43.2, 1e-9);
    EXPECT_NEAR(b.rt->infer_fps.load(), 9.0, 1e-9);
}

TEST(Inference, FreshnessNeedsARecentAnalysisOfAFreshImage) {
    Banc b;
    auto& h = *b.script->horloge;
    EXPECT_FALSE(b.rt->infer_frais(h.maintenant()));
    auto f = std::make_shared<video::Frame>();
    f->timestamp = h.maintenant();
    b.rt->_image_analysee.store(f);
    b.rt->note_inference(10.0);
    const double t = h.maintenant();
    EXPECT_TRUE(b.rt->infer_frais(t + 2.9));
    EXPECT_FALSE(b.rt->infer_frais(t + 3.0));
    h.avancer(1.5);  // the analysed image is now 1.5 s old
    b.rt->note_inference(10.0);
    EXPECT_FALSE(b.rt->infer_frais());
}

TEST(Trace, AgesAreRelativeToTheCall) {
    Banc b;
    EXPECT_TRUE(b.rt->trace_publiee().empty());
    {
        std::lock_guard l(b.rt->_vitesse_verrou);
        b.rt->_trace.pousser(TraceVitesse{b.maintenant() - 1.23456, 0.25, -0.5});
    }
    const auto t = b.rt->trace_publiee();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0], (std::array<double, 3>{1.235, 0.25, -0.5}));
}

// ---- motor connection --------------------------------------------------------------------------

TEST(ConnexionPtz, CamerasWithoutMotorsStartNothing) {
    for (auto [camera, cfg] : std::vector<std::pair<Json, Json>>{
             {Json::parse(R"({"id": 1, "role": "fixe"})"), Json::parse(R"({"backend": "visca", "host": "h"})")},
             {Json::parse(R"({"id": 1, "role": "ptz"})"), Json()},
             {Json::parse(R"({"id": 1})"), Json::parse(R"({"backend": "visca", "host": "h"})")}}) {
        Banc b(camera, cfg);
        b.rt->connect_ptz();
        EXPECT_EQ(b.rt->_ptz_thread.load(), nullptr);
        EXPECT_FALSE(b.rt->retenter_ptz(1e9));
        EXPECT_EQ(b.rt->ptz_erreur(), std::nullopt);
        EXPECT_EQ(b.rt->ptz_erreur_connexion(), std::nullopt);
        EXPECT_EQ(b.rt->ptz_echecs(), 0);
        EXPECT_EQ(b.rt->ptz_echecs_suite(), 0);
    }
}

TEST(ConnexionPtz, ConnectsInTheBackgroundOnceAtATime) {
    essai::CaptureJournal capture({.noms = {"vistrel.studio.runtime"}});
    Banc b;
    b.backend->bloquer_connexion = true;
    b.rt->connect_ptz();
    ASSERT_TRUE(attendre_que([&] { return b.backend->en_connexion(); }));
    EXPECT_EQ(b.rt->_ptz_thread.load()->nom(), "ptz-4");
    b.rt->connect_ptz();
    EXPECT_EQ(b.fabriques.load(), 1);
    EXPECT_EQ(b.rt->ptz.load(), nullptr);
    b.backend->laisser_connecter();
    ASSERT_TRUE(attendre_que([&] { return b.rt->ptz.load() != nullptr; }));
    ASSERT_TRUE(attendre_que([&] { return capture.compter("PTZ connecté sur Chaire") == 1; }));
    b.rt->connect_ptz();  // already connected
    EXPECT_EQ(b.fabriques.load(), 1);
    EXPECT_FALSE(b.rt->retenter_ptz(1e9));
}

TEST(ConnexionPtz, StopDuringTheConnectionClosesTheNewBackend) {
    essai::CaptureJournal capture({.noms = {"vistrel.studio.runtime"}});
    Banc b;
    b.backend->bloquer_connexion = true;
    b.rt->connect_ptz();
    ASSERT_TRUE(attendre_que([&] { return b.backend->en_connexion(); }));
    b.rt->stop();
    b.backend->laisser_connecter();
    ASSERT_TRUE(attendre_que([&] { return b.backend->fermetures.load() == 1; }));
    ASSERT_TRUE(attendre_que([&] { return b.rt->_ptz_thread.load()->termine(); }));
    EXPECT_EQ(b.rt->ptz.load(), nullptr);
    EXPECT_EQ(capture.compter_contenant("PTZ connecté"), 0);
    b.rt->connect_ptz();  // a stopped camera connects nothing
    EXPECT_EQ(b.fabriques.load(), 1);
}

TEST(ConnexionPtz, FailureIsReportedAndRetriedAfterThirtySeconds) {
    essai::CaptureJournal capture({.noms = {"vistrel.studio.runtime"}});
    Banc b;
    b.backend->echec_connexion = "refusé par 10.0.0.9";
    b.rt->connect_ptz();
    ASSERT_TRUE(attendre_que([&] { return b.rt->ptz_erreur_connexion().has_value(); }));
    ASSERT_TRUE(attendre_que([&] { return b.rt->_ptz_thread.load()->termine(); }));
    EXPECT_EQ(*b.rt->ptz_erreur_connexion(), "refusé par 10.0.0.9");
    EXPECT_EQ(b.rt->ptz_erreur(), std::nullopt);
    EXPECT_EQ(capture.compter("PTZ indisponible sur Chaire : refusé par 10.0.0.9"), 1);
    const double echec = b.rt->_ptz_echec_a.load();
    EXPECT_EQ(echec, b.maintenant());
    // Not running: no retry, however old the failure.
    EXPECT_FALSE(b.rt->retenter_ptz(echec + 100.0));
    b.script->liberer();
    b.rt->start();
    EXPECT_FALSE(b.rt->retenter_ptz(echec + 29.999));
    b.script->horloge->avancer(30.0);
    EXPECT_TRUE(b.rt->retenter_ptz());
    EXPECT_FALSE(b.rt->retenter_ptz());
    ASSERT_TRUE(attendre_que([&] { return capture.compter("PTZ indisponible sur Chaire : refusé par 10.0.0.9") == 2; }));
    EXPECT_EQ(b.fabriques.load(), 2);
}

TEST(ConnexionPtz, ErrorTextRules) {
    const std::string long_(250, 'x');
    for (auto [message, attendu] : std::vector<std::pair<std::string, std::string>>{
             {"", "ConnectionError"},
             {"  hôte muet\nsuite", "hôte muet"},
             {long_, std::string(200, 'x')},
             {"rtsp://u:p@1.2.3.4/a refusé", "rtsp://1.2.3.4/a refusé"}}) {
        Banc b;
        b.backend->echec_connexion = message.empty() ? std::string(" ") : message;
        b.rt->connect_ptz();
        ASSERT_TRUE(attendre_que([&] { return b.rt->ptz_erreur_connexion().has_value(); }));
        EXPECT_EQ(*b.rt->ptz_erreur_connexion(), attendu);
    }
}

TEST(ConnexionPtz, UnknownBackendNameGivesTheFactoryMessage) {
    Banc b(Json::parse(R"({"id": 4, "name": "Chaire", "role": "ptz"})"), Json::parse(R"({"backend": "zzz"})"), true);
    b.rt->connect_ptz();
    ASSERT_TRUE(attendre_que([&] { return b.rt->ptz_erreur_connexion().has_value(); }));
    EXPECT_EQ(*b.rt->ptz_erreur_connexion(), "Backend PTZ inconnu : 'zzz' (visca | onvif | tessarine | null)");
    Banc c(Json::parse(R"({"id": 5, "role": "ptz"})"), Json::parse(R"({"backend": "visca"})"), true);
    c.rt->connect_ptz();
    ASSERT_TRUE(attendre_que([&] { return c.rt->ptz_erreur_connexion().has_value(); }));
    EXPECT_EQ(*c.rt->ptz_erreur_connexion(), "'host'");
}

TEST(ConnexionPtz, ReportsCombineTheBackendAndTheLocalFields) {
    Banc b;
    b.rt->ptz.store(b.backend);
    b.rt->_ptz_erreur_locale.store(std::make_shared<const std::string>("envoi perdu"));
    EXPECT_EQ(b.rt->ptz_erreur(), "envoi perdu");
    for (int i = 0; i < 3; ++i) b.backend->echouer("ONVIF muet");
    b.rt->_ptz_echecs_locaux = 2;
    b.rt->_ptz_echecs_suite_locaux = 1;
    EXPECT_EQ(b.rt->ptz_erreur(), "ONVIF muet");
    EXPECT_EQ(b.rt->ptz_echecs(), 5);
    EXPECT_EQ(b.rt->ptz_echecs_suite(), 4);
    EXPECT_EQ(b.rt->ptz_erreur_connexion(), std::nullopt);
}

TEST(ConnexionPtz, AuthorityIsNoneWithoutAPhone) {
    Banc b;
    EXPECT_EQ(b.rt->remote_authority(), std::nullopt);
    b.rt->set_remote_authority(true);
    b.rt->ptz.store(b.backend);
    EXPECT_EQ(b.rt->remote_authority(), std::nullopt);
    b.rt->set_remote_authority(true);
}

// ---- tuning -----------------------------------------------------------------------------------

std::shared_ptr<control::FramingController> cadreur() {
    return std::make_shared<control::FramingController>(Json::object(), Json::object());
}

TEST(Tuning, RulesFirstThenTheCameraSettings) {
    essai::CaptureJournal capture({.noms = {"vistrel.studio.runtime"}});
    Banc b;
    auto c = cadreur();
    b.rt->controller.store(c);
    vision::ReglesCadrage regles;
    regles.morte_largeur = 0.12;
    b.rt->cadrage.store(std::make_shared<const vision::ReglesCadrage>(regles));
    b.rt->tuning.store(std::make_shared<const Json>(Json::parse(R"({
        "target_x": 0.2, "kp": "1.5", "slew_rate": 4.0, "ki": "inf", "kd": "vite", "max_speed": 0.4,
        "lost_coast_ms": 300, "zoom_compensation": 0.2, "pan_range_deg": 340})")));
    b.rt->apply_tuning();
    const vision::Visee vue = vision::visee(regles);
    const auto r = c->reglages();
    EXPECT_EQ(r.target_x, vue.target_x);
    EXPECT_EQ(r.target_y, vue.target_y);
    EXPECT_EQ(r.deadzone_x, vue.deadzone_x);
    EXPECT_EQ(r.deadzone_y, vue.deadzone_y);
    EXPECT_EQ(c->regles(), b.rt->cadrage.load());
    EXPECT_EQ(c->courbe(), regles.courbe);
    for (const auto& pid : {c->pid_pan(), c->pid_tilt()}) {
        EXPECT_EQ(pid.kp, 1.5);
        EXPECT_EQ(pid.ki, 0.0);
        EXPECT_EQ(pid.kd, 0.0);
    }
    EXPECT_EQ(c->slew_pan().max_rate, 4.0);
    EXPECT_EQ(c->slew_tilt().max_rate, 4.0);
    EXPECT_EQ(r.max_speed, 0.4);
    EXPECT_EQ(r.lost_coast_ms, 300.0);
    // One line per refused value, naming its key; nothing for the names of other parts.
    EXPECT_EQ(capture.compter_contenant("Réglage ki ignoré sur Chaire"), 1);
    EXPECT_EQ(capture.compter_contenant("Réglage kd ignoré sur Chaire"), 1);
    EXPECT_EQ(capture.taille(), 2u);
}

TEST(Tuning, GainChangeResetsBothPids) {
    Banc b;
    auto c = std::make_shared<control::FramingController>(
        Json::object(), Json::parse(R"({"pan": {"ki": 0.5, "kd": 0.1}, "tilt": {"ki": 0.5, "kd": 0.1}})"));
    b.rt->controller.store(c);
    control::Target t;
    t.x1 = 10;
    t.y1 = 10;
    t.x2 = 30;
    t.y2 = 80;
    c->update(t, {640, 360}, 1.0);
    c->update(t, {640, 360}, 1.1);
    c->update(t, {640, 360}, 1.2);
    ASSERT_TRUE(c->pid_pan()._prev_measurement.has_value());
    ASSERT_NE(c->pid_pan()._integral, 0.0);
    b.rt->tuning.store(std::make_shared<const Json>(Json::parse(R"({"kp": 1.5})")));
    b.rt->apply_tuning();
    EXPECT_FALSE(c->pid_pan()._prev_measurement.has_value());
    EXPECT_FALSE(c->pid_tilt()._prev_measurement.has_value());
    EXPECT_EQ(c->pid_pan()._integral, 0.0);
}

TEST(Tuning, UnknownNamesChangeNothing) {
    Banc b;
    auto c = cadreur();
    b.rt->controller.store(c);
    b.rt->apply_tuning();
    const auto avant = c->reglages();
    b.rt->tuning.store(std::make_shared<const Json>(Json::parse(R"({"output_limit": 3, "regles": 1})")));
    b.rt->apply_tuning();
    const auto apres = c->reglages();
    EXPECT_EQ(apres.max_speed, avant.max_speed);
    EXPECT_EQ(apres.lost_timeout_ms, avant.lost_timeout_ms);
    EXPECT_EQ(c->pid_pan().output_limit, 1.0);
}

TEST(Tuning, WithoutControllerOnlyAHeldZoomGestureIsReevaluated) {
    Banc b;
    b.rt->ptz.store(b.backend);
    {
        std::lock_guard l(b.rt->_vitesse_verrou);
        b.rt->_zoom_demande = 0.5;
        b.rt->_zoom_geste = true;
        b.rt->_zoom_expire = std::numeric_limits<double>::infinity();
    }
    b.rt->apply_tuning();
    ASSERT_TRUE(attendre_que([&] { return !b.backend->recus().empty(); }));
    EXPECT_EQ(b.backend->recus()[0], "zoom 0.500000");
}

TEST(Tuning, ViewWithAndWithoutController) {
    Banc b;
    b.rt->tuning.store(std::make_shared<const Json>(Json::parse(R"({"kp": 2.0, "maison": "x", "zoom_compensation": 0.2})")));
    EXPECT_EQ(b.rt->tuning_view(), Json::parse(R"({"kp": 2.0, "maison": "x", "zoom_compensation": 0.2,
                                                   "zoom_adaptatif": false})"));
    auto c = cadreur();
    b.rt->controller.store(c);
    b.rt->apply_tuning();
    const Json v = b.rt->tuning_view();
    std::vector<std::string> cles;
    for (auto it = v.begin(); it != v.end(); ++it) cles.push_back(it.key());
    EXPECT_EQ(cles, (std::vector<std::string>{"max_speed", "slew_rate", "kp", "ki", "kd", "reactivite", "zoom_reactivite",
                                              "lissage_s", "zoom_adaptatif"}));
    EXPECT_EQ(v["kp"], 2.0);
    EXPECT_EQ(v["slew_rate"], 2.5);
}

TEST(Tuning, AdaptiveZoomFlag) {
    for (auto [tuning, ptz_cfg, attendu] : std::vector<std::tuple<Json, Json, bool>>{
             {Json::object(), Json(), true},
             {Json{{"zoom_adaptatif", false}}, Json(), false},
             {Json{{"zoom_adaptatif", "non"}}, Json(), true},
             {Json{{"zoom_compensation", 0.5}}, Json(), true},
             {Json{{"zoom_compensation", 0.49}}, Json(), false},
             {Json{{"zoom_compensation", "beaucoup"}}, Json(), true},
             {Json::object(), Json{{"backend", "visca"}, {"zoom_compensation", 0.1}}, false}}) {
        auto rt = CameraRuntime::creer(Json{{"id", 1}, {"tuning", tuning}}, SOURCE, ptz_cfg);
        EXPECT_EQ(rt->zoom_adaptatif(), attendu) << tuning.dump() << ptz_cfg.dump();
    }
}

// ---- ONVIF settings services --------------------------------------------------------------------

TEST(Onvif, ConnectionArguments) {
    ptz::fixer_login_onvif({"opérateur", "clé"});
    const Json ptz_cam = Json::parse(R"({"id": 1, "role": "ptz"})");
    for (auto [camera, cfg, attendu] : std::vector<std::tuple<Json, Json, Json>>{
             {Json::parse(R"({"id": 1, "role": "fixe"})"), Json::parse(R"({"backend": "onvif", "host": "h"})"), Json()},
             {ptz_cam, Json::parse(R"({"backend": "visca", "host": "h"})"), Json()},
             {ptz_cam, Json::parse(R"({"backend": "tessarine", "host": "h"})"), Json()},
             {ptz_cam, Json::parse(R"({"backend": "ONVIF", "host": "h"})"), Json()},
             {ptz_cam, Json(), Json()},
             {ptz_cam, Json::parse(R"({"backend": "onvif_soap", "host": "h", "port": "8000"})"),
              Json::parse(R"({"host": "h", "port": 8000, "username": "opérateur", "password": "clé", "onvif_url": ""})")},
             {ptz_cam,
              Json::parse(R"({"backend": "onvif", "host": "h", "username": "u", "password": "p", "onvif_url": "http://h/o"})"),
              Json::parse(R"({"host": "h", "port": 2000, "username": "u", "password": "p", "onvif_url": "http://h/o"})")}}) {
        auto rt = CameraRuntime::creer(camera, SOURCE, cfg);
        EXPECT_EQ(rt->_onvif_kwargs(), attendu) << cfg.dump();
    }
    auto sans_hote = CameraRuntime::creer(ptz_cam, SOURCE, Json::parse(R"({"backend": "onvif"})"));
    EXPECT_THROW(sans_hote->_onvif_kwargs(), ErreurCle);
    EXPECT_THROW(sans_hote->imaging(), ErreurCle);
    EXPECT_EQ(sans_hote->_imaging.load(), nullptr);
    auto mauvais_port = CameraRuntime::creer(ptz_cam, SOURCE, Json::parse(R"({"backend": "onvif", "host": "h", "port": "x"})"));
    EXPECT_THROW(mauvais_port->vencoder(), ErreurValeur);
    ptz::fixer_login_onvif({});
}

TEST(Onvif, ServicesAreBuiltOnFirstUseAndKept) {
    auto rt = CameraRuntime::creer(Json::parse(R"({"id": 1, "role": "ptz"})"), SOURCE,
                                   Json::parse(R"({"backend": "onvif", "host": "127.0.0.1", "port": 1})"));
    EXPECT_EQ(rt->_imaging.load(), nullptr);
    const auto i = rt->imaging();
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(rt->imaging(), i);
    const auto v = rt->vencoder();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(rt->vencoder(), v);
    auto fixe = CameraRuntime::creer(Json::parse(R"({"id": 2, "role": "fixe"})"), SOURCE,
                                     Json::parse(R"({"backend": "onvif", "host": "127.0.0.1"})"));
    EXPECT_EQ(fixe->imaging(), nullptr);
    EXPECT_EQ(fixe->vencoder(), nullptr);
}

// ---- speed entry --------------------------------------------------------------------------------

TEST(Vitesse, GuardRefusalLeavesTheSlotAndWakesNobody) {
    Banc b;
    b.rt->envoyer_vitesse(0.1, 0.2, std::nullopt, [] { return false; });
    std::lock_guard l(b.rt->_vitesse_verrou);
    EXPECT_FALSE(b.rt->_vitesse_a_envoyer.has_value());
    EXPECT_EQ(b.rt->_vitesse_thread, nullptr);
    EXPECT_FALSE(b.rt->_vitesse_reveil.is_set());
}

TEST(Vitesse, NonFiniteSpeedsAreRefused) {
    Banc b;
    try {
        b.rt->envoyer_vitesse(std::numeric_limits<double>::infinity(), 0.0);
        ADD_FAILURE();
    } catch (const ErreurValeur& e) {
        EXPECT_STREQ(e.what(), "une valeur numérique finie est requise");
    }
    EXPECT_THROW(b.rt->envoyer_vitesse(0.0, 0.0, std::numeric_limits<double>::quiet_NaN()), ErreurValeur);
    std::lock_guard l(b.rt->_vitesse_verrou);
    EXPECT_FALSE(b.rt->_vitesse_a_envoyer.has_value());
}

TEST(Vitesse, PendingOrderFillsTheMissingAxes) {
    Banc b;
    {
        // Hold the slot lock so that the sender cannot take the first order meanwhile.
        std::lock_guard l(b.rt->_vitesse_verrou);
        b.rt->envoyer_vitesse(0.3, -0.2);
        b.rt->envoyer_vitesse(std::nullopt, std::nullopt, 0.5);
        EXPECT_EQ(b.rt->_vitesse_a_envoyer, (Consigne{0.3, -0.2, 0.5}));
    }
}

TEST(Vitesse, SenderSendsThroughTheBackendAndCountsFailures) {
    Banc b;
    b.rt->ptz.store(b.backend);
    b.rt->envoyer_vitesse(0.5, -0.25);
    ASSERT_TRUE(attendre_que([&] { return b.backend->recus().size() == 1; }));
    EXPECT_EQ(b.backend->recus()[0], "move 0.500000 -0.250000");
    EXPECT_EQ(b.rt->_thread.load(), nullptr);
    ASSERT_TRUE(attendre_que([&] { return b.rt->trace_publiee().size() == 1; }));
    EXPECT_EQ(b.rt->trace_publiee()[0], (std::array<double, 3>{0.0, 0.5, -0.25}));
    {
        std::lock_guard l(b.backend->m);
        b.backend->erreur_envoi = "liaison perdue\ndétail";
    }
    b.rt->envoyer_vitesse(0.0, 0.0);
    ASSERT_TRUE(attendre_que([&] { return b.rt->_ptz_echecs_locaux.load() == 1; }));
    EXPECT_EQ(b.rt->ptz_erreur(), "liaison perdue");
    EXPECT_EQ(b.rt->ptz_echecs_suite(), 1);
}

}  // namespace
}  // namespace vistrel::studio
