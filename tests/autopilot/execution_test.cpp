// The director's decisions carried out over a real control room, orders inline on a test clock:
// fixed cameras' crops, a motorised camera placed on its zone, rest poses, stops, clips, cuts, and
// movements played (one departure and one stop, or a crop sliding along).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "autopilot/essai_execution.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/studio/divertissements.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/vision/cadrage.hpp"

namespace vistrel::autopilot {
namespace {

using essai_execution::Execution;
using essai_pont::etat_cam;

// The ASSERT guards the dereference below it, but leaves only this helper: after a missing crop
// the calling test goes on, so `cas` is what tells which case failed.
void proche(const std::optional<Quatre>& vu, const Quatre& attendu, const std::string& cas) {
    ASSERT_TRUE(vu) << cas;
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR((*vu)[i], attendu[i], 1e-9) << cas << " [" << i << "]";
}

// x and y are the box's top-left corner, in fractions of the picture: the box at 0.45, 0.05 wide,
// has its centre at 0.475, on which the expected crops are built.
Personne sujet(double x, double y, double w, double h, std::int64_t tid = 7) {
    Personne p;
    p.x = x;
    p.y = y;
    p.w = w;
    p.h = h;
    p.track_id = tid;
    return p;
}

// The crop rules tested without any decision: each test sets the rules and the project's follow
// switch, then calls `_cadre_zone_suivi` directly with a zone and a person of its choosing.
class Cadrage : public Execution {
protected:
    // Framing rules whose wanted body height is `hauteur` (the head over the head-to-body ratio).
    void regles(bool zoom_auto, double hauteur = 0.5) {
        // Starts from the default rules, so a test depends on them for everything except the zoom
        // switch and the head height.
        vision::ReglesCadrage r;
        r.zoom_auto = zoom_auto;
        const double tete = hauteur * vision::RAPPORT_TETE_CORPS;
        r.hauteur_tete = tete;
        if (tete < 0.02) {
            // Below the settings' bounds: only the breathing, flat, asks for such a size.
            r.osc = true;
            // Equal bounds leave the oscillation no amplitude, so the wanted size is the same at
            // whatever time the crop is computed.
            r.osc_min = r.osc_max = tete;
        }
        // The whole rule set is replaced by a new immutable one, never edited in place: a reader
        // that loaded the former pointer keeps consistent rules.
        studio->cadrage.store(std::make_shared<const vision::ReglesCadrage>(r));
    }
    Zone zone_dessinee(Quatre rect, std::int64_t max_personnes = 1) {
        // A copy of the project's zone 1: its id still leads to that zone's tracking in the table,
        // while the project's own zone keeps its rectangle.
        Zone z = *projet->zone(1);
        z.rect = rect;
        z.max_personnes = max_personnes;
        return z;
    }
};

// Crops are square in fractions of the picture. From a rectangle the side is its longer dimension
// times 1.3: 0.2 x 1.3 = 0.26, centred on (0.5, 0.45), hence 0.37 and 0.32. Near an edge the crop
// slides without shrinking: centred on 0.9 it would start at 0.77 and end at 1.03, so it starts at
// 0.74.
TEST_F(Cadrage, AFixedCamerasCropFramesTheRectangleOrItsSubject) {
    // Height 0.2 for a wanted 0.5 gives a side of 0.2 / 0.5 = 0.4 around (0.475, 0.4), so the crop
    // starts at (0.275, 0.2). Without automatic zoom the side stays the rectangle's 0.26 and only
    // the centre follows the person.
    const Personne debout = sujet(0.45, 0.3, 0.05, 0.2);
    // 0.01 / 0.5 asks for a side of 0.02, raised to the floor of 0.12 and centred on 0.505: the
    // crop starts at 0.445.
    const Personne minuscule = sujet(0.5, 0.5, 0.01, 0.01);
    // Even with the wanted height held at 0.05, 0.06 / 0.05 = 1.2 exceeds the picture, so the side
    // is capped at 1 and the origin falls back to 0.
    const Personne grand = sujet(0.2, 0.2, 0.02, 0.06);
    const struct {
        std::string cas;
        bool suiveur, zoom_auto;
        double hauteur;
        std::optional<Quatre> rect;
        const Personne* sujet;
        // Empty when no crop at all is expected, which differs from the whole picture {0, 0, 1,
        // 1}: there is then neither a rectangle nor a subject that may be followed.
        std::optional<Quatre> cadre;
    } cas[] = {
        {"rectangle seul", false, true, 0.5, Quatre{0.4, 0.4, 0.2, 0.1}, &debout, Quatre{0.37, 0.32, 0.26, 0.26}},
        {"glissé au bord", false, true, 0.5, Quatre{0.85, 0.1, 0.1, 0.2}, nullptr, Quatre{0.74, 0.07, 0.26, 0.26}},
        {"sujet, zoom auto", true, true, 0.5, Quatre{0.4, 0.4, 0.2, 0.1}, &debout, Quatre{0.275, 0.2, 0.4, 0.4}},
        {"taille du dessin", true, false, 0.5, Quatre{0.1, 0.1, 0.2, 0.1}, &debout, Quatre{0.345, 0.27, 0.26, 0.26}},
        {"jamais sous 0.12", true, true, 0.5, std::nullopt, &minuscule, Quatre{0.445, 0.445, 0.12, 0.12}},
        {"hauteur voulue 0.05 au moins", true, true, 0.01, std::nullopt, &grand, Quatre{0.0, 0.0, 1.0, 1.0}},
        {"rien à suivre ni dessin", true, true, 0.5, std::nullopt, nullptr, std::nullopt},
        {"suiveur éteint, reconnaissance", false, true, 0.5, std::nullopt, &debout, std::nullopt},
    };
    // The follow switch belongs to the project and the rules to the control room, so both are set
    // again for each row and nothing carries over from the row before.
    for (const auto& c : cas) {
        projet->reglages.suiveur = c.suiveur;
        regles(c.zoom_auto, c.hauteur);
        Zone z = *projet->zone(1);
        z.rect = c.rect;
        const auto cadre = p->_cadre_zone_suivi(z, c.sujet, now());
        if (!c.cadre) {
            EXPECT_FALSE(cadre) << c.cas;
        } else {
            proche(cadre, *c.cadre, c.cas);
        }
    }
}

// The group's crop comes from the geometry held in the table's tracking of the zone, and the
// method writes its verdict back there as `limite_cadrage`. The steps share that one record, so
// their order matters.
TEST_F(Cadrage, AnOverflowingGroupShowsTheWholePictureAndSaysSo) {
    regles(true);
    auto* suivi = p->table->_suivi(1);
    // Points into the table itself: what is changed through it below is what the next framing
    // reads.
    ASSERT_TRUE(suivi);
    // A group as wide as the picture: its ideal crop leaves it on the left.
    suivi->groupement = Json{{"membres", {3, 4}},
                             {"geometrie", {{"centre", {0.55, 0.5}}, {"hauteur_tete", 0.05}, {"boite", {0.0, 0.3, 1.0, 0.4}}}}};
    const Zone groupe = zone_dessinee({0.4, 0.4, 0.2, 0.1}, 3);
    proche(p->_cadre_zone_suivi(groupe, nullptr, now()), {0.0, 0.0, 1.0, 1.0}, "débordant");
    EXPECT_EQ(p->table->groupe(1).at("limite_cadrage"), true);

    // A narrow group fits: the flag falls back.
    suivi->groupement["geometrie"]["boite"] = {0.45, 0.3, 0.1, 0.4};
    // Only the width is checked here: any crop narrower than the picture proves that the group
    // fitted.
    const auto etroit = p->_cadre_zone_suivi(groupe, nullptr, now());
    ASSERT_TRUE(etroit);
    EXPECT_LT((*etroit)[2], 1.0);
    EXPECT_EQ(p->table->groupe(1).at("limite_cadrage"), false);

    // Following off: the drawn rectangle, the flag untouched.
    suivi->groupement.erase("limite_cadrage");
    // The flag was erased just before, so its absence afterwards proves that this path does not
    // write it; a flag left at false could not tell.
    projet->reglages.suiveur = false;
    proche(p->_cadre_zone_suivi(groupe, nullptr, now()), {0.37, 0.32, 0.26, 0.26}, "suiveur éteint");
    EXPECT_FALSE(p->table->groupe(1).contains("limite_cadrage"));

    // No member retained: framed as one subject.
    projet->reglages.suiveur = true;
    // The old geometry is still in the record, yet an empty member list is enough to set it aside:
    // the crop is the single subject's, 0.2 / 0.5 = 0.4 on a side.
    suivi->groupement["membres"] = Json::array();
    const Personne debout = sujet(0.45, 0.3, 0.05, 0.2);
    proche(p->_cadre_zone_suivi(groupe, &debout, now()), {0.275, 0.2, 0.4, 0.4}, "sans membres");
    EXPECT_FALSE(p->table->groupe(1).contains("limite_cadrage"));
}

// Being seen in the zone is not enough: `_sujet` needs a lock in the table and the locked track
// among the people last observed on that camera.
TEST_F(Cadrage, TheSubjectIsTheLockedPersonOnly) {
    // Two people, tracks 7 and 8, in pixel boxes. Neither is locked yet, so the first lookup must
    // find nobody rather than choose one.
    analyse(nef, {{10, 5, 14, 13, 7, 0.9, 0}, {30, 5, 50, 35, 8, 0.9, 0}});
    observer();
    EXPECT_FALSE(p->_sujet(1, cle(nef)));
    p->table->cible(1)->sujet = 7;
    ASSERT_TRUE(p->_sujet(1, cle(nef)));
    EXPECT_EQ(p->_sujet(1, cle(nef))->track_id, 7);
    EXPECT_FALSE(p->_sujet(std::nullopt, cle(nef)));
    EXPECT_FALSE(p->_sujet(1, "cam:999"));
    // Track 9 is locked but was not observed: the lookup comes back empty instead of falling back
    // on 7 or 8.
    p->table->cible(1)->sujet = 9;
    EXPECT_FALSE(p->_sujet(1, cle(nef)));
}

// With no control room behind it the bridge has no stored rules and no shared switches to read, so
// it must answer from its own defaults and its own flag.
TEST(CadrageSansRegie, DefaultRulesAndALocalOverlaySwitch) {
    OptionsPasserelle o;
    o.projet = std::make_shared<Projet>("");
    o.moteurs_en_fond = false;
    Passerelle p(nullptr, nullptr, o);
    EXPECT_EQ(*p._cadrage(), vision::ReglesCadrage());
    EXPECT_FALSE(p.overlay_zones());
    p.set_overlay_zones(true);
    EXPECT_TRUE(p.overlay_zones());
}

// Two places hold this switch: the control room's `incrustations` and the bridge's
// `_zones_hors_regie`. Reading prefers the first when it has a "zones" entry; writing updates
// both.
TEST_F(Cadrage, TheZonesOverlayLivesWithTheControlRoomsSwitches) {
    // An object without "zones" counts as no answer, so the bridge's own flag decides.
    studio->incrustations = Json::object();
    p->_zones_hors_regie = true;
    EXPECT_TRUE(p->overlay_zones());
    // An explicit false wins over the bridge's true: presence of the entry decides, not its value.
    studio->incrustations = Json{{"zones", false}, {"suivi", true}, {"cadrage", true}};
    EXPECT_FALSE(p->overlay_zones());
    p->set_overlay_zones(true);
    EXPECT_EQ(studio->incrustations.at("zones"), true);
    EXPECT_TRUE(p->_zones_hors_regie);
    EXPECT_TRUE(p->overlay_zones());
    p->set_overlay_zones(false);
    EXPECT_FALSE(p->overlay_zones());
    // The bridge's copy follows the switch down as well, so losing the control room's entry later
    // would not bring the overlay back.
    EXPECT_FALSE(p->_zones_hors_regie);
}

// ---- applied crops, rest poses and release

TEST_F(Execution, PoserWritesTheStateAndTheAutoPilotsShot) {
    // A reference into the bridge's own states: each `_poser` below changes what it shows.
    _EtatCam& etat = p->_etat(nef);
    etat.divert_id = 4;
    etat.approche = std::make_shared<_Approche>();
    const int avant = etat.generation;
    // The whole picture is expressed by having no active shot, while the state still keeps the
    // crop {0, 0, 1, 1}. The state name "divertissement" is what lets `divert_id` survive; the
    // approach in progress is dropped.
    p->_poser(now(), rt(nef), etat, Quatre{0.0, 0.0, 1.0, 1.0}, "divertissement");
    EXPECT_FALSE(rt(nef)->active_shot.load());
    EXPECT_EQ(etat.cadre, (Quatre{0.0, 0.0, 1.0, 1.0}));
    EXPECT_EQ(etat.cadre_a, now());
    EXPECT_EQ(etat.divert_id, 4);
    EXPECT_FALSE(etat.approche);
    // Every `_poser` raises the generation by one, whatever it places; the three calls of this
    // test end at `avant` + 3.
    EXPECT_EQ(etat.generation, avant + 1);

    p->_poser(now(), rt(nef), etat, Quatre{0.1, 0.2, 0.3, 0.3}, "tracking", 1);
    const auto shot = rt(nef)->active_shot.load();
    ASSERT_TRUE(shot);
    // Compared as text, so the order of the keys counts too. The null id marks a shot that comes
    // from no memorised plan, and the name is the default one as none was passed.
    EXPECT_EQ(shot->dump(), R"({"id":null,"name":"Auto pilot","kind":"position","crop":[0.1,0.2,0.3,0.3]})");
    EXPECT_FALSE(etat.divert_id);
    EXPECT_EQ(etat.zone_id, 1);
    EXPECT_EQ(etat.etat, "tracking");
    // The last argument makes it a move under way: the state becomes "transition" and the wanted
    // state goes to `vise`. Without a crop, `cadre_a` returns to 0 and the former shot is
    // withdrawn.
    p->_poser(now(), rt(nef), etat, std::nullopt, "tracking", 1, "Ambon", true);
    EXPECT_EQ(etat.etat, "transition");
    EXPECT_EQ(etat.vise, "tracking");
    EXPECT_EQ(etat.cadre_a, 0.0);
    EXPECT_FALSE(rt(nef)->active_shot.load());
    EXPECT_EQ(etat.generation, avant + 3);
}

// A rest order is compared with both the current state and the pose already aimed at, so repeating
// it every pass costs nothing, while a new pose is obeyed. The count of orders received by the
// simulated motors runs through the whole test.
TEST_F(Execution, RestOrders) {
    auto r = rt(tribune);
    const Pose veille{0.1, 0.2, 0.3};
    auto d = decision("veille", tribune);
    d.pose = veille;
    appliquer(d);
    _EtatCam& etat = p->_etat(tribune);
    EXPECT_EQ(etat.etat, "transition");
    EXPECT_EQ(etat.vise, "veille");
    EXPECT_EQ(etat.pose_visee, (std::array<double, 3>{0.1, 0.2, 0.3}));
    ASSERT_EQ(absolu->envoyes().size(), 1u);
    EXPECT_EQ(absolu->envoyes()[0], (std::array<double, 3>{0.1, 0.2, 0.3}));
    // On its way there, or there: nothing is sent again.
    appliquer(d);
    // The arrival is written by hand, since nothing in this test moves the state from "transition"
    // to "veille".
    etat.etat = "veille";
    appliquer(d);
    EXPECT_EQ(absolu->envoyes().size(), 1u);
    // Another pose: placed again.
    d.pose = Pose{0.4, 0.2, 0.3};
    // The state already reads "veille" here: only the pose, 0.4 against 0.1 in pan, causes the
    // second order.
    appliquer(d);
    EXPECT_EQ(absolu->envoyes().size(), 2u);

    // Without a pose: said once, nothing moves.
    etat = etat_cam("tracking", "tracking", 3);
    // Applied twice for a single line in the log, and the camera keeps tracking: a rest that
    // cannot be reached must not pass for one that was.
    d.pose.reset();
    appliquer(d);
    appliquer(d);
    EXPECT_EQ(compte("Tribune : retour « veille » sans pose enregistrée — capturez la veille"), 1u);
    EXPECT_EQ(etat.etat, "tracking");
    EXPECT_EQ(absolu->envoyes().size(), 2u);

    // A fixed camera: the whole picture, or the pose's crop, at once.
    auto f = decision("veille", nef);
    // Gives the fixed camera a crop first, otherwise the missing shot after the rest order would
    // prove nothing.
    p->_poser(now(), rt(nef), p->_etat(nef), Quatre{0.1, 0.1, 0.3, 0.3}, "tracking", 1);
    appliquer(f);
    EXPECT_EQ(p->_etat(nef).etat, "veille");
    EXPECT_FALSE(rt(nef)->active_shot.load());
    // Zoom 0 stands for the whole picture on a fixed camera, so there is still no shot; zoom 0.5
    // below gives a real crop, the one `_cadre_de_pose` computes.
    f.pose = Pose{0.0, 0.0, 0.0};
    appliquer(f);
    EXPECT_FALSE(rt(nef)->active_shot.load());
    f.pose = Pose{0.0, 0.0, 0.5};
    appliquer(f);
    ASSERT_TRUE(rt(nef)->active_shot.load());
    EXPECT_EQ(p->_etat(nef).cadre, _cadre_de_pose(f.pose));

    // Motors not connected: the way to rest is recorded, no order leaves.
    r->ptz.store(nullptr);
    // Back to tracking, so the repeat rule does not hide the order: the state must move on its
    // own, with the number of orders still at 2.
    p->_etat(tribune) = etat_cam("tracking", "tracking", 3);
    d.pose = veille;
    appliquer(d);
    EXPECT_EQ(p->_etat(tribune).etat, "transition");
    EXPECT_EQ(p->_etat(tribune).pose_visee, (std::array<double, 3>{0.1, 0.2, 0.3}));
    EXPECT_EQ(absolu->envoyes().size(), 2u);
}

// Disarming resets the state of each camera, but withdraws only the shot the bridge placed itself:
// the Nef's, set through `_poser`, goes, and the Chœur's, stored directly with id 2, stays.
TEST_F(Execution, DisarmingGivesTheCamerasBack) {
    p->armer(true);
    p->_poser(now(), rt(nef), p->_etat(nef), Quatre{0.1, 0.1, 0.3, 0.3}, "tracking", 1, "Zone 1");
    rt(choeur)->active_shot.store(std::make_shared<const Json>(Json{{"id", 2}, {"name", "Plan 2"}}));
    p->_etat(choeur) = etat_cam("tracking", "tracking", 2);
    p->_etat(tribune) = etat_cam("tracking", "tracking", 3);
    p->armer(false);
    for (auto id : {nef, choeur, tribune}) {
        const _EtatCam& e = p->_etat(id);
        EXPECT_EQ(e.etat, "veille") << id;
        EXPECT_EQ(e.vise, "veille") << id;
        // Zone, crop and aimed pose must all be forgotten, otherwise the next order could be taken
        // for one already carried out.
        EXPECT_FALSE(e.zone_id || e.cadre || e.pose_visee) << id;
    }
    EXPECT_FALSE(rt(nef)->active_shot.load());
    EXPECT_EQ(rt(choeur)->active_shot.load()->at("id"), 2);
}

// ---- decision execution

TEST_F(Execution, AntenneCutsThroughPreviewAndTake) {
    // The log line carries the decision's reason; its count serves below to show that a second cut
    // did not happen.
    appliquer(decision("antenne", choeur));
    EXPECT_EQ(studio->mixer.pgm(), choeur);
    EXPECT_EQ(compte("Auto pilot — pour l'essai"), 1u);
    // Already on air: no preview change, no take, no line.
    studio->preview(nef);
    // A take would have exchanged the buses and lost what is on preview: the Nef still being there
    // proves that nothing was touched.
    appliquer(decision("antenne", choeur));
    EXPECT_EQ(studio->mixer.pvw(), nef);
    EXPECT_EQ(compte("Auto pilot — pour l'essai"), 1u);
    // Another installation's key, a camera not open, an unknown kind: nothing.
    for (const std::string cle : {"demo:nef", "cam:999"}) {
        // Begins as a valid cut to the Nef and has only its key replaced, so the key alone
        // explains why the programme stays on the Chœur.
        Decision d = decision("antenne", nef);
        d.camera_key = cle;
        appliquer(d);
        EXPECT_EQ(studio->mixer.pgm(), choeur) << cle;
    }
    Decision d = decision("cadrer", nef, 1);
    // First a wrong kind with a good key, then a good kind with a wrong key: each is enough to
    // leave the camera's state and shot alone.
    d.kind = "danser";
    appliquer(d);
    d.kind = "cadrer";
    d.camera_key = "demo:1";
    appliquer(d);
    EXPECT_EQ(p->_etat(nef).etat, "veille");
    EXPECT_FALSE(rt(nef)->active_shot.load());
}

TEST_F(Execution, AStopNeedsOnlyTheControlRoom) {
    p->_etat(tribune) = etat_cam("tracking", "tracking", 3);
    // Moves the clock so that `depuis` equal to now can only come from the stop, not from the
    // state's earlier date.
    horloge->avancer(2.0);
    appliquer(decision("arret", tribune));
    EXPECT_EQ(p->_etat(tribune).etat, "veille");
    EXPECT_EQ(p->_etat(tribune).depuis, now());
    Decision d = decision("arret", tribune);
    // The number is read from the key and the state of camera 42 is dated, without any motors
    // being asked for.
    d.camera_key = "cam:42";
    appliquer(d);
    EXPECT_EQ(p->_etat(42).depuis, now());
}

// A fixed camera has no move to spare, so the same decision is computed again each time; this is
// how a redrawn rectangle or a walking subject reaches the crop.
TEST_F(Execution, CadrerOnAFixedCameraCropsAtEveryDecision) {
    projet->zone(1)->rect = Quatre{0.4, 0.4, 0.2, 0.1};
    const auto d = decision("cadrer", nef, 1);
    appliquer(d);
    const _EtatCam& etat = p->_etat(nef);
    EXPECT_EQ(etat.etat, "tracking");
    EXPECT_EQ(etat.zone_id, 1);
    EXPECT_EQ(etat.cadre, (Quatre{0.37, 0.32, 0.26, 0.26}));
    EXPECT_EQ(rt(nef)->zone_regle.load()->id, 1);
    EXPECT_EQ(rt(nef)->active_shot.load()->at("name"), "Zone 1");
    // The decision is unchanged and only the rectangle moves: 0.2 x 1.3 = 0.26 again, slid from
    // 0.77 back to 0.74 at the right edge.
    projet->zone(1)->rect = Quatre{0.85, 0.1, 0.1, 0.2};
    appliquer(d);
    EXPECT_EQ(p->_etat(nef).cadre, (Quatre{0.74, 0.07, 0.26, 0.26}));

    // A plan zone whose shot was never memorised: said, nothing framed, the rule set.
    auto z = projet->zone(5);
    z->action_zone = "plan";
    appliquer(decision("cadrer", nef, 5));
    EXPECT_EQ(compte("Nef : « Zone 5 » : mémorisez le plan"), 1u);
    // The camera still frames zone 1 while its ruling zone has become 5: the rule is set before
    // the framing is known to be possible.
    EXPECT_EQ(p->_etat(nef).zone_id, 1);
    EXPECT_EQ(rt(nef)->zone_regle.load()->id, 5);
}

class CadrerPtz : public Execution {
protected:
    // A zone on the Tribune spanning `largeur` by `hauteur` degrees around (pan, tilt) degrees.
    void zone_en_degres(double pan, double tilt, double largeur, double hauteur) {
        // Corners go top left, top right, bottom right, bottom left, in raw motor units; the
        // higher tilt is the top. Around (5, -2) with 20 by 10 degrees, they span pan -5 to 15 and
        // tilt 3 to -7.
        auto r = rt(tribune);
        auto z = projet->zone(3);
        const double p1 = r->brut("pan", pan - largeur / 2), p2 = r->brut("pan", pan + largeur / 2);
        const double t1 = r->brut("tilt", tilt + hauteur / 2), t2 = r->brut("tilt", tilt - hauteur / 2);
        z->monde = Huit{p1, t1, p2, t1, p2, t2, p1, t2};
    }
};

TEST_F(CadrerPtz, OneAbsoluteMoveOntoTheZoneThenTheController) {
    auto r = rt(tribune);
    // A 16:9 picture, needed to turn the zone's height into a width of field.
    r->size.store({64, 36});
    // The locked track is handed to the controller with the zone, hence the pair {3, 7} expected
    // in `suivi`.
    p->table->cible(3)->sujet = 7;
    const struct {
        // The field must hold both dimensions with a margin of 1.3. For 20 by 10, the height asks
        // for 10 x 16 / 9 = 17.8, less than 20, so 20 x 1.3 = 26. For 10 by 10 the height leads:
        // 17.8 x 1.3 = 23.1.
        double largeur, hauteur, champ;
    } cas[] = {{20.0, 10.0, 26.0}, {10.0, 10.0, 10.0 * 16.0 / 9.0 * 1.3}};
    for (const auto& c : cas) {
        SCOPED_TRACE(c.largeur);
        // Without this reset the second case would count as zone 3 already being framed, and no
        // order would leave.
        p->_etat(tribune) = etat_cam("veille", "veille");
        zone_en_degres(5.0, -2.0, c.largeur, c.hauteur);
        const std::size_t avant = absolu->envoyes().size();
        appliquer(decision("cadrer", tribune, 3));
        const _EtatCam& etat = p->_etat(tribune);
        EXPECT_EQ(etat.etat, "transition");
        EXPECT_EQ(etat.vise, "tracking");
        EXPECT_EQ(etat.zone_id, 3);
        ASSERT_TRUE(etat.pose_visee);
        const auto [pan, tilt, zoom] = *etat.pose_visee;
        EXPECT_NEAR(r->degres("pan", pan), 5.0, 1e-9);
        EXPECT_NEAR(r->degres("tilt", tilt), -2.0, 1e-9);
        EXPECT_EQ(zoom, r->zoom_pour_champ(c.champ));
        // The tolerance is wider than for the angles because the zoom is converted to a field and
        // back.
        EXPECT_NEAR(r->fov_deg(zoom), c.champ, 0.01);
        ASSERT_EQ(absolu->envoyes().size(), avant + 1);
        EXPECT_EQ(absolu->envoyes().back(), (std::array<double, 3>{pan, tilt, zoom}));
        EXPECT_EQ(*r->suivi.load(), (studio::SuiviZone{3, 7}));
        // Once only while framing it, or on the way to it.
        appliquer(decision("cadrer", tribune, 3));
        // The repeat above ran in "transition"; this one covers "tracking". Both leave the order
        // count at `avant` + 1.
        p->_etat(tribune).etat = "tracking";
        appliquer(decision("cadrer", tribune, 3));
        EXPECT_EQ(absolu->envoyes().size(), avant + 1);
    }
    EXPECT_EQ(compte("Tribune → « Zone 3 »"), 2u);
    // Another zone places it again.
    projet->zone(4)->monde = projet->zone(3)->monde;
    appliquer(decision("cadrer", tribune, 4));
    EXPECT_EQ(absolu->envoyes().size(), 3u);
}

// A height of 0, as before any picture has arrived, must not divide: the default ratio is
// returned, even for a known width.
TEST(FormatImage, WithoutAHeightThePictureReadsSixteenNinths) {
    EXPECT_EQ(Passerelle::format_image(1920, 0), 16.0 / 9.0);
    EXPECT_EQ(Passerelle::format_image(0, 0), 16.0 / 9.0);
    EXPECT_EQ(Passerelle::format_image(640, 480), 4.0 / 3.0);
}

TEST_F(CadrerPtz, AZoneDrawnBeforeTheMotorsMustBeDrawnAgain) {
    auto r = rt(tribune);
    projet->zone(3)->monde.reset();
    // The same decision twice for one message, as the director repeats itself at each pass.
    appliquer(decision("cadrer", tribune, 3));
    appliquer(decision("cadrer", tribune, 3));
    EXPECT_EQ(compte("Tribune : « Zone 3 » a été tracée avant que cette caméra soit motorisée — retracez-la"), 1u);
    EXPECT_EQ(p->_etat(tribune), etat_cam("veille", "veille"));
    EXPECT_TRUE(absolu->envoyes().empty());
    // The ruling zone is set even though the framing was refused, as for the plan zone of a fixed
    // camera.
    EXPECT_EQ(r->zone_regle.load()->id, 3);

    // Motors not connected: the framing is recorded and the authority given, nothing leaves.
    zone_en_degres(0.0, 0.0, 20.0, 10.0);
    // Recording the state without the motors keeps the decision coherent, and `suivi` is set so
    // the controller has its zone.
    r->ptz.store(nullptr);
    appliquer(decision("cadrer", tribune, 3));
    EXPECT_EQ(p->_etat(tribune).etat, "transition");
    EXPECT_TRUE(r->suivi.load());
    EXPECT_TRUE(absolu->envoyes().empty());
}

// A clip component that records what it is asked to start.
class VideosLancees : public studio::VideosDivertissement {
public:
    // The request is recorded before any refusal, so `lances` counts the refused attempts too.
    void lancer(const std::string& ident, double now, const std::string& requete, bool auto_) override {
        lances.push_back({ident, requete, auto_ ? "auto" : "main"});
        dates.push_back(now);
        if (!refus.empty()) throw ErreurValeur(refus);
    }
    std::vector<std::array<std::string, 3>> lances;
    std::vector<double> dates;
    // Empty accepts the clip; any text is thrown as the refusal.
    std::string refus;
};

TEST_F(Execution, AClipStartsOnTheProgrammeOrItsRefusalIsSaid) {
    Decision d;
    d.kind = "video";
    d.camera_key = "@video";
    // The "video:" prefix is removed before the clip is started; a bare "13" further down is
    // accepted as it stands.
    d.divert_id = std::string("video:12");
    // No clip component: nothing.
    appliquer(d);
    auto videos = std::make_shared<VideosLancees>();
    studio->videos = videos;
    horloge->avancer(1.5);
    appliquer(d);
    d.divert_id = std::string("13");
    appliquer(d);
    ASSERT_EQ(videos->lances.size(), 2u);
    // The request's identifier is built from the clock, which therefore must have the same text
    // form here as in the bridge.
    EXPECT_EQ(videos->lances[0], (std::array<std::string, 3>{"12", "auto:" + repr_reel(now()), "auto"}));
    EXPECT_EQ(videos->lances[1][0], "13");
    EXPECT_EQ(videos->dates[0], now());
    videos->refus = "Une vidéo est déjà en cours — utilisez Stop";
    appliquer(d);
    // The refusal is caught by the bridge and its own words reach the page as an error, so
    // `_appliquer` does not throw.
    EXPECT_EQ(page("error").back(), "Une vidéo est déjà en cours — utilisez Stop");
    // Without a library every clip is refused as unavailable.
    studio->videos = std::make_shared<studio::VideosDivertissement>();
    appliquer(d);
    EXPECT_EQ(page("error").back(), "Vidéo désactivée ou indisponible");
    studio->videos.reset();
}

// ---- movements in play

class Trajets : public Execution {
protected:
    // Passes every tenth of a second until `jusqua` s from now.
    void jouer_jusqua(double jusqua) {
        const double fin = now() + jusqua;
        // The tolerance absorbs the rounding of repeated additions of 0.1, which could otherwise
        // add one pass too many: 0.5 s must give five.
        while (now() < fin - 1e-9) {
            horloge->avancer(0.1);
            p->_avancer_divertissements(now(), studio.get());
        }
    }
    void demarrer(std::int64_t camera, const Divertissement& d, double debut) {
        _EtatCam& etat = p->_etat(camera);
        etat = etat_cam("divertissement", "divertissement");
        etat.divert_id = d.id;
        etat.divert_debut = debut;
        // -1 means that no segment has been ordered yet; 0 is the movement itself and 1 its end.
        etat.divert_segment = -1;
    }
    void passes(int n) {
        for (int i = 0; i < n; ++i) {
            // An eighth is exact in binary, so eight passes add exactly one second and the
            // boundaries fall on a pass, not just beside it.
            horloge->avancer(0.125);
            p->_avancer_divertissements(now(), studio.get());
        }
    }
    std::vector<std::string> ordres() { return absolu->recus(); }
};

TEST_F(Trajets, AMotorisedMovementIsOneDepartureThenOneStop) {
    const auto d = mouvement(tribune, 20, Pose{}, 1.7, -3.0, 0.05, 3.0);
    demarrer(tribune, *d, now() + 1.0);
    // Passes every eighth of a second: nothing before the start, the departure at it.
    passes(7);
    EXPECT_TRUE(ordres().empty());
    passes(1);
    // The set-points clamped, the three axes in one order.
    const std::vector<std::string> depart{"move 1.000000 -1.000000", "zoom 0.050000"};
    EXPECT_EQ(ordres(), depart);
    EXPECT_EQ(p->_etat(tribune).divert_segment, 0);
    // 23 passes bring the elapsed time to 2.875 s out of 3, and the departure is not repeated
    // meanwhile; the 24th brings the stop.
    passes(23);
    EXPECT_EQ(ordres(), depart);
    // The first pass whose elapsed time reaches the duration stops it, once.
    passes(1);
    EXPECT_EQ(ordres(), (std::vector<std::string>{"move 1.000000 -1.000000", "zoom 0.050000", "stop"}));
    passes(40);
    EXPECT_EQ(ordres().size(), 3u);
}

TEST_F(Trajets, StillSetPointsOrAMovementAlreadyOverGiveOnlyTheStop) {
    const auto immobile = mouvement(tribune, 20, Pose{}, 0.0, 0.0, 0.0, 3.0);
    demarrer(tribune, *immobile, now());
    // Only 0.5 s of 3 has passed: the stop takes the place of a departure with all three speeds at
    // zero.
    jouer_jusqua(0.5);
    EXPECT_EQ(ordres(), (std::vector<std::string>{"stop"}));
    const auto passe = mouvement(tribune, 21, Pose{}, 0.5, 0.0, 0.0, 0.05);
    // Begun 0.1 s ago, it has run 0.2 s at its first pass, beyond its duration of 0.05 raised to
    // 0.1: the departure is skipped and only the stop goes.
    demarrer(tribune, *passe, now() - 0.1);
    jouer_jusqua(0.1);
    EXPECT_EQ(ordres(), (std::vector<std::string>{"stop", "stop"}));
    EXPECT_EQ(p->_duree_effective(tribune, *passe), 0.1);
}

TEST_F(Trajets, MotorsConnectingLateGetTheCurrentSegmentsOrder) {
    const auto d = mouvement(tribune, 20, Pose{}, 0.5, 0.0, 0.0, 2.0);
    demarrer(tribune, *d, now());
    rt(tribune)->ptz.store(nullptr);
    jouer_jusqua(1.0);
    // Ten passes without motors leave the segment unmarked, which is what lets the order go once
    // they connect, 1.1 s into a movement of 2 s.
    EXPECT_EQ(p->_etat(tribune).divert_segment, -1);
    rt(tribune)->ptz.store(absolu);
    jouer_jusqua(0.1);
    EXPECT_EQ(ordres(), (std::vector<std::string>{"move 0.500000 0.000000", "zoom 0.000000"}));
    // Deleted while playing: nothing more.
    projet->plan(cle(tribune))->divertissements.clear();
    jouer_jusqua(3.0);
    EXPECT_EQ(ordres().size(), 2u);
}

TEST_F(Trajets, ARefusedDepartureOrStopIsSaidLikeALostOrder) {
    const auto d = mouvement(tribune, 20, Pose{}, 0.5, 0.0, 0.0, 1.0);
    demarrer(tribune, *d, now());
    absolu->refuser_vitesses = true;
    // Goes past the duration of 1 s, so both the departure and the stop are attempted and refused;
    // one line each shows there was no second attempt.
    jouer_jusqua(1.5);
    EXPECT_EQ(compte("Tribune : ordre « depart » refusé par les moteurs (refus de la caméra)"), 1u);
    EXPECT_EQ(compte("Tribune : ordre « stop » refusé par les moteurs (refus de la caméra)"), 1u);
    // Not retried: its segment counts as ordered.
    EXPECT_EQ(p->_etat(tribune).divert_segment, 1);
}

// There are no motors here: the crop is computed from the time elapsed. Zoom grows by 0.1 a second
// and the width is 20 to the power of minus the zoom: at 2 s, 0.5493, starting at (1 - 0.5493) / 2
// = 0.2254. The floor of 0.12 is reached at about 7.08 s.
TEST_F(Trajets, AFixedCameraTravelsAlongTheCrop) {
    const auto d = mouvement(nef, 30, Pose{0.0, 0.0, 0.0}, 0.0, 0.0, 0.1, 10.0);
    const double debut = now() + 0.5;
    demarrer(nef, *d, debut);
    p->_poser(now(), rt(nef), p->_etat(nef), Quatre{0.1, 0.1, 0.5, 0.5}, "divertissement", std::nullopt, d->name);
    const auto avant = rt(nef)->active_shot.load();
    jouer_jusqua(0.4);
    // Compares the pointers: before the start the shot is not even replaced by an equal one.
    EXPECT_EQ(rt(nef)->active_shot.load(), avant);
    const struct {
        double t;
        std::optional<Quatre> cadre;
    } cas[] = {{0.0, std::nullopt},
               {2.0, Quatre{0.2254, 0.2254, 0.5493, 0.5493}},
               {5.0, Quatre{0.3882, 0.3882, 0.2236, 0.2236}},
               {7.08, Quatre{0.44, 0.44, 0.12, 0.12}},
               {10.0, Quatre{0.44, 0.44, 0.12, 0.12}},
               {60.0, Quatre{0.44, 0.44, 0.12, 0.12}}};
    for (const auto& c : cas) {
        // Called with chosen times, without moving the clock: the row at 60 s shows that the final
        // crop holds long after the end at 10 s.
        p->_avancer_une(debut + c.t, studio.get(), nef);
        const auto shot = rt(nef)->active_shot.load();
        if (!c.cadre) {
            EXPECT_FALSE(shot) << c.t;
            continue;
        }
        ASSERT_TRUE(shot) << c.t;
        EXPECT_EQ(shot->at("name"), "Mouvement 30");
        // Exact equality is possible because the crop is rounded to four decimals.
        EXPECT_EQ(p->_etat(nef).cadre, c.cadre) << c.t;
        EXPECT_EQ(p->_etat(nef).divert_id, 30);
    }
}

// A free trial lengthens one movement on one camera. Another movement (21) keeps its own duration,
// raised to the minimum of 0.1, and another camera keeps the 2 s of the same movement.
TEST_F(Trajets, AFreeTrialRunsUntilItsStop) {
    const auto d = mouvement(tribune, 20, Pose{}, 0.5, 0.0, 0.0, 2.0);
    const auto autre = mouvement(tribune, 21, Pose{}, 0.5, 0.0, 0.0, 0.05);
    _Essai essai;
    essai.camera_id = tribune;
    essai.divert_id = 20;
    essai.libre = true;
    p->_essai = essai;
    EXPECT_EQ(p->_duree_effective(tribune, *d), std::numeric_limits<double>::infinity());
    EXPECT_EQ(p->_duree_effective(tribune, *autre), 0.1);
    EXPECT_EQ(p->_duree_effective(nef, *d), 2.0);
    // The trial still names this movement: it is `libre` alone that removes the end.
    p->_essai->libre = false;
    EXPECT_EQ(p->_duree_effective(tribune, *d), 2.0);
    p->_essai.reset();
    EXPECT_EQ(p->_duree_effective(tribune, *d), 2.0);
}

}  // namespace
}  // namespace vistrel::autopilot
