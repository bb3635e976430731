// The Auto pilot bridge over a real control room: two fixed cameras and a motorised one on a test
// clock, their images and analyses written on the runtimes as the analysis would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "autopilot/essai_pont.hpp"
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::autopilot {
namespace {

namespace m = maquette;
using essai_pont::Pont;
using essai_pont::etat_cam;

TEST_F(Pont, ArmingSuspensionAndResumptionWithTheirLinesAndHardStops) {
    EXPECT_FALSE(p->actif());
    EXPECT_FALSE(p->suspendu());
    EXPECT_EQ(p->_raison, "");
    p->armer(false);
    EXPECT_TRUE(nouvelles_lignes().empty());

    p->armer(true);
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"Auto pilot armé"});
    p->armer(true);
    EXPECT_TRUE(nouvelles_lignes().empty());

    // At rest and following nobody: left alone by the sweep.
    const auto arrets = p->suspendre_decisions("");
    EXPECT_TRUE(arrets.empty());
    EXPECT_TRUE(p->suspendu());
    EXPECT_EQ(p->_raison, "Geste manuel");
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"Auto pilot suspendu — Geste manuel"});
    EXPECT_FALSE(arrete(tribune));

    p->reprendre();
    EXPECT_FALSE(p->suspendu());
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"Auto pilot repris"});

    // A camera the Auto pilot holds is stopped and forgotten; fixed cameras have no motors.
    rt(tribune)->suivre(3, 7);
    p->_etat(tribune).etat = "tracking";
    p->_etat(tribune).zone_id = 3;
    p->_etat(nef).etat = "tracking";
    p->suspendre("Pilotage de Tribune");
    EXPECT_TRUE(arrete(tribune));
    EXPECT_FALSE(rt(tribune)->suivi.load());
    EXPECT_EQ(p->_etat(tribune).etat, "veille");
    EXPECT_FALSE(p->_etat(tribune).zone_id);
    EXPECT_EQ(p->_etat(nef).etat, "tracking");
    EXPECT_EQ(p->_raison, "Pilotage de Tribune");

    // Armed again while suspended: resumed without a line; the click-follow is released.
    rt(tribune)->suivre_au_clic(5);
    arrete(tribune);
    nouvelles_lignes();
    p->armer(true);
    EXPECT_FALSE(p->suspendu());
    EXPECT_FALSE(rt(tribune)->suivi.load());
    EXPECT_EQ(nouvelles_lignes(),
              std::vector<std::string>{"Tribune : suivi au clic relâché (l'Auto pilot reprend)"});

    // Disarming keeps a suspension and gives every camera back.
    p->suspendre("Geste");
    nouvelles_lignes();
    arrete(tribune);
    p->_etat(nef).etat = "tracking";
    p->armer(false);
    EXPECT_TRUE(p->suspendu());
    EXPECT_FALSE(p->actif());
    EXPECT_TRUE(arrete(tribune));
    EXPECT_EQ(p->_etat(nef).etat, "veille");
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"Auto pilot désarmé"});
    p->armer(true);
    EXPECT_FALSE(p->suspendu());

    p->reprendre();
    EXPECT_EQ(nouvelles_lignes(), (std::vector<std::string>{"Auto pilot armé", "Auto pilot repris"}));
}

TEST_F(Pont, TheHandOnTheTrialsCameraEndsTheTrialOnly) {
    p->_essai.emplace();
    p->_essai->camera_id = tribune;
    p->reprendre_manuel(rt(nef));
    EXPECT_TRUE(p->_essai);
    EXPECT_TRUE(nouvelles_lignes().empty());
    p->reprendre_manuel(rt(tribune));
    EXPECT_FALSE(p->_essai);
    EXPECT_TRUE(arrete(tribune));
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"Essai interrompu — pilotage manuel"});
}

