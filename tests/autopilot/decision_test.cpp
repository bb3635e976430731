// The director's decision pass, its suspension and forgetting, the shot clock it publishes and
// the diversion rights, on a small project; then a whole scripted scene played pass by pass.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/autopilot/projet_essai.hpp"
#include "vistrel/autopilot/autopilot.hpp"
#include "vistrel/autopilot/divert_policy.hpp"

namespace vistrel::autopilot {
namespace {

using S = std::vector<std::string>;
using O = std::optional<std::string>;

using maquette::etat;

// "kind:camera" of each decision, and its reason apart.
S resume(const std::vector<Decision>& d) {
    // Kind and camera in one string let a whole pass be compared at once, order included; reasons
    // are checked apart where they matter.
    S r;
    for (const auto& x : d) r.push_back(x.kind + ":" + x.camera_key);
    return r;
}

// A and B fixed with zones 1 and 2 (ranks 1 and 2), C motorised with a 20 s movement; all with
// a rest pose.
struct Plateau {
    std::shared_ptr<Projet> projet;
    std::unique_ptr<TableCibles> table;
    std::unique_ptr<Realisateur> d;
    Cameras cameras{{"cam:1", etat("cam:1")}, {"cam:2", etat("cam:2")}, {"cam:3", etat("cam:3")}};

