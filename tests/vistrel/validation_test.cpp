/*
 * Checks two input guards against tables of cases. finite_float turns a JSON or native value into
 * a finite double or throws. texte_exterieur and choix_exterieur accept or refuse text, each
 * refusal being an ErreurValeur whose message is compared whole. For JSON numbers, every row goes
 * through verifier, which compares the outcome with the one the row names. The tests share only
 * constants and small types, so they can run in any order.
 */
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
// NaN compares unequal to everything, itself included, so it can serve as an input but not as an
// expected result.
constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();
constexpr double MAX = std::numeric_limits<double>::max();

// The outcomes a row can name: a double returned, ErreurValeur with the fixed "finie est requise"
// sentence, ErreurValeur with another message, or ErreurType. The middle two share an exception
// type, so verifier separates them by message.
enum class Issue { nombre, non_finie, illisible, genre };

struct Cas {
    Json valeur;
    Issue issue;
    // Read only when issue is nombre; the default lets refused rows leave it out.
    double attendu = 0.0;
};

// Runs one row and checks that exactly the named outcome occurs. Each way out of finite_float,
// whether return, ErreurType or ErreurValeur, tests the row's issue, so a wrong exception type
// fails as surely as a wrong number.
void verifier(const Cas& c) {
    const std::string nom = c.valeur.is_string() ? "texte '" + c.valeur.get<std::string>() + "'" : c.valeur.dump();
    try {
        const double v = finite_float(c.valeur);
        // A fatal assertion leaves only verifier, so the caller's loop goes on to the next row. It
        // also prevents a comparison with an attendu the row never set.
        ASSERT_EQ(c.issue, Issue::nombre) << nom << " a donné " << v;
        EXPECT_EQ(v, c.attendu) << nom;
        // -0.0 == 0.0 is true, so the sign needs its own check: "-0" must give -0.0, not 0.0.
        EXPECT_EQ(std::signbit(v), std::signbit(c.attendu)) << nom;
    } catch (const ErreurType& e) {
        EXPECT_EQ(c.issue, Issue::genre) << nom << " : " << e.what();
    } catch (const ErreurValeur& e) {
        const bool phrase = std::string(e.what()) == "une valeur numérique finie est requise";
        if (c.issue == Issue::non_finie) {
            EXPECT_TRUE(phrase) << nom << " : " << e.what();
        } else {
            // A genre row that ends in ErreurValeur fails here too, since its issue is not
            // illisible.
            EXPECT_EQ(c.issue, Issue::illisible) << nom << " : " << e.what();
            EXPECT_FALSE(phrase) << nom;  // the conversion's own words
            EXPECT_FALSE(std::string(e.what()).empty());
        }
    }
}

TEST(FiniteFloat, Textes) {
    // Blanks around the number are accepted, blanks inside are not. An underscore must stand
    // between two digits: "1e1_0" is 1e10, while "1__000", "1_" and "1_.5" are unreadable.
    // Underflow is a valid zero ("1e-400"), but overflow ("1e400") is non-finite, the same outcome
    // as "nan" or "Infinity" spelt out.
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
    // Booleans count as 1 and 0. The smallest int64, -2^63, is exact as a double; the largest
    // uint64, 2^64 - 1, is not and rounds to 2^64, as does the expected literal, so both sides
    // agree. Null, arrays and objects are refused by kind, even an array holding a single number.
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
    // Widening a float infinity to double keeps it infinite, so the check holds for narrower types
    // too.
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
    // The minus sign of zero has to survive the JSON reader as well as the conversion.
    EXPECT_TRUE(std::signbit(finite_float(c["d"])));
    EXPECT_EQ(finite_float(c["e"]), 0.25);
    // Integers are 64-bit here: one of 401 digits reads as an infinite real, refused too.
    EXPECT_THROW(finite_float(c["f"]), ErreurValeur);
}

}  // namespace
}  // namespace vistrel

