#pragma once
// One camera in operation: its decode thread and latest image, its motors connected in the
// background, its stop and release, its state, its tuning and its ONVIF settings services.
//
// One class whose operations live in several files: acquisition.cpp (decoding, latest image,
// stop and release), runtime.cpp (state, motor link, tuning, services), vitesses.cpp (the speed
// slot), runtime_calibration.cpp (calibration readings).
//
// Threads: the decode thread "cam-<id>", the motor connection "ptz-<id>", the speed sender
// "vitesse-<id>" and the release "fermeture-<id>" each hold the runtime by shared_ptr, so a
// runtime lives as long as any of them; build it with CameraRuntime::creer.
//
// Locks: `_lock` (latest image; the reserve's own lock is taken under it), `_ptz_verrou` (hand-over
// of `ptz`), `_moteur_io` then `_vitesse_verrou` (motor path). `_lock` and `_ptz_verrou` are held
// only for a few assignments and never while `_moteur_io` or `_vitesse_verrou` is held.
// Fields replaced whole and read by other threads are atomic.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/studio/vitesses.hpp"
#include "vistrel/video/base.hpp"
#include "vistrel/video/gigue.hpp"
#include "vistrel/video/tampon.hpp"
#include "vistrel/vision/tete.hpp"

namespace vistrel {
class Charge;
}
namespace vistrel::video {
class RelaisH264;
}
namespace vistrel::ptz {
class PTZBackend;
class OnvifImaging;
class VideoEncoder;
}  // namespace vistrel::ptz
namespace vistrel::control {
class FramingController;
struct Target;
struct ControlOutput;
}  // namespace vistrel::control
namespace vistrel::vision {
struct ReglesCadrage;
class MultiObjectTracker;
class TargetSelector;
class IdentityManager;
}  // namespace vistrel::vision
namespace vistrel::autopilot {
struct Zone;
}

namespace vistrel::studio {

// Camera roles.
inline constexpr std::string_view PTZ = "ptz";    // motors driven by the engine
inline constexpr std::string_view FIXED = "fixe"; // no motors: shots are digital crops

// Waits before reopening a source, by failed attempt since the last image; the last repeats.
inline constexpr std::array<double, 4> RETRY_DELAYS = {1.0, 2.0, 5.0, 10.0};

// What the Auto pilot (or the operator's click) asks the motors of one camera to follow: the
// only authorisation of automatic motion.
struct SuiviZone {
    std::optional<std::int64_t> zone_id;   // none: a click-follow
    std::optional<std::int64_t> track_id;  // none while the zone has no locked subject

