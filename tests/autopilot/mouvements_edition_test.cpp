// The movement gestures over the test control room, on the test clock: Stop and the measure of a
// free run, the programme handed back after a Live trial, the start-pose thumbnails (inline, and
// on their threads "apercu-<movement id>"), the free default name, removal and editing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "autopilot/essai_execution.hpp"
#include "vistrel/autopilot/apercus.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::autopilot {
namespace {

using essai_execution::Execution;
namespace m = maquette;
namespace fs = std::filesystem;
// Stands for two things: the end of a free run, which has none, and the start of a trajectory that
// is not under way.
constexpr double INFINI = std::numeric_limits<double>::infinity();

// The room of Execution with movement 20 added on tribune, starting at (0.1, 0.2, 0.3) and lasting
// 20 seconds. Trials are put in place directly by essai(), without going through a play command,
// so a test can begin in the middle of a trajectory.
class Mouvements : public Execution {
protected:
    void SetUp() override {
        Execution::SetUp();
        divert = mouvement(tribune, 20, Pose{0.1, 0.2, 0.3}, 0.1, 0.0, 0.0, 20.0);
        // The name's number differs from the id 20, so a message built from the id instead of the
        // name would be noticed.
        divert->name = "Mouvement 2";
        nouvelles_lignes();
    }
    // A trial of movement 20 already in its trajectory since `debut`.
    _Essai& essai(bool libre, double debut, bool direct = false) {
        // The trial is written straight into the bridge and handed back by reference. That
        // reference must not be used once the trial has been reset.
        _Essai e;
        e.camera_id = tribune;
        e.divert_id = 20;
        e.phase = "trajet";
        e.libre = libre;
        e.direct = direct;
        // A free run goes on until a Stop, so its end is infinite. Otherwise the end is the start
        // plus the movement's duration, 20 seconds later by default.
        e.fin = libre ? INFINI : debut + divert->duree_s;
        p->_essai = e;
        // The start of the trajectory is kept in the camera's state and not in the trial. It must
        // be set too, since a Stop counts the elapsed time from it.
        p->_etat(tribune).divert_debut = debut;
        return *p->_essai;
    }
    // Stops the motorised camera was sent since the last look.
    std::size_t stops() {
        const auto r = absolu->recus();
        // Only what came after the mark is counted, and the mark then moves to the end. With three
        // orders already seen and five received, the last two are examined. Calling it before an
        // action therefore clears the count.
        const auto n = static_cast<std::size_t>(std::count(r.begin() + static_cast<std::ptrdiff_t>(recus_vus), r.end(), "stop"));
        recus_vus = r.size();
        return n;
    }
    // Tells whether the project was saved since the previous call: the file is removed once seen,
    // so a later true means a new save.
    bool sauve() {
        const fs::path f = chemin_projet(Passerelle::TRAVAIL);
        const bool oui = fs::exists(f);
        fs::remove(f);
        return oui;
    }
    std::shared_ptr<Divertissement> divert;
    std::size_t recus_vus = 0;
};

// ---- Stop --------------------------------------------------------------------------------------

TEST_F(Mouvements, StopMeasuresAFreeRunThenSendsTheCameraBack) {
    struct Cas {
        double ecoule;
        std::optional<double> mesure;
    };
    // The elapsed time is rounded to a tenth: 7.36 gives 7.4, and 0.25, an exact tie, goes to the
    // even tenth 0.2. 100000 seconds is bounded to 86400, one day. 0.04 would round to 0.0 and no
    // measure is made of it.
    const std::vector<Cas> cas{{7.36, 7.4}, {0.25, 0.2}, {100000.0, 86400.0}, {0.04, std::nullopt}};
    for (const Cas& c : cas) {
        // Read again on each turn because an edit puts a new record in place of the old one. The
        // fields are then reset, so a measure left by the previous turn cannot pass for this
        // one's.
        divert = projet->divertissement(20);
        divert->duree_s = 20.0;
        divert->mesuree = false;
        const double debut = now();
        essai(true, debut);
        // This call and the next one discard the saves and the stops that came before the gesture.
        sauve();
        stops();
        EXPECT_TRUE(p->divert_arreter(debut + c.ecoule));
        const auto d = projet->divertissement(20);
        std::vector<std::string> attendu;
        if (c.mesure) {
            EXPECT_EQ(d->duree_s, *c.mesure) << c.ecoule;
            EXPECT_TRUE(d->mesuree);
            EXPECT_TRUE(sauve());
            attendu.push_back("« Mouvement 2 » : durée mesurée " + fixe(*c.mesure, 1) + " s, enregistrée");
        } else {
            EXPECT_EQ(d->duree_s, 20.0);
            EXPECT_FALSE(d->mesuree);
        }
        // The measure is announced before the stop, and the two lines are compared in that order.
        attendu.push_back("« Mouvement 2 » — arrêté, retour à la pose de départ");
        EXPECT_EQ(nouvelles_lignes(), attendu) << c.ecoule;
        ASSERT_TRUE(p->_essai);
        EXPECT_EQ(p->_essai->phase, "retour");
        EXPECT_EQ(p->_essai->debut, 0.0);
        EXPECT_EQ(p->_essai->retour_pose, (Pose{0.1, 0.2, 0.3}));
        // The trajectory is marked as no longer running, so the second Stop below has no elapsed
        // time to measure.
        EXPECT_EQ(p->_etat(tribune).divert_debut, INFINI);
        // The motors stopped first, then sent to the start pose.
        EXPECT_EQ(stops(), 1u);
        // The start pose must be the last position sent to the camera.
        EXPECT_EQ(absolu->envoyes().back(), (std::array<double, 3>{0.1, 0.2, 0.3}));
        // A second Stop finds the return under way.
        EXPECT_TRUE(p->divert_arreter(debut + c.ecoule + 1.0));
        EXPECT_TRUE(nouvelles_lignes().empty());
        // Moves the clock on, so the next turn's trajectory begins at a different time.
        horloge->avancer(1.0);
    }
}

TEST_F(Mouvements, StopMeasuresNothingBeforeTheTrajectoryOrForAFixedDuration) {
    // Cleared so that a measure made by mistake would show.
    divert->mesuree = false;
    essai(true, INFINI);  // still approaching its start
    p->_essai->phase = "aller";
    EXPECT_TRUE(p->divert_arreter());
    EXPECT_FALSE(divert->mesuree);
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"« Mouvement 2 » — arrêté, retour à la pose de départ"});
    essai(false, now());
    // Five seconds have passed, but this run has a set duration, so the Stop leaves the 20 seconds
    // alone.
    EXPECT_TRUE(p->divert_arreter(now() + 5.0));
    EXPECT_EQ(projet->divertissement(20)->duree_s, 20.0);
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"« Mouvement 2 » — arrêté, retour à la pose de départ"});
}

