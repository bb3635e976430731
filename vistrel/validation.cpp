#include "vistrel/validation.hpp"

#include <cmath>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel {

double finite_float(double valeur) {
    if (!std::isfinite(valeur)) throw ErreurValeur(VALEUR_FINIE_REQUISE);
    return valeur;
}

double finite_float(const Json& valeur) { return finite_float(en_reel(valeur)); }

}  // namespace vistrel
