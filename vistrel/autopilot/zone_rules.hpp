#pragma once
// The zone rules the analysis applies to one camera image: the size scale at the current zoom
// and the tracks a zone's head-size rule refuses. Pure: no clock, no state, never raises.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core/mat.hpp>

#include "vistrel/autopilot/model.hpp"
#include "vistrel/vision/tete.hpp"

namespace vistrel::studio {
class CameraRuntime;
}

namespace vistrel::autopilot {

// Size scale from its inputs: 1.0 for a fixed camera; for a motorised one, with a fresh zoom
// reading, positive sides and a field strictly between 0 and 179 degrees,
// tan(field / 2) × height / width; otherwise none.
std::optional<double> echelle_taille(bool fixe, bool zoom_frais, std::pair<double, double> size,
                                     std::optional<double> champ_deg);
// The same for a camera runtime: its role, its zoom reading's freshness, its image size and its
// field of view at the zoom read.
std::optional<double> echelle_taille(const studio::CameraRuntime& runtime);

// Track id → refusal reason for the tracks the zone's size rule refuses at `echelle`; empty
// when there is no zone or its size filter is off. The tracks themselves are not changed.
std::map<int, std::string> filtrer_pistes(const Zone* zone, const cv::Mat& tracks,
                                          const std::map<int, vision::Tete>& tetes,
                                          std::pair<double, double> size, std::optional<double> echelle);

}  // namespace vistrel::autopilot
