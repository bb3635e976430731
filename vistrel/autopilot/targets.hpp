#pragma once
// The Auto pilot's target table: what it knows of each person one camera sees.
#include <cstdint>
#include <optional>
#include <utility>

namespace vistrel::autopilot {

// One person seen by one camera, in fractions of the source image (x to the right, y downward).
struct Personne {
    // Head centre below the top of the body box, as a share of its height, when no head was located.
    static constexpr double TETE_SOUS_LE_HAUT = 0.12;

    std::int64_t track_id = 0;
    double x = 0.0;  // left edge of the body box
    double y = 0.0;  // top edge
    double w = 0.0;
    double h = 0.0;
    // Head centre, when the head location found one.
    std::optional<std::pair<double, double>> tete;
    // Head height as a fraction of the source image height.
    std::optional<double> hauteur_tete;

    // Where the head is taken to be: the located head, else its usual place on the body box.
    std::pair<double, double> centre() const;

    bool operator==(const Personne&) const = default;
};

}  // namespace vistrel::autopilot
