// The ordered motor queue of each camera and what goes through it: placements along a straight
// line, hard stops, the release from the framing controller. The loop only queues: every
// exchange with a camera runs on that camera's thread "moteur-<id>", in the order queued.
#include "vistrel/autopilot/bridge/moteurs.hpp"

#include <algorithm>
#include <cmath>

#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::autopilot {

namespace {

const journal::Logger& logger() { return journal::logger("vistrel.autopilot.bridge"); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The part shared with the background threads

FondPasserelle::FondPasserelle(std::shared_ptr<server::Hub> h, std::shared_ptr<const Horloge> horl, bool en_fond)
    : hub(std::move(h)), horloge(std::move(horl)), moteurs_en_fond(en_fond), journal(logger()) {}

void FondPasserelle::log(const std::string& niveau, const std::string& message) const {
    // The Auto pilot's lines, which its panel shows beside its controls.
    if (hub) hub->log_volet(server::volets::AUTOPILOT, niveau, message);
    journal.info("%s", message);
}

void FondPasserelle::impossible(const studio::CameraRuntime& runtime, const std::string& kind,
                                const std::string& detail, const std::string& texte) {
    const std::string slot = std::to_string(runtime.id) + ":" + kind;
    const std::string cle = slot + ":" + detail;
    const double t = maintenant();
    {
        // A motor thread and the loop may report at the same moment: one of them says it.
        std::lock_guard l(verrou_dit);
        const auto it = dit.find(slot);
        if (it != dit.end() && it->second.first == cle && t - it->second.second < REDIRE_APRES_S) return;
        dit[slot] = {cle, t};
    }
    log("warn", runtime.name + " : " + texte);
}

void FondPasserelle::a_la_boucle(std::function<void()> action) {
    const std::thread::id boucle = fil_boucle.load();
    // Before the first pass only the inline mode runs a result at once: a background thread
    // would otherwise write the project while the loop applies commands to it.
    if (boucle == std::this_thread::get_id() || (boucle == std::thread::id() && !moteurs_en_fond)) {
        action();
        return;
    }
    std::lock_guard l(verrou_boucle);
    a_appliquer.push_back(std::move(action));
}

bool FondPasserelle::en_vigueur(const std::shared_ptr<Projet>& p, std::int64_t camera_id) {
    if (ferme.load() || projet.load() != p) return false;
    std::lock_guard l(verrou_moteurs);
    return cameras_retirees.count(camera_id) == 0;
}

void FondPasserelle::moteur(const std::shared_ptr<studio::CameraRuntime>& runtime, const std::string& tag,
                            std::function<void()> action, OptionsOrdre options) {
    const std::int64_t id = runtime->id;
    {
        std::lock_guard l(verrou_moteurs);
        if (cameras_retirees.count(id)) return;
    }
    // An order outlives neither its project nor its camera: judged again when its turn comes.
    std::function<void()> ordre = [this, p = projet.load(), id, action = std::move(action)] {
        if (en_vigueur(p, id)) action();
    };
    if (!moteurs_en_fond) {
        try {
            ordre();
        } catch (...) {
            ordre_perdu(*runtime, tag, std::current_exception());
        }
        return;
    }
    {
        std::lock_guard l(verrou_moteurs);
        auto& file = files_moteurs[id];
        if (options.facultatif && (!file.empty() || servants.count(id))) return;
        if (options.remplace) std::erase_if(file, [&](const _Ordre& o) { return o.tag == tag; });
        file.push_back(_Ordre{tag, std::move(ordre)});
        // A running thread takes it in its turn.
        if (!servants.insert(id).second) return;
    }
    // The thread holds this part, never the bridge: a camera that answers late keeps only it alive.
    try {
        Fil("moteur-" + std::to_string(id), [fond = shared_from_this(), runtime] { servir(fond, runtime); }, true);
    } catch (...) {
        std::lock_guard l(verrou_moteurs);
        servants.erase(id);
        throw;
    }
}

void FondPasserelle::servir(const std::shared_ptr<FondPasserelle>& fond,
                            const std::shared_ptr<studio::CameraRuntime>& runtime) {
    for (;;) {
        _Ordre ordre;
        {
            std::lock_guard l(fond->verrou_moteurs);
            const auto it = fond->files_moteurs.find(runtime->id);
            if (it == fond->files_moteurs.end() || it->second.empty()) {
                fond->servants.erase(runtime->id);
                return;
            }
            ordre = std::move(it->second.front());
            it->second.pop_front();
        }
        try {
            ordre.action();
        } catch (...) {
            fond->ordre_perdu(*runtime, ordre.tag, std::current_exception());
        }
    }
}

void FondPasserelle::ordre_perdu(const studio::CameraRuntime& runtime, const std::string& tag,
                                 const std::exception_ptr& exc) {
    bool refus = false;
    try {
        std::rethrow_exception(exc);
    } catch (const OrdreRefuse&) {
        refus = true;
    } catch (...) {
    }
    const std::string texte = message_erreur(exc);
    journal.warning("Ordre moteur « %s » sur %s : %s", tag, runtime.name.texte(), texte);
    const std::string cause = refus ? texte : nom_type(exc) + " : " + tronquer(texte, 100);
    impossible(runtime, "ordre", tag, "ordre « " + tag + " » refusé par les moteurs (" + cause + ")");
}

// ---------------------------------------------------------------------------------------------
// The queue as the bridge uses it

void Passerelle::_moteur(const std::shared_ptr<studio::CameraRuntime>& runtime, const std::string& tag,
                         std::function<void()> action, OptionsOrdre options) {
    _fond->moteur(runtime, tag, std::move(action), options);
}

void Passerelle::_servir_moteurs(const std::shared_ptr<studio::CameraRuntime>& runtime) {
    FondPasserelle::servir(_fond, runtime);
}

void Passerelle::_ordre_perdu(const std::shared_ptr<studio::CameraRuntime>& runtime, const std::string& tag,
                              const std::exception_ptr& exc) {
    _fond->ordre_perdu(*runtime, tag, exc);
}

bool Passerelle::_placer_maintenant(studio::CameraRuntime& runtime, const Pose& pose) {
    // The speed sender and the ordered stop take the same lock: nothing interleaves on the wire.
    std::lock_guard io(runtime._moteur_io);
    return _envoyer_placement(runtime, pose);
}

bool Passerelle::_envoyer_placement(studio::CameraRuntime& runtime, const Pose& pose) {
    const auto backend = runtime.ptz.load();
    if (!backend) return false;
    // Where it starts from gives each axis its share of the speed: one straight line on air
    // rather than an L.
    std::optional<std::pair<double, double>> depuis;
    try {
        const std::optional<ptz::Position> position = backend->get_position();
        if (position && position->pan && position->tilt && std::isfinite(*position->pan) &&
            std::isfinite(*position->tilt))
            depuis = std::pair{*position->pan, *position->tilt};
    } catch (...) {
        logger().warning("Position de départ %s illisible : %s", runtime.name.texte(),
                         message_erreur(std::current_exception()));
    }
    if (!backend->sait_aller_a_position()) {
        logger().warning("Placement PTZ %s refusé : %s", runtime.name.texte(),
                         std::string("cette caméra ne sait pas aller à une position"));
        return false;
    }
    try {
        const ptz::Resultat r = backend->absolute_move(pose.pan, pose.tilt, pose.zoom, 0.5, depuis);
        // A camera that cannot tell took the order.
        return !(r && !*r);
    } catch (...) {
        logger().warning("Placement PTZ %s refusé : %s", runtime.name.texte(), message_erreur(std::current_exception()));
        return false;
    }
}

std::function<void()> Passerelle::_ordre_stop(std::shared_ptr<studio::CameraRuntime> runtime) {
    return [runtime = std::move(runtime)] {
        if (!runtime->arreter_ptz()) throw OrdreRefuse();
    };
}

std::function<void()> Passerelle::_ordre_vitesse(std::shared_ptr<studio::CameraRuntime> runtime,
                                                 std::optional<double> pan, std::optional<double> tilt,
                                                 std::optional<double> zoom) {
    return [runtime = std::move(runtime), pan, tilt, zoom] {
        if (!runtime->executer_vitesse(pan, tilt, zoom)) throw OrdreRefuse();
    };
}

// ---------------------------------------------------------------------------------------------
// Placement, hard stop, release

void Passerelle::_placer_ptz(const std::shared_ptr<studio::CameraRuntime>& runtime, const Pose& pose,
                             OptionsPlacement options) {
    if (!runtime || !runtime->ptz.load()) return;
    const std::array<double, 3> cible{pose.pan, pose.tilt, pose.zoom};
    // The PID keeps off the motors from now on, before anything leaves.
    runtime->attendre_placement(cible, options.strict);
    const std::shared_ptr<const studio::Placement> annonce = runtime->placement.load();
    _EtatCam& etat = _etat(runtime->id);
    // Counted here but not published: a newer placement voids an older one through the queue
    // and the announcement, while the published generation tells a plan zone's order that the
    // camera was given another state.
    const int generation = ++etat.generation;
    const std::weak_ptr<_EtatCam> record = _etats[runtime->id];
    // On the loop: only the newest placement may forget the camera's state.
    auto refuse = [this, runtime, record, generation] {
        const auto etat_cam = record.lock();
        const auto it = _etats.find(runtime->id);
        if (etat_cam && it != _etats.end() && it->second == etat_cam && etat_cam->generation == generation)
            _oublier_etat(*etat_cam, runtime);
        _impossible(runtime, "placer", "refus", "placement refusé par les moteurs (ordre perdu ?), on réessaie");
    };
    // On the motor thread: nothing of the bridge but its shared part.
    _moteur(
        runtime, "placer",
        [fond = _fond, runtime, pose, cible, annonce, options = std::move(options), refuse = std::move(refuse)] {
            if (options.actuel && !options.actuel()) return;
            const bool ok = _placer_maintenant(*runtime, pose);
            if (options.actuel && !options.actuel()) return;
            // Its arrival is judged on readings taken after the order really left; unless a stop
            // or a newer placement took its announcement meanwhile, which it must not undo.
            if (ok && runtime->placement.load() == annonce) runtime->attendre_placement(cible, options.strict);
            if (options.ensuite) {
                fond->a_la_boucle([ensuite = options.ensuite, ok] { ensuite(ok); });
            } else if (!ok) {
                fond->a_la_boucle(refuse);
            }
        },
        {.remplace = true});
}

void Passerelle::_arreter(const std::shared_ptr<studio::CameraRuntime>& runtime, const std::string& /*quoi*/) {
    if (!runtime || !runtime->ptz.load()) return;
    bool en_cours = false;
    {
        std::lock_guard l(_verrou_moteurs);
        _files_moteurs[runtime->id].clear();
        en_cours = _servants.count(runtime->id) > 0;
    }
    _oublier_etat(_etat(runtime->id), runtime);
    runtime->lacher_suivi();
    runtime->stop_motors();
    // An order in flight could carry the camera on: a stop leaves right after it.
    if (en_cours) _moteur(runtime, "stop", _ordre_stop(runtime), {.remplace = true});
}

void Passerelle::_lacher_pid(const std::shared_ptr<studio::CameraRuntime>& runtime) {
    if (!runtime || !runtime->ptz.load()) return;
    runtime->lacher_suivi();
    // Through the queue: the stop leaves before the placement the caller queues next.
    _moteur(runtime, "stop", _ordre_stop(runtime), {.remplace = true});
}

void Passerelle::_oublier_etat(_EtatCam& etat, const std::shared_ptr<studio::CameraRuntime>& runtime) {
    etat.etat = "veille";
    etat.vise = "veille";
    etat.zone_id.reset();
    etat.cadre.reset();
    etat.cadre_a = 0.0;
    etat.divert_id.reset();
    etat.pose_visee.reset();
    etat.approche.reset();
    // An order to a plan zone still on its way belongs to what was forgotten.
    _nouvelle_generation(runtime ? std::optional(runtime->id) : std::nullopt, etat);
    if (!runtime) return;
    runtime->placement.store(nullptr);
    runtime->placement_erreur.store(std::make_shared<const std::string>());
    runtime->zone_regle.store(nullptr);
    // Only a crop the Auto pilot placed goes: a numbered shot carries its number.
    if (const auto shot = runtime->active_shot.load();
        shot && shot->is_object() && (!shot->contains("id") || shot->at("id").is_null()))
        runtime->active_shot.store(nullptr);
}

}  // namespace vistrel::autopilot
