// The movement gestures around a trial and a movement's record: Stop (with the measure of a free
// run), the programme handed back after a Live trial, the start-pose thumbnails taken in the
// background, the free default name, removal and editing.
//
// All on the control-room loop but the thumbnail's encoding, which runs on a thread
// "apercu-<movement id>" over its own copy of the picture and touches nothing of the bridge but
// its shared part; its result is applied on the loop under _verrou_projets.
#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/core/mat.hpp>

#include "vistrel/autopilot/apercus.hpp"
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/autopilot/bridge/plans.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::autopilot {

namespace {

// A measured run is kept from this length up, and never beyond a day.
constexpr double MESURE_MIN_S = 0.1;
constexpr double MESURE_MAX_S = 86400.0;

}  // namespace

// ---- Stop and return to air --------------------------------------------------------------------

bool Passerelle::divert_arreter(std::optional<double> now) {
    if (!_essai || !studio) return false;
    _Essai& essai = *_essai;
    const auto runtime = _runtime(essai.camera_id);
    std::shared_ptr<Divertissement> divert = projet->divertissement(essai.divert_id);
    if (!runtime || !divert) {
        _essai.reset();
        return false;
    }
    if (essai.phase == "retour") return true;
    if (essai.direct && essai.phase == "trajet") {
        // A Live trial never brakes on air: its pass hands the programme back first.
        essai.arret_demande = true;
        return true;
    }
    _EtatCam& etat = _etat(essai.camera_id);
    const std::optional<double> debut = essai.libre ? std::optional(etat.divert_debut) : std::nullopt;
    const double maintenant = now ? *now : _maintenant();
    // Measured before the motors stop: from the start of the trajectory to the Stop.
    if (debut && *debut != 0.0 && !std::isinf(*debut) && maintenant > *debut) {
        const double mesure = arrondi(std::min(MESURE_MAX_S, maintenant - *debut), 1);
        if (mesure >= MESURE_MIN_S && divert_modifier(divert->id, Json{{"duree_s", mesure}, {"mesuree", true}}))
            _log("info", "« " + divert->name + " » : durée mesurée " + fixe(mesure, 1) + " s, enregistrée");
        if (auto nouveau = projet->divertissement(essai.divert_id)) divert = std::move(nouveau);
    }
    _essai_vers_retour(0.0, essai, runtime, *divert, etat, "arrêté");
    return true;
}

bool Passerelle::_direct_visible(const _Essai& essai) const {
    if (!studio) return false;
    const studio::Mixer& mixer = studio->mixer;
    if (mixer.pgm() == essai.camera_id) return true;
    // During a mix or a dip the outgoing camera is still in the picture.
    return mixer.in_transition() && mixer.from() == essai.camera_id;
}

void Passerelle::_rendre_antenne(_Essai& essai, double now) {
    if (!essai.diffuse || essai.rendu || !studio) return;
    const std::optional<std::int64_t> pgm = essai.retour_pgm;
    studio::Mixer& mixer = studio->mixer;
    if (mixer.pgm() != essai.camera_id) {
        // Someone else took the programme meanwhile: nothing is taken from them.
        essai.rendu = true;
        return;
    }
    const auto retour = pgm ? _runtime(*pgm) : nullptr;
    if (!_utilisable(retour.get())) {
        if (!essai.retour_indisponible_dit) {
            _log("warn", "Caméra de retour indisponible — choisissez un autre live");
            essai.retour_indisponible_dit = true;
        }
        return;
    }
    // A transition under way is let to end, unless the movement has reached its end.
    if (mixer.in_transition() && now < essai.fin) return;
    studio->preview(pgm);
    std::optional<std::string> kind;
    if (essai.fin - now <= _fondu_direct()) kind = std::string(studio::CUT);
    if (studio->take(kind)) {
        essai.rendu = true;
        _log("info", "Retour sur le plan live");
    }
}

// ---- movement thumbnails -----------------------------------------------------------------------

cv::Mat Passerelle::_image_mouvement(std::optional<std::int64_t> camera_id) const {
    const auto runtime = _runtime(camera_id);
    if (!runtime) return {};
    const video::FramePtr frame = runtime->latest();
    if (!frame || !studio::CameraRuntime::image_fraiche(frame, runtime->horloge_->video().secondes())) return {};
    // Copied here, so the encoding never shares a buffer with the decoder.
    return frame->image.clone();
}

bool Passerelle::_capturer_apercu_mouvement(const std::shared_ptr<studio::CameraRuntime>& runtime,
                                            const Divertissement& divert, const cv::Mat* image, bool prise) {
    cv::Mat copie;
    if (!prise) {
        copie = _image_mouvement(id_camera(divert.camera_key));
    } else if (image) {
        copie = image->clone();
    }
    if (copie.empty()) {
        _log("warn", "« " + divert.name + " » : aperçu indisponible, aucune image fraîche");
        return false;
    }
    const std::shared_ptr<Projet> projet_note = projet;
    // Compared by identity: only the latest request of a movement may change it.
    const auto demande = std::make_shared<const int>(0);
    const std::int64_t divert_id = divert.id;
    const Pose depart = divert.depart;
    {
        std::lock_guard l(_verrou_projets);
        _apercus_demandes[divert_id] = demande;
    }
    std::vector<double> cadre;
    if (runtime && !runtime->est_ptz()) {
        // What a fixed camera shows from the movement's start, not its whole sensor.
        if (const auto c = _cadre_de_pose(depart)) cadre.assign(c->begin(), c->end());
    }
    // On the loop, whatever became of the store.
    auto appliquer = [this, projet_note, demande, divert_id, depart](const std::optional<std::string>& cle) {
        auto liberer = [this, demande, divert_id] {
            std::lock_guard l(_verrou_projets);
            const auto it = _apercus_demandes.find(divert_id);
            if (it != _apercus_demandes.end() && it->second == demande) _apercus_demandes.erase(it);
            _finir_enregistrements();
        };
        try {
            if (cle) {
                std::lock_guard l(_verrou_projets);
                const std::shared_ptr<Divertissement> actuel = projet->divertissement(divert_id);
                const auto it = _apercus_demandes.find(divert_id);
                const bool voulu = projet == projet_note && actuel && actuel->depart == depart &&
                                   it != _apercus_demandes.end() && it->second == demande;
                if (voulu) {
                    // The old photo showed the old start.
                    if (!actuel->apercu.empty() && actuel->apercu != *cle) _apercus_a_nettoyer.insert(actuel->apercu);
                    actuel->apercu = *cle;
                    _sauver_travail();
                } else {
                    _apercus_a_nettoyer.insert(*cle);
                }
            }
        } catch (...) {
            liberer();
            throw;
        }
        liberer();
    };
    auto enregistrer = [fond = _fond, copie, cadre = std::move(cadre), appliquer = std::move(appliquer)] {
        std::optional<std::string> cle;
        try {
            cle = enregistrer_apercu(copie, cadre);
        } catch (...) {
            fond->log("warn", "Aperçu non enregistré : " + message_erreur(std::current_exception()));
        }
        fond->a_la_boucle([appliquer, cle] { appliquer(cle); });
    };
    if (!_moteurs_en_fond) {
        enregistrer();
        return true;
    }
    try {
        Fil("apercu-" + std::to_string(divert_id), std::move(enregistrer), true);
    } catch (...) {
        // No thread, no result ever: the request must not hold the saves back for good.
        _log("warn", "Aperçu non enregistré : " + message_erreur(std::current_exception()));
        std::lock_guard l(_verrou_projets);
        if (const auto it = _apercus_demandes.find(divert_id); it != _apercus_demandes.end() && it->second == demande)
            _apercus_demandes.erase(it);
        _finir_enregistrements();
        return false;
    }
    return true;
}

void Passerelle::_rafraichir_apercu(double now, const std::shared_ptr<studio::CameraRuntime>& runtime,
                                    const Divertissement& divert) {
    const auto pris = _apercus_pris.find(divert.id);
    // Once per start pose in this run, then at most every APERCU_RAFRAICHIR_S.
    if (!divert.apercu.empty() && pris != _apercus_pris.end() && pris->second.first == divert.depart &&
        now - pris->second.second < APERCU_RAFRAICHIR_S)
        return;
    if (_capturer_apercu_mouvement(runtime, divert)) _apercus_pris[divert.id] = {divert.depart, now};
}

// ---- movement editing --------------------------------------------------------------------------

std::string Passerelle::_nom_libre_divert() const {
    std::vector<std::string> noms;
    for (const auto& plan : projet->cameras)
        for (const auto& d : plan->divertissements) noms.push_back(d->name);
    return nom_suivant("Mouvement", noms);
}

bool Passerelle::divert_retirer(std::int64_t divert_id) {
    for (const auto& plan : projet->cameras) {
        auto& liste = plan->divertissements;
        const auto it = std::find_if(liste.begin(), liste.end(), [&](const auto& d) { return d->id == divert_id; });
        if (it == liste.end()) continue;
        const std::string nom = (*it)->name;
        {
            std::lock_guard l(_verrou_projets);
            liste.erase(it);
        }
        _purger({}, {divert_id});
        _log("info", "Mouvement « " + nom + " » supprimé");
        _sauver_travail();
        return true;
    }
    return false;
}

bool Passerelle::divert_modifier(std::int64_t divert_id, const Json& champs) {
    if (!champs.is_object())
        throw ErreurType("mouvement : une table de champs est requise, pas " + nom_genre(champs));
    for (const auto& plan : projet->cameras) {
        auto& liste = plan->divertissements;
        const auto it = std::find_if(liste.begin(), liste.end(), [&](const auto& d) { return d->id == divert_id; });
        if (it == liste.end()) continue;
        Json fusion = (*it)->to_dict();
        // The id and the camera stay: a changed id could name another movement, a changed camera
        // leave the movement in a plan whose key it no longer bears.
        for (const auto& [cle, valeur] : champs.items())
            if (fusion.contains(cle) && cle != "id" && cle != "camera_key") fusion[cle] = valeur;
        const std::optional<Divertissement> nouveau = Divertissement::from_dict(fusion, plan->camera_key);
        if (!nouveau) return false;
        {
            std::lock_guard l(_verrou_projets);
            *it = std::make_shared<Divertissement>(*nouveau);
        }
        _sauver_travail();
        return true;
    }
    return false;
}

}  // namespace vistrel::autopilot
