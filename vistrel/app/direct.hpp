#pragma once
// The live output and sound operations the page's commands call: the saved streaming settings
// (destinations, bitrate, quality, the wish to broadcast, the video synchronisation) written to
// streaming.json, and the launch and stop of the streamer, which never wait on the control-room
// thread: the opening runs on "rtmp-connexion", the blocking stop on "rtmp-arret".
//
// Stream keys go one way only: from the page into the settings. Nothing here logs, reports or
// describes a key; the status says whether one is set.
//
// Who decides: `streamer` and `_ouverture` (EtatDirect) are compared by pointer. A detach that
// finds the streamer still opening, and the connection thread once start() has returned, race
// for `_ouverture` with one compare-exchange each: whoever clears it decides who stops the
// streamer, so it is stopped and reported exactly once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/app/anti_veille.hpp"
#include "vistrel/app/parties.hpp"
#include "vistrel/app/son.hpp"
#include "vistrel/audio/portaudio.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/partage.hpp"
#include "vistrel/server/commandes/commandes.hpp"

namespace vistrel {
class Horloge;
class Evenement;
class VistrelApp;
}  // namespace vistrel
namespace vistrel::server {
class Hub;
}
namespace vistrel::store {
class StreamStore;
}
namespace vistrel::studio {
class Studio;
template <typename T>
class EcritureDifferee;
}  // namespace vistrel::studio
namespace vistrel::output {
struct ProgrammeVideo;
}
namespace vistrel::video {
struct CurseurSortie;
struct Frame;
class TamponVideo;
}  // namespace vistrel::video

namespace vistrel::app {

struct SortieEcran;
using PorteSortieEcran = PointeurPartage<const SortieEcran>;

// What the launch, the stop and their threads share; the threads hold it, never the application.
struct EtatDirect : std::enable_shared_from_this<EtatDirect> {
    static constexpr double ARRET_DIFFUSEUR_S = 10.0;

    PointeurPartage<Diffuseur> streamer;
    // The streamer whose start() runs now.
    PointeurPartage<Diffuseur> _ouverture;
    std::shared_ptr<server::Hub> hub;
    // The latest output picture, which the programme view shows while a streamer exists.
    const std::shared_ptr<PorteSortieEcran> sortie_ecran = std::make_shared<PorteSortieEcran>();
    // Made at first use; the launcher of its child (none: the system's).
    PointeurPartage<AntiVeille> _anti_veille;
    LanceurVeille lanceur_veille;
    // The installed settings record: the camera removal replaces it in place and bumps this.
    std::atomic<std::uint64_t> generation_reglages{0};

    // A line of the live, which the Live panel shows (Hub::log_volet).
    void page(const std::string& level, const std::string& texte) const;
    // A line of the live sound, which the Sound panel shows (Hub::log_son).
    void page_son(const std::string& level, const std::string& texte) const;
    // Tells the sleep prevention whether a streamer exists; never blocks.
    void _suivre_veille();
    // Removes the streamer at once; its stop runs on "rtmp-arret", whose end is returned (none:
    // no streamer, or one still opening that its connection thread will stop).
    std::shared_ptr<Evenement> _detacher_diffuseur();
    // Blocking: stop, the real end within ARRET_DIFFUSEUR_S, one report.
    void _arreter_diffuseur(const std::shared_ptr<Diffuseur>& s, const std::string& message);
    // The body of "rtmp-connexion".
    void _ouvrir_diffuseur(const std::shared_ptr<Diffuseur>& s, const std::shared_ptr<Evenement>& arret_precedent);
    void _announce_streaming() const;
    bool _diffuse_vraiment() const;
    // Starts a thread that must finish before the process ends: the ordered stop waits for it.
    void lancer_fil(const std::string& nom, std::function<void()> corps, const std::shared_ptr<Evenement>& fin);
    // Waits at most `delai_s` for every such thread; true when all have ended.
    bool attendre_fils(double delai_s);

private:
    std::mutex fils_m_;
    std::vector<std::shared_ptr<Evenement>> fils_;
};

// The output frame provider's parts. `instantane`: the latest control-room snapshot (none before
// the first pass). `composer` replaces the snapshot's own composition (tests see its arguments).
struct ParametresSortie {
    using Composer = std::function<std::shared_ptr<const cv::Mat>(
        const output::ProgrammeVideo&, double now, double acquisition_now,
        std::map<int, video::CurseurSortie>* curseurs, std::optional<double> periode_sortie,
        std::map<int, std::shared_ptr<const video::Frame>>* choisies, double rattrapage_s)>;
    std::function<std::shared_ptr<const output::ProgrammeVideo>()> instantane;
    std::shared_ptr<Charge> charge;
    std::shared_ptr<Regularite> regularite;
    // Where the cursors are published after each picture; none: kept to the provider.
    std::shared_ptr<output::CurseursSortie> curseurs;
    std::optional<double> periode_sortie;
    std::shared_ptr<PorteSortieEcran> sortie_ecran;
    std::function<double()> perf;   // none: the performance counter
    std::function<double()> video;  // none: horloge_video
    Composer composer;
};

// The streamer's provider: the programme composed for each deadline from the latest snapshot,
// up to 0.5 s of lateness caught up, charged as "composition" / "Sortie"; the cursor map lives
// in the provider, one per streamer.
FournisseurSortie image_diffusee(ParametresSortie p);

// The JPEG of one camera delayed exactly as the live output reads it (at most 640 wide,
// quality 75); none for a camera not open, an empty reserve or a failed encoding.
std::shared_ptr<const std::vector<unsigned char>> image_synchro(const studio::Studio& studio, std::int64_t camera_id);
std::shared_ptr<const std::vector<unsigned char>> image_synchro(const video::TamponVideo& tampon, std::int64_t retard_ms);

// The 25-member live status from a snapshot of the settings; never a key.
// `audio`: the sound state; `casque`: what the headphone return describes (none: absent).
Json statut_diffusion(const Json& reglages, const std::shared_ptr<Diffuseur>& streamer, const studio::Studio* studio,
                      const Json& audio, const Json& casque = nullptr);

class StreamingActions : public server::commandes::OperationsDirect {
public:
    static constexpr std::int64_t HAUTEUR_MAX = 2160;
    static constexpr std::int64_t FPS_MIN = 10;
    static constexpr std::int64_t FPS_MAX = 60;
    static constexpr double ARRET_DIFFUSEUR_S = EtatDirect::ARRET_DIFFUSEUR_S;
    // How old the inputs' list may be when the open Sound panel reads it (it reads every 2.5 s).
    static constexpr double ENTREES_FRAICHES_S = 2.0;

