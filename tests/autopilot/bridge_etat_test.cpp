// The bridge's records and camera key, and its pure rules: a bounded crop, a fixed camera's crop
// for a pose, where a movement is, and a zone's most blocking problem on its camera.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pairs/borne.hpp"
#include "tests/studio/essai_runtime.hpp"
#include "vistrel/autopilot/bridge/etat.hpp"
#include "vistrel/commun/erreurs.hpp"

namespace vistrel::autopilot {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(EtatPasserelle, CameraKeys) {
    // A key takes the whole part of a number: 4.9 gives "cam:4", and negative ids are allowed.
    // Text that is not a number is refused with ErreurValeur.
    EXPECT_EQ(cle_camera(3), "cam:3");
    EXPECT_EQ(cle_camera(4.9), "cam:4");
    EXPECT_EQ(cle_camera(-1), "cam:-1");
    EXPECT_THROW(cle_camera("trois"), ErreurValeur);
    struct Cas {
        Json cle;
        std::optional<std::int64_t> id;
    };
    // Each pair is a key and the id read from it, {} meaning refused. Spaces around the number, a
    // sign, leading zeros and one underscore between digits pass. A fraction, a doubled or leading
    // underscore, a prefix in capitals, a bare JSON number and twenty digits, too many for 64
    // bits, do not.
    const Cas cas[] = {
        {"cam:3", 3},     {"cam:-1", -1},   {"cam: 12 ", 12},  {"cam:+5", 5},         {"cam:007", 7},
        {"cam:1_0", 10},  {"cam:", {}},     {"cam:3.0", {}},   {"cam:x", {}},         {"CAM:3", {}},
        {"3", {}},        {"demo:nef", {}}, {"cam:1__0", {}},  {"cam:_1", {}},        {3, {}},
        {"cam:- 1", {}},  {"cam:0x1", {}},  {"cam:99999999999999999999", {}},
    };
    for (const auto& c : cas) EXPECT_EQ(id_camera(c.cle), c.id) << c.cle.dump();
    // Writing then reading a key must give back the same id, for negative ids and zero too.
    for (std::int64_t n : {-7, 0, 1, 12, 123456789}) EXPECT_EQ(id_camera(cle_camera(n)), n);
}

TEST(EtatPasserelle, RecordsAtTheirDefaults) {
    const _EtatCam e;
    EXPECT_EQ(e.etat, "veille");
    EXPECT_EQ(e.vise, "veille");
    EXPECT_EQ(e.divert_segment, -1);
    EXPECT_EQ(e.generation, 0);
    EXPECT_FALSE(e.zone_id || e.cadre || e.divert_id || e.approche || e.pose_visee || e.derniere_consigne);
    EXPECT_EQ(e.depuis + e.cadre_a + e.divert_debut + e.corrige_a, 0.0);
    _Vue a, b;
    // Adding somebody to one view must not show in the other: each owns its list.
    a.personnes.emplace_back();
    EXPECT_TRUE(b.personnes.empty());
    // Stillness depends on the three speeds alone, whatever the fourth member says. Minus zero
    // counts as zero, but there is no tolerance: 0.000001 is already a movement.
    EXPECT_TRUE((_Vitesses{0.0, 0.0, 0.0, true}).immobile());
    EXPECT_TRUE((_Vitesses{-0.0, 0.0, 0.0, false}).immobile());
    EXPECT_FALSE((_Vitesses{0.0, 0.0, 0.000001, false}).immobile());
    HorlogeEssai h(12.5);
    EXPECT_EQ(_maintenant(h), 12.5);
}

// Compares the four values within 1e-12, so an expected value written with four decimals also
// checks that the result was rounded.
void egal(const Quatre& obtenu, const Quatre& attendu, const std::string& quoi) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(obtenu[i], attendu[i], 1e-12) << quoi << " " << i;
}

