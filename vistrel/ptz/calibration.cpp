#include "vistrel/ptz/calibration.hpp"

#include <algorithm>
#include <cmath>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel::ptz {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.ptz.calibration"); }

std::vector<PointVitesse> filtrer(std::vector<PointVitesse> bruts) {
    std::vector<PointVitesse> gardes;
    gardes.reserve(bruts.size());
    for (const auto& [v, w] : bruts) {
        // Written so that NaN fails every test.
        if (v > 0.0 && v <= 1.0 && std::isfinite(w) && w > 0.0) gardes.emplace_back(v, w);
    }
    std::sort(gardes.begin(), gardes.end());
    return gardes;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Curves

SpeedCalibration::SpeedCalibration(std::vector<PointVitesse> points)
    : points_(_sans_zone_morte(filtrer(std::move(points)))) {}

double SpeedCalibration::min_speed() const { return points_.empty() ? 0.0 : points_.front().first; }

double SpeedCalibration::max_deg_s() const { return points_.empty() ? 0.0 : points_.back().second; }

std::vector<PointVitesse> SpeedCalibration::_sans_zone_morte(std::vector<PointVitesse> points) {
    // At the start threshold the motor only trembles: that reading has a slope far under the
    // next command's, which never happens further up a motor curve.
    std::size_t debut = 0;
    while (points.size() - debut >= 2) {
        const auto [v1, w1] = points[debut];
        const auto [v2, w2] = points[debut + 1];
        if (v1 > 0.0 && v2 > 0.0 && w1 / v1 < BRUIT_ZONE_MORTE * (w2 / v2)) {
            ++debut;
        } else {
            break;
        }
    }
    points.erase(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(debut));
    return points;
}

std::optional<double> SpeedCalibration::_exposant(double v1, double w1, double v2, double w2) {
    // A segment is a straight line in log-log scale: the chord of a convex curve promises speeds
    // the camera does not reach. A nearly flat segment (a plateau) stays a straight line.
    if (v1 <= 0.0 || v2 <= v1 || w1 <= 0.0 || w2 <= w1) return std::nullopt;
    const double p = std::log(w2 / w1) / std::log(v2 / v1);
    if (p >= 0.2) return p;
    return std::nullopt;
}

double SpeedCalibration::speed_for(double deg_s, bool plancher) const {
    if (deg_s <= 0.0 || points_.empty()) return 0.0;
    const auto [v0, w0] = points_.front();
    if (deg_s <= w0) {
        // Slightly too fast is better than a motor that does not start.
        if (plancher) return v0;
        return v0 * deg_s / w0;
    }
    for (std::size_t i = 0; i + 1 < points_.size(); ++i) {
        const auto [v1, w1] = points_[i];
        const auto [v2, w2] = points_[i + 1];
        if (!(deg_s <= w2)) continue;
        const auto p = _exposant(v1, w1, v2, w2);
        if (!p || *p <= 0.0) {
            const double t = w2 > w1 ? (deg_s - w1) / (w2 - w1) : 1.0;
            return v1 + t * (v2 - v1);
        }
        return v1 * std::pow(deg_s / w1, 1.0 / *p);
    }
    // Never more than the fastest measured command: 1.0 would promise a reserve that may not exist.
    return points_.back().first;
}

double SpeedCalibration::deg_s_for(double consigne) const {
    const double v = std::fabs(consigne);
    if (v <= 0.0 || points_.empty()) return 0.0;
    if (v < points_.front().first) return 0.0;
    for (std::size_t i = 0; i + 1 < points_.size(); ++i) {
        const auto [v1, w1] = points_[i];
        const auto [v2, w2] = points_[i + 1];
        if (!(v <= v2)) continue;
        const auto p = _exposant(v1, w1, v2, w2);
        if (!p || *p <= 0.0) {
            const double t = v2 > v1 ? (v - v1) / (v2 - v1) : 1.0;
            return w1 + t * (w2 - w1);
        }
        return w1 * std::pow(v / v1, *p);
    }
    return points_.back().second;
}

Json SpeedCalibration::to_dict() const {
    Json liste = Json::array();
    for (const auto& [v, w] : points_) liste.push_back(Json::array({arrondi(v, 3), arrondi(w, 2)}));
    Json d = Json::object();
    d["points"] = std::move(liste);
    return d;
}

std::optional<std::vector<PointVitesse>> SpeedCalibration::lire_points(const Json& data) {
    if (!data.is_object()) return std::nullopt;
    const Json* points = membre(data, "points");
    if (!points || !points->is_array()) return std::nullopt;
    std::vector<PointVitesse> paires;
    paires.reserve(points->size());
    for (const Json& element : *points) {
        if (!element.is_array() || element.size() != 2) return std::nullopt;
        try {
            paires.emplace_back(en_reel(element[0]), en_reel(element[1]));
        } catch (const Erreur&) {
            return std::nullopt;
        }
    }
    return paires;
}

std::optional<SpeedCalibration> SpeedCalibration::from_dict(const Json& data) {
    auto paires = lire_points(data);
    if (!paires) return std::nullopt;
    SpeedCalibration c(std::move(*paires));
    if (!c.usable()) return std::nullopt;
    return c;
}

std::optional<ZoomCalibration> ZoomCalibration::from_dict(const Json& data) {
    auto paires = lire_points(data);
    if (!paires) return std::nullopt;
    ZoomCalibration c(std::move(*paires));
    if (!c.usable()) return std::nullopt;
    return c;
}

// ---------------------------------------------------------------------------------------------
// Measurement

namespace {

Sommeil sommeil_ou_systeme(const Sommeil& s) {
    if (s) return s;
    return [](double secondes) { horloge_systeme().dormir(secondes); };
}

bool refuse(const Resultat& r) { return r.has_value() && !*r; }

void verifier_duree(double duration) {
    // Every speed is divided by it: zero or less would turn each point into nonsense.
    if (!(duration > 0.0)) throw ErreurValeur("durée de segment positive requise");
}

}  // namespace

SpeedCalibration measure(PTZBackend& ptz, const OptionsMesure& o) {
    if (o.axis != "pan" && o.axis != "tilt") throw ErreurValeur("axe pan ou tilt requis");
    verifier_duree(o.duration);
    const bool pan = o.axis == "pan";
    const Sommeil sleep = sommeil_ou_systeme(o.sleep);

    auto move = [&](double speed) {
        const Resultat r = pan ? ptz.move(speed, 0.0) : ptz.move(0.0, speed);
        // Only an explicit refusal counts: a backend that cannot tell is measured normally.
        if (refuse(r)) throw ErreurExecution("ordre moteur refusé pendant l'étalonnage");
    };
    auto position = [&]() -> double {
        const auto p = ptz.get_position();
        std::optional<double> champ;
        if (p) champ = pan ? p->pan : p->tilt;
        if (!champ) throw ErreurExecution("cette caméra ne publie pas sa position (GetStatus)");
        return *champ;
    };
    auto segment = [&](double speed) {
        const double debut = position();
        move(speed);
        sleep(o.duration);
        move(0.0);
        sleep(o.settle);
        return std::fabs(position() - debut);
    };
    // A segment pushed against an end stop would measure a false speed.
    auto recentre = [&]() {
        const double p = position();
        if (std::fabs(p) < 0.55) return;
        move(p > 0.0 ? -0.6 : 0.6);
        sleep(std::fabs(p) * 1.5);
        move(0.0);
        sleep(o.settle);
    };
    // Whatever happened, the axis is stopped and then every motor: the stop leaves even when
    // the axis order was refused.
    auto nettoyer = [&]() noexcept {
        try {
            move(0.0);
        } catch (...) {
        }
        try {
            ptz.stop();
        } catch (...) {
        }
    };

    std::vector<PointVitesse> points;
    const double demi_course = o.pan_range_deg / 2.0;
    try {
        recentre();
        const std::size_t n = o.speeds.size();
        for (std::size_t i = 0; i < n; ++i) {
            const double speed = o.speeds[i];
            if (o.progress) {
                o.progress("Étalonnage " + o.axis + " " + std::to_string(i + 1) + "/" + std::to_string(n) +
                           " — consigne " + fixe(speed, 2));
            }
            const double aller = segment(+speed);
            const double retour = segment(-speed);
            const double unites_s = (aller + retour) / 2.0 / o.duration;
            if (unites_s * o.duration < STILL) {
                log().info("Étalonnage : consigne %.2f → immobile", speed);
                continue;
            }
            const double deg_s = unites_s * demi_course;
            points.emplace_back(speed, deg_s);
            log().info("Étalonnage : consigne %.2f → %.1f °/s", speed, deg_s);
            recentre();
        }
    } catch (...) {
        nettoyer();
        throw;
    }
    nettoyer();
    return SpeedCalibration(std::move(points));
}

ZoomCalibration measure_zoom(PTZBackend& ptz, const OptionsMesureZoom& o) {
    verifier_duree(o.duration);
    const Sommeil sleep = sommeil_ou_systeme(o.sleep);

    auto position = [&]() -> double {
        const auto p = ptz.get_position();
        if (!p || !p->zoom) throw ErreurExecution("cette caméra ne publie pas son zoom (GetStatus)");
        return *p->zoom;
    };
    // The wide end stop is the only reproducible starting point. The zoom orders' results are
    // not examined: a lost order shows as a small or missing displacement.
    auto au_grand_angle = [&]() {
        ptz.zoom(-1.0);
        sleep(2.5);
        ptz.zoom(0.0);
        sleep(o.settle);
    };
    // Each order in its own guard: a zoom stop that fails must not keep the general stop from
    // leaving, or a failed calibration could leave the lens moving.
    auto nettoyer = [&]() noexcept {
        try {
            ptz.zoom(0.0);
        } catch (...) {
        }
        try {
            ptz.stop();
        } catch (...) {
        }
    };

    std::vector<PointVitesse> points;
    try {
        const std::size_t n = o.speeds.size();
        for (std::size_t i = 0; i < n; ++i) {
            const double speed = o.speeds[i];
            if (o.progress) {
                o.progress("Zoom " + std::to_string(i + 1) + "/" + std::to_string(n) + " — consigne " + fixe(speed, 2));
            }
            au_grand_angle();
            const double debut = position();
            ptz.zoom(+speed);
            sleep(o.duration);
            ptz.zoom(0.0);
            sleep(o.settle);
            const double course = std::fabs(position() - debut);
            if (course < STILL_ZOOM) {
                log().info("Étalonnage zoom : consigne %.2f → immobile", speed);
                continue;
            }
            if (position() >= 0.99) {
                log().info("Étalonnage zoom : consigne %.2f → butée atteinte, point ignoré", speed);
                continue;
            }
            const double unites_s = course / o.duration;
            points.emplace_back(speed, unites_s);
            log().info("Étalonnage zoom : consigne %.2f → %.3f unité/s", speed, unites_s);
        }
    } catch (...) {
        nettoyer();
        throw;
    }
    nettoyer();
    return ZoomCalibration(std::move(points));
}

}  // namespace vistrel::ptz
