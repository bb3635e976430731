#pragma once
// The one contract through which the engine moves any camera's motors, with the failure
// counters and the exchange log every backend shares.
//
// Units: pan −1 left … +1 right, tilt −1 down … +1 up, zoom −1 wide … +1 tele; positions pan
// and tilt in [−1, 1] (0 at the centre), zoom in [0, 1] (0 at the widest angle).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"

namespace vistrel::ptz {

// Result of a motion call: true the order went, false it was lost or refused, empty when the
// backend cannot tell. Callers count only false as a lost order.
using Resultat = std::optional<bool>;

// What get_position reports. Every member is optional for readers; a backend may add members of
// its own in `autres` (the simulated backend adds "simulated").
struct Position {
    std::optional<double> pan;
    std::optional<double> tilt;
    std::optional<double> zoom;
    std::optional<bool> moving;
    Json autres = Json::object();

    // Members in the order pan, tilt, zoom, moving, then the backend's own.
    Json en_json() const;
    bool operator==(const Position&) const = default;
};

// One round trip with the camera, as the diagnostic panel shows it.
struct Echange {
    std::int64_t seq = 0;
    double t = 0.0;        // wall clock, seconds since the Unix epoch
    std::string envoye;    // at most 160 characters
    std::string recu;      // the verdict, at most 160 characters
    double ms = 0.0;       // one decimal
    bool lecture = false;  // a read rather than an order

    // {"seq", "t", "envoye", "recu", "ms", "lecture"} in that order.
    Json en_json() const;
    bool operator==(const Echange&) const = default;
};

// The process's own clock, as the default of every backend.
std::shared_ptr<const Horloge> horloge_par_defaut();

class PTZBackend {
public:
    static constexpr std::size_t ECHANGES_MAX = 200;

    explicit PTZBackend(double latency_ms = 0.0, std::shared_ptr<const Horloge> horloge = {});
    virtual ~PTZBackend();
    PTZBackend(const PTZBackend&) = delete;
    PTZBackend& operator=(const PTZBackend&) = delete;

    // Opens the link; the one operation that raises when the camera cannot be reached.
    virtual void connect() = 0;
    // Stops all motion, then closes the link.
    virtual void close() = 0;
    virtual Resultat move(double pan, double tilt) = 0;
    virtual Resultat zoom(double speed) = 0;
    // The three axes in one order; by default move then zoom (both always called).
    virtual Resultat move_all(double pan, double tilt, double zoom);
    virtual Resultat stop() = 0;
    // The motors' real position, or empty when the camera cannot tell.
    virtual std::optional<Position> get_position();

    // Whether this camera can be sent to an absolute position (and so to a stored pose). Only a
    // camera driven over ONVIF can; elsewhere false.
    virtual bool sait_aller_a_position() const { return false; }
    // Sends the motors to an absolute position: pan and tilt in [−1, 1], zoom in [0, 1] (left
    // where it is when empty), `speed` the speed of both parts; with `depuis` (the start pan and
    // tilt) each axis's speed follows its travel so both arrive together. True the camera took
    // the order, false it refused; empty when the camera has no such operation.
    virtual Resultat absolute_move(double /*pan*/, double /*tilt*/, std::optional<double> /*zoom*/ = std::nullopt,
                                   double /*speed*/ = 0.5,
                                   std::optional<std::pair<double, double>> /*depuis*/ = std::nullopt) {
        return std::nullopt;
    }

    // Only a camera with a pilot of its own (the phone gimbal) answers these: who holds its
    // motors (true: the engine), the engine's request for them, and the links it reopened by
    // itself. Elsewhere: none, nothing, 0.
    virtual std::optional<bool> remote_authority() const { return std::nullopt; }
    virtual void set_authority(bool) {}
    virtual std::int64_t reconnexions() const { return 0; }

    // A request that only reads, sent to one of the camera's services ("device", "media", "ptz",
    // "imaging") through its own transport, failures swallowed into an empty reply. Only a camera
    // driven over ONVIF has such services: elsewhere, none.
    using LectureService = std::function<std::string(const std::string& service, const std::string& corps)>;
    virtual LectureService lecture_service() { return {}; }

