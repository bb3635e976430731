// The operator's project files: the list, opening (strict), creating (never over a file),
// deleting, saving under a name (queued, deferred while a capture is in flight), and the reset
// that opening and creating share. Two names are one project when their file names agree after
// case folding: case does not count, accents do.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/studio/divertissements.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::autopilot {

namespace fs = std::filesystem;

namespace {

std::string nom_plie(const fs::path& fichier) { return replier_casse(fichier.filename().string()); }

bool reserve(const std::string& nom) { return nom_plie(chemin_projet(nom)) == nom_plie(chemin_projet(Passerelle::TRAVAIL)); }

bool existe(const fs::path& fichier) {
    const std::string cible = nom_plie(fichier);
    const auto chemins = lister_projets();
    return std::any_of(chemins.begin(), chemins.end(), [&](const fs::path& p) { return nom_plie(p) == cible; });
}

std::string guillemets(const std::string& nom) { return "« " + nom + " »"; }

}  // namespace

std::vector<std::string> Passerelle::recharger_projets() {
    std::vector<std::string> noms;
    for (const fs::path& p : lister_projets()) {
        std::string stem = p.stem().string();
        if (stem != TRAVAIL) noms.push_back(std::move(stem));
    }
    projets.store(std::make_shared<const std::vector<std::string>>(noms));
    return noms;
}

// Renamed on the loop only, which is where the commands ask.
std::string Passerelle::nom_projet() const { return projet->nom; }

bool Passerelle::charger_projet(const std::string& nom) {
    const auto garde = _edition_fichiers();
    if (!garde.owns_lock()) return false;
    if (studio && studio->videos && studio->videos->occupe()) {
        _log("warn", "Arrêtez la vidéo avant de changer de projet");
        return false;
    }
    return _charger_projet(nom);
}

bool Passerelle::nouveau_projet(const std::string& nom) {
    const auto garde = _edition_fichiers();
    if (!garde.owns_lock()) return false;
    if (studio && studio->videos && studio->videos->occupe()) {
        _log("warn", "Arrêtez la vidéo avant de changer de projet");
        return false;
    }
    return _nouveau_projet(nom);
}

bool Passerelle::supprimer_projet(const std::string& nom) {
    const auto garde = _edition_fichiers();
    if (!garde.owns_lock()) return false;
    return _supprimer_projet(nom);
}

bool Passerelle::enregistrer_projet(const std::string& nom) {
    std::lock_guard l(_verrou_projets);
    return _enregistrer_projet(nom);
}

void Passerelle::_compter_nouveau_fichier() {
    const double attente = _nouveaux_fichiers.prendre();
    if (attente <= 0.0) return;
    throw ErreurValeur("Trop de projets créés en peu de temps : réessayez dans " +
                       std::to_string(static_cast<long>(std::ceil(attente))) + " s");
}

bool Passerelle::_charger_projet(const std::string& nom) {
    std::shared_ptr<Projet> ouvert;
    try {
        ouvert = std::make_shared<Projet>(Projet::charger(chemin_projet(nom), true));
    } catch (const ErreurValeur& e) {
        _log("error", e.what());
        return false;
    } catch (const ErreurOS& e) {
        _log("error", e.what());
        return false;
    } catch (const fs::filesystem_error& e) {
        _log("error", e.what());
        return false;
    }
    _changer_projet(ouvert);
    recharger_projets();
    nettoyer_orphelines();
    restaurer_dossier_videos();
    _sauver_travail();
    const std::string nom_ouvert = ouvert->nom.empty() ? nom : ouvert->nom;
    _log("info", "Projet " + guillemets(nom_ouvert) + " chargé (" + std::to_string(ouvert->toutes_zones().size()) +
                     " zone(s))");
    return true;
}

bool Passerelle::_nouveau_projet(const std::string& nom) {
    const std::string propre = tronquer(nettoyer(nom), 60);
    if (propre.empty() || reserve(propre)) {
        _log("error", "Choisissez un nom de projet non réservé");
        return false;
    }
    const fs::path fichier = chemin_projet(propre);
    if (existe(fichier)) {
        _log("error", "Ce projet existe déjà : choisissez un autre nom");
        return false;
    }
    _compter_nouveau_fichier();
    // The empty folder, not none: the library leaves its folder for this project.
    auto neuf = std::make_shared<Projet>(propre, Projet::Plans{}, Reglages{}, std::string());
    if (!neuf->enregistrer(fichier, true)) {
        _log("error", "Projet " + guillemets(propre) + " : création impossible, travail conservé");
        return false;
    }
    _changer_projet(neuf);
    restaurer_dossier_videos();
    _sauver_travail();
    recharger_projets();
    _log("info", "Nouveau projet " + guillemets(propre) + " — page blanche");
    return true;
}

