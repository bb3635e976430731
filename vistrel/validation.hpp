#pragma once
// The check every number from outside passes before it reaches a setting or a motor.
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

}  // namespace vistrel
