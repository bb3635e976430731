/*
 * Turns loosely typed JSON values into bounded C++ values for the record readers of the model.
 * Numbers pass through nombre, then _nombre_fini, before _flottant clamps them or _quatre_nombres
 * gathers them for rect_de; the corners of a zone go through coin and monde_de instead. Texts
 * share texte_converti, which _texte then cuts and _choix compares with a vocabulary. Unusable
 * input comes back as a default, an empty optional or a shared constant, so callers can chain the
 * readers on _membre without testing first.
 */
#include "vistrel/projet/model/lecteurs.hpp"

#include <algorithm>
#include <cmath>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/texte.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel::autopilot {

namespace {

// Number conversion: nothing for null, a list, a mapping or a text that is no number.
std::optional<double> nombre(const Json& v) {
    if (v.is_null() || v.is_array() || v.is_object() || v.is_binary() || v.is_discarded()) return std::nullopt;
    try {
        return en_reel(v);
    } catch (const Erreur&) {
        return std::nullopt;
    }
}

// Text conversion: "" for a false value, else the text form, trimmed.
std::string texte_converti(const Json& v) { return nettoyer(_forme_texte(v)); }

double borne(double x, double bas, double haut) { return std::max(bas, std::min(haut, x)); }

template <std::size_t N>
std::optional<std::array<double, N>> arrondis(std::array<double, N> v) {
    for (double& x : v) x = arrondi(x, _DECIMALES);
    return v;
}

// Each of the four numbers is clamped on its own, so moving x or y does not alter the size: {-0.2,
// 0.1, 1.5, 0.4} becomes {0.0, 0.1, 1.0, 0.4}.
std::optional<Quatre> rect_de(const std::optional<Quatre>& q) {
    if (!q) return std::nullopt;
    Quatre r = *q;
    for (double& x : r) x = borne(x, 0.0, 1.0);
    // A flat frame is no frame: a zone nobody could ever trigger shows as unfinished instead.
    if (r[2] <= 0.0 || r[3] <= 0.0) return std::nullopt;
    return arrondis(r);
}

std::optional<Huit> monde_de(const std::vector<double>& n) {
    if (n.size() == 8) {
        Huit h{};
        std::copy(n.begin(), n.end(), h.begin());
        return arrondis(h);
    }
    // Pans are read at indexes 0 and 2, tilts at 1 and 3. For example {0.5, 0.2, -0.5, -0.1} gives
    // the corners (-0.5, 0.2), (0.5, 0.2), (0.5, -0.1), (-0.5, -0.1), starting at low pan and high
    // tilt.
    if (n.size() == 4) {
        // Legacy form: two pans then two tilts, possibly swapped; the corners of that rectangle.
        const double pan_bas = std::min(n[0], n[2]), pan_haut = std::max(n[0], n[2]);
        const double tilt_bas = std::min(n[1], n[3]), tilt_haut = std::max(n[1], n[3]);
        return arrondis(Huit{pan_bas, tilt_haut, pan_haut, tilt_haut, pan_haut, tilt_bas, pan_bas, tilt_bas});
    }
    return std::nullopt;
}

// Clamped to [-1, 1] with min then max, so NaN gives 1.0.
double coin(double x) { return std::max(-1.0, std::min(1.0, x)); }

}  // namespace

// NaN and infinities are refused here, so the min and max comparisons of the callers work on
// ordinary numbers.
std::optional<double> _nombre_fini(const Json& valeur) {
    const auto n = nombre(valeur);
    if (!n || !std::isfinite(*n)) return std::nullopt;
    return n;
}

const journal::Logger& log_modele() { return journal::logger("vistrel.autopilot.model"); }

// Returns a reference into `data`, or to one shared null, so nothing is copied; `data` must
// outlive the result. A missing key and a stored null look the same to the caller.
const Json& _membre(const Json& data, std::string_view cle) {
    static const Json rien;
    if (!data.is_object()) return rien;
    const auto it = data.find(cle);
    return it == data.end() ? rien : *it;
}

std::string _forme_texte(const Json& valeur) {
    if (!vrai(valeur)) return "";
    if (valeur.is_string()) return valeur.get<std::string>();
    return texte_de(valeur);
}