TEST_F(Mouvements, StopWithNothingToStop) {
    EXPECT_FALSE(p->divert_arreter());
    // The camera closed or the movement deleted: the trial is forgotten, nothing sent or said.
    essai(true, now());
    // No camera has this id. The false says that nothing was stopped, yet the trial is removed all
    // the same, so it cannot block the next one.
    p->_essai->camera_id = 99;
    EXPECT_FALSE(p->divert_arreter());
    EXPECT_FALSE(p->_essai);
    essai(true, now());
    p->_essai->divert_id = 77;
    EXPECT_FALSE(p->divert_arreter());
    EXPECT_FALSE(p->_essai);
    EXPECT_EQ(stops(), 0u);
    EXPECT_TRUE(nouvelles_lignes().empty());
    // A Live trial on air: only asked, the camera keeps moving.
    essai(false, now(), true);
    EXPECT_TRUE(p->divert_arreter());
    // On air, the Stop just raises a flag. The phase stays "trajet" and no stop order leaves, so
    // the picture seen by the public does not freeze.
    EXPECT_TRUE(p->_essai->arret_demande);
    EXPECT_EQ(p->_essai->phase, "trajet");
    EXPECT_EQ(stops(), 0u);
}

TEST_F(Mouvements, ALiveTrialStoppedBeforeTheAirGoesToTheRestPoseOrStaysWithoutOne) {
    // Set back to "aller", the trial is Live but not yet on air, so the programme has nothing to
    // be handed back. Without a rest pose there is nowhere to send the camera, and the trial ends
    // at once.
    essai(false, now(), true).phase = "aller";
    EXPECT_TRUE(p->divert_arreter());
    EXPECT_FALSE(p->_essai);
    EXPECT_EQ(nouvelles_lignes(),
              std::vector<std::string>{"« Mouvement 2 » — arrêté (pas de pose de veille : la caméra reste sur place)"});
    projet->plan(cle(tribune))->veille = Pose{-0.2, 0.0, 0.1};
    essai(false, now(), true).phase = "aller";
    EXPECT_TRUE(p->divert_arreter());
    ASSERT_TRUE(p->_essai);
    // A Live trial returns to the camera's rest pose, not to the movement's start (0.1, 0.2, 0.3)
    // as an ordinary trial does.
    EXPECT_EQ(p->_essai->retour_pose, (Pose{-0.2, 0.0, 0.1}));
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"« Mouvement 2 » — arrêté, retour à la veille"});
}

