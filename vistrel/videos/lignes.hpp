#pragma once
// The rows of the clip catalogue as the state file keeps them, and the rule that reads one back:
// no number that is not finite nor any path leaves the file.
#include <optional>
#include <string>

#include "vistrel/commun/json.hpp"

namespace vistrel::videos {

// The name shown for a file: everything before its last dot.
std::string nom_affiche(const std::string& fichier);

// A stored row checked again: the row rebuilt with its checks reset ("Vérification en cours"),
// or none when it breaks a rule (identity of 32 lower-case hexadecimal digits, a file name
// nom_relu accepts, 0 ≤ debut < fin, both finite). Never fails.
std::optional<Json> relire_ligne(const Json& ligne);

}  // namespace vistrel::videos
