#pragma once
// Exact rectilinear projection between an image point and an absolute direction, through the
// camera's full rotation (azimuth and elevation together).
#include <array>
#include <optional>

namespace vistrel::ptz {

// An image point (x, y) in fractions of the image, or a direction (pan, tilt).
struct Point {
    double x = 0.0;
    double y = 0.0;
    bool operator==(const Point&) const = default;
};

// Smallest depth along the optical axis that still counts as in front of the camera.
inline constexpr double DEVANT_MIN = 1e-06;

// Image fractions (top-left origin, y downwards) to (azimuth, elevation) in degrees.
// Always answers: azimuth in [-180, 180], elevation in [-90, 90].
Point pixel_vers_angles(double fx, double fy, double pan_deg, double tilt_deg, double demi_h_deg,
                        double demi_v_deg);

// The exact inverse: image fractions, unclamped; nothing for a direction behind the camera or
// in its plane, or for a half field whose tangent is not positive.
std::optional<Point> angles_vers_pixel(double azimut_deg, double elevation_deg, double pan_deg,
                                       double tilt_deg, double demi_h_deg, double demi_v_deg);

namespace detail {
using Vecteur = std::array<double, 3>;
// Unit vector of a direction in the room frame (x right, y up, z forward).
Vecteur direction(double azimut_deg, double elevation_deg);
// Room frame to camera frame: undoes the azimuth first, then the elevation.
Vecteur vers_camera(const Vecteur& v, double pan_deg, double tilt_deg);
// Camera frame to room frame: applies the elevation first, then the azimuth.
Vecteur vers_monde(const Vecteur& v, double pan_deg, double tilt_deg);
}  // namespace detail

}  // namespace vistrel::ptz
