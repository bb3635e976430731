#include "vistrel/commun/texte.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace vistrel {

namespace {

constexpr char32_t REMPLACEMENT = 0xFFFD;

// Decodes the sequence at s[i]. On success returns the code point and its byte count in
// *taille; on failure returns POINT_INVALIDE with *taille the length of the longest valid
// prefix (at least 1), so that one U+FFFD stands for it as Python's "replace" does.
char32_t decoder_sequence(std::string_view s, std::size_t i, std::size_t* taille) {
    const auto octet = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = octet(i);
    *taille = 1;
    if (c < 0x80) return c;
    std::size_t n;
    unsigned char bas = 0x80, haut = 0xBF;  // range of the second byte
    char32_t point;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        point = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        point = c & 0x0F;
        if (c == 0xE0) bas = 0xA0;   // overlong
        if (c == 0xED) haut = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        point = c & 0x07;
        if (c == 0xF0) bas = 0x90;   // overlong
        if (c == 0xF4) haut = 0x8F;  // above U+10FFFF
    } else {
        return POINT_INVALIDE;
    }
    for (std::size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) {
            *taille = k;
            return POINT_INVALIDE;
        }
        const unsigned char suite = octet(i + k);
        const unsigned char min = k == 1 ? bas : 0x80;
        const unsigned char max = k == 1 ? haut : 0xBF;
        if (suite < min || suite > max) {
            *taille = k;
            return POINT_INVALIDE;
        }
        point = (point << 6) | (suite & 0x3F);
    }
    *taille = n;
    return point;
}

// Byte offset of code point number n (s.size() when s is shorter).
std::size_t octet_du_point(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    while (n > 0 && i < s.size()) {
        lire_point(s, i);
        --n;
    }
    return i;
}

// Python's str.isspace(): Unicode White_Space plus the ASCII separators \x1c-\x1f.
bool est_blanc(char32_t c) {
    if (c == POINT_INVALIDE) return false;
    return (c >= 0x1C && c <= 0x1F) || u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool est_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Invalid bytes become U+FFFD on the way into ICU: these functions take valid texts.
icu::UnicodeString vers_icu(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string depuis_icu(const icu::UnicodeString& u) {
    std::string sortie;
    u.toUTF8String(sortie);
    return sortie;
}

// Python's str.isprintable() for one character: everything but the categories Cc, Cf, Cs,
// Co, Cn, Zl, Zp and Zs, the ASCII space excepted.
bool est_imprimable(char32_t c) {
    if (c == ' ') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR: return false;
        default: return true;
    }
}

void ajouter_hex(std::string& sortie, char32_t c, int chiffres) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (int k = chiffres - 1; k >= 0; --k) sortie += HEX[(c >> (4 * k)) & 0xF];
}

}  // namespace

char32_t lire_point(std::string_view s, std::size_t& i) {
    std::size_t taille;
    const char32_t c = decoder_sequence(s, i, &taille);
    i += c == POINT_INVALIDE ? 1 : taille;
    return c;
}

void ajouter_utf8(std::string& sortie, char32_t c) {
    if (c < 0x80) {
        sortie += static_cast<char>(c);
    } else if (c < 0x800) {
        sortie += static_cast<char>(0xC0 | (c >> 6));
        sortie += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        sortie += static_cast<char>(0xE0 | (c >> 12));
        sortie += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        sortie += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        sortie += static_cast<char>(0xF0 | (c >> 18));
        sortie += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        sortie += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        sortie += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool utf8_valide(std::string_view s, std::size_t* position) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t taille;
        if (decoder_sequence(s, i, &taille) == POINT_INVALIDE) {
            // The start of the bad sequence, as a decoder error reports it.
            if (position) *position = i;
            return false;
        }
        i += taille;
    }
    return true;
}

std::string decoder_remplacement(std::string_view s) {
    std::string sortie;
    sortie.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t taille;
        const char32_t c = decoder_sequence(s, i, &taille);
        if (c == POINT_INVALIDE) {
            ajouter_utf8(sortie, REMPLACEMENT);
        } else {
            sortie.append(s, i, taille);
        }
        i += taille;
    }
    return sortie;
}

std::string utf8_echappe(std::string_view s) {
    if (utf8_valide(s)) return std::string(s);
    std::string sortie;
    sortie.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t debut = i;
        if (lire_point(s, i) != POINT_INVALIDE) {
            sortie.append(s, debut, i - debut);
            continue;
        }
        sortie += "\\x";
        ajouter_hex(sortie, static_cast<unsigned char>(s[debut]), 2);
    }
    return sortie;
}

std::size_t longueur(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) lire_point(s, i);
    return n;
}

std::string tronquer(std::string_view s, std::size_t n) {
    return std::string(s.substr(0, octet_du_point(s, n)));
}

std::string sous_texte(std::string_view s, std::size_t debut, std::size_t n) {
    const std::size_t a = octet_du_point(s, debut);
    const std::string_view reste = s.substr(a);
    return std::string(reste.substr(0, octet_du_point(reste, n)));
}

