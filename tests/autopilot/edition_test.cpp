// The operator's edits on the project over the test control room, inline: a camera's plan made
// at its first gesture, the rest order, the movement queue and its favourite, the settings, the
// return to the rest pose; and the purge of everything that names a deleted zone or movement.
#include <gtest/gtest.h>

#include <filesystem>

#include "autopilot/essai_execution.hpp"
#include "vistrel/autopilot/apercus.hpp"
#include "vistrel/ptz/visca.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::autopilot {
namespace {

using essai_execution::Execution;
namespace m = maquette;
namespace fs = std::filesystem;

// Runs the editing calls against the fixture's project and looks at their effects: records changed
// in memory, message lines produced, and whether the working project file was written. The file
// check uses up its evidence, so a test calls sauve() once to clear earlier writes, acts, then
// calls it again for the verdict. cles() flattens the cameras to key#rank strings, so one
// comparison covers both order and rank. The purge tests fill the bridge's internal tables by
// hand, then check that entries naming deleted ids go and the others stay.
class Edition : public Execution {
protected:
    // Whether the working project was written since the last look.
    bool sauve() {
        const fs::path f = chemin_projet(Passerelle::TRAVAIL);
        const bool oui = fs::exists(f);
        // Deleting the file makes the next call answer for later writes alone; left in place, one
        // save would keep the following checks true.
        fs::remove(f);
        return oui;
    }
    std::vector<std::string> cles() {
        std::vector<std::string> r;
        for (const auto& plan : projet->cameras_par_rang()) r.push_back(plan->camera_key + "#" + std::to_string(plan->rang));
        return r;
    }
    std::string k(std::int64_t id, int rang) { return cle(id) + "#" + std::to_string(rang); }
};

TEST_F(Edition, ACameraJoinsTheProjectAtItsFirstGesture) {
    const auto existant = projet->plan(cle(nef));
    EXPECT_EQ(p->_plan_pour(nef), existant);
    sauve();
    const auto ouverte = camera("Orgue", "ptz");
    const auto fixe = camera("Porche");
    const auto plan = p->_plan_pour(ouverte);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->camera_key, cle(ouverte));
    EXPECT_EQ(plan->nom, "Orgue");
    EXPECT_EQ(plan->role, "ptz");
    // The project starts with three plans, so the fourth camera is ranked after them and, on the
    // next line, sits last in the list.
    EXPECT_EQ(plan->rang, 4);
    EXPECT_EQ(projet->cameras.back(), plan);
    EXPECT_EQ(p->_plan_pour(fixe)->role, "fixe");
    // A second request must hand back the same plan object, not add a duplicate for the same
    // camera key.
    EXPECT_EQ(p->_plan_pour(ouverte), plan);
    // Two plans were created since the last look, yet no file appeared: _plan_pour changes the
    // project in memory and leaves saving to its callers.
    EXPECT_FALSE(sauve());
    // Neither open nor in the project.
    const std::size_t n = projet->cameras.size();
    EXPECT_FALSE(p->_plan_pour(99));
    EXPECT_EQ(projet->cameras.size(), n);
    // Without a control room only the plans already there.
    OptionsPasserelle o;
    o.projet = projet;
    o.horloge = horloge;
    o.moteurs_en_fond = false;
    // This second bridge shares the project but has a null control room, so it cannot look up an
    // open camera's name or role to build a new plan from.
    Passerelle seule(hub, nullptr, o);
    EXPECT_EQ(seule._plan_pour(nef), existant);
    EXPECT_FALSE(seule._plan_pour(choeur + 1000));
}

TEST_F(Edition, CamerasTakeThePartialOrderGiven) {
    struct Cas {
        std::vector<std::string> donne;
        std::vector<std::string> attendu;
    };
    // The cases run on one project, each starting from the order the previous one left. From nef,
    // choeur, tribune, naming tribune gives tribune, nef, choeur. Naming choeur twice with an
    // unknown key then gives choeur, tribune, nef: the repeat and the stranger are skipped, and
    // cameras not named follow in their current order. An empty list keeps that order.
    const std::vector<Cas> cas{
        {{cle(tribune)}, {k(tribune, 1), k(nef, 2), k(choeur, 3)}},
        {{cle(choeur), "cam:9", cle(choeur)}, {k(choeur, 1), k(tribune, 2), k(nef, 3)}},
        {{}, {k(choeur, 1), k(tribune, 2), k(nef, 3)}},
    };
    for (const Cas& c : cas) {
        sauve();
        const auto r = p->cameras_reordonner(c.donne);
        EXPECT_EQ(cles(), c.attendu);
        EXPECT_EQ(r.size(), 3u);
        // The call returns bare camera keys, so the rank suffix is cut off before comparing.
        EXPECT_EQ(r.front(), c.attendu.front().substr(0, c.attendu.front().find('#')));
        // The file is written in the empty-list case too, although the order does not change.
        EXPECT_TRUE(sauve());
    }
}

