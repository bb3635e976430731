/*
 * Pins the JSON writer and reader, mostly through tables of cases. Writing is checked in each
 * layout against literal text; reading is checked by writing the parsed value back in the tightest
 * layout, so those cases lean on the writer. Refusals are compared by their whole message, whose
 * line, column and offset count characters rather than bytes. The last test writes, reads and
 * writes again to show that the layouts it covers lose nothing.
 */
#include "vistrel/commun/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/texte.hpp"

namespace vistrel {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// The trailing underscore keeps the name clear of the NAN macro from <cmath>.
constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();

TEST(Json, EcrireLesTroisFormes) {
    struct Cas {
        Json v;
        // The layouts differ in more than spacing: fichier indents by two and keeps non-ASCII and
        // 0x7f as they are, while the other two escape them. Beyond U+FFFF that takes a surrogate
        // pair: for U+1F600, subtracting 0x10000 leaves 0xF600, whose upper ten bits 0x3D give
        // d83d and lower ten bits 0x200 give de00.
        std::string fichier, compacte, serree;
    };
    // Reals stay recognisable as reals: 1.0 keeps its fraction and -0.0 its sign. NaN and the
    // infinities are written as bare words, which standard JSON lacks but lire_json accepts. Empty
    // containers stay on one line even when indented, and members keep their insertion order, "z"
    // before "a".
    const std::vector<Cas> cas = {
        {Json(nullptr), "null", "null", "null"},
        {Json(true), "true", "true", "true"},
        {Json(-7), "-7", "-7", "-7"},
        {Json(std::uint64_t{18446744073709551615u}), "18446744073709551615", "18446744073709551615",
         "18446744073709551615"},
        {Json(1.0), "1.0", "1.0", "1.0"},
        {Json(1e-05), "1e-05", "1e-05", "1e-05"},
        {Json(1e16), "1e+16", "1e+16", "1e+16"},
        {Json(-0.0), "-0.0", "-0.0", "-0.0"},
        {Json(NAN_), "NaN", "NaN", "NaN"},
        {Json(INF), "Infinity", "Infinity", "Infinity"},
        {Json(-INF), "-Infinity", "-Infinity", "-Infinity"},
        {Json::array(), "[]", "[]", "[]"},
        {Json::object(), "{}", "{}", "{}"},
        {Json::array({1, 2}), "[\n  1,\n  2\n]", "[1, 2]", "[1,2]"},
        {Json::object({{"a", 1}, {"b", Json::array()}}), "{\n  \"a\": 1,\n  \"b\": []\n}",
         "{\"a\": 1, \"b\": []}", "{\"a\":1,\"b\":[]}"},
        {Json::object({{"z", Json::array({Json::object({{"k", nullptr}}), Json::object()})}, {"a", 2.5}}),
         "{\n  \"z\": [\n    {\n      \"k\": null\n    },\n    {}\n  ],\n  \"a\": 2.5\n}",
         "{\"z\": [{\"k\": null}, {}], \"a\": 2.5}", "{\"z\":[{\"k\":null},{}],\"a\":2.5}"},
        {Json("a/b"), "\"a/b\"", "\"a/b\"", "\"a/b\""},
        {Json("\"\\\n\r\t\b\f"), "\"\\\"\\\\\\n\\r\\t\\b\\f\"", "\"\\\"\\\\\\n\\r\\t\\b\\f\"",
         "\"\\\"\\\\\\n\\r\\t\\b\\f\""},
        {Json(std::string("\0\x01\x1f", 3)), "\"\\u0000\\u0001\\u001f\"", "\"\\u0000\\u0001\\u001f\"",
         "\"\\u0000\\u0001\\u001f\""},
        {Json("\x7f"), "\"\x7f\"", "\"\\u007f\"", "\"\\u007f\""},
        {Json("é\u2028😀"), "\"é\u2028😀\"", "\"\\u00e9\\u2028\\ud83d\\ude00\"",
         "\"\\u00e9\\u2028\\ud83d\\ude00\""},
        {Json::object({{"clé", "ü"}}), "{\n  \"clé\": \"ü\"\n}", "{\"cl\\u00e9\": \"\\u00fc\"}",
         "{\"cl\\u00e9\":\"\\u00fc\"}"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.compacte);
        EXPECT_EQ(ecrire_json(c.v, FormeJson::fichier), c.fichier);
        EXPECT_EQ(ecrire_json(c.v, FormeJson::compacte), c.compacte);
        EXPECT_EQ(ecrire_json(c.v, FormeJson::serree), c.serree);
    }
    EXPECT_EQ(ecrire_json(Json::array({1})), "[1]");  // compacte by default
}

// A line of a JSON-lines stream: the compact separators, non-ASCII kept, control characters
// still escaped so that a line never breaks.
TEST(Json, EcrireUneLigne) {
    Json v = Json::object({{"appareil", Json::object({{"nom", "Caméra d'entrée 😀"}, {"ip", "10.0.0.2"}})},
                           {"liste", Json::array({1, "a\nb"})}});
    EXPECT_EQ(ecrire_json(v, FormeJson::ligne),
              "{\"appareil\": {\"nom\": \"Caméra d'entrée 😀\", \"ip\": \"10.0.0.2\"}, \"liste\": [1, \"a\\nb\"]}");
    // This layout keeps non-ASCII text as it is, yet it still refuses bytes that are not UTF-8.
    EXPECT_THROW(ecrire_json(Json("a\xFF"), FormeJson::ligne), ErreurValeur);
}

TEST(Json, EcrireRefuseUnTexteInvalide) {
    // Three kinds of bad UTF-8: a byte that never occurs in it, a lead byte with nothing after it,
    // and an encoded surrogate. They stand at the top level, inside an array and in a member name,
    // so the check has to reach nested texts and keys too.
    const std::vector<Json> mauvais = {
        Json("a\xFF"),
        Json::array({"ok", "\xC3"}),
        Json::object({{"\xED\xA0\x80", 1}}),
    };
    for (const auto& v : mauvais) {
        for (auto forme : {FormeJson::fichier, FormeJson::compacte, FormeJson::serree}) {
            EXPECT_THROW(ecrire_json(v, forme), ErreurValeur);
        }
    }
}

TEST(Json, LireLesValeurs) {
    struct Cas {
        std::string texte;
        std::string relu;  // written back in the serree form
    };
    // Whole numbers stay exact as long as they fit a signed or unsigned 64-bit integer; one step
    // past either end they become reals, so 18446744073709551616 reads as 1.8446744073709552e+19.
    // "-0" is an integer and loses its sign, "-0.0" is a real and keeps it. An exponent out of
    // range gives an infinity or zero, not an error.
    const std::vector<Cas> cas = {
        {"null", "null"},
        {" \t\n\rtrue \n", "true"},
        {"false", "false"},
        {"0", "0"},
        {"-0", "0"},
        {"-12", "-12"},
        {"1.5", "1.5"},
        {"-0.0", "-0.0"},
        {"1E2", "100.0"},
        {"1e-2", "0.01"},
        {"2.5e+3", "2500.0"},
        {"1e400", "Infinity"},
        {"-1e400", "-Infinity"},
        {"1e-400", "0.0"},
        {"NaN", "NaN"},
        {"Infinity", "Infinity"},
        {"-Infinity", "-Infinity"},
        {"[NaN,-Infinity]", "[NaN,-Infinity]"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-9223372036854775809", "-9.223372036854776e+18"},
        {"\"a/b\\/c\"", "\"a/b/c\""},
        {"\"\\\"\\\\\\b\\f\\n\\r\\t\"", "\"\\\"\\\\\\b\\f\\n\\r\\t\""},
        {"\"\\u00e9\\u00C9\"", "\"\\u00e9\\u00c9\""},
        {"\"é\x7f\"", "\"\\u00e9\\u007f\""},
        {"\"\\ud83d\\ude00\"", "\"\\ud83d\\ude00\""},
        // A lone surrogate has no UTF-8 form: U+FFFD stands for it.
        {"\"\\ud800\"", "\"\\ufffd\""},
        {"\"\\ude00x\"", "\"\\ufffdx\""},
        {"\"\\ud800\\u0041\"", "\"\\ufffdA\""},
        {"\"\\ud83d\\ud83d\\ude00\"", "\"\\ufffd\\ud83d\\ude00\""},
        {"[]", "[]"},
        {"[ ]", "[]"},
        {"{ }", "{}"},
        {"[1, [2, {\"a\": []}]]", "[1,[2,{\"a\":[]}]]"},
        {"{\"b\": 1, \"a\": 2}", "{\"b\":1,\"a\":2}"},
        {"{\"a\": 1, \"b\": 2, \"a\": 3}", "{\"a\":3,\"b\":2}"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        EXPECT_EQ(ecrire_json(lire_json(c.texte), FormeJson::serree), c.relu);
    }
}

TEST(Json, LireGardeLesGenresDeNombres) {
    EXPECT_TRUE(lire_json("5").is_number_integer());
    // Small values are held as signed; the unsigned kind appears below for a number too large for
    // the signed one. The written text would not show the difference.
    EXPECT_FALSE(lire_json("5").is_number_unsigned());
    EXPECT_TRUE(lire_json("-5").is_number_integer());
    EXPECT_TRUE(lire_json("18446744073709551615").is_number_unsigned());
    EXPECT_TRUE(lire_json("5.0").is_number_float());
    // An exponent alone makes a real, even when the value is whole.
    EXPECT_TRUE(lire_json("5e0").is_number_float());
    EXPECT_EQ(lire_json("\"caméra\"").get<std::string>(), "caméra");
}

TEST(Json, LireRefuseAvecLaPosition) {
    struct Cas {
        std::string texte;
        std::string message;
    };
    const std::vector<Cas> cas = {
        {"", "Valeur JSON attendue : ligne 1 colonne 1 (car. 0)"},
        {"  ", "Valeur JSON attendue : ligne 1 colonne 3 (car. 2)"},
        {"nul", "Valeur JSON attendue : ligne 1 colonne 1 (car. 0)"},
        {"-", "Valeur JSON attendue : ligne 1 colonne 1 (car. 0)"},
        {"-Inf", "Valeur JSON attendue : ligne 1 colonne 1 (car. 0)"},
        {"+1", "Valeur JSON attendue : ligne 1 colonne 1 (car. 0)"},
        {".5", "Valeur JSON attendue : ligne 1 colonne 1 (car. 0)"},
        {"nan", "Valeur JSON attendue : ligne 1 colonne 1 (car. 0)"},
        {"'a'", "Valeur JSON attendue : ligne 1 colonne 1 (car. 0)"},
        {"[", "Valeur JSON attendue : ligne 1 colonne 2 (car. 1)"},
        {"[1,]", "Valeur JSON attendue : ligne 1 colonne 4 (car. 3)"},
        {"{\"a\":}", "Valeur JSON attendue : ligne 1 colonne 6 (car. 5)"},
        {"\n\n  x", "Valeur JSON attendue : ligne 3 colonne 3 (car. 4)"},
        {"\u00A01", "Valeur JSON attendue : ligne 1 colonne 1 (car. 0)"},  // not JSON white space
        {"01", "Données en trop : ligne 1 colonne 2 (car. 1)"},
        {"1.", "Données en trop : ligne 1 colonne 2 (car. 1)"},
        {"1e", "Données en trop : ligne 1 colonne 2 (car. 1)"},
        {"1e+", "Données en trop : ligne 1 colonne 2 (car. 1)"},
        {"1 2", "Données en trop : ligne 1 colonne 3 (car. 2)"},
        {"\"é😀\" x", "Données en trop : ligne 1 colonne 6 (car. 5)"},
        {"{}\n[]", "Données en trop : ligne 2 colonne 1 (car. 3)"},
        {"[1 2]", "Délimiteur ',' attendu : ligne 1 colonne 4 (car. 3)"},
        {"[1", "Délimiteur ',' attendu : ligne 1 colonne 3 (car. 2)"},
        {"{\"a\":1 \"b\":2}", "Délimiteur ',' attendu : ligne 1 colonne 8 (car. 7)"},
        {"{\"a\" 1}", "Délimiteur ':' attendu : ligne 1 colonne 6 (car. 5)"},
        {"{\"a\"", "Délimiteur ':' attendu : ligne 1 colonne 5 (car. 4)"},
        {"{1:2}", "Nom de membre entre guillemets attendu : ligne 1 colonne 2 (car. 1)"},
        {"{\"a\":1,}", "Nom de membre entre guillemets attendu : ligne 1 colonne 8 (car. 7)"},
        {"{", "Nom de membre entre guillemets attendu : ligne 1 colonne 2 (car. 1)"},
        {"\"abc", "Texte non terminé commençant à : ligne 1 colonne 1 (car. 0)"},
        {"[\"\\", "Texte non terminé commençant à : ligne 1 colonne 2 (car. 1)"},
        {"\"a\x01\"", "Caractère de contrôle invalide à : ligne 1 colonne 3 (car. 2)"},
        {"\"a\nb\"", "Caractère de contrôle invalide à : ligne 1 colonne 3 (car. 2)"},
        {"\"\\x\"", "Échappement \\ invalide : ligne 1 colonne 2 (car. 1)"},
        {"\"\\é\"", "Échappement \\ invalide : ligne 1 colonne 2 (car. 1)"},
        {"\"\\u12\"", "Échappement \\uXXXX invalide : ligne 1 colonne 3 (car. 2)"},
        {"\"\\uZZZZ\"", "Échappement \\uXXXX invalide : ligne 1 colonne 3 (car. 2)"},
        {"\"\\u1234", "Échappement \\uXXXX invalide : ligne 1 colonne 3 (car. 2)"},
        {"\"\\ud800\\uZZZZ\"", "Échappement \\uXXXX invalide : ligne 1 colonne 9 (car. 8)"},
        {"\xEF\xBB\xBF{}", "BOM UTF-8 inattendu : ligne 1 colonne 1 (car. 0)"},
        {"[\"é\xFF\"]", "UTF-8 invalide à l'octet 4 : ligne 1 colonne 4 (car. 3)"},
        {"[1,\n\xC3]", "UTF-8 invalide à l'octet 4 : ligne 2 colonne 1 (car. 4)"},
        {"\"\xED\xA0\x80\"", "UTF-8 invalide à l'octet 1 : ligne 1 colonne 2 (car. 1)"},
        {std::string(1000, '[') + std::string(1000, ']'),
         "Imbrication trop profonde : ligne 1 colonne 1000 (car. 999)"},
    };
    for (const auto& c : cas) {
        // The label is escaped and cut to 40 bytes because some cases hold control or invalid
        // bytes and one is 2,000 characters long.
        SCOPED_TRACE(repr_texte(c.texte.substr(0, 40)));
        try {
            lire_json(c.texte);
            // Reached only when the text was accepted; without it, a reader that stopped throwing
            // would pass unnoticed.
            ADD_FAILURE() << "accepté";
        } catch (const ErreurValeur& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Deep but still readable.
    EXPECT_NO_THROW(lire_json(std::string(990, '[') + std::string(990, ']')));
}

TEST(Json, AllerRetour) {
    // The reals are chosen to strain the digits: 0.30000000000000004 needs 17 of them, 5e-324 is
    // the smallest positive double and 1.7976931348623157e308 the largest finite one.
    const std::vector<Json> valeurs = {
        Json::object({{"caméra", Json::array({1, -2, 3.25, 1e-7, 1e300, nullptr, true})},
                      {"texte", "a\"b\\c\n\u0001é😀\u2028"},
                      {"vide", Json::object()},
                      {"grand", std::uint64_t{18446744073709551615u}}}),
        Json::array({0.1, 0.30000000000000004, 5e-324, 1.7976931348623157e308, -0.0}),
    };
    for (const auto& v : valeurs) {
        for (auto forme : {FormeJson::fichier, FormeJson::compacte, FormeJson::serree}) {
            const std::string texte = ecrire_json(v, forme);
            SCOPED_TRACE(texte);
            const Json relu = lire_json(texte);
            // Compared as text, not as values: -0.0 equals 0.0 as a number, and a changed member
            // order shows up in the text as well.
            EXPECT_EQ(ecrire_json(relu, FormeJson::serree), ecrire_json(v, FormeJson::serree));
        }
    }
}

}  // namespace
}  // namespace vistrel
