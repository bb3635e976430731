// The demonstration project.
#include <gtest/gtest.h>

#include "vistrel/autopilot/bridge/etat.hpp"
#include "vistrel/autopilot/sim/sim.hpp"

namespace vistrel::autopilot::sim {
namespace {

// Checks the project that a bench plays by default: two cameras, three zones and one recorded
// movement. Each call builds a fresh project, equal by content but with its own objects, so a test
// may change one freely. The zones are then followed from their stored geometry to the table's
// test of a person's head, and the movement is read at its end and beyond. Many tests of the bench
// rely on these exact numbers, so a change here spreads to them.
TEST(DemoBanc, EveryCallBuildsAnEqualProjectSharingNothing) {
    Projet a = projet_demo();
    Projet b = projet_demo();
    EXPECT_EQ(a, b);
    for (std::size_t i = 0; i < a.cameras.size(); ++i) {
        // These compare pointers and must differ, while the equality above compares contents;
        // together they tell a deep copy from a shared one.
        EXPECT_NE(a.cameras[i], b.cameras[i]);
        for (std::size_t j = 0; j < a.cameras[i]->zones.size(); ++j)
            EXPECT_NE(a.cameras[i]->zones[j], b.cameras[i]->zones[j]);
    }
    // One change at each level (zone, movement, rest pose, settings) shows that none of them is
    // reached through both projects.
    a.zone(1)->name = "Changée";
    a.divertissement(1)->depart.pan = 0.9;
    a.plan("demo:nef")->veille->pan = 0.5;
    a.reglages.suiveur = false;
    EXPECT_EQ(b.zone(1)->name, "L'ambon");
    EXPECT_EQ(b.divertissement(1)->depart.pan, -0.35);
    EXPECT_EQ(b.plan("demo:nef")->veille->pan, 0.0);
    EXPECT_TRUE(b.reglages.suiveur);
}

TEST(DemoBanc, CamerasZonesAndTheirOrders) {
    const Projet p = projet_demo();
    EXPECT_EQ(p.nom, "Démonstration");
    ASSERT_EQ(p.cameras.size(), 2u);
    const auto& nef = *p.cameras[0];
    const auto& fond = *p.cameras[1];
    EXPECT_EQ(nef.camera_key, "demo:nef");
    EXPECT_EQ(nef.nom, "Nef");
    EXPECT_EQ(nef.role, "ptz");
    EXPECT_EQ(nef.veille, (Pose{0.0, 0.0, 0.0}));
    EXPECT_EQ(fond.camera_key, "demo:fond");
    EXPECT_EQ(fond.nom, "Fond");
    EXPECT_EQ(fond.role, "fixe");
    EXPECT_EQ(fond.veille, Pose{});
    EXPECT_EQ(nef.rang, 0);
    EXPECT_EQ(fond.rang, 0);
    EXPECT_EQ(p.reglages, Reglages{});
    EXPECT_FALSE(p.dossier_videos);

    std::vector<std::int64_t> declares, par_rang;
    std::vector<std::string> noms;
    for (const auto& plan : p.cameras) {
        for (const auto& z : plan->zones) declares.push_back(z->id);
    }
    for (const auto& z : p.zones_par_rang()) {
        par_rang.push_back(z->id);
        noms.push_back(z->name);
        // The id has just been added, so the size is this zone's position counted from 1. Ranks
        // run on across the cameras without gaps.
        EXPECT_EQ(z->rang, static_cast<std::int64_t>(par_rang.size()));
    }
    // Walking the cameras gives 1, 3, 2 while the ranks give 1, 2, 3: code that needs the
    // operator's order has to go through zones_par_rang.
    EXPECT_EQ(declares, (std::vector<std::int64_t>{1, 3, 2}));
    EXPECT_EQ(par_rang, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(noms, (std::vector<std::string>{"L'ambon", "Le lutrin", "Le curé"}));

    const auto& cure = *p.zone(3);
    EXPECT_EQ(cure.kind, "reconnaissance");
    EXPECT_EQ(cure.identite, "Le curé");
    // This zone is found by identity and has no place on the scene, which is why framing code must
    // accept a zone without geometry.
    EXPECT_FALSE(cure.rect || cure.monde);
    EXPECT_EQ(p.zone(2)->rect, (Quatre{0.12, 0.19, 0.22, 0.32}));
    EXPECT_EQ(p.zone(2)->kind, "anonyme");

    // The corners of the rectangle of angles between the two scene points, as computed.
    const auto [pan0, tilt0] = scene_vers_monde(0.55, 0.51);
    const auto [pan1, tilt1] = scene_vers_monde(0.8, 0.14);
    // The corners run from high tilt to low tilt around the rectangle: left and right at the top,
    // then right and left at the bottom. Exact equality works because the same function computes
    // both sides; the rounded figures below need a tolerance.
    EXPECT_EQ(p.zone(1)->monde, (Huit{pan0, tilt1, pan1, tilt1, pan1, tilt0, pan0, tilt0}));
    EXPECT_NEAR(pan0, 0.1, 1e-12);
    EXPECT_NEAR(tilt0, -0.02, 1e-12);
    EXPECT_NEAR(pan1, 0.6, 1e-12);
    EXPECT_NEAR(tilt1, 0.72, 1e-12);

    for (const auto& plan : p.cameras) {
        EXPECT_FALSE(plan->camera_key.starts_with("cam:"));
        for (const auto& z : plan->zones) EXPECT_FALSE(z->camera_key.starts_with("cam:"));
        for (const auto& d : plan->divertissements) EXPECT_FALSE(d->camera_key.starts_with("cam:"));
    }
}

// The feet at 0.6 lie below the zone's lower edge of 0.51, yet the person counts as inside. The
// tested point is 0.6 - 0.24 + 0.0288 = 0.3888, which lies between 0.14 and 0.51.
TEST(DemoBanc, HeadsOfWalkOnsFallInsideTheirZones) {
    Simulation sim;
    // A default walk-on's box stands on his feet; the table tests the head, 0.21 above them.
    auto sur_pieds = [](double x, double y) {
        Personne p;
        p.track_id = 1;
        p.w = 0.05;
        p.h = 0.24;
        p.x = x - p.w / 2.0;
        p.y = y - p.h;
        return p;
    };
    const Personne ambon = sur_pieds(0.67, 0.6);
    EXPECT_NEAR(ambon.centre().second, 0.3888, 1e-12);
    EXPECT_TRUE(sim.table->_dans(*sim.projet->zone(1), ambon));
    // With the feet at 0.8 the same point is 0.5888, past the edge of 0.51, so the person is
    // outside.
    EXPECT_FALSE(sim.table->_dans(*sim.projet->zone(1), sur_pieds(0.67, 0.8)));
    EXPECT_TRUE(sim.table->_dans(*sim.projet->zone(2), sur_pieds(0.23, 0.6)));
    EXPECT_FALSE(sim.table->_dans(*sim.projet->zone(2), sur_pieds(0.67, 0.6)));
}

// The pan goes from -0.35 to 0.35 in 14 s, about 0.05 a second on average.
TEST(DemoBanc, TheMovementSweepsTheNave) {
    const Projet p = projet_demo();
    const auto& d = *p.divertissement(1);
    EXPECT_EQ(d.name, "Travelling de la nef");
    EXPECT_EQ(d.camera_key, "demo:fond");
    EXPECT_TRUE(d.jouable());
    EXPECT_FALSE(d.favori);
    EXPECT_EQ(d.rang, 0);
    const Pose fin = _pose_divertissement(d, 14.0);
    EXPECT_NEAR(fin.pan, 0.35, 1e-12);
    EXPECT_EQ(fin.tilt, 0.0);
    EXPECT_EQ(fin.zoom, 0.2);
    // Past its last point the movement holds its final pose; it neither loops nor extrapolates.
    EXPECT_EQ(_pose_divertissement(d, 20.0), fin);
}

}  // namespace
}  // namespace vistrel::autopilot::sim
