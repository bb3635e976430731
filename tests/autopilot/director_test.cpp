// The director's choices, on small projects and scripted times: the shot clock and its
// respiration, motor orders and their re-sends, attribution and roles, the programme's fallback
// chain, the diversions and their history, the fallback plan and the "À suivre" panel.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/autopilot/projet_essai.hpp"
#include "vistrel/autopilot/director.hpp"

namespace vistrel::autopilot {
namespace {

using S = std::vector<std::string>;

// The map holds the project's own plan pointers, so a later change to a plan in the project shows
// through it. Adding or removing cameras does not: the map must then be rebuilt. On a repeated
// key, emplace keeps the first plan.
Plans plans_de(const Projet& p) {
    Plans plans;
    for (const auto& plan : p.cameras) plans.emplace(plan->camera_key, plan);
    return plans;
}

// Flattens the zones of the cameras into one lookup by zone id. Being a separate map, a test can
// erase an entry from it, or pass an empty one, to stand for a zone the project lost, while the
// project itself keeps that zone.
ZonesParId zones_de(const Projet& p) {
    ZonesParId zones;
    for (const auto& plan : p.cameras) {
        for (const auto& z : plan->zones) zones.emplace(z->id, z);
    }
    return zones;
}

using maquette::etat;

// A rest pose with recognisable numbers: OrderReasons checks that it travels from the plan into
// the rest order, and trois_cameras gives it to each camera.
Pose repos() { return Pose{0.1, 0.0, 0.0}; }

// Counts its draws and always picks the first.
class AleaCompte : public Alea {
public:
    int tirages = 0;
    // The size of each draw in order, which shows what was left out of the pool: a 2 for three
    // playable diversions means one was set aside before drawing.
    std::vector<std::size_t> tailles;
    // Returning 0 makes the pick the first of the candidates the director offers, so a test can
    // predict it from their order.
    std::size_t choice(std::size_t n) override {
        ++tirages;
        tailles.push_back(n);
        return 0;
    }
};

// ---------------------------------------------------------------------------------------------
// Shot clock

TEST(Realisateur, ShotClockArmsAndEndsTheRespiration) {
    // One scripted run per row. The three expected times are the tick where the respiration is
    // armed, the final cut instant and the tick where it is released. quoi labels the failures.
    struct Cas {
        const char* quoi;
        double fondu;
        std::optional<double> divert_debut;  // the run's real start, as the camera reports it
        double maximum;
        double arme_a, montrer_a, fin;
        double duree = 20.0;
    };
    // First row: the maximum ends at 60, and arming comes 3 s of advance plus a 1 s margin
    // earlier, at 56. The run is ordered for 59, lasts 20 s and is left 1 s before its end: 59 +
    // 20 - 1 = 78. A 0.5 s fade widens both margins to 1.5, giving 55.5 and 58.5 + 20 - 1.5 = 77.
    // A real start at 61 pushes the cut to 62 and the end to 80; an early one at 58 moves neither.
    // In the last two rows the computed ends are 58.05 and 60.05, so release falls on the first
    // tick after the cut.
    const Cas cas[] = {
        {"réglages par défaut", 0.0, std::nullopt, 60.0, 56.0, 60.0, 78.0},
        {"fondu de 0,5 s", 0.5, std::nullopt, 60.0, 55.5, 60.0, 77.0},
        {"départ 2 s en retard", 0.0, 61.0, 60.0, 56.0, 62.0, 80.0},
        {"départ en avance", 0.0, 58.0, 60.0, 56.0, 60.0, 78.0},
        {"avance plus longue que le maximum", 0.0, std::nullopt, 2.0, 0.0, 2.0, 20.0},
        {"course trop courte", 0.0, std::nullopt, 60.0, 56.0, 60.0, 60.1, 0.05},
        {"course entre les marges", 0.0, std::nullopt, 60.0, 56.0, 60.0, 60.1, 2.05},
    };
    for (const auto& c : cas) {
        Reglages r;
        r.plan_maximum_s = c.maximum;
        auto p = maquette::projet({maquette::plan("cam:1", "fixe", 1, {maquette::zone(1, 1)}),
                                maquette::plan("cam:2", "ptz", 2, {}, {maquette::mouvement(5, 1, c.duree)})},
                               r);
        Realisateur d(p);
        // Set on the director after construction, since the fade is not among the settings filled
        // in here. It must be in place before the first clock call, because it shifts the arming
        // time.
        d._fondu_s = c.fondu;
        Cameras cameras{{"cam:1", etat("cam:1", "tracking", 1)}, {"cam:2", etat("cam:2")}};
        std::optional<double> arme, fin;
        double montrer = 0.0;
        // Ticks of a tenth of a second, up to 100 s. Dividing an integer counter avoids the drift
        // of repeated additions, which the 1e-9 tolerances below would not forgive.
        for (int k = 0; k <= 1000 && !fin; ++k) {
            const double now = k / 10.0;
            // The camera reports its run only once the respiration is armed and the scripted start
            // has come, as a real camera answers after its order. Rows without a start leave cam:2
            // at rest, so the planned times stand.
            if (arme && c.divert_debut && now >= *c.divert_debut) {
                cameras["cam:2"].etat = "divertissement";
                cameras["cam:2"].divert_debut = c.divert_debut;
            }
            d._suivre_le_plan(now, cameras, std::string("cam:1"), {}, zones_de(*p));
            // Catches only the first armed tick. The beginning must equal that tick exactly, and
            // the diversion must be movement 5 on cam:2, the one movement of the project.
            if (!arme && d._respiration) {
                arme = now;
                EXPECT_EQ(d._respiration->debut, now) << c.quoi;
                EXPECT_EQ(d._respiration->divert_id, DivertId(std::int64_t{5})) << c.quoi;
                EXPECT_EQ(d._respiration->camera_key, "cam:2") << c.quoi;
            }
            if (arme && !d._respiration) fin = now;
            // Read again on each armed tick, because a late start moves the cut instant after
            // arming. What is compared in the end is the last value before release.
            if (d._respiration) montrer = d._respiration->montrer_a;
        }
        ASSERT_TRUE(arme) << c.quoi;
        ASSERT_TRUE(fin) << c.quoi;
        EXPECT_NEAR(*arme, c.arme_a, 1e-9) << c.quoi;
        EXPECT_NEAR(montrer, c.montrer_a, 1e-9) << c.quoi;
        EXPECT_NEAR(*fin, c.fin, 1e-9) << c.quoi;
        // Release also closes the shot: no zone is being timed any more, and the clock restarts at
        // the release instant, so the next shot does not inherit the time already spent.
        EXPECT_EQ(d._plan_zone, std::nullopt) << c.quoi;
        EXPECT_NEAR(d._plan_debut, c.fin, 1e-9) << c.quoi;
    }
}

TEST(Realisateur, TheCutInstantAndTheOrdersStart) {
    auto p = maquette::projet({maquette::plan("cam:1", "fixe", 1, {maquette::zone(1, 1)}),
                            maquette::plan("cam:2", "ptz", 2, {}, {maquette::mouvement(5, 1, 20.0)})});
    Realisateur d(p);
    Cameras cameras{{"cam:1", etat("cam:1", "tracking", 1)}, {"cam:2", etat("cam:2")}};
    // The call at 0 starts the clock on zone 1. Without it, the call at 56 would be the first
    // sight of that shot and nothing would be due yet.
    d._suivre_le_plan(0.0, cameras, std::string("cam:1"), {}, zones_de(*p));
    d._suivre_le_plan(56.0, cameras, std::string("cam:1"), {}, zones_de(*p));
    ASSERT_TRUE(d._respiration);
    EXPECT_EQ(d._respiration->montrer_a, 60.0);
    // The order starts one entry margin before the cut, 60 - 1 = 59, so the camera is already
    // moving when it is shown.
    const Decision o = d._ordre("cam:2", Role::divertissement(std::int64_t{5}), plans_de(*p), zones_de(*p));
    EXPECT_EQ(o.demarre_a, 59.0);
    EXPECT_EQ(o.raison, "Respiration : « Mouvement 5 »");

    // No maximum: never armed. A served zone the project lost: never armed either.
    Realisateur sans(p);
    // The directors share this project by pointer and read its settings at each call, so the
    // change reaches them at once. The maximum is put back to 60 before the next director is
    // tried.
    p->reglages.plan_maximum_s = 0.0;
    for (double now : {0.0, 100.0, 1000.0}) sans._suivre_le_plan(now, cameras, std::string("cam:1"), {}, zones_de(*p));
    EXPECT_FALSE(sans._respiration);
    p->reglages.plan_maximum_s = 60.0;
    Realisateur perdue(p);
    // The camera still reports zone 1, but the lookup passed is empty. At 100 the maximum of 60
    // has long passed, so the missing zone is what prevents arming.
    for (double now : {0.0, 100.0}) perdue._suivre_le_plan(now, cameras, std::string("cam:1"), {}, {});
    EXPECT_FALSE(perdue._respiration);

    // A respiration whose diversion is gone is disarmed at the next call.
    p->cameras[1]->divertissements.clear();
    // The first director is still armed from 56. With the movement removed from cam:2, the call at
    // 57 finds nothing behind the respiration and drops it, long before the cut at 60.
    d._suivre_le_plan(57.0, cameras, std::string("cam:1"), {}, zones_de(*p));
    EXPECT_FALSE(d._respiration);
}

// ---------------------------------------------------------------------------------------------
// Motor orders

// What the decision pass records of an order that leaves.
void envoyer(Realisateur& d, double now, const std::string& cle, const Role& role) {
    // The re-send count is dropped only when the role differs from the recorded one. Repeating the
    // same role must keep it, or the wait before the next re-send would not grow and the order
    // would not be given up. The test therefore has to run before the new role is stored below.
    if (const auto o = d._ordres.find(cle); o == d._ordres.end() || !(o->second == role)) d._relances.erase(cle);
    d._ordres[cle] = role;
    d._ordres_a[cle] = now;
    d._tenues.insert(cle);
}

// The camera stays at rest and so does not fulfil its framing role. The waits double, 2, 4, 8 then
// 16 s: orders leave at 0, 2, 6 and 14, and at 14 + 16 = 30 the director gives up.
TEST(Realisateur, ALostOrderIsSentAgainThenGivenUp) {
    auto p = maquette::projet({maquette::plan("cam:1", "ptz", 1, {maquette::zone(1, 1)})});
    Realisateur d(p);
    const Cameras cameras{{"cam:1", etat("cam:1")}};
    const Roles roles{{"cam:1", Role::cadrer(1)}};
    std::vector<double> envois;
    for (int k = 0; k <= 400; ++k) {
        const double now = 100.0 + k / 10.0;
        // _mouvements hands back the orders that should leave now; envoyer then records them as
        // sent. Without that record the next tick would see no order and send again.
        for (const auto& [cle, role] : d._mouvements(now, cameras, roles)) {
            envois.push_back(now - 100.0);
            envoyer(d, now, cle, role);
        }
        // Tick 300 is 30.0 s. The check comes after the pass of that tick, so it sees the order
        // already dropped and the failure rest counted from this same instant.
        if (k == 300) {
            EXPECT_FALSE(d._ordres.count("cam:1"));
            EXPECT_EQ(d._echec_jusqu.at("cam:1"), now + REPOS_APRES_ECHEC_S);
        }
    }
    ASSERT_GE(envois.size(), 4u);
    // The last entry is the tick after the exit. Nothing more leaves up to 40.0, the end of the
    // loop.
    const std::vector<double> attendus{0.0, 2.0, 6.0, 14.0, 30.1};
    // After the exit the camera, having no order, gets its order once more and is then left
    // alone while it rests.
    ASSERT_EQ(envois.size(), attendus.size());
    for (std::size_t i = 0; i < attendus.size(); ++i) EXPECT_NEAR(envois[i], attendus[i], 1e-9) << i;

    // A role fulfilled forgets its order; a change of role leaves at once.
    Realisateur e(p);
    // The order is half a second old, less than the first wait of 2 s. A camera still on the wrong
    // zone gets no repeat, while a different role is not held back by that wait.
    envoyer(e, 0.0, "cam:1", Role::cadrer(1));
    const Cameras ailleurs{{"cam:1", etat("cam:1", "tracking", 2)}};
    EXPECT_TRUE(e._mouvements(0.5, ailleurs, roles).empty());
    EXPECT_EQ(e._mouvements(0.5, ailleurs, Roles{{"cam:1", Role::veille()}}).size(), 1u);
    // cam:1 now frames zone 1, so the role is fulfilled: nothing leaves and the recorded order is
    // erased. If it stayed, the camera would go on counting as having an order in flight and be
    // kept off the programme.
    EXPECT_TRUE(e._mouvements(0.5, Cameras{{"cam:1", etat("cam:1", "tracking", 1)}}, roles).empty());
    EXPECT_FALSE(e._ordres.count("cam:1"));
}

// Framing needs both the tracking state and the right zone; tracking with no zone reported is not
// enough. A diversion is judged on the state alone, whatever its id. A camera still in transition
// has not reached rest, and an unknown kind of role counts as not fulfilled.
TEST(Realisateur, FulfilledRoles) {
    struct Cas {
        EtatCamera cam;
        Role role;
        bool atteint;
    };
    const Cas cas[] = {
        {etat("c", "tracking", 5), Role::cadrer(3), false},
        {etat("c", "tracking", 3), Role::cadrer(3), true},
        {etat("c", "tracking"), Role::cadrer(3), false},
        {etat("c", "divertissement"), Role::divertissement(std::int64_t{4}), true},
        {etat("c", "veille"), Role::veille(), true},
        {etat("c", "transition"), Role::veille(), false},
        {etat("c", "veille"), Role{"autre", std::nullopt}, false},
    };
    for (const auto& c : cas) EXPECT_EQ(Realisateur::_atteint(c.cam, c.role), c.atteint) << c.cam.etat << c.role.kind;
}

TEST(Realisateur, TransitionWatch) {
    auto p = maquette::projet({maquette::plan("cam:1", "ptz", 1)});
    struct Cas {
        double depuis, now;
        bool abandonne;
    };
    // The limit is 8 s and exclusive: exactly 8 s is still tolerated, a microsecond more is not. A
    // transition whose start reads 0.0 is not timed out, even at 100.
    for (const Cas& c : {Cas{10.0, 18.0, false}, Cas{10.0, 18.000001, true}, Cas{0.0, 100.0, false}}) {
        Realisateur d(p);
        // An order must be on record first, otherwise its absence afterwards would prove nothing.
        envoyer(d, c.depuis, "cam:1", Role::veille());
        EtatCamera cam = etat("cam:1", "transition");
        cam.depuis = c.depuis;
        d._surveiller_transitions(c.now, {{"cam:1", cam}});
        EXPECT_EQ(d._ordres.count("cam:1") == 0, c.abandonne) << c.now;
        EXPECT_EQ(d._echec_jusqu.count("cam:1") == 1, c.abandonne) << c.now;
        // Giving up has two effects: the order is forgotten, and the camera rests for 15 s counted
        // from the moment of giving up, not from the start of the transition.
        if (c.abandonne) {
            EXPECT_EQ(d._echec_jusqu.at("cam:1"), c.now + 15.0);
        }
    }
}

// How an order is worded and filled in. Names come from the project, and an id it does not know
// falls back to a plain label with its number.
TEST(Realisateur, OrderReasons) {
    auto p = maquette::projet({maquette::plan("cam:1", "ptz", 1, {maquette::zone(7, 1, "Scène")})});
    p->cameras[0]->veille = repos();
    Realisateur d(p);
    const auto plans = plans_de(*p);
    struct Cas {
        std::string cle;
        Role role;
        std::string force;
        Decision attendu;
    };
    // Zone 8 and diversion 4 are not in the project, hence the generic labels. The rest order
    // carries the camera's own pose, and none for the unknown cam:9. A forced text replaces the
    // reason and leaves the other fields as they were. No respiration is armed, so no start time
    // is set.
    const Cas cas[] = {
        {"cam:1", Role::cadrer(7), "", {"cadrer", "cam:1", 7, {}, {}, {}, "« Scène » a déclenché"}},
        {"cam:1", Role::cadrer(8), "", {"cadrer", "cam:1", 8, {}, {}, {}, "« zone 8 » a déclenché"}},
        {"cam:1", Role::divertissement(std::int64_t{4}), "",
         {"divertissement", "cam:1", {}, {}, DivertId(std::int64_t{4}), {}, "Respiration : « divertissement 4 »"}},
        {"cam:1", Role::veille(), "", {"veille", "cam:1", {}, repos(), {}, {}, "Retour en veille, zones surveillées"}},
        {"cam:9", Role::veille(), "", {"veille", "cam:9", {}, {}, {}, {}, "Retour en veille, zones surveillées"}},
        {"cam:1", Role::cadrer(7), "Forcé", {"cadrer", "cam:1", 7, {}, {}, {}, "Forcé"}},
    };
    for (const auto& c : cas) EXPECT_EQ(d._ordre(c.cle, c.role, plans, zones_de(*p), c.force), c.attendu) << c.cle;
}

// ---------------------------------------------------------------------------------------------
// Attribution and roles

struct Scene {
    std::shared_ptr<Projet> projet;
    std::unique_ptr<TableCibles> table;