    // The settings alone, without a live output: `cfg` owned by the caller, used on the
    // control-room thread only; `a_une_camera`: whether the control room holds a camera.
    StreamingActions(Json& cfg, std::shared_ptr<store::StreamStore> store, std::shared_ptr<server::Hub> hub,
                     std::function<bool()> a_une_camera);
    // The application's: its settings, its streamer and its control room. `horloge`: the
    // deferred writer's clock (none: the system's).
    explicit StreamingActions(VistrelApp& app, const Horloge* horloge = nullptr);
    ~StreamingActions() override;
    StreamingActions(const StreamingActions&) = delete;
    StreamingActions& operator=(const StreamingActions&) = delete;

    // Merges and saves the options with the wish to broadcast, then launches.
    void start_streaming(const Json& options) override;
    // Saves the wish not to broadcast, then detaches the streamer.
    void stop_streaming() override;
    // Launches when the saved wish says a live is wanted.
    void _start_streamer();
    void save_stream_destinations(const Json& incoming, const std::optional<std::string>& bitrate = std::nullopt,
                                  const Json& qualite = Json::object()) override;
    // The five sound settings stored, saved (deferred for gain and delay alone) and applied; the
    // input picked keeps the name given with it ("nom_peripherique"), else its saved name at the
    // saved index, else the list's name at its index. Another name at the same index reopens.
    void set_audio(const Json& champs) override;
    // The sound panel opens (the source asked to open, the probe of every input opened) or
    // closes (the probe only).
    void audio_monitor(bool actif) override;
    // Merges, normalises, applies to the open cameras and saves at once.
    void set_synchro_video(const Json& champs) override;
    // The clap test's start on an open camera with a live sound source, or its refusal.
    void demarrer_test_clap(const Json& champs) override;
    // The three headphone settings, normalised, saved at once and applied.
    void set_casque(const Json& champs) override;

