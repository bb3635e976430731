// The movement gestures around a trial and a movement's record: Stop (with the measure of a free
// run), the programme handed back after a Live trial, the start-pose thumbnails taken in the
// background, the free default name, removal and editing.
#include <opencv2/core/mat.hpp>

#include "vistrel/autopilot/bridge/passerelle.hpp"

namespace vistrel::autopilot {

bool Passerelle::divert_arreter(std::optional<double> /*now*/) { return false; }

bool Passerelle::_direct_visible(const _Essai& /*essai*/) const { return false; }

void Passerelle::_rendre_antenne(_Essai& /*essai*/, double /*now*/) {}

// Stands in for the trial's own return until the trials have it.
void Passerelle::_essai_vers_retour(double /*now*/, _Essai& /*essai*/,
                                    const std::shared_ptr<studio::CameraRuntime>& /*runtime*/,
                                    const Divertissement& /*divert*/, _EtatCam& /*etat*/,
                                    const std::string& /*motif*/) {
    _essai.reset();
}

cv::Mat Passerelle::_image_mouvement(std::optional<std::int64_t> /*camera_id*/) const { return {}; }

bool Passerelle::_capturer_apercu_mouvement(const std::shared_ptr<studio::CameraRuntime>& /*runtime*/,
                                            const Divertissement& /*divert*/, const cv::Mat* /*image*/,
                                            bool /*prise*/) {
    return false;
}

void Passerelle::_rafraichir_apercu(double /*now*/, const std::shared_ptr<studio::CameraRuntime>& /*runtime*/,
                                    const Divertissement& /*divert*/) {}

std::string Passerelle::_nom_libre_divert() const { return "Mouvement 1"; }

bool Passerelle::divert_retirer(std::int64_t /*divert_id*/) { return false; }

bool Passerelle::divert_modifier(std::int64_t /*divert_id*/, const Json& /*champs*/) { return false; }

}  // namespace vistrel::autopilot
