#pragma once
// The analysis panel of the telemetry: which models run, where and at which cadence, the framing
// rules with the distance factor, and who the programme camera believes it sees. The device
// shown is the one really used, not the one asked for.
#include <memory>
#include <optional>
#include <string>

#include "vistrel/commun/json.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/vision/cadrage.hpp"

namespace vistrel::vision {
class IdentityManager;
}
namespace vistrel::studio {
class CameraRuntime;
}

namespace vistrel::app {

// Height of a human head, metres.
inline constexpr double TETE_M = 0.23;

// What the panel reads, gathered by the caller at one publication.
struct EntreesAnalyse {
    const Json* cfg = nullptr;  // the configuration (detection, tracking, reid, face)
    bool models_ready = false;
    bool detecteur = false;
    bool avec_pose = false;  // the detector also gives key points
    bool tracker = false;
    // The application's identity manager and its gallery; null while not built.
    const vision::IdentityManager* identity = nullptr;
    bool visage = false;  // a face detector is loaded
    bool visage_sur_gpu = false;
    std::string device_galerie;  // empty: the analysis device
    bool squelette = false;
    // The programme camera: absent without one.
    struct Programme {
        Json timings = Json::object();  // stage -> ms of its last analysis
        const vision::IdentityManager* identity = nullptr;
    };
    std::optional<Programme> pgm;
    std::optional<control::Target> target;
    std::shared_ptr<const vision::ReglesCadrage> cadrage;
    double horloge = 0.0;  // monotonic seconds
    std::optional<double> distance_k;
};

// {"modeles", "squelette", "avec_pose", "identites", "cadrage"}. Throws for a missing
// detection.model or tracking.type.
Json _analyse_payload(const EntreesAnalyse& e);
// {"identite", "nom", "par", "mode", "confiance", "galerie", "tete"}.
Json _identites_payload(const std::optional<control::Target>& target, const vision::IdentityManager* pgm,
                        const vision::IdentityManager* application);
// "visage", "squelette", or "" when the target has no head.
std::string _source_de_tete(const std::optional<control::Target>& target);
// A head size divided into this gives a distance in metres, at the wide angle: from the image
// size and the horizontal field at zoom 0; none when either is unusable.
std::optional<double> _distance_k(int largeur, int hauteur, std::optional<double> hfov_grand_angle_deg);
// The same for a camera: its image size and its field at the wide angle; none without one.
std::optional<double> _distance_k(const studio::CameraRuntime* runtime);
// "puce Apple (Metal)" for "mps", the device itself otherwise.
std::string nom_device(const std::string& device);

}  // namespace vistrel::app
