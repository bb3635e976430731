// The framing rules: the tolerant reader of the rules dictionary, the placement, the breathing
// of the wanted head size, and the depth curve (merge, removal, stored form, interpolation).
#include "vistrel/vision/cadrage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "pairs/capture_journal.hpp"

using namespace vistrel;
using namespace vistrel::vision;

namespace {

const double NAN_ = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

using Points = std::vector<CourbeProfondeur::Point>;

ReglesCadrage lire(const char* cle, const Json& valeur) { return ReglesCadrage::from_dict(Json::object({{cle, valeur}})); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Rules reader

TEST(ReglesCadrage, AnythingThatIsNoMappingGivesTheDefaults) {
    const ReglesCadrage defaut;
    for (const Json& v : {Json(), Json::array({1, 2}), Json("cadrage"), Json::object(), Json(3)}) {
        EXPECT_EQ(ReglesCadrage::from_dict(v), defaut) << v.dump();
    }
    const Json d = defaut.to_dict();
    const Json attendu = Json::parse(R"({"taille": "taille", "hauteur_tete": null, "zoom_auto": true,
        "zoom_marge": 0.08, "osc": false, "osc_min": 0.08, "osc_max": 0.18, "osc_periode_s": 40.0,
        "osc_arrondi": 0.35, "morte_largeur": 0.08, "morte_forme": 1.0,
        "courbe": {"points": [], "douceur": 0.0}, "groupe_ecart": 1.0, "groupe_entree_s": 2.0,
        "groupe_hysteresis": 15.0})");
    EXPECT_EQ(d, attendu);
    EXPECT_EQ(d.dump(), attendu.dump()) << "field order";
}

TEST(ReglesCadrage, DefaultRecordsEachHaveTheirOwnCurve) {
    const ReglesCadrage a, b;
    ASSERT_TRUE(a.courbe && b.courbe);
    EXPECT_NE(a.courbe.get(), b.courbe.get());
    EXPECT_NE(ReglesCadrage::from_dict(Json()).courbe.get(), ReglesCadrage::from_dict(Json()).courbe.get());
}

TEST(ReglesCadrage, ShotSizeName) {
    EXPECT_EQ(lire("taille", "gros").taille, "gros");
    EXPECT_EQ(lire("taille", "large").taille, "large");
    for (const Json& v : {Json("GROS"), Json("plan"), Json(5), Json(true), Json(false), Json()}) {
        EXPECT_EQ(lire("taille", v).taille, "taille") << v.dump();
    }
    EXPECT_EQ(ReglesCadrage::from_dict(Json::object({{"osc", true}})).taille, "taille");
}

TEST(ReglesCadrage, HeadHeightIsKeptInRangeAndNeverForcedIntoIt) {
    EXPECT_EQ(lire("hauteur_tete", 0.02).hauteur_tete, 0.02);
    EXPECT_EQ(lire("hauteur_tete", 1.0).hauteur_tete, 1.0);
    EXPECT_EQ(lire("hauteur_tete", 1).hauteur_tete, 1.0);
    EXPECT_EQ(lire("hauteur_tete", "0.1").hauteur_tete, 0.1);
    for (const Json& v : {Json(0.019), Json(1.5), Json(-0.1), Json("abc"), Json(), Json(NAN_), Json(INF), Json("nan")}) {
        EXPECT_FALSE(lire("hauteur_tete", v).hauteur_tete.has_value()) << v.dump();
    }
    EXPECT_FALSE(ReglesCadrage::from_dict(Json::object()).hauteur_tete.has_value());
}

TEST(ReglesCadrage, TruthValuesFollowTheLooseRule) {
    EXPECT_TRUE(ReglesCadrage::from_dict(Json::object()).zoom_auto);
    for (const Json& v : {Json(false), Json(0), Json(), Json(""), Json::array()}) {
        EXPECT_FALSE(lire("zoom_auto", v).zoom_auto) << v.dump();
    }
    EXPECT_TRUE(lire("zoom_auto", "false").zoom_auto);
    EXPECT_TRUE(lire("zoom_auto", 2).zoom_auto);
    EXPECT_FALSE(ReglesCadrage::from_dict(Json::object()).osc);
    EXPECT_TRUE(lire("osc", "false").osc);
    EXPECT_TRUE(lire("osc", true).osc);
    EXPECT_FALSE(lire("osc", 0).osc);
}

TEST(ReglesCadrage, NumbersAreBoundedWithTheirDefaults) {
    struct Cas {
        const char* cle;
        Json valeur;
        double attendu;
    };
    const std::vector<Cas> cas = {
        {"zoom_marge", -1, 0.0},          {"zoom_marge", 0.5, 0.3},        {"zoom_marge", "abc", 0.08},
        {"zoom_marge", "0.1", 0.1},       {"zoom_marge", NAN_, 0.08},      {"zoom_marge", INF, 0.08},
        {"zoom_marge", " 0.2 ", 0.2},     {"zoom_marge", true, 0.3},       {"zoom_marge", Json::array(), 0.08},
        {"osc_periode_s", 2, 4.0},        {"osc_periode_s", 1000, 600.0},  {"osc_arrondi", 2, 1.0},
        {"osc_min", 0.001, 0.02},         {"osc_max", 3, 1.0},             {"morte_largeur", 0, 0.01},
        {"morte_largeur", 1, 0.3},        {"morte_forme", 0, 0.25},        {"morte_forme", 10, 4.0},
        {"groupe_hysteresis", 150, 100.0}, {"groupe_ecart", -2, 0.0},      {"groupe_entree_s", 11, 10.0},
        {"groupe_entree_s", "inf", 2.0},
    };
    for (const auto& c : cas) {
        const Json d = lire(c.cle, c.valeur).to_dict();
        EXPECT_DOUBLE_EQ(d[c.cle].get<double>(), c.attendu) << c.cle << " = " << c.valeur.dump();
    }
}

TEST(ReglesCadrage, BreathingEndsAreNotReordered) {
    const auto r = ReglesCadrage::from_dict(Json::object({{"osc_min", 0.3}, {"osc_max", 0.1}}));
    EXPECT_EQ(r.osc_min, 0.3);
    EXPECT_EQ(r.osc_max, 0.1);
}

TEST(ReglesCadrage, OldKeysAreIgnored) {
    const auto r = ReglesCadrage::from_dict(
        Json::object({{"zone_morte", 0.2}, {"air_dessus", 0.1}, {"espace_regard", 0.3}, {"vise", "tete"}}));
    EXPECT_EQ(r, ReglesCadrage());
    EXPECT_EQ(r.morte_largeur, 0.08);
    EXPECT_EQ(r.morte_forme, 1.0);
}

TEST(ReglesCadrage, DictionaryFormReadsBack) {
    ReglesCadrage r;
    r.taille = "rapproche";
    r.hauteur_tete = 0.12;
    r.zoom_auto = false;
    r.zoom_marge = 0.1;
    r.osc = true;
    r.osc_min = 0.05;
    r.osc_max = 0.3;
    r.osc_periode_s = 60.0;
    r.osc_arrondi = 0.5;
    r.morte_largeur = 0.1;
    r.morte_forme = 2.0;
    r.courbe = std::make_shared<const CourbeProfondeur>(Points{{0.1, 0.3}, {0.2, 0.5}}, 0.5);
    r.groupe_ecart = 2.0;
    r.groupe_entree_s = 3.0;
    r.groupe_hysteresis = 20.0;
    const ReglesCadrage relu = ReglesCadrage::from_dict(r.to_dict());
    EXPECT_EQ(relu, r);
    EXPECT_EQ(relu.to_dict(), r.to_dict());
    // Through the stored text too.
    EXPECT_EQ(ReglesCadrage::from_dict(lire_json(ecrire_json(r.to_dict()))), r);
}

TEST(ReglesCadrage, EqualityComparesTheCurvesByValue) {
    ReglesCadrage a, b;
    a.courbe = std::make_shared<const CourbeProfondeur>(Points{{0.1, 0.3}});
    b.courbe = std::make_shared<const CourbeProfondeur>(Points{{0.1, 0.3}});
    EXPECT_EQ(a, b);
    b.courbe = std::make_shared<const CourbeProfondeur>(Points{{0.1, 0.3}}, 0.5);
    EXPECT_NE(a, b);
}

TEST(ReglesCadrage, Borne) {
    EXPECT_EQ(_borne(Json(0.5), 1.0, 0.0, 2.0), 0.5);
    EXPECT_EQ(_borne(Json(3), 1.0, 0.0, 2.0), 2.0);
    EXPECT_EQ(_borne(Json(false), 1.0, 0.0, 2.0), 0.0);
    EXPECT_EQ(_borne(Json("1e-1"), 1.0, 0.0, 2.0), 0.1);
    EXPECT_EQ(_borne(Json("-inf"), 1.0, 0.0, 2.0), 1.0);
    EXPECT_EQ(_borne(Json::object(), 1.0, 0.0, 2.0), 1.0);
    EXPECT_EQ(_borne(NAN_, 1.0, 0.0, 2.0), 1.0);
    EXPECT_EQ(_borne(-INF, 1.0, 0.0, 2.0), 1.0);
}

// ---------------------------------------------------------------------------------------------
// Placement

TEST(Visee, DefaultRules) {
    const Visee v = visee(ReglesCadrage());
    EXPECT_EQ(v.target_x, 0.5);
    EXPECT_EQ(v.target_y, 0.33);
    EXPECT_NEAR(v.hauteur_sujet, 0.7, 1e-12);
    EXPECT_EQ(v.deadzone_x, 0.08);
    EXPECT_EQ(v.deadzone_y, 0.08);
}

TEST(Visee, DeadZoneShapeAndBounds) {
    struct Cas {
        double largeur, forme, dx, dy;
    };
    for (const Cas& c : std::vector<Cas>{{0.3, 4.0, 0.3, 0.45}, {0.1, 2.0, 0.1, 0.2}, {0.5, 1.0, 0.3, 0.3},
                                         {0.1, NAN_, 0.1, 0.1}, {NAN_, 1.0, 0.08, 0.08}, {0.001, 0.1, 0.01, 0.0025}}) {
        ReglesCadrage r;
        r.morte_largeur = c.largeur;
        r.morte_forme = c.forme;
        const Visee v = visee(r);
        EXPECT_DOUBLE_EQ(v.deadzone_x, c.dx) << c.largeur << " " << c.forme;
        EXPECT_DOUBLE_EQ(v.deadzone_y, c.dy) << c.largeur << " " << c.forme;
    }
}

TEST(Visee, CurveIsReadAtTheSeenOrDemandedHeadSize) {
    // A rising line: the head height tells which size was read.
    ReglesCadrage r;
    r.courbe = std::make_shared<const CourbeProfondeur>(Points{{0.01, 0.1}, {0.21, 0.5}});
    const double attendu = 0.1 + (0.105 - 0.01) * 2.0;
    EXPECT_NEAR(visee(r).target_y, attendu, 1e-9);
    EXPECT_NEAR(visee(r, 0.7).target_y, attendu, 1e-9);
    EXPECT_DOUBLE_EQ(visee(r, 0.0).target_y, 0.1);
    EXPECT_NEAR(visee(r, 1.0).target_y, 0.1 + (0.15 - 0.01) * 2.0, 1e-9);
}

TEST(Visee, BreathingNeverEntersThePlacement) {
    ReglesCadrage r;
    r.osc = true;
    r.courbe = std::make_shared<const CourbeProfondeur>(Points{{0.05, 0.2}, {0.25, 0.6}});
    EXPECT_NE(r.hauteur_sujet(0.0), r.hauteur_sujet(20.0));
    const Visee v = visee(r);
    EXPECT_NEAR(v.hauteur_sujet, 0.7, 1e-12);
    EXPECT_NEAR(v.target_y, 0.2 + (0.105 - 0.05) * 2.0, 1e-9);
}

TEST(Visee, SubjectHeight) {
    ReglesCadrage r;
    r.hauteur_tete = 0.15;
    EXPECT_NEAR(r.hauteur_sujet(), 1.0, 1e-12);
    r.hauteur_tete = 1.0;
    EXPECT_NEAR(r.hauteur_sujet(), 6.6667, 1e-4);
    for (const auto& [nom, corps] : TAILLES) {
        ReglesCadrage t;
        t.taille = std::string(nom);
        EXPECT_NEAR(t.hauteur_sujet(), corps, 1e-12) << nom;
    }
}

// ---------------------------------------------------------------------------------------------
// Breathing

TEST(Respiration, WaveValues) {
    struct Cas {
        double s, r, attendu;
    };
    const std::vector<Cas> cas = {
        {0.25, 0, 0.5},         {0.4, 0, 0.8},          {0.6, 0, 0.8},          {0.9, 0, 0.2},
        {0.1, 1, 0.08},         {0.125, 1, 0.125},      {0.25, 1, 0.5},         {0.4, 1, 0.92},
        {0.6, 1, 0.92},         {0.05, 0.35, 0.034632}, {0.1, 0.35, 0.136364}, {0.45, 0.35, 0.965368},
        {0.0, 0.35, 0.0},       {0.5, 0.35, 1.0},       {1.0, 0.35, 0.0},       {-0.25, 0.35, 0.5},
        {0.75, 0.35, 0.5},      {0.4, -1, 0.8},         {0.4, 3, 0.92},         {0.25, 0.7, 0.5},
    };
    for (const auto& c : cas) {
        EXPECT_NEAR(_onde_triangle_arrondie(c.s, c.r), c.attendu, 1e-6) << "s=" << c.s << " r=" << c.r;
    }
}

TEST(Respiration, WaveAndItsSlopeAreContinuous) {
    for (double r : {0.0, 0.35, 1.0}) {
        const double pas = 1e-6;
        double avant = _onde_triangle_arrondie(0.0, r);
        for (int i = 1; i <= 1000; ++i) {
            const double s = i / 1000.0;
            const double y = _onde_triangle_arrondie(s, r);
            EXPECT_LE(std::abs(y - avant), 0.0041) << "s=" << s << " r=" << r;
            avant = y;
        }
        if (r > 0) {
            // Around a join of parabola and straight part the left and right slopes agree.
            const double w = r / 4;
            const double g = (_onde_triangle_arrondie(w, r) - _onde_triangle_arrondie(w - pas, r)) / pas;
            const double d = (_onde_triangle_arrondie(w + pas, r) - _onde_triangle_arrondie(w, r)) / pas;
            EXPECT_NEAR(g, d, 1e-3) << r;
        }
    }
}

TEST(Respiration, GeometricInterpolation) {
    EXPECT_NEAR(_interpoler_taille(0.08, 0.18, 0.0), 0.08, 1e-12);
    EXPECT_NEAR(_interpoler_taille(0.08, 0.18, 0.5), 0.12, 1e-12);
    EXPECT_NEAR(_interpoler_taille(0.08, 0.18, 1.0), 0.18, 1e-12);
    EXPECT_NEAR(_interpoler_taille(0.0, 0.18, 0.5), 0.09, 1e-12);
    EXPECT_NEAR(_interpoler_taille(-0.1, 0.18, 0.5), 0.04, 1e-12);
}

TEST(Respiration, WantedHeadSizeInTime) {
    ReglesCadrage r;
    r.osc = true;
    ReglesCadrage inverse = r;
    inverse.osc_min = 0.18;
    inverse.osc_max = 0.08;
    const std::vector<std::pair<double, double>> cas = {{0, 0.08}, {10, 0.12}, {20, 0.18}, {30, 0.12}, {-10, 0.12},
                                                        {40, 0.08}, {-20, 0.18}};
    for (const auto& [now, attendu] : cas) {
        EXPECT_NEAR(r.hauteur_tete_visee(now), attendu, 1e-9) << now;
        EXPECT_NEAR(inverse.hauteur_tete_visee(now), attendu, 1e-9) << now;
    }
}

TEST(Respiration, FixedSizeWithoutTimeOrPeriod) {
    ReglesCadrage r;
    r.osc = true;
    EXPECT_NEAR(r.hauteur_tete_visee(), 0.105, 1e-12);
    r.osc_periode_s = 0.5;
    EXPECT_NEAR(r.hauteur_tete_visee(10.0), 0.105, 1e-12);
    r.osc_periode_s = NAN_;
    EXPECT_NEAR(r.hauteur_tete_visee(10.0), 0.105, 1e-12);
    r.osc = false;
    r.osc_periode_s = 40.0;
    EXPECT_NEAR(r.hauteur_tete_visee(10.0), 0.105, 1e-12);
}

TEST(Respiration, ExplicitHeadHeightAndShotSize) {
    struct Cas {
        std::optional<double> tete;
        const char* taille;
        double attendu;
    };
    for (const Cas& c : std::vector<Cas>{{0.12, "gros", 0.12}, {0.12, "taille", 0.12}, {0.01, "taille", 0.105},
                                         {1.5, "gros", 0.15}, {NAN_, "taille", 0.105}, {std::nullopt, "plan", 0.105},
                                         {std::nullopt, "large", 0.0525}}) {
        ReglesCadrage r;
        r.hauteur_tete = c.tete;
        r.taille = c.taille;
        EXPECT_NEAR(r.hauteur_tete_visee(), c.attendu, 1e-12) << c.taille;
    }
}

TEST(Respiration, AnticipationEqualsTheWaveSlope) {
    ReglesCadrage r;
    r.osc = true;
    const double taux = std::log(r.hauteur_tete_visee(10.05) / r.hauteur_tete_visee(9.95)) / 0.1;
    EXPECT_NEAR(taux, 0.0491, 1e-4);
    r.osc_arrondi = 0.0;
    EXPECT_NEAR(std::log(r.hauteur_tete_visee(10.05) / r.hauteur_tete_visee(9.95)) / 0.1, std::log(2.25) / 20, 1e-9);
}

// ---------------------------------------------------------------------------------------------
// Depth curve: points and stored form

TEST(CourbeProfondeur, Default) {
    const CourbeProfondeur c;
    EXPECT_TRUE(c.points().empty());
    EXPECT_EQ(c.douceur(), 0.0);
    EXPECT_EQ(c.to_dict(), Json::parse(R"({"points": [], "douceur": 0.0})"));
    for (double t : {0.0, 0.1, 0.5, 1.0}) EXPECT_EQ(c.hauteur_visee(t), 0.33);
    EXPECT_EQ(c.texte(), "CourbeProfondeur([], douceur=0.0)");
}

TEST(CourbeProfondeur, ConstructionMergesBoundsAndSorts) {
    struct Cas {
        Points donnes;
        Points attendus;
    };
    const std::vector<Cas> cas = {
        {{{0.10, 0.30}, {0.12, 0.50}}, {{0.12, 0.50}}},
        {{{0.10, 0.30}, {0.15, 0.50}}, {{0.10, 0.30}, {0.15, 0.50}}},
        {{{0.10, 0.3}, {0.14, 0.4}, {0.12, 0.5}}, {{0.12, 0.5}}},
        {{{1.5, 0.4}, {2.0, 0.6}}, {{1.0, 0.6}}},
        {{{-1, 0}}, {{0.01, 0.05}}},
        {{{0.5, 1.2}}, {{0.5, 0.95}}},
        {{{NAN_, NAN_}}, {{1.0, 0.95}}},
        {{{INF, -INF}}, {{1.0, 0.05}}},
        {{{0.3, 0.4}, {0.1, 0.2}}, {{0.1, 0.2}, {0.3, 0.4}}},
        {{}, {}},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(CourbeProfondeur(c.donnes).points(), c.attendus) << CourbeProfondeur(c.donnes).texte();
    }
}

TEST(CourbeProfondeur, SoftnessIsBounded) {
    for (const auto& [donnee, attendue] :
         std::vector<std::pair<double, double>>{{-0.5, 0.0}, {2, 1.0}, {INF, 1.0}, {NAN_, 1.0}, {0.4, 0.4}}) {
        EXPECT_EQ(CourbeProfondeur({}, donnee).douceur(), attendue) << donnee;
    }
}

TEST(CourbeProfondeur, AddReplacesNearPoints) {
    const std::vector<std::pair<CourbeProfondeur::Point, Points>> cas = {
        {{0.2, 0.4}, {{0.2, 0.4}}},
        {{0.21, 0.4}, {{0.21, 0.4}}},
        {{0.24, 0.4}, {{0.2, 0.3}, {0.24, 0.4}}},
        {{0.1, 2.0}, {{0.1, 0.95}, {0.2, 0.3}}},
    };
    for (const auto& [point, attendus] : cas) {
        CourbeProfondeur c({{0.2, 0.3}});
        c.ajouter(point.first, point.second);
        EXPECT_EQ(c.points(), attendus) << c.texte();
    }
}

TEST(CourbeProfondeur, RemoveTakesThePointsVeryClose) {
    {
        CourbeProfondeur c({{0.2, 0.3}});
        EXPECT_TRUE(c.retirer(0.21));
        EXPECT_TRUE(c.points().empty());
        EXPECT_EQ(c.hauteur_visee(0.2), 0.33);
    }
    {
        CourbeProfondeur c({{0.2, 0.3}});
        EXPECT_FALSE(c.retirer(0.22));
        EXPECT_FALSE(c.retirer(NAN_));
        EXPECT_EQ(c.points(), (Points{{0.2, 0.3}}));
    }
    CourbeProfondeur vide;
    EXPECT_FALSE(vide.retirer(0.2));
    // The size removed is the stored one, never bounded.
    vide.ajouter(1.5, 0.4);
    EXPECT_FALSE(vide.retirer(1.5));
    EXPECT_TRUE(vide.retirer(1.0));
}

TEST(CourbeProfondeur, EditsKeepTheDerivedSlopesInStep) {
    CourbeProfondeur c({{0.10, 0.30}, {0.20, 0.50}});
    c.ajouter(0.30, 0.50);
    EXPECT_EQ(c._pentes(), (std::vector<double>{2.0, 0.0, 0.0}));
    EXPECT_NEAR(c.hauteur_visee(0.15), 0.425, 1e-12);
    c.retirer(0.30);
    EXPECT_EQ(c._pentes().size(), 2u);
    c.retirer(0.20);
    EXPECT_TRUE(c._pentes().empty());
    EXPECT_EQ(c.hauteur_visee(0.5), 0.30);
}

TEST(CourbeProfondeur, StoredFormIsRoundedToThreeDecimals) {
    const CourbeProfondeur c({{0.12345, 0.5}, {0.3, 0.42}}, 0.33333);
    EXPECT_EQ(c.to_dict(), Json::parse(R"({"points": [[0.123, 0.5], [0.3, 0.42]], "douceur": 0.333})"));
    // Rounded on the exact binary value, which for 0.2125 lies just below the decimal tie.
    EXPECT_EQ(CourbeProfondeur({{0.2125, 0.5}}).to_dict()["points"][0][0].get<double>(), 0.212);
    const std::string texte = ecrire_json(c.to_dict());
    EXPECT_EQ(texte, R"({"points": [[0.123, 0.5], [0.3, 0.42]], "douceur": 0.333})");
}

TEST(CourbeProfondeur, ReaderOfLooseValues) {
    for (const Json& v : {Json(), Json::array({1}), Json("courbe"), Json(2)}) {
        EXPECT_EQ(CourbeProfondeur::from_dict(v), CourbeProfondeur()) << v.dump();
    }
    struct Cas {
        Json douceur;
        double attendue;
    };
    for (const Cas& c : std::vector<Cas>{{"abc", 0.0}, {"0.5", 0.5}, {3, 1.0}, {true, 1.0}, {Json(), 0.0},
                                         {Json::array(), 0.0}, {"nan", 1.0}, {"-inf", 0.0}}) {
        EXPECT_EQ(CourbeProfondeur::from_dict(Json::object({{"douceur", c.douceur}})).douceur(), c.attendue)
            << c.douceur.dump();
    }
    const auto textes = CourbeProfondeur::from_dict(Json::parse(R"({"points": [["0.2", "0.4"]]})"));
    EXPECT_EQ(textes.points(), (Points{{0.2, 0.4}}));
    const auto anciens = CourbeProfondeur::from_dict(Json::parse(R"({"sommet_taille": 0.1, "pente": 2})"));
    EXPECT_EQ(anciens, CourbeProfondeur());
}

TEST(CourbeProfondeur, EmptyPointsGiveNoPointsAndNoWarning) {
    essai::CaptureJournal capture({.noms = {"vistrel.vision.cadrage"}});
    for (const Json& p : {Json(), Json(false), Json(0), Json::array(), Json(""), Json::object()}) {
        const auto c = CourbeProfondeur::from_dict(Json::object({{"points", p}, {"douceur", 0.5}}));
        EXPECT_TRUE(c.points().empty()) << p.dump();
        EXPECT_EQ(c.douceur(), 0.5);
    }
    EXPECT_TRUE(capture.vide());
}

TEST(CourbeProfondeur, UnreadablePointsAreDroppedWholeWithOneWarningPerProcess) {
    essai::CaptureJournal capture({.noms = {"vistrel.vision.cadrage"}});
    const bool deja_dit = CourbeProfondeur::_rejet_dit();
    const std::vector<Json> illisibles = {
        Json::parse(R"({"points": [[0.1, 0.3], [0.2, 0.4, 0.5]], "douceur": 0.5})"),
        Json::parse(R"({"points": [[0.1, null]], "douceur": 0.5})"),
        Json::parse(R"({"points": [[0.1, "haut"]], "douceur": 0.5})"),
        Json::parse(R"({"points": true, "douceur": 0.5})"),
        Json::parse(R"({"points": [0.1, 0.2], "douceur": 0.5})"),
    };
    for (const Json& d : illisibles) {
        const auto c = CourbeProfondeur::from_dict(d);
        EXPECT_TRUE(c.points().empty()) << d.dump();
        EXPECT_EQ(c.douceur(), 0.5);
    }
    EXPECT_TRUE(CourbeProfondeur::_rejet_dit());
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), deja_dit ? 0u : 1u);
    if (!deja_dit) {
        EXPECT_EQ(messages[0].rfind("Courbe de profondeur illisible, ignorée (", 0), 0u) << messages[0];
        EXPECT_NE(messages[0].find(") : cadrage vertical par défaut"), std::string::npos) << messages[0];
        EXPECT_EQ(capture.lignes()[0].niveau, journal::Niveau::WARNING);
    }
    // Through the rules' reader too, without a further line.
    const auto r = ReglesCadrage::from_dict(Json::object({{"courbe", illisibles[0]}, {"taille", "gros"}}));
    EXPECT_TRUE(r.courbe->points().empty());
    EXPECT_EQ(r.taille, "gros");
    EXPECT_EQ(capture.taille(), messages.size());
}

