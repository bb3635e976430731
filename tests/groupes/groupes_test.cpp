// Group framing: the person record and its loose readers, spacing and envelope, the stable
// membership of one zone's group, the collective target and the group frame.
#include "vistrel/groupes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "vistrel/autopilot/targets.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/json.hpp"
#include "vision/tableaux_essai.hpp"

using namespace vistrel;
using namespace vistrel::groupes;

namespace {

const double NAN_ = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// A body of 0.1 × 0.3 standing at the top 0.2 of the image, left edge at x.
Individu corps(std::int64_t id, double x, double w = 0.1, double h = 0.3, double y = 0.2) {
    return Individu(id, x, y, w, h);
}

std::vector<std::int64_t> ids(const Json& liste) {
    std::vector<std::int64_t> r;
    for (const Json& v : liste) r.push_back(v.get<std::int64_t>());
    return r;
}

using Ids = std::vector<std::int64_t>;

// The kind and text of the error a call throws.
template <class F>
std::pair<std::string, std::string> erreur_de(F&& f) {
    try {
        f();
    } catch (const Erreur& e) {
        return {e.nom_type(), e.what()};
    }
    return {"aucune", ""};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Loose numbers

TEST(Nombre, ReadsTextsNumbersAndBooleansAndFallsBackOnTheRest) {
    struct Cas {
        Json valeur;
        double defaut, bas, haut, attendu;
    };
    const std::vector<Cas> cas = {
        {Json(" 2.5 "), 1, 0, 2, 2},
        {Json(1.5), 1, 0, 2, 1.5},
        {Json(), 1, 0, 2, 1},
        {Json("inf"), 1, 0, 2, 1},
        {Json("-Infinity"), 1, 0, 2, 1},
        {Json("nan"), 1, 0, 2, 1},
        {Json(INF), 1, 0, 2, 1},
        {Json(NAN_), 1, 0, 2, 1},
        {Json("1e999"), 1, 0, 2, 1},
        {Json(true), 3, 0, 10, 1},
        {Json(false), 3, 0, 10, 0},
        {Json::array({1}), 1, 0, 2, 1},
        {Json::object({{"a", 1}}), 1, 0, 2, 1},
        {Json("abc"), 1, 0, 2, 1},
        {Json(-4), 1, 0, 2, 0},
        {Json(7), 1, 5, 1, 5},
        {Json(-7), 1, 5, 1, 5},
        {Json("x"), 20, 0, 10, 20},
        {Json(3), 20, 0, 10, 3},
    };
    for (const auto& c : cas) {
        EXPECT_DOUBLE_EQ(nombre(c.valeur, c.defaut, c.bas, c.haut), c.attendu) << c.valeur.dump();
    }
}

// ---------------------------------------------------------------------------------------------
// Person record

TEST(Individu, HeadPointIsTheHeadElseTwelvePercentDownTheBox) {
    const Individu sans(1, 0.10, 0.20, 0.10, 0.40);
    EXPECT_DOUBLE_EQ(sans.centre().first, 0.15);
    EXPECT_DOUBLE_EQ(sans.centre().second, 0.248);
    const Individu avec(1, 0.10, 0.20, 0.10, 0.40, Point{0.3, 0.3});
    EXPECT_EQ(avec.centre(), (Point{0.3, 0.3}));
    EXPECT_NE(sans, avec);
    EXPECT_EQ(sans, Individu(1, 0.10, 0.20, 0.10, 0.40));
}

TEST(Individu, FromTheAutopilotRecordAlwaysHasAHeadPoint) {
    autopilot::Personne p;
    p.track_id = 4;
    p.x = 0.1;
    p.y = 0.2;
    p.w = 0.1;
    p.h = 0.4;
    const Individu estime = p.individu();
    EXPECT_EQ(estime.track_id(), 4);
    ASSERT_TRUE(estime.tete());
    EXPECT_DOUBLE_EQ(estime.tete()->first, 0.15);
    EXPECT_DOUBLE_EQ(estime.tete()->second, 0.248);
    EXPECT_FALSE(estime.hauteur_tete());

    p.tete = Point{0.16, 0.25};
    p.hauteur_tete = 0.05;
    const Individu vu = p.individu();
    EXPECT_EQ(vu, Individu(4, 0.1, 0.2, 0.1, 0.4, Point{0.16, 0.25}, 0.05));
}

TEST(Individu, ReadsASerialisedRecord) {
    const Individu minimal = Individu::lire(Json::parse(R"({"x": 0.1, "y": 0.2, "w": 0.1, "h": 0.4})"));
    EXPECT_EQ(minimal.track_id(), 0);
    EXPECT_FALSE(minimal.tete());
    ASSERT_TRUE(minimal.hauteur_tete());
    EXPECT_DOUBLE_EQ(*minimal.hauteur_tete(), 0.06);

    const Individu complet = Individu::lire(Json::parse(
        R"({"track_id": "7", "x": " 5 ", "y": -1, "w": true, "h": 0.5, "tete": ["0.5", 0.2], "hauteur_tete": 0.04, "autre": 1})"));
    EXPECT_EQ(complet, Individu(7, 5.0, -1.0, 1.0, 0.5, Point{0.5, 0.2}, 0.04));

    const Individu sans_tete = Individu::lire(Json::parse(R"({"x": 0, "y": 0, "w": 1, "h": 1, "tete": null})"));
    EXPECT_FALSE(sans_tete.tete());
}

TEST(Individu, TrackNumberAndHeadHeightAreClampedOrDefaulted) {
    struct Cas {
        const char* membre;
        Json valeur;
        double attendu;
    };
    const std::vector<Cas> cas = {
        {"track_id", Json(5000000), 1000000}, {"track_id", Json(-3), 0},        {"track_id", Json(12.7), 12},
        {"track_id", Json("abc"), 0},         {"hauteur_tete", Json(50), 10},   {"hauteur_tete", Json(0), 0.0001},
        {"hauteur_tete", Json("abc"), 0.06},  {"hauteur_tete", Json(), 0.06},   {"hauteur_tete", Json(INF), 0.06},
    };
    for (const auto& c : cas) {
        Json d = Json::parse(R"({"x": 0.1, "y": 0.2, "w": 0.1, "h": 0.4})");
        d[c.membre] = c.valeur;
        const Individu p = Individu::lire(d);
        const double lu = std::string(c.membre) == "track_id" ? static_cast<double>(p.track_id()) : *p.hauteur_tete();
        EXPECT_DOUBLE_EQ(lu, c.attendu) << c.membre << " " << c.valeur.dump();
    }
}

TEST(Individu, RefusesWithItsFourMessagesOrTheConversionsOwnError) {
    struct Cas {
        const char* json;
        const char* genre;
        const char* texte;
    };
    const std::vector<Cas> cas = {
        {R"([1, 2])", "ValueError", "Personne invalide"},
        {R"("x")", "ValueError", "Personne invalide"},
        {R"(null)", "ValueError", "Personne invalide"},
        {R"({"x": 0.1, "y": 0.2, "w": 0, "h": 0.4})", "ValueError", "Taille invalide"},
        {R"({"x": 0.1, "y": 0.2, "w": 0.1, "h": -0.1})", "ValueError", "Taille invalide"},
        {R"({"x": "inf", "y": 0.2, "w": 0.1, "h": 0.4})", "ValueError", "Coordonnées invalides"},
        {R"({"x": 0.1, "y": NaN, "w": 0.1, "h": 0.4})", "ValueError", "Coordonnées invalides"},
        {R"({"x": 0.1, "y": 0.2, "w": 0.1, "h": 0.4, "tete": [0.5]})", "ValueError", "Tête invalide"},
        {R"({"x": 0.1, "y": 0.2, "w": 0.1, "h": 0.4, "tete": [0.5, 0.2, 0.1]})", "ValueError", "Tête invalide"},
        {R"({"x": 0.1, "y": 0.2, "w": 0.1, "h": 0.4, "tete": [0.5, "inf"]})", "ValueError", "Tête invalide"},
        {R"({"x": 0.1, "w": 0.1, "h": 0.4})", "KeyError", "'y'"},
        {R"({"x": "abc", "y": 0.2, "w": 0.1, "h": 0.4})", "ValueError", "impossible de convertir en nombre : 'abc'"},
        {R"({"x": [1], "y": 0.2, "w": 0.1, "h": 0.4})", "TypeError", nullptr},
        {R"({"x": 0.1, "y": 0.2, "w": 0.1, "h": 0.4, "tete": 3})", "TypeError", nullptr},
        {R"({"x": 0.1, "y": 0.2, "w": 0.1, "h": 0.4, "tete": ["a", 1]})", "ValueError",
         "impossible de convertir en nombre : 'a'"},
    };
    for (const auto& c : cas) {
        const auto [genre, texte] = erreur_de([&] { Individu::lire(lire_json(c.json)); });
        EXPECT_EQ(genre, c.genre) << c.json;
        if (c.texte != nullptr) {
            EXPECT_EQ(texte, c.texte) << c.json;
        }
    }
}

TEST(Individu, SerialisedFormHoldsTheFieldsInOrder) {
    EXPECT_EQ(ecrire_json(Individu(3, 0.1, 0.2, 0.3, 0.4, Point{0.25, 0.3}, 0.05).to_json()),
              R"({"track_id": 3, "x": 0.1, "y": 0.2, "w": 0.3, "h": 0.4, "tete": [0.25, 0.3], "hauteur_tete": 0.05})");
    EXPECT_EQ(ecrire_json(Individu(3, 0.1, 0.2, 0.3, 0.4).to_json()),
              R"({"track_id": 3, "x": 0.1, "y": 0.2, "w": 0.3, "h": 0.4, "tete": null, "hauteur_tete": null})");
    const Individu p(9, 0.1, 0.2, 0.3, 0.4, Point{0.25, 0.3}, 0.05);
    EXPECT_EQ(Individu::lire(lire_json(ecrire_json(p.to_json()))), p);
}

// ---------------------------------------------------------------------------------------------
// Spacing and envelope

TEST(Ecartement, CountsTheEmptyGapInMeanBodySizes) {
    struct Cas {
        Individu a, b;
        double attendu;
    };
    const std::vector<Cas> cas = {
        {Individu(1, 0.10, 0.10, 0.10, 0.20), Individu(2, 0.40, 0.50, 0.20, 0.20), 0.2 / 0.15},
        {corps(1, 0.10), corps(2, 0.15), 0.0},                   // overlapping
        {corps(1, 0.10), corps(2, 0.20), 0.0},                   // touching
        {corps(1, 0.10), corps(2, 0.25), 0.5},                   // 0.05 apart
        {corps(1, 0.10), corps(2, 0.30), 1.0},                   // 0.10 apart
        {corps(1, 0.30), corps(2, 0.10), 1.0},                   // symmetric
        {Individu(1, 0.1, 0.1, 0, 0), Individu(2, 0.1, 0.1, 0, 0), 0.0},
        {Individu(1, 0.1, 0.1, 0.1, 0.2), Individu(2, 0.1, 0.5, 0.1, 0.2), 1.0},  // one mean height below
    };
    for (const auto& c : cas) {
        EXPECT_NEAR(ecartement(c.a, c.b), c.attendu, 1e-12) << c.a.x() << " " << c.b.x();
    }
}

TEST(Geometrie, EnvelopeMeanHeadOrdinateAndMeanHeadHeight) {
    EXPECT_TRUE(geometrie({}).is_null());
    const Json g = geometrie({Individu(1, 0.10, 0.20, 0.10, 0.40),
                              Individu(2, 0.30, 0.25, 0.12, 0.36, Point{0.36, 0.29}, 0.05)});
    EXPECT_EQ(g.begin().key(), "boite");
    const std::vector<double> boite = g["boite"].get<std::vector<double>>();
    const std::vector<double> attendue = {0.10, 0.20, 0.32, 0.41};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(boite[i], attendue[i], 1e-12);
    EXPECT_NEAR(g["centre"][0].get<double>(), 0.26, 1e-12);
    EXPECT_NEAR(g["centre"][1].get<double>(), 0.269, 1e-12);
    EXPECT_NEAR(g["hauteur_tete"].get<double>(), 0.055, 1e-12);
    EXPECT_EQ(g.size(), 3u);

    // One member: its own box, its head ordinate; a head height of 0 counts as 0.15 of the body.
    const Json seul = geometrie({Individu(1, 0.10, 0.20, 0.10, 0.40, std::nullopt, 0.0)});
    EXPECT_NEAR(seul["boite"][2].get<double>(), 0.10, 1e-12);
    EXPECT_NEAR(seul["centre"][0].get<double>(), 0.15, 1e-12);
    EXPECT_NEAR(seul["centre"][1].get<double>(), 0.248, 1e-12);
    EXPECT_NEAR(seul["hauteur_tete"].get<double>(), 0.06, 1e-12);
}

// ---------------------------------------------------------------------------------------------
// Stable group

namespace {

struct Parametres {
    double maximum = 3;
    double ecart = 1.0;
    double delai = 2.0;
    double hysteresis = 15.0;
};

Json observer(GroupeStable& g, double t, const std::vector<Individu>& vus, const Parametres& p = {},
              std::optional<std::int64_t> prefere = std::nullopt) {
    return g.observer(t, vus, p.maximum, p.ecart, p.delai, p.hysteresis, prefere);
}

// One step of a scenario and what its result must show.
struct Pas {
    double t;
    std::vector<Individu> vus;
    Ids membres;
    Ids sortants;
    const char* progression;  // JSON text of the expected map
    const char* raisons;
};

void derouler(GroupeStable& g, const std::vector<Pas>& pas, const Parametres& p = {}) {
    for (const auto& s : pas) {
        const Json r = observer(g, s.t, s.vus, p);
        EXPECT_EQ(ids(r["membres"]), s.membres) << "t = " << s.t;
        EXPECT_EQ(ids(r["sortants"]), s.sortants) << "t = " << s.t;
        EXPECT_EQ(r["progression"], Json::parse(s.progression)) << "t = " << s.t;
        EXPECT_EQ(r["raisons"], Json::parse(s.raisons)) << "t = " << s.t;
    }
}

}  // namespace

TEST(GroupeStable, FirstObservationSeedsAtOnce) {
    GroupeStable g;
    Json r = observer(g, 0.0, {corps(5, 0.1), corps(3, 0.6)}, {3, 1.0, 10.0, 15.0});
    EXPECT_EQ(ids(r["membres"]), (Ids{3}));
    EXPECT_EQ(r["raisons"], Json::parse(R"({"5": "Trop éloignée"})"));
    EXPECT_EQ(r["delai"], 10.0);

    GroupeStable h;
    r = observer(h, 0.0, {corps(5, 0.1), corps(3, 0.6)}, {}, 5);
    EXPECT_EQ(ids(r["membres"]), (Ids{5}));
    // A preferred track plays no part once the group has members, nor when it is not seen.
    r = observer(h, 0.5, {corps(5, 0.1), corps(3, 0.6)}, {}, 3);
    EXPECT_EQ(ids(r["membres"]), (Ids{5}));
    GroupeStable k;
    r = observer(k, 0.0, {corps(5, 0.1), corps(3, 0.6)}, {}, 8);
    EXPECT_EQ(ids(r["membres"]), (Ids{3}));
    // Nobody seen: nothing to seed.
    GroupeStable vide;
    r = observer(vide, 0.0, {});
    EXPECT_EQ(ecrire_json(r),
              R"({"membres": [], "progression": {}, "raisons": {}, "sortants": [], "geometrie": null, "limites": [], "delai": 2.0})");
}

TEST(GroupeStable, NewcomerJoinsAfterTheEntryDelay) {
    GroupeStable g;
    derouler(g, {
                    {0.0, {corps(1, 0.1)}, {1}, {}, "{}", "{}"},
                    {1.0, {corps(1, 0.1), corps(2, 0.25)}, {1}, {}, R"({"2": 0.0})", R"({"2": "Intégration"})"},
                    {2.0, {corps(1, 0.1), corps(2, 0.25)}, {1}, {}, R"({"2": 0.5})", R"({"2": "Intégration"})"},
                    {3.0, {corps(1, 0.1), corps(2, 0.25)}, {1, 2}, {}, "{}", "{}"},
                });
    EXPECT_TRUE(g.entrees().empty());
}

TEST(GroupeStable, AMissedObservationRestartsTheWait) {
    GroupeStable g;
    derouler(g, {
                    {0.0, {corps(1, 0.1), corps(2, 0.25)}, {1}, {}, R"({"2": 0.0})", R"({"2": "Intégration"})"},
                    {1.0, {corps(1, 0.1), corps(2, 0.25)}, {1}, {}, R"({"2": 0.5})", R"({"2": "Intégration"})"},
                    {1.5, {corps(1, 0.1)}, {1}, {}, "{}", "{}"},
                    {2.0, {corps(1, 0.1), corps(2, 0.25)}, {1}, {}, R"({"2": 0.0})", R"({"2": "Intégration"})"},
                    {3.0, {corps(1, 0.1), corps(2, 0.25)}, {1}, {}, R"({"2": 0.5})", R"({"2": "Intégration"})"},
                    // Standing too far for one observation restarts it as well.
                    {3.5, {corps(1, 0.1), corps(2, 0.5)}, {1}, {}, "{}", R"({"2": "Trop éloignée"})"},
                    {4.0, {corps(1, 0.1), corps(2, 0.25)}, {1}, {}, R"({"2": 0.0})", R"({"2": "Intégration"})"},
                });
}

TEST(GroupeStable, DelaysAreComparedWithATolerance) {
    // 3.3 − 1.3 and 1.4 − 0.4 fall just short of 2 and 1 in binary.
    ASSERT_LT(3.3 - 1.3, 2.0);
    ASSERT_LT(1.4 - 0.4, 1.0);
    GroupeStable g;
    observer(g, 1.0, {corps(1, 0.1)});
    observer(g, 1.3, {corps(1, 0.1), corps(2, 0.25)});
    observer(g, 2.3, {corps(1, 0.1), corps(2, 0.25)});
    Json r = observer(g, 3.3, {corps(1, 0.1), corps(2, 0.25)});
    EXPECT_EQ(ids(r["membres"]), (Ids{1, 2}));
    GroupeStable h;
    observer(h, 0.0, {corps(1, 0.1), corps(2, 0.15)}, {3, 1.0, 0.0, 15.0});
    r = observer(h, 0.4, {corps(1, 0.1)});
    EXPECT_EQ(ids(r["sortants"]), (Ids{2}));
    r = observer(h, 1.4, {corps(1, 0.1)});
    EXPECT_EQ(ids(r["membres"]), (Ids{1}));
}

TEST(GroupeStable, ALeavingMemberStaysFrozenForOneSecond) {
    GroupeStable g;
    const Parametres p{3, 1.0, 0.0, 15.0};
    observer(g, 10.0, {corps(1, 0.1), corps(2, 0.15)}, p);
    Json r = observer(g, 10.5, {corps(1, 0.1), corps(2, 0.17)}, p);
    EXPECT_EQ(ids(r["membres"]), (Ids{1, 2}));
    r = observer(g, 11.0, {corps(1, 0.12)}, p);
    EXPECT_EQ(ids(r["sortants"]), (Ids{2}));
    r = observer(g, 11.999, {corps(1, 0.12)}, p);
    EXPECT_EQ(ids(r["membres"]), (Ids{1, 2}));
    EXPECT_EQ(ids(r["sortants"]), (Ids{2}));
    // The frozen box is the last admissible one.
    EXPECT_EQ(r["limites"][1]["boite"], Json::array({0.17, 0.2, 0.1, 0.3}));
    EXPECT_EQ(g.sorties().at(2), 11.0);
    r = observer(g, 12.0, {corps(1, 0.12)}, p);
    EXPECT_EQ(ids(r["membres"]), (Ids{1}));
    EXPECT_EQ(ids(r["sortants"]), Ids{});
    // Coming back in time makes it a plain member again, with its live box.
    GroupeStable h;
    observer(h, 0.0, {corps(1, 0.1), corps(2, 0.15)}, p);
    observer(h, 0.5, {corps(1, 0.1)}, p);
    r = observer(h, 1.0, {corps(1, 0.1), corps(2, 0.16)}, p);
    EXPECT_EQ(ids(r["membres"]), (Ids{1, 2}));
    EXPECT_EQ(ids(r["sortants"]), Ids{});
    EXPECT_EQ(r["limites"][1]["boite"][0], 0.16);
}

TEST(GroupeStable, HysteresisHoldsAMemberAtTheEdge) {
    GroupeStable g;
    const Parametres p{3, 1.0, 0.0, 15.0};
    // Widths 0.1: the joining gap is 0.1, the staying gap 0.115.
    observer(g, 0.0, {corps(1, 0.1), corps(2, 0.29)}, p);
    Json r = observer(g, 0.1, {corps(1, 0.1), corps(2, 0.31)}, p);
    EXPECT_EQ(ids(r["membres"]), (Ids{1, 2}));
    EXPECT_EQ(ids(r["sortants"]), Ids{});
    r = observer(g, 0.2, {corps(1, 0.1), corps(2, 0.314)}, p);
    EXPECT_EQ(ids(r["sortants"]), Ids{});
    EXPECT_EQ(r["limites"][1]["boite"][0], 0.314);
    EXPECT_NEAR(r["limites"][0]["entree"].get<double>(), 0.05, 1e-12);
    EXPECT_NEAR(r["limites"][0]["sortie"].get<double>(), 0.0575, 1e-12);
    r = observer(g, 0.3, {corps(1, 0.1), corps(2, 0.32)}, p);
    EXPECT_EQ(ids(r["membres"]), (Ids{1, 2}));
    EXPECT_EQ(ids(r["sortants"]), (Ids{2}));
    EXPECT_EQ(r["limites"][1]["boite"][0], 0.314);
    r = observer(g, 1.3, {corps(1, 0.1), corps(2, 0.32)}, p);
    EXPECT_EQ(ids(r["membres"]), (Ids{1}));
    EXPECT_EQ(r["raisons"], Json::parse(R"({"2": "Trop éloignée"})"));
    // Without hysteresis the same edge parts them at once.
    GroupeStable h;
    const Parametres sans{3, 1.0, 0.0, -5.0};
    observer(h, 0.0, {corps(1, 0.1), corps(2, 0.29)}, sans);
    r = observer(h, 0.1, {corps(1, 0.1), corps(2, 0.31)}, sans);
    EXPECT_EQ(ids(r["sortants"]), (Ids{2}));
    EXPECT_EQ(r["limites"][0]["entree"], r["limites"][0]["sortie"]);
}

TEST(GroupeStable, OfEqualComponentsTheEarliestAdmittedStays) {
    GroupeStable g;
    const Parametres p{3, 1.0, 0.0, 15.0};
    observer(g, 0.0, {corps(5, 0.1), corps(2, 0.2)}, p, 5);
    Json r = observer(g, 0.1, {corps(5, 0.1), corps(2, 0.2)}, p);
    EXPECT_EQ(ids(r["membres"]), (Ids{5, 2}));
    r = observer(g, 0.2, {corps(2, 0.1), corps(5, 0.6)}, p);
    EXPECT_EQ(ids(r["sortants"]), (Ids{2}));
    // Three against two: the larger component wins whoever is in it.
    GroupeStable h;
    observer(h, 0.0, {corps(1, 0.1), corps(2, 0.2), corps(3, 0.3), corps(4, 0.4), corps(5, 0.5)}, {5, 1.0, 0.0, 15.0});
    r = observer(h, 0.1, {corps(1, 0.1), corps(2, 0.2), corps(3, 0.6), corps(4, 0.7), corps(5, 0.8)},
                 {5, 1.0, 0.0, 15.0});
    EXPECT_EQ(ids(r["membres"]), (Ids{1, 2, 3, 4, 5}));
    EXPECT_EQ(ids(r["sortants"]), (Ids{1, 2}));
}

TEST(GroupeStable, AFullGroupTurnsEveryoneAwayAndKeepsNoWait) {
    GroupeStable g;
    observer(g, 0.0, {corps(1, 0.1)}, {1, 1.0, 2.0, 15.0});
    Json r = observer(g, 0.5, {corps(1, 0.1), corps(2, 0.2), corps(3, 0.9)}, {1, 1.0, 2.0, 15.0});
    EXPECT_EQ(r["raisons"], Json::parse(R"({"2": "Maximum atteint", "3": "Maximum atteint"})"));
    EXPECT_EQ(r["progression"], Json::object());
    EXPECT_TRUE(g.entrees().empty());
}

TEST(GroupeStable, OfTwoReadyCandidatesOnlyTheSmallerFitsTheLastPlace) {
    GroupeStable g;
    const Parametres p{2, 1.0, 2.0, 15.0};
    derouler(g,
             {
                 {0.0, {corps(1, 0.3)}, {1}, {}, "{}", "{}"},
                 {0.5, {corps(1, 0.3), corps(3, 0.4), corps(2, 0.2)}, {1}, {}, R"({"2": 0.0, "3": 0.0})",
                  R"({"2": "Intégration", "3": "Intégration"})"},
                 {2.5, {corps(1, 0.3), corps(3, 0.4), corps(2, 0.2)}, {1, 2}, {}, "{}",
                  R"({"3": "Maximum atteint"})"},
             },
             p);
    EXPECT_TRUE(g.entrees().empty());
}

TEST(GroupeStable, ALoweredMaximumDropsTheNewestAtOnce) {
    GroupeStable g;
    const std::vector<Individu> vus = {corps(1, 0.1), corps(2, 0.2), corps(3, 0.3)};
    Json r = observer(g, 0.0, vus, {3, 1.0, 0.0, 15.0});
    EXPECT_EQ(ids(r["membres"]), (Ids{1, 2, 3}));
    r = observer(g, 0.1, vus, {2, 1.0, 0.0, 15.0});
    EXPECT_EQ(ids(r["membres"]), (Ids{1, 2}));
    EXPECT_EQ(ids(r["sortants"]), Ids{});
    EXPECT_EQ(r["raisons"], Json::parse(R"({"3": "Maximum atteint"})"));
    // A dropped member that was leaving takes its exit time with it.
    GroupeStable h;
    observer(h, 0.0, vus, {3, 1.0, 0.0, 15.0});
    r = observer(h, 0.1, {corps(1, 0.1), corps(2, 0.2)}, {3, 1.0, 0.0, 15.0});
    EXPECT_EQ(ids(r["sortants"]), (Ids{3}));
    r = observer(h, 0.2, {corps(1, 0.1), corps(2, 0.2), corps(3, 0.3)}, {2, 1.0, 0.0, 15.0});
    EXPECT_EQ(ids(r["sortants"]), Ids{});
    EXPECT_TRUE(h.sorties().empty());
}

TEST(GroupeStable, AChainOfReadyCandidatesJoinsInOneObservation) {
    GroupeStable g;
    // B is within the gap of A, C of B only.
    const std::vector<Individu> vus = {corps(3, 0.40), corps(1, 0.10), corps(2, 0.25)};
    derouler(g, {
                    {0.0, vus, {1}, {}, R"({"2": 0.0, "3": 0.0})", R"({"2": "Intégration", "3": "Intégration"})"},
                    {1.0, vus, {1}, {}, R"({"2": 0.5, "3": 0.5})", R"({"2": "Intégration", "3": "Intégration"})"},
                    {2.0, vus, {1, 2, 3}, {}, "{}", "{}"},
                });
}

TEST(GroupeStable, AReadyCandidateReachableOnlyThroughAWaitingOneWaitsWithIt) {
    // C began waiting earlier than B, through whom alone it reaches the group.
    GroupeStable g = GroupeStable::restaurer(Json::parse(R"({
        "membres": [{"track_id": 1, "x": 0.10, "y": 0.2, "w": 0.1, "h": 0.3}],
        "entrees": {"3": 0.0, "2": 1.5}, "sorties": {}, "dernier": 1.5})"));
    Json r = observer(g, 2.0, {corps(1, 0.10), corps(2, 0.25), corps(3, 0.40)});
    EXPECT_EQ(ids(r["membres"]), (Ids{1}));
    EXPECT_EQ(r["progression"], Json::parse(R"({"2": 0.25, "3": 1.0})"));
    EXPECT_EQ(r["raisons"], Json::parse(R"({"2": "Intégration", "3": "Intégration"})"));
    EXPECT_EQ(g.entrees().at(3), 0.0);
    r = observer(g, 3.5, {corps(1, 0.10), corps(2, 0.25), corps(3, 0.40)});
    EXPECT_EQ(ids(r["membres"]), (Ids{1, 2, 3}));
}

TEST(GroupeStable, FrozenMembersCountTowardTheMaximumAndPullNobodyIn) {
    GroupeStable g;
    const Parametres p{2, 1.0, 0.0, 15.0};
    observer(g, 0.0, {corps(1, 0.1), corps(2, 0.2)}, p);
    // 2 is lost; 3 stands right beside its frozen box but far from the seen member 1.
    Json r = observer(g, 0.2, {corps(1, 0.1), corps(3, 0.32)}, {3, 1.0, 0.0, 15.0});
    EXPECT_EQ(ids(r["sortants"]), (Ids{2}));
    EXPECT_EQ(r["raisons"], Json::parse(R"({"3": "Trop éloignée"})"));
    r = observer(g, 0.3, {corps(1, 0.1), corps(3, 0.2)}, p);
    EXPECT_EQ(r["raisons"], Json::parse(R"({"3": "Maximum atteint"})"));
}

TEST(GroupeStable, WithNoMemberSeenNobodyIsReachableUntilTheGroupEmpties) {
    GroupeStable g;
    observer(g, 0.0, {corps(1, 0.1)});
    derouler(g, {
                    {0.5, {corps(2, 0.2)}, {1}, {1}, "{}", R"({"2": "Trop éloignée"})"},
                    {1.0, {corps(2, 0.2)}, {1}, {1}, "{}", R"({"2": "Trop éloignée"})"},
                    {1.5, {corps(2, 0.2)}, {2}, {}, "{}", "{}"},
                });
}

TEST(GroupeStable, TimeGoingBackOrJumpingOverTwoSecondsResets) {
    struct Cas {
        double t;
        bool vide;
    };
    for (const Cas c : {Cas{9.999, true}, Cas{12.0, false}, Cas{12.001, true}, Cas{10.0, false}}) {
        GroupeStable g;
        observer(g, 10.0, {corps(5, 0.1)});
        // Without a reset, 5 stays; after one, the smallest track seeds the new group.
        const Json r = observer(g, c.t, {corps(1, 0.7), corps(5, 0.1)});
        EXPECT_EQ(ids(r["membres"]), c.vide ? Ids{1} : Ids{5}) << c.t;
        EXPECT_EQ(g.dernier(), c.t);
    }
}

TEST(GroupeStable, ATimeThatIsNotFiniteOrDoesNotReadChangesNothing) {
    GroupeStable g;
    observer(g, 1.0, {corps(1, 0.1), corps(2, 0.25)});
    const GroupeStable avant = g;
    for (const Json& now : {Json(INF), Json(NAN_), Json("inf"), Json("nan")}) {
        const auto [genre, texte] = erreur_de([&] { g.observer(now, {corps(3, 0.1)}); });
        EXPECT_EQ(genre, "ValueError");
        EXPECT_EQ(texte, "Temps invalide");
        EXPECT_EQ(g, avant);
    }
    EXPECT_EQ(erreur_de([&] { g.observer("abc", {corps(3, 0.1)}); }).first, "ValueError");
    EXPECT_EQ(erreur_de([&] { g.observer(Json(), {corps(3, 0.1)}); }).first, "TypeError");
    EXPECT_EQ(g, avant);
    g.observer("12.5", {});
    EXPECT_EQ(g.dernier(), std::optional<double>(12.5));
}

TEST(GroupeStable, ParametersAreClampedOrDefaulted) {
    struct Cas {
        Json maximum;
        std::size_t membres;
    };
    std::vector<Individu> vingt;
    for (int i = 1; i <= 20; ++i) vingt.push_back(corps(i, 0.05 * i, 0.05));
    for (const Cas& c : {Cas{0, 1}, Cas{40, 16}, Cas{2.9, 2}, Cas{"abc", 1}, Cas{" 3 ", 3}, Cas{INF, 1}}) {
        GroupeStable g;
        const Json r = g.observer(0.0, vingt, c.maximum, 1.0, 0.0, 15.0);
        EXPECT_EQ(r["membres"].size(), c.membres) << c.maximum.dump();
    }
    GroupeStable g;
    Json r = g.observer(0.0, {corps(1, 0.1)}, 1, 1.0, 20, -5);
    EXPECT_EQ(r["delai"], 10.0);
    EXPECT_EQ(r["limites"][0]["entree"], r["limites"][0]["sortie"]);
    r = g.observer(0.0, {corps(1, 0.1)}, 1, 9, "x", 500);
    EXPECT_EQ(r["delai"], 2.0);
    EXPECT_NEAR(r["limites"][0]["entree"].get<double>(), 0.25, 1e-12);
    EXPECT_NEAR(r["limites"][0]["sortie"].get<double>(), 0.5, 1e-12);
}

TEST(GroupeStable, PeopleWithoutAPositiveFiniteBoxAreNotSeen) {
    for (const Individu& faux : {Individu(1, 0.1, 0.2, 0.0, 0.3), Individu(1, 0.1, 0.2, 0.1, -0.3),
                                 Individu(1, NAN_, 0.2, 0.1, 0.3), Individu(1, 0.1, INF, 0.1, 0.3),
                                 Individu(1, 0.1, 0.2, INF, 0.3), Individu(1, 0.1, 0.2, 0.1, NAN_)}) {
        GroupeStable g;
        const Json r = observer(g, 0.0, {faux, corps(4, 0.6)});
        EXPECT_EQ(ids(r["membres"]), (Ids{4}));
        EXPECT_EQ(r["raisons"], Json::object());
    }
    // A repeated track: the later record at the earlier place.
    GroupeStable g;
    const Json r = observer(g, 0.0, {corps(2, 0.1), corps(1, 0.6), corps(2, 0.3)});
    EXPECT_EQ(ids(r["membres"]), (Ids{1}));
    EXPECT_EQ(r["limites"][0]["boite"][0], 0.6);
    EXPECT_EQ(r["raisons"], Json::parse(R"({"2": "Trop éloignée"})"));
}

TEST(GroupeStable, ResultListsMembersInAdmissionOrderWithTheirBands) {
    GroupeStable g;
    const Parametres p{4, 1.0, 0.0, 15.0};
    observer(g, 0.0, {Individu(9, 0.1, 0.2, 0.1, 0.3, Point{0.15, 0.25}, 0.05)}, p);
    observer(g, 0.1, {Individu(9, 0.1, 0.2, 0.1, 0.3, Point{0.15, 0.25}, 0.05), corps(4, 0.2)}, p);
    Json r = observer(g, 0.2, {corps(4, 0.2), Individu(9, 0.11, 0.2, 0.1, 0.3, Point{0.16, 0.25}, 0.05)}, p);
    EXPECT_EQ(ids(r["membres"]), (Ids{9, 4}));
    Json premiere = r["limites"][0];
    EXPECT_NEAR(premiere["sortie"].get<double>(), 0.0575, 1e-12);
    premiere.erase("sortie");
    EXPECT_EQ(ecrire_json(premiere),
              R"({"id": 9, "boite": [0.11, 0.2, 0.1, 0.3], "tete": [0.16, 0.25], "hauteur_tete": 0.05, "entree": 0.05})");
    EXPECT_EQ(std::prev(r["limites"][0].end()).key(), "sortie");
    EXPECT_EQ(r["limites"][1]["hauteur_tete"], Json());
    EXPECT_NEAR(r["limites"][1]["tete"][1].get<double>(), 0.236, 1e-12);
    EXPECT_EQ(r["geometrie"], geometrie({g.membres().at(9), g.membres().at(4)}));
    std::vector<std::string> cles;
    for (const auto& [cle, _] : r.items()) cles.push_back(cle);
    EXPECT_EQ(cles, (std::vector<std::string>{"membres", "progression", "raisons", "sortants", "geometrie", "limites",
                                              "delai"}));

    // A member who leaves and comes back as a newcomer goes to the end.
    observer(g, 0.3, {corps(4, 0.2)}, p);
    observer(g, 1.3, {corps(4, 0.2)}, p);
    r = observer(g, 1.4, {corps(4, 0.2), corps(9, 0.1)}, p);
    EXPECT_EQ(ids(r["membres"]), (Ids{4, 9}));
}

TEST(GroupeStable, LeavingMembersAreListedInTheOrderTheyLeft) {
    GroupeStable g;
    const Parametres p{4, 1.0, 0.0, 15.0};
    const std::vector<Individu> tous = {corps(1, 0.1), corps(2, 0.2), corps(3, 0.3), corps(4, 0.4)};
    observer(g, 0.0, tous, p);
    observer(g, 0.1, {corps(1, 0.1), corps(2, 0.2), corps(3, 0.3)}, p);
    const Json r = observer(g, 0.2, {corps(1, 0.1), corps(3, 0.5)}, p);
    EXPECT_EQ(ids(r["membres"]), (Ids{1, 2, 3, 4}));
    // 1 and 3 now stand two widths apart: 1 keeps the group; 4 left first, then 2, then 3.
    EXPECT_EQ(ids(r["sortants"]), (Ids{4, 2, 3}));
}

// ---------------------------------------------------------------------------------------------
// Exported state

namespace {

// A body with a located head, as live operation and the bench give them.
Individu avec_tete(std::int64_t id, double x) { return Individu(id, x, 0.2, 0.1, 0.3, Point{x + 0.05, 0.23}, 0.045); }

}  // namespace

TEST(GroupeStable, ExportThroughJsonTextRestoresTheSameGroup) {
    GroupeStable g;
    const Parametres p{4, 1.0, 2.0, 15.0};
    observer(g, 0.0, {avec_tete(7, 0.1)}, p);
    observer(g, 0.3, {avec_tete(7, 0.1), avec_tete(12, 0.1), avec_tete(3, 0.2)}, p);
    observer(g, 2.3, {avec_tete(7, 0.1), avec_tete(12, 0.1), avec_tete(3, 0.2), avec_tete(20, 0.25)}, p);
    observer(g, 2.4, {avec_tete(7, 0.1), avec_tete(20, 0.25)}, p);
    ASSERT_EQ(g.membres().cles(), (Ids{7, 3, 12}));
    ASSERT_EQ(g.sorties().cles(), (Ids{3, 12}));
    ASSERT_EQ(g.entrees().cles(), (Ids{20}));

    const std::string texte = ecrire_json(g.exporter(), FormeJson::fichier);
    const GroupeStable h = GroupeStable::restaurer(lire_json(texte));
    EXPECT_EQ(h, g);
    EXPECT_EQ(ecrire_json(h.exporter()), ecrire_json(g.exporter()));
    EXPECT_EQ(h.exporter()["entrees"], Json::parse(R"({"20": 2.3})"));
    // Both go on alike.
    GroupeStable a = g, b = h;
    EXPECT_EQ(observer(a, 3.0, {avec_tete(20, 0.25), avec_tete(7, 0.1)}, p),
              observer(b, 3.0, {avec_tete(20, 0.25), avec_tete(7, 0.1)}, p));
    EXPECT_EQ(a, b);
    EXPECT_EQ(ecrire_json(GroupeStable().exporter()),
              R"({"membres": [], "entrees": {}, "sorties": {}, "dernier": null})");
}

TEST(GroupeStable, ARestoredMemberWithoutHeadHeightGetsTheBodysShare) {
    GroupeStable g;
    observer(g, 0.0, {corps(1, 0.1)});
    const GroupeStable h = GroupeStable::restaurer(lire_json(ecrire_json(g.exporter())));
    const Individu& avant = g.membres().at(1);
    const Individu& apres = h.membres().at(1);
    EXPECT_EQ(apres.tete(), avant.tete());
    EXPECT_EQ(apres.x(), avant.x());
    EXPECT_EQ(apres.h(), avant.h());
    EXPECT_FALSE(avant.hauteur_tete());
    EXPECT_DOUBLE_EQ(*apres.hauteur_tete(), 0.15 * 0.3);
    // The envelope is the same: an absent head height already counted as that share.
    EXPECT_EQ(geometrie({avant}), geometrie({apres}));
}

TEST(GroupeStable, RestoreReadsBothFormsAndItsBounds) {
    EXPECT_EQ(GroupeStable::restaurer(Json::array({1})), GroupeStable());
    EXPECT_EQ(GroupeStable::restaurer(Json("etat")), GroupeStable());
    EXPECT_EQ(GroupeStable::restaurer(Json()), GroupeStable());
    EXPECT_EQ(GroupeStable::restaurer(Json::parse(R"({"membres": null, "entrees": [], "sorties": {}})")),
              GroupeStable());

    Json vingt = Json::object({{"membres", Json::array()}});
    for (int i = 1; i <= 20; ++i) vingt["membres"].push_back(corps(i, 0.05 * i).to_json());
    EXPECT_EQ(GroupeStable::restaurer(vingt).membres().size(), 16u);

    const GroupeStable g = GroupeStable::restaurer(lire_json(
        R"({"entrees": {" 7 ": "1.5", "3": Infinity, "2": 0.5, "07": 2.5}, "sorties": {"4": -1}, "dernier": "3"})"));
    EXPECT_EQ(g.entrees().cles(), (Ids{7, 2}));
    EXPECT_EQ(g.entrees().at(7), 2.5);
    EXPECT_EQ(g.sorties().at(4), -1.0);
    EXPECT_EQ(g.dernier(), std::optional<double>(3.0));
}

TEST(GroupeStable, RestoreRefusesAMalformedState) {
    Json soixante_cinq = Json::object();
    for (int i = 0; i < 65; ++i) soixante_cinq[std::to_string(i)] = 1.0;
    Json soixante_quatre = soixante_cinq;
    soixante_quatre.erase("64");
    EXPECT_EQ(GroupeStable::restaurer(Json::object({{"sorties", soixante_quatre}})).sorties().size(), 64u);

    struct Cas {
        Json etat;
        const char* genre;
        const char* texte;
    };
    const std::vector<Cas> cas = {
        {Json::object({{"entrees", soixante_cinq}}), "ValueError", "État de simulation invalide"},
        {Json::object({{"sorties", soixante_cinq}}), "ValueError", "État de simulation invalide"},
        {Json::parse(R"({"entrees": [["1", 2]]})"), "ValueError", "État de simulation invalide"},
        {Json::parse(R"({"sorties": 5})"), "ValueError", "État de simulation invalide"},
        {lire_json(R"({"dernier": Infinity})"), "ValueError", "Temps invalide"},
        {Json::parse(R"({"dernier": "nan"})"), "ValueError", "Temps invalide"},
        {Json::parse(R"({"dernier": "hier"})"), "ValueError", "impossible de convertir en nombre : 'hier'"},
        {Json::parse(R"({"dernier": []})"), "TypeError", nullptr},
        {Json::parse(R"({"entrees": {"abc": 1}})"), "ValueError", nullptr},
        {Json::parse(R"({"entrees": {"7.5": 1}})"), "ValueError", nullptr},
        {Json::parse(R"({"entrees": {"99999999999999999999": 1}})"), "OverflowError", nullptr},
        {Json::parse(R"({"entrees": {"1": "tôt"}})"), "ValueError", nullptr},
        {Json::parse(R"({"sorties": {"1": null}})"), "TypeError", nullptr},
        {Json::parse(R"({"membres": [[1, 2]]})"), "ValueError", "Personne invalide"},
        {Json::parse(R"({"membres": [{"x": 0.1, "y": 0.1, "w": 0, "h": 0.1}]})"), "ValueError", "Taille invalide"},
        {Json::parse(R"({"membres": [{"x": 0.1, "y": 0.1, "w": 0.1}]})"), "KeyError", "'h'"},
        {Json::parse(R"({"membres": 3})"), "TypeError", nullptr},
    };
    for (const auto& c : cas) {
        const auto [genre, texte] = erreur_de([&] { GroupeStable::restaurer(c.etat); });
        EXPECT_EQ(genre, c.genre) << c.etat.dump();
        if (c.texte != nullptr) {
            EXPECT_EQ(texte, c.texte) << c.etat.dump();
        }
    }
}

TEST(GroupeStable, TheNextObservationTidiesARestoredState) {
    GroupeStable g = GroupeStable::restaurer(Json::parse(R"({
        "membres": [{"track_id": 1, "x": 0.1, "y": 0.2, "w": 0.1, "h": 0.3},
                    {"track_id": 2, "x": 0.2, "y": 0.2, "w": 0.1, "h": 0.3},
                    {"track_id": 3, "x": 0.3, "y": 0.2, "w": 0.1, "h": 0.3}],
        "entrees": {"1": 0.5, "8": 0.5}, "sorties": {"9": 0.5, "3": 0.9}, "dernier": 1.0})"));
    const Json r = observer(g, 1.2, {corps(1, 0.1), corps(2, 0.2), corps(3, 0.3), corps(9, 0.8)}, {2, 1.0, 0.0, 15.0});
    EXPECT_EQ(ids(r["membres"]), (Ids{1, 2}));
    EXPECT_EQ(ids(r["sortants"]), Ids{});
    EXPECT_TRUE(g.entrees().empty());
    EXPECT_TRUE(g.sorties().empty());
}

// ---------------------------------------------------------------------------------------------
// Collective target

namespace {

// A group result that names its members, leaving members and frozen boxes.
Json resultat(const Ids& membres, const Ids& sortants = {}, const Json& limites = Json::array()) {
    Json r = Json::object();
    r["membres"] = membres;
    r["sortants"] = sortants;
    r["limites"] = limites;
    return r;
}

Json limite(std::int64_t id, std::vector<double> boite, const Json& tete = Json(), const Json& ht = Json()) {
    return Json::object({{"id", id}, {"boite", boite}, {"tete", tete}, {"hauteur_tete", ht}});
}

// A head record whose box is exactly (x1, y1, x2, y2), x2 − x1 being its width.
vision::Tete tete_boite(double x1, double y1, double x2, double y2) {
    (void)y2;
    return vision::Tete(vision::Point((x1 + x2) / 2, (y1 + y2) / 2), x2 - x1);
}

const std::pair<double, double> IMAGE{1000.0, 1000.0};

}  // namespace

TEST(CibleCollective, OneMemberSeenWithAHead) {
    const cv::Mat tracks = essai::lignes({{100, 200, 300, 800, 7, 0.9, 0}}, CV_64F);
    // A head box 60 wide is 93 tall.
    std::map<int, vision::Tete> tetes = {{7, tete_boite(170, 200, 230, 293)}};
    const auto t = cible_collective(tracks, tetes, IMAGE, resultat({7}), 42);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->track_id, 42);
    EXPECT_NEAR(t->x1, 100, 1e-9);
    EXPECT_NEAR(t->y1, 200, 1e-9);
    EXPECT_NEAR(t->x2, 300, 1e-9);
    EXPECT_NEAR(t->y2, 800, 1e-9);
    ASSERT_TRUE(t->head);
    const std::array<double, 4> tete = {176.75, 200, 223.25, 293};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR((*t->head)[i], tete[i], 1e-9) << i;
    ASSERT_TRUE(t->group_zoom_limit);
    EXPECT_NEAR(*t->group_zoom_limit, 0.3906, 1e-12);
    EXPECT_EQ(t->confidence, 1.0);
    EXPECT_FALSE(t->head_from_face);
}

TEST(CibleCollective, OnlyMembersCountAndFrozenBoxesAloneMakeNoTarget) {
    const Json limites = Json::array({limite(1, {0.1, 0.2, 0.1, 0.4}), limite(2, {0.5, 0.2, 0.1, 0.4})});
    const cv::Mat etrangers = essai::lignes({{0, 0, 1000, 1000, 5}, {400, 100, 600, 900, 6}}, CV_64F);
    EXPECT_FALSE(cible_collective(etrangers, {}, IMAGE, resultat({1, 2}, {}, limites), 1));
    EXPECT_FALSE(cible_collective(cv::Mat(0, 5, CV_64F), {}, IMAGE, resultat({1, 2}, {1, 2}, limites), 1));

    // A candidate's track standing inside the envelope changes nothing.
    const cv::Mat seul = essai::lignes({{100, 200, 200, 600, 1}}, CV_64F);
    const cv::Mat avec = essai::lignes({{100, 200, 200, 600, 1}, {0, 0, 1000, 1000, 9}}, CV_64F);
    EXPECT_EQ(cible_collective(seul, {}, IMAGE, resultat({1, 2}, {}, limites), 1),
              cible_collective(avec, {}, IMAGE, resultat({1, 2}, {}, limites), 1));
}

TEST(CibleCollective, LeavingOrUnseenMembersCountWithTheirFrozenBox) {
    const Json limites = Json::array({limite(1, {0.1, 0.2, 0.1, 0.4}), limite(2, {0.5, 0.2, 0.1, 0.4}),
                                      limite(3, {0.7, 0.3, 0.1, 0.2}, Json::array({0.75, 0.35}), 0.03)});
    const cv::Mat tracks = essai::lignes({{100, 200, 200, 600, 1}, {600, 200, 700, 600, 2}}, CV_64F);
    struct Cas {
        Json groupe;
        double droite, bas;
    };
    const std::vector<Cas> cas = {
        // 2 leaving and frozen: its frozen box ends at 0.6.
        {resultat({1, 2}, {2}, limites), 600, 600},
        // 2 leaving without an entry: its live box, to 0.7.
        {resultat({1, 2}, {2}, Json::array({limites[0]})), 700, 600},
        // 3 unseen with a frozen box reaches 0.8 across and 0.5 down.
        {resultat({1, 2, 3}, {}, limites), 800, 600},
        // 4 unseen without one is left out.
        {resultat({1, 2, 4}, {}, limites), 700, 600},
    };
    for (const auto& c : cas) {
        const auto t = cible_collective(tracks, {}, IMAGE, c.groupe, 1);
        ASSERT_TRUE(t) << c.groupe.dump();
        EXPECT_NEAR(t->x2, c.droite, 1e-9) << c.groupe.dump();
        EXPECT_NEAR(t->y2, c.bas, 1e-9) << c.groupe.dump();
    }
    // The unseen frozen member's head takes part in the mean head.
    const auto t = cible_collective(tracks, {}, IMAGE, resultat({1, 3}, {}, limites), 1);
    ASSERT_TRUE(t);
    const double th = (0.06 + 0.03) / 2;
    EXPECT_NEAR((*t->head)[3] - (*t->head)[1], th * 1000, 1e-9);
    EXPECT_NEAR(((*t->head)[1] + (*t->head)[3]) / 2, (0.248 + 0.35) / 2 * 1000, 1e-9);
}

TEST(CibleCollective, TrackNumbersAreTruncatedAndHeadlessMembersUseTheirBody) {
    const cv::Mat tracks = essai::lignes({{100, 200, 300, 800, 7.0}, {300, 200, 500, 800, 8.9}}, CV_32F);
    const auto t = cible_collective(tracks, {}, {1000.0, 500.0}, resultat({7, 8}), 3);
    ASSERT_TRUE(t);
    EXPECT_NEAR(t->x1, 100, 1e-3);
    EXPECT_NEAR(t->x2, 500, 1e-3);
    // Heads estimated 12 % down the boxes, 0.15 of the body height tall, half as wide across.
    const double th = 0.15 * 1.2, cy = 0.4 + 0.12 * 1.2;
    EXPECT_NEAR((*t->head)[1], (cy - th / 2) * 500, 1e-3);
    EXPECT_NEAR((*t->head)[3], (cy + th / 2) * 500, 1e-3);
    EXPECT_NEAR((*t->head)[0], (0.3 - th / 4) * 1000, 1e-3);
    EXPECT_NEAR(*t->group_zoom_limit, th * 0.84 / 0.4, 1e-6);

    EXPECT_EQ(erreur_de([&] { cible_collective(tracks, {}, IMAGE, Json::object(), 3); }).first, "KeyError");
}

TEST(CibleCollective, AnEnvelopeOfNoWidthDoesNotDivideByZero) {
    const cv::Mat tracks = essai::lignes({{100, 200, 100, 800, 1}}, CV_64F);
    const auto t = cible_collective(tracks, {}, IMAGE, resultat({1}), 1);
    ASSERT_TRUE(t);
    EXPECT_NEAR(*t->group_zoom_limit, 0.15 * 0.6 * 0.84 / 0.0001, 1e-6);
}

// ---------------------------------------------------------------------------------------------
// Group frame

namespace {

vision::ReglesCadrage regles(double vise, std::vector<vision::CourbeProfondeur::Point> points = {{0.1, 0.3}}) {
    vision::ReglesCadrage r;
    r.hauteur_tete = vise;
    r.courbe = std::make_shared<const vision::CourbeProfondeur>(points);
    return r;
}

Json geo(double cx, double cy, double tete, double w) {
    return Json::object({{"boite", Json::array({cx - w / 2, 0.1, w, 0.5})},
                         {"centre", Json::array({cx, cy})},
                         {"hauteur_tete", tete}});
}

}  // namespace

TEST(CadreGroupe, SizedByTheMeanHeadAndTheMarginsPlacedByTheDepthCurve) {
    struct Cas {
        Json geo;
        std::optional<double> fixe;
        std::array<double, 4> attendu;
    };
    const double large = 0.6 / 0.84;
    const std::vector<Cas> cas = {
        {geo(0.5, 0.3, 0.05, 0.2), std::nullopt, {0.25, 0.15, 0.5, 0.5}},
        {geo(0.5, 0.3, 0.05, 0.6), std::nullopt, {0.5 - large / 2, 0.3 - 0.3 * large, large, large}},
        {geo(0.1, 0.3, 0.05, 0.2), std::nullopt, {-0.15, 0.15, 0.5, 0.5}},
        {geo(0.5, 0.3, 0.05, 0.2), 1.0, {0.0, 0.0, 1.0, 1.0}},
        {geo(0.5, 0.3, 0.05, 0.2), 0.01, {0.49, 0.294, 0.02, 0.02}},
        {geo(0.5, 0.3, 0.05, 0.2), 0.0, {0.49, 0.294, 0.02, 0.02}},
        {geo(0.5, 0.3, 0.001, 0.005), std::nullopt, {0.49, 0.294, 0.02, 0.02}},
    };
    for (const auto& c : cas) {
        const auto f = cadre_groupe(c.geo, regles(0.1), 0.0, c.fixe);
        ASSERT_TRUE(f) << c.geo.dump();
        for (int i = 0; i < 4; ++i) EXPECT_NEAR((*f)[i], c.attendu[i], 1e-12) << c.geo.dump() << " " << i;
    }
    EXPECT_FALSE(cadre_groupe(Json(), regles(0.1), 0.0));
    EXPECT_FALSE(cadre_groupe(Json(), regles(0.1), 0.0, 1.0));
}

TEST(CadreGroupe, TheCurveIsAskedForTheHeadSizeInTheFrame) {
    const auto r = regles(0.1, {{0.05, 0.2}, {0.1, 0.45}});
    const double large = 0.6 / 0.84;
    const auto f = cadre_groupe(geo(0.5, 0.3, 0.05, 0.6), r, 0.0);
    ASSERT_TRUE(f);
    const double h = r.courbe->hauteur_visee(0.05 / large);
    EXPECT_NEAR(0.05 / large, 0.07, 1e-12);
    EXPECT_NEAR((*f)[1], 0.3 - h * large, 1e-12);
    EXPECT_GT(h, 0.2);
    EXPECT_LT(h, 0.45);
}

TEST(CadreGroupe, AZeroAimCountsAsAThousandth) {
    vision::ReglesCadrage r = regles(0.1);
    // A breathing between two zero sizes aims at 0 whatever the time.
    r.osc = true;
    r.osc_min = 0.0;
    r.osc_max = 0.0;
    ASSERT_EQ(r.hauteur_tete_visee(5.0), 0.0);
    const auto f = cadre_groupe(geo(0.5, 0.3, 0.05, 0.2), r, 5.0);
    ASSERT_TRUE(f);
    EXPECT_NEAR((*f)[2], 50.0, 1e-9);
    EXPECT_NEAR((*f)[0], 0.5 - 25.0, 1e-9);
}
