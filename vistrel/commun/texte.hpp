#pragma once
// UTF-8 text rules: every "first N characters" counts code points, never bytes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel {

// True when s is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
// On failure, *position receives the byte offset of the first invalid byte.
bool utf8_valide(std::string_view s, std::size_t* position = nullptr);
// Decodes with U+FFFD in place of each invalid sequence.
std::string decoder_remplacement(std::string_view s);
// Valid UTF-8 from a text another process or a library gave: each byte that starts no valid
// sequence written as \xNN, the way an escaped log line shows it; a valid text is kept as is.
std::string utf8_echappe(std::string_view s);

// Code point read by lire_point for an invalid byte.
constexpr char32_t POINT_INVALIDE = 0xFFFFFFFF;
// The code point starting at s[i], moving i past it; an invalid byte gives POINT_INVALIDE and
// moves i by one (the way longueur() counts). i must be < s.size().
char32_t lire_point(std::string_view s, std::size_t& i);
// Appends the UTF-8 form of c (c assumed a scalar value).
void ajouter_utf8(std::string& sortie, char32_t c);

// Number of code points (s assumed valid; invalid bytes count one each).
std::size_t longueur(std::string_view s);
// The first n code points.
std::string tronquer(std::string_view s, std::size_t n);
// Code points [debut, debut + n).
std::string sous_texte(std::string_view s, std::size_t debut, std::size_t n = std::string::npos);

// Strips Unicode white space at both ends (Python's str.strip()).
std::string nettoyer(std::string_view s);
// Lower case (Python's str.lower(), through ICU, locale-independent).
std::string minuscules(std::string_view s);
std::string majuscules(std::string_view s);
// Full case folding (Python's str.casefold()).
std::string replier_casse(std::string_view s);
// The pieces between runs of white space, blanks at both ends dropped (Python's str.split()
// without argument, \x1c-\x1f counted as blanks too).
std::vector<std::string> decouper_blancs(std::string_view s);
// Unicode canonical composition (NFC).
std::string forme_nfc(std::string_view s);
// The text up to the first line break (\n, \r, \v, \f, \x1c-\x1e, \x85, U+2028, U+2029);
// the whole text when it has none.
std::string premiere_ligne(std::string_view s);
// Removes control characters (Unicode category Cc) except none; used on peer texts before
// they are logged or shown.
std::string sans_controles(std::string_view s);
// The control characters (category Cc) written as escapes (\r, \n, \t, else \xNN or \uNNNN),
// so that an outside text makes one log line; the rest is kept, invalid bytes included.
std::string echapper_controles(std::string_view s);
// Every occurrence of `de` replaced by `par`, left to right (Python's str.replace).
std::string remplacer_tout(std::string s, std::string_view de, std::string_view par);
// Python's repr() of a text: single quotes unless the text holds ' and no ", escapes.
std::string repr_texte(std::string_view s);

}  // namespace vistrel
