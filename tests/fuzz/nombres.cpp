// Number forms: the shortest text of a real reads back to the same real, the decimal reader
// and the rounding helpers never fail outside their documented errors.
#include <cmath>
#include <cstring>

#include "exiger.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/valeur.hpp"

using namespace vistrel;

namespace {

void verifier_reel(double x) {
    const std::string t = repr_reel(x);
    if (std::isnan(x)) {
        EXIGER(t == "nan");
        return;
    }
    if (std::isinf(x)) {
        EXIGER(t == (x > 0 ? "inf" : "-inf"));
        return;
    }
    double relu = 0;
    EXIGER(lire_decimal(t, relu));
    EXIGER(std::memcmp(&relu, &x, sizeof x) == 0);
    EXIGER(reel_depuis_texte(t) == x);
    (void)fixe(x, 3);
    (void)arrondi(x, 2);
    (void)arrondi_entier(x);
    try {
        (void)arrondi_int(x);
    } catch (const ErreurDepassement&) {
    }
    try {
        (void)modulo(x, 360.0);
        (void)division_entiere(x, 7.0);
    } catch (const ErreurValeur&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    const std::string_view s = fuzz::texte(donnees, taille);
    double x = 0;
    if (lire_decimal(s, x)) verifier_reel(x);
    try {
        verifier_reel(reel_depuis_texte(s));
    } catch (const ErreurValeur&) {
    }
    // The raw bytes as a double and as integers.
    if (taille >= 8) {
        double brut;
        std::memcpy(&brut, donnees, 8);
        verifier_reel(brut);
        std::int64_t a, b = 1;
        std::memcpy(&a, donnees, 8);
        if (taille >= 16) std::memcpy(&b, donnees + 8, 8);
        try {
            const std::int64_t m = modulo(a, b);
            EXIGER(b == 0 || m == 0 || (m < 0) == (b < 0));
            (void)division_entiere(a, b);
        } catch (const ErreurValeur&) {
            EXIGER(b == 0);
        } catch (const ErreurDepassement&) {
        }
    }
    return 0;
}
