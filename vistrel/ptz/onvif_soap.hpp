#pragma once
// ONVIF PTZ over SOAP 1.2: the camera's one SOAP transport (every ONVIF request to the camera goes
// through `_send`: the orders one at a time, the reads one at a time beside them) and the motion
// and position requests.
//
// Locks, always in this order: `_verrou_ordres` (re-entrant, each order's decision, send and cache
// update), then `_lock` (one HTTP exchange of an order). `_lock_lectures` (one exchange of a
// read) is taken alone. Nothing is sent while holding `_lock`.
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vistrel/ptz/base.hpp"

namespace vistrel::ptz {

inline constexpr double VITESSE_MIN = 0.05;

// The ONVIF device-service address: `onvif_url` when given, else http://host:port/onvif/device_service.
std::string adresse_device(const std::string& host, long long port, const std::string& onvif_url = "");

// The pan and tilt speeds that make both axes of an absolute move arrive together.
std::pair<double, double> vitesses_proportionnelles(std::pair<double, double> depart, std::pair<double, double> arrivee,
                                                    double vitesse, double plancher = VITESSE_MIN);

// Whether a request body only asks something of the camera.
bool _est_lecture(const std::string& body);

class OnvifSoapBackend;

// The live backend of a camera (device-service address, user name), or null. Never builds one.
std::shared_ptr<OnvifSoapBackend> backend_pour(const std::string& device_url, const std::string& username);

struct ParametresOnvif {
    std::string host;
    long long port = 2000;
    std::string username;
    std::string password;
    std::string onvif_url;
    std::string profile_token;
    double latency_ms = 120.0;
    double timeout = 4.0;
    bool invert_tilt = false;
};

class OnvifSoapBackend : public PTZBackend, public std::enable_shared_from_this<OnvifSoapBackend> {
public:
    // Builds and registers the backend as its camera's live transport. Sends nothing.
    static std::shared_ptr<OnvifSoapBackend> creer(ParametresOnvif p, std::shared_ptr<const Horloge> horloge = {});
    ~OnvifSoapBackend() override;

    void connect() override;
    void close() override;
    Resultat move(double pan, double tilt) override;
    Resultat zoom(double speed) override;
    Resultat move_all(double pan, double tilt, double zoom) override;
    Resultat stop() override { return stop(true, true); }
    Resultat stop(bool pantilt, bool zoom);
    std::optional<Position> get_position() override;
    bool sait_aller_a_position() const override { return true; }
    // Always true or false: a SOAP fault counts as a refusal.
    Resultat absolute_move(double pan, double tilt, std::optional<double> zoom = std::nullopt, double speed = 0.5,
                           std::optional<std::pair<double, double>> depuis = std::nullopt) override;

    // One request to a service ("device", "media", "ptz", "imaging"), failures swallowed. Only
    // the PTZ service's exchanges move the motors' failure counters: a camera that refuses its
    // image settings or its encoder's still drives its motors.
    std::string lire_service(const std::string& service, const std::string& corps);
    // lire_service, holding the backend for as long as the caller keeps it.
    LectureService lecture_service() override;
    std::string envoyer_service(const std::string& service, const std::string& corps, bool swallow = false);

    // The one exchange; public for the ONVIF services of the same camera. `moteurs` false: its
    // failure or its answer leaves the motors' failure counters as they are.
    std::string _send(const std::string& url, const std::string& body, bool swallow = false, bool moteurs = true);
    static std::string _libelle(const std::string& body);
    std::string _security_header() const;
    std::string _fetch_profile_token();

    const std::string& host() const { return p_.host; }
    long long port() const { return p_.port; }
    const std::string& username() const { return p_.username; }
    const std::string& device_url() const { return device_url_; }
    const std::string& ptz_url() const { return ptz_url_; }
    const std::string& media_url() const { return media_url_; }
    std::string profile_token() const;
    double timeout() const { return p_.timeout; }
    bool invert_tilt() const { return p_.invert_tilt; }
    std::optional<std::array<double, 3>> last_move() const;

private:
    OnvifSoapBackend(ParametresOnvif p, std::shared_ptr<const Horloge> horloge);
    Resultat _continuous(std::optional<double> pan, std::optional<double> tilt, std::optional<double> zoom);
    bool _ordonner(const std::string& body);
    std::string _enveloppe(const std::string& body) const;

    const ParametresOnvif p_;
    const std::string device_url_;
    const std::string ptz_url_;
    const std::string media_url_;
    mutable std::mutex verrou_token_;
    std::string profile_token_;
    std::mutex _lock;
    std::mutex _lock_lectures;
    mutable std::recursive_mutex _verrou_ordres;
    std::optional<std::array<double, 3>> _last_move;  // guarded by _verrou_ordres
};

}  // namespace vistrel::ptz
