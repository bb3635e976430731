#pragma once
// One camera in operation: its decode thread and latest image, its motors connected in the
// background, its stop and release, its state, its tuning and its ONVIF settings services.
//
// One class whose operations live in several files: acquisition.cpp (decoding, latest image,
// stop and release), runtime.cpp (construction, state, motor link, tuning, services),
// position.cpp (where the camera points and how far it is zoomed, pixel and world geometry),
// vitesses.cpp (the speed slot, its sender, execution and acknowledgement), autorite.cpp (motor
// authority, placements, palette gestures, held and servo zoom), runtime_calibration.cpp (axes,
// field of view, speed curves and compensation), runtime_telemetry.cpp (the description and the
// calibration provenance for the page).
//
// Threads: the decode thread "cam-<id>", the motor connection "ptz-<id>", the speed sender
// "vitesse-<id>", the position readings "pose-<id>"/"zoom-<id>" and the release
// "fermeture-<id>" each hold the runtime by shared_ptr, so a runtime lives as long as any of
// them; build it with CameraRuntime::creer.
//
// Locks: `_lock` (latest image; the reserve's own lock is taken under it), `_ptz_verrou` (hand-over
// of `ptz`), `_moteur_io` then `_vitesse_verrou` (motor path), `_position_verrou` (one recording
// of a position at a time; it may take `_vitesse_verrou` for a copy of the trace, never the
// reverse), `_lecture_verrou` (a leaf: one reading in flight), `_camera_verrou` (a leaf: one
// change of the camera-book entry at a time). `_lock` and `_ptz_verrou` are held
// only for a few assignments and never while `_moteur_io` or `_vitesse_verrou` is held.
// Fields replaced whole and read by other threads are atomic.
#include <array>
#include <algorithm>
#include <atomic>
#include <ostream>
#include <cmath>
#include <limits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/printf.h>

#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/partage.hpp"
#include "vistrel/ptz/axe.hpp"
#include "vistrel/ptz/base.hpp"
#include "vistrel/ptz/calibration.hpp"
#include "vistrel/ptz/command_queue.hpp"
#include "vistrel/ptz/fov.hpp"
#include "vistrel/ptz/projection.hpp"
#include "vistrel/ptz/sens_axes.hpp"
#include "vistrel/ptz/zone_monde.hpp"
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
class TargetSelector;
struct Target;
struct ControlOutput;
}  // namespace vistrel::control
namespace vistrel::vision {
struct ReglesCadrage;
class MultiObjectTracker;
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

// A camera's display name: the operator renames an open camera on the control-room thread while
// the analysis, the telemetry and the web workers read it, so it is replaced whole.
class NomCamera {
public:
    explicit NomCamera(std::string nom) : nom_(std::make_shared<const std::string>(std::move(nom))) {}
    NomCamera(const NomCamera&) = delete;
    NomCamera& operator=(const NomCamera&) = delete;
    NomCamera& operator=(std::string nom) {
        nom_.store(std::make_shared<const std::string>(std::move(nom)));
        return *this;
    }
    std::string texte() const { return *nom_.load(); }
    operator std::string() const { return texte(); }
    friend std::string operator+(const NomCamera& a, const std::string& b) { return a.texte() + b; }
    friend std::string operator+(const std::string& a, const NomCamera& b) { return a + b.texte(); }
    friend std::string operator+(const NomCamera& a, const char* b) { return a.texte() + b; }
    friend std::string operator+(const char* a, const NomCamera& b) { return a + b.texte(); }
    friend bool operator==(const NomCamera& a, std::string_view b) { return a.texte() == b; }
    friend std::ostream& operator<<(std::ostream& o, const NomCamera& n) { return o << n.texte(); }

private:
    PointeurPartage<const std::string> nom_;
};

}  // namespace vistrel::studio

