// The bench's scene and pose geometry, and its room of walk-on people.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vistrel/autopilot/sim/sim.hpp"

namespace vistrel::autopilot::sim {
namespace {

// Pins the scene and pose formulas to worked numbers, then walks people through a room, some of it
// built from the demonstration project. Scene coordinates run from 0 to 1 with y downward, pan and
// tilt from -1 to 1 with tilt upward, and zoom 0 to 1 narrows the field from 1 to 0.05. The room
// tests advance a walk by an explicit time step and watch its goal, which empties on arrival.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(GeometrieBanc, WorkedValuesAndEdges) {
    struct Cas {
        const char* quoi;
        double obtenu;
        double attendu;
    };
    const Pose p{0.2, 0.1, 0.5};
    // Pan 0.2 and tilt 0.1 centre the view on (0.6, 0.45), and zoom 0.5 magnifies 10.5 times: u =
    // 0.5 + 0.1 × 10.5 = 1.55 and v = 0.5 - 0.05 × 10.5 = -0.025. Both fall outside the frame and
    // are not clamped.
    const auto [u, v] = vers_image(p, 0.7, 0.4);
    // The field follows 1 / (1 + 19 × zoom) with zoom held to [0, 1], so 0.25 gives 1 / 5.75.
    // Travel times agree with 0.3 plus 1.2 times the largest axis gap: 0.3 + 1.2 × 0.5 = 0.9, the
    // same both ways.
    const Cas cas[] = {
        {"champ(0)", champ(0.0), 1.0},
        {"champ(0.25)", champ(0.25), 1.0 / 5.75},
        {"champ(0.5)", champ(0.5), 1.0 / 10.5},
        {"champ(1)", champ(1.0), 0.05},
        {"champ(-0.5)", champ(-0.5), 1.0},
        {"champ(1.5)", champ(1.5), 0.05},
        {"zoom_pour_champ(0.5)", zoom_pour_champ(0.5), 1.0 / 19.0},
        {"zoom_pour_champ(0.25)", zoom_pour_champ(0.25), 3.0 / 19.0},
        {"zoom_pour_champ(0.1)", zoom_pour_champ(0.1), 9.0 / 19.0},
        {"zoom_pour_champ(2)", zoom_pour_champ(2.0), 0.0},
        {"zoom_pour_champ(1)", zoom_pour_champ(1.0), 0.0},
        {"zoom_pour_champ(0.05)", zoom_pour_champ(0.05), 1.0},
        {"zoom_pour_champ(0.02)", zoom_pour_champ(0.02), 1.0},
        {"zoom_pour_champ(0)", zoom_pour_champ(0.0), 1.0},
        {"zoom_pour_champ(-1)", zoom_pour_champ(-1.0), 1.0},
        {"vers_image u", u, 1.55},
        {"vers_image v", v, -0.025},
        {"scene_vers_monde pan", scene_vers_monde(0.75, 0.25).first, 0.5},
        {"scene_vers_monde tilt", scene_vers_monde(0.75, 0.25).second, 0.5},
        {"scene_vers_monde borné pan", scene_vers_monde(1.3, -0.2).first, 1.0},
        {"scene_vers_monde borné tilt", scene_vers_monde(1.3, -0.2).second, 1.0},
        {"monde_vers_scene coin x", monde_vers_scene(-1.0, 1.0).first, 0.0},
        {"monde_vers_scene coin y", monde_vers_scene(-1.0, 1.0).second, 0.0},
        {"monde_vers_scene non borné x", monde_vers_scene(2.0, 0.0).first, 1.5},
        {"monde_vers_scene non borné y", monde_vers_scene(2.0, 0.0).second, 0.5},
        {"duree_trajet identiques", duree_trajet(Pose{0.3, 0.2, 0.1}, Pose{0.3, 0.2, 0.1}), 0.3},
        {"duree_trajet 0.9", duree_trajet(Pose{}, Pose{0.5, -0.2, 0.3}), 0.9},
        {"duree_trajet 0.9 inversé", duree_trajet(Pose{0.5, -0.2, 0.3}, Pose{}), 0.9},
        {"duree_trajet zoom", duree_trajet(Pose{0.1, 0.1, 0.0}, Pose{0.1, 0.1, 1.0}), 1.5},
        {"duree_trajet zoom inversé", duree_trajet(Pose{0.1, 0.1, 1.0}, Pose{0.1, 0.1, 0.0}), 1.5},
    };
    for (const auto& c : cas) EXPECT_NEAR(c.obtenu, c.attendu, 1e-12) << c.quoi;
    // A zoom that is not a number takes the narrow end of min(1, NaN).
    EXPECT_EQ(champ(NaN), 0.05);
    // The inverse falls on the other side: a field that is not a number gives zoom 0, the wide
    // end.
    EXPECT_EQ(zoom_pour_champ(NaN), 0.0);
}

TEST(GeometrieBanc, ImageAndSceneAreExactInverses) {
    const Pose poses[] = {Pose{}, Pose{0.2, 0.1, 0.5}, Pose{-0.7, 0.4, 1.0}, Pose{1.0, -1.0, 0.25}};
    // The last two points lie outside the scene: a clamp in either direction would lose them and
    // break the round trip.
    const Paire points[] = {{0.5, 0.5}, {0.1, 0.9}, {1.4, -0.3}, {-2.0, 3.0}};
    for (const auto& pose : poses) {
        const auto [cx, cy] = centre_vu(pose);
        const auto milieu = vers_image(pose, cx, cy);
        EXPECT_DOUBLE_EQ(milieu.first, 0.5);
        EXPECT_DOUBLE_EQ(milieu.second, 0.5);
        for (const auto& [sx, sy] : points) {
            const auto [u, v] = vers_image(pose, sx, sy);
            const auto [x, y] = vers_scene(pose, u, v);
            EXPECT_NEAR(x, sx, 1e-12);
            EXPECT_NEAR(y, sy, 1e-12);
        }
    }
}

TEST(GeometrieBanc, CopiesAndInterpolationsNeverShareTheirPose) {
    EXPECT_EQ(_copie(std::nullopt), (Pose{0.0, 0.0, 0.0}));
    std::optional<Pose> source = Pose{0.1, -0.2, 0.3};
    Pose copie = _copie(source);
    EXPECT_EQ(copie, *source);
    copie.pan = 0.9;
    EXPECT_EQ(source->pan, 0.1);

    const Pose a{0.0, 1.0, 0.2}, b{1.0, -1.0, 0.6};
    struct Cas {
        double k;
        Pose attendue;
    };
    // k is held to [0, 1], and a k that is not a number ends on b.
    const Cas cas[] = {{-1.0, a}, {0.0, a}, {0.5, Pose{0.5, 0.0, 0.4}}, {1.0, b}, {2.0, b}, {NaN, b}};
    for (const auto& c : cas) {
        const Pose p = _lerp(a, b, c.k);
        EXPECT_NEAR(p.pan, c.attendue.pan, 1e-12) << c.k;
        EXPECT_NEAR(p.tilt, c.attendue.tilt, 1e-12) << c.k;
        EXPECT_NEAR(p.zoom, c.attendue.zoom, 1e-12) << c.k;
    }
    EXPECT_EQ(a, (Pose{0.0, 1.0, 0.2}));
    EXPECT_EQ(b, (Pose{1.0, -1.0, 0.6}));
    EXPECT_DOUBLE_EQ(_ecart(a, b), 2.0);
}

// ---------------------------------------------------------------------------------------------
// The room

int pas_jusqu_a_l_arrivee(Figurant& f, double dt, int maxi) {
    // Counting from 1 leaves 0 free to mean that the goal was not reached within maxi steps.
    for (int k = 1; k <= maxi; ++k) {
        f.avancer(dt);
        if (!f.vers) return k;
    }
    return 0;
}

TEST(MondeBanc, AWalkLandsExactlyOnItsGoal) {
    Figurant f{1, 0.2, 0.5};
    EXPECT_FALSE(f.identite);
    EXPECT_EQ(f.vitesse, 0.12);
    EXPECT_EQ(f.largeur, 0.05);
    EXPECT_EQ(f.hauteur, 0.24);
    f.vers = Paire{0.8, 0.5};
    f.avancer(0.1);
    EXPECT_NEAR(f.x, 0.212, 1e-15);
    // At speed 0.12 a step of 0.1 covers 0.012, so 0.6 takes 50 steps. The position is then
    // compared exactly: arrival must set the goal itself, not a sum of steps.
    EXPECT_EQ(pas_jusqu_a_l_arrivee(f, 0.1, 100), 49);  // the 50th step in all
    EXPECT_EQ(f.x, 0.8);
    EXPECT_EQ(f.y, 0.5);
    f.avancer(0.1);
    EXPECT_EQ(f.x, 0.8);

    Figurant g{2, 0.1, 0.1};
    g.vers = Paire{0.4, 0.5};
    // The speed holds along the straight line: 0.5 / 0.012 = 41.7, hence 42 steps. Full speed on
    // each axis would take 34.
    EXPECT_EQ(pas_jusqu_a_l_arrivee(g, 0.1, 100), 42);
    EXPECT_EQ(g.x, 0.4);
    EXPECT_EQ(g.y, 0.5);
}

TEST(MondeBanc, WalkEdges) {
    Figurant sur_place{1, 0.3, 0.3};
    sur_place.vitesse = 0.0;
    sur_place.vers = Paire{0.3, 0.3};
    sur_place.avancer(0.1);
    EXPECT_FALSE(sur_place.vers);

    Figurant immobile{2, 0.3, 0.3};
    immobile.vitesse = 0.0;
    immobile.vers = Paire{0.9, 0.3};
    immobile.avancer(0.1);
    EXPECT_EQ(immobile.x, 0.3);
    EXPECT_TRUE(immobile.vers);

    // A time step of zero or less does nothing at all: even someone already standing on the goal
    // keeps it, unlike the zero speed case above.
    for (double dt : {0.0, -1.0}) {
        Figurant f{3, 0.3, 0.3};
        f.vers = Paire{0.3, 0.3};
        f.avancer(dt);
        EXPECT_TRUE(f.vers) << dt;
        f.vers = Paire{0.9, 0.3};
        f.avancer(dt);
        EXPECT_EQ(f.x, 0.3) << dt;
    }
}

TEST(MondeBanc, TheRoomOfAProjectAndItsLookups) {
    const Projet projet = projet_demo();
    Monde monde = Monde::depuis_projet(projet);
    ASSERT_EQ(monde.cameras.size(), 2u);
    EXPECT_EQ(monde.cameras[0], (CameraMonde{"demo:nef", "Nef", "ptz", true}));
    EXPECT_EQ(monde.cameras[1], (CameraMonde{"demo:fond", "Fond", "fixe", true}));
    EXPECT_TRUE(monde.figurants.empty());
    EXPECT_EQ(Monde::depuis_projet(Projet("vide")).cameras.size(), 0u);

    monde.cameras.push_back(CameraMonde{"demo:nef", "Double"});
    EXPECT_EQ(monde.camera("demo:nef")->nom, "Nef");
    EXPECT_EQ(monde.camera("demo:aucune"), nullptr);
    // The lookup points into the room's own list, so the change shows there.
    monde.camera("demo:fond")->en_ligne = false;
    EXPECT_FALSE(monde.cameras[1].en_ligne);

    monde.figurants = {Figurant{1, 0.1, 0.1}, Figurant{2, 0.5, 0.5}};
    monde.figurants[0].vers = Paire{0.1, 0.5};
    monde.avancer(0.1);
    EXPECT_NEAR(monde.figurant(1)->y, 0.112, 1e-15);
    // People are found by id, not by position: number 2 now sits at index 0.
    std::erase_if(monde.figurants, [](const Figurant& f) { return f.id == 1; });
    EXPECT_EQ(monde.figurant(1), nullptr);
    EXPECT_EQ(monde.figurant(2)->x, 0.5);

    Monde a, b;
    a.figurants.push_back(Figurant{1, 0.0, 0.0});
    EXPECT_TRUE(b.figurants.empty());
}

}  // namespace
}  // namespace vistrel::autopilot::sim
