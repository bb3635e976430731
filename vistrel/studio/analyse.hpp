#pragma once
// What one camera image shows: the people, their stable tracks, the target, every head (with
// faces on their own cadence), the identities, the followed zone's size rule and group, and the
// framing controller's answer. One pass moves no motor; it publishes its result on the camera.
// It lives above the camera runtime it writes on, and keeps the analysis's namespace.
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core/mat.hpp>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/json.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/ptz/projection.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/vision/association.hpp"
#include "vistrel/vision/cadence.hpp"
#include "vistrel/vision/detection.hpp"
#include "vistrel/vision/head.hpp"
#include "vistrel/vision/tete.hpp"

namespace vistrel::autopilot {
struct Zone;
}
namespace vistrel::control {
class TargetSelector;
}

namespace vistrel::vision {

class MultiObjectTracker;
class IdentityManager;
class IdentityGallery;

using TempsEtapes = studio::DureesEtapes;

// What one camera sees after one pass.
struct Regard {
    // One row per person after the stable-track filter, column 4 the published id.
    std::optional<cv::Mat> tracks;
    // The selected person, the group target, or none.
    std::optional<control::Target> cible;
    std::optional<control::ControlOutput> ecart;
    std::map<int, Tete> tetes;
    // Body keypoints of the selected person's own track.
    std::optional<cv::Mat> squelette;
    // "detection", "tracking", "tetes_visages", "reid", in that order; milliseconds, one decimal.
    TempsEtapes temps;

    int personnes() const { return tracks ? tracks->rows : 0; }
};

// The stateful tracking tools of one camera, a fresh set per call of the factory.
struct OutilsVision {
    std::shared_ptr<MultiObjectTracker> tracker;
    std::shared_ptr<control::TargetSelector> selector;
    std::shared_ptr<control::FramingController> controller;
    std::shared_ptr<IdentityManager> identity;  // may be null
};
using FabriqueVision = std::function<OutilsVision()>;

// The heavy models shared by every camera, handed to each pass.
struct ModelesVision {
    std::shared_ptr<Detecteur> detector;     // required
    std::shared_ptr<DetecteurVisages> face;  // null: face detection off
    std::shared_ptr<IdentityGallery> gallery;  // not read by the pass
};

using EchelleTaille = std::function<std::optional<double>(const studio::CameraRuntime&)>;
using FiltrePistes = std::function<std::map<int, std::string>(
    const autopilot::Zone*, const cv::Mat&, const std::map<int, Tete>&, std::pair<double, double>,
    std::optional<double>)>;

// What a pass takes from outside; every member has a working default (the system clock, the
// Auto pilot's zone rules).
struct OptionsAnalyse {
    std::shared_ptr<const Horloge> horloge;
    EchelleTaille echelle_taille;
    FiltrePistes filtrer_pistes;
};

// The analysis chain of one camera. One pass at a time, on the thread that calls it.
class AnalyseImage {
public:
    // `visage_toutes_les`: the face pace as one pass in N (at least 1; a value that is not a
    // finite number counts as 1); `intervalle_visage_s`, when given, replaces it in seconds
    // (at least 0).
    explicit AnalyseImage(FabriqueVision vision_factory, const Json& visage_toutes_les = 1,
                          double min_visibilite = 0.3, std::optional<double> intervalle_visage_s = std::nullopt,
                          OptionsAnalyse options = {});

    // Gives the camera its tracking tools when it has none. A factory that fails, or gives no
    // tracker, selector or controller, leaves the camera without tools.
    void preparer(studio::CameraRuntime& runtime);
    // One pass on the camera's latest 8-bit BGR image. Only face-detection errors are caught;
    // any other error leaves before the six results are published. `date`: when the image was
    // taken, on the camera's monotonic clock (none: now).
    Regard passer(studio::CameraRuntime& runtime, const cv::Mat& image, const ModelesVision& vision,
                  std::optional<double> date = std::nullopt);

