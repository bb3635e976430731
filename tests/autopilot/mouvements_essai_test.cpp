// Movement trials by hand over the control room of essai_execution, orders and readings inline
// on the test clock: the trial's three phases on a fixed and a motorised camera, its abandons,
// the Live play's cycle, the Live rule's sentences in their order, and the trial's progress as
// the page reads it.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "autopilot/essai_mouvements.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::autopilot {
namespace {

using essai_mouvements::Essais;
using essai_mouvements::essai;
namespace m = maquette;

TEST_F(Essais, LiveRuleSaysTheFirstFailingCheck) {
    const auto d = mouvement(choeur, 7);
    const auto t = mouvement(tribune, 8);
    EXPECT_EQ(p->_refus_direct(d.get()), "");
    EXPECT_EQ(p->_refus_direct(t.get()), "");

    struct Cas {
        std::string sentence;
        std::function<void()> casser;
        std::function<void()> reparer;
        const Divertissement* divert;
    };
    const std::vector<Cas> cas{
        {"Mouvement introuvable", [] {}, [] {}, nullptr},
        {"Mouvement désactivé, à régler ou à mesurer dans Comportement", [&] { d->enabled = false; },
         [&] { d->enabled = true; }, d.get()},
        {"Une vidéo est en cours — utilisez Stop", [&] { studio->videos = std::make_shared<essai_mouvements::VideosOccupees>(); },
         [&] { studio->videos.reset(); }, d.get()},
        {"Caméra hors ligne ou en cours d'étalonnage", [&] { rt(choeur)->calibrating.store(true); },
         [&] { rt(choeur)->calibrating.store(false); }, d.get()},
        {"Pilotage motorisé indisponible", [&] { rt(tribune)->ptz.store(nullptr); },
         [&] { rt(tribune)->ptz.store(absolu); }, t.get()},
        {"Caméra à l'antenne", [&] { studio->mixer.set_program(static_cast<int>(choeur)); },
         [&] { studio->mixer.set_program(static_cast<int>(nef)); }, d.get()},
        {"Choisissez d'abord une caméra live disponible", [&] { studio->mixer.set_program(std::nullopt); },
         [&] { studio->mixer.set_program(static_cast<int>(nef)); }, d.get()},
        {"Transition en cours",
         [&] {
             studio->mixer.set_transition("mix");
             studio->mixer.set_duration(1.0);
             studio->mixer.set_preview(static_cast<int>(tribune));
             ASSERT_TRUE(studio->mixer.take(InstantPerf(now())));
         },
         [&] {
             studio->mixer.set_program(static_cast<int>(nef));
             studio->mixer.set_transition("cut");
         },
         d.get()},
        {"Un mouvement est déjà en cours — utilisez Stop",
         [&] { p->_essai = essai(tribune, 8, "trajet", 1.0, 2.0); }, [&] { p->_essai.reset(); }, d.get()},
        {"Mouvement trop court pour les marges et la transition choisies", [&] { d->duree_s = 2.0; },
         [&] { d->duree_s = 20.0; }, d.get()},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.sentence);
        c.casser();
        EXPECT_EQ(p->_refus_direct(c.divert), c.sentence);
        c.reparer();
        EXPECT_EQ(p->_refus_direct(d.get()), "");
    }

    // Two failures at once: the earlier check speaks.
    studio->mixer.set_program(static_cast<int>(choeur));
    d->duree_s = 1.0;
    EXPECT_EQ(p->_refus_direct(d.get()), "Caméra à l'antenne");
    studio->mixer.set_program(static_cast<int>(nef));
    d->duree_s = 20.0;

    // A trial only on its way back does not block: the new play replaces it.
    p->_essai = essai(tribune, 8, "retour", 1.0, 2.0);
    EXPECT_EQ(p->_refus_direct(d.get()), "");
    // Armed, suspended or off: the same answer.
    p->armer(true);
    EXPECT_EQ(p->_refus_direct(d.get()), "");
    p->suspendre("pour voir");
    EXPECT_EQ(p->_refus_direct(d.get()), "");
}

