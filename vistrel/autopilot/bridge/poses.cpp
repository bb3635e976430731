// Where a camera looks now, asked of the camera itself on a thread "pose-<id>" of each request,
// the result applied on the loop once the project and the camera are known to be the same.
#include <cmath>

#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::autopilot {

std::optional<Pose> Passerelle::_pose_courante(std::int64_t camera_id, bool complet) const {
    const auto runtime = _runtime(camera_id);
    if (!runtime) return std::nullopt;
    return _pose_de(*runtime, complet);
}

std::optional<Pose> Passerelle::_pose_de(const studio::CameraRuntime& runtime, bool complet) {
    const auto backend = runtime.ptz.load();
    if (!backend) {
        // A fixed camera is always where it is; motors not connected yet have no pose to give,
        // and a made-up one would later send them to the centre.
        const auto role = runtime.role.load();
        if (role && *role == studio::FIXED) return Pose{};
        return std::nullopt;
    }
    std::optional<ptz::Position> position;
    try {
        position = backend->get_position();
    } catch (...) {
        journal::logger("vistrel.autopilot.bridge")
            .debug("Position illisible sur %s : %s", runtime.name.texte(), message_erreur(std::current_exception()));
        return std::nullopt;
    }
    if (!position || !position->pan || !position->tilt) return std::nullopt;
    if (complet && (!position->zoom || position->moving == true)) return std::nullopt;
    const double pan = *position->pan, tilt = *position->tilt, zoom = position->zoom.value_or(0.0);
    if (!std::isfinite(pan) || !std::isfinite(tilt) || !std::isfinite(zoom)) return std::nullopt;
    return Pose{pan, tilt, zoom};
}

void Passerelle::_lire_pose_en_fond(std::int64_t camera_id, std::function<void(const std::optional<Pose>&)> ensuite,
                                    OptionsLecture options) {
    const std::shared_ptr<Projet> projet_demande = projet;
    std::int64_t demande = 0;
    {
        std::lock_guard l(_verrou_projets);
        demande = ++_dernier_jeton;
        _poses_demandes.insert(demande);
    }
    // Found now, so that the reading thread touches nothing of the bridge but its shared part.
    const std::shared_ptr<studio::CameraRuntime> runtime = _runtime(camera_id);
    const std::shared_ptr<FondPasserelle> fond = _fond;
    auto dire = [fond, camera_id](const std::exception_ptr& e) {
        fond->journal.exception(journal::Niveau::ERROR, e, "Lecture de pose sur la caméra %s",
                                std::to_string(camera_id));
        fond->log("error", "Prise de position impossible : " + nom_type(e) + " — " + tronquer(message_erreur(e), 160));
    };
    // On the loop only.
    auto appliquer = [this, projet_demande, camera_id, demande, ensuite = std::move(ensuite),
                      annuler = std::move(options.annuler), dire](const std::optional<Pose>& pose, bool lue) {
        if (lue) {
            try {
                std::lock_guard l(_verrou_projets);
                bool retiree = false;
                {
                    std::lock_guard m(_verrou_moteurs);
                    retiree = _cameras_retirees.count(camera_id) > 0;
                }
                // Compared by identity: a project reopened under the same name is another one.
                if (projet != projet_demande || retiree) {
                    if (annuler) annuler();
                    _log("warn", "Projet changé ou caméra retirée pendant la lecture : pose non enregistrée");
                } else {
                    ensuite(pose);
                }
            } catch (...) {
                dire(std::current_exception());
            }
        }
        std::lock_guard l(_verrou_projets);
        _poses_demandes.erase(demande);
        _finir_enregistrements();
    };
    auto travail = [fond, runtime, complet = options.complet, preparer = std::move(options.preparer),
                    appliquer = std::move(appliquer), dire] {
        std::optional<Pose> pose;
        bool lue = false;
        try {
            if (runtime) pose = _pose_de(*runtime, complet);
            if (preparer) preparer(pose);
            lue = true;
        } catch (...) {
            dire(std::current_exception());
        }
        fond->a_la_boucle([appliquer, pose, lue] { appliquer(pose, lue); });
    };
    if (_moteurs_en_fond) {
        Fil("pose-" + std::to_string(camera_id), std::move(travail), true);
    } else {
        travail();
    }
}

}  // namespace vistrel::autopilot
