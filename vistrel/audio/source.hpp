#pragma once
// The programme's one live sound: silence, a machine input, or a camera's RTSP sound track.
// Every kind writes each block it receives into its own clock-bridging buffer and hands the
// very block to the listening points (headphone return, ambiance detector, clap test); the
// encoder reads exactly the frames it needs, after the gain. Building a source touches no
// hardware; opening happens in demarrer, which never throws (a reason in erreur, and silence).
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/audio/portaudio.hpp"
#include "vistrel/audio/tampon.hpp"
#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/partage.hpp"

namespace vistrel::audio {

// The kinds of live sound source, each the `nom` of its class and a value of the setting.
inline constexpr std::array<std::string_view, 3> SOURCES = {"silence", "peripherique", "camera"};
// The operator's sentence for a microphone that macOS does not let through, by permission state.
extern const std::map<std::string, std::string, std::less<>> MICRO_REFUSE;
// The longest meter tick ChronoTours reports.
inline constexpr double TOUR_MAX_S = 2.0;

// What a listening point holds: called on the writer's thread (maybe the sound card's
// real-time callback) with the writer's own block, before the gain. Returns quickly, never
// waits long, never throws, never keeps the block's memory.
class Auditeur {
public:
    virtual ~Auditeur() = default;
    virtual void alimenter(const VueBloc& bloc) = 0;
};

// A listening point: none or one listener. Attach with store(); detach with detacher(), which
// only clears the point while it still holds that very listener. The writer keeps the listener
// it loaded alive for its call, so a detached listener may receive that one last block.
using PointEcoute = PointeurPartage<Auditeur>;
bool detacher(PointEcoute& point, const std::shared_ptr<Auditeur>& auditeur);

// Real time between two meter ticks, on an injected clock (seconds).
class ChronoTours {
public:
    using Horloge = std::function<double()>;
    explicit ChronoTours(Horloge horloge = {});
    // Seconds since the previous call, within [0, TOUR_MAX_S]; none at the first call.
    std::optional<double> ecoule_s();
    // The same time as a whole number of samples at `taux`, at least 1 (ties to even).
    static std::optional<std::int64_t> en_echantillons(std::optional<double> ecoule, double taux);

private:
    Horloge horloge_;
    std::optional<double> dernier_;
};

// The most delay the source's ring holds (its capacity): a longer one could never be played.
inline constexpr std::int64_t RETARD_MAX_MS = 2000;
// Past this linear gain every sample but silence is already at full scale on 16 bits.
inline constexpr double GAIN_MAX = 32768.0;

// The live sound source contract. The silence itself: opens nothing, is never active, reads give
// the silence of an empty buffer.
class SourceAudio {
public:
    // `retard_s` for the buffer (an infinite delay throws ErreurDepassement); the gain is
    // max(0, gain), a non-finite gain throws ErreurValeur.
    explicit SourceAudio(double retard_s = 0.0, double gain = 1.0);
    virtual ~SourceAudio();
    SourceAudio(const SourceAudio&) = delete;
    SourceAudio& operator=(const SourceAudio&) = delete;

    virtual std::string_view nom() const { return "silence"; }
    virtual void demarrer() {}
    virtual void arreter() {}
    // The owner leaves the source for good (another source, silence, the stop): what opens or
    // reopens for it gives up at once, and no later start opens anything. Never waits: its device
    // is released by arreter(), queued behind.
    virtual void quitter() {}
    // The owner asks for the source again: an opening of an earlier start that still runs (a
    // driver that does not answer) gives up at once, so that the start asked next opens afresh.
    // Never waits.
    virtual void abandonner_ouverture() {}
    // True while the input really delivers sound: from its stream's first block on.
    virtual bool actif() const { return false; }
    // Runs, but in less than it was opened in (an input back in fewer channels): picked again,
    // it is opened whole.
    virtual bool amoindrie() const { return false; }

    // The writer's side: the buffer, then each listening point read once, in order.
    void ecrire(const VueBloc& bloc);
    // Exactly `n` frames of CANAUX interleaved samples, after the gain.
    std::vector<std::int16_t> lire(std::int64_t n);
    // The 15 entries of the description, in their order; a kind appends its own.
    virtual Json decrire();
    // An input level as it shows at the output: min(1, level × gain).
    double _sortie(double crete_entree) const;
    // The meter tick (one caller): the buffer's publication over the measured tick.
    void publier_cretes();
    // A live output starts. A stream opened since is primed at its first block, at the next read
    // after it, in the same way.
    void rearmer();
    // Gain and/or delay of a running source. A non-finite gain, or a delay that cannot be
    // counted in frames, throws and changes nothing.
    void regler(std::optional<double> gain = std::nullopt, std::optional<double> retard_s = std::nullopt);

    double gain() const;
    std::optional<std::string> erreur() const;

    // Where a kind tells the operator what befell its sound on its own (an input lost, then
    // back): the page log's level ("info", "warn", "error") and the sentence. Without one, the
    // kind writes it to the engine log. Called from the thread that noticed it; never waits long.
    using Annonce = std::function<void(const std::string& level, const std::string& texte)>;
    void annoncer_par(Annonce annonce);
    // Where a kind says that the input it was picked as now stands at another index of the
    // machine's tables (they were renumbered), or what the input picked by its index alone is
    // named (`avant` == `index`), so that the saved choice follows. Without one, nothing but the
    // engine log knows. Called from the opening's thread; never waits long.
    using Suivi = std::function<void(std::int64_t avant, std::int64_t index, const std::string& nom)>;
    virtual void suivre_par(Suivi suivi) { (void)suivi; }

