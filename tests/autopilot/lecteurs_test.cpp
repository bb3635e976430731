// The tolerant readers: whatever a file or the interface holds, a bounded value or the default.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vistrel/projet/model.hpp"

namespace vistrel::autopilot {
namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Parses through lire_json, so a case can hold what a C++ literal cannot, such as the 24-digit
// integer in Entier.
Json j(const char* texte) { return lire_json(texte); }

// The value is read first and bounded second. A value that cannot be read skips the bounds and
// gives the default, while a readable one outside them is moved to the nearest: 5 with bounds 0
// and 1 gives 1.0.
TEST(Lecteurs, Flottant) {
    struct Cas {
        Json valeur;
        double defaut;
        std::optional<double> mini, maxi;
        double attendu;
    };
    // An empty optional means no bound on that side. Text is trimmed, a no-break space included,
    // and may group its digits with underscores, so the row " 1_000.5" reads as 1000.5. "1e999"
    // overflows a double and counts as unreadable, like the infinities, instead of being bounded.
    const std::vector<Cas> cas = {
        {" 2.5 ", 9.0, {}, {}, 2.5},
        {true, 9.0, {}, {}, 1.0},
        {nullptr, 9.0, {}, {}, 9.0},
        {"mot", 9.0, {}, {}, 9.0},
        {Json::array({1}), 9.0, {}, {}, 9.0},
        {Json::object(), 9.0, {}, {}, 9.0},
        {"1e999", 9.0, {}, {}, 9.0},
        {NaN, 9.0, {}, {}, 9.0},
        {INF, 9.0, {}, {}, 9.0},
        {-INF, 9.0, {}, {}, 9.0},
        {"\u00a0 1_000.5", 0.0, {}, {}, 1000.5},
        {5, 0.5, 0.0, 1.0, 1.0},
        {-3, 0.5, 0.0, 1.0, 0.0},
        // The default is returned as given, even outside the bounds.
        {NaN, 7.0, 0.0, 1.0, 7.0},
        // The lower bound first: with mini above maxi the result is maxi.
        {0.2, 0.0, 2.0, 1.0, 1.0},
        {50, 0.0, 2.0, 1.0, 1.0},
        {3, 0.0, 1.0, {}, 3.0},
        {-3, 0.0, {}, 1.0, -3.0},
    };
    for (const auto& c : cas) EXPECT_EQ(_flottant(c.valeur, c.defaut, c.mini, c.maxi), c.attendu) << c.valeur.dump();
}

TEST(Lecteurs, Entier) {
    struct Cas {
        Json valeur;
        std::int64_t attendu;
    };
    // Numbers are cut toward zero, so -2.9 gives -2 and not -3. Text must spell a whole decimal
    // integer: "2.5", "1e3" and "0x10" give the default 99 although the plain number 2.9 is
    // accepted, and " 007 " reads as 7.
    const std::vector<Cas> cas = {
        {2.9, 2}, {-2.9, -2}, {" 12 ", 12}, {true, 1}, {false, 0}, {" 007 ", 7}, {"1_000", 1000},
        {"2.5", 99}, {"1e3", 99}, {nullptr, 99}, {NaN, 99}, {INF, 99}, {-INF, 99}, {"0x10", 99}, {"", 99},
        {Json::array(), 99},
        // Beyond 64 bits: unreadable rather than wrapped.
        {j("123456789012345678901234"), 99}, {1e300, 99}, {"99999999999999999999", 99},
    };
    for (const auto& c : cas) EXPECT_EQ(_entier(c.valeur, 99), c.attendu) << c.valeur.dump();
    // Without a second argument the default is 0.
    EXPECT_EQ(_entier(nullptr), 0);
}

TEST(Lecteurs, Texte) {
    struct Cas {
        Json valeur;
        std::string attendu;
    };
    // Null, false, zeros and empty containers all become the empty text, so 0 does not give "0".
    // Other numbers keep their kind: 12 gives "12" but 1.0 gives "1.0". The row of 60 letters and
    // three blanks shows the trimming, since the 61-letter row loses its last letter.
    const std::vector<Cas> cas = {
        {nullptr, ""}, {false, ""}, {0, ""}, {0.0, ""}, {-0.0, ""}, {"", ""}, {Json::array(), ""}, {Json::object(), ""},
        {true, "True"}, {12, "12"}, {1.0, "1.0"}, {1e16, "1e+16"}, {1e-5, "1e-05"}, {NaN, "nan"},
        {"  deux mots  ", "deux mots"},
        {std::string(61, 'a'), std::string(60, 'a')},
        {std::string(60, 'a') + "   ", std::string(60, 'a')},
    };
    for (const auto& c : cas) EXPECT_EQ(_texte(c.valeur), c.attendu) << c.valeur.dump();
    std::string accents;
    // Each "é" takes two bytes in UTF-8, so this text is 120 bytes long yet passes whole: the
    // limit of 60 counts characters, and a 61st is dropped without splitting a byte pair.
    for (int i = 0; i < 60; ++i) accents += "é";
    EXPECT_EQ(_texte(accents), accents);
    EXPECT_EQ(_texte(accents + "é"), accents);
    EXPECT_EQ(_texte("abcdef", 3), "abc");
    // The cut comes after the trimming: a cut text may end in a blank.
    EXPECT_EQ(_texte("ab cd", 3), "ab ");
}

// Only a real boolean is taken: 1, 0 and "true" give the default. A choice is trimmed and lowered
// before it is looked up, so "  FIXE " gives "fixe", but it must then match exactly: neither
// "fixed" nor the accented "Fixé" does.
TEST(Lecteurs, BooleenEtChoix) {
    EXPECT_FALSE(_booleen(1, false));
    EXPECT_FALSE(_booleen("true", false));
    EXPECT_FALSE(_booleen(false, true));
    EXPECT_TRUE(_booleen(nullptr, true));
    EXPECT_TRUE(_booleen(0, true));
    EXPECT_EQ(_choix("  FIXE ", ROLES, "ptz"), "fixe");
    EXPECT_EQ(_choix("fixed", ROLES, "ptz"), "ptz");
    EXPECT_EQ(_choix(0, ROLES, "ptz"), "ptz");
    EXPECT_EQ(_choix(nullptr, ROLES, "ptz"), "ptz");
    EXPECT_EQ(_choix("Fixé", ROLES, "ptz"), "ptz");
}

TEST(Lecteurs, ChoixDivert) {
    struct Cas {
        const char* zone;
        const char* attendu;
    };
    // A known divert_choix wins over both flags. Failing that, divert_autorise at false gives
    // "aucun" before divert_direct_seul is looked at. The flags count only as real booleans, so 0
    // does not forbid and 1 does not restrict: both rows end at "tous".
    const std::vector<Cas> cas = {
        {R"({"divert_choix": " VIDEOS ", "divert_autorise": false})", "videos"},
        {R"({"divert_autorise": false})", "aucun"},
        {R"({"divert_autorise": false, "divert_direct_seul": true})", "aucun"},
        {R"({"divert_direct_seul": true})", "direct"},
        {R"({})", "tous"},
        {R"({"divert_choix": "suivi"})", "tous"},
        {R"({"divert_autorise": 0})", "tous"},
        {R"({"divert_choix": null, "divert_direct_seul": 1})", "tous"},
    };
    for (const auto& c : cas) EXPECT_EQ(_choix_divert(j(c.zone)), c.attendu) << c.zone;
}

TEST(Lecteurs, Liste) {
    const Json l = Json::array({1, 2});
    // The addresses are compared because an array comes back by reference, not as a copy: the
    // result lives no longer than the argument.
    EXPECT_EQ(&_liste(l), &l);
    for (const Json& v : {Json(nullptr), Json::object({{"a", 1}}), Json("texte")}) EXPECT_TRUE(_liste(v).empty());
    // A Quatre gives an empty list although it holds four numbers, and what comes back is still an
    // array, so callers can iterate over it.
    EXPECT_TRUE(_liste(Quatre{1, 2, 3, 4}).empty());
    EXPECT_TRUE(_liste(Quatre{1, 2, 3, 4}).is_array());
}

TEST(Lecteurs, QuatreNombres) {
    // Members are read as tolerantly as single numbers: "2" counts as 2.0 and true as 1.0.
    EXPECT_EQ(_quatre_nombres(j(R"([1, "2", true, 0.5])")), (Quatre{1.0, 2.0, 1.0, 0.5}));
    // The count must be exactly four, and one unreadable or non-finite member refuses the whole.
    // No default fills the gap.
    for (const Json& v : {j("[1, 2, 3]"), j("[1, 2, 3, 4, 5]"), Json("abcd"), j(R"({"a": 1})"), j("[1, null, 2, 3]"),
                          j(R"([1, "mot", 2, 3])"), Json::array({1, NaN, 2, 3}), Json::array({1, 2, INF, 3})})
        EXPECT_FALSE(_quatre_nombres(v).has_value()) << v.dump();
    EXPECT_EQ(_quatre_nombres(Quatre{1, 2, 3, 4}), (Quatre{1, 2, 3, 4}));
    EXPECT_FALSE(_quatre_nombres(Quatre{1, NaN, 3, 4}).has_value());
}

TEST(Lecteurs, Rect) {
    // The members are bounded to 0 and 1 one by one: -0.5 becomes 0.0 and 1.5 becomes 1.0.
    EXPECT_EQ(_rect(j("[-0.5, 0.2, 1.5, 0.4]")), (Quatre{0.0, 0.2, 1.0, 0.4}));
    // The sums are not bounded: 0.9 with 0.5 reaches 1.4 and the rectangle is kept as it is.
    EXPECT_EQ(_rect(j("[0.9, 0.9, 0.5, 0.5]")), (Quatre{0.9, 0.9, 0.5, 0.5}));
    for (const char* v : {"[0.1, 0.1, 0, 0.5]", "[0.1, 0.1, -0.2, 0.5]", "[0.1, 0.1, 0.5, 0]", "[0.1, 0.1, 0.5, -1]"})
        EXPECT_FALSE(_rect(j(v)).has_value()) << v;
    // The flat test comes before the rounding.
    EXPECT_EQ(_rect(j("[0.1, 0.1, 0.00004, 0.5]")), (Quatre{0.1, 0.1, 0.0, 0.5}));
    // Rounding keeps four decimals, so 0.12345 becomes 0.1235. The typed Quatre below goes through
    // the same bounds and rounding as the JSON array.
    EXPECT_EQ(_rect(j("[0.12345, 0.1, 0.5, 0.5]")), (Quatre{0.1235, 0.1, 0.5, 0.5}));
    EXPECT_EQ(_rect(Quatre{0.12345, 2.0, 0.5, 0.5}), (Quatre{0.1235, 1.0, 0.5, 0.5}));
}

TEST(Lecteurs, Monde) {
    // Four numbers are two opposite corners, unfolded into four points: (0.5, 0.2) and (-0.5,
    // -0.1) give (-0.5, 0.2), (0.5, 0.2), (0.5, -0.1), (-0.5, -0.1). The smaller abscissa leads
    // although it was given second. Eight numbers keep their order and are just bounded and
    // rounded.
    EXPECT_EQ(_monde(j("[0.5, 0.2, -0.5, -0.1]")), (Huit{-0.5, 0.2, 0.5, 0.2, 0.5, -0.1, -0.5, -0.1}));
    EXPECT_EQ(_monde(j("[0.3, 0.2, 0.1, 0.4, -0.3, -0.2, 0.123456, 0.7]")),
              (Huit{0.3, 0.2, 0.1, 0.4, -0.3, -0.2, 0.1235, 0.7}));
    // Bounds are -1 and 1. Unlike in _quatre_nombres, a NaN or an infinity does not refuse the
    // whole: the NaN comes out as 1.0 and the negative infinity as -1.0.
    EXPECT_EQ(_monde(Json::array({2.0, NaN, -INF, 0, 0, 0, 0, 0})), (Huit{1.0, 1.0, -1.0, 0, 0, 0, 0, 0}));
    for (const Json& v : {j("[]"), j("[1, 2, 3, 4, 5, 6]"), j(R"({"a": 1})"), j(R"([1, 2, "mot", 4])")})
        EXPECT_FALSE(_monde(v).has_value()) << v.dump();
    EXPECT_EQ(_monde(Quatre{0.5, 0.2, -0.5, -0.1}), (Huit{-0.5, 0.2, 0.5, 0.2, 0.5, -0.1, -0.5, -0.1}));
    EXPECT_EQ(_monde(Huit{3, 0, 0, 0, 0, 0, 0, 0}), (Huit{1, 0, 0, 0, 0, 0, 0, 0}));
    // A small negative value rounds to a negative zero.
    const auto z = _monde(j("[-0.00001, 0, 0, 0]"));
    ASSERT_TRUE(z.has_value());
    // The sign bit is tested because -0.0 equals 0.0, so a plain comparison could not tell them
    // apart.
    EXPECT_TRUE(std::signbit((*z)[0]));
}

TEST(Lecteurs, Vocabulaires) {
    // Positions are pinned as well as words, so reordering a list fails here. The four decimals
    // checked below are those seen in the roundings of Rect and Monde.
    EXPECT_EQ(ETATS[3], "divertissement");
    EXPECT_EQ(NIVEAUX_REPLI[0], "cibles");
    EXPECT_EQ(CHOIX_DIVERT.size(), 4u);
    EXPECT_EQ(VERSION, 1);
    EXPECT_EQ(_DECIMALES, 4);
    EXPECT_EQ(log_modele().nom(), "vistrel.autopilot.model");
}

}  // namespace
}  // namespace vistrel::autopilot
