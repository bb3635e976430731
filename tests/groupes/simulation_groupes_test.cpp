// The interface's group bench: the synthetic row, the pass through the stable group and the
// group frame, and the state that the page carries from one pass to the next.
#include "vistrel/simulation_groupes.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/groupes.hpp"

using namespace vistrel;
using vistrel::simulation_groupes::evaluer;

namespace {

const vision::ReglesCadrage REGLES;

Json corps(const char* texte) { return lire_json(texte); }

std::vector<double> abscisses(const Json& r) {
    std::vector<double> xs;
    for (const Json& p : r["personnes"]) xs.push_back(p["x"].get<double>());
    return xs;
}

std::vector<std::string> cles(const Json& objet) {
    std::vector<std::string> c;
    for (const auto& [cle, _] : objet.items()) c.push_back(cle);
    return c;
}

std::vector<std::int64_t> membres(const Json& r) { return r["groupe"]["membres"].get<std::vector<std::int64_t>>(); }

}  // namespace

TEST(SimulationGroupes, AnEmptyRequestGivesOnePersonWhoFormsTheGroup) {
    const Json r = evaluer(Json::object(), REGLES);
    EXPECT_EQ(cles(r), (std::vector<std::string>{"etat", "groupe", "personnes"}));
    EXPECT_EQ(cles(r["groupe"]), (std::vector<std::string>{"membres", "progression", "raisons", "sortants",
                                                           "geometrie", "limites", "delai", "cadre"}));
    ASSERT_EQ(r["personnes"].size(), 1u);
    const Json& p = r["personnes"][0];
    EXPECT_EQ(cles(p), (std::vector<std::string>{"track_id", "x", "y", "w", "h", "tete", "hauteur_tete"}));
    EXPECT_EQ(p["track_id"], 1);
    EXPECT_NEAR(p["x"].get<double>(), 0.47075, 1e-12);
    EXPECT_NEAR(p["y"].get<double>(), 0.2, 1e-12);
    EXPECT_NEAR(p["w"].get<double>(), 0.0585, 1e-12);
    EXPECT_NEAR(p["h"].get<double>(), 0.4, 1e-12);
    EXPECT_NEAR(p["tete"][0].get<double>(), 0.5, 1e-12);
    EXPECT_NEAR(p["tete"][1].get<double>(), 0.23, 1e-12);
    EXPECT_NEAR(p["hauteur_tete"].get<double>(), 0.06, 1e-12);
    EXPECT_EQ(membres(r), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(r["etat"]["dernier"], 0.0);
    EXPECT_EQ(r["groupe"]["delai"], 2.0);
    ASSERT_TRUE(r["groupe"]["cadre"].is_array());
    EXPECT_EQ(r["groupe"]["cadre"].size(), 4u);
}

TEST(SimulationGroupes, TheRowIsCentredWithTheAskedGaps) {
    struct Cas {
        const char* requete;
        std::vector<double> xs;
    };
    const std::vector<Cas> cas = {
        {R"({"nombre": 2})", {0.426875, 0.514625}},
        {R"({"nombre": 2, "eloignement": 2})", {0.426875, 0.631625}},
        {R"({"nombre": 1, "eloignement": 2})", {0.47075}},
        {R"({"nombre": 3, "ecartement": 1.0})", {0.35375, 0.47075, 0.58775}},
        {R"({"nombre": 2.9})", {0.426875, 0.514625}},
        {R"({"nombre": 0})", {0.47075}},
        {R"({"nombre": "3", "ecartement": "1"})", {0.35375, 0.47075, 0.58775}},
        {R"({"nombre": "beaucoup", "ecartement": null})", {0.47075}},
        {R"({"nombre": true, "profondeur": NaN})", {0.47075}},
    };
    for (const auto& c : cas) {
        const auto xs = abscisses(evaluer(corps(c.requete), REGLES));
        ASSERT_EQ(xs.size(), c.xs.size()) << c.requete;
        for (std::size_t i = 0; i < xs.size(); ++i) EXPECT_NEAR(xs[i], c.xs[i], 1e-12) << c.requete << " " << i;
    }
    EXPECT_EQ(evaluer(corps(R"({"nombre": 7})"), REGLES)["personnes"].size(), 4u);
    EXPECT_EQ(evaluer(corps(R"({"nombre": Infinity})"), REGLES)["personnes"].size(), 1u);
    // Two neighbours leave half a body width between them.
    const Json deux = evaluer(corps(R"({"nombre": 2})"), REGLES);
    const double w = deux["personnes"][0]["w"].get<double>();
    EXPECT_NEAR(deux["personnes"][1]["x"].get<double>() - (deux["personnes"][0]["x"].get<double>() + w), 0.02925,
                1e-12);
}

TEST(SimulationGroupes, DepthSetsTheBodySizeUnclampedInTheImage) {
    Json r = evaluer(corps(R"({"profondeur": 0.3})"), REGLES);
    EXPECT_NEAR(r["personnes"][0]["h"].get<double>(), 2.0, 1e-12);
    EXPECT_NEAR(r["personnes"][0]["hauteur_tete"].get<double>(), 0.3, 1e-12);
    r = evaluer(corps(R"({"profondeur": 0.005})"), REGLES);
    EXPECT_NEAR(r["personnes"][0]["hauteur_tete"].get<double>(), 0.01, 1e-12);
    EXPECT_NEAR(r["personnes"][0]["h"].get<double>(), 0.01 / 0.15, 1e-12);
}

TEST(SimulationGroupes, TheFrameIsTheGroupFrameOrTheWholePictureWithoutAutomaticZoom) {
    const Json requete = corps(R"({"nombre": 3, "now": 4.0})");
    Json r = evaluer(requete, REGLES);
    const auto attendu = groupes::cadre_groupe(r["groupe"]["geometrie"], REGLES, 4.0);
    ASSERT_TRUE(attendu);
    EXPECT_EQ(r["groupe"]["cadre"], Json::array({(*attendu)[0], (*attendu)[1], (*attendu)[2], (*attendu)[3]}));

    const auto sans_zoom = vision::ReglesCadrage::from_dict(corps(R"({"zoom_auto": false})"));
    r = evaluer(requete, sans_zoom);
    const Json& cadre = r["groupe"]["cadre"];
    EXPECT_EQ(cadre[2], 1.0);
    EXPECT_EQ(cadre[3], 1.0);
    EXPECT_NEAR(cadre[0].get<double>(), r["groupe"]["geometrie"]["centre"][0].get<double>() - 0.5, 1e-12);
}

TEST(SimulationGroupes, APageSendingBackItsStateSeesTheGroupEvolveAsLive) {
    // The page's passes: two people standing close, then the second straying far away.
    struct Passe {
        double now;
        double eloignement;
        std::vector<std::int64_t> membres;
        std::vector<std::int64_t> sortants;
    };
    const std::vector<Passe> passes = {
        {0.0, 0, {1}, {}},      {1.0, 0, {1}, {}},  {2.0, 0, {1, 2}, {}},
        {2.5, 8, {1, 2}, {2}},  {3.4, 8, {1, 2}, {2}}, {3.5, 8, {1}, {}},
    };
    groupes::GroupeStable vivant;
    Json etat;
    for (const auto& p : passes) {
        Json requete = Json::object({{"nombre", 2}, {"now", p.now}, {"eloignement", p.eloignement}});
        if (!etat.is_null()) requete["etat"] = lire_json(ecrire_json(etat));
        const Json r = evaluer(requete, REGLES);
        EXPECT_EQ(membres(r), p.membres) << p.now;
        EXPECT_EQ(r["groupe"]["sortants"].get<std::vector<std::int64_t>>(), p.sortants) << p.now;

        // The same people observed by a group that never leaves memory.
        std::vector<groupes::Individu> gens;
        for (const Json& j : r["personnes"]) gens.push_back(groupes::Individu::lire(j));
        Json live = vivant.observer(p.now, gens, 4, REGLES.groupe_ecart, REGLES.groupe_entree_s,
                                    REGLES.groupe_hysteresis);
        Json bench = r["groupe"];
        bench.erase("cadre");
        EXPECT_EQ(bench, live) << p.now;
        EXPECT_EQ(r["etat"], vivant.exporter()) << p.now;
        etat = r["etat"];
    }
    // The progress of the wait shows on the way.
    Json requete = Json::object({{"nombre", 2}, {"now", 0.0}});
    const Json premier = evaluer(requete, REGLES);
    requete["etat"] = premier["etat"];
    requete["now"] = 1.0;
    const Json second = evaluer(requete, REGLES);
    EXPECT_EQ(second["groupe"]["progression"], Json::parse(R"({"2": 0.5})"));
    EXPECT_EQ(second["groupe"]["raisons"], Json::parse(R"({"2": "Intégration"})"));
}

TEST(SimulationGroupes, WithoutStateOrTimeTheWaitNeverEnds) {
    for (const char* requete : {R"({"nombre": 2, "now": 5})", R"({"nombre": 2})"}) {
        Json etat;
        for (int i = 0; i < 3; ++i) {
            Json q = corps(requete);
            // The first request carries no state; the time-less one sends it back each pass.
            if (std::string(requete).find("now") == std::string::npos && !etat.is_null()) q["etat"] = etat;
            const Json r = evaluer(q, REGLES);
            EXPECT_EQ(membres(r), (std::vector<std::int64_t>{1})) << requete;
            EXPECT_EQ(r["groupe"]["progression"], Json::parse(R"({"2": 0.0})")) << requete;
            etat = r["etat"];
        }
    }
}

TEST(SimulationGroupes, TheRulesAndTheMaximumShapeTheGroup) {
    const auto immediat = vision::ReglesCadrage::from_dict(corps(R"({"groupe_entree_s": 0})"));
    Json r = evaluer(corps(R"({"nombre": 3})"), immediat);
    EXPECT_EQ(membres(r), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(r["groupe"]["delai"], 0.0);
    r = evaluer(corps(R"({"nombre": 3, "maximum": 2})"), immediat);
    EXPECT_EQ(membres(r), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(r["groupe"]["raisons"], Json::parse(R"({"3": "Maximum atteint"})"));
    r = evaluer(corps(R"({"nombre": 3, "maximum": "abc"})"), immediat);
    EXPECT_EQ(membres(r).size(), 3u);
    // Neighbours farther than the joining gap stay out.
    r = evaluer(corps(R"({"nombre": 2, "ecartement": 1.5})"), immediat);
    EXPECT_EQ(r["groupe"]["raisons"], Json::parse(R"({"2": "Trop éloignée"})"));
}

TEST(SimulationGroupes, RefusalsCarryTheirTextsAndKinds) {
    struct Cas {
        Json requete;
        const char* genre;
        const char* texte;
    };
    const std::vector<Cas> cas = {
        {Json::array({1, 2}), "ValueError", "Simulation invalide"},
        {Json("{}"), "ValueError", "Simulation invalide"},
        {Json(), "ValueError", "Simulation invalide"},
        {corps(R"({"etat": {"entrees": [1]}})"), "ValueError", "État de simulation invalide"},
        {corps(R"({"etat": {"sorties": "x"}})"), "ValueError", "État de simulation invalide"},
        {corps(R"({"etat": {"dernier": Infinity}})"), "ValueError", "Temps invalide"},
        {corps(R"({"etat": {"membres": [{"x": 0.1, "y": 0.1, "w": 0.1, "h": 0.1, "tete": [1]}]}})"), "ValueError",
         "Tête invalide"},
        {corps(R"({"etat": {"membres": [5]}})"), "ValueError", "Personne invalide"},
        {corps(R"({"etat": {"membres": [{"x": 0.1}]}})"), "KeyError", "'y'"},
        {corps(R"({"etat": {"entrees": {"1": [2]}}})"), "TypeError", nullptr},
        {corps(R"({"etat": {"entrees": {"123456789012345678901234": 1}}})"), "OverflowError", nullptr},
    };
    for (const auto& c : cas) {
        std::string genre = "aucune", texte;
        try {
            evaluer(c.requete, REGLES);
        } catch (const Erreur& e) {
            genre = e.nom_type();
            texte = e.what();
        }
        EXPECT_EQ(genre, c.genre) << c.requete.dump();
        if (c.texte != nullptr) {
            EXPECT_EQ(texte, c.texte) << c.requete.dump();
        }
    }
    // A state that is no mapping starts a new group, as a missing one does.
    EXPECT_EQ(membres(evaluer(corps(R"({"etat": [1, 2]})"), REGLES)), (std::vector<std::int64_t>{1}));
}

TEST(SimulationGroupes, TimeGoingBackOnThePageStartsAgain) {
    const auto immediat = vision::ReglesCadrage::from_dict(corps(R"({"groupe_entree_s": 0})"));
    Json r = evaluer(corps(R"({"nombre": 2, "now": 10})"), immediat);
    ASSERT_EQ(membres(r).size(), 2u);
    // The second person strays: leaving, frozen.
    Json q = corps(R"({"nombre": 2, "now": 10.5, "eloignement": 8})");
    q["etat"] = r["etat"];
    r = evaluer(q, immediat);
    EXPECT_EQ(r["groupe"]["sortants"], Json::array({2}));
    q = corps(R"({"nombre": 2, "now": 5, "eloignement": 8})");
    q["etat"] = r["etat"];
    r = evaluer(q, immediat);
    EXPECT_EQ(membres(r), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(r["groupe"]["sortants"], Json::array());
    EXPECT_EQ(r["etat"]["dernier"], 5.0);
}