TEST_F(Edition, TheMovementQueueTheFavouriteAndTheSettings) {
    auto d2 = mouvement(nef, 5, Pose{}, 0.1, 0.0, 0.0, 10.0);
    auto d0 = mouvement(choeur, 7, Pose{}, 0.1, 0.0, 0.0, 10.0);
    auto d1 = mouvement(tribune, 4, Pose{}, 0.1, 0.0, 0.0, 10.0);
    d2->rang = 2;
    d0->rang = 0;
    d1->rang = 1;
    // Ranked first, the unranked last.
    EXPECT_EQ(p->divert_reordonner({}), (std::vector<std::int64_t>{4, 5, 7}));
    EXPECT_EQ(p->divert_reordonner({7, 99, 7}), (std::vector<std::int64_t>{7, 4, 5}));
    // Ranks are renumbered from 1 along the new queue 7, 4, 5, so movement 5 goes from its initial
    // 2 to 3.
    EXPECT_EQ(d2->rang, 3);
    sauve();

    struct Cas {
        std::int64_t id;
        bool valeur;
        std::optional<std::int64_t> attendu;
    };
    // The steps build on each other and at most one movement is the favourite. Choosing 7 takes
    // the mark from 5. Withdrawing 5 while 7 holds it still leaves no favourite at all, and so
    // does choosing the unknown 99. Each step saves, those two included.
    for (const Cas& c : std::vector<Cas>{{5, true, 5}, {7, true, 7}, {5, false, std::nullopt}, {7, true, 7},
                                          {99, true, std::nullopt}}) {
        EXPECT_EQ(p->divert_favori(c.id, c.valeur), c.attendu);
        // Comparing an empty optional with a number gives false, so the cases without a favourite
        // also check that the mark is gone from both movements.
        EXPECT_EQ(d2->favori, c.attendu == 5);
        EXPECT_EQ(d0->favori, c.attendu == 7);
        EXPECT_FALSE(d1->favori);
        EXPECT_TRUE(sauve());
    }

    EXPECT_TRUE(p->reglages_modifier(Json{{"plan_minimum_s", 8}, {"inconnu", 1}}));
    EXPECT_EQ(projet->reglages.plan_minimum_s, 8.0);
    // The director must keep working on the same project object after a settings change, or it
    // would go on deciding with the old values.
    EXPECT_EQ(p->directeur().projet, projet);
    EXPECT_TRUE(sauve());
    const Reglages avant = projet->reglages;
    EXPECT_TRUE(p->reglages_modifier(Json::object()));
    EXPECT_EQ(projet->reglages, avant);
    EXPECT_TRUE(sauve());
    // Read by the settings reader: bounded, never refused.
    EXPECT_TRUE(p->reglages_modifier(Json{{"plan_minimum_s", "beaucoup"}, {"sortie_s", -3}}));
    // An unreadable value falls back to the default, not to the 8.0 set just before.
    EXPECT_EQ(projet->reglages.plan_minimum_s, Reglages{}.plan_minimum_s);
    EXPECT_EQ(projet->reglages.sortie_s, 0.0);
    sauve();
    // A settings body that is not an object is the one refusal here: it throws before anything is
    // saved.
    EXPECT_THROW(p->reglages_modifier(Json::array({1})), ErreurType);
    EXPECT_FALSE(sauve());
}