    Plateau() {
        // For zones the numbers are id then rank; for the movement they are id, rank and seconds.
        // The third argument of a plan is its camera's rank.
        projet = maquette::projet({maquette::plan("cam:1", "fixe", 1, {maquette::zone(1, 1)}),
                                   maquette::plan("cam:2", "fixe", 2, {maquette::zone(2, 2)}),
                                   maquette::plan("cam:3", "ptz", 3, {}, {maquette::mouvement(5, 1, 20.0)})});
        for (auto& p : projet->cameras) p->veille = Pose{};
        table = std::make_unique<TableCibles>(projet);
        // A fixed seed, so that draws among diversions are the same at each run.
        d = std::make_unique<Realisateur>(projet, std::make_shared<Alea>(1));
    }
    // B frames its confirmed zone 2.
    void b_pret() {
        // The phase is set by hand to skip the table's own confirmation delay; the camera state
        // must match it, framing the same zone 2.
        table->cible(2)->phase = "confirmee";
        cameras["cam:2"] = etat("cam:2", "tracking", 2);
    }
    std::vector<Decision> pas(double now, O antenne, bool en_fondu = false, double fondu_s = 0.0) {
        return d->pas(now, *table, cameras, antenne, en_fondu, fondu_s);
    }
};

TEST(Passe, ASuspendedDirectorDoesNothing) {
    Plateau p;
    p.b_pret();
    p.pas(0.0, "cam:1");
    // No camera had been sent anywhere, so there is nothing to stop and the list is empty.
    EXPECT_TRUE(p.d->suspendre(1.0).empty());
    EXPECT_TRUE(p.d->suspendu());
    // At 10 s the cut to B would be due. A suspended pass returns before recording its arguments,
    // so neither cam:3 nor the 0.7 s fade is remembered.
    EXPECT_TRUE(p.pas(10.0, "cam:3", true, 0.7).empty());
    EXPECT_EQ(p.d->_antenne_vue, "cam:1");
    EXPECT_EQ(p.d->_fondu_s, 0.0);
}

TEST(Passe, TheMinimumShotAndTheFirstProgramme) {
    struct Etape {
        double t;
        O antenne;
        S attendu;
    };
    struct Cas {
        const char* quoi;
        double minimum;
        std::vector<Etape> etapes;
    };
    // The minimum shot runs from the first pass that sees a programme, and does not apply when
    // there is none. A request that is not followed is sent again after 3 s. In the last case
    // cam:1 appears at 1.0 s, so the 5 s minimum holds the repeat until 6.0 s.
    const Cas cas[] = {
        {"A à l'antenne au premier passage", 5.0,
         {{0.0, "cam:1", {}}, {4.9, "cam:1", {}}, {5.0, "cam:1", {"antenne:cam:2"}}}},
        {"rien à l'antenne", 5.0, {{0.0, std::nullopt, {"antenne:cam:2"}}}},
        {"demande répétée après 3 s", 0.0,
         {{0.0, "cam:1", {"antenne:cam:2"}}, {2.9, "cam:1", {}}, {3.0, "cam:1", {"antenne:cam:2"}}}},
        {"demande répétée au plus tôt au plan minimum", 5.0,
         {{0.0, std::nullopt, {"antenne:cam:2"}}, {1.0, "cam:1", {}}, {5.9, "cam:1", {}}, {6.0, "cam:1", {"antenne:cam:2"}}}},
    };
    for (const auto& c : cas) {
        Plateau p;
        p.projet->reglages.plan_minimum_s = c.minimum;
        p.b_pret();
        // The steps of a case feed one director, so each answer depends on the passes before it.
        for (const auto& e : c.etapes) {
            const auto d = p.pas(e.t, e.antenne);
            EXPECT_EQ(resume(d), e.attendu) << c.quoi << " à " << e.t;
            if (!d.empty()) {
                EXPECT_EQ(d[0].raison, "« Zone 2 » est cadrée par cam:2");
            }
        }
    }
}

TEST(Passe, TheProgrammeChangesByRequestAndByHand) {
    Plateau p;
    p.b_pret();
    p.pas(0.0, "cam:1");
    ASSERT_EQ(resume(p.pas(5.0, "cam:1")), S{"antenne:cam:2"});
    p.pas(5.2, "cam:2");
    // The change was seen at 5.2 s but counts from the request at 5.0 s, so the time the programme
    // takes to follow does not lengthen the minimum shot.
    EXPECT_EQ(p.d->_derniere_bascule, 5.0);
    EXPECT_EQ(p.d->_antenne_demandee, std::nullopt);
    EXPECT_EQ(p.d->_antenne_avant, "cam:1");
    // A hand cut to C: the minimum shot restarts there.
    p.pas(6.0, "cam:3");
    // Nobody asked for this change, so it counts from the pass that saw it; the next cut is
    // possible at 6 + 5 = 11 s.
    EXPECT_EQ(p.d->_derniere_bascule, 6.0);
    EXPECT_EQ(p.d->_antenne_avant, "cam:2");
    EXPECT_TRUE(p.pas(10.9, "cam:3").empty());
    EXPECT_EQ(resume(p.pas(11.0, "cam:3")), S{"antenne:cam:2"});
}

TEST(Passe, NoCutDuringAFade) {
    Plateau p;
    p.b_pret();
    // A fade blocks even the first cut, which with nothing on air would otherwise leave at once.
    EXPECT_TRUE(p.pas(0.0, std::nullopt, true, 0.5).empty());
    EXPECT_EQ(p.d->_fondu_s, 0.5);
    // A negative or NaN fade length is stored as 0, so it cannot spoil later time sums.
    p.pas(1.0, "cam:1", false, -1.0);
    EXPECT_EQ(p.d->_fondu_s, 0.0);
    p.pas(2.0, "cam:3", false, std::nan(""));
    EXPECT_EQ(p.d->_fondu_s, 0.0);
    // During a fade both cameras are visible, the one leaving and the one arriving, so neither may
    // move. Once the fade is over only the camera on air is protected.
    EXPECT_EQ(p.d->_protegees("cam:3", true), (std::set<std::string>{"cam:1", "cam:3"}));
    EXPECT_EQ(p.d->_protegees("cam:3", false), (std::set<std::string>{"cam:3"}));
    // With the lock off nothing is protected, not even during a fade.
    p.projet->reglages.verrou_antenne = false;
    EXPECT_TRUE(p.d->_protegees("cam:3", true).empty());
}

TEST(Passe, TheCameraOnAirYieldsBeforeItMoves) {
    // A is on air at rest while its zone 1 confirms: it must go and frame it.
    Plateau p;
    p.pas(0.0, "cam:1");
    p.table->cible(1)->phase = "confirmee";
    auto d = p.pas(10.0, "cam:1");
    ASSERT_EQ(resume(d), S{"antenne:cam:2"});
    EXPECT_EQ(d[0].raison, "cam:1 doit se déplacer : cam:2 prend l'antenne");
    // The order is not recorded as sent. If it were, the director would believe cam:1 already on
    // its way and would not send it once off air.
    EXPECT_FALSE(p.d->_ordres.count("cam:1"));
    // Once the programme left it, its order goes.
    d = p.pas(10.5, "cam:2");
    EXPECT_EQ(resume(d), S{"cadrer:cam:1"});
    EXPECT_EQ(d[0].raison, "« Zone 1 » a déclenché");

    // Without the on-air lock the camera on air takes its order at once; leaving, it cannot be
    // chosen, so the programme goes to another camera's rest view.
    Plateau libre;
    libre.projet->reglages.verrou_antenne = false;
    libre.pas(0.0, "cam:1");
    libre.table->cible(1)->phase = "confirmee";
    d = libre.pas(10.0, "cam:1");
    // The cut still comes first in the list, even though the lock no longer makes it a condition
    // of the move.
    EXPECT_EQ(resume(d), (S{"antenne:cam:2", "cadrer:cam:1"}));
    EXPECT_EQ(d[0].raison, "Rien à suivre : la veille de cam:2");
}

TEST(Passe, AForcedMoveOnAirWhenNobodyCanTakeOver) {
    Plateau p;
    // Rest order C, A, B; then B and C are seen on their way somewhere and cannot be shown.
    p.projet->cameras[2]->rang = 0;
    p.pas(0.0, "cam:1");
    // Changed after the first pass, so these two cameras are seen moving without any order from
    // the director.
    p.cameras["cam:2"] = etat("cam:2", "transition");
    p.cameras["cam:3"] = etat("cam:3", "transition");
    p.table->cible(1)->phase = "confirmee";
    const auto d = p.pas(10.0, "cam:1");
    // Orders follow the new ranks C, A, B. No cut is among them, since no other camera can be
    // shown, and cam:1 receives its order despite the lock rather than leaving zone 1 unframed.
    EXPECT_EQ(resume(d), (S{"veille:cam:3", "cadrer:cam:1", "veille:cam:2"}));
    EXPECT_EQ(d[1].raison, "Aucune autre caméra diffusable : le déplacement se verra à l'antenne");
    EXPECT_EQ(d[0].raison, "Retour en veille, zones surveillées");
}

TEST(Passe, TheCutFirstThenOrdersInProjectOrder) {
    Plateau p;
    p.b_pret();
    // Both are away from rest with nothing to frame, so both are due to go home.
    p.cameras["cam:1"] = etat("cam:1", "tracking");
    p.cameras["cam:3"] = etat("cam:3", "divertissement");
    EXPECT_EQ(resume(p.pas(0.0, std::nullopt)), (S{"antenne:cam:2", "veille:cam:1", "veille:cam:3"}));
    // Cameras sent somewhere are remembered as held; these are the ones a later suspension will
    // stop.
    EXPECT_EQ(p.d->_tenues, (std::set<std::string>{"cam:1", "cam:3"}));
    // Sent again later, the same role keeps its re-send count; a new role drops it.
    p.d->_relances["cam:1"] = 1;
    // Dates the order 11 s before the next pass, long enough for it to be sent again. As the role
    // is still rest, the count goes from 1 to 2.
    p.d->_ordres_a["cam:1"] = -10.0;
    p.pas(1.0, "cam:2");
    EXPECT_EQ(p.d->_relances.at("cam:1"), 2);
}

TEST(Passe, AVideoDiversionTakesTheProgrammeAlone) {
    Plateau p;
    p.d->videos = {{"video:1", "Clip", 30.0, "@video"}};
    p.table->cible(1)->phase = "servie";
    p.cameras["cam:1"] = etat("cam:1", "tracking", 1);
    p.cameras["cam:3"] = etat("cam:3", "divertissement");  // its rest order would leave
    p.pas(0.0, "cam:1");
    // Placed directly in the state: a clip started at 5 s whose cut is due at 10 s, hence nothing
    // at 9.9 s.
    p.d->_respiration = _Respiration{"@video", std::string("video:1"), 5.0, 10.0};
    EXPECT_TRUE(p.pas(9.9, "cam:1").empty());
    const auto d = p.pas(10.0, "cam:1");
    ASSERT_EQ(d.size(), 1u);
    // The whole decision is compared: "@video" stands in the camera's place and the clip is named
    // by its text id. The rest order of cam:3 is held back, since this decision leaves alone.
    EXPECT_EQ(d[0], (Decision{"video", "@video", {}, {}, DivertId(std::string("video:1")), {}, ""}));
    // Asked again at the very next pass while the programme has not followed, unlike a camera cut,
    // which waits before repeating. A fade silences it.
    EXPECT_EQ(p.pas(10.1, "cam:1").size(), 1u);
    EXPECT_TRUE(p.pas(10.2, "cam:1", true).empty());
    // The zone on air now allows camera movements only: the clip is no longer playable.
    p.projet->zone(1)->divert_choix = "direct";
    EXPECT_EQ(resume(p.pas(11.0, "cam:1")), S{"veille:cam:3"});
    EXPECT_FALSE(p.d->respiration());
    // Giving up the clip counts as a change of programme, so a new minimum shot runs from 11 s,
    // and cam:3 finally gets its rest order.
    EXPECT_EQ(p.d->_derniere_bascule, 11.0);
}

// ---------------------------------------------------------------------------------------------
// Suspension and forgetting

TEST(Passe, SuspensionStopsEveryHeldCamera) {
    Plateau p;
    // Keys are sorted as text, so "cam:10" comes before "cam:2" in the stop orders.
    p.d->_tenues = {"cam:2", "cam:10"};
    p.d->_ordres["cam:2"] = Role::veille();
    p.d->_respiration = _Respiration{"cam:3", std::int64_t{5}, 0.0, 1.0};
    p.d->_antenne_demandee = "cam:2";
    const auto arrets = p.d->suspendre(3.0);
    EXPECT_EQ(resume(arrets), (S{"arret:cam:10", "arret:cam:2"}));
    EXPECT_EQ(arrets[0].raison, "Geste manuel : arrêt franc des moteurs");
    // Without a given reason the stored one stays empty; the orders alone carry the default
    // sentence.
    EXPECT_EQ(p.d->raison_suspension(), "");
    EXPECT_TRUE(p.d->_tenues.empty());
    EXPECT_TRUE(p.d->_ordres.empty());
    EXPECT_FALSE(p.d->respiration());
    EXPECT_FALSE(p.d->_antenne_demandee);
    p.d->_tenues = {"cam:1"};
    // Suspending again while already suspended still stops the cameras held since, and replaces
    // the reason.
    EXPECT_EQ(p.d->suspendre(4.0, "Clic")[0].raison, "Clic");
    EXPECT_EQ(p.d->raison_suspension(), "Clic");

    p.d->_echec_jusqu["cam:1"] = 100.0;
    p.d->_plan_zone = 2;
    p.d->reprendre(7.0);
    EXPECT_FALSE(p.d->suspendu());
    EXPECT_EQ(p.d->raison_suspension(), "");
    // The programme counts as never seen, so the next pass takes whatever is on air as a starting
    // point and not as a hand cut. Both clocks restart at 7 s, and cameras set aside after a
    // failure may be tried again.
    EXPECT_FALSE(p.d->_antenne_connue);
    EXPECT_EQ(p.d->_derniere_bascule, 7.0);
    EXPECT_EQ(p.d->_plan_zone, std::nullopt);
    EXPECT_EQ(p.d->_plan_debut, 7.0);
    EXPECT_TRUE(p.d->_echec_jusqu.empty());
    EXPECT_EQ(p.d->plan_courant(7.0)["zone_id"], nullptr);
}

TEST(Passe, ForgettingDeletedZonesDiversionsAndCameras) {
    Plateau p;
    Realisateur& d = *p.d;
    // Spreads zone 3, diversion 5 and cam:3 over all the director's memories, so each removal can
    // be checked in every place. It is run again before the second half because the first one
    // empties part of them.
    const auto remplir = [&] {
        d._plan_zone = 3;
        d._plan_debut = 4.0;
        d._respiration = _Respiration{"cam:3", std::int64_t{5}, 0.0, 1.0};
        d._ordres = {{"cam:1", Role::cadrer(3)}, {"cam:2", Role::veille()}, {"cam:3", Role::divertissement(std::int64_t{5})}};
        d._ordres_a = {{"cam:1", 1.0}, {"cam:2", 1.0}, {"cam:3", 1.0}};
        d._relances = {{"cam:1", 2}};
        d._divert_dispo = {std::int64_t{5}, std::int64_t{6}, std::string("video:1")};
        d._joues = {std::int64_t{6}, std::int64_t{5}};
        d._dernier_divert = std::int64_t{5};
        d._suivi = {Json{{"zone_id", 3}, {"camera_key", "cam:1"}}, Json{{"zone_id", 4}, {"camera_key", "cam:2"}}};
        d._antenne_vue = "cam:3";
        d._tenues = {"cam:1", "cam:3"};
        d._echec_jusqu = {{"cam:3", 50.0}};
    };
    remplir();
    // Empty lists must change nothing.
    d.oublier();
    EXPECT_EQ(d._plan_zone, 3);
    EXPECT_EQ(d._ordres.size(), 3u);
    // The order of cam:1 goes with zone 3 and that of cam:3 with diversion 5, together with their
    // dates and re-send counts. The rest order of cam:2 depends on neither and stays.
    d.oublier({3}, {std::int64_t{5}});
    EXPECT_EQ(d._plan_zone, std::nullopt);
    // The zone of the shot is forgotten but its start is kept: deleting a zone does not restart
    // the clock.
    EXPECT_EQ(d._plan_debut, 4.0);
    EXPECT_FALSE(d._respiration);
    EXPECT_EQ(d._ordres.size(), 1u);
    EXPECT_TRUE(d._ordres.count("cam:2"));
    EXPECT_FALSE(d._relances.count("cam:1"));
    EXPECT_FALSE(d._ordres_a.count("cam:1"));
    EXPECT_EQ(d._divert_dispo, (std::vector<DivertId>{std::int64_t{6}, std::string("video:1")}));
    EXPECT_EQ(d._joues, (std::vector<DivertId>{std::int64_t{6}}));
    EXPECT_FALSE(d._dernier_divert);
    ASSERT_EQ(d._suivi.size(), 1u);

    remplir();
    // No zone or diversion is listed, so only what names cam:3 goes; the order of cam:1 for zone 3
    // stays.
    d.retirer_camera("cam:3", {}, {});
    EXPECT_FALSE(d._tenues.count("cam:3"));
    EXPECT_TRUE(d._tenues.count("cam:1"));
    EXPECT_FALSE(d._ordres.count("cam:3"));
    EXPECT_TRUE(d._ordres.count("cam:1"));
    EXPECT_TRUE(d._echec_jusqu.empty());
    EXPECT_FALSE(d._antenne_vue);
    EXPECT_FALSE(d._respiration);  // its camera is gone, its diversion not listed
    // Diversion 5 itself was not declared deleted, so it remains the last one played.
    EXPECT_EQ(d._dernier_divert, DivertId(std::int64_t{5}));
    EXPECT_EQ(d._suivi.size(), 2u);
    d.retirer_camera("cam:2", {}, {});
    EXPECT_EQ(d._suivi.size(), 1u);
    // Unknown camera, zone and diversion: nothing to remove, and no error.
    d.retirer_camera("cam:404", {404}, {std::string("video:9")});
    EXPECT_EQ(d._suivi.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The shot clock as shown

TEST(Passe, TheShotClockAndWhyNoRespirationCame) {
    Plateau p;
    Realisateur& d = *p.d;
    const Json sans = Json::parse(R"({"zone_id": null, "depuis_s": 0.0, "maximum_s": 0.0, "restant_s": null,
        "divertissement": null, "blocage": ""})");
    // Without a zone on air the clock is at rest: zero durations, and null where no remaining time
    // can be given.
    EXPECT_EQ(d.plan_courant(5.0), sans);
    d._plan_zone = 1;
    d._plan_debut = 10.0;
    Json plan = d.plan_courant(82.37);
    // 82.37 - 10 = 72.37, shown to the nearest tenth. The time left stops at 0 once the 60 s
    // maximum is passed.
    EXPECT_EQ(plan["depuis_s"], 72.4);
    EXPECT_EQ(plan["maximum_s"], 60.0);
    EXPECT_EQ(plan["restant_s"], 0.0);
    // A time before the start of the shot gives 0, never a negative age.
    EXPECT_EQ(d.plan_courant(5.0)["depuis_s"], 0.0);
    // The explanation appears at 57 s of a 60 s shot: 66.9 is still 56.9 s, 67.0 is exactly 57.
    // Before that, a diversion may still come in time.
    EXPECT_EQ(d.plan_courant(66.9)["blocage"], "");
    const std::string jouable =
        "Aucun divertissement jouable : caméras indisponibles (à l'antenne, occupées, hors ligne ou en déplacement), "
        "et aucune vidéo activée disponible.";
    EXPECT_EQ(d.plan_courant(67.0)["blocage"], jouable);
    // One available diversion is enough to withdraw the message.
    d._divert_dispo = {std::int64_t{5}};
    EXPECT_EQ(d.plan_courant(67.0)["blocage"], "");
    d._divert_dispo.clear();
    // The three flags are: diversions allowed, camera movements only, videos only. When diversions
    // are refused altogether, that message wins over "movements only".
    d._restrictions_divert = {true, true, false};
    EXPECT_EQ(d.plan_courant(67.0)["blocage"], "Uniquement en direct : aucun mouvement de caméra disponible.");
    d._restrictions_divert = {false, true, false};
    EXPECT_EQ(d.plan_courant(67.0)["blocage"], "Divertissements interdits par la zone ou la personne du plan courant.");
    d._restrictions_divert = {};
    // This was the project's single movement and no video is listed, so the message changes from
    // unavailable to undefined.
    p.projet->cameras[2]->divertissements.clear();
    EXPECT_EQ(d.plan_courant(67.0)["blocage"],
              "Aucun divertissement n'est défini : le plan ne peut pas être rompu, il durera tant que la zone est tenue.");
    // While a diversion is armed its name is shown, found here through the list of videos, and
    // there is no longer anything to explain.
    d._respiration = _Respiration{"@video", std::string("video:2"), 0.0, 1.0};
    d.videos = {{"video:2", "Clip", 9.0, "@video"}};
    plan = d.plan_courant(67.0);
    EXPECT_EQ(plan["divertissement"], "Clip");
    EXPECT_EQ(plan["blocage"], "");
    // A maximum of 0 means no limit: there is no remaining time and no reason for a missing
    // diversion, even after 490 s.
    p.projet->reglages.plan_maximum_s = 0.0;
    plan = d.plan_courant(500.0);
    EXPECT_EQ(plan["restant_s"], nullptr);
    EXPECT_EQ(plan["blocage"], "");
}

// ---------------------------------------------------------------------------------------------
// Diversion rights

TEST(Passe, DiversionRights) {
    struct Cas {
        const char* antenne;
        const char* personne;
        Restrictions attendu;
    };
    // The choice of the zone on air and that of the person's own zone add up. "direct" with
    // "videos" leaves nothing possible, so diversions are refused while both flags stay true;
    // "aucun" on either side refuses them too.
    const Cas cas[] = {
        {"tous", "tous", {true, false, false}},   {"tous", "direct", {true, true, false}},
        {"videos", "tous", {true, false, true}},  {"direct", "direct", {true, true, false}},
        {"direct", "videos", {false, true, true}}, {"aucun", "direct", {false, true, false}},
        {"tous", "aucun", {false, false, false}},
    };
    for (const auto& c : cas) {
        auto plateau = maquette::zone(1, 1);
        auto sienne = maquette::reconnaissance(2, 2, "Alice");
        auto ailleurs = maquette::zone(3, 3);
        plateau->divert_choix = c.antenne;
        sienne->divert_choix = c.personne;
        // A strict zone on another camera, holding the same subject but neither on air nor a
        // recognition zone: it must weigh nothing in the results.
        ailleurs->divert_choix = "aucun";
        auto projet = maquette::projet({maquette::plan("cam:1", "ptz", 1, {plateau, sienne}),
                                        maquette::plan("cam:2", "ptz", 2, {ailleurs})});
        TableCibles t(projet);
        for (std::int64_t z : {1, 2, 3}) {
            t.cible(z)->phase = "servie";
            // The same subject in each zone: this is what links the person framed by zone 1 to the
            // recognition zone 2.
            t.cible(z)->sujet = 7;
        }
        const EtatCamera cam = etat("cam:1", "tracking", 1);
        EXPECT_EQ(restrictions(*projet, t, &cam), c.attendu) << c.antenne << "/" << c.personne;
        EXPECT_EQ(autorisations(*projet, t, &cam), (std::pair{c.attendu.autorise, c.attendu.direct_seul}));
        // The person's zone switched off: only the zone on air rules.
        sienne->enabled = false;
        // Taken back to the first column alone: "direct" with "videos" no longer reports videos
        // only.
        EXPECT_EQ(restrictions(*projet, t, &cam).videos_seul, std::string(c.antenne) == "videos");
    }
    auto projet = maquette::projet({maquette::plan("cam:1", "ptz", 1, {maquette::zone(1, 1)})});
    projet->zone(1)->divert_choix = "aucun";
    TableCibles t(projet);
    // Three ways of having no zone on air, with the null camera: at rest despite a target, or
    // framing zone 9, which does not exist. All give the default rights, although zone 1 forbids
    // everything.
    const EtatCamera veille = etat("cam:1", "veille", 1), perdue = etat("cam:1", "tracking", 9),
                     cadre = etat("cam:1", "tracking", 1);
    EXPECT_EQ(restrictions(*projet, t, nullptr), Restrictions{});
    EXPECT_EQ(restrictions(*projet, t, &veille), Restrictions{});
    EXPECT_EQ(restrictions(*projet, t, &perdue), Restrictions{});
    projet->zone(1)->enabled = false;  // still framed: its rule still applies
    EXPECT_EQ(restrictions(*projet, t, &cadre), (Restrictions{false, false, false}));
}

}  // namespace
}  // namespace vistrel::autopilot

namespace vistrel::autopilot {
namespace {

// ---------------------------------------------------------------------------------------------
// A scripted scene: two fixed cameras with two zones each, a motorised one with a 20 s
// movement, a real target table and director, and a small executor playing the caller: an
// order puts its camera in "transition", then in its role 1 s later; "antenne" switches the
// programme. Ten passes a second on a test clock.

struct Evenement {
    double t;
    std::string quoi;  // "confirmee", "antenne", "cadrer", ...
    std::string cle;   // zone id or camera key
    std::string raison;
};

// Plays both the world and the caller. Each pass feeds the table, lets the director decide, then
// applies its decisions to the camera states that the next pass will read. The journal keeps table
// events, phase changes and decisions in the order they happened.
class Scene {
public:
    using Gens = std::function<std::vector<Personne>(double now, const std::string& cle)>;

