#pragma once
// Compute acceleration: the one compute mode ("auto", "gpu", "cpu") that decides whether camera
// decoding, live encoding and person analysis use the graphics hardware. Nothing is assumed:
// each place tries the hardware, falls back to the processor when it refuses, and reports what
// really runs (a decoded picture's format, an encoder that opened, a computation compared with
// the processor's).
//
// The free functions act on the engine's one Acceleration (Acceleration::processus()); tests
// build their own with replaced parts to reach the hardware roads this machine lacks.
#include <array>
#include <atomic>
#include <exception>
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

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/video/decodage_carte.hpp"
#include "vistrel/video/ffmpeg.hpp"

struct AVFrame;

namespace vistrel::acceleration {

inline const std::array<std::string, 3> MODES = {"auto", "gpu", "cpu"};
inline const std::map<std::string, std::string> NOMS = {
    {"auto", "Automatique"}, {"gpu", "Carte graphique"}, {"cpu", "Processeur"}};
// Pixel formats of a picture the hardware decoded, once in main memory.
inline const std::set<std::string, std::less<>> FORMATS_CARTE = {"nv12", "p010le", "p012le", "p016le"};

// Hardware decoder types to try, in order, on this system.
#ifdef __APPLE__
inline const std::vector<std::string> TYPES_SYSTEME = {"videotoolbox"};
#else
inline const std::vector<std::string> TYPES_SYSTEME = {"vaapi", "cuda", "vdpau"};
#endif

inline constexpr std::array<int, 2> MPS_TORCH_MINIMUM = {2, 14};
inline constexpr std::string_view NOTE_ROSETTA = "puce Apple indisponible : moteur Intel (Rosetta), installer un moteur arm64";
inline constexpr std::string_view NOTE_MAC_INTEL = "aucune sur Mac Intel (PyTorch n'y est plus publié) : régie sans suivi";

// The one lock every piece of Metal work takes (self-check, cache release, the inference of
// every tensor model on "mps"): two threads computing on Metal at once bring the process down.
// Re-entrant, so a model that holds it may call a helper that takes it again.
extern std::recursive_mutex VERROU_MPS;

// A library the analysis models need did not load.
class ErreurImport : public ErreurExecution {
public:
    using ErreurExecution::ErreurExecution;
    const char* nom_type() const noexcept override { return "ImportError"; }
};

// Result of a GPU check: usable, or the short French reason that goes into the panel note.
struct Controle {
    bool utilisable = false;
    std::string raison;
    bool operator==(const Controle&) const = default;
};

// A check result imposed by a bench instead of the real check: a bare boolean, or a pair.
struct Impose {
    bool utilisable = false;
    std::optional<std::string> raison;
    Impose(bool u) : utilisable(u) {}  // NOLINT: a bare boolean is the usual form
    Impose(bool u, std::string r) : utilisable(u), raison(std::move(r)) {}
};

// What the analysis checks ask of the tensor library (LibTorch by default). Errors of the
// library come out as ErreurExecution ("RuntimeError").
class Tenseurs {
public:
    virtual ~Tenseurs() = default;
    virtual std::string version() const = 0;
    virtual bool metal_construit() = 0;
    virtual bool metal_utilisable() = 0;
    // Built with CUDA or HIP.
    virtual bool cuda_construit() = 0;
    virtual bool cuda_utilisable() = 0;
    // The check's convolution on `device` ("cpu", "mps"), read back: 1 × 4 × 14 × 14 values of
    // the 1 × 3 × 16 × 16 input evenly spread over [-1, 1] by the 4 × 3 × 3 × 3 weights evenly
    // spread over [-0.5, 0.5], no bias, stride 1, no padding.
    virtual std::vector<float> convolution_controle(const std::string& device) = 0;
    // Convolution of ones made on `device`, summed and read back, then waits for the device.
    virtual double calcul_cuda(const std::string& device) = 0;
    virtual void vider_cache_metal() = 0;
    virtual void vider_cache_cuda() = 0;
};

// Container opening given by the camera source (video::OuvreurAV).
using Ouvreur = video::OuvreurAV;

// The parts of the machine the component asks; dependances_reelles() gives FFmpeg's and
// LibTorch's.
struct Dependances {
    // Version text of the decoding library's interface ("59.37.100").
    std::function<std::string()> version_video;
    // Hardware device types the decoding library was built with.
    std::function<std::vector<std::string>()> types_materiels;
    // Candidate hardware types of this system, in order.
    std::vector<std::string> types_systeme = TYPES_SYSTEME;
    // The probe clip's bytes; throws when it cannot be made.
    std::function<std::string()> fabriquer_extrait;
    // Decodes the clip with hardware type `genre` (software fallback allowed) and gives the
    // main-memory pixel format of every picture; throws when the opening or decoding fails.
    std::function<std::vector<std::string>(const std::string& genre, const std::string& extrait)> formats_decodes;
    // The tensor library, loaded on first call; throws when it cannot load.
    std::function<std::shared_ptr<Tenseurs>()> tenseurs;
    // "rosetta", "intel", or none (not macOS, or an arm64 process).
    std::function<std::optional<std::string>()> mac_non_arm64;
    // Whether the machine holds an NVIDIA device, driver or not; empty: none.
    std::function<bool()> carte_nvidia;
};
Dependances dependances_reelles();

class Acceleration {
public:
    explicit Acceleration(Dependances d = dependances_reelles());
    Acceleration(const Acceleration&) = delete;
    Acceleration& operator=(const Acceleration&) = delete;