TEST_F(Essais, DurationEqualToBothMarginsIsTooShortAndAFadeCountsTwice) {
    const auto d = mouvement(choeur, 7);
    const std::string court = "Mouvement trop court pour les marges et la transition choisies";
    // Margins 1 + 1 with a cut.
    d->duree_s = 2.0;
    EXPECT_EQ(p->_refus_direct(d.get()), court);
    d->duree_s = 2.01;
    EXPECT_EQ(p->_refus_direct(d.get()), "");
    // A mix of 0.8 s joins both margins: what the cut allowed is refused.
    studio->mixer.set_duration(0.8);
    EXPECT_EQ(p->_refus_direct(d.get()), "");
    studio->mixer.set_transition("mix");
    EXPECT_EQ(p->_refus_direct(d.get()), court);
    d->duree_s = 3.6;
    EXPECT_EQ(p->_refus_direct(d.get()), court);
    d->duree_s = 3.61;
    EXPECT_EQ(p->_refus_direct(d.get()), "");
}

TEST_F(Essais, DetailOfEachPhase) {
    EXPECT_TRUE(p->_essai_detail().is_null());
    EXPECT_FALSE(p->divert_essai_en_cours());

    p->_essai = essai(tribune, 8);
    p->_essai->requete = "clic-1";
    EXPECT_EQ(p->divert_essai_en_cours(), 8);
    EXPECT_EQ(p->_essai_detail().dump(),
              R"({"id":8,"phase":"aller","requete":"clic-1","direct":false,"etat_live":"","libre":false,)"
              R"("part":null,"ecoule_s":null})");

    // The run: its share and time from the last pass's clock.
    p->_essai->phase = "trajet";
    p->_essai->debut = 100.0;
    p->_essai->fin = 108.0;
    p->_dernier_now = 103.0;
    Json d = p->_essai_detail();
    EXPECT_EQ(d["part"], 0.375);
    EXPECT_EQ(d["ecoule_s"], 3.0);
    p->_dernier_now = 99.0;
    d = p->_essai_detail();
    EXPECT_EQ(d["part"], 0.0);
    EXPECT_EQ(d["ecoule_s"], 0.0);
    p->_dernier_now = 120.0;
    EXPECT_EQ(p->_essai_detail()["part"], 1.0);
    // Before any pass: the run's start stands for the clock.
    p->_dernier_now.reset();
    EXPECT_EQ(p->_essai_detail()["ecoule_s"], 0.0);
    // A free run: no end, a share that stays 0 while the time grows.
    p->_essai->libre = true;
    p->_essai->fin = std::numeric_limits<double>::infinity();
    p->_dernier_now = 112.34;
    d = p->_essai_detail();
    EXPECT_EQ(d["libre"], true);
    EXPECT_EQ(d["part"], 0.0);
    EXPECT_EQ(d["ecoule_s"], 12.3);
    // A run not started yet: neither.
    p->_essai->debut = 0.0;
    EXPECT_TRUE(p->_essai_detail()["ecoule_s"].is_null());

    p->_essai->phase = "retour";
    p->_essai->debut = 100.0;
    d = p->_essai_detail();
    EXPECT_TRUE(d["part"].is_null());
    EXPECT_TRUE(d["ecoule_s"].is_null());
}

TEST_F(Essais, LiveDetailSaysWhereThePlayStands) {
    p->_essai = essai(choeur, 7);
    p->_essai->direct = true;
    struct Cas {
        std::string phase;
        bool diffuse, rendu;
        std::string etat;
    };
    for (const Cas& c : std::vector<Cas>{{"aller", true, true, "Préparation au départ"},
                                         {"retour", true, true, "Retour en veille"},
                                         {"trajet", true, true, "Retour au live"},
                                         {"trajet", true, false, "À l'antenne"},
                                         {"trajet", false, false, "Prêt — démarrage hors antenne"}}) {
        p->_essai->phase = c.phase;
        p->_essai->diffuse = c.diffuse;
        p->_essai->rendu = c.rendu;
        EXPECT_EQ(p->_essai_detail()["etat_live"], c.etat) << c.phase;
    }
}

