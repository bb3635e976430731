// The bridge as the application runs it (motor orders on their own threads) over a real control
// room: two cameras reading a clip FFmpeg made, one fixed, one whose motors are the simulated
// ONVIF camera on 127.0.0.1. A cut goes through preview and take; framing crops the fixed
// camera's picture in the programme and sends the motorised one onto its zone in one move.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "autopilot/projet_essai.hpp"
#include "pairs/camera_onvif.hpp"
#include "studio/essai_passe.hpp"
#include "studio/essai_runtime.hpp"
#include "tests/vistrel/store_essai.hpp"
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/server/hub.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/coffre.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/video/local.hpp"

namespace vistrel::autopilot {
namespace {

namespace fs = std::filesystem;
namespace m = maquette;
using essai_runtime::attendre_que;

// The value of attribute `nom` in the first element `balise` of `xml`, or empty.
std::string attribut(const std::string& xml, const std::string& balise, const std::string& nom) {
    const auto b = xml.find("<" + balise + " ");
    if (b == std::string::npos) return {};
    const auto fin = xml.find('>', b);
    const auto a = xml.find(nom + "=\"", b);
    if (a == std::string::npos || a > fin) return {};
    const auto debut = a + nom.size() + 2;
    return xml.substr(debut, xml.find('"', debut) - debut);
}

class ExecutionRegie : public essai::DossierDonnees {
protected:
    void SetUp() override {
        essai::DossierDonnees::SetUp();
        const fs::path clip = dir / "clip.mp4";
        ASSERT_EQ(executer_commande({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=160x90:rate=25", "-frames:v", "50", "-c:v", "mpeg4",
                                     clip.string()},
                                    60.0)
                      .code,
                  0);
        hub = std::make_shared<server::Hub>();
        carnet = std::make_shared<store::CameraStore>(fs::path{}, coffre);
        // Network cameras of the book, whose pictures come from the clip; the motorised one's
        // motors are the simulated ONVIF camera's.
        nef = carnet->add("Nef", Json{{"source", "rtsp"}, {"url", "rtsp://127.0.0.1:9/nef"}})["id"].get<std::int64_t>();
        tribune =
            carnet->add("Tribune", Json{{"source", "rtsp"}, {"url", "rtsp://127.0.0.1:9/tribune"}})["id"].get<std::int64_t>();
        carnet->set_role(nef, "fixe");
        carnet->set_role(tribune, "ptz");
        const Json cfg{{"ptz",
                        {{"backend", "onvif"}, {"port", camera.port()}, {"username", "admin"}, {"password", "secret"},
                         {"zoom_ratio", 20}, {"fov_wide_deg", 60}}}};
        studio::OptionsStudio o;
        o.sans_ecrivain = true;
        o.runtime.fabrique_source = [clip](const Json&) -> std::unique_ptr<video::VideoSource> {
            return std::make_unique<video::FileSource>(clip.string());
        };
        studio = std::make_unique<studio::Studio>(cfg, hub, carnet, nullptr, o);
        ASSERT_TRUE(studio->open_camera(nef));
        ASSERT_TRUE(studio->open_camera(tribune));
        ASSERT_TRUE(attendre_que([&] { return studio->runtime(tribune)->ptz.load() != nullptr; }, 20.0));
        ASSERT_TRUE(attendre_que([&] {
            return studio->runtime(nef)->latest() && studio->runtime(tribune)->latest();
        }, 20.0));

        auto zone_nef = m::zone(1, 1, "Ambon");
        zone_nef->rect = Quatre{0.25, 0.25, 0.4, 0.2};
        auto zone_tribune = m::zone(3, 2, "Chaire");
        zone_tribune->monde = Huit{0.1, 0.3, 0.3, 0.3, 0.3, 0.1, 0.1, 0.1};
        projet = std::make_shared<Projet>("", Projet::Plans{m::plan("cam:" + std::to_string(nef), "fixe", 1, {zone_nef}),
                                                            m::plan("cam:" + std::to_string(tribune), "ptz", 2,
                                                                    {zone_tribune})});
        OptionsPasserelle op;
        op.projet = projet;
        pont = std::make_unique<Passerelle>(hub, studio.get(), op);
    }
    void TearDown() override {
        pont.reset();
        if (studio) {
            studio->close_all(0.0);
            for (auto& f : studio->_fermetures) EXPECT_TRUE(f->wait_stopped(10.0));
        }
        studio.reset();
        carnet.reset();
        essai::DossierDonnees::TearDown();
    }
    void appliquer(const std::string& kind, std::int64_t camera_id, std::optional<std::int64_t> zone = std::nullopt) {
        Decision d;
        d.kind = kind;
        d.camera_key = "cam:" + std::to_string(camera_id);
        d.zone_id = zone;
        d.raison = "essai de régie";
        // One pass of the loop: its background results first, then the decision.
        pont->observer(pont->_maintenant(), studio.get());
        pont->_appliquer(pont->_maintenant(), studio.get(), d);
    }
    std::vector<essai::RequeteOnvif> mouvements() {
        std::vector<essai::RequeteOnvif> r;
        for (auto& q : camera.requetes())
            if (q.operation == "AbsoluteMove") r.push_back(q);
        return r;
    }
    std::vector<std::string> page() const {
        std::vector<std::string> r;
        for (auto& e : hub->recent_log(200)) r.push_back(e.msg);
        return r;
    }