    // The engine's one instance.
    static Acceleration& processus();

    // ---- compute mode and camera decoding
    std::string regler(const Json& valeur);
    std::string mode() const;
    std::pair<video::EntreeAV, std::optional<std::string>> ouvrir_flux(const Ouvreur& ouvrir, const std::string& url,
                                                                       const video::OptionsAV& options, double timeout);
    void refuser(const std::string& genre, const std::string& raison);
    std::vector<std::string> _types_candidats() const;
    std::optional<std::string> _extrait_h264();
    bool _sonder(const std::string& genre);

    // ---- encoders
    std::vector<std::string> encodeurs(const Json& mode_ = nullptr) const;
    bool refuser_encodeur(const std::string& codec, const std::exception& exc);

    // ---- analysis device
    std::optional<std::string> _mac_non_arm64() const;
    std::optional<std::string> note_sans_analyse(const std::exception& exc) const;
    Controle etat_mps();
    Controle etat_cuda(const std::string& device = "cuda:0");
    bool cuda_disponible(const std::string& device = "cuda:0");
    std::pair<std::string, std::string> device_analyse(const std::string& demande = "cuda:0", const Json& mode_ = nullptr,
                                                       const std::optional<Impose>& cuda = std::nullopt,
                                                       const std::optional<Impose>& mps = std::nullopt);
    // The two roads of device_analyse (Metal on macOS, CUDA elsewhere), mode already normalised.
    std::pair<std::string, std::string> _device_metal(const std::string& mode, const std::optional<Impose>& mps);
    std::pair<std::string, std::string> _device_cuda(const std::string& demande, const std::string& mode,
                                                     const std::optional<Impose>& cuda);
    void vider_cache(const std::string& device);

private:
    Dependances dep_;
    // _verrou guards the refusals, the probe results and the clip; never held across video work,
    // a log line or another lock.
    mutable std::mutex verrou_;
    std::atomic<int> mode_{0};           // index in MODES
    std::atomic<bool> repli_dit_{false};
    std::set<std::string> refuses_;
    std::map<std::string, bool> sondes_;
    std::optional<std::string> extrait_;  // empty once found impossible
    std::map<std::string, std::string> encodeurs_refuses_;
};

// ---- the engine's instance -------------------------------------------------------------------

// A member of MODES: any value, trimmed and lower-cased; anything else (and none, false, 0,
// the empty text) is "auto".
std::string normaliser(const Json& valeur);
std::string regler(const Json& valeur);
std::string mode();
// Whether a decoded picture came out of the hardware: its main-memory pixel format is in
// FORMATS_CARTE. A device picture is judged by its device's memory format. Never fails.
bool decodee_par_la_carte(const AVFrame* image) noexcept;
bool decodee_par_la_carte(std::string_view format_pixel) noexcept;
// Opens a camera stream with the first hardware type that works, else plainly; returns the
// container and the hardware type it was opened with (none on the processor). Only the
// pictures prove the hardware decodes (decodee_par_la_carte).
std::pair<video::EntreeAV, std::optional<std::string>> ouvrir_flux(const Ouvreur& ouvrir, const std::string& url,
                                                                   const video::OptionsAV& options, double timeout);
// A hardware decoder that gave up in mid-stream: every later opening skips it until regler.
void refuser(const std::string& genre, const std::string& raison);
// Whether an opening error is the camera's or the network's rather than the hardware's.
bool _faute_de_la_camera(const std::exception& exc);

// An encoder as the operator reads it ("NVIDIA", "Intel Quick Sync", "processeur"…); an
// unknown name as it is.
std::string nom_encodeur(std::string_view codec);
// Encoders to try, in order, "libx264" last; the current mode when mode_ is empty.
std::vector<std::string> encodeurs(const Json& mode_ = nullptr);
// An encoder failed to open: true when the failure is durable (retained, announced once).
bool refuser_encodeur(const std::string& codec, const std::exception& exc);

// Sets PYTORCH_ENABLE_MPS_FALLBACK=1 and OPENBLAS_NUM_THREADS=1 unless the user set them,
// before any component loads the tensor or linear-algebra libraries.
void preparer_torch();
// Intra-op threads of the analysis models for a process that may run on `processeurs` processors:
// half of them, between 1 and 8. The other half decode the cameras, compose and encode; one
// image's convolutions gain little beyond eight threads.
int fils_analyse(int processeurs);
// The processors this process may run on (its affinity mask).
int processeurs_disponibles();
// OpenCV's parallel loops go through a backend of ours: OpenCV's own TBB pool for every thread,
// but in the thread of an UnSeulCoeur a loop runs in that thread alone. Once per process, before
// any other thread uses OpenCV (the replacement is not safe against a loop running meanwhile).
void installer_parallelisme_opencv();
// While it lives, the OpenCV work this thread starts keeps to this thread, so to one core; the
// other threads keep the whole pool.
class UnSeulCoeur {
public:
    UnSeulCoeur();
    ~UnSeulCoeur();
    UnSeulCoeur(const UnSeulCoeur&) = delete;
    UnSeulCoeur& operator=(const UnSeulCoeur&) = delete;
};
// Sets LibTorch's thread counts once per process: intra-op fils_analyse() unless the user chose
// with OMP_NUM_THREADS, inter-op 1 (the models run no parallel branches). Returns the intra-op
// count in force.
int regler_fils_torch();
std::optional<std::string> note_sans_analyse(const std::exception& exc);
Controle etat_mps();
Controle etat_cuda(const std::string& device = "cuda:0");
bool cuda_disponible(const std::string& device = "cuda:0");
// (device, note for the acceleration panel). `demande` only picks the CUDA card.
std::pair<std::string, std::string> device_analyse(const std::string& demande = "cuda:0", const Json& mode_ = nullptr,
                                                   const std::optional<Impose>& cuda = std::nullopt,
                                                   const std::optional<Impose>& mps = std::nullopt);
// Gives back the memory cache of an abandoned GPU device; never fails.
void vider_cache(const std::string& device);
// Puts CUDA_VISIBLE_DEVICES back to what the process saw at start (removes it when it was
// unset then), in case a library hid the cards.
void rendre_cartes_visibles();
void _rendre_cartes_visibles(const std::optional<std::string>& au_depart);
// True when every value is within 0.0001 + 0.001 × |expected| of the expected one.
bool _resultats_proches(const std::vector<float>& obtenu, const std::vector<float>& attendu);

}  // namespace vistrel::acceleration
