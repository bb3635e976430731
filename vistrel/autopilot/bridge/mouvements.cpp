// Every play of a movement begins here: the same start for Place, Record, Live play and the Auto
// pilot. A motorised camera approaches its start pose and counts as arrived only once the camera
// has acknowledged the move and two complete, still readings show it on the pose; one re-send,
// and 12 s from the first observation an approach that has not arrived fails. A fixed camera's
// start pose is a crop, applied at once.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::autopilot {

void Passerelle::_preparer_mouvement(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                                     const Divertissement& divert, double demarre_a) {
    etat.divert_id = divert.id;
    etat.divert_debut = demarre_a;
    etat.divert_segment = -1;
    const std::string nom = divert.name;
    const Pose depart = divert.depart;
    if (runtime->est_ptz()) {
        // Stop first, then the absolute move: the queue keeps them in that order.
        _lacher_pid(runtime);
        _poser(now, runtime, etat, std::nullopt, "divertissement", std::nullopt, nom, true);
        _engager_approche(runtime, etat, depart);
        return;
    }
    etat.approche.reset();
    _poser(now, runtime, etat, _cadre_de_pose(depart), "divertissement", std::nullopt, nom);
}

void Passerelle::_engager_approche(const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                                   const Pose& cible) {
    auto approche = std::make_shared<_Approche>();
    approche->cible = cible;
    etat.approche = approche;
    _envoyer_approche(runtime, etat, etat.approche);
}

bool Passerelle::_approche_courante(std::int64_t camera_id, const std::shared_ptr<_Approche>& approche,
                                    int generation) const {
    const auto it = _etats.find(camera_id);
    return it != _etats.end() && it->second && it->second->approche == approche && approche->generation == generation;
}

void Passerelle::_envoyer_approche(const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& /*etat*/,
                                   std::shared_ptr<_Approche> approche) {
    const int generation = ++approche->generation;
    const std::shared_ptr<Projet> projet_note = projet;
    approche->envoi.reset();
    approche->lecture_en_cours = false;
    approche->derniere_pose.reset();
    approche->verifie_a.reset();
    const std::int64_t camera_id = runtime->id;
    // On the loop: a project reopened under the same name, a newer send or approach, or the
    // camera reopened (a new runtime) make the answer stale.
    auto courant = [this, projet_note, approche, generation, camera_id, runtime] {
        if (projet != projet_note || !_approche_courante(camera_id, approche, generation)) return false;
        return !studio || studio->runtime(camera_id) == runtime;
    };
    auto accepte = [approche, courant](bool ok) {
        if (courant()) approche->envoi = ok;
    };
    // Unset while the loop is still in this call, where nothing can change the camera's state.
    auto apres = std::make_shared<std::atomic<std::int64_t>>(-1);
    _placer_ptz(runtime, approche->cible, OptionsPlacement{accepte, _actuel_approche(runtime, projet_note, apres)});
    apres->store(_generation(camera_id)->load());
}

std::function<bool()> Passerelle::_actuel_approche(const std::shared_ptr<studio::CameraRuntime>& runtime,
                                                   std::shared_ptr<Projet> projet_note,
                                                   std::shared_ptr<std::atomic<std::int64_t>> apres) {
    // Read on the motor thread: the published project and camera generation only. Every change
    // of the camera's state after this send (a new send, another order, a hard stop) raises the
    // generation; a reopened camera is told on the loop, where the answer is judged again.
    const auto generation = _generation(runtime->id);
    const std::shared_ptr<FondPasserelle> fond = _fond;
    return [fond, projet_note, generation, apres] {
        if (fond->projet.load() != projet_note) return false;
        const std::int64_t attendu = apres->load();
        return attendu < 0 || generation->load() == attendu;
    };
}