    // Writes the phase straight into the table, skipping the steps that would normally lead to it.
    // The zone must belong to the table's project, since the result is dereferenced unchecked.
    void phase(std::int64_t zone, const char* p) { table->cible(zone)->phase = p; }
};

// cam:1, cam:2 and cam:3 with zones 1, 2, 3 of those ranks; every camera has a rest pose.
Scene trois_cameras() {
    Scene s;
    s.projet = maquette::projet({maquette::plan("cam:1", "ptz", 1, {maquette::zone(1, 1)}),
                              maquette::plan("cam:2", "ptz", 2, {maquette::zone(2, 2)}),
                              maquette::plan("cam:3", "ptz", 3, {maquette::zone(3, 3)})});
    for (auto& plan : s.projet->cameras) plan->veille = repos();
    // Built once the plans are complete, on the same shared project, so that the three zones have
    // a target when their phase is set just below.
    s.table = std::make_unique<TableCibles>(s.projet);
    for (std::int64_t z : {1, 2, 3}) s.phase(z, "confirmee");
    return s;
}

// The text follows the iteration order of the map, which is what lets a test compare whole lists
// or take the first entry as cam:1. A role without identity, such as rest, prints its kind alone.
S roles_texte(const Roles& roles) {
    S r;
    for (const auto& [cle, role] : roles) r.push_back(cle + "=" + role.kind + (role.ident ? texte_id(*role.ident) : ""));
    return r;
}

TEST(Realisateur, AttributionAndRoles) {
    auto s = trois_cameras();
    Realisateur d(s.projet);
    const Cameras cameras{{"cam:1", etat("cam:1")}, {"cam:2", etat("cam:2")}, {"cam:3", etat("cam:3")}};
    const auto zones = zones_de(*s.projet);
    const auto plans = plans_de(*s.projet);
    // Attribution gives each camera its target without limiting how many move: three here. The
    // limit of two places is applied afterwards by _roles.
    auto a = d._attributions(0.0, *s.table, cameras, zones);
    EXPECT_EQ(a.size(), 3u);
    struct Cas {
        std::optional<std::string> antenne;
        S roles;
    };
    // With nobody or cam:1 on air, the two best ranks are framed and cam:3 rests. With cam:3 on
    // air, it keeps its place although it ranks last, and cam:1 takes the other, so cam:2 goes to
    // rest.
    const Cas cas[] = {
        {std::nullopt, {"cam:1=cadrer1", "cam:2=cadrer2", "cam:3=veille"}},
        {std::string("cam:1"), {"cam:1=cadrer1", "cam:2=cadrer2", "cam:3=veille"}},
        {std::string("cam:3"), {"cam:1=cadrer1", "cam:2=veille", "cam:3=cadrer3"}},
    };
    for (const auto& c : cas) EXPECT_EQ(roles_texte(d._roles(cameras, plans, a, zones, c.antenne)), c.roles);
    // A programme camera without target takes one of the two places.
    a.erase("cam:3");
    EXPECT_EQ(roles_texte(d._roles(cameras, plans, a, zones, std::string("cam:3"))),
              (S{"cam:1=cadrer1", "cam:2=veille", "cam:3=veille"}));

    // A held target stays only with a camera already on it; a failure rest ending now no longer holds.
    s.phase(1, "retenue");
    // cam:2 is resting after a failure until 5.0. The bound is exclusive: at 4.9 it gets no
    // target, at 5.0 it is available again.
    d._echec_jusqu["cam:2"] = 5.0;
    a = d._attributions(5.0, *s.table, cameras, zones);
    EXPECT_FALSE(a.count("cam:1"));
    EXPECT_TRUE(a.count("cam:2"));
    a = d._attributions(4.9, *s.table, cameras, zones);
    EXPECT_FALSE(a.count("cam:2"));
    // Same held zone, same instant, but cam:1 now reports that it frames zone 1, and that alone
    // gives it the target back.
    a = d._attributions(5.0, *s.table, Cameras{{"cam:1", etat("cam:1", "tracking", 1)}}, zones);
    EXPECT_TRUE(a.count("cam:1"));

    // An armed diversion's camera plays it, whatever it holds.
    d._respiration = _Respiration{"cam:1", std::int64_t{4}, 0.0, 1.0};
    EXPECT_EQ(roles_texte(d._roles(cameras, plans, d._attributions(5.0, *s.table, cameras, zones), zones, {}))[0],
              "cam:1=divertissement4");
}

TEST(Realisateur, OneIdentityIsFramedByOneCamera) {
    // The two zones name one person with another case and blanks: attributed once only.
    auto alice = maquette::reconnaissance(1, 1, "Alice");
    auto aussi = maquette::reconnaissance(2, 2, " alice");
    auto autre = maquette::zone(3, 3);
    auto p = maquette::projet({maquette::plan("cam:1", "ptz", 1, {alice}), maquette::plan("cam:2", "ptz", 2, {aussi, autre})});
    TableCibles t(p);
    // One common phase for the three targets, so that ranks and identity alone decide the result.
    for (std::int64_t z : {1, 2, 3}) t.cible(z)->phase = "servie";
    Realisateur d(p);
    const auto a = d._attributions(0.0, t, {{"cam:1", etat("cam:1")}, {"cam:2", etat("cam:2")}}, zones_de(*p));
    ASSERT_EQ(a.size(), 2u);
    // Zone 1 ranks first and takes the person. cam:2 then passes over zone 2, its better-ranked
    // zone, since it names the same person, and gets zone 3 instead of being left without a
    // target.
    EXPECT_EQ(a.at("cam:1")->zone_id, 1);
    EXPECT_EQ(a.at("cam:2")->zone_id, 3);
}

// ---------------------------------------------------------------------------------------------
// Programme choice

TEST(Realisateur, FallbackChain) {
    // The ranks are deliberately crossed: cam:1 comes first among cameras but its zone ranks
    // second, while cam:2 and cam:3 both show a zone of rank 1, the latter a recognition zone.
    auto p = maquette::projet({maquette::plan("cam:1", "ptz", 1, {maquette::zone(1, 2)}),
                            maquette::plan("cam:2", "fixe", 2, {maquette::zone(2, 1)}),
                            maquette::plan("cam:3", "fixe", 3, {maquette::reconnaissance(3, 1, "Bob")})});
    p->cameras[1]->nom = "Cam 2";
    Realisateur d(p);
    const auto plans = plans_de(*p);
    const auto zones = zones_de(*p);
    using Choix = std::optional<std::pair<std::string, std::string>>;
    Cameras cameras{{"cam:1", etat("cam:1", "tracking", 1)},
                    {"cam:2", etat("cam:2", "tracking", 2)},
                    {"cam:3", etat("cam:3", "tracking", 3)}};
    TableCibles t(p);
    for (std::int64_t z : {1, 2, 3}) t.cible(z)->phase = "attente";
    // Rank wins over staying on air: cam:1 is the programme with a zone of rank 2, and cam:2 with
    // rank 1 replaces it.
    EXPECT_EQ(d._meilleure(cameras, plans, zones, t, {}, false, std::string("cam:1")), (Choix{{"cam:2", "cibles"}}));
    EXPECT_EQ(d._programme(0.0, cameras, plans, zones, Choix{{"cam:2", "cibles"}}, false, std::string("cam:1"), {}).second,
              "« Zone 2 » est cadrée par Cam 2");
    // The chain is read in the order of the settings, so moving recognition to the front lets
    // cam:3 win with the same cameras and the same board.
    p->reglages.repli = {"reconnaissance", "cibles", "divertissement", "veille"};
    EXPECT_EQ(d._meilleure(cameras, plans, zones, t, {}), (Choix{{"cam:3", "reconnaissance"}}));
    p->reglages.repli = {"cibles", "reconnaissance", "divertissement", "veille"};
    // An order in flight keeps a camera out, whatever it shows.
    d._ordres["cam:2"] = Role::cadrer(2);
    // cam:1 with rank 2 is chosen, not cam:3 with rank 1: a recognition zone is not taken at the
    // plain target level, which comes first in this chain.
    EXPECT_EQ(d._meilleure(cameras, plans, zones, t, {}), (Choix{{"cam:1", "cibles"}}));
    d._ordres.clear();

    // Everybody at rest: the camera on air stays; yielding with cover, the fixed cameras first.
    for (auto& [cle, c] : cameras) c = etat(cle);
    EXPECT_EQ(d._meilleure(cameras, plans, zones, t, {}, false, std::string("cam:3")), (Choix{{"cam:3", "veille"}}));
    // cam:3 is excluded because it has to move. With cover wanted, fixed cam:2 is preferred to
    // motorised cam:1; with cover off, as below, the usual camera order returns and cam:1 wins.
    EXPECT_EQ(d._meilleure(cameras, plans, zones, t, {"cam:3"}, true, std::string("cam:3")), (Choix{{"cam:2", "veille"}}));
    p->reglages.couverture = false;
    EXPECT_EQ(d._meilleure(cameras, plans, zones, t, {"cam:3"}, true, std::string("cam:3")), (Choix{{"cam:1", "veille"}}));
    EXPECT_EQ(d._programme(0.0, cameras, plans, zones, Choix{{"cam:1", "veille"}}, false, {}, {}).second,
              "Rien à suivre : la veille de cam:1");
    EXPECT_EQ(d._programme(0.0, cameras, plans, zones, Choix{{"cam:2", "veille"}}, true, std::string("cam:3"), {}).second,
              "cam:3 doit se déplacer : Cam 2 prend l'antenne");
    // Nobody available.
    for (auto& [cle, c] : cameras) c.en_ligne = false;
    // With each camera offline, no level of the chain yields anything. The programme then gives no
    // camera and an empty reason, rather than keeping the last one.
    EXPECT_EQ(d._meilleure(cameras, plans, zones, t, {}), std::nullopt);
    EXPECT_EQ(d._programme(0.0, cameras, plans, zones, std::nullopt, false, {}, {}),
              (std::pair<std::optional<std::string>, std::string>{std::nullopt, ""}));
}

// A camera that reports tracking is not enough to be shown as a target: the phase of its zone on
// the board decides, and one phase also depends on which camera is on air.
TEST(Realisateur, AZoneThatHoldsNobodyIsNoTargetToShow) {
    // cam:1 frames the better-ranked zone 1, cam:2 zone 2; a camera at rest keeps the chain going.
    auto p = maquette::projet({maquette::plan("cam:1", "fixe", 1, {maquette::zone(1, 1)}),
                               maquette::plan("cam:2", "fixe", 2, {maquette::zone(2, 2)}),
                               maquette::plan("cam:3", "ptz", 3)});
    Realisateur d(p);
    const auto plans = plans_de(*p);
    const auto zones = zones_de(*p);
    using Choix = std::optional<std::pair<std::string, std::string>>;
    const Cameras cameras{{"cam:1", etat("cam:1", "tracking", 1)},
                          {"cam:2", etat("cam:2", "tracking", 2)},
                          {"cam:3", etat("cam:3")}};
    struct Cas {
        const char* phase;  // of zone 1; zone 2 holds its subject
        std::optional<std::string> antenne;
        Choix attendu;
    };
    // Zone 2 holds its subject in each row, so cam:2 is the answer whenever zone 1 does not
    // qualify. When it does, its better rank brings cam:1 back, even if cam:2 is on air.
    const Cas cas[] = {
        {"servie", "cam:1", Choix{{"cam:1", "cibles"}}},
        {"attente", "cam:2", Choix{{"cam:1", "cibles"}}},
        {"confirmee", std::nullopt, Choix{{"cam:1", "cibles"}}},
        // Nobody there, or not yet on the board: an empty frame, never a target.
        {"repos", "cam:1", Choix{{"cam:2", "cibles"}}},
        {"occupee", "cam:3", Choix{{"cam:2", "cibles"}}},
        // Held while its subject is lost a moment: the camera on air keeps its shot; never cut to.
        {"retenue", "cam:1", Choix{{"cam:1", "cibles"}}},
        {"retenue", "cam:2", Choix{{"cam:2", "cibles"}}},
        {"retenue", "cam:3", Choix{{"cam:2", "cibles"}}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(std::string(c.phase) + " / " + c.antenne.value_or("-"));
        // A new table per row, so that a phase set by one row cannot leak into the next.
        TableCibles t(p);
        t.cible(1)->phase = c.phase;
        t.cible(2)->phase = "attente";
        EXPECT_EQ(d._meilleure(cameras, plans, zones, t, {}, false, c.antenne), c.attendu);
    }
    // Both zones empty: the rest level, as with no target at all.
    TableCibles vide(p);
    // cam:1 is on air but frames an empty zone, so it is neither a target nor at rest. cam:3, the
    // one camera at rest, takes the programme.
    EXPECT_EQ(d._meilleure(cameras, plans, zones, vide, {}, false, std::string("cam:1")), (Choix{{"cam:3", "veille"}}));
    EXPECT_EQ(d._programme(0.0, cameras, plans, zones, Choix{{"cam:3", "veille"}}, false, std::string("cam:1"), {}).second,
              "Rien à suivre : la veille de cam:3");
}

TEST(Realisateur, ADueRespirationTakesTheProgramme) {
    auto p = maquette::projet({maquette::plan("cam:1", "ptz", 1, {}, {maquette::mouvement(4, 1)}),
                            maquette::plan("cam:2", "ptz", 2)});
    Realisateur d(p);
    const auto plans = plans_de(*p);
    const Cameras cameras{{"cam:1", etat("cam:1", "divertissement")}, {"cam:2", etat("cam:2")}};
    // Armed at 50 for a cut at 60, on a camera that already plays its movement: what remains to
    // decide is when it is shown.
    d._respiration = _Respiration{"cam:1", std::int64_t{4}, 50.0, 60.0};
    const std::optional<std::pair<std::string, std::string>> choix{{"cam:2", "veille"}};
    EXPECT_EQ(d._programme(59.9, cameras, plans, {}, choix, false, {}, {}).first, "cam:2");
    // The bound is inclusive: at 59.9 the ordinary choice still holds, at 60.0 the diversion takes
    // over. It does so even when the chain found no camera, as checked just below.
    const auto [cle, raison] = d._programme(60.0, cameras, plans, {}, choix, false, {}, {});
    EXPECT_EQ(cle, "cam:1");
    EXPECT_EQ(raison, "Respiration : « Mouvement 4 »");
    EXPECT_EQ(d._programme(60.0, cameras, plans, {}, std::nullopt, false, {}, {}).first, "cam:1");
    // Yielding: the respiration is passed over.
    EXPECT_EQ(d._programme(61.0, cameras, plans, {}, choix, true, std::string("cam:1"), {}).second,
              "cam:1 doit se déplacer : cam:2 prend l'antenne");
}

// ---------------------------------------------------------------------------------------------
// Diversions

S ids_texte(const std::vector<Diversion>& v) {
    S r;
    for (const auto& d : v) r.push_back(d.camera_key + "/" + texte_id(d.id));
    return r;
}

// The order must not depend on chance, since the draw picks by position. Camera keys compare as
// text, so cam:10 precedes cam:2; within a camera the ids decide, 3 before 9 although 9 has the
// better rank. Videos come last, in the order of their own list.
TEST(Realisateur, DiversionCandidatesInAStableOrder) {
    auto p = maquette::projet({maquette::plan("cam:2", "ptz", 1, {}, {maquette::mouvement(7, 1)}),
                            maquette::plan("cam:10", "ptz", 2, {}, {maquette::mouvement(9, 2), maquette::mouvement(3, 3)}),
                            maquette::plan("cam:4", "ptz", 3, {}, {maquette::mouvement(6, 4)})});
    Realisateur d(p);
    d.videos = {{"video:9", "Clip", 12.0, "@video"}, {"video:1", "Autre", 5.0, "@video"}};
    // cam:4 is missing from the states at first, so its movement 6 is not offered. cam:10 reports
    // tracking but holds no attributed target, and stays a candidate.
    Cameras cameras{{"cam:2", etat("cam:2")}, {"cam:10", etat("cam:10", "tracking")}};
    EXPECT_EQ(ids_texte(d.candidats_divertissement(cameras, {}, std::nullopt)),
              (S{"cam:10/3", "cam:10/9", "cam:2/7", "@video/video:9", "@video/video:1"}));
    // The programme camera, a camera holding a target, one in transition, an absent one: left out.
    cameras["cam:4"] = etat("cam:4", "transition");
    Attributions a{{"cam:10", std::make_shared<Cible>()}};
    EXPECT_EQ(ids_texte(d.candidats_divertissement(cameras, a, std::string("cam:2"))),
              (S{"@video/video:9", "@video/video:1"}));
    struct Droits {
        Restrictions r;
        std::size_t n;
    };
    // There are three movements and two videos to offer. The first flag off removes everything;
    // with it on, the second flag leaves the 3 movements alone, the third the 2 videos alone, and
    // both together leave nothing.
    for (const Droits& c : {Droits{{false, false, false}, 0}, Droits{{true, true, false}, 3}, Droits{{true, false, true}, 2},
                            Droits{{true, true, true}, 0}}) {
        d._restrictions_divert = c.r;
        EXPECT_EQ(d.candidats_divertissement(cameras, {}, std::nullopt).size(), c.n);
    }
    // The default restrictions are put back, so that the sentinel is the one reason left for the
    // list to shrink below: cam:2 loses movement 7 and four candidates remain.
    d._restrictions_divert = {};
    // The sentinel, first of the rest order, is sheltered.
    p->reglages.sentinelle = true;
    EXPECT_EQ(d._sentinelle(), "cam:2");
    EXPECT_EQ(ids_texte(d.candidats_divertissement(cameras, {}, std::nullopt)),
              (S{"cam:10/3", "cam:10/9", "@video/video:9", "@video/video:1"}));
}

TEST(Realisateur, TurnBasedNext) {
    auto p = maquette::projet({maquette::plan("cam:1", "ptz", 1, {},
                                        {maquette::mouvement(1, 1), maquette::mouvement(2, 2), maquette::mouvement(3, 3)})});
    p->reglages.choix_divertissement = "circulaire";
    Realisateur d(p);
    d.videos = {{"video:1", "Clip", 5.0, "@video"}};
    using V = std::vector<DivertId>;
    struct Cas {
        std::optional<DivertId> dernier;
        V jouables;
        std::optional<DivertId> attendu;
    };
    // The turn follows the queue 1, 2, 3, video:1, not the order of the playable list. After 2
    // comes 3. After 3 comes the video if playable, otherwise the turn wraps to 1. A lone playable
    // one may follow itself. With no last one, or an unknown one like 99, the search starts from
    // the head of the queue.
    const Cas cas[] = {
        {std::int64_t{2}, {std::int64_t{1}, std::int64_t{3}}, std::int64_t{3}},
        {std::int64_t{3}, {std::int64_t{1}, std::int64_t{3}}, std::int64_t{1}},
        {std::nullopt, {std::int64_t{3}, std::int64_t{2}}, std::int64_t{2}},
        {std::int64_t{2}, {std::int64_t{2}}, std::int64_t{2}},
        {std::int64_t{3}, {std::string("video:1"), std::int64_t{1}}, std::string("video:1")},
        {std::int64_t{99}, {std::int64_t{3}}, std::int64_t{3}},
        {std::int64_t{1}, {}, std::nullopt},
    };
    for (const auto& c : cas) {
        d._dernier_divert = c.dernier;
        EXPECT_EQ(d._prochain(c.jouables), c.attendu);
    }
    // The announced next one is taken from what is playable at present: 1, which was also the last
    // played, since nothing else is available.
    d._divert_dispo = {std::int64_t{1}};
    EXPECT_EQ(d.divertissement_prochain(), DivertId(std::int64_t{1}));
    p->reglages.choix_divertissement = "aleatoire";
    // In random mode there is nothing to announce: the choice is not known before the draw.
    EXPECT_EQ(d.divertissement_prochain(), std::nullopt);
}

TEST(Realisateur, RandomChoiceDrawsOncePerChoice) {
    auto p = maquette::projet({maquette::plan("cam:1", "ptz", 1, {}, {maquette::mouvement(1, 1)}),
                            maquette::plan("cam:2", "ptz", 2, {}, {maquette::mouvement(2, 2)}),
                            maquette::plan("cam:3", "ptz", 3, {}, {maquette::mouvement(3, 3)})});
    const Cameras cameras{{"cam:1", etat("cam:1")}, {"cam:2", etat("cam:2")}, {"cam:3", etat("cam:3")}};
    // The test keeps its own handle on the shared generator, so it can read the counters after the
    // director has drawn.
    auto compte = std::make_shared<AleaCompte>();
    Realisateur d(p, compte);
    d._dernier_divert = std::int64_t{2};
    const auto choix = d._choisir_divertissement(cameras, {}, std::nullopt);
    // The last one played is set aside before the draw, which leaves two. Index 0 is then
    // diversion 1, and the choice itself records it as the last played.
    EXPECT_EQ(compte->tailles, (std::vector<std::size_t>{2}));  // over (1, 3)
    EXPECT_EQ(choix->id, DivertId(std::int64_t{1}));
    EXPECT_EQ(d._dernier_divert, DivertId(std::int64_t{1}));
    // Only the last one played left: drawn all the same, once.
    d._dernier_divert = std::int64_t{2};
    const Cameras seule{{"cam:2", etat("cam:2")}};
    // Setting the last one aside would empty the pool here, so it is put back rather than giving
    // up: a draw of size 1.
    EXPECT_EQ(d._choisir_divertissement(seule, {}, std::nullopt)->id, DivertId(std::int64_t{2}));
    EXPECT_EQ(compte->tailles, (std::vector<std::size_t>{2, 1}));
    // Nothing playable: no draw.
    EXPECT_FALSE(d._choisir_divertissement({}, {}, std::nullopt));
    EXPECT_EQ(compte->tirages, 2);
    // Turn-based: no draw.
    p->reglages.choix_divertissement = "circulaire";
    d._choisir_divertissement(cameras, {}, std::nullopt);
    EXPECT_EQ(compte->tirages, 2);
    // Without this return to random mode, the two seeds below would give the same turn-based
    // sequence and the inequality would fail.
    p->reglages.choix_divertissement = "aleatoire";

    // One seed replays the same sequence.
    const auto suite = [&](std::uint64_t graine) {
        Realisateur r(p, std::make_shared<Alea>(graine));
        std::vector<DivertId> tires;
        for (int i = 0; i < 20; ++i) tires.push_back(r._choisir_divertissement(cameras, {}, std::nullopt)->id);
        return tires;
    };
    EXPECT_EQ(suite(42), suite(42));
    EXPECT_NE(suite(42), suite(43));
}

TEST(Realisateur, HistoryCycles) {
    auto eteint = maquette::mouvement(3, 3);
    eteint->enabled = false;
    auto p = maquette::projet({maquette::plan("cam:1", "ptz", 1, {}, {maquette::mouvement(1, 1), maquette::mouvement(2, 2), eteint})});
    Realisateur d(p);
    using V = std::vector<DivertId>;
    // Noting the same diversion twice leaves a single entry, and the list keeps the order of first
    // play.
    d.noter_joue(std::int64_t{1});
    d.noter_joue(std::int64_t{1});
    d.noter_joue(std::int64_t{2});
    EXPECT_EQ(d.divertissements_joues(), (V{std::int64_t{1}, std::int64_t{2}}));
    d.reinitialiser_historique();
    EXPECT_TRUE(d.divertissements_joues().empty());
    // Resetting the history forgets the cycle, not the last one played, so the next choice can
    // still avoid repeating it.
    EXPECT_EQ(d.divertissement_dernier(), DivertId(std::int64_t{2}));
    for (std::int64_t id : {1, 2}) d.noter_joue(id);
    EXPECT_EQ(d.divertissements_joues().size(), 2u);  // the disabled one is still to play
    // Movement 3 completes the queue, even though it is disabled, and the history empties at once
    // for a new cycle. The last played one survives this too.
    d.noter_joue(std::int64_t{3});
    EXPECT_TRUE(d.divertissements_joues().empty());
    EXPECT_EQ(d.divertissement_dernier(), DivertId(std::int64_t{3}));
    // An empty queue never ends a cycle.
    Realisateur vide(maquette::projet({}));
    // With nothing in the queue, an empty set of remaining diversions must not read as a finished
    // cycle, or the entry would vanish as soon as it is noted.
    vide.noter_joue(std::string("video:4"));
    EXPECT_EQ(vide.divertissements_joues(), (V{std::string("video:4")}));

    d._plan_zone = 3;
    d._respiration = _Respiration{"@video", std::string("video:4"), 0.0, 1.0};
    // The end of a video drops the respiration, closes the shot and dates both the new shot and
    // the last switch at 9.0. It notes nothing as played: the last diversion is still 3, not
    // video:4.
    d.fin_video(9.0);
    EXPECT_FALSE(d._respiration);
    EXPECT_EQ(d._plan_zone, std::nullopt);
    EXPECT_EQ(d._plan_debut, 9.0);
    EXPECT_EQ(d._derniere_bascule, 9.0);
    EXPECT_EQ(d.divertissement_dernier(), DivertId(std::int64_t{3}));
}

TEST(Realisateur, FallbackPlanArmsTheFavourite) {
    struct Cas {
        double avance;
        double montrer_a;
    };
    // The cut comes after the advance, the 1 s margin and the 0.5 s fade: 100 + 3 + 1.5 = 104.5. A
    // negative advance counts as zero, hence 101.5 and not 99.5.
    for (const Cas& c : {Cas{3.0, 104.5}, Cas{-2.0, 101.5}}) {
        auto fav = maquette::mouvement(4, 1);
        fav->favori = true;
        auto p = maquette::projet({maquette::plan("cam:1", "ptz", 1, {}, {fav})});
        p->reglages.avance_divert_s = c.avance;
        Realisateur d(p);
        d._fondu_s = 0.5;
        d._secours(100.0, std::nullopt);
        EXPECT_FALSE(d._respiration);  // not playable at the last pass
        EXPECT_FALSE(d.secours_en_cours());
        // The favourite is armed only if it is in the list of playable diversions, which is filled
        // by hand here in place of a decision pass.
        d._divert_dispo = {std::int64_t{4}};
        d._secours(100.0, std::nullopt);
        ASSERT_TRUE(d._respiration);
        EXPECT_EQ(*d._respiration, (_Respiration{"cam:1", std::int64_t{4}, 100.0, c.montrer_a}));
        EXPECT_TRUE(d.secours_en_cours());
        EXPECT_EQ(d.divertissement_dernier(), DivertId(std::int64_t{4}));
        // Armed: nothing replaced.
        d._secours(101.0, std::nullopt);
        // A second call a second later keeps the beginning at 100. Arming afresh would push the
        // cut back on each call, and it would not come.
        EXPECT_EQ(d._respiration->debut, 100.0);
        d._respiration.reset();
        EXPECT_FALSE(d.secours_en_cours());
        // The internal flag outlives the respiration; the public answer needs both. Reading the
        // flag directly would report a fallback that is no longer running.
        EXPECT_TRUE(d._secours_en_cours);
    }
}

// ---------------------------------------------------------------------------------------------
// The "À suivre" panel

TEST(Realisateur, PanelRowsAndPhrases) {
    auto scene = maquette::zone(1, 2, "Scène");
    auto entree = maquette::zone(2, 1, "Entrée");
    // Rank 0 would put this zone at the head of the panel. Once erased from the lookup it loses
    // both name and rank, and falls to the end.
    auto perdue = maquette::zone(7, 0);
    auto p = maquette::projet({maquette::plan("cam:1", "ptz", 1, {scene, entree}), maquette::plan("cam:2", "ptz", 2, {perdue})});
    p->cameras[0]->nom = "Cam 1";
    TableCibles t(p);
    t.cible(1)->phase = "servie";
    t.cible(1)->servie_depuis = 10.0;
    t.cible(2)->phase = "attente";
    t.cible(7)->phase = "retenue";
    t.cible(7)->depuis = 100.0;
    Realisateur d(p);
    auto zones = zones_de(*p);
    zones.erase(7);  // gone from the project
    Plans plans = plans_de(*p);
    plans.erase("cam:2");
    // Expected order: the served zone first although it ranks second, then the waiting zone of
    // rank 1, then the lost one. The figures are 101.2 - 10 = 91.2 s, cut to 91, and 4 - 1.2 = 2.8
    // s left, raised to 3.
    d._maj_suivi(101.2, t, {{"cam:1", etat("cam:1", "tracking", 1)}}, plans, zones, std::string("cam:1"));
    const auto lignes = d.a_suivre();
    ASSERT_EQ(lignes.size(), 3u);
    EXPECT_EQ(lignes[0], Json::parse(R"({"zone_id": 1, "zone": "Scène", "camera_key": "cam:1", "camera": "Cam 1",
        "rang": 2, "phase": "servie", "servie": true, "moment": "Suivie depuis 91 s"})"));
    EXPECT_EQ(lignes[1]["moment"], "Prête — la caméra sert « Scène »");
    EXPECT_EQ(lignes[2]["zone"], "zone 7");
    // 10000 is the rank given to a zone the lookup does not know. With the plan of cam:2 erased as
    // well, the camera column falls back to its key.
    EXPECT_EQ(lignes[2]["rang"], 10000);
    EXPECT_EQ(lignes[2]["camera"], "cam:2");
    EXPECT_EQ(lignes[2]["moment"], "Partie — on l'attend 3 s");
    S cles;
    for (const auto& [k, _] : lignes[0].items()) cles.push_back(k);
    // The order of the fields is checked apart from their values, so adding or moving one in the
    // row must be reflected here.
    EXPECT_EQ(cles, (S{"zone_id", "zone", "camera_key", "camera", "rang", "phase", "servie", "moment"}));
}

TEST(Realisateur, BoardPhrases) {
    const auto cible = [](const char* phase, double depuis, std::optional<double> servie = std::nullopt) {
        Cible c;
        c.phase = phase;
        c.depuis = depuis;
        c.servie_depuis = servie;
        return c;
    };
    struct Cas {
        Cible c;
        double now;
        bool a_lantenne;
        std::optional<std::string> zone_servie;
        std::string attendu;
    };
    // Time on air counts from the service start when there is one, 15 - 3 = 12, otherwise from the
    // phase start. A held target counts down from 4 s and stops at 0. Off air, a confirmed target
    // is merely triggered, and a waiting one names the zone being served even when its camera is
    // on air. An unknown phase reads as rest, and a start in the future as 0 s.
    const Cas cas[] = {
        {cible("occupee", 0.0), 1.0, true, {}, "Quelqu'un est là…"},
        {cible("confirmee", 0.0), 12.9, true, {}, "Suivie depuis 12 s"},
        {cible("confirmee", 0.0), 1.0, false, {}, "Déclenchée"},
        {cible("servie", 0.0, 3.0), 15.0, true, {}, "Suivie depuis 12 s"},
        {cible("servie", 0.0), 1.0, false, std::string(""), "Prête"},
        {cible("servie", 0.0), 1.0, false, std::string("Scène"), "Prête — la caméra sert « Scène »"},
        {cible("attente", 0.0), 1.0, true, std::string("Scène"), "Prête — la caméra sert « Scène »"},
        {cible("retenue", 10.0), 11.2, false, {}, "Partie — on l'attend 3 s"},
        {cible("retenue", 10.0), 10.0, false, {}, "Partie — on l'attend 4 s"},
        {cible("retenue", 10.0), 15.0, false, {}, "Partie — on l'attend 0 s"},
        {cible("repos", 0.0), 1.0, false, {}, "Au repos"},
        {cible("inconnue", 0.0), 1.0, false, {}, "Au repos"},
        {cible("confirmee", 5.0), 1.0, true, {}, "Suivie depuis 0 s"},
    };
    for (const auto& c : cas) EXPECT_EQ(phrase_du_moment(c.c, nullptr, c.now, c.a_lantenne, c.zone_servie), c.attendu);

    struct Arrondi {
        double v;
        std::int64_t entier, reste;
    };
    // Elapsed time is rounded down and remaining time up, so 12.9 gives 12 and 13. A tiny excess
    // from floating-point arithmetic, as in 3.0000000005, does not add a second to the remainder.
    // Negative, undefined and infinite values give 0.
    for (const Arrondi& a : {Arrondi{12.9, 12, 13}, Arrondi{0.99, 0, 1}, Arrondi{2.8, 2, 3}, Arrondi{3.0, 3, 3},
                             Arrondi{3.0000000005, 3, 3}, Arrondi{0.0000000005, 0, 0}, Arrondi{-4.0, 0, 0},
                             Arrondi{std::nan(""), 0, 0}, Arrondi{INFINITY, 0, 0}}) {
        EXPECT_EQ(realisation::_entier(a.v), a.entier) << a.v;
        EXPECT_EQ(realisation::_reste(a.v), a.reste) << a.v;
    }
    Cible sans;
    sans.zone_id = 5;
    // The zone id is the second part of the sort key, so targets without a known rank still come
    // out in a fixed order.
    EXPECT_EQ(realisation::_rang(sans, {}), (std::pair<std::int64_t, std::int64_t>{10000, 5}));
    const auto plans = Plans{{"cam:1", maquette::plan("cam:1")}};
    plans.at("cam:1")->nom = "";
    // A blank name falls back to the key, so a phrase does not end up with a hole in it. An absent
    // camera has its own word, and the role of an unknown camera defaults to motorised.
    EXPECT_EQ(Realisateur::_nom(plans, std::string("cam:1")), "cam:1");
    EXPECT_EQ(Realisateur::_nom(plans, std::nullopt), "personne");
    EXPECT_EQ(Realisateur::_role(plans, "cam:9"), "ptz");
}

TEST(Realisateur, MarginsAndLookups) {
    auto p = maquette::projet({maquette::plan("cam:1", "ptz", 1, {}, {maquette::mouvement(4, 1)})});
    Realisateur d(p);
    // Entry and exit margins, 1 s each by default. A fade is added to both; a negative or
    // undefined one counts as zero instead of shortening them or spreading through the times
    // computed from them.
    EXPECT_EQ(d.marges(), (std::pair{1.0, 1.0}));
    EXPECT_EQ(d.marges(0.5), (std::pair{1.5, 1.5}));
    EXPECT_EQ(d.marges(-2.0), (std::pair{1.0, 1.0}));
    EXPECT_EQ(d.marges(std::nan("")), (std::pair{1.0, 1.0}));
    p->reglages.marge_entree_s = -3.0;
    // A negative margin in the settings is also brought up to zero, otherwise a run could be shown
    // before it starts.
    EXPECT_EQ(d.marges().first, 0.0);
    d.videos = {{"video:2", "Clip", 5.0, "@video"}};
    // Text ids are looked up among the videos and numeric ids among the cameras' movements. An
    // absent or unknown id gives an empty result, which callers must test before use.
    EXPECT_EQ(d._divertissement(std::string("video:2"))->name, "Clip");
    EXPECT_FALSE(d._divertissement(std::string("video:3")));
    EXPECT_FALSE(d._divertissement(std::nullopt));
    EXPECT_FALSE(d._divertissement(std::int64_t{9}));
    EXPECT_EQ(d._divertissement(std::int64_t{4})->camera_key, "cam:1");
    Decision vide;
    EXPECT_EQ(vide.zone_id, std::nullopt);
    EXPECT_EQ(vide.raison, "");
}

}  // namespace
}  // namespace vistrel::autopilot
