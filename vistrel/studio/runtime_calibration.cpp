// What a camera's calibration and settings say: raw axis positions to degrees and back, the
// field of view at any zoom (measured first, estimated otherwise), the measured speed curves and
// their switches, the zoom-rate conversion, and the speed compensation that keeps the picture
// moving at the same pace at every zoom. Every call reads the current settings, measurements and
// axis signs; nothing is cached and nothing is sent.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::studio {

namespace {

// Multiply degrees by this to get radians for the trigonometric calls, and divide radians by it to
// get degrees back.
constexpr double RAD = std::numbers::pi / 180.0;

// The order of the nested calls settles the odd cases: lo wins if the bounds cross, and a NaN
// comes out as hi.
double borne(double v, double lo, double hi) { return std::max(lo, std::min(hi, v)); }

// Zero maps to -1, so each caller returns early on a zero speed before asking for the sign.
double signe(double v) { return v > 0.0 ? 1.0 : -1.0; }

// A null pointer counts as not usable, so callers can pass a missing or switched-off curve
// straight in.
template <typename C>
bool utilisable(const std::shared_ptr<const C>& c) {
    return c && c->usable();
}

}  // namespace

// ---- settings and measurements ----------------------------------------------------------------------

double CameraRuntime::_reglage_ptz(std::string_view cle, double defaut) const {
    // A missing key, a null, a value that does not convert and a non-finite number all end in the
    // caller's default, so callers need no checks of their own for these.
    if (!ptz_cfg.is_object()) return defaut;
    auto it = ptz_cfg.find(std::string(cle));
    if (it == ptz_cfg.end() || it->is_null()) return defaut;
    try {
        const double v = en_reel(*it);
        return std::isfinite(v) ? v : defaut;
    } catch (...) {
        return defaut;  // an empty zoom ratio: no optical zoom modelled
    }
}

// Gives a null Json, not an empty object, when the camera has no measurement; whatever takes the
// result has to accept null.
Json CameraRuntime::_mesure_fov() const {
    const auto c = camera.load();
    auto it = c->find("fov_calibration");
    return it != c->end() && it->is_object() ? *it : Json();
}

// ---- axes ---------------------------------------------------------------------------------------------

ptz::Axe CameraRuntime::axe(std::string_view nom) const {
    // The axis is resolved anew on each call from tuning, measurement, settings and sign. The
    // small converters below all pass through here, so two successive calls can see different
    // settings if the tuning changes in between.
    return ptz::Axe::resoudre(nom, *tuning.load(), _mesure_fov(), ptz_cfg, sens_axes.sens(nom));
}

double CameraRuntime::echelle_deg(std::string_view a) const { return axe(a).pente(); }

double CameraRuntime::horizon_deg() const { return axe("tilt").zero; }

double CameraRuntime::degres(std::string_view a, double valeur) const { return axe(a).degres(valeur); }

double CameraRuntime::brut(std::string_view a, double deg) const { return axe(a).brut(deg); }

// The order is fixed: the pan pair first, then the tilt pair.
std::array<double, 4> CameraRuntime::bornes_deg() const {
    const auto [pb, ph] = axe("pan").bornes();
    const auto [tb, th] = axe("tilt").bornes();
    return {pb, ph, tb, th};
}

// ---- field of view and magnification -----------------------------------------------------------------

double CameraRuntime::_fov_estime(double zoom) const {
    const double large = _reglage_ptz("fov_wide_deg", 60.0);
    const double ratio = _reglage_ptz("zoom_ratio", 0.0);
    // A ratio of 1 or less, including the 0 used when none is set, means the field stays at its
    // wide value for any zoom.
    if (ratio <= 1.0) return large;
    // Magnification grows geometrically with zoom: 1 at zoom 0, the full ratio at zoom 1. With a
    // ratio of 10, zoom 0.5 gives about 3.16.
    const double grossi = std::pow(ratio, zoom);
    // Magnification divides the tangent of the half-angle, not the angle. From 60 degrees wide at
    // ratio 10, zoom 0.5 gives about 20.7 degrees and zoom 1 about 6.6, not 6.
    return 2.0 * std::atan(std::tan(large / 2.0 * RAD) / grossi) / RAD;
}

