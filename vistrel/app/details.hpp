#pragma once
// What the telemetry carries for the tuning monitor: where the controller aims on the camera
// being tuned, the head size seen now, its tracking chain, and heads in the programme's frame.
// Nothing here changes the controller: its two calls are reads.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/commun/json.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/studio/fil.hpp"
#include "vistrel/vision/cadrage.hpp"
#include "vistrel/vision/repere.hpp"
#include "vistrel/vision/tete.hpp"

namespace vistrel::studio {
class CameraRuntime;
}

namespace vistrel::app {

// The pieces of a camera runtime that the aim reads; each is replaced whole by the analysis.
struct CameraVisee {
    std::shared_ptr<control::FramingController> controller;
    std::optional<control::Target> last_target;
    std::shared_ptr<const vision::ReglesCadrage> cadrage;
    int hauteur = 0;  // height of the camera's images, 0 until its source opened
};

// The runtime's pieces as they stand now; none without a runtime.
std::optional<CameraVisee> camera_visee(const studio::CameraRuntime* runtime);

// {"target_x", "target_y", "deadzone_x", "deadzone_y"} in fractions of the analysed image. With
// a controller and its depth curve, the controller's aim of the moment; otherwise the framing
// rules' placement at the shot size they ask for.
Json _regle_de(const CameraVisee& camera, double hauteur_image);

// {"x", "y", "dx", "dy", "taille_tete", "piste"}; none without a camera being tuned.
Json _visee_detail(const std::optional<CameraVisee>& camera);

// {"pastilles", "phrase"} from the chain check.
Json _fil_detail(const std::pair<std::vector<studio::Pastille>, std::string>& fil);

// {"x1", "y1", "x2", "y2", "cx", "cy", "source", "from_face"} in displayed pixels; none without
// a head.
Json _head_payload(const vision::Tete* tete, const vision::Repere& repere);

}  // namespace vistrel::app
