#pragma once
// The rendezvous of the control-room loop and the web server: pictures, telemetry, commands,
// the page log and the web thread's delay. The control-room loop never waits for the web
// server here: every lock guards a few assignments, and pictures and telemetry records are
// handed over by reference and never modified once published.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/partage.hpp"
#include "vistrel/commun/regroupement.hpp"

namespace vistrel::server {

// The engine's state as the interface sees it at one instant. Built whole for each
// publication; the members below are in the order of the serialised object.
struct Telemetry {
    double fps = 0.0;
    bool in_deadzone = true;
    bool has_target = false;
    std::optional<std::int64_t> target_id;
    std::string ptz_backend = "null";
    bool ptz_connected = false;
    Json tracks = Json::array();
    std::optional<std::int64_t> designee;
    std::string designee_nom;
    Json tracks_detail = Json::array();
    std::optional<std::int64_t> detail_camera;
    std::int64_t frame_width = 0;
    std::int64_t frame_height = 0;
    std::string status = "demarrage";
    std::string status_message;
    std::string source_label;
    bool source_active = false;
    bool source_pending = false;
    bool streaming = false;
    std::string loading;
    bool models_ready = false;
    bool moteur_perime = false;
    double ui_date = 0.0;
    Json ambiance = Json::object();
    Json studio = Json::object();
    Json autopilot = Json::object();
    Json analyse = Json::object();
    Json visee_detail = nullptr;  // mapping or null
    Json fil_detail = nullptr;    // mapping or null
    // The control-room pass that published it: a page tells a fresh record from a resent one,
    // and so a frozen loop. None outside the loop's passes. Not a member of the record: the
    // page message carries it beside the record's members.
    std::optional<std::int64_t> passe;

    // One member per field, in field order, `passe` left out; absent values are null. The
    // nested members are carried as they are.
    Json to_dict() const;
};

// The page message's text before its "log" member: the record's members, then "passe", in the
// compact form with \u escapes.
std::string texte_telemetrie(const Telemetry& t);

// Serialises each published record once, whoever asks: the cache holds the record itself, so
// a released record's address can never be mistaken for a new one.
class CacheTelemetrie {
public:
    struct Paire {
        std::shared_ptr<const Telemetry> record;
        std::shared_ptr<const std::string> texte;
    };
    // The text of `record`, serialised now unless it is the record of the previous call.
    // Throws what the writer throws (nothing is cached then).
    Paire texte(std::shared_ptr<const Telemetry> record);

private:
    std::mutex verrou_;
    Paire dernier_;
};

// Picture bytes as published: shared by every reader, never copied by the hub.
using Jpeg = std::shared_ptr<const std::vector<unsigned char>>;

// A slot's picture with its sequence number; (nullptr, 0) for an empty slot.
struct ImageHub {
    Jpeg jpeg;
    std::int64_t seq = 0;
};

// A watched view: "programme", or a (kind, camera id) pair whose kind is "camera", "flux" or
// "synchro". Compared by value.
struct CleVue {
    std::string genre;
    std::optional<std::int64_t> camera_id;

    CleVue(const char* g) : genre(g) {}  // NOLINT: "programme" reads as a key
    CleVue(std::string g) : genre(std::move(g)) {}  // NOLINT
    CleVue(std::string g, std::int64_t id) : genre(std::move(g)), camera_id(id) {}
    auto operator<=>(const CleVue&) const = default;
};

// The panels whose message line shows the page lines marked as theirs (a line carries the
// panel's name as a member set to true): their commands' answers and their domain's events.
namespace volets {
inline constexpr const char* SON = "son";
inline constexpr const char* SOURCES = "sources";
inline constexpr const char* PERSONNES = "personnes";
inline constexpr const char* VIDEOS = "videos";
inline constexpr const char* DIRECT = "direct";
inline constexpr const char* SYNCHRO = "synchro";
inline constexpr const char* CAMERA = "camera";
inline constexpr const char* AUTOPILOT = "autopilot";
inline constexpr const char* ETALONNAGE = "etalonnage";
inline constexpr const char* PERFORMANCES = "performances";
}  // namespace volets

// One line of the page log. Never changed once written.
struct EntreeJournalPage {
    double t = 0.0;       // wall clock, seconds since the epoch
    std::string level;    // as the writer gave it: "info", "warn", "error" by convention
    std::string msg;
    std::int64_t seq = 0;
    // The panel the line is marked for (volets), empty for none: that panel's message line
    // shows it, no other does.
    std::string volet;