    bool au_clic() const { return !zone_id.has_value(); }
    bool operator==(const SuiviZone&) const = default;
};

// Stage name → milliseconds, in the order the stages ran.
using DureesEtapes = std::vector<std::pair<std::string, double>>;

// A camera's problem text from an error: trimmed message, its first line (the kind's name when
// empty), camera credentials removed, cut to `max` characters (0: no cut).
std::string texte_erreur(const std::exception& e, std::size_t max = 0);
std::string texte_erreur(std::exception_ptr e, std::size_t max = 0);

// What a runtime takes from outside; every member has a working default. Tests inject a clock,
// scripted sources and backends, and the local-network explanation.
struct OptionsRuntime {
    std::shared_ptr<const Horloge> horloge;  // default: the system clock
    std::function<std::unique_ptr<video::VideoSource>(const Json&)> fabrique_source;  // build_video_source
    std::function<std::shared_ptr<ptz::PTZBackend>(const Json&)> fabrique_ptz;        // build_ptz
    std::function<std::optional<std::string>(std::exception_ptr)> explication_reseau; // macOS sentence
    // Retry wait of the decode thread: true when `signal` was set before `secondes` passed on
    // the clock. Default: a wait on the clock, polled every `tic_s` of real time.
    std::function<bool(const Evenement& signal, double secondes)> attente;
    double tic_s = 0.1;
};

class CameraRuntime : public std::enable_shared_from_this<CameraRuntime> {
    struct Cle {};

public:
    // Class constants (seconds unless said).
    static constexpr double IMAGE_PERIMEE_S = 1.0;
    static constexpr double POSE_ARRET_S = 0.5;
    static constexpr double POSE_MOUVEMENT_S = 0.15;
    static constexpr double POSE_FACTEUR_LECTURE = 3.0;
    static constexpr double POSE_APRES_ORDRE_S = 0.35;
    static constexpr double POSE_FAMINE_S = 0.6;
    static constexpr double ZOOM_PERIME_S = 10.0;
    static constexpr double ZOOM_TENU_S = 0.15;
    static constexpr double ZOOM_ASSERVI_PERIME_S = 2.0;
    static constexpr double PTZ_RETENTE_S = 30.0;
    static constexpr double PLACEMENT_MAX_S = 6.0;
    static constexpr double PLACEMENT_TOLERANCE = 0.015;
    static constexpr double PLACEMENT_LECTURE_APRES_S = 0.5;
    static constexpr double INFER_PERIME_S = 3.0;
    static constexpr double TRACE_S = 12.0;
    static constexpr double VITESSE_ECART_UTILE = 0.02;
    static constexpr std::size_t TRACE_MAX = 1200;
    static constexpr std::size_t ERREUR_PTZ_MAX = 200;
    static constexpr std::size_t ERREUR_VITESSE_MAX = 120;

    // `camera`: the camera-book entry; `source_cfg`: the source description; `ptz_cfg`: the
    // motor settings (null or empty: none). Opens nothing and starts no thread. Throws
    // ErreurType when `camera` or `source_cfg` is not a mapping, ErreurCle without "id", the
    // integer conversion's error for an id that is not one.
    static std::shared_ptr<CameraRuntime> creer(const Json& camera, const Json& source_cfg,
                                                const Json& ptz_cfg = Json(), OptionsRuntime options = {});
    CameraRuntime(Cle, const Json& camera, const Json& source_cfg, const Json& ptz_cfg, OptionsRuntime options);
    ~CameraRuntime();
    CameraRuntime(const CameraRuntime&) = delete;
    CameraRuntime& operator=(const CameraRuntime&) = delete;

    // ---- acquisition (acquisition.cpp) ------------------------------------------------------
    // The camera's relay, made on first use, the same for every source it reads.
    std::shared_ptr<video::RelaisH264> relais();
    // Starts the decode thread "cam-<id>" (once). ErreurExecution on a stopped camera.
    void start();
    // Immediate stop; the release thread "fermeture-<id>" closes what may block. Idempotent.
    void stop();
    // True once the release has finished, or when the camera was never stopped.
    bool wait_stopped(double timeout = 0.0);
    // Asks the decode thread to close its source and open a new one.
    void reopen();
    // The newest image, or null; "the same image" is the same pointer.
    video::FramePtr latest();
    // Its pixels, or an empty matrix.
    cv::Mat latest_image();
    // The image's age on the image clock is finite and within [-0.02, IMAGE_PERIMEE_S).
    static bool image_fraiche(const video::FramePtr& frame, std::optional<double> now = std::nullopt);
    static double _delai_reprise(int attempt);

    bool _open_source();
    void _close_source();
    void _read_loop();
    void _store(const video::FramePtr& frame);
    void _oublier_image();

    // ---- state, motor link, tuning, services (runtime.cpp) ----------------------------------
    bool online() const;
    double fps() const;
    // `role` is PTZ.
    bool est_ptz() const;

    // One of "online", "stopped", "retry", "connecting".
    std::string state() const;
    void note_inference(double elapsed_ms);
    bool infer_frais(std::optional<double> now = std::nullopt) const;
    // [seconds before now (3 decimals), pan, tilt], oldest first.
    std::vector<std::array<double, 3>> trace_publiee();
    std::optional<bool> remote_authority() const;
    void set_remote_authority(bool on);

