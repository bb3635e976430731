#pragma once
// The live output: the programme encoded once (H.264 and AAC, a strict rate on one clock) and
// its packets copied to every RTMP/RTMPS platform and MP4 recording. Beside it, the platform
// tables, the address builder and the bit-rate reader.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/output/compteurs.hpp"
#include "vistrel/output/destination.hpp"

namespace vistrel {
class Charge;
class Regularite;
}

namespace vistrel::output {

// Platform → ingest base address (no trailing "/"), in the order the refusal lists them.
const std::vector<std::pair<std::string, std::string>>& PRESETS();
// A destination as the Live panel names it ("YouTube", "Serveur RTMP (adresse)",
// "Enregistrement MP4"…); a target it does not list keeps its own word.
std::string libelle_destination(const std::string& target);
// Platform → highest video bit rate it accepts, kb/s.
const std::vector<std::pair<std::string, std::int64_t>>& MAX_BITRATE();

// The address (or recording path) of one destination. For "file", `custom_url` is the folder,
// created and probed; the file name is the local time, with "-2", "-3" … before ".mp4" when
// that name exists or was already given. ErreurValeur with the operator's sentence, or the
// system error of the folder.
std::string build_url(const std::string& target, const std::string& key, const std::string& custom_url = "");
// A custom server's address as build_url() reads it: without its trailing "/".
std::string adresse_serveur(const std::string& custom_url);
// A destination's address as it is shown (the status, the page): credentials masked and, for a
// custom server, its scheme, host, port and application name (the first path segment) kept,
// every later path segment, every query value and the fragment shown as "***". A recording
// folder is shown as it is.
std::string adresse_montree(const std::string& target, const std::string& url);
// Bits per second of a bit-rate text ("4500k", " 6M ", "2.5m", "1500"); the conversion's error
// when it does not read.
std::int64_t _parse_bitrate(const Json& value);

// The live sound as the streamer reads it: exactly `n` stereo frames of signed 16-bit samples,
// interleaved, silence where the input fell short.
class SourceSon {
public:
    virtual ~SourceSon() = default;
    virtual std::vector<std::int16_t> lire(std::int64_t n) = 0;
    // Keeps only the requested delay: the live starts without the sound buffered meanwhile.
    virtual void rearmer() {}
    virtual void demarrer() {}
    virtual void arreter() {}
    virtual Json decrire() const { return nullptr; }
};

// The programme picture for a slice's deadline (performance counter), or none.
using FournisseurImage = std::function<std::shared_ptr<const cv::Mat>(double echeance)>;

struct ReglagesStreamer {
    std::vector<std::pair<std::string, std::string>> destinations;  // (name, address)
    std::int64_t width = 1280;
    std::int64_t height = 720;
    std::int64_t fps = 30;
    std::string video_bitrate = "4500k";
    std::string preset = "veryfast";
    double gop_seconds = 2.0;
    bool with_audio = true;
    std::shared_ptr<SourceSon> audio;
    std::int64_t buffer_frames = 3;
    std::string encoder = "libx264";
};

// One emitted slice, as the tests and the bench follow it.
struct TrancheEmise {
    std::int64_t tranche = 0;
    std::int64_t pts_son = 0;       // the first sample frame of its sound
    std::int64_t echantillons = 0;  // sample frames it carries
    const void* image = nullptr;    // identity of the picture encoded
    double retard_ms = 0.0;         // lateness of its pass after its deadline
};

struct OptionsStreamer {
    const Horloge* horloge = nullptr;  // loop clock, sleeps, wall time; null: the system's
    OptionsDestination destinations;
    std::function<void(const TrancheEmise&)> trace;  // called on the encode thread
};

class RtmpStreamer : public CompteursDiffusion {
public:
    static constexpr double TROU_MAX_S = 0.5;
    static constexpr std::int64_t RATTRAPAGE_MAX = 4;
    static constexpr double ARRET_S = 3.0;
    static constexpr int TAUX = 44100;

    // Opens nothing and starts no thread. `fps` below 1: ErreurValeur.
    explicit RtmpStreamer(ReglagesStreamer reglages, OptionsStreamer options = {});
    ~RtmpStreamer() override;
    RtmpStreamer(const RtmpStreamer&) = delete;
    RtmpStreamer& operator=(const RtmpStreamer&) = delete;

    // Opens the shared encoder and the destinations, then starts "rtmp-encode". Never waits
    // for a network connection.
    void start();
    // Ends the encode thread, waiting for it at most ARRET_S.
    void stop();
    // Waits for the real end: encode thread, then the recordings' writers, within `timeout`.
    bool attendre_arret(double timeout);
    // Control-room thread: the picture of the next slices when no provider is installed.
    void submit(std::shared_ptr<const cv::Mat> image);

    bool alive() const;
    // The encode thread started and has ended, by a stop or by itself.
    bool encodage_fini() const;
    // The output's regularity meter, which the frame provider feeds.
    std::shared_ptr<Regularite> regularite_sortie() const;
    // The output cursors the frame provider publishes; installed by the application before start.
    void curseurs_sortie(std::shared_ptr<CurseursSortie> c);
    Json describe() const;
    std::int64_t dropped() const;
    std::optional<std::string> error() const;
    std::optional<std::string> last_error() const;
    Json audio_state() const;

    // Settings after construction.
    std::int64_t width() const;
    std::int64_t height() const;
    std::int64_t fps_reglage() const;
    const std::string& encoder() const;
    std::int64_t buffer_frames() const;
    const std::string& video_bitrate() const;
    const std::vector<std::shared_ptr<Destination>>& destinations() const;

    // Installed by the application before start; replaced whole while the output runs.
    void video_provider(FournisseurImage f);
    void charge(std::shared_ptr<Charge> c);
    void audio(std::shared_ptr<SourceSon> a);
    std::shared_ptr<SourceSon> audio() const;
    // What every destination tells of its failures and recoveries.
    void annonces(AnnonceDestination f);
    bool possede_audio() const;
    void possede_audio(bool v);
    // Destinations refused at assembly, in order (name → message).
    void ajouter_erreur(const std::string& name, const std::string& message);
    std::vector<std::pair<std::string, std::string>> errors() const;

    // Counters, written by the encode thread only.
    std::int64_t frames_sent() const;
    std::int64_t frames_repeated() const;
    std::int64_t trous() const;
    std::int64_t audio_echantillons() const;
    double audio_crete() const;
    double buffer_moyen() const;
    std::optional<double> started_at() const;

    // CompteursDiffusion
    std::optional<std::string> encoder_used() const override;
    std::string encoder_fallback() const override;
    std::optional<double> fps() const override;
    std::optional<double> encode_ms() const override;
    std::shared_ptr<const Regularite> regularite() const override;
    std::vector<std::shared_ptr<const video::CurseurSortie>> curseurs_sortie() const override;
    std::int64_t tranches_rattrapees() const override;
    std::int64_t tranches_sautees() const override;
    double retard_reveil_pire_ms() const override;

    struct Etat;

private:
    std::shared_ptr<Etat> etat_;
};

}  // namespace vistrel::output
