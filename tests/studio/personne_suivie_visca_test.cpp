// A person followed end to end over the simulated VISCA camera: the view is cut from a wide room at
// the camera's integrated pan and tilt and read by the camera's own decode thread, a tiny pose
// model made here finds the person, the analysis thread tracks it, the operator's click locks it,
// the framing controller's orders leave through the real VISCA backend and turn the camera, which
// turns the view. The loop is the application's, played by the test: tick, then hand the pass to
// the analysis thread, then one turn of the camera's speed slot. Time is the test clock's, shared
// by the control room, the backend and the camera's motion; real time is only recorded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "pairs/scene_suivi.hpp"
#include "studio/essai_studio.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/studio/fil_analyse.hpp"
#include "vistrel/vision/detector.hpp"

namespace {

using namespace vistrel;
using namespace vistrel::studio;
using essai::Salle;
using essai_studio::attendre_que;

constexpr double PERIODE_S = 0.04;  // a 25 images per second stream

std::string decimal(double v, const char* format = "%.4f") {
    char t[64];
    std::snprintf(t, sizeof t, format, v);
    return t;
}

class PersonneSuivieVisca : public essai_studio::Regie {
protected:
    void TearDown() override {
        if (studio) studio->close_all(0.0);
        flux->liberer();
        Regie::TearDown();
    }

    // A control room whose one PTZ camera sees the room and drives the simulated camera.
    std::shared_ptr<CameraRuntime> ouvrir_scene() {
        camera.horloge([h = horloge] { return h->maintenant(); });
        auto o = options();
        o.horloge_analyse = horloge;
        o.runtime.envoi_manuel = true;
        o.runtime.fabrique_source = [this](const Json&) -> std::unique_ptr<video::VideoSource> {
            return std::make_unique<essai::SourceSalle>(flux);
        };
        o.runtime.fabrique_ptz = [this](const Json& cfg) -> std::shared_ptr<ptz::PTZBackend> {
            auto b = std::make_shared<essai::ViscaCompte>(cfg.at("host").get<std::string>(), cfg.at("port").get<int>(),
                                                          1, true, 24, 20, 7, 60.0, 0.5, horloge);
            backend = b;
            return b;
        };
        const auto id = ajouter("ptz", "rtsp://127.0.0.1:9/ptz", "ptz");
        carnet->set_tuning(id, essai::reglages_scene());
        Json cfg = {{"ptz", {{"backend", "visca"}, {"port", static_cast<int>(camera.port())}}}};
        studio = std::make_unique<Studio>(cfg, hub, carnet, essai::outils_scene, o);
        studio->set_cadrage(essai::cadrage_scene());
        studio->on_air_fps = 60.0;
        EXPECT_TRUE(studio->open_camera(id));
        auto r = studio->runtime(id);
        EXPECT_TRUE(r && attendre_que([&] { return r->ptz.load() != nullptr; }));
        return r;
    }

    void modele() {
        const auto chemin = (dir / "tache.torchscript").string();
        essai::ecrire_modele_tache(chemin);
        essai::calcul_sur_un_fil();
        vision.detector = std::make_shared<vision::PersonDetector>(chemin, "cpu", 0.35, 0.5, std::nullopt, true, 480);
    }

    // One turn of the loop on the next image of the room; the view it showed.
    Salle::Vue passe(CameraRuntime& r, FilAnalyse& fil, double periode = PERIODE_S) {
        horloge->avancer(periode);
        auto vue = salle.rendre();
        auto f = std::make_shared<video::Frame>();
        f->image = vue.image;
        f->timestamp = horloge->video().secondes();
        f->index = ++index;
        flux->pousser(f);
        EXPECT_TRUE(attendre_que([&] {
            const auto l = r.latest();
            return l && l->index == index;
        }));
        const auto avant = fil.analysees();
        studio->tick(vision, {}, false, false);
        fil.deposer(vision);
        EXPECT_TRUE(attendre_que([&] { return fil.analysees() > avant; }));
        servir(r);
        return vue;
    }
    // The speed slot served once, as its thread would, and every datagram sent acted on.
    void servir(CameraRuntime& r) {
        r._tour_vitesses();
        EXPECT_TRUE(attendre_que([&] { return camera.nb_recus() >= backend->emis(); }));
    }