bool Passerelle::_supprimer_projet(const std::string& nom) {
    const std::string propre = nettoyer(nom);
    if (propre.empty() || reserve(propre)) return false;
    const fs::path fichier = chemin_projet(propre);
    std::error_code ec;
    if (!fs::remove(fichier, ec)) {
        if (ec && ec != std::errc::no_such_file_or_directory)
            _log("error", "Projet " + guillemets(propre) + " : suppression impossible (" +
                              message_erreur(erreur_errno(ec.value(), fichier.string())) + ")");
        return false;
    }
    // What is on screen lives in the working file: only the named version goes.
    if (projet->nom == propre) {
        projet->nom.clear();
        _sauver_travail();
    }
    recharger_projets();
    _log("info", "Projet " + guillemets(propre) + " supprimé");
    return true;
}

bool Passerelle::_enregistrer_projet(const std::string& nom, bool compte) {
    std::string cible = tronquer(nettoyer(nom), 60);
    if (cible.empty()) cible = projet->nom;
    if (cible.empty()) cible = "projet";
    if (reserve(cible)) {
        _log("error", "Ce nom est réservé au travail en cours");
        return false;
    }
    const std::shared_ptr<Projet> origine = projet;
    // Over the project's own file only when the path is the very same, case included.
    const bool nouveau = origine->nom.empty() || chemin_projet(origine->nom) != chemin_projet(cible);
    const bool attendu = std::find(_enregistrements_attendus.begin(), _enregistrements_attendus.end(), cible) !=
                         _enregistrements_attendus.end();
    // A save waiting for a capture was counted when it was asked.
    if (nouveau && !compte && !attendu && !existe(chemin_projet(cible))) _compter_nouveau_fichier();
    if (_captures_en_vol()) {
        if (!attendu) _enregistrements_attendus.push_back(cible);
        _log("info", "Enregistrement en attente de la capture en cours");
        return false;
    }
    _retenir_dossier_videos();
    auto copie = std::make_shared<Projet>(Projet::from_dict(origine->to_dict()));
    copie->nom = cible;
    auto ecrire = [this, origine, copie, cible, nouveau]() -> bool {
        // Judged when the job runs: a save queued before it may have taken the name.
        if (nouveau && existe(chemin_projet(cible))) {
            _log("error", "Ce projet existe déjà : choisissez un autre nom");
            return false;
        }
        if (!_ecrire_snapshot(*copie, cible, nouveau)) return false;
        // Renamed on the loop, which edits the project without a lock, and only when it is still
        // the project saved: one opened meanwhile is left alone.
        _a_la_boucle([this, origine, cible] {
            std::lock_guard l(_verrou_projets);
            if (projet != origine) return;
            origine->nom = cible;
            _sauver_travail();
        });
        recharger_projets();
        _log("info", "Projet " + guillemets(cible) + " enregistré");
        return true;
    };
    if (!_moteurs_en_fond) return ecrire();
    // No key: two saves are never merged.
    auto vie = _vie_sauvegardes;
    _sauvegardes->ajouter(
        [vie, ecrire = std::move(ecrire)]() -> bool {
            std::shared_lock l(vie->m);
            return vie->vivante && ecrire();
        },
        std::nullopt);
    return false;
}

void Passerelle::_changer_projet(std::shared_ptr<Projet> nouveau) {
    if (!_enregistrements_attendus.empty()) _log("warn", "Projet changé : enregistrement en attente annulé");
    _enregistrements_attendus.clear();
    _poses_demandes.clear();
    _dossier_en_cours.reset();
    projet = std::move(nouveau);
    _publier_projet();
    _changements_projet.fetch_add(1);
    _essai.reset();
    _ancrages.clear();
    _resultats_mouvements.vider();
    _pose_perimee_depuis.clear();
    _pose_perimee_dite.clear();
    {
        std::lock_guard l(_verrou_moteurs);
        _files_moteurs.clear();
    }
    if (studio)
        if (const auto runtimes = studio->runtimes())
            for (const auto& [id, rt] : *runtimes) {
                if (!rt) continue;
                _arreter(rt, "Changement de projet");
                rt->active_shot.store(nullptr);
                rt->groupes.store(std::make_shared<const std::map<std::int64_t, Json>>());
                rt->groupes_date.store(0.0);
            }
    table = _table_sur(projet);
    _realisateur = std::make_shared<Realisateur>(projet, _realisateur->alea);
    // The motor threads read whether the director is suspended: the new one is not.
    _publier_suspension();
    _etats.clear();
    _creations.vider();
    _brouillon_divert.clear();
    _brouillon_images.clear();
    _apercus_demandes.clear();
    _apercus_pris.clear();
    _vues.clear();
    std::lock_guard l(_verrou_dit);
    _dit.clear();
}

}  // namespace vistrel::autopilot