TEST(CourbeProfondeur, EqualityAndText) {
    const CourbeProfondeur c({{0.1, 0.3}, {0.2, 0.5}});
    EXPECT_EQ(c.texte(), "CourbeProfondeur([(0.1, 0.3), (0.2, 0.5)], douceur=0.0)");
    EXPECT_EQ(CourbeProfondeur::from_dict(c.to_dict()), c);
    EXPECT_EQ(CourbeProfondeur(c.points(), c.douceur()), c);
    EXPECT_FALSE(CourbeProfondeur(c.points(), 0.5) == c);
    EXPECT_EQ(CourbeProfondeur({{1, 0.5}}, 1).texte(), "CourbeProfondeur([(1.0, 0.5)], douceur=1.0)");
    // Values beyond three decimals do not survive the stored form exactly.
    const CourbeProfondeur fine({{0.12345, 0.5}});
    EXPECT_FALSE(CourbeProfondeur::from_dict(fine.to_dict()) == fine);
}

// ---------------------------------------------------------------------------------------------
// Depth curve: interpolation

TEST(CourbeProfondeur, SinglePointAndStraightLine) {
    const CourbeProfondeur un({{0.20, 0.40}});
    for (double t : {0.0, 0.2, 0.9}) EXPECT_EQ(un.hauteur_visee(t), 0.40);
    for (double d : {0.0, 0.5, 1.0}) {
        const CourbeProfondeur c({{0.05, 0.40}, {0.25, 0.30}}, d);
        EXPECT_NEAR(c.hauteur_visee(0.10), 0.375, 1e-12) << d;
        EXPECT_NEAR(c.hauteur_visee(0.15), 0.35, 1e-12) << d;
        EXPECT_EQ(c.hauteur_visee(0.01), 0.40);
        EXPECT_EQ(c.hauteur_visee(0.5), 0.30);
    }
}

