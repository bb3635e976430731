#pragma once
// VISCA over UDP: each order is one datagram that leaves at once; the camera's replies are read
// on a thread of the driver's own and are the only sign of its health.
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vistrel/commun/fil.hpp"
#include "vistrel/ptz/base.hpp"

namespace vistrel::ptz {

class ViscaIPBackend : public PTZBackend {
public:
    // Least interval between two warnings about the same send error within one episode.
    static constexpr double ECHEC_REDIT_S = 10.0;
    // An unchanged drive is sent again once its last send is this old, so a lost datagram
    // never leaves the camera running on an old order.
    static constexpr double RENVOI_S = 0.5;

    static constexpr std::uint8_t _LEFT = 1, _RIGHT = 2, _PAN_STOP = 3;
    static constexpr std::uint8_t _UP = 1, _DOWN = 2, _TILT_STOP = 3;

    // Top speeds are bounded to what their field can carry: pan 1..24, tilt 1..20, zoom 1..8.
    explicit ViscaIPBackend(std::string host, int port = 52381, int camera_address = 1, bool sony_header = true,
                            int max_pan_speed = 24, int max_tilt_speed = 20, int max_zoom_speed = 7,
                            double latency_ms = 60.0, double timeout = 0.5,
                            std::shared_ptr<const Horloge> horloge = {});
    ~ViscaIPBackend() override;

    void connect() override;
    void close() override;
    Resultat move(double pan, double tilt) override;
    Resultat zoom(double speed) override;
    Resultat stop() override;

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    bool sony_header() const { return sony_header_; }
    double timeout() const { return timeout_; }
    std::uint8_t addr_byte() const { return addr_byte_; }
    int max_pan() const { return max_pan_; }
    int max_tilt() const { return max_tilt_; }
    int max_zoom() const { return max_zoom_; }
    double silence_max_s() const { return silence_max_s_; }
    bool connecte() const { return static_cast<bool>(liaison()); }
    // Since when a reply is awaited (monotonic seconds), empty while none is.
    std::optional<double> attente_depuis() const;

    // Speed step for a normalised value: 0 below 0.001, else 1..max_speed, ties to even.
    static int _scale(double normalized, int max_speed);
    // Whether a datagram from the camera counts as a reply (ACK, Completion, Error, RESET reply).
    static bool _est_reponse(std::span<const std::uint8_t> donnees, bool sony_header);

protected:
    // Sends one datagram on descriptor `fd` to the camera; 0 or the errno of the failure.
    virtual int emettre(int fd, const sockaddr_in& cible, const std::uint8_t* donnees, std::size_t n);
    // A plain sentence when the machine refuses local-network access, else nothing.
    virtual std::optional<std::string> expliquer(const std::exception& erreur);
    void fixer_sequence(std::uint32_t seq);

private:
    // One connection: the socket and the descriptor that wakes its reader. Shared with the
    // reader so a descriptor is never closed (and reused) while the reader may still use it.
    struct Liaison;
    using Drive = std::array<std::uint8_t, 4>;
    struct DernierDrive {
        Drive drive{};
        double envoye_a = 0.0;
    };

    Resultat _send(const std::vector<std::uint8_t>& payload);
    void _reset_sequence(const std::shared_ptr<Liaison>& liaison);
    void _journaliser_echec(const std::exception& exc, int code_errno, const std::optional<std::string>& explication);
    void _ecouter(std::shared_ptr<Liaison> liaison);
    void arreter_lecteur();
    // Opens the wait for a reply at t when none is open; true when this call opened it.
    bool ouvrir_attente(double t);
    // Closes the wait opened at t, unless a reply or another order has changed it since.
    void refermer_attente(double t);
    double maintenant() const { return horloge().monotone().secondes(); }

    const std::string host_;
    const int port_;
    const bool sony_header_;
    const double timeout_;
    const std::uint8_t addr_byte_;
    const int max_pan_, max_tilt_, max_zoom_;
    const double silence_max_s_;

    // Lock order: a caller's lock around a motor order before _lock; the reader takes neither.
    std::mutex _lock;  // send lock: header, _seq, sendto, silence test, failure counting
    std::uint32_t _seq = 0;
    // The current connection, replaced whole by connect and close.
    mutable std::mutex verrou_sock_;
    std::shared_ptr<Liaison> sock_;
    std::shared_ptr<Liaison> liaison() const;
    std::shared_ptr<Liaison> remplacer_liaison(std::shared_ptr<Liaison> nouvelle);
    mutable std::mutex verrou_drive_;  // guards _last_move alone
    std::optional<DernierDrive> _last_move;
    std::atomic<double> _attente_depuis;  // NaN while no reply is awaited
    struct EchecDit {
        int code_errno = 0;
        double t = 0.0;
    };
    mutable std::mutex verrou_echec_;  // guards _echec_dit alone
    std::optional<EchecDit> _echec_dit;
    std::mutex verrou_lecteur_;  // guards _rx (connect, close, destruction)
    Fil _rx;
};

}  // namespace vistrel::ptz
