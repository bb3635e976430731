// Simulated framing: the locked subject, a zone on the scene, the framing pose of a PTZ, the crop
// of a fixed camera, and the follow.
#include <gtest/gtest.h>

#include "vistrel/autopilot/sim/sim.hpp"

namespace vistrel::autopilot::sim {
namespace {

// Checks how a zone and a locked subject become a view. A zone's geometry is first reduced to two
// corners on the scene, and the target's subject is looked up among the walk-ons; from these two
// come a pose for a motorised camera or a crop for a fixed one. The follow then recomputes that
// goal from the live world and moves a tracking camera towards it. The settings suiveur and
// dynamic_zoom live in the project shared by these calls, so the order in which a test changes
// them matters.
void egal(const Quatre& obtenu, const Quatre& attendu, double tolerance, const char* quoi) {
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(obtenu[i], attendu[i], tolerance) << quoi << " [" << i << "]";
}

// No zones are attached: the tests pass the zone separately, so a plan here differs in just the
// role and the rest pose.
PlanCamera plan(std::string role, std::optional<Pose> veille = std::nullopt) {
    PlanCamera p;
    p.camera_key = "demo:x";
    p.nom = "X";
    p.role = std::move(role);
    p.veille = veille;
    return p;
}

Zone rect(Quatre r) {
    Zone z;
    z.id = 9;
    z.rect = r;
    return z;
}

// The bench's target of `zone_id` locked on the walk-on `fid`.
void verrouiller(Simulation& sim, std::int64_t zone_id, std::int64_t fid) { sim.table->cible(zone_id)->sujet = fid; }

// Both forms of angles must reduce to the same corners (left, top, right, bottom). Pan 0.1 gives x
// = 0.5 + 0.1/2 = 0.55, and tilt 0.72 gives y = 0.5 - 0.72/2 = 0.14: a higher tilt is a smaller y.
TEST(CadrageBanc, SceneFrameOfAZone) {
    const double huit[] = {0.1, 0.72, 0.6, 0.72, 0.6, -0.02, 0.1, -0.02};
    const double quatre[] = {0.1, -0.02, 0.6, 0.72};
    egal(enveloppe_scene(huit), Quatre{0.55, 0.14, 0.80, 0.51}, 1e-12, "huit nombres");
    egal(enveloppe_scene(quatre), Quatre{0.55, 0.14, 0.80, 0.51}, 1e-12, "quatre nombres");

    Simulation sim;
    const auto ambon = sim.projet->zone(1);
    egal(*sim._repere_scene(*sim.projet->plan("demo:nef"), *ambon), Quatre{0.55, 0.14, 0.80, 0.51}, 1e-12,
         "L'ambon");
    // A rectangle is stored as x, y, width, height while the scene frame holds two corners: 0.12 +
    // 0.22 = 0.34 and 0.19 + 0.32 = 0.51.
    const Quatre r{0.12, 0.19, 0.22, 0.32};
    const Quatre attendu{0.12, 0.19, 0.34, 0.51};
    egal(*sim._repere_scene(plan("fixe"), rect(r)), attendu, 1e-15, "fixe");
    egal(*sim._repere_scene(plan("ptz"), rect(r)), attendu, 1e-15, "ptz sans repos");
    egal(*sim._repere_scene(plan("ptz", Pose{}), rect(r)), attendu, 1e-15, "ptz au repos nul");
    // Drawn at another rest pose: read through that pose.
    const Pose repos{0.2, 0.1, 0.5};
    // Both corners go through the rest pose, not the corner and the size: a width cannot be
    // converted as if it were a point.
    const auto [x0, y0] = vers_scene(repos, 0.12, 0.19);
    const auto [x1, y1] = vers_scene(repos, 0.34, 0.51);
    egal(*sim._repere_scene(plan("ptz", repos), rect(r)), Quatre{x0, y0, x1, y1}, 1e-15, "ptz au repos");
    // Zone 3 is a recognition zone with neither rectangle nor angles, so the result is empty and
    // callers must test it before reading it.
    EXPECT_FALSE(sim._repere_scene(plan("ptz"), *sim.projet->zone(3)));
}

TEST(CadrageBanc, FramingPoseOfAMotorisedCamera) {
    Simulation sim;
    const auto nef = sim.projet->plan("demo:nef");
    const auto& ambon = *sim.projet->zone(1);
    const Zone sans_geometrie;

    // Neither frame nor subject: a copy of the rest pose, or the zero pose.
    const PlanCamera avec_repos = plan("ptz", Pose{0.1, 0.2, 0.3});
    Pose repos = sim._pose_cadrage(avec_repos, sans_geometrie, nullptr);
    EXPECT_EQ(repos, (Pose{0.1, 0.2, 0.3}));
    repos.pan = 0.9;
    EXPECT_EQ(avec_repos.veille->pan, 0.1);
    EXPECT_EQ(sim._pose_cadrage(plan("ptz"), sans_geometrie, nullptr), Pose{});

    // The centre of the corners is (0.675, 0.325), hence pan 2 * 0.675 - 1 = 0.35 and tilt 1 - 2 *
    // 0.325 = 0.35. The field 0.481 is the zone's height 0.37 times 1.3.
    const Pose zone = sim._pose_cadrage(*nef, ambon, nullptr);
    EXPECT_NEAR(zone.pan, 0.35, 1e-12);
    EXPECT_NEAR(zone.tilt, 0.35, 1e-12);
    EXPECT_NEAR(zone.zoom, zoom_pour_champ(0.481), 1e-12);
    // The zooms written out in this test fit (1/field - 1)/19: 1/0.481 is about 2.079, and
    // 1.079/19 gives 0.0568. A wider field therefore means a smaller zoom.
    EXPECT_NEAR(zone.zoom, 0.0568, 1e-4);

    const Figurant sujet{1, 0.67, 0.62};
    const Pose suivi = sim._pose_cadrage(*nef, ambon, &sujet);
    // With the follow on, the subject gives the centre: pan 2 * 0.67 - 1 = 0.34. The aim is 0.12
    // above the feet, so 0.62 - 0.12 = 0.5, which is tilt 0.
    EXPECT_NEAR(suivi.pan, 0.34, 1e-12);
    EXPECT_NEAR(suivi.tilt, 0.0, 1e-12);
    // Without dynamic zoom the subject shifts the centre and leaves the zoom to the zone.
    EXPECT_EQ(suivi.zoom, zone.zoom);

    sim.projet->reglages.dynamic_zoom = true;
    EXPECT_NEAR(sim._pose_cadrage(*nef, ambon, &sujet).zoom, zoom_pour_champ(0.528), 1e-12);
    EXPECT_NEAR(sim._pose_cadrage(*nef, ambon, &sujet).zoom, 0.0470, 1e-4);
    sim.projet->reglages.dynamic_zoom = false;

    // With no geometry there is no zone size to take the zoom from, so the subject alone leads to
    // a wider field of 0.84.
    const Pose seul = sim._pose_cadrage(*nef, sans_geometrie, &sujet);
    EXPECT_NEAR(seul.zoom, zoom_pour_champ(0.84), 1e-12);
    EXPECT_NEAR(seul.zoom, 0.0100, 1e-4);

    // Follow off: the frame's centre wins over the subject.
    sim.projet->reglages.suiveur = false;
    EXPECT_NEAR(sim._pose_cadrage(*nef, ambon, &sujet).pan, 0.35, 1e-12);
    // Turning the follow off does not drop the subject when there is no frame to fall back on. The
    // crop of a fixed camera behaves differently: it is empty in that case.
    EXPECT_NEAR(sim._pose_cadrage(*nef, sans_geometrie, &sujet).pan, 0.34, 1e-12);
}

TEST(CadrageBanc, DigitalCropOfAFixedCamera) {
    Simulation sim;
    const PlanCamera fixe = plan("fixe");
    const Zone lutrin = rect(Quatre{0.12, 0.19, 0.22, 0.32});
    const Zone sans_geometrie;
    const Figurant sujet{1, 0.25, 0.50};
    Reglages& r = sim.projet->reglages;
    struct Cas {
        const char* quoi;
        bool suiveur, dynamique;
        const Zone* zone;
        const Figurant* sujet;
        std::optional<Quatre> attendu;
    };
    // Centred on 0.01, a crop 0.52 wide would start at -0.25; it is pushed back to 0 and keeps its
    // size.
    const Figurant au_bord{2, 0.01, 0.5};
    // Here the crop would start at 0.73 and 0.52; both are held to 1 - 0.52 = 0.48 so that it ends
    // on the image's edge.
    const Figurant a_droite{3, 0.99, 0.9};
    const Cas cas[] = {
        {"suivi", true, false, &lutrin, &sujet, Quatre{0.0316, 0.1616, 0.4368, 0.4368}},
        {"zoom dynamique", true, true, &lutrin, &sujet, Quatre{0.0004, 0.1304, 0.4992, 0.4992}},
        {"sans suivi", false, false, &lutrin, &sujet, Quatre{0.0116, 0.1316, 0.4368, 0.4368}},
        {"sans géométrie", true, false, &sans_geometrie, &sujet, Quatre{0.0, 0.12, 0.52, 0.52}},
        {"ni géométrie ni sujet", true, false, &sans_geometrie, nullptr, std::nullopt},
        {"sans géométrie ni suivi", false, false, &sans_geometrie, &sujet, std::nullopt},
        {"bord gauche", true, false, &sans_geometrie, &au_bord, Quatre{0.0, 0.12, 0.52, 0.52}},
        {"bord droit", true, false, &sans_geometrie, &a_droite, Quatre{0.48, 0.48, 0.52, 0.52}},
    };
    for (const auto& c : cas) {
        r.suiveur = c.suiveur;
        r.dynamic_zoom = c.dynamique;
        const auto cadre = sim._cadre_numerique(fixe, *c.zone, c.sujet);
        // The fatal check comes first, since the comparison below dereferences both values.
        ASSERT_EQ(cadre.has_value(), c.attendu.has_value()) << c.quoi;
        if (cadre) egal(*cadre, *c.attendu, 1e-12, c.quoi);
    }
    // No minimum side: a point of a zone gives a crop of side 0 there.
    r.suiveur = true;
    r.dynamic_zoom = false;
    const auto point = sim._cadre_numerique(fixe, rect(Quatre{0.4, 0.3, 0.0, 0.0}), nullptr);
    ASSERT_TRUE(point);
    egal(*point, Quatre{0.4, 0.3, 0.0, 0.0}, 0.0, "point");
}

// The lookup goes from zone id to target, from target to subject id, and from that id to a walk-on
// in the room. A break at any of these links gives a null pointer.
TEST(CadrageBanc, TheSubjectIsTheLockedPerson) {
    Simulation sim;
    EXPECT_EQ(sim._sujet(std::nullopt), nullptr);
    EXPECT_EQ(sim._sujet(99), nullptr);
    EXPECT_EQ(sim._sujet(1), nullptr);  // a target holding no subject
    sim.monde->figurants = {Figurant{1, 0.2, 0.6}, Figurant{2, 0.67, 0.6}};
    verrouiller(sim, 1, 2);
    ASSERT_NE(sim._sujet(1), nullptr);
    EXPECT_EQ(sim._sujet(1)->id, 2);
    // The target still holds id 2 after the walk-on has left, so the lookup must search the room
    // again and not trust the lock.
    sim.monde->figurants.pop_back();
    EXPECT_EQ(sim._sujet(1), nullptr);
}

TEST(CadrageBanc, FollowCatchesUpLinearly) {
    Simulation sim;
    sim.monde->figurants = {Figurant{1, 0.67, 0.62}, Figurant{2, 0.25, 0.5}};
    verrouiller(sim, 1, 1);
    verrouiller(sim, 2, 2);
    EtatSimule& nef = sim.etats.at("demo:nef");
    nef.etat = "tracking";
    nef.cible = 1;
    // The goal stays constant through the checks below because neither the walk-on nor the
    // settings change until the follow is turned off.
    const Pose but = sim._pose_cadrage(*sim.projet->plan("demo:nef"), *sim.projet->zone(1), sim._sujet(1));

    sim._avancer_suivi(nef, 0.0);
    EXPECT_EQ(nef.pose, Pose{});
    sim._avancer_suivi(nef, 0.1);
    EXPECT_EQ(nef.pose, _lerp(Pose{}, but, 0.2));
    // a + (b - a) * 1: on the goal up to the last bit.
    sim._avancer_suivi(nef, 0.5);
    EXPECT_NEAR(nef.pose.pan, but.pan, 1e-15);
    EXPECT_NEAR(nef.pose.tilt, but.tilt, 1e-15);
    EXPECT_NEAR(nef.pose.zoom, but.zoom, 1e-15);
    nef.pose = Pose{};
    sim._avancer_suivi(nef, 3.0);
    // Exact equality holds from the zero pose, because 0 + (b - 0) * 1 is b with no rounding.
    EXPECT_EQ(nef.pose, but);
    EXPECT_EQ(nef.etat, "tracking");
    EXPECT_EQ(nef.cible, 1);
    EXPECT_FALSE(nef.trajet);

    // A camera without motors gets its crop again at every step.
    EtatSimule& fond = sim.etats.at("demo:fond");
    fond.etat = "tracking";
    fond.cible = 2;
    sim._avancer_suivi(fond, 0.1);
    ASSERT_TRUE(fond.cadre);
    // Zone 2 and a walk-on at (0.25, 0.5) are the inputs of the "suivi" case above, hence the same
    // four numbers. The crop is set in full, not approached step by step.
    egal(*fond.cadre, Quatre{0.0316, 0.1616, 0.4368, 0.4368}, 1e-12, "fond");
    EXPECT_EQ(fond.pose, Pose{});

    // Follow off, or nobody to follow: nothing moves.
    nef.pose = Pose{};
    fond.cadre.reset();
    sim.projet->reglages.suiveur = false;
    sim._avancer_suivi(nef, 0.5);
    sim._avancer_suivi(fond, 0.5);
    EXPECT_EQ(nef.pose, Pose{});
    EXPECT_FALSE(fond.cadre);
    sim.projet->reglages.suiveur = true;
    // The lock remains while its walk-on is gone, which must leave the pose alone and not send the
    // camera back to rest.
    sim.monde->figurants.clear();
    sim._avancer_suivi(nef, 0.5);
    EXPECT_EQ(nef.pose, Pose{});
}

}  // namespace
}  // namespace vistrel::autopilot::sim
