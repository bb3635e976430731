#pragma once
// A small project builder for the Auto pilot's pure tests: zones and movements built in a line,
// gathered into plans that give them their camera key, and the camera states a caller declares.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/autopilot/director.hpp"
#include "vistrel/projet/model.hpp"

namespace vistrel::autopilot::maquette {

// An enabled anonymous zone over the whole image.
inline std::shared_ptr<Zone> zone(std::int64_t id, std::int64_t rang = 0, std::string nom = "") {
    auto z = std::make_shared<Zone>();
    z->id = id;
    z->rang = rang;
    z->name = nom.empty() ? "Zone " + std::to_string(id) : std::move(nom);
    z->rect = Quatre{0.0, 0.0, 1.0, 1.0};
    return z;
}

// A recognition zone waiting for `identite`.
inline std::shared_ptr<Zone> reconnaissance(std::int64_t id, std::int64_t rang, std::string identite) {
    auto z = zone(id, rang);
    z->kind = "reconnaissance";
    z->rect.reset();
    z->identite = std::move(identite);
    return z;
}

inline std::shared_ptr<Divertissement> mouvement(std::int64_t id, std::int64_t rang = 0, double duree_s = 20.0) {
    auto d = std::make_shared<Divertissement>();
    d->id = id;
    d->rang = rang;
    d->name = "Mouvement " + std::to_string(id);
    d->v_pan = 0.1;
    d->duree_s = duree_s;
    d->mesuree = true;
    return d;
}

inline std::shared_ptr<PlanCamera> plan(std::string cle, std::string role = "fixe", std::int64_t rang = 0,
                                        Projet::Zones zones = {}, Projet::Divertissements divs = {}) {
    auto p = std::make_shared<PlanCamera>();
    p->camera_key = std::move(cle);
    p->nom = p->camera_key;
    p->role = std::move(role);
    p->rang = rang;
    p->zones = std::move(zones);
    p->divertissements = std::move(divs);
    for (auto& z : p->zones) z->camera_key = p->camera_key;
    for (auto& d : p->divertissements) d->camera_key = p->camera_key;
    return p;
}

// What the caller declares of one camera.
inline EtatCamera etat(std::string cle, std::string e = "veille", std::optional<std::int64_t> cible = std::nullopt) {
    EtatCamera c;
    c.camera_key = std::move(cle);
    c.etat = std::move(e);
    c.cible = cible;
    return c;
}

inline std::shared_ptr<Projet> projet(Projet::Plans plans, Reglages reglages = {}) {
    return std::make_shared<Projet>("essai", std::move(plans), std::move(reglages));
}

}  // namespace vistrel::autopilot::maquette
