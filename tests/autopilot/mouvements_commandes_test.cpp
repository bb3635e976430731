// The movement orders the page sends with a request id, and the camera drafts movements are
// created from, over the control room of essai_execution, inline on the test clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "autopilot/essai_mouvements.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::autopilot {
namespace {

using essai_mouvements::Essais;
using essai_mouvements::VideosOccupees;

// The members are taken by value, so the action is written into a copy. An action already among
// them would be overwritten.
Json ordre(const std::string& action, Json membres = Json::object()) {
    membres["action"] = action;
    return membres;
}

// Movements 7 on choeur and 9 on nef are there before each test, and tribune receives none here.
// The numbers matter further down: the next id and the next default name are both expected to be
// 10.
class Commandes : public Essais {
protected:
    void SetUp() override {
        Essais::SetUp();
        mouvement(choeur, 7);
        mouvement(nef, 9);
        // Reading the new lines also consumes them, so a test starts with no line left over from
        // the set-up.
        nouvelles_lignes();
    }
};

// A command's result is kept in _resultats_mouvements under its request id, and a repeat of that
// id gets the kept answer without being carried out.
TEST_F(Commandes, ARequestSentTwiceActsOnce) {
    const Json play = ordre("divert_play", {{"divert_id", 7}, {"requete", "clic-1"}});
    EXPECT_TRUE(p->commander_mouvement(play));
    ASSERT_TRUE(p->_essai);
    EXPECT_EQ(p->_essai->requete, "clic-1");
    passe();
    const double debut = p->_essai->debut;
    nouvelles_lignes();
    EXPECT_TRUE(p->commander_mouvement(play));
    EXPECT_TRUE(nouvelles_lignes().empty());
    // An unchanged start time shows that the trial was not begun again, which a bare true could
    // not prove.
    EXPECT_EQ(p->_essai->debut, debut);
    // A failure is remembered too: sent again once possible, it still fails without trying.
    const Json inconnu = ordre("divert_play", {{"divert_id", 11}, {"requete", "clic-2"}});
    EXPECT_FALSE(p->commander_mouvement(inconnu));
    EXPECT_EQ(nouvelles_lignes(), (std::vector<std::string>{"Mouvement indisponible : consultez le journal"}));
    mouvement(choeur, 11);
    // Movement 11 exists by now, so a fresh attempt could work. The false comes from memory, which
    // is also why no sentence is logged and movement 7 keeps the trial.
    EXPECT_FALSE(p->commander_mouvement(inconnu));
    EXPECT_TRUE(nouvelles_lignes().empty());
    EXPECT_EQ(p->_essai->divert_id, 7);
    // Without an id a command is carried out every time and never remembered.
    const std::size_t retenues = p->_resultats_mouvements.size();
    EXPECT_TRUE(p->commander_mouvement(ordre("divert_play", {{"divert_id", 9}})));
    EXPECT_TRUE(p->commander_mouvement(ordre("divert_play", {{"divert_id", 9}})));
    // The first play of 9 replaces the trial of 7, the second replaces the trial of 9. This
    // sentence can therefore come only from the second, and its single occurrence shows that both
    // plays were carried out.
    EXPECT_EQ(compte("« Mouvement 9 » — essai abandonné, remplacé par « Mouvement 9 »"), 1u);
    EXPECT_EQ(p->_resultats_mouvements.size(), retenues);
    // A play sent without an id leaves an empty text here. Stops are compared with this field, so
    // it has to be cleared from one play to the next.
    EXPECT_EQ(p->_essai->requete, "");
}

TEST_F(Commandes, The33rdIdEvictsTheFirstAndIdsCountBy80Characters) {
    for (int i = 0; i < 33; ++i)
        EXPECT_TRUE(p->commander_mouvement(ordre("divert_stop", {{"requete", "arret-" + std::to_string(i)}})));
    // The memory holds 32 results: with arret-0 to arret-32 sent, the 33rd pushes out arret-0.
    EXPECT_EQ(p->_resultats_mouvements.size(), 32u);
    // Evicted: carried out anew; still remembered: answered from memory.
    EXPECT_TRUE(p->commander_mouvement(ordre("divert_play", {{"divert_id", 7}, {"requete", "arret-0"}})));
    ASSERT_TRUE(p->_essai);
    // The trial is dropped by hand, so that the next play, if carried out, would leave a new one
    // to see.
    p->_essai.reset();
    EXPECT_TRUE(p->commander_mouvement(ordre("divert_play", {{"divert_id", 7}, {"requete", "arret-32"}})));
    // The answer was true, yet nothing plays: it is the result kept for the Stop sent as arret-32.
    // The id alone is the key, and the action that comes with it is not compared.
    EXPECT_FALSE(p->_essai);
    // Ids are cut to 80 characters. Eighty x followed by "a" or by "b" become the same id, so the
    // second play is answered from memory.
    const std::string long_id(80, 'x');
    EXPECT_TRUE(p->commander_mouvement(ordre("divert_play", {{"divert_id", 7}, {"requete", long_id + "a"}})));
    ASSERT_TRUE(p->_essai);
    EXPECT_EQ(p->_essai->requete, long_id);
    p->_essai.reset();
    EXPECT_TRUE(p->commander_mouvement(ordre("divert_play", {{"divert_id", 7}, {"requete", long_id + "b"}})));
    EXPECT_FALSE(p->_essai);
}

TEST_F(Commandes, StopNamingAnotherMovementOrAnOlderPlayIsRefused) {
    // No trial: a Stop is done.
    EXPECT_TRUE(p->commander_mouvement(ordre("divert_stop", {{"divert_id", 7}, {"lecture", "x"}})));
    ASSERT_TRUE(p->commander_mouvement(ordre("divert_play", {{"divert_id", 7}, {"requete", "lecture-2"}})));
    nouvelles_lignes();
    // Two separate checks guard a Stop. The movement it names must be the one on trial, here 9
    // against 7, and then the play it names in "lecture" must be the id kept by the trial, here
    // lecture-1 against lecture-2. Each refusal has its own sentence.
    EXPECT_FALSE(p->commander_mouvement(ordre("divert_stop", {{"divert_id", 9}, {"lecture", "lecture-2"}})));
    EXPECT_FALSE(p->commander_mouvement(ordre("divert_stop", {{"divert_id", 7}, {"lecture", "lecture-1"}})));
    EXPECT_EQ(nouvelles_lignes(), (std::vector<std::string>{"Ce mouvement a été remplacé : arrêt ignoré",
                                                            "Une nouvelle lecture a commencé : ancien arrêt ignoré"}));
    // Both refused Stops leave the trial in the phase it was in.
    EXPECT_EQ(p->_essai->phase, "aller");
    // After a play without id, any Stop naming a play is an older one's.
    ASSERT_TRUE(p->commander_mouvement(ordre("divert_play", {{"divert_id", 9}})));
    // The running trial has an empty id, which differs from lecture-2, so the Stop is refused even
    // though it names no movement.
    EXPECT_FALSE(p->commander_mouvement(ordre("divert_stop", {{"lecture", "lecture-2"}})));
    EXPECT_EQ(p->_essai->divert_id, 9);
}

TEST_F(Commandes, ABusyClipRefusesPlayNotStop) {
    studio->videos = std::make_shared<VideosOccupees>();
    EXPECT_FALSE(p->commander_mouvement(ordre("divert_play", {{"divert_id", 7}})));
    EXPECT_FALSE(p->commander_mouvement(ordre("divert_direct", {{"divert_id", 7}})));
    EXPECT_TRUE(p->commander_mouvement(ordre("divert_stop")));
    // Two sentences for three commands: both plays are refused and the Stop goes through without a
    // word.
    EXPECT_EQ(nouvelles_lignes(), (std::vector<std::string>{"Une vidéo est en cours — utilisez Stop",
                                                            "Une vidéo est en cours — utilisez Stop"}));
    EXPECT_FALSE(p->_essai);
}

TEST_F(Commandes, RefusalsSayTheirSentence) {
    struct Cas {
        Json commande;
        std::string phrase;
    };
    // An empty phrase marks the command that must succeed. It comes last because the trial it
    // starts is examined after the loop. Its empty "projet" is accepted, whereas "Autre" is
    // refused as another project.
    const std::vector<Cas> cas{
        {ordre("divert_play", {{"divert_id", 7}, {"projet", "Autre"}}), "Le projet a changé : commande abandonnée"},
        {ordre("divert_play", {{"divert_id", "x"}}), "impossible de convertir en entier : 'x'"},
        {ordre("divert_tourner", {{"divert_id", 7}}), "Commande de mouvement inconnue"},
        {ordre("divert_play"), "Mouvement indisponible : consultez le journal"},
        {ordre("divert_direct"), "Mouvement introuvable"},
        {ordre("divert_direct", {{"divert_id", 7}, {"projet", ""}, {"requete", "direct-1"}}), ""},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.commande.dump());
        nouvelles_lignes();
        const bool ok = p->commander_mouvement(c.commande);
        EXPECT_EQ(ok, c.phrase.empty());
        if (!c.phrase.empty()) {
            const auto lignes = nouvelles_lignes();
            ASSERT_FALSE(lignes.empty());
            // Only the last line is compared, because a refusal may log other lines before its
            // sentence.
            EXPECT_EQ(lignes.back(), c.phrase);
            // Run a second time, directly, the command gives the same sentence in its result. That
            // is possible because the refused rows carry no request id and change nothing.
            EXPECT_EQ(p->_executer_mouvement(c.commande)["message"], c.phrase);
        }
    }
    // The Live play started by its command keeps the command's id.
    ASSERT_TRUE(p->_essai);
    EXPECT_TRUE(p->_essai->direct);
    EXPECT_EQ(p->_essai->requete, "direct-1");
}