TEST_F(Essais, DraftPointNamesAreSorted) {
    EXPECT_TRUE(p->divert_brouillon(tribune).empty());
    p->_brouillon_divert[tribune]["depart"] = Pose{0.1, 0.2, 0.3};
    p->_brouillon_divert[tribune]["a"] = Pose{};
    EXPECT_EQ(p->divert_brouillon(tribune), (std::vector<std::string>{"a", "depart"}));
}

TEST_F(Essais, UnknownMovementOrClosedCameraStartsNothing) {
    p->armer(true);
    EXPECT_FALSE(p->divert_jouer(99));
    EXPECT_FALSE(p->divert_placer(99));
    EXPECT_TRUE(nouvelles_lignes().size() <= 1);  // the arming line only
    // A movement whose key names no open camera: said, and nothing suspended or replaced.
    const auto d = mouvement(choeur, 7);
    p->_essai = essai(choeur, 7, "trajet", 1.0, 30.0);
    auto ailleurs = m::mouvement(8);
    ailleurs->camera_key = "cam:999";
    projet->plan(cle(choeur))->divertissements.push_back(ailleurs);
    EXPECT_FALSE(p->divert_jouer(8));
    EXPECT_FALSE(p->divert_placer(8));
    EXPECT_EQ(compte("Essai impossible : la caméra de ce mouvement n'est pas ouverte"), 2u);
    EXPECT_FALSE(p->suspendu());
    ASSERT_TRUE(p->_essai);
    EXPECT_EQ(p->_essai->divert_id, 7);
    // Without a trial the abandon says nothing.
    p->_essai.reset();
    nouvelles_lignes();
    p->_abandonner_essai(now(), "pour rien");
    EXPECT_TRUE(nouvelles_lignes().empty());
}

TEST_F(Essais, PlayOnAFixedCameraRunsAndComesBackToItsStart) {
    const auto d = mouvement(choeur, 7, 5.0);
    nouvelles_lignes();
    ASSERT_TRUE(p->divert_jouer(7));
    EXPECT_EQ(nouvelles_lignes(), (std::vector<std::string>{"Choeur : « Mouvement 7 » — préparation au départ"}));
    // The start crop applies at once; nothing is suspended while disarmed.
    const Json depart = Json::array({0.3965, 0.2965, 0.4071, 0.4071});
    EXPECT_EQ(crop(choeur), depart);
    EXPECT_FALSE(p->suspendu());
    EXPECT_EQ(phase(), "aller");
    passe();
    const double t0 = now();
    EXPECT_EQ(p->_essai->debut, t0);
    // A fixed camera is there 1.0 s after the first pass, not before.
    plus_tard(0.75);
    EXPECT_EQ(phase(), "aller");
    // Its arrival photographs the start, from a fresh picture.
    image(choeur);
    EXPECT_TRUE(d->apercu.empty());
    plus_tard(0.25);
    ASSERT_EQ(phase(), "trajet");
    EXPECT_EQ(d->apercu.size(), 64u);
    EXPECT_EQ(p->_essai->debut, t0 + 1.0);
    EXPECT_EQ(p->_essai->fin, t0 + 6.0);
    EXPECT_EQ(p->_etat(choeur).divert_debut, t0 + 1.0);
    plus_tard(2.5);
    EXPECT_EQ(p->_essai_detail()["part"], 0.5);
    EXPECT_NE(crop(choeur), depart);
    plus_tard(2.5);
    ASSERT_EQ(phase(), "retour");
    EXPECT_EQ(p->_essai->retour_pose, d->depart);
    EXPECT_EQ(p->_etat(choeur).divert_debut, std::numeric_limits<double>::infinity());
    EXPECT_EQ(crop(choeur), depart);
    plus_tard(0.75);
    EXPECT_EQ(phase(), "retour");
    plus_tard(0.25);
    EXPECT_EQ(phase(), "aucun");
    // The normal end says only its last line.
    const auto lignes = nouvelles_lignes();
    EXPECT_EQ(lignes, (std::vector<std::string>{"« Mouvement 7 » — essai terminé, caméra sur sa pose de départ"}));
}

