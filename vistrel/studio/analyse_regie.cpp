// Analysis scheduling over the open cameras within the budget, and the one road from a framing
// controller's answer to the motors. One thread at a time runs this: the analysis thread, or the
// control-room thread when the application has none.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "vistrel/projet/model.hpp"
#include "vistrel/charge.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/studio/analyse.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/video/tampon.hpp"

namespace vistrel::studio {

namespace {

// Fetches the logger by name at each use, so no logger object is held at file level.
const journal::Logger& log() { return journal::logger("vistrel.studio.studio"); }

bool egal(IdCamera a, std::int64_t b) { return a && *a == b; }

}  // namespace

// Moves the waiting pass out, so a second call before a new pass is stored gets null. Its source
// images stay in _derniere_passe_publiee, which _image_suivante_arrivee compares with the
// programme camera's newest image.
std::shared_ptr<const PasseRegie> Studio::_prendre_passe() {
    auto passe = std::move(_derniere_passe);
    _derniere_passe.reset();
    if (passe) _derniere_passe_publiee = std::make_shared<const ImagesSource>(passe->images_source);
    return passe;
}

void Studio::analyser(const vision::ModelesVision& vision) {
    auto passe = _prendre_passe();
    if (!passe) return;
    _analyser_images(passe->images_source, passe->frames, vision, charge(), true);
}

// Sorts the cameras by priority, skips those that are stale, not due, already analysed or
// yielding, and runs _track_once on the rest. An exception from one camera is handled by
// _suivi_casse and the loop goes on to the next.
void Studio::_analyser_images(const ImagesSource& images_source, const FramesPasse& frames,
                              const vision::ModelesVision& vision, const std::shared_ptr<Charge>& instrument,
                              bool apres_publication) {
    const bool pret = vision.detector != nullptr;
    const double now = perf();
    const IdCamera pgm = mixer.pgm();
    const std::set<IdCamera> regardees = {pgm, detail_camera.load()};
    // Visible cameras gain priority and escape the off-air limit, but only the programme and
    // detail cameras are paced by image index.
    std::set<IdCamera> prioritaires = regardees;
    for (const IdCamera& v : mixer.visibles(InstantPerf(now))) prioritaires.insert(v);
    bool hors_antenne_faite = false;

    const auto rts = runtimes();
    std::vector<std::pair<std::int64_t, std::shared_ptr<CameraRuntime>>> ordre(rts->begin(), rts->end());
    // Freshness is judged as the call begins, on each camera's image clock: an image fresh then
    // is not refused because the cameras analysed before it in this call took their time (on a
    // loaded machine the off-air cameras, always last, were never analysed again).
    std::map<std::int64_t, double> debut_video;
    for (const auto& [cid, rt] : ordre) debut_video[cid] = rt->horloge_->video().secondes();
    auto hors = [&](std::int64_t id) { return !prioritaires.contains(IdCamera(static_cast<int>(id))); };
    // Priority cameras come first, then the one analysed longest ago. With one off-air analysis
    // per call this makes them take turns: of two last analysed at 10.0 and 12.0, the first goes
    // now and the other leads next time.
    std::stable_sort(ordre.begin(), ordre.end(), [&](const auto& a, const auto& b) {
        const bool ha = hors(a.first), hb = hors(b.first);
        if (ha != hb) return !ha;
        return a.second->last_inference.load() < b.second->last_inference.load();
    });

    for (const auto& [cid, rt] : ordre) {
        const video::FramePtr* trouvee = images_source.trouver(cid);
        const video::FramePtr frame = trouvee ? *trouvee : nullptr;
        if (!pret || !CameraRuntime::image_fraiche(frame, debut_video[cid])) {
            // No new order will come from this camera, so its last speed must not keep running.
            _relacher_pid(*rt);
            continue;
        }
        const auto interval = _inference_interval(cid, *rt);
        if (!interval) {
            _relacher_pid(*rt);
            continue;
        }
        const bool regardee = regardees.contains(IdCamera(static_cast<int>(cid)));
        // A camera that is merely not due keeps its current order; _pid_expire bounds how long
        // that order lasts.
        if (regardee) {
            if (!_analyse_due_par_index(*rt, *frame)) continue;
        } else if (now - rt->last_inference.load() < *interval) {
            continue;
        }
        // Timestamp and index are compared together, so a restarted numbering that reuses an index
        // still counts as a new image.
        const std::pair<double, std::int64_t> cle{frame->timestamp, frame->index};
        if (rt->_derniere_image_analysee == cle) continue;
        // Tested before the off-air slot is taken, so a camera that yields leaves the slot to the
        // next one.
        if (apres_publication && _image_suivante_arrivee(*rt, cid, regardees, interval, now)) continue;
        if (hors(cid)) {
            if (hors_antenne_faite) continue;
            hors_antenne_faite = true;
        }
        // Recorded before analysing, so it stands when the analysis fails.
        rt->_derniere_image_analysee = cle;
        rt->_index_analyse = frame->index;
        rt->_analyses_cedees = 0;
        // _piloter reads this image back to judge its age and to date the expiry of the order, so
        // it must be stored before _track_once.
        rt->_image_analysee.store(frame);
        rt->last_inference.store(now);

        const double started = perf();
        try {
            const cv::Mat* image = frames.trouver(cid);
            _track_once(rt, image ? *image : frame->image, vision, frame->timestamp);
        } catch (const std::exception&) {
            _suivi_casse(*rt, std::current_exception());
            continue;
        }
        // A success forgets the failure, so the next breakdown of this camera is reported again.
        _suivis_casses_verrou.lock();
        _suivis_casses.erase(cid);
        _suivis_casses_verrou.unlock();
        const double passe_ms = (perf() - started) * 1000.0;
        rt->note_inference(passe_ms);
        if (instrument) instrument->noter("analyse", passe_ms, rt->name);
    }
}

// Gives the seconds between analyses, 0.04 for 25 per second, or nothing when the camera must not
// be analysed. For a watched camera the caller uses it only as on or off, since the image index
// sets the pace.
std::optional<double> Studio::_inference_interval(std::int64_t camera_id, const CameraRuntime&) const {
    const bool regardee = egal(mixer.pgm(), camera_id) || egal(detail_camera.load(), camera_id);
    if (!track_all.load() && !regardee) return std::nullopt;
    if (regardee) {
        const double f = on_air_fps.load();
        if (f > 0) return 1.0 / f;
        return std::nullopt;
    }
    const double f = off_air_fps.load();
    if (f <= 0) return std::nullopt;
    return 1.0 / f;
}

// Thins images evenly by comparing the whole part of index times ratio with that of the last
// analysed image. At 10 analyses per second on a cadence of 25 the ratio is 0.4, so after index 0
// the images 3, 5, 8 and 10 are due. If image 3 never arrives, image 4 is due instead.
bool Studio::_analyse_due_par_index(const CameraRuntime& runtime, const video::Frame& frame) const {
    const auto precedent = runtime._index_analyse;
    if (!precedent) return true;
    // An index that goes backwards means the numbering restarted; waiting for it to catch up would
    // stall the analysis.
    if (frame.index < *precedent) return true;
    const double fps = runtime.fps();
    if (!(fps > 0)) return true;
    double cadence = video::CADENCES_STANDARD[0];
    // Snapping the measured rate to the nearest standard cadence keeps the ratio steady while the
    // measurement wobbles.
    for (double c : video::CADENCES_STANDARD)
        if (std::abs(c - fps) < std::abs(cadence - fps)) cadence = c;
    const double rapport = std::clamp(on_air_fps.load() / cadence, 0.0, 1.0);
    // Close to the full rate every image is taken: 24 on a cadence of 25 gives 0.96 and is still
    // thinned, 29.97 on 30 is not.
    if (rapport >= 0.97) return true;
    return std::trunc(static_cast<double>(frame.index) * rapport) >
           std::trunc(static_cast<double>(*precedent) * rapport);
}

// Tells a camera to give up its turn when the programme camera already holds another image than
// the one in the last published pass, so that the next pass is not delayed.
bool Studio::_image_suivante_arrivee(CameraRuntime& runtime, std::int64_t cid, const std::set<IdCamera>& regardees,
                                     std::optional<double> interval, double now) {
    const IdCamera pgm_id = mixer.pgm();
    auto pgm = pgm_id ? this->runtime(std::int64_t(*pgm_id)) : nullptr;
    const auto passe = _derniere_passe_publiee;
    if (!pgm || !passe) return false;
    const video::FramePtr* composee = passe->trouver(*pgm_id);
    const video::FramePtr derniere = pgm->latest();
    // Frames are compared by address: the same pointer means nothing new has arrived.
    if (!composee || !*composee || !derniere || composee->get() == derniere.get()) return false;
    if (regardees.contains(IdCamera(static_cast<int>(cid)))) {
        // A watched camera yields at most twice in a row; the third time it is analysed even if
        // that makes the pass late.
        if (runtime._analyses_cedees >= 2) {
            runtime._analyses_cedees = 0;
            return false;
        }
        runtime._analyses_cedees += 1;
        return true;
    }
    // Other cameras yield until two intervals have gone by: at 2 analyses per second, until one
    // second after the last.
    return now - runtime.last_inference.load() < 2.0 * interval.value_or(0.0);
}

// Builds the camera's chain on first use and registers it, so later passes find the same one.
std::shared_ptr<vision::AnalyseImage> Studio::_analyse_de(std::int64_t camera_id) {
    if (const auto* a = analyses()->trouver(camera_id); a && *a) return *a;
    vision::FabriqueVision fabrique;
    if (_vision_factory)
        fabrique = [f = _vision_factory]() {
            auto outils = f();
            return outils ? *outils : vision::OutilsVision{};
        };
    auto chaine = std::make_shared<vision::AnalyseImage>(std::move(fabrique), Json(visage_toutes_les),
                                                         std::isfinite(min_visibilite) ? min_visibilite : 0.3,
                                                         std::nullopt, vision::OptionsAnalyse{options_.horloge_analyse, {}, {}});
    poser_analyse(camera_id, chaine);
    return chaine;
}

void Studio::_track_once(const std::shared_ptr<CameraRuntime>& runtime, const cv::Mat& image,
                         const vision::ModelesVision& vision, std::optional<double> date) {
    vision::Regard regard = _analyse_de(runtime->id)->passer(*runtime, image, vision, date);
    // A missing deviation becomes a default order, so the guards of _piloter still run.
    _piloter(*runtime, regard.ecart.value_or(control::ControlOutput{}));
}

// Checks authority, image age and target before any speed leaves. Without ptz or during
// calibration it only disarms the controller and sends nothing; the later refusals also release
// the motors.
void Studio::_piloter(CameraRuntime& runtime, control::ControlOutput control) {
    const auto controller = runtime.controller.load();
    auto desarmer = [&] {
        if (controller) controller->desarmer();
    };
    if (!runtime.ptz.load() || runtime.calibrating.load()) {
        desarmer();
        return;
    }
    const video::FramePtr image = runtime._image_analysee.load();
    // Checked again because the analysis itself took time and the image may have expired since the
    // loop accepted it.
    if (!CameraRuntime::image_fraiche(image, runtime.horloge_->video().secondes())) {
        _relacher_pid(runtime);
        desarmer();
        return;
    }
    const auto suivi = runtime.suivi.load();
    if (!suivi || !runtime.moteurs_autorises()) {
        _relacher_pid(runtime);
        desarmer();
        return;
    }
    // Before this pass's order, which would hold the reading back: the follow's hand-over
    // projects the person with the orientation of each image's own time.
    runtime.relire_pose_du_suivi();
    if (control.has_target) {
        const auto cible = runtime.last_target.load();
        // The order is refused if it aims at another person than the followed one, for example
        // target 7 while the follow holds 4. A follow with no track refuses any known target too.
        if (cible && std::optional<std::int64_t>(cible->track_id) != suivi->track_id) {
            _relacher_pid(runtime);
            desarmer();
            return;
        }
    }
    // Dated from the image, not from now, so a slow analysis shortens the life of its order.
    // _expirer_pid releases the motors if no later pass renews it.
    runtime._pid_expire.store(image->timestamp + CameraRuntime::IMAGE_PERIMEE_S);
    const auto zone = runtime.zone_regle.load();
    // A click-follow has no zone and skips these locks. A track listed in taille_refus locks both
    // axes, whatever the zone's own rule says.
    if (suivi->zone_id && zone) {
        auto [pantilt, zoom] = zone->axes_verrouilles();
        const auto refus = runtime.taille_refus.load();
        if (suivi->track_id && refus && refus->contains(static_cast<int>(*suivi->track_id))) pantilt = zoom = true;
        if (pantilt) control.pan = control.tilt = 0.0;
        if (zoom) control.zoom = 0.0;
        if (controller) controller->desarmer_axes(pantilt, zoom);
        runtime.last_control.store(std::make_shared<const control::ControlOutput>(control));
    }
    // Passed on even when zero, since zero is what ends an earlier servo zoom request.
    runtime.zoom_asservi(control.zoom);
    if (control.pan != 0.0 || control.tilt != 0.0) {
        const auto [p, t] = runtime.compensate_suivi(control.pan, control.tilt);
        runtime.envoyer_vitesse(p, t);
        runtime.pid_en_mouvement.store(true);
    } else {
        // False spares the zoom request just placed above; only pan and tilt are stopped.
        runtime.relacher_pid(false);
    }
}

void Studio::_relacher_pid(CameraRuntime& runtime) { runtime.relacher_pid(); }

// The insertion into the set tells a first failure from a repeated one: only the first is logged,
// yet the motors are released each time.
void Studio::_suivi_casse(CameraRuntime& runtime, std::exception_ptr exc) {
    bool nouveau;
    {
        std::lock_guard l(_suivis_casses_verrou);
        nouveau = _suivis_casses.insert(runtime.id).second;
    }
    if (nouveau) {
        log().exception(journal::Niveau::ERROR, exc, "Suivi %s : %s", runtime.name.texte(), message_erreur(exc));
        if (hub)
            hub->log("error", "Analyse en panne sur « " + runtime.name + " » : " + nom_type(exc) + " — " +
                                  tronquer(message_erreur(exc), 160) + ". Moteurs arrêtés.");
    }
    runtime.relacher_pid();
}

}  // namespace vistrel::studio