std::string nettoyer(std::string_view s) {
    std::size_t debut = 0;
    while (debut < s.size()) {
        std::size_t i = debut;
        if (!est_blanc(lire_point(s, i))) break;
        debut = i;
    }
    // Walks forward so that multi-byte blanks at the end are seen whole.
    std::size_t fin = debut;
    for (std::size_t i = debut; i < s.size();) {
        if (!est_blanc(lire_point(s, i))) fin = i;
    }
    return std::string(s.substr(debut, fin - debut));
}

std::string minuscules(std::string_view s) {
    if (est_ascii(s)) {
        std::string sortie(s);
        for (char& c : sortie) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return sortie;
    }
    return depuis_icu(vers_icu(s).toLower(icu::Locale::getRoot()));
}

std::string majuscules(std::string_view s) {
    if (est_ascii(s)) {
        std::string sortie(s);
        for (char& c : sortie) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return sortie;
    }
    return depuis_icu(vers_icu(s).toUpper(icu::Locale::getRoot()));
}

std::string replier_casse(std::string_view s) {
    if (est_ascii(s)) return minuscules(s);
    return depuis_icu(vers_icu(s).foldCase(U_FOLD_CASE_DEFAULT));
}

std::vector<std::string> decouper_blancs(std::string_view s) {
    std::vector<std::string> pieces;
    std::size_t debut = 0;
    bool dans_piece = false;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t ici = i;
        const bool blanc = est_blanc(lire_point(s, i));
        if (blanc && dans_piece) {
            pieces.emplace_back(s.substr(debut, ici - debut));
            dans_piece = false;
        } else if (!blanc && !dans_piece) {
            debut = ici;
            dans_piece = true;
        }
    }
    if (dans_piece) pieces.emplace_back(s.substr(debut));
    return pieces;
}

std::string forme_nfc(std::string_view s) {
    if (est_ascii(s)) return std::string(s);
    UErrorCode statut = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(statut);
    if (U_FAILURE(statut) || nfc == nullptr) return std::string(s);
    const icu::UnicodeString forme = nfc->normalize(vers_icu(s), statut);
    if (U_FAILURE(statut)) return std::string(s);
    return depuis_icu(forme);
}

std::string premiere_ligne(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t debut = i;
        switch (lire_point(s, i)) {
            case U'\n':
            case U'\r':
            case U'\v':
            case U'\f':
            case 0x1C:
            case 0x1D:
            case 0x1E:
            case 0x85:
            case 0x2028:
            case 0x2029: return std::string(s.substr(0, debut));
            default: break;
        }
    }
    return std::string(s);
}

std::string sans_controles(std::string_view s) {
    std::string sortie;
    sortie.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t debut = i;
        const char32_t c = lire_point(s, i);
        if (c != POINT_INVALIDE && u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR) continue;
        sortie.append(s, debut, i - debut);
    }
    return sortie;
}

std::string echapper_controles(std::string_view s) {
    std::string sortie;
    sortie.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t debut = i;
        const char32_t c = lire_point(s, i);
        if (c == POINT_INVALIDE || u_charType(static_cast<UChar32>(c)) != U_CONTROL_CHAR) {
            sortie.append(s, debut, i - debut);
        } else if (c == U'\n') {
            sortie += "\\n";
        } else if (c == U'\r') {
            sortie += "\\r";
        } else if (c == U'\t') {
            sortie += "\\t";
        } else if (c < 0x100) {
            sortie += "\\x";
            ajouter_hex(sortie, static_cast<unsigned>(c), 2);
        } else {
            sortie += "\\u";
            ajouter_hex(sortie, static_cast<unsigned>(c), 4);
        }
    }
    return sortie;
}

std::string repr_texte(std::string_view s) {
    const bool apostrophe = s.find('\'') != std::string_view::npos;
    const bool guillemet = s.find('"') != std::string_view::npos;
    const char quote = apostrophe && !guillemet ? '"' : '\'';
    std::string sortie(1, quote);
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t debut = i;
        const char32_t c = lire_point(s, i);
        if (c == POINT_INVALIDE) {
            // An undecodable byte shows the way a surrogate-escaped one would.
            sortie += "\\udc";
            ajouter_hex(sortie, static_cast<unsigned char>(s[debut]), 2);
        } else if (c == static_cast<char32_t>(quote) || c == U'\\') {
            sortie += '\\';
            sortie += static_cast<char>(c);
        } else if (c == U'\t') {
            sortie += "\\t";
        } else if (c == U'\n') {
            sortie += "\\n";
        } else if (c == U'\r') {
            sortie += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            sortie += "\\x";
            ajouter_hex(sortie, c, 2);
        } else if (c < 0x7F || est_imprimable(c)) {
            sortie.append(s, debut, i - debut);
        } else if (c <= 0xFF) {
            sortie += "\\x";
            ajouter_hex(sortie, c, 2);
        } else if (c <= 0xFFFF) {
            sortie += "\\u";
            ajouter_hex(sortie, c, 4);
        } else {
            sortie += "\\U";
            ajouter_hex(sortie, c, 8);
        }
    }
    sortie += quote;
    return sortie;
}

std::string remplacer_tout(std::string s, std::string_view de, std::string_view par) {
    if (de.empty()) return s;
    for (std::size_t pos = s.find(de); pos != std::string::npos; pos = s.find(de, pos + par.size()))
        s.replace(pos, de.size(), par);
    return s;
}

}  // namespace vistrel
