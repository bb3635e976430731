/*
 * Answers video commands with refusals: commander gives a command id one reply, built by _executer
 * or from its exception, and stores it for repeats.
 */
#include "vistrel/studio/divertissements.hpp"

#include <exception>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel::studio {

Json VideosDivertissement::commander(const Json& commande, InstantPerf now, std::optional<double> horloge) {
    // Outside the try, so a missing identifier reaches the caller as an exception and nothing is
    // stored.
    const std::string id = identifiant_requete(commande, REQUETE_MAX);
    if (id.empty()) throw ErreurValeur("Identifiant de commande manquant");
    // A repeated identifier gets its first reply back, without a second run or journal entry.
    if (const Json* connu = commandes.trouver(id)) return *connu;
    Json r;
    try {
        r = _executer(commande, now, horloge);
    } catch (const std::exception& e) {
        // A failure becomes a stored reply too.
        r = Json{{"ok", false}, {"message", tronquer(e.what(), 160)}};
    }
    if (!booleen_ou(r, "ok", false) && journal) journal("error", texte_ou(r, "message", ""));
    commandes.stocker(id, r);
    return r;
}

void VideosDivertissement::lancer(const std::string&, double, const std::string&, bool) {
    throw ErreurValeur("Vidéo désactivée ou indisponible");
}

// The action only chooses the wording; ok is false in all three cases.
Json VideosDivertissement::_executer(const Json& commande, InstantPerf, std::optional<double>) {
    const std::string action = texte_ou(commande, "action", "");
    const char* refus = action == "video_play"   ? "Vidéo désactivée ou indisponible"
                        : action == "video_stop" ? "Cette lecture n'est plus en cours"
                                                 : "Commande vidéo inconnue";
    return Json{{"ok", false}, {"message", refus}};
}

}  // namespace vistrel::studio