TEST(CourbeProfondeur, MonotoneAndRoundedSlopes) {
    const std::vector<double> xs = {0.10, 0.20, 0.30};
    const std::vector<double> plat = {0.30, 0.50, 0.50};
    const auto m = _pentes_monotones(xs, plat);
    const auto r = _pentes_rondes(xs, plat);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_NEAR(m[0], 2.0, 1e-12);
    EXPECT_EQ(m[1], 0.0);
    EXPECT_EQ(m[2], 0.0);
    EXPECT_NEAR(r[0], 2.0, 1e-12);
    EXPECT_NEAR(r[1], 1.0, 1e-12);
    EXPECT_EQ(r[2], 0.0);

    const std::vector<double> montant = {0.30, 0.40, 0.42};
    EXPECT_NEAR(_pentes_monotones(xs, montant)[1], 1.0 / 3.0, 1e-12);
    EXPECT_NEAR(_pentes_rondes(xs, montant)[1], 0.6, 1e-12);
    // A local extremum gets a flat tangent.
    EXPECT_EQ(_pentes_monotones(xs, {0.3, 0.5, 0.4})[1], 0.0);
    // Two points: both end slopes are the one secant.
    EXPECT_EQ(_pentes_monotones({0.1, 0.3}, {0.2, 0.6}), (std::vector<double>{2.0, 2.0}));
}

