#pragma once
// The performance panel: per camera what it delivers and what its analysis costs, the video
// return, the live output's encoder, whether pictures leave one by one on both paths, where the
// computing runs and the machine's gauges. Built on request, on a web worker.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/charge.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/performance.hpp"

namespace vistrel {
class Regularite;
}
namespace vistrel::output {
class CompteursDiffusion;
}
namespace vistrel::studio {
class CameraRuntime;
}

namespace vistrel::app {

// The machine gauges the panel and the heartbeat share: made once, by whichever asks first.
class PerformancePartagee {
public:
    using Fabrique = std::function<std::unique_ptr<PerformanceSysteme>()>;
    explicit PerformancePartagee(Fabrique fabrique = {});
    PerformanceSysteme& operator()();

private:
    Fabrique fabrique_;
    std::once_flag une_fois_;
    std::unique_ptr<PerformanceSysteme> instrument_;
};

// One camera as the panel reads it; each field read once.
struct CameraPerformance {
    std::int64_t id = 0;
    std::string nom;
    int largeur = 0;
    int hauteur = 0;
    double fps = 0.0;
    bool infer_frais = false;
    double infer_fps = 0.0;
    double infer_ms = 0.0;
    Json timings = Json::object();
    bool h264 = false;  // the source carries an H.264 relay
    std::optional<double> conversion_fps;
    std::optional<std::string> decodage;
    std::int64_t conversions_evitees = 0;
    Json reserve = Json::object();         // the output reserve's description
    std::optional<double> analyse_date;    // date of the last analysed picture, image clock
    Json analyse_demandee = 0;             // the analysis rate asked for it
};

// The rate asked for camera `id`: the on-air target on programme or in the tuning monitor,
// else the off-air one when every camera is tracked, else 0.
Json analyse_demandee(std::int64_t id, std::optional<std::int64_t> pgm, std::optional<std::int64_t> detail,
                      bool track_all, const Json& on_air, const Json& off_air);

// Reads one camera of the control room, each field once; `now` on the image clock.
CameraPerformance lire_camera(std::int64_t id, studio::CameraRuntime& rt, double now, Json demandee);
// The stage times of an analysis as a mapping, in their order.
Json etapes_json(const std::vector<std::pair<std::string, double>>& durees);

// The camera record; `now` on the image clock.
Json _camera_performance(const CameraPerformance& c, double now);

// {"programme", "retour_une_sur", "camera_fps", "sortie"}; `st` read once.
Json _regularite_snapshot(const Regularite* programme, std::int64_t retour_une_sur,
                          std::optional<double> camera_fps_pgm, const output::CompteursDiffusion* st);

struct EntreesPerformance {
    Json systeme = Json::object();
    std::vector<CameraPerformance> cameras;
    double now = 0.0;  // one image-clock reading for the request
    std::int64_t stream_width = 0;
    double stream_fps = 30.0;
    bool programme_regarde = false;
    Json programme_h264 = Json::object();
    bool diffuse = false;  // the live output really sends
    std::shared_ptr<const output::CompteursDiffusion> streamer;
    std::shared_ptr<const Regularite> regularite_programme;
    std::int64_t retour_une_sur = 1;
    std::optional<double> camera_fps_pgm;
    std::string acceleration = "auto";
    std::optional<std::string> analyse_calcul;
};

// {"systeme", "cameras", "affichage", "diffusion", "regularite", "calcul"}.
Json performance_payload(const EntreesPerformance& e);

// Times a block on `instrument`'s station, also when it throws; without an instrument the
// block runs the same and nothing is noted.
Charge::Minuteur _mesurer(Charge* instrument, std::string poste, std::optional<std::string> quoi = std::nullopt);

}  // namespace vistrel::app
