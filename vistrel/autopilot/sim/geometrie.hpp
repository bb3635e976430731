#pragma once
// The bench's flat scene: [0, 1] x [0, 1], x to the right, y downwards, which is also its absolute
// frame (pan = 2x - 1, tilt = 1 - 2y). A fixed camera's image is the scene itself; a PTZ sees a
// square window of it centred on its pose and narrowed by its zoom. The formulas keep their
// operand order (the smaller bound first, then the larger) so that a replay matches to the digit.
#include <cstddef>
#include <optional>
#include <utility>

#include "vistrel/projet/model.hpp"

namespace vistrel::autopilot::sim {

inline constexpr double PAS_DEFAUT = 0.1;
// Widest over narrowest PTZ window: at zoom 1 a PTZ sees a twentieth of the scene's width.
inline constexpr double RAPPORT_ZOOM = 20.0;
inline constexpr double TRAJET_MIN_S = 0.3;
inline constexpr double TRAJET_PAR_UNITE_S = 1.2;
inline constexpr double FONDU_S = 0.6;
// A framing camera closes min(1, dt / SUIVI_TAU_S) of the way to its framing pose per step.
inline constexpr double SUIVI_TAU_S = 0.5;
// Margin around a subject's box or a zone's frame when a shot is framed on it.
inline constexpr double MARGE_CADRE = 1.3;
inline constexpr std::size_t JOURNAL_MAX = 400;

// A scene point, image fractions or an absolute direction, in the order the names say.
using Paire = std::pair<double, double>;

// Width of the scene window a PTZ sees at this zoom, in [0.05, 1].
double champ(double zoom);
// The zoom giving that width as nearly as possible: the inverse of champ.
double zoom_pour_champ(double vise);
// The scene point a pose looks at; not clamped.
Paire centre_vu(const Pose& pose);
// A scene point in the image fractions of a PTZ at this pose; outside [0, 1] when not seen.
Paire vers_image(const Pose& pose, double sx, double sy);
// The exact inverse of vers_image.
Paire vers_scene(const Pose& pose, double u, double v);
// A scene point as (pan, tilt), each clamped to [-1, 1].
Paire scene_vers_monde(double sx, double sy);
// (pan, tilt) as a scene point; not clamped.
Paire monde_vers_scene(double pan, double tilt);

// A pose of one's own: the bench never moves a pose that belongs to the project or to an order.
Pose _copie(const std::optional<Pose>& pose);
inline Pose _copie(const Pose& pose) { return Pose{pose.pan, pose.tilt, pose.zoom}; }
// a + (b - a) * k on each axis, k clamped to [0, 1].
Pose _lerp(const Pose& a, const Pose& b, double k);
// The largest axis difference: the slowest axis sets a travel's length.
double _ecart(const Pose& a, const Pose& b);
double duree_trajet(const Pose& depart, const Pose& arrivee);

}  // namespace vistrel::autopilot::sim