double CameraRuntime::fov_deg(std::optional<double> zoom) const {
    // An explicit zoom wins over the last known level; both may be missing.
    const std::optional<double> z = zoom ? zoom : zoom_level.load();
    const auto courbe = fov_mesure.lire();
    if (!courbe->points().empty()) {
        // The curve receives the estimate as a callback and may still return nothing, in which
        // case the code falls through to the plain estimate. An unknown zoom is looked up as 0,
        // the wide end.
        const auto h = courbe->hfov(z.value_or(0.0), [this](double x) { return _fov_estime(x); });
        if (h) return *h;
    }
    if (!z) return _reglage_ptz("fov_wide_deg", 60.0);
    return _fov_estime(*z);
}

// Returns half-angles in degrees, horizontal then vertical. The vertical one comes from the
// horizontal tangent times the image's height over width, with 9/16 standing in until a size is
// known: a 60 degree field gives 30 and about 18.
std::pair<double, double> CameraRuntime::demi_champ_a(std::optional<double> zoom) const {
    const Taille t = size.load();
    const double aspect = t.largeur > 0 && t.hauteur > 0 ? static_cast<double>(t.hauteur) / t.largeur : 0.5625;
    const double h = fov_deg(zoom) / 2.0 * RAD;
    const double v = std::atan(std::tan(h) * aspect);
    return {h / RAD, v / RAD};
}

// Any name other than "pan" is treated as tilt.
double CameraRuntime::_champ_axe(std::string_view a, double zoom) const {
    if (a == "pan") return fov_deg(zoom);
    return 2.0 * demi_champ_a(zoom).second;
}

std::optional<double> CameraRuntime::grossissement(std::optional<double> zoom) const {
    if (!zoom && !zoom_level.load()) return std::nullopt;
    const double large = fov_deg(0.0);
    const double courant = fov_deg(zoom);
    // Written as negated comparisons so that a NaN field is refused too.
    if (!(courant > 0.0) || !(large > 0.0)) return std::nullopt;
    const double tw = std::tan(large / 2.0 * RAD);
    const double tc = std::tan(courant / 2.0 * RAD);
    if (tc <= 1e-09) return std::nullopt;
    return arrondi(tw / tc, 1);
}

// Inverts fov_deg by bisection, which relies on the field narrowing as zoom rises. Without a zoom
// ratio above 1 the answer is 0, even if a measured curve exists.
double CameraRuntime::zoom_pour_champ(double champ_deg) const {
    if (_reglage_ptz("zoom_ratio", 0.0) <= 1.0 || champ_deg <= 0.0) return 0.0;
    // These two tests settle targets outside the reachable range, so the loop starts with the
    // answer between its bounds.
    if (champ_deg >= fov_deg(0.0)) return 0.0;
    if (champ_deg <= fov_deg(1.0)) return 1.0;
    double bas = 0.0, haut = 1.0;
    // Twenty halvings shrink the interval to about one millionth, finer than the four decimals
    // kept.
    for (int i = 0; i < 20; ++i) {
        const double m = (bas + haut) / 2.0;
        if (fov_deg(m) > champ_deg) {
            bas = m;
        } else {
            haut = m;
        }
    }
    return arrondi((bas + haut) / 2.0, 4);
}

// ---- zoom-rate conversion ------------------------------------------------------------------------------

