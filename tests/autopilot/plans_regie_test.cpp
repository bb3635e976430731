// Shots and zone shots as the engine runs them (motor orders and pose reads on their own
// threads) over a real control room: a fixed camera and a motorised one on an FFmpeg clip, the
// motorised one's motors the simulated ONVIF camera on 127.0.0.1.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "autopilot/essai_regie_onvif.hpp"
#include "autopilot/projet_essai.hpp"
#include "vistrel/autopilot/bridge/plans.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/ptz/base.hpp"

namespace vistrel::autopilot {
namespace {

using essai_runtime::attendre_que;
namespace m = maquette;

// Motor orders and pose reads finish on other threads, so nothing can be checked right after a
// call. Each test gives its order, then repeats bridge passes until the result shows or a time
// limit fails it.
class PlansRegie : public essai_regie_onvif::RegieOnvif {
protected:
    void SetUp() override {
        RegieOnvif::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the cameras would be opened on a half-built control room.
        if (HasFatalFailure()) return;
        ouvrir_ambon_chaire();
    }
    std::vector<essai::RequeteOnvif> requetes(const std::string& operation) {
        std::vector<essai::RequeteOnvif> r;
        for (auto& q : camera.requetes())
            if (q.operation == operation) r.push_back(q);
        return r;
    }
    void passe() { pont->observer(pont->_maintenant(), studio.get()); }
    // Passes until no pose read is in flight.
    bool lectures_finies() {
        // The pass comes before the check because it is what applies a finished read, so waiting
        // alone would never empty the list. The result is false if reads are still pending after
        // 10 seconds, hence the ASSERT at each call.
        return attendre_que([&] {
            passe();
            std::lock_guard l(pont->_verrou_projets);
            return pont->_poses_demandes.empty();
        }, 10.0);
    }
    std::shared_ptr<ptz::PTZBackend> moteurs() { return studio->runtime(tribune)->ptz.load(); }
};

TEST_F(PlansRegie, ShotNIsReachedOffAirThenCutTo) {
    camera.course_absolue(0.5);
    projet->zone(3)->plan_pose = Pose{0.2, 0.1, 0.3};
    // With the fixed camera on programme, the motorised one is off air and has to be cut to. Were
    // it already on air it would move live, and the wait below would succeed on its first pass.
    studio->mixer.set_program(static_cast<int>(nef));
    ASSERT_EQ(pont->plans_numerotes().size(), 1u);
    ASSERT_TRUE(pont->plan_aller(pont->plans_numerotes()[0].id));
    const double debut = pont->_maintenant();
    ASSERT_TRUE(attendre_que([&] {
        passe();
        return studio->mixer.pgm() == tribune;
    }, 15.0));
    // The 15 second wait above outlasts the shot's own ceiling, at which the cut happens even
    // without arrival. Only this bound shows that the arrival triggered it.
    EXPECT_LT(pont->_maintenant() - debut, Passerelle::PLAN_ATTENTE_MAX_S);
    // Repeated passes during the journey must not send the move again.
    EXPECT_EQ(requetes("AbsoluteMove").size(), 1u);
    // On its shot when it went on air.
    const auto pos = camera.position();
    EXPECT_NEAR(pos[0], 0.2, 1e-3);
    EXPECT_NEAR(pos[1], 0.1, 1e-3);
    EXPECT_NEAR(pos[2], 0.3, 1e-3);
    const auto lignes = page();
    EXPECT_NE(std::find(lignes.begin(), lignes.end(), "Plan « Chaire » : placement hors antenne"), lignes.end());
    EXPECT_NE(std::find(lignes.begin(), lignes.end(), "Plan « Chaire » à l'antenne"), lignes.end());
}

TEST_F(PlansRegie, TheZonesShotIsThePoseReadToFourDecimals) {
    // Left by a joystick move somewhere no absolute move would put it.
    ASSERT_TRUE(moteurs()->move_all(0.3, -0.2, 0.4));
    // A continuous move covers ground only while time passes. The stop that follows fixes the
    // position, so the one noted here is the one the bridge reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(moteurs()->stop());
    const auto pos = camera.position();
    // Set beforehand so that its absence at the end proves that capturing a pose drops the zone's
    // old crop.
    projet->zone(3)->plan_crop = Quatre{0.1, 0.1, 0.5, 0.5};
    ASSERT_TRUE(pont->zone_capturer_plan(3));
    ASSERT_TRUE(lectures_finies());
    const auto z = projet->zone(3);
    ASSERT_TRUE(z->plan_pose);
    // The camera reports six decimals: a pose within half a millionth of a four-decimal tie is
    // read on the far side of it.
    const auto lue = [&](int i) { return arrondi(arrondi(pos[static_cast<std::size_t>(i)], 6), 4); };
    EXPECT_EQ(z->plan_pose->pan, lue(0));
    EXPECT_EQ(z->plan_pose->tilt, lue(1));
    EXPECT_EQ(z->plan_pose->zoom, lue(2));
    EXPECT_FALSE(z->plan_crop);
    const auto lignes = page();
    EXPECT_NE(std::find(lignes.begin(), lignes.end(), "Plan de « Chaire » mémorisé"), lignes.end());
}

TEST_F(PlansRegie, AZoneChangedDuringTheReadIsLeftAsItIsARedrawIsNot) {
    ASSERT_TRUE(moteurs()->absolute_move(0.1, 0.2, 0.3, 1.0));
    // The read's result waits for the next pass: the operator's next gesture comes first.
    ASSERT_TRUE(pont->zone_capturer_plan(3));
    // No pass has run since the capture, so the rename lands before its result is applied, and the
    // result is then refused.
    ASSERT_TRUE(pont->zone_modifier(3, Json{{"nom", "Ambon"}}));
    ASSERT_TRUE(lectures_finies());
    EXPECT_FALSE(projet->zone(3)->plan_pose);
    auto lignes = page();
    EXPECT_NE(std::find(lignes.begin(), lignes.end(), "Zone modifiée pendant la capture : recommencez"), lignes.end());

    ASSERT_TRUE(pont->zone_capturer_plan(3));
    ASSERT_TRUE(pont->zone_recadrer(3, Json::array({0.1, 0.1, 0.3, 0.3})));
    ASSERT_TRUE(lectures_finies());
    EXPECT_EQ(projet->zone(3)->plan_pose, (Pose{0.1, 0.2, 0.3}));
    lignes = page();
    EXPECT_NE(std::find(lignes.begin(), lignes.end(), "Plan de « Ambon » mémorisé"), lignes.end());
}

TEST_F(PlansRegie, AMovingCameraGivesNoShot) {
    camera.course_absolue(0.01);
    ASSERT_TRUE(moteurs()->absolute_move(0.9, 0.0, 0.0, 1.0));
    ASSERT_TRUE(pont->zone_capturer_plan(3));
    // Without a rest pose, adding a shot is refused before any read, and the moving camera would
    // not be what stops it.
    projet->plan("cam:" + std::to_string(tribune))->veille = Pose{};
    // True here means only that the read was accepted; the refusal comes in a later pass.
    ASSERT_TRUE(pont->plan_ajouter(tribune, ""));
    ASSERT_TRUE(lectures_finies());
    EXPECT_FALSE(projet->zone(3)->plan_pose);
    EXPECT_EQ(projet->plan("cam:" + std::to_string(tribune))->zones.size(), 1u);
    const auto lignes = page();
    EXPECT_NE(std::find(lignes.begin(), lignes.end(),
                        "Plan non mémorisé : arrêtez la caméra et attendez sa position complète"),
              lignes.end());
    EXPECT_NE(std::find(lignes.begin(), lignes.end(),
                        "Plan non créé : arrêtez la caméra et attendez sa position complète"),
              lignes.end());
}

TEST_F(PlansRegie, AddingAShotAnchorsTheWholeFramingAtThePoseRead) {
    const std::string cle = "cam:" + std::to_string(tribune);
    // Close to the new shot's direction, so the shot is in sight from rest and the plain creation
    // line is written, not the out-of-sight warning.
    projet->plan(cle)->veille = Pose{0.2, 0.1, 0.0};
    ASSERT_TRUE(moteurs()->absolute_move(0.25, 0.12, 0.2, 1.0));
    ASSERT_TRUE(pont->plan_ajouter(tribune, "Lutrin"));
    ASSERT_TRUE(lectures_finies());
    const auto& zones = projet->plan(cle)->zones;
    ASSERT_EQ(zones.size(), 2u);
    const auto z = zones.back();
    EXPECT_EQ(z->name, "Lutrin");
    ASSERT_TRUE(z->plan_pose);
    EXPECT_EQ(*z->plan_pose, (Pose{0.25, 0.12, 0.2}));
    const auto attendu = monde_de_pose(*studio->runtime(tribune), *z->plan_pose);
    ASSERT_TRUE(attendu);
    EXPECT_EQ(z->monde, _monde(*attendu));
    EXPECT_FALSE(z->rect);
    // The zone already there has no memorised framing and takes no number, so the new one is first
    // although it is second in the list.
    EXPECT_EQ(pont->numero_plan(z->id), 1);
    const auto lignes = page();
    EXPECT_NE(std::find(lignes.begin(), lignes.end(), "Plan « Lutrin » créé sur Tribune"), lignes.end());
}

}  // namespace
}  // namespace vistrel::autopilot
