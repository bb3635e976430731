#pragma once
// The control room: the open cameras with their roles and motor settings, the mixer that turns
// them into one programme, the operator's choices saved in the background.
//
// Threads: everything here is changed on the control-room thread. The analysis thread and the
// role probe read the open cameras and the analysis chains through whole published maps
// (copy-on-write: the loop builds a new map and publishes it), and the few scalars they read are
// atomic. The role probe ("role-<id>") writes nothing here: both of its outcomes reach the loop
// through the hub's command queue.
#include <array>
#include <filesystem>
#include <atomic>
#include <exception>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/partage.hpp"
#include "vistrel/store/reglages.hpp"
#include "vistrel/studio/ecriture_differee.hpp"
#include "vistrel/programme/mixer.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel {
class Charge;
}
namespace vistrel::server {
class Hub;
}
namespace vistrel::store {
class CameraStore;
}
namespace vistrel::vision {
class AnalyseImage;
struct OutilsVision;
struct ModelesVision;
class Detecteur;
class Repere;
}  // namespace vistrel::vision
namespace vistrel::control {
struct ControlOutput;
}
namespace vistrel::output {
class ProgrammeVideo;
}
namespace vistrel::app {
class Passerelle;
}
namespace vistrel::studio {

class VideosDivertissement;

// The only overlay switches: the Auto pilot's zones, the tracking overlay, the framing overlay.
inline constexpr std::array<std::string_view, 3> INCRUSTATIONS = {"zones", "suivi", "cadrage"};
// The source opened by hand, outside the camera book.
inline constexpr int ADHOC_ID = -1;

// The overlay switches from a saved value: exactly INCRUSTATIONS, in order, each the truth of the
// stored value; other names are dropped and anything but a mapping gives all off. Never fails.
Json _incrustations(const Json& valeur);
// {"corps", "visage"} from a saved value, each bounded (0.3–0.95 and 0.15–0.9), the defaults for
// what does not read as a number. Never fails.
Json _reid_seuils(const Json& valeur);
// The framing rules the configuration contributes: none.
Json _cadrage_du_fichier(const Json& cfg);
// Processor cores, 1 when the system reports none.
int _coeurs();

// Host of a camera address, without scheme, credentials, port or path; a bracketed IPv6 host
// comes back without its brackets. Any value is read as its text; the empty text gives "".
std::string _host_of(const Json& url);

// Camera id → value, in insertion order. Published whole and never changed once published.
template <typename V>
class CarteOrdonnee {
public:
    using Entree = std::pair<std::int64_t, V>;

