#pragma once
// The geometry of a shot made from the current framing, and the default names of the project's
// families: pure functions over a camera's calibration, no thread, no state.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/projet/model.hpp"

namespace vistrel::studio {
class CameraRuntime;
}

namespace vistrel::autopilot {

// The digital crop the camera shows now: its shot's "crop", else the whole image.
Quatre crop_courant(const studio::CameraRuntime& runtime);
// The four corners in the room (raw pan then raw tilt, screen order) of the rectangle of the
// image seen at `pose`; none when the pose cannot be turned into degrees and half fields.
std::optional<Huit> monde_de_pose(const studio::CameraRuntime& runtime, const Pose& pose,
                                  const Quatre& rect = {0.0, 0.0, 1.0, 1.0});
// Whether the zone's centre falls in the image at `pose`, both edges included; true when that
// cannot be computed, so that no warning is given on a guess.
bool visible_depuis(const studio::CameraRuntime& runtime, const Huit& monde, const Pose& pose);

// `prefixe`, one space and one more than the largest N among the names that are, once trimmed,
// exactly `prefixe`, one space and the digits 0 to 9 (leading zeros allowed); 1 when none is.
// Numbers of any length count: the count is made on the digits.
std::string nom_suivant(std::string_view prefixe, const std::vector<std::string>& noms);
// The same over the names of the project's zones.
std::string nom_suivant(std::string_view prefixe, const Projet& projet);

}  // namespace vistrel::autopilot
