#include "vistrel/reseau/reseau.hpp"

namespace vistrel::reseau {

// Linux has no listing of readable port names: every interface is its own label.
std::string libelle_prise(const std::string& nom, bool) { return nom; }

}  // namespace vistrel::reseau