    // ---- the live sound's source (vistrel/app/son.cpp); control-room thread unless said
    void demarrer_audio();
    // Publishes a source object when there is none, and queues its opening.
    void _ouvrir_audio();
    // Removes the source at once and queues its closing.
    void _fermer_audio();
    // Queues the page log's line of a live whose source the held sound library will not open.
    void _dire_son_muet();
    // A streamer that borrows its sound reads the application's source of the moment.
    void _rebrancher_audio();
    void _appliquer_casque();
    // The camera's current address (credentials included, never shown), or empty.
    std::string _url_son_camera(const Json& camera_id) const;
    // Its name, for the sound's lines, or empty.
    std::string _nom_son_camera(const Json& camera_id) const;
    // The input picked at index `avant` now stands at `index` of the machine's tables, known as
    // `nom`: the saved choice follows and keeps that name, unless it names another input by now
    // (another index, or another name). Without a saved name, only the running source's word counts.
    void suivre_entree(std::int64_t avant, std::int64_t index, const std::string& nom) override;
    // The headphones' output, picked at index `avant`, is offered at `index` now: the saved choice
    // follows, unless it names another output by now.
    void suivre_sortie(std::int64_t avant, std::int64_t index, const std::string& nom) override;
    // `nom` exactly as the inputs' list last read (`entree`) or the outputs the headphones last
    // offered name a device, or as the saved pick is named; only what the engine holds is read.
    bool nom_connu(bool entree, const std::string& nom) const override;
    // Reads the machine's inputs afresh on a thread of its own ("audio-entrees"), one reading at
    // a time, the one asked meanwhile next: the sound library may keep a reading waiting for
    // seconds, and never on the control-room thread. While the library is held or does not
    // answer, the copy stays as last read. `si_perimee`: only when the copy is older than
    // ENTREES_FRAICHES_S (a page's reading). `reglages`: the streaming settings; a reading that
    // finds the input they name at another index has the saved choice follow it.
    void _lire_entrees(const Json& reglages, bool si_perimee = false) const;
    // The inputs grouped again for the settings' preferred input (a change of source), from the
    // tables last read: no reading of the library.
    void _rafraichir_entrees(const Json& audio);
    // The inputs last listed, without asking the sound library; empty before the first list.
    Json _entrees_audio() const;
    // The name of the input at `index` in the list last read, or empty.
    std::string _nom_entree(const Json& index) const;
    // The name the live's input is opened by: the saved one, else the one the list last read
    // gives the saved index; empty for another source or when neither names it.
    std::string _nom_source(const Json& a) const;
    // Waits until no reading of the inputs runs; false after `delai_s` (the tests' synchronisation).
    bool _attendre_entrees(double delai_s) const;
    // The settings and the inputs, no level (web thread, over the published settings).
    Json audio_state(const Json& reglages) const;
    // The one sound measure of every bar (web thread, one caller).
    Json _audio_vumetres();
    void _ouvrir_sonde();
    void _fermer_sonde();
    // The serial queue of the source's hardware, made at first use.
    CycleAudio& _cycle_audio();
    // The 25-member status (settings snapshot, streamer, control room).
    Json streaming_status() const;

    // The received destinations in their order, empty keys and addresses completed from the
    // saved destination of the same target ("custom": of the same address too).
    Json _merge_destinations(const Json& incoming) const;
    static Json destinations_of(const Json& cfg);

    // streaming.json now (through the writer once it exists), or a deep copy handed to the
    // deferred writer "reglages-direct".
    void _sauver_reglages(bool differe = false);
    // Runs `f` under the writer's write lock (no write in progress nor started meanwhile).
    void exclusif_ecriture(const std::function<void()>& f);
    std::int64_t ecritures_differees() const;
    bool ecrivain_actif() const;

    const std::shared_ptr<EtatDirect>& etat() const { return etat_; }

protected:
    void _lancer_diffuseur(const std::string& annonce);
    void page(const std::string& level, const std::string& texte) const;
    // streaming.json at once (kept for the settings operations).
    void ecrire() { _sauver_reglages(); }

    struct Instantane {
        std::uint64_t generation = 0;
        Json donnees;
    };

    Json& cfg_;
    std::shared_ptr<store::StreamStore> store_;
    std::shared_ptr<server::Hub> hub_;
    std::function<bool()> a_une_camera_;
    VistrelApp* app_ = nullptr;
    std::shared_ptr<EtatDirect> etat_;
    const Horloge* horloge_ = nullptr;
    std::unique_ptr<studio::EcritureDifferee<Instantane>> _ecrivain_reglages;
    // Made with the actions: the web thread hands it the probe's retries too.
    const std::unique_ptr<CycleAudio> _cycle_ = std::make_unique<CycleAudio>();
    // The inputs as last read, shared with the readings' thread.
    struct EntreesLues {
        std::mutex m;
        std::optional<std::pair<std::optional<std::int64_t>, Json>> liste;
        std::optional<audio::TablesAudio> tables;  // what the last reading of the library gave
        double tables_s = -1e300;                  // when the reading that gave them began (monotonic)
        bool lecture = false;                      // a reading runs
        // A reading asked meanwhile: its preferred input, and the name the saved choice knows it by.
        std::optional<std::pair<std::optional<std::int64_t>, std::string>> suivante;
        double lue_s = -1e300;                     // when the last reading ended (monotonic)
        std::optional<std::string> erreur;         // why the last reading failed, while it has
        std::set<std::string> erreurs_dites;       // the failures the engine log has said
        std::atomic<bool> panneau{false};          // the Sound panel is open: a page's reading refreshes
    };
    std::shared_ptr<EntreesLues> entrees_ = std::make_shared<EntreesLues>();
    // The probe closed with the panel, kept for its next opening: an input that never answered is
    // tried again there once what its last opening left behind is gone (control-room thread).
    std::shared_ptr<audio::SondeEntrees> _sonde_gardee;
    // The web thread's (_audio_vumetres): the tables last handed to the probe, and its last retry.
    double _tables_sonde_s = -1e300;
    double _sonde_reprise_s = -1e300;
    // The live and the source whose silence, the library held, the page log has said (sound queue).
    struct MuetDit {
        std::mutex m;
        std::weak_ptr<const void> diffuseur;
        std::weak_ptr<const void> source;
    };
    std::shared_ptr<MuetDit> _muet_dit = std::make_shared<MuetDit>();
};

}  // namespace vistrel::app