TEST_F(Essais, ArmedPlaySuspendsOnceAndANewPlayReplacesTheOld) {
    mouvement(choeur, 7);
    mouvement(nef, 9);
    p->armer(true);
    ASSERT_TRUE(p->divert_jouer(7));
    EXPECT_TRUE(p->suspendu());
    EXPECT_EQ(p->directeur().raison_suspension(), "Essai d'un mouvement");
    EXPECT_EQ(compte("Auto pilot suspendu — Essai d'un mouvement"), 1u);
    ASSERT_TRUE(p->divert_jouer(9));
    // Already suspended: left as it is.
    EXPECT_EQ(compte("Auto pilot suspendu — Essai d'un mouvement"), 1u);
    EXPECT_EQ(compte("« Mouvement 7 » — essai abandonné, remplacé par « Mouvement 9 »"), 1u);
    EXPECT_EQ(p->_etat(choeur).divert_debut, std::numeric_limits<double>::infinity());
    EXPECT_EQ(p->_essai->divert_id, 9);
    // The same movement again starts it over from its preparation.
    passe();
    plus_tard(1.0);
    EXPECT_EQ(phase(), "trajet");
    ASSERT_TRUE(p->divert_jouer(9));
    EXPECT_EQ(phase(), "aller");
    EXPECT_EQ(p->_essai->debut, 0.0);
    EXPECT_EQ(compte("« Mouvement 9 » — essai abandonné, remplacé par « Mouvement 9 »"), 1u);
}

TEST_F(Essais, PlacementLeavesTheCameraOnItsStartWithoutTrial) {
    mouvement(choeur, 7);
    mouvement(nef, 9);
    ASSERT_TRUE(p->divert_jouer(9));
    nouvelles_lignes();
    ASSERT_TRUE(p->divert_placer(7));
    EXPECT_FALSE(p->_essai);
    EXPECT_EQ(nouvelles_lignes(), (std::vector<std::string>{"« Mouvement 9 » — essai abandonné, nouveau placement",
                                                            "Choeur : « Mouvement 7 » — placement demandé au départ"}));
    EXPECT_EQ(crop(choeur), Json::array({0.3965, 0.2965, 0.4071, 0.4071}));
    EXPECT_EQ(p->_etat(choeur).divert_id, 7);
}

TEST_F(Essais, DeletedMovementOrClosedCameraAbandonsTheTrial) {
    mouvement(choeur, 7);
    ASSERT_TRUE(p->divert_jouer(7));
    passe();
    plus_tard(1.0);
    ASSERT_EQ(phase(), "trajet");
    auto& liste = projet->plan(cle(choeur))->divertissements;
    liste.clear();
    plus_tard(0.1);
    EXPECT_EQ(phase(), "aucun");
    EXPECT_EQ(compte("« #7 » — essai abandonné, caméra ou mouvement supprimé"), 1u);
    EXPECT_EQ(p->_etat(choeur).divert_debut, std::numeric_limits<double>::infinity());
    EXPECT_EQ(p->_etat(choeur).divert_segment, -1);
}

