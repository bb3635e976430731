// What a camera runtime knows of where its camera points: recording of readings, background
// rereads and their pace, movement, the orientation history, the axis-sign vote, and the pixel
// and world geometry that rests on it, on a test clock.
#include <gtest/gtest.h>

#include <cmath>

#include "pairs/capture_journal.hpp"
#include "studio/essai_moteurs.hpp"
#include "vistrel/commun/erreurs.hpp"

namespace vistrel::studio {
namespace {

using essai_moteurs::BancMoteur;
using std::nullopt;

// Exercises a camera runtime's memory of its position on a bench whose clock moves when a test
// advances it. Readings enter directly through the note methods, or through the reread methods:
// these queue a named reading that noms_lectures lists and lire runs, so a test can look at the
// state before, during and after one. Orders follow a similar path, envoyer_vitesse leaving one in
// the slot and tour sending it, while executer_vitesse applies one at once. The age of the last
// reading and of the last order then decides whether a reread is due, whether the camera counts as
// moving and which geometry can be computed. The helper builds a reading in which nullopt marks a
// value the camera did not give.
ptz::Position pose(std::optional<double> pan, std::optional<double> tilt, std::optional<double> zoom = nullopt,
                   std::optional<bool> moving = nullopt) {
    return ptz::Position{pan, tilt, zoom, moving};
}

// A pan of 1.02 lies past the end of the range, so the published level is limited to 1.0 while the
// kept reading stays at 1.02. One full reading dates both the orientation and the zoom.
TEST(Position, FirstReadingRecordsAndOnlyPreparesTheVote) {
    BancMoteur b;
    b.rt->note_position(pose(1.02, -0.3, 0.4, false));
    EXPECT_EQ(b.rt->pan_level.load(), 1.0);
    EXPECT_EQ(b.rt->tilt_level.load(), -0.3);
    EXPECT_EQ(b.rt->zoom_level.load(), 0.4);
    EXPECT_EQ(b.rt->_pose_stamp.load(), b.maintenant());
    EXPECT_EQ(b.rt->_zoom_stamp.load(), b.maintenant());
    // The last reading is not atomic like the levels, so it is looked at under the position lock.
    std::lock_guard l(b.rt->_position_verrou);
    ASSERT_TRUE(b.rt->_derniere_lecture);
    EXPECT_EQ((*b.rt->_derniere_lecture)[1], 1.02);  // the vote uses the value as read
}

// An orientation needs both axes: with tilt missing, the pan of 0.2 is not recorded either.
TEST(Position, PartialReadingsChangeOnlyWhatTheyCarry) {
    BancMoteur b;
    b.rt->note_zoom(nullopt);
    b.rt->note_pose(0.2, nullopt);
    EXPECT_FALSE(b.rt->zoom_level.load());
    EXPECT_FALSE(b.rt->pan_level.load());
    // Pan is missing here, so the history gains nothing, yet the zoom and the moving flag of the
    // same reading are still taken. The parts of a reading are accepted independently.
    b.rt->note_position(pose(nullopt, 0.1, 0.7, true));
    EXPECT_EQ(b.rt->zoom_level.load(), 0.7);
    EXPECT_FALSE(b.rt->pan_level.load());
    EXPECT_TRUE(b.rt->_dernier_moving.load());
    EXPECT_TRUE(b.rt->pose_histo().empty());
}

TEST(Position, HistoryKeepsSixtyEntriesAndThreeSeconds) {
    BancMoteur b;
    // Seventy entries 2/70 s apart span less than two seconds, so age removes none of them and the
    // drop to 60 comes from the count limit alone.
    for (int i = 0; i < 70; ++i) {
        b.rt->note_pose(0.01 * i, 0.0);
        b.avancer(2.0 / 70);
    }
    EXPECT_EQ(b.rt->pose_histo().size(), 60u);
    BancMoteur c;
    // Eleven entries at 0.0 to 5.0 s stay far below the count limit, so age alone acts here: those
    // at 2.0 to 5.0 s remain, which makes seven.
    for (int i = 0; i <= 10; ++i) {
        c.rt->note_pose(0.0, 0.0);
        c.avancer(0.5);
    }
    const auto h = c.rt->pose_histo();
    EXPECT_EQ(h.size(), 7u);  // 0.0 … 3.0 s before the newest, both ends kept
    EXPECT_EQ(h.back()[0] - h.front()[0], 3.0);
}

TEST(Position, MovementFromTheLastReadingOrTheLastOrder) {
    BancMoteur b;
    EXPECT_FALSE(b.rt->en_mouvement());
    // A reading that says the camera moves is believed for less than one second: still true at 0.9
    // s, no longer at 1.0 s.
    b.rt->note_position(pose(nullopt, nullopt, nullopt, true));
    b.avancer(0.9);
    EXPECT_TRUE(b.rt->en_mouvement());
    b.avancer(0.1);
    EXPECT_FALSE(b.rt->en_mouvement());
    b.rt->executer_vitesse(0.3, 0.0);
    b.avancer(0.5);
    EXPECT_TRUE(b.rt->en_mouvement());
    // A stop order does not end the movement at once, but 0.2 s later the camera counts as still.
    // Half a second after the speed order it still counted as moving, since no stop had come.
    b.rt->executer_vitesse(0.0, 0.0);
    b.avancer(0.2);
    EXPECT_FALSE(b.rt->en_mouvement());
}

// The vote: pan speed 0.2 held 0.5 s moves the pan by 0.01 each time.
TEST(Position, AxisSignVoteEstablishesChangesAndIsLogged) {
    essai::CaptureJournal capture({.noms = {"vistrel.studio.runtime"}});
    BancMoteur b;
    double pan = 0.0;
    // The order must come before the time step and the reading after it, because a vote compares
    // the displacement between two readings with the speed held meanwhile.
    auto cycle = [&](double sens_reel) {
        b.rt->executer_vitesse(0.2, 0.0);
        b.avancer(0.5);
        pan += 0.01 * sens_reel;
        b.rt->note_position(pose(pan, 0.0));
    };
    // This reading gives the first cycle a starting point to measure its displacement from.
    b.rt->note_position(pose(pan, 0.0));
    b.avancer(0.01);
    // Three agreeing displacements establish the sign, raise axes_a_ranger and log a single line.
    for (int i = 0; i < 3; ++i) cycle(+1);
    EXPECT_EQ(b.rt->sens("pan"), 1);
    EXPECT_TRUE(b.rt->axes_a_ranger.load());
    EXPECT_EQ(capture.compter("Sens du pan sur Ambon : +1 (position suit la consigne)"), 1);
    // Once established, the sign resists: three contrary displacements leave it at +1 and the
    // fourth turns it to -1, so a few bad readings cannot flip the axis. Tilt received no speed
    // and never moved, so it keeps its default of +1.
    for (int i = 0; i < 3; ++i) cycle(-1);
    EXPECT_EQ(b.rt->sens("pan"), 1);
    cycle(-1);
    EXPECT_EQ(b.rt->sens("pan"), -1);
    EXPECT_EQ(capture.compter("Sens du pan sur Ambon : -1 (position CONTREDIT la consigne)"), 1);
    EXPECT_EQ(b.rt->sens("tilt"), 1);
}

// A stored sign of 0.5 is neither +1 nor -1: tilt falls back to +1 without counting as
// established, whereas the stored -1 for pan is taken.
TEST(Position, StoredSignsAreRestored) {
    BancMoteur b(Json{{"id", 7}, {"role", "ptz"}, {"axes", {{"sens_pan", -1}, {"sens_tilt", 0.5}}}});
    EXPECT_EQ(b.rt->sens("pan"), -1);
    EXPECT_EQ(b.rt->sens("tilt"), 1);
    EXPECT_FALSE(b.rt->sens_axes.etabli("tilt"));
}

TEST(Lecture, SelfPacedOrientationRereadKeepsOutOfTheWayOfOrders) {
    BancMoteur b;
    b.rt->note_position(pose(0.0, 0.0, 0.0));
    // An order waits in the slot: no reading while the orientation is 0.3 s old, one at 0.6 s.
    b.rt->envoyer_vitesse(0.3, 0.0);
    b.avancer(0.3);
    b.rt->refresh_position();
    EXPECT_TRUE(b.noms_lectures().empty());
    b.avancer(0.301);
    b.rt->refresh_position();
    EXPECT_EQ(b.noms_lectures(), (std::vector<std::string>{"pose-7"}));
    // One reading in flight: nobody starts another.
    b.rt->refresh_zoom(0.0);
    // An age of 0.0 would normally ask for a reading at once; both calls are refused because zoom
    // and orientation rereads share the same in-flight flag.
    b.rt->refresh_position(0.0);
    EXPECT_EQ(b.noms_lectures().size(), 1u);
    // Running the queued reading lowers the shared flag. If it stayed up, later rereads of either
    // kind would be refused.
    EXPECT_TRUE(b.lire());
    EXPECT_FALSE(b.rt->_zoom_reading.load());
}

// The self-paced call is held back by the order given 0.2 s earlier, although the orientation is
// already 0.5 s old. An explicit age of 0.0 overrides both that quiet time and the order waiting
// in the slot.
TEST(Lecture, QuietTimeAfterAnOrderAndGivenAge) {
    BancMoteur b;
    b.rt->note_position(pose(0.0, 0.0, 0.0));
    b.avancer(0.3);
    b.rt->executer_vitesse(0.0, 0.0);
    b.avancer(0.2);
    b.rt->refresh_position();  // 0.2 s after an order, orientation 0.5 s old
    EXPECT_TRUE(b.noms_lectures().empty());
    b.rt->envoyer_vitesse(0.2, 0.0);
    b.rt->refresh_position(0.0);  // given: now, pending order or not
    EXPECT_EQ(b.noms_lectures(), (std::vector<std::string>{"pose-7"}));
}

// A follow keeps the orientation read while it has the camera turn, and until a reading made
// once the camera stopped; the orientation of a moment comes from the readings around it, or
// from the newest one while the camera has stood still since.
TEST(Lecture, AFollowReadsThePoseWhileItTurnsTheCameraAndUntilAReadingAfterTheStop) {
    BancMoteur b;
    b.rt->note_position(pose(0.0, 0.0, 0.0));
    const double debut = b.maintenant();
    b.rt->suivre_au_clic(3);
    // No order has been sent since the reading, so after 0.3 s it still describes the present and
    // pose_a can return it unchanged.
    b.avancer(0.3);
    b.rt->relire_pose_du_suivi();
    EXPECT_TRUE(b.noms_lectures().empty()) << "immobile depuis sa lecture";
    EXPECT_EQ(b.rt->pose_a(b.maintenant()), (ptz::Point{0.0, 0.0}));

    // The order takes effect when tour sends it. From then on the last reading no longer tells
    // where the camera is, and pose_a gives nothing for the present until a newer one arrives.
    b.rt->envoyer_vitesse(0.4, 0.0);
    ASSERT_TRUE(b.tour());
    b.avancer(0.2);
    b.rt->relire_pose_du_suivi();
    EXPECT_TRUE(b.noms_lectures().empty()) << "juste après l'ordre";
    EXPECT_FALSE(b.rt->pose_a(b.maintenant())) << "elle tourne depuis sa dernière lecture";
    b.avancer(0.2);
    b.rt->relire_pose_du_suivi();
    ASSERT_EQ(b.noms_lectures().size(), 1u);
    // The simulated motor must be placed before lire, since that is when its position is read.
    b.moteur->placer(0.02, 0.0, 0.0, true);
    ASSERT_TRUE(b.lire());
    const double milieu = b.maintenant();
    EXPECT_EQ(b.rt->pose_a(debut), (ptz::Point{0.0, 0.0}));
    // Halfway between the readings at 0.0 and 0.7 s, the line from 0 to 0.02 gives 0.01.
    EXPECT_NEAR(b.rt->pose_a((debut + milieu) / 2)->x, 0.01, 1e-9);

    b.rt->envoyer_vitesse(0.0, 0.0);
    ASSERT_TRUE(b.tour());
    b.avancer(0.1);
    b.rt->relire_pose_du_suivi();
    EXPECT_TRUE(b.noms_lectures().empty()) << "juste après l'arrêt";
    // At 0.6 s after the stop a reading is due. It reports a camera at rest, so a second later
    // nothing more is asked and pose_a may extend that reading to the present.
    b.avancer(0.5);
    b.rt->relire_pose_du_suivi();
    ASSERT_EQ(b.noms_lectures().size(), 1u) << "une lecture après l'arrêt";
    b.moteur->placer(0.03, 0.0, 0.0, false);
    ASSERT_TRUE(b.lire());
    b.avancer(1.0);
    b.rt->relire_pose_du_suivi();
    EXPECT_TRUE(b.noms_lectures().empty()) << "plus rien à lire";
    EXPECT_EQ(b.rt->pose_a(b.maintenant()), (ptz::Point{0.03, 0.0}));

    // Without a follow, its own moves ask nothing.
    b.rt->lacher_suivi();
    // The same turn without a follow queues no reading, and the present orientation stays unknown
    // because the camera has moved since its last one.
    b.rt->envoyer_vitesse(0.4, 0.0);
    ASSERT_TRUE(b.tour());
    b.avancer(1.0);
    b.rt->relire_pose_du_suivi();
    EXPECT_TRUE(b.noms_lectures().empty());
    EXPECT_FALSE(b.rt->pose_a(b.maintenant()));
}

// Between two readings the speed orders say when the camera moved: still until the turn's order,
// stopped and settled after its stop; only the span of the move is drawn along the line.
TEST(Lecture, BetweenTwoReadingsTheOrdersSayWhenTheCameraMoved) {
    BancMoteur b;
    const double debut = b.maintenant();
    b.rt->note_position(pose(0.0, 0.0, 0.0));
    b.avancer(0.5);
    b.rt->envoyer_vitesse(0.4, 0.0);
    ASSERT_TRUE(b.tour());
    b.avancer(0.4);
    b.rt->envoyer_vitesse(0.0, 0.0);
    ASSERT_TRUE(b.tour());
    b.avancer(0.6);
    b.rt->note_position(pose(0.09, 0.0, 0.0));
    // The readings lie at 0.0 and 1.5 s, the turn is ordered at 0.5 s and the stop at 0.9 s. A
    // plain line would give 0.027 at 0.45 s, but the camera had no order yet, so the first reading
    // holds exactly.
    EXPECT_EQ(b.rt->pose_a(debut + 0.45), (ptz::Point{0.0, 0.0})) << "avant l'ordre";
    // Inside the move the line between the two readings applies: 0.75 / 1.5 of 0.09 is 0.045, and
    // 1.1 / 1.5 of it is 0.066 while the camera is still settling.
    EXPECT_NEAR(b.rt->pose_a(debut + 0.75)->x, 0.045, 1e-9) << "pendant le virage";
    EXPECT_NEAR(b.rt->pose_a(debut + 1.1)->x, 0.066, 1e-9) << "l'arrêt pas encore posé";
    // At 0.4 s after the stop the camera has settled, so the second reading holds already, where
    // the line would give 0.078.
    EXPECT_EQ(b.rt->pose_a(debut + 1.3), (ptz::Point{0.09, 0.0})) << "arrêtée et posée";
}

// A camera whose readings do not say whether it moves: once the follow's turn stops, the reading
// that places its pictures again comes as soon as the camera has settled, at the moving pace
// rather than the resting one (the follow cannot place the person until then).
TEST(Lecture, AfterAFollowsTurnTheNextReadingComesOnceTheCameraHasSettled) {
    BancMoteur b;
    b.rt->note_position(pose(0.0, 0.0, 0.0));
    b.rt->suivre_au_clic(3);
    b.rt->envoyer_vitesse(0.4, 0.0);
    ASSERT_TRUE(b.tour());
    b.avancer(0.5);
    b.rt->relire_pose_du_suivi();
    ASSERT_EQ(b.noms_lectures().size(), 1u);
    // The moving argument is left out here, so the end of the turn has to be deduced from the
    // orders.
    b.moteur->placer(0.02, 0.0, 0.0);
    ASSERT_TRUE(b.lire());

    b.rt->envoyer_vitesse(0.0, 0.0);
    ASSERT_TRUE(b.tour());
    b.avancer(CameraRuntime::POSE_APRES_ORDRE_S - 0.01);
    b.rt->relire_pose_du_suivi();
    EXPECT_TRUE(b.noms_lectures().empty()) << "la caméra se pose encore";
    b.avancer(0.02);
    // This guards the meaning of the next check: the last reading is still younger than the
    // resting period, so the reading that follows can only be due to the end of the settling time.
    ASSERT_LT(b.maintenant() - b.rt->_pose_stamp.load(), CameraRuntime::POSE_ARRET_S);
    b.rt->relire_pose_du_suivi();
    EXPECT_EQ(b.noms_lectures().size(), 1u) << "la lecture qui place de nouveau ses images";
}

// The period is three times the usual duration of a reading, with a floor of 0.5 s at rest: 0.15 s
// gives 0.45 s moving but 0.5 s still, and 0.3 s gives 0.9 s in both cases. Each case is probed 1
// ms before and 1 ms after its limit.
TEST(Lecture, SelfPacedPeriods) {
    const struct {
        double lecture_s;
        bool bouge;
        double periode;
    } cas[] = {{0.15, true, 0.45}, {0.15, false, 0.5}, {0.3, true, 0.9}, {0.3, false, 0.9}};
    for (const auto& k : cas) {
        BancMoteur b;
        b.rt->pose_read_s = k.lecture_s;
        b.rt->note_position(pose(0.0, 0.0, 0.0, k.bouge));
        b.avancer(k.periode - 0.001);
        b.rt->refresh_position();
        EXPECT_TRUE(b.noms_lectures().empty()) << k.periode;
        b.avancer(0.002);
        b.rt->refresh_position();
        EXPECT_EQ(b.noms_lectures().size(), 1u) << k.periode;
    }
}

TEST(Lecture, ZoomRereadAfterAZoomOrder) {
    BancMoteur b;
    b.rt->note_zoom(0.5);
    b.rt->invalidate_zoom();
    EXPECT_EQ(b.rt->zoom_level.load(), 0.5);  // still known and fresh
    EXPECT_TRUE(b.rt->zoom_frais());
    // The reread waits for 0.45 s, three times the default reading duration of 0.15 s, and is
    // tested just before and just after.
    b.avancer(0.449);
    b.rt->refresh_zoom();
    EXPECT_TRUE(b.noms_lectures().empty());
    b.avancer(0.002);
    b.rt->refresh_zoom();
    EXPECT_EQ(b.noms_lectures(), (std::vector<std::string>{"zoom-7"}));
    b.lire();
    EXPECT_FALSE(b.rt->_zoom_a_relire.load());
    // A given smaller age stays.
    BancMoteur c;
    c.rt->note_zoom(0.5);
    c.rt->invalidate_zoom();
    c.avancer(0.301);
    // The caller's 0.3 s is smaller than the 0.45 s above and is not stretched to it, so a reading
    // starts at 0.301 s.
    c.rt->refresh_zoom(0.3);
    EXPECT_EQ(c.noms_lectures().size(), 1u);
}

TEST(Lecture, ReadingThatBringsNothingBacksOff) {
    BancMoteur b;
    // Moving the clock inside the reading gives it a measured duration of 0.05 s. The running
    // average takes three tenths of the difference, going from 0.15 to 0.12.
    b.moteur->pendant_lecture = [&] { b.avancer(0.05); };
    b.rt->invalidate_zoom();
    b.rt->refresh_zoom();
    ASSERT_TRUE(b.lire());
    EXPECT_NEAR(b.rt->pose_read_s.load(), 0.15 + 0.3 * (0.05 - 0.15), 1e-12);
    EXPECT_EQ(b.rt->_zoom_tentative.load(), b.maintenant());
    EXPECT_FALSE(b.rt->_zoom_a_relire.load());
    EXPECT_FALSE(b.rt->zoom_level.load());
    // The empty reading lowered the reread request and dated the attempt; the next one waits 2.5 s
    // from that date, so a camera that gives no zoom is not asked continuously.
    b.avancer(2.4);
    b.rt->refresh_zoom();
    EXPECT_TRUE(b.noms_lectures().empty());
    b.avancer(0.1);
    b.rt->refresh_zoom();
    EXPECT_EQ(b.noms_lectures().size(), 1u);
}

TEST(Lecture, FailedReadingIsLoggedAndGoesNoFurther) {
    essai::CaptureJournal capture({.noms = {"vistrel.studio.runtime"}, .racine_debug = true});
    BancMoteur b;
    b.moteur->erreur_position = "délai dépassé";
    b.rt->refresh_zoom();
    ASSERT_TRUE(b.lire());
    EXPECT_EQ(capture.compter("Position illisible sur Ambon : délai dépassé"), 1);
    EXPECT_EQ(b.rt->_zoom_tentative.load(), b.maintenant());
    EXPECT_FALSE(b.rt->_zoom_reading.load());
    // A failed reading does not enter the average. Its duration of zero on this clock would have
    // brought 0.15 down to 0.105.
    EXPECT_EQ(b.rt->pose_read_s.load(), 0.15);
}

TEST(Lecture, RefusedThreadLeavesTheFlagDown) {
    BancMoteur b(Json{{"id", 7}, {"name", "Ambon"}, {"role", "ptz"}}, Json{{"backend", "essai"}}, true,
                 [](OptionsRuntime& o) {
                     // The launcher throws in place of starting a thread. The call must absorb the
                     // exception and lower the flag it had raised, or every later reread would
                     // find a reading in flight.
                     o.lancer_lecture = [](const std::string&, std::function<void()>) {
                         throw ErreurExecution("can't start new thread");
                     };
                 });
    b.rt->refresh_zoom();
    EXPECT_FALSE(b.rt->_zoom_reading.load());
}

TEST(Lecture, NoBackendNoReading) {
    // The last argument leaves the bench without a motor, and even an age of 0.0 then queues
    // nothing.
    BancMoteur b(Json{{"id", 7}, {"role", "ptz"}}, Json{{"backend", "essai"}}, false);
    b.rt->refresh_zoom(0.0);
    b.rt->refresh_position(0.0);
    EXPECT_TRUE(b.noms_lectures().empty());
}

TEST(Lecture, RealThreadNamedAndFlagDownAfterwards) {
    vistrel::studio::OptionsRuntime o;
    auto horloge = std::make_shared<HorlogeEssai>();
    o.horloge = horloge;
    o.envoi_manuel = true;
    auto moteur = std::make_shared<essai_moteurs::MoteurEssai>();
    std::string nom_vu;
    // No launcher is given in the options, so the runtime starts its own thread, and the hook
    // notes that thread's name from inside the reading.
    moteur->pendant_lecture = [&] { nom_vu = nom_fil_courant(); };
    moteur->placer(0.1, 0.2, 0.3);
    auto rt = CameraRuntime::creer(Json{{"id", 5}, {"role", "ptz"}}, Json::object(), Json{{"backend", "essai"}}, o);
    rt->ptz.store(moteur);
    rt->refresh_zoom();
    // Waits up to about five seconds for both the zoom and the lowered flag. nom_vu is a plain
    // string written by the other thread, so it is compared after this wait.
    for (int i = 0; i < 5000 && (rt->_zoom_reading.load() || !rt->zoom_level.load()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(rt->zoom_level.load(), 0.3);
    EXPECT_EQ(nom_vu, "zoom-5");
    rt->stop();
    rt->wait_stopped(5.0);
}

// ---- freshness and geometry --------------------------------------------------------------------------

TEST(Geometrie, FreshnessLimits) {
    // Both limits are strict: an orientation serves below 3.0 s and a zoom below 10.0 s, each
    // checked 0.1 s before and at the limit.
    BancMoteur b;
    EXPECT_FALSE(b.rt->pose_fraiche());
    b.rt->note_position(pose(0.1, 0.0, 0.2));
    b.avancer(2.9);
    EXPECT_TRUE(b.rt->pose_fraiche());
    b.avancer(0.1);
    EXPECT_FALSE(b.rt->pose_fraiche());
    b.avancer(6.9);
    EXPECT_TRUE(b.rt->zoom_frais());
    b.avancer(0.1);
    EXPECT_FALSE(b.rt->zoom_frais());
}

TEST(Geometrie, NothingBeforeTheFirstImageOrWithoutAFreshZoom) {
    BancMoteur b;
    b.rt->note_position(pose(0.1, 0.0, 0.0));
    EXPECT_TRUE(b.rt->angles_actuels());
    EXPECT_FALSE(b.rt->pixel_vers_monde(0.5, 0.5));  // size (0, 0)
    b.rt->size.store(CameraRuntime::Taille{1920, 1080});
    EXPECT_TRUE(b.rt->pixel_vers_monde(0.5, 0.5));
    BancMoteur c;
    c.rt->size.store(CameraRuntime::Taille{1920, 1080});
    // Orientation alone gives angles but no field of view, and without the field neither direction
    // of the conversion is possible. Once a zoom is known, a null zone still gives no frame.
    c.rt->note_pose(0.1, 0.0);
    EXPECT_TRUE(c.rt->angles_actuels());
    EXPECT_FALSE(c.rt->_demi_champ());
    EXPECT_FALSE(c.rt->pixel_vers_monde(0.5, 0.5));
    EXPECT_FALSE(c.rt->monde_vers_cadre(Json::array({0, 0, 0.1, 0.1})));
    c.rt->note_zoom(0.0);
    EXPECT_FALSE(c.rt->monde_vers_cadre(Json()));
}

TEST(Geometrie, PixelAndWorldAreInverseAndFollowTheAxisSign) {
    for (int sens : {1, -1}) {
        BancMoteur b(Json{{"id", 7}, {"role", "ptz"}, {"axes", {{"sens_pan", sens}}}});
        b.rt->size.store(CameraRuntime::Taille{1920, 1080});
        b.rt->note_position(pose(0.2, 0.1, 0.0));
        // The image centre must give the orientation itself, whatever the sign of the axis.
        const auto centre = b.rt->pixel_vers_monde(0.5, 0.5);
        ASSERT_TRUE(centre);
        EXPECT_NEAR(centre->x, 0.2, 1e-9);
        EXPECT_NEAR(centre->y, 0.1, 1e-9);
        const auto droite = b.rt->pixel_vers_monde(0.7, 0.4);
        ASSERT_TRUE(droite);
        // With a reversed pan, a point to the right of the centre has a smaller pan value. The
        // return trip must undo that same reversal to land on 0.7 and 0.4 again.
        EXPECT_EQ(droite->x > 0.2, sens > 0);
        const auto retour = b.rt->monde_vers_pixel(droite->x, droite->y);
        ASSERT_TRUE(retour);
        EXPECT_NEAR(retour->x, 0.7, 1e-9);
        EXPECT_NEAR(retour->y, 0.4, 1e-9);
    }
}

TEST(Geometrie, RigidFrameMovesWithPanAndTiltAndGrowsWithTheTangentRatio) {
    BancMoteur b(Json{{"id", 7}, {"role", "ptz"}}, Json{{"backend", "essai"}, {"zoom_ratio", 4.0}});
    b.rt->size.store(CameraRuntime::Taille{1920, 1080});
    b.rt->note_position(pose(0.0, 0.0, 0.0));
    // Four corners as a flat list of pan and tilt pairs, 0.04 wide and 0.10 high, centred on the
    // origin.
    const Json zone = Json::array({-0.02, 0.05, 0.02, 0.05, 0.02, -0.05, -0.02, -0.05});
    const auto a = b.rt->monde_vers_cadre(zone);
    b.rt->note_position(pose(0.05, 0.0, 0.0));
    const auto p = b.rt->monde_vers_cadre(zone);
    b.rt->note_position(pose(0.05, 0.05, 0.0));
    const auto t = b.rt->monde_vers_cadre(zone);
    ASSERT_TRUE(a && p && t);
    // Panning shifts the frame sideways and leaves its vertical place and its width alone; tilting
    // does the same for the other pair. A projection of each corner would distort the frame as it
    // leaves the centre.
    EXPECT_NE((*a)[0], (*p)[0]);
    EXPECT_NEAR((*a)[1], (*p)[1], 1e-12);
    EXPECT_NEAR((*a)[2], (*p)[2], 1e-12);
    EXPECT_NEAR((*p)[0], (*t)[0], 1e-12);
    EXPECT_NE((*p)[1], (*t)[1]);
    EXPECT_NEAR((*p)[3], (*t)[3], 1e-12);
    // Halving the field from 60 to 30 degrees: tan 30 / tan 15 as wide.
    b.rt->note_position(pose(0.0, 0.0, 0.0));
    // The half-field tangent is divided by 4 to the power of the zoom, so the zoom that gives 30
    // degrees is ln(0.577 / 0.268) / ln 4, about 0.554.
    const double z = std::log(std::tan(M_PI / 6) / std::tan(M_PI / 12)) / std::log(4.0);
    b.rt->note_zoom(z);
    EXPECT_NEAR(b.rt->fov_deg(), 30.0, 1e-9);
    const auto serre = b.rt->monde_vers_cadre(zone);
    ASSERT_TRUE(serre);
    EXPECT_NEAR((*serre)[2] / (*a)[2], std::tan(M_PI / 6) / std::tan(M_PI / 12), 1e-9);
}

TEST(Geometrie, DirectionBehindTheCameraHasNoPixel) {
    BancMoteur b;
    b.rt->size.store(CameraRuntime::Taille{1920, 1080});
    b.rt->note_position(pose(0.0, 0.0, 0.0));
    // One unit of pan is 170 degrees, so 180/170 points exactly backwards, where a perspective
    // projection has no image.
    EXPECT_FALSE(b.rt->monde_vers_pixel(180.0 / 170.0, 0.0));
}

}  // namespace
}  // namespace vistrel::studio