    const V* trouver(std::int64_t id) const {
        for (const auto& e : e_)
            if (e.first == id) return &e.second;
        return nullptr;
    }
    bool contient(std::int64_t id) const { return trouver(id) != nullptr; }
    // Replaces the value in its place, or appends it.
    void poser(std::int64_t id, V v) {
        for (auto& e : e_)
            if (e.first == id) {
                e.second = std::move(v);
                return;
            }
        e_.emplace_back(id, std::move(v));
    }
    bool retirer(std::int64_t id) {
        for (auto it = e_.begin(); it != e_.end(); ++it)
            if (it->first == id) {
                e_.erase(it);
                return true;
            }
        return false;
    }
    std::vector<std::int64_t> cles() const {
        std::vector<std::int64_t> c;
        for (const auto& e : e_) c.push_back(e.first);
        return c;
    }
    std::size_t size() const { return e_.size(); }
    bool empty() const { return e_.empty(); }
    auto begin() const { return e_.begin(); }
    auto end() const { return e_.end(); }

private:
    std::vector<Entree> e_;
};

using Runtimes = CarteOrdonnee<std::shared_ptr<CameraRuntime>>;
using Analyses = CarteOrdonnee<std::shared_ptr<vision::AnalyseImage>>;

// The per-camera analysis tools (tracker, selector, controller, identity), made anew at each call.
using FabriqueVision = std::function<std::shared_ptr<vision::OutilsVision>()>;
// The ONVIF motor question: true (a PTZ service), false (answered without), none (no answer).
using SondePtz = std::function<std::optional<bool>(const std::string& onvif_url, const std::string& user,
                                                   const std::string& password)>;

// One pass's images by camera, in the order of the open cameras: the latest frame (null: none yet)
// and its full image (empty: none).
using ImagesSource = CarteOrdonnee<video::FramePtr>;
using FramesPasse = CarteOrdonnee<cv::Mat>;
struct PasseRegie {
    ImagesSource images_source;
    FramesPasse frames;
};

// What tells one programme picture from the next: the programme camera and its frame (index,
// date), or, for a picture without a frame (a clip), the number the control room gave it when it
// first saw it; 0 stands for "no picture".
struct CleProgramme {
    IdCamera pgm;
    std::optional<std::int64_t> index;
    double timestamp = 0.0;
    std::uint64_t image = 0;
    bool operator==(const CleProgramme&) const = default;
};

// The tracking overlay of one camera: (runtime, its picture at the output size, analysed pixels →
// that picture) → a new picture; the input is never written.
using FonctionIncrustation =
    std::function<cv::Mat(const std::shared_ptr<CameraRuntime>&, const cv::Mat&, const vision::Repere&)>;

// What one pass gives: the programme, its overlaid copy (the same picture without overlay), both
// empty when nothing was composed, and the pass's pictures by camera.
struct ResultatPasse {
    cv::Mat programme;
    cv::Mat incruste;
    Images composed;
};

// What the control room takes from outside besides its four arguments; every member has a
// working default. Tests inject the runtimes' parts, the clock, the prefs writer and the probe.
struct OptionsStudio {
    // studio.json's path (empty: the data folder's).
    std::filesystem::path prefs_path;
    // Deferred writer of the preferences; `nom` and `signaler` are always the control room's.
    double prefs_delai = 0.75;
    const Horloge* horloge = nullptr;  // default: the system clock
    // No deferred writer at all: save_prefs writes in the calling thread.
    bool sans_ecrivain = false;
    // Given to every CameraRuntime the camera set builds.
    OptionsRuntime runtime;
    // Default: video::has_ptz with a 4 s time-out.
    SondePtz has_ptz;
    // The clock of the cameras' analysis chains (null: the system clock).
    std::shared_ptr<const Horloge> horloge_analyse;
};

class Studio {
public:
    static constexpr int MOTEURS_MUETS_APRES = 3;
    static constexpr double CHARGE_HAUTE = 90.0;
    static constexpr double CHARGE_BASSE = 55.0;
    static constexpr double ANTENNE_MIN_FPS = 5.0;
    static constexpr double PALIER_S = 1.0;

    // Bounds of the values read at construction (those of the operator's setters).
    static constexpr int TAILLE_MIN = 16;
    static constexpr int TAILLE_MAX = 7680;
    static constexpr double ON_AIR_MIN = 1.0, ON_AIR_MAX = 60.0;
    static constexpr double OFF_AIR_MIN = 0.0, OFF_AIR_MAX = 30.0;
    static constexpr int APERCU_WIDTH_MAX = 1920;
    static constexpr int APERCU_QUALITY_MAX = 95;

    // Opens no camera and starts no thread. A value of the configuration or of studio.json that
    // does not read takes its default with one warning; nothing saved stops the start.
    Studio(Json cfg, std::shared_ptr<server::Hub> hub, std::shared_ptr<store::CameraStore> cameras,
           FabriqueVision vision_factory, OptionsStudio options = {});
    ~Studio();
    Studio(const Studio&) = delete;
    Studio& operator=(const Studio&) = delete;

    // ---- saved preferences -------------------------------------------------------------------
    // Hands the snapshot to "prefs-regie"; no disk access in the calling thread.
    void save_prefs();
    // Writes the waiting snapshot now, in the calling thread.
    void vider_prefs();
    // The 17 members of studio.json, in order.
    Json _prefs_courantes() const;

    // ---- camera set (control-room thread only) ----------------------------------------------
    bool open_camera(std::int64_t camera_id);
    std::shared_ptr<CameraRuntime> _demarrer_runtime(std::int64_t camera_id, std::shared_ptr<CameraRuntime> runtime);
    bool reload_camera(std::int64_t camera_id);
    int open_all_saved();
    bool open_adhoc(const Json& source_cfg, const std::string& label);
    void close_camera(std::int64_t camera_id);
    void close_all(double timeout = 0.0);

    // The open cameras in opening order: a whole map, safe from any thread.
    std::shared_ptr<const Runtimes> runtimes() const { return runtimes_.load(); }
    std::shared_ptr<CameraRuntime> runtime(std::optional<std::int64_t> camera_id) const;
    // The analysis chains, published the same way; the analysis adds a camera's on its first pass.
    std::shared_ptr<const Analyses> analyses() const { return analyses_.load(); }
    void poser_analyse(std::int64_t camera_id, std::shared_ptr<vision::AnalyseImage> analyse);
    std::vector<std::int64_t> order() const { return _order; }
    // Closed runtimes whose release was not yet seen finished.
    std::size_t fermetures_en_cours() const { return _fermetures.size(); }

