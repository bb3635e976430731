#pragma once
// The checks every number and every kept text from outside pass before they reach a setting,
// a motor, a state file or the log.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "vistrel/commun/json.hpp"

namespace vistrel {

inline constexpr const char* VALEUR_FINIE_REQUISE = "une valeur numérique finie est requise";

// Converts `valeur` to a real as en_reel() does (numbers, booleans as 1.0/0.0, decimal texts
// with blanks, underscores between digits and the words inf/infinity/nan) and refuses a
// non-finite result. No bounds: clamping belongs to the callers.
// Throws ErreurValeur for an unreadable text (the conversion's words) and for a non-finite
// result (VALEUR_FINIE_REQUISE), ErreurType for null, a list or a mapping.
double finite_float(const Json& valeur);
double finite_float(double valeur);

// Native numbers: booleans and integers convert as the JSON ones do.
template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, double>)
double finite_float(T valeur) {
    if constexpr (std::is_same_v<T, bool>) {
        return valeur ? 1.0 : 0.0;
    } else {
        return finite_float(static_cast<double>(valeur));
    }
}

// A text from outside that has no bound of its own (a name the store cuts later, a message)
// is refused past this many characters.
inline constexpr std::size_t TEXTE_MAX = 1024;
// Addresses and folders: long enough for any real one, never a megabyte in a state file.
inline constexpr std::size_t ADRESSE_MAX = 4096;

enum class Longueur { refuser, couper };

// The rule every text from outside that the engine keeps passes (a name, a label, an address, a
// key, a choice), whatever the command: no control character (category Cc: NUL, ESC, CR, LF…),
// since the text may reach a state file, a page and the engine log; at most `max` characters
// (code points), a longer one refused, or cut to `max` when `longueur` says so. `nom` is the
// member named in the refusal and `quoi` what it holds ("un texte", "un nom").
// Throws ErreurValeur "<nom> : <quoi> ne peut pas contenir de caractères de contrôle" and
// "<nom> : <max> caractères au plus".
std::string texte_exterieur(std::string_view nom, std::string texte, std::size_t max,
                            Longueur depassement = Longueur::refuser, std::string_view quoi = "un texte");

// A choice among fixed words, compared exactly; the word itself is never quoted back (it may be
// anything). Throws ErreurValeur "<nom> : choix inconnu (<the choices, joined by ", ">)".
const std::string& choix_exterieur(std::string_view nom, const std::string& texte,
                                   std::initializer_list<std::string_view> choix);

}  // namespace vistrel