TEST(EtatPasserelle, BoundedCrops) {
    struct Cas {
        std::pair<double, double> centre;
        Json largeur, hauteur;
        Quatre attendu;
    };
    // Crops are left, top, width, height, both sides taking the larger one asked for: 0.3 by 0.2
    // becomes 0.3, with its corner at 0.5 - 0.15 = 0.35. Sides stay between 0.12 and 1, and the
    // corner is pushed back inside: centre 0.95 would start at 0.80 and ends at 0.7. A NaN side
    // gives the whole image, a NaN centre the far edge.
    const Cas cas[] = {
        {{0.5, 0.5}, 0.3, 0.2, {0.35, 0.35, 0.3, 0.3}},
        {{0.05, 0.95}, 0.3, 0.3, {0.0, 0.7, 0.3, 0.3}},
        {{0.5, 0.5}, 0.05, 0.01, {0.44, 0.44, 0.12, 0.12}},
        {{0.5, 0.5}, 2.0, 0.5, {0.0, 0.0, 1.0, 1.0}},
        {{0.5, 0.5}, NaN, 0.3, {0.0, 0.0, 1.0, 1.0}},
        {{NaN, 0.5}, 0.3, 0.3, {0.7, 0.35, 0.3, 0.3}},
        {{0.5, 0.5}, "0.3", " 0.2 ", {0.35, 0.35, 0.3, 0.3}},
    };
    for (const auto& c : cas) egal(_borner(c.centre, c.largeur, c.hauteur), c.attendu, c.largeur.dump());
    // Sides given as text are read as numbers in the last case above; text that is no number
    // throws instead of falling back to a default.
    EXPECT_THROW(_borner({0.5, 0.5}, "large", 0.3), ErreurValeur);
}

TEST(EtatPasserelle, CropsOfPoses) {
    struct Cas {
        Pose pose;
        Quatre attendu;
    };
    // Sides fit 20 to the power of minus zoom: 0.2236 at zoom 0.5, while 0.05 at zoom 1 is raised
    // to 0.12. Below about 0.0004 of zoom the whole image is kept and pan and tilt no longer
    // count. Pan -1 with tilt 1 is the top left corner, so tilt grows upwards while crop ordinates
    // grow downwards.
    const Cas cas[] = {
        {{0.7, -0.3, 0.0}, {0.0, 0.0, 1.0, 1.0}},
        {{0.7, -0.3, -2.0}, {0.0, 0.0, 1.0, 1.0}},
        {{0.0, 0.0, 0.0003}, {0.0, 0.0, 1.0, 1.0}},
        {{0.0, 0.0, 0.0004}, {0.0006, 0.0006, 0.9988, 0.9988}},
        {{0.0, 0.0, 0.5}, {0.3882, 0.3882, 0.2236, 0.2236}},
        {{0.0, 0.0, 1.0}, {0.44, 0.44, 0.12, 0.12}},
        {{-1.0, 1.0, 0.5}, {0.0, 0.0, 0.2236, 0.2236}},
        {{1.0, -1.0, 1.0}, {0.88, 0.88, 0.12, 0.12}},
    };
    for (const auto& c : cas) egal(*_cadre_de_pose(c.pose), c.attendu, std::to_string(c.pose.zoom));
    EXPECT_FALSE(_cadre_de_pose(std::nullopt));
}

TEST(EtatPasserelle, WhereAMovementIs) {
    Divertissement d;
    d.v_pan = 0.1;
    d.duree_s = 20.0;
    struct Cas {
        double ecoule;
        std::optional<double> duree;
        double pan;
    };
    // Elapsed time is held between 0 and the duration, then multiplied by the speed: 30 s capped
    // at 20 s gives 2.0, itself limited to 1.0. A duration passed by the caller replaces the
    // movement's own, even when it is 0.0.
    for (const Cas& c : {Cas{5.0, {}, 0.5}, Cas{30.0, {}, 1.0}, Cas{-3.0, {}, 0.0}, Cas{30.0, 0.0, 0.0},
                         Cas{7.0, 4.0, 0.4}}) {
        EXPECT_NEAR(_pose_divertissement(d, c.ecoule, c.duree).pan, c.pan, 1e-12) << c.ecoule;
    }
    // A duration of 0.05 s is raised to 0.1 s. The zoom would then be 0.05 - 0.1 = -0.05 and stops
    // at 0.
    d.duree_s = 0.05;
    d.v_pan = 1.0;
    d.v_zoom = -1.0;
    d.depart = Pose{0.0, 0.5, 0.05};
    const Pose p = _pose_divertissement(d, 10.0);
    EXPECT_NEAR(p.pan, 0.1, 1e-12);  // played 0.1 s
    EXPECT_EQ(p.tilt, 0.5);
    EXPECT_EQ(p.zoom, 0.0);
}

// A camera of the book whose decode thread has a picture, on scripted sources.
struct CameraOuverte {
    std::shared_ptr<essai_runtime::Script> script = std::make_shared<essai_runtime::Script>();
    std::shared_ptr<studio::CameraRuntime> rt;

