// Scene-anchored zone readers on any stored value: corners from a list of numbers or its
// documented errors, and an anchoring of the same numbers read as a rectangle.
#include <cmath>

#include "exiger.hpp"
#include "valeurs.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/ptz/zone_monde.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
    const auto lu = fuzz::json_de(fuzz::texte(donnees, taille));
    if (!lu) return 0;
    const Json& v = *lu;
    try {
        const auto c = ptz::coins_valeur(v);
        std::vector<double> monde;
        for (const auto& p : c) {
            monde.push_back(p.x);
            monde.push_back(p.y);
        }
        (void)ptz::contient(monde, 0.0, 0.0);
        (void)ptz::boite(ptz::contour(monde, [](double pan, double tilt) -> std::optional<ptz::Point> {
            if (!std::isfinite(pan) || !std::isfinite(tilt)) return std::nullopt;
            return ptz::Point{0.5 + pan / 360.0, 0.5 - tilt / 180.0};
        }));
    } catch (const ErreurValeur&) {
    } catch (const ErreurType&) {
    }
    try {
        if (auto a = ptz::ancrer_valeur(v, [](double x, double y) { return std::optional<ptz::Point>({x * 90.0, y * 45.0}); })) {
            EXIGER(a->size() == 8);
        }
    } catch (const ErreurValeur&) {
    } catch (const ErreurType&) {
    }
    return 0;
}