// ---- the programme handed back -------------------------------------------------------------------

class Direct : public Mouvements {
protected:
    void SetUp() override {
        Mouvements::SetUp();
        // A one-second mix, so a hand-back through the mixer lasts long enough to be observed, and
        // the time left to a trial can be longer or shorter than it.
        studio->mixer.set_transition("mix");
        studio->mixer.set_duration(1.0);
        // Nef was on air; the trial's camera was taken to the programme.
        studio->preview(nef);
        studio->take(std::string("cut"));
        studio->preview(tribune);
        studio->take(std::string("cut"));
        nouvelles_lignes();
    }
    // Puts in place a trial already on air with `reste` seconds to run, and nef as the camera to
    // go back to. The remaining time decides how the programme is handed back.
    _Essai& diffuse(double reste) {
        _Essai& e = essai(false, now(), true);
        e.diffuse = true;
        e.retour_pgm = nef;
        e.fin = now() + reste;
        return e;
    }
};

// With 10 seconds left, the one-second mix fits in and is used. With 0.5 second left it would
// outlast the trajectory, so the hand-back is a cut.
TEST_F(Direct, HandedBackWithTheMixerTransitionOrByACutAtTheEnd) {
    _Essai& e = diffuse(10.0);
    EXPECT_TRUE(p->_direct_visible(e));
    p->_rendre_antenne(e, now());
    EXPECT_TRUE(e.rendu);
    EXPECT_EQ(studio->mixer.pgm(), nef);
    ASSERT_TRUE(studio->mixer.in_transition());
    EXPECT_EQ(studio->mixer.kind(), "mix");
    // Faded out: still in the picture until the mix ends.
    EXPECT_TRUE(p->_direct_visible(e));
    // One and a half seconds is longer than the mix, so the transition is over at this date.
    horloge->avancer(1.5);
    // The mix was dated on the test clock: the mixer is read on it too, as the loop does.
    studio->mixer.avancer(InstantPerf(now()));
    EXPECT_FALSE(p->_direct_visible(e));
    const auto l = nouvelles_lignes();
    EXPECT_EQ(std::count(l.begin(), l.end(), "Retour sur le plan live"), 1);
    // Given back once only.
    studio->preview(tribune);
    studio->take(std::string("cut"));
    p->_rendre_antenne(e, now());
    EXPECT_EQ(studio->mixer.pgm(), tribune);

    // The take just above left tribune in the programme, which this second trial needs in order to
    // have something to hand back.
    _Essai& fin = diffuse(0.5);
    p->_rendre_antenne(fin, now());
    EXPECT_TRUE(fin.rendu);
    EXPECT_EQ(studio->mixer.pgm(), nef);
    EXPECT_FALSE(studio->mixer.in_transition());
}

TEST_F(Direct, AnUnusableReturnCameraIsSaidOncePerTrial) {
    _Essai& e = diffuse(10.0);
    e.retour_pgm = 99;
    // Four tries at half-second intervals for one sentence: retour_indisponible_dit silences the
    // later ones. The trial is not marked as handed back, and the programme stays where it was.
    for (int i = 0; i < 4; ++i) {
        p->_rendre_antenne(e, now());
        horloge->avancer(0.5);
    }
    EXPECT_FALSE(e.rendu);
    EXPECT_TRUE(e.retour_indisponible_dit);
    EXPECT_EQ(studio->mixer.pgm(), tribune);
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"Caméra de retour indisponible — choisissez un autre live"});
    // Never known either.
    _Essai& f = diffuse(10.0);
    f.retour_pgm.reset();
    p->_rendre_antenne(f, now());
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"Caméra de retour indisponible — choisissez un autre live"});
}