    std::optional<std::string> ptz_erreur() const;
    std::optional<std::string> ptz_erreur_connexion() const;
    std::int64_t ptz_echecs() const;
    std::int64_t ptz_echecs_suite() const;
    // Starts the background motor connection "ptz-<id>" when the camera has motors to connect.
    void connect_ptz();
    // Launches a new attempt once PTZ_RETENTE_S have passed since the last failure.
    bool retenter_ptz(std::optional<double> now = std::nullopt);

    // The framing rules, then the camera's own tuning, on its controller.
    void apply_tuning();
    Json tuning_view() const;
    // {host, port, username, password, onvif_url} of an ONVIF camera with motors; null otherwise.
    Json _onvif_kwargs() const;
    std::shared_ptr<ptz::OnvifImaging> imaging();
    std::shared_ptr<ptz::VideoEncoder> vencoder();
    double frame_age_ms();
    // The one entry of every motor speed; never blocks.
    void envoyer_vitesse(std::optional<double> pan, std::optional<double> tilt,
                         std::optional<double> zoom = std::nullopt, const Garde& garde = {});

    // ---- speed slot (vitesses.cpp) ----------------------------------------------------------
    void _poser_vitesse(std::optional<double> pan, std::optional<double> tilt, std::optional<double> zoom,
                        const Garde& garde = {});
    void _servir_vitesses();
    // Re-evaluates a held zoom request and posts it (always with `force`).
    void _tenir_zoom(bool force = false);

    // ---- calibration readings (runtime_calibration.cpp) ------------------------------------
    bool zoom_adaptatif() const;

    // ---- fields ----------------------------------------------------------------------------
    // Identity and settings.
    const std::int64_t id;
    const std::string name;
    std::atomic<std::shared_ptr<Charge>> charge;
    std::atomic<std::shared_ptr<const std::string>> role;  // PTZ, FIXED, or null: no role
    std::atomic<std::shared_ptr<const Json>> camera;
    const Json source_cfg;
    const Json ptz_cfg;  // null when absent or empty
    std::atomic<bool> etalonnage_vitesse{true};

    // Acquisition.
    std::atomic<std::shared_ptr<video::VideoSource>> source;
    std::atomic<std::shared_ptr<ptz::PTZBackend>> ptz;
    std::atomic<std::shared_ptr<Fil>> _ptz_thread;
    bool _ptz_abandon = false;  // under _ptz_verrou
    std::mutex _ptz_verrou;
    std::atomic<double> _ptz_echec_a{0.0};
    std::atomic<std::int64_t> _ptz_echecs_locaux{0};
    std::atomic<std::int64_t> _ptz_echecs_suite_locaux{0};
    std::atomic<std::shared_ptr<const std::string>> _ptz_erreur_locale;
    std::atomic<std::shared_ptr<ptz::OnvifImaging>> _imaging;
    std::atomic<std::shared_ptr<ptz::VideoEncoder>> _vencoder;
    struct Taille {
        int largeur = 0;
        int hauteur = 0;
        bool operator==(const Taille&) const = default;
    };
    std::atomic<Taille> size{Taille{}};
    std::atomic<std::shared_ptr<const std::string>> error;  // never null: empty when all is well

    // Motor command path.
    FileBornee<TraceVitesse> _trace{TRACE_MAX};  // under _vitesse_verrou
    std::atomic<std::shared_ptr<const SuiviZone>> suivi;
    std::atomic<bool> pid_en_mouvement{false};

    // Tuning.
    std::atomic<std::shared_ptr<const Json>> tuning;
    std::atomic<std::shared_ptr<const vision::ReglesCadrage>> cadrage;