TEST_F(Edition, BackToTheRestPose) {
    const auto lignes = [&] { return nouvelles_lignes(); };
    // Reading the lines also consumes them, so this first call drops those left by the fixture's
    // setup.
    lignes();
    // No rest pose.
    EXPECT_FALSE(p->rejoindre_veille(tribune));
    EXPECT_EQ(lignes(), std::vector<std::string>{"Aucune pose de veille à rejoindre"});
    EXPECT_FALSE(p->rejoindre_veille(99));
    EXPECT_EQ(lignes(), std::vector<std::string>{"Aucune pose de veille à rejoindre"});
    auto plan_ferme = m::plan("cam:99", "ptz", 4);
    plan_ferme->nom = "Loge";
    plan_ferme->veille = Pose{0.1, 0.1, 0.1};
    projet->cameras.push_back(plan_ferme);
    // The plan for camera 99 now exists and has a rest pose, so the refusal moves on to the next
    // condition, an open camera, and the message can use the plan's name.
    EXPECT_FALSE(p->rejoindre_veille(99));
    EXPECT_EQ(lignes(), std::vector<std::string>{"Loge : caméra non ouverte"});

    // The motorised camera goes there in one absolute move, zoom included.
    projet->plan(cle(tribune))->nom = "Tribune";
    projet->plan(cle(tribune))->veille = Pose{0.25, -0.1, 0.4};
    EXPECT_TRUE(p->rejoindre_veille(tribune));
    EXPECT_EQ(absolu->envoyes(), (std::vector<std::array<double, 3>>{{0.25, -0.1, 0.4}}));
    EXPECT_EQ(lignes(), std::vector<std::string>{"Tribune : retour en position de veille"});

    // A VISCA camera cannot: said once an episode, again 60 s later.
    rt(tribune)->ptz.store(std::make_shared<ptz::ViscaIPBackend>("127.0.0.1", 9));
    const std::string impossible =
        "Tribune : ne sait pas rejoindre une position (pas d'AbsoluteMove sur ce type de caméra)";
    EXPECT_FALSE(p->rejoindre_veille(tribune));
    EXPECT_EQ(lignes(), std::vector<std::string>{impossible});
    horloge->avancer(59.0);
    EXPECT_FALSE(p->rejoindre_veille(tribune));
    EXPECT_TRUE(lignes().empty());
    // 59 + 1 reaches exactly 60 s, so the limit is inclusive. The refused attempt at 59 s did not
    // restart the delay, or this one would be silent too.
    horloge->avancer(1.0);
    EXPECT_FALSE(p->rejoindre_veille(tribune));
    EXPECT_EQ(lignes(), std::vector<std::string>{impossible});
    // Still the single move from the earlier success: the refused attempts sent nothing to the
    // recording backend.
    EXPECT_EQ(absolu->envoyes().size(), 1u);
    rt(tribune)->ptz.store(absolu);
}

TEST_F(Edition, APurgeLeavesNothingNamingTheDeletedIds) {
    auto d8 = mouvement(choeur, 8, Pose{}, 0.1, 0.0, 0.0, 10.0);
    auto d9 = mouvement(choeur, 9, Pose{}, 0.1, 0.0, 0.0, 10.0);
    // Cameras held: the motorised one on zone 4, Nef on zone 5 (gone with it), Choeur on movement 9.
    p->_etat(tribune) = essai_pont::etat_cam("tracking", "tracking", 4);
    p->_etat(nef) = essai_pont::etat_cam("tracking", "tracking", 5);
    p->_etat(choeur) = essai_pont::etat_cam("divertissement", "divertissement");
    p->_etat(choeur).divert_id = 9;
    // State is kept by camera id whether or not the camera is open, so the purge has to go through
    // the state table and not just the open cameras.
    p->_etat(77) = essai_pont::etat_cam("tracking", "tracking", 4);  // a camera not open
    p->_etat(78) = essai_pont::etat_cam("tracking", "tracking", 6);
    rt(nef)->active_shot.store(std::make_shared<const Json>(Passerelle::plan_auto_pilot("Zone 5", Json::array())));
    // Anchors are keyed by zone id, while the two preview tables below are keyed by movement id.
    // Each table gets an entry to delete, and two of them also get a neighbour that must survive.
    p->_ancrages[4] = {tribune, Quatre{0.1, 0.1, 0.2, 0.2}, std::nullopt, std::nullopt};
    p->_ancrages[3] = {tribune, Quatre{0.1, 0.1, 0.2, 0.2}, std::nullopt, std::nullopt};
    p->_apercus_pris[9] = {Pose{}, 1.0};
    p->_apercus_pris[8] = {Pose{}, 1.0};
    p->_apercus_demandes[9] = std::make_shared<const int>(0);
    std::vector<std::string> lignes_avant = page();

    // With nothing named, the director is still asked and nothing else changes.
    p->_purger();
    EXPECT_EQ(p->_ancrages.size(), 2u);
    EXPECT_EQ(p->_etat(tribune).zone_id, 4);

    p->_purger({4, 5}, {9});
    EXPECT_FALSE(p->_ancrages.contains(4));
    EXPECT_TRUE(p->_ancrages.contains(3));
    EXPECT_FALSE(p->_apercus_pris.contains(9));
    EXPECT_TRUE(p->_apercus_pris.contains(8));
    EXPECT_TRUE(p->_apercus_demandes.empty());
    // The explicit 64-bit 77 gives the braced list a single element type, which the loop needs to
    // deduce it.
    for (const auto id : {tribune, nef, choeur, std::int64_t{77}}) {
        const _EtatCam& e = p->_etat(id);
        EXPECT_EQ(e.etat, "veille") << id;
        EXPECT_FALSE(e.zone_id) << id;
        EXPECT_FALSE(e.divert_id) << id;
        EXPECT_FALSE(e.pose_visee) << id;
    }
    EXPECT_EQ(p->_etat(78).zone_id, 6);
    // Resetting the state is not enough: a camera that was tracking may still be moving, so the
    // purge must also stop its motors.
    EXPECT_TRUE(arrete(tribune));
    EXPECT_FALSE(rt(nef)->active_shot.load());
    (void)d8;
    (void)d9;
}