// The engine's log lines take the name as a %s argument.
template <>
struct fmt::printf_formatter<vistrel::studio::NomCamera> {
    template <typename Contexte>
    constexpr auto parse(Contexte& ctx) {
        return ctx.begin();
    }
    template <typename Contexte>
    auto format(const vistrel::studio::NomCamera& nom, Contexte& ctx) const {
        const std::string t = nom.texte();
        return std::copy(t.begin(), t.end(), ctx.out());
    }
};

namespace vistrel::studio {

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
    // Called by the decode thread at the top of each turn, once it saw the camera running and
    // before it looks at a reopen request. Default: nothing; tests hold the thread there.
    std::function<void()> tour;
    // Starts a background position reading named `nom` running `corps`; may throw when no thread
    // can be made. Default: a daemon thread. Tests run the body where they like.
    std::function<void(const std::string& nom, std::function<void()> corps)> lancer_lecture;
    // True: posting never starts the sender thread; the test runs each turn with _tour_vitesses.
    bool envoi_manuel = false;
    // Called by the sender at the start of each upkeep; tests inject an upkeep failure there.
    std::function<void()> avant_entretien;
};

// An absolute move announced by the Auto pilot: its target (pan, tilt, zoom) in the camera's
// normalised positions when given, and when it was announced (monotonic seconds).
struct Placement {
    std::optional<std::array<double, 3>> pose;
    double depuis = 0.0;
};

// A number that may be unknown, replaced whole (NaN stands for "unknown" inside).
class NombreAtomique {
public:
    NombreAtomique() = default;
    std::optional<double> load() const {
        const double v = v_.load();
        return std::isnan(v) ? std::nullopt : std::optional<double>(v);
    }
    void store(std::optional<double> v) { v_.store(v ? *v : std::numeric_limits<double>::quiet_NaN()); }

private:
    std::atomic<double> v_{std::numeric_limits<double>::quiet_NaN()};
};

// One entry of the orientation history: (time, pan, tilt).
using PoseDatee = std::array<double, 3>;

// Its video format goes to its own settings queue, apart from its image service's.
class CameraRuntime : public std::enable_shared_from_this<CameraRuntime>, public FileVitesses, public ptz::PorteurFile {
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
    static constexpr double PLACEMENT_STRICT_MAX_S = 25.0;
    static constexpr double PLACEMENT_ZOOM_TOLERANCE = 0.01;
    static constexpr double INFER_PERIME_S = 3.0;
    static constexpr double POSE_FRAICHE_S = 3.0;
    static constexpr double ZOOM_AGE_DEFAUT_S = 2.5;
    static constexpr std::size_t POSE_HISTO_MAX = 60;
    static constexpr double POSE_HISTO_S = 3.0;
    static constexpr std::size_t ERREUR_PTZ_MAX = 200;
    static constexpr std::size_t ERREUR_VITESSE_MAX = 120;
    static constexpr const char* PLAN_NON_ATTEINT = "Plan non atteint : vérifiez la position et rappelez le plan";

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
    // Replaces the camera-book entry whole with a copy that `changer` edited, under
    // `_camera_verrou`, so that two writers never lose each other's member. `changer` runs
    // under that lock: it must not block nor take another of the runtime's locks.
    void modifier_camera(const std::function<void(Json&)>& changer);
    Json tuning_view() const;
    // {host, port, username, password, onvif_url} of an ONVIF camera with motors; null otherwise.
    Json _onvif_kwargs() const;
    std::shared_ptr<ptz::OnvifImaging> imaging();
    std::shared_ptr<ptz::VideoEncoder> vencoder();
    double frame_age_ms();
    // The one entry of every motor speed; never blocks. A non-finite component raises the
    // finite-number check's error and posts nothing.
    void envoyer_vitesse(std::optional<double> pan, std::optional<double> tilt,
                         std::optional<double> zoom = std::nullopt, const Garde& garde = {});

