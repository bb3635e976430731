// The approach to a movement's start pose on a test clock, orders and readings inline: the
// camera's acknowledgement, then two complete still readings on the pose; one re-send; a ceiling
// of 12 s from the first observation. A fixed camera's start is a crop, applied at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "autopilot/essai_execution.hpp"
#include "pairs/camera_onvif.hpp"
#include "vistrel/ptz/onvif_soap.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::autopilot {
namespace {

using essai_execution::Execution;

class Approche : public Execution {
protected:
    void SetUp() override {
        Execution::SetUp();
        divert = mouvement(tribune, 20, Pose{0.10, 0.20, 0.50}, 0.1, 0.0, 0.0, 5.0);
        absolu->placer(0.0, 0.0, 0.0);
    }
    _EtatCam& etat() { return p->_etat(tribune); }
    void preparer() { p->_preparer_mouvement(now(), rt(tribune), etat(), *divert); }
    // One observation `dt` s after the previous one, the camera reading (pan, tilt, zoom).
    bool observer_a(double dt, std::optional<std::array<double, 3>> lue) {
        horloge->avancer(dt);
        if (lue) {
            absolu->placer((*lue)[0], (*lue)[1], (*lue)[2]);
        } else {
            std::lock_guard l(absolu->m);
            absolu->position.reset();
        }
        return p->_observer_approche(now(), rt(tribune), etat());
    }
    std::shared_ptr<Divertissement> divert;
};

TEST_F(Approche, PreparedTheCameraStopsThenMovesToItsStart) {
    preparer();
    const _EtatCam& e = etat();
    EXPECT_EQ(e.etat, "transition");
    EXPECT_EQ(e.vise, "divertissement");
    EXPECT_EQ(e.divert_id, 20);
    EXPECT_EQ(e.divert_debut, std::numeric_limits<double>::infinity());
    EXPECT_EQ(e.divert_segment, -1);
    ASSERT_TRUE(e.approche);
    EXPECT_EQ(e.approche->generation, 1);
    EXPECT_EQ(e.approche->envoi, true);
    EXPECT_EQ(absolu->recus(), (std::vector<std::string>{"stop"}));
    EXPECT_EQ(absolu->envoyes(), (std::vector<std::array<double, 3>>{{0.10, 0.20, 0.50}}));
    // Along a straight line from where it was.
    EXPECT_EQ(absolu->departs.back(), (std::pair<double, double>{0.0, 0.0}));
    EXPECT_EQ(*rt(tribune)->placement.load()->pose, (std::array<double, 3>{0.10, 0.20, 0.50}));
    p->_preparer_mouvement(now(), rt(tribune), etat(), *divert, 105.0);
    EXPECT_EQ(etat().divert_debut, 105.0);
}

TEST_F(Approche, TwoStillReadingsOnThePoseConfirm) {
    preparer();
    EXPECT_FALSE(observer_a(0.0, std::array<double, 3>{0.10, 0.20, 0.52}));
    EXPECT_EQ(absolu->lectures.load(), 2);  // the placement's start, then the first reading
    // Within half a second no new reading is asked.
    EXPECT_FALSE(observer_a(0.25, std::array<double, 3>{0.10, 0.20, 0.52}));
    EXPECT_EQ(absolu->lectures.load(), 2);
    EXPECT_TRUE(observer_a(0.25, std::array<double, 3>{0.10, 0.20, 0.52}));
    EXPECT_TRUE(etat().approche->confirmee);
    // Confirmed: no more readings.
    EXPECT_TRUE(observer_a(1.0, std::nullopt));
    EXPECT_EQ(absolu->lectures.load(), 3);
}

TEST_F(Approche, ZoomMovingIsNotStillAndAnUnreadablePoseStartsThePairAgain) {
    preparer();
    EXPECT_FALSE(observer_a(0.0, std::array<double, 3>{0.10, 0.20, 0.50}));
    // The zoom moved 0.005, compared unhalved: not still, though 0.0025 from the pose.
    EXPECT_FALSE(observer_a(0.5, std::array<double, 3>{0.10, 0.20, 0.505}));
    EXPECT_FALSE(observer_a(0.5, std::nullopt));
    EXPECT_FALSE(observer_a(0.5, std::array<double, 3>{0.10, 0.20, 0.505}));
    EXPECT_TRUE(observer_a(0.5, std::array<double, 3>{0.10, 0.20, 0.505}));
    // Reported moving: no pose, as unreadable.
    p->_etat(tribune).approche->confirmee = false;
    horloge->avancer(0.5);
    absolu->placer(0.10, 0.20, 0.505, true);
    EXPECT_FALSE(p->_observer_approche(now(), rt(tribune), etat()));
    EXPECT_FALSE(etat().approche->derniere_pose);
}

TEST_F(Approche, AStillCameraOffTargetIsSentAgainFromTwoSeconds) {
    const struct {
        double derniere;
        bool renvoi;
    } cas[] = {{1.9, false}, {2.0, true}};
    for (const auto& c : cas) {
        SCOPED_TRACE(c.derniere);
        const std::size_t avant = absolu->envoyes().size();
        preparer();
        const double debut = now();
        observer_a(0.0, std::array<double, 3>{0.12, 0.20, 0.50});
        observer_a(c.derniere - 0.625, std::array<double, 3>{0.12, 0.20, 0.50});
        observer_a(debut + c.derniere - now(), std::array<double, 3>{0.12, 0.20, 0.50});
        EXPECT_EQ(absolu->envoyes().size(), avant + (c.renvoi ? 2 : 1));
        EXPECT_EQ(etat().approche->reprises, c.renvoi ? 1 : 0);
        EXPECT_EQ(etat().approche->generation, c.renvoi ? 2 : 1);
    }
    EXPECT_EQ(compte("Tribune : départ non atteint (écart 0.020) — repositionnement"), 1u);
    // After its one re-send a still camera off target waits for the ceiling.
    for (int i = 0; i < 20; ++i) observer_a(0.5, std::array<double, 3>{0.12, 0.20, 0.50});
    EXPECT_EQ(etat().approche->reprises, 1);
    EXPECT_EQ(etat().approche->echec, "position de départ non confirmée");
    EXPECT_EQ(compte("Tribune : placement non confirmé — mouvement annulé"), 1u);
}

TEST_F(Approche, OneRefusalIsSentAgainTheSecondFails) {
    absolu->reponses = {false, true};
    preparer();
    EXPECT_EQ(etat().approche->envoi, false);
    EXPECT_FALSE(observer_a(0.0, std::nullopt));
    EXPECT_EQ(compte("Tribune : placement refusé — une nouvelle tentative"), 1u);
    EXPECT_EQ(etat().approche->reprises, 1);
    EXPECT_EQ(etat().approche->generation, 2);
    EXPECT_EQ(etat().approche->envoi, true);
    EXPECT_TRUE(etat().approche->echec.empty());

    absolu->reponses = {false, false};
    preparer();
    observer_a(0.1, std::nullopt);
    EXPECT_EQ(etat().approche->echec, "");
    EXPECT_FALSE(observer_a(0.1, std::nullopt));
    EXPECT_EQ(etat().approche->echec, "placement refusé par la caméra");
    EXPECT_EQ(compte("Tribune : placement refusé — une nouvelle tentative"), 2u);
}

TEST_F(Approche, WithoutMotorsItFailsAtExactlyTwelveSeconds) {
    rt(tribune)->ptz.store(nullptr);
    preparer();
    EXPECT_FALSE(etat().approche->envoi);
    EXPECT_FALSE(observer_a(0.0, std::nullopt));
    EXPECT_FALSE(observer_a(11.75, std::nullopt));
    EXPECT_TRUE(etat().approche->echec.empty());
    EXPECT_FALSE(observer_a(0.25, std::nullopt));
    EXPECT_EQ(etat().approche->echec, "position de départ non confirmée");
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(observer_a(1.0, std::nullopt));
    EXPECT_EQ(compte("Tribune : placement non confirmé — mouvement annulé"), 1u);
    EXPECT_TRUE(absolu->envoyes().empty());
}

TEST_F(Approche, StaleAnswersAndReadingsChangeNothing) {
    preparer();
    const auto premiere = etat().approche;
    // A new approach (a trial's return): the first one's answers no longer count.
    p->_engager_approche(rt(tribune), etat(), Pose{0.3, 0.3, 0.3});
    EXPECT_NE(etat().approche, premiere);
    EXPECT_FALSE(p->_approche_courante(tribune, premiere, 1));
    EXPECT_TRUE(p->_approche_courante(tribune, etat().approche, 1));
    // Any other change of the camera's state drops the approach.
    p->_poser(now(), rt(tribune), etat(), std::nullopt, "veille");
    EXPECT_FALSE(etat().approche);
    EXPECT_FALSE(p->_observer_approche(now(), rt(tribune), etat()));
}

TEST_F(Approche, AFixedCamerasStartIsACropAndArrivesAfterOneSecond) {
    const auto d = mouvement(nef, 30, Pose{0.0, 0.0, 0.5}, 0.0, 0.0, 0.1, 10.0);
    _EtatCam& e = p->_etat(nef);
    p->_preparer_mouvement(now(), rt(nef), e, *d);
    EXPECT_EQ(e.etat, "divertissement");
    EXPECT_EQ(e.vise, "divertissement");
    EXPECT_FALSE(e.approche);
    EXPECT_EQ(e.cadre, _cadre_de_pose(d->depart));
    EXPECT_EQ(rt(nef)->active_shot.load()->at("name"), "Mouvement 30");
    _Essai essai;
    essai.camera_id = nef;
    essai.divert_id = 30;
    essai.debut = 10.0;
    EXPECT_FALSE(p->_arrivee(10.99, essai, rt(nef), d->depart));
    EXPECT_TRUE(p->_arrivee(11.0, essai, rt(nef), d->depart));
    // A motorised camera's arrival is its approach's.
    essai.camera_id = tribune;
    preparer();
    EXPECT_FALSE(p->_arrivee(now(), essai, rt(tribune), divert->depart));
}

TEST_F(Approche, TheDirectorsMovementStartsOnceArrived) {
    Decision d;
    d.kind = "divertissement";
    d.camera_key = cle(tribune);
    d.divert_id = std::int64_t{20};
    d.demarre_a = now() + 3.0;
    const double depart = *d.demarre_a;
    p->_appliquer(now(), studio.get(), d);
    EXPECT_EQ(etat().divert_debut, depart);
    for (int i = 0; i < 3; ++i) {
        horloge->avancer(0.5);
        absolu->placer(0.10, 0.20, 0.50);
        p->_avancer_divertissements(now(), studio.get());
    }
    EXPECT_EQ(etat().etat, "divertissement");
    // Arrived early: the trajectory waits for its planned start.
    EXPECT_EQ(etat().divert_debut, depart);
    EXPECT_EQ(absolu->recus(), (std::vector<std::string>{"stop"}));
    horloge->avancer(depart - now());
    p->_avancer_divertissements(now(), studio.get());
    EXPECT_EQ(absolu->recus(), (std::vector<std::string>{"stop", "move 0.100000 0.000000", "zoom 0.000000"}));
}

// ---- against the simulated ONVIF camera, its motion integrated on the test clock

class ApprocheOnvif : public Approche {
protected:
    void SetUp() override {
        Approche::SetUp();
        camera.horloge(horloge);
        onvif = camera.backend_connecte(horloge);
        rt(tribune)->ptz.store(onvif);
    }
    std::size_t deplacements() {
        const auto ops = camera.operations();
        return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), "AbsoluteMove"));
    }
    // Observations every half second until the approach ends or `max_s` pass; its duration.
    double observer_jusqua_fin(double max_s = 20.0) {
        const double debut = now();
        while (now() - debut < max_s) {
            if (p->_observer_approche(now(), rt(tribune), etat())) return now() - debut;
            if (!etat().approche->echec.empty()) return now() - debut;
            horloge->avancer(0.5);
        }
        return now() - debut;
    }

    essai::CameraOnvif camera;
    std::shared_ptr<ptz::OnvifSoapBackend> onvif;
};

