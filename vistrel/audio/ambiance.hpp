#pragma once
// What is heard on the live sound: silence, speech or singing. The numeric side (resampling to
// the model's rate, the log-mel patch, the sound-event classifier and the rule that turns its
// scores into one word) and the model's two files (found in the installation or the checkout,
// or fetched once and checked on a development machine).
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>
#include <opencv2/core/mat.hpp>

#include "vistrel/audio/source.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"

namespace vistrel::audio {

inline constexpr int SR = 16000;             // rate of the model's input, Hz
inline constexpr int ECHANTILLONS = 15600;   // 0.975 s at SR: one analysis
inline constexpr int TRAMES_PATCH = 96;      // frames of one patch
inline constexpr int BANDES_MEL = 64;        // mel bands of one patch
inline constexpr int LONGUEUR_TRAME = 400;   // 25 ms at SR
inline constexpr int PAS_TRAME = 160;        // 10 ms at SR
inline constexpr int TAILLE_TFD = 512;       // 257 magnitude bins, 31.25 Hz apart
// Class indices in the model's score vector.
inline constexpr std::array<int, 4> PAROLE = {0, 1, 2, 3};
inline constexpr std::array<int, 8> VOIX_CHANTEE = {24, 25, 26, 27, 28, 29, 249, 250};
inline constexpr std::array<int, 7> MUSIQUE = {132, 133, 147, 148, 150, 151, 152};
// The rule reads no index above this one: a shorter score vector is not the model's.
inline constexpr int INDICE_MAX = 250;

// Periodic Hann window of one frame (w[0] = 0, w[200] = 1), built once at load.
extern const std::array<float, LONGUEUR_TRAME> HANN;
// The mel weights of the patch, 257 rows x 64 columns of CV_32F: _matrice_mel() built once.
extern const cv::Mat MEL;

// `x` at `taux` Hz resampled to `cible` Hz through the Fourier transform (everything above
// the lower Nyquist frequency cut at once): round(len * cible / taux) samples, ties to even.
// Equal rates give the same samples. Throws ErreurValeur on a rate that is not positive or when
// the rates differ and `x` is too short to give one sample.
std::vector<float> reechantillonner(std::span<const float> x, int taux, int cible = SR);

// Triangular mel weights on the HTK scale, computed in double and stored as CV_32F:
// n_spec rows (bin k in row k, row 0 empty for 0 Hz) x n_mel columns.
cv::Mat _matrice_mel(int n_mel = BANDES_MEL, int n_spec = TAILLE_TFD / 2 + 1, double lo = 125.0, double hi = 7500.0);

// The log-mel patch of audio at SR: min(96, frames) rows x 64 columns of CV_32F, where
// frames = (len - 400) / 160 + 1; fewer than 400 samples give a patch of no rows.
cv::Mat log_mel(std::span<const float> x);

// "parole", "chant" or "silence" for a (smoothed) score vector. Speech competes with sung voice
// only, strictly: a tie is not speech; music decides only without a leading voice. A NaN score
// is never above the floor. A vector of INDICE_MAX scores or fewer throws ErreurValeur.
std::string decider(std::span<const float> scores_lisses);

// What the detector asks of a classifier: the score of every class for ECHANTILLONS samples at SR.
class Classifieur {
public:
    virtual ~Classifieur() = default;
    virtual std::vector<float> scores(std::span<const float> x16) = 0;
};

// The sound-event classifier on OpenCV's dnn, on the processor. Its network keeps working
// buffers between calls: one object is used by one thread at a time.
class ClassifieurYamnet final : public Classifieur {
public:
    // `chemin`: the graph "yamnet.onnx"; tensors it keeps as external data are read from the
    // files it names beside it ("yamnet.data"). Fails, naming the file, when the graph or its data
    // is missing or unreadable, when its first input is not 1 x 1 x 96 x 64 or when its first
    // output is not one vector of more than INDICE_MAX scores.
    explicit ClassifieurYamnet(const std::filesystem::path& chemin);
    ~ClassifieurYamnet();
    ClassifieurYamnet(const ClassifieurYamnet&) = delete;
    ClassifieurYamnet& operator=(const ClassifieurYamnet&) = delete;

