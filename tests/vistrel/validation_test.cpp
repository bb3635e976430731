#include "vistrel/validation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/json.hpp"

namespace vistrel {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();
constexpr double MAX = std::numeric_limits<double>::max();

enum class Issue { nombre, non_finie, illisible, genre };

struct Cas {
    Json valeur;
    Issue issue;
    double attendu = 0.0;
};

void verifier(const Cas& c) {
    const std::string nom = c.valeur.is_string() ? "texte '" + c.valeur.get<std::string>() + "'" : c.valeur.dump();
    try {
        const double v = finite_float(c.valeur);
        ASSERT_EQ(c.issue, Issue::nombre) << nom << " a donné " << v;
        EXPECT_EQ(v, c.attendu) << nom;
        EXPECT_EQ(std::signbit(v), std::signbit(c.attendu)) << nom;
    } catch (const ErreurType& e) {
        EXPECT_EQ(c.issue, Issue::genre) << nom << " : " << e.what();
    } catch (const ErreurValeur& e) {
        const bool phrase = std::string(e.what()) == "une valeur numérique finie est requise";
        if (c.issue == Issue::non_finie) {
            EXPECT_TRUE(phrase) << nom << " : " << e.what();
        } else {
            EXPECT_EQ(c.issue, Issue::illisible) << nom << " : " << e.what();
            EXPECT_FALSE(phrase) << nom;  // the conversion's own words
            EXPECT_FALSE(std::string(e.what()).empty());
        }
    }
}

TEST(FiniteFloat, Textes) {
    const std::vector<Cas> cas = {
        {"2.5", Issue::nombre, 2.5},
        {"  -3e2 ", Issue::nombre, -300.0},
        {"\t+3E+2\n", Issue::nombre, 300.0},
        {"1_000", Issue::nombre, 1000.0},
        {"1_000.5", Issue::nombre, 1000.5},
        {"1e1_0", Issue::nombre, 1e10},
        {".5", Issue::nombre, 0.5},
        {"5.", Issue::nombre, 5.0},
        {"-0", Issue::nombre, -0.0},
        {"0.1", Issue::nombre, 0.1},
        {"1e-400", Issue::nombre, 0.0},
        {"1.7976931348623157e308", Issue::nombre, MAX},
        {"1e400", Issue::non_finie},
        {"-1e400", Issue::non_finie},
        {"nan", Issue::non_finie},
        {"NaN", Issue::non_finie},
        {"-nan", Issue::non_finie},
        {"-inf", Issue::non_finie},
        {"+INF", Issue::non_finie},
        {"Infinity", Issue::non_finie},
        {" infinity ", Issue::non_finie},
        {"", Issue::illisible},
        {"   ", Issue::illisible},
        {"abc", Issue::illisible},
        {"\u2212" "1", Issue::illisible},  // a minus sign that is not the hyphen-minus
        {".", Issue::illisible},
        {"1e", Issue::illisible},
        {"e5", Issue::illisible},
        {"1.2.3", Issue::illisible},
        {"--1", Issue::illisible},
        {"0x10", Issue::illisible},
        {"nan(1)", Issue::illisible},
        {"infini", Issue::illisible},
        {"1__000", Issue::illisible},
        {"_1", Issue::illisible},
        {"1_", Issue::illisible},
        {"1_.5", Issue::illisible},
        {"1 000", Issue::illisible},
        {"1,5", Issue::illisible},
    };
    for (const auto& c : cas) verifier(c);
}

TEST(FiniteFloat, NombresBooleensEtAutresGenres) {
    const std::vector<Cas> cas = {
        {true, Issue::nombre, 1.0},
        {false, Issue::nombre, 0.0},
        {-0.0, Issue::nombre, -0.0},
        {MAX, Issue::nombre, MAX},
        {-MAX, Issue::nombre, -MAX},
        {std::numeric_limits<double>::denorm_min(), Issue::nombre, std::numeric_limits<double>::denorm_min()},
        {42, Issue::nombre, 42.0},
        {std::numeric_limits<std::int64_t>::min(), Issue::nombre, -9223372036854775808.0},
        {std::numeric_limits<std::uint64_t>::max(), Issue::nombre, 18446744073709551615.0},
        {NAN_, Issue::non_finie},
        {INF, Issue::non_finie},
        {-INF, Issue::non_finie},
        {nullptr, Issue::genre},
        {Json::array(), Issue::genre},
        {Json::array({1}), Issue::genre},
        {Json::object(), Issue::genre},
        {Json{{"x", 1}}, Issue::genre},
    };
    for (const auto& c : cas) verifier(c);
}

TEST(FiniteFloat, ValeursNatives) {
    EXPECT_EQ(finite_float(2.5), 2.5);
    EXPECT_EQ(finite_float(7), 7.0);
    EXPECT_EQ(finite_float(2.5f), 2.5);
    EXPECT_EQ(finite_float(true), 1.0);
    EXPECT_TRUE(std::signbit(finite_float(-0.0)));
    EXPECT_THROW(finite_float(NAN_), ErreurValeur);
    EXPECT_THROW(finite_float(std::numeric_limits<float>::infinity()), ErreurValeur);
    // A long double beyond the double range converts to an infinity and is refused.
    EXPECT_THROW(finite_float(std::numeric_limits<long double>::max()), ErreurValeur);
}

TEST(FiniteFloat, NombresLusDansUneCommande) {
    // What the interface sends arrives through the JSON reader.
    const Json c = lire_json(R"({"a": NaN, "b": -Infinity, "c": 1e400, "d": -0.0, "e": "  0.25 ", "f": 1)" +
                             std::string(400, '0') + "}");
    EXPECT_THROW(finite_float(c["a"]), ErreurValeur);
    EXPECT_THROW(finite_float(c["b"]), ErreurValeur);
    EXPECT_THROW(finite_float(c["c"]), ErreurValeur);
    EXPECT_TRUE(std::signbit(finite_float(c["d"])));
    EXPECT_EQ(finite_float(c["e"]), 0.25);
    // Integers are 64-bit here: one of 401 digits reads as an infinite real, refused too.
    EXPECT_THROW(finite_float(c["f"]), ErreurValeur);
}

}  // namespace
}  // namespace vistrel
