// What the camera's calibration and tuning say about its motors.
#include <cmath>

#include "vistrel/commun/valeur.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::studio {

bool CameraRuntime::zoom_adaptatif() const {
    const auto t = tuning.load();
    if (auto it = t->find("zoom_adaptatif"); it != t->end()) return vrai(*it);
    // The older dose: adaptive from 0.5 on, and when it is missing or not a number.
    const Json* dose = nullptr;
    if (auto it = t->find("zoom_compensation"); it != t->end()) {
        dose = &*it;
    } else if (ptz_cfg.is_object()) {
        if (auto p = ptz_cfg.find("zoom_compensation"); p != ptz_cfg.end()) dose = &*p;
    }
    if (dose == nullptr) return true;
    try {
        const double d = en_reel(*dose);
        return std::isnan(d) || d >= 0.5;
    } catch (...) {
        return true;
    }
}

}  // namespace vistrel::studio
