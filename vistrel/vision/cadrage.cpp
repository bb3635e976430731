#include "vistrel/vision/cadrage.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/journalisation.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel::vision {

namespace {

const journal::Logger& log() { return journal::logger("vistrel.vision.cadrage"); }

// min then max, in this order: NaN and +inf give the upper bound, -inf the lower one.
double borner(double v, double mini, double maxi) { return std::max(mini, std::min(maxi, v)); }

// A number from a loose value, or nothing when it does not read.
std::optional<double> nombre(const Json* v) {
    if (v == nullptr) return std::nullopt;
    try {
        return en_reel(*v);
    } catch (const Erreur&) {
        return std::nullopt;
    }
}

const Json* cle(const Json& data, std::string_view nom) {
    auto it = data.find(nom);
    return it == data.end() ? nullptr : &*it;
}

}  // namespace

bool taille_connue(std::string_view nom) {
    return std::any_of(TAILLES.begin(), TAILLES.end(), [nom](const auto& t) { return t.first == nom; });
}

double corps_de_taille(std::string_view nom) {
    for (const auto& [n, corps] : TAILLES) {
        if (n == nom) return corps;
    }
    return corps_de_taille("taille");
}

double _borne(double valeur, double defaut, double mini, double maxi) {
    if (!std::isfinite(valeur)) return defaut;
    return borner(valeur, mini, maxi);
}

double _borne(const Json& valeur, double defaut, double mini, double maxi) {
    const auto v = nombre(&valeur);
    return v ? _borne(*v, defaut, mini, maxi) : defaut;
}

// ---------------------------------------------------------------------------------------------
// Slopes

namespace {

struct Secantes {
    std::vector<double> d, h;
};

Secantes secantes(const std::vector<double>& xs, const std::vector<double>& ys) {
    Secantes s;
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
        s.h.push_back(xs[i + 1] - xs[i]);
        s.d.push_back((ys[i + 1] - ys[i]) / s.h.back());
    }
    return s;
}

}  // namespace

std::vector<double> _pentes_monotones(const std::vector<double>& xs, const std::vector<double>& ys) {
    const std::size_t n = xs.size();
    const auto [d, h] = secantes(xs, ys);
    std::vector<double> m(n, 0.0);
    m[0] = d[0];
    m[n - 1] = d[n - 2];
    for (std::size_t i = 1; i + 1 < n; ++i) {
        if (d[i - 1] * d[i] <= 0.0) {
            m[i] = 0.0;
        } else {
            const double w1 = 2.0 * h[i] + h[i - 1];
            const double w2 = h[i] + 2.0 * h[i - 1];
            m[i] = (w1 + w2) / (w1 / d[i - 1] + w2 / d[i]);
        }
    }
    return m;
}

std::vector<double> _pentes_rondes(const std::vector<double>& xs, const std::vector<double>& ys) {
    const std::size_t n = xs.size();
    const auto d = secantes(xs, ys).d;
    std::vector<double> m(n, 0.0);
    m[0] = d[0];
    m[n - 1] = d[n - 2];
    for (std::size_t i = 1; i + 1 < n; ++i) m[i] = (ys[i + 1] - ys[i - 1]) / (xs[i + 1] - xs[i - 1]);
    return m;
}

// ---------------------------------------------------------------------------------------------
// Breathing

double _onde_triangle_arrondie(double s, double r) {
    s = modulo(s, 1.0);
    const bool montee = s < 0.5;
    const double x = montee ? s : s - 0.5;
    const double w = 0.25 * borner(r, 0.0, 1.0);
    double y;
    if (w <= 1e-9) {
        y = 2.0 * x;
    } else {
        const double v = 1.0 / (0.5 - w);
        if (x < w) {
            y = v * x * x / (2.0 * w);
        } else if (x < 0.5 - w) {
            y = v * (x - w / 2.0);
        } else {
            const double d = 0.5 - x;
            y = 1.0 - v * d * d / (2.0 * w);
        }
    }
    return montee ? y : 1.0 - y;
}