    // Analysis. The tools are set on the first analysis; the results and the Auto pilot's
    // records are replaced whole by values made for them, never edited, so that other threads
    // read them without a lock. A null result is "none yet".
    std::atomic<std::shared_ptr<vision::MultiObjectTracker>> tracker;
    std::atomic<std::shared_ptr<vision::TargetSelector>> selector;
    std::atomic<std::shared_ptr<control::FramingController>> controller;
    std::atomic<std::shared_ptr<vision::IdentityManager>> identity;
    std::atomic<std::shared_ptr<const cv::Mat>> last_tracks;
    std::atomic<std::shared_ptr<const std::map<int, vision::Tete>>> last_heads{
        std::make_shared<const std::map<int, vision::Tete>>()};
    // Track id → face print (unit length) / the face's landmarks.
    std::atomic<std::shared_ptr<const std::map<int, std::vector<float>>>> last_visages{
        std::make_shared<const std::map<int, std::vector<float>>>()};
    std::atomic<std::shared_ptr<const std::map<int, cv::Mat>>> last_visages_points{
        std::make_shared<const std::map<int, cv::Mat>>()};
    std::atomic<std::shared_ptr<const cv::Mat>> last_skeleton;
    std::atomic<std::shared_ptr<const control::Target>> last_target;
    // Zone id → group record ({"membres": [track ids], ...}), and the time it was written.
    std::atomic<std::shared_ptr<const std::map<std::int64_t, Json>>> groupes{
        std::make_shared<const std::map<std::int64_t, Json>>()};
    std::atomic<double> groupes_date{0.0};
    std::atomic<std::shared_ptr<const autopilot::Zone>> zone_regle;
    std::atomic<std::shared_ptr<const double>> last_taille_echelle;
    // Track id → why the followed zone's size rule refuses it.
    std::atomic<std::shared_ptr<const std::map<int, std::string>>> taille_refus{
        std::make_shared<const std::map<int, std::string>>()};
    std::atomic<std::shared_ptr<const control::ControlOutput>> last_control;
    std::atomic<std::shared_ptr<const DureesEtapes>> timings{std::make_shared<const DureesEtapes>()};
    std::atomic<double> infer_ms{0.0};
    std::atomic<double> infer_fps{0.0};
    std::atomic<double> _infer_stamp{0.0};
    std::atomic<video::FramePtr> _image_analysee;
    std::atomic<double> _pid_expire{0.0};

    // Held requests (under _vitesse_verrou).
    std::optional<double> _zoom_demande;
    bool _zoom_geste = false;
    std::optional<std::pair<double, double>> _geste;

    // Latest image (under _lock) and output reserve.
    video::FramePtr _latest;
    video::TamponVideo tampon_video;
    std::shared_ptr<video::EstimateurGigue> gigue;  // set at construction, never replaced later
    mutable std::mutex _lock;
    std::atomic<std::shared_ptr<Fil>> _thread;
    Evenement _running;
    Evenement _reouvrir;
    std::atomic<bool> _ferme{false};
    std::atomic<std::shared_ptr<Fil>> _fermeture;
    std::atomic<double> _fps{0.0};
    std::atomic<double> _last_stamp{0.0};
    std::atomic<std::shared_ptr<video::RelaisH264>> _relais;

    // Speed slot (under _vitesse_verrou, taken after _moteur_io when both are needed).
    std::optional<Consigne> _vitesse_a_envoyer;
    std::recursive_mutex _vitesse_verrou;
    std::recursive_mutex _moteur_io;
    std::int64_t _vitesse_generation = 0;
    Evenement _vitesse_reveil;
    std::shared_ptr<Fil> _vitesse_thread;
    std::atomic<std::thread::id> _vitesse_thread_id{};
    std::array<double, 3> _derniere_envoyee{0.0, 0.0, 0.0};
    double _envoi_stamp = 0.0;

    // Injected parts.
    const std::shared_ptr<const Horloge> horloge_;
    const OptionsRuntime options_;

private:
    void _liberer(std::shared_ptr<ptz::PTZBackend> backend);
    void _connexion_ptz();
    bool _attendre(const Evenement& signal, double secondes) const;
    void _fixer_error(std::string texte);
    void _executer(const Consigne& c);
    double mono() const { return horloge_->monotone().secondes(); }
};

}  // namespace vistrel::studio
