// Movement thumbnails as the loop relies on them: no start pose is photographed yet.
#include "vistrel/autopilot/bridge/passerelle.hpp"

namespace vistrel::autopilot {

void Passerelle::_rafraichir_apercu(double /*now*/, const std::shared_ptr<studio::CameraRuntime>& /*runtime*/,
                                    const Divertissement& /*divert*/) {}

}  // namespace vistrel::autopilot
