#pragma once
// Version k of the growing project that the kill runs of project saves write: k zones spread
// over four cameras, a movement for every third zone, the name "v<k>".
#include <memory>
#include <string>

#include "vistrel/projet/model.hpp"

namespace essai {

inline vistrel::autopilot::Projet projet_version(long long k) {
    using namespace vistrel::autopilot;
    Projet p("v" + std::to_string(k));
    for (int c = 0; c < 4; ++c) {
        auto plan = std::make_shared<PlanCamera>();
        plan->camera_key = "cam:" + std::to_string(c);
        plan->nom = "Caméra " + std::to_string(c);
        plan->role = c % 2 ? "fixe" : "ptz";
        plan->rang = c + 1;
        plan->veille = Pose{0.25 * c - 0.5, 0.125, 0.0625 * c};
        p.cameras.push_back(plan);
    }
    for (long long i = 0; i < k; ++i) {
        const auto& plan = p.cameras[static_cast<std::size_t>(i % 4)];
        auto z = std::make_shared<Zone>();
        z->id = i + 1;
        z->rang = i + 1;
        z->name = "Zone " + std::to_string(i);
        z->camera_key = plan->camera_key;
        z->rect = Quatre{0.1, 0.2, 0.25, 0.5};
        plan->zones.push_back(z);
        if (i % 3 == 0) {
            auto d = std::make_shared<Divertissement>();
            d->id = i / 3 + 1;
            d->name = "Mouvement " + std::to_string(i);
            d->camera_key = plan->camera_key;
            d->v_pan = 0.05;
            d->mesuree = true;
            plan->divertissements.push_back(d);
        }
    }
    return p;
}

}  // namespace essai
