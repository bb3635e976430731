#pragma once
// A simulated ONVIF camera on 127.0.0.1: HTTP with SOAP 1.2, WS-Security digest checked against a
// known password, profiles on one video source (SOURCE_VIDEO, which GetVideoSources gives) and its
// H.264 encoder, continuous moves integrated into a position, absolute moves, stops, status. It
// answers as a camera does: the operation is the body's first element whatever its namespace
// prefix (none included), GetSystemDateAndTime, GetServices and GetServiceCapabilities need no
// authentication, GetCapabilities and GetServices give the service addresses, a refused
// authentication is a ter:NotAuthorized fault (400) and an unknown operation a
// ter:ActionNotSupported fault (500). It records every request with its arrival date, counts the requests served at
// the same time, and can answer faults, stall, refuse connections, write y before x, or send
// large, chunked, endless or trickling bodies. Other ONVIF services plug in through
// `ajouter_operation`.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vistrel/ptz/onvif_soap.hpp"

namespace vistrel {
class Horloge;
}

namespace essai {

// The token of the camera's one video source, named by every profile.
inline constexpr const char* SOURCE_VIDEO = "VideoSource_1";

struct RequeteOnvif {
    std::string chemin;     // "/onvif/ptz_service"
    std::string operation;  // local name of the body's first element: "ContinuousMove"
    std::string corps;      // the whole envelope as received
    std::string utilisateur;  // the Username of its security header, "" without one
    bool authentifiee = false;
    // When it was read whole: CLOCK_MONOTONIC seconds, as the simulated VISCA camera dates its
    // datagrams, so the orders two cameras received can be put in one order.
    double arrivee = 0.0;
};

struct ReponseOnvif {
    ReponseOnvif(int s = 200, std::string c = {}) : statut(s), corps(std::move(c)) {}
    int statut = 200;
    std::string corps;                  // the content of s:Body
    std::vector<std::string> entetes;   // more header lines ("Location: …")
    // The body sent in chunks of `morceau` bytes (chunked encoding when `par_morceaux`), with a
    // pause between chunks; `sans_fin` repeats the body until the client stops reading.
    bool par_morceaux = false;
    bool sans_fin = false;
    std::size_t morceau = 64 * 1024;
    double pause_s = 0.0;
    bool brut = false;  // `corps` is the whole HTTP body, without the SOAP envelope
};

class CameraOnvif {
public:
    // username empty: no authentication required. `hote`: the IPv4 address listened on; `port` 0
    // lets the system choose. Throws std::runtime_error when it cannot listen there.
    CameraOnvif(std::string username = "admin", std::string password = "secret", std::string hote = "127.0.0.1",
                int port = 0);
    ~CameraOnvif();
    CameraOnvif(const CameraOnvif&) = delete;
    CameraOnvif& operator=(const CameraOnvif&) = delete;

    int port() const { return port_; }
    std::string adresse() const;  // http://<hote>:<port>/onvif/device_service
    // What the engine's ONVIF backend needs to reach this camera with its login.
    vistrel::ptz::ParametresOnvif parametres() const;
    // A connected backend on this camera, without the network latency of a real one, timed by
    // `horloge` (none: the system's clock).
    std::shared_ptr<vistrel::ptz::OnvifSoapBackend> backend_connecte(std::shared_ptr<const vistrel::Horloge> horloge) const;

    // Requests without a security header are served too; a wrong login is still refused.
    void anonyme(bool oui);
    // The HTTP status of a refused login (400 by default, as the fault's subcode says; some
    // cameras answer 401).
    void statut_refus(int statut);
    // The way GetProfiles is written: 0 trt:/tt: prefixes, token first; 1 no prefix, token after
    // other attributes; 2 Media2 (tr2:, the token attribute last, a configuration block per
    // profile without Name); the standard's published forms.
    void forme_profils(int forme);
    // GetStreamUri of `token` answers `uri` (default rtsp://<hote>:554/<token>), or fails with
    // `statut` when it is not 200.
    void flux(const std::string& token, std::string uri, int statut = 200);
    // Requests that carried this Username ("" for anonymous ones).
    int requetes_de(const std::string& utilisateur) const;