    // Failure counters, readable from any thread.
    double latency_ms() const { return latency_ms_.load(); }
    void fixer_latency_ms(double ms) { latency_ms_.store(ms); }
    // Orders and reads keep runs of their own: an order that goes does not hide reads that keep
    // failing, nor a read that answers failing orders. The run is the longer of the two, the
    // error the orders' one, else the reads'.
    std::int64_t echecs() const { return echecs_.load(); }
    std::int64_t echecs_suite() const { return std::max(echecs_suite_.load(), echecs_suite_lecture_.load()); }
    std::optional<std::string> derniere_erreur() const;

    // Exchange log.
    void noter_echange(std::string_view envoye, std::string_view recu, double ms = 0.0, bool lecture = false);
    // Entries newer than `seq`, sorted by number; the reads only when asked for.
    std::vector<Echange> echanges_depuis(std::int64_t seq = 0, bool avec_lectures = false) const;
    // The number of the most recent entry, the next cursor of a reader.
    std::int64_t echange_seq() const { return echange_seq_.load(); }
    // How many orders, and how many reads, the log holds now.
    std::size_t nombre_echanges() const;
    std::size_t nombre_lectures() const;

protected:
    // An order did not go or was not acknowledged.
    void _noter_echec(const std::exception& exc);
    void _noter_echec(std::string_view texte);
    // The camera answered: the run of failures ends.
    void _noter_reponse();
    // For backends that keep the counters themselves (same meanings as above).
    void compter_echec(std::optional<std::string> texte);
    // A read (a position, a status) that failed, and one that answered.
    void compter_echec_lecture(std::string texte);
    void _noter_reponse_lecture();
    void fixer_derniere_erreur(std::optional<std::string> texte);

    const Horloge& horloge() const { return *horloge_; }
    const std::shared_ptr<const Horloge>& horloge_partagee() const { return horloge_; }

private:
    std::shared_ptr<const Horloge> horloge_;
    std::atomic<double> latency_ms_;
    std::atomic<std::int64_t> echecs_{0};
    std::atomic<std::int64_t> echecs_suite_{0};
    std::atomic<std::int64_t> echecs_suite_lecture_{0};
    // Replaced whole: a reader sees the old text or the new one.
    mutable std::mutex verrou_erreur_;
    std::shared_ptr<const std::string> derniere_erreur_;
    std::shared_ptr<const std::string> erreur_lecture_;
    // Taking the next number and appending are one step under this lock, so numbers rise in
    // the order of the appends.
    mutable std::mutex verrou_journal_;
    std::deque<Echange> echanges_;
    std::deque<Echange> lectures_;
    std::atomic<std::int64_t> echange_seq_{0};
};

// The value as a finite number, then bounded: max(lo, min(hi, v)). A value that is not a number
// or not finite raises the finite-number check's error and nothing is clamped.
double clamp(double value, double lo = -1.0, double hi = 1.0);
double clamp(const Json& value, double lo = -1.0, double hi = 1.0);

// Scoped use: connect, run the body with the backend, then stop and close however the body
// ended. close runs even when stop raised; an error of the body always reaches the caller.
template <typename F>
decltype(auto) utiliser(PTZBackend& backend, F&& corps) {
    backend.connect();
    auto sortir = [&backend]() {
        std::exception_ptr erreur_stop;
        try {
            backend.stop();
        } catch (...) {
            erreur_stop = std::current_exception();
        }
        backend.close();
        if (erreur_stop) std::rethrow_exception(erreur_stop);
    };
    auto sortir_sur_erreur = [&backend]() noexcept {
        try {
            backend.stop();
        } catch (...) {
        }
        try {
            backend.close();
        } catch (...) {
        }
    };
    if constexpr (std::is_void_v<std::invoke_result_t<F, PTZBackend&>>) {
        try {
            corps(backend);
        } catch (...) {
            sortir_sur_erreur();
            throw;
        }
        sortir();
    } else {
        std::invoke_result_t<F, PTZBackend&> r = [&]() -> std::invoke_result_t<F, PTZBackend&> {
            try {
                return corps(backend);
            } catch (...) {
                sortir_sur_erreur();
                throw;
            }
        }();
        sortir();
        return r;
    }
}

}  // namespace vistrel::ptz