    // {"t", "level", "msg", "seq"} in this order, then the panel's name: true on a marked line
    // only ("son": true on a sound line).
    Json to_json() const;
};

// While it lives, the page lines this thread writes without a mark of their own are marked for
// `volet` (a panel's command being applied); an empty `volet` marks nothing. Scopes nest; the
// innermost one counts.
class LignesDuVolet {
public:
    explicit LignesDuVolet(std::string volet);
    ~LignesDuVolet();
    LignesDuVolet(const LignesDuVolet&) = delete;
    LignesDuVolet& operator=(const LignesDuVolet&) = delete;

    // The mark of this thread's innermost scope; empty outside any.
    static const std::string& courant();

private:
    std::string volet_;
    const LignesDuVolet* englobante_;
};

// The page-log entries after a reader's last number, and the number to pass next time.
struct LogDepuis {
    std::vector<EntreeJournalPage> nouvelles;
    std::int64_t dernier = 0;
};

// Sound levels for the page, installed by the application before the web server starts.
using Vumetres = std::function<Json()>;

// A command whose loss would leave a camera moving or a diversion on air.
bool est_ordre_arret(const Json& commande);

class Hub {
public:
    static constexpr double SPECTATEUR_S = 2.0;
    static constexpr double RETARD_MEMOIRE_S = 0.5;
    static constexpr std::size_t TAILLE_JOURNAL = 200;
    static constexpr std::size_t TAILLE_HISTORIQUE = 100;

    // The clock dates page-log entries and reads "now" when a caller gives none; the picture
    // waits always block on the real monotonic clock.
    explicit Hub(std::size_t command_queue_size = 64, const Horloge& horloge = horloge_systeme());
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // --- pictures (control-room loop publishes, web server reads) ---
    void publish_frame(Jpeg jpeg);
    ImageHub latest_frame() const;
    // Blocks until the programme holds a picture whose number differs from `last_seq`, or the
    // time-out ends: then (nullptr, last_seq). Worker threads only, never an event loop.
    ImageHub wait_frame(std::int64_t last_seq, double timeout = 1.0) const;

    void publish_camera(std::int64_t camera_id, Jpeg jpeg);
    ImageHub latest_camera(std::int64_t camera_id) const;
    ImageHub wait_camera(std::int64_t camera_id, std::int64_t last_seq, double timeout = 1.0) const;
    // Forgets the camera's slot and its ("camera", id) view; its next picture is number 1.
    void drop_camera(std::int64_t camera_id);

    // --- watched views ---
    void regarder(const CleVue& cle, std::optional<double> now = std::nullopt);
    // Marked less than SPECTATEUR_S ago.
    bool regarde(const CleVue& cle, std::optional<double> now = std::nullopt) const;

    // --- telemetry ---
    void publish_telemetry(std::shared_ptr<const Telemetry> telemetry);
    // The very record last published (the default record before any).
    std::shared_ptr<const Telemetry> telemetry() const;

    // Ends the web server's loops and wakes the picture waiters; everything else keeps working.
    void stop();

