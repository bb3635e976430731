// The operator's edits on the project: a camera joins it at its first gesture, the rest order of
// the cameras, the movement queue and its favourite, the director's settings, the rest pose
// captured with its photo and joined again; and the purge of every reference to a deleted zone
// or movement, whose id a new one may take.
#include "vistrel/autopilot/bridge/passerelle.hpp"

namespace vistrel::autopilot {

bool Passerelle::_capturer(std::int64_t /*camera_id*/, const std::string& /*champ*/) { return false; }

std::shared_ptr<PlanCamera> Passerelle::_plan_pour(std::int64_t camera_id) {
    return projet->plan(cle_camera(camera_id));
}

std::vector<std::string> Passerelle::cameras_reordonner(const std::vector<std::string>& /*cles*/) { return {}; }

std::vector<std::int64_t> Passerelle::divert_reordonner(const std::vector<std::int64_t>& /*ids*/) { return {}; }

std::optional<std::int64_t> Passerelle::divert_favori(std::int64_t /*divert_id*/, bool /*valeur*/) {
    return std::nullopt;
}

bool Passerelle::rejoindre_veille(std::int64_t /*camera_id*/) { return false; }

bool Passerelle::reglages_modifier(const Json& /*champs*/) { return false; }

void Passerelle::_purger(const std::set<std::int64_t>& /*zones*/, const std::set<std::int64_t>& /*divertissements*/) {}

}  // namespace vistrel::autopilot