    // ---- role and motor configuration -------------------------------------------------------
    Json _guess_role(const Json& record);
    // The probe's body; runs on "role-<id>". Its outcomes reach the loop as commands.
    static void _probe_role(const std::shared_ptr<server::Hub>& hub, const std::shared_ptr<store::CameraStore>& cameras,
                            const Json& ptz, const SondePtz& sonde, std::int64_t camera_id, const std::string& hote,
                            const std::string& nom);
    Json _ptz_config(const Json& record) const;
    // The probe found no motors: the open runtime becomes fixed in place (loop thread).
    void _role_fixe(std::int64_t camera_id);

    // ---- selection, preview, takes ----------------------------------------------------------
    void select(std::optional<std::int64_t> camera_id);
    std::shared_ptr<CameraRuntime> selected_runtime() const;
    void preview(std::optional<std::int64_t> camera_id);
    bool take(std::optional<std::string> kind = std::nullopt, bool remember = false);
    void set_transition(std::optional<std::string> kind = std::nullopt, const Json& duration_ms = nullptr);
    void pin_transition(std::optional<std::string> kind);

    // ---- framing rules, overlays, names -----------------------------------------------------
    void set_cadrage(const Json& champs);
    void cadrage_point(const Json& taille, const Json& hauteur, bool retirer = false);
    void _poser_cadrage(const Json& donnees);
    bool set_incrustation(const std::string& nom, const Json& valeur);
    std::string _name(std::optional<std::int64_t> camera_id) const;

    // The load instrument, made on first read (control-room thread).
    std::shared_ptr<Charge> charge();

    // ---- the control-room pass (control-room thread) -----------------------------------------
    // One pass: latest images, hand-over, optional inline analysis, crops, regulation, motor
    // watch, clip diversions, streaming snapshot, programme key, composition and overlay.
    ResultatPasse tick(const vision::ModelesVision& vision, const FonctionIncrustation& overlay_fn = {},
                       bool compose_programme = true, bool analyser = true);
    void _incrustation_cassee(std::int64_t camera_id, std::exception_ptr exc);
    // The pass not yet taken for analysis (null: none), and the key of the programme picture.
    std::shared_ptr<const PasseRegie> _derniere_passe;
    std::shared_ptr<const ImagesSource> _derniere_passe_publiee;
    std::optional<CleProgramme> cle_programme;

    // ---- analysis scheduling and motor steering (analysis thread, or the loop without one) ---
    // Analyses the last composed pass after the programme was published.
    void analyser(const vision::ModelesVision& vision);
    // Takes the last pass for analysis (null: none since the last hand-over).
    std::shared_ptr<const PasseRegie> _prendre_passe();
    void _analyser_images(const ImagesSource& images_source, const FramesPasse& frames,
                          const vision::ModelesVision& vision, const std::shared_ptr<Charge>& instrument,
                          bool apres_publication = false);
    std::optional<double> _inference_interval(std::int64_t camera_id, const CameraRuntime& runtime) const;
    bool _analyse_due_par_index(const CameraRuntime& runtime, const video::Frame& frame) const;
    bool _image_suivante_arrivee(CameraRuntime& runtime, std::int64_t cid, const std::set<IdCamera>& regardees,
                                 std::optional<double> interval, double now);
    std::shared_ptr<vision::AnalyseImage> _analyse_de(std::int64_t camera_id);
    // `date`: when the image was taken, on the camera's clock (none: now).
    void _track_once(const std::shared_ptr<CameraRuntime>& runtime, const cv::Mat& image,
                     const vision::ModelesVision& vision, std::optional<double> date = std::nullopt);
    void _piloter(CameraRuntime& runtime, control::ControlOutput control);
    void _relacher_pid(CameraRuntime& runtime);
    void _suivi_casse(CameraRuntime& runtime, std::exception_ptr exc);

    // ---- motor watch, load and regulation (control-room thread) ------------------------------
    void _surveiller_moteurs();
    void _noter_composition(InstantPerf depart);
    // Percent of one second spent analysing, over the cameras whose analysis still counts.
    double load() const;
    // `now` on the monotonic clock (absent: read it).
    void _regulate(std::optional<double> now = std::nullopt);

