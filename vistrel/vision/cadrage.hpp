#pragma once
// The framing rules: where the followed subject sits in the picture and how large it appears,
// the breathing of the wanted size, and the hand-placed depth curve that gives the head height
// for each head size. Pure logic: no image, no motor, no clock (time comes in as a parameter).
//
// Positions and sizes are fractions of the image: x to the right, y downward, both in [0, 1];
// a head size is a head's height over the image height, a head height a vertical position
// (0 = top edge).
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/commun/json.hpp"

namespace vistrel::vision {

// Head height divided by body height.
inline constexpr double RAPPORT_TETE_CORPS = 0.15;

// Named shot sizes: equivalent body height, fraction of the image height.
inline constexpr std::array<std::pair<std::string_view, double>, 5> TAILLES = {{
    {"large", 0.35},
    {"americain", 0.55},
    {"taille", 0.7},
    {"rapproche", 0.85},
    {"gros", 1.0},
}};
// From the widest to the tightest.
inline constexpr std::array<std::string_view, 5> ORDRE_TAILLES = {"large", "americain", "taille", "rapproche",
                                                                  "gros"};

inline constexpr double ZONE_MORTE = 0.08;
inline constexpr double MORTE_LARGEUR_MIN = 0.01;
inline constexpr double MORTE_LARGEUR_MAX = 0.3;
inline constexpr double MORTE_FORME_MIN = 0.25;
inline constexpr double MORTE_FORME_MAX = 4.0;
// Two depth-curve points closer than this in size are the same point.
inline constexpr double MEME_TAILLE = 0.03;
// Head height of a depth curve without points.
inline constexpr double HAUTEUR_DEFAUT = 0.33;

// Body height of a named shot size; a name the table lacks counts as "taille".
double corps_de_taille(std::string_view nom);
bool taille_connue(std::string_view nom);

// A number from any value (number, boolean as 1/0, decimal text), bounded to [mini, maxi];
// anything else, and a non-finite number, gives `defaut`. Never fails.
double _borne(const Json& valeur, double defaut, double mini, double maxi);
double _borne(double valeur, double defaut, double mini, double maxi);

// Node slopes of a cubic Hermite spline through (xs, ys), n ≥ 2 and xs strictly increasing:
// monotone (never overshoots a point) and rounded (secant of the two neighbours).
std::vector<double> _pentes_monotones(const std::vector<double>& xs, const std::vector<double>& ys);
std::vector<double> _pentes_rondes(const std::vector<double>& xs, const std::vector<double>& ys);

// Triangle wave of phase s (taken modulo 1), 0 at s = 0 and 1 at s = 0.5, its crests rounded by
// parabolas over r / 4 of the period on either side (r clamped to [0, 1]).
double _onde_triangle_arrondie(double s, double r);
// Geometric interpolation between two head sizes (linear when one of them is not positive).
double _interpoler_taille(double bas, double haut, double part);

// Depth curve: hand-placed points (head size, head height) and a softness of their joins
// (0 strictly monotone, 1 fully rounded). Installed curves are shared between threads and never
// changed: an edit works on a copy, which becomes the new curve.
class CourbeProfondeur {
public:
    using Point = std::pair<double, double>;

    CourbeProfondeur();
    // Sizes bounded to [0.01, 1], heights to [0.05, 0.95], softness to [0, 1]; of given points
    // closer than MEME_TAILLE the later one wins. Sorted by size.
    explicit CourbeProfondeur(const std::vector<Point>& points, double douceur = 0.0);

    const std::vector<Point>& points() const { return points_; }
    double douceur() const { return douceur_; }

    // One operator point: replaces every point closer than MEME_TAILLE.
    void ajouter(double taille, double hauteur);
    // Removes the points closer than MEME_TAILLE / 2 to `taille` (not bounded); true when any went.
    bool retirer(double taille);

    // {"points": [[size, height], ...], "douceur": d}, every number rounded to 3 decimals.
    Json to_dict() const;
    // Never fails. A value that is not a mapping gives the default curve; unreadable points are
    // dropped whole (softness kept) with one warning for the whole process.
    static CourbeProfondeur from_dict(const Json& data);
    // Whether that warning has been given.
    static bool _rejet_dit() { return rejet_dit_.load(); }

    // Exact equality of the points and of the softness.
    bool operator==(const CourbeProfondeur& autre) const;
    // "CourbeProfondeur([(0.1, 0.3), (0.2, 0.5)], douceur=0.0)".
    std::string texte() const;

    // The head height for a head size: flat beyond the end points, the cubic between them,
    // bounded to [0.05, 0.95]; HAUTEUR_DEFAUT without points or for a NaN size.
    double hauteur_visee(double taille) const;
    // A text holding a number is read as that number; anything unreadable gives HAUTEUR_DEFAUT.
    double hauteur_visee(const Json& taille) const;

    // Derived from the points and the softness.
    const std::vector<double>& _pentes() const { return pentes_; }

private:
    void inserer(double taille, double hauteur);
    void _recalculer();

    std::vector<Point> points_;
    double douceur_ = 0.0;
    std::vector<double> xs_, ys_, pentes_;

    static std::atomic<bool> rejet_dit_;
};

// Where to place the subject and at what size.
struct Visee {
    double target_x = 0.5;
    double target_y = HAUTEUR_DEFAUT;
    double hauteur_sujet = 0.0;
    double deadzone_x = ZONE_MORTE;
    double deadzone_y = ZONE_MORTE;

    bool operator==(const Visee&) const = default;
};

// The framing rules of the whole control room, one immutable record shared by every camera
// (std::shared_ptr<const ReglesCadrage>): a change builds a new record from the merged
// dictionary form. Built by field name; no bound is applied here, only by from_dict and visee.
struct ReglesCadrage {
    std::string taille = "taille";
    std::optional<double> hauteur_tete;
    bool zoom_auto = true;
    double zoom_marge = 0.08;
    bool osc = false;
    double osc_min = 0.08;
    double osc_max = 0.18;
    double osc_periode_s = 40.0;
    double osc_arrondi = 0.35;
    double morte_largeur = ZONE_MORTE;
    double morte_forme = 1.0;
    // Each record gets a curve of its own.
    std::shared_ptr<const CourbeProfondeur> courbe = std::make_shared<const CourbeProfondeur>();
    double groupe_ecart = 1.0;
    double groupe_entree_s = 2.0;
    double groupe_hysteresis = 15.0;

    // Never fails: anything missing, of the wrong kind or out of range falls back or is bounded.
    static ReglesCadrage from_dict(const Json& data);
    // Every field under its own name, in field order.
    Json to_dict() const;

    // The wanted head size; with the breathing on and a time given it follows the breathing.
    double hauteur_tete_visee(std::optional<double> now = std::nullopt) const;
    // The body-equivalent height: hauteur_tete_visee(now) / RAPPORT_TETE_CORPS.
    double hauteur_sujet(std::optional<double> now = std::nullopt) const;
    // The depth curve in force (a flat default one when none is set).
    const CourbeProfondeur& courbe_ou_defaut() const;

    // The curves are compared by their own equality.
    bool operator==(const ReglesCadrage& autre) const;
};

// The placement of `regles`: centred horizontally, the head height read on the depth curve at
// the seen subject height × RAPPORT_TETE_CORPS (at the demanded head size while nobody is seen),
// the dead zone bounded. The breathing never enters the placement.
Visee visee(const ReglesCadrage& regles, std::optional<double> taille_vue = std::nullopt);

}  // namespace vistrel::vision
