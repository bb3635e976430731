// A camera leaving the camera book leaves the Auto pilot at once: its plan in the current
// project, in the working file and in every saved project, in ONE grouped write with the
// caller's own files, then everything the bridge remembers of it and the thumbnails nothing
// else uses. The clean-up of cameras the book no longer holds repairs older deletions the same
// way, after a backup.
//
// Lock order: _verrou_projets before the camera book's lock, always. The clean-up reads the book
// (its list and its counter) under _verrou_projets; the application's deletion takes
// _verrou_projets (sous_projets) before the book's lock it holds around retirer_camera.
#include <stdlib.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "vistrel/autopilot/apercus.hpp"
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/autopilot/camera_cleanup.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/store.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/transactions.hpp"

namespace vistrel::autopilot {

namespace fs = std::filesystem;

namespace {

// The camera's plan leaves the project; zone, camera and movement ranks close up, order kept.
void sans_camera(Projet& p, const std::string& cle) {
    Projet::Plans restants;
    for (const auto& plan : p.cameras)
        if (plan && plan->camera_key != cle) restants.push_back(plan);
    p.cameras = std::move(restants);
    p.renumeroter_rangs();
    p.renumeroter_rangs_cameras();
    p.reordonner_divertissements({});
}

// A later document for the same file replaces the earlier one, in its place.
void poser(transactions::Documents& ecriture, const fs::path& chemin, const Json& document) {
    const fs::path normal = chemin.lexically_normal();
    for (auto& [c, d] : ecriture)
        if (c.lexically_normal() == normal) {
            d = document;
            return;
        }
    ecriture.emplace_back(chemin, document);
}

Json lire_strict(const fs::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    if (!f) lever_errno(errno, chemin.string());
    std::ostringstream texte;
    texte << f.rdbuf();
    if (f.bad()) lever_errno(errno ? errno : EIO, chemin.string());
    return lire_json(texte.str());
}

// A copy under its own name in `dossier`, keeping its modification time.
void copier(const fs::path& source, const fs::path& dossier) {
    const fs::path cible = dossier / source.filename();
    fs::copy_file(source, cible, fs::copy_options::overwrite_existing);
    fs::last_write_time(cible, fs::last_write_time(source));
}

}  // namespace

void Passerelle::sous_projets(const std::function<void()>& faire) {
    assert(_fil_boucle.load() == std::thread::id() || _fil_boucle.load() == std::this_thread::get_id());
    const auto garde = _edition_fichiers(false);
    if (!garde.owns_lock()) throw ErreurExecution("Sauvegarde de projet en cours : réessayez");
    faire();
}

void Passerelle::retirer_camera(std::int64_t camera_id, const transactions::Documents& documents) {
    assert(_fil_boucle.load() == std::thread::id() || _fil_boucle.load() == std::this_thread::get_id());
    const auto garde = _edition_fichiers(false);
    // The deletion keeps its camera: nothing was written.
    if (!garde.owns_lock()) throw ErreurExecution("Sauvegarde de projet en cours : réessayez");
    _retirer_camera(camera_id, documents);
}

void Passerelle::_retirer_camera(std::int64_t camera_id, const transactions::Documents& documents) {
    std::lock_guard l(_verrou_projets);
    const std::string cle = cle_camera(Json(camera_id));
    std::set<std::int64_t> zones, divertissements;
    std::set<std::string> apercus;
    if (const auto plan = projet->plan(cle)) {
        for (const auto& z : plan->zones) zones.insert(z->id);
        for (const auto& d : plan->divertissements) divertissements.insert(d->id);
        apercus = apercus_camera(plan->to_dict());
    }
    const Projet copie = [&] {
        Projet c = Projet::from_dict(projet->to_dict());
        sans_camera(c, cle);
        return c;
    }();
    auto [fichiers, orphelines] = preparer_nettoyage({cle}, apercus, apercus_projet(copie));
    transactions::Documents ecriture;
    for (const auto& [chemin, document] : fichiers) poser(ecriture, chemin, document);
    poser(ecriture, chemin_projet(TRAVAIL), copie.to_dict());
    for (const auto& [chemin, document] : documents) poser(ecriture, chemin, document);
    // Up to here nothing changed, on the disk or in memory.
    transactions::ecrire_transaction(ecriture);

    {
        std::lock_guard m(_verrou_moteurs);
        _cameras_retirees.insert(camera_id);
    }
    if (_essai && _essai->camera_id == camera_id) {
        _essai.reset();
    } else if (_essai && _essai->retour_pgm == camera_id) {
        _essai->retour_pgm.reset();
    }
    {
        std::lock_guard m(_verrou_moteurs);
        _files_moteurs.erase(camera_id);
    }
    _etats.erase(camera_id);
    _brouillon_divert.erase(camera_id);
    _brouillon_images.erase(camera_id);
    _vues.erase(cle);
    _pose_perimee_depuis.erase(cle);
    _pose_perimee_dite.erase(cle);
    {
        const std::string prefixe = std::to_string(camera_id) + ":";
        std::lock_guard d(_verrou_dit);
        std::erase_if(_dit, [&](const auto& e) { return e.first.rfind(prefixe, 0) == 0; });
    }
    std::erase_if(_ancrages, [&](const auto& e) { return e.second.camera_id == camera_id; });
    _creations.retirer_si([&](const CreationRetenue& c) { return c.camera_id == camera_id; });
    _purger(zones, divertissements);
    sans_camera(*projet, cle);
    table->recharger();
    std::set<DivertId> ids;
    for (const auto id : divertissements) ids.insert(DivertId(id));
    _realisateur->retirer_camera(cle, zones, ids);
    for (const std::string& orpheline : orphelines) {
        try {
            _supprimer_apercu(orpheline);
        } catch (const std::exception& e) {
            // A key that names no file is skipped too: the camera is gone everywhere already.
            _log("warn", std::string("Caméra supprimée ; miniature à nettoyer : ") + e.what());
        }
    }
}

int Passerelle::nettoyer_orphelines() {
    assert(_fil_boucle.load() == std::thread::id() || _fil_boucle.load() == std::this_thread::get_id());
    const auto carnet = studio ? studio->cameras : nullptr;
    if (!carnet) return 0;
    if (!carnet->fiable) {
        // A book not yet written (a first start) is no fault; one that does not read is.
        if (!carnet->absent) _log("warn", "Nettoyage des anciennes caméras suspendu : carnet absent ou illisible");
        return 0;
    }
    std::lock_guard l(_verrou_projets);
    try {
        std::set<std::int64_t> connus;
        for (const Json& e : carnet->list()) connus.insert(e.at("id").get<std::int64_t>());
        const auto manquant = [&](const Json& cle) -> std::optional<std::int64_t> {
            const auto id = id_camera(cle);
            if (id && *id > 0 && !connus.count(*id)) return id;
            return std::nullopt;
        };
        std::set<std::int64_t> manquants;
        std::vector<fs::path> touches;
        std::set<std::string> apercus;
        for (const fs::path& chemin : lister_projets()) {
            const Json doc = lire_strict(chemin);
            const std::string nom = chemin.filename().string();
            const auto cameras = doc.is_object() ? doc.find("cameras") : doc.end();
            if (!doc.is_object() || cameras == doc.end() || !cameras->is_array())
                throw ErreurValeur("Projet illisible : " + nom);
            bool touche = false;
            for (const Json& camera : *cameras) {
                if (!camera.is_object()) throw ErreurValeur("Caméra illisible dans " + nom);
                const auto k = camera.find("camera_key");
                if (const auto id = manquant(k == camera.end() ? Json("") : Json(_forme_texte(*k)))) {
                    manquants.insert(*id);
                    touche = true;
                    apercus.merge(apercus_camera(camera));
                }
            }
            if (touche) touches.push_back(chemin);
        }
        for (const auto& plan : projet->cameras)
            if (const auto id = manquant(Json(plan->camera_key))) {
                manquants.insert(*id);
                apercus.merge(apercus_camera(plan->to_dict()));
            }
        if (manquants.empty()) return 0;

        const fs::path racine = store::data_dir() / "sauvegardes";
        // Private as the data folder: the backups hold the projects' cameras and addresses.
        store::dossier_prive(racine);
        // New, exclusive and private to the user (0700): never an existing folder.
        std::string modele = (racine / "anciennes-cameras-XXXXXX").string();
        if (!::mkdtemp(modele.data())) lever_errno(errno, modele);
        const fs::path dossier(modele);
        for (const fs::path& chemin : touches) copier(chemin, dossier);
        if (!projet->enregistrer(dossier / "travail-en-memoire.json")) throw ErreurExecution("Sauvegarde du travail impossible");
        for (const std::string& cle : apercus) {
            const fs::path fichier = chemin_apercu(cle);
            if (fs::exists(fichier)) copier(fichier, dossier);
        }
        // A camera added later never gets the id of a removed one.
        carnet->reserver_identifiants(std::vector<std::int64_t>(manquants.begin(), manquants.end()));
        for (const std::int64_t id : manquants) _retirer_camera(id);
        _log("info", "Anciennes caméras : " + std::to_string(manquants.size()) +
                         " référence(s) retirée(s) avec leurs zones et divertissements. Sauvegarde : " + dossier.string());
        return static_cast<int>(manquants.size());
    } catch (const std::exception& e) {
        _log("error", std::string("Nettoyage des anciennes caméras incomplet : ") + e.what());
        return 0;
    }
}

}  // namespace vistrel::autopilot