// The bounds apply only to a number that was read; `defaut` is returned unclamped. With bounds -1
// and 1, a stored 1.7 gives 1.0.
double _flottant(const Json& valeur, double defaut, std::optional<double> mini, std::optional<double> maxi) {
    const auto n = _nombre_fini(valeur);
    if (!n) return defaut;
    double x = *n;
    if (mini) x = std::max(*mini, x);
    if (maxi) x = std::min(*maxi, x);
    return x;
}

std::int64_t _entier(const Json& valeur, std::int64_t defaut) {
    if (valeur.is_null() || valeur.is_array() || valeur.is_object() || valeur.is_binary()) return defaut;
    try {
        return en_entier(valeur);
    } catch (const Erreur&) {
        return defaut;
    }
}

// Trimming comes before the cut, so the result can still end with a blank: with `maxi` 3, "ab cd"
// gives "ab ".
std::string _texte(const Json& valeur, std::size_t maxi) { return tronquer(texte_converti(valeur), maxi); }

bool _booleen(const Json& valeur, bool defaut) { return valeur.is_boolean() ? valeur.get<bool>() : defaut; }

// The text is lowered but `permis` is not, so its words must be in lower case to match. `defaut`
// need not belong to `permis`: callers pass "" to detect an unknown word.
std::string _choix(const Json& valeur, std::span<const std::string_view> permis, std::string_view defaut) {
    const std::string mot = minuscules(texte_converti(valeur));
    for (const auto p : permis) {
        if (mot == p) return std::string(p);
    }
    return std::string(defaut);
}

// A missing or unknown "divert_choix" falls back to the two booleans, and "divert_autorise" is
// tested first: false there gives "aucun" even when "divert_direct_seul" is true. With none of the
// three keys the result is "tous".
std::string _choix_divert(const Json& data) {
    std::string choix = _choix(_membre(data, "divert_choix"), CHOIX_DIVERT, "");
    if (!choix.empty()) return choix;
    if (!_booleen(_membre(data, "divert_autorise"), true)) return "aucun";
    return _booleen(_membre(data, "divert_direct_seul"), false) ? "direct" : "tous";
}

// Lets callers loop over a member without checking its kind. The result refers to the argument
// itself or to a shared empty list, so it must not outlive the argument.
const Json& _liste(const Json& valeur) {
    static const Json vide = Json::array();
    return valeur.is_array() ? valeur : vide;
}

// All or nothing: a single unreadable element refuses the whole list, since a default in its place
// would make up a coordinate.
std::optional<Quatre> _quatre_nombres(const Json& valeur) {
    if (!valeur.is_array() || valeur.size() != 4) return std::nullopt;
    Quatre q{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto n = _nombre_fini(valeur[i]);
        if (!n) return std::nullopt;
        q[i] = *n;
    }
    return q;
}

std::optional<Quatre> _quatre_nombres(const Quatre& valeur) {
    for (double x : valeur) {
        if (!std::isfinite(x)) return std::nullopt;
    }
    return valeur;
}

std::optional<Quatre> _rect(const Json& valeur) { return rect_de(_quatre_nombres(valeur)); }
std::optional<Quatre> _rect(const Quatre& valeur) { return rect_de(_quatre_nombres(valeur)); }

// Uses nombre rather than _nombre_fini, so a non-finite number is brought into range by coin,
// while an element that is no number refuses the list. The count is judged afterwards by monde_de,
// which accepts 8 or 4 only.
std::optional<Huit> _monde(const Json& valeur) {
    if (!valeur.is_array()) return std::nullopt;
    std::vector<double> n;
    n.reserve(valeur.size());
    for (const auto& e : valeur) {
        const auto x = nombre(e);
        if (!x) return std::nullopt;
        n.push_back(coin(*x));
    }
    return monde_de(n);
}

std::optional<Huit> _monde(const Huit& valeur) {
    std::vector<double> n;
    for (double x : valeur) n.push_back(coin(x));
    return monde_de(n);
}

// Four numbers always take the rectangle branch of monde_de, so the result has eight corner
// values.
std::optional<Huit> _monde(const Quatre& valeur) {
    std::vector<double> n;
    for (double x : valeur) n.push_back(coin(x));
    return monde_de(n);
}

}  // namespace vistrel::autopilot