TEST(CourbeProfondeur, HermiteValues) {
    struct Cas {
        Points points;
        double douceur, taille, attendu;
    };
    const Points plat = {{0.10, 0.30}, {0.20, 0.50}, {0.30, 0.50}};
    const Points montant = {{0.10, 0.30}, {0.20, 0.40}, {0.30, 0.42}};
    const std::vector<Cas> cas = {
        {plat, 0.0, 0.15, 0.425},      {plat, 0.0, 0.25, 0.50},        {plat, 1.0, 0.15, 0.4125},
        {plat, 1.0, 0.25, 0.5125},     {plat, 0.5, 0.25, 0.50625},     {plat, 0.0, 0.05, 0.30},
        {plat, 0.0, 0.40, 0.50},       {plat, 0.0, 0.20, 0.50},        {plat, 0.0, INF, 0.50},
        {plat, 0.0, -INF, 0.30},       {plat, 0.0, NAN_, 0.33},        {montant, 0.0, 0.25, 0.411667},
        {montant, 0.5, 0.25, 0.413333}, {montant, 1.0, 0.25, 0.415},
        {{{0.10, 0.55}, {0.20, 0.95}, {0.30, 0.95}}, 1.0, 0.25, 0.95},
    };
    for (const auto& c : cas) {
        EXPECT_NEAR(CourbeProfondeur(c.points, c.douceur).hauteur_visee(c.taille), c.attendu, 1e-6)
            << c.douceur << " at " << c.taille;
    }
    EXPECT_NEAR(CourbeProfondeur(plat, 0.5)._pentes()[1], 0.5, 1e-12);
    EXPECT_NEAR(CourbeProfondeur(montant, 0.5)._pentes()[1], 0.4667, 1e-4);
}

