// The tracking-chain check on a real camera runtime driving the simulated VISCA camera, whose pan
// motor is wired backwards: the order leaves on the speed thread, the position reads come back,
// and the dots say the camera turns the wrong way; then the camera stops answering. The VISCA
// driver asks no position, so the reads take the simulated camera's integrated position.
#include <gtest/gtest.h>

#include <thread>

#include "pairs/borne.hpp"
#include "pairs/visca_camera.hpp"
#include "pairs/visca_lue.hpp"
#include "studio/essai_runtime.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/studio/fil.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::studio {
namespace {

using essai_runtime::attendre_que;

std::pair<std::vector<Pastille>, std::string> verifier(CameraRuntime& rt) {
    return fil_du_suivi(observer(rt, monotone_s(), perf_s()));
}

TEST(FilVisca, PanALEnversPuisCameraMuette) {
    essai::CameraVisca visca;
    visca.pan_inverse(true);
    OptionsRuntime o;
    o.tic_s = 0.002;
    o.fabrique_ptz = [&visca](const Json&) -> std::shared_ptr<ptz::PTZBackend> { return std::make_shared<essai::ViscaLue>(visca); };
    const Json ptz_cfg{{"backend", "visca"}, {"host", "127.0.0.1"}, {"port", visca.port()}};
    auto rt = CameraRuntime::creer(Json{{"id", 31}, {"name", "Chaire"}, {"role", "ptz"}}, Json::object(), ptz_cfg, o);
    rt->connect_ptz();
    ASSERT_TRUE(attendre_que([&] { return rt->ptz.load() != nullptr; }, 10.0));

    // A click-follow of track 7, seen with its head, and the controller's order as the analysis
    // leaves them on the runtime.
    rt->suivre_au_clic(7);
    control::Target cible;
    cible.track_id = 7;
    cible.x2 = cible.y2 = 100.0;
    cible.head = std::array<double, 4>{40.0, 0.0, 60.0, 20.0};
    rt->last_target.store(std::make_shared<const control::Target>(cible));
    control::ControlOutput sortie;
    sortie.pan = 0.5;
    sortie.error_x = 0.2;
    sortie.in_deadzone = false;
    sortie.has_target = true;
    rt->last_control.store(std::make_shared<const control::ControlOutput>(sortie));
    rt->last_inference.store(perf_s());
    rt->envoyer_vitesse(0.5, 0.0);

    std::pair<std::vector<Pastille>, std::string> r;
    const double debut = monotone_s();
    const bool vu = attendre_que(
        [&] {
            rt->last_inference.store(perf_s());
            rt->refresh_position(0.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            r = verifier(*rt);
            return r.first[5].etat == "panne";
        },
        10.0);
    ASSERT_TRUE(vu) << r.first[5].texte;
    EXPECT_LT(monotone_s() - debut, 2.0);
    EXPECT_EQ(r.first[5].texte, "bouge à l'envers (pan)");
    EXPECT_EQ(r.first[0].etat, "ok") << r.first[0].texte;
    EXPECT_EQ(r.first[2].texte, "le PID a la main");
    EXPECT_EQ(r.first[4].etat, "ok") << r.first[4].texte;
    EXPECT_EQ(r.second,
              "La consigne part mais la position ne suit pas : bouge à l'envers (pan). La caméra ignore l'ordre (vitesse "
              "trop faible pour elle ?) ou un axe est inversé.");

    // The camera falls silent: the orders that follow the silence are counted as lost.
    visca.reponse(essai::CameraVisca::Reponse::muette);
    double pan = -0.4;
    ASSERT_TRUE(attendre_que(
        [&] {
            rt->last_inference.store(perf_s());
            rt->envoyer_vitesse(pan = -pan, 0.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            r = verifier(*rt);
            return r.first[4].texte.find(" échec(s) — ") != std::string::npos;
        },
        10.0))
        << r.first[4].texte;
    EXPECT_EQ(r.first[4].etat, "panne");
    EXPECT_NE(r.first[4].texte.substr(0, 2), "0 ") << r.first[4].texte;
    EXPECT_EQ(r.second.rfind("La consigne est calculée mais rien n'arrive à la caméra : ", 0), 0u) << r.second;

    rt->stop();
    EXPECT_TRUE(rt->wait_stopped(essai::BORNE_S));
}

}  // namespace
}  // namespace vistrel::studio