    // What the kinds' threads share with the source: they hold it, never the source itself.
    struct Noyau {
        Noyau(double retard_s, double gain);
        Tampon tampon;
        std::atomic<double> gain;
        PointEcoute ecoute;
        PointEcoute analyse;
        PointEcoute clap;
        mutable std::mutex verrou;  // erreur, annonce and the kinds' small state; never in a callback
        std::optional<std::string> erreur;
        Annonce annonce;
        // A stream just opened: its first block, noted by the writer, is where the reader primes
        // the buffer again (the reader's own work: it rewrites the reader's state).
        std::atomic<bool> retour_attendu{false};
        std::atomic<double> retour_s{-1.0};
        std::atomic<std::int64_t> retour_bloc{0};
        std::atomic<std::int64_t> retour_reste{0};  // frames of the stream before, still unread
        void attendre_retour();
        void ecrire(const VueBloc& bloc);
        void fixer_erreur(std::optional<std::string> e);
        // To the page through the announcement, else to the engine log.
        void annoncer(const std::string& level, const std::string& texte) const;
    };

protected:
    std::shared_ptr<Noyau> noyau_;

public:
    Tampon& tampon;
    PointEcoute& ecoute;
    PointEcoute& analyse;
    PointEcoute& clap;

private:
    std::mutex verrou_tours_;
    ChronoTours tours_;
};

class Silence final : public SourceAudio {
public:
    using SourceAudio::SourceAudio;
};

// The platform facts the macOS watch reads, injectable so that it runs and is tested anywhere.
struct PlateformeSon {
    bool est_mac;
    std::function<std::optional<std::string>(std::string_view media)> autorisation;
    static PlateformeSon systeme();
};

// One audio input of the machine, through the audio library, at TAUX with the channels the
// device has (two at most, one as a last resort).
class Peripherique : public SourceAudio {
public:
    static constexpr double SILENCE_ABSOLU_S = 2.0;
    // Pauses between failed reopenings of a lost input, or of one refused when picked.
    static constexpr double REPRISE_S = 1.0;
    static constexpr double REPRISE_MAX_S = 30.0;
    // A reopened stream that ends within this much of its first block failed like one that did
    // not open: the same series, at the same growing pace, its drops said once.
    static constexpr double TENUE_S = 10.0;

    // `backend`: none for the machine's PortAudio.
    explicit Peripherique(std::optional<std::int64_t> index = std::nullopt, double retard_s = 0.0,
                          double gain = 1.0, std::shared_ptr<AudioBackend> backend = nullptr,
                          std::optional<PlateformeSon> plateforme = std::nullopt);
    ~Peripherique() override;

    std::string_view nom() const override { return "peripherique"; }
    void demarrer() override;
    void arreter() override;
    void quitter() override;
    void abandonner_ouverture() override;
    bool actif() const override;
    bool amoindrie() const override;
    Json decrire() override;

    std::optional<std::int64_t> index() const;
    // The name it was picked by (the list the operator read), for the lines said while the
    // library does not list it.
    void nom_choisi(std::string nom);
    void suivre_par(Suivi suivi) override;
    std::int64_t debordements() const;
    // The watch's state, for the tests.
    std::int64_t _zeros() const;
    std::optional<std::string> _etat_micro() const;
    bool _silence_dit() const;
    bool _reouverture_en_cours() const;
    // Waits until no reopening runs; false after `delai_s`.
    bool _attendre_reouverture(double delai_s) const;
    std::string _nom_lisible() const;

    struct Etat;

private:
    std::shared_ptr<Etat> e_;
};

// The sound track of a camera's RTSP stream, over a connection of its own in the thread
// "audio-camera", brought to TAUX stereo 16-bit; reconnects after pauses of 1 to 30 s.
class Camera : public SourceAudio {
public:
    static constexpr double REPRISE_S = 1.0;
    static constexpr double REPRISE_MAX_S = 30.0;

    // Waits `s` seconds on `arret`; true when it was set. The tests shorten the pauses with it.
    using Attente = std::function<bool(const Evenement& arret, double s)>;
    struct Delais {
        double ouverture_s = 5.0;  // the opening, and every later wait for data
        double arret_s = 6.5;      // arreter waits that long for the thread
        Attente attente;           // none: a real wait
    };

    // `camera`: its name, for what the operator reads (none: the address without credentials).
    explicit Camera(std::string url, double retard_s = 0.0, double gain = 1.0);
    Camera(std::string url, double retard_s, double gain, Delais delais, std::string camera = {});
    ~Camera() override;

    std::string_view nom() const override { return "camera"; }
    void demarrer() override;
    void arreter() override;
    void quitter() override;
    bool actif() const override;

    const std::string& url() const { return url_; }
    const std::string& _url_lisible() const { return url_lisible_; }
    const std::string& camera() const;
    double delai_reprise() const;
    // Whether the thread of the current run still runs.
    bool _fil_actif() const;

    struct Etat;
    struct Course;

private:
    std::string url_;
    std::string url_lisible_;
    std::shared_ptr<Etat> e_;
};

// Why an attempt of the camera sound failed, in the operator's words: the camera path's words
// for FFmpeg's codes, the engine's own text otherwise; no address, no control character.
std::string raison_son_camera(std::exception_ptr e);

// The live source the live-audio settings describe, not started (a camera's address under
// "url", its name under "nom_camera", an input's under "nom_peripherique"). Never fails: a value that cannot be read takes its key's
// default, an unknown kind gives the silence.
std::shared_ptr<SourceAudio> construire(const Json& cfg = nullptr);

}  // namespace vistrel::audio
