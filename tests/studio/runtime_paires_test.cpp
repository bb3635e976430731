// A camera runtime against real peers on 127.0.0.1: the GStreamer RTSP server, the simulated
// VISCA camera, the simulated ONVIF camera and the simulated phone gimbal.
#include <gtest/gtest.h>

#include <atomic>

#include "pairs/borne.hpp"
#include "pairs/camera_onvif.hpp"
#include "pairs/capture_journal.hpp"
#include "pairs/ports.hpp"
#include "pairs/serveur_rtsp.hpp"
#include "pairs/telephone_simule.hpp"
#include "pairs/visca_camera.hpp"
#include "studio/essai_runtime.hpp"
#include "vistrel/ptz/base.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/video/rtsp.hpp"

namespace vistrel::studio {
namespace {

using essai_runtime::attendre_que;

const std::string PROGRAMME = VISTREL_TEST_TOOLS_DIR "/serveur_rtsp";

// The RTSP source with short bounds, counted at each build.
OptionsRuntime options_rtsp(std::atomic<int>& constructions) {
    OptionsRuntime o;
    o.fabrique_source = [&constructions](const Json& cfg) -> std::unique_ptr<video::VideoSource> {
        constructions.fetch_add(1);
        video::DelaisRtsp d;
        d.ouverture_s = 3.0;
        d.fermeture_s = 3.0;
        d.reconnexion_max_s = 0.5;
        return std::make_unique<video::RtspSource>(cfg.at("url").get<std::string>(), true, 0.2, 0, true, d);
    };
    return o;
}

TEST(RuntimePaires, RtspCameraWithViscaMotors) {
    essai::CaptureJournal capture;
    essai::ServeurRtsp serveur(PROGRAMME, "h264", 160, 120, 25);
    serveur.demarrer();
    essai::CameraVisca visca;
    std::atomic<int> constructions{0};
    const Json source{{"source", "rtsp"}, {"url", serveur.url("regie:motdepasse")}};
    const Json ptz_cfg{{"backend", "visca"}, {"host", "127.0.0.1"}, {"port", visca.port()}};
    auto rt = CameraRuntime::creer(Json{{"id", 11}, {"name", "Nef"}, {"role", "ptz"}}, source, ptz_cfg,
                                   options_rtsp(constructions));

    rt->connect_ptz();
    rt->start();
    EXPECT_EQ(rt->state(), "connecting");
    ASSERT_TRUE(attendre_que([&] { return rt->ptz.load() != nullptr; }, 10.0));
    ASSERT_TRUE(attendre_que([&] { return rt->state() == "online"; }, 15.0));
    EXPECT_EQ(rt->size.load(), (CameraRuntime::Taille{160, 120}));
    const auto premiere = rt->latest();
    ASSERT_NE(premiere, nullptr);
    EXPECT_EQ(premiere->image.cols, 160);
    ASSERT_TRUE(attendre_que([&] { return rt->latest() != premiere; }));
    EXPECT_TRUE(CameraRuntime::image_fraiche(rt->latest()));
    EXPECT_EQ(rt->remote_authority(), std::nullopt);
    rt->set_remote_authority(true);

    // The motors take an order through the speed entry.
    const std::size_t avant = visca.nb_recus();
    rt->envoyer_vitesse(0.5, 0.0);
    ASSERT_TRUE(visca.attendre_recus(avant + 1, 5.0));

    // Frozen: the image goes stale.
    serveur.geler();
    ASSERT_TRUE(attendre_que([&] { return !CameraRuntime::image_fraiche(rt->latest()); }, 5.0));
    serveur.degeler();
    ASSERT_TRUE(attendre_que([&] { return CameraRuntime::image_fraiche(rt->latest()); }, 15.0));

    // Restarted: the source reconnects by itself; meanwhile the old image is forgotten.
    serveur.arreter();
    ASSERT_TRUE(attendre_que([&] { return rt->latest() == nullptr; }, 15.0));
    EXPECT_EQ(*rt->error.load(), "flux interrompu");
    EXPECT_EQ(rt->state(), "retry");
    serveur.demarrer();
    ASSERT_TRUE(attendre_que([&] { return rt->state() == "online"; }, 20.0));
    EXPECT_EQ(*rt->error.load(), "");
    EXPECT_EQ(constructions.load(), 1);
    EXPECT_GE(rt->source.load()->reconnexions(), 1);
    EXPECT_GE(capture.compter("Caméra Nef : flux rétabli"), 1);

    // Stopped at once, released within the source's bounds.
    rt->stop();
    EXPECT_EQ(rt->latest(), nullptr);
    EXPECT_EQ(rt->ptz.load(), nullptr);
    EXPECT_EQ(rt->state(), "stopped");
    ASSERT_TRUE(rt->wait_stopped(15.0));
    EXPECT_EQ(rt->source.load(), nullptr);
    EXPECT_FALSE(capture.contient("motdepasse"));
}

TEST(RuntimePaires, UnreachableRtspCameraRetriesWithoutCredentials) {
    essai::CaptureJournal capture;
    std::atomic<int> constructions{0};
    const int port = essai::port_libre();
    const Json source{{"source", "rtsp"}, {"url", "rtsp://regie:motdepasse@127.0.0.1:" + std::to_string(port) + "/x"}};
    auto rt = CameraRuntime::creer(Json{{"id", 12}, {"name", "Porche"}}, source, Json(), options_rtsp(constructions));
    rt->start();
    ASSERT_TRUE(attendre_que([&] { return rt->state() == "retry"; }, 10.0));
    EXPECT_EQ(rt->error.load()->find("motdepasse"), std::string::npos);
    EXPECT_EQ(capture.compter_contenant("Caméra Porche injoignable : "), 1);
    rt->stop();
    ASSERT_TRUE(rt->wait_stopped(essai::BORNE_S));
    EXPECT_FALSE(capture.contient("motdepasse"));
}

TEST(RuntimePaires, RefusedOnvifConnectionIsRetriedAfterThirtySeconds) {
    essai::CaptureJournal capture;
    essai::CameraOnvif onvif("admin", "secret-onvif");
    onvif.refuser();
    auto script = std::make_shared<essai_runtime::Script>();
    const Json ptz_cfg{{"backend", "onvif"},    {"host", "127.0.0.1"},          {"port", onvif.port()},
                       {"username", "admin"},   {"password", "secret-onvif"}};
    auto rt = CameraRuntime::creer(Json{{"id", 13}, {"name", "Chœur"}, {"role", "ptz"}}, Json::object(), ptz_cfg,
                                   essai_runtime::options(script));
    rt->connect_ptz();
    ASSERT_TRUE(attendre_que([&] { return rt->ptz_erreur_connexion().has_value(); }, 15.0));
    ASSERT_TRUE(attendre_que([&] { return rt->_ptz_thread.load()->termine(); }));
    EXPECT_EQ(rt->ptz.load(), nullptr);
    EXPECT_EQ(capture.compter_contenant("PTZ indisponible sur Chœur : "), 1);
    rt->start();
    const double echec = rt->_ptz_echec_a.load();
    EXPECT_FALSE(rt->retenter_ptz());
    script->horloge->avancer(29.5);
    EXPECT_FALSE(rt->retenter_ptz());
    script->horloge->avancer(0.5);
    EXPECT_TRUE(rt->retenter_ptz());
    EXPECT_EQ(rt->_ptz_echec_a.load(), echec + 30.0);
    ASSERT_TRUE(attendre_que([&] { return capture.compter_contenant("PTZ indisponible sur Chœur : ") == 2; }, 15.0));
    EXPECT_FALSE(capture.contient("secret-onvif"));
    rt->stop();
    script->liberer();
    ASSERT_TRUE(rt->wait_stopped(essai::BORNE_S));
}

TEST(RuntimePaires, PhoneGimbalAuthority) {
    essai::TelephoneSimule telephone;
    auto script = std::make_shared<essai_runtime::Script>();
    const Json ptz_cfg{{"backend", "tessarine"}, {"host", "127.0.0.1"}, {"port", telephone.port()}};
    auto rt = CameraRuntime::creer(Json{{"id", 14}, {"name", "Téléphone"}, {"role", "ptz"}}, Json::object(), ptz_cfg,
                                   essai_runtime::options(script));
    EXPECT_EQ(rt->remote_authority(), std::nullopt);
    rt->set_remote_authority(true);  // no backend yet: nothing
    rt->connect_ptz();
    ASSERT_TRUE(attendre_que([&] { return rt->ptz.load() != nullptr; }, 10.0));
    ASSERT_TRUE(attendre_que([&] { return rt->remote_authority() == false; }, 10.0));
    rt->set_remote_authority(true);
    ASSERT_TRUE(attendre_que([&] { return rt->remote_authority() == true; }, 10.0));
    rt->set_remote_authority(false);
    ASSERT_TRUE(attendre_que([&] { return rt->remote_authority() == false; }, 10.0));
    rt->stop();
    script->liberer();
    ASSERT_TRUE(rt->wait_stopped(essai::BORNE_S));
    EXPECT_EQ(rt->remote_authority(), std::nullopt);
}

}  // namespace
}  // namespace vistrel::studio
