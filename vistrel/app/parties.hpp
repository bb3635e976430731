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
#include "vistrel/commun/requetes.hpp"
#include "vistrel/transactions.hpp"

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

// The director of the open project, as the commands use it.
class Realisateur {
public:
    virtual ~Realisateur() = default;
    // The diversion `cle` was played ("video:" and a clip's id for a library clip).
    virtual void noter_joue(const std::string& /*cle*/) {}
    // Forgets what was played in the current round.
    virtual void reinitialiser_historique() {}
};

// A zone of the open project as the shot commands name it.
struct ZoneVue {
    std::int64_t id = 0;
    std::string name;
};

// The Auto pilot bridge.
class Passerelle {
public:
    static constexpr std::size_t MOUVEMENTS_RETENUS = 32;
    static constexpr std::size_t CREATIONS_RETENUES = 8;
    static constexpr std::size_t REQUETE_MAX = 80;

    virtual ~Passerelle() = default;
    virtual void restaurer_dossier_videos() {}
    // True when no project save is left pending after at most `timeout` s.
    virtual bool attendre_sauvegardes(double /*timeout*/) { return true; }
    // Removes the camera's shot plan (zones, diversions, movement thumbnails) from the working
    // project and every saved one, and writes those projects then `documents`, in their order,
    // as one grouped write; throws with no file changed. The caller holds the camera book's lock:
    // the project lock is taken inside, never the other way round. The stand-in, which knows no
    // project, writes `documents` alone.
    virtual void retirer_camera(std::int64_t camera_id, const transactions::Documents& documents);

    // What the commands use of it; the stand-in is never armed and knows no project.
    virtual bool actif() const { return false; }
    virtual bool suspendu() const { return false; }
    // Hard stops of the cameras it holds, then its own page line.
    virtual void suspendre(const std::string& /*raison*/) {}
    // Ends a movement trial running on that camera.
    virtual void reprendre_manuel(const std::shared_ptr<studio::CameraRuntime>& /*runtime*/) {}
    // False when the camera has no plan in the project and is not open.
    virtual bool capturer_veille(std::int64_t /*camera_id*/) { return false; }
    virtual void rejoindre_veille(std::int64_t /*camera_id*/) {}
    // Zone id → the box where that camera's scene-anchored zone is seen now.
    virtual Json boites_a_l_ecran(std::int64_t /*camera_id*/) { return Json::object(); }
    // The number of zones anchored again at `boites`.
    virtual int reancrer(std::int64_t /*camera_id*/, const Json& /*boites*/) { return 0; }

    // ---- arming, director settings and projects
    virtual void armer(bool /*on*/) {}
    virtual void reprendre() {}
    // Only the settings members count; false when the settings were refused.
    virtual bool reglages_modifier(const Json& /*champs*/) { return false; }
    // The open project's director (none: not built).
    virtual Realisateur* realisateur() { return nullptr; }
    // The open project's name; empty for an unnamed project.
    virtual std::string nom_projet() const { return {}; }
    virtual std::vector<std::string> recharger_projets() { return {}; }
    virtual bool charger_projet(const std::string& /*nom*/) { return false; }
    virtual bool nouveau_projet(const std::string& /*nom*/) { return false; }
    virtual bool supprimer_projet(const std::string& /*nom*/) { return false; }
    // True once the save is queued.
    virtual bool enregistrer_projet(const std::string& /*nom*/) { return false; }

    // ---- zones and shots
    virtual void set_overlay_zones(bool /*valeur*/) {}
    // `rect`: the frame's elements, or null for none. The new zone's id.
    virtual std::optional<std::int64_t> zone_ajouter(std::int64_t /*camera_id*/, const std::string& /*kind*/,
                                                     const std::string& /*name*/, const Json& /*rect*/,
                                                     const Json& /*identite*/, const Json& /*max_personnes*/) {
        return std::nullopt;
    }
    virtual bool zone_modifier(std::int64_t /*zone_id*/, const Json& /*champs*/) { return false; }
    virtual bool zone_recadrer(std::int64_t /*zone_id*/, const Json& /*rect*/) { return false; }
    virtual bool zone_retirer(std::int64_t /*zone_id*/) { return false; }
    virtual std::vector<std::int64_t> zones_reordonner(const std::vector<std::int64_t>& /*ids*/) { return {}; }
    virtual bool zone_taille_capturer(std::int64_t /*zone_id*/) { return false; }
    virtual bool zone_capturer_plan(std::int64_t /*zone_id*/) { return false; }
    virtual bool regie_disposer(const std::string& /*appareil*/, const Json& /*disposition*/) { return false; }
    virtual bool plan_ajouter(std::int64_t /*camera_id*/, const std::string& /*nom*/) { return false; }
    // The zones holding a memorised framing, by (rank, id): shot n is element n - 1.
    virtual std::vector<ZoneVue> plans_numerotes() const { return {}; }
    virtual std::optional<ZoneVue> zone(std::int64_t /*zone_id*/) const { return std::nullopt; }
    virtual bool plan_aller(std::int64_t /*zone_id*/) { return false; }

    // ---- camera movements
    virtual bool divert_point(std::int64_t /*camera_id*/, const std::string& /*point*/, bool /*creer*/) { return false; }
    // A movement from the camera's draft. A known request id creates nothing: the same camera
    // gets the movement it created, another camera none. Each creation with an id is
    // remembered (failures too) while the project it started in is still open.
    std::optional<std::int64_t> divert_creer(std::int64_t camera_id, const std::string& requete = {});
    virtual void divert_annuler(std::int64_t /*camera_id*/) {}
    virtual bool divert_modifier(std::int64_t /*divert_id*/, const Json& /*champs*/) { return false; }
    virtual bool divert_retirer(std::int64_t /*divert_id*/) { return false; }
    virtual std::vector<std::int64_t> divert_reordonner(const std::vector<std::int64_t>& /*ids*/) { return {}; }
    virtual std::optional<std::int64_t> divert_favori(std::int64_t /*divert_id*/, bool /*valeur*/) {
        return std::nullopt;
    }
    // "divert_play", "divert_direct" or "divert_stop". A known request id gives back its
    // outcome and nothing else happens; an outcome that is not ok goes to the page log as a
    // warning; every outcome with an id is remembered. Whether the order was carried out.
    bool commander_mouvement(const Json& commande);

    // The camera plans of the working project take the order of `cles` ("cam:" and the id) as
    // their rest priority; the keys in their new order (the stand-in has no plan).
    virtual std::vector<std::string> cameras_reordonner(const std::vector<std::string>& /*cles*/) { return {}; }

protected:
    // One movement order the repeat rule let through: {"ok", "action", "message"}.
    virtual Json _executer_mouvement(const Json& commande);
    // One creation from the draft the repeat rule let through: the new movement's id.
    virtual std::optional<std::int64_t> _creer_mouvement(std::int64_t /*camera_id*/) { return std::nullopt; }
    // Changes whenever another project is opened or created.
    virtual std::uint64_t _projet_courant() const { return 0; }
    virtual void _page(const std::string& /*level*/, const std::string& /*texte*/) {}

    struct CreationRetenue {
        std::int64_t camera_id = 0;
        std::optional<std::int64_t> divert_id;
    };
    MemoireRequetes<Json> _resultats_mouvements{MOUVEMENTS_RETENUS};
    MemoireRequetes<CreationRetenue> _creations{CREATIONS_RETENUES};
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
