#include "vistrel/vision/cadence.hpp"

#include <algorithm>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/valeur.hpp"

namespace vistrel::vision {

double intervalle_depuis_passes(const Json& toutes_les) {
    std::int64_t n = 1;
    try {
        n = en_entier(toutes_les);
    } catch (const std::exception&) {
        n = 1;
    }
    if (n <= 1) return 0.0;
    return static_cast<double>(n) / CADENCE_REFERENCE_HZ;
}

// std::max keeps 0.0 for a NaN argument.
Cadence::Cadence(double intervalle) : intervalle_s(std::max(0.0, intervalle)) {}

bool Cadence::due(std::optional<double> now) {
    const double t = now ? *now : monotone_s();
    if (!_prochain || t < *_prochain - (2.0 * intervalle_s + 1.0)) {
        _prochain = t + intervalle_s;
        return true;
    }
    if (t + EPSILON_S < *_prochain) return false;
    const double suivant = *_prochain + intervalle_s;
    _prochain = suivant > t ? suivant : t + intervalle_s;
    return true;
}

}  // namespace vistrel::vision