TEST(CourbeProfondeur, RoundedCurveOvershootsWhereTheMonotoneOneStaysFlat) {
    const Points plat = {{0.10, 0.30}, {0.20, 0.50}, {0.30, 0.50}};
    const CourbeProfondeur ronde(plat, 1.0), monotone(plat, 0.0);
    double sommet = 0.0, taille_sommet = 0.0;
    for (int i = 0; i <= 1000; ++i) {
        const double t = 0.2 + i * 0.0001;
        const double y = ronde.hauteur_visee(t);
        if (y > sommet) {
            sommet = y;
            taille_sommet = t;
        }
        EXPECT_LE(monotone.hauteur_visee(t), 0.5 + 1e-12);
    }
    EXPECT_NEAR(sommet, 0.5148, 1e-4);
    EXPECT_NEAR(taille_sommet, 0.2333, 1e-3);
}

TEST(CourbeProfondeur, SizesGivenAsTexts) {
    const CourbeProfondeur c({{0.10, 0.30}, {0.20, 0.50}, {0.30, 0.50}});
    EXPECT_EQ(c.hauteur_visee(Json("0.25")), 0.50);
    EXPECT_EQ(c.hauteur_visee(Json("grand")), 0.33);
    EXPECT_EQ(c.hauteur_visee(Json()), 0.33);
    EXPECT_EQ(c.hauteur_visee(Json(0.05)), 0.30);
}