TEST_F(ApprocheOnvif, TheCameraTravelsThenTwoStillReadingsConfirm) {
    camera.course_absolue(0.25);
    preparer();
    EXPECT_EQ(etat().approche->envoi, true);
    const double duree = observer_jusqua_fin();
    EXPECT_TRUE(etat().approche->confirmee);
    // Reported moving on its way: no reading counts before it stands on the pose.
    EXPECT_GE(duree, 2.0);
    EXPECT_LT(duree, 12.0);
    EXPECT_EQ(deplacements(), 1u);
    const auto pos = camera.position();
    EXPECT_NEAR(pos[0], 0.10, 1e-3);
    EXPECT_NEAR(pos[1], 0.20, 1e-3);
    EXPECT_NEAR(pos[2], 0.50, 1e-3);
}

TEST_F(ApprocheOnvif, ARefusedMoveIsSentOnceMore) {
    camera.course_absolue(0.25);
    // The stop before the move, the start position's read and the move itself answer faults.
    camera.fautes(3);
    preparer();
    EXPECT_EQ(etat().approche->envoi, false);
    EXPECT_TRUE(std::isfinite(observer_jusqua_fin()));
    EXPECT_TRUE(etat().approche->confirmee);
    EXPECT_EQ(deplacements(), 2u);
    EXPECT_EQ(compte("Tribune : placement refusé — une nouvelle tentative"), 1u);
}

TEST_F(ApprocheOnvif, ACameraThatNeverSettlesFailsAtTwelveSeconds) {
    // So slow it is still on its way when the ceiling comes.
    camera.course_absolue(0.001);
    preparer();
    EXPECT_EQ(observer_jusqua_fin(), 12.0);
    EXPECT_FALSE(etat().approche->confirmee);
    EXPECT_EQ(etat().approche->echec, "position de départ non confirmée");
    EXPECT_EQ(compte("Tribune : placement non confirmé — mouvement annulé"), 1u);
    EXPECT_EQ(deplacements(), 1u);
}

}  // namespace
}  // namespace vistrel::autopilot