    Scene(Gens gens, Cameras depart, O programme, std::uint64_t graine) : gens_(std::move(gens)) {
        auto scene = maquette::zone(1, 1, "Scène");
        auto pupitre = maquette::zone(2, 2, "Pupitre");
        auto entree = maquette::zone(3, 3, "Entrée");
        auto fond = maquette::zone(4, 4, "Fond");
        // The list copies pointers, not zones, so the frames set here are those of the project.
        // Each camera has one zone on its left half and one on its right.
        for (auto& z : {scene, entree}) z->rect = Quatre{0.0, 0.0, 0.5, 1.0};
        for (auto& z : {pupitre, fond}) z->rect = Quatre{0.5, 0.0, 0.5, 1.0};
        auto panoramique = maquette::mouvement(5, 1, 20.0);
        panoramique->name = "Panoramique";
        // The favourite is what the director may fall back on when no zone can be shown, as the
        // second scene needs.
        panoramique->favori = true;
        projet = maquette::projet({maquette::plan("cam:1", "fixe", 1, {scene, pupitre}),
                                   maquette::plan("cam:2", "fixe", 2, {entree, fond}),
                                   maquette::plan("cam:3", "ptz", 3, {}, {panoramique})});
        for (auto& p : projet->cameras) p->veille = Pose{};
        table = std::make_unique<TableCibles>(projet);
        director = std::make_unique<Realisateur>(projet, std::make_shared<Alea>(graine));
        etats = std::move(depart);
        this->programme = std::move(programme);
    }