TEST_F(Direct, NothingIsTakenFromWhoeverTookTheProgramme) {
    _Essai& e = diffuse(10.0);
    studio->preview(choeur);
    studio->take(std::string("cut"));
    nouvelles_lignes();
    EXPECT_FALSE(p->_direct_visible(e));
    p->_rendre_antenne(e, now());
    // Marked as handed back although the mixer was left alone: someone else's choice of choeur
    // ends the trial's hold on the programme.
    EXPECT_TRUE(e.rendu);
    EXPECT_EQ(studio->mixer.pgm(), choeur);
    EXPECT_TRUE(nouvelles_lignes().empty());
    // Nor anything while the trial never went on air.
    _Essai& f = essai(false, now(), true);
    f.retour_pgm = nef;
    p->_rendre_antenne(f, now());
    EXPECT_FALSE(f.rendu);
    EXPECT_EQ(studio->mixer.pgm(), choeur);
}

TEST_F(Direct, AStopWhileVisibleLeavesTheCameraWhereItIs) {
    _Essai& e = diffuse(10.0);
    e.arret_demande = true;
    // The programme is still on tribune, so sending it to a pose would show the camera travelling
    // on air. The trial ends on the spot, and the trajectory's start is cleared with it.
    p->_essai_vers_retour(now(), e, rt(tribune), *divert, p->_etat(tribune), "arrêté");
    EXPECT_FALSE(p->_essai);
    EXPECT_EQ(p->_etat(tribune).divert_debut, INFINI);
    EXPECT_EQ(nouvelles_lignes(),
              std::vector<std::string>{"Retour au live indisponible : mouvement arrêté sur place, choisissez une caméra"});
}

// ---- thumbnails ----------------------------------------------------------------------------------

TEST_F(Mouvements, TheLatestPictureOnlyWhileFresh) {
    image(tribune, 64, 36, 40);
    const cv::Mat copie = p->_image_mouvement(tribune);
    ASSERT_FALSE(copie.empty());
    // Different memory shows a copy: the caller keeps its picture whatever happens to the camera's
    // latest one.
    EXPECT_NE(copie.data, rt(tribune)->latest()->image.data);
    // A picture is fresh for strictly less than one second: at 0.99 it is given, at 1.0 it is not.
    horloge->avancer(0.99);
    EXPECT_FALSE(p->_image_mouvement(tribune).empty());
    horloge->avancer(0.01);
    EXPECT_TRUE(p->_image_mouvement(tribune).empty());
    // An unknown camera and no camera at all both give an empty picture instead of an error.
    EXPECT_TRUE(p->_image_mouvement(99).empty());
    EXPECT_TRUE(p->_image_mouvement(std::nullopt).empty());
}

TEST_F(Mouvements, ThePhotoOfTheStartIsAttachedBeforeTheCaptureReturns) {
    const cv::Mat ancienne_image(36, 64, CV_8UC3, cv::Scalar(200, 10, 10));
    const std::string ancienne = enregistrer_apercu(ancienne_image);
    // The old photo is really stored on disk, so its removal can be checked after the capture.
    divert->apercu = ancienne;
    image(tribune, 64, 36, 40);
    const cv::Mat vue = p->_image_mouvement(tribune);
    sauve();
    EXPECT_TRUE(p->_capturer_apercu_mouvement(rt(tribune), *divert));
    // Storing the same picture again gives the same key, so the expected key is obtained by
    // storing it here.
    EXPECT_EQ(divert->apercu, enregistrer_apercu(vue));
    EXPECT_TRUE(fs::exists(chemin_apercu(divert->apercu)));
    // The old photo belonged to nothing any more: cleaned up.
    EXPECT_FALSE(fs::exists(chemin_apercu(ancienne)));
    // No request is left waiting: in this inline room the storing and the attaching are finished
    // when the capture returns.
    EXPECT_TRUE(p->_apercus_demandes.empty());
    EXPECT_TRUE(sauve());
    // The same picture again keeps its key, and still saves.
    const std::string cle = divert->apercu;
    EXPECT_TRUE(p->_capturer_apercu_mouvement(rt(tribune), *divert));
    // The new key equals the old one. The clean-up of the replaced photo must then spare the file,
    // which is still in use.
    EXPECT_EQ(divert->apercu, cle);
    EXPECT_TRUE(fs::exists(chemin_apercu(cle)));
    EXPECT_TRUE(sauve());
}

