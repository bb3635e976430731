// The bridge port's rules: a movement order or a creation sent again with the same request id
// is not carried out twice; the stand-in's camera removal writes the documents alone.
#include "vistrel/autopilot/passerelle_app.hpp"

#include <string>

#include "vistrel/commun/requetes.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel::app {

void Passerelle::retirer_camera(std::int64_t /*camera_id*/, const transactions::Documents& documents) {
    transactions::ecrire_transaction(documents);
}

bool Passerelle::commander_mouvement(const Json& commande) {
    const std::string id = identifiant_requete(commande, REQUETE_MAX);
    if (!id.empty())
        if (const Json* connu = _resultats_mouvements.trouver(id)) return booleen_ou(*connu, "ok", false);
    Json r = _executer_mouvement(commande);
    if (!booleen_ou(r, "ok", false)) _page("warn", texte_ou(r, "message", ""));
    if (!id.empty()) _resultats_mouvements.stocker(id, r);
    return booleen_ou(r, "ok", false);
}

Json Passerelle::_executer_mouvement(const Json& commande) {
    return Json{{"ok", false},
                {"action", texte_ou(commande, "action", "")},
                {"message", "Mouvement indisponible : consultez le journal"}};
}

std::optional<std::int64_t> Passerelle::divert_creer(std::int64_t camera_id, const std::string& requete) {
    const std::string id = tronquer(requete, REQUETE_MAX);
    if (!id.empty())
        if (const CreationRetenue* connue = _creations.trouver(id))
            return connue->camera_id == camera_id ? connue->divert_id : std::nullopt;
    const std::uint64_t projet = _projet_courant();
    // A creation that crossed a project change says nothing about the new project.
    auto retenir = [&](std::optional<std::int64_t> cree) {
        if (!id.empty() && _projet_courant() == projet) _creations.stocker(id, CreationRetenue{camera_id, cree});
    };
    std::optional<std::int64_t> cree;
    try {
        cree = _creer_mouvement(camera_id);
    } catch (...) {
        // A click repeated after an error must not create a second movement.
        retenir(std::nullopt);
        throw;
    }
    retenir(cree);
    return cree;
}

}  // namespace vistrel::app