    // ---- position and zoom knowledge, pixel and world geometry (position.cpp) ---------------
    // The axis sign, +1 while none is established.
    int sens(std::string_view axe) const;
    bool pose_fraiche() const;
    bool zoom_frais() const;
    // (azimuth, elevation) of the optical axis in degrees, or none when the pose is not fresh.
    std::optional<ptz::Point> angles_actuels() const;
    // (horizontal, vertical) half fields in degrees now, or none without image or fresh zoom.
    std::optional<std::pair<double, double>> _demi_champ() const;
    // Raw (pan, tilt) seen at image fractions, and back; none when the state is not established.
    std::optional<ptz::Point> pixel_vers_monde(double fx, double fy) const;
    std::optional<ptz::Point> monde_vers_pixel(double pan, double tilt) const;
    // The anchored zone (null: none) as a rigid frame on screen. A zone that is neither eight
    // nor four numbers raises the zone reader's error.
    std::optional<ptz::Cadre> monde_vers_cadre(const Json& monde) const;

    void note_zoom(std::optional<double> level);
    // After a zoom order: reread soon, without declaring the known zoom stale.
    void invalidate_zoom();
    void refresh_zoom(double max_age = ZOOM_AGE_DEFAUT_S);
    // Without `max_age` the pace chooses itself; 0.0 means now unless a reading is in flight.
    void refresh_position(std::optional<double> max_age = std::nullopt);
    // The same, at the moving pace whatever the camera's last orders when `au_pas_du_mouvement`.
    void _relire_pose(std::optional<double> max_age, bool au_pas_du_mouvement);
    bool en_mouvement() const;
    void note_pose(std::optional<double> pan, std::optional<double> tilt);
    // The one entry of every position reading: zoom, movement, orientation and the axis vote.
    void note_position(const ptz::Position& pos);
    void _lancer_lecture(const std::string& nom);
    // Body of the background reading; never raises.
    void _read_zoom();
    // A copy of the orientation history, oldest first.
    std::vector<PoseDatee> pose_histo();
    // Nothing moved the camera from `debut` to `fin` (monotonic seconds) as far as is known: no
    // speed order other than a stop in force (the one in force POSE_APRES_ORDRE_S before `debut`
    // included, for the camera to settle), no reading that said it moved or saw it elsewhere, no
    // placement under way.
    bool immobile_entre(double debut, double fin);
    // The speed orders alone: none other than a stop in force from `debut` to `fin`, the one in
    // force POSE_APRES_ORDRE_S before `debut` included.
    bool _ordres_immobiles(double debut, double fin);
    // Raw (pan, tilt) where the camera pointed at `date`: between two readings, the first one
    // while it stood still since, the second one when it had stopped and settled by then, else
    // along the line from one to the other; after the newest, that reading while the camera
    // stayed still since.
    // None before the history, or after it while the camera may move.
    std::optional<ptz::Point> pose_a(double date);
    // The picture and room conversions with the orientation of `date` (pose_a) rather than the
    // latest reading; none when it is unknown, or without image size or fresh zoom.
    std::optional<ptz::Point> pixel_vers_monde_a(double fx, double fy, double date);
    std::optional<ptz::Point> monde_vers_pixel_a(double pan, double tilt, double date);
    // A follow's own orientation upkeep: while it has the camera moved, and until a reading made
    // once it stopped, asks for readings at the self-paced moving rate. Never blocks.
    void relire_pose_du_suivi();

    // ---- speed slot, execution and acknowledgement (vitesses.cpp) ---------------------------
    void _poser_vitesse(std::optional<double> pan, std::optional<double> tilt, std::optional<double> zoom,
                        const Garde& garde = {});
    void _servir_vitesses();
    // One turn of the sender after its wait: upkeep, take, filter, send, retry of lost stops.
    // False when the sender ends (nothing left to send nor held).
    bool _tour_vitesses();
    // Under _vitesse_verrou: the order differs usefully from the last accepted one.
    bool _changement_utile(const Consigne& consigne);
    // Synchronous send under _moteur_io; false when lost or without backend. Backend errors
    // reach the caller.
    bool executer_vitesse(std::optional<double> pan, std::optional<double> tilt,
                          std::optional<double> zoom = std::nullopt);
    // None when a newer generation voided the order (nothing sent).
    std::optional<bool> _executer_consigne(const Consigne& consigne, std::int64_t generation);
    bool _envoyer_vitesse_maintenant(std::optional<double> pan, std::optional<double> tilt,
                                     std::optional<double> zoom);
    void _noter_envoi(const Consigne& consigne);
    // The Auto pilot's ordered stop, acknowledged like a zero order.
    bool arreter_ptz();

