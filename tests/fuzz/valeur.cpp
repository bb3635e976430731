// Value conversions over any JSON value (or any text): each gives a result of its kind or one
// of its documented errors.
#include <cmath>

#include "exiger.hpp"
#include "valeurs.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/validation.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    for (const Json& v : fuzz::valeurs_de(fuzz::texte(donnees, taille))) {
        try {
            const double r = en_reel(v);
            if (v.is_boolean()) EXIGER(r == (v.get<bool>() ? 1.0 : 0.0));
        } catch (const ErreurValeur&) {
        } catch (const ErreurType&) {
            EXIGER(v.is_null() || v.is_array() || v.is_object());
        }
        try {
            const std::int64_t n = en_entier(v);
            if (v.is_number_integer() && !v.is_number_unsigned()) EXIGER(n == v.get<std::int64_t>());
        } catch (const ErreurValeur&) {
        } catch (const ErreurDepassement&) {
        } catch (const ErreurType&) {
            EXIGER(v.is_null() || v.is_array() || v.is_object());
        }
        try {
            EXIGER(std::isfinite(finite_float(v)));
        } catch (const ErreurValeur&) {
        } catch (const ErreurType&) {
        }
        (void)vrai(v);
        (void)texte_de(v);
        EXIGER(!nom_genre(v).empty());
        if (v.is_object()) {
            for (auto& [k, e] : v.items()) {
                (void)membre(v, k);
                (void)texte_ou(v, k, "d");
                (void)booleen_ou(v, k, false);
            }
        }
    }
    return 0;
}
