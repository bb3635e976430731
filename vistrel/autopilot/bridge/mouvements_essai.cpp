// Movement trials as the loop relies on them: no trial is ever under way yet.
#include "vistrel/autopilot/bridge/passerelle.hpp"

namespace vistrel::autopilot {

void Passerelle::_avancer_essai(double /*now*/, studio::Studio* /*studio*/) {}

}  // namespace vistrel::autopilot
