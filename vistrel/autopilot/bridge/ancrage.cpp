// Zones anchored to the scene as the loop relies on them: nobody's absolute direction is known
// yet, and no zone waits to be anchored.
#include "vistrel/autopilot/bridge/passerelle.hpp"

namespace vistrel::autopilot {

void Passerelle::_ancrer_en_attente(double /*now*/) {}

std::optional<ptz::Point> Passerelle::_monde_du_sujet(const std::string& /*camera_key*/,
                                                       const Personne& /*personne*/) const {
    return std::nullopt;
}

}  // namespace vistrel::autopilot
