#pragma once
// Mémoire courte des sources de tête ; aucune identité ni inférence ici.
#include <array>
#include <map>
#include <optional>

#include <opencv2/core/mat.hpp>

#include "vistrel/vision/tete.hpp"

namespace vistrel::vision {

using Boite = std::array<double, 4>;

// Transporter une mesure avec le corps observé, sans figer la caméra : the head keeps its place
// relative to the body box's top-left corner, scaled with the box (width by the horizontal factor).
Tete projeter(const Tete& tete, const Boite& avant, const Boite& apres);

// Per track: a face seen a moment ago is carried with its body while the detector misses it, and
// a change of source moves the centre over a fraction of a second instead of jumping. Centre only:
// the width of every head returned is that of the measurement chosen. One thread at a time.
class ContinuiteTete {
public:
    static constexpr double FRAICHEUR_S = 0.6;
    static constexpr double ABSENCE_S = 0.18;
    static constexpr double TRANSITION_S = 0.18;
    static constexpr double MEMOIRE_S = 2.0;

    struct VisageConnu {
        Tete tete;
        double instant;
        Boite corps;
    };
    struct Sortie {
        Tete tete;
        Boite corps;
        double instant;
        Point correction;
    };

    // Forgets faces older than FRAICHEUR_S, outputs older than MEMOIRE_S, absences of forgotten faces.
    void nettoyer(double now);
    // `track`: row `ligne` of the track array (box in columns 0–3, id in column 4). `recherchee`:
    // faces were searched for in this image, so a missing `visage` means it was not found.
    std::optional<Tete> choisir(const cv::Mat& tracks, int ligne, const std::optional<Tete>& visage,
                                const std::optional<Tete>& pose, double now, bool recherchee);

    std::map<int, VisageConnu> visages;
    std::map<int, Sortie> derniers;
    std::map<int, double> absents;
};

}  // namespace vistrel::vision
