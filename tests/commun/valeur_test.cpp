#include "vistrel/commun/valeur.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"

namespace vistrel {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();

enum class Issue { valeur, erreur_valeur, erreur_type, erreur_depassement };

TEST(Valeur, ReelDepuisTexte) {
    struct Cas {
        std::string texte;
        bool lu;
        double attendu;
    };
    const std::vector<Cas> cas = {
        {"1.5", true, 1.5},
        {"  -2.5e3\n", true, -2500.0},
        {"+1.5E+3", true, 1500.0},
        {".5", true, 0.5},
        {"5.", true, 5.0},
        {"1_000.5", true, 1000.5},
        {"1e1_0", true, 1e10},
        {"1.5_0", true, 1.5},
        {"\u3000 7 \u00A0", true, 7.0},
        {"1\u0085", true, 1.0},
        {"\v1\f", true, 1.0},
        {"١٢٣", true, 123.0},       // Unicode decimal digits read as their values
        {"٣.٥", true, 3.5},
        {"inf", true, INF},
        {"-Infinity", true, -INF},
        {" INFINITY ", true, INF},
        {"+iNf", true, INF},
        {"1e400", true, INF},
        {"1e-400", true, 0.0},
        {"-0", true, -0.0},
        {"", false, 0},
        {" ", false, 0},
        {"abc", false, 0},
        {"1__0", false, 0},
        {"_1", false, 0},
        {"1_", false, 0},
        {"1_e5", false, 0},
        {"1._5", false, 0},
        {"infini", false, 0},
        {"in_f", false, 0},
        {"0x10", false, 0},
        {"1,5", false, 0},
        {"1 2", false, 0},
        {"\x1c" "1", false, 0},   // ASCII separators are not blanks here
        {"- 1", false, 0},
        {"1e", false, 0},
        {".", false, 0},
        {"\u200B1", false, 0},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(repr_texte(c.texte));
        if (c.lu) {
            EXPECT_EQ(repr_reel(reel_depuis_texte(c.texte)), repr_reel(c.attendu));
        } else {
            EXPECT_THROW(reel_depuis_texte(c.texte), ErreurValeur);
        }
    }
    for (const char* t : {"nan", "-NaN", " +nan "}) EXPECT_TRUE(std::isnan(reel_depuis_texte(t)));
    try {
        reel_depuis_texte("abc");
        ADD_FAILURE();
    } catch (const ErreurValeur& e) {
        EXPECT_STREQ(e.what(), "impossible de convertir en nombre : 'abc'");
    }
    try {
        reel_depuis_texte("it's");
        ADD_FAILURE();
    } catch (const ErreurValeur& e) {
        EXPECT_STREQ(e.what(), "impossible de convertir en nombre : \"it's\"");
    }
}

TEST(Valeur, EnReelSelonLeGenre) {
    struct Cas {
        Json v;
        Issue issue;
        double attendu;
    };
    const std::vector<Cas> cas = {
        {Json(2.5), Issue::valeur, 2.5},
        {Json(-3), Issue::valeur, -3.0},
        {Json(std::uint64_t{18446744073709551615u}), Issue::valeur, 18446744073709551615.0},
        {Json(true), Issue::valeur, 1.0},
        {Json(false), Issue::valeur, 0.0},
        {Json(" 4_2 "), Issue::valeur, 42.0},
        {Json(INF), Issue::valeur, INF},
        {Json("x"), Issue::erreur_valeur, 0},
        {Json(nullptr), Issue::erreur_type, 0},
        {Json::array({1}), Issue::erreur_type, 0},
        {Json::object(), Issue::erreur_type, 0},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.v.dump());
        switch (c.issue) {
            case Issue::valeur: EXPECT_EQ(repr_reel(en_reel(c.v)), repr_reel(c.attendu)); break;
            case Issue::erreur_valeur: EXPECT_THROW(en_reel(c.v), ErreurValeur); break;
            case Issue::erreur_type: EXPECT_THROW(en_reel(c.v), ErreurType); break;
            case Issue::erreur_depassement: EXPECT_THROW(en_reel(c.v), ErreurDepassement); break;
        }
    }
}

