#include "vistrel/vision/repere.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "vistrel/commun/erreurs.hpp"
#include "vistrel/commun/nombres.hpp"
#include "vistrel/vision/tableau.hpp"

namespace vistrel::vision {

namespace {

// First whole pixel of a crop along one axis, as the mixer's crop computes it.
double origine(double fraction, double cote, const char* axe) {
    const double p = arrondi_entier(fraction * cote);
    if (!std::isfinite(p)) {
        throw ErreurValeur(std::string("recadrage : origine ") + axe + " non finie");
    }
    return std::max(0.0, std::min(cote - 1.0, p));
}

}  // namespace

Repere Repere::recadrage(std::span<const double> crop, std::pair<double, double> taille) {
    if (crop.empty()) return Repere();
    if (crop.size() != 4) {
        throw ErreurValeur("recadrage : quatre valeurs attendues (x, y, largeur, hauteur), " +
                           std::to_string(crop.size()) + " reçues");
    }
    const double px = origine(crop[0], taille.first, "x");
    const double py = origine(crop[1], taille.second, "y");
    // 0.0 - p rather than -p: an origin at 0 gives +0.0, as the identity holds.
    return Repere(1.0, 0.0 - px, 0.0 - py);
}

Repere Repere::ajustement(std::pair<double, double> source, std::pair<double, double> sortie) {
    const auto [sw, sh] = source;
    const auto [dw, dh] = sortie;
    if (sw <= 0 || sh <= 0) return Repere();
    const double e = std::min(dw / sw, dh / sh);
    return Repere(e, (dw - sw * e) / 2, (dh - sh * e) / 2);
}

Repere Repere::puis(const Repere& autre) const {
    return Repere(echelle_ * autre.echelle_, dx_ * autre.echelle_ + autre.dx_, dy_ * autre.echelle_ + autre.dy_);
}

std::array<double, 4> Repere::boite(std::span<const double> b) const {
    if (b.size() < 4) {
        throw ErreurValeur("boîte : quatre valeurs attendues, " + std::to_string(b.size()) + " reçues");
    }
    const auto [x1, y1] = point(b[0], b[1]);
    const auto [x2, y2] = point(b[2], b[3]);
    return {x1, y1, x2, y2};
}

cv::Mat Repere::points(const cv::Mat& points) const {
    if (points.rows == 0) return points;
    if (points.channels() != 1) throw ErreurType("points-clés : tableau à un seul canal attendu");
    if (points.cols < 2) throw ErreurValeur("points-clés : au moins deux valeurs par ligne attendues");
    cv::Mat sortie(points.rows, points.cols, CV_64F);
    for (int i = 0; i < points.rows; ++i) {
        const auto [x, y] = point(cellule(points, i, 0, "points-clés"), cellule(points, i, 1, "points-clés"));
        sortie.at<double>(i, 0) = x;
        sortie.at<double>(i, 1) = y;
        for (int j = 2; j < points.cols; ++j) sortie.at<double>(i, j) = cellule(points, i, j, "points-clés");
    }
    return sortie;
}

}  // namespace vistrel::vision