TEST_F(Edition, ARestPoseWithoutAFreshPictureIsStoredWithoutPhoto) {
    auto plan = projet->plan(cle(tribune));
    plan->nom = "Tribune";
    plan->veille_apercu = enregistrer_apercu(cv::Mat(36, 64, CV_8UC3, cv::Scalar(9, 9, 9)));
    // The name is copied because the plan's own field is emptied by the later capture, and the
    // test still needs it to look for the file.
    const std::string ancienne = plan->veille_apercu;
    nouvelles_lignes();
    // Silent camera: nothing stored, nothing saved.
    sauve();
    // True here does not mean a pose was stored: the camera answered no position, and the failure
    // shows only in the message line. False is the answer for an unknown camera, checked at the
    // end.
    EXPECT_TRUE(p->capturer_veille(tribune));
    EXPECT_FALSE(plan->veille);
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"Tribune : position illisible, pose non enregistrée"});
    EXPECT_FALSE(sauve());
    // Moving, without a zoom, its last picture 2 s old: the pose is taken all the same.
    {
        std::lock_guard l(absolu->m);
        absolu->position = ptz::Position{0.3, 0.1, std::nullopt, true};
    }
    horloge->avancer(2.0);
    EXPECT_TRUE(p->capturer_veille(tribune));
    // The missing zoom is stored as 0.0, since a pose has no way to say that an axis is unknown.
    EXPECT_EQ(plan->veille, (Pose{0.3, 0.1, 0.0}));
    // The old photo is dropped because it shows the previous framing; keeping it would illustrate
    // the new pose with the wrong picture.
    EXPECT_EQ(plan->veille_apercu, "");
    EXPECT_EQ(nouvelles_lignes(),
              std::vector<std::string>{"Tribune : photo de veille non enregistrée (aucune image fraîche ; recapturez "
                                       "quand la caméra filme)"});
    EXPECT_TRUE(sauve());
    EXPECT_FALSE(fs::exists(chemin_apercu(ancienne)));
    // Neither in the project nor open.
    EXPECT_FALSE(p->capturer_veille(99));
}

// The bridge with the creations it remembers in view.
class PasserelleCreations : public Passerelle {
public:
    using Passerelle::Passerelle;
    using app::Passerelle::_creations;
};

TEST_F(Edition, APurgeForgetsTheCreationsThatNameADeletedMovement) {
    OptionsPasserelle o;
    o.projet = projet;
    o.horloge = horloge;
    o.moteurs_en_fond = false;
    PasserelleCreations pont(hub, studio.get(), o);
    pont._creations.stocker("r8", {choeur, 8});
    pont._creations.stocker("r9", {choeur, 9});
    // A creation may carry no movement id. It names nothing that was deleted, so the purge must
    // leave it.
    pont._creations.stocker("rien", {choeur, std::nullopt});
    pont._purger({}, {9});
    EXPECT_TRUE(pont._creations.contient("r8"));
    EXPECT_FALSE(pont._creations.contient("r9"));
    EXPECT_TRUE(pont._creations.contient("rien"));
    // Kept in their order.
    EXPECT_EQ(pont._creations.entrees().front().first, "r8");
    // The purge must not shrink or reset the store's limit while removing entries.
    EXPECT_EQ(pont._creations.capacite(), app::Passerelle::CREATIONS_RETENUES);
}

}  // namespace
}  // namespace vistrel::autopilot