// ---- drafts --------------------------------------------------------------------------------------

TEST_F(Commandes, TheStartPoseIsReadFromTheCameraAndTakenAgain) {
    absolu->placer(0.1, 0.2, 0.3);
    // The count of camera readings shows that an unknown point name such as "b" is refused before
    // the camera is asked anything.
    const int lues = absolu->lectures.load();
    EXPECT_FALSE(p->divert_point(tribune, "b", false));
    EXPECT_EQ(absolu->lectures.load(), lues);
    EXPECT_FALSE(p->divert_point(999, "depart", false));
    // "a" is accepted as another name for the start: the draft lists it as "depart".
    ASSERT_TRUE(p->divert_point(tribune, "a", false));
    EXPECT_EQ(p->divert_brouillon(tribune), (std::vector<std::string>{"depart"}));
    EXPECT_EQ(p->_brouillon_divert[tribune]["depart"], (Pose{0.1, 0.2, 0.3}));
    EXPECT_EQ(compte(projet->plan(cle(tribune))->nom + " : pose de départ du mouvement prise"), 1u);
    absolu->placer(0.4, 0.5, 0.6);
    ASSERT_TRUE(p->divert_point(tribune, "depart", false));
    EXPECT_EQ(p->_brouillon_divert[tribune]["depart"], (Pose{0.4, 0.5, 0.6}));
    // Unreadable: said, and the draft as it was.
    absolu->placer(0.7, 0.7, 0.7, true);
    // The call still returns true although nothing was taken: the failure shows in the log
    // sentence and in the unchanged draft, not in the result.
    ASSERT_TRUE(p->divert_point(tribune, "depart", false));
    EXPECT_EQ(p->_brouillon_divert[tribune]["depart"], (Pose{0.4, 0.5, 0.6}));
    EXPECT_EQ(compte(projet->plan(cle(tribune))->nom + " : position illisible, point non pris"), 1u);
    p->divert_annuler(tribune);
    EXPECT_TRUE(p->divert_brouillon(tribune).empty());
    // Cancelling once more, with no draft left, has to go through quietly.
    p->divert_annuler(tribune);
}

