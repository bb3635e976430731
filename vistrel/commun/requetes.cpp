#include "vistrel/commun/requetes.hpp"

#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel {

std::string identifiant_requete(const Json& commande, std::size_t coupe) {
    const Json* v = membre(commande, "requete");
    // A null id would otherwise become one shared text for every sender.
    if (!v || v->is_null()) return {};
    return tronquer(texte_de(*v), coupe);
}

}  // namespace vistrel
