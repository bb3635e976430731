#include "vistrel/autopilot/targets.hpp"

#include "vistrel/vision/tete.hpp"

namespace vistrel::autopilot {

static_assert(Personne::TETE_SOUS_LE_HAUT == vision::TETE_SOUS_LE_HAUT);

std::pair<double, double> Personne::centre() const {
    if (tete) return *tete;
    return {x + w / 2.0, y + TETE_SOUS_LE_HAUT * h};
}

}  // namespace vistrel::autopilot