    // The heads of the tracked people, with the face detection when it is due.
    std::map<int, Tete> _boites_de_tete(const studio::CameraRuntime& runtime, const cv::Mat& image,
                                        const cv::Mat& tracks, const ModelesVision& vision,
                                        const std::map<int, Points>& squelettes,
                                        std::optional<double> now = std::nullopt);
    // Gives the target its head; returns its skeleton.
    static std::optional<cv::Mat> _poser_tete(std::optional<control::Target>& cible, const std::map<int, Tete>& tetes,
                                              const std::map<int, Points>& squelettes);
    // The followed zone's group target when it applies, else the target.
    static std::optional<control::Target> _cible_collective(const studio::CameraRuntime& runtime,
                                                            const std::optional<control::Target>& cible,
                                                            const cv::Mat& tracks, const std::map<int, Tete>& tetes,
                                                            double now);
    static void _ranger(studio::CameraRuntime& runtime, const Regard& regard);
    // Where the locked person is expected in this image (taken at `date`) since the pass that
    // last published them: while the camera stood still, their box then carried on at their own
    // pace (a renumbering at rest or in a walk keeps the lock); after a move, their box then moved
    // as the picture moved, from the camera's orientation at each image's time. None when that
    // orientation is unknown, or when they were last seen too long ago (the held time aside).
    std::optional<std::array<double, 4>> _boite_attendue(studio::CameraRuntime& runtime, const cv::Mat& image,
                                                         std::optional<int> verrou, double now, double date) const;
    void _noter_repere(studio::CameraRuntime& runtime, const cv::Mat& image, const cv::Mat& tracks,
                       std::optional<int> verrou, double now, double date);
    // Gives the locked person's sights their direction in the room once the orientation of their
    // image is known.
    void _placer_reperes(studio::CameraRuntime& runtime, const cv::Mat& image);
    // The locked person was seen within their memory, and this image (taken at `date`) comes
    // after a move of the camera whose end orientation no reading has given yet.
    bool _orientation_attendue(studio::CameraRuntime& runtime, std::optional<int> verrou, double now,
                               double date) const;

    // The locked person as a pass that published them saw them: their box, when (the pass) and
    // the image's time.
    struct RepereVerrou {
        int id = 0;
        std::array<double, 4> boite{};
        double date = 0.0;
        double image = 0.0;
        // Their own move in the picture (pixels a second) since the pass before, while the
        // camera stood still; zero when that pass did not see them.
        std::array<double, 2> allure{};
        // Their direction in the room (raw pan, tilt), once a reading has given the orientation of
        // that image; kept, as the readings that gave it leave the camera's short history.
        std::optional<ptz::Point> monde;
        // The camera stood still when that image was taken (known with `monde`).
        bool arret = false;
    };
    // The locked person's sights within the tracks' memory, oldest first: the orientation of an
    // image taken while the camera turns is known only once a later reading has come.
    std::deque<RepereVerrou> _reperes_verrou;
    static constexpr std::size_t REPERES_MAX = 16;
    // Seconds since the locked person's newest sight that do not count against their memory:
    // passes whose image no reading had placed yet after the camera's own move (a reading after
    // the stop may come a second or more later). At most RETENUE_MAX_S.
    double _retenue_s = 0.0;
    static constexpr double RETENUE_MAX_S = PistesStables::MEMOIRE_S;
    // The published boxes of the pass before, when it ran and its image's time.
    struct PasseVue {
        std::map<int, std::array<double, 4>> boites;
        double date = 0.0;
        double image = 0.0;
    };
    std::optional<PasseVue> _passe_vue;

    FabriqueVision _fabriquer;
    double min_visibilite;
    std::int64_t visage_toutes_les;
    double intervalle_visage_s;
    Cadence _cadence_visage;
    RepereTete _tetes;
    PistesStables _pistes;
    // The current episode of face-detector failures has been reported.
    std::atomic<bool> _visages_dit{false};

private:
    double mono() const { return options_.horloge->monotone().secondes(); }
    double perf() const { return options_.horloge->perf().secondes(); }

    OptionsAnalyse options_;
};

}  // namespace vistrel::vision
