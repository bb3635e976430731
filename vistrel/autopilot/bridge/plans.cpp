// The numbered manual shots as the loop relies on them: none is ever in flight yet.
#include "vistrel/autopilot/bridge/passerelle.hpp"

namespace vistrel::autopilot {

void Passerelle::_avancer_plan_manuel(double /*now*/) {}

}  // namespace vistrel::autopilot
