#pragma once
// Tolerant conversions over JSON values, with the rules of the original system.
#include <cstdint>
#include <string>
#include <string_view>

#include "vistrel/commun/json.hpp"

namespace vistrel {

// float(v): number unchanged, bool as 1.0/0.0, text holding a decimal number with optional
// surrounding Unicode blanks, underscores between digits, and the words inf, infinity, nan
// (any case, optional sign). Infinity and NaN are returned as such (finite_float refuses them).
// A text that does not read throws ErreurValeur "impossible de convertir en nombre : 'abc'";
// null, a list or a mapping throws ErreurType.
double en_reel(const Json& v);
double reel_depuis_texte(std::string_view texte);

// int(v): integer unchanged, bool as 1/0, real truncated toward zero (NaN throws ErreurValeur,
// an infinity or an out-of-range real ErreurDepassement), text holding an integer literal with
// optional blanks, sign and underscores ("3.5" as text throws ErreurValeur);
// null, a list or a mapping throws ErreurType.
std::int64_t en_entier(const Json& v);

// Truth value: null, false, 0, 0.0, "", [] and {} are false; everything else is true
// (the text "false" included).
bool vrai(const Json& v);

// Text form (Python's str()): null -> "None", true -> "True", integers in decimal,
// reals as repr_reel, texts unchanged; lists and mappings as Python shows them
// ([1, 'a', None], {'a': True}), their texts quoted and escaped as repr_texte does.
std::string texte_de(const Json& v);

// Short kind name of a value for messages: "rien", "booléen", "entier", "réel", "texte",
// "liste", "dictionnaire".
std::string nom_genre(const Json& v);

// Member lookups that never throw: the default when absent or of the wrong kind.
const Json* membre(const Json& objet, std::string_view cle);
std::string texte_ou(const Json& objet, std::string_view cle, std::string_view defaut);
bool booleen_ou(const Json& objet, std::string_view cle, bool defaut);

}  // namespace vistrel