std::optional<double> CameraRuntime::pente_grossissement(std::optional<double> zoom) const {
    // Computes how fast the logarithm of magnification changes per unit of zoom, by a difference
    // over a 0.02 window. With the estimated field and a ratio of 10 this is ln 10, about 2.30, at
    // every zoom.
    const std::optional<double> connu = zoom ? zoom : zoom_level.load();
    const double z = connu ? borne(*connu, 0.0, 1.0) : 0.0;
    // Keeps the whole window inside 0 to 1: at zoom 1 it spans 0.98 to 1, at zoom 0 it spans 0 to
    // 0.02.
    const double z0 = std::max(0.0, std::min(0.98, z - 0.01));
    const double z1 = z0 + 0.02;
    try {
        const double f0 = fov_deg(z0);
        const double f1 = fov_deg(z1);
        if (!(f0 > 0.0 && f1 > 0.0)) return std::nullopt;
        const double t0 = std::tan(f0 / 2.0 * RAD);
        const double t1 = std::tan(f1 / 2.0 * RAD);
        if (t0 <= 0.0 || t1 <= 0.0) return std::nullopt;
        const double pente = std::abs(std::log(t0 / t1)) / 0.02;
        // A flat field has no useful slope. It gives no value, as an exception does, and callers
        // then use 1.0 instead of dividing by almost zero.
        if (pente > 1e-06) return pente;
    } catch (...) {
    }
    return std::nullopt;
}

// Turns a zoom speed in units per second into a signed order, through the measured curve if
// usable, otherwise in proportion to the full speed: 0.1 against 0.25 gives 0.4.
double CameraRuntime::_consigne_zoom(double u_zoom) const {
    if (u_zoom == 0.0) return 0.0;
    if (const auto cz = calib_zoom(); utilisable(cz)) return signe(u_zoom) * cz->speed_for(std::abs(u_zoom));
    const double plein = _reglage_ptz("zoom_units_s_max", 0.25);
    if (plein <= 0.0) return 0.0;
    return borne(u_zoom / plein, -1.0, 1.0);
}

double CameraRuntime::consigne_pour_taux(std::optional<double> taux) {
    if (!taux || *taux == 0.0) return 0.0;
    const double s = signe(*taux);
    const double r = std::abs(*taux);
    // Must come before the slope, which is taken at the stored zoom level.
    refresh_zoom();
    const double pente = pente_grossissement().value_or(1.0);
    // The rate is relative magnification per second; dividing by the slope gives zoom units per
    // second. At rate 0.5 and slope 2.30 that is about 0.217, or an order near 0.87 without a
    // curve.
    const double ordre = _consigne_zoom(r / pente);
    // The only clamp is on the final order, with no floor: small rates give small orders.
    return s * std::max(0.0, std::min(1.0, std::abs(ordre)));
}

// The fastest magnification rate at the wide end, which plafond_zoom takes as the pace to hold at
// other zooms.
double CameraRuntime::taux_zoom_max() const {
    const auto cz = calib_zoom();
    const double plein = utilisable(cz) ? cz->max_units_s() : _reglage_ptz("zoom_units_s_max", 0.25);
    return std::max(0.0, plein) * pente_grossissement(0.0).value_or(1.0);
}

// Where the slope is twice the wide one, the uncalibrated ceiling is 0.5; where it is gentler, the
// clamp holds it at 1.
double CameraRuntime::plafond_zoom() {
    if (!zoom_adaptatif()) return 1.0;
    return std::abs(consigne_pour_taux(taux_zoom_max()));
}

double CameraRuntime::compensate_zoom(double vitesse) {
    if (vitesse == 0.0) return 0.0;
    return signe(vitesse) * std::min(1.0, std::abs(vitesse)) * plafond_zoom();
}

// ---- speed calibration access ----------------------------------------------------------------------------

std::shared_ptr<const ptz::SpeedCalibration> CameraRuntime::calibration_axe(std::string_view a) const {
    // Switching speed calibration off hides the curves without erasing them, and callers take
    // their uncalibrated path.
    if (!etalonnage_vitesse.load()) return nullptr;
    // A missing tilt curve is never replaced by the pan's.
    return a == "pan" ? calibration.load() : tilt_calibration.load();
}

std::shared_ptr<const ptz::SpeedCalibration> CameraRuntime::calib_vitesse() const { return calibration_axe("pan"); }

std::shared_ptr<const ptz::ZoomCalibration> CameraRuntime::calib_zoom() const {
    return etalonnage_vitesse.load() ? zoom_calibration.load() : nullptr;
}

