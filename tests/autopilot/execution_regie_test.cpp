// The bridge as the application runs it (motor orders on their own threads) over a real control
// room: two cameras reading a clip FFmpeg made, one fixed, one whose motors are the simulated
// ONVIF camera on 127.0.0.1. A cut goes through preview and take; framing crops the fixed
// camera's picture in the programme and sends the motorised one onto its zone in one move.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "autopilot/essai_regie_onvif.hpp"
#include "autopilot/projet_essai.hpp"
#include "studio/essai_passe.hpp"
#include "vistrel/commun/nombres.hpp"

namespace vistrel::autopilot {
namespace {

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

class ExecutionRegie : public essai_regie_onvif::RegieOnvif {
protected:
    void SetUp() override {
        RegieOnvif::SetUp();
        if (HasFatalFailure()) return;
        ouvrir_ambon_chaire();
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
