#pragma once
// The Tessarine phone on its motorised gimbal: one JSON object per line over TCP. The engine
// sends speeds; the phone stops by itself when orders stop arriving, so a held non-zero order
// is repeated here by the upkeep thread. The phone pushes its status about ten times a
// second; position and motor authority are read from that status while it is fresh.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/commun/partage.hpp"
#include "vistrel/ptz/base.hpp"

namespace vistrel::ptz {

// True when the text is the RTSP address of the phone application (path "/tessarine").
bool is_tessarine_url(std::string_view url);
// The pairing code kept as the password of the camera's RTSP address, as written; empty when
// there is none or the address cannot be split.
std::string tessarine_code(std::string_view url);

// The gimbal's time rules, in seconds of the backend's clock (the defaults are the
// TessarineBackend constants). Tests move a hand clock or shorten them.
struct DelaisTessarine {
    double repeat_s = 0.1;           // upkeep period; age for re-sending a held order
    double ping_s = 1.0;             // least time between two pings
    double status_perime_s = 1.0;    // a status older than this is no longer information
    double reconnexion_s = 0.5;      // wait after a loss, and the value it returns to
    double reconnexion_max_s = 10.0; // ceiling of the doubled wait
    double reprise_refus_s = 60.0;   // wait after a refused pairing
    // Real-time period of the upkeep thread's wake-up; with a hand-moved clock a test makes it
    // shorter than repeat_s so that each move of the clock is seen at once.
    double tic_s = 0.1;
};

class TessarineBackend : public PTZBackend {
public:
    static constexpr int PROTOCOL = 1;

    static constexpr double _STATUS_PERIME_S = 1.0;
    static constexpr double _RECONNEXION_S = 0.5;
    static constexpr double _REPRISE_REFUS_S = 60.0;
    static constexpr double _REPEAT_S = 0.1;
    static constexpr double _PING_S = 1.0;
    static constexpr double _RECONNEXION_MAX_S = 10.0;

    // A peer that never ends its line cannot make the incoming buffer grow past this.
    static constexpr std::size_t LIGNE_MAX = 64 * 1024;
    // Texts from the phone ("reason", "by") are cut to this many characters before they are
    // logged, counted or shown.
    static constexpr std::size_t TEXTE_TELEPHONE_MAX = 100;

    using Delais = DelaisTessarine;

    // One line from the phone (a JSON object whose "e" names the event), as the link's reader
    // hands it over; any other line is ignored.
    void _recevoir(std::string_view ligne);

    explicit TessarineBackend(std::string host, int port = 8555, double latency_ms = 80.0, double timeout = 3.0,
                              std::string token = {}, Delais delais = {}, std::shared_ptr<const Horloge> horloge = {});
    // Closes the link and waits for the link's threads, which touch this object.
    ~TessarineBackend() override;

    // Opens the link and says hello; raises when the phone does not answer. A refused pairing
    // shows up later, through the reader.
    void connect() override;
    // Stops the motors, closes the link and keeps it closed until the next connect.
    void close() override;
    Resultat move(double pan, double tilt) override;
    Resultat zoom(double speed) override;
    Resultat stop() override;
    // From the last fresh status; no exchange with the phone.
    std::optional<Position> get_position() override;

    // Asks the phone for its motors (true) or hands them back (false); the wish is sent again
    // after every hello. Whether the phone agreed shows only in remote_authority().
    void set_authority(bool remote) override;
    // True only when a fresh status from the phone says the engine drives the motors.
    std::optional<bool> remote_authority() const override;
    // Links reopened in the background since construction (the first connect does not count).
    std::int64_t reconnexions() const override { return reconnexions_.load(); }
    // A current socket exists.
    bool connecte() const { return static_cast<bool>(_sock.load()); }

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    double timeout() const { return timeout_; }
    const std::string& token() const { return token_; }
    const Delais& delais() const { return delais_; }

private:
    // One TCP connection. The descriptor is closed when the last holder lets it go, so a
    // reader never reads a descriptor number that was reused meanwhile.
    struct Prise;
    using PrisePtr = std::shared_ptr<Prise>;
    // The phone's last status, whole as received, with its arrival time.
    struct StatutRecu {
        Json objet;
        double a = 0.0;
    };

    bool _send(const Json& message);
    PrisePtr _ouvrir();
    // Makes the socket current, says hello (and the authority wish), starts its reader.
    // With `si_ouvert`, a link closed meanwhile gets nothing installed: false.
    bool _installer(const PrisePtr& prise, bool si_ouvert = false);
    void _fermer_socket(const PrisePtr& prise);
    std::shared_ptr<const StatutRecu> _status_frais() const;
    // Loss of that socket (empty: the current one); nothing when it is no longer current.
    void _perdre(const PrisePtr& prise = nullptr);
    void _boucle_lecture(PrisePtr prise);
    void _annoncer_refus();
    void _ping_si_besoin();
    void _reprendre();
    void _entretien();
    double preparer(double vitesse) const;
    double maintenant() const { return horloge().monotone().secondes(); }
    bool arret_demande() const;

    const std::string host_;
    const int port_;
    const double timeout_;
    const std::string token_;
    const Delais delais_;

    // Lock order: _lock (re-entrant) is taken before the logging locks and _verrou_status only;
    // verrou_fils_ is never taken under _lock; no connection is ever opened under either.
    std::recursive_mutex _lock;
    std::mutex verrou_fils_;  // guards _lecteurs and _entretien_fil

    std::atomic<bool> _exige_code{false};
    std::atomic<bool> _authentifie{false};
    PointeurPartage<const std::string> _refus_moteurs;
    PointeurPartage<Prise> _sock;
    std::vector<Fil> _lecteurs;  // the reader of the current socket, and old ones still ending
    Evenement _ferme;
    // Under _lock.
    std::optional<std::pair<double, double>> _last_move;
    double _last_move_at = 0.0;
    std::optional<double> _last_zoom;
    double _last_zoom_at = 0.0;
    double _ping_at = 0.0;
    // Replaced whole by the reader, never edited: a reader of it always sees a complete one.
    PointeurPartage<const StatutRecu> _status;
    std::atomic<bool> _remote{false};
    // A leaf lock: the reader stores a status under it only while the link is not closed, and
    // close() clears under it once closed, so a status read during close() is never kept.
    std::mutex _verrou_status;
    Fil _entretien_fil;
    std::atomic<double> _reprise_a{0.0};
    std::atomic<double> _reprise_delai;
    std::atomic<std::int64_t> reconnexions_{0};
    std::atomic<int> _autorite_voulue{-1};  // -1 none yet, 0 false, 1 true

    // Destruction: ends the upkeep even while it opens a connection.
    std::atomic<bool> detruit_{false};
    int reveil_ = -1;  // eventfd written once at destruction
};

}  // namespace vistrel::ptz
