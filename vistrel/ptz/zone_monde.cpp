/*
 * Stores a rectangle drawn on the image as the directions of its four corners, then turns those
 * directions back into something that can be drawn or tested. The eight numbers that ancrer writes
 * are read back by coins, through which contour and contient both accept the older four-number box
 * too. Drawing has two paths: contour projects sampled edges through the caller's conversion and
 * boite encloses the result, while cadre_rigide works out an upright frame from angles alone. The
 * functions keep no state between calls.
 */
#include "vistrel/ptz/zone_monde.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel::ptz {

namespace {

using Vecteur = std::array<double, 3>;

constexpr double radians(double deg) { return deg * (std::numbers::pi / 180.0); }
constexpr double degres(double rad) { return rad * (180.0 / std::numbers::pi); }

// Must be called only once the count is known to differ from four, because every count from four
// up gets the "too many" message.
[[noreturn]] void quatre_attendues(std::size_t recues) {
    if (recues < 4) {
        throw ErreurValeur("4 valeurs attendues, " + std::to_string(recues) + " reçues");
    }
    throw ErreurValeur("trop de valeurs : 4 attendues");
}

std::vector<double> en_reels(const Json& liste, const char* quoi) {
    if (!liste.is_array()) {
        throw ErreurType(std::string(quoi) + " : liste de nombres attendue, reçu " +
                         nom_genre(liste));
    }
    std::vector<double> v;
    v.reserve(liste.size());
    for (const auto& e : liste) v.push_back(en_reel(e));
    return v;
}

}  // namespace

namespace detail {

std::vector<Point> bord(Point a, Point b, int n) {
    std::vector<Point> points;
    if (n <= 0) return points;
    points.reserve(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        // Dividing by n leaves b out, so consecutive edges of a closed outline share no duplicate
        // point. From x = 0 to x = 8 with n = 4 the samples are 0, 2, 4 and 6.
        const double t = static_cast<double>(k) / n;
        points.push_back({a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t});
    }
    return points;
}

// The half turn added before the modulo and removed after it gives the short way round: 350
// becomes 530, then 170, then -10. Exactly 180 comes out as -180.
double ecart(double deg) { return modulo(deg + 180.0, 360.0) - 180.0; }

double angle_entre(const Vecteur& u, const Vecteur& v) {
    // The dot product is the cosine of the angle only because both vectors have length one.
    const double p = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    // Rounding on nearly equal or opposite directions must not leave the arc cosine's domain.
    return std::acos(std::max(-1.0, std::min(1.0, p)));
}

Vecteur milieu(const Vecteur& u, const Vecteur& v) {
    const Vecteur m{u[0] + v[0], u[1] + v[1], u[2] + v[2]};
    const double n = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
    // Opposite directions cancel out and have no middle; returning the sum as it is avoids a
    // division by zero.
    if (n <= 0.0) return m;
    return {m[0] / n, m[1] / n, m[2] / n};
}

}  // namespace detail

std::array<Point, 4> coins(std::span<const double> v) {
    if (v.size() == 8) {
        return {Point{v[0], v[1]}, Point{v[2], v[3]}, Point{v[4], v[5]}, Point{v[6], v[7]}};
    }
    if (v.size() != 4) quatre_attendues(v.size());
    // Older box: the larger tilt at the top, the larger pan on the right.
    const double pan_min = v[0], tilt_min = v[1], pan_max = v[2], tilt_max = v[3];
    // The box (10, -5, 30, 5) becomes (10, 5), (30, 5), (30, -5), (10, -5).
    return {Point{pan_min, tilt_max}, Point{pan_max, tilt_max}, Point{pan_max, tilt_min},
            Point{pan_min, tilt_min}};
}

std::array<Point, 4> coins_valeur(const Json& monde) {
    return coins(en_reels(monde, "coins"));
}

std::optional<std::vector<Point>> contour(std::span<const double> monde,
                                          const VersPixel& vers_pixel, int par_bord) {
    const auto c = coins(monde);
    // A zero or negative par_bord falls back to one sample per edge, that is, the corners alone.
    const int m = std::max(1, par_bord);
    std::vector<Point> points;
    points.reserve(static_cast<std::size_t>(4 * m));
    for (std::size_t i = 0; i < 4; ++i) {
        // The modulo closes the outline with the edge from the bottom-left corner back to the
        // top-left one.
        for (const Point& p : detail::bord(c[i], c[(i + 1) % 4], m)) {
            // A partly wrong drawing is worse than none.
            const auto image = vers_pixel(p.x, p.y);
            if (!image) return std::nullopt;
            points.push_back(*image);
        }
    }
    return points;
}

bool contient(std::span<const double> monde, double pan, double tilt) {
    const auto c = coins(monde);
    const double x = pan;
    const double y = tilt;
    // Each edge crossed on the way from the point towards larger pans flips the answer, so an odd
    // number of crossings means inside. For a box with pan 10 to 30 and tilt -5 to 5, the point
    // (10, 0) crosses only the right edge and is inside, while (30, 0) crosses none and is
    // outside.
    bool dedans = false;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto [x1, y1] = c[i];
        const auto [x2, y2] = c[(i + 1) % 4];
        // An edge whose ends have the same tilt never counts, so the division never meets zero.
        if ((y1 > y) != (y2 > y) && x < x1 + (y - y1) * (x2 - x1) / (y2 - y1)) dedans = !dedans;
    }
    return dedans;
}

