#pragma once
// Zones anchored to the scene: the directions of the four corners of a rectangle drawn on the
// image, in raw axis units; membership, outline on the image, and the rigid frame on screen.
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "vistrel/commun/json.hpp"
#include "vistrel/ptz/projection.hpp"

namespace vistrel::ptz {

// Default samples per edge of an outline: the corners only.
inline constexpr int PAR_BORD = 1;
// A frame exists only while the zone's centre is less than this many degrees off the camera
// axis, in azimuth and in elevation.
inline constexpr double DEVANT_MAX = 89.0;

// Direction (pan, tilt) to the image point where it projects now, or nothing.
using VersPixel = std::function<std::optional<Point>(double pan, double tilt)>;
// Image point (x, y) to the direction seen there, or nothing.
using VersMonde = std::function<std::optional<Point>(double x, double y)>;

// [x, y, largeur, hauteur] in image fractions.
using Cadre = std::array<double, 4>;

// Four corners in screen order (top-left, top-right, bottom-right, bottom-left) from eight
// numbers, or from the older four-number box (pan_min, tilt_min, pan_max, tilt_max), not
// reordered. Any other count throws ErreurValeur.
std::array<Point, 4> coins(std::span<const double> monde);
// Same from a stored value: a list of numbers or numeric texts (ErreurType when not a list,
// the number conversion's error for an element).
std::array<Point, 4> coins_valeur(const Json& monde);

// The outline on the image, 4 * max(1, par_bord) points from the top-left corner; nothing as
// soon as one sample has no image point (later samples are not converted).
std::optional<std::vector<Point>> contour(std::span<const double> monde,
                                          const VersPixel& vers_pixel, int par_bord = PAR_BORD);

// Even-odd test in raw direction space, pan as abscissa: the edges at the smaller pan and the
// smaller tilt belong to the zone, the others do not. No wrap-around.
bool contient(std::span<const double> monde, double pan, double tilt);

// The eight numbers of the corners of rect = (x, y, w, h), exactly as the conversion gives them,
// or nothing when one corner has no direction (all four are asked first). A rect that does not
// hold four values throws ErreurValeur.
std::optional<std::array<double, 8>> ancrer(std::span<const double> rect,
                                            const VersMonde& vers_monde);
std::optional<std::array<double, 8>> ancrer_valeur(const Json& rect,
                                                   const VersMonde& vers_monde);

// Upright frame of a zone at the current pose: a pan moves it only sideways, a tilt only
// vertically, the zoom only resizes it. Corners in absolute degrees, screen order. Nothing for
// a corner count other than four, a half field whose tangent is not positive, or a centre
// DEVANT_MAX degrees or more off the axis. Not clamped.
std::optional<Cadre> cadre_rigide(std::span<const Point> coins_deg, double pan_deg,
                                  double tilt_deg, double demi_h_deg, double demi_v_deg);

// Box enclosing an outline; nothing for an empty one or none.
std::optional<Cadre> boite(const std::optional<std::vector<Point>>& contour_);

namespace detail {
// Points from a (included) towards b (excluded), n of them, linear in direction space.
std::vector<Point> bord(Point a, Point b, int n);
// An angle difference brought into [-180, 180).
double ecart(double deg);
// Angle between two unit directions, in radians, in [0, pi].
double angle_entre(const std::array<double, 3>& u, const std::array<double, 3>& v);
// Direction halfway between two unit directions; the zero vector for opposite ones.
std::array<double, 3> milieu(const std::array<double, 3>& u, const std::array<double, 3>& v);
}  // namespace detail

}  // namespace vistrel::ptz
