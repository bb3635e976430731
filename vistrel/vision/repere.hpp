#pragma once
// From analysed-image pixels to the pixels of the picture that is drawn on or shown: one scale
// and two offsets. The control room cuts a digital crop out of the analysed image and fits it
// into the output between black bands; drawing with the analysed coordinates on that picture
// would put every mark beside its subject.
#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <utility>

#include <opencv2/core/mat.hpp>

namespace vistrel::vision {

// Immutable: every operation that yields a frame yields a new one. Both axes share one scale,
// so drawings are never distorted.
class Repere {
public:
    // The identity.
    constexpr Repere() = default;
    constexpr Repere(double echelle, double dx, double dy) : echelle_(echelle), dx_(dx), dy_(dy) {}

    // Drawn pixels per analysed pixel.
    constexpr double echelle() const { return echelle_; }
    // Offsets, in drawn pixels.
    constexpr double dx() const { return dx_; }
    constexpr double dy() const { return dy_; }

    constexpr bool identite() const { return echelle_ == 1.0 && dx_ == 0.0 && dy_ == 0.0; }

    // Digital crop (x, y, width, height), fractions of the image of `taille` (width, height).
    // Empty: the identity. The origin is found exactly as the mixer's crop finds its first
    // column and row (nearest whole pixel, halves to even, kept inside the image), so marks and
    // picture never drift apart by a pixel. The crop's width and height do not change the frame.
    // Throws ErreurValeur for a crop of other than four values or an origin that is not finite.
    static Repere recadrage(std::span<const double> crop, std::pair<double, double> taille);
    // Letterbox fit of `source` (width, height) into `sortie` without distortion: the smaller
    // ratio, equal bands on both sides, exact (unrounded) offsets. A source side of 0 or less:
    // the identity.
    static Repere ajustement(std::pair<double, double> source, std::pair<double, double> sortie);

    // This frame, then `autre`.
    Repere puis(const Repere& autre) const;

    std::pair<double, double> point(double x, double y) const { return {x * echelle_ + dx_, y * echelle_ + dy_}; }
    // (x1, y1, x2, y2) from the first four values of `b`; fewer than four throw ErreurValeur.
    std::array<double, 4> boite(std::span<const double> b) const;
    // Key-point rows (x, y, visibility, ...): an array without rows is returned as is (the same
    // header and data); otherwise new CV_64F rows whose first two values are converted and the
    // others copied unchanged. A single-channel numeric array of at least two columns is
    // expected (ErreurValeur or ErreurType otherwise). The input is never written.
    cv::Mat points(const cv::Mat& points) const;
    // A width, half-size or radius: scaled, never offset.
    double longueur(double valeur) const { return valeur * echelle_; }

    bool operator==(const Repere&) const = default;

private:
    double echelle_ = 1.0;
    double dx_ = 0.0;
    double dy_ = 0.0;
};

}  // namespace vistrel::vision

// A frame can serve as a key: equal frames hash alike (0.0 and -0.0 included).
template <>
struct std::hash<vistrel::vision::Repere> {
    std::size_t operator()(const vistrel::vision::Repere& r) const noexcept {
        const auto h = [](double v) { return std::hash<double>{}(v == 0.0 ? 0.0 : v); };
        std::size_t s = h(r.echelle());
        s ^= h(r.dx()) + 0x9e3779b97f4a7c15ULL + (s << 6) + (s >> 2);
        s ^= h(r.dy()) + 0x9e3779b97f4a7c15ULL + (s << 6) + (s >> 2);
        return s;
    }
};