    // ---- motor authority, gestures, held and servo zoom (autorite.cpp) ----------------------
    bool moteurs_autorises();
    bool placement_termine(std::optional<double> now = std::nullopt);
    void attendre_placement(std::optional<std::array<double, 3>> pose, bool strict = false);
    void suivre(std::int64_t zone_id, std::optional<std::int64_t> track_id);
    void suivre_au_clic(std::optional<std::int64_t> track_id);
    void lacher_suivi();
    void relacher_pid(bool zoom = true);
    void stop_motors();
    void geste_manuel(double pan, double tilt);
    void _emettre_geste(bool force);
    void _tenir_geste();
    // Releases what the framing controller holds once its order has outlived its image.
    void _expirer_pid();
    void zoom_manuel(double vitesse);
    void zoom_asservi(std::optional<double> taux);
    void _poser_zoom(double demande, bool force, std::optional<double> duree);
    void _emettre_zoom(double demande, bool force);
    // Re-evaluates a held zoom request at the current focal length; never blocks.
    void _tenir_zoom(bool force = false);

    // ---- axes, field of view, speed curves and compensation (runtime_calibration.cpp) -------
    ptz::Axe axe(std::string_view nom) const;
    double echelle_deg(std::string_view axe) const;
    double horizon_deg() const;
    double degres(std::string_view axe, double brut) const;
    double brut(std::string_view axe, double deg) const;
    // (pan_min, pan_max, tilt_min, tilt_max) in degrees.
    std::array<double, 4> bornes_deg() const;
    std::pair<double, double> demi_champ_a(std::optional<double> zoom) const;
    double _zoom_vitesse();
    double speed_factor();
    bool zoom_adaptatif() const;
    std::optional<double> grossissement(std::optional<double> zoom = std::nullopt) const;
    double zoom_pour_champ(double champ_deg) const;
    double _consigne_zoom(double u_zoom) const;
    std::optional<double> pente_grossissement(std::optional<double> zoom = std::nullopt) const;
    double compensate_zoom(double vitesse);
    double plafond_zoom();
    double taux_zoom_max() const;
    double consigne_pour_taux(std::optional<double> taux);
    std::shared_ptr<const ptz::SpeedCalibration> calib_vitesse() const;
    std::shared_ptr<const ptz::ZoomCalibration> calib_zoom() const;
    std::shared_ptr<const ptz::SpeedCalibration> calibration_axe(std::string_view axe) const;
    double _champ_axe(std::string_view axe, double zoom) const;
    std::pair<double, double> plafonds_pan_tilt();
    double plafond_pan_tilt();
    std::pair<double, double> compensate(double pan, double tilt);
    std::pair<double, double> compensate_suivi(double pan, double tilt);
    Json compensation_etat();
    double fov_deg(std::optional<double> zoom = std::nullopt) const;
    double _fov_estime(double zoom) const;
    void _relire_vitesses();
    void relire_etalonnage();

    // ---- description and calibration provenance (runtime_telemetry.cpp) --------------------
    Json describe();
    Json etalonnage(bool courbes = false) const;

    // ---- fields ----------------------------------------------------------------------------
    // Identity and settings.
    const std::int64_t id;
    NomCamera name;
    PointeurPartage<Charge> charge;
    PointeurPartage<const std::string> role;  // PTZ, FIXED, or null: no role
    // The camera-book entry, copy on write: writers store a new entry (modifier_camera).
    PointeurPartage<const Json> camera;
    std::mutex _camera_verrou;
    const Json source_cfg;
    // Null when absent or empty. Numeric settings that do not read were dropped at construction.
    const Json ptz_cfg;
    std::atomic<bool> etalonnage_vitesse{true};
    std::atomic<bool> calibrating{false};