TEST_F(Mouvements, AFixedCamerasPhotoIsItsStartPoseCrop) {
    auto d = mouvement(nef, 30, Pose{0.2, -0.1, 0.5}, 0.1, 0.0, 0.0, 10.0);
    cv::Mat peinte(36, 64, CV_8UC3);
    // Noise makes every region different. On a plain picture, a crop in the wrong place could not
    // be told from the right one.
    cv::randu(peinte, 0, 255);
    auto f = image(nef);
    // The noise is put into the picture already delivered to the camera, so the capture finds it
    // as the latest one.
    const_cast<cv::Mat&>(f->image) = peinte;
    const auto cadre = *_cadre_de_pose(d->depart);
    EXPECT_TRUE(p->_capturer_apercu_mouvement(rt(nef), *d));
    EXPECT_EQ(d->apercu, enregistrer_apercu(peinte, {cadre[0], cadre[1], cadre[2], cadre[3]}));
    // Guards against the whole picture being stored instead of the crop.
    EXPECT_NE(d->apercu, enregistrer_apercu(peinte));
}

TEST_F(Mouvements, NoFreshPictureNoCapture) {
    // Two seconds are beyond the one-second freshness, so the camera has no picture to give in
    // this test.
    horloge->avancer(2.0);
    EXPECT_FALSE(p->_capturer_apercu_mouvement(rt(tribune), *divert));
    EXPECT_EQ(nouvelles_lignes(),
              std::vector<std::string>{"« Mouvement 2 » : aperçu indisponible, aucune image fraîche"});
    // Given with the creation: the picture of the start's notation, or none.
    EXPECT_FALSE(p->_capturer_apercu_mouvement(rt(tribune), *divert, nullptr, true));
    const cv::Mat notee(36, 64, CV_8UC3, cv::Scalar(1, 2, 3));
    EXPECT_TRUE(p->_capturer_apercu_mouvement(rt(tribune), *divert, &notee, true));
    EXPECT_EQ(divert->apercu, enregistrer_apercu(notee));
    // The first arrival tries again.
    p->_rafraichir_apercu(now(), rt(tribune), *divert);
    // A re-take that found no picture is not noted, so the next arrival is still treated as the
    // first.
    EXPECT_FALSE(p->_apercus_pris.contains(20));
}

TEST_F(Mouvements, RetakenAtTheFirstArrivalThenEveryHalfHourOrWhenTheStartChanges) {
    int peinture = 10;
    // Plays one arrival at the start pose and tells whether the photo was retaken. The grey
    // changes at each call, so a re-take is bound to change the key.
    auto arrivee = [&] {
        image(tribune, 64, 36, peinture += 10);
        const std::string avant = projet->divertissement(20)->apercu;
        p->_rafraichir_apercu(now(), rt(tribune), *projet->divertissement(20));
        return projet->divertissement(20)->apercu != avant;
    };
    divert->apercu = enregistrer_apercu(cv::Mat(36, 64, CV_8UC3, cv::Scalar(5, 5, 5)));
    EXPECT_TRUE(arrivee());  // the first one since the project was opened, though it has a photo
    horloge->avancer(600.0);
    EXPECT_FALSE(arrivee());
    // 600 and 1199.5 seconds make 1799.5 since the last re-take, half a second short of the half
    // hour.
    horloge->avancer(1200.0 - 0.5);
    EXPECT_FALSE(arrivee());
    horloge->avancer(0.5);  // exactly 1800.0 s after the last re-take
    EXPECT_TRUE(arrivee());
    horloge->avancer(10.0);
    // Ten seconds are far from the half hour. The pose is remembered beside the date, and its
    // change alone causes the re-take.
    projet->divertissement(20)->depart = Pose{0.3, 0.2, 0.3};
    EXPECT_TRUE(arrivee());
    // Deleted: its memory goes with it.
    EXPECT_TRUE(p->divert_retirer(20));
    EXPECT_FALSE(p->_apercus_pris.contains(20));
}

