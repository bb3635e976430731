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

#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/autopilot/passerelle_app.hpp"

namespace vistrel::vision {
class Detecteur;
class MultiObjectTracker;
class FaceDetector;
class ReIDExtractor;
class IdentityManager;
}  // namespace vistrel::vision

namespace vistrel::output {
class EncodeurProgramme;
}

namespace vistrel {

class VistrelApp;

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

// The clip diversions and their video library.
class VideosDivertissement {
public:
    virtual ~VideosDivertissement() = default;
    virtual void fermer() {}
};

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

// The live output: blocking stop; it may throw.
class Diffuseur {
public:
    virtual ~Diffuseur() = default;
    virtual void stop() = 0;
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

// The sound-ambiance detector. The stand-in only uses a classifier shipped with the engine: when
// it is missing it reports itself unavailable, and never fetches anything.
class DetecteurAmbiance {
public:
    using Journal = std::function<void(const std::string& level, const std::string& message)>;
    DetecteurAmbiance(std::function<std::shared_ptr<PartieSon>()> obtenir_source, double seuil_silence_db,
                      Journal journal);
    virtual ~DetecteurAmbiance();
    DetecteurAmbiance(const DetecteurAmbiance&) = delete;
    DetecteurAmbiance& operator=(const DetecteurAmbiance&) = delete;

    // Starts the thread "ambiance" and returns at once.
    virtual void demarrer();
    virtual void arreter();
    // {"etat", "depuis_s", "niveau_db", "raison", "disponible"}.
    virtual Json etat() const;
    double seuil_silence_db() const { return seuil_; }

    // The shipped classifier's files, in the bundled models.
    static std::vector<std::string> fichiers_modele();

protected:
    // Asked again at each analysis: the live sound source of this moment, or none.
    std::function<std::shared_ptr<PartieSon>()> obtenir_source_;

private:
    struct Etat;
    double seuil_;
    Journal journal_;
    std::shared_ptr<Etat> etat_;
};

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
    std::function<std::shared_ptr<Passerelle>(VistrelApp&, std::function<bool()> detecteur_pret)> passerelle;
    std::function<std::shared_ptr<VideosDivertissement>(VistrelApp&)> videos;
    std::function<std::shared_ptr<DetecteurAmbiance>(std::function<std::shared_ptr<PartieSon>()> obtenir_source,
                                                     double seuil_silence_db, DetecteurAmbiance::Journal journal)>
        ambiance;
    std::function<std::shared_ptr<EncodeurProgramme>(std::function<std::string()> mode)> encodeur;
    // The preview encoder of a camera without H.264 of its own; empty: the compute mode's
    // hardware encoders, named "caméra <id>".
    std::function<std::shared_ptr<output::EncodeurProgramme>(std::int64_t camera_id)> encodeur_camera;
    std::function<std::shared_ptr<FilAnalyse>(VistrelApp&)> fil_analyse;
    // Empty members of `modeles` take the engine's own constructors.
    ConstructeursModeles modeles;
};

}  // namespace app
}  // namespace vistrel