double _interpoler_taille(double bas, double haut, double part) {
    if (bas <= 0.0 || haut <= 0.0) return bas + (haut - bas) * part;
    return bas * std::pow(haut / bas, part);
}

// ---------------------------------------------------------------------------------------------
// Depth curve

std::atomic<bool> CourbeProfondeur::rejet_dit_{false};

CourbeProfondeur::CourbeProfondeur() { _recalculer(); }

CourbeProfondeur::CourbeProfondeur(const std::vector<Point>& points, double douceur) {
    // Of given points closer than MEME_TAILLE the later one wins: the same rule as an operator's.
    for (const auto& [taille, hauteur] : points) inserer(taille, hauteur);
    douceur_ = borner(douceur, 0.0, 1.0);
    _recalculer();
}

void CourbeProfondeur::inserer(double taille, double hauteur) {
    const double t = borner(taille, 0.01, 1.0);
    points_.erase(std::remove_if(points_.begin(), points_.end(),
                                 [t](const Point& p) { return std::abs(p.first - t) < MEME_TAILLE; }),
                  points_.end());
    points_.emplace_back(t, borner(hauteur, 0.05, 0.95));
    std::stable_sort(points_.begin(), points_.end(),
                     [](const Point& a, const Point& b) { return a.first < b.first; });
}

void CourbeProfondeur::ajouter(double taille, double hauteur) {
    inserer(taille, hauteur);
    _recalculer();
}

bool CourbeProfondeur::retirer(double taille) {
    const std::size_t avant = points_.size();
    points_.erase(std::remove_if(points_.begin(), points_.end(),
                                 [taille](const Point& p) { return std::abs(p.first - taille) < MEME_TAILLE / 2.0; }),
                  points_.end());
    _recalculer();
    return points_.size() < avant;
}

void CourbeProfondeur::_recalculer() {
    xs_.clear();
    ys_.clear();
    for (const auto& [x, y] : points_) {
        xs_.push_back(x);
        ys_.push_back(y);
    }
    if (points_.size() < 2) {
        pentes_.clear();
        return;
    }
    std::vector<double> pentes = _pentes_monotones(xs_, ys_);
    if (douceur_ > 0.0) {
        const std::vector<double> rondes = _pentes_rondes(xs_, ys_);
        for (std::size_t i = 0; i < pentes.size(); ++i) {
            pentes[i] = (1.0 - douceur_) * pentes[i] + douceur_ * rondes[i];
        }
    }
    pentes_ = std::move(pentes);
}

Json CourbeProfondeur::to_dict() const {
    Json liste = Json::array();
    for (const auto& [t, h] : points_) liste.push_back(Json::array({arrondi(t, 3), arrondi(h, 3)}));
    Json d = Json::object();
    d["points"] = std::move(liste);
    d["douceur"] = arrondi(douceur_, 3);
    return d;
}

CourbeProfondeur CourbeProfondeur::from_dict(const Json& data) {
    if (!data.is_object()) return CourbeProfondeur();
    const double douceur = nombre(cle(data, "douceur")).value_or(0.0);
    const Json* brut = cle(data, "points");
    if (brut == nullptr || !vrai(*brut)) return CourbeProfondeur({}, douceur);

    std::vector<Point> points;
    std::string motif;
    if (!brut->is_array()) {
        motif = "\"points\" n'est pas une liste (" + nom_genre(*brut) + ")";
    } else {
        for (std::size_t i = 0; i < brut->size() && motif.empty(); ++i) {
            const Json& element = (*brut)[i];
            if (!element.is_array() || element.size() != 2) {
                motif = "point " + std::to_string(i + 1) + " : deux valeurs attendues";
                continue;
            }
            try {
                points.emplace_back(en_reel(element[0]), en_reel(element[1]));
            } catch (const Erreur& e) {
                motif = "point " + std::to_string(i + 1) + " : " + premiere_ligne_erreur(e);
            }
        }
    }
    if (motif.empty()) return CourbeProfondeur(points, douceur);
    // One report for the whole process: a bad stored curve is read again at every rules change.
    if (!rejet_dit_.exchange(true)) {
        log().warning("Courbe de profondeur illisible, ignorée (%s) : cadrage vertical par défaut", motif);
    }
    return CourbeProfondeur({}, douceur);
}

