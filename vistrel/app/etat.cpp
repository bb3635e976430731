// The telemetry record the interface lives on and the performance panel, read from the control
// room the composition built. A test's own control room (no `studio`) only knows the programme
// camera handed to the publication.
#include <utility>

#include "vistrel/acceleration.hpp"
#include "vistrel/app.hpp"
#include "vistrel/app/analyse.hpp"
#include "vistrel/app/boucle_regie.hpp"
#include "vistrel/app/confort.hpp"
#include "vistrel/app/details.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/app/identites.hpp"
#include "vistrel/app/performance.hpp"
#include "vistrel/app/telemetrie.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/revision.hpp"
#include "vistrel/studio/fil.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/vision/detection.hpp"
#include "vistrel/vision/head.hpp"
#include "vistrel/vision/reid.hpp"
#include "vistrel_layout/layout.hpp"

namespace vistrel {

namespace {

std::shared_ptr<studio::CameraRuntime> runtime_programme(const studio::Studio& s) {
    return s.runtime(s.mixer.pgm());
}

class SourcesApplication final : public app::SourcesTelemetrie {
public:
    SourcesApplication(VistrelApp& a, std::shared_ptr<studio::CameraRuntime> programme)
        : a_(a), studio_(a.studio), programme_(std::move(programme)) {
        // The camera being tuned: the selected one, else the programme camera.
        if (studio_) reglee_ = studio_->selected_runtime();
        if (!reglee_) reglee_ = programme_;
    }

    // The loop measures the programme camera's rate once it runs.
    double fps() override {
        const auto b = a_.boucle.load();
        return b ? b->_fps : a_._fps;
    }
    std::string backend_selectionne() override { return app::_backend_selectionne(reglee_.get()); }
    bool ptz_connected() override { return reglee_ && reglee_->ptz.load() != nullptr; }
    std::pair<std::int64_t, std::int64_t> frame_size() override {
        if (!studio_) return {0, 0};
        const auto taille = studio_->mixer.size();
        return {taille.width, taille.height};
    }
    std::function<Json()> pistes_programme() override {
        if (!studio_) return {};
        return [s = studio_] { return s->pistes_programme(); };
    }
    std::optional<std::int64_t> designee() override { return a_.piste_designee; }
    std::string piste_designee_nom() override { return app::IdentityActions(a_).piste_designee_nom(); }
    Json pistes_detail() override {
        if (!studio_) return Json::array();
        return studio_->pistes_de(studio_->detail_camera.load());
    }
    std::optional<std::int64_t> detail_camera() override {
        return studio_ ? studio_->detail_camera.load() : std::nullopt;
    }
    Json visee_detail() override { return app::_visee_detail(app::camera_visee(detaillee().get())); }
    Json fil_detail() override {
        const auto rt = detaillee();
        if (!rt) return nullptr;
        const double now = monotone_s();
        const double now_perf = perf_s();
        return app::_fil_detail(studio::fil_du_suivi(studio::observer(*rt, now, now_perf)));
    }
    std::string status() override { return a_.status; }
    std::string status_message() override { return a_.status_message; }
    std::function<Json()> ambiance() override {
        auto detecteur = a_.ambiance;
        if (!detecteur) return {};
        return [detecteur] { return detecteur->etat(); };
    }
    std::string source_label() override { return a_.source_label; }
    bool source_active() override {
        if (studio_ && !studio_->runtimes()->empty()) return true;
        return programme_ != nullptr;
    }
    bool source_pending() override { return a_.source_pending(); }
    bool diffuse_vraiment() override { return a_.etat_direct->_diffuse_vraiment(); }
    std::string loading() override { return a_.loading(); }
    bool models_ready() override { return a_.models_ready.load(); }
    bool moteur_perime() override { return a_._moteur_perime(); }
    double ui_date() override { return a_._peremption ? a_._peremption->ui_date() : 0.0; }
    Json studio_describe() override { return studio_ ? studio_->describe() : Json::object(); }
    std::optional<Json> autopilot() override {
        if (!a_.autopilot) return std::nullopt;
        return a_.autopilot->decrire(incrustation(true), incrustation(false));
    }
    Json analyse(const std::optional<control::Target>& target) override {
        return a_._analyse_payload(target, programme_);
    }
    std::optional<std::int64_t> passe() override {
        const auto b = a_.boucle.load();
        if (!b || !b->_en_marche.load()) return std::nullopt;
        const std::int64_t n = b->_passes.load();
        return n > 0 ? std::optional<std::int64_t>(n) : std::nullopt;
    }

private:
    // The tracking (else the dead-zone) overlay switch: the loop's room, a test's own one too;
    // before the loop, the control room's.
    bool incrustation(bool suivi) const {
        if (const auto b = a_.boucle.load()) return suivi ? b->show_tracking_overlay() : b->show_deadzone_overlay();
        if (!studio_ || !studio_->incrustations.is_object()) return false;
        const Json* v = membre(studio_->incrustations, suivi ? "suivi" : "cadrage");
        return v && vrai(*v);
    }

    // The tuning monitor's camera, none when it shows none or that camera was closed.
    std::shared_ptr<studio::CameraRuntime> detaillee() const {
        if (!studio_) return nullptr;
        return studio_->runtime(studio_->detail_camera.load());
    }

