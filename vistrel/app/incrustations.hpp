#pragma once
// The tracking overlay of one camera's picture for the operator's copies (the overlaid
// programme, the tuned camera): what the analysis left on the camera, handed to the drawing.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <opencv2/core/mat.hpp>

#include "vistrel/commun/json.hpp"

namespace vistrel::studio {
class CameraRuntime;
}
namespace vistrel::vision {
class Repere;
class IdentityGallery;
}  // namespace vistrel::vision

namespace vistrel::app {

struct ReglagesIncrustation {
    bool show_tracks = false;    // the "suivi" switch
    bool show_deadzone = false;  // the "cadrage" switch
    bool show_skeleton = false;
    std::shared_ptr<vision::IdentityGallery> gallery{};  // none until the models are loaded
    std::optional<std::int64_t> piste_designee{};
    std::optional<std::int64_t> piste_designee_camera{};
    // The camera's aim rule for an analysed image of that height ({"target_x", "target_y",
    // "deadzone_x", "deadzone_y"}); empty: the camera's framing rules.
    std::function<Json(const studio::CameraRuntime&, double hauteur_image)> regle_de{};
};

// `image` itself when the camera has no track and the dead zone is off; otherwise a new picture
// with the overlay. Catches nothing: the caller keeps the clean picture on an error.
cv::Mat _overlay_camera(const studio::CameraRuntime& runtime, const cv::Mat& image, const vision::Repere& repere,
                        const ReglagesIncrustation& reglages);

}  // namespace vistrel::app
