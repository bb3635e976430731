/*
 * Builds a rotation axis from three JSON sources and converts between raw positions and degrees.
 * resoudre chooses each end and the zero separately and records which source supplied it; a
 * missing or unusable value simply hands the choice to the next source. Both conversions take
 * their slopes from pentes, so they stay inverses of each other even when the stored angles are
 * inconsistent. Neither limits its result to the axis's ends.
 */
#include "vistrel/ptz/axe.hpp"

#include <cmath>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel::ptz {

namespace detail {

std::optional<double> nombre(const Json& valeur) {
    double v = 0.0;
    try {
        v = en_reel(valeur);
    } catch (const Erreur&) {
        return std::nullopt;
    }
    // An infinite or NaN setting counts as absent, so it cannot reach the slopes.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace detail

namespace {

// Returns a reference to the argument itself or to a static object, so the source must outlive its
// use; resoudre's parameters do.
const Json& ou_vide(const Json& source) {
    static const Json vide = Json::object();
    return source.is_object() ? source : vide;
}

std::optional<double> lire(const Json& source, const std::string& cle) {
    const auto it = source.find(cle);
    if (it == source.end()) return std::nullopt;
    return detail::nombre(*it);
}

bool connu(const std::string& label) { return label == "tuning" || label == "mesure"; }

struct Bout {
    double angle;
    std::string source;
};

// One end of the axis: the first rung holding a usable number decides.
Bout resoudre_bout(const std::string& nom, const char* bout, double cote, double demi_defaut,
                   const Json& tuning, const Json& mesure, const Json& config) {
    // For "pan" and "min" the four keys are pan_min_deg, pan_range_deg, pente_pan_bas and
    // course_pan.
    const std::string cle_angle = nom + "_" + bout + "_deg";
    const std::string cle_course = nom + "_range_deg";
    const std::string cle_pente = "pente_" + nom + (cote < 0 ? "_bas" : "_haut");
    const std::string cle_course_mesure = "course_" + nom;
    // Angles keep their sign; slopes count by magnitude; full travels by half their magnitude.
    if (auto v = lire(tuning, cle_angle)) return {*v, "tuning"};
    // A full travel is centred on 0 whatever the zero setting: 300 gives -150 for the low end and
    // +150 for the high end.
    if (auto v = lire(tuning, cle_course)) return {cote * std::fabs(*v) / 2.0, "tuning"};
    if (auto v = lire(mesure, cle_pente)) return {cote * std::fabs(*v), "mesure"};
    if (auto v = lire(mesure, cle_course_mesure)) return {cote * std::fabs(*v) / 2.0, "mesure"};
    if (auto v = lire(config, cle_angle)) return {*v, "config"};
    if (auto v = lire(config, cle_course)) return {cote * std::fabs(*v) / 2.0, "config"};
    return {cote * demi_defaut, "defaut"};
}

}  // namespace

std::pair<double, double> Axe::pentes() const {
    const double sous = zero - bas;
    const double au_dessus = haut - zero;
    // Slopes of opposite signs would fold the axis back on itself: the mean stays monotone.
    if (sous * au_dessus <= 0.0) {
        // Example: ends -100 and 50 with zero at 60 give slopes 160 and -10, so both become 75. A
        // zero lying exactly on an end takes this path too.
        const double moyenne = (haut - bas) / 2.0;
        return {moyenne, moyenne};
    }
    return {sous, au_dessus};
}

double Axe::degres(double brut) const {
    const auto [sous, au_dessus] = pentes();
    const double b = sens * brut;
    // With ends -170 and 150 and zero at 10, the slopes are 180 and 140: raw 0.5 gives 80 degrees
    // and raw -0.5 gives -80. With sens at -1 the two results trade places.
    return b >= 0 ? zero + b * au_dessus : zero + b * sous;
}

double Axe::brut(double deg) const {
    const auto [sous, au_dessus] = pentes();
    const double e = deg - zero;
    // The product test picks the right side also when both slopes are negative.
    const double p = e * au_dessus >= 0 ? au_dessus : sous;
    // The chosen slope is zero when both ends coincide; no raw position then stands for another
    // angle, and the division must be avoided.
    if (p == 0) return 0.0;
    // Multiplying by sens undoes the multiplication in degres, since resoudre stores only 1 or -1.
    // An angle past an end gives a result outside [-1, 1].
    return e / p * sens;
}

std::pair<double, double> Axe::bornes() const { return {bas, haut}; }

double Axe::course() const { return std::fabs(haut - bas); }

double Axe::pente() const { return course() / 2.0; }

bool Axe::asymetrique() const {
    const auto [sous, au_dessus] = pentes();
    return std::fabs(sous - au_dessus) > 1e-09;
}

// Looks at the combined source, so an axis with one end from tuning and the other from mesure is
// "mixte" and answers false here, while renseigne, which checks each end, answers true.
bool Axe::mesure() const { return source == "tuning" || source == "mesure"; }

bool Axe::renseigne() const { return connu(source_bas) && connu(source_haut); }

Axe Axe::resoudre(std::string_view nom_axe, const Json& tuning_, const Json& mesure_,
                  const Json& config_, int sens_) {
    const Json& tuning = ou_vide(tuning_);
    const Json& mesure = ou_vide(mesure_);
    const Json& config = ou_vide(config_);
    const std::string nom(nom_axe);

    double course_defaut = 340.0;
    for (const auto& [n, c] : COURSE_DEFAUT) {
        if (n == nom_axe) course_defaut = c;
    }
    // Half the travel on each side: 170 degrees for pan, 60 for tilt.
    const double demi = course_defaut / 2.0;

    const Bout bas = resoudre_bout(nom, "min", -1.0, demi, tuning, mesure, config);
    const Bout haut = resoudre_bout(nom, "max", +1.0, demi, tuning, mesure, config);
    const std::string source = bas.source == haut.source ? bas.source : "mixte";

    // No magnitude and no halving for the zero: it is an angle.
    const std::string cle_zero = nom + "_zero_deg";
    double zero = 0.0;
    std::string source_zero = "defaut";
    if (auto v = lire(tuning, cle_zero)) {
        zero = *v;
        source_zero = "tuning";
    } else if (auto v = lire(mesure, cle_zero)) {
        zero = *v;
        source_zero = "mesure";
    } else if (auto v = lire(config, cle_zero)) {
        zero = *v;
        source_zero = "config";
    }

    // Aggregate initialisation follows the field order of Axe, where several neighbours share a
    // type: reordering the fields would swap values without a compile error.
    return Axe{nom,          bas.angle,  zero,       haut.angle, sens_ < 0 ? -1 : 1,
               source,       source_zero, bas.source, haut.source};
}

}  // namespace vistrel::ptz
