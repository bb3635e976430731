#include "vistrel/studio/ecriture_differee.hpp"

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"

namespace vistrel::studio {

std::string texte_echec(const std::exception& e) {
    std::string texte = nettoyer(e.what());
    if (texte.empty()) texte = nom_type(e);
    return tronquer(premiere_ligne(texte), 160);
}

void rapporter_echec(const std::string& nom, const std::string& texte,
                     const std::function<void(const std::string&)>& signaler) {
    journal::logger("vistrel.studio.ecriture_differee").warning("Enregistrement (%s) impossible : %s", nom, texte);
    if (!signaler) return;
    try {
        signaler("Réglages non enregistrés : " + texte);
    } catch (...) {
        // The failure still counts as reported.
    }
}

}  // namespace vistrel::studio