class MouvementsEnFond : public Mouvements {
protected:
    void SetUp() override {
        Mouvements::SetUp();
        // Rebuilds the room with its background threads, so captures end later and their results
        // wait for the loop to apply them.
        construire(true);
    }
    // The results the threads handed to the loop, once `n` have come.
    bool arrives(std::size_t n) {
        // Waits up to 20 seconds. The queue is read under its lock because the capture threads add
        // to it meanwhile.
        return essai_runtime::attendre_que([&] {
            std::lock_guard l(p->_verrou_boucle);
            return p->_a_appliquer.size() >= n;
        }, 20.0);
    }
};

TEST_F(MouvementsEnFond, OfTwoCapturesInFlightOnlyTheLaterIsAttached) {
    // The two results are applied once as they came and once reversed: the request made last must
    // win, whatever the order of arrival.
    for (const bool a_l_envers : {false, true}) {
        // The colours differ from one turn to the next, so a file left by the first cannot pass
        // for one stored by the second.
        const cv::Mat premiere(36, 64, CV_8UC3, cv::Scalar(a_l_envers ? 11 : 12, 20, 30));
        const cv::Mat seconde(36, 64, CV_8UC3, cv::Scalar(a_l_envers ? 13 : 14, 50, 60));
        const std::string cle_premiere = enregistrer_apercu(premiere);
        ASSERT_TRUE(p->_capturer_apercu_mouvement(rt(tribune), *divert, &premiere, true));
        ASSERT_TRUE(p->_capturer_apercu_mouvement(rt(tribune), *divert, &seconde, true));
        ASSERT_TRUE(arrives(2));
        if (a_l_envers) {
            // The queue is shared with the threads, so it is reversed under the lock.
            std::lock_guard l(p->_verrou_boucle);
            std::reverse(p->_a_appliquer.begin(), p->_a_appliquer.end());
        }
        observer();
        EXPECT_EQ(divert->apercu, enregistrer_apercu(seconde));
        EXPECT_TRUE(p->_apercus_demandes.empty());
        // The clean-up leaves the save thread and deletes on the loop.
        ASSERT_TRUE(p->attendre_sauvegardes(20.0));
        // A second pass of the loop is needed: the first one attached the photo and asked for the
        // clean-up, and the deletion comes back to the loop once the save thread is done.
        observer();
        EXPECT_FALSE(fs::exists(chemin_apercu(cle_premiere))) << a_l_envers;
        EXPECT_TRUE(fs::exists(chemin_apercu(divert->apercu)));
    }
}

TEST_F(MouvementsEnFond, AResultNoLongerWantedGoesToTheCleanUp) {
    // Two ways for a result to come too late: the start pose changes, or another project is
    // opened, while it waits in the queue.
    for (const bool changer_projet : {false, true}) {
        const cv::Mat vue(36, 64, CV_8UC3, cv::Scalar(70, changer_projet ? 80 : 81, 90));
        const std::string cle = enregistrer_apercu(vue);
        ASSERT_TRUE(p->_capturer_apercu_mouvement(rt(tribune), *divert, &vue, true));
        ASSERT_TRUE(arrives(1));
        if (changer_projet) {
            auto autre = std::make_shared<Projet>("autre");
            p->_changer_projet(autre);
        } else {
            divert->depart = Pose{0.5, 0.5, 0.5};  // the start changed meanwhile
        }
        observer();
        // The movement keeps no photo: the result is checked against the present state when it is
        // applied, not when it was requested. Its file then belongs to nothing and must go.
        EXPECT_EQ(divert->apercu, "");
        ASSERT_TRUE(p->attendre_sauvegardes(20.0));
        observer();
        EXPECT_FALSE(fs::exists(chemin_apercu(cle))) << changer_projet;
    }
}