TEST_F(Pont, EachCameraIsObservedAsItsStateAllows) {
    auto une = [&](std::int64_t id) { analyse(id, {{10, 10, 30, 30, 7, 0.9, 0}}); };
    for (auto id : {nef, choeur, tribune}) une(id);
    observer();
    EXPECT_EQ(p->_vues.at(cle(nef)).personnes.size(), 1u);
    EXPECT_EQ(p->_vues.at(cle(tribune)).personnes.size(), 1u);
    EXPECT_TRUE(avis(3, 7).is_null());
    EXPECT_TRUE(avis(4, 7).is_null());
    EXPECT_EQ(rt(tribune)->groupes_date.load(), now());
    EXPECT_EQ(rt(tribune)->groupes.load()->size(), 2u);

    // Framing zone 3, the motorised camera no longer watches zone 4; a fixed camera always does.
    horloge->avancer(0.1);
    for (auto id : {nef, tribune}) une(id);
    p->_etat(tribune) = etat_cam("tracking", "tracking", 3);
    p->_etat(nef) = etat_cam("tracking", "tracking", 1);
    observer();
    EXPECT_TRUE(avis(3, 7).is_null());
    EXPECT_EQ(avis(4, 7), "Zone non surveillée");
    EXPECT_TRUE(avis(5, 7).is_null());

    // The zone held is published as a copy of its own, kept while the zone does not change.
    const auto regle = rt(tribune)->zone_regle.load();
    ASSERT_TRUE(regle);
    EXPECT_NE(regle.get(), projet->zone(3).get());
    EXPECT_EQ(*regle, *projet->zone(3));
    horloge->avancer(0.1);
    observer();
    EXPECT_EQ(rt(tribune)->zone_regle.load(), regle);
    projet->zone(3)->name = "Ambon";
    observer();
    EXPECT_EQ(rt(tribune)->zone_regle.load()->name, "Ambon");
    EXPECT_EQ(regle->name, "Zone 3");
    EXPECT_FALSE(rt(nef)->zone_regle.load() == nullptr);
    EXPECT_FALSE(rt(choeur)->zone_regle.load());

    // In transition: not observed, groups emptied, name and role still followed.
    horloge->avancer(0.1);
    const double avant = rt(tribune)->groupes_date.load();
    p->_etat(tribune).etat = "transition";
    analyse(tribune, {{10, 10, 30, 30, 8, 0.9, 0}});
    rt(tribune)->name = "Tribune Est";
    observer();
    EXPECT_TRUE(rt(tribune)->groupes.load()->empty());
    EXPECT_EQ(rt(tribune)->groupes_date.load(), avant);
    EXPECT_EQ(p->_vues.at(cle(tribune)).personnes.at(0).track_id, 7);
    EXPECT_FALSE(p->table->_evaluations_().at(3).contient(8));
    EXPECT_EQ(projet->plan(cle(tribune))->nom, "Tribune Est");

    // Offline or calibrating: an empty room.
    horloge->avancer(0.1);
    une(nef);
    rt(nef)->calibrating.store(true);
    observer();
    EXPECT_TRUE(p->_vues.at(cle(nef)).personnes.empty());
}

TEST_F(Pont, AnUnknownPositionIsSaidOnceAnEpisodeAfterTenSeconds) {
    projet->zone(3)->monde = Huit{-10, 10, 10, 10, 10, -10, -10, -10};
    const double t0 = now();
    rt(tribune)->note_pose(0.0, 0.0);
    observer();
    const std::string ligne =
        "Tribune : position caméra inconnue — les zones ancrées au décor ne peuvent ni s'afficher ni déclencher "
        "(connexion PTZ ?)";
    auto a = [&](double t) {
        horloge->avancer(t0 + t - now());
        observer();
        const auto l = nouvelles_lignes();
        return std::count(l.begin(), l.end(), ligne);
    };
    EXPECT_EQ(a(5.0), 0);
    EXPECT_EQ(a(10.0), 0);
    EXPECT_EQ(a(10.1), 1);
    EXPECT_EQ(a(20.0), 0);
    horloge->avancer(t0 + 30.0 - now());
    rt(tribune)->note_pose(0.0, 0.0);
    EXPECT_EQ(a(30.0), 0);
    EXPECT_EQ(a(40.0), 0);
    EXPECT_EQ(a(40.2), 1);
}

TEST_F(Pont, PositionsAreReadWhileArmedOrForAnchoredZones) {
    observer();
    EXPECT_TRUE(lectures_faites().empty());
    p->armer(true);
    horloge->avancer(1.0);
    observer();
    EXPECT_EQ(lectures_faites(), std::vector<std::string>{"pose-" + std::to_string(tribune)});
    p->armer(false);
    projet->zone(4)->monde = Huit{-10, 10, 10, 10, 10, -10, -10, -10};
    horloge->avancer(1.0);
    observer();
    EXPECT_EQ(lectures_faites().size(), 1u);
}