    explicit CameraOuverte(const char* role) {
        rt = studio::CameraRuntime::creer(Json{{"id", 3}, {"role", role}},
                                          Json::parse(R"({"source": "rtsp", "url": "rtsp://127.0.0.1:1/x"})"), Json(),
                                          essai_runtime::options(script));
        // The picture is queued before the start, so the decode thread finds it as soon as it
        // reads.
        script->pousser(essai_runtime::Lecture::image());
        rt->start();
    }
    // The stop is asked for first, then the script is released, and only then is the end awaited,
    // for a bounded time. The check is an EXPECT because GoogleTest's fatal assertions cannot be
    // used in a destructor.
    ~CameraOuverte() {
        rt->stop();
        script->liberer();
        EXPECT_TRUE(rt->wait_stopped(essai::BORNE_S));
    }
};

TEST(EtatPasserelle, TheMostBlockingProblemOfAZone) {
    // A zone with a frame and no problem of its own; each case starts from a fresh copy and spoils
    // one thing.
    const auto zone = [] {
        Zone z;
        z.id = 4;
        z.rect = Quatre{0.1, 0.1, 0.3, 0.3};
        return z;
    };
    // Created but never started, so this camera exists without being online.
    auto fermee = studio::CameraRuntime::creer(Json{{"id", 2}, {"role", "ptz"}}, Json::object());
    struct Cas {
        const char* quoi;
        std::function<void(Zone&)> regler;
        const studio::CameraRuntime* runtime;
        std::optional<std::string> attendu;
    };
    // With no camera at all the answer would be "hors_champ", so the first five cases also show
    // that a fault in the zone's settings is reported before an absent camera.
    const Cas cas[] = {
        {"plan à mémoriser", [](Zone& z) { z.action_zone = "plan"; }, nullptr, "sans_plan"},
        {"plan d'une caméra fixe sur une caméra motorisée",
         [](Zone& z) {
             // A stored crop does not count as a shot for a motorised camera, so the zone still
             // lacks one.
             z.action_zone = "plan";
             z.plan_crop = Quatre{0.0, 0.0, 0.5, 0.5};
         },
         fermee.get(), "sans_plan"},
        {"sans échelle de référence", [](Zone& z) { z.taille_filtre = true; }, nullptr, "sans_taille"},
        {"reconnaissance sans identité", [](Zone& z) { z.kind = "reconnaissance"; }, nullptr, "sans_photo"},
        {"sans cadre avant hors champ", [](Zone& z) { z.rect.reset(); }, nullptr, "sans_cadre"},
        {"caméra absente", [](Zone&) {}, nullptr, "hors_champ"},
        {"caméra fermée", [](Zone&) {}, fermee.get(), "hors_champ"},
    };
    for (const auto& c : cas) {
        Zone z = zone();
        c.regler(z);
        EXPECT_EQ(_probleme(z, c.runtime), c.attendu) << c.quoi;
    }
    // The shot the camera failed to reach, for the zone it serves.
    Zone servie = zone();
    fermee->placement_erreur.store(std::make_shared<const std::string>("hors course"));
    fermee->zone_regle.store(std::make_shared<const Zone>(servie));
    EXPECT_EQ(_probleme(servie, fermee.get()), "plan_non_atteint");
    // The placement error concerns zone 4, the one the camera serves. Under id 5 the zone no
    // longer matches it, and the closed camera becomes the answer again.
    servie.id = 5;
    EXPECT_EQ(_probleme(servie, fermee.get()), "hors_champ");

    CameraOuverte ouverte("ptz");
    // The decode thread runs on its own time, so the test waits for it; without a picture the
    // checks below would fail for the wrong reason.
    ASSERT_TRUE(essai_runtime::attendre_que([&] { return ouverte.rt->online(); }));
    EXPECT_EQ(_probleme(zone(), ouverte.rt.get()), std::nullopt);
    Zone alice = zone();
    alice.kind = "reconnaissance";
    alice.identite = "Alice";
    // A recognition zone that has its identity needs no frame.
    alice.rect.reset();
    EXPECT_EQ(_probleme(alice, ouverte.rt.get()), std::nullopt);
    Zone scene = zone();
    scene.monde = Huit{-0.1, 0.1, 0.1, 0.1, 0.1, -0.1, -0.1, -0.1};
    // Once a zone has coordinates in monde, two measures are required, reported one at a time: the
    // field first, then the angle once the field has its points.
    EXPECT_EQ(_probleme(scene, ouverte.rt.get()), "champ_non_mesure");
    ouverte.rt->fov_mesure.ajouter(0.0, 60.0);
    ouverte.rt->fov_mesure.ajouter(1.0, 3.0);
    EXPECT_EQ(_probleme(scene, ouverte.rt.get()), "angle_non_mesure");
}

}  // namespace
}  // namespace vistrel::autopilot
