/*
 * Turns clicks on a fixed detail into camera geometry, and keeps the measured fields as a curve
 * over zoom. Each solver refuses non-finite numbers first, then checks its ranges, then applies a
 * closed formula or a numerical search for one unknown; a refusal is thrown. The curve behaves as
 * a value: a change copies it, and the shared holder publishes the copy through an atomic pointer,
 * starting again if another thread published first. Reading a field interpolates between measured
 * points, and leans on the caller's model outside them.
 */
#include "vistrel/ptz/fov.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <numbers>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/valeur.hpp"
#include "vistrel/ptz/projection.hpp"

namespace vistrel::ptz {

namespace {

constexpr double INFINI = std::numeric_limits<double>::infinity();

double radians(double deg) { return deg * (std::numbers::pi / 180.0); }
double degres(double rad) { return rad * (180.0 / std::numbers::pi); }

// max(0, min(1, z)): a NaN zoom becomes 1, as everywhere else a zoom is bounded.
double borner_zoom(double z) { return std::max(0.0, std::min(1.0, z)); }

// Orders by zoom, then by field. Two points at one zoom therefore end up with the smaller field
// first, which the constructor's decreasing test refuses.
void trier(std::vector<PointFov>& points) { std::sort(points.begin(), points.end()); }

void verifier_finis(std::initializer_list<double> valeurs) {
    for (double v : valeurs) {
        if (!std::isfinite(v)) throw ErreurValeur(MESURE_NON_FINIE);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Curve

CourbeFov::CourbeFov(std::vector<PointFov> points, const Json& origines) {
    if (origines.is_object()) {
        for (const auto& [cle, label] : origines.items()) {
            try {
                // Keys are reduced to thousandths, so "0.25" and "0.250" both become 250 and the
                // one read last wins. Parsing the key and reading the label both sit in the try:
                // either one failing loses this entry alone.
                origines_[cle_zoom(reel_depuis_texte(cle))] = texte_de(label);
            } catch (const Erreur&) {
                // a key that is no zoom is skipped, the others kept
            }
        }
    }
    std::vector<PointFov> gardes;
    gardes.reserve(points.size());
    for (const auto& [zoom, champ] : points) {
        // Impossible fields, NaN included, are dropped before the order test, so one of them does
        // not condemn the curve. Clamping comes first too: zooms 1.2 and 1.5 both become 1.0 and
        // then count as two points at one zoom.
        if (champ != 0.0 && champ > CHAMP_MIN && champ < CHAMP_MAX) gardes.emplace_back(borner_zoom(zoom), champ);
    }
    trier(gardes);
    for (std::size_t i = 1; i < gardes.size(); ++i) {
        // Zooming in must narrow the field. Equality is refused as well, so (0.2, 40) followed by
        // (0.5, 40) rejects the curve.
        if (gardes[i].second >= gardes[i - 1].second) {
            rejetee_ = true;
            break;
        }
    }
    // On rejection the points stay empty, while the labels read above are kept.
    if (!rejetee_) points_ = std::move(gardes);
}

// Integer keys let a label be found without comparing doubles: 0.25 gives 250, and 0.1234 gives
// 123.
std::int64_t CourbeFov::cle_zoom(double zoom) { return arrondi_int(arrondi(zoom, 3) * 1000.0); }

std::string CourbeFov::origine(double zoom) const {
    const auto it = origines_.find(cle_zoom(zoom));
    return it == origines_.end() ? std::string() : it->second;
}

// Works on a copy, so readers of this curve see no change. The new point takes the place of its
// close neighbours: with a point at 0.50, adding one at 0.52 removes the old point and its label
// 500, then writes label 520.
CourbeFov CourbeFov::ajouter(double zoom, double hfov_deg, std::string_view origine) const {
    CourbeFov c = *this;
    const double z = borner_zoom(zoom);
    std::vector<PointFov> gardes;
    gardes.reserve(points_.size() + 1);
    for (const auto& p : points_) {
        if (std::fabs(p.first - z) < MEME_ZOOM) {
            // Old labels must go before the new one is written below. When both zooms share a key,
            // the reverse order would erase the new label.
            c.origines_.erase(cle_zoom(p.first));
        } else {
            gardes.push_back(p);
        }
    }
    gardes.emplace_back(z, hfov_deg);
    trier(gardes);
    c.points_ = std::move(gardes);
    if (!origine.empty()) c.origines_[cle_zoom(z)] = std::string(origine);
    return c;
}

// Starts from a full copy, so the rejected flag and the labels of the remaining points carry over;
// only the points are rebuilt. Labels are looked up in this curve, not in the copy being edited,
// so an erasure cannot change the verdict on a later point with the same key.
CourbeFov::Oubli CourbeFov::oublier(std::string_view origine) const {
    Oubli r{*this, 0};
    std::vector<PointFov> gardes;
    gardes.reserve(points_.size());
    for (const auto& p : points_) {
        const std::string label = this->origine(p.first);
        // A point of unknown origin goes with either: no action could ever erase it otherwise.
        if (label == origine || label.empty()) {
            r.courbe.origines_.erase(cle_zoom(p.first));
            ++r.retires;
        } else {
            gardes.push_back(p);
        }
    }
    r.courbe.points_ = std::move(gardes);
    return r;
}

CourbeFov CourbeFov::rejeter() const {
    CourbeFov c = *this;
    c.points_.clear();
    c.rejetee_ = true;
    return c;
}

std::optional<double> CourbeFov::_possible(double champ) {
    // Both comparisons are false for NaN, so a NaN computed from a model also yields nothing.
    if (champ > CHAMP_MIN && champ < CHAMP_MAX) return champ;
    return std::nullopt;
}

std::optional<double> CourbeFov::hfov(double zoom, const ModeleFov& modele) const {
    if (points_.empty()) return std::nullopt;
    const double z = borner_zoom(zoom);
    const PointFov& premier = points_.front();
    const PointFov& dernier = points_.back();
    // A zoom exactly on an end point comes here too; with a model the ratio is then 1 and the
    // measured field comes back.
    if (points_.size() == 1 || z <= premier.first || z >= dernier.first) {
        // Beyond the measured points the estimate gives the shape, scaled through the nearest
        // measured point: one measurement already corrects the whole curve.
        const auto [z0, f0] = z <= premier.first ? premier : dernier;
        if (!modele) return f0;
        const double reference = modele(z0);
        // A reference of zero or less cannot serve as a divisor, so the measured field is used
        // flat.
        if (reference <= 0.0) return f0;
        // With one point (0, 60°) and a model giving 50° at zoom 0 and 25° at zoom 0.5, the field
        // at 0.5 is 60 × 25 / 50 = 30°.
        return _possible(f0 * modele(z) / reference);
    }
    // Here the zoom lies strictly between the first and last points, and the points are sorted, so
    // some segment contains it.
    for (std::size_t i = 0; i + 1 < points_.size(); ++i) {
        const auto [z1, f1] = points_[i];
        const auto [z2, f2] = points_[i + 1];
        if (z1 <= z && z <= z2) {
            // Geometric between the two fields: a zoom multiplies the field, it does not add to it.
            const double t = z2 > z1 ? (z - z1) / (z2 - z1) : 0.0;
            // Halfway between 60° and 15° this gives 30°, the geometric mean, where a straight
            // line would give 37.5°.
            return _possible(std::exp(std::log(f1) + t * (std::log(f2) - std::log(f1))));
        }
    }
    return std::nullopt;
}

// The rejected flag is not written: the constructor derives it again from the points on reading. A
// label key of 250 is written "0.250", which parses back to 250.
Json CourbeFov::to_dict() const {
    Json points = Json::array();
    for (const auto& [z, f] : points_) points.push_back(Json::array({arrondi(z, 3), arrondi(f, 2)}));
    Json origines = Json::object();
    for (const auto& [cle, label] : origines_) origines[fixe(static_cast<double>(cle) / 1000.0, 3)] = label;
    Json d = Json::object();
    d["points"] = std::move(points);
    d["origines"] = std::move(origines);
    return d;
}

CourbeFov CourbeFov::from_dict(const Json& data, std::string_view cle) {
    if (!data.is_object()) return CourbeFov();
    const Json* pts = membre(data, cle);
    const Json* org = membre(data, "origines");
    std::vector<PointFov> points;
    if (pts && !pts->is_null()) {
        // Points are read all or nothing: one malformed pair discards the labels too. A missing or
        // null list is accepted, and gives a curve holding labels alone. Fields out of range are
        // left for the constructor to filter.
        if (!pts->is_array()) return CourbeFov();
        points.reserve(pts->size());
        for (const Json& item : *pts) {
            if (!item.is_array() || item.size() != 2) return CourbeFov();
            try {
                points.emplace_back(en_reel(item[0]), en_reel(item[1]));
            } catch (const Erreur&) {
                return CourbeFov();
            }
        }
    }
    return CourbeFov(std::move(points), org && org->is_object() ? *org : Json());
}

CourbeFovPartagee::CourbeFovPartagee(CourbeFov courbe)
    : courbe_(std::make_shared<const CourbeFov>(std::move(courbe))) {}

void CourbeFovPartagee::remplacer(CourbeFov courbe) {
    // Stores without looking at the current curve, so a change published just before is
    // overwritten, unlike in the two methods below.
    courbe_.store(std::make_shared<const CourbeFov>(std::move(courbe)));
}

void CourbeFovPartagee::ajouter(double zoom, double hfov_deg, std::string_view origine) {
    // Two changes at once: the one that loses the exchange starts again from the winner's curve.
    auto ancienne = courbe_.load();
    for (;;) {
        auto nouvelle = std::make_shared<const CourbeFov>(ancienne->ajouter(zoom, hfov_deg, origine));
        // A failed exchange loads the current pointer into `ancienne`, so the next pass applies
        // the change to the latest curve. A spurious failure costs one more pass.
        if (courbe_.compare_exchange_weak(ancienne, nouvelle)) return;
    }
}

int CourbeFovPartagee::oublier(std::string_view origine) {
    auto ancienne = courbe_.load();
    for (;;) {
        auto r = ancienne->oublier(origine);
        auto nouvelle = std::make_shared<const CourbeFov>(std::move(r.courbe));
        // The count belongs to the attempt that was published, not to one that lost the exchange.
        if (courbe_.compare_exchange_weak(ancienne, nouvelle)) return r.retires;
    }
}

// ---------------------------------------------------------------------------------------------
// Two pointings and reframing

double hfov_deux_pointages(double u1, double u2, double delta_deg) {
    verifier_finis({u1, u2, delta_deg});
    const double s = std::fabs(u1 - u2);
    const double delta = std::fabs(delta_deg);
    if (s < ECART_MIN) {
        throw ErreurValeur("pointages trop proches (" + fixe(s, 2) +
                           " de largeur d'image) : déplacez davantage le détail entre les deux clics");
    }
    if (delta < 0.2) throw ErreurValeur("la caméra n'a presque pas tourné entre les deux pointages");
    if (delta >= 179.0) throw ErreurValeur("rotation trop grande : le détail ne peut pas être resté dans le champ");
    // The unknown is t = tan(F/2), found by matching the angle between the two sight lines to the
    // rotation. With u1 = 0, u2 = 1 and a 30° turn, t = tan 30° ≈ 0.577 and the field is 60°.
    const double voulu = radians(delta);
    auto ecart = [&](double t) { return std::fabs(std::atan(u1 * t) - std::atan(u2 * t)); };
    double bas = 1e-06;
    // A t of 60 corresponds to a field of about 178.1°, the widest this search can return.
    double haut = 60.0;
    if (ecart(haut) < voulu) {
        throw ErreurValeur("rotation incompatible avec le déplacement observé — vérifiez que c'est bien le même détail");
    }
    // With both pointings on one side the displacement rises then falls: the bisection then
    // ends on the smallest t that reaches the rotation.
    for (int i = 0; i < 80; ++i) {
        const double milieu = (bas + haut) / 2.0;
        // Throughout, `haut` is a t that reaches the rotation; the check before the loop
        // establishes this for its starting value.
        if (ecart(milieu) < voulu) {
            bas = milieu;
        } else {
            haut = milieu;
        }
    }
    return degres(2.0 * std::atan((bas + haut) / 2.0));
}

ChampsMesures mesure_deux_axes(double u1, double v1, double u2, double v2, double dpan_deg, double dtilt_deg) {
    // All six values are checked here, ahead of the per-axis attempts. Otherwise the refusal of an
    // unreadable value would be caught as one axis's failure, and lost if the other axis was
    // solved.
    verifier_finis({u1, v1, u2, v2, dpan_deg, dtilt_deg});
    ChampsMesures r;
    std::vector<std::string> refus;
    try {
        r.hfov_deg = hfov_deux_pointages(u1, u2, dpan_deg);
    } catch (const ErreurValeur& e) {
        refus.push_back(std::string("horizontal : ") + e.what());
    }
    try {
        r.vfov_deg = hfov_deux_pointages(v1, v2, dtilt_deg);
    } catch (const ErreurValeur& e) {
        refus.push_back(std::string("vertical : ") + e.what());
    }
    // One solved axis is an answer: a purely horizontal movement says nothing of the vertical.
    if (r.hfov_deg || r.vfov_deg) return r;
    std::string message;
    for (const auto& m : refus) message += (message.empty() ? "" : " ; ") + m;
    throw ErreurValeur(message);
}

double hfov_par_recadrage(double hfov_depart, double largeur_depart, double largeur_arrivee,
                          std::optional<double> hauteur_depart, std::optional<double> hauteur_arrivee) {
    verifier_finis({hfov_depart, largeur_depart, largeur_arrivee});
    if (hauteur_depart) verifier_finis({*hauteur_depart});
    if (hauteur_arrivee) verifier_finis({*hauteur_arrivee});
    if (largeur_depart <= 0.0 || largeur_arrivee <= 0.0) throw ErreurValeur("un cadre de largeur nulle ne mesure rien");
    if (!(0.0 < hfov_depart && hfov_depart < 180.0)) throw ErreurValeur("champ de départ hors du possible");
    // A fixed detail framed at the centre covers tan(θ/2) / tan(F/2) of the width: the ratio of
    // the frames is the ratio of the magnifications.
    double r = largeur_arrivee / largeur_depart;
    // The height is used only when both heights are given and positive; otherwise the width ratio
    // stands alone.
    if (hauteur_depart && hauteur_arrivee && *hauteur_depart != 0.0 && *hauteur_arrivee != 0.0 &&
        *hauteur_depart > 0.0) {
        const double r_h = *hauteur_arrivee / *hauteur_depart;
        if (r_h > 0.0) {
            // The logarithm treats either axis being the larger alike. Ratios 2.0 and 1.8 differ
            // by ln(1.111) ≈ 0.105 and pass, giving r ≈ 1.90; 2.0 and 1.7 differ by about 0.163
            // and are refused.
            const double d = std::fabs(std::log(r / r_h));
            if (d > DESACCORD_MAX) {
                throw ErreurValeur("la largeur et la hauteur du cadre ne disent pas la même chose (" + fixe(d * 100.0, 0) +
                                   " % d'écart) : les deux tracés n'entourent pas le même détail");
            }
            // A zoom enlarges both axes by one factor: the height is a second reading of it.
            r = std::sqrt(r * r_h);
        }
    }
    // The refused band runs from about 0.87 to 1.15, so zooming out (r below 1) measures as well
    // as zooming in.
    if (1.0 / RAPPORT_MIN < r && r < RAPPORT_MIN) {
        throw ErreurValeur(
            "le cadre n'a pas assez changé de taille : zoomez davantage entre les deux tracés (au moins 15 %)");
    }
    // From 60°, a frame twice as wide gives tan 30° / 2 ≈ 0.289, hence a field of about 32.2°.
    return degres(2.0 * std::atan(std::tan(radians(hfov_depart) / 2.0) / r));
}

// ---------------------------------------------------------------------------------------------
// Three pointings; elevation from a pan

ChampEchelle resoudre_trois_pointages(double u1, double u2, double u3, double dn1, double dn2) {
    verifier_finis({u1, u2, u3, dn1, dn2});
    dn1 = std::fabs(dn1);
    dn2 = std::fabs(dn2);
    if (std::fabs(u1 - u2) < ECART_MIN || std::fabs(u2 - u3) < ECART_MIN) {
        throw ErreurValeur("chaque déplacement doit couvrir au moins 15 % de l'image : déplacez davantage le détail");
    }
    if (dn1 < 0.0001 || dn2 < 0.0001) throw ErreurValeur("la caméra n'a presque pas tourné sur l'un des deux déplacements");
    // The projection is not linear, so the ratio of the two angles depends on the field alone,
    // whatever the scale of the raw units.
    const double voulu = dn1 / dn2;
    auto rapport = [&](double t) {
        const double a = std::fabs(std::atan(u1 * t) - std::atan(u2 * t));
        const double b = std::fabs(std::atan(u2 * t) - std::atan(u3 * t));
        // Avoids 0/0, whose NaN would make the sign tests below fail.
        return b == 0.0 ? INFINI : a / b;
    };
    // For a narrow field atan(x) ≈ x, and the angle ratio tends to this ratio of slides whatever
    // the field. Pointings 0, 0.2 and 1 give 0.25 here, against about 0.336 for a 90° field: that
    // gap is what reveals the field, so less than 1 % is refused.
    const double lineaire = std::fabs(u1 - u2) / std::fabs(u2 - u3);
    if (std::fabs(voulu - lineaire) / std::max(voulu, lineaire) < 0.01) {
        throw ErreurValeur(
            "impossible de séparer champ et échelle : faites cette mesure au GRAND ANGLE (dézoomez à fond), avec un "
            "premier déplacement PETIT près du centre et un second GRAND jusqu'au bord");
    }
    std::optional<std::pair<double, double>> encadrement;
    // Scans t from 0.0001 to 100, each step about 12 % above the last, and keeps the first
    // interval where the difference changes sign or touches zero. If several fields fit, the
    // narrowest bracket found is thus the one refined.
    double precedent = std::pow(10.0, -80 / 20.0);
    for (int k = -79; k <= 40 && !encadrement; ++k) {
        const double t = std::pow(10.0, k / 20.0);
        if ((rapport(precedent) - voulu) * (rapport(t) - voulu) <= 0.0) encadrement.emplace(precedent, t);
        precedent = t;
    }
    if (!encadrement) {
        throw ErreurValeur(
            "rotations incompatibles avec les déplacements — vérifiez que c'est bien le même détail aux trois pointages");
    }
    auto [bas, haut] = *encadrement;
    for (int i = 0; i < 80; ++i) {
        const double milieu = (bas + haut) / 2.0;
        // Keeps the half in which the sign changes, whether the ratio rises or falls with t.
        if ((rapport(milieu) - voulu) * (rapport(bas) - voulu) <= 0.0) {
            haut = milieu;
        } else {
            bas = milieu;
        }
    }
    const double t = (bas + haut) / 2.0;
    const double champ = degres(2.0 * std::atan(t));
    if (!(1.0 < champ && champ < 175.0)) throw ErreurValeur("champ résolu hors de toute optique réelle — recommencez les pointages");
    // Solved degrees over raw units for the first movement: 10° for 0.05 units gives 200 degrees
    // per unit. The earlier minimum on `dn1` keeps the divisor away from zero.
    const double k = degres(std::fabs(std::atan(u1 * t) - std::atan(u2 * t))) / dn1;
    return {champ, k};
}

Elevation elevation_par_panoramique(double u1, double v1, double u2, double v2, double dpan_deg, double demi_h_deg,
                                    double demi_v_deg, double dtilt_deg) {
    verifier_finis({u1, v1, u2, v2, dpan_deg, demi_h_deg, demi_v_deg, dtilt_deg});
    if (std::fabs(dpan_deg) < 3.0) {
        throw ErreurValeur("la caméra n'a presque pas tourné : faites un panoramique d'au moins un quart d'image");
    }
    if (std::fabs(u2 - u1) < ECART_MIN) throw ErreurValeur("le détail n'a presque pas bougé à l'écran : tournez davantage");
    // With the published pan growing, a fixed detail slides towards smaller u.
    if ((u2 - u1) * dpan_deg > 0.0) {
        throw ErreurValeur(
            "le détail est parti du même côté que la caméra : le sens du pan publié par cette caméra est inversé par "
            "rapport à la convention ONVIF");
    }
    // Converts from −1..1 to image fractions 0..1, so u = 0 becomes 0.5 and the residuals below
    // are fractions of the image.
    const Point f1{(u1 + 1.0) / 2.0, (v1 + 1.0) / 2.0};
    const Point vise{(u2 + 1.0) / 2.0, (v2 + 1.0) / 2.0};
    // Where the first click's direction lands after the pan if the camera looked at elevation e.
    auto predit = [&](double e) {
        const Point dir = pixel_vers_angles(f1.x, f1.y, 0.0, e, demi_h_deg, demi_v_deg);
        return angles_vers_pixel(dir.x, dir.y, dpan_deg, e + dtilt_deg, demi_h_deg, demi_v_deg);
    };
    auto residu = [&](double e) {
        const auto p = predit(e);
        // An elevation for which the detail has no position on screen scores infinity, so it loses
        // to one that predicts a point.
        return p ? std::hypot(p->x - vise.x, p->y - vise.y) : INFINI;
    };
    // The lowest elevation wins a tie.
    double meilleur = -356 * 0.25;
    double r_meilleur = residu(meilleur);
    // Tries −89° to 89° in quarter degrees first, because the refinement that follows only
    // descends into the dip it starts in.
    for (int k = -355; k <= 356; ++k) {
        const double e = k * 0.25;
        const double r = residu(e);
        if (r < r_meilleur) {
            meilleur = e;
            r_meilleur = r;
        }
    }
    // Golden-section search: each pass discards the end beyond the worse probe and keeps about
    // 61.8 % of the interval, so sixty passes shrink the initial half degree to a negligible
    // width.
    const double phi = (std::sqrt(5.0) - 1.0) / 2.0;
    double bas = meilleur - 0.25;
    double haut = meilleur + 0.25;
    for (int i = 0; i < 60; ++i) {
        const double c = haut - phi * (haut - bas);
        const double d = bas + phi * (haut - bas);
        if (residu(c) < residu(d)) {
            haut = d;
        } else {
            bas = c;
        }
    }
    const double e = (bas + haut) / 2.0;
    const double r = residu(e);
    if (r > HORIZON_RESIDU_MAX) {
        throw ErreurValeur("aucune élévation n'explique ce déplacement (écart " + fixe(r * 100.0, 1) +
                           " % d'image) : avez-vous recliqué le MÊME détail, sans zoomer ?");
    }
    const auto p0 = predit(e);
    const auto p1 = predit(e + 0.5);
    if (!p0 || !p1) throw ErreurValeur("géométrie dégénérée : recommencez");
    // Image fractions the predicted point moves per degree of elevation, measured over half a
    // degree. A slope of 0.002 turns a click error of 0.005 into 2.5°. A zero slope gives an
    // infinite precision, which the next test refuses.
    const double pente = std::hypot(p1->x - p0->x, p1->y - p0->y) / 0.5;
    const double precision = pente > 0.0 ? 0.005 / pente : INFINI;
    if (precision > HORIZON_PRECISION_MAX) {
        throw ErreurValeur("panoramique trop court pour lire l'élévation (±" + fixe(precision, 0) +
                           "°) : tournez davantage, jusqu'à l'autre bord de l'image");
    }
    return {e, precision, r};
}

}  // namespace vistrel::ptz