TEST_F(Pont, ACameraIsPromotedOnlyOnceObservedWhereItWasSent) {
    auto r = rt(tribune);
    _EtatCam& etat = p->_etat(tribune);
    auto envoyer = [&](bool strict = false) {
        etat.etat = "transition";
        etat.vise = "tracking";
        r->attendre_placement(std::array<double, 3>{0.2, 0.1, 0.5}, strict);
    };

    // Whole seconds on the clock, so the ceilings fall exactly.
    auto entier = [&] { horloge->avancer(std::ceil(now()) + 1.0 - now()); };
    entier();
    envoyer();
    horloge->avancer(0.3);
    r->note_pose(0.2, 0.1);
    EXPECT_FALSE(p->_promouvoir(now(), r, etat));
    horloge->avancer(0.3);
    r->note_pose(0.214, 0.1);
    EXPECT_TRUE(p->_promouvoir(now(), r, etat));
    EXPECT_EQ(etat.etat, "tracking");
    EXPECT_EQ(etat.depuis, now());
    const double arrivee = now();
    horloge->avancer(1.0);
    EXPECT_TRUE(p->_promouvoir(now(), r, etat));
    EXPECT_EQ(etat.depuis, arrivee);

    // Never read: arrived by decree at the ceiling.
    entier();
    envoyer();
    horloge->avancer(5.5);
    EXPECT_FALSE(p->_promouvoir(now(), r, etat));
    horloge->avancer(0.5);
    EXPECT_TRUE(p->_promouvoir(now(), r, etat));

    // A strict placement that never arrives is said once and the framing controller released.
    entier();
    envoyer(true);
    r->suivre(3, 7);
    horloge->avancer(25.0);
    nouvelles_lignes();
    EXPECT_FALSE(p->_promouvoir(now(), r, etat));
    EXPECT_FALSE(r->suivi.load());
    const std::string echec = "Tribune : Plan non atteint : vérifiez la position et rappelez le plan";
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{echec});
    EXPECT_FALSE(p->_promouvoir(now(), r, etat));
    EXPECT_TRUE(nouvelles_lignes().empty());
    entier();
    envoyer(true);
    horloge->avancer(25.0);
    EXPECT_FALSE(p->_promouvoir(now(), r, etat));
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{echec});
    EXPECT_EQ(etat.etat, "transition");

    // Motors not connected: the camera never moved and frames nothing yet.
    r->placement.store(nullptr);
    r->placement_erreur.store(std::make_shared<const std::string>());
    r->ptz.store(nullptr);
    EXPECT_FALSE(p->_promouvoir(now(), r, etat));
    EXPECT_EQ(etat.etat, "transition");
    // A fixed camera has no motors to wait for.
    _EtatCam fixe = etat_cam("transition", "tracking");
    EXPECT_TRUE(p->_promouvoir(now(), rt(nef), fixe));

    // Closed meanwhile: promoted when it was being placed, not when it was approaching a start.
    _EtatCam ferme = etat_cam("transition", "veille");
    EXPECT_TRUE(p->_promouvoir(now(), nullptr, ferme));
    EXPECT_EQ(ferme.etat, "veille");
    _EtatCam approche = etat_cam("transition", "divertissement");
    approche.approche = std::make_shared<_Approche>();
    EXPECT_FALSE(p->_promouvoir(now(), nullptr, approche));

    // Every camera of the project at once; a key that names no camera is at rest.
    projet->cameras.push_back(m::plan("demo:nef"));
    p->_promouvoir_transitions(now(), studio.get());
    EXPECT_EQ(etat.etat, "transition");
}

TEST(PasserelleSansRegie, BuiltWithNothingRunsAnEmptyProject) {
    Passerelle p(nullptr, nullptr);
    EXPECT_EQ(p.projet->nom, "");
    EXPECT_TRUE(p.projet->cameras.empty());
    EXPECT_EQ(p.table->projet, p.projet);
    EXPECT_EQ(p.directeur().projet, p.projet);
    EXPECT_FALSE(p.actif() || p.suspendu());
    p.suspendre("Geste");
    EXPECT_TRUE(p.suspendu());
    p.observer(1.0, nullptr);
    const auto plans = p._plans_runtimes(nullptr);
    EXPECT_TRUE(plans.empty());
    p.projet->cameras.push_back(m::plan("cam:7"));
    p.projet->cameras.push_back(m::plan("cam7"));
    const auto deux = p._plans_runtimes(nullptr);
    ASSERT_EQ(deux.size(), 2u);
    EXPECT_EQ(deux[0].camera_id, 7);
    EXPECT_FALSE(deux[0].runtime);
    EXPECT_FALSE(deux[1].camera_id);
    ASSERT_TRUE(p.realisateur());
    p.realisateur()->noter_joue("video:3");
    EXPECT_EQ(p.directeur().divertissements_joues(), std::vector<DivertId>{DivertId(std::string("video:3"))});
}

}  // namespace
}  // namespace vistrel::autopilot