    // The scores of every class for ECHANTILLONS samples at SR, as the model gives them (row 0
    // of its first output). A patch of other than 96 frames throws ErreurValeur.
    std::vector<float> scores(std::span<const float> x16) override;
    const std::string& entree() const { return _entree; }

private:
    struct Session;
    std::unique_ptr<Session> _session;
    std::string _entree;
};

// --- The model's files ---

inline constexpr const char* DOSSIER_MODELE = "yamnet";
inline constexpr const char* CERTIFICATS_MAC = "/etc/ssl/cert.pem";

// Where the model comes from and what it must be: the address of a zip archive holding the
// files in a folder, the archive's SHA-256 and each file's (64 lower-case hex digits), the
// files in install order.
struct SourceModele {
    std::string url;
    std::string zip_sha256;
    std::vector<std::pair<std::string, std::string>> fichiers;
};
// The files, in order, with their digests; no archive is published yet, so the address and
// the digests are empty and a fetch refuses to start.
extern const std::vector<std::pair<std::string, std::string>> MODELE_FICHIERS;
extern const std::string MODELE_ZIP_SHA256;
extern const std::string MODELE_URL;
SourceModele source_modele();

// The folder that holds the engine: the checkout when the engine runs from its build folder,
// the folder of the engine library otherwise.
std::filesystem::path racine_moteur();

// "yamnet.onnx" in the first folder holding every file of the model: VISTREL_BUNDLED_MODELS /
// "yamnet" alone when it is set and not empty; otherwise racine / "models" / "yamnet", the folder
// two levels above racine / "models" / "yamnet", then dossier_telechargement(). Presence only.
std::optional<std::filesystem::path> chemin_modele(const std::filesystem::path& racine = racine_moteur());

// data_dir() / "models" / "yamnet"; creates nothing.
std::filesystem::path dossier_telechargement();

// Address -> the whole response body.
using LireUrl = std::function<std::string(const std::string& url)>;

// Fetches the archive (through `lire_url` when given, else over HTTPS), checks its digest,
// then installs each file through "<nom>.partiel", its digest and a rename, in order; returns
// the installed "yamnet.onnx". In an installed engine, with an address or a digest that is
// not set, or on any failure, throws with the operator's sentence; nothing is written before the
// archive's digest matched. `commence` is called once the fetch really starts, after the checks
// that refuse it.
std::filesystem::path telecharger_modele(std::optional<std::filesystem::path> dossier = std::nullopt,
                                         LireUrl lire_url = {}, const SourceModele& source = source_modele(),
                                         const std::function<void()>& commence = {});

// The root certificates the built-in fetch trusts: the macOS file when it exists and can be
// read, else none (libcurl's own trust).
std::optional<std::filesystem::path> contexte_ssl(const std::filesystem::path& certificats = CERTIFICATS_MAC);

// SHA-256 of a file's content, 64 lower-case hex digits, read in blocks of 1 MiB.
std::string _empreinte(const std::filesystem::path& chemin);

// --- The detector ---

inline constexpr std::array<const char*, 3> ETATS = {"silence", "parole", "chant"};

// Tells twice a second whether the live sound is silence, speech or singing. The source's
// listening point `analyse` only copies each block into a ring; every computation runs on the
// detector's own thread "ambiance". A new state is held once seen on two passes in a row.
class DetecteurAmbiance {
public:
    static constexpr double PERIODE_S = 0.48;
    static constexpr std::size_t LISSAGE = 3;
    static constexpr int CONFIRMATIONS = 2;
    static constexpr std::size_t TAILLE_ANNEAU = static_cast<std::size_t>(TAUX * 12 / 10);  // 1.2 s

    // Asked afresh at each pass: the live sound source of this moment, or none.
    using ObtenirSource = std::function<std::shared_ptr<SourceAudio>()>;
    // The page log (niveau "info" or "warn", message); called from the thread "ambiance".
    using Journal = std::function<void(const std::string& niveau, const std::string& message)>;
    // Fetches the model; returns its graph file or throws with the reason. It calls `commence`
    // when a download really starts (a refusal before that is announced alone).
    using Telecharger = std::function<std::filesystem::path(const std::function<void()>& commence)>;

    // `classifieur`: a ready one (then available at once); none: found or fetched by the thread.
    // `telecharger` none: telecharger_modele(). Times on `horloge`'s monotonic clock.
    explicit DetecteurAmbiance(ObtenirSource obtenir_source, double seuil_silence_db = -50.0,
                               std::shared_ptr<Classifieur> classifieur = nullptr, Journal journal = {},
                               Telecharger telecharger = {}, const Horloge& horloge = horloge_systeme());
    DetecteurAmbiance(ObtenirSource obtenir_source, double seuil_silence_db, Journal journal);
    virtual ~DetecteurAmbiance();
    DetecteurAmbiance(const DetecteurAmbiance&) = delete;
    DetecteurAmbiance& operator=(const DetecteurAmbiance&) = delete;

    // Starts the thread "ambiance" once; a stopped detector is never restarted.
    virtual void demarrer();
    // Stops the thread at its next wait and clears the source's point when it holds this
    // detector; returns at once. The getter is not called again afterwards.
    virtual void arreter();
    // One pass at `maintenant` (monotonic seconds; none: now); returns the held state. Not while
    // the thread runs.
    std::string analyser(std::optional<double> maintenant = std::nullopt);
    // {"etat", "depuis_s", "niveau_db", "disponible", "raison"}, from any thread.
    virtual Json etat() const;
    double seuil_silence_db() const { return seuil_; }

    // What the source's `analyse` point holds for this detector.
    std::shared_ptr<Auditeur> auditeur() const;
    // The listening point's work, as the source calls it.
    void alimenter(const VueBloc& bloc);
    // A copy of the last `n` samples of the ring, or none before `n` were ever written.
    std::optional<std::vector<float>> _dernier(std::size_t n) const;
    std::int64_t ecrit() const;
    std::size_t scores_gardes() const;

protected:
    ObtenirSource obtenir_source_;

private:
    struct Etat;
    double seuil_;
    std::shared_ptr<Etat> e_;
};

}  // namespace vistrel::audio