namespace vistrel {
namespace {

// Every kept text from outside: control characters refused wherever they are (C0, DEL, C1),
// the length counted in characters, a longer text refused or cut as the caller says; nothing
// else is touched.
TEST(TextesExterieurs, SansCaracteresDeControleEtBornes) {
    const std::string controle = "label : un texte ne peut pas contenir de caractères de contrôle";
    // Hides the Cas used by verifier, which lives in the same unnamed namespace; these rows have
    // nothing to do with it.
    struct Cas {
        std::string texte;
        std::size_t max;
        Longueur depassement;
        std::string attendu;  // the text kept, or the refusal
        bool refus;
    };
    // std::string("a\0b", 3) states its length because a bare literal would end at the NUL. U+0085
    // takes two bytes in UTF-8, so finding it means decoding characters rather than testing single
    // bytes. The 81-letter rows show both policies: refuser reports the limit, couper returns the
    // first 80 letters.
    const std::vector<Cas> cas = {
        {"Chœur — côté ✝", 80, Longueur::refuser, "Chœur — côté ✝", false},
        {"  blancs gardés  ", 80, Longueur::refuser, "  blancs gardés  ", false},
        {"", 80, Longueur::refuser, "", false},
        {"\x1b[2J\r\nfaux", 80, Longueur::refuser, controle, true},
        {std::string("a\0b", 3), 80, Longueur::refuser, controle, true},
        {"fin\n", 80, Longueur::couper, controle, true},
        {"tab\there", 80, Longueur::refuser, controle, true},
        {"suppr\x7f", 80, Longueur::refuser, controle, true},
        {"nel\u0085", 80, Longueur::refuser, controle, true},
        // A control character past the cut is refused as well: the text is judged whole.
        {std::string(100, 'x') + "\x1b", 80, Longueur::couper, controle, true},
        {std::string(80, 'x'), 80, Longueur::refuser, std::string(80, 'x'), false},
        {std::string(81, 'x'), 80, Longueur::refuser, "label : 80 caractères au plus", true},
        {std::string(81, 'x'), 80, Longueur::couper, std::string(80, 'x'), false},
        // Characters, not bytes: 80 accented letters fit in 80.
        {[] { std::string s; for (int i = 0; i < 80; ++i) s += "é"; return s; }(), 80, Longueur::refuser,
         [] { std::string s; for (int i = 0; i < 80; ++i) s += "é"; return s; }(), false},
        {std::string(60000, 'x'), ADRESSE_MAX, Longueur::refuser, "label : 4096 caractères au plus", true},
    };
    for (const auto& c : cas) {
        if (!c.refus) {
            EXPECT_EQ(texte_exterieur("label", c.texte, c.max, c.depassement), c.attendu) << c.texte.size();
            continue;
        }
        // A refused row must throw: returning at all is recorded as a failure, without stopping
        // the remaining rows.
        try {
            texte_exterieur("label", c.texte, c.max, c.depassement);
            ADD_FAILURE() << "accepté : " << c.texte.size() << " octets";
        } catch (const ErreurValeur& e) {
            EXPECT_EQ(std::string(e.what()), c.attendu);
        }
    }
    try {
        // The last argument replaces "un texte" in the sentence. Cutting does not excuse the line
        // feed, although "a\nb" is far below 40 characters.
        texte_exterieur("name", "a\nb", 40, Longueur::couper, "un nom");
        ADD_FAILURE();
    } catch (const ErreurValeur& e) {
        EXPECT_EQ(std::string(e.what()), "name : un nom ne peut pas contenir de caractères de contrôle");
    }
}

TEST(TextesExterieurs, ChoixParmiDesMotsFixes) {
    for (const char* mot : {"silence", "peripherique", "camera"})
        EXPECT_EQ(choix_exterieur("source", mot, {"silence", "peripherique", "camera"}), mot);
    // Compared exactly, and the word sent is never quoted back.
    for (const std::string& mot : std::vector<std::string>{"Silence", " camera", "", std::string(60000, 'x'), std::string("camera\0", 7)}) {
        // The message lists the permitted words in the order given and is identical for each
        // refused word, so a 60000-letter input cannot lengthen it. "camera" followed by a NUL is
        // 7 characters long and must not pass for "camera".
        try {
            choix_exterieur("source", mot, {"silence", "peripherique", "camera"});
            ADD_FAILURE() << mot.size();
        } catch (const ErreurValeur& e) {
            EXPECT_EQ(std::string(e.what()), "source : choix inconnu (silence, peripherique, camera)");
        }
    }
}

}  // namespace
}  // namespace vistrel
