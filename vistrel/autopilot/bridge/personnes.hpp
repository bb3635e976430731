#pragma once
// One camera's last tracking result as the target table's people, in fractions of the camera's
// own SOURCE image (never of the programme or of a crop).
#include <vector>

#include "vistrel/autopilot/targets.hpp"

namespace vistrel::studio {
class CameraRuntime;
}

namespace vistrel::autopilot {

// In the order of the track rows; nobody without tracks, with a stale analysis or before the
// image size is known. A row shorter than five values or with a cell that is not a finite
// number is skipped.
std::vector<Personne> _personnes(const studio::CameraRuntime& runtime);

}  // namespace vistrel::autopilot