std::optional<std::array<double, 8>> ancrer(std::span<const double> rect,
                                            const VersMonde& vers_monde) {
    if (rect.size() != 4) quatre_attendues(rect.size());
    const double x = rect[0], y = rect[1], w = rect[2], h = rect[3];
    // Same corner order as coins expects, so the eight numbers can be read back without sorting.
    const std::array<Point, 4> image{Point{x, y}, Point{x + w, y}, Point{x + w, y + h},
                                     Point{x, y + h}};
    std::array<std::optional<Point>, 4> directions;
    for (std::size_t i = 0; i < 4; ++i) directions[i] = vers_monde(image[i].x, image[i].y);
    // A zone with a corner that has no direction is not anchored at all.
    std::array<double, 8> monde{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!directions[i]) return std::nullopt;
        monde[2 * i] = directions[i]->x;
        monde[2 * i + 1] = directions[i]->y;
    }
    return monde;
}

std::optional<std::array<double, 8>> ancrer_valeur(const Json& rect,
                                                   const VersMonde& vers_monde) {
    return ancrer(en_reels(rect, "ancrer"), vers_monde);
}

std::optional<Cadre> cadre_rigide(std::span<const Point> coins_deg, double pan_deg,
                                  double tilt_deg, double demi_h_deg, double demi_v_deg) {
    if (coins_deg.size() != 4) return std::nullopt;
    const double tan_h = std::tan(radians(demi_h_deg));
    const double tan_v = std::tan(radians(demi_v_deg));
    // Both tangents are divisors below. A half field of 0 gives a zero tangent and one of 100
    // degrees a negative one, and both are refused.
    if (tan_h <= 0.0 || tan_v <= 0.0) return std::nullopt;
    std::array<Vecteur, 4> d;
    for (std::size_t i = 0; i < 4; ++i) d[i] = detail::direction(coins_deg[i].x, coins_deg[i].y);

    // Averaging vectors instead of angles spares a special case where the pan wraps: corners at
    // 359 and 1 degrees have their middle near 0, not at 180.
    const Vecteur centre =
        detail::milieu(detail::milieu(d[0], d[2]), detail::milieu(d[1], d[3]));
    const double az = degres(std::atan2(centre[0], centre[2]));
    // Rounding can push the vertical component just past 1, where the arc sine would give NaN.
    const double el = degres(std::asin(std::max(-1.0, std::min(1.0, centre[1]))));
    const double dx = detail::ecart(az - pan_deg);
    const double dy = detail::ecart(el - tilt_deg);
    // The tangents of dx and dy below grow without bound near 90 degrees and change sign past it,
    // which would put a zone behind the camera back on the image.
    if (std::fabs(dx) >= DEVANT_MAX || std::fabs(dy) >= DEVANT_MAX) return std::nullopt;

    // True angles between the middles of opposite edges, not differences of azimuth: a zone
    // high above the horizon is narrower than the same azimuth span at the horizon.
    const double larg = detail::angle_entre(detail::milieu(d[0], d[3]), detail::milieu(d[1], d[2]));
    const double haut = detail::angle_entre(detail::milieu(d[0], d[1]), detail::milieu(d[3], d[2]));
    // A zone as wide as the field gets 1.0. With a half field of 30 degrees, a zone 20 degrees
    // wide gets tan(10) / tan(30), about 0.305, wherever the camera points.
    const double w = std::tan(larg / 2.0) / tan_h;
    const double h = std::tan(haut / 2.0) / tan_v;
    const double cx = 0.5 + std::tan(radians(dx)) / (2.0 * tan_h);
    // The minus sign is there because image y grows downwards while tilt grows upwards. A centre
    // demi_v_deg above the axis lands on y = 0, the top edge.
    const double cy = 0.5 - std::tan(radians(dy)) / (2.0 * tan_v);
    return Cadre{cx - w / 2.0, cy - h / 2.0, w, h};
}

std::optional<Cadre> boite(const std::optional<std::vector<Point>>& contour_) {
    if (!contour_ || contour_->empty()) return std::nullopt;
    const std::vector<Point>& c = *contour_;
    // Starting from the first point needs no artificial extremes; an outline of one point gives a
    // box of zero size.
    double x_min = c[0].x, x_max = x_min, y_min = c[0].y, y_max = y_min;
    for (std::size_t i = 1; i < c.size(); ++i) {
        const Point& p = c[i];
        if (p.x < x_min) x_min = p.x;
        if (p.x > x_max) x_max = p.x;
        if (p.y < y_min) y_min = p.y;
        if (p.y > y_max) y_max = p.y;
    }
    return Cadre{x_min, y_min, x_max - x_min, y_max - y_min};
}

}  // namespace vistrel::ptz