    essai::CameraVisca camera;
    Salle salle{camera};
    std::shared_ptr<essai::FluxSalle> flux = std::make_shared<essai::FluxSalle>();
    std::shared_ptr<essai::ViscaCompte> backend;
    vision::ModelesVision vision;
    std::int64_t index = 0;
};

TEST_F(PersonneSuivieVisca, TheLockedPersonStaysInTheDeadZoneAndJumpsAreAnsweredUntilTheStreamFreezes) {
    modele();
    auto r = ouvrir_scene();
    ASSERT_TRUE(r);
    FilAnalyse fil(std::shared_ptr<Studio>(studio.get(), [](Studio*) {}));
    // The thread ends before the control room does, whatever assertion stops the test.
    struct Fermeture {
        FilAnalyse& f;
        ~Fermeture() { f.fermer(5.0); }
    } fermeture{fil};

    // The person stands in the middle of the view until the tracker confirms it; a click locks it.
    std::optional<std::int64_t> piste;
    for (int i = 0; i < 30 && !piste; ++i) {
        passe(*r, fil);
        if (auto t = r->last_tracks.load(); t && t->rows == 1) piste = static_cast<std::int64_t>(t->at<float>(0, 4));
    }
    ASSERT_TRUE(piste) << "no track found";
    r->suivre_au_clic(*piste);
    passe(*r, fil);

    // The camera's tuning and the room's rules reached its controller; the person walks at the
    // pace they hold inside the dead zone.
    const auto controleur = r->controller.load();
    ASSERT_TRUE(controleur);
    EXPECT_EQ(controleur->pid_pan().kp, 4.0);
    EXPECT_EQ(controleur->reglages().deadzone_x, 0.05);
    const double zone = 2.0 * controleur->reglages().deadzone_x;  // in error units
    const auto tenue = essai::allure_tenue(*r, backend->max_pan());
    ASSERT_TRUE(tenue);
    const double allure = *tenue;  // room pixels per second

    // The walk: every view shows the person inside the dead zone. The controller only turns once an
    // image shows the person at the zone's edge, so the person may pass it by what it walks in the
    // two images an answer takes: the one that reaches the edge, and the one during which the first
    // order turns the camera.
    const double marge = allure * 2.0 * PERIODE_S / Salle::LARGEUR_VUE * 2.0;
    std::vector<double> ecarts;
    int hors_zone = 0;
    for (int i = 0; i < 150; ++i) {
        salle.placer(salle.position() + allure * PERIODE_S);
        const auto vue = passe(*r, fil);
        const double e = Salle::ecart(vue);
        ecarts.push_back(e);
        if (std::abs(e) > zone + marge) ++hors_zone;
    }
    EXPECT_EQ(r->suivi.load()->track_id, piste) << "the follow was lost";
    EXPECT_EQ(hors_zone, 0);
    EXPECT_GT(camera.etat().pan, 0) << "the camera did not turn with the person";
    double somme = 0.0, pire = 0.0;
    for (double e : ecarts) {
        somme += e * e;
        pire = std::max(pire, std::abs(e));
    }
    RecordProperty("allure_px_s", decimal(allure, "%.2f"));
    RecordProperty("zone_morte", decimal(zone));
    RecordProperty("erreur_cadrage_rms", decimal(std::sqrt(somme / ecarts.size())));
    RecordProperty("erreur_cadrage_max", decimal(pire));

    // Jumps out of the zone, one way then the other, each once the camera has settled.
    std::vector<essai::Saut> sauts;
    int repondus = 0;
    for (int k = 0; k < 4; ++k) {
        for (int i = 0; i < 100 && (r->pid_en_mouvement.load() || camera.etat().en_mouvement()); ++i) passe(*r, fil);
        ASSERT_FALSE(camera.etat().en_mouvement()) << "the camera never settled before jump " << k;
        const int sens = k % 2 == 0 ? 1 : -1;
        salle.placer(salle.position() + sens * 36.0);
        const auto vue = passe(*r, fil);
        ASSERT_GT(std::abs(Salle::ecart(vue)), zone);
        sauts.push_back({vue.rendue_a, sens > 0 ? 2 : 1});
        for (int i = 0; i < 30; ++i) {
            if (essai::latences({sauts.back()}, backend->envois(), camera.recus(), camera).front()) break;
            passe(*r, fil);
        }
        if (essai::latences({sauts.back()}, backend->envois(), camera.recus(), camera).front()) ++repondus;
    }
    EXPECT_EQ(repondus, 4);
    EXPECT_EQ(r->suivi.load()->track_id, piste) << "the follow was lost";
    std::vector<double> ms;
    for (const auto& l : essai::latences(sauts, backend->envois(), camera.recus(), camera))
        if (l) ms.push_back(*l * 1000.0);
    const auto [mediane, plus_long] = essai::mediane_et_pire(ms);
    RecordProperty("latence_image_ordre_ms_mediane", decimal(mediane, "%.2f"));
    RecordProperty("latence_image_ordre_ms_pire", decimal(plus_long, "%.2f"));

    // The camera still turns toward the last jump when the stream freezes: the last image goes
    // stale, the controller's motion is stopped and the camera comes to rest.
    ASSERT_TRUE(camera.etat().en_mouvement());
    horloge->avancer(1.0);
    const auto avant = fil.deposees();
    studio->tick(vision, {}, false, false);
    fil.deposer(vision);
    EXPECT_EQ(fil.deposees(), avant + 1);
    ASSERT_TRUE(attendre_que([&] { return !r->pid_en_mouvement.load(); }));
    servir(*r);
    EXPECT_FALSE(camera.etat().en_mouvement());
    EXPECT_EQ(camera.directions_pan_tilt(), std::make_pair(3, 3));
    fil.fermer(5.0);
    EXPECT_FALSE(fil.en_marche());
}

}  // namespace
