// Movements in play as the loop relies on them: none advances yet.
#include "vistrel/autopilot/bridge/passerelle.hpp"

namespace vistrel::autopilot {

void Passerelle::_avancer_divertissements(double /*now*/, studio::Studio* /*studio*/) {}

}  // namespace vistrel::autopilot
