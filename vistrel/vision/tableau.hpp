#pragma once
// Reading the cells of box, track and keypoint arrays whatever their element type.
#include <array>
#include <cmath>
#include <string>

#include <opencv2/core/mat.hpp>

#include "vistrel/commun/erreurs.hpp"

namespace vistrel::vision {

// Cell (ligne, colonne) of a single-channel array of floats, doubles or integers, as a double.
// A missing column is an error of the caller's data, reported with `quoi`.
inline double cellule(const cv::Mat& m, int ligne, int colonne, const char* quoi = "tableau") {
    if (colonne >= m.cols || ligne >= m.rows || ligne < 0 || colonne < 0) {
        throw ErreurValeur(std::string(quoi) + " : pas de valeur en ligne " + std::to_string(ligne) +
                           ", colonne " + std::to_string(colonne));
    }
    switch (m.depth()) {
        case CV_32F: return m.at<float>(ligne, colonne);
        case CV_64F: return m.at<double>(ligne, colonne);
        case CV_32S: return m.at<int>(ligne, colonne);
        case CV_16S: return m.at<short>(ligne, colonne);
        case CV_8U: return m.at<unsigned char>(ligne, colonne);
        default: throw ErreurType(std::string(quoi) + " : type d’élément non numérique");
    }
}

// The box (x1, y1, x2, y2) in the first four columns of a row.
inline std::array<double, 4> boite_de(const cv::Mat& m, int ligne, const char* quoi = "boîte") {
    return {cellule(m, ligne, 0, quoi), cellule(m, ligne, 1, quoi), cellule(m, ligne, 2, quoi), cellule(m, ligne, 3, quoi)};
}

// Track id of a track row: column 4, truncated toward zero.
// A value that is not finite or does not fit an int is refused rather than cast.
inline int identifiant_piste(const cv::Mat& tracks, int ligne) {
    const double v = std::trunc(cellule(tracks, ligne, 4, "piste"));
    if (!std::isfinite(v) || v < -2147483648.0 || v > 2147483647.0) {
        throw ErreurValeur("piste : identifiant non convertible en entier en ligne " + std::to_string(ligne));
    }
    return static_cast<int>(v);
}

}  // namespace vistrel::vision
