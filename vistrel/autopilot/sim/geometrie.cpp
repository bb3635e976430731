/*
 * Converts between the scene, a camera's picture and absolute directions, and measures travel
 * between poses. Both picture conversions share centre_vu for the window's middle and champ for
 * its width, so a change to either moves them together. The travel helpers treat pan, tilt and
 * zoom alike.
 */
#include "vistrel/autopilot/sim/geometrie.hpp"

#include <algorithm>
#include <cmath>

namespace vistrel::autopilot::sim {

// Magnification, not width, grows linearly with zoom: at 0.5 the divisor is 1 + 0.5 * 19 = 10.5, a
// window about 0.095 wide.
double champ(double zoom) {
    const double z = std::max(0.0, std::min(1.0, zoom));
    return 1.0 / (1.0 + z * (RAPPORT_ZOOM - 1.0));
}

double zoom_pour_champ(double vise) {
    // The lower bound also keeps the division below from meeting zero: a width of 0 counts as 0.05
    // and gives zoom 1.
    const double borne = std::max(1.0 / RAPPORT_ZOOM, std::min(1.0, vise));
    const double zoom = (1.0 / borne - 1.0) / (RAPPORT_ZOOM - 1.0);
    return std::max(0.0, std::min(1.0, zoom));
}

Paire centre_vu(const Pose& pose) { return {(pose.pan + 1.0) / 2.0, (1.0 - pose.tilt) / 2.0}; }

Paire vers_image(const Pose& pose, double sx, double sy) {
    const auto [cx, cy] = centre_vu(pose);
    const double c = champ(pose.zoom);
    return {0.5 + (sx - cx) / c, 0.5 + (sy - cy) / c};
}

Paire vers_scene(const Pose& pose, double u, double v) {
    const auto [cx, cy] = centre_vu(pose);
    const double c = champ(pose.zoom);
    return {cx + (u - 0.5) * c, cy + (v - 0.5) * c};
}

Paire scene_vers_monde(double sx, double sy) {
    return {std::max(-1.0, std::min(1.0, 2.0 * sx - 1.0)), std::max(-1.0, std::min(1.0, 1.0 - 2.0 * sy))};
}

Paire monde_vers_scene(double pan, double tilt) { return {(pan + 1.0) / 2.0, (1.0 - tilt) / 2.0}; }

Pose _copie(const std::optional<Pose>& pose) { return pose ? _copie(*pose) : Pose{}; }

Pose _lerp(const Pose& a, const Pose& b, double k) {
    k = std::max(0.0, std::min(1.0, k));
    return Pose{a.pan + (b.pan - a.pan) * k, a.tilt + (b.tilt - a.tilt) * k, a.zoom + (b.zoom - a.zoom) * k};
}

double _ecart(const Pose& a, const Pose& b) {
    return std::max(std::max(std::fabs(a.pan - b.pan), std::fabs(a.tilt - b.tilt)), std::fabs(a.zoom - b.zoom));
}

double duree_trajet(const Pose& depart, const Pose& arrivee) {
    // The fixed part is paid however small the gap: a gap of 0.5 takes 0.3 + 0.5 * 1.2 = 0.9 s.
    return TRAJET_MIN_S + _ecart(depart, arrivee) * TRAJET_PAR_UNITE_S;
}

}  // namespace vistrel::autopilot::sim