    // ---- tracks, description, thumbnails (control-room thread) -------------------------------
    Json pistes_programme() const;
    Json pistes_de(std::optional<std::int64_t> camera_id) const;
    static Json _annotation_piste(const CameraRuntime& runtime, int tid, const vision::Repere& repere,
                                  std::pair<double, double> size);
    Json describe();
    // Camera id → reduced latest image (empty: none yet); `seulement` null: every camera.
    std::vector<std::pair<std::int64_t, cv::Mat>> thumbnails(
        int width = 320, const std::optional<std::set<std::int64_t>>& seulement = std::nullopt) const;

    // ---- analysis and preview settings (control-room thread) ---------------------------------
    void set_on_air_fps(const Json& value);
    void set_off_air_fps(const Json& value);
    void set_infer_width(const Json& valeur, vision::Detecteur* detecteur = nullptr);
    void set_apercu(const Json& largeur, const Json& qualite);
    // Empty or an absolute folder; anything else raises ErreurValeur before any change.
    void set_capture_dir(const Json& chemin);

    // ---- attributes, in construction order -------------------------------------------------
    const Json cfg;
    const std::shared_ptr<server::Hub> hub;
    const std::shared_ptr<store::CameraStore> cameras;
    // Replaced whole by the live output's synchronisation, read by the web and encode threads.
    PointeurPartage<const Json> synchro_video;
    PointeurPartage<const output::ProgrammeVideo> programme_sortie;
    const FabriqueVision _vision_factory;
    store::StudioStore _prefs_store;

private:
    // The merged settings, needed by the members below.
    const Json reglages_;
    const OptionsStudio options_;

public:
    std::unique_ptr<EcritureDifferee<Json>> _prefs_ecrivain;
    PointeurPartage<const vision::ReglesCadrage> cadrage;
    Json incrustations;
    PointeurPartage<const Json> reid_seuils;
    Mixer mixer;
    std::atomic<double> on_air_fps;
    std::atomic<double> off_air_fps;
    std::atomic<bool> track_all;
    std::atomic<bool> economie_hors_antenne;
    std::string acceleration;
    std::atomic<bool> telecommande_reseau;
    bool transition_pinned;
    std::atomic<bool> auto_throttle;
    std::atomic<double> _off_air_target;
    std::atomic<double> _on_air_target;
    std::set<std::string> _incrustations_signalees;
    std::set<std::int64_t> _suivis_casses;  // under _suivis_casses_verrou: the analysis writes it too
    std::mutex _suivis_casses_verrou;
    std::map<std::int64_t, std::string> _moteurs_muets;
    std::atomic<std::int64_t> infer_width;
    std::string capture_dir;
    std::atomic<std::int64_t> apercu_width;
    std::atomic<std::int64_t> retour_une_sur;
    std::atomic<std::int64_t> apercu_quality;
    std::atomic<bool> _throttled{false};
    double _derniere_regulation = 0.0;
    // Set by the application to its Auto pilot bridge right after building it.
    std::shared_ptr<app::Passerelle> autopilot;
    std::atomic<IdCamera> detail_camera{std::nullopt};
    // _AnalyseImage is vision::AnalyseImage; _analyses is published through analyses().
    std::int64_t visage_toutes_les;
    double min_visibilite;
    // runtimes is published through runtimes().
    std::vector<std::shared_ptr<CameraRuntime>> _fermetures;
    std::vector<std::int64_t> _order;
    std::atomic<IdCamera> selected{std::nullopt};

    // Set by the application after construction (none until then).
    std::shared_ptr<VideosDivertissement> videos;

private:
    void publier_runtimes(std::shared_ptr<const Runtimes> r) { runtimes_.store(std::move(r)); }
    void retirer_runtime(std::int64_t camera_id);
    void retirer_analyse(std::int64_t camera_id);
    void placer_apres_rechargement(std::int64_t camera_id, std::optional<std::size_t> rang);

    PointeurPartage<const Runtimes> runtimes_;
    PointeurPartage<const Analyses> analyses_;
    // A camera's malformed crop, reported once per camera and kind; null: it cut again.
    void _recadrage_casse(std::int64_t camera_id, std::exception_ptr exc);
    std::set<std::string> recadrages_signales_;
    // The clip picture last keyed, held so that its pixels cannot be reused while compared.
    cv::Mat image_cle_;
    std::uint64_t numero_image_cle_ = 0;
    double perf() const;
    double mono() const;
    std::mutex analyses_verrou_;  // the loop and the analysis thread both replace analyses_
    // Made on first use by whichever thread asks first: the loop, the analysis thread, a web worker.
    std::once_flag _charge_une_fois;
    std::shared_ptr<Charge> _charge;
};

}  // namespace vistrel::studio
