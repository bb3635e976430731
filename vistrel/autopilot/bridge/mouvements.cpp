// The movement gestures as the loop relies on them: no trial nor approach is ever under way yet,
// so none advances or is confirmed, and no start pose is photographed.
#include <algorithm>
#include <cmath>

#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::autopilot {

void Passerelle::_avancer_essai(double /*now*/, studio::Studio* /*studio*/) {}

bool Passerelle::_observer_approche(double /*now*/, const std::shared_ptr<studio::CameraRuntime>& /*runtime*/,
                                    _EtatCam& /*etat*/) {
    return false;
}

void Passerelle::_rafraichir_apercu(double /*now*/, const std::shared_ptr<studio::CameraRuntime>& /*runtime*/,
                                    const Divertissement& /*divert*/) {}

double Passerelle::_fondu_direct() const {
    if (!studio) return 0.0;
    const std::string transition = studio->mixer.transition();
    if (transition.empty() || transition == studio::CUT) return 0.0;
    const double d = studio->mixer.duration();
    // A duration that is no number counts as a cut.
    return std::isfinite(d) ? std::max(0.0, d) : 0.0;
}

}  // namespace vistrel::autopilot
