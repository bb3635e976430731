/*
 * Advances the simulated people in straight lines towards their goals, and finds cameras and
 * people by key or id. A world built from a project gets its cameras but no people. Each step
 * moves everyone by the same elapsed time.
 */
#include "vistrel/autopilot/sim/enregistrements.hpp"

#include <cmath>

#include "vistrel/commun/nombres.hpp"

namespace vistrel::autopilot::sim {

void Figurant::avancer(double dt) {
    if (!vers || dt <= 0.0) return;
    const auto [cx, cy] = *vers;
    const double dx = cx - x;
    const double dy = cy - y;
    const double reste = std::hypot(dx, dy);
    const double pas = vitesse * dt;
    // The guard settles someone already on the goal without dividing by a zero distance.
    if (reste <= pas || reste <= 1e-9) {
        x = cx;
        y = cy;
        vers.reset();
        return;
    }
    // With 0.3 and 0.4 left to go, the distance is 0.5; a step of 0.1 moves 0.06 and 0.08.
    x += dx / reste * pas;
    y += dy / reste * pas;
}

Monde Monde::depuis_projet(const Projet& projet) {
    Monde monde;
    for (const auto& plan : projet.cameras) monde.cameras.push_back(CameraMonde{plan->camera_key, plan->nom, plan->role, true});
    return monde;
}

CameraMonde* Monde::camera(std::string_view camera_key) {
    for (auto& c : cameras) {
        if (c.camera_key == camera_key) return &c;
    }
    return nullptr;
}

const CameraMonde* Monde::camera(std::string_view camera_key) const {
    // Casting const away is harmless here: the lookup only reads, and its result becomes const
    // again.
    return const_cast<Monde*>(this)->camera(camera_key);
}

Figurant* Monde::figurant(std::int64_t fid) {
    for (auto& f : figurants) {
        if (f.id == fid) return &f;
    }
    return nullptr;
}

const Figurant* Monde::figurant(std::int64_t fid) const { return const_cast<Monde*>(this)->figurant(fid); }

void Monde::avancer(double dt) {
    for (auto& f : figurants) f.avancer(dt);
}

Json Evenement::to_dict() const {
    Json d = Json::object();
    d["t"] = arrondi(t, 2);
    d["type"] = type;
    d["texte"] = texte;
    return d;
}

}  // namespace vistrel::autopilot::sim