    // --- commands ---
    // The number of a new client (a page's connection): its commands and the lines they cause
    // are bounded on their own, apart from every other client's. 0 is the engine's own commands
    // and those of senders without a number of their own.
    std::int64_t nouveau_client();
    // Queues the hub's own copy, sent by `client`. On a full queue the client with the most
    // commands waiting (the new one counted; among equals the newest connection, numbered last)
    // gives one up, so that one page's flood never costs another page its commands: its oldest
    // ordinary command, the new one included; when it has only stop orders, they fold by kind,
    // one of each kind doing the work of all. A queue of stop orders only refuses ordinary
    // commands and folds by kind, whoever sent them, when a further stop arrives. A stop order
    // is never given up: a queue whose bound is below 3 may hold 3 of them. Every loss is
    // logged and put in the page log; a fold loses nothing and tells nothing.
    void push_command(const Json& command, std::int64_t client = 0);
    static bool _est_arret(const Json& command) { return est_ordre_arret(command); }
    // Every queued command, oldest first; the queue is left empty.
    std::vector<Json> drain_commands();
    // Takes every queued command, oldest first, and applies each one with `appliquer` as a
    // command of its client: the lines it causes are bounded with that client's
    // (journal::ClientDesCommandes).
    void appliquer_commandes(const std::function<void(const Json&)>& appliquer);

    const Horloge& horloge() const { return horloge_; }

    // --- page log ---
    // Keeps `message` with its control characters escaped in the ring of the last 200 and copies
    // it to "regie", so that a line break cannot forge engine-log lines nor a text one page sent
    // reach the other pages raw.
    void log(const std::string& level, const std::string& message);
    // The same, marked for the panel `volet` (volets): its message line shows these and no
    // other panel's does. Unmarked lines take the mark of this thread's LignesDuVolet.
    void log_volet(const std::string& volet, const std::string& level, const std::string& message);
    // A line of the live sound (its source, the headphones, the inputs' probe, their refusals).
    void log_son(const std::string& level, const std::string& message) { log_volet(volets::SON, level, message); }
    // An event that outside clients can repeat at will (an unknown command, a lost command):
    // its engine line of `moteur` and its page line, collapsed together so that a flood
    // cannot wash either log's history away. The first occurrence of these texts is written,
    // then at most one a second with the count it stands for ("(×N)"). With a `famille` (a
    // command's name, whatever the text), the family's lines are also bounded as borner() does,
    // so that texts that differ each time cannot flood either; they are `client`'s lines. With
    // a `volet`, the page line is marked for that panel, as log_volet writes it.
    void signaler(const journal::Logger& moteur, journal::Niveau niveau, const std::string& ligne,
                  const std::string& level, const std::string& message, const std::string& trace = {},
                  const std::string& famille = {}, std::int64_t client = 0, const std::string& volet = {});
    // Whether a line of `famille` that `client` caused may be written now (journal::BorneDebit:
    // a few a second per family and per client, a bound over all): none when it is left out,
    // else how many occurrences of the family were left out before it, for journal::avec_omises.
    std::optional<std::uint64_t> borner(const std::string& famille, std::int64_t client = 0);
    std::vector<EntreeJournalPage> recent_log(std::size_t limit = 50) const;
    LogDepuis log_depuis(std::int64_t seq) const;

    // --- web-thread delay ---
    void noter_retard_serveur(double retard_s, std::optional<double> now = std::nullopt);
    // The latest delay, or the held peak while it is at most RETARD_MEMOIRE_S old.
    double retard_serveur(std::optional<double> now = std::nullopt) const;
    // The worst of the last 100 delays; 0.0 before any.
    double retard_serveur_pire() const;