bool CourbeProfondeur::operator==(const CourbeProfondeur& autre) const {
    return points_ == autre.points_ && douceur_ == autre.douceur_;
}

std::string CourbeProfondeur::texte() const {
    std::string t = "CourbeProfondeur([";
    for (std::size_t i = 0; i < points_.size(); ++i) {
        if (i > 0) t += ", ";
        t += "(" + repr_reel(points_[i].first) + ", " + repr_reel(points_[i].second) + ")";
    }
    return t + "], douceur=" + repr_reel(douceur_) + ")";
}

double CourbeProfondeur::hauteur_visee(const Json& taille) const {
    const auto t = nombre(&taille);
    return t ? hauteur_visee(*t) : HAUTEUR_DEFAUT;
}

double CourbeProfondeur::hauteur_visee(double taille) const {
    if (std::isnan(taille) || xs_.empty()) return HAUTEUR_DEFAUT;
    const std::size_t n = xs_.size();
    if (n == 1 || taille <= xs_[0]) return ys_[0];
    if (taille >= xs_[n - 1]) return ys_[n - 1];
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (xs_[i] <= taille && taille <= xs_[i + 1]) {
            const double h = xs_[i + 1] - xs_[i];
            const double s = (taille - xs_[i]) / h;
            const double h00 = (1 + 2 * s) * (1 - s) * (1 - s);
            const double h10 = s * (1 - s) * (1 - s);
            const double h01 = s * s * (3 - 2 * s);
            const double h11 = s * s * (s - 1);
            const double y = h00 * ys_[i] + h10 * h * pentes_[i] + h01 * ys_[i + 1] + h11 * h * pentes_[i + 1];
            return std::max(0.05, std::min(0.95, y));
        }
    }
    return ys_[n - 1];
}

// ---------------------------------------------------------------------------------------------
// Rules

ReglesCadrage ReglesCadrage::from_dict(const Json& data) {
    ReglesCadrage r;
    if (!data.is_object()) return r;
    static const Json rien;
    const auto valeur = [&](std::string_view nom) -> const Json& {
        const Json* v = cle(data, nom);
        return v ? *v : rien;
    };

    const Json* brut_taille = cle(data, "taille");
    const std::string nom = (brut_taille && vrai(*brut_taille)) ? texte_de(*brut_taille) : std::string();
    r.taille = taille_connue(nom) ? nom : "taille";

    // Never forced into range: a head height outside it means "use the shot size".
    const auto tete = nombre(cle(data, "hauteur_tete"));
    if (tete && *tete >= 0.02 && *tete <= 1.0) r.hauteur_tete = *tete;

    const Json* zoom_auto = cle(data, "zoom_auto");
    r.zoom_auto = zoom_auto == nullptr || vrai(*zoom_auto);
    r.zoom_marge = _borne(valeur("zoom_marge"), 0.08, 0.0, 0.3);
    const Json* osc = cle(data, "osc");
    r.osc = osc != nullptr && vrai(*osc);
    r.osc_min = _borne(valeur("osc_min"), 0.08, 0.02, 1.0);
    r.osc_max = _borne(valeur("osc_max"), 0.18, 0.02, 1.0);
    r.osc_periode_s = _borne(valeur("osc_periode_s"), 40.0, 4.0, 600.0);
    r.osc_arrondi = _borne(valeur("osc_arrondi"), 0.35, 0.0, 1.0);
    r.morte_largeur = _borne(valeur("morte_largeur"), ZONE_MORTE, MORTE_LARGEUR_MIN, MORTE_LARGEUR_MAX);
    r.morte_forme = _borne(valeur("morte_forme"), 1.0, MORTE_FORME_MIN, MORTE_FORME_MAX);
    r.courbe = std::make_shared<const CourbeProfondeur>(CourbeProfondeur::from_dict(valeur("courbe")));
    r.groupe_ecart = _borne(valeur("groupe_ecart"), 1.0, 0.0, 5.0);
    r.groupe_entree_s = _borne(valeur("groupe_entree_s"), 2.0, 0.0, 10.0);
    r.groupe_hysteresis = _borne(valeur("groupe_hysteresis"), 15.0, 0.0, 100.0);
    return r;
}