    // The order matters: arrivals first, then observations, the table, the director, and last the
    // effects of its decisions. A decision is therefore seen by the director one pass later, at
    // the earliest.
    void passe(double now) {
        for (auto it = en_route_.begin(); it != en_route_.end();) {
            // The margin absorbs rounding: times are tenths and an arrival is a tenth plus one
            // second, which may fall a hair after the pass meant for it.
            if (now + 1e-9 < it->second.first) {
                ++it;
                continue;
            }
            etats[it->first] = it->second.second;
            etats[it->first].depuis = now;
            // Erasing gives the next entry, so the loop advances by hand in both branches.
            it = en_route_.erase(it);
        }
        for (const auto& [cle, cam] : etats) {
            // The framed zone is passed on only while the camera is tracking; during a transition
            // its target is not yet in view.
            table->observer(now, cle, gens_(now, cle), true, cam.etat == "tracking" ? cam.cible : std::nullopt);
        }
        for (const auto& [e, c] : table->pas(now)) journal.push_back({now, e, std::to_string(c->zone_id), ""});
        for (const auto& c : table->cibles()) {
            // The first sight of a target only records its phase; the journal receives changes,
            // not starting points.
            const auto [avant, nouvelle] = phases_.try_emplace(c->zone_id, c->phase);
            if (!nouvelle && avant->second != c->phase) {
                journal.push_back({now, "phase:" + c->phase, std::to_string(c->zone_id), ""});
                avant->second = c->phase;
            }
        }
        // Done before the director, so it judges targets by what is really on air, and again after
        // it, because its decisions may have just changed the programme or sent a camera away.
        servir_ou_attendre(now);
        for (const Decision& d : director->pas(now, *table, etats, programme)) {
            journal.push_back({now, d.kind, d.camera_key, d.raison});
            if (d.kind == "antenne") {
                // The programme follows at once, without a fade, and no camera moves for it.
                programme = d.camera_key;
                continue;
            }
            // Rest is the arrival state unless the order says otherwise.
            EtatCamera fin = etat(d.camera_key, "veille");
            if (d.kind == "cadrer") fin = etat(d.camera_key, "tracking", d.zone_id);
            if (d.kind == "divertissement") {
                fin = etat(d.camera_key, "divertissement");
                // The movement starts on arrival, or later if the director set a start time beyond
                // it.
                fin.divert_debut = std::max(now + 1.0, d.demarre_a.value_or(now + 1.0));
            }
            etats[d.camera_key] = etat(d.camera_key, "transition");
            etats[d.camera_key].depuis = now;
            // A new order replaces the journey under way, so a camera has one destination at a
            // time.
            en_route_[d.camera_key] = {now + 1.0, fin};
        }
        servir_ou_attendre(now);
        int cadrent = 0;
        for (const auto& [_, cam] : etats) cadrent += cam.etat == "tracking";
        max_cadrent = std::max(max_cadrent, cadrent);
    }

