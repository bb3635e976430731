#pragma once
// The machine's network cards as the interface names them.
#include <string>

namespace vistrel::reseau {

// The name to show for the interface `nom`: on Linux the system's own name, unchanged.
std::string libelle_prise(const std::string& nom, bool rafraichir = false);

}  // namespace vistrel::reseau