Json ReglesCadrage::to_dict() const {
    Json d = Json::object();
    d["taille"] = taille;
    d["hauteur_tete"] = hauteur_tete ? Json(*hauteur_tete) : Json();
    d["zoom_auto"] = zoom_auto;
    d["zoom_marge"] = zoom_marge;
    d["osc"] = osc;
    d["osc_min"] = osc_min;
    d["osc_max"] = osc_max;
    d["osc_periode_s"] = osc_periode_s;
    d["osc_arrondi"] = osc_arrondi;
    d["morte_largeur"] = morte_largeur;
    d["morte_forme"] = morte_forme;
    d["courbe"] = courbe_ou_defaut().to_dict();
    d["groupe_ecart"] = groupe_ecart;
    d["groupe_entree_s"] = groupe_entree_s;
    d["groupe_hysteresis"] = groupe_hysteresis;
    return d;
}

double ReglesCadrage::hauteur_tete_visee(std::optional<double> now) const {
    // A plain comparison: a NaN period switches the breathing off.
    if (osc && now && osc_periode_s > 0.5) {
        const double bas = std::min(osc_min, osc_max);
        const double haut = std::max(osc_min, osc_max);
        const double s = modulo(*now / osc_periode_s, 1.0);
        const double part = _onde_triangle_arrondie(s, borner(osc_arrondi, 0.0, 1.0));
        return _interpoler_taille(bas, haut, part);
    }
    if (hauteur_tete && *hauteur_tete >= 0.02 && *hauteur_tete <= 1.0) return *hauteur_tete;
    return corps_de_taille(taille) * RAPPORT_TETE_CORPS;
}

double ReglesCadrage::hauteur_sujet(std::optional<double> now) const {
    return hauteur_tete_visee(now) / RAPPORT_TETE_CORPS;
}

const CourbeProfondeur& ReglesCadrage::courbe_ou_defaut() const {
    static const CourbeProfondeur plate;
    return courbe ? *courbe : plate;
}

bool ReglesCadrage::operator==(const ReglesCadrage& a) const {
    return taille == a.taille && hauteur_tete == a.hauteur_tete && zoom_auto == a.zoom_auto &&
           zoom_marge == a.zoom_marge && osc == a.osc && osc_min == a.osc_min && osc_max == a.osc_max &&
           osc_periode_s == a.osc_periode_s && osc_arrondi == a.osc_arrondi && morte_largeur == a.morte_largeur &&
           morte_forme == a.morte_forme && courbe_ou_defaut() == a.courbe_ou_defaut() &&
           groupe_ecart == a.groupe_ecart && groupe_entree_s == a.groupe_entree_s &&
           groupe_hysteresis == a.groupe_hysteresis;
}

Visee visee(const ReglesCadrage& regles, std::optional<double> taille_vue) {
    const double hauteur = regles.hauteur_sujet();
    // Absent is not zero: nobody seen yet aims at the demanded shot, not at a distant subject.
    const double taille = taille_vue ? *taille_vue * RAPPORT_TETE_CORPS : regles.hauteur_tete_visee();
    const double largeur = _borne(regles.morte_largeur, ZONE_MORTE, MORTE_LARGEUR_MIN, MORTE_LARGEUR_MAX);
    const double forme = _borne(regles.morte_forme, 1.0, MORTE_FORME_MIN, MORTE_FORME_MAX);
    Visee v;
    v.target_x = 0.5;
    v.target_y = regles.courbe_ou_defaut().hauteur_visee(taille);
    v.hauteur_sujet = hauteur;
    v.deadzone_x = largeur;
    v.deadzone_y = std::min(0.45, largeur * forme);
    return v;
}

}  // namespace vistrel::vision
