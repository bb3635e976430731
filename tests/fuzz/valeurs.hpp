#pragma once
// Inputs read as JSON values, for the targets of the value readers.
#include <optional>
#include <string_view>
#include <vector>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/json.hpp"

namespace fuzz {

// The input as one JSON document, or nothing when it does not read.
inline std::optional<vistrel::Json> json_de(std::string_view s) {
    try {
        return vistrel::lire_json(s);
    } catch (const vistrel::ErreurValeur&) {
        return std::nullopt;
    }
}

// The input as a text value, then as its JSON document when it reads as one.
inline std::vector<vistrel::Json> valeurs_de(std::string_view s) {
    std::vector<vistrel::Json> v{vistrel::Json(std::string(s))};
    if (auto j = json_de(s)) v.push_back(std::move(*j));
    return v;
}

}  // namespace fuzz
