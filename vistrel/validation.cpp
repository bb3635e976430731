/*
 * Each check hands back a usable value or throws, and nothing is remembered between calls.
 */
#include "vistrel/validation.hpp"

#include <cmath>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel {

double finite_float(double valeur) {
    if (!std::isfinite(valeur)) throw ErreurValeur(VALEUR_FINIE_REQUISE);
    return valeur;
}

double finite_float(const Json& valeur) { return finite_float(en_reel(valeur)); }

std::string texte_exterieur(std::string_view nom, std::string texte, std::size_t max, Longueur depassement,
                            std::string_view quoi) {
    // A size change after sans_controles means a control character was present. Testing this
    // before the length refuses such a text even when Longueur::couper would have cut the
    // character away.
    if (sans_controles(texte).size() != texte.size())
        throw ErreurValeur(std::string(nom) + " : " + std::string(quoi) + " ne peut pas contenir de caractères de contrôle");
    if (longueur(texte) > max) {
        if (depassement == Longueur::couper) return tronquer(texte, max);
        throw ErreurValeur(std::string(nom) + " : " + std::to_string(max) + " caractères au plus");
    }
    return texte;
}

// The result refers to the argument itself, not to a copy, so a caller that passes a temporary
// must not keep the reference past that expression.
const std::string& choix_exterieur(std::string_view nom, const std::string& texte,
                                   std::initializer_list<std::string_view> choix) {
    std::string liste;
    for (const auto c : choix) {
        if (texte == c) return texte;
        liste += (liste.empty() ? "" : ", ") + std::string(c);
    }
    throw ErreurValeur(std::string(nom) + " : choix inconnu (" + liste + ")");
}

}  // namespace vistrel