// Remembers the thread each record of the bridge's logger was written from.
class FilsDuJournal : public journal::Destination {
public:
    void emettre(const journal::Enregistrement& e) override {
        // Records are written from the capture threads while the test reads the list from its own,
        // hence the lock.
        std::lock_guard l(m);
        // Keeps the records that begin with this text and notes the thread this call runs on.
        if (e.message.rfind("Aperçu non enregistré", 0) == 0) fils.push_back(nom_fil_courant());
    }
    std::mutex m;
    std::vector<std::string> fils;
};

TEST_F(MouvementsEnFond, TheCaptureOfMovement12RunsOnItsOwnThread) {
    auto d = mouvement(nef, 12, Pose{}, 0.1, 0.0, 0.0, 10.0);
    // The thumbnails' folder cannot be made: the store fails, on the capture's thread.
    fs::create_directories(dir / "projects");
    // An ordinary file takes the place of the folder, so creating the folder fails and so does the
    // storing.
    std::ofstream(dir / "projects" / "apercus-mouvements") << "x";
    auto fils = std::make_shared<FilsDuJournal>();
    journal::ajouter_destination(fils);
    const cv::Mat vue(36, 64, CV_8UC3, cv::Scalar(1, 1, 1));
    // True means that the capture was launched. The failure happens afterwards, on its thread.
    ASSERT_TRUE(p->_capturer_apercu_mouvement(rt(tribune), *d, &vue, true));
    // A failed capture hands in a result too. Without it the request would stay pending and this
    // wait would run out.
    ASSERT_TRUE(arrives(1));
    journal::retirer_destination(fils);
    {
        std::lock_guard l(fils->m);
        // Without this check, an empty list would let the loop below pass without testing
        // anything.
        ASSERT_FALSE(fils->fils.empty());
        for (const auto& f : fils->fils) EXPECT_EQ(f, "apercu-12");
    }
    observer();
    EXPECT_EQ(d->apercu, "");
    EXPECT_TRUE(p->_apercus_demandes.empty());
}

// ---- names, removal, editing ---------------------------------------------------------------------

TEST_F(Mouvements, TheFreeDefaultName) {
    struct Cas {
        std::vector<std::string> noms;
        std::string attendu;
    };
    // The number is one above the highest in use, over all cameras: 1, 2 and a 7 elsewhere give 8,
    // and a lone 2 gives 3, not the free 1. A name counts if, once trimmed, it is exactly
    // "Mouvement", one space and plain digits, so the fourth row holds none. "007" counts as 7,
    // and the last row must carry beyond 64 bits.
    const std::vector<Cas> cas{
        {{}, "Mouvement 1"},
        {{"Mouvement 1", "Mouvement 2", "|Mouvement 7"}, "Mouvement 8"},
        {{"Mouvement 2"}, "Mouvement 3"},
        {{"mouvement 5", "Mouvement", "Mouvement  6", "Mouvement 7b", "Mouvement ٣", "Autre 9"}, "Mouvement 1"},
        {{"  Mouvement 4\t", "Mouvement 007"}, "Mouvement 8"},
        {{"Mouvement 99999999999999999999"}, "Mouvement 100000000000000000000"},
    };
    for (const Cas& c : cas) {
        // Empties all the plans, so the names of the previous case do not count in this one.
        for (const auto& plan : projet->cameras) plan->divertissements.clear();
        std::int64_t id = 1;
        for (std::string nom : c.noms) {
            // "|" puts the movement on another camera.
            const bool ailleurs = !nom.empty() && nom[0] == '|';
            if (ailleurs) nom = nom.substr(1);
            mouvement(ailleurs ? nef : tribune, id++, Pose{}, 0.1, 0.0, 0.0, 10.0)->name = nom;
        }
        EXPECT_EQ(p->_nom_libre_divert(), c.attendu);
    }
}

