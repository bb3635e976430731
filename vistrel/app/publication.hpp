#pragma once
// The rules the control-room loop publishes by: failure episodes reported once, the novelty and
// thinning of the programme picture, reduced sizes, the off-air conversion caps, the wait for a
// new camera image, and the per-camera preview encoders of the sources without H.264 of their own.
// Kept apart from the application so that each rule is tested on its own.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/video/base.hpp"

namespace vistrel::journal {
class Logger;
}
namespace vistrel::server {
class Hub;
}
namespace vistrel::video {
class RelaisH264;
}
namespace vistrel::output {
class EncodeurProgramme;
}
namespace vistrel::studio {
class CameraRuntime;
}

namespace vistrel::app {

// ---- failure episodes -----------------------------------------------------------------------

// `phrase` + " : " + the error's kind + " — " + its first 160 characters, credentials removed.
std::string ligne_echec(std::string_view phrase, std::exception_ptr erreur);

// A stage that may fail on every pass: reported once per episode (an error-level log entry with
// its trace, one page line at level "error"); the first success ends the episode.
class Episode {
public:
    // `journal`: the log entry's text; `page`: the page line's sentence.
    Episode(std::string journal, std::string page) : journal_(std::move(journal)), page_(std::move(page)) {}
    // True when this failure opened the episode (and was reported).
    bool echec(std::exception_ptr erreur, const journal::Logger& log, server::Hub* hub);
    void succes() { en_cours_ = false; }
    bool en_cours() const { return en_cours_; }

private:
    std::string journal_;
    std::string page_;
    bool en_cours_ = false;
};

// ---- reduced sizes ----------------------------------------------------------------------------

// `image` brought to `largeur` wide keeping its proportions: the height rounded to the nearest
// whole number (ties to even), never below `plancher`. The caller decides whether to reduce.
cv::Size taille_reduite(cv::Size image, int largeur, int plancher);
// The same size lowered to even numbers (at least 2): what a 4:2:0 encoder takes.
cv::Size taille_paire(cv::Size taille);
// The top-left part of `image` of even size: a view, no copy.
cv::Mat vue_paire(const cv::Mat& image);

// ---- novelty of the programme picture -------------------------------------------------------

// What tells one programme picture from the next.
struct CleProgramme {
    enum class Forme { sortie, camera, image };
    Forme forme = Forme::camera;
    std::int64_t numero = 0;  // the output number (sortie) or the camera id
    std::int64_t index = 0;   // camera: the image number
    double horodatage = 0.0;  // camera: the image's date
    std::uint64_t numero_image = 0;  // image: the number the control room gave the picture (0: none)

    static CleProgramme sortie(std::int64_t n) { return {Forme::sortie, n, 0, 0.0, 0}; }
    static CleProgramme camera(std::int64_t id, std::int64_t index, double date) {
        return {Forme::camera, id, index, date, 0};
    }
    static CleProgramme image(std::int64_t id, std::uint64_t numero) { return {Forme::image, id, 0, 0.0, numero}; }
    bool est_camera() const { return forme == Forme::camera; }
    bool operator==(const CleProgramme&) const = default;
};

// Whether the picture of key `cle` (none: a transition) leaves, given the key last published and
// the operator's divisor (one camera image in so many). A picture that leaves becomes the
// published one, watched or not.
bool accepter_cle(const std::optional<CleProgramme>& cle, std::optional<CleProgramme>& publiee, std::int64_t diviseur);

// ---- off-air decode economy -------------------------------------------------------------------

inline constexpr double CONVERSIONS_VIGNETTE = 8.0;
inline constexpr double CONVERSIONS_MIN = 2.0;

// The conversion ceiling of one camera (none: every image) that nobody sees on air, on preview
// or in the tuning monitor.
double plafond_hors_antenne(bool track_all, double off_air_fps, bool vignette_regardee);

// ---- waiting for a new camera image ---------------------------------------------------------

// The latest frame of each watched camera; the shared pointer is the image's identity (held, so
// an address is never reused while compared).
using ImagesVues = std::map<std::int64_t, video::FramePtr>;

// Reads `lire` until it differs from `vues` (which then takes it) or `delai_max` has passed on
// the clock, looking every 3 ms; at least one look before the deadline.
void attendre_image(double delai_max, const std::function<ImagesVues()>& lire, ImagesVues& vues,
                    const Horloge& horloge);

// ---- per-camera preview encoders ------------------------------------------------------------

// One preview encoder per camera whose source has no H.264 of its own. The lock is held for one
// lookup-and-insert or one removal only: never while closing or submitting.
class EncodeursCamera {
public:
    using Fabrique = std::function<std::shared_ptr<output::EncodeurProgramme>(std::int64_t camera_id)>;
    using Trouver = std::function<std::shared_ptr<studio::CameraRuntime>(std::int64_t camera_id)>;

    explicit EncodeursCamera(Fabrique fabrique) : fabrique_(std::move(fabrique)) {}

    // The camera's encoder, made when missing (named "caméra <id>" by the factory).
    std::shared_ptr<output::EncodeurProgramme> encodeur(std::int64_t camera_id);
    // The relay the page plays for an open camera: its source's own relay when it copies its
    // H.264, else its encoder's while available; none otherwise. Web-server thread.
    std::shared_ptr<video::RelaisH264> relais(std::int64_t camera_id, const Trouver& trouver);
    // Once per pass: encoders of cameras gone are removed and closed; each watched encoder gets
    // its camera's new raw image, reduced to `largeur_max` (0: its own size), of even size.
    void alimenter(const Trouver& trouver, std::int64_t largeur_max);
    // Every encoder, for the shutdown.
    std::vector<std::shared_ptr<output::EncodeurProgramme>> tous() const;
    bool vide() const;

private:
    struct Entree {
        std::shared_ptr<output::EncodeurProgramme> encodeur;
        std::optional<std::int64_t> index_vu;  // main thread only
    };
    Fabrique fabrique_;
    mutable std::mutex _encodeurs_verrou;
    std::map<std::int64_t, std::shared_ptr<Entree>> _encodeurs_camera;
};

}  // namespace vistrel::app
