// Numbered manual shots: every zone that holds a memorised framing gets a number, the same on the
// page, its keys and the phone remote; a shot asked for is followed here until its camera arrives.
#include <algorithm>

#include "vistrel/autopilot/bridge/passerelle.hpp"

namespace vistrel::autopilot {

std::vector<std::shared_ptr<Zone>> Passerelle::_zones_plans() const {
    std::vector<std::shared_ptr<Zone>> plans;
    for (const auto& zone : projet->toutes_zones())
        if (zone && (zone->plan_pose || zone->plan_crop)) plans.push_back(zone);
    std::stable_sort(plans.begin(), plans.end(), [](const auto& a, const auto& b) {
        return a->rang != b->rang ? a->rang < b->rang : a->id < b->id;
    });
    return plans;
}

std::vector<app::ZoneVue> Passerelle::plans_numerotes() const {
    std::vector<app::ZoneVue> vues;
    for (const auto& zone : _zones_plans()) vues.push_back(app::ZoneVue{zone->id, zone->name});
    return vues;
}

std::optional<int> Passerelle::numero_plan(std::int64_t zone_id) const {
    const auto plans = _zones_plans();
    for (std::size_t i = 0; i < plans.size(); ++i)
        if (plans[i]->id == zone_id) return static_cast<int>(i + 1);
    return std::nullopt;
}

std::optional<std::int64_t> Passerelle::plan_en_route() const {
    if (!_plan_en_route) return std::nullopt;
    return _plan_en_route->zone_id;
}

double Passerelle::plan_en_route_depuis() const {
    if (!_plan_en_route) return 0.0;
    const double p = _plan_now.value_or(_plan_en_route->depuis);
    return std::max(0.0, p - _plan_en_route->depuis);
}

// Nothing is ever on its way yet.
void Passerelle::_avancer_plan_manuel(double /*now*/) {}

}  // namespace vistrel::autopilot
