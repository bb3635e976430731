// The speed path of a camera runtime against the simulated VISCA camera on 127.0.0.1: orders
// leave in order on the sender thread, and a framing-controller order that outlives its image
// ends in a stop datagram, even when the upkeep fails. The runtime's clock is a test clock.
#include <gtest/gtest.h>

#include "pairs/borne.hpp"
#include "pairs/capture_journal.hpp"
#include "pairs/visca_camera.hpp"
#include "studio/essai_runtime.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::studio {
namespace {

using essai_runtime::attendre_que;

struct BancVisca {
    essai::CameraVisca visca;
    std::shared_ptr<HorlogeEssai> horloge = std::make_shared<HorlogeEssai>();
    std::shared_ptr<CameraRuntime> rt;

    explicit BancVisca(std::function<void()> avant_entretien = {}) {
        OptionsRuntime o;
        o.horloge = horloge;
        o.tic_s = 0.002;
        o.avant_entretien = std::move(avant_entretien);
        const Json ptz_cfg{{"backend", "visca"}, {"host", "127.0.0.1"}, {"port", visca.port()}};
        rt = CameraRuntime::creer(Json{{"id", 21}, {"name", "Tribune"}, {"role", "ptz"}}, Json::object(), ptz_cfg, o);
        rt->connect_ptz();
        EXPECT_TRUE(attendre_que([&] { return rt->ptz.load() != nullptr; }, 10.0));
    }
    ~BancVisca() {
        rt->stop();
        EXPECT_TRUE(rt->wait_stopped(essai::BORNE_S));
    }
    // The pan and tilt directions of the last pan-tilt drive the camera acted on.
    std::pair<int, int> directions() { return visca.directions_pan_tilt(); }
};

TEST(VitessesVisca, OrdersArriveInOrder) {
    BancVisca b;
    const std::size_t avant = b.visca.nb_recus();
    b.rt->envoyer_vitesse(0.5, 0.0);
    ASSERT_TRUE(attendre_que([&] { return b.directions() == std::pair{2, 3}; }));
    b.rt->envoyer_vitesse(-0.3, 0.4);
    ASSERT_TRUE(attendre_que([&] { return b.directions() == std::pair{1, 1}; }));
    b.rt->envoyer_vitesse(0.0, 0.0);
    ASSERT_TRUE(attendre_que([&] { return b.directions() == std::pair{3, 3}; }));
    EXPECT_GE(b.visca.nb_recus(), avant + 3);
    // The camera acts on a datagram before its answer is back: the trace notes an order once
    // the backend's call has returned.
    EXPECT_TRUE(attendre_que([&] { return b.rt->trace_publiee().size() >= 3u; }));
    EXPECT_EQ(b.rt->trace_publiee().size(), 3u);
}

// The analysis falls silent: the order expires with its image.
void expiration(BancVisca& b) {
    b.rt->pid_en_mouvement = true;
    b.rt->_pid_expire = b.horloge->maintenant() + CameraRuntime::IMAGE_PERIMEE_S;
    b.rt->envoyer_vitesse(0.6, 0.0);
    ASSERT_TRUE(attendre_que([&] { return b.directions() == std::pair{2, 3}; }));
    ASSERT_TRUE(attendre_que([&] { return b.visca.etat().en_mouvement(); }));
    b.horloge->avancer(1.0);
    // The sender's waits end on the test clock: one that began after the step above would wait
    // for ever on a clock that no longer moves, so the clock keeps moving until the stop.
    ASSERT_TRUE(attendre_que([&] {
        b.horloge->avancer(0.01);
        return b.directions() == std::pair{3, 3};
    }));
    EXPECT_FALSE(b.rt->pid_en_mouvement.load());
    EXPECT_EQ(b.rt->_pid_expire.load(), 0.0);
}

TEST(VitessesVisca, SilentAnalysisEndsInAStopByTheExpiry) {
    BancVisca b;
    expiration(b);
}

TEST(VitessesVisca, FailingUpkeepStillEndsInAStop) {
    essai::CaptureJournal capture({.noms = {"vistrel.studio.vitesses"}});
    BancVisca b([] { throw ErreurValeur("zoom_ratio illisible"); });
    expiration(b);
    EXPECT_GE(capture.compter("Entretien des vitesses en échec sur Tribune : zoom_ratio illisible"), 1);
}

}  // namespace
}  // namespace vistrel::studio