    // Calibration from the entry (replaced whole).
    PointeurPartage<const ptz::SpeedCalibration> calibration;
    PointeurPartage<const ptz::SpeedCalibration> tilt_calibration;
    PointeurPartage<const ptz::ZoomCalibration> zoom_calibration;
    ptz::CourbeFovPartagee fov_mesure;
    ptz::CourbeFovPartagee fov_mesure_v;
    // {"pan": course or null, "tilt": course or null}
    PointeurPartage<const Json> fov_courses;
    PointeurPartage<const ptz::Point> axe_optique;

    // Acquisition.
    PointeurPartage<video::VideoSource> source;
    PointeurPartage<ptz::PTZBackend> ptz;
    PointeurPartage<Fil> _ptz_thread;
    bool _ptz_abandon = false;  // under _ptz_verrou
    std::mutex _ptz_verrou;
    std::atomic<double> _ptz_echec_a{0.0};
    std::atomic<std::int64_t> _ptz_echecs_locaux{0};
    std::atomic<std::int64_t> _ptz_echecs_suite_locaux{0};
    PointeurPartage<const std::string> _ptz_erreur_locale;
    PointeurPartage<ptz::OnvifImaging> _imaging;
    PointeurPartage<ptz::VideoEncoder> _vencoder;
    // Eight-byte aligned so the atomic stays lock-free under every compiler (clang would call libatomic).
    struct alignas(8) Taille {
        int largeur = 0;
        int hauteur = 0;
        bool operator==(const Taille&) const = default;
    };
    std::atomic<Taille> size{Taille{}};
    PointeurPartage<const std::string> error;  // never null: empty when all is well

    // Position and zoom knowledge (monotonic seconds).
    NombreAtomique zoom_level;
    std::atomic<double> _zoom_stamp{0.0};
    std::atomic<double> _zoom_tentative{0.0};
    std::atomic<bool> _zoom_a_relire{false};
    std::atomic<bool> _zoom_reading{false};
    std::mutex _lecture_verrou;
    NombreAtomique pan_level;
    NombreAtomique tilt_level;
    std::atomic<double> _pose_stamp{0.0};
    std::recursive_mutex _position_verrou;
    FileBornee<PoseDatee> _pose_histo{POSE_HISTO_MAX};   // under _position_verrou
    std::optional<PoseDatee> _derniere_lecture;           // under _position_verrou
    std::atomic<bool> _dernier_moving{false};
    std::atomic<double> _moving_stamp{0.0};
    std::atomic<double> pose_read_s{0.15};
    ptz::DetecteurDeSens sens_axes;
    std::atomic<bool> axes_a_ranger{false};

    // Motor authority (replaced whole, read without a lock).
    PointeurPartage<const SuiviZone> suivi;
    PointeurPartage<const Placement> placement;
    std::atomic<bool> placement_strict{false};
    PointeurPartage<const std::string> placement_erreur;  // never null
    std::atomic<bool> _plan_echec_dit{false};
    std::atomic<bool> pid_en_mouvement{false};
    std::atomic<double> _pid_expire{0.0};
    PointeurPartage<const Json> active_shot;

    // Tuning.
    PointeurPartage<const Json> tuning;
    PointeurPartage<const vision::ReglesCadrage> cadrage;