bool Passerelle::_observer_approche(double now, const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat) {
    const std::shared_ptr<_Approche> approche = etat.approche;
    if (!approche || !approche->echec.empty()) return false;
    if (approche->confirmee) return true;
    if (!approche->debut) approche->debut = now;
    if (now - *approche->debut >= ESSAI_APPROCHE_MAX_S) {
        approche->echec = "position de départ non confirmée";
        _log("warn", runtime->name + " : placement non confirmé — mouvement annulé");
        return false;
    }
    if (approche->envoi == false) {
        if (approche->reprises == 0) {
            approche->reprises = 1;
            _log("warn", runtime->name + " : placement refusé — une nouvelle tentative");
            _envoyer_approche(runtime, etat, approche);
        } else {
            approche->echec = "placement refusé par la caméra";
        }
        return false;
    }
    // No reading before the camera took the current send, and one at a time.
    if (!approche->envoi || approche->lecture_en_cours) return false;
    if (approche->verifie_a && now - *approche->verifie_a < APPROCHE_LECTURE_S) return false;
    approche->verifie_a = now;
    approche->lecture_en_cours = true;
    const int generation = approche->generation;
    const std::int64_t camera_id = runtime->id;
    auto verdict = [this, approche, generation, camera_id, runtime, now](const std::optional<Pose>& pose) {
        // Belongs to a replaced approach or an earlier send: the newer in-flight mark stays.
        if (!_approche_courante(camera_id, approche, generation)) return;
        _juger_lecture(runtime, *_etats.at(camera_id), approche, pose, now);
    };
    _lire_pose_en_fond(camera_id, verdict, OptionsLecture{true});
    return approche->confirmee;
}

void Passerelle::_juger_lecture(const std::shared_ptr<studio::CameraRuntime>& runtime, _EtatCam& etat,
                                const std::shared_ptr<_Approche>& approche, const std::optional<Pose>& pose,
                                double demandee_a) {
    approche->lecture_en_cours = false;
    const std::optional<Pose> precedente = approche->derniere_pose;
    approche->derniere_pose = pose;
    // Unreadable or incomplete: the pair of readings starts again.
    if (!pose) return;
    const Pose& cible = approche->cible;
    const double ecart = std::max({std::abs(pose->pan - cible.pan), std::abs(pose->tilt - cible.tilt),
                                   std::abs(pose->zoom - cible.zoom) / 2.0});
    // Only the newer reading is compared with the target; the older one proves stillness.
    const bool stable = precedente && std::abs(pose->pan - precedente->pan) < ESSAI_IMMOBILE &&
                        std::abs(pose->tilt - precedente->tilt) < ESSAI_IMMOBILE &&
                        std::abs(pose->zoom - precedente->zoom) < ESSAI_IMMOBILE;
    if (stable && ecart <= ESSAI_TOLERANCE) {
        approche->confirmee = true;
    } else if (stable && approche->reprises == 0 && approche->debut &&
               demandee_a - *approche->debut >= ESSAI_ARRET_MIN_S) {
        approche->reprises = 1;
        _log("warn", runtime->name + " : départ non atteint (écart " + fixe(ecart, 3) + ") — repositionnement");
        _envoyer_approche(runtime, etat, approche);
    }
}

bool Passerelle::_arrivee(double now, const _Essai& essai, const std::shared_ptr<studio::CameraRuntime>& runtime,
                          const Pose& /*cible*/) {
    // The approach holds its own target.
    if (!runtime->est_ptz()) return now - essai.debut >= ARRIVEE_FIXE_S;
    return _observer_approche(now, runtime, _etat(essai.camera_id));
}

double Passerelle::_fondu_direct() const {
    if (!studio) return 0.0;
    const std::string transition = studio->mixer.transition();
    if (transition.empty() || transition == studio::CUT) return 0.0;
    const double d = studio->mixer.duration();
    // A duration that is no number counts as a cut.
    return std::isfinite(d) ? std::max(0.0, d) : 0.0;
}

}  // namespace vistrel::autopilot
