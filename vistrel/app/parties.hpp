#pragma once
// What the application uses of the parts it builds and stops, each seen through the few
// operations the composition calls. The defaults are plain stand-ins doing nothing heavy; each
// part's own module replaces its stand-in through Fabriques.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/audio/ambiance.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/autopilot/passerelle_app.hpp"
#include "vistrel/studio/divertissements.hpp"

namespace vistrel::vision {
class Detecteur;
class MultiObjectTracker;
class FaceDetector;
class ReIDExtractor;
class IdentityManager;
}  // namespace vistrel::vision

namespace vistrel::output {
class EncodeurProgramme;
class CompteursDiffusion;
class CurseursSortie;
class SourceSon;
struct EvenementDestination;
}  // namespace vistrel::output
namespace vistrel::audio {
class SourceAudio;
class SondeEntrees;
class RetourCasque;
class TestClap;
}
namespace cv {
class Mat;
}

namespace vistrel {

class VistrelApp;
class Charge;
class Regularite;

namespace studio {
class CameraRuntime;
}  // namespace studio

namespace vision {
struct OutilsVision;
}

namespace app {

class SalleRegie;
struct VisionPartagee;

// One camera's analysis tools, made anew at each call.
using FabriqueVision = std::function<std::shared_ptr<vision::OutilsVision>()>;

// The control room as the start and the stop use it.
class Regie {
public:
    virtual ~Regie() = default;
    // Opens every camera of the book; the number that entered the control room.
    virtual int open_all_saved() { return 0; }
    virtual void set_program(std::int64_t /*camera_id*/) {}
    // Opens a source by hand, outside the book; false when it did not enter the control room.
    virtual bool open_adhoc(const Json& /*source_cfg*/, const std::string& /*label*/) { return false; }
    // Closes every camera, waiting at most `timeout` s in all, then writes pending preferences.
    virtual void close_all(double /*timeout*/) {}
    virtual bool telecommande_reseau() const { return false; }
    // The control room as the control-room loop drives it; none: a room without cameras.
    virtual std::shared_ptr<SalleRegie> salle() { return nullptr; }
    virtual std::int64_t infer_width() const { return 0; }
    // The operator's saved match thresholds {"corps", "visage"}, when there are some.
    virtual std::optional<Json> reid_seuils() const { return std::nullopt; }
    // Gives an identity manager, made by `fabrique`, to each open camera that has a tracker and
    // none; the names of the cameras completed.
    virtual std::vector<std::string> completer_identites(
        const std::function<std::shared_ptr<vision::IdentityManager>()>& /*fabrique*/) {
        return {};
    }
};

// The heartbeat.
class Pouls {
public:
    virtual ~Pouls() = default;
    virtual void demarrer() {}
    virtual void arreter() {}
    // The engine's state as text, at the head of the copied log extract.
    virtual std::string etat() const { return {}; }
};

// The analysis thread object: idle until the first composed pass.
class FilAnalyse {
public:
    virtual ~FilAnalyse() = default;
    // Control-room thread: hands the last composed pass over, never blocks; false when there is
    // no analysis thread (the loop then analyses inline).
    virtual bool deposer(const VisionPartagee& /*vision*/) { return false; }
    virtual void fermer(double /*delai*/ = 3.0) {}
};

// The clip diversions and their video library: the control room's contract, closed at shutdown.
using VideosDivertissement = studio::VideosDivertissement;

// A preview encoder (programme or camera): idle until its first image.
class EncodeurProgramme {
public:
    virtual ~EncodeurProgramme() = default;
    // Waits at most 2 s for its thread.
    virtual void fermer() {}
    // The encoder that feeds the page's H.264 player; none for a stand-in.
    virtual std::shared_ptr<output::EncodeurProgramme> sortie() const { return nullptr; }
};

// The preview encoder of the programme or of a camera behind the composition's contract.
std::shared_ptr<EncodeurProgramme> encodeur_apercu(std::shared_ptr<output::EncodeurProgramme> encodeur);

// What the live status reads of a streamer, each member its "no streamer" value by default.
struct EtatDiffuseur {
    std::int64_t frames_sent = 0;
    std::int64_t frames_repeated = 0;
    std::int64_t dropped = 0;
    double buffer_moyen = 0.0;
    std::int64_t buffer_frames = 0;
    std::int64_t audio_echantillons = 0;
    double audio_crete = 0.0;
    std::optional<std::string> encoder_used;
    std::string encoder_fallback;
    std::optional<double> started_at;  // wall clock
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t fps = 0;
    std::optional<std::string> last_error;
};

// The programme picture of an output deadline (performance counter), or none.
using FournisseurSortie = std::function<std::shared_ptr<const cv::Mat>(double echeance)>;

// The live output as the application drives it. start and stop block and may throw; the
// others read or install and never wait.
class Diffuseur {
public:
    virtual ~Diffuseur() = default;
    // Opens the encoder and the destinations, then starts the encoding thread.
    virtual void start() {}
    // Ends the encoding thread, waiting for it a bounded time.
    virtual void stop() = 0;
    // The real end (drained, destinations closed, recordings finalised) within `timeout`.
    virtual bool attendre_arret(double /*timeout*/) { return true; }
    // At least one destination receives while the encoding runs.
    virtual bool alive() const { return true; }
    // The encoding thread ran and has ended (a live that died by itself).
    virtual bool fini() const { return false; }
    // The destinations' names, in their order.
    virtual std::vector<std::string> noms() const { return {}; }
    // Destinations refused at assembly (name, message), in order.
    virtual std::vector<std::pair<std::string, std::string>> errors() const { return {}; }
    virtual std::string video_bitrate() const { return ""; }
    // One status record per destination.
    virtual Json describe() const { return Json::array(); }
    virtual EtatDiffuseur etat() const { return {}; }
    // What the performance panel reads; none when it measures nothing.
    virtual std::shared_ptr<const output::CompteursDiffusion> compteurs() const { return nullptr; }
    // Installed before the start.
    virtual void video_provider(FournisseurSortie /*f*/) {}
    virtual void charge(std::shared_ptr<Charge> /*c*/) {}
    // The output's regularity meter; none when it keeps none.
    virtual std::shared_ptr<Regularite> regularite() const { return nullptr; }
    // The output cursors its frame provider publishes, installed before the start; a streamer
    // without a regularity view ignores them.
    virtual void curseurs_sortie(std::shared_ptr<output::CurseursSortie> /*c*/) {}
    virtual double fps() const { return 30.0; }
    // The sound it reads, replaced while it runs.
    virtual void audio(std::shared_ptr<output::SourceSon> /*a*/) {}
    // Whether it built its sound source itself (a lent one follows the application's).
    virtual bool possede_audio() const { return false; }
    // Sound gaps it resynchronised.
    virtual std::int64_t trous() const { return 0; }
    // What its destinations tell the operator, installed before the start; called on their
    // threads, never blocking.
    virtual void annonces(std::function<void(const output::EvenementDestination&)> /*f*/) {}
};

// Something of the sound chain told to stop (live source, input probe, headphone return).
class PartieSon {
public:
    virtual ~PartieSon() = default;
    virtual void arreter() = 0;
    // Waits at most `delai_s` for a thread that goes on closing a device after arreter();
    // true when nothing is left open. Parts without such a thread have nothing to wait for.
    virtual bool attendre(double /*delai_s*/) { return true; }
};

// The sound-ambiance detector, built when the configuration enables it.
using DetecteurAmbiance = audio::DetecteurAmbiance;

// The constructors of the analysis models, replaceable so that every fall-back can be exercised.
struct ParametresDetecteur {
    std::string model;
    std::string device;
    double conf = 0.35;
    double iou = 0.5;
    std::optional<std::vector<int>> classes;
    bool half = true;
    int imgsz = 960;
};
struct ParametresTracker {
    std::string tracker_type;
    std::string reid_weights = "osnet_x0_25_msmt17.pt";
    std::string device;
    bool half = true;
    std::string cmc_method = "sof";
    bool with_reid = true;
};
struct ParametresVisage {
    std::string model = "buffalo_sc";
    std::string device;
    int det_size = 640;
    int min_face_px = 40;
    double det_thresh = 0.35;
};

struct ConstructeursModeles {
    std::function<std::shared_ptr<vision::Detecteur>(const ParametresDetecteur&)> detecteur;
    std::function<std::shared_ptr<vision::MultiObjectTracker>(const ParametresTracker&)> tracker;
    std::function<std::shared_ptr<vision::FaceDetector>(const ParametresVisage&)> visage;
    // Whether the face models really run on a graphics card.
    std::function<bool(const vision::FaceDetector*)> visage_sur_gpu;
    std::function<std::shared_ptr<vision::ReIDExtractor>(const Json& reid, const std::string& device)> reid;
    // (device, note) for the requested device.
    std::function<std::pair<std::string, std::string>(const std::string& demande)> device_analyse;
    std::function<void(const std::string& device)> vider_cache;
    std::function<std::optional<std::string>(const std::exception&)> note_sans_analyse;

