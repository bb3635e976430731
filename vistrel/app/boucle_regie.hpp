#pragma once
// The control-room loop of the main thread and its pass: commands applied between passes, the
// wait for a new camera image, one pass that composes only what somebody watches and publishes
// the programme picture, the thumbnails, the tuned camera and the per-camera relays, the idle
// cycle without camera, the web-thread watch, and failures reported once per episode.
//
// The loop sees the control room and the rest of the application through two narrow ports, so
// that the composition root wires the real parts and tests wire real cameras with a small
// control room of their own.
//
// Threads: everything runs on the loop's thread but relais_video (web server) and
// analysis_image (a web worker); the heartbeat reads _battement, _passes, _pire_passe_ms and
// _fil_boucle; the live stream's thread replaces _sortie_ecran.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "vistrel/app/publication.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/partage.hpp"
#include "vistrel/regularite.hpp"

namespace vistrel {
class Charge;
}
namespace vistrel::server {
class Hub;
}
namespace vistrel::vision {
class Repere;
class Detecteur;
class IdentityGallery;
class FaceDetector;
}  // namespace vistrel::vision

namespace vistrel::app {

// The shared models handed to every analysis of a pass; each none while the models load.
struct VisionPartagee {
    std::shared_ptr<vision::Detecteur> detector;
    std::shared_ptr<vision::IdentityGallery> gallery;
    std::shared_ptr<vision::FaceDetector> face;
};

// What one composition pass gives: the clean programme and its copy with the tracking overlays
// (the same picture when none is drawn); both empty when the programme was not composed.
struct Composition {
    cv::Mat program;
    cv::Mat preview;
};

// The overlay drawer handed to the composition: (camera, its picture as it enters the mix, the
// mapping of analysed pixels onto it) → the picture with the overlay.
using Incrustation =
    std::function<cv::Mat(const std::shared_ptr<studio::CameraRuntime>&, const cv::Mat&, const vision::Repere&)>;

// The control room as the loop reads and drives it.
class SalleRegie {
public:
    using Camera = std::pair<std::int64_t, std::shared_ptr<studio::CameraRuntime>>;
    virtual ~SalleRegie() = default;

    // The open cameras, in the control room's order.
    virtual std::vector<Camera> runtimes() const = 0;
    // The cameras whose image reaches the output now (the programme, the outgoing camera).
    virtual std::set<std::int64_t> visibles() const = 0;
    virtual std::optional<std::int64_t> pgm() const = 0;
    virtual std::optional<std::int64_t> pvw() const { return std::nullopt; }
    virtual std::optional<std::int64_t> detail_camera() const { return std::nullopt; }
    virtual bool economie_hors_antenne() const { return false; }
    virtual bool track_all() const { return true; }
    virtual double off_air_fps() const { return 1.0; }
    virtual std::int64_t retour_une_sur() const { return 1; }
    virtual std::int64_t apercu_width() const { return 0; }
    virtual std::int64_t apercu_quality() const { return 0; }
    // The overlay switches "suivi" and "cadrage".
    virtual bool incrustation(const std::string& /*nom*/) const { return false; }
    virtual void set_incrustation(const std::string& /*nom*/, bool /*valeur*/) {}

    // One composition pass without analysis: the mixer advances; with `composer` the programme is
    // composed, and overlaid by `overlay` when given. Keeps the pass for a later analysis.
    virtual Composition tick(const VisionPartagee& vision, const Incrustation* overlay, bool composer) = 0;
    // The novelty key of the last composed programme picture; none during a transition.
    virtual std::optional<CleProgramme> cle_programme() const = 0;
    // Thumbnails of the cameras listed, each at most `largeur` wide; a camera without an image
    // is left out. Nothing is drawn on them.
    virtual std::map<std::int64_t, cv::Mat> thumbnails(int largeur, const std::vector<std::int64_t>& seulement) const;
    // A failed overlay, reported once per camera and kind of error.
    virtual void _incrustation_cassee(std::int64_t /*camera_id*/, std::exception_ptr /*erreur*/) {}
    // The load instrument, none when there is none.
    virtual std::shared_ptr<Charge> charge() { return nullptr; }

