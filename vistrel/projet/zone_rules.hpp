#pragma once
// The zone rules the analysis, the target table and the interface share, so that they never
// disagree: the size scale at the current zoom, a head's size verdict under a zone's rule, the
// accepted head heights at a scale, the tracks a zone's rule refuses, and the crop a fixed
// camera keeps under a zone's plan locks. Pure: no clock, no state.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core/mat.hpp>

#include "vistrel/projet/model.hpp"
#include "vistrel/vision/tete.hpp"

namespace vistrel::autopilot {

// Size scale from its inputs: 1.0 for a fixed camera; for a motorised one, with a fresh zoom
// reading, positive sides and a field strictly between 0 and 179 degrees,
// tan(field / 2) × height / width; otherwise none.
std::optional<double> echelle_taille(bool fixe, bool zoom_frais, std::pair<double, double> size,
                                     std::optional<double> champ_deg);

// The verdict of one head height (a fraction of the image height at scale `echelle`) under the
// zone's rule: {"raison": refusal or null, "taille": the height at the reference scale or null};
// both null when the filter is off. A measure within 1e-9 of a bound is accepted.
Json taille(const Zone& zone, std::optional<double> hauteur, std::optional<double> echelle);

// The head heights the rule accepts, expressed at `echelle`; none without filter, reference
// scale or a usable scale.
std::optional<std::pair<double, double>> bornes_image(const Zone& zone, std::optional<double> echelle);

// Track id → refusal reason for the tracks the zone's size rule refuses at `echelle`; empty
// when there is no zone or its size filter is off. The tracks themselves are not changed. A row
// without a usable id (column 4) throws the id conversion's ErreurValeur.
std::map<int, std::string> filtrer_pistes(const Zone* zone, const cv::Mat& tracks,
                                          const std::map<int, vision::Tete>& tetes,
                                          std::pair<double, double> size, std::optional<double> echelle);

// The crop a fixed camera shows under the zone's plan locks, from the crop the framing would use
// now (none allowed): unchanged without memorised crop or lock, the memorised crop with both
// locks, else its size or its centre kept and the result pushed back inside the image.
std::optional<Quatre> cadre_plan(const Zone& zone, const std::optional<Quatre>& cadre);

}  // namespace vistrel::autopilot