    // Profile tokens announced by GetProfiles (none: a reply without a profile).
    void profils(std::vector<std::string> tokens);
    // The next `n` replies are faults with this status and text.
    void fautes(int n, int statut = 200, std::string texte = "Opération refusée");
    // Replies wait this long before being sent.
    void ralentir(double secondes);
    // Requests of `operation` wait unanswered while it is held, then are answered as usual (a
    // camera whose reads never answer, until it is let go).
    void tenir(const std::string& operation, bool oui);
    // Closes the listening socket: later connections are refused.
    void refuser();
    // Replaces or adds an operation (by local name).
    void ajouter_operation(const std::string& operation,
                           std::function<ReponseOnvif(const RequeteOnvif&)> traitement);

    // GetStatus writes y before x, as some cameras do.
    void y_avant_x(bool oui);
    // The lens stops at this zoom position, as against an end stop (default 1: none short of the
    // tele end); and AbsoluteMove answered with a fault, as by a camera without that operation.
    void butee_zoom(double position);
    void refuser_absolu(bool oui);
    // Motion is integrated on this clock (default: the monotonic clock), at the speed `vitesse`
    // gives for an axis (0 pan, 1 tilt, 2 zoom) and a command, in position units per second
    // (default: half the command).
    void horloge(std::shared_ptr<const vistrel::Horloge> h);
    void vitesses(std::function<double(int axe, double consigne)> vitesse);
    // An AbsoluteMove travels toward its position at `unites_par_s` (position units per second on
    // that clock) times the speed the request gives each axis (PanTilt x for pan, y for tilt, Zoom
    // x; 1 when absent), each axis stopping on its own target; GetStatus says MOVING meanwhile. A
    // ContinuousMove or a Stop of that part ends the travel where it is. 0 (the default): the
    // camera is at the position as soon as it answers.
    void course_absolue(double unites_par_s);
    // Bytes of reply bodies written so far, across every connection.
    std::size_t octets_envoyes() const { return octets_envoyes_.load(); }

    std::vector<RequeteOnvif> requetes() const;
    std::vector<std::string> operations() const;
    int max_simultanees() const { return max_simultanees_.load(); }
    // Position integrated from the speeds at the moment of the call.
    std::vector<double> position();

private:
    void ecouter();
    void servir(int fd);
    ReponseOnvif traiter(const RequeteOnvif& r);
    bool verifier(const std::string& corps) const;

    const std::string username_, password_, hote_;
    bool anonyme_ = false;
    bool refuse_ = false;
    int statut_refus_ = 400;
    int forme_profils_ = 0;
    std::map<std::string, std::pair<std::string, int>> flux_;
    int ecoute_ = -1;
    int port_ = 0;
    std::atomic<bool> fin_{false};
    std::thread fil_;
    mutable std::mutex m_;
    std::vector<std::thread> clients_;
    std::vector<RequeteOnvif> requetes_;
    std::vector<std::string> profils_{"Profile_1"};
    std::map<std::string, std::function<ReponseOnvif(const RequeteOnvif&)>> operations_;
    int fautes_restantes_ = 0;
    int statut_faute_ = 200;
    std::string texte_faute_;
    double lenteur_ = 0.0;
    std::set<std::string> tenues_;
    std::condition_variable lachee_;
    void attendre_lachee(const std::string& operation);
    bool y_avant_x_ = false;
    double butee_zoom_ = 1.0;
    bool absolu_refuse_ = false;
    std::atomic<std::size_t> octets_envoyes_{0};
    std::atomic<int> en_cours_{0};
    bool ecrire(int fd, std::string_view octets);
    void repondre(int fd, const ReponseOnvif& rep);
    std::atomic<int> max_simultanees_{0};
    // Motion state, integrated on each status read.
    double pos_[3] = {0, 0, 0};
    double vit_[3] = {0, 0, 0};
    double depuis_ = 0.0;
    // An AbsoluteMove under way: per axis, its target and rate (0: the axis is not travelling).
    double course_ = 0.0;
    double cible_[3] = {0, 0, 0};
    double allure_[3] = {0, 0, 0};
    std::shared_ptr<const vistrel::Horloge> horloge_;
    std::function<double(int, double)> vitesse_;
    double maintenant() const;
    void integrer();
};

// The SOAP envelope of a reply body, and a fault body (SOAP 1.2 code, ONVIF subcode, reason).
std::string enveloppe_reponse(const std::string& corps);
std::string corps_faute(const std::string& texte, const std::string& code = "SOAP-ENV:Sender",
                        const std::string& sous_code = "ter:NotAuthorized");
// The operation of an envelope: the local name of the Body's first element, any prefix or none.
std::string operation_de(const std::string& enveloppe);

}  // namespace essai