    VistrelApp& a_;
    const std::shared_ptr<studio::Studio> studio_;
    std::shared_ptr<studio::CameraRuntime> programme_;
    std::shared_ptr<studio::CameraRuntime> reglee_;
};

}  // namespace

bool VistrelApp::_moteur_perime() {
    if (!_peremption)
        _peremption = std::make_shared<app::Peremption>(vistrel_layout::ROOT(), _demarre_a,
                                                        [] { return date_interface(); });
    return (*_peremption)();
}

Json VistrelApp::_analyse_payload(const std::optional<control::Target>& target,
                                  const std::shared_ptr<studio::CameraRuntime>& programme) {
    const auto c = config();
    // Each shared model read once, and held for the whole panel.
    const auto detecteur = detector.load();
    const auto suivi = tracker.load();
    const auto identite = identity.load();
    const auto visage = face_detector.load();
    const auto galerie = _device_galerie.load();

    app::EntreesAnalyse e;
    e.cfg = c.get();
    e.models_ready = models_ready.load();
    e.detecteur = detecteur != nullptr;
    e.avec_pose = detecteur && detecteur->avec_pose();
    e.tracker = suivi != nullptr;
    e.identity = identite.get();
    e.visage = visage != nullptr;
    if (visage) e.visage_sur_gpu = modeles_.visage_sur_gpu ? modeles_.visage_sur_gpu(visage.get()) : visage->sur_gpu();
    if (galerie) e.device_galerie = *galerie;
    e.squelette = show_skeleton.load();

    std::shared_ptr<studio::CameraRuntime> pgm = studio ? runtime_programme(*studio) : nullptr;
    if (!pgm) pgm = programme;
    std::shared_ptr<vision::IdentityManager> identite_pgm;
    Json temps = Json::object();
    if (pgm) {
        const auto durees = pgm->timings.load();
        if (durees) temps = app::etapes_json(*durees);
        identite_pgm = pgm->identity.load();
        e.pgm = app::EntreesAnalyse::Programme{temps, identite_pgm.get()};
    }
    _timings.store(std::make_shared<const Json>(std::move(temps)));
    e.target = target;
    if (studio) e.cadrage = studio->cadrage.load();
    // A test's own control room has no rules of its own: the default ones.
    if (!e.cadrage) e.cadrage = std::make_shared<const vision::ReglesCadrage>();
    e.horloge = monotone_s();
    // The distance scale of the camera being tuned, else of the programme camera.
    std::shared_ptr<studio::CameraRuntime> reglee = studio ? studio->selected_runtime() : nullptr;
    if (!reglee) reglee = pgm;
    e.distance_k = app::_distance_k(reglee.get());
    return app::_analyse_payload(e);
}

Charge::Minuteur VistrelApp::_mesurer(std::string poste, std::optional<std::string> quoi) {
    // Looked up at each call: an instrument made later is used from then on.
    Charge* instrument = studio ? studio->charge().get() : nullptr;
    return app::_mesurer(instrument, std::move(poste), std::move(quoi));
}

// On a web worker: only whole published values and atomics of the control room are read.
Json VistrelApp::performance_snapshot() {
    app::EntreesPerformance e;
    e.systeme = (*_performance_systeme)().snapshot();
    e.now = horloge_video();
    if (studio) {
        const auto runtimes = studio->runtimes();
        const auto pgm = studio->mixer.pgm();
        const auto detail = studio->detail_camera.load();
        const bool tous = studio->track_all.load();
        const Json antenne = studio->_on_air_target.load();
        const Json hors_antenne = studio->_off_air_target.load();
        for (const auto& [id, rt] : *runtimes) {
            if (!rt) continue;
            e.cameras.push_back(
                app::lire_camera(id, *rt, e.now, app::analyse_demandee(id, pgm, detail, tous, antenne, hors_antenne)));
        }
        e.retour_une_sur = studio->retour_une_sur.load();
        if (pgm)
            if (const auto* rt = runtimes->trouver(*pgm); rt && *rt) e.camera_fps_pgm = (*rt)->fps();
        // The control room's mode is the process's one, which the loop's command changes through
        // an atomic: the worker reads that one, not the loop's text.
        e.acceleration = acceleration::mode();
    }
    // Set before the web server starts, never changed after.
    if (_stream_fps) e.stream_fps = *_stream_fps;
    if (const auto b = boucle.load()) {
        // The loop's video return; its published width and meter are safe to read here.
        e.stream_width = b->_stream_width.load();
        e.programme_regarde = b->_programme_regarde();
        e.programme_h264 = b->_programme_h264_etat();
        e.regularite_programme = b->_regularite_programme.load();
    } else if (_stream_width) {
        // Before the loop no command runs, so the start's width stays as set.
        e.stream_width = *_stream_width;
    }
    if (const auto calcul = analyse_calcul.load()) e.analyse_calcul = *calcul;
    if (const auto s = streamer.load()) e.streamer = s->compteurs();
    return app::performance_payload(e);
}

void VistrelApp::_publish_state() { _publish_state(nullptr); }

void VistrelApp::_publish_state(const std::shared_ptr<studio::CameraRuntime>& programme) {
    if (!_confort_garde) _confort_garde = std::make_shared<app::Confort>(hub, _confort_casse);
    std::optional<control::Target> target;
    std::optional<control::ControlOutput> control;
    if (programme) {
        if (const auto t = programme->last_target.load()) target = *t;
        if (const auto c = programme->last_control.load()) control = *c;
    }
    SourcesApplication sources(*this, programme);
    app::_publish_state(*hub, sources, *_confort_garde, target, control);
}

}  // namespace vistrel
