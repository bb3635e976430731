#pragma once
// The operator's actions on the people the engine recognises: the recognition thresholds, the
// people list the page shows, the reference thumbnails, a person's recognition mode and the
// removal of one of their references. No state of their own: they work on the application's
// identity manager, control room, hub and identities file.
#include <cstdint>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "vistrel/commun/json.hpp"
#include "vistrel/vision/gallery.hpp"
#include "vistrel/vision/reid.hpp"

namespace vistrel {
class VistrelApp;
}

namespace vistrel::app {

inline constexpr const char* LOGGER_IDENTITES = "vistrel.app_identity";

// A thresholds record's members into the gallery (nothing for none or an empty one).
void appliquer_seuils(const Json* seuils, vision::IdentityGallery& galerie);

class IdentityActions {
public:
    explicit IdentityActions(VistrelApp& app) : app_(app) {}

    // The control room's thresholds into the gallery; nothing without an identity manager.
    void _appliquer_reid_seuils();
    // A null value leaves that threshold as it is; the rest is bounded, saved, applied, logged.
    void set_reid_seuils(const Json& corps, const Json& visage);
    // The card of every named person with where they are recognised now, sorted by lower-case
    // name; from copies only, for the web server's event loop.
    Json known_identities();

    // Base64 of a quality-85 JPEG of the image; none when there is none or it cannot be encoded.
    static std::optional<std::string> _vignette(const cv::Mat* entree);
    // The body model's own input for the box; none before the models.
    std::optional<std::string> _vignette_corps(const cv::Mat& image, const vision::Boite& boite);
    // The face straightened on its five landmarks; none without five points.
    static std::optional<std::string> _vignette_visage(const cv::Mat& image, const cv::Mat& points);

    bool identity_mode(const std::string& name, const std::string& mode);
    bool identity_ref_remove(const std::string& name, const std::string& kind, std::int64_t index);
    // The name the gallery holds for the designated person; "" at the first missing piece.
    std::string piste_designee_nom();
    // The person of that name with their references, then the file; silent when nobody.
    void forget_identity(const std::string& name);

    // The gallery written to the identities file at once.
    void _sauver_identites();

private:
    VistrelApp& app_;
};

}  // namespace vistrel::app