    // Read and written by both sides without a lock.
    std::atomic<bool> running{true};
    PointeurPartage<const Vumetres> vumetres;
    std::atomic<double> telemetrie_envoyee_a{0.0};
    std::atomic<double> telemetrie_publiee_a{0.0};
    // Open /ws connections, kept by the web server.
    std::atomic<std::int64_t> pages{0};
    // Whether a page ever connected: before that the heartbeat shows no page count.
    std::atomic<bool> page_vue{false};

private:
    // What a stop order stops, so that the fold never turns one kind of stop into another.
    struct GenreArret {
        enum Action : std::uint8_t { STOP, DIVERT_STOP, VIDEO_STOP, MOTEURS } action = STOP;
        // A motor stop's camera as its handler reads it; none when it names none.
        std::optional<std::int64_t> camera;
        enum Moteurs : std::uint8_t { DEPLACEMENT, ZOOM, TOUS } moteurs = TOUS;
    };
    struct Commande {
        Json objet;
        bool arret = false;
        std::int64_t client = 0;
        GenreArret genre{};  // for a stop order
    };
    static GenreArret genre_arret(const Json& ordre);
    // In a full queue, makes room for `nouvelle`: gives up an ordinary command (returned), folds
    // stop orders, or takes `nouvelle` in (`ajouter` false). Under _cmd_lock.
    std::optional<Commande> faire_place(Commande& nouvelle, bool& ajouter);
    // Folds the stop orders that `pris` picks in `file`, `nouvelle` too when it picks it: those of
    // one kind (one "stop", one "divert_stop", one "video_stop", one motor stop per camera)
    // become one, at the place of the kind's first arrival, with the newest one's members (a
    // camera's stops of different motors: its whole stop). When that frees nothing, motor stops and plain stops become one plain stop, which stops
    // every camera's motors. True when a place was freed or `nouvelle` taken in.
    static bool plier(std::deque<Commande>& file, Commande& nouvelle, bool& ajouter,
                      const std::function<bool(const Commande&)>& pris);

    // How the waiters of one picture slot sleep and are woken.
    struct Reveil {
        std::condition_variable cv;
        std::uint64_t generation = 0;  // one more at each publication and at stop()
        std::uint64_t relayee = 0;     // the latest generation a waiter passed on
        int attentes = 0;
        // Counts a publication; true when a waiter must be woken.
        bool publier();
    };

    template <typename Lire>
    ImageHub attendre(Reveil& r, std::int64_t last_seq, double timeout, Lire&& lire,
                      std::unique_lock<std::mutex>& l) const;

    const std::size_t capacite_;
    const Horloge& horloge_;
    // The events of signaler() and borner(); their own locks, never held with another.
    journal::Regroupement _repetitions;
    journal::BorneDebit _debit;

    // Five areas, one lock each. No operation holds two of them, waits while holding one
    // (the picture wait releases _frame_lock while it sleeps) or calls out while holding one.
    mutable std::mutex _frame_lock;
    Jpeg _jpeg;
    std::int64_t _frame_seq = 0;
    std::unordered_map<std::int64_t, ImageHub> _cameras;
    std::map<CleVue, double> _spectateurs;
    // Waiters sleep under _frame_lock on their slot's wake-up, which a publication rings
    // after releasing the lock. A camera's wake-up lives while someone waits for it.
    mutable Reveil _reveil_programme;
    mutable std::map<std::int64_t, std::shared_ptr<Reveil>> _reveils_cameras;

    mutable std::mutex _state_lock;
    std::shared_ptr<const Telemetry> _telemetry;

    std::mutex _cmd_lock;
    std::deque<Commande> _commands;
    std::atomic<std::int64_t> _clients{0};
    // Takes the queue whole.
    std::deque<Commande> prendre_commandes();

    // Writes one page line that the collapse let through.
    void ecrire_page(const std::string& level, const std::string& message, const std::string& volet = {});

    mutable std::mutex _log_lock;
    std::deque<EntreeJournalPage> _log;
    std::int64_t _log_seq = 0;

    mutable std::mutex _retard_lock;
    double _retard_serveur = 0.0;
    double _retard_pic = 0.0;
    double _retard_pic_stamp = 0.0;
    std::deque<double> _retard_historique;
};

}  // namespace vistrel::server
