#pragma once
// The composition root: one per process. The constructor builds every long-lived part in a
// fixed order and starts none of them (but the ambiance thread); run() starts them in timed
// steps, the web interface first, then gives the main thread to the control-room loop and ends
// with shutdown(). The class is spread over vistrel/app/*.cpp, one source per concern.
//
// Threads: the control-room loop (main thread) owns most members. What the model thread
// "modeles" hands to the others is replaced whole through atomic shared pointers, in a fixed
// order; `cfg` is published the same way, so a reader's snapshot never changes under it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/app/decouverte.hpp"
#include "vistrel/app/modeles.hpp"
#include "vistrel/app/parties.hpp"
#include "vistrel/charge.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/partage.hpp"
#include "vistrel/hub/hub.hpp"

namespace vistrel::ptz {
class NullBackend;
class PTZBackend;
class OnvifImaging;
class VideoEncoder;
}  // namespace vistrel::ptz
namespace vistrel::store {
class CameraStore;
class ProfilStore;
class StreamStore;
}  // namespace vistrel::store
namespace vistrel::videos {
class ServiceVideos;
}
namespace vistrel::server {
class WebServer;
namespace telecommande {
class WebTelecommande;
}
}  // namespace vistrel::server
namespace vistrel::vision {
struct OutilsVision;
}
namespace vistrel::audio {
class SourceAudio;
class SondeEntrees;
class RetourCasque;
class TestClap;
}
namespace vistrel::output {
class SourceSon;
}
namespace vistrel::studio {
class Studio;
class CameraRuntime;
}
namespace vistrel::control {
struct Target;
}
namespace vistrel::app {
class StreamingActions;
struct EtatDirect;
class Confort;
class Peremption;
class PerformancePartagee;
class BoucleRegie;
class SalleRegie;
class HoteBoucle;
class CalibrationActions;
struct PhotoEnCours;
}  // namespace vistrel::app

namespace vistrel {

class VistrelApp {
public:
    // The analysis libraries brought in on the main thread before any camera decodes.
    inline static const std::vector<std::string> NATIVE_LIBS = {"libtorch", "opencv-dnn"};
    static constexpr int CAPTURE_QUALITE = 95;
    static constexpr double SERVEUR_ALERTE_S = 1.0;
    static constexpr double SERVEUR_SEUIL_S = 0.05;
    static constexpr double _PERIME_PERIODE_S = 15.0;
    static constexpr double TETE_M = 0.23;
    // The external-stop guard's default grace (the launcher's, unless its environment says
    // otherwise); the ordered stop ends MARGE_ARRET_S before it cuts the process.
    static constexpr double ARRET_EXTERNE_S = 10.0;
    static constexpr double MARGE_ARRET_S = 1.0;
    // Longest waits of the ordered stop; each is also bounded by what is left of its deadline.
    static constexpr double ATTENTE_ANALYSE_S = 3.0;
    static constexpr double ATTENTE_VIDEOS_S = 2.0;
    // The encoding thread's 3 s and the closing of the destinations.
    static constexpr double ATTENTE_DIFFUSION_S = 4.0;
    static constexpr double ATTENTE_SAUVEGARDES_S = 5.0;
    static constexpr double ATTENTE_ENCODEURS_S = 2.0;
    static constexpr double ATTENTE_CAMERAS_S = 3.0;
    // The web thread's end once its loop is asked to stop (its workers' calls included); a loop
    // still running then is stopped where it is.
    static constexpr double ATTENTE_SERVEUR_S = 1.5;

    explicit VistrelApp(Json configuration, app::Fabriques fabriques = {});
    virtual ~VistrelApp();
    VistrelApp(const VistrelApp&) = delete;
    VistrelApp& operator=(const VistrelApp&) = delete;

    // The engine's life: timed start steps, the control-room loop, the ordered stop in every
    // case. A keyboard interrupt returns normally; another error leaves after the stop, and so
    // does a stop the engine's own failure caused (ErreurExecution naming it). A second stop
    // signal leaves with DemandeSortie.
    void run();
    // The ordered stop; runs once (a second call returns at once).
    virtual void shutdown();
    bool arret_en_cours() const { return arret_en_cours_.load(); }
    // The external-stop guard says it cuts the process `delai_s` from now: the ordered stop
    // keeps within it.
    void noter_arret_externe(double delai_s);

    // Applies one command object; never throws.
    void apply(const Json& commande);

