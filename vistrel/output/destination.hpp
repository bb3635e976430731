#pragma once
// One output target of the live programme: an RTMP or RTMPS ingest point (the address carries
// the stream key), a local FLV file or an MP4 recording. The encoded packets are copied to it,
// never encoded again, on its own worker thread with its own bounded queue: a slow or dead
// platform never holds up the encoder, the other platforms or a recording.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"

struct AVCodecParameters;

namespace vistrel::output {

inline constexpr std::size_t QUEUE_DEPTH = 150;

// One encoded packet as the streamer hands it to every destination: shared by all of them and
// never changed once made.
struct Paquet {
    std::vector<std::uint8_t> data;
    std::int64_t pts = 0;
    std::int64_t dts = 0;
    int time_base_num = 1;  // the encoder stream's time base
    int time_base_den = 1;
    bool key = false;
    bool video = true;
    // In the time base; 0 when unknown. A fragmented recording dates each fragment from the
    // durations of the one before.
    std::int64_t duration = 0;
};
using PaquetPtr = std::shared_ptr<const Paquet>;

// What the operator is told of a destination: its first connection, a first connection that
// fails, a target lost after it was written to (a recording included), a target back after
// either, and an episode of lateness as it starts and as it ends. `cause`: the failure in the
// operator's words, never the address nor the key. `perdues`: the packets dropped at the start
// of the lateness, over the whole episode at its end.
struct EvenementDestination {
    enum class Type { echec_connexion, perte, reprise, connexion, retard, retard_fin };
    Type type = Type::perte;
    std::string name;
    bool live = true;
    std::string cause;
    std::int64_t perdues = 0;
};
// Called on the destination's worker thread (a lateness's start on the thread that submits);
// must not block.
using AnnonceDestination = std::function<void(const EvenementDestination&)>;

// What tests replace: the monotonic clock dating queue overflows, and the wait between two
// connection attempts (true when the stop event ended it early).
struct OptionsDestination {
    const Horloge* horloge = nullptr;  // null: the system clock
    std::function<bool(const Evenement& arret, double delai_s)> attendre;  // empty: arret.wait_for
};

class Destination {
public:
    static constexpr double IO_TIMEOUT_S = 3.0;
    static constexpr std::array<double, 4> RETRY_DELAYS = {1.0, 2.0, 5.0, 10.0};
    static constexpr double RETARD_EPISODE_S = 30.0;
    // A late destination is on time again once its queue has held at most RETARD_FILE_BASSE
    // packets, with no overflow, for RETARD_FIN_S.
    static constexpr double RETARD_FIN_S = 5.0;
    static constexpr std::size_t RETARD_FILE_BASSE = QUEUE_DEPTH / 5;

    // Starts nothing and opens nothing.
    Destination(std::string name, std::string url, OptionsDestination options = {});
    // Closes; a worker still blocked in its network finishes alone on its own state.
    ~Destination();
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;

    // Private copies of the encoder's stream parameters, then the worker "rtmp-<name>".
    // ErreurExecution "destination encore en cours de fermeture" while an earlier worker lives.
    void open(const AVCodecParameters* template_v, const AVCodecParameters* template_a);
    // Installed before open; replaced whole at any time.
    void annonces(AnnonceDestination f);
    // Never waits for the target and never throws because of it.
    void submit(const PaquetPtr& paquet);
    // Stops and waits for the worker at most IO_TIMEOUT_S + 0.5 s.
    void close();
    // Waits at most `delai_s` for the worker of the last open to end; true when none runs.
    bool attendre_fin(double delai_s);

    bool alive() const;
    bool pending() const;
    bool live() const;
    // From the first overflow while connected until the queue, connected again after a loss
    // meanwhile, has stayed low for RETARD_FIN_S.
    bool en_retard() const;
    // {"target", "active", "state", "frames_sent", "dropped", "hors_ligne", "error",
    // "en_retard"}: the name, never the address.
    Json describe() const;

    const std::string& name() const;
    std::int64_t packets() const;
    std::int64_t dropped() const;
    std::int64_t hors_ligne() const;
    std::optional<std::string> error() const;
    std::string state() const;

    struct Etat;

private:
    std::shared_ptr<Etat> etat_;
};

// The text kept of a failure: trimmed (the kind's name when empty), the address and the key
// replaced by the name, first line only, at most 200 characters.
std::string texte_erreur(const std::exception& err, const std::string& url, const std::string& cle,
                         const std::string& name);

// The cause of a failure in the operator's words, from FFmpeg's error code (0: none) and the
// lines it logged meanwhile; none when they tell nothing more than the error's own text.
// `live`: an RTMP or RTMPS target (false: a file); `rtmps`: the address asked for TLS;
// `connecte`: the target had been opened.
std::optional<std::string> cause_echec(int code_av, const std::vector<std::string>& lignes, bool live, bool rtmps,
                                       bool connecte);

}  // namespace vistrel::output