    // The engine's own: LibTorch and OpenCV models, the platform's device decision.
    static ConstructeursModeles reels();
};

// How the application makes its parts; an empty member takes the default.
struct Fabriques {
    std::function<std::shared_ptr<Regie>(VistrelApp&)> regie;
    std::function<std::shared_ptr<Pouls>(VistrelApp&)> pouls;
    // Empty: the Auto pilot bridge of vistrel/autopilot/bridge.
    std::function<std::shared_ptr<Passerelle>(VistrelApp&, std::function<bool()> detecteur_pret)> passerelle;
    std::function<std::shared_ptr<VideosDivertissement>(VistrelApp&)> videos;
    std::function<std::shared_ptr<DetecteurAmbiance>(std::function<std::shared_ptr<audio::SourceAudio>()> obtenir_source,
                                                     double seuil_silence_db, DetecteurAmbiance::Journal journal)>
        ambiance;
    std::function<std::shared_ptr<EncodeurProgramme>(std::function<std::string()> mode)> encodeur;
    // The preview encoder of a camera without H.264 of its own; empty: the compute mode's
    // hardware encoders, named "caméra <id>".
    std::function<std::shared_ptr<output::EncodeurProgramme>(std::int64_t camera_id)> encodeur_camera;
    std::function<std::shared_ptr<FilAnalyse>(VistrelApp&)> fil_analyse;
    // The live output from the settings, the output size and the sound lent (none: the streamer
    // builds its own); none when the settings enable no live. Empty: output::build_streamer.
    std::function<std::shared_ptr<Diffuseur>(const Json& cfg, std::pair<std::int64_t, std::int64_t> frame_size,
                                             std::shared_ptr<output::SourceSon> audio)>
        diffuseur;
    // The live sound's parts; empty: the engine's own (audio::construire, the input probe and
    // the headphone return on the machine's sound library, its grouped inputs and default one).
    std::function<std::shared_ptr<audio::SourceAudio>(const Json& cfg)> son;
    std::function<std::shared_ptr<audio::SondeEntrees>()> sonde;
    std::function<std::shared_ptr<audio::RetourCasque>()> casque;
    std::function<Json(std::optional<std::int64_t> preferer)> entrees;
    std::function<std::optional<std::int64_t>()> entree_defaut;
    std::function<std::shared_ptr<audio::TestClap>()> test_clap;
    // Empty members of `modeles` take the engine's own constructors.
    ConstructeursModeles modeles;
};

}  // namespace app
}  // namespace vistrel