    // Analysis. The tools are set on the first analysis; the results and the Auto pilot's
    // records are replaced whole by values made for them, never edited, so that other threads
    // read them without a lock. A null result is "none yet".
    PointeurPartage<vision::MultiObjectTracker> tracker;
    PointeurPartage<control::TargetSelector> selector;
    PointeurPartage<control::FramingController> controller;
    PointeurPartage<vision::IdentityManager> identity;
    PointeurPartage<const cv::Mat> last_tracks;
    PointeurPartage<const std::map<int, vision::Tete>> last_heads{
        std::make_shared<const std::map<int, vision::Tete>>()};
    // Track id → face print (unit length) / the face's landmarks.
    PointeurPartage<const std::map<int, std::vector<float>>> last_visages{
        std::make_shared<const std::map<int, std::vector<float>>>()};
    PointeurPartage<const std::map<int, cv::Mat>> last_visages_points{
        std::make_shared<const std::map<int, cv::Mat>>()};
    PointeurPartage<const cv::Mat> last_skeleton;
    PointeurPartage<const control::Target> last_target;
    // Zone id → group record ({"membres": [track ids], ...}), and the time it was written.
    PointeurPartage<const std::map<std::int64_t, Json>> groupes{
        std::make_shared<const std::map<std::int64_t, Json>>()};
    std::atomic<double> groupes_date{0.0};
    PointeurPartage<const autopilot::Zone> zone_regle;
    PointeurPartage<const double> last_taille_echelle;
    // Track id → why the followed zone's size rule refuses it.
    PointeurPartage<const std::map<int, std::string>> taille_refus{
        std::make_shared<const std::map<int, std::string>>()};
    PointeurPartage<const control::ControlOutput> last_control;
    // Track id → the person's state for the page ({"etat", "detail", ...}), from the Auto pilot.
    PointeurPartage<const std::map<int, Json>> etats_visages{
        std::make_shared<const std::map<int, Json>>()};
    PointeurPartage<const DureesEtapes> timings{std::make_shared<const DureesEtapes>()};
    std::atomic<double> infer_ms{0.0};
    std::atomic<double> infer_fps{0.0};
    std::atomic<double> _infer_stamp{0.0};
    PointeurPartage<const video::Frame> _image_analysee;
    // Scheduling bookkeeping, written only by the one thread that schedules the analysis:
    // when the last analysis started (performance counter), the (date, index) and index of the
    // frame it took, and the analyses yielded in a row to a newer programme image.
    std::atomic<double> last_inference{0.0};
    std::optional<std::pair<double, std::int64_t>> _derniere_image_analysee;
    std::optional<std::int64_t> _index_analyse;
    std::int64_t _analyses_cedees = 0;

    // Held requests (under _vitesse_verrou; read alone without it by the upkeep's first look).
    std::optional<double> _zoom_demande;
    bool _zoom_geste = false;
    double _zoom_expire = 0.0;
    std::optional<std::pair<double, double>> _geste;

    // Latest image (under _lock) and output reserve.
    video::FramePtr _latest;
    video::TamponVideo tampon_video;
    std::shared_ptr<video::EstimateurGigue> gigue;  // set at construction, never replaced later
    mutable std::mutex _lock;
    PointeurPartage<Fil> _thread;
    Evenement _running;
    Evenement _reouvrir;
    std::atomic<bool> _ferme{false};
    PointeurPartage<Fil> _fermeture;
    std::atomic<double> _fps{0.0};
    std::atomic<double> _last_stamp{0.0};
    PointeurPartage<video::RelaisH264> _relais;

    // Injected parts.
    const std::shared_ptr<const Horloge> horloge_;
    const OptionsRuntime options_;

private:
    void _liberer(std::shared_ptr<ptz::PTZBackend> backend);
    void _connexion_ptz();
    bool _attendre(const Evenement& signal, double secondes) const;
    void _fixer_error(std::string texte);
    // A numeric setting of ptz_cfg (the default when absent).
    double _reglage_ptz(std::string_view cle, double defaut) const;
    // The entry's "fov_calibration" when it is a mapping, else null.
    Json _mesure_fov() const;
    // The vertical curve, the measured travels and the optical axis from the field record.
    void _relire_champs_annexes(const Json& mesure);
    // Stops what moves when the sender ends on an error.
    void _arret_secours() noexcept;
    // The followed zone forbids the servo zoom (zoom locked, or its subject refused by size).
    bool _zoom_verrouille() const;

public:
    double mono() const { return horloge_->monotone().secondes(); }
};

// The size scale of the zones' head-size rule for this camera: its role, its zoom reading's
// freshness, its image size and its field of view at the zoom read.
std::optional<double> echelle_taille(const CameraRuntime& runtime);

}  // namespace vistrel::studio
