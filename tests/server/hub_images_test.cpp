#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/hub/hub.hpp"

namespace vistrel::server {
namespace {

Jpeg image(unsigned char octet) { return std::make_shared<const std::vector<unsigned char>>(16, octet); }

double depuis(std::chrono::steady_clock::time_point debut) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
}

// Runs `action` on another thread after `delai_s`.
std::thread plus_tard(double delai_s, std::function<void()> action) {
    return std::thread([=] {
        std::this_thread::sleep_for(std::chrono::duration<double>(delai_s));
        action();
    });
}

TEST(HubImages, NouveauHub) {
    Hub hub;
    EXPECT_EQ(hub.latest_frame().jpeg, nullptr);
    EXPECT_EQ(hub.latest_frame().seq, 0);
    EXPECT_EQ(hub.latest_camera(7).jpeg, nullptr);
    EXPECT_EQ(hub.latest_camera(7).seq, 0);
    ASSERT_NE(hub.telemetry(), nullptr);
    EXPECT_EQ(hub.telemetry()->status, "demarrage");
    EXPECT_TRUE(hub.running.load());
    EXPECT_EQ(hub.telemetrie_publiee_a.load(), 0.0);
    EXPECT_EQ(hub.telemetrie_envoyee_a.load(), 0.0);
    EXPECT_EQ(hub.vumetres.load(), nullptr);
}

TEST(HubImages, LesLecteursRecoiventLesMemesOctets) {
    Hub hub;
    const Jpeg a = image(1);
    hub.publish_frame(a);
    EXPECT_EQ(hub.latest_frame().jpeg, a);  // the very bytes, not a copy
    EXPECT_EQ(hub.latest_frame().seq, 1);
    hub.publish_frame(image(2));
    EXPECT_EQ(hub.latest_frame().seq, 2);
    EXPECT_EQ((*hub.latest_frame().jpeg)[0], 2);
}

TEST(HubImages, AttenteSansPublicationFinitAuDelai) {
    Hub hub;
    const auto debut = std::chrono::steady_clock::now();
    const ImageHub r = hub.wait_frame(-1, 0.05);
    EXPECT_GE(depuis(debut), 0.05);
    EXPECT_EQ(r.jpeg, nullptr);
    EXPECT_EQ(r.seq, -1);
}

TEST(HubImages, UnePublicationPendantLAttenteLaTermine) {
    Hub hub;
    const Jpeg a = image(1);
    auto t = plus_tard(0.02, [&] { hub.publish_frame(a); });
    const auto debut = std::chrono::steady_clock::now();
    const ImageHub r = hub.wait_frame(-1, 10.0);
    t.join();
    EXPECT_LT(depuis(debut), 5.0);
    EXPECT_EQ(r.jpeg, a);
    EXPECT_EQ(r.seq, 1);
}

TEST(HubImages, AttendLaSuivanteQuandLeNumeroEstLeMeme) {
    Hub hub;
    hub.publish_frame(image(1));
    // A different number is answered at once.
    EXPECT_EQ(hub.wait_frame(0, 10.0).seq, 1);
    EXPECT_EQ(hub.wait_frame(7, 10.0).seq, 1);
    // The same number waits for the next picture.
    auto t = plus_tard(0.02, [&] { hub.publish_frame(image(2)); });
    const ImageHub r = hub.wait_frame(1, 10.0);
    t.join();
    EXPECT_EQ(r.seq, 2);
    EXPECT_EQ((*r.jpeg)[0], 2);
}

TEST(HubImages, DelaiNulOuNegatifRepondSansLire) {
    Hub hub;
    hub.publish_frame(image(1));
    hub.publish_camera(3, image(1));
    for (double delai : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        const ImageHub r = hub.wait_frame(5, delai);
        EXPECT_EQ(r.jpeg, nullptr);
        EXPECT_EQ(r.seq, 5);
        const ImageHub c = hub.wait_camera(3, 5, delai);
        EXPECT_EQ(c.jpeg, nullptr);
        EXPECT_EQ(c.seq, 5);
    }
}

TEST(HubImages, CameraNumeroteeRetireePuisRepublieeDepuisUn) {
    Hub hub;
    const Jpeg a = image(1), b = image(2), c = image(3);
    hub.publish_camera(5, a);
    hub.publish_camera(5, b);
    EXPECT_EQ(hub.latest_camera(5).jpeg, b);
    EXPECT_EQ(hub.latest_camera(5).seq, 2);
    EXPECT_EQ(hub.latest_frame().seq, 0);  // the programme slot is apart
    hub.drop_camera(5);
    EXPECT_EQ(hub.latest_camera(5).jpeg, nullptr);
    EXPECT_EQ(hub.latest_camera(5).seq, 0);
    hub.drop_camera(5);  // nothing to drop: no effect
    hub.publish_camera(5, c);
    EXPECT_EQ(hub.latest_camera(5).seq, 1);
    // A client still holding 2 gets the restarted slot at once.
    const ImageHub r = hub.wait_camera(5, 2, 10.0);
    EXPECT_EQ(r.jpeg, c);
    EXPECT_EQ(r.seq, 1);
}

TEST(HubImages, AttenteSurCameraRetireeFinitAuDelai) {
    Hub hub;
    hub.publish_camera(4, image(1));
    auto t = plus_tard(0.01, [&] { hub.drop_camera(4); });
    const ImageHub r = hub.wait_camera(4, 1, 0.1);
    t.join();
    EXPECT_EQ(r.jpeg, nullptr);
    EXPECT_EQ(r.seq, 1);
}

TEST(HubImages, UnePublicationReveilleChaqueAttenteQuiRetesteSonEmplacement) {
    Hub hub;
    std::atomic<int> camera_vue{-1};
    std::thread attente_camera([&] {
        // Programme pictures wake this waiter too; it keeps waiting for its own camera.
        const ImageHub r = hub.wait_camera(9, 0, 10.0);
        camera_vue = static_cast<int>(r.seq);
    });
    std::thread attente_programme([&] { EXPECT_EQ(hub.wait_frame(0, 10.0).seq, 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hub.publish_frame(image(1));
    attente_programme.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(camera_vue.load(), -1);
    hub.publish_camera(9, image(1));
    attente_camera.join();
    EXPECT_EQ(camera_vue.load(), 1);
}

TEST(HubImages, ChaqueClientDuMemeFluxEstReveille) {
    Hub hub;
    for (int tour = 0; tour < 20; ++tour) {
        std::vector<std::thread> clients;
        std::atomic<int> servis{0};
        for (int k = 0; k < 6; ++k) {
            clients.emplace_back([&, k] {
                const ImageHub r = k % 2 ? hub.wait_frame(tour, 10.0) : hub.wait_camera(2, tour, 10.0);
                if (r.seq == tour + 1) ++servis;
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto debut = std::chrono::steady_clock::now();
        hub.publish_frame(image(1));
        hub.publish_camera(2, image(1));
        for (auto& c : clients) c.join();
        EXPECT_LT(depuis(debut), 5.0);
        EXPECT_EQ(servis.load(), 6);
    }
}

TEST(HubImages, StopReveilleSansRienRendreEtLesPublicationsContinuent) {
    Hub hub;
    auto t = plus_tard(0.01, [&] { hub.stop(); });
    const auto debut = std::chrono::steady_clock::now();
    const ImageHub r = hub.wait_frame(-1, 0.1);
    t.join();
    EXPECT_GE(depuis(debut), 0.1);  // the waiter ends at its own deadline
    EXPECT_EQ(r.jpeg, nullptr);
    EXPECT_EQ(r.seq, -1);
    EXPECT_FALSE(hub.running.load());
    const Jpeg a = image(1);
    hub.publish_frame(a);
    EXPECT_EQ(hub.wait_frame(-1, 1.0).jpeg, a);
}

TEST(HubImages, ProducteurEtConsommateursConcurrents) {
    Hub hub;
    constexpr int N = 2000;
    std::atomic<bool> fini{false};
    std::vector<std::thread> lecteurs;
    for (int k = 0; k < 3; ++k) {
        lecteurs.emplace_back([&] {
            std::int64_t vu = -1, precedent = 0;
            while (vu != N) {
                const ImageHub r = hub.wait_frame(vu, 1.0);
                if (!r.jpeg) {
                    if (fini) break;
                    continue;
                }
                EXPECT_GT(r.seq, precedent);  // numbers only grow
                EXPECT_EQ((*r.jpeg)[0], static_cast<unsigned char>(r.seq % 256));
                precedent = vu = r.seq;
            }
            EXPECT_EQ(vu, N);
        });
    }
    for (int i = 1; i <= N; ++i) {
        hub.publish_frame(image(static_cast<unsigned char>(i % 256)));
        auto t = std::make_shared<Telemetry>();
        t->frame_width = i;
        hub.publish_telemetry(std::move(t));
        (void)hub.telemetry()->frame_width;
    }
    fini = true;
    for (auto& l : lecteurs) l.join();
    EXPECT_EQ(hub.telemetry()->frame_width, N);
}

TEST(HubVues, RegardeDeuxSecondesApresLaMarque) {
    Hub hub;
    EXPECT_FALSE(hub.regarde("programme", 10.0));
    hub.regarder("programme", 10.0);
    EXPECT_TRUE(hub.regarde("programme", 11.9));
    EXPECT_FALSE(hub.regarde("programme", 12.0));
    EXPECT_FALSE(hub.regarde({"camera", 1}, 10.5));
    hub.regarder({"camera", 1}, 10.0);
    EXPECT_TRUE(hub.regarde({"camera", 1}, 10.5));
    EXPECT_FALSE(hub.regarde({"flux", 1}, 10.5));  // keys compare by value
    EXPECT_FALSE(hub.regarde({"camera", 2}, 10.5));
}

TEST(HubVues, SansInstantLHorlogeDuHub) {
    HorlogeEssai horloge(500.0);
    Hub hub(64, horloge);
    hub.regarder("programme");
    horloge.avancer(1.9);
    EXPECT_TRUE(hub.regarde("programme"));
    horloge.avancer(0.1);
    EXPECT_FALSE(hub.regarde("programme"));
}

TEST(HubVues, RetirerUneCameraOublieSaVignetteSeulement) {
    Hub hub;
    hub.regarder({"camera", 5}, 10.0);
    hub.regarder({"flux", 5}, 10.0);
    hub.regarder({"synchro", 5}, 10.0);
    hub.drop_camera(5);
    EXPECT_FALSE(hub.regarde({"camera", 5}, 10.1));
    EXPECT_TRUE(hub.regarde({"flux", 5}, 11.9));
    EXPECT_TRUE(hub.regarde({"synchro", 5}, 11.9));
    EXPECT_FALSE(hub.regarde({"flux", 5}, 12.0));
}

TEST(HubTelemetrie, LeRecordPublieLuiMeme) {
    HorlogeEssai horloge(42.5);
    Hub hub(64, horloge);
    auto r = std::make_shared<const Telemetry>();
    hub.publish_telemetry(r);
    EXPECT_EQ(hub.telemetry(), r);  // identity, not a copy
    EXPECT_EQ(hub.telemetrie_publiee_a.load(), 42.5);
    auto s = std::make_shared<const Telemetry>(*r);
    hub.publish_telemetry(s);
    EXPECT_EQ(hub.telemetry(), s);
    EXPECT_NE(hub.telemetry(), r);
}

TEST(HubTelemetrie, VumetresInstallesUneFois) {
    Hub hub;
    hub.vumetres.store(std::make_shared<const Vumetres>([] { return Json{{"entree", -100}}; }));
    const auto v = hub.vumetres.load();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ((*v)()["entree"], -100);
}

}  // namespace
}  // namespace vistrel::server