    void jouer(int passes) {
        // Both ends are played: 2000 gives 2001 passes, from 0 to 200.0 s. Dividing k each time
        // avoids the drift of adding 0.1 over and over.
        for (int k = 0; k <= passes; ++k) {
            const double now = k / 10.0;
            // Read before and after the pass, since a diversion that is armed or ended leaves no
            // entry of that kind in the journal.
            const bool armee = director->respiration().has_value();
            passe(now);
            if (!armee && director->respiration()) respirations.push_back({now, "armee", director->respiration()->camera_key, ""});
            if (armee && !director->respiration()) respirations.push_back({now, "finie", "", ""});
        }
    }

    // The first entry of that kind for that key from `depuis` on.
    std::optional<Evenement> premier(const std::string& quoi, const std::string& cle, double depuis = 0.0) const {
        for (const auto& e : journal) {
            if (e.quoi == quoi && e.cle == cle && e.t >= depuis - 1e-9) return e;
        }
        return std::nullopt;
    }

    std::shared_ptr<Projet> projet;
    std::unique_ptr<TableCibles> table;
    std::unique_ptr<Realisateur> director;
    Cameras etats;
    O programme;
    std::vector<Evenement> journal;
    std::vector<Evenement> respirations;
    int max_cadrent = 0;

private:
    void servir_ou_attendre(double now) {
        for (const auto& c : table->tableau()) {
            // A target whose camera is not in the scene throws here instead of quietly creating a
            // state.
            const EtatCamera& cam = etats.at(c->camera_key);
            // Served means all three at once: its camera is on air, has arrived, and frames this
            // very zone. Any other target waits.
            if (programme == c->camera_key && cam.etat == "tracking" && cam.cible == c->zone_id) {
                table->servir(now, c->zone_id);
            } else {
                table->attendre(now, c->zone_id);
            }
        }
    }

