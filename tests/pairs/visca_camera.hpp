#pragma once
// A simulated VISCA-over-IP camera on 127.0.0.1: a UDP server on an ephemeral port that records
// every datagram with its arrival date, answers ACK then Completion (or Error, or nothing),
// answers the sequence RESET, integrates the drive speeds into a position that inquiries report
// (on the monotonic clock, or on the clock a test gives), and can lose or delay datagrams on
// purpose.
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace essai {

using Octets = std::vector<std::uint8_t>;

class CameraVisca {
public:
    enum class Reponse {
        normale,  // ACK then Completion for a command, the value for an inquiry
        erreur,   // an Error reply ("command not executable")
        muette,   // nothing at all
    };

    // Raw position bounds and rates (units per second per speed step).
    static constexpr int PAN_MAX = 2448, TILT_MAX = 1024, ZOOM_MAX = 0x4000;
    static constexpr double UNITES_PAN = 40.0, UNITES_TILT = 40.0, UNITES_ZOOM = 512.0;

    struct Recu {
        Octets octets;
        bool perdu = false;    // lost on purpose: the camera never acted on it
        double arrivee = 0.0;  // when it came in: CLOCK_MONOTONIC seconds, std::chrono::steady_clock's
    };

    struct Etat {
        int pan = 0, tilt = 0, zoom = 0;    // raw positions
        int sens_pan = 3, sens_tilt = 3;    // 1 left/up, 2 right/down, 3 stop
        int vitesse_pan = 0, vitesse_tilt = 0;
        int sens_zoom = 0, vitesse_zoom = 0;  // 0 stop, 2 tele, 3 wide
        bool en_mouvement() const { return sens_pan != 3 || sens_tilt != 3 || sens_zoom != 0; }
    };

    // With `sony_header` the camera expects and writes the 8-byte header.
    explicit CameraVisca(bool sony_header = true);
    ~CameraVisca();
    CameraVisca(const CameraVisca&) = delete;
    CameraVisca& operator=(const CameraVisca&) = delete;

    std::uint16_t port() const { return port_; }

    void reponse(Reponse r);
    // A pan motor wired backwards: a drive to the right turns the camera left.
    void pan_inverse(bool oui);
    // The motion is integrated on `horloge` (seconds) from now on; empty: the monotonic clock.
    void horloge(std::function<double()> horloge);
    // Replies leave this many seconds after the datagram came in.
    void delai(double s);
    // The next datagram for which `critere` is true is lost (recorded, never acted on).
    void perdre_prochain(std::function<bool(const Octets&)> critere);
    // Every datagram is lost from now on (false: none).
    void perdre_tout(bool oui);

    std::vector<Recu> recus() const;
    // The datagrams acted on, in order.
    std::vector<Octets> traites() const;
    std::size_t nb_recus() const;
    // Waits until at least n datagrams have come in; false after `delai_s`.
    bool attendre_recus(std::size_t n, double delai_s) const;
    void effacer();

    Etat etat() const;

    // Sends raw bytes to the last client seen, from the camera's socket or from 127.0.0.2.
    void envoyer(const Octets& octets);
    void envoyer_depuis_autre_adresse(const Octets& octets);
    // Waits until the last client's socket has read every datagram waiting for it (its
    // receive queue in /proc/net/udp is empty); false after `delai_s` or without a client.
    bool attendre_client_a_tout_lu(double delai_s) const;

    // The payload of a datagram (the header dropped when the camera expects one).
    Octets charge(const Octets& datagramme) const;
    // The pan and tilt directions of the last pan-tilt drive acted on ({0, 0}: none yet).
    std::pair<int, int> directions_pan_tilt() const;

private:
    void boucle();
    void traiter(const Octets& d, const sockaddr_in& client);
    void integrer();
    void planifier(Octets o, const sockaddr_in& client);
    double temps_mouvement() const;

    const bool sony_header_;
    int fd_ = -1;
    int reveil_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> fin_{false};

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<Recu> recus_;
    Reponse reponse_ = Reponse::normale;
    double delai_ = 0.0;
    std::optional<std::function<bool(const Octets&)>> perdre_;
    bool perdre_tout_ = false;
    Etat etat_;
    bool pan_inverse_ = false;
    double t_etat_ = 0.0;
    std::function<double()> horloge_;
    std::optional<sockaddr_in> client_;
    struct Envoi {
        double quand;
        Octets octets;
        sockaddr_in client;
    };
    std::deque<Envoi> envois_;
    std::thread fil_;
};

}  // namespace essai
