// The project record: lookups, total rank orders, the movement queue with its single
// favourite, new identifiers, and the repairs made when a project is read.
#include <gtest/gtest.h>

#include "pairs/capture_journal.hpp"
#include "tests/autopilot/projet_essai.hpp"
#include "vistrel/projet/disposition.hpp"
#include "vistrel/projet/model.hpp"

namespace vistrel::autopilot {
namespace {

using journal::Niveau;

// Builds a bare zone: kind and rect keep the record's own defaults and an empty name stays empty,
// where maquette::zone would supply "Zone <id>" and a full rect. The camera key is not set here;
// it arrives when the zone is passed through np.
std::shared_ptr<Zone> nz(std::int64_t id, std::int64_t rang, std::string nom = "", bool enabled = true) {
    auto z = std::make_shared<Zone>();
    z->id = id;
    z->rang = rang;
    z->name = std::move(nom);
    z->enabled = enabled;
    return z;
}

// Unlike maquette::mouvement, this leaves speed, duration and the measured flag at their defaults,
// so these tests depend only on identifier, rank and name.
std::shared_ptr<Divertissement> nd(std::int64_t id, std::int64_t rang = 0, std::string nom = "") {
    auto d = std::make_shared<Divertissement>();
    d->id = id;
    d->rang = rang;
    d->name = std::move(nom);
    return d;
}

// Goes through maquette::plan because that is where each zone and movement receives the plan's
// camera key; the records are changed in place, so one record should not be handed to two plans.
std::shared_ptr<PlanCamera> np(std::string cle, std::int64_t rang = 0, Projet::Zones zones = {},
                               Projet::Divertissements divs = {}) {
    return maquette::plan(std::move(cle), "fixe", rang, std::move(zones), std::move(divs));
}

// Reduces a list of records to readable labels so that one comparison checks both content and
// order. A plan gives its camera key, other records their name; `if constexpr` keeps the branch
// not chosen from being compiled for that type.
template <typename T>
std::vector<std::string> noms(const std::vector<std::shared_ptr<T>>& v) {
    std::vector<std::string> r;
    for (const auto& x : v) {
        if constexpr (std::is_same_v<T, PlanCamera>) r.push_back(x->camera_key);
        else r.push_back(x->name);
    }
    return r;
}

// Keeps the order of the list it is given. On an ordered list this shows the sort, on
// toutes_zones() it shows which rank each record holds in its place in the project.
template <typename T>
std::vector<std::int64_t> rangs(const std::vector<std::shared_ptr<T>>& v) {
    std::vector<std::int64_t> r;
    for (const auto& x : v) r.push_back(x->rang);
    return r;
}

std::vector<std::int64_t> ids(const Projet::Divertissements& v) {
    std::vector<std::int64_t> r;
    for (const auto& x : v) r.push_back(x->id);
    return r;
}

using S = std::vector<std::string>;
using I = std::vector<std::int64_t>;

// Pins down the results for an empty project: lists come back empty, lookups come back null or
// without a value, and unknown identifiers passed to the reorder, rotate and favourite calls are
// tolerated. New identifiers start at 1, so 0 is not handed out.
TEST(ProjetOrdres, ProjetVide) {
    Projet p("vide");
    EXPECT_TRUE(p.toutes_zones().empty());
    EXPECT_TRUE(p.zones_par_rang().empty());
    EXPECT_TRUE(p.cameras_par_rang().empty());
    EXPECT_TRUE(p.renumeroter_rangs().empty());
    EXPECT_TRUE(p.renumeroter_rangs_cameras().empty());
    EXPECT_FALSE(p.plan("k"));
    EXPECT_FALSE(p.zone(1));
    EXPECT_FALSE(p.divertissement(1));
    EXPECT_TRUE(p.reordonner_zones({1, 2}).empty());
    EXPECT_TRUE(p.divertissements_par_ordre().empty());
    EXPECT_TRUE(p.reordonner_divertissements({}).empty());
    EXPECT_TRUE(p.tourner_divertissement(1).empty());
    EXPECT_FALSE(p.divertissement_prochain({1}));
    EXPECT_FALSE(p.divertissement_favori());
    EXPECT_FALSE(p.definir_favori(1));
    EXPECT_EQ(p.nouvel_id_zone(), 1);
    EXPECT_EQ(p.nouvel_id_divertissement(), 1);
}

TEST(ProjetOrdres, RecherchesRendentLesRecordsDuProjet) {
    // The key "A" and the zone identifier 1 both occur twice on purpose: a lookup must return the
    // first match in project order. Zone 2 is disabled and must still be found. The comparisons
    // below are between shared pointers, so they require the very same record, not an equal one.
    Projet p("p", {np("A", 0, {nz(1, 0)}, {nd(4)}), np("B", 0, {nz(2, 0, "", false)}), np("A", 0, {nz(1, 0, "bis")})});
    EXPECT_EQ(p.plan("A"), p.cameras[0]);
    EXPECT_FALSE(p.plan("C"));
    EXPECT_EQ(p.zone(2), p.cameras[1]->zones[0]);
    EXPECT_EQ(p.zone(1), p.cameras[0]->zones[0]);
    EXPECT_EQ(p.divertissement(4), p.cameras[0]->divertissements[0]);
    // A record changed through a lookup changes the project; a returned list does not.
    p.zone(2)->name = "changée";
    EXPECT_EQ(p.cameras[1]->zones[0]->name, "changée");
    // The list holds pointers but is itself a separate vector: clearing it drops this caller's
    // references and leaves the project with its three zones, the disabled one and the duplicate
    // included.
    auto liste = p.toutes_zones();
    liste.clear();
    EXPECT_EQ(p.toutes_zones().size(), 3u);
}

TEST(ProjetOrdres, OrdreTotalDesZones) {
    // Ranks 5, 0, 5, 9 across two cameras give b, a, c, d: rank decides first, and the tie at 5
    // goes to a because camera A is listed before B. Renumbering then closes the gaps to 1, 2, 3,
    // 4.
    Projet p("p", {np("A", 0, {nz(1, 5, "a"), nz(2, 0, "b")}), np("B", 0, {nz(3, 5, "c"), nz(4, 9, "d")})});
    EXPECT_EQ(noms(p._zones_ordonnees()), (S{"b", "a", "c", "d"}));
    const auto r = p.renumeroter_rangs();
    EXPECT_EQ(noms(r), (S{"b", "a", "c", "d"}));
    EXPECT_EQ(p.zone(2)->rang, 1);
    EXPECT_EQ(p.zone(1)->rang, 2);
    EXPECT_EQ(p.zone(3)->rang, 3);
    EXPECT_EQ(p.zone(4)->rang, 4);
    // A second renumbering must change nothing, otherwise ranks would drift each time a project is
    // handled.
    EXPECT_EQ(noms(p.renumeroter_rangs()), (S{"b", "a", "c", "d"}));
    EXPECT_EQ(rangs(p._zones_ordonnees()), (I{1, 2, 3, 4}));
}

TEST(ProjetOrdres, EgaliteDeRangEtRangNegatif) {
    // The camera listed first wins a tie, whatever the camera ranks say.
    Projet p("p", {np("A", 9, {nz(1, 0, "a")}), np("B", 1, {nz(2, 0, "b"), nz(3, -1, "neg")})});
    // The rank -1 sorts ahead of 0 with no special treatment, unlike in the movement queue, where
    // ranks of zero or below go behind the small positive ones.
    EXPECT_EQ(noms(p._zones_ordonnees()), (S{"neg", "a", "b"}));
    Projet q("q", {np("A", 0, {nz(1, 1, "x"), nz(2, 2, "y", false), nz(3, 3, "z")})});
    // The disabled zone y is left out of this list, yet the ranks remain 1 and 3: filtering does
    // not renumber. The renumbering below counts y too, so it keeps rank 2 and enabling it again
    // puts it back in its place.
    EXPECT_EQ(noms(q.zones_par_rang()), (S{"x", "z"}));
    EXPECT_EQ(rangs(q.zones_par_rang()), (I{1, 3}));
    q.renumeroter_rangs();
    EXPECT_EQ(rangs(q.toutes_zones()), (I{1, 2, 3}));
}

TEST(ProjetOrdres, ReordonnerLesZones) {
    // Each call builds new zone records, so the ranks changed in one block cannot leak into the
    // next.
    auto projet = [] { return Projet("p", {np("A", 0, {nz(1, 1, "x"), nz(2, 2, "y")}), np("B", 0, {nz(3, 3, "z")})}); };
    {
        Projet p = projet();
        // Listed identifiers take the first ranks in the order given and the unlisted zones follow
        // in their former order: {3, 1} puts z at 1, x at 2, and y, which was not named, at 3.
        EXPECT_EQ(noms(p.reordonner_zones({3, 1})), (S{"z", "x", "y"}));
        EXPECT_EQ((I{p.zone(3)->rang, p.zone(1)->rang, p.zone(2)->rang}), (I{1, 2, 3}));
        EXPECT_EQ(noms(p.renumeroter_rangs()), (S{"z", "x", "y"}));
        EXPECT_EQ((I{p.zone(3)->rang, p.zone(1)->rang, p.zone(2)->rang}), (I{1, 2, 3}));
    }
    {
        // One camera's zones only: they lead in the given order, the others follow as before.
        Projet p = projet();
        EXPECT_EQ(noms(p.reordonner_zones({2, 1})), (S{"y", "x", "z"}));
    }
    {
        Projet p = projet(), q = projet();
        // With nothing listed, every zone falls in the "rest", so reordering amounts to a plain
        // renumbering.
        EXPECT_EQ(noms(p.reordonner_zones({})), noms(q.renumeroter_rangs()));
        EXPECT_EQ(rangs(p.toutes_zones()), rangs(q.toutes_zones()));
    }
    {
        Projet p = projet();
        // A repeated identifier counts once and an unknown one is skipped without using up a rank:
        // 2 takes rank 1, then x and z follow with no hole for the second 2 or for 999.
        EXPECT_EQ(noms(p.reordonner_zones({2, 2, 999})), (S{"y", "x", "z"}));
        EXPECT_EQ(p.zone(2)->rang, 1);
    }
}

TEST(ProjetOrdres, ReordonnerLesCameras) {
    Projet p("p", {np("A", 1), np("B", 2), np("C", 3)});
    EXPECT_EQ(noms(p.reordonner_cameras({"C"})), (S{"C", "A", "B"}));
    EXPECT_EQ(rangs(p.cameras_par_rang()), (I{1, 2, 3}));
    // Only the ranks move. The cameras vector keeps its own order, which matters because that
    // order settles ties between zones of equal rank.
    EXPECT_EQ(noms(p.cameras), (S{"A", "B", "C"}));
    EXPECT_EQ(noms(p.renumeroter_rangs_cameras()), (S{"C", "A", "B"}));
    // A and B tie at 4, so listing order separates them after C. Reordering then puts B first and
    // leaves the rest as it was ranked, C before A; the unknown key and the second "B" have no
    // effect.
    Projet q("q", {np("A", 4), np("B", 4), np("C", 0)});
    EXPECT_EQ(noms(q.cameras_par_rang()), (S{"C", "A", "B"}));
    EXPECT_EQ(noms(q.reordonner_cameras({"B", "inconnue", "B"})), (S{"B", "C", "A"}));
}

TEST(ProjetFile, OrdreDeLaFile) {
    // Camera A comes before B in the rest order.
    Projet p("p", {np("B", 2, {}, {nd(1, 3, "B3"), nd(2, 0, "B0")}), np("A", 1, {}, {nd(3, 0, "A0")})});
    // A positive rank puts a movement ahead of those at 0, which count as unplaced: B3 leads with
    // rank 3. The two at 0 are then separated by camera rank, 1 for A against 2 for B, although B
    // is listed first.
    EXPECT_EQ(noms(p.divertissements_par_ordre()), (S{"B3", "A0", "B0"}));
    Projet q("q", {np("A", 1, {}, {nd(1, -2, "neg"), nd(2, 10000, "dix-mille"), nd(3, 10001, "apres"), nd(4, 5, "cinq")}),
                   np("B", 2, {}, {nd(5, 0, "zero")})});
    // Ranks of zero or below sort as 10000 would. So 5 leads, then neg (-2) and dix-mille (10000)
    // tie and keep their order within camera A, zero follows because camera B ranks later, and
    // 10001 comes last.
    EXPECT_EQ(noms(q.divertissements_par_ordre()), (S{"cinq", "neg", "dix-mille", "zero", "apres"}));
    Projet r("r", {np("A", 1, {}, {nd(1, 4, "premier"), nd(2, 4, "second")})});
    // Asked several times, because a tie within one plan must give the same order on each call,
    // not just a valid one.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(noms(r.divertissements_par_ordre()), (S{"premier", "second"}));
}

TEST(ProjetFile, ReordonnerEtTourner) {
    auto projet = [] { return Projet("p", {np("A", 1, {}, {nd(1, 1, "a"), nd(2, 2, "b")}), np("B", 2, {}, {nd(3, 3, "c")})}); };
    {
        Projet p = projet();
        // Same rules as for zones: 3 and 1 lead, the unknown 99 and the repeated 3 are dropped,
        // and 2 follows as the remainder. Ranks are rewritten without gaps.
        const auto r = p.reordonner_divertissements({3, 99, 3, 1});
        EXPECT_EQ(ids(r), (I{3, 1, 2}));
        EXPECT_EQ(rangs(r), (I{1, 2, 3}));
    }
    {
        Projet p("p", {np("A", 1, {}, {nd(1, 7), nd(2, 0), nd(3, 7)})});
        // Movements 1 and 3 tie at 7 and keep their order; 2 has rank 0 and so goes last. The
        // renumbering fixes that place by giving it rank 3, after which it no longer counts as
        // unplaced.
        EXPECT_EQ(ids(p.reordonner_divertissements({})), (I{1, 3, 2}));
        EXPECT_EQ(rangs(p.divertissements_par_ordre()), (I{1, 2, 3}));
    }
    struct Cas {
        std::int64_t joue;
        S attendu;
    };
    // The movement just played goes to the tail and the others close up: after 1, the order a, b,
    // c becomes b, c, a. Playing the last one, or an unknown identifier such as 42, leaves the
    // order alone but still returns the whole queue.
    for (const auto& c : std::vector<Cas>{{1, {"b", "c", "a"}}, {2, {"a", "c", "b"}}, {3, {"a", "b", "c"}}, {42, {"a", "b", "c"}}}) {
        Projet p = projet();
        const auto r = p.tourner_divertissement(c.joue);
        EXPECT_EQ(noms(r), c.attendu) << c.joue;
        EXPECT_EQ(rangs(r), (I{1, 2, 3}));
        EXPECT_EQ(noms(p.divertissements_par_ordre()), c.attendu);
    }
    Projet seul("s", {np("A", 1, {}, {nd(8, 5)})});
    // Even when there is nothing to rotate, the ranks are rewritten: the lone movement goes from 5
    // to 1.
    EXPECT_EQ(rangs(seul.tourner_divertissement(8)), (I{1}));
}

TEST(ProjetFile, BalayageCirculaire) {
    Projet p("p", {np("A", 1, {}, {nd(1, 1), nd(2, 2), nd(3, 3), nd(4, 4)})});
    struct Cas {
        std::vector<std::int64_t> jouables;
        std::optional<std::int64_t> apres, attendu;
    };
    // Each case gives the playable identifiers, the one to start after, and the expected choice.
    // The search follows the queue, not the playable list, so {4, 2, 2} yields 2. After 4 it wraps
    // round to 2, and a sole candidate may follow itself. With no start, or an unknown one such as
    // 9, it begins at the head. An empty list, or one naming nothing in the queue, gives no value.
    const std::vector<Cas> cas = {
        {{2, 4}, 2, 4}, {{2, 4}, 4, 2}, {{2, 4}, std::nullopt, 2}, {{4, 2, 2}, 9, 2},
        {{2}, 2, 2},    {{}, 1, std::nullopt}, {{7}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cas) EXPECT_EQ(p.divertissement_prochain(c.jouables, c.apres), c.attendu);
    // Choosing the next movement only reads the queue; moving the played one to the tail is a
    // separate call to tourner_divertissement.
    EXPECT_EQ(rangs(p.divertissements_par_ordre()), (I{1, 2, 3, 4}));
}

TEST(ProjetFile, UnSeulFavori) {
    Projet p("p", {np("A", 1, {}, {nd(1, 1, "a"), nd(2, 2, "b")})});
    p.definir_favori(1);
    EXPECT_EQ(p.divertissement_favori(), p.divertissement(1));
    // The call returns the record it marked, and marking b must clear the flag on a, so that at
    // most one movement is the favourite.
    const auto b = p.definir_favori(2);
    EXPECT_EQ(b, p.divertissement(2));
    EXPECT_FALSE(p.divertissement(1)->favori);
    EXPECT_TRUE(p.divertissement(2)->favori);
    // Disabled, it stays the favourite: the caller decides what may play.
    p.divertissement(2)->enabled = false;
    EXPECT_EQ(p.divertissement_favori(), b);
    // Passing no identifier is the way to clear the favourite; the null result here is the normal
    // outcome.
    EXPECT_FALSE(p.definir_favori(std::nullopt));
    EXPECT_FALSE(p.divertissement_favori());
    p.definir_favori(1);
    // An unknown identifier also clears the current favourite: the old flag does not survive a
    // failed choice, so a caller who wants to keep it must check the identifier first.
    EXPECT_FALSE(p.definir_favori(77));
    EXPECT_FALSE(p.divertissement(1)->favori);
}

TEST(ProjetFile, NouveauxIdentifiants) {
    Projet p("p", {np("A", 0, {nz(1, 0), nz(5, 0)}, {nd(2)}), np("B", 0, {nz(2, 0), nz(9, 0)})});
    // The largest identifier is sought over all cameras, not just the first: 9 sits in camera B,
    // hence 10. Movements have their own count, hence 3.
    EXPECT_EQ(p.nouvel_id_zone(), 10);
    EXPECT_EQ(p.nouvel_id_divertissement(), 3);
    Projet q("q", {np("A", 0, {nz(1, 0), nz(5, 0)}), np("B", 0, {nz(2, 0)})});
    // Gaps are not filled: 3 and 4 are free, yet the answer is 6, one past the largest.
    EXPECT_EQ(q.nouvel_id_zone(), 6);
    // An identifier beyond what the interface carries is never counted: no overflow.
    Projet grand("g", {np("A", 0, {nz(INT64_MAX, 0), nz(4, 0)}, {nd(ID_MAX)})});
    EXPECT_EQ(grand.nouvel_id_zone(), 5);
    // ID_MAX itself is already out of range, so the only movement present is ignored and counting
    // starts again at 1.
    EXPECT_EQ(grand.nouvel_id_divertissement(), 1);
}

// ---- repairs on reading ----

class ProjetReparations : public ::testing::Test {
protected:
    // Captures what the project reader logs under this name. Messages add up until vider() is
    // called, so a test with several readings must empty the journal between them before comparing
    // an exact list.
    essai::CaptureJournal journal{{.noms = {"vistrel.autopilot.model"}}};
    std::vector<std::string> alertes() const { return journal.messages(Niveau::WARNING); }
};

// The identifier is taken as Json, not as an integer, so that a test can pass a number too large
// for 64 bits. No rank is written, which leaves the reader to supply one.
Json zone_j(Json id, const char* nom = "") { return Json{{"id", id}, {"kind", "anonyme"}, {"name", nom}}; }
Json mvt_j(Json id, bool favori = false, const char* nom = "", std::int64_t rang = 0) {
    return Json{{"id", id}, {"depart", Json::object()}, {"favori", favori}, {"name", nom}, {"rang", rang}};
}
Json plan_j(const char* cle, Json zones, Json divs = Json::array()) {
    return Json{{"camera_key", cle}, {"zones", zones}, {"divertissements", divs}};
}

std::vector<std::int64_t> ids_zones(const Projet& p) {
    std::vector<std::int64_t> r;
    for (const auto& z : p.toutes_zones()) r.push_back(z->id);
    return r;
}

TEST_F(ProjetReparations, IdentifiantsEnDouble) {
    // The first holder of 3 keeps it. The second gets one past the largest, 4, and the zone at 0
    // gets 5: an identifier below 1 is repaired like a duplicate and logged with the same words.
    const Projet p = Projet::from_dict(Json{{"cameras", {plan_j("A", {zone_j(3)}), plan_j("B", {zone_j(3), zone_j(0)})}}});
    EXPECT_EQ(ids_zones(p), (I{3, 4, 5}));
    EXPECT_EQ(alertes(), (S{"Identifiant 3 en double, réattribué à 4", "Identifiant 0 en double, réattribué à 5"}));
    journal.vider();
    // The repeated 2 becomes 10, not 3, because numbering carries on from the largest identifier
    // in use.
    EXPECT_EQ(ids_zones(Projet::from_dict(Json{{"cameras", {plan_j("A", {zone_j(2), zone_j(9), zone_j(2)})}}})), (I{2, 9, 10}));
    journal.vider();
    EXPECT_EQ(ids_zones(Projet::from_dict(Json{{"cameras", {plan_j("A", {zone_j(-3), zone_j(-5)})}}})), (I{1, 2}));
    EXPECT_EQ(alertes(), (S{"Identifiant -3 en double, réattribué à 1", "Identifiant -5 en double, réattribué à 2"}));
    journal.vider();
    // Zones and movements number apart.
    const Projet sept = Projet::from_dict(Json{{"cameras", {plan_j("A", {zone_j(7)}, {mvt_j(7)})}}});
    EXPECT_EQ(sept.toutes_zones()[0]->id, 7);
    EXPECT_EQ(sept.divertissements_par_ordre()[0]->id, 7);
    EXPECT_TRUE(alertes().empty());
}

TEST_F(ProjetReparations, IdentifiantsTropGrands) {
    const Json enorme = lire_json("123456789012345678901234567890");
    const Projet p = Projet::from_dict(Json{{"cameras", {plan_j("A", {zone_j(ID_MAX), zone_j(2), zone_j(INT64_MAX), zone_j(enorme)},
                                                                {mvt_j(ID_MAX - 1), mvt_j(ID_MAX)})}}});
    // The first zone becomes 3 although 2 is only read after it: valid identifiers are collected
    // before any are given out. ID_MAX, INT64_MAX and the oversized number are all refused; the
    // last is read as 0, as its warning shows.
    EXPECT_EQ(ids_zones(p), (I{3, 2, 4, 5}));
    // Counting on from the largest would reach the limit: the smallest free one is taken.
    EXPECT_EQ(ids(p.divertissements_par_ordre()), (I{ID_MAX - 1, 1}));
    EXPECT_EQ(alertes(), (S{"Identifiant 9007199254740992 en double, réattribué à 3",
                            "Identifiant 9223372036854775807 en double, réattribué à 4",
                            "Identifiant 0 en double, réattribué à 5",
                            "Identifiant 9007199254740992 en double, réattribué à 1"}));
    EXPECT_EQ(p.nouvel_id_zone(), 6);
    journal.vider();
    // Once repaired, a project must survive writing and reading unchanged and without a warning;
    // otherwise identifiers would shift again at each opening.
    EXPECT_EQ(Projet::from_dict(p.to_dict()), p);
    EXPECT_TRUE(alertes().empty());
}

TEST_F(ProjetReparations, TroisFavorisUnSeulGarde) {
    const Projet p = Projet::from_dict(Json{
        {"cameras", {plan_j("A", Json::array(), {mvt_j(1, true, "un", 3), mvt_j(2, true, "deux", 1)}),
                     plan_j("B", Json::array(), {mvt_j(3, true, "trois", 2), mvt_j(4, false, "quatre")})}}});
    // The favourite kept is the first in queue order, not in file order: un, deux and trois hold
    // ranks 3, 1 and 2, so deux stays. The warning gives the number found, not the number removed.
    EXPECT_EQ(alertes(), (S{"3 divertissements favoris, un seul est gardé : « deux »"}));
    ASSERT_TRUE(p.divertissement_favori());
    EXPECT_EQ(p.divertissement_favori()->name, "deux");
    int favoris = 0;
    for (const auto& d : p.divertissements_par_ordre()) favoris += d->favori;
    EXPECT_EQ(favoris, 1);
}

TEST_F(ProjetReparations, RangsDesZonesRenumerotesSeulement) {
    // Only zone ranks are rewritten on reading: 5, 5, 9 become 1, 2, 3. The equal camera ranks (4
    // and 4) and the movement's rank 7 must come through as stored.
    Json zones = {zone_j(1, "a"), zone_j(2, "b"), zone_j(3, "c")};
    zones[0]["rang"] = 5;
    zones[1]["rang"] = 5;
    zones[2]["rang"] = 9;
    Json a = plan_j("A", zones, {mvt_j(1, false, "m", 7)});
    a["rang"] = 4;
    Json b = plan_j("B", Json::array());
    b["rang"] = 4;
    const Projet p = Projet::from_dict(Json{{"cameras", {a, b}}});
    EXPECT_EQ(rangs(p.toutes_zones()), (I{1, 2, 3}));
    EXPECT_EQ(rangs(p.cameras), (I{4, 4}));
    EXPECT_EQ(p.divertissement(1)->rang, 7);
}

TEST_F(ProjetReparations, LectureDuHautDuFichier) {
    // A top-level value that is not an object reads as an empty project, exactly as an empty
    // object does, and does not throw.
    for (const Json& v : {lire_json("[]"), Json("t"), Json(42), Json(true), Json(nullptr), Json::object()}) {
        const Projet p = Projet::from_dict(v);
        EXPECT_EQ(p, Projet(""));
        EXPECT_TRUE(p.cameras.empty());
        EXPECT_FALSE(p.dossier_videos);
        EXPECT_TRUE(p.regie.empty());
    }
    // An entry with no camera key and one that is plain text are skipped, while the valid camera
    // beside them is kept: one bad entry does not cost the whole list.
    const Projet p = Projet::from_dict(Json{{"cameras", {Json{{"nom", "x"}}, "texte", plan_j("A", Json::array())}}});
    ASSERT_EQ(p.cameras.size(), 1u);
    EXPECT_EQ(p.cameras[0]->camera_key, "A");
    // Here the cameras are an object keyed by "A" instead of a list; nothing is taken from it,
    // even though the plan inside is well formed.
    EXPECT_TRUE(Projet::from_dict(Json{{"cameras", {{"A", plan_j("A", Json::array())}}}}).cameras.empty());
    // An empty path is a value and differs from an absent one, which other types such as a number
    // or a list are read as. Text is kept exactly, with its outer spaces and full length, whereas
    // the project name is trimmed.
    EXPECT_EQ(Projet::from_dict(Json{{"dossier_videos", ""}}).dossier_videos, "");
    EXPECT_FALSE(Projet::from_dict(Json{{"dossier_videos", 42}}).dossier_videos);
    EXPECT_FALSE(Projet::from_dict(Json{{"dossier_videos", Json::array({"a"})}}).dossier_videos);
    const std::string long_texte = "  " + std::string(500, 'd') + " ";
    EXPECT_EQ(Projet::from_dict(Json{{"dossier_videos", long_texte}}).dossier_videos, long_texte);
    const Projet r = Projet::from_dict(lire_json(R"({"regie": {"telephone": {"mode": "libre"}, "tablette": {}, "pc": 3}})"));
    std::vector<std::string> cles;
    for (auto it = r.regie.begin(); it != r.regie.end(); ++it) cles.push_back(it.key());
    // Reading keeps the file's order and drops the unknown device, while a malformed layout such
    // as 3 is replaced by what disposition_regie makes of it rather than being discarded.
    EXPECT_EQ(cles, (S{"telephone", "pc"}));
    EXPECT_EQ(r.regie["pc"], disposition_regie(Json(3)));
    EXPECT_EQ(r.regie["telephone"]["mode"], "libre");
    EXPECT_TRUE(Projet::from_dict(Json{{"regie", Json::array({1})}}).regie.empty());
    // Written in the devices' own order, an unknown device never.
    Projet t("t");
    t.regie["tablette"] = Json::object();
    t.regie["telephone"] = Json{{"mode", "libre"}};
    t.regie["pc"] = Json::object();
    const Json ecrit = t.to_dict()["regie"];
    cles.clear();
    for (auto it = ecrit.begin(); it != ecrit.end(); ++it) cles.push_back(it.key());
    EXPECT_EQ(cles, (S{"pc", "telephone"}));
    EXPECT_EQ(ecrit["telephone"], disposition_regie(Json{{"mode", "libre"}}));
    Projet seul("s");
    seul.regie["telephone"] = Json::object();
    // A known device with an empty layout is still written, so being empty is not what keeps a
    // device out.
    EXPECT_EQ(seul.to_dict()["regie"].size(), 1u);
    EXPECT_TRUE(alertes().empty());
}

// A project as a user's file holds it: legacy keys, repairs, zones of other keys in a plan.
Json fichier_realiste() {
    // Gathers in one file the cases tested singly above: repeated and zero identifiers, three
    // favourites, records carrying another camera's key, an unknown device and poses with more
    // than four decimals. Tests that rely on it need at least one repair to take place, so tidying
    // this data would empty them of meaning.
    return lire_json(R"({
      "version": 7, "nom": "  Salle des fêtes  ",
      "cameras": [
        {"camera_key": "cam:1", "nom": "Scène", "role": "ptz", "rang": 2,
         "veille": {"pan": 0.123456, "tilt": -0.2, "zoom": 0.33333},
         "veille_apercu": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
         "zones": [
           {"id": 3, "name": "Pupitre", "kind": "anonyme", "rang": 4, "rect": [0.1, 0.2, 0.3, 0.4],
            "divert_autorise": false, "plan_pose": {"pan": 0.5, "tilt": 0.25, "zoom": 0.125}, "action_zone": "plan"},
           {"id": 3, "name": "Chorale", "kind": "reconnaissance", "identite": "Léa", "photos": ["a", "b"],
            "camera_key": "cam:2", "taille_filtre": true, "taille_marge_moins": 10, "taille_echelle_ref": 0.5},
           {"id": 0, "name": "Porte", "kind": "ANONYME", "monde": [0.5, 0.2, -0.5, -0.1]}
         ],
         "divertissements": [
           {"id": 1, "name": "Travelling", "a": {"pan": -0.5}, "b": {"pan": 0.5}, "v_pan": 0.05, "duree_s": 12,
            "mesuree": true, "favori": true, "rang": 2},
           {"id": 1, "name": "Zoom", "depart": {"zoom": 0.1}, "v_zoom": 0.02, "favori": true, "camera_key": "cam:9"}
         ]},
        {"camera_key": "cam:2", "nom": "Salle", "rang": 1,
         "zones": [{"id": 8, "name": "Allée", "kind": "anonyme", "plan_crop": [0.1, 0.1, 0.5, 0.5]}],
         "divertissements": [{"id": 5, "name": "Pano", "depart": {}, "v_pan": -0.1, "mesuree": true, "favori": true}]}
      ],
      "reglages": {"confirmation_s": 3, "retenue_s": 6, "repli": ["veille"], "plan_minimum_s": 90, "plan_maximum_s": 30},
      "dossier_videos": "/home/régie/Vidéos ",
      "regie": {"pc": {"mode": "libre", "ordre": ["p1", "m2", "x"], "positions": {"p1": [4, 2]}}, "tablette": {}}
    })");
}

TEST_F(ProjetReparations, RelectureEgaleEtSilencieuse) {
    const Projet p = Projet::from_dict(fichier_realiste());
    EXPECT_FALSE(alertes().empty());
    EXPECT_EQ(p.nom, "Salle des fêtes");
    EXPECT_EQ(p.dossier_videos, "/home/régie/Vidéos ");
    // Three movements claim to be the favourite. Travelling wins because it alone has a rank, 2,
    // which puts it ahead of the unranked ones, even though camera cam:2 ranks before cam:1.
    EXPECT_EQ(p.divertissement_favori()->name, "Travelling");
    journal.vider();
    const Projet q = Projet::from_dict(p.to_dict());
    // The streamed alertes()[0] is evaluated only when the check fails, that is when the list has
    // at least one entry, so the index is valid.
    EXPECT_TRUE(alertes().empty()) << alertes()[0];
    // Poses are written to 4 decimals: the copy holds them so, the rest is equal.
    EXPECT_NE(q, p);
    // 0.123456 becomes 0.1235 and 0.33333 becomes 0.3333. Rounding a rounded value changes
    // nothing, so the first copy may differ from p, but both write the same file and later copies
    // are equal.
    EXPECT_EQ(q.cameras[0]->veille, (Pose{0.1235, -0.2, 0.3333}));
    EXPECT_EQ(q.to_dict(), p.to_dict());
    const Projet r = Projet::from_dict(q.to_dict());
    EXPECT_EQ(r, q);
    EXPECT_TRUE(alertes().empty());
    // A copy shares nothing with its original.
    EXPECT_NE(r.cameras[0], q.cameras[0]);
    // r is const, yet its records can be changed, since it holds them through shared pointers.
    // That is why the test writes through r and checks that q keeps its name.
    r.cameras[0]->zones[0]->name = "autre";
    EXPECT_EQ(q.cameras[0]->zones[0]->name, "Pupitre");
    // "version" is never read back.
    Json v = q.to_dict();
    v["version"] = "n'importe";
    EXPECT_EQ(Projet::from_dict(v), q);
}

TEST_F(ProjetReparations, FormeDuFichier) {
    const Json d = Projet::from_dict(fichier_realiste()).to_dict();
    std::vector<std::string> cles;
    for (auto it = d.begin(); it != d.end(); ++it) cles.push_back(it.key());
    // The order of the keys is part of the format being checked, not only their presence. The
    // version written is the program's own, 1, whatever the file said (7 here).
    EXPECT_EQ(cles, (S{"version", "nom", "cameras", "reglages", "dossier_videos", "regie"}));
    EXPECT_EQ(d["version"], 1);
    // Read inside the plan of cam:1, the zone stored with cam:2 is cam:1's; so is the movement.
    EXPECT_EQ(d["cameras"][0]["zones"][1]["camera_key"], "cam:1");
    EXPECT_EQ(d["cameras"][0]["divertissements"][1]["camera_key"], "cam:1");
    // An absent video folder is written as an explicit null, so the key is present in the file
    // either way.
    EXPECT_EQ(Projet("x").to_dict()["dossier_videos"], nullptr);
}

}  // namespace
}  // namespace vistrel::autopilot
