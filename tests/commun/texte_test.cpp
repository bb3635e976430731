#include "vistrel/commun/texte.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vistrel {
namespace {

TEST(Texte, Utf8Valide) {
    struct Cas {
        std::string texte;
        bool valide;
        std::size_t position;  // of the first bad sequence
    };
    const std::vector<Cas> cas = {
        {"", true, 0},
        {"abc", true, 0},
        {"caméra 😀 \u2028", true, 0},
        {"\xF4\x8F\xBF\xBF", true, 0},            // U+10FFFF
        {"ab\xFF", false, 2},
        {"a\xC3", false, 1},                      // cut short
        {"\xC0\xAF", false, 0},                   // overlong '/'
        {"\xE0\x80\xAF", false, 0},               // overlong
        {"x\xED\xA0\x80", false, 1},              // surrogate U+D800
        {"\xF4\x90\x80\x80", false, 0},           // above U+10FFFF
        {"\xF5\x80\x80\x80", false, 0},
        {"é\x80", false, 2},                      // stray continuation byte
        {"\xE2\x28\xA1", false, 0},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(repr_texte(c.texte));
        std::size_t position = 999;
        EXPECT_EQ(utf8_valide(c.texte, &position), c.valide);
        if (!c.valide) {
            EXPECT_EQ(position, c.position);
        }
    }
    EXPECT_FALSE(utf8_valide("\xFF"));
}

TEST(Texte, DecoderRemplacement) {
    struct Cas {
        std::string texte, attendu;
    };
    // One U+FFFD per maximal invalid prefix, as Python's errors="replace".
    const std::vector<Cas> cas = {
        {"abc", "abc"},
        {"a\xFF" "b", "a\uFFFD" "b"},
        {"\xE2\x82", "\uFFFD"},
        {"\xE2\x82x", "\uFFFDx"},
        {"\xE2\x28\xA1", "\uFFFD(\uFFFD"},
        {"\xF0\x80\x80", "\uFFFD\uFFFD\uFFFD"},
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"\xF0\x9F\x98", "\uFFFD"},
        {"é😀", "é😀"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(repr_texte(c.texte));
        EXPECT_EQ(decoder_remplacement(c.texte), c.attendu);
    }
}

TEST(Texte, Utf8Echappe) {
    struct Cas {
        std::string texte, attendu;
    };
    // Each byte that starts no valid sequence, as the escaped log line shows it.
    const std::vector<Cas> cas = {
        {"micro_\xE9" "coute", "micro_\\xe9coute"},
        {"refus \xFF", "refus \\xff"},
        {"\xE2\x82", "\\xe2\\x82"},
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"é😀 \\x41", "é😀 \\x41"},
        {"", ""},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(repr_texte(c.texte));
        const std::string e = utf8_echappe(c.texte);
        EXPECT_EQ(e, c.attendu);
        EXPECT_TRUE(utf8_valide(e));
    }
}

TEST(Texte, LirePointEtAjouterUtf8) {
    const std::vector<char32_t> points = {0x41, 0xE9, 0x7FF, 0x800, 0xFFFD, 0x10000, 0x1F600, 0x10FFFF};
    std::string s;
    for (char32_t c : points) ajouter_utf8(s, c);
    EXPECT_EQ(s, "A\u00E9\u07FF\u0800\uFFFD\U00010000\U0001F600\U0010FFFF");
    std::vector<char32_t> relus;
    for (std::size_t i = 0; i < s.size();) relus.push_back(lire_point(s, i));
    EXPECT_EQ(relus, points);

    const std::string mauvais = "\xE2\x82x";
    std::size_t i = 0;
    EXPECT_EQ(lire_point(mauvais, i), POINT_INVALIDE);
    EXPECT_EQ(i, 1u);  // one byte at a time, as longueur() counts
}

TEST(Texte, LongueurEtCoupesEnPoints) {
    struct Cas {
        std::string texte;
        std::size_t longueur;
        std::size_t n;
        std::string tronque;
    };
    const std::vector<Cas> cas = {
        {"", 0, 3, ""},
        {"abc", 3, 2, "ab"},
        {"abc", 3, 10, "abc"},
        {"éèê", 3, 2, "éè"},
        {"😀a😀", 3, 1, "😀"},
        {"a\xE2\x82" "b", 4, 2, "a\xE2"},  // invalid bytes count one each
        {"a\xFF" "b", 3, 0, ""},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(repr_texte(c.texte));
        EXPECT_EQ(longueur(c.texte), c.longueur);
        EXPECT_EQ(tronquer(c.texte, c.n), c.tronque);
    }

    struct Sous {
        std::string texte;
        std::size_t debut, n;
        std::string attendu;
    };
    const std::vector<Sous> sous = {
        {"caméra", 2, 3, "mér"},
        {"caméra", 3, std::string::npos, "éra"},
        {"caméra", 6, 2, ""},
        {"caméra", 10, 2, ""},
        {"😀😁😂", 1, 1, "😁"},
        {"abc", 0, 0, ""},
    };
    for (const auto& c : sous) EXPECT_EQ(sous_texte(c.texte, c.debut, c.n), c.attendu);
}