    std::shared_ptr<studio::CameraRuntime> runtime(std::optional<std::int64_t> camera_id) const;
};

// The latest picture handed to the live stream, with its number (1, 2, 3 ...).
struct SortieEcran {
    cv::Mat image;
    std::int64_t numero = 0;
};

// What the loop asks of the rest of the application; every member but apply has an absent
// default (no live stream, no Auto pilot, no analysis thread).
class HoteBoucle {
public:
    virtual ~HoteBoucle() = default;
    // Never throws.
    virtual void apply(const Json& commande) = 0;
    // A new telemetry record for the camera on the programme (none: no target, no control).
    virtual void _publish_state(const std::shared_ptr<studio::CameraRuntime>& programme) = 0;

    // Live stream or recording.
    virtual bool streamer_present() const { return false; }
    // The streamer composes its own pictures at its own clock.
    virtual bool streamer_compose() const { return false; }
    virtual void streamer_submit(const cv::Mat& /*image*/) {}
    virtual std::optional<std::string> streamer_last_error() const { return std::nullopt; }
    virtual bool _diffuse_vraiment() const { return streamer_present(); }
    // The streamer's encoding ended by itself: detached (its wish to broadcast is kept).
    virtual bool streamer_fini() const { return false; }
    virtual void detacher_streamer() {}

    // Auto pilot steps; they may throw.
    virtual bool autopilot_present() const { return false; }
    virtual void autopilot_observer(double /*now*/) {}
    virtual void autopilot_pas(double /*now*/) {}

    // Analysis hand-off: true when an analysis thread took the pass.
    virtual bool deposer_analyse(const VisionPartagee& /*vision*/) { return false; }
    // Inline analysis when there is no analysis thread: false when the control room has none.
    virtual bool analyser(const VisionPartagee& /*vision*/) { return false; }

    virtual void _ranger_axes() {}
    virtual VisionPartagee _vision_shared() const { return {}; }
    // The overlay of one camera's picture (tracks, heads, names, dead zone); the image itself
    // when nothing is drawn. May throw: the caller keeps the clean picture.
    virtual cv::Mat _overlay_camera(const std::shared_ptr<studio::CameraRuntime>& /*runtime*/, const cv::Mat& image,
                                    const vision::Repere& /*repere*/) {
        return image;
    }
};

struct OptionsBoucle {
    bool show = false;                      // display.enabled
    std::string window = "Vistrel";         // display.window_name
    bool serveur = true;                    // a web server exists
    std::pair<std::int64_t, std::int64_t> apercu_defaut{960, 70};  // server.stream_width, stream_quality
    std::int64_t thumb_width = 480;         // studio.thumb_width
    const Horloge* horloge = nullptr;       // null: the system clock
    // The preview encoders of cameras without H.264 of their own.
    EncodeursCamera::Fabrique fabrique_encodeur{};
    // Asked at the top of every pass: true leaves the loop at once (a keyboard interrupt).
    std::function<bool()> interrompre{};
    // Where the live stream's thread leaves its latest picture; none: the loop's own.
    std::shared_ptr<PointeurPartage<const SortieEcran>> sortie_ecran{};
};

class BoucleRegie {
public:
    static constexpr double SERVEUR_ALERTE_S = 1.0;
    static constexpr double SERVEUR_SEUIL_S = 0.05;
    static constexpr double ATTENTE_IMAGE_S = 0.05;
    static constexpr double PLACEHOLDER_S = 0.5;
    static constexpr double TELEMETRIE_S = 1.0 / 12.0;
    static constexpr int QUALITE_VIGNETTE = 60;
    static constexpr int QUALITE_PLACEHOLDER = 80;
    static constexpr int LARGEUR_ANALYSE = 960;
    static constexpr int QUALITE_ANALYSE = 85;