// The tuning's own switch comes first, then the older dose in the tuning, then the dose in the
// camera settings; with none of them set, the answer is adaptive. Null counts as not set at each
// step.
bool CameraRuntime::zoom_adaptatif() const {
    const auto t = tuning.load();
    if (auto it = t->find("zoom_adaptatif"); it != t->end() && !it->is_null()) return vrai(*it);
    // The older dose: adaptive from 0.5 on, and when it does not read.
    const Json* dose = nullptr;
    if (auto it = t->find("zoom_compensation"); it != t->end() && !it->is_null()) {
        dose = &*it;
    } else if (ptz_cfg.is_object()) {
        if (auto p = ptz_cfg.find("zoom_compensation"); p != ptz_cfg.end() && !p->is_null()) dose = &*p;
    }
    if (dose == nullptr) return true;
    try {
        const double d = en_reel(*dose);
        return std::isnan(d) || d >= 0.5;
    } catch (...) {
        return true;
    }
}

double CameraRuntime::_zoom_vitesse() {
    // Refresh first, so that the freshness test judges the latest state.
    refresh_zoom();
    if (zoom_frais()) {
        if (const auto z = zoom_level.load()) return *z;
    }
    // A zoom that is not fresh is taken as tele: the narrowest field, the slowest speeds.
    return 1.0;
}

double CameraRuntime::speed_factor() {
    if (!zoom_adaptatif() || !ptz.load()) return 1.0;
    const double z = _zoom_vitesse();
    // Ratio of the current field to the wide one: 20.7 over 60 gives about 0.35.
    return borne(fov_deg(z) / std::max(1e-06, fov_deg(0.0)), 0.0, 1.0);
}

void CameraRuntime::_relire_vitesses() {
    const auto c = camera.load();
    auto it = c->find("speed_calibration");
    // The pan curve sits at the top level of this object, while tilt and zoom are nested under
    // their own keys.
    const Json sc = it != c->end() && it->is_object() ? *it : Json::object();
    auto pan = ptz::SpeedCalibration::from_dict(sc);
    // A curve that does not parse stores null, so an earlier one does not linger.
    calibration.store(pan ? std::make_shared<const ptz::SpeedCalibration>(std::move(*pan)) : nullptr);
    auto tilt = sc.contains("tilt") ? ptz::SpeedCalibration::from_dict(sc["tilt"]) : std::nullopt;
    tilt_calibration.store(tilt ? std::make_shared<const ptz::SpeedCalibration>(std::move(*tilt)) : nullptr);
    auto zoom = sc.contains("zoom") ? ptz::ZoomCalibration::from_dict(sc["zoom"]) : std::nullopt;
    zoom_calibration.store(zoom ? std::make_shared<const ptz::ZoomCalibration>(std::move(*zoom)) : nullptr);
}

void CameraRuntime::_relire_champs_annexes(const Json& mesure) {
    fov_mesure_v.remplacer(ptz::CourbeFov::from_dict(mesure, "points_v"));
    const Json fc = mesure.is_object() ? mesure : Json::object();
    Json courses = Json::object();
    // Both keys are present in the stored object, with null marking a travel that was not
    // measured.
    courses["pan"] = fc.contains("course_pan") ? fc["course_pan"] : Json();
    courses["tilt"] = fc.contains("course_tilt") ? fc["course_tilt"] : Json();
    fov_courses.store(std::make_shared<const Json>(std::move(courses)));
    ptz::Point centre{0.5, 0.5};
    if (auto it = fc.find("centre"); it != fc.end() && it->is_array() && it->size() == 2) {
        try {
            centre = ptz::Point{en_reel((*it)[0]), en_reel((*it)[1])};
        } catch (...) {
            centre = ptz::Point{0.5, 0.5};
        }
    }
    axe_optique.store(std::make_shared<const ptz::Point>(centre));
}

