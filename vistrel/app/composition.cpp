// The constructor: every long-lived part, in the order the others rely on. Nothing here is
// guarded: an error leaves with the parts already made (the engine then exits with 1).
#include <cmath>

#include "vistrel/app.hpp"
#include "vistrel/app/calibration.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/app/performance.hpp"
#include "vistrel/app/regie.hpp"
#include "vistrel/app/salle_studio.hpp"
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/acceleration.hpp"
#include "vistrel/output/programme_h264.hpp"
#include "vistrel/ptz/modeles.hpp"
#include "vistrel/ptz/null.hpp"
#include "vistrel/server/telecommande/telecommande.hpp"
#include "vistrel/server/web.hpp"
#include "vistrel/audio/aide.hpp"
#include "vistrel/store.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/profils.hpp"
#include "vistrel/store/reglages.hpp"
#include "vistrel/transactions.hpp"
#include "vistrel/videos/divertissements.hpp"
#include "vistrel/vision/detection.hpp"
#include "vistrel/vision/head.hpp"
#include "vistrel/vision/reid.hpp"
#include "vistrel/vision/tracker.hpp"

namespace vistrel {

namespace {

template <typename T>
std::shared_ptr<T> ou_defaut(const std::function<std::shared_ptr<T>()>& f) {
    return f ? f() : std::make_shared<T>();
}

// The `ambiance` section: an absent, empty or false entry reads as an empty mapping.
Json section_ambiance(const Json& cfg) {
    const Json* a = membre(cfg, "ambiance");
    if (!a || a->is_null() || (a->is_boolean() && !a->get<bool>())) return Json::object();
    if (a->is_object()) return *a;
    if ((a->is_string() && a->get<std::string>().empty()) || (a->is_array() && a->empty())) return Json::object();
    throw ErreurType("ambiance : une section est attendue, pas " + nom_genre(*a));
}

}  // namespace

VistrelApp::VistrelApp(Json configuration, app::Fabriques fabriques)
    : partage(std::make_shared<app::EtatPartage>()),
      etat_direct(std::make_shared<app::EtatDirect>()),
      cfg(partage->cfg),
      _performance_systeme(std::make_shared<app::PerformancePartagee>()),
      streamer(etat_direct->streamer),
      _ouverture(etat_direct->_ouverture),
      detector(partage->detector),
      tracker(partage->tracker),
      _detecteur_en_attente(partage->_detecteur_en_attente),
      models_ready(partage->models_ready),
      loading_message(partage->loading_message),
      face_detector(partage->face_detector),
      identity(partage->identity),
      show_skeleton(partage->show_skeleton),
      _timings(partage->_timings),
      _identity_path(partage->_identity_path),
      analyse_calcul(partage->analyse_calcul),
      _device_galerie(partage->_device_galerie),
      fabriques_(std::move(fabriques)) {
    // A run of the engine after another's stop in this process starts sound helpers again.
    audio::admettre_aides();
    // Empty constructors take the engine's own.
    modeles_ = app::ConstructeursModeles::reels();
    const auto& m = fabriques_.modeles;
    if (m.detecteur) modeles_.detecteur = m.detecteur;
    if (m.tracker) modeles_.tracker = m.tracker;
    if (m.visage) modeles_.visage = m.visage;
    if (m.visage_sur_gpu) modeles_.visage_sur_gpu = m.visage_sur_gpu;
    if (m.reid) modeles_.reid = m.reid;
    if (m.device_analyse) modeles_.device_analyse = m.device_analyse;
    if (m.vider_cache) modeles_.vider_cache = m.vider_cache;
    if (m.note_sans_analyse) modeles_.note_sans_analyse = m.note_sans_analyse;

    // 1-2
    cfg.store(std::make_shared<const Json>(std::move(configuration)));
    running.store(false);
    hub = std::make_shared<server::Hub>();
    etat_direct->hub = hub;
    // 3
    _null_ptz = std::make_shared<ptz::NullBackend>();
    // The data folder is the engine's own: nobody else on the machine reads it.
    store::dossier_prive(store::data_dir());
    // 5: before any store reads its file.
    transactions::recuperer_transactions();
    // 6
    cameras = std::make_shared<store::CameraStore>();
    profils = std::make_shared<store::ProfilStore>(ptz::MODELES);
    _stream_store = std::make_shared<store::StreamStore>();
    // 7: the control room gets the per-camera tool factory; the loading reads the control room.
    chargeur_ = std::make_shared<app::ChargeurModeles>(partage, hub, nullptr, modeles_);
    if (fabriques_.regie) {
        regie = fabriques_.regie(*this);
    } else {
        studio = std::make_shared<studio::Studio>(*config(), hub, cameras, fabrique_vision());
        regie = std::make_shared<app::RegieStudio>(studio);
    }
    chargeur_->poser_regie(regie);
    // 8-9: the bridge asks afresh at each decision whether the detector is there.
    auto pret = [this] { return detector.load() != nullptr; };
    if (fabriques_.passerelle) {
        autopilot = fabriques_.passerelle(*this, pret);
    } else {
        vistrel::autopilot::OptionsPasserelle o;
        o.detecteur_pret = pret;
        o.detecteur_indisponible = [p = partage] { return p->detecteur_indisponible(); };
        autopilot = std::make_shared<vistrel::autopilot::Passerelle>(hub, studio.get(), std::move(o));
    }
    if (studio) studio->autopilot = autopilot;
    // 10-11
    if (fabriques_.videos) {
        videos = fabriques_.videos(*this);
    } else if (studio) {
        // The application's one video catalogue, with its invalidation, comes with it.
        auto v = std::make_shared<vistrel::videos::VideosDivertissement>(*studio, hub);
        videos = v;
        service_videos = v;
    } else {
        videos = std::make_shared<app::VideosDivertissement>();
    }
    if (studio) studio->videos = videos;
    autopilot->restaurer_dossier_videos();
    calibration = app::CalibrationActions::de(*this);
    // 12: from here on the state files' failures also reach the page log.
    std::weak_ptr<server::Hub> h = hub;
    store::signaler_echec([h](const std::string& phrase) {
        if (auto hub = h.lock()) hub->log("error", phrase);
    });
    // 13: the saved settings win key by key.
    const auto c = config();
    if (const Json* sortie = membre(*c, "output"); sortie && sortie->is_object()) _stream_cfg = *sortie;
    Json sauve = _stream_store->load();
    if (sauve.is_object())
        for (auto it = sauve.begin(); it != sauve.end(); ++it) _stream_cfg[it.key()] = it.value();
    _publier_reglages_diffusion();
    // Made here, before any thread reads it.
    direct = std::make_shared<app::StreamingActions>(*this);
    // 14
    appliquer_synchro_video();
    // 15-16
    Json amb = section_ambiance(*c);
    const Json* actif = membre(amb, "enabled");
    if (!actif || vrai(*actif)) {
        const Json* seuil_v = membre(amb, "seuil_silence_db");
        const double seuil = seuil_v ? en_reel(*seuil_v) : -50.0;
        auto source = [this] { return audio.load(); };
        std::weak_ptr<server::Hub> hj = hub;
        app::DetecteurAmbiance::Journal journal = [hj](const std::string& level, const std::string& message) {
            if (auto hub = hj.lock()) hub->log(level, message);
        };
        ambiance = fabriques_.ambiance ? fabriques_.ambiance(source, seuil, journal)
                                       : std::make_shared<app::DetecteurAmbiance>(source, seuil, journal);
        ambiance->demarrer();
    }
    // 17-18: the encoder asks the compute mode each time it opens.
    std::function<std::string()> mode = [] { return acceleration::mode(); };
    programme_h264 = fabriques_.encodeur ? fabriques_.encodeur(mode)
                                         : app::encodeur_apercu(std::make_shared<output::EncodeurProgramme>(mode));
    // 20
    if (fabriques_.fil_analyse) {
        _fil_analyse = fabriques_.fil_analyse(*this);
    } else {
        _fil_analyse = studio ? app::fil_analyse_studio(studio) : std::make_shared<app::FilAnalyse>();
    }
    // 22
    _demarre_a = murale_s();
}

app::FabriqueVision VistrelApp::fabrique_vision() const {
    std::weak_ptr<app::ChargeurModeles> w = chargeur_;
    return [w] {
        auto c = w.lock();
        if (!c) throw ErreurExecution("Application arrêtée : plus d'outils de suivi");
        return c->_vision_parts();
    };
}

std::shared_ptr<vision::OutilsVision> VistrelApp::_vision_parts() const { return chargeur_->_vision_parts(); }

void VistrelApp::_start_model_loading() { chargeur_->demarrer(); }

VistrelApp::~VistrelApp() {
    // No sound helper starts from here on, the ordered stop run or not: what the sound queue's
    // worker and the probe's openings still do outlives the application.
    audio::cesser_aides();
    {
        std::unique_lock fin(_presence->verrou);
        _presence->vivante = false;
    }
    // Everything that runs was told to stop by shutdown(); what is left is only released here.
    if (ambiance) ambiance->arreter();
}

void VistrelApp::noter_arret_externe(double delai_s) {
    double attendu = 0.0;
    coupure_externe_a_.compare_exchange_strong(attendu, monotone_s() + delai_s);
}

}  // namespace vistrel