TEST_F(Essais, MotorisedPlayIsObservedRunsThenReturns) {
    const auto d = mouvement(tribune, 20, Pose{0.10, 0.20, 0.50}, 0.1, 0.0, 0.0, 5.0);
    absolu->placer(0.10, 0.20, 0.50);
    ASSERT_TRUE(p->divert_jouer(20));
    EXPECT_EQ(absolu->envoyes(), (std::vector<std::array<double, 3>>{{0.10, 0.20, 0.50}}));
    passe();
    EXPECT_EQ(phase(), "aller");
    // The second still reading on the pose: arrived, and the run's first step in the same pass.
    plus_tard(0.5);
    ASSERT_EQ(phase(), "trajet");
    const double debut = now();
    EXPECT_EQ(p->_essai->fin, debut + 5.0);
    const auto ordres = absolu->recus();
    ASSERT_FALSE(ordres.empty());
    EXPECT_EQ(ordres.back(), "zoom 0.000000");
    EXPECT_EQ(ordres[ordres.size() - 2], "move 0.100000 0.000000");
    plus_tard(5.0);
    ASSERT_EQ(phase(), "retour");
    EXPECT_EQ(absolu->recus().back(), "stop");
    // Back to the START pose, through a second placement.
    EXPECT_EQ(absolu->envoyes().size(), 2u);
    EXPECT_EQ(absolu->envoyes().back(), (std::array<double, 3>{0.10, 0.20, 0.50}));
    plus_tard(0.5);
    plus_tard(0.5);
    EXPECT_EQ(phase(), "aucun");
    EXPECT_EQ(compte("« Mouvement 20 » — essai terminé, caméra sur sa pose de départ"), 1u);
}

TEST_F(Essais, AMotorisedCameraThatNeverSettlesIsAbandonedAt12s) {
    mouvement(tribune, 20, Pose{0.10, 0.20, 0.50}, 0.1, 0.0, 0.0, 5.0);
    ASSERT_TRUE(p->divert_jouer(20));
    passe();
    for (int i = 0; i < 30 && p->_essai; ++i) {
        absolu->placer(0.5 + 0.01 * i, 0.20, 0.50);
        plus_tard(0.5);
    }
    EXPECT_EQ(phase(), "aucun");
    EXPECT_EQ(compte("« Mouvement 20 » — essai abandonné, position de départ non confirmée"), 1u);
    EXPECT_EQ(compte("Tribune : placement non confirmé — mouvement annulé"), 1u);
    EXPECT_EQ(absolu->recus().back(), "stop");
}

TEST_F(Essais, FadeOfALivePlay) {
    struct Cas {
        std::string transition;
        double duree;
        double fondu;
    };
    for (const Cas& c : std::vector<Cas>{{"cut", 0.8, 0.0}, {"mix", 0.8, 0.8}, {"dip", 1.5, 1.5}, {"mix", -1.0, 0.0},
                                         {"mix", 0.0, 0.0}}) {
        studio->mixer.set_transition(c.transition);
        studio->mixer.set_duration(c.duree);
        EXPECT_EQ(p->_fondu_direct(), c.fondu) << c.transition << " " << c.duree;
    }
    p->studio = nullptr;
    EXPECT_EQ(p->_fondu_direct(), 0.0);
}

TEST_F(Essais, TheFavouritePlayedLiveIsNotNotedInTheRotation) {
    const auto d = mouvement(choeur, 7);
    mouvement(nef, 9);
    d->favori = true;
    ASSERT_TRUE(p->divert_direct(7));
    EXPECT_TRUE(p->directeur().divertissements_joues().empty());
}

TEST_F(Essais, LivePlayRefusedSaysItsSentence) {
    const auto d = mouvement(choeur, 7);
    studio->mixer.set_program(static_cast<int>(choeur));
    EXPECT_FALSE(p->divert_direct(7));
    EXPECT_EQ(compte("Divertissement : Caméra à l'antenne"), 1u);
    EXPECT_FALSE(p->_essai);
}

TEST_F(Essais, ProgrammeChangedBeforeTheTakeAbandonsTheLivePlay) {
    mouvement(choeur, 7);
    ASSERT_TRUE(p->divert_direct(7));
    passe();
    studio->mixer.set_program(static_cast<int>(tribune));
    plus_tard(0.5);
    EXPECT_EQ(phase(), "aucun");
    EXPECT_EQ(compte("« Mouvement 7 » — essai abandonné, l'antenne a changé pendant la préparation"), 1u);

    studio->mixer.set_program(static_cast<int>(nef));
    ASSERT_TRUE(p->divert_direct(7));
    passe();
    plus_tard(1.0);
    ASSERT_EQ(phase(), "trajet");
    studio->mixer.set_program(static_cast<int>(tribune));
    plus_tard(0.5);
    EXPECT_EQ(phase(), "aucun");
    EXPECT_EQ(compte("« Mouvement 7 » — essai abandonné, l'antenne a changé ; envoi annulé"), 1u);
    // Nothing was taken: the programme stays the operator's.
    EXPECT_EQ(studio->mixer.pgm(), tribune);
}

