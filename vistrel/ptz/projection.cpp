/*
 * Converts between a point of the camera image and an absolute azimuth and elevation, for a camera
 * turned by a given pan and tilt. Both conversions go through a 3D vector: one builds a ray in the
 * camera frame and rotates it into the room frame, the other rotates a room direction into the
 * camera frame and divides by its depth. The two rotations undo each other, so their signs and
 * order have to change together. Nothing is kept between calls.
 */
#include "vistrel/ptz/projection.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vistrel::ptz {

namespace {

constexpr double radians(double deg) { return deg * (std::numbers::pi / 180.0); }
constexpr double degres(double rad) { return rad * (180.0 / std::numbers::pi); }

}  // namespace

namespace detail {

Vecteur direction(double azimut_deg, double elevation_deg) {
    const double a = radians(azimut_deg);
    const double e = radians(elevation_deg);
    const double ce = std::cos(e);
    return {ce * std::sin(a), std::sin(e), ce * std::cos(a)};
}

Vecteur vers_camera(const Vecteur& v, double pan_deg, double tilt_deg) {
    const double p = radians(pan_deg);
    const double t = radians(tilt_deg);
    const auto [x, y, z] = v;
    // For a direction whose azimuth is the pan and whose elevation is the tilt, this turn brings x
    // to 0 and the next brings y to 0, leaving the optical axis (0, 0, 1).
    const double x1 = x * std::cos(p) - z * std::sin(p);
    const double z1 = x * std::sin(p) + z * std::cos(p);
    const double y2 = y * std::cos(t) - z1 * std::sin(t);
    const double z2 = y * std::sin(t) + z1 * std::cos(t);
    return {x1, y2, z2};
}

Vecteur vers_monde(const Vecteur& v, double pan_deg, double tilt_deg) {
    const double p = radians(pan_deg);
    const double t = radians(tilt_deg);
    const auto [x, y, z] = v;
    const double y1 = y * std::cos(t) + z * std::sin(t);
    const double z1 = -y * std::sin(t) + z * std::cos(t);
    const double x2 = x * std::cos(p) + z1 * std::sin(p);
    const double z2 = -x * std::sin(p) + z1 * std::cos(p);
    return {x2, y1, z2};
}

}  // namespace detail

Point pixel_vers_angles(double fx, double fy, double pan_deg, double tilt_deg, double demi_h_deg,
                        double demi_v_deg) {
    // Maps 0..1 to -1..1, so the centre 0.5 gives 0 and the ray follows the optical axis.
    const double u = 2.0 * fx - 1.0;
    const double v = 2.0 * fy - 1.0;
    // A point of the tangent plane at depth 1; the image's y grows downwards.
    const detail::Vecteur d{u * std::tan(radians(demi_h_deg)), -v * std::tan(radians(demi_v_deg)),
                            1.0};
    const auto [x, y, z] = detail::vers_monde(d, pan_deg, tilt_deg);
    // The depth of 1 keeps this length from falling to zero, whatever the rotation.
    const double n = std::sqrt(x * x + y * y + z * z);
    // The clamp only absorbs rounding before the arc sine.
    return {degres(std::atan2(x, z)), degres(std::asin(std::max(-1.0, std::min(1.0, y / n))))};
}

std::optional<Point> angles_vers_pixel(double azimut_deg, double elevation_deg, double pan_deg,
                                       double tilt_deg, double demi_h_deg, double demi_v_deg) {
    const double tan_h = std::tan(radians(demi_h_deg));
    const double tan_v = std::tan(radians(demi_v_deg));
    if (tan_h <= 0.0 || tan_v <= 0.0) return std::nullopt;
    const auto [x, y, z] =
        detail::vers_camera(detail::direction(azimut_deg, elevation_deg), pan_deg, tilt_deg);
    // Behind the camera the tangent would put the point on the opposite side of the frame.
    if (z <= DEVANT_MIN) return std::nullopt;
    // At the edge of the field x / z equals tan_h, which gives 0.5 + 0.5 = 1; a direction further
    // out gives more than 1.
    return Point{0.5 + (x / z) / (2.0 * tan_h), 0.5 - (y / z) / (2.0 * tan_v)};
}

}  // namespace vistrel::ptz