    // ---- start (vistrel/app/demarrage.cpp)
    // Logs the step, runs it, logs its duration whether it returns or throws.
    void _etape_demarrage(const std::string& nom, const std::function<void()>& fonction);
    void _preload_native();
    void _set_status(const std::string& status, const std::string& message = "");
    // The state line once a camera came or went: "Régie : N caméra(s)" while the control room
    // runs, the configuration's camera alone keeping its own line.
    void _annoncer_regie();

    // ---- web server (vistrel/app/serveur.cpp)
    void _start_server();
    // The failure that stops the engine by itself: the interface that could not listen. Read on
    // the control-room thread.
    std::optional<std::string> panne() const;

    // ---- models (vistrel/app/modeles.cpp): the loading thread and the per-camera tools
    void _start_model_loading();
    std::shared_ptr<vision::OutilsVision> _vision_parts() const;
    // The factory handed to the control room; it keeps the application's loading alive no longer
    // than the application.
    app::FabriqueVision fabrique_vision() const;
    const std::shared_ptr<app::ChargeurModeles>& chargeur() const { return chargeur_; }

    // ---- telemetry (vistrel/app/etat.cpp)
    // A record without target nor controller output (status changes, idle ticks).
    void _publish_state();
    // A record for the camera on the programme, with its last target and controller output.
    void _publish_state(const std::shared_ptr<studio::CameraRuntime>& programme);
    // Whether the engine on disk is newer than the running one (checked every 15 s at most).
    bool _moteur_perime();
    // The analysis panel for the programme camera's target; writes back its stage times.
    // `programme` stands for the programme camera when the control room names none.
    Json _analyse_payload(const std::optional<control::Target>& target,
                          const std::shared_ptr<studio::CameraRuntime>& programme = nullptr);
    // The performance panel's payload; on a web worker, from any thread.
    Json performance_snapshot();
    // Times a block on the control room's load instrument; nothing without one.
    Charge::Minuteur _mesurer(std::string poste, std::optional<std::string> quoi = std::nullopt);

    // ---- the control-room loop (vistrel/app/boucle.cpp)
    void _main_loop();
    void _connect_ptz();

    // ---- live output and sound (vistrel/app/direct.cpp)
    // Normalises the saved synchronisation, publishes it to the control room and sets every open
    // camera's reserve delay; saves nothing.
    virtual void appliquer_synchro_video();
    // The delayed control view of one camera (the web server's synchronisation provider).
    server::Jpeg image_synchro(std::int64_t camera_id) const;
    // The live output from the settings (Fabriques::diffuseur, else the engine's streamer).
    std::shared_ptr<app::Diffuseur> construire_diffuseur(const Json& cfg, std::pair<std::int64_t, std::int64_t> frame_size,
                                                         std::shared_ptr<output::SourceSon> audio);
    // Opens the saved sound source at start-up, for the whole run.
    virtual void demarrer_audio();
    void appliquer_apercu();
    void _fermer_sonde();
    void _fermer_audio();
    bool source_ouverte_a_la_main() const { return !_last_source_cfg.empty(); }
    // The live output's state for the interface (the web server's stream provider); never a
    // stream key. From any thread.
    Json streaming_status() const;
    // The live output and sound operations, made at first use (control-room thread).
    app::StreamingActions& actions_direct();
    // Records the wish not to broadcast, then detaches the streamer; never blocks.
    virtual void stop_streaming();
    // Live-output operations the sources and the camera book call (stand-ins until the live
    // output lands): resume a wanted live stream, give the streamer the sound source of the
    // moment, rebuild the headphone return.
    virtual void _start_streamer();
    virtual void _rebrancher_audio();
    virtual void _appliquer_casque();

    // ---- the source plugged by hand and the camera being worked on (vistrel/app/sources.cpp)
    // Always true when it returns; an error of the control room goes up, status "chargement".
    virtual bool open_source(const Json& source_cfg);
    void close_source();
    bool source_pending() const;
    // The local capture devices [{"kind": "usb", "index", "label"}].
    Json available_sources();
    // The selected camera's motors, else the simulated backend (never none).
    std::shared_ptr<ptz::PTZBackend> ptz() const;
    std::shared_ptr<ptz::OnvifImaging> imaging() const;
    std::shared_ptr<ptz::VideoEncoder> vencoder() const;
    // The control room's fixed output size.
    std::pair<int, int> frame_size() const;