    BoucleRegie(std::atomic<bool>& running, std::shared_ptr<server::Hub> hub, SalleRegie& studio, HoteBoucle& hote,
                std::shared_ptr<output::EncodeurProgramme> programme_h264, OptionsBoucle options = {});
    BoucleRegie(const BoucleRegie&) = delete;
    BoucleRegie& operator=(const BoucleRegie&) = delete;

    // ---- the loop
    void _main_loop();
    void _attendre_image(double delai_max);
    void _surveiller_serveur();
    void _idle_tick();
    std::vector<unsigned char> _placeholder() const;
    bool _handle_keys();

    // ---- the pass
    // The programme picture with its overlays, empty when nothing was composed.
    cv::Mat _studio_tick();
    void _publish(const cv::Mat& canvas, const std::shared_ptr<studio::CameraRuntime>& programme);
    void _regler_conversions_video();

    // ---- programme picture
    void _publier_image_programme(const cv::Mat& canvas);
    bool _programme_regarde() const;
    Json _programme_h264_etat() const;
    std::shared_ptr<studio::CameraRuntime> program_runtime() const;

    // ---- overlays
    bool show_tracking_overlay() const;
    void show_tracking_overlay(bool valeur);
    bool show_deadzone_overlay() const;
    void show_deadzone_overlay(bool valeur);

    // ---- thumbnails, detail, analysis picture
    void _publish_thumbnails();
    void _publish_detail(std::int64_t camera_id);
    // Any thread.
    std::optional<std::vector<unsigned char>> analysis_image(std::int64_t camera_id) const;

    // ---- relays
    // "programme" or a camera id in decimal; web-server thread. ErreurValeur for another text.
    std::shared_ptr<video::RelaisH264> relais_video(const std::string& camera_id);
    void _alimenter_encodeurs_camera();
    EncodeursCamera& encodeurs() { return encodeurs_; }

    // ---- interface video return
    void appliquer_apercu();

    // ---- fields read by the heartbeat and the telemetry
    std::atomic<double> _battement{0.0};      // monotonic seconds at the start of the latest pass
    std::atomic<std::int64_t> _passes{0};
    std::atomic<double> _pire_passe_ms{0.0};  // the heartbeat sets it back to 0
    std::atomic<pid_t> _fil_boucle{0};          // the loop thread's kernel TID; 0 before
    std::atomic<bool> _en_marche{false};        // while _main_loop runs
    double _fps = 0.0;

    // ---- loop state (loop thread)
    bool _serveur_etouffe = false;
    double _last_publish = 0.0;
    std::optional<double> _last_state_publish;
    double _last_multiview = 0.0;
    ImagesVues _images_vues;
    Episode _passe_cassee{"Passe de régie en échec", "Passe de régie en échec"};
    Episode _autopilot_casse{"Auto pilot : passe en échec", "Auto pilot en panne"};
    bool _diffusait = false;
    std::optional<CleProgramme> _cle_publiee;
    std::optional<std::pair<std::int64_t, std::int64_t>> _cle_detail;
    // Made at the first published picture; the performance panel reads it from a web worker.
    PointeurPartage<Regularite> _regularite_programme;
    // Written whole by the live stream's thread.
    const std::shared_ptr<PointeurPartage<const SortieEcran>> sortie_ecran_;
    PointeurPartage<const SortieEcran>& _sortie_ecran;

    std::atomic<std::int64_t> _stream_width{960};  // also read by the performance panel
    std::int64_t _stream_quality = 70;

    // The debug window is asked for and a display exists.
    bool fenetre() const { return fenetre_; }

private:
    const Horloge& horloge() const { return *horloge_; }
    // A JPEG of `image` at `qualite`; none when the encoder refuses.
    static std::optional<std::vector<unsigned char>> jpeg(const cv::Mat& image, int qualite);

    std::atomic<bool>& running_;
    std::shared_ptr<server::Hub> hub_;
    SalleRegie& studio_;
    HoteBoucle& hote_;
    std::shared_ptr<output::EncodeurProgramme> programme_h264_;
    OptionsBoucle options_;
    const Horloge* horloge_;
    EncodeursCamera encodeurs_;
    bool fenetre_ = false;
};

}  // namespace vistrel::app