TEST_F(Commandes, CreationFromTheDraftIsBornAtZeroSpeeds) {
    const std::size_t avant = projet->plan(cle(tribune))->divertissements.size();
    // No start pose: refused, and the refusal remembered under its id.
    EXPECT_FALSE(p->divert_creer(tribune, "creation-1"));
    EXPECT_EQ(compte("Mouvement : il manque la pose de départ"), 1u);
    absolu->placer(0.1, 0.2, 0.3);
    ASSERT_TRUE(p->divert_point(tribune, "depart", false));
    // The start pose is there by now, but the id creation-1 is already bound to its refusal. The
    // sentence still counted once shows that nothing was tried again, so a new attempt needs a new
    // id.
    EXPECT_FALSE(p->divert_creer(tribune, "creation-1"));
    EXPECT_EQ(compte("Mouvement : il manque la pose de départ"), 1u);
    const auto id = p->divert_creer(tribune, "creation-2");
    ASSERT_TRUE(id);
    // Ids 7 and 9 are taken. The new one is one above the highest, and the gap at 8 is not filled.
    EXPECT_EQ(*id, 10);
    const auto d = projet->divertissement(*id);
    ASSERT_TRUE(d);
    EXPECT_EQ(projet->plan(cle(tribune))->divertissements.size(), avant + 1);
    // Both are the same record, not equal copies: what the project hands out by id is what the
    // camera's plan holds.
    EXPECT_EQ(projet->plan(cle(tribune))->divertissements.back(), d);
    EXPECT_EQ(d->camera_key, cle(tribune));
    EXPECT_EQ(d->depart, (Pose{0.1, 0.2, 0.3}));
    EXPECT_EQ(d->v_pan, 0.0);
    EXPECT_EQ(d->v_tilt, 0.0);
    EXPECT_EQ(d->v_zoom, 0.0);
    EXPECT_FALSE(d->mesuree);
    EXPECT_EQ(d->duree_s, 20.0);
    // Creating consumes the draft, so another movement needs its start pose taken again.
    EXPECT_TRUE(p->divert_brouillon(tribune).empty());
    EXPECT_EQ(compte("Mouvement « " + d->name + " » créé sur " + projet->plan(cle(tribune))->nom), 1u);
    // The same request again: the first one's movement for its camera, none for another.
    EXPECT_EQ(p->divert_creer(tribune, "creation-2"), id);
    // The remembered movement belongs to tribune, so asking for choeur under the same id gives
    // nothing and creates nothing.
    EXPECT_EQ(p->divert_creer(choeur, "creation-2"), std::nullopt);
    EXPECT_EQ(projet->plan(cle(tribune))->divertissements.size(), avant + 1);
    // Not playable on air until adjusted and measured.
    EXPECT_FALSE(p->commander_mouvement(ordre("divert_direct", {{"divert_id", *id}})));
    EXPECT_EQ(nouvelles_lignes().back(), "Mouvement désactivé, à régler ou à mesurer dans Comportement");
}