    Gens gens_;
    // For each camera on its way, the arrival time and the state it will then take.
    std::map<std::string, std::pair<double, EtatCamera>> en_route_;
    std::map<std::int64_t, std::string> phases_;
};

// Person 7 on the stage (cam:1, left half) from 0 to 120 s; person 8 at the entrance (cam:2,
// left half) from 30 to 50 s.
std::vector<Personne> gens_de_la_scene(double now, const std::string& cle) {
    std::vector<Personne> gens;
    const auto quelqu_un = [](std::int64_t id) {
        Personne p;
        p.track_id = id;
        // A box from 0.2 to 0.3 across, well inside the left half, so the right-hand zones never
        // see anybody.
        p.x = 0.2;
        p.y = 0.2;
        p.w = 0.1;
        p.h = 0.5;
        return p;
    };
    // The intervals include their start and exclude their end, with a margin for rounding: at
    // exactly 120.0 s person 7 is already absent.
    if (cle == "cam:1" && now < 120.0 - 1e-9) gens.push_back(quelqu_un(7));
    if (cle == "cam:2" && now >= 30.0 - 1e-9 && now < 50.0 - 1e-9) gens.push_back(quelqu_un(8));
    return gens;
}

Cameras au_repos() {
    return {{"cam:1", etat("cam:1")}, {"cam:2", etat("cam:2")}, {"cam:3", etat("cam:3")}};
}

void attendre_a(const std::optional<Evenement>& e, double t, const char* quoi) {
    // Leaves this helper before the entry is read when nothing was found.
    ASSERT_TRUE(e) << quoi;
    EXPECT_NEAR(e->t, t, 1e-6) << quoi;
}

TEST(SceneScriptee, ZonesCutsRespirationAndDeparture) {
    // cam:3 is on air at the start though it has no zone, so the first cut must wait for the
    // minimum shot.
    Scene s(gens_de_la_scene, au_repos(), "cam:3", 7);
    s.jouer(2000);

    // Present from 0 s, confirmed after 2 s; person 8, arriving at 30 s, follows the same delay
    // and brings the order to cam:2 at 32 s.
    attendre_a(s.premier("confirmee", "1"), 2.0, "zone 1 confirmée");
    attendre_a(s.premier("cadrer", "cam:1"), 2.0, "cam:1 part cadrer la zone 1");
    // It frames from 3.0 s; the minimum shot since the first programme (0 s) allows the cut at 5 s.
    const auto coupe = s.premier("antenne", "cam:1");
    attendre_a(coupe, 5.0, "coupe vers cam:1");
    EXPECT_EQ(coupe->raison, "« Scène » est cadrée par cam:1");
    attendre_a(s.premier("cadrer", "cam:2"), 32.0, "cam:2 prépare l'entrée");
    // Person 8 left at 50 s: held once no longer present (half a second), gone 4 s later.
    const auto tenue = s.premier("phase:retenue", "3");
    ASSERT_TRUE(tenue);
    // Last seen at 49.9 s, plus half a second, gives 50.4 s; rounding may push it to the next
    // pass, hence a range instead of one value. Later times are counted from the one found.
    EXPECT_GE(tenue->t, 50.4 - 1e-6);
    EXPECT_LE(tenue->t, 50.5 + 1e-6);
    attendre_a(s.premier("disparue", "3"), tenue->t + 4.0, "l'entrée se vide");
    attendre_a(s.premier("veille", "cam:2"), tenue->t + 4.0, "cam:2 rentre en veille");

    // The shot on cam:1 started at 5.1 s: armed at 56 s of shot, cut to at 60 s, ended at 78 s.
    ASSERT_GE(s.respirations.size(), 2u);
    EXPECT_EQ(s.respirations[0].quoi, "armee");
    // The cut is decided at 5.0 s but the director sees cam:1 on air at the next pass, so the shot
    // counts from 5.1 s. Arming at 56 s leaves cam:3 four seconds to get into its movement before
    // the cut at 60 s.
    EXPECT_NEAR(s.respirations[0].t, 5.1 + 56.0, 1e-6);
    EXPECT_EQ(s.respirations[0].cle, "cam:3");
    const auto depart = s.premier("divertissement", "cam:3");
    attendre_a(depart, 5.1 + 56.0, "cam:3 part");
    const auto respiration = s.premier("antenne", "cam:3");
    attendre_a(respiration, 5.1 + 60.0, "coupe vers la respiration");
    EXPECT_EQ(respiration->raison, "Respiration : « Panoramique »");
    EXPECT_EQ(s.respirations[1].quoi, "finie");
    EXPECT_NEAR(s.respirations[1].t, 5.1 + 78.0, 1e-6);
    // Back to the zone at once, cam:3 yielding first, then home.
    const auto retour = s.premier("antenne", "cam:1", 66.0);
    attendre_a(retour, 5.1 + 78.0, "retour à la scène");
    EXPECT_EQ(retour->raison, "cam:3 doit se déplacer : cam:1 prend l'antenne");
    // One pass after the cut: cam:3 is sent home only once the director has seen it off air.
    attendre_a(s.premier("veille", "cam:3"), 5.1 + 78.1, "cam:3 rentre");

    // The subject leaves at 120 s: held, gone 4 s later; cam:1 yields the programme, then goes
    // home.
    const auto partie = s.premier("phase:retenue", "1", 100.0);
    ASSERT_TRUE(partie);
    EXPECT_GE(partie->t, 120.4 - 1e-6);
    EXPECT_LE(partie->t, 120.5 + 1e-6);
    attendre_a(s.premier("disparue", "1"), partie->t + 4.0, "la scène se vide");
    const auto cede = s.premier("antenne", "cam:2", 100.0);
    attendre_a(cede, partie->t + 4.0, "cam:2 prend l'antenne");
    EXPECT_EQ(cede->raison, "cam:1 doit se déplacer : cam:2 prend l'antenne");
    attendre_a(s.premier("veille", "cam:1", 100.0), partie->t + 4.1, "cam:1 rentre");
    // Four zones, but cam:3 has none: it must never be sent to frame one.
    EXPECT_LE(s.max_cadrent, 2);

    EXPECT_EQ(s.programme, "cam:2");

    // The same seed replays the same decisions.
    Scene bis(gens_de_la_scene, au_repos(), "cam:3", 7);
    bis.jouer(2000);
    ASSERT_EQ(bis.journal.size(), s.journal.size());
    for (std::size_t i = 0; i < s.journal.size(); ++i) {
        // Times are compared exactly, which is possible because both runs do the same arithmetic
        // in the same order.
        EXPECT_EQ(bis.journal[i].t, s.journal[i].t);
        EXPECT_EQ(bis.journal[i].quoi + bis.journal[i].cle + bis.journal[i].raison,
                  s.journal[i].quoi + s.journal[i].cle + s.journal[i].raison);
    }
}

TEST(SceneScriptee, TheFavouriteWhenNothingElseCanBeShown) {
    // Every camera was taken away from its rest by hand and nothing is on the programme: all go
    // home, and the favourite movement is armed in the same pass.
    Cameras ailleurs{{"cam:1", etat("cam:1", "tracking")}, {"cam:2", etat("cam:2", "tracking")},
                     {"cam:3", etat("cam:3", "tracking")}};
    Scene s([](double, const std::string&) { return std::vector<Personne>{}; }, ailleurs, std::nullopt, 3);
    s.passe(0.0);
    // One order per camera and no cut: none of them can be shown yet, the tracking state having no
    // target behind it.
    EXPECT_EQ(s.journal.size(), 3u);
    for (const auto& e : s.journal) EXPECT_EQ(e.quoi, "veille");
    ASSERT_TRUE(s.director->respiration());
    // Armed at 0 s with its cut planned at 4 s, the same four seconds of lead as in an ordinary
    // diversion.
    EXPECT_EQ(*s.director->respiration(), (_Respiration{"cam:3", std::int64_t{5}, 0.0, 4.0}));
    EXPECT_TRUE(s.director->secours_en_cours());
    // Starts at 1 because the pass at 0 s was already played above.
    for (int k = 1; k <= 100; ++k) s.passe(k / 10.0);
    attendre_a(s.premier("divertissement", "cam:3"), 0.1, "cam:3 part jouer le favori");
    // cam:1 at rest takes the programme first; the favourite comes once the minimum shot allows.
    attendre_a(s.premier("antenne", "cam:1"), 1.0, "cam:1 au repos");
    const auto favori = s.premier("antenne", "cam:3");
    // cam:1 was asked for at 1.0 s, so the 5 s minimum shot ends at 6.0 s: the favourite is cut to
    // then, and not at the 4 s first planned.
    attendre_a(favori, 6.0, "le favori à l'antenne");
    EXPECT_EQ(favori->raison, "Respiration : « Panoramique »");
}

}  // namespace
}  // namespace vistrel::autopilot
