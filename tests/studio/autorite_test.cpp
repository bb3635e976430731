// Who may move a camera and when, the palette's held arrows and the held and servo zoom of a
// camera runtime, on a test clock with the sender's turns run by the test.
#include <gtest/gtest.h>

#include <limits>

#include "studio/essai_moteurs.hpp"
#include "vistrel/projet/model.hpp"
#include "vistrel/commun/erreurs.hpp"

namespace vistrel::studio {
namespace {

using essai_moteurs::BancMoteur;
using essai_moteurs::camera;
using std::nullopt;

// Adds a lens description to the bench's default configuration, which only names the backend. The
// tests that need zoom-dependent pan speed or the adaptive zoom setting use it.
const Json OPTIQUE{{"backend", "essai"}, {"fov_wide_deg", 60}, {"zoom_ratio", 20}};

// ---- placements -----------------------------------------------------------------------------------

TEST(Placement, NoneMeansFreeAndAsksNothing) {
    // With no placement announced, placement_termine() is already true, yet the motors stay
    // refused until suivre() installs a follow. Having nothing to wait for is not enough to get
    // authority.
    BancMoteur b;
    EXPECT_TRUE(b.rt->placement_termine());
    EXPECT_FALSE(b.rt->moteurs_autorises());
    b.rt->suivre(3, 12);
    EXPECT_TRUE(b.rt->moteurs_autorises());
    EXPECT_TRUE(b.noms_lectures().empty());
}

TEST(Placement, ArrivalByObservation) {
    // lu_apres is the number of seconds between the announcement and the reading, and ecart is the
    // pan offset from the target. A reading taken after 0.4 s is too young and one after 0.5 s
    // counts.
    const struct {
        double lu_apres;
        double ecart;
        bool moving;
        bool arrive;
    } cas[] = {
        {0.4, 0.0, false, false},    // read too soon after the announcement
        {0.5, 0.0, false, true},
        {0.6, 0.015, false, true},   // the tolerance itself counts as on target
        {0.6, 0.0151, false, false},
        {0.6, 0.0, true, false},     // still moving
    };
    for (const auto& k : cas) {
        BancMoteur b;
        // The target pan is 0.0 so that the offset equals ecart exactly, without subtraction
        // rounding at the 0.015 limit.
        b.rt->attendre_placement(std::array<double, 3>{0.0, -0.2, 0.4});
        b.avancer(k.lu_apres);
        b.rt->note_position(ptz::Position{k.ecart, -0.2, 0.4, k.moving});
        EXPECT_EQ(b.rt->placement_termine(), k.arrive) << k.lu_apres << " " << k.ecart;
        // placement_termine() itself clears the placement on arrival, so this check has to come
        // after the call above.
        EXPECT_EQ(b.rt->placement.load() == nullptr, k.arrive);
    }
}

TEST(Placement, PlainCeilingCountsAsArrivedAndTargetlessWaitsForStillness) {
    BancMoteur b;
    b.rt->attendre_placement(std::array<double, 3>{0.9, 0.9, 0.0});
    // No reading arrives during these 6 s, so only the elapsed time can end the wait of a plain
    // placement.
    b.avancer(6.0);
    EXPECT_TRUE(b.rt->placement_termine());
    BancMoteur c;
    c.rt->attendre_placement(nullopt);
    c.avancer(0.6);
    // The camera reports that it is still but gives no pan or tilt, which does not prove that it
    // is still in a known orientation.
    c.rt->note_position(ptz::Position{nullopt, nullopt, nullopt, false});
    EXPECT_FALSE(c.rt->placement_termine());  // no orientation read since
    c.rt->note_position(ptz::Position{0.1, 0.1, nullopt, false});
    EXPECT_TRUE(c.rt->placement_termine());
}

TEST(Placement, StrictNeedsTheZoomAndFailsAtItsCeiling) {
    BancMoteur b;
    b.rt->attendre_placement(std::array<double, 3>{0.3, -0.2, 0.4}, true);
    b.avancer(0.6);
    b.rt->note_position(ptz::Position{0.3, -0.2, 0.411, false});
    EXPECT_FALSE(b.rt->placement_termine());
    b.rt->note_position(ptz::Position{0.3, -0.2, 0.41, false});
    EXPECT_TRUE(b.rt->placement_termine());

    BancMoteur c;
    // Strict without a target cannot be satisfied by stillness: the reading at 0.6 s, complete and
    // motionless, leaves it pending. A plain placement without a target would have ended there.
    c.rt->attendre_placement(nullopt, true);
    c.avancer(0.6);
    c.rt->note_position(ptz::Position{0.3, -0.2, 0.4, false});
    EXPECT_FALSE(c.rt->placement_termine());
    // 0.6 + 24.4 gives 25 s since the announcement. At that age a strict placement is declared
    // failed instead of arrived, and it stays in place so that placement_termine() keeps answering
    // false.
    c.avancer(24.4);
    EXPECT_FALSE(c.rt->placement_termine());
    EXPECT_EQ(*c.rt->placement_erreur.load(), "Plan non atteint : vérifiez la position et rappelez le plan");
    EXPECT_NE(c.rt->placement.load(), nullptr);
    const auto lectures = c.noms_lectures().size();
    c.avancer(5.0);
    EXPECT_FALSE(c.rt->placement_termine());
    EXPECT_EQ(c.noms_lectures().size(), lectures);  // no new read request once failed
    // A new announcement starts a clean attempt: it erases the error text and the flag saying that
    // the failure was already told.
    c.rt->attendre_placement(nullopt);
    EXPECT_EQ(*c.rt->placement_erreur.load(), "");
    EXPECT_FALSE(c.rt->_plan_echec_dit.load());
}

TEST(Placement, ArrivalClearsOnlyThePlacementItExamined) {
    BancMoteur b;
    b.rt->attendre_placement(std::array<double, 3>{0.3, -0.2, 0.4});
    b.avancer(0.5);
    b.rt->note_position(ptz::Position{0.3, -0.2, 0.4, false});
    // The accepted reading ages by another 0.5 s, so that placement_termine() asks for a fresh one
    // and thereby runs the hook in the middle of its judgement.
    b.avancer(0.5);
    // Another thread announces a new placement while this arrival is judged.
    b.a_la_lecture = [&](const std::string&) { b.rt->attendre_placement(std::array<double, 3>{0.8, 0.8, 0.0}); };
    // The answer concerns the placement that was read at the start. Clearing must check that this
    // same placement is still the current one, otherwise the announcement made by the hook would
    // be lost.
    EXPECT_TRUE(b.rt->placement_termine());
    ASSERT_NE(b.rt->placement.load(), nullptr);
    EXPECT_EQ(b.rt->placement.load()->pose, (std::array<double, 3>{0.8, 0.8, 0.0}));
}

// ---- follow authority -----------------------------------------------------------------------------

TEST(Suivi, SameZoneKeepsItsBlockAndChangesTrack) {
    BancMoteur b;
    b.rt->suivre(3, 12);
    b.rt->suivre(3, 14);
    EXPECT_EQ(*b.rt->suivi.load(), (SuiviZone{3, 14}));
    b.rt->suivre(4, nullopt);
    EXPECT_EQ(*b.rt->suivi.load(), (SuiviZone{4, nullopt}));
    EXPECT_FALSE(b.rt->suivi.load()->au_clic());
}

TEST(Suivi, ClickFollowClearsThePlacementAndItsReleaseStops) {
    BancMoteur b;
    // Releasing a click-follow that does not exist must not stop a camera that something else may
    // be moving.
    b.rt->suivre_au_clic(nullopt);
    EXPECT_FALSE(b.slot());  // no block: no stop
    // This pending placement would hold back the follow. Choosing a subject by click cancels it,
    // so the motors are authorised at once.
    b.rt->attendre_placement(nullopt);
    b.rt->suivre_au_clic(12);
    EXPECT_EQ(b.rt->placement.load(), nullptr);
    EXPECT_TRUE(b.rt->suivi.load()->au_clic());
    EXPECT_TRUE(b.rt->moteurs_autorises());
    b.rt->suivre_au_clic(nullopt);
    EXPECT_EQ(b.rt->suivi.load(), nullptr);
    EXPECT_EQ(b.slot(), (Consigne{0.0, 0.0, 0.0}));
}

// lacher_suivi() drops the follow, the unsent order, the PID deadline and the servo zoom, but
// leaves the placement and the held arrow alone. It posts no stop, so the slot ends up empty.
TEST(Suivi, ReleaseSilencesThePidWithoutAStop) {
    BancMoteur b;
    b.rt->suivre(3, 12);
    b.rt->attendre_placement(nullopt);
    b.rt->pid_en_mouvement = true;
    b.rt->_pid_expire = b.maintenant() + 1.0;
    b.rt->envoyer_vitesse(0.4, 0.1);
    {
        // The arrow is written straight into the field because geste_manuel() would also post an
        // order, and the slot must hold only what the PID and the servo asked for.
        std::lock_guard l(b.rt->_vitesse_verrou);
        b.rt->_geste = std::pair{0.2, 0.0};
    }
    b.rt->zoom_asservi(0.5);
    b.rt->lacher_suivi();
    EXPECT_FALSE(b.slot());
    EXPECT_EQ(b.rt->suivi.load(), nullptr);
    EXPECT_NE(b.rt->placement.load(), nullptr);
    EXPECT_FALSE(b.rt->pid_en_mouvement.load());
    EXPECT_EQ(b.rt->_pid_expire.load(), 0.0);
    std::lock_guard l(b.rt->_vitesse_verrou);
    EXPECT_FALSE(b.rt->_zoom_demande);
    EXPECT_TRUE(b.rt->_geste);  // the held arrow is not the release's business
}

TEST(Suivi, PidReleaseSendsOneStopAndStopMotorsKeepsTheBlock) {
    BancMoteur b;
    b.rt->pid_en_mouvement = true;
    b.rt->_pid_expire = 5.0;
    // With false the PID deadline survives. The stop covers pan and tilt only, its zoom being
    // unset, so a zoom in progress is not interrupted.
    b.rt->relacher_pid(false);
    EXPECT_EQ(b.rt->_pid_expire.load(), 5.0);
    EXPECT_EQ(b.slot(), (Consigne{0.0, 0.0, nullopt}));
    b.tour();
    // The first release already ended the PID motion, so this one posts nothing and only resets
    // the deadline.
    b.rt->relacher_pid();
    EXPECT_FALSE(b.slot());
    EXPECT_EQ(b.rt->_pid_expire.load(), 0.0);

    b.rt->suivre(3, 12);
    // A strict placement is used so that stop_motors() has both a placement and its error text to
    // leave empty. The follow survives, since stopping the motors does not change who is followed.
    b.rt->attendre_placement(nullopt, true);
    b.rt->stop_motors();
    EXPECT_NE(b.rt->suivi.load(), nullptr);
    EXPECT_EQ(b.rt->placement.load(), nullptr);
    EXPECT_EQ(*b.rt->placement_erreur.load(), "");
    EXPECT_EQ(b.slot(), (Consigne{0.0, 0.0, 0.0}));
    // The third argument leaves the runtime without a motor, and a stop then has nobody to go to.
    BancMoteur s(camera(), Json{{"backend", "essai"}}, false);
    s.rt->stop_motors();
    EXPECT_FALSE(s.slot());
}

// ---- palette gestures -------------------------------------------------------------------------------

TEST(Geste, ReleaseIsAlwaysPostedAndMinusZeroIsZero) {
    BancMoteur b;
    // Negative zero compares equal to zero, so this is a release and not a press: nothing stays
    // held, although the stop is posted even with no arrow down.
    b.rt->geste_manuel(-0.0, 0.0);
    EXPECT_EQ(b.slot(), (Consigne{0.0, 0.0, nullopt}));
    std::lock_guard l(b.rt->_vitesse_verrou);
    EXPECT_FALSE(b.rt->_geste);
}

TEST(Geste, SamePressTwiceReachesTheCameraOnce) {
    BancMoteur b;
    // Giving the zoom position beforehand keeps the speed sent equal to the speed pressed.
    b.rt->note_zoom(0.0);
    b.rt->geste_manuel(0.4, 0.0);
    b.tour();
    b.rt->geste_manuel(0.4, 0.0);
    EXPECT_TRUE(b.slot());  // forced into the slot
    b.tour();
    EXPECT_EQ(b.moteur->recus(), (std::vector<std::string>{"move 0.4 0"}));
    // After lacher_suivi() the sender no longer treats the same vector as a repetition, so the
    // third press reaches the camera and makes two calls in all.
    b.rt->lacher_suivi();
    b.rt->geste_manuel(0.4, 0.0);
    b.tour();
    EXPECT_EQ(b.moteur->recus().size(), 2u);
}

TEST(Geste, HeldArrowFollowsTheZoomOnlyWhenItMoves) {
    BancMoteur b(camera(), OPTIQUE);
    b.rt->note_zoom(0.0);
    b.rt->geste_manuel(1.0, 0.0);
    b.tour();
    EXPECT_EQ(b.moteur->recus(), (std::vector<std::string>{"move 1 0"}));
    // Three turns over 0.45 s with the zoom unchanged give the same compensated speed, so the
    // camera is not called again.
    for (int i = 0; i < 3; ++i) {
        b.avancer(0.15);
        b.tour();
    }
    EXPECT_EQ(b.moteur->recus().size(), 1u);
    b.rt->note_zoom(0.5);
    b.tour();
    ASSERT_EQ(b.moteur->recus().size(), 2u);
    // The expected speed comes from compensate() itself, so this checks that the order was
    // refreshed and not the shape of the compensation curve.
    EXPECT_EQ(b.moteur->recus()[1], "move " + essai_moteurs::nombre(b.rt->compensate(1.0, 0).first) + " 0");
}

TEST(Geste, NotAcceptedPressIsSentAgainByTheUpkeep) {
    BancMoteur b;
    b.rt->note_zoom(0.0);
    // One refusal is queued; the next call finds the queue empty and is accepted. A refused order
    // must not be remembered as sent, or the second turn would drop it as a repetition and the
    // camera would never move.
    b.moteur->verdict(false);
    b.rt->geste_manuel(0.4, 0.0);
    b.tour();
    b.tour();
    EXPECT_EQ(b.moteur->recus(), (std::vector<std::string>{"move 0.4 0", "move 0.4 0"}));
}

TEST(Geste, ReleaseDuringAnUpkeepComputationWins) {
    BancMoteur b(camera(), OPTIQUE);
    b.rt->geste_manuel(0.5, 0.0);
    b.tour();
    // The upkeep asks for a zoom reading while it compensates: the operator lets go right then.
    while (b.lire()) {
    }
    // After 3 s the known zoom is old enough for the upkeep to request a reading, which is what
    // triggers the hook.
    b.avancer(3.0);
    bool relache = false;
    b.a_la_lecture = [&](const std::string&) {
        if (!relache) {
            // Set before the release because geste_manuel() may request a reading too and enter
            // this hook again.
            relache = true;
            b.rt->geste_manuel(0.0, 0.0);
        }
    };
    b.rt->_emettre_geste(false);
    EXPECT_TRUE(relache);
    // The upkeep started from 0.5 and finishes after the release. Posting its result without
    // checking the held arrow again would restart a camera the operator has just let go.
    EXPECT_EQ(b.slot(), (Consigne{0.0, 0.0, nullopt}));
}

TEST(Geste, NonFinitePressIsRefusedAndTheHeldOneStays) {
    BancMoteur b;
    b.rt->geste_manuel(0.3, 0.0);
    // The value is checked before the held arrow is replaced, so a refused call changes nothing.
    EXPECT_THROW(b.rt->geste_manuel(std::numeric_limits<double>::quiet_NaN(), 0.0), ErreurValeur);
    std::lock_guard l(b.rt->_vitesse_verrou);
    EXPECT_EQ(b.rt->_geste, (std::pair{0.3, 0.0}));
}

TEST(Geste, ArrowReleaseLeavesAHeldZoom) {
    BancMoteur b;
    b.rt->zoom_manuel(0.5);
    b.rt->geste_manuel(0.3, 0.0);
    // No turn is run, so the three orders merge in one slot. The release leaves zoom unset, which
    // keeps the pending zoom instead of stopping it.
    b.rt->geste_manuel(0.0, 0.0);
    EXPECT_EQ(b.slot()->tilt, 0.0);
    EXPECT_TRUE(b.slot()->zoom);
    std::lock_guard l(b.rt->_vitesse_verrou);
    EXPECT_EQ(b.rt->_zoom_demande, 0.5);
}

TEST(Geste, PidExpiryStopsOnceAndReleasesTheServoZoom) {
    BancMoteur b;
    b.rt->pid_en_mouvement = true;
    b.rt->_pid_expire = b.maintenant() + 1.0;
    b.rt->zoom_asservi(0.3);
    b.tour();
    b.moteur->oublier();
    // The clock lands exactly on the PID deadline, which already counts as expired. The pan, tilt
    // and zoom stops leave in a single call.
    b.avancer(1.0);
    b.tour();
    EXPECT_EQ(b.moteur->recus(), (std::vector<std::string>{"move_all 0 0 0"}));
    b.tour();
    EXPECT_EQ(b.moteur->recus().size(), 1u);
    std::lock_guard l(b.rt->_vitesse_verrou);
    EXPECT_FALSE(b.rt->_zoom_demande);
}

// ---- held and servo zoom -------------------------------------------------------------------------------

TEST(ZoomTenu, FingerZoomIsAlwaysPostedAndClamped) {
    // Unlike the servo, a finger zoom of 0 is posted even when no zoom is held. Speeds are limited
    // to -1 and 1, so 3 becomes 1 and -7 becomes -1.
    BancMoteur b;
    b.rt->zoom_manuel(0.0);
    EXPECT_EQ(b.slot(), (Consigne{nullopt, nullopt, 0.0}));
    b.tour();
    b.rt->zoom_manuel(3.0);
    {
        std::lock_guard l(b.rt->_vitesse_verrou);
        EXPECT_EQ(b.rt->_zoom_demande, 1.0);
        EXPECT_TRUE(b.rt->_zoom_geste);
        // A finger zoom lasts until the finger changes it, so its deadline is infinite, whereas a
        // servo request has to be renewed.
        EXPECT_EQ(b.rt->_zoom_expire, std::numeric_limits<double>::infinity());
    }
    EXPECT_TRUE(b.rt->_zoom_a_relire.load());
    b.tour();
    b.rt->zoom_manuel(1.0);
    EXPECT_TRUE(b.slot());  // posted again, dropped by the sender as a repetition
    b.tour();
    EXPECT_EQ(b.moteur->recus(), (std::vector<std::string>{"zoom 0", "zoom 1"}));
    b.rt->zoom_manuel(-7.0);
    std::lock_guard l(b.rt->_vitesse_verrou);
    EXPECT_EQ(b.rt->_zoom_demande, -1.0);
}

TEST(ZoomTenu, ServoNeverTouchesAFingerZoom) {
    BancMoteur b;
    b.rt->zoom_asservi(0.0);
    b.rt->zoom_asservi(nullopt);
    EXPECT_FALSE(b.slot());
    b.rt->zoom_manuel(0.5);
    b.tour();
    b.rt->zoom_asservi(0.8);
    b.rt->zoom_asservi(nullopt);
    // With no PID motion, relacher_pid() has no pan or tilt to stop and only tries to release the
    // servo zoom, which must spare the finger's.
    b.rt->pid_en_mouvement = false;
    b.rt->relacher_pid();
    EXPECT_FALSE(b.slot());
    std::lock_guard l(b.rt->_vitesse_verrou);
    EXPECT_EQ(b.rt->_zoom_demande, 0.5);
}

TEST(ZoomTenu, ServoRequestExpiresTwoSecondsAfterItsLastRenewal) {
    BancMoteur b;
    b.rt->zoom_asservi(0.2);
    b.tour();
    // Five renewals 1.5 s apart cover 7.5 s, far beyond the 2 s lifetime, so the request survives
    // only if each renewal moves the deadline.
    for (int i = 0; i < 5; ++i) {
        b.avancer(1.5);
        b.rt->zoom_asservi(0.2);
        b.tour();
    }
    {
        std::lock_guard l(b.rt->_vitesse_verrou);
        EXPECT_TRUE(b.rt->_zoom_demande);
    }
    b.moteur->oublier();
    b.avancer(2.0);
    b.tour();
    EXPECT_TRUE(b.moteur->recus().empty());  // not past the deadline yet
    b.avancer(0.01);
    b.tour();
    EXPECT_EQ(b.moteur->recus(), (std::vector<std::string>{"zoom 0"}));
    // A servo stop with nothing held posts nothing; with a request held, one stop.
    b.rt->zoom_asservi(0.2);
    b.tour();
    b.rt->zoom_asservi(0.0);
    EXPECT_EQ(b.slot(), (Consigne{nullopt, nullopt, 0.0}));
}

TEST(ZoomTenu, NoBackendNoExpiry) {
    BancMoteur b(camera(), Json{{"backend", "essai"}}, false);
    b.rt->zoom_asservi(0.2);
    b.avancer(5.0);
    // Called directly, 5 s after a request that lives for 2 s. Without a backend the upkeep leaves
    // the request in place.
    b.rt->_tenir_zoom();
    std::lock_guard l(b.rt->_vitesse_verrou);
    EXPECT_TRUE(b.rt->_zoom_demande);
}

TEST(ZoomTenu, LockedZoneAndRefusedSubjectReleaseTheServo) {
    BancMoteur b;
    autopilot::Zone plan;
    plan.action_zone = "plan";
    b.rt->zone_regle.store(std::make_shared<const autopilot::Zone>(plan));
    b.rt->suivre(3, 12);
    b.rt->zoom_asservi(0.4);
    EXPECT_FALSE(b.slot());
    plan.verrou_zoom = false;
    b.rt->zone_regle.store(std::make_shared<const autopilot::Zone>(plan));
    // Track 12 is the one followed in zone 3, so an entry under its number blocks the servo zoom.
    // The shared map is replaced as a whole, never edited, so a reader keeps a consistent copy.
    b.rt->taille_refus.store(std::make_shared<const std::map<int, std::string>>(std::map<int, std::string>{{12, "petite"}}));
    b.rt->zoom_asservi(0.4);
    EXPECT_FALSE(b.slot());
    b.rt->taille_refus.store(std::make_shared<const std::map<int, std::string>>());
    b.rt->zoom_asservi(0.4);
    EXPECT_TRUE(b.slot());
    // A click-follow is subject to neither rule.
    BancMoteur c;
    plan.verrou_zoom = true;
    c.rt->zone_regle.store(std::make_shared<const autopilot::Zone>(plan));
    c.rt->suivre_au_clic(12);
    c.rt->zoom_asservi(0.4);
    EXPECT_TRUE(c.slot());
}

TEST(ZoomTenu, ZoomStepKeepsAPendingPanAndInvalidatesOnlyOnMotion) {
    BancMoteur b;
    b.rt->envoyer_vitesse(0.3, 0.1);
    b.rt->zoom_manuel(0.5);
    EXPECT_EQ(b.slot()->pan, 0.3);
    EXPECT_TRUE(b.rt->_zoom_a_relire.load());
    b.tour();
    // Lowered by hand to see whether the next call raises it again. A zoom stop moves nothing, so
    // the known zoom stays valid.
    b.rt->_zoom_a_relire = false;
    b.rt->zoom_manuel(0.0);
    EXPECT_FALSE(b.rt->_zoom_a_relire.load());
}

TEST(ZoomTenu, RawFingerZoomWhenAdaptiveZoomIsOff) {
    BancMoteur b(camera({{"tuning", {{"zoom_adaptatif", false}}}}), OPTIQUE);
    b.rt->zoom_manuel(0.37);
    EXPECT_EQ(b.slot()->zoom, 0.37);
    b.tour();
    // Makes the known zoom look very old. With adaptive zoom off the speed does not depend on it,
    // so no reading is requested and nothing is sent again.
    b.rt->_zoom_stamp = 0.0;
    b.avancer(5.0);
    b.tour();
    EXPECT_EQ(b.moteur->recus().size(), 1u);
    EXPECT_TRUE(b.noms_lectures().empty());
}

TEST(ZoomTenu, TuningAppliedWhileAFingerHoldsRepostsAtOnce) {
    BancMoteur b(camera(), OPTIQUE);
    b.rt->note_zoom(0.3);
    b.rt->zoom_manuel(0.5);
    b.tour();
    b.rt->apply_tuning();
    EXPECT_TRUE(b.slot());
    // An order translated under the previous mode and not yet posted is dropped by its guard.
    b.tour();
    // The setting is stored directly, without apply_tuning(), so that no repost fills the slot and
    // hides the result of the guarded order.
    b.rt->tuning.store(std::make_shared<const Json>(Json{{"zoom_adaptatif", false}}));
    b.rt->envoyer_vitesse(nullopt, nullopt, 0.9, [&] {
        std::lock_guard l(b.rt->_vitesse_verrou);
        return b.rt->zoom_adaptatif() == true;
    });
    EXPECT_FALSE(b.slot());
}

}  // namespace
}  // namespace vistrel::studio
