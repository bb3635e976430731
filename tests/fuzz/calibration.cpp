// Speed, zoom and field-of-view calibrations from any stored block: once written (which rounds)
// and read again, a calibration is stable, and its answers are numbers.
#include <cmath>

#include "exiger.hpp"
#include "valeurs.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/ptz/calibration.hpp"
#include "vistrel/ptz/fov.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    const auto lu = fuzz::json_de(fuzz::texte(donnees, taille));
    if (!lu) return 0;
    const Json& v = *lu;
    if (auto c = ptz::SpeedCalibration::from_dict(v)) {
        auto relu = ptz::SpeedCalibration::from_dict(c->to_dict());
        EXIGER(relu);
        auto encore = ptz::SpeedCalibration::from_dict(relu->to_dict());
        EXIGER(encore && encore->points() == relu->points());
        if (c->usable()) {
            for (double d : {0.0, 1.0, 45.0, 1e9}) EXIGER(std::isfinite(c->speed_for(d)));
            for (double k : {0.0, 0.5, 1.0}) EXIGER(!std::isnan(c->deg_s_for(k)));
        }
    }
    if (auto z = ptz::ZoomCalibration::from_dict(v)) {
        auto relu = ptz::ZoomCalibration::from_dict(z->to_dict());
        EXIGER(relu);
        auto encore = ptz::ZoomCalibration::from_dict(relu->to_dict());
        EXIGER(encore && encore->points() == relu->points());
    }
    const ptz::CourbeFov f = ptz::CourbeFov::from_dict(v);
    const ptz::CourbeFov g = ptz::CourbeFov::from_dict(f.to_dict());
    EXIGER(ptz::CourbeFov::from_dict(g.to_dict()) == g);
    for (double zoom : {0.0, 0.5, 1.0}) {
        if (auto h = f.hfov(zoom)) EXIGER(*h >= ptz::CourbeFov::CHAMP_MIN && *h <= ptz::CourbeFov::CHAMP_MAX);
    }
    return 0;
}