TEST_F(Essais, LivePlayStartsOffAirIsTakenThenHandedBackAndRests) {
    const auto d = mouvement(choeur, 7, 10.0);
    // A second one, so that one play does not complete the rotation's round.
    mouvement(nef, 9);
    projet->plan(cle(choeur))->veille = Pose{0.0, 0.0, 0.0};
    ASSERT_TRUE(p->divert_direct(7));
    ASSERT_TRUE(p->_essai);
    EXPECT_TRUE(p->_essai->direct);
    EXPECT_EQ(p->_essai->retour_pgm, nef);
    // Counted in the director's rotation at once.
    EXPECT_EQ(p->directeur().divertissements_joues(), (std::vector<DivertId>{DivertId(std::int64_t{7})}));
    passe();
    plus_tard(1.0);
    ASSERT_EQ(phase(), "trajet");
    const double debut = now();
    EXPECT_EQ(p->_essai->montrer_a, debut + 1.0);
    EXPECT_EQ(p->_essai->sortir_a, debut + 9.0);
    EXPECT_EQ(compte("« Mouvement 7 » prêt — démarrage hors antenne"), 1u);
    EXPECT_EQ(p->_essai_detail()["etat_live"], "Prêt — démarrage hors antenne");
    // Off air for the entry margin.
    plus_tard(0.5);
    EXPECT_EQ(studio->mixer.pgm(), nef);
    plus_tard(0.5);
    EXPECT_EQ(studio->mixer.pgm(), choeur);
    EXPECT_TRUE(p->_essai->diffuse);
    EXPECT_EQ(compte("« Mouvement 7 » à l'antenne"), 1u);
    EXPECT_EQ(p->_essai_detail()["etat_live"], "À l'antenne");
    plus_tard(7.5);
    EXPECT_EQ(studio->mixer.pgm(), choeur);
    // The air goes back before the braking.
    plus_tard(0.5);
    EXPECT_EQ(studio->mixer.pgm(), nef);
    EXPECT_TRUE(p->_essai->rendu);
    EXPECT_EQ(phase(), "trajet");
    plus_tard(1.0);
    ASSERT_EQ(phase(), "retour");
    // To its REST pose: the whole picture of the centre pose.
    EXPECT_EQ(p->_essai->retour_pose, (Pose{0.0, 0.0, 0.0}));
    EXPECT_EQ(crop(choeur), std::nullopt);
    EXPECT_EQ(p->_essai_detail()["etat_live"], "Retour en veille");
    plus_tard(1.0);
    EXPECT_EQ(phase(), "aucun");
    EXPECT_EQ(compte("« Mouvement 7 » — essai terminé, caméra en veille"), 1u);
}

TEST_F(Essais, LivePlayWithoutRestPoseStaysWhereItEnds) {
    ASSERT_NO_FATAL_FAILURE(a_l_antenne(4.0));
    ASSERT_TRUE(p->_essai->diffuse);
    plus_tard(2.0);
    EXPECT_EQ(studio->mixer.pgm(), nef);
    EXPECT_EQ(phase(), "trajet");
    plus_tard(1.0);
    EXPECT_EQ(phase(), "aucun");
    EXPECT_EQ(compte("« Mouvement 7 » — essai terminé (pas de pose de veille : la caméra reste sur place)"), 1u);
}