TEST_F(Mouvements, RemovedMovementsLeaveNothingBehind) {
    auto d5 = mouvement(nef, 5, Pose{}, 0.1, 0.0, 0.0, 10.0);
    // Each trace a movement can leave is planted first: the favourite mark, the camera's state and
    // the memory of its photo. The removal is then checked against them one by one.
    d5->favori = true;
    p->_etat(nef) = essai_pont::etat_cam("divertissement", "divertissement");
    p->_etat(nef).divert_id = 5;
    p->_apercus_pris[5] = {Pose{}, now()};
    sauve();
    // An unknown id is refused without a line in the log and without a save.
    EXPECT_FALSE(p->divert_retirer(77));
    EXPECT_TRUE(nouvelles_lignes().empty());
    EXPECT_FALSE(sauve());
    EXPECT_TRUE(p->divert_retirer(5));
    EXPECT_FALSE(projet->divertissement(5));
    EXPECT_FALSE(projet->divertissement_favori());
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"Mouvement « Mouvement 5 » supprimé"});
    EXPECT_TRUE(sauve());
    EXPECT_FALSE(p->_etat(nef).divert_id);
    EXPECT_FALSE(p->_apercus_pris.contains(5));
}

TEST_F(Mouvements, EditingReReadsTheMovement) {
    auto autre = mouvement(tribune, 21, Pose{}, 0.1, 0.0, 0.0, 10.0);
    // Neither field is named in the edit below, so both must be carried over to the new record.
    divert->rang = 3;
    divert->favori = true;
    sauve();
    EXPECT_TRUE(p->divert_modifier(20, Json{{"name", "  Travelling  "}, {"inconnu", 1}}));
    auto d = projet->divertissement(20);
    // Whoever holds the old pointer keeps the values from before the edit, so the movement must be
    // read again by its id after a change.
    EXPECT_NE(d, divert);  // a new record
    EXPECT_EQ(d->name, "Travelling");
    EXPECT_EQ(d->rang, 3);
    EXPECT_TRUE(d->favori);
    // The new record takes the old one's place in the plan. It is not added at the end, behind
    // movement 21.
    EXPECT_EQ(projet->plan(cle(tribune))->divertissements.front(), d);
    EXPECT_TRUE(sauve());
    // Neither the id nor the camera change: no two movements share an id, none leaves its plan.
    EXPECT_TRUE(p->divert_modifier(20, Json{{"id", 21}, {"camera_key", cle(nef)}, {"v_tilt", 0.2}}));
    d = projet->divertissement(20);
    EXPECT_EQ(d->id, 20);
    EXPECT_EQ(d->camera_key, cle(tribune));
    // The speed sent in the same edit is applied: the id and the camera are ignored without
    // refusing the rest.
    EXPECT_EQ(d->v_tilt, 0.2);
    EXPECT_EQ(projet->divertissement(21), autre);
    // The Stop's measure, bounded by the reader.
    EXPECT_TRUE(p->divert_modifier(20, Json{{"duree_s", 1e9}, {"mesuree", true}}));
    EXPECT_TRUE(projet->divertissement(20)->mesuree);
    EXPECT_LE(projet->divertissement(20)->duree_s, 86400.0);
    // An edit with no member is accepted.
    EXPECT_TRUE(p->divert_modifier(20, Json::object()));
    // A thumbnail key that is not 64 hexadecimal digits never names a file.
    EXPECT_TRUE(p->divert_modifier(20, Json{{"apercu", "../../projects/_travail"}}));
    EXPECT_EQ(projet->divertissement(20)->apercu, "");
    // Discards the saves made by the accepted edits, so the final check sees those of the refused
    // ones alone.
    sauve();
    // No start pose, no movement: nothing changes.
    const Json avant = projet->divertissement(20)->to_dict();
    // The movement is read again as a whole, and a null or incomplete start pose makes that
    // reading fail. The edit is refused before anything is replaced.
    EXPECT_FALSE(p->divert_modifier(20, Json{{"depart", nullptr}}));
    EXPECT_FALSE(p->divert_modifier(20, Json{{"depart", Json::array({0.1, 0.2})}}));
    EXPECT_FALSE(p->divert_modifier(77, Json{{"name", "x"}}));
    // A value that is not an object is an error of the caller: it throws, where a refused edit
    // returns false.
    EXPECT_THROW(p->divert_modifier(20, Json::array()), ErreurType);
    EXPECT_EQ(projet->divertissement(20)->to_dict(), avant);
    EXPECT_FALSE(sauve());
    EXPECT_TRUE(nouvelles_lignes().empty());
}

}  // namespace
}  // namespace vistrel::autopilot
