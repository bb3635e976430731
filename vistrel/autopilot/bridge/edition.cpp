// The operator's edits on the project: a camera joins it at its first gesture, the rest order of
// the cameras, the movement queue and its favourite, the director's settings, the rest pose
// captured with its photo and joined again; and the purge of every reference to a deleted zone
// or movement, whose id a new one may take.
//
// Everything here runs on the control-room loop and waits for no disk and no camera. The project
// is changed under _verrou_projets, as by the thumbnails' results, so that a copy taken under
// that lock never holds half an edit.
#include <opencv2/core/mat.hpp>

#include "vistrel/autopilot/apercus.hpp"
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/ptz/base.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::autopilot {

namespace {

// What one rest-pose capture left on the reading thread for the loop: the key of the photo
// stored, or why there is none.
struct ResultatCapture {
    std::optional<std::string> apercu;
    std::optional<std::string> erreur;
};

}  // namespace

// ---- rest-pose capture -------------------------------------------------------------------------

bool Passerelle::_capturer(std::int64_t camera_id, const std::string& champ) {
    const std::shared_ptr<PlanCamera> plan = _plan_pour(camera_id);
    if (!plan) return false;
    const bool veille = champ == "veille";
    auto resultat = std::make_shared<ResultatCapture>();
    // The picture is copied here, on the loop: the reading thread only encodes its own copy.
    auto image = std::make_shared<const cv::Mat>(veille ? _image_mouvement(camera_id) : cv::Mat());
    auto preparer = [resultat, image, veille](const std::optional<Pose>& pose) {
        if (!pose || !veille) return;
        try {
            if (image->empty()) throw ErreurExecution("aucune image fraîche ; recapturez quand la caméra filme");
            resultat->apercu = enregistrer_apercu(*image);
        } catch (...) {
            resultat->erreur = message_erreur(std::current_exception());
        }
    };
    // On the loop under _verrou_projets, the project and the camera still those of the request.
    auto travail = [this, plan, resultat, veille](const std::optional<Pose>& pose) {
        if (!pose) {
            _log("error", plan->nom + " : position illisible, pose non enregistrée");
            return;
        }
        if (veille) {
            plan->veille = *pose;
            const std::string ancienne = plan->veille_apercu;
            plan->veille_apercu = resultat->apercu.value_or("");
            // The old photo showed the old pose, also when the new one failed.
            if (!ancienne.empty() && ancienne != plan->veille_apercu) _apercus_a_nettoyer.insert(ancienne);
            if (resultat->erreur)
                _log("warn", plan->nom + " : photo de veille non enregistrée (" + *resultat->erreur + ")");
        }
        _sauver_travail();
    };
    auto annuler = [this, resultat] {
        if (resultat->apercu) _apercus_a_nettoyer.insert(*resultat->apercu);
    };
    _lire_pose_en_fond(camera_id, std::move(travail), {.complet = false, .preparer = std::move(preparer),
                                                        .annuler = std::move(annuler)});
    return true;
}

// ---- operator edits ----------------------------------------------------------------------------

std::shared_ptr<PlanCamera> Passerelle::_plan_pour(std::int64_t camera_id) {
    const std::string cle = cle_camera(camera_id);
    if (auto plan = projet->plan(cle)) return plan;
    const auto runtime = _runtime(camera_id);
    if (!runtime) return nullptr;
    auto plan = std::make_shared<PlanCamera>();
    plan->camera_key = cle;
    plan->nom = runtime->name.texte();
    plan->role = runtime->est_ptz() ? "ptz" : "fixe";
    {
        std::lock_guard l(_verrou_projets);
        plan->rang = static_cast<std::int64_t>(projet->cameras.size()) + 1;
        projet->cameras.push_back(plan);
        projet->renumeroter_rangs_cameras();
    }
    table->recharger();
    return plan;
}

std::vector<std::string> Passerelle::cameras_reordonner(const std::vector<std::string>& cles) {
    Projet::Plans ordre;
    {
        std::lock_guard l(_verrou_projets);
        ordre = projet->reordonner_cameras(cles);
    }
    _sauver_travail();
    std::vector<std::string> r;
    for (const auto& plan : ordre) r.push_back(plan->camera_key);
    return r;
}

std::vector<std::int64_t> Passerelle::divert_reordonner(const std::vector<std::int64_t>& ids) {
    Projet::Divertissements ordre;
    {
        std::lock_guard l(_verrou_projets);
        ordre = projet->reordonner_divertissements(ids);
    }
    _sauver_travail();
    std::vector<std::int64_t> r;
    for (const auto& d : ordre) r.push_back(d->id);
    return r;
}

std::optional<std::int64_t> Passerelle::divert_favori(std::int64_t divert_id, bool valeur) {
    std::shared_ptr<Divertissement> favori;
    {
        std::lock_guard l(_verrou_projets);
        favori = projet->definir_favori(valeur ? std::optional(divert_id) : std::nullopt);
    }
    _sauver_travail();
    return favori ? std::optional(favori->id) : std::nullopt;
}

bool Passerelle::rejoindre_veille(std::int64_t camera_id) {
    const std::shared_ptr<PlanCamera> plan = _plan_pour(camera_id);
    if (!plan || !plan->veille) {
        _log("warn", "Aucune pose de veille à rejoindre");
        return false;
    }
    const auto runtime = _runtime(camera_id);
    const auto backend = runtime ? runtime->ptz.load() : nullptr;
    // Only a camera that goes to an absolute position comes back exactly to its pose, zoom included.
    if (!backend || !backend->sait_aller_a_position()) {
        if (!runtime) {
            _log("warn", plan->nom + " : caméra non ouverte");
            return false;
        }
        _impossible(runtime, "absolu", "veille",
                    "ne sait pas rejoindre une position (pas d'AbsoluteMove sur ce type de caméra)");
        return false;
    }
    _placer_ptz(runtime, *plan->veille);
    _log("info", plan->nom + " : retour en position de veille");
    return true;
}

bool Passerelle::reglages_modifier(const Json& champs) {
    if (!champs.is_object()) throw ErreurType("réglages : une table de réglages est requise, pas " + nom_genre(champs));
    try {
        std::lock_guard l(_verrou_projets);
        // The file's reader, so the page's values get the same bounds and repairs as a project file's.
        Json fusion = projet->reglages.to_dict();
        for (const auto& [cle, valeur] : champs.items())
            if (fusion.contains(cle)) fusion[cle] = valeur;
        projet->reglages = Reglages::from_dict(fusion);
    } catch (...) {
        _log("error", "Réglages refusés : " + message_erreur(std::current_exception()));
        return false;
    }
    _realisateur->projet = projet;
    _sauver_travail();
    return true;
}

// ---- purge -------------------------------------------------------------------------------------

void Passerelle::_purger(const std::set<std::int64_t>& zones, const std::set<std::int64_t>& divertissements) {
    std::set<DivertId> ids;
    for (const std::int64_t d : divertissements) ids.insert(DivertId(d));
    _realisateur->oublier(zones, ids);
    for (const std::int64_t z : zones) _ancrages.erase(z);
    {
        std::lock_guard l(_verrou_projets);
        for (const std::int64_t d : divertissements) _apercus_demandes.erase(d);
    }
    for (const std::int64_t d : divertissements) _apercus_pris.erase(d);
    // A creation answered again later must not name a movement that another one now numbers.
    MemoireRequetes<CreationRetenue> gardees(_creations.capacite());
    for (const auto& [requete, creation] : _creations.entrees())
        if (!creation.divert_id || !divertissements.contains(*creation.divert_id)) gardees.stocker(requete, creation);
    _creations = std::move(gardees);
    std::vector<std::pair<std::int64_t, std::shared_ptr<_EtatCam>>> tenues;
    for (const auto& [camera_id, etat] : _etats) {
        if (!etat) continue;
        if ((etat->zone_id && zones.contains(*etat->zone_id)) ||
            (etat->divert_id && divertissements.contains(*etat->divert_id)))
            tenues.emplace_back(camera_id, etat);
    }
    for (const auto& [camera_id, etat] : tenues) {
        const auto runtime = _runtime(camera_id);
        if (runtime && runtime->ptz.load()) {
            _arreter(runtime, "élément supprimé");
        } else {
            // A fixed camera has no motors to stop, but its crop and aim go all the same.
            _oublier_etat(*etat, runtime);
        }
    }
}

}  // namespace vistrel::autopilot
