#include "vistrel/autopilot/zone_rules.hpp"

#include <cmath>
#include <numbers>

#include "vistrel/studio/runtime.hpp"

namespace vistrel::autopilot {

std::optional<double> echelle_taille(bool fixe, bool zoom_frais, std::pair<double, double> size,
                                     std::optional<double> champ_deg) {
    if (fixe) return 1.0;
    const auto [largeur, hauteur] = size;
    if (!zoom_frais || !(largeur > 0.0) || !(hauteur > 0.0) || !champ_deg) return std::nullopt;
    if (!(*champ_deg > 0.0 && *champ_deg < 179.0)) return std::nullopt;
    const double e = std::tan(*champ_deg * std::numbers::pi / 360.0) * hauteur / largeur;
    if (!std::isfinite(e)) return std::nullopt;
    return e;
}

std::optional<double> echelle_taille(const studio::CameraRuntime& runtime) {
    const auto role = runtime.role.load();
    if (role && *role == studio::FIXED) return 1.0;
    try {
        if (!runtime.zoom_frais()) return std::nullopt;
        const auto t = runtime.size.load();
        return echelle_taille(false, true, {t.largeur, t.hauteur}, runtime.fov_deg(runtime.zoom_level.load()));
    } catch (const std::exception&) {
        // A settings value that does not read gives no scale rather than a failed analysis.
        return std::nullopt;
    }
}

std::map<int, std::string> filtrer_pistes(const Zone* zone, const cv::Mat&, const std::map<int, vision::Tete>&,
                                          std::pair<double, double>, std::optional<double>) {
    // The head-size bounds of a zone come with the zone rules themselves; until then a zone
    // with its filter on refuses nobody.
    if (zone == nullptr || !zone->taille_filtre) return {};
    return {};
}

}  // namespace vistrel::autopilot
