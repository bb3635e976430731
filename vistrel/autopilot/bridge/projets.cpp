// The working project and its saves: every edit queues a copy of the whole project for the
// working file, at most one written and one waiting; the set-up of the last stop comes back at
// start; the thumbnails left by replaced or cancelled captures go once nothing uses them; and
// the guard under which file operations find every queued write on the disk.
//
// A save job and a library completion run on threads of their own: they touch the project only
// through the loop (_a_la_boucle), since the control room edits it without a lock.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "vistrel/autopilot/apercus.hpp"
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/autopilot/camera_cleanup.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/studio/divertissements.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::autopilot {

namespace fs = std::filesystem;

namespace {

// A job of the save queue that does nothing once the bridge is gone.
template <typename F>
std::function<bool()> tant_que_vivante(std::shared_ptr<Passerelle::VieSauvegardes> vie, F corps) {
    return [vie = std::move(vie), corps = std::move(corps)]() mutable -> bool {
        std::shared_lock l(vie->m);
        if (!vie->vivante) return false;
        return corps();
    };
}

}  // namespace

std::shared_ptr<TableCibles> Passerelle::_table_sur(const std::shared_ptr<Projet>& p) {
    return std::make_shared<TableCibles>(p, [this](const std::string& cle, const Personne& personne) {
        return _monde_du_sujet(cle, personne);
    });
}

bool Passerelle::_sauver_travail() {
    std::unique_lock l(_verrou_projets);
    _retenir_dossier_videos();
    // Through the file form: what reaches the disk is what a reader rebuilds, sharing nothing.
    auto copie = std::make_shared<const Projet>(Projet::from_dict(projet->to_dict()));
    if (!_moteurs_en_fond) {
        l.unlock();
        return _ecrire_snapshot(*copie, TRAVAIL);
    }
    try {
        _sauvegardes->ajouter(tant_que_vivante(_vie_sauvegardes, [this, copie] { return _ecrire_snapshot(*copie, TRAVAIL); }),
                              std::string(TRAVAIL));
    } catch (const std::exception& e) {
        _log("error", std::string("Projet « ") + TRAVAIL + " » non enregistré : " + e.what());
        return false;
    }
    return true;
}

bool Passerelle::_ecrire_snapshot(const Projet& snapshot, const std::string& nom, bool nouveau) {
    try {
        if (!snapshot.enregistrer(chemin_projet(nom), nouveau)) throw ErreurExecution("écriture refusée");
        return true;
    } catch (const std::exception& e) {
        // Nothing is retried: the next edit queues a newer copy.
        _log("error", "Projet « " + nom + " » non enregistré : " + e.what());
        return false;
    }
}

bool Passerelle::attendre_sauvegardes(double timeout) {
    if (timeout == std::numeric_limits<double>::infinity()) return _sauvegardes->attendre(std::nullopt);
    return _sauvegardes->attendre(timeout > 0.0 ? timeout : 0.0);
}

void Passerelle::_reprendre_travail() {
    std::shared_ptr<Projet> repris;
    try {
        const fs::path chemin = chemin_projet(TRAVAIL);
        if (!fs::exists(chemin)) return;
        repris = std::make_shared<Projet>(Projet::charger(chemin));
        // A damaged working file comes back named after it: the work is untitled.
        if (repris->nom == TRAVAIL) repris->nom.clear();
    } catch (const std::exception& e) {
        log_.warning("Travail en cours illisible : %s", e.what());
        return;
    }
    std::lock_guard l(_verrou_projets);
    projet = repris;
    table = _table_sur(projet);
    _realisateur = std::make_shared<Realisateur>(projet, _realisateur->alea);
    _publier_projet();
    _publier_suspension();
    const std::size_t zones = projet->toutes_zones().size();
    if (zones > 0 || !projet->cameras.empty()) log_.info("Auto pilot : travail repris (%d zone(s))", zones);
}

bool Passerelle::_captures_en_vol() const { return !_poses_demandes.empty() || !_apercus_demandes.empty(); }

void Passerelle::_finir_enregistrements() {
    std::lock_guard l(_verrou_projets);
    if (_captures_en_vol()) return;
    const std::vector<std::string> noms = std::exchange(_enregistrements_attendus, {});
    for (const std::string& nom : noms) _enregistrer_projet(nom, true);
    if (_apercus_a_nettoyer.empty()) return;
    if (!_moteurs_en_fond) {
        _nettoyer_apercus_annules();
        return;
    }
    // Behind the saves just queued, so that it reads the files they write.
    try {
        _sauvegardes->ajouter(tant_que_vivante(_vie_sauvegardes,
                                               [this] {
                                                   _nettoyer_apercus_annules();
                                                   return true;
                                               }),
                              std::string("apercus-annules"));
    } catch (const std::exception& e) {
        // The candidates stay for a later pass.
        _log("warn", std::string("Miniatures annulées à nettoyer : ") + e.what());
    }
}

void Passerelle::_nettoyer_apercus_annules() {
    std::set<std::string> candidats;
    {
        std::lock_guard l(_verrou_projets);
        candidats = _apercus_a_nettoyer;
    }
    const auto dire = [this](const std::exception& e) { _log("warn", std::string("Miniatures annulées à nettoyer : ") + e.what()); };
    std::set<std::string> inutilises;
    try {
        inutilises = preparer_nettoyage({}, candidats).orphelins;
    } catch (const std::exception& e) {
        dire(e);
        return;
    }
    // The live project is read and the files deleted on the loop, where captures are applied.
    _a_la_boucle([this, candidats, inutilises, dire]() mutable {
        std::lock_guard l(_verrou_projets);
        // A capture begun meanwhile may be about to use one of them.
        if (_captures_en_vol()) return;
        try {
            for (const std::string& cle : apercus_projet(*projet)) inutilises.erase(cle);
            for (const std::string& cle : inutilises) _supprimer_apercu(cle);
        } catch (const std::exception& e) {
            dire(e);
            return;
        }
        for (const std::string& cle : candidats) _apercus_a_nettoyer.erase(cle);
    });
}

void Passerelle::_supprimer_apercu(const std::string& cle) {
    const fs::path fichier = chemin_apercu(cle);
    if (::unlink(fichier.c_str()) != 0 && errno != ENOENT) lever_errno(errno, fichier.string());
}

studio::BibliothequeVideos* Passerelle::_catalogue_videos() const {
    return studio && studio->videos ? studio->videos->bibliotheque() : nullptr;
}

void Passerelle::_retenir_dossier_videos() {
    const auto* bibliotheque = _catalogue_videos();
    // The library's former folder must never overwrite the one a project is restoring.
    if (!bibliotheque || !bibliotheque->charge() || _dossier_en_cours) return;
    projet->dossier_videos = bibliotheque->dossier();
}

std::unique_lock<std::recursive_mutex> Passerelle::_edition_fichiers(bool dire) {
    // Bounded: this runs on the control-room thread, which a stuck disk must not freeze.
    const auto limite = std::chrono::steady_clock::now() + std::chrono::duration<double>(ATTENTE_EDITION_S);
    for (;;) {
        const double reste = std::chrono::duration<double>(limite - std::chrono::steady_clock::now()).count();
        if (!attendre_sauvegardes(reste > 0.0 ? reste : 0.0)) {
            if (dire) _log("warn", "Sauvegarde de projet en cours : réessayez");
            return {};
        }
        std::unique_lock l(_verrou_projets);
        // A job queued between the wait and the lock: wait again.
        if (attendre_sauvegardes(0.0)) return l;
    }
}

void Passerelle::_fermer_sauvegardes() {
    std::unique_lock l(_vie_sauvegardes->m);
    _vie_sauvegardes->vivante = false;
}

}  // namespace vistrel::autopilot