TEST(Texte, NettoyerCommeStrip) {
    struct Cas {
        std::string texte, attendu;
    };
    const std::vector<Cas> cas = {
        {"  abc  ", "abc"},
        {"\t\n\v\f\r abc \r\n", "abc"},
        {"\x1c\x1d\x1e\x1f" "abc\x1f", "abc"},
        {"\u00A0\u3000abc\u2028\u2029\u0085\u202F\u205F\u1680\u2000\u200A", "abc"},
        {" a b ", "a b"},
        {"\u200Babc\u200B", "\u200Babc\u200B"},  // zero width space is not white space
        {"\u180Eabc", "\u180Eabc"},
        {"\x01" "abc", "\x01" "abc"},
        {"   ", ""},
        {"", ""},
        {"é", "é"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(repr_texte(c.texte));
        EXPECT_EQ(nettoyer(c.texte), c.attendu);
    }
}

TEST(Texte, CasseParIcu) {
    struct Cas {
        std::string texte, bas, haut, replie;
    };
    const std::vector<Cas> cas = {
        {"Caméra 2", "caméra 2", "CAMÉRA 2", "caméra 2"},
        {"ß", "ß", "SS", "ss"},
        {"ﬁ", "ﬁ", "FI", "fi"},
        {"İ", "i\u0307", "İ", "i\u0307"},   // root locale: no Turkish rule
        {"ΟΔΟΣ", "οδος", "ΟΔΟΣ", "οδοσ"},    // final sigma in lower, not in fold
        {"ǅ", "ǆ", "Ǆ", "ǆ"},
        {"ABC xyz", "abc xyz", "ABC XYZ", "abc xyz"},
        {"", "", "", ""},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        EXPECT_EQ(minuscules(c.texte), c.bas);
        EXPECT_EQ(majuscules(c.texte), c.haut);
        EXPECT_EQ(replier_casse(c.texte), c.replie);
    }
}

TEST(Texte, DecouperBlancs) {
    struct Cas {
        std::string texte;
        std::vector<std::string> pieces;
    };
    const std::vector<Cas> cas = {
        {"", {}},
        {"   ", {}},
        {"Line   In", {"Line", "In"}},
        {"\ta\nb\r", {"a", "b"}},
        {"a\u00a0b\u3000c\u2028d", {"a", "b", "c", "d"}},  // no-break, ideographic, line separator
        {"a\x1c" "b\x1f" "c", {"a", "b", "c"}},
        {"a\u200bb", {"a\u200bb"}},  // zero-width space is not white space
        {"  é  ü ", {"é", "ü"}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(repr_texte(c.texte));
        EXPECT_EQ(decouper_blancs(c.texte), c.pieces);
    }
}

TEST(Texte, FormeNfc) {
    EXPECT_EQ(forme_nfc("E\u0301couteurs"), "\u00c9couteurs");
    EXPECT_EQ(forme_nfc("agre\u0301ge\u0301"), "agrégé");
    EXPECT_EQ(forme_nfc("déjà"), "déjà");
    EXPECT_EQ(forme_nfc("abc"), "abc");
    EXPECT_EQ(forme_nfc(""), "");
}

TEST(Texte, PremiereLigne) {
    struct Cas {
        std::string texte, attendu;
    };
    const std::vector<Cas> cas = {
        {"abc", "abc"},
        {"", ""},
        {"ab\ncd", "ab"},
        {"ab\r\ncd", "ab"},
        {"ab\vcd", "ab"},
        {"ab\fcd", "ab"},
        {"ab\x1c" "cd", "ab"},
        {"ab\x1e" "cd", "ab"},
        {"ab\x1f" "cd", "ab\x1f" "cd"},  // unit separator does not end a line
        {"ab\u0085cd", "ab"},
        {"ab\u2028cd", "ab"},
        {"ab\u2029cd", "ab"},
        {"\nab", ""},
        {"ab\tcd", "ab\tcd"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(repr_texte(c.texte));
        EXPECT_EQ(premiere_ligne(c.texte), c.attendu);
    }
}

TEST(Texte, SansControles) {
    struct Cas {
        std::string texte, attendu;
    };
    const std::vector<Cas> cas = {
        {"abc", "abc"},
        {"a\tb\nc\r", "abc"},
        {std::string("a\0b", 3), "ab"},
        {"a\x7f" "b\u0085c\u009f", "abc"},
        {"a\u200Bb\u2028", "a\u200Bb\u2028"},  // Cf and Zl are not Cc
        {"é😀", "é😀"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(repr_texte(c.texte));
        EXPECT_EQ(sans_controles(c.texte), c.attendu);
    }
}

TEST(Texte, ReprAvecEchappements) {
    struct Cas {
        std::string texte, attendu;
    };
    const std::vector<Cas> cas = {
        {"abc", "'abc'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"a\\b", "'a\\\\b'"},
        {"\t\n\r", "'\\t\\n\\r'"},
        {std::string("\0\x01\x1f\x7f", 4), "'\\x00\\x01\\x1f\\x7f'"},
        {"\u0085\u00A0", "'\\x85\\xa0'"},
        {"é ü ß", "'é ü ß'"},
        {"\u200B\u2028\u3000", "'\\u200b\\u2028\\u3000'"},
        {"\uE000", "'\\ue000'"},                    // private use
        {"\u0378", "'\\u0378'"},                    // unassigned
        {"😀 \U000E0001", "'😀 \\U000e0001'"},       // Cf above the BMP
        {"a\xFF", "'a\\udcff'"},
    };
    for (const auto& c : cas) EXPECT_EQ(repr_texte(c.texte), c.attendu);
}

}  // namespace
}  // namespace vistrel