TEST_F(Commandes, TakeAndCreateOnlyRetakesAnExistingDraft) {
    absolu->placer(0.1, 0.2, 0.3);
    const std::size_t avant = projet->plan(cle(tribune))->divertissements.size();
    // No draft: the orientation is read, then nothing at all.
    const int lues = absolu->lectures.load();
    nouvelles_lignes();
    ASSERT_TRUE(p->divert_point(tribune, "depart", true));
    // The camera is read even with no draft to complete. The order shows: the reading comes first,
    // the look for a draft second.
    EXPECT_GT(absolu->lectures.load(), lues);
    EXPECT_TRUE(nouvelles_lignes().empty());
    EXPECT_TRUE(p->divert_brouillon(tribune).empty());
    // With one: the pose taken again and the movement made from it.
    ASSERT_TRUE(p->divert_point(tribune, "depart", false));
    absolu->placer(0.3, 0.2, 0.1);
    ASSERT_TRUE(p->divert_point(tribune, "depart", true));
    const auto& liste = projet->plan(cle(tribune))->divertissements;
    ASSERT_EQ(liste.size(), avant + 1);
    // The movement starts from the second reading, not from the pose first put in the draft.
    EXPECT_EQ(liste.back()->depart, (Pose{0.3, 0.2, 0.1}));
}

TEST_F(Commandes, AStopNamingItsOwnPlayOrNoneStopsIt) {
    ASSERT_TRUE(p->commander_mouvement(ordre("divert_play", {{"divert_id", 7}, {"requete", "lecture-2"}})));
    // The movement id may come as text: "7" names movement 7. The play named is the trial's own,
    // so both checks pass.
    EXPECT_TRUE(p->commander_mouvement(ordre("divert_stop", {{"divert_id", "7"}, {"lecture", "lecture-2"}})));
    ASSERT_TRUE(p->_essai);
    EXPECT_EQ(p->_essai->phase, "retour");
    EXPECT_EQ(compte("« Mouvement 7 » — arrêté, retour à la pose de départ"), 1u);
    // During the return a Stop changes nothing.
    EXPECT_TRUE(p->commander_mouvement(ordre("divert_stop")));
    // The second Stop is answered true, yet the return is neither restarted nor cut short.
    EXPECT_EQ(p->_essai->phase, "retour");
    p->_essai.reset();
    ASSERT_TRUE(p->commander_mouvement(ordre("divert_play", {{"divert_id", 9}})));
    // An empty "lecture" counts as naming no play, so this Stop is accepted against a trial that
    // has no id.
    EXPECT_TRUE(p->commander_mouvement(ordre("divert_stop", {{"lecture", ""}})));
    EXPECT_EQ(p->_essai->phase, "retour");
}

TEST_F(Commandes, NamesAreTrimmedAndBlanksTakeTheDefault) {
    struct Cas {
        std::string nom;
        std::string attendu;
    };
    // The blank name becomes "Mouvement 10" because the highest number among the existing names is
    // 9. The record created just before does not count, since "Travelling" carries no number.
    for (const Cas& c : std::vector<Cas>{{"  Travelling  ", "Travelling"}, {"   ", "Mouvement 10"}}) {
        // The draft is written by hand on each turn, because a creation uses it up.
        p->_brouillon_divert[choeur]["depart"] = Pose{};
        const auto d = p->_creer_divert(choeur, c.nom, 12.5);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->name, c.attendu);
        EXPECT_EQ(d->duree_s, 12.5);
    }
}

}  // namespace
}  // namespace vistrel::autopilot
