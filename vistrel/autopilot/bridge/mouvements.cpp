// The movement gestures as the loop relies on them: no approach is ever under way yet, so none
// is confirmed, and no start pose is photographed.
#include "vistrel/autopilot/bridge/passerelle.hpp"

namespace vistrel::autopilot {

bool Passerelle::_observer_approche(double /*now*/, const std::shared_ptr<studio::CameraRuntime>& /*runtime*/,
                                    _EtatCam& /*etat*/) {
    return false;
}

void Passerelle::_rafraichir_apercu(double /*now*/, const std::shared_ptr<studio::CameraRuntime>& /*runtime*/,
                                    const Divertissement& /*divert*/) {}

}  // namespace vistrel::autopilot
