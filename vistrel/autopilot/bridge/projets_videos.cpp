// Each project remembers its clip folder and hands it to the library when it opens; the folder
// the operator picks becomes the project's. Only the folder's path crosses: the switch runs on
// the library's own thread and the bridge never waits for it.
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/studio/divertissements.hpp"

namespace vistrel::autopilot {

void Passerelle::restaurer_dossier_videos() {
    studio::BibliothequeVideos* bibliotheque = _catalogue_videos();
    std::shared_ptr<Projet> voulu;
    std::shared_ptr<const JetonDossier> jeton;
    std::string dossier;
    {
        std::lock_guard l(_verrou_projets);
        if (!bibliotheque || !projet->dossier_videos) return;
        voulu = projet;
        jeton = std::make_shared<const JetonDossier>();
        _dossier_en_cours = jeton;
        dossier = *projet->dossier_videos;
    }
    try {
        bibliotheque->demander_dossier_projet(dossier, [this, vie = _vie_sauvegardes, voulu, jeton](std::exception_ptr erreur) {
            std::shared_lock v(vie->m);
            if (!vie->vivante) return;
            // The project is edited on the loop only: the answer is applied there.
            _a_la_boucle([this, voulu, jeton, erreur] { termine(voulu, jeton, erreur); });
        });
    } catch (const std::exception& e) {
        // The token stays: saves keep the project's folder rather than take the library's.
        _log("error", std::string("Dossier vidéo du projet non restauré : ") + e.what());
    }
}

void Passerelle::termine(const std::shared_ptr<Projet>& voulu, const std::shared_ptr<const JetonDossier>& jeton,
                         std::exception_ptr erreur) {
    std::lock_guard l(_verrou_projets);
    // Another project, a newer restoration or the operator's pick came first.
    if (projet != voulu || _dossier_en_cours != jeton) return;
    if (erreur) {
        _log("error", "Dossier vidéo du projet non restauré : " + message_erreur(erreur));
        return;
    }
    _dossier_en_cours.reset();
    _sauver_travail();
}

void Passerelle::dossier_videos_choisi() {
    _a_la_boucle([this] {
        std::lock_guard l(_verrou_projets);
        _dossier_en_cours.reset();
        _sauver_travail();
    });
}

}  // namespace vistrel::autopilot