TEST_F(Essais, LiveCameraGoneOfflineHandsTheAirBackAndAbandons) {
    ASSERT_NO_FATAL_FAILURE(a_l_antenne(20.0));
    rt(choeur)->calibrating.store(true);
    plus_tard(0.1);
    EXPECT_EQ(phase(), "aucun");
    EXPECT_EQ(studio->mixer.pgm(), nef);
    EXPECT_EQ(compte("« Mouvement 7 » — essai abandonné, caméra indisponible"), 1u);
}

TEST_F(Essais, StopDuringALivePlayHandsTheAirBackThenReturnsToRest) {
    ASSERT_NO_FATAL_FAILURE(a_l_antenne(10.0, Pose{0.0, 0.0, 0.0}));
    // During the run Stop only asks: the next pass gives the air back, then the camera brakes.
    ASSERT_TRUE(p->divert_arreter());
    EXPECT_TRUE(p->_essai->arret_demande);
    EXPECT_EQ(phase(), "trajet");
    plus_tard(0.5);
    EXPECT_EQ(studio->mixer.pgm(), nef);
    ASSERT_EQ(phase(), "retour");
    EXPECT_EQ(compte("« Mouvement 7 » — arrêté, retour à la veille"), 1u);
    plus_tard(1.0);
    EXPECT_EQ(phase(), "aucun");
    EXPECT_EQ(compte("« Mouvement 7 » — essai terminé, caméra en veille"), 1u);
}

TEST_F(Essais, ALivePlayThatCannotHandTheAirBackStopsInPlace) {
    ASSERT_NO_FATAL_FAILURE(a_l_antenne(4.0, Pose{0.0, 0.0, 0.0}));
    rt(nef)->calibrating.store(true);
    plus_tard(2.0);
    // Kept on air, said once, and the camera never travels back while seen.
    EXPECT_EQ(studio->mixer.pgm(), choeur);
    EXPECT_EQ(phase(), "trajet");
    plus_tard(1.0);
    EXPECT_EQ(phase(), "aucun");
    EXPECT_EQ(compte("Caméra de retour indisponible — choisissez un autre live"), 1u);
    EXPECT_EQ(compte("Retour au live indisponible : mouvement arrêté sur place, choisissez une caméra"), 1u);
    EXPECT_EQ(p->_etat(choeur).divert_debut, std::numeric_limits<double>::infinity());
    EXPECT_EQ(studio->mixer.pgm(), choeur);
}

TEST_F(Essais, AReturnCameraUnusableAtTheShowTimeAbandonsTheLivePlay) {
    mouvement(choeur, 7);
    ASSERT_TRUE(p->divert_direct(7));
    passe();
    plus_tard(1.0);
    ASSERT_EQ(phase(), "trajet");
    rt(nef)->calibrating.store(true);
    plus_tard(1.0);
    EXPECT_EQ(phase(), "aucun");
    EXPECT_EQ(compte("« Mouvement 7 » — essai abandonné, créneau ou caméra de retour indisponible"), 1u);
    EXPECT_EQ(studio->mixer.pgm(), nef);
}

TEST_F(Essais, AReturnThatIsNeverConfirmedAbandonsTheTrial) {
    mouvement(tribune, 20, Pose{0.10, 0.20, 0.50}, 0.1, 0.0, 0.0, 2.0);
    absolu->placer(0.10, 0.20, 0.50);
    ASSERT_TRUE(p->divert_jouer(20));
    passe();
    plus_tard(0.5);
    ASSERT_EQ(phase(), "trajet");
    plus_tard(2.0);
    ASSERT_EQ(phase(), "retour");
    // The camera keeps drifting away from its start.
    for (int i = 0; i < 30 && p->_essai; ++i) {
        absolu->placer(0.3 + 0.01 * i, 0.20, 0.50);
        plus_tard(0.5);
    }
    EXPECT_EQ(phase(), "aucun");
    EXPECT_EQ(compte("« Mouvement 20 » — essai abandonné, retour non confirmé"), 1u);
    EXPECT_EQ(absolu->recus().back(), "stop");
}

}  // namespace
}  // namespace vistrel::autopilot
