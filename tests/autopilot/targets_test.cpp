// The zone target table: reload, observation of a camera's people, the phase machine, the read
// views and the per-person states, on small projects and scripted times.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/autopilot/projet_essai.hpp"
#include "vistrel/autopilot/targets.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/vision/cadrage.hpp"

namespace vistrel::autopilot {
namespace {

using I = std::vector<std::int64_t>;
using S = std::vector<std::string>;

Personne personne(std::int64_t id, double cx, double cy, std::optional<std::string> nom = std::nullopt) {
    Personne p;
    p.track_id = id;
    p.x = cx - 0.05;
    p.y = cy - 0.1;
    p.w = 0.1;
    p.h = 0.4;
    p.tete = std::pair{cx, cy};
    p.identite = std::move(nom);
    return p;
}

// Expected value for a target that has just been armed: the phase and the other fields keep the
// defaults of Cible, so an equality check against it also detects a leftover subject or service
// time.
Cible cible_au_repos(std::int64_t id, std::string cle) {
    Cible c;
    c.zone_id = id;
    c.camera_key = std::move(cle);
    return c;
}

I ids(const std::vector<std::shared_ptr<Cible>>& cibles) {
    I r;
    for (const auto& c : cibles) r.push_back(c->zone_id);
    return r;
}

// Reduces the events of a pass to names and zone ids, keeping their order, so they can be compared
// with literal tables instead of shared pointers.
std::vector<std::pair<std::string, std::int64_t>> evenements(
    const std::vector<std::pair<std::string, std::shared_ptr<Cible>>>& e) {
    std::vector<std::pair<std::string, std::int64_t>> r;
    for (const auto& [nom, c] : e) r.emplace_back(nom, c->zone_id);
    return r;
}

TEST(TableCibles, ANewTableHoldsOneTargetAtRestPerZone) {
    auto a = maquette::zone(1, 1), b = maquette::zone(2, 2), c = maquette::zone(3, 3);
    // Zone b is listed before a although its rank is worse. The check on _par_camera_ below then
    // shows that a camera's zones keep the order of its plan, while the ranked views sort for
    // themselves.
    TableCibles t(maquette::projet({maquette::plan("cam:1", "fixe", 0, {b, a}), maquette::plan("cam:2", "fixe", 0, {c})}));
    ASSERT_EQ(t._cibles_().size(), 3u);
    for (const auto& [id, cible] : t._cibles_()) {
        EXPECT_EQ(*cible, cible_au_repos(id, id == 3 ? "cam:2" : "cam:1"));
    }
    // Shared pointers compare by address, so this also requires the table to hold the project's
    // own Zone objects. Later tests rely on it when they edit a zone in place.
    EXPECT_EQ(t._par_camera_().at("cam:1"), (std::vector<std::shared_ptr<Zone>>{b, a}));
    EXPECT_TRUE(TableCibles(maquette::projet({})).cibles().empty());

    Personne sans_tete;
    sans_tete.x = 0.2;
    sans_tete.y = 0.1;
    sans_tete.w = 0.2;
    sans_tete.h = 0.5;
    // With no head point the centre comes from the box: x is 0.2 + 0.2 / 2 = 0.3, and y is 0.1 +
    // 0.06 = 0.16, which is 12 % of the 0.5 height and not its middle.
    EXPECT_DOUBLE_EQ(sans_tete.centre().first, 0.3);
    EXPECT_DOUBLE_EQ(sans_tete.centre().second, 0.16);
    EXPECT_EQ(personne(1, 0.3, 0.2).centre(), (std::pair{0.3, 0.2}));
}

// Puts a zone into "confirmee" with subject 7 at 2.0, through real observations.
void confirmer(TableCibles& t, std::int64_t zone_id, const std::string& cle) {
    // The pass at 0.0 makes the zone occupied and the one at 2.0 confirms it, two seconds later.
    // The person is observed again before each pass because confirmation needs someone seen in the
    // latest observation.
    for (double now : {0.0, 1.0, 2.0}) {
        t.observer(now, cle, {personne(7, 0.5, 0.5)});
        t.pas(now);
    }
    // A fatal assertion leaves only this helper, not the test that called it, and it requires the
    // function to return void.
    ASSERT_EQ(t.cible(zone_id)->phase, "confirmee");
}

TEST(TableCibles, ReloadKeepsOrReArmsByTheZoneSignature) {
    struct Cas {
        const char* quoi;
        std::function<void(Zone&)> changer;
        bool rearme;
    };
    // The first four rows change fields outside the signature, so the target must survive. The
    // others must re-arm the zone. In the "rect" row the subject at 0.5 is still inside the 0.9
    // wide rectangle, so the reset comes from the change of shape and not from a departure.
    const Cas cas[] = {
        {"nom", [](Zone& z) { z.name = "Autre"; }, false},
        {"rang", [](Zone& z) { z.rang = 40; }, false},
        {"max_personnes", [](Zone& z) { z.max_personnes = 3; }, false},
        {"diversion", [](Zone& z) { z.divert_choix = "aucun"; }, false},
        {"rect", [](Zone& z) { z.rect = Quatre{0.0, 0.0, 0.9, 1.0}; }, true},
        {"éteinte", [](Zone& z) { z.enabled = false; }, true},
        {"identité", [](Zone& z) { z.identite = "Alice"; }, true},
        {"filtre", [](Zone& z) { z.taille_filtre = true; }, true},
        {"référence", [](Zone& z) { z.taille_reference = 0.2; }, true},
        {"marge", [](Zone& z) { z.taille_marge_plus = 10.0; }, true},
        {"échelle", [](Zone& z) { z.taille_echelle_ref = 0.5; }, true},
        {"caméra", [](Zone& z) { z.camera_key = "cam:2"; }, true},
    };
    for (const auto& c : cas) {
        auto z = maquette::zone(5, 1);
        TableCibles t(maquette::projet({maquette::plan("cam:1", "fixe", 0, {z})}));
        confirmer(t, 5, "cam:1");
        // Holding this pointer keeps the old target alive, so a new one cannot reuse its address
        // and the pointer comparisons below stay meaningful.
        const auto avant = t.cible(5);
        // A copy by value, since avant may be the very object the table goes on using: comparing
        // it with itself would hide a change made by the reload.
        const Cible copie = *avant;
        // The zone is edited in place through the pointer shared with the table, so the reload can
        // only notice the change by comparing with a signature it saved earlier.
        c.changer(*z);
        t.recharger();
        if (c.rearme) {
            EXPECT_NE(t.cible(5), avant) << c.quoi;
            // The expected key is read from the zone after the change, so in the camera row the
            // new target must carry "cam:2" even though the zone still sits in the plan of
            // "cam:1".
            EXPECT_EQ(*t.cible(5), cible_au_repos(5, z->camera_key)) << c.quoi;
            EXPECT_FALSE(t._evaluations_().count(5)) << c.quoi;
        } else {
            EXPECT_EQ(t.cible(5), avant) << c.quoi;
            EXPECT_EQ(*avant, copie) << c.quoi;
            EXPECT_TRUE(t._evaluations_().count(5)) << c.quoi;
        }
    }
}

TEST(TableCibles, AServedZoneAnchoredToTheSceneKeepsItsShot) {
    auto z = maquette::zone(5, 1);
    auto projet = maquette::projet({maquette::plan("cam:1", "fixe", 0, {z})});
    TableCibles t(projet);
    confirmer(t, 5, "cam:1");
    t.servir(2.0, 5);
    z->rect.reset();
    z->monde = Huit{-0.1, 0.1, 0.1, 0.1, 0.1, -0.1, -0.1, -0.1};
    z->camera_key = "cam:9";
    // The ids passed here name zones to keep in spite of a changed signature. Zone 5 now has
    // another shape and another camera, which would re-arm it otherwise; its phase and service
    // time stay and only the camera key follows. Id 404 matches no zone and is ignored.
    t.recharger({5, 404});
    EXPECT_EQ(t.cible(5)->phase, "servie");
    EXPECT_EQ(t.cible(5)->servie_depuis, 2.0);
    EXPECT_EQ(t.cible(5)->camera_key, "cam:9");
    // This reload names no zone to keep, and the target still survives: the previous one must have
    // recorded the new signature, or the zone would be re-armed here.
    t.recharger();
    EXPECT_EQ(t.cible(5)->phase, "servie");

    // Removed, then a new zone under the same id: a fresh target.
    projet->cameras[0]->zones.clear();
    t.recharger();
    EXPECT_EQ(t.cible(5), nullptr);
    EXPECT_TRUE(t._suivis_().empty());
    projet->cameras[0]->zones.push_back(maquette::zone(5, 1));
    // The key is set by hand because this zone is pushed straight into the camera's list instead
    // of going through maquette::plan.
    projet->cameras[0]->zones.back()->camera_key = "cam:1";
    t.recharger();
    EXPECT_EQ(t.cible(5)->phase, "repos");
    // The table holds the removed zone's own record until the reload: it stays valid meanwhile.
    EXPECT_EQ(z.use_count(), 1);
}

TEST(TableCibles, ObservationReasonsInTheirOrder) {
    auto tenue = maquette::zone(7, 1);
    auto autre = maquette::zone(8, 2);
    auto eteinte = maquette::zone(9, 3);
    eteinte->enabled = false;
    auto plan = maquette::zone(10, 4);
    plan->action_zone = "plan";
    auto gauche = maquette::zone(11, 5);
    // The negative width makes the rectangle run backwards from its first corner. Person 1 at x =
    // 0.6 is exactly on its edge and counts as inside, person 2 at 0.9 does not.
    gauche->rect = Quatre{0.6, 0.0, -0.2, 1.0};  // x from 0.4 to 0.6
    auto monde = maquette::zone(12, 6);
    monde->monde = Huit{-1, 1, 1, 1, 1, -1, -1, -1};
    auto alice = maquette::reconnaissance(13, 7, "Alice");
    auto vide = maquette::reconnaissance(14, 8, "  ");
    TableCibles t(maquette::projet(
        {maquette::plan("cam:1", "fixe", 0, {tenue, autre, eteinte, plan, gauche, monde, alice, vide})}));
    // The name " alice " differs from the zone's "Alice" by case and blanks and must still match,
    // whereas the unnamed person 2 and Bob must be refused by zone 13.
    const std::vector<Personne> gens{personne(1, 0.6, 0.5, " alice "), personne(2, 0.9, 0.5), personne(3, 0.5, 0.5, "Bob")};

    // With false as the fourth argument, only the held zone given last is watched. The other zones
    // still get an evaluation for each person, but with the reason that they are not watched, and
    // their occupants drop to 0.
    t.observer(1.0, "cam:1", gens, false, 7);
    // A null reason means the person is accepted by the zone; it is shown as "-" so that
    // acceptances fit in the same table of strings as refusals.
    const auto raison = [&](std::int64_t zone, std::int64_t piste) {
        const Json& r = t._evaluations_().at(zone).at(piste)["raison"];
        return r.is_null() ? std::string("-") : r.get<std::string>();
    };
    EXPECT_EQ(raison(7, 1), "-");
    EXPECT_EQ(raison(8, 1), "Zone non surveillée");
    EXPECT_EQ(t.cible(7)->occupants, 1);
    EXPECT_EQ(t.cible(8)->occupants, 0);

    t.observer(2.0, "cam:1", gens);
    // Person 1 is inside the disabled zone and inside the one waiting for its shot, so these rows
    // show that the state of the zone is reported in place of an acceptance.
    const std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> attendus{
        {8, 2, "-"},
        {9, 1, "Zone désactivée"},
        {10, 1, "Plan à mémoriser"},
        {11, 1, "-"},  // on the edge
        {11, 2, "Hors zone"},
        {12, 1, "Position inconnue"},  // no world-direction callback
        {13, 1, "-"},
        {13, 2, "Identité différente"},
        {13, 3, "Identité différente"},
        {14, 1, "Identité différente"},
    };
    for (const auto& [zone, piste, texte] : attendus) EXPECT_EQ(raison(zone, piste), texte) << zone << "/" << piste;
    // A shot not memorised yet extinguishes its zone.
    EXPECT_EQ(t.cible(10)->occupants, 0);
    EXPECT_EQ(t.cible(13)->occupants, 1);

    // Without the held zone, none of the camera's zones is on the board: all are extinguished.
    t.observer(3.0, "cam:1", gens, false);
    EXPECT_EQ(raison(7, 1), "Zone non surveillée");
    EXPECT_EQ(t.cible(7)->occupants, 0);
    // A camera without zones changes nothing.
    t.observer(3.0, "cam:404", gens);
}

TEST(TableCibles, SceneZonesAskTheWorldDirection) {
    auto z = maquette::zone(1, 1);
    z->rect.reset();
    // The eight numbers are four corners (x, y) in turn, forming a square from -0.5 to 0.5 on both
    // axes.
    z->monde = Huit{-0.5, 0.5, 0.5, 0.5, 0.5, -0.5, -0.5, -0.5};
    std::vector<std::string> cles;
    TableCibles t(maquette::projet({maquette::plan("cam:1", "fixe", 0, {z})}),
                  [&](const std::string& cle, const Personne& p) -> std::optional<ptz::Point> {
                      cles.push_back(cle);
                      if (p.track_id == 3) return std::nullopt;
                      return ptz::Point{p.centre().first - 0.5, p.centre().second - 0.5};
                  });
    t.observer(0.0, "cam:1", {personne(1, 0.5, 0.5), personne(2, 1.2, 0.5), personne(3, 0.5, 0.5)});
    const auto& e = t._evaluations_().at(1);
    EXPECT_TRUE(e.at(1)["raison"].is_null());
    EXPECT_EQ(e.at(2)["raison"], "Hors zone");
    EXPECT_EQ(e.at(3)["raison"], "Position inconnue");
    EXPECT_EQ(cles.front(), "cam:1");
    // A NaN point is outside every rectangle.
    TableCibles r(maquette::projet({maquette::plan("cam:1", "fixe", 0, {maquette::zone(2)})}));
    r.observer(0.0, "cam:1", {personne(1, std::nan(""), 0.5)});
    EXPECT_EQ(r._evaluations_().at(2).at(1)["raison"], "Hors zone");
}

TEST(TableCibles, PresenceAndMemoryOfATrack) {
    auto z = maquette::zone(1, 1);
    TableCibles t(maquette::projet({maquette::plan("cam:1", "fixe", 0, {z})}));
    // The lambda returns a copy of the notebook, so each call shows the state at that moment.
    const auto suivi = [&] { return t._suivis_().at(1); };
    t.observer(10.0, "cam:1", {personne(7, 0.5, 0.5)});
    struct Cas {
        double now;
        bool present;
        bool memoire;
    };
    // The track was last seen at 10.0. It counts as present up to and including 0.5 s later, so
    // 10.5 passes and 10.6 does not. Its last sighting and entry time are remembered for less than
    // 4 s: still there at 13.9, erased at 14.0.
    for (const Cas& c : {Cas{10.5, true, true}, Cas{10.6, false, true}, Cas{13.9, false, true}, Cas{14.0, false, false}}) {
        // Each time is tried on a copy of the table, so that an earlier empty observation does not
        // influence the next case.
        TableCibles copie = t;
        copie.observer(c.now, "cam:1", {});
        const _Suivi& s = copie._suivis_().at(1);
        EXPECT_EQ(s.presents.count(7) == 1, c.present) << c.now;
        EXPECT_EQ(s.vues.count(7) == 1, c.memoire) << c.now;
        EXPECT_EQ(s.entrees.count(7) == 1, c.memoire) << c.now;
        // vus holds only the tracks of the latest observation and is empty at once, while presents
        // tolerates a short gap. At 10.5 the two therefore disagree.
        EXPECT_TRUE(s.vus.empty());
    }
    // Seen again after 2 s, within the memory: the last sighting moves to 12.0 but the entry stays
    // at 10.0, so a short loss does not restart the wait.
    t.observer(12.0, "cam:1", {personne(7, 0.5, 0.5)});
    EXPECT_EQ(suivi().entrees.at(7), 10.0);
    EXPECT_EQ(suivi().vues.at(7), 12.0);

    // Two people, one place in the group.
    TableCibles deux(maquette::projet({maquette::plan("cam:1", "fixe", 0, {maquette::zone(2)})}));
    deux.observer(0.0, "cam:1", {personne(4, 0.3, 0.5), personne(5, 0.6, 0.5)});
    // Both people stand in the zone, yet occupants counts the members of the group, which has a
    // single place here.
    EXPECT_EQ(deux.cible(2)->occupants, 1);
    EXPECT_EQ(deux.groupe(2)["membres"], Json::array({4}));
}

TEST(TableCibles, ASizeRefusedPersonLeavesTheZoneAtOnce) {
    auto z = maquette::zone(1, 1);
    z->rect = Quatre{0.0, 0.0, 0.5, 1.0};
    z->max_personnes = 2;
    TableCibles t(maquette::projet({maquette::plan("cam:1", "fixe", 0, {z})}));
    Personne p = personne(7, 0.25, 0.5);
    p.hauteur_tete = 0.1;
    p.echelle_taille = 1.0;
    // Two observations with the filter off make the person a member first; otherwise the removal
    // checked below would prove nothing.
    for (double now : {0.0, 0.5}) t.observer(now, "cam:1", {p});
    ASSERT_EQ(t.groupe(1)["membres"], Json::array({7}));

    // The filter goes on: outside the zone, too small, removed without fading.
    z->taille_filtre = true;
    // No reload follows these edits: observer reads the filter settings from the shared zone. At
    // the same scale of 1.0 the head measures 0.1 against a reference of 0.3, so it is too small.
    z->taille_echelle_ref = 1.0;
    z->taille_reference = 0.3;
    // The person now fails on both position and size. The reported reason is the position, yet the
    // size refusal still has its effect: the track loses its memory at once instead of keeping it
    // for 4 s.
    p.tete = std::pair{0.8, 0.5};
    t.observer(1.0, "cam:1", {p});
    EXPECT_EQ(t._evaluations_().at(1).at(7)["raison"], "Hors zone");
    const _Suivi& s = t._suivis_().at(1);
    EXPECT_FALSE(s.vues.count(7));
    EXPECT_FALSE(s.entrees.count(7));
    EXPECT_FALSE(s.groupe.membres().contient(7));
    // sorties holds the members that are fading out; the track must not pass through it either.
    EXPECT_FALSE(s.groupe.sorties().contient(7));
    EXPECT_EQ(t.cible(1)->occupants, 0);
}

TEST(TableCibles, AnInvalidTimeIsTheGroupsError) {
    auto a = maquette::zone(1, 1), b = maquette::zone(2, 2);
    b->enabled = false;
    // The disabled zone b comes first in the plan and is therefore visited first, in spite of its
    // worse rank. It gets through the invalid time, and the error is raised at zone a.
    TableCibles t(maquette::projet({maquette::plan("cam:1", "fixe", 0, {b, a})}));
    t.observer(0.0, "cam:1", {personne(7, 0.5, 0.5)});
    try {
        // Track 8 replaces track 7 so that an evaluation updated by this call can be told from the
        // one left by the call at 0.0.
        t.observer(std::numeric_limits<double>::quiet_NaN(), "cam:1", {personne(8, 0.5, 0.5)});
        FAIL();
    } catch (const ErreurValeur& e) {
        EXPECT_STREQ(e.what(), "Temps invalide");
    }
    // The zone visited before the failing one kept its update.
    EXPECT_EQ(t._evaluations_().at(2).cles(), (I{8}));
}

// ---------------------------------------------------------------------------------------------
// Phase machine

struct Carnet {
    std::set<std::int64_t> presents;
    // Separate from presents because the machine uses both: a track present but not in vus cannot
    // confirm a zone, and one in vus but not present cannot take over a retained one.
    std::set<std::int64_t> vus;
    std::map<std::int64_t, double> entrees;
    bool sujet_present = false;
    // When the group has members the subject is chosen among them; an empty list does not block
    // confirmation, as the steps using sept show.
    I membres;
};

struct Etape {
    double t;
    // An empty pair of braces in the tables means no notebook, which leaves the previous one in
    // place. Emptying the zone takes an explicit Carnet with empty sets, such as perdu.
    std::optional<Carnet> carnet;  // written into the zone's notebook before the step
    std::string action;            // "pas", "servir", "attendre"
    std::vector<std::pair<std::string, std::int64_t>> evenements;
    std::int64_t zone;
    std::string phase;
    std::optional<std::int64_t> sujet;
    std::optional<double> servie_depuis;
    // Checked only when given.
    std::optional<double> depuis = std::nullopt;
};

struct Scenario {
    const char* nom;
    double entree_s;
    std::vector<Etape> etapes;
};

TEST(TableCibles, ZoneScenarios) {
    const Carnet sept{{7}, {7}, {{7, 0.0}}, true, {}};
    const Carnet sept_membre{{7}, {7}, {{7, 0.0}}, true, {7}};
    const Carnet perdu{{}, {}, {}, false, {}};
    const Carnet retour{{7}, {7}, {{7, 0.0}}, true, {7}};
    const Carnet autre{{8}, {8}, {{8, 12.0}}, false, {8}};
    // Track 8 is seen and is a member but is not present, so it is no candidate to take over.
    // Seeing it is still enough to stop the retention from running out.
    const Carnet sans_candidat{{}, {8}, {{8, 12.0}}, false, {8}};
    using E = std::vector<std::pair<std::string, std::int64_t>>;
    // Common start of several scenarios. Occupied at 0.0, the zone is not ripe at 1.9 and confirms
    // at 2.0. A second servir at 5.0 must not move the service time from 2.0, and servir on a
    // retained zone at 10.5 must not bring it back into service.
    const std::vector<Etape> servie{
        {0.0, sept, "pas", {}, 1, "occupee", {}, {}, 0.0},
        {1.9, {}, "pas", {}, 1, "occupee", {}, {}, 0.0},
        {2.0, sept_membre, "pas", E{{"confirmee", 1}}, 1, "confirmee", 7, {}, 2.0},
        {2.0, {}, "servir", {}, 1, "servie", 7, 2.0, 2.0},
        {5.0, {}, "servir", {}, 1, "servie", 7, 2.0, 2.0},
        {10.0, perdu, "pas", {}, 1, "retenue", 7, 2.0, 10.0},
        {10.5, {}, "servir", {}, 1, "retenue", 7, 2.0, 10.0},
    };
    // Works on a copy of the common start, so every tail begins with a zone retained since 10.0.
    auto suite = [&](std::vector<Etape> fin) {
        std::vector<Etape> e = servie;
        e.insert(e.end(), fin.begin(), fin.end());
        return e;
    };
    // The retention lasts 4 s: 13.9 - 10.0 = 3.9 holds, 14.0 releases. A wait broken by an empty
    // zone starts afresh, from 1.5 to 3.5. With an entry time of 0 two passes are still needed,
    // since one pass does not go from rest to confirmed. In the scenario where 9 alone is in the
    // group, it confirms at 2.0 although it entered at 1.0, because the delay runs from the zone's
    // occupation at 0.0.
    const std::vector<Scenario> scenarios{
        {"retenue puis disparue", 2.0,
         suite({{13.9, {}, "pas", {}, 1, "retenue", 7, 2.0, 10.0},
                {14.0, {}, "pas", E{{"disparue", 1}}, 1, "repos", {}, {}, 14.0}})},
        {"le sujet revient", 2.0, suite({{12.0, retour, "pas", {}, 1, "servie", 7, 2.0, 12.0}})},
        {"reprise par un autre", 2.0, suite({{12.0, autre, "pas", E{{"reprise", 1}}, 1, "servie", 8, 2.0, 12.0}})},
        {"vus sans candidat", 2.0,
         suite({{12.0, sans_candidat, "pas", {}, 1, "retenue", 7, 2.0, 10.0},
                {20.0, {}, "pas", {}, 1, "retenue", 7, 2.0, 10.0},
                {21.0, perdu, "pas", E{{"disparue", 1}}, 1, "repos", {}, {}, 21.0}})},
        {"attente puis service", 2.0,
         {{0.0, sept, "pas", {}, 1, "occupee", {}, {}, 0.0},
          {2.0, {}, "pas", E{{"confirmee", 1}}, 1, "confirmee", 7, {}, 2.0},
          {3.0, {}, "servir", {}, 1, "servie", 7, 3.0, 3.0},
          {4.0, {}, "attendre", {}, 1, "attente", 7, {}, 4.0},
          {5.0, {}, "attendre", {}, 1, "attente", 7, {}, 4.0},
          {6.0, {}, "servir", {}, 1, "servie", 7, 6.0, 6.0}}},
        {"entrée nulle", 0.0,
         {{0.0, sept, "pas", {}, 1, "occupee", {}, {}, 0.0},
          {0.0, {}, "pas", E{{"confirmee", 1}}, 1, "confirmee", 7, {}, 0.0}}},
        {"vidée en mûrissant", 2.0,
         {{0.0, sept, "pas", {}, 1, "occupee", {}, {}, 0.0},
          {1.0, perdu, "pas", {}, 1, "repos", {}, {}, 1.0},
          {1.5, Carnet{{7}, {7}, {{7, 1.5}}, true, {}}, "pas", {}, 1, "occupee", {}, {}, 1.5},
          {3.0, {}, "pas", {}, 1, "occupee", {}, {}, 1.5},
          {3.5, {}, "pas", E{{"confirmee", 1}}, 1, "confirmee", 7, {}, 3.5}}},
        {"présents mais personne vu", 2.0,
         {{0.0, sept, "pas", {}, 1, "occupee", {}, {}, 0.0},
          {2.0, Carnet{{7}, {}, {{7, 0.0}}, true, {}}, "pas", {}, 1, "occupee", {}, {}, 0.0}}},
        {"même heure : le plus petit id", 2.0,
         {{0.0, Carnet{{9, 4}, {9, 4}, {{9, 0.0}, {4, 0.0}}, true, {}}, "pas", {}, 1, "occupee", {}, {}, 0.0},
          {2.0, {}, "pas", E{{"confirmee", 1}}, 1, "confirmee", 4, {}, 2.0}}},
        {"hors du groupe, jamais pris", 2.0,
         {{0.0, Carnet{{4, 9}, {4, 9}, {{4, 0.0}, {9, 1.0}}, true, {9}}, "pas", {}, 1, "occupee", {}, {}, 0.0},
          {2.0, {}, "pas", E{{"confirmee", 1}}, 1, "confirmee", 9, {}, 2.0}}},
        {"servir et attendre au repos", 2.0,
         {{0.0, {}, "servir", {}, 1, "repos", {}, {}, 0.0},
          {0.0, {}, "attendre", {}, 1, "repos", {}, {}, 0.0}}},
        // Two recognition zones for one person (letter case and blanks aside): the better rank wins,
        // the other ripens on and confirms in the very pass the first one leaves.
        {"une personne, une caméra", 2.0,
         {{0.0, sept, "pas", {}, 2, "occupee", {}, {}, 0.0},
          {0.0, sept, "pas", {}, 3, "occupee", {}, {}, 0.0},
          {2.0, {}, "pas", E{{"confirmee", 2}}, 3, "occupee", {}, {}, 0.0},
          {3.0, Carnet{{}, {}, {}, false, {}}, "pas", {}, 2, "retenue", 7, {}, 3.0},
          {7.0, {}, "pas", E{{"disparue", 2}, {"confirmee", 3}}, 3, "confirmee", 7, {}, 7.0}}},
    };
    for (const auto& sc : scenarios) {
        Reglages r;
        r.entree_s = sc.entree_s;
        // The three zones exist in every scenario. Those that a scenario does not write to keep an
        // empty notebook, stay at rest and add no events.
        auto projet = maquette::projet({maquette::plan("cam:1", "fixe", 0, {maquette::zone(1, 1)}),
                                     maquette::plan("cam:2", "fixe", 0,
                                                 {maquette::reconnaissance(2, 2, "Alice"),
                                                  maquette::reconnaissance(3, 3, " alice")})},
                                    r);
        TableCibles t(projet);
        int n = 0;
        for (const Etape& e : sc.etapes) {
            ++n;
            if (e.carnet) {
                // The notebook is written directly, without observer, so the steps test the phase
                // machine apart from the presence and memory rules.
                _Suivi& s = *t._suivi(e.zone);
                s.presents = e.carnet->presents;
                s.vus = e.carnet->vus;
                s.entrees = e.carnet->entrees;
                s.sujet_present = e.carnet->sujet_present;
                s.groupement = Json::object({{"membres", e.carnet->membres}});
            }
            std::vector<std::pair<std::string, std::int64_t>> obtenus;
            // A pass advances the whole table, so its events may concern a zone other than the one
            // whose state is checked; servir and attendre return none and leave the list empty.
            if (e.action == "pas") obtenus = evenements(t.pas(e.t));
            else if (e.action == "servir") t.servir(e.t, e.zone);
            else t.attendre(e.t, e.zone);
            const Cible& c = *t.cible(e.zone);
            EXPECT_EQ(obtenus, e.evenements) << sc.nom << " étape " << n;
            EXPECT_EQ(c.phase, e.phase) << sc.nom << " étape " << n;
            EXPECT_EQ(c.sujet, e.sujet) << sc.nom << " étape " << n;
            EXPECT_EQ(c.servie_depuis, e.servie_depuis) << sc.nom << " étape " << n;
            if (e.depuis) {
                EXPECT_EQ(c.depuis, *e.depuis) << sc.nom << " étape " << n;
            }
        }
    }
}

TEST(TableCibles, TwoZonesConfirmingTogetherComeInRankOrder) {
    // Zone 4 is listed first but has rank 2, and zone 3 has rank 1: the events must follow the
    // rank, not the order of the plan or of the calls.
    auto a = maquette::zone(4, 2), b = maquette::zone(3, 1), c = maquette::reconnaissance(5, 3, "");
    TableCibles t(maquette::projet({maquette::plan("cam:1", "fixe", 0, {a, b}), maquette::plan("cam:2", "fixe", 0, {c})}));
    t.observer(0.0, "cam:1", {personne(7, 0.5, 0.5)});
    t.pas(0.0);
    // After 2 s without a sighting the track is no longer present, but its entry is still
    // remembered; this observation makes it present again in time for the pass.
    t.observer(2.0, "cam:1", {personne(7, 0.5, 0.5)});
    EXPECT_EQ(evenements(t.pas(2.0)), (std::vector<std::pair<std::string, std::int64_t>>{{"confirmee", 3},
                                                                                         {"confirmee", 4}}));
    EXPECT_FALSE(t._prise_ailleurs(*c));
    // A phase the table does not know is left alone.
    t.cible(3)->phase = "inconnue";
    EXPECT_TRUE(t.pas(3.0).empty());
    EXPECT_EQ(t.cible(3)->phase, "inconnue");
}

TEST(TableCibles, TheZoneACameraHolds) {
    auto a = maquette::zone(1, 1), b = maquette::zone(2, 2);
    TableCibles t(maquette::projet({maquette::plan("cam:1", "fixe", 0, {a, b})}));
    EXPECT_EQ(t._zone_en_cours("cam:1"), std::nullopt);
    EXPECT_EQ(t._zone_en_cours("cam:404"), std::nullopt);
    t.cible(1)->phase = "confirmee";
    EXPECT_EQ(t._zone_en_cours("cam:1"), 1);
    // A zone in service wins over a confirmed one, even one of better rank.
    t.cible(2)->phase = "servie";
    EXPECT_EQ(t._zone_en_cours("cam:1"), 2);
    // Once only retained, zone 2 gives way to the confirmed zone 1 again.
    t.cible(2)->phase = "retenue";
    EXPECT_EQ(t._zone_en_cours("cam:1"), 1);
}

// ---------------------------------------------------------------------------------------------
// Views

TEST(TableCibles, ViewsInGlobalRankOrder) {
    auto a = maquette::zone(7, 2), b = maquette::zone(9, 1), c = maquette::zone(3, 2);
    TableCibles t(maquette::projet({maquette::plan("cam:1", "fixe", 0, {a}), maquette::plan("cam:2", "fixe", 0, {b, c})}));
    // Ranks are compared across cameras: zone 9 has rank 1, then 3 and 7 share rank 2 and the
    // smaller id goes first.
    EXPECT_EQ(ids(t.cibles()), (I{9, 3, 7}));
    EXPECT_TRUE(t.tableau().empty());
    t.cible(7)->phase = "retenue";
    t.cible(9)->phase = "occupee";
    t.cible(3)->phase = "servie";
    // Zone 9 is missing although it has the best rank: an occupied zone is not on the board yet,
    // whereas served and retained ones are.
    EXPECT_EQ(ids(t.tableau()), (I{3, 7}));
    // The rank is changed in the shared zone without a reload, and both views must follow at once,
    // so the order cannot be kept from the last load.
    a->rang = 0;
    EXPECT_EQ(ids(t.cibles()), (I{7, 9, 3}));
    EXPECT_EQ(ids(t.tableau()), (I{7, 3}));
    EXPECT_EQ(t.cible(999), nullptr);
    EXPECT_TRUE(t.groupe(999).empty());
    EXPECT_TRUE(t.mesures(999, 0.0).empty());

    // A target read earlier shows the later phases.
    const auto lue = t.cible(9);
    // Nobody was observed in zone 9, so this pass sends it from occupied back to rest, and the
    // pointer read before shows it.
    t.pas(1.0);
    EXPECT_EQ(lue->phase, "repos");
}

TEST(TableCibles, MeasuresWhileFresh) {
    auto z = maquette::zone(1, 1);
    z->action_zone = "plan";  // not memorised: measured all the same
    TableCibles t(maquette::projet({maquette::plan("cam:1", "fixe", 0, {z})}));
    // Only p gives a measure: sans has no head height, and loin, at 0.9, lies outside the
    // rectangle that ends at 0.8.
    Personne p = personne(7, 0.5, 0.5), sans = personne(8, 0.5, 0.5), loin = personne(9, 0.9, 0.9);
    p.hauteur_tete = 0.12;
    p.echelle_taille = 0.3;
    sans.echelle_taille = 0.3;
    loin.hauteur_tete = 0.1;
    loin.echelle_taille = 0.3;
    z->rect = Quatre{0.0, 0.0, 0.8, 0.8};
    t.observer(10.0, "cam:1", {p, sans, loin});
    EXPECT_EQ(t._evaluations_().at(1).at(7)["raison"], "Plan à mémoriser");
    const Mesures attendu{{0.12, 0.3}};
    // By default a measure serves up to and including 1 s after its observation: 11.0 passes and
    // 11.01 does not. The third argument replaces that limit, so at 14.0 a measure 4 s old is
    // accepted with 5.0.
    EXPECT_EQ(t.mesures(1, 11.0), attendu);
    EXPECT_TRUE(t.mesures(1, 11.01).empty());
    EXPECT_EQ(t.mesures(1, 14.0, 5.0), attendu);
    Mesures copie = t.mesures(1, 11.0);
    copie.clear();
    EXPECT_EQ(t.mesures(1, 11.0), attendu);
    t.observer(12.0, "cam:1", {});
    EXPECT_TRUE(t.mesures(1, 12.0).empty());
}

// ---------------------------------------------------------------------------------------------
// Per-person states

std::string etat(const groupes::Ordonne<Json>& etats, std::int64_t piste) { return etats.at(piste)["etat"]; }

TEST(TableCibles, PersonStates) {
    vision::ReglesCadrage regles;
    auto scene = maquette::zone(1, 1, "Scène");
    scene->max_personnes = 2;
    TableCibles t(maquette::projet({maquette::plan("cam:1", "fixe", 0, {scene})}));
    t.cadrage = std::make_shared<const vision::ReglesCadrage>(regles);
    const std::vector<Personne> deux{personne(4, 0.3, 0.5), personne(5, 0.35, 0.5)};
    t.observer(0.0, "cam:1", deux);
    t.pas(0.0);
    t.observer(0.5, "cam:1", deux);
    auto etats = t.etats_personnes("cam:1", 0.5);
    EXPECT_EQ(etats.cles(), (I{4, 5}));
    // The two waits have different sources but give the same figure here, as both began at 0.0 and
    // last 2 s: 2.0 - 0.5 = 1.5.
    EXPECT_EQ(etat(etats, 4), "Attente 1.5 s");  // the zone's entry time
    EXPECT_EQ(etats.at(4)["restant_s"], 1.5);
    EXPECT_EQ(etat(etats, 5), "Attente 1.5 s");  // the group's integration
    EXPECT_EQ(etats.at(5)["restant_s"], 1.5);
    EXPECT_EQ(etats.at(4)["detail"], "Scène : Attente 1.5 s");
    // Past the entry time while still occupied: never negative.
    EXPECT_EQ(t.etats_personnes("cam:1", 9.0).at(4)["etat"], "Attente 0.0 s");
    // The held zone and a followed track.
    etats = t.etats_personnes("cam:1", 0.5, 1, {4}, "Détection périmée");
    EXPECT_EQ(etat(etats, 4), "Suivi");
    // Being followed changes the label only; the remaining time of the zone is still reported.
    EXPECT_EQ(etats.at(4)["restant_s"], 1.5);
    EXPECT_EQ(etats.at(4)["detail"], "Scène : Suivi\nDétection périmée");
    EXPECT_EQ(etats.at(5)["detail"], "Scène : Attente 1.5 s\nDétection périmée");
    // The phase is set directly, without a pass, to show that the label follows the target: once
    // confirmed there is no wait left and the remaining time is null.
    t.cible(1)->phase = "confirmee";
    EXPECT_EQ(etat(t.etats_personnes("cam:1", 0.5), 4), "Accepté");
    EXPECT_TRUE(t.etats_personnes("cam:1", 0.5).at(4)["restant_s"].is_null());
    EXPECT_TRUE(t.etats_personnes("cam:404", 0.5).empty());
}

TEST(TableCibles, PersonStatesOrderTheirZones) {
    auto a = maquette::zone(1, 1, "Entrée");
    // The person at 0.5 is outside this zone of rank 1 and inside zone 2, which refuses the size.
    // The headline must come from zone 2: a refusal on size says more than being elsewhere,
    // whatever the rank.
    a->rect = Quatre{0.0, 0.0, 0.2, 1.0};
    auto b = maquette::zone(2, 2, "Scène");
    b->taille_filtre = true;
    b->taille_echelle_ref = 1.0;
    b->taille_reference = 0.3;
    TableCibles t(maquette::projet({maquette::plan("cam:1", "fixe", 0, {a, b})}));
    Personne p = personne(6, 0.5, 0.5);
    p.hauteur_tete = 0.1234;
    p.echelle_taille = 1.0;
    t.observer(0.0, "cam:1", {p});
    auto etats = t.etats_personnes("cam:1", 0.0, std::nullopt, {}, "Contexte");
    EXPECT_EQ(etat(etats, 6), "Trop petit");
    EXPECT_EQ(etats.at(6)["zone_id"], 2);
    // The zone that gives the headline comes first, then the other one, then the context on its
    // own line. The head height 0.1234 is shown as a percentage with one decimal, 12.3.
    EXPECT_EQ(etats.at(6)["detail"], "Scène : Trop petit · tête 12.3 % (référence)\nEntrée : Hors zone\nContexte");
    EXPECT_EQ(etats.at(6)["zones"].size(), 2u);
    EXPECT_EQ(etats.at(6)["zones"][1]["etat"], "Hors zone");
    S cles;
    const Json& sixieme = etats.at(6);
    for (const auto& [k, _] : sixieme.items()) cles.push_back(k);
    // The order of the keys is part of the check, not just their presence.
    EXPECT_EQ(cles, (S{"zone_id", "zone", "etat", "taille", "restant_s", "detail", "zones"}));
    // A refusal by the held zone outranks the others.
    EXPECT_EQ(t.etats_personnes("cam:1", 0.0, 1).at(6)["zone_id"], 1);

    // One person, one camera: a recognition zone whose identity is on the board elsewhere.
    auto ailleurs = maquette::reconnaissance(3, 1, "Alice");
    auto ici = maquette::reconnaissance(4, 2, " alice");
    TableCibles r(maquette::projet({maquette::plan("cam:1", "fixe", 0, {ailleurs}), maquette::plan("cam:2", "fixe", 0, {ici})}));
    // Zone 3 is in service for the same identity on the other camera, so zone 4 must refuse a
    // person it recognises, with no remaining time to announce. The three spellings of the name
    // differ by case or blanks and count as one.
    r.cible(3)->phase = "servie";
    r.observer(0.0, "cam:2", {personne(1, 0.5, 0.5, "ALICE")});
    const auto e = r.etats_personnes("cam:2", 0.0);
    EXPECT_EQ(etat(e, 1), "Déjà prise ailleurs");
    EXPECT_TRUE(e.at(1)["restant_s"].is_null());
}

}  // namespace
}  // namespace vistrel::autopilot