TEST(Valeur, EnEntier) {
    struct Cas {
        Json v;
        Issue issue;
        std::int64_t attendu;
    };
    const std::vector<Cas> cas = {
        {Json(42), Issue::valeur, 42},
        {Json(std::uint64_t{7}), Issue::valeur, 7},
        {Json(true), Issue::valeur, 1},
        {Json(false), Issue::valeur, 0},
        {Json(3.9), Issue::valeur, 3},
        {Json(-3.9), Issue::valeur, -3},
        {Json(-0.5), Issue::valeur, 0},
        {Json(-9223372036854775808.0), Issue::valeur, std::numeric_limits<std::int64_t>::min()},
        {Json("007"), Issue::valeur, 7},
        {Json(" -5 "), Issue::valeur, -5},
        {Json("+1_000"), Issue::valeur, 1000},
        {Json("0_7"), Issue::valeur, 7},
        {Json("-0"), Issue::valeur, 0},
        {Json("\u3000 12\n"), Issue::valeur, 12},
        {Json("١٢"), Issue::valeur, 12},
        {Json("9223372036854775807"), Issue::valeur, std::numeric_limits<std::int64_t>::max()},
        {Json("-9223372036854775808"), Issue::valeur, std::numeric_limits<std::int64_t>::min()},
        {Json("3.5"), Issue::erreur_valeur, 0},
        {Json("1e3"), Issue::erreur_valeur, 0},
        {Json("+ 5"), Issue::erreur_valeur, 0},
        {Json("1__0"), Issue::erreur_valeur, 0},
        {Json("_1"), Issue::erreur_valeur, 0},
        {Json(""), Issue::erreur_valeur, 0},
        {Json("0x10"), Issue::erreur_valeur, 0},
        {Json("\x1c" "5"), Issue::erreur_valeur, 0},
        {Json(NAN_), Issue::erreur_valeur, 0},
        {Json(INF), Issue::erreur_depassement, 0},
        {Json(-INF), Issue::erreur_depassement, 0},
        {Json(9223372036854775808.0), Issue::erreur_depassement, 0},
        {Json(std::uint64_t{9223372036854775808u}), Issue::erreur_depassement, 0},
        {Json("9223372036854775808"), Issue::erreur_depassement, 0},
        {Json("-9223372036854775809"), Issue::erreur_depassement, 0},
        {Json(nullptr), Issue::erreur_type, 0},
        {Json::array(), Issue::erreur_type, 0},
        {Json::object({{"a", 1}}), Issue::erreur_type, 0},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.v.dump());
        switch (c.issue) {
            case Issue::valeur: EXPECT_EQ(en_entier(c.v), c.attendu); break;
            case Issue::erreur_valeur: EXPECT_THROW(en_entier(c.v), ErreurValeur); break;
            case Issue::erreur_type: EXPECT_THROW(en_entier(c.v), ErreurType); break;
            case Issue::erreur_depassement: EXPECT_THROW(en_entier(c.v), ErreurDepassement); break;
        }
    }
}

TEST(Valeur, VeriteEtTexteEtGenre) {
    struct Cas {
        Json v;
        bool vrai;
        std::string texte;
        std::string genre;
    };
    const std::vector<Cas> cas = {
        {Json(nullptr), false, "None", "rien"},
        {Json(true), true, "True", "booléen"},
        {Json(false), false, "False", "booléen"},
        {Json(0), false, "0", "entier"},
        {Json(-12), true, "-12", "entier"},
        {Json(std::uint64_t{18446744073709551615u}), true, "18446744073709551615", "entier"},
        {Json(0.0), false, "0.0", "réel"},
        {Json(-0.0), false, "-0.0", "réel"},
        {Json(2.0), true, "2.0", "réel"},
        {Json(1e-05), true, "1e-05", "réel"},
        {Json(NAN_), true, "nan", "réel"},
        {Json(-INF), true, "-inf", "réel"},
        {Json(""), false, "", "texte"},
        {Json("false"), true, "false", "texte"},
        {Json("0"), true, "0", "texte"},
        {Json::array(), false, "[]", "liste"},
        {Json::array({1, "é", nullptr, 2.5}), true, "[1, 'é', None, 2.5]", "liste"},
        {Json::array({"l'été", "a\"b", "l'\"x\"", "\n\t\\", "\x01"}), true,
         "[\"l'été\", 'a\"b', 'l\\'\"x\"', '\\n\\t\\\\', '\\x01']", "liste"},
        {Json::array({1e16, -0.0, NAN_, INF, false, Json::array({Json::array()}), Json::object()}), true,
         "[1e+16, -0.0, nan, inf, False, [[]], {}]", "liste"},
        {Json::object(), false, "{}", "dictionnaire"},
        {Json::object({{"b", 1}, {"a", true}}), true, "{'b': 1, 'a': True}", "dictionnaire"},
        {Json::object({{"k'", Json::array({nullptr})}, {"v", Json::object({{"x", "y"}})}}), true,
         "{\"k'\": [None], 'v': {'x': 'y'}}", "dictionnaire"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        EXPECT_EQ(vrai(c.v), c.vrai);
        EXPECT_EQ(texte_de(c.v), c.texte);
        EXPECT_EQ(nom_genre(c.v), c.genre);
    }
}

TEST(Valeur, MembresSansException) {
    const Json objet = {{"nom", "cam1"}, {"actif", true}, {"zoom", 3}, {"vide", nullptr}};
    const Json liste = Json::array({"nom"});

    ASSERT_NE(membre(objet, "zoom"), nullptr);
    EXPECT_EQ(*membre(objet, "zoom"), 3);
    EXPECT_NE(membre(objet, "vide"), nullptr);
    EXPECT_EQ(membre(objet, "absent"), nullptr);
    EXPECT_EQ(membre(liste, "nom"), nullptr);
    EXPECT_EQ(membre(Json("nom"), "nom"), nullptr);

    struct Cas {
        const Json& objet;
        std::string cle;
        std::string texte;
        bool booleen;
    };
    // Defaults: "défaut" and false.
    const std::vector<Cas> cas = {
        {objet, "nom", "cam1", false},
        {objet, "actif", "défaut", true},
        {objet, "zoom", "défaut", false},   // an integer is not a boolean
        {objet, "vide", "défaut", false},
        {objet, "absent", "défaut", false},
        {liste, "nom", "défaut", false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.cle);
        EXPECT_EQ(texte_ou(c.objet, c.cle, "défaut"), c.texte);
        EXPECT_EQ(booleen_ou(c.objet, c.cle, false), c.booleen);
    }
    EXPECT_TRUE(booleen_ou(objet, "absent", true));
}

}  // namespace
}  // namespace vistrel
