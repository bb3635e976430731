#pragma once
// The operator's actions on the people the engine recognises: the recognition thresholds, the
// people list the page shows, the reference thumbnails, references from live video and from a
// photo, a person's recognition mode, the removal of one of their references, designation,
// naming and forgetting. No state of their own: they work on the application's identity
// manager, control room, hub, identities file and held photo.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "vistrel/commun/json.hpp"
#include "vistrel/vision/gallery.hpp"
#include "vistrel/vision/head.hpp"
#include "vistrel/vision/reid.hpp"

namespace vistrel {
class VistrelApp;
}

namespace vistrel::app {

inline constexpr const char* LOGGER_IDENTITES = "vistrel.app_identity";

// A thresholds record's members into the gallery (nothing for none or an empty one).
void appliquer_seuils(const Json* seuils, vision::IdentityGallery& galerie);

// The photo held between its analysis and the choice of a person: the image at full resolution,
// the person boxes (rows x1, y1, x2, y2, conf, ...) and the face given to each box index. Made
// once and never changed: the application's slot is replaced whole.
struct PhotoEnCours {
    cv::Mat image;
    cv::Mat boxes;
    std::map<int, vision::Visage> visages;
};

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
    // A reference of the clicked track on the camera's newest image: the body through the
    // extractor, the face the latest pass saw. True when one was added (the file then written).
    // Ids that do not convert leave with the conversion error.
    bool identity_add_live(const std::string& name, const Json& camera_id, const Json& track_id, bool corps = true,
                           bool visage = true, const Json& mode = Json());
    // The name the gallery holds for the designated person; "" at the first missing piece.
    std::string piste_designee_nom();
    // Names the identity bound to the designated track, then takes its first reference.
    void name_current_identity(const std::string& name, const Json& mode = Json());
    // The person of that name with their references, then the file; silent when nobody.
    void forget_identity(const std::string& name);

    // The people on a photo's bytes, the photo then held for the choice; a refusal ({"ok":
    // false, "raison"}) for what cannot be read or has nobody. For a web worker thread.
    Json photo_analyser(const std::string& octets);
    // References of one person of the held photo; a null index gives the photo up. Values as the
    // page sent them. For a web worker thread.
    Json photo_referencer(const Json& index, const Json& nom, const Json& corps, const Json& visage, const Json& mode);

    // The gallery written to the identities file at once.
    void _sauver_identites();

private:
    VistrelApp& app_;
};

}  // namespace vistrel::app