    essai::CameraOnvif camera;
    std::shared_ptr<store::CoffreMemoire> coffre = std::make_shared<store::CoffreMemoire>();
    std::shared_ptr<server::Hub> hub;
    std::shared_ptr<store::CameraStore> carnet;
    std::unique_ptr<studio::Studio> studio;
    std::shared_ptr<Projet> projet;
    std::unique_ptr<Passerelle> pont;
    std::int64_t nef = 0, tribune = 0;
};

TEST_F(ExecutionRegie, CutFrameAndPlaceOnARealControlRoom) {
    // The cut: through preview and take, as the operator's.
    studio->preview(tribune);
    studio->take();
    appliquer("antenne", nef);
    EXPECT_EQ(studio->mixer.pgm(), nef);
    // The buses exchanged, as after the operator's take.
    EXPECT_EQ(studio->mixer.pvw(), tribune);
    const auto lignes = page();
    EXPECT_NE(std::find(lignes.begin(), lignes.end(), "À l'antenne : Nef"), lignes.end());
    EXPECT_NE(std::find(lignes.begin(), lignes.end(), "Auto pilot — essai de régie"), lignes.end());

    // The fixed camera's crop reaches the programme's composition.
    appliquer("cadrer", nef, 1);
    const auto shot = studio->runtime(nef)->active_shot.load();
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->at("name"), "Ambon");
    EXPECT_EQ(shot->at("crop"), Json::array({0.19, 0.09, 0.52, 0.52}));
    auto detecteur = std::make_shared<essai_passe::DetecteurCompteur>();
    vision::ModelesVision vision;
    vision.detector = detecteur;
    const auto passe = studio->tick(vision);
    const cv::Mat& vu = passe.composed.at(static_cast<int>(nef));
    EXPECT_NEAR(vu.cols, 0.52 * 160, 1.0);
    EXPECT_NEAR(vu.rows, 0.52 * 90, 1.0);

    EXPECT_FALSE(passe.programme.empty());

    // The motorised camera: one absolute move onto the zone's centre and zoom, then the follow.
    const std::size_t avant = mouvements().size();
    appliquer("cadrer", tribune, 3);
    const auto rt = studio->runtime(tribune);
    const _EtatCam etat = pont->_etat(tribune);
    ASSERT_TRUE(etat.pose_visee);
    ASSERT_TRUE(attendre_que([&] { return mouvements().size() > avant; }, 10.0));
    const auto envoye = mouvements().back();
    const auto [pan, tilt, zoom] = *etat.pose_visee;
    EXPECT_EQ(attribut(envoye.corps, "tt:PanTilt", "x"), fixe(pan, 4));
    EXPECT_EQ(attribut(envoye.corps, "tt:PanTilt", "y"), fixe(tilt, 4));
    EXPECT_EQ(attribut(envoye.corps, "tt:Zoom", "x"), fixe(zoom, 4));
    EXPECT_GT(zoom, 0.0);
    EXPECT_NEAR(rt->degres("pan", pan), (rt->degres("pan", 0.1) + rt->degres("pan", 0.3)) / 2.0, 1e-9);
    const auto suivi = rt->suivi.load();
    ASSERT_TRUE(suivi);
    EXPECT_EQ(suivi->zone_id, 3);
    // Framing the same zone again sends nothing more.
    appliquer("cadrer", tribune, 3);
    ASSERT_TRUE(attendre_que([&] {
        std::lock_guard l(pont->_verrou_moteurs);
        return pont->_servants.empty();
    }));
    EXPECT_EQ(mouvements().size(), avant + 1);
}

}  // namespace
}  // namespace vistrel::autopilot
