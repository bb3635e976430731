/*
 * Builds a complete project in memory, from the inside out: zones and a movement first, then the
 * two camera plans that hold them, then the project itself. Zones reach their plan twice, by the
 * camera key they carry and by the plan's list, so the two must agree.
 */
#include "vistrel/autopilot/sim/demo.hpp"

#include <array>
#include <memory>

#include "vistrel/autopilot/sim/geometrie.hpp"
#include "vistrel/ptz/zone_monde.hpp"

namespace vistrel::autopilot::sim {

namespace {

std::shared_ptr<Zone> zone(std::int64_t id, std::string nom, std::string kind, std::string camera_key,
                           std::int64_t rang) {
    auto z = std::make_shared<Zone>();
    z->id = id;
    z->name = std::move(nom);
    z->kind = std::move(kind);
    z->camera_key = std::move(camera_key);
    z->rang = rang;
    return z;
}

}  // namespace

Projet projet_demo() {
    // Zones sit at head height: the table tests the head, 0.88 x the height above the feet.
    auto ambon = zone(1, "L'ambon", "anonyme", "demo:nef", 1);
    const auto [pan0, tilt0] = scene_vers_monde(0.55, 0.51);
    // Scene y grows downwards while tilt grows upwards, so going from y 0.51 to 0.14 raises the
    // tilt: the first corner holds the lower angles, the second the higher.
    const auto [pan1, tilt1] = scene_vers_monde(0.8, 0.14);
    // The four-number rectangle of angles, kept as its four corners.
    const std::array<double, 4> angles{pan0, tilt0, pan1, tilt1};
    const auto c = ptz::coins(angles);
    ambon->monde = Huit{c[0].x, c[0].y, c[1].x, c[1].y, c[2].x, c[2].y, c[3].x, c[3].y};

    auto cure = zone(3, "Le curé", "reconnaissance", "demo:nef", 3);
    // No rectangle or angles here: framing a recognition zone relies on where its subject stands.
    cure->identite = "Le curé";

    auto lutrin = zone(2, "Le lutrin", "anonyme", "demo:fond", 2);
    // Left, top, width, height: the zone reaches x 0.34 and y 0.51.
    lutrin->rect = Quatre{0.12, 0.19, 0.22, 0.32};

    auto nef = std::make_shared<PlanCamera>();
    nef->camera_key = "demo:nef";
    nef->nom = "Nef";
    nef->role = "ptz";
    nef->veille = Pose{0.0, 0.0, 0.0};
    nef->zones = {ambon, cure};

    auto travelling = std::make_shared<Divertissement>();
    travelling->id = 1;
    travelling->name = "Travelling de la nef";
    travelling->camera_key = "demo:fond";
    travelling->depart = Pose{-0.35, 0.0, 0.2};
    travelling->v_pan = 0.05;
    travelling->duree_s = 14.0;
    travelling->mesuree = true;

    auto fond = std::make_shared<PlanCamera>();
    fond->camera_key = "demo:fond";
    fond->nom = "Fond";
    fond->role = "fixe";
    fond->veille = Pose{};
    fond->zones = {lutrin};
    fond->divertissements = {travelling};

    Projet projet("Démonstration", {nef, fond});
    // Done once both plans are in, because ranks run across cameras: 1 and 3 on one, 2 on the
    // other.
    projet.renumeroter_rangs();
    return projet;
}

}  // namespace vistrel::autopilot::sim