    // ---- image settings, video format, capture (vistrel/app/image_camera.cpp)
    Json image_settings();
    Json video_format();
    // On the camera's settings queue; the encoder's refusal goes up.
    void apply_camera_video_format(const std::shared_ptr<studio::CameraRuntime>& runtime, std::int64_t width,
                                   std::int64_t height, std::int64_t fps, std::int64_t bitrate);
    // The clean full-size picture as JPEG; none for a camera not open or without an image yet.
    // A camera id that is not an integer throws the conversion's error.
    server::Jpeg capture_camera(const Json& camera_id);
    // The pause before an RTSP camera reopens with its new format (replaceable by tests).
    std::function<void(double)> _attendre = [](double s) { horloge_systeme().dormir(s); };
    // Held shared by a camera's settings job and by each call of a web provider while it works on
    // the application, exclusively by the destructor: a job still queued when the application
    // goes finds it gone and does nothing.
    struct Presence {
        std::shared_mutex verrou;
        bool vivante = true;
    };
    const std::shared_ptr<Presence> _presence = std::make_shared<Presence>();

    // ---- network scan (vistrel/app/decouverte.cpp)
    Json discover_network(bool deep = false, const std::function<void(const Json&)>& trouve = {});
    app::Decouverte decouverte = app::Decouverte::du_reseau();

    // ---- the camera book (vistrel/app/carnet.cpp); commands run them on the control-room thread
    void add_camera(const std::string& name, const Json& source_cfg, const std::string& modele = "");
    void save_current_camera(const std::string& name);
    // On the web server's event loop: memory only.
    Json saved_cameras();
    void rename_saved_camera(std::int64_t camera_id, const Json& name);
    void set_camera_role(std::int64_t camera_id, const Json& role);
    void set_camera_autostart(std::int64_t camera_id, bool on);
    // Lock order: the book's `_lock` outer, the Auto pilot's project lock inner.
    void delete_saved_camera(std::int64_t camera_id);
    // The longest wait for the Auto pilot's queued saves before a deletion is refused.
    static constexpr double ATTENTE_SAUVEGARDES_SUPPRESSION_S = 2.0;
    void _poser_modele(std::int64_t camera_id, const std::string& modele);
    // Once per pass: newly established axis signs go to the book and the page.
    void _ranger_axes();

    // What the loading thread shares with the others; the slots below are its members.
    const std::shared_ptr<app::EtatPartage> partage;
    // What the live output's threads share with the control room (streamer, opening, sleep
    // prevention, the latest output picture).
    const std::shared_ptr<app::EtatDirect> etat_direct;

