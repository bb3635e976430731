// The bench's arms and eyes: travel, movements and the antenna, the execution of the director's
// orders, what each camera sees, and the step with its clock.
#include <gtest/gtest.h>

#include <limits>

#include "vistrel/autopilot/bridge/etat.hpp"
#include "vistrel/autopilot/sim/sim.hpp"
#include "vistrel/commun/erreurs.hpp"

namespace vistrel::autopilot::sim {
namespace {

// Checks how the bench carries out orders and advances time. An order goes through _appliquer to a
// travel, a framing or a movement, which write the camera's state; _avancer_cameras then moves the
// pose according to that state and the clock. _servir_ou_attendre compares the framed zones with
// the antenna, and _observer counts people, feeds the table and returns the director's map. The
// clock is one shared field, so tests that call the inner parts must set sim.t themselves before
// each call; pas, avancer and jusqu_a do it for them.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Lines come out as "type text" so that one comparison covers both; an empty type keeps the whole
// journal.
std::vector<std::string> lignes(const Simulation& sim, std::string_view type = "") {
    std::vector<std::string> l;
    for (const auto& e : sim.journal) {
        if (type.empty() || e.type == type) l.push_back(e.type + " " + e.texte);
    }
    return l;
}

void proche(const Pose& a, const Pose& b, double tolerance = 1e-12) {
    EXPECT_NEAR(a.pan, b.pan, tolerance);
    EXPECT_NEAR(a.tilt, b.tilt, tolerance);
    EXPECT_NEAR(a.zoom, b.zoom, tolerance);
}

// The zone, the movement and the pose stay unset, so a test fills in just what its order needs.
Decision ordre(std::string kind, std::string cle, std::string raison = "r") {
    Decision d;
    d.kind = std::move(kind);
    d.camera_key = std::move(cle);
    d.raison = std::move(raison);
    return d;
}

// Both demonstration cameras with motors, as the room decides.
std::shared_ptr<Monde> deux_ptz() {
    auto monde = std::make_shared<Monde>(Monde::depuis_projet(projet_demo()));
    monde->camera("demo:fond")->role = "ptz";
    return monde;
}

// The step length keeps its default of 0.1.
OptionsSimulation dans(std::shared_ptr<Monde> monde) {
    OptionsSimulation o;
    o.monde = std::move(monde);
    return o;
}

// ---------------------------------------------------------------------------------------------
// Travel, movements, the antenna

TEST(TrajetBanc, ATravelInterpolatesThenLandsExactly) {
    Simulation sim;
    EtatSimule& nef = sim.etats.at("demo:nef");
    const Pose depart{0.0, 0.0, 0.0}, arrivee{0.5, -0.25, 0.1};
    nef.etat = "transition";
    // The travel is written by hand from 2.0 to 3.0, so its fractions are known without relying on
    // the computed duration. It also carries the state and the zone to take on arrival.
    nef.trajet = _Trajet{depart, arrivee, 2.0, 3.0, "tracking", 1, std::nullopt};
    sim.t = 2.0;
    const double fractions[] = {0.4, 0.8};
    for (double f : fractions) {
        // The clock moves first because the position is read from it: 2.4 gives 0.4 of the way and
        // 2.8 gives 0.8.
        sim.t += 0.4;
        sim._avancer_cameras(0.4);
        proche(nef.pose, _lerp(depart, arrivee, f), 1e-12);
        EXPECT_EQ(nef.etat, "transition");
        // The target stays empty for the whole travel and is set on landing, so a camera on its
        // way does not count as framing a zone.
        EXPECT_FALSE(nef.cible);
    }
    sim.t += 0.4;
    sim._avancer_cameras(0.4);
    // At 3.2 the travel is past its end. The goal is copied rather than interpolated, hence the
    // exact comparison and no overshoot.
    EXPECT_EQ(nef.pose, arrivee);
    EXPECT_EQ(nef.etat, "tracking");
    EXPECT_EQ(nef.cible, 1);
    EXPECT_FALSE(nef.trajet);
    EXPECT_EQ(nef.depuis, sim.t);
    ASSERT_EQ(sim.journal.size(), 1u);
    EXPECT_EQ(sim.journal[0], (Evenement{sim.t, "camera", "Nef est arrivée sur « L'ambon »"}));
}

TEST(TrajetBanc, WhoTravelsAndWhoArrivesAtOnce) {
    Simulation sim;
    EtatSimule& nef = sim.etats.at("demo:nef");
    EtatSimule& fond = sim.etats.at("demo:fond");
    sim.t = 1.0;

    // A fixed camera is never in transition: there at once, without a line.
    sim._rejoindre(fond, Pose{0.3, 0.3, 0.3}, "veille");
    EXPECT_EQ(fond.etat, "veille");
    EXPECT_EQ(fond.pose, (Pose{0.3, 0.3, 0.3}));
    EXPECT_FALSE(fond.trajet);
    // On a camera without motors framing sets a crop and takes effect in the same call.
    sim._cadrer(fond, 2);
    EXPECT_EQ(fond.etat, "tracking");
    EXPECT_EQ(fond.cible, 2);
    EXPECT_TRUE(fond.cadre);

    // A gap below 1e-6 counts as reached.
    sim._rejoindre(nef, Pose{5e-7, 0.0, 0.0}, "tracking", 1);
    EXPECT_EQ(nef.etat, "tracking");
    EXPECT_EQ(nef.cible, 1);
    EXPECT_FALSE(nef.trajet);
    // Arriving without a travel writes no line, so an order that moves nothing does not fill the
    // journal.
    EXPECT_TRUE(sim.journal.empty());

    // A travel, then a new one from the pose reached so far.
    const Pose loin{1.0, 0.0, 0.0};
    sim._rejoindre(nef, loin, "veille");
    ASSERT_TRUE(nef.trajet);
    EXPECT_EQ(nef.etat, "transition");
    EXPECT_FALSE(nef.cible);
    // The end time is fixed when the travel starts, from the gap between the present pose and the
    // goal.
    EXPECT_EQ(nef.trajet->fin, 1.0 + duree_trajet(nef.pose, loin));
    sim.t = 1.5;
    sim._avancer_cameras(0.5);
    const Pose atteinte = nef.pose;
    EXPECT_GT(atteinte.pan, 0.0);
    // With no pose given, the goal is the present pose. The gap is zero, so the travel under way
    // is dropped and the camera stops where it is.
    sim._rejoindre(nef, std::nullopt, "veille");  // towards where it stands: arrives
    EXPECT_EQ(nef.etat, "veille");
    EXPECT_EQ(nef.pose, atteinte);
    sim._rejoindre(nef, Pose{}, "veille");
    ASSERT_TRUE(nef.trajet);
    // The new travel starts from the pose reached, not from the old goal or the rest pose;
    // otherwise the image would jump.
    EXPECT_EQ(nef.trajet->depart, atteinte);
    EXPECT_TRUE(sim.journal.empty());
}

// The subject is locked and in the room, so the follow could act as soon as the state becomes
// "tracking". On the landing step it must wait, or the pose would already have left the goal; the
// next step moves it.
TEST(TrajetBanc, NoFollowOnTheStepOfArrival) {
    Simulation sim;
    sim.monde->figurants = {Figurant(1, 0.67, 0.62)};
    sim.table->cible(1)->sujet = 1;
    EtatSimule& nef = sim.etats.at("demo:nef");
    const Pose arrivee{0.2, 0.2, 0.1};
    nef.etat = "transition";
    nef.trajet = _Trajet{Pose{}, arrivee, 0.0, 0.5, "tracking", 1, std::nullopt};
    sim.t = 0.5;
    sim._avancer_cameras(0.1);
    EXPECT_EQ(nef.pose, arrivee);
    sim.t = 0.6;
    sim._avancer_cameras(0.1);
    EXPECT_NE(nef.pose, arrivee);
}

// The start of a movement may lie in the future: depuis is the time of the call (10) and
// divert_debut the time asked for (12).
TEST(TrajetBanc, MovementsPlayFromTheirStartAndHoldTheirEnd) {
    Simulation sim;
    EtatSimule& fond = sim.etats.at("demo:fond");
    const auto& d = *sim.projet->divertissement(1);
    sim.t = 10.0;
    sim._jouer(fond, DivertId(std::int64_t{1}), 12.0);
    EXPECT_EQ(fond.etat, "divertissement");
    EXPECT_EQ(fond.divert, 1);
    EXPECT_EQ(fond.divert_debut, 12.0);
    EXPECT_EQ(fond.depuis, 10.0);
    EXPECT_EQ(fond.pose, d.depart);
    sim.t = 11.0;
    sim._avancer_cameras(0.1);
    // At 11 the movement has not begun, so the camera holds the first pose instead of reading a
    // negative time.
    EXPECT_EQ(fond.pose, d.depart);
    sim.t = 19.0;
    sim._avancer_cameras(0.1);
    // The position is 19 - 12 = 7 s into the movement, counted from divert_debut and not from the
    // call.
    EXPECT_EQ(fond.pose, _pose_divertissement(d, 7.0));
    sim.t = 40.0;
    sim._avancer_cameras(0.1);
    // 28 s have passed for a movement of 14, so the end pose is held. The state stays
    // "divertissement": nothing ends it by itself.
    EXPECT_EQ(fond.pose, _pose_divertissement(d, 14.0));
    EXPECT_EQ(fond.etat, "divertissement");
    // Without a start the movement starts now; a vanished movement leaves the camera still.
    sim._jouer(fond, DivertId(std::int64_t{1}));
    EXPECT_EQ(fond.divert_debut, 40.0);
    fond.divert = 99;
    const Pose avant = fond.pose;
    sim.t = 45.0;
    sim._avancer_cameras(0.1);
    EXPECT_EQ(fond.pose, avant);
    // Unknown and clip ids play nothing.
    sim._jouer(fond, DivertId(std::int64_t{7}));
    sim._jouer(fond, DivertId(std::string("video:1")));
    sim._jouer(fond, std::nullopt);
    // The value set by hand above is still there, which shows that the three calls returned before
    // touching the state.
    EXPECT_EQ(fond.divert, 99);
}

TEST(TrajetBanc, TheAntennaAndItsFade) {
    Simulation sim;
    sim.t = 1.0;
    // The first camera on air has no earlier picture to fade from, so no fade is started.
    sim._basculer_antenne("demo:nef", "");
    EXPECT_EQ(sim.antenne, "demo:nef");
    EXPECT_FALSE(sim._en_fondu());
    EXPECT_EQ(sim._fondu_fin, 0.0);
    sim.t = 5.0;
    sim._basculer_antenne("demo:fond", "parce que");
    // Putting the camera already on air there again does nothing: the journal below has no line
    // for "encore".
    sim._basculer_antenne("demo:fond", "encore");
    EXPECT_EQ(sim._fondu_fin, 5.0 + FONDU_S);
    // The end of the fade is excluded: at 5.5 it is still running and at 5.6 it is over.
    const std::pair<double, bool> fenetre[] = {{5.0, true}, {5.5, true}, {5.6, false}, {6.0, false}};
    for (const auto& [quand, fondu] : fenetre) {
        sim.t = quand;
        EXPECT_EQ(sim._en_fondu(), fondu) << quand;
    }
    // An empty reason leaves out the dash here, unlike a decision line, which keeps it.
    EXPECT_EQ(lignes(sim), (std::vector<std::string>{"antenne À l'antenne : Nef",
                                                     "antenne À l'antenne : Fond — parce que"}));
}

// The travels are started with "Fond" first, yet the lines name "Nef" first: cameras advance in
// the room's order, not in the order of the calls. At 5.0 both travels have ended, so one pass
// lands both.
TEST(TrajetBanc, TwoArrivalsInRoomOrder) {
    Simulation sim(nullptr, dans(deux_ptz()));
    for (const char* cle : {"demo:fond", "demo:nef"}) sim._rejoindre(sim.etats.at(cle), Pose{0.5, 0.0, 0.0}, "veille");
    sim.t = 5.0;
    sim._avancer_cameras(0.1);
    EXPECT_EQ(lignes(sim), (std::vector<std::string>{"camera Nef est de retour en veille",
                                                     "camera Fond est de retour en veille"}));
}

// ---------------------------------------------------------------------------------------------
// Execution

TEST(ExecutionBanc, OrdersByKindOfCamera) {
    // The table expects, for one order, the state of the camera, whether a travel was created, and
    // the journal. The same order gives a travel on a camera with motors and an immediate state on
    // a fixed one.
    struct Cas {
        const char* kind;
        const char* cle;
        const char* etat;
        bool trajet;
        std::vector<std::string> journal;
    };
    const Cas cas[] = {
        {"cadrer", "demo:nef", "transition", true, {"decision Nef — r"}},
        {"cadrer", "demo:fond", "tracking", false, {"decision Fond — r"}},
        {"divertissement", "demo:fond", "divertissement", false, {"decision Fond — r"}},
        {"veille", "demo:nef", "transition", true, {"decision Nef — r"}},
        {"veille", "demo:fond", "veille", false, {"decision Fond — r"}},
        {"arret", "demo:nef", "veille", false, {"decision Nef — r"}},
        {"video", "demo:nef", "veille", false, {"decision Nef — r"}},
        {"video", "@video", "veille", false, {}},
        {"cadrer", "demo:aucune", "veille", false, {}},
        {"antenne", "demo:nef", "veille", false, {"antenne À l'antenne : Nef — r"}},
    };
    for (const auto& c : cas) {
        Simulation sim;
        sim.t = 1.0;
        Decision d = ordre(c.kind, c.cle);
        // Every order carries a zone, a movement and a pose, so the result depends on the kind and
        // the camera alone.
        d.zone_id = std::string(c.cle) == "demo:nef" ? 1 : 2;
        d.divert_id = DivertId(std::int64_t{1});
        d.pose = Pose{0.5, 0.2, 0.1};
        sim._appliquer(d);
        const EtatSimule* etat = sim.etats.trouver(c.cle);
        // For a key without a state, "demo:nef" is examined instead: an order to nobody must leave
        // it at rest and write no line.
        const EtatSimule& vu = etat ? *etat : sim.etats.at("demo:nef");
        EXPECT_EQ(vu.etat, c.etat) << c.kind << " " << c.cle;
        EXPECT_EQ(vu.trajet.has_value(), c.trajet) << c.kind << " " << c.cle;
        EXPECT_EQ(lignes(sim), c.journal) << c.kind << " " << c.cle;
    }
}

TEST(ExecutionBanc, OrderEdges) {
    Simulation sim;
    EtatSimule& nef = sim.etats.at("demo:nef");
    EtatSimule& fond = sim.etats.at("demo:fond");
    sim.t = 1.0;
    // An empty reason still writes the separator; "veille" without a pose stays where it stands.
    nef.pose = Pose{0.4, 0.0, 0.0};
    nef.cible = 1;
    nef.etat = "tracking";
    sim._appliquer(ordre("veille", "demo:nef", ""));
    // Without a pose the camera returns to rest on the spot: the target is cleared and, the gap
    // being zero, no travel is made.
    EXPECT_EQ(nef.etat, "veille");
    EXPECT_FALSE(nef.cible || nef.trajet);
    EXPECT_EQ(nef.pose, (Pose{0.4, 0.0, 0.0}));
    EXPECT_EQ(lignes(sim), (std::vector<std::string>{"decision Nef — "}));

    // "arret" during a travel: still in transition, at the pose reached, without its travel.
    sim._rejoindre(nef, Pose{-0.6, 0.0, 0.0}, "veille");
    sim.t = 1.5;
    sim._avancer_cameras(0.5);
    const Pose atteinte = nef.pose;
    sim._appliquer(ordre("arret", "demo:nef"));
    // Stopping removes the travel but leaves the state, so code must not assume that a camera in
    // "transition" has a travel.
    EXPECT_EQ(nef.etat, "transition");
    EXPECT_FALSE(nef.trajet);
    EXPECT_EQ(nef.depuis, 1.5);
    sim.t = 3.0;
    sim._avancer_cameras(1.5);
    // A travel left in place would have moved the camera in these 1.5 s.
    EXPECT_EQ(nef.pose, atteinte);

    // "arret" during a movement: the movement plays on.
    Decision jouer = ordre("divertissement", "demo:fond");
    jouer.divert_id = DivertId(std::int64_t{1});
    sim._appliquer(jouer);
    sim._appliquer(ordre("arret", "demo:fond"));
    EXPECT_EQ(fond.etat, "divertissement");
    sim.t = 5.0;
    sim._avancer_cameras(0.1);
    // The movement began at 3.0, the time of the order, so at 5.0 it is 2 s in; the stop did not
    // restart it.
    EXPECT_EQ(fond.pose, _pose_divertissement(*sim.projet->divertissement(1), 2.0));

    // A framing order for a zone the project lacks changes nothing but its line.
    Decision inconnue = ordre("cadrer", "demo:nef");
    inconnue.zone_id = 42;
    sim._appliquer(inconnue);
    // The state is still the "transition" left by the stop above, so an unknown zone leaves it as
    // it was.
    EXPECT_EQ(nef.etat, "transition");
}

// A confirmed target becomes "servie" when the camera framing its zone is on air, and "attente"
// when that camera is off air. Both need a camera in "tracking" on that very zone.
TEST(ExecutionBanc, ServedOnAirWaitingOffAir) {
    Simulation sim;
    auto lutrin = sim.table->cible(2);
    lutrin->phase = "confirmee";
    EtatSimule& fond = sim.etats.at("demo:fond");
    sim.t = 1.0;
    sim._cadrer(fond, 2);
    sim.antenne = "demo:fond";
    sim._servir_ou_attendre();
    EXPECT_EQ(lutrin->phase, "servie");
    EXPECT_EQ(lutrin->servie_depuis, 1.0);
    sim.t = 2.0;
    sim._servir_ou_attendre();
    // The second call finds the target already served and must not write the time again: depuis
    // stays at 1.0 and not 2.0, so the time spent being served can be measured.
    EXPECT_EQ(lutrin->depuis, 1.0);
    sim._basculer_antenne("demo:nef", "");
    sim._servir_ou_attendre();
    EXPECT_EQ(lutrin->phase, "attente");
    // Leaving the air clears the start of service; a later return then counts from its own time.
    EXPECT_FALSE(lutrin->servie_depuis);

    // A camera framing another zone, or travelling, leaves the target alone.
    auto ambon = sim.table->cible(1);
    ambon->phase = "confirmee";
    EtatSimule& nef = sim.etats.at("demo:nef");
    sim._cadrer(nef, 1);
    EXPECT_EQ(nef.etat, "transition");
    sim._servir_ou_attendre();
    // This camera is on air but still travelling, so the picture does not show the zone yet and
    // the target is not served.
    EXPECT_EQ(ambon->phase, "confirmee");
    nef.trajet.reset();
    nef.etat = "tracking";
    // Now the camera is tracking and on air, but on zone 3; the target of zone 1 must not benefit.
    nef.cible = 3;
    sim._servir_ou_attendre();
    EXPECT_EQ(ambon->phase, "confirmee");
}

// ---------------------------------------------------------------------------------------------
// Observation

TEST(ObservationBanc, WhatEachCameraSees) {
    Simulation sim;
    sim.monde->figurants = {Figurant(1, 0.5, 0.8), Figurant(2, 1.0, 0.0), Figurant(3, 1.0001, 0.5)};
    const auto fixe = sim.personnes_vues("demo:fond");
    ASSERT_EQ(fixe.size(), 2u);
    EXPECT_EQ(fixe[0].track_id, 1);
    EXPECT_NEAR(fixe[0].x, 0.475, 1e-15);
    EXPECT_NEAR(fixe[0].y, 0.56, 1e-15);
    EXPECT_EQ(fixe[0].w, 0.05);
    EXPECT_EQ(fixe[0].h, 0.24);
    EXPECT_EQ(fixe[1].track_id, 2);
    EXPECT_FALSE(fixe[0].tete || fixe[0].hauteur_tete || fixe[0].echelle_taille);
    // The same walk-on has the same track id on both cameras.
    EXPECT_EQ(sim.personnes_vues("demo:nef").front().track_id, 1);

    // A crop plays no part; at zoom 1 a PTZ sees the same walk-on 20 times larger.
    sim.etats.at("demo:fond").cadre = Quatre{0.5, 0.5, 0.1, 0.1};
    EXPECT_EQ(sim.personnes_vues("demo:fond").size(), 2u);
    // Tilt -0.6 aims at scene height 0.5 + 0.6/2 = 0.8, exactly on the feet of walk-on 1, which
    // therefore land at 0.5. The box grows to 0.05 * 20 = 1 and 0.24 * 20 = 4.8, beyond the image,
    // and is not cut; the other two fall outside.
    sim.etats.at("demo:nef").pose = Pose{0.0, -0.6, 1.0};
    const auto zoom = sim.personnes_vues("demo:nef");
    ASSERT_EQ(zoom.size(), 1u);
    EXPECT_NEAR(zoom[0].w, 1.0, 1e-12);
    EXPECT_NEAR(zoom[0].h, 4.8, 1e-12);
    EXPECT_NEAR(zoom[0].y + zoom[0].h, 0.5, 1e-12);

    EXPECT_TRUE(sim.personnes_vues("demo:aucune").empty());
    sim.monde->camera("demo:fond")->en_ligne = false;
    EXPECT_TRUE(sim.personnes_vues("demo:fond").empty());
}

// Counting people and passing them to the table are separate: a travelling camera does the first
// and skips the second, because its pose does not yet tie people to a zone.
TEST(ObservationBanc, PassesToTheTableAndTheDirectorsMap) {
    Simulation sim;
    sim.monde->figurants = {Figurant(1, 0.67, 0.6)};
    EtatSimule& nef = sim.etats.at("demo:nef");
    // Travelling: no pass, so the zone stays empty; the people are still counted.
    sim._rejoindre(nef, Pose{0.5, 0.0, 0.0}, "veille");
    sim.t = 0.1;
    auto cameras = sim._observer();
    EXPECT_EQ(nef.vues, 1);
    EXPECT_TRUE(sim.table->_suivis_().at(1).vus.empty());
    EXPECT_EQ(cameras.at("demo:nef").etat, "transition");
    // At rest: the pass fills the zone.
    nef.trajet.reset();
    nef.etat = "veille";
    nef.pose = Pose{};
    // The pass takes effect at once: the walk-on's head lies in zone 1, so its id enters the set
    // of people seen there.
    cameras = sim._observer();
    EXPECT_EQ(sim.table->_suivis_().at(1).vus, (std::set<std::int64_t>{1}));
    ASSERT_EQ(cameras.size(), 2u);
    const EtatCamera& vue = cameras.at("demo:nef");
    EXPECT_EQ(vue.pose, nef.pose);
    EXPECT_TRUE(vue.en_ligne);
    EXPECT_FALSE(vue.divert_debut);

    sim.monde->camera("demo:fond")->en_ligne = false;
    sim._jouer(sim.etats.at("demo:fond"), DivertId(std::int64_t{1}));
    cameras = sim._observer();
    // An offline camera is not counted for, yet it stays in the map with its state and an offline
    // mark, so the director can tell it from a missing one.
    EXPECT_EQ(sim.etats.at("demo:fond").vues, 0);
    EXPECT_FALSE(cameras.at("demo:fond").en_ligne);
    EXPECT_FALSE(cameras.at("demo:fond").divert_debut);
    EXPECT_EQ(cameras.at("demo:fond").etat, "divertissement");

    // A room camera without a state is absent from the map.
    auto monde = std::make_shared<Monde>(Monde::depuis_projet(projet_demo()));
    Simulation sans(nullptr, dans(monde));
    // States are built with the bench. A camera added to the room afterwards has none, and the
    // observation has to skip it rather than fail.
    monde->cameras.push_back(CameraMonde{"demo:ajoutee", "Ajoutée"});
    EXPECT_EQ(sans._observer().count("demo:ajoutee"), 0u);
}

// ---------------------------------------------------------------------------------------------
// The step and the clock

TEST(HorlogeBanc, StepsSumTheirLengths) {
    Simulation sim;
    for (int k = 0; k < 3; ++k) sim.pas();
    // The clock adds its steps one by one, so three steps of 0.1 give the rounded sum and not 0.3.
    // The exported state shows 0.3 because it rounds.
    EXPECT_EQ(sim.t, 0.30000000000000004);
    EXPECT_EQ(sim.etat()["t"], 0.3);
    sim.pas(0.25);
    EXPECT_EQ(sim.t, 0.30000000000000004 + 0.25);

    // A step of 0 or below keeps the clock and still observes.
    const double t = sim.t;
    sim.ajouter_figurant(0.5, 0.5);
    sim.pas(0);
    sim.pas(-1);
    EXPECT_EQ(sim.t, t);
    // Of the three regular steps, the longer one and these two, the walk-on was present for the
    // last two; the count is that of the latest observation, not a total.
    EXPECT_EQ(sim.etats.at("demo:fond").vues, 1);
    sim.pas(NaN);
    EXPECT_EQ(sim.t, t);
    EXPECT_THROW(sim.pas("vite"), ErreurValeur);
    EXPECT_THROW(sim.pas(nullptr), ErreurType);
    // The length is read before anything moves, so a refused step leaves the clock as it was.
    EXPECT_EQ(sim.t, t);
    sim.pas("0.1");
    EXPECT_EQ(sim.t, t + 0.1);
}

// The duration becomes a whole number of steps. A rounding excess such as 0.30000000000000004 must
// not add a fourth step, while 0.05, shorter than a step, still plays one; zero and negative
// durations play none.
TEST(HorlogeBanc, PlayingADuration) {
    struct Cas {
        double secondes;
        std::int64_t pas;
    };
    const Cas cas[] = {{1.0, 10}, {0.30000000000000004, 3}, {0.05, 1}, {0.0, 0}, {-2.0, 0}};
    for (const auto& c : cas) {
        Simulation sim;
        EXPECT_EQ(sim.avancer(c.secondes), c.pas) << c.secondes;
        EXPECT_NEAR(sim.t, 0.1 * static_cast<double>(c.pas), 1e-12) << c.secondes;
    }
    Simulation sim;
    // An infinite or undefined duration has no number of steps, so it is refused before the clock
    // moves.
    EXPECT_THROW(sim.avancer(NaN), ErreurValeur);
    EXPECT_THROW(sim.avancer(Inf), ErreurValeur);
    EXPECT_THROW(sim.jusqu_a([](const Simulation&) { return false; }, NaN), ErreurValeur);
    EXPECT_THROW(sim.jusqu_a([](const Simulation&) { return false; }, -Inf), ErreurValeur);
    EXPECT_EQ(sim.t, 0.0);
}

// The condition is tested before the first step and again after the last. It may therefore be
// called one time more than there are steps, and it succeeds without moving the clock when it
// already holds.
TEST(HorlogeBanc, PlayingUntilAConditionHolds) {
    int appels = 0;
    auto compter = [&appels](bool resultat) {
        return [&appels, resultat](const Simulation&) {
            ++appels;
            return resultat;
        };
    };
    Simulation a;
    EXPECT_TRUE(a.jusqu_a(compter(true)));
    EXPECT_EQ(appels, 1);
    EXPECT_EQ(a.t, 0.0);

    appels = 0;
    EXPECT_FALSE(a.jusqu_a(compter(false), 0.0));
    // A limit of 0 still tests the condition once.
    EXPECT_EQ(appels, 1);
    EXPECT_EQ(a.t, 0.0);

    appels = 0;
    Simulation b;
    EXPECT_FALSE(b.jusqu_a(compter(false)));
    // The default limit of 30 s is 300 steps of 0.1, plus the final test.
    EXPECT_EQ(appels, 301);
    EXPECT_NEAR(b.t, 30.0, 1e-9);

    Simulation c;
    EXPECT_EQ(c.avancer(0.30000000000000004), 3);
    Simulation d;
    EXPECT_FALSE(d.jusqu_a([](const Simulation&) { return false; }, 0.30000000000000004));
    // The same duration gives three steps to avancer and four to jusqu_a. The two count
    // differently, so one cannot replace the other where the exact number of steps matters.
    EXPECT_NEAR(d.t, 0.4, 1e-12);

    // True only after the last allowed step: the final test still says so.
    Simulation e;
    // The time is 0.4 before the fifth step and 0.5 after it, so the condition first holds once
    // the limit is used up. Without the closing test this would return false.
    EXPECT_TRUE(e.jusqu_a([](const Simulation& s) { return s.t > 0.45; }, 0.5));
    EXPECT_NEAR(e.t, 0.5, 1e-12);
}

}  // namespace
}  // namespace vistrel::autopilot::sim
