#pragma once
// Where a person's head is and how large it is: the one place that says so.
// The head point is always the centre of the skull, whichever source measured it, so that it
// does not jump when one source takes over from another.
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/vision/head.hpp"

namespace vistrel::vision {

// Keypoint indices of the person detector's skeleton (COCO order; left and right are the person's own).
inline constexpr int NEZ = 0;
inline constexpr int OEIL_G = 1;
inline constexpr int OEIL_D = 2;
inline constexpr int OREILLE_G = 3;
inline constexpr int OREILLE_D = 4;
inline constexpr int EPAULE_G = 5;
inline constexpr int EPAULE_D = 6;

// A head estimated from a body box alone: its centre lies this fraction of the box height below
// the top of the box, at the box's horizontal middle.
inline constexpr double TETE_SOUS_LE_HAUT = 0.12;
inline constexpr double HAUTEUR_SUR_LARGEUR = 1.55;
inline constexpr double LARGEUR_SUR_ECART_YEUX = 2.3;
inline constexpr double LARGEUR_SUR_EPAULES = 0.38;
// A face box runs from the brow to the chin and leaves out the skull.
inline constexpr double HAUTEUR_SUR_BOITE_VISAGE = 1.25;
inline constexpr double YEUX_SOUS_LE_HAUT_VISAGE = 0.4;
inline constexpr double HAUTEUR_SUR_YEUX_EPAULES = 1.25;
// Measured head sources, most precise first.
inline constexpr std::array<const char*, 2> SOURCES = {"visage", "pose"};
inline constexpr double MARGE_ASSOCIATION = 0.25;

using Point = cv::Point2d;

// An immutable head: a changed head is a new record.
class Tete {
public:
    // `source`: "visage" (a face was seen), "pose" (the skeleton), "corps" (an estimate from the body box).
    Tete(Point centre, double largeur, std::string source = "corps");

    const Point& centre() const { return centre_; }
    double largeur() const { return largeur_; }
    const std::string& source() const { return source_; }

    double hauteur() const { return largeur_ * HAUTEUR_SUR_LARGEUR; }
    bool du_visage() const { return source_ == "visage"; }
    // (x1, y1, x2, y2), symmetric about the centre: the framing aims at the skull centre itself.
    std::array<double, 4> boite() const;

    // Same centre and source, width max(1.0, largeur); a width that is not a number gives 1.0.
    Tete redimensionnee(double largeur) const;
    Tete avec_centre(Point centre) const { return Tete(centre, largeur_, source_); }
    Tete avec_centre_et_largeur(Point centre, double largeur) const { return Tete(centre, largeur, source_); }

    bool operator==(const Tete&) const = default;

private:
    Point centre_;
    double largeur_;
    std::string source_;
};

// Skeletons and face landmarks are K × 2 (x, y) or K × 3 (x, y, confidence) arrays of floats or
// doubles; an empty array stands for "none".
using Points = cv::Mat;

Point _milieu(const Point& a, const Point& b);
double _ecart(const Point& a, const Point& b);
// Keypoint `index` when the array holds it and its confidence (when it has one) reaches `seuil`.
// A keypoint the model cannot see is still in the array, guessed, with a low confidence.
std::optional<Point> _visible(const Points& points, int index, double seuil);
// Midpoint of the eyes, else the one eye accepted, else the nose; none when nothing of the face shows.
std::optional<Point> _repere_des_yeux(const Points& points, double seuil = 0.3);

// Head from a face box (x1, y1, x2, y2) and its landmarks (eyes first), source "visage": the size
// comes from the box height alone, which does not collapse when the head turns.
Tete depuis_le_visage(const std::array<double, 4>& boite, const Points& points = Points());
// Head from a skeleton, source "pose"; none when neither ears, eyes nor an ear and the nose show.
std::optional<Tete> depuis_la_pose(const Points& points, double min_visibilite = 0.3);
// Track id → skeleton of the detection row paired with that track (overlap above 0.3). The
// arrays share their data with `points`.
std::map<int, Points> associer_points(const cv::Mat& tracks, const cv::Mat& detections,
                                      const std::vector<Points>& points);

class ContinuiteTete;

// The heads of one camera's tracked people, image after image. Owned by one camera's analysis;
// used by one caller at a time.
class RepereTete {
public:
    static constexpr double LISSAGE_S = 0.4;
    static constexpr double MEMOIRE_S = 2.0;

    // `horloge` is read only by the calls that receive no `now`.
    explicit RepereTete(double min_visibilite = 0.3, const Horloge& horloge = horloge_systeme());
    ~RepereTete();
    RepereTete(RepereTete&&) noexcept;
    RepereTete& operator=(RepereTete&&) noexcept;

    // `visages`: none when no face search ran on this image, empty when it found nothing.
    std::map<int, Tete> toutes(const cv::Mat& tracks,
                               const std::optional<std::vector<Visage>>& visages = std::nullopt,
                               const std::map<int, Points>& squelettes = {},
                               std::optional<double> now = std::nullopt);
    // A skeleton refines an estimate, never a face actually seen.
    std::optional<Tete> affiner(int track_id, const Points& points, const std::optional<Tete>& secours = std::nullopt,
                                std::optional<double> now = std::nullopt);
    // Width memory of one track, smoothed in the log domain: a turn of the head (a few images)
    // does not shrink it, a real change of distance (seconds) is followed.
    Tete _retenir(int track_id, const Tete& tete, double now);

    // Track id → the face that belongs to that body: the body whose eye point falls in the face
    // box widened by MARGE_ASSOCIATION, else (bodies without an eye point) the body whose upper
    // half holds the face centre. One face per body.
    static std::map<int, Visage> _associer(const cv::Mat& tracks, const std::vector<Visage>& visages,
                                           const std::map<int, Points>& squelettes = {},
                                           double min_visibilite = 0.3);

    double min_visibilite() const { return min_visibilite_; }
    // The face given to each track by the last call of toutes(), also one the arbitration dropped.
    const std::map<int, Visage>& associations() const { return associations_; }
    const std::map<int, double>& tailles() const { return tailles_; }
    const std::map<int, double>& vus() const { return vus_; }
    const ContinuiteTete& continuite() const { return *continuite_; }

private:
    double maintenant(std::optional<double> now) const;

    double min_visibilite_;
    std::map<int, double> tailles_;
    std::map<int, double> vus_;
    std::unique_ptr<ContinuiteTete> continuite_;
    std::map<int, Visage> associations_;
    const Horloge* horloge_;
};

}  // namespace vistrel::vision
