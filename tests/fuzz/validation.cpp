// finite_float on any value: a finite real, or its documented refusals.
#include <cmath>

#include "exiger.hpp"
#include "valeurs.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/validation.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    for (const Json& v : fuzz::valeurs_de(fuzz::texte(donnees, taille))) {
        try {
            const double x = finite_float(v);
            EXIGER(std::isfinite(x));
            EXIGER(finite_float(x) == x);
        } catch (const ErreurValeur&) {
        } catch (const ErreurType&) {
            EXIGER(v.is_null() || v.is_array() || v.is_object());
        }
    }
    return 0;
}