// Field and speed lookups use the parsed copies stored here, so this has to run after the camera's
// calibration data changes. The zoom is invalidated last, once the new curves are in place.
void CameraRuntime::relire_etalonnage() {
    _relire_vitesses();
    const Json mesure = _mesure_fov();
    fov_mesure.remplacer(ptz::CourbeFov::from_dict(mesure));
    _relire_champs_annexes(mesure);
    invalidate_zoom();
}

// ---- speed compensation and ceilings ------------------------------------------------------------------------

std::pair<double, double> CameraRuntime::plafonds_pan_tilt() {
    if (!zoom_adaptatif()) return {1.0, 1.0};
    const double z = _zoom_vitesse();
    const double plein = _reglage_ptz("fov_per_s_max", 1.2);
    double plafonds[2] = {0.0, 0.0};
    const std::string_view axes[2] = {"pan", "tilt"};
    for (int i = 0; i < 2; ++i) {
        const auto calib = calibration_axe(axes[i]);
        const double champ = _champ_axe(axes[i], z);
        // The setting counts fields of view per second, so 1.2 with a 20 degree field asks the
        // curve for 24 degrees per second. Without a usable curve, the ceiling is the ratio of the
        // current field to the wide one.
        const double maximum = utilisable(calib) ? calib->speed_for(plein * champ)
                                                 : champ / std::max(1e-06, _champ_axe(axes[i], 0.0));
        plafonds[i] = borne(maximum, 0.0, 1.0);
    }
    return {plafonds[0], plafonds[1]};
}

double CameraRuntime::plafond_pan_tilt() { return plafonds_pan_tilt().first; }

std::pair<double, double> CameraRuntime::compensate(double pan, double tilt) {
    if (pan == 0.0 && tilt == 0.0) return {0.0, 0.0};
    const auto [pp, pt] = plafonds_pan_tilt();
    const bool adaptatif = zoom_adaptatif();
    auto une = [&](std::string_view a, double v, double plafond) {
        const auto calib = calibration_axe(a);
        // Without a curve the ceiling simply scales the request; with adaptation off the ceiling
        // is 1 and the request passes unchanged.
        if (v == 0.0 || !adaptatif || !utilisable(calib)) return v * plafond;
        const double fraction = std::min(1.0, std::abs(v));
        // Full deflection returns the ceiling itself, with no trip through the curve and back.
        if (fraction >= 1.0) return std::copysign(plafond, v);
        // A fraction of the ceiling's real speed: a motor's response is convex, so a fraction of
        // the command would leave the first half of the slider nearly dead.
        const double cible = fraction * calib->deg_s_for(plafond);
        const double consigne = calib->speed_for(cible, false);
        // The inverse lookup may land slightly above the ceiling, so it is capped before the sign
        // is restored.
        return std::copysign(std::min(consigne, plafond), v);
    };
    return {une("pan", pan, pp), une("tilt", tilt, pt)};
}

std::pair<double, double> CameraRuntime::compensate_suivi(double pan, double tilt) {
    auto valeurs = compensate(pan, tilt);
    if (!zoom_adaptatif()) return valeurs;
    auto seuil = [&](std::string_view a, double v) {
        const auto calib = calibration_axe(a);
        if (v == 0.0 || !utilisable(calib)) return v;
        // A tracking correction never sits in the motor's dead zone.
        return std::copysign(std::max(std::abs(v), calib->min_speed()), v);
    };
    return {seuil("pan", valeurs.first), seuil("tilt", valeurs.second)};
}

Json CameraRuntime::compensation_etat() {
    // Computed first because, when adaptive, it refreshes the zoom that zoom_frais judges below.
    // zoom_prudent then tells that these ceilings assume full tele.
    const auto [pp, pt] = plafonds_pan_tilt();
    Json e = Json::object();
    e["plafond"] = pp;
    e["plafond_tilt"] = pt;
    e["zoom_prudent"] = zoom_adaptatif() && !zoom_frais();
    e["pan_calibrated"] = calibration_axe("pan") != nullptr;
    e["tilt_calibrated"] = calibration_axe("tilt") != nullptr;
    return e;
}

}  // namespace vistrel::studio
