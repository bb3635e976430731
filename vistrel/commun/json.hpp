#pragma once
// JSON values in member order, the three written forms, and a tolerant reader.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vistrel {

using Json = nlohmann::ordered_json;

enum class FormeJson {
    // State files: indent 2, non-ASCII written raw, ",\n" between items, ": " after keys.
    fichier,
    // Compact with ", " and ": ", every non-ASCII character as \uXXXX (surrogate pairs).
    compacte,
    // Compact with "," and ":", every non-ASCII character as \uXXXX.
    serree,
    // Compact with ", " and ": ", non-ASCII written raw (one line of a stream of JSON lines).
    ligne,
};

// Writes a value. Reals in their shortest form that reads back (repr_reel: "1.0", "1e-05"),
// non-finite reals as the bare words NaN, Infinity, -Infinity. No final line break.
// Throws ErreurValeur for a text that is not valid UTF-8.
std::string ecrire_json(const Json& valeur, FormeJson forme = FormeJson::compacte);

// Reads one JSON document. Accepts NaN, Infinity and -Infinity; refuses a UTF-8 byte-order
// mark, invalid UTF-8, control characters inside texts, trailing data and an empty text.
// Integers that fit stay integers (int64, then uint64); others become reals.
// Duplicate keys: the last one wins, at the place of the first.
// Throws ErreurValeur whose message says what and where ("... : ligne L colonne C (car. N)").
Json lire_json(std::string_view texte);

}  // namespace vistrel