    // ---- attributes, in construction order
    PointeurPartage<const Json>& cfg;
    std::atomic<bool> running{false};
    std::shared_ptr<server::Hub> hub;
    std::shared_ptr<server::WebServer> server;
    std::shared_ptr<ptz::NullBackend> _null_ptz;
    std::optional<std::int64_t> piste_designee;
    std::set<std::string> _confort_casse;
    // The telemetry's guard and engine-on-disk check, made at the first publication.
    std::shared_ptr<app::Confort> _confort_garde;
    std::shared_ptr<app::Peremption> _peremption;
    // The machine gauges the performance panel and the heartbeat share, made at first use.
    const std::shared_ptr<app::PerformancePartagee> _performance_systeme;
    std::optional<std::int64_t> piste_designee_camera;
    // The photo held between the two steps of a reference from a photo (web worker threads),
    // replaced whole; none at first.
    PointeurPartage<const app::PhotoEnCours> _photo_en_cours;
    std::shared_ptr<store::CameraStore> cameras;
    std::shared_ptr<store::ProfilStore> profils;
    std::shared_ptr<store::StreamStore> _stream_store;
    // The control room, and the few operations the start and the stop use of it (a test may
    // give its own `regie`; `studio` is then none).
    std::shared_ptr<studio::Studio> studio;
    std::shared_ptr<app::Regie> regie;
    std::shared_ptr<app::Passerelle> autopilot;
    // The clip diversions, also the control room's; their video service for the web routes
    // (none when a test gives its own clips or control room).
    std::shared_ptr<app::VideosDivertissement> videos;
    std::shared_ptr<vistrel::videos::ServiceVideos> service_videos;
    // The calibration panel's actions, the speed calibration, the position read, the trace and
    // the inventory (vistrel/app/calibration.cpp).
    std::shared_ptr<app::CalibrationActions> calibration;
    Json _stream_cfg = Json::object();
    // What the web thread reads of `_stream_cfg`: a copy the control-room thread publishes after
    // each change (construction, commands).
    PointeurPartage<const Json> _stream_cfg_vu;
    void _publier_reglages_diffusion();
    PointeurPartage<audio::SourceAudio> audio;
    bool _audio_moniteur = false;
    PointeurPartage<audio::SondeEntrees> _audio_sonde;
    // Made at the start step "son" while the web thread already reads it for /api/stream.
    PointeurPartage<audio::RetourCasque> _casque;
    // The clap test, made at the first request; the web server's clap provider reads it.
    PointeurPartage<audio::TestClap> test_clap;
    std::shared_ptr<app::DetecteurAmbiance> ambiance;
    Json _last_source_cfg = Json::object();
    std::string source_label;
    std::string status = "demarrage";
    // Read by the web thread's status while the stop clears it; `_ouverture`: the streamer whose
    // start() runs on "rtmp-connexion".
    PointeurPartage<app::Diffuseur>& streamer;
    PointeurPartage<app::Diffuseur>& _ouverture;
    // The live output and sound operations over `_stream_cfg`, made at the first command.
    std::shared_ptr<app::StreamingActions> direct;
    std::shared_ptr<app::EncodeurProgramme> programme_h264;
    // The control-room loop, made when it starts (read by the web thread's relay provider and
    // by the heartbeat: _battement, _passes, _pire_passe_ms, _fil_boucle live on it).
    PointeurPartage<app::BoucleRegie> boucle;
    std::map<std::int64_t, std::shared_ptr<app::EncodeurProgramme>> _encodeurs_camera;
    std::shared_ptr<app::FilAnalyse> _fil_analyse;
    std::mutex _encodeurs_verrou;
    // Model slots: written by "modeles" only, each replaced whole.
    PointeurPartage<vision::Detecteur>& detector;
    PointeurPartage<vision::MultiObjectTracker>& tracker;
    PointeurPartage<vision::Detecteur>& _detecteur_en_attente;
    std::atomic<bool>& models_ready;
    double _demarre_a = 0.0;
    double _perime_vu_a = -1000000000.0;
    bool _perime = false;
    PointeurPartage<const std::string>& loading_message;
    PointeurPartage<vision::FaceDetector>& face_detector;
    PointeurPartage<vision::IdentityManager>& identity;
    std::atomic<bool>& show_skeleton;
    PointeurPartage<const Json>& _timings;
    double _fps = 0.0;
    double _last_publish = 0.0;
    double _last_multiview = 0.0;
    bool _passe_cassee = false;
    bool _autopilot_casse = false;
    bool _serveur_etouffe = false;
    bool _diffusait = false;
    Json _images_vues = Json::object();

    // ---- created later, read with their stated default until then
    std::string status_message;
    std::shared_ptr<app::Pouls> pouls;
    std::optional<std::pair<std::int64_t, std::int64_t>> _apercu_defaut;
    std::optional<double> _stream_fps;
    std::optional<std::int64_t> _thumb_width;
    std::optional<std::int64_t> _stream_width;
    std::optional<std::int64_t> _stream_quality;
    PointeurPartage<const std::filesystem::path>& _identity_path;
    PointeurPartage<const std::string>& analyse_calcul;
    PointeurPartage<const std::string>& _device_galerie;
    std::shared_ptr<server::telecommande::WebTelecommande> telecommande;

    // Reads of the atomic slots, with their stated defaults.
    std::shared_ptr<const Json> config() const { return cfg.load(); }
    std::string loading() const { return partage->loading(); }
    std::string calcul() const { return partage->calcul(); }

    const app::Fabriques& fabriques() const { return fabriques_; }

protected:
    app::Fabriques fabriques_;
    app::ConstructeursModeles modeles_;

private:
    // The stop with its one deadline (vistrel/app/arret.cpp).
    void arreter_dans_l_ordre();
    double echeance_arret(double debut) const;

    std::atomic<bool> arret_en_cours_{false};
    std::atomic<bool> arrete_{false};
    std::atomic<double> coupure_externe_a_{0.0};  // monotonic; 0: no external stop
    bool interrompu_ = false;
    std::shared_ptr<app::ChargeurModeles> chargeur_;
    // What the loop drives and asks, for as long as the application lives.
    std::shared_ptr<app::SalleRegie> salle_boucle_;
    std::shared_ptr<app::HoteBoucle> hote_boucle_;
};

}  // namespace vistrel
