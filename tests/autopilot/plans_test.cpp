// Numbered manual shots and shots made from the current framing over the bridge's control room
// of essai_pont (fixed "Nef" and "Choeur" on generated pictures, motorised "Tribune" whose motors
// are the simulated ONVIF camera, its absolute moves travelling on the test clock), orders and
// readings inline: the numbering, the shot reached off air and cut to on arrival, the shot and its
// zone from the framing, the card layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "autopilot/essai_execution.hpp"
#include "pairs/camera_onvif.hpp"
#include "vistrel/autopilot/bridge/passerelle.hpp"
#include "vistrel/autopilot/bridge/plans.hpp"
#include "vistrel/projet/disposition.hpp"
#include "vistrel/ptz/onvif_soap.hpp"
#include "vistrel/ptz/zone_monde.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"

namespace vistrel::autopilot {
namespace {

namespace m = maquette;
using essai_execution::Execution;
using essai_pont::Pont;

std::vector<std::int64_t> ids(const std::vector<app::ZoneVue>& vues) {
    std::vector<std::int64_t> r;
    for (const auto& v : vues) r.push_back(v.id);
    return r;
}

TEST_F(Pont, ShotsAreNumberedByRankThenIdOverEveryZoneWithAFraming) {
    EXPECT_TRUE(p->plans_numerotes().empty());
    // A crop, a pose, a disabled zone, a zone of a camera that is not open, two equal ranks.
    projet->zone(5)->plan_crop = Quatre{0.1, 0.1, 0.5, 0.5};
    projet->zone(4)->plan_pose = Pose{0.1, 0.2, 0.3};
    projet->zone(2)->plan_crop = Quatre{0.0, 0.0, 1.0, 1.0};
    projet->zone(2)->enabled = false;
    projet->zone(2)->rang = 4;
    auto fermee = m::zone(9, 1, "Orgue");
    fermee->plan_pose = Pose{};
    projet->cameras.push_back(m::plan("cam:99", "ptz", 4, {fermee}));

    const auto vues = p->plans_numerotes();
    EXPECT_EQ(ids(vues), (std::vector<std::int64_t>{9, 2, 4, 5}));
    EXPECT_EQ(vues[0].name, "Orgue");
    EXPECT_EQ(p->numero_plan(9), 1);
    EXPECT_EQ(p->numero_plan(5), 4);
    EXPECT_EQ(p->numero_plan(1), std::nullopt);
    EXPECT_EQ(p->numero_plan(77), std::nullopt);

    // A shot forgotten moves every later one up.
    projet->zone(2)->plan_crop.reset();
    EXPECT_EQ(ids(p->plans_numerotes()), (std::vector<std::int64_t>{9, 4, 5}));
    EXPECT_EQ(p->numero_plan(5), 3);
}

TEST_F(Pont, TheShotOnItsWayShowsItsZoneAndTheTimeOnThePassClock) {
    EXPECT_EQ(p->plan_en_route(), std::nullopt);
    EXPECT_EQ(p->plan_en_route_depuis(), 0.0);
    p->_plan_en_route = Passerelle::_PlanEnRoute{tribune, 4, "Zone 4", 100.0, true};
    EXPECT_EQ(p->plan_en_route(), 4);
    // Before the first pass that looks at it.
    EXPECT_EQ(p->plan_en_route_depuis(), 0.0);
    p->_plan_now = 103.5;
    EXPECT_DOUBLE_EQ(p->plan_en_route_depuis(), 3.5);
    // The pass clock of an earlier shot never makes it negative.
    p->_plan_now = 90.0;
    EXPECT_EQ(p->plan_en_route_depuis(), 0.0);
}

// ---- against the simulated ONVIF camera

class PlansOnvif : public Execution {
protected:
    void SetUp() override {
        Execution::SetUp();
        camera.horloge(horloge);
        onvif = camera.backend_connecte(horloge);
        rt(tribune)->ptz.store(onvif);
        projet->zone(4)->plan_pose = Pose{0.2, 0.1, 0.3};
        projet->zone(1)->plan_crop = Quatre{0.25, 0.1, 0.5, 0.5};
        observer();
        nouvelles_lignes();
    }
    std::size_t operations(const std::string& nom) {
        const auto ops = camera.operations();
        return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), nom));
    }
    void a_l_antenne(std::int64_t id) {
        studio->mixer.set_program(static_cast<int>(id));
        nouvelles_lignes();
    }
    // Passes every half second on the test clock until the programme is `id` or `max_s` pass;
    // the time it took.
    double passes_jusqua_antenne(std::int64_t id, double max_s = 20.0) {
        const double debut = now();
        while (now() - debut < max_s && studio->mixer.pgm() != id) {
            horloge->avancer(0.5);
            observer();
        }
        return now() - debut;
    }

    essai::CameraOnvif camera;
    std::shared_ptr<ptz::OnvifSoapBackend> onvif;
};

TEST_F(PlansOnvif, AnotherCameraOnAirTheShotIsReachedOffAirThenCutTo) {
    camera.course_absolue(0.25);
    a_l_antenne(nef);
    EXPECT_TRUE(p->plan_aller(4));
    EXPECT_EQ(operations("AbsoluteMove"), 1u);
    EXPECT_EQ(p->plan_en_route(), 4);
    EXPECT_EQ(studio->mixer.pgm(), nef);
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"Plan « Zone 4 » : placement hors antenne"});
    // Still travelling a second later: nothing cut.
    horloge->avancer(1.0);
    observer();
    EXPECT_EQ(studio->mixer.pgm(), nef);
    EXPECT_GT(p->plan_en_route_depuis(), 0.0);
    const double duree = passes_jusqua_antenne(tribune);
    EXPECT_EQ(studio->mixer.pgm(), tribune);
    EXPECT_LT(duree, Passerelle::PLAN_ATTENTE_MAX_S);
    // Cut once it stood on its shot.
    const auto pos = camera.position();
    EXPECT_NEAR(pos[0], 0.2, 1e-3);
    EXPECT_NEAR(pos[1], 0.1, 1e-3);
    EXPECT_NEAR(pos[2], 0.3, 1e-3);
    EXPECT_EQ(p->plan_en_route(), std::nullopt);
    // Through the control room's own take.
    EXPECT_EQ(nouvelles_lignes(),
              (std::vector<std::string>{"À l'antenne : Tribune", "Plan « Zone 4 » à l'antenne"}));
}

TEST_F(PlansOnvif, AnArrivalThatNeverShowsIsCutToAtTwelveSeconds) {
    // So slow it never stands still; and its runtime, whose clock is held, never gives up on it:
    // only the shot's own ceiling, on the pass clock, ends the wait.
    camera.course_absolue(0.001);
    a_l_antenne(nef);
    const double depuis = 500.0;
    ASSERT_TRUE(p->plan_aller(4, depuis));
    for (double t = depuis + 0.5; t < depuis + 12.0; t += 0.5) {
        p->observer(t, studio.get());
        ASSERT_EQ(studio->mixer.pgm(), nef) << t - depuis;
    }
    EXPECT_DOUBLE_EQ(p->plan_en_route_depuis(), 11.5);
    p->observer(depuis + 12.0, studio.get());
    EXPECT_EQ(studio->mixer.pgm(), tribune);
    EXPECT_EQ(nouvelles_lignes(), (std::vector<std::string>{"Plan « Zone 4 » : placement hors antenne",
                                                            "À l'antenne : Tribune", "Plan « Zone 4 » à l'antenne"}));
}

TEST_F(PlansOnvif, TheOnlyCameraOpenOrTheOneOnAirMovesLive) {
    camera.course_absolue(0.25);
    // On air already: it moves live, the progress shows, nothing is cut nor said on arrival.
    a_l_antenne(tribune);
    EXPECT_TRUE(p->plan_aller(4));
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"Plan « Zone 4 »"});
    ASSERT_TRUE(p->_plan_en_route);
    EXPECT_FALSE(p->_plan_en_route->couper);
    passes_jusqua_antenne(nef, 8.0);
    EXPECT_EQ(p->plan_en_route(), std::nullopt);
    EXPECT_EQ(studio->mixer.pgm(), tribune);
    EXPECT_TRUE(nouvelles_lignes().empty());

    // Alone: on programme at once.
    studio->close_camera(nef);
    studio->close_camera(choeur);
    studio->mixer.set_program(std::nullopt);
    EXPECT_TRUE(p->plan_aller(4));
    EXPECT_EQ(studio->mixer.pgm(), tribune);
    ASSERT_TRUE(p->_plan_en_route);
    EXPECT_FALSE(p->_plan_en_route->couper);
}

TEST_F(PlansOnvif, AShotOnItsWayEndsWithoutCutWhenSomeoneElseTookItOrItsCameraClosed) {
    camera.course_absolue(0.05);
    a_l_antenne(nef);
    ASSERT_TRUE(p->plan_aller(4));
    nouvelles_lignes();
    // Put on air by another hand while travelling: no second cut, no arrival line.
    a_l_antenne(tribune);
    observer();
    EXPECT_FALSE(p->_plan_en_route->couper);
    a_l_antenne(nef);
    passes_jusqua_antenne(tribune, 14.0);
    EXPECT_EQ(studio->mixer.pgm(), nef);
    EXPECT_EQ(p->plan_en_route(), std::nullopt);
    EXPECT_TRUE(nouvelles_lignes().empty() || nouvelles_lignes() == std::vector<std::string>{});

    // Its camera closed meanwhile: dropped, silently.
    ASSERT_TRUE(p->plan_aller(4));
    nouvelles_lignes();
    studio->close_camera(tribune);
    observer();
    EXPECT_EQ(p->plan_en_route(), std::nullopt);
    EXPECT_EQ(studio->mixer.pgm(), nef);
    EXPECT_TRUE(nouvelles_lignes().empty());
}

TEST_F(PlansOnvif, ASecondRequestReplacesTheFirst) {
    camera.course_absolue(0.05);
    a_l_antenne(choeur);
    ASSERT_TRUE(p->plan_aller(4));
    // A crop shot ends the shot on its way; the crop is applied and put on air at once.
    EXPECT_TRUE(p->plan_aller(1));
    EXPECT_EQ(p->plan_en_route(), std::nullopt);
    const auto shot = rt(nef)->active_shot.load();
    ASSERT_TRUE(shot);
    EXPECT_EQ(*shot, (Json{{"id", nullptr}, {"name", "Zone 1"}, {"kind", "position"}, {"crop", {0.25, 0.1, 0.5, 0.5}}}));
    EXPECT_EQ(studio->mixer.pgm(), nef);
    EXPECT_EQ(nouvelles_lignes(),
              (std::vector<std::string>{"Plan « Zone 4 » : placement hors antenne", "À l'antenne : Nef",
                                        "Plan « Zone 1 »"}));
    // The first camera still goes to its shot, and is never cut to.
    passes_jusqua_antenne(tribune, 14.0);
    EXPECT_EQ(studio->mixer.pgm(), nef);
    EXPECT_NEAR(camera.position()[0], 0.2, 1e-3);
}

TEST_F(PlansOnvif, RefusedShotsChangeNothing) {
    a_l_antenne(nef);
    EXPECT_FALSE(p->plan_aller(2));   // no memorised shot
    EXPECT_FALSE(p->plan_aller(42));  // no such zone
    auto fermee = m::zone(9, 6, "Orgue");
    fermee->plan_pose = Pose{};
    projet->cameras.push_back(m::plan("cam:99", "ptz", 4, {fermee}));
    EXPECT_FALSE(p->plan_aller(9));
    // A pose for a camera without motors.
    projet->zone(5)->plan_pose = Pose{0.1, 0.1, 0.1};
    EXPECT_FALSE(p->plan_aller(5));
    EXPECT_EQ(nouvelles_lignes(), (std::vector<std::string>{"Plan introuvable : mémorisez d'abord le plan de la zone",
                                                            "Plan introuvable : mémorisez d'abord le plan de la zone",
                                                            "« Orgue » : caméra non ouverte",
                                                            "« Zone 5 » : moteurs indisponibles"}));
    // Motors not connected: a zone with a crop too plays the crop.
    rt(tribune)->ptz.store(nullptr);
    EXPECT_FALSE(p->plan_aller(4));
    projet->zone(4)->plan_crop = Quatre{0.0, 0.0, 0.5, 0.5};
    EXPECT_TRUE(p->plan_aller(4));
    EXPECT_EQ(rt(tribune)->active_shot.load()->at("crop"), Json::array({0.0, 0.0, 0.5, 0.5}));
    EXPECT_EQ(studio->mixer.pgm(), tribune);
    EXPECT_EQ(operations("AbsoluteMove"), 0u);
}

TEST_F(PlansOnvif, AShotAbandonsTheRunningTrialWithoutHandingTheProgrammeBack) {
    Execution::mouvement(choeur, 20, Pose{0.2, 0.0, 0.3}, 0.05, 0.0, 0.0, 20.0);
    a_l_antenne(choeur);
    // A Live trial on air on another camera, which would give the programme back to Nef.
    _Essai essai;
    essai.camera_id = choeur;
    essai.divert_id = 20;
    essai.phase = "trajet";
    essai.direct = true;
    essai.diffuse = true;
    essai.retour_pgm = nef;
    essai.debut = now();
    essai.fin = now() + 20.0;
    p->_essai = essai;
    EXPECT_TRUE(p->plan_aller(4));
    EXPECT_FALSE(p->_essai);
    EXPECT_EQ(studio->mixer.pgm(), choeur);
    EXPECT_EQ(nouvelles_lignes(), (std::vector<std::string>{"« Mouvement 20 » — essai abandonné, plan « Zone 4 » demandé",
                                                            "Plan « Zone 4 » : placement hors antenne"}));
    // Abandoned even when the shot is then refused.
    p->_essai = essai;
    projet->zone(5)->plan_pose = Pose{0.1, 0.1, 0.1};
    EXPECT_FALSE(p->plan_aller(5));
    EXPECT_FALSE(p->_essai);
    EXPECT_EQ(p->plan_en_route(), std::nullopt);
    EXPECT_EQ(nouvelles_lignes(), (std::vector<std::string>{"« Mouvement 20 » — essai abandonné, plan « Zone 5 » demandé",
                                                            "« Zone 5 » : moteurs indisponibles"}));
}

// ---- a shot and its zone from the current framing

TEST_F(PlansOnvif, AShotFromTheFramingOfTheMotorisedCamera) {
    projet->plan(cle(tribune))->veille = Pose{0.2, 0.1, 0.0};
    // Without a rest pose: refused before any read.
    projet->plan(cle(tribune))->veille.reset();
    const auto statuts = operations("GetStatus");
    EXPECT_FALSE(p->plan_ajouter(tribune, ""));
    EXPECT_EQ(operations("GetStatus"), statuts);
    EXPECT_EQ(nouvelles_lignes(), std::vector<std::string>{"Tribune : enregistrez d'abord la pose de veille — la "
                                                           "caméra doit savoir où revenir pour surveiller ses plans"});
    projet->plan(cle(tribune))->veille = Pose{0.2, 0.1, 0.0};

    // Where the operator left it.
    ASSERT_TRUE(onvif->absolute_move(0.21234, 0.1, 0.25, 1.0));
    EXPECT_TRUE(p->plan_ajouter(tribune, "   "));
    observer();
    const auto zones = projet->plan(cle(tribune))->zones;
    ASSERT_EQ(zones.size(), 3u);
    const auto z = zones.back();
    EXPECT_EQ(z->name, "Plan 1");
    EXPECT_EQ(z->kind, "anonyme");
    EXPECT_EQ(z->action_zone, "plan");
    EXPECT_TRUE(z->verrou_pt);
    EXPECT_TRUE(z->verrou_zoom);
    ASSERT_TRUE(z->plan_pose);
    EXPECT_EQ(*z->plan_pose, (Pose{0.2123, 0.1, 0.25}));
    EXPECT_FALSE(z->plan_crop);
    EXPECT_FALSE(z->rect);
    // The whole framing, anchored at the pose read (not at the runtime's cached one).
    const auto attendu = monde_de_pose(*rt(tribune), Pose{0.2123, 0.1, 0.25});
    ASSERT_TRUE(attendu);
    ASSERT_TRUE(z->monde);
    EXPECT_EQ(*z->monde, *_monde(*attendu));
    EXPECT_EQ(nouvelles_lignes(), (std::vector<std::string>{"Zone « Plan 1 » créée sur Tribune",
                                                            "Plan « Plan 1 » créé sur Tribune"}));
    EXPECT_EQ(p->numero_plan(z->id), 3);

    // Still moving at the read: nothing created.
    camera.course_absolue(0.01);
    ASSERT_TRUE(onvif->absolute_move(0.5, 0.1, 0.25, 1.0));
    EXPECT_TRUE(p->plan_ajouter(tribune, "Lutrin"));
    observer();
    EXPECT_EQ(projet->plan(cle(tribune))->zones.size(), 3u);
    EXPECT_EQ(nouvelles_lignes(),
              std::vector<std::string>{"Plan non créé : arrêtez la caméra et attendez sa position complète"});
}

TEST_F(PlansOnvif, AShotOutOfTheRestPosesSightIsKeptWithAWarning) {
    projet->plan(cle(tribune))->veille = Pose{-0.9, 0.0, 1.0};
    ASSERT_TRUE(onvif->absolute_move(0.9, 0.0, 1.0, 1.0));
    EXPECT_TRUE(p->plan_ajouter(tribune, "Orgue"));
    observer();
    EXPECT_EQ(projet->plan(cle(tribune))->zones.back()->name, "Orgue");
    EXPECT_EQ(nouvelles_lignes(),
              (std::vector<std::string>{"Zone « Orgue » créée sur Tribune",
                                        "Plan « Orgue » : hors du champ de la pose de veille — l'Auto pilot ne le "
                                        "détectera pas ; il reste jouable à la main (touche, carte)"}));
}

TEST_F(PlansOnvif, AShotOnAFixedCameraOrACameraWithoutMotorsIsItsCrop) {
    EXPECT_TRUE(p->plan_ajouter(nef, std::string(50, 'x') + "  "));
    auto z = projet->plan(cle(nef))->zones.back();
    EXPECT_EQ(z->name, std::string(40, 'x'));
    EXPECT_EQ(z->rect, (Quatre{0.0, 0.0, 1.0, 1.0}));
    EXPECT_EQ(z->plan_crop, (Quatre{0.0, 0.0, 1.0, 1.0}));
    EXPECT_FALSE(z->plan_pose);
    EXPECT_EQ(z->action_zone, "plan");
    rt(nef)->active_shot.store(std::make_shared<const Json>(Json{{"crop", {0.25, 0.1, 0.5, 0.5}}}));
    EXPECT_TRUE(p->plan_ajouter(nef, ""));
    z = projet->plan(cle(nef))->zones.back();
    EXPECT_EQ(z->name, "Plan 1");
    EXPECT_EQ(z->rect, (Quatre{0.25, 0.1, 0.5, 0.5}));
    EXPECT_EQ(z->plan_crop, (Quatre{0.25, 0.1, 0.5, 0.5}));
    EXPECT_EQ(nouvelles_lignes(),
              (std::vector<std::string>{"Zone « " + std::string(40, 'x') + " » créée sur Nef",
                                        "Plan « " + std::string(40, 'x') + " » créé sur Nef",
                                        "Zone « Plan 1 » créée sur Nef", "Plan « Plan 1 » créé sur Nef"}));

    // Motors not connected: a crop, which zone creation still refuses without a rest pose.
    rt(tribune)->ptz.store(nullptr);
    const auto statuts = operations("GetStatus");
    EXPECT_FALSE(p->plan_ajouter(tribune, ""));
    projet->plan(cle(tribune))->veille = Pose{};
    EXPECT_TRUE(p->plan_ajouter(tribune, ""));
    z = projet->plan(cle(tribune))->zones.back();
    EXPECT_EQ(z->name, "Plan 2");
    EXPECT_EQ(z->plan_crop, (Quatre{0.0, 0.0, 1.0, 1.0}));
    EXPECT_FALSE(z->plan_pose);
    EXPECT_EQ(operations("GetStatus"), statuts);
}

TEST_F(PlansOnvif, NoShotOnACameraThatIsOfflineButItsPlanIsMade) {
    EXPECT_FALSE(p->plan_ajouter(99, ""));
    EXPECT_FALSE(projet->plan("cam:99"));
    // Open, not in the project yet, no picture delivered.
    const std::int64_t orgue = Execution::camera("Orgue");
    ASSERT_FALSE(rt(orgue)->online());
    EXPECT_FALSE(p->plan_ajouter(orgue, ""));
    ASSERT_TRUE(projet->plan(cle(orgue)));
    EXPECT_TRUE(projet->plan(cle(orgue))->zones.empty());
    EXPECT_EQ(nouvelles_lignes(), (std::vector<std::string>{"Ajouter un plan : caméra indisponible",
                                                            "Ajouter un plan : caméra indisponible"}));
}

TEST_F(PlansOnvif, TheZonesCentreOnTheImageEdgeCountsAsSeen) {
    const auto r = rt(tribune);
    const Pose veille{0.0, 0.0, 0.0};
    // A zone reduced to one direction, at pan `brut`: where its centre falls from the rest pose.
    auto centre_x = [&](double brut) {
        std::array<ptz::Point, 4> coins;
        coins.fill(ptz::Point{r->degres("pan", brut), r->degres("tilt", 0.0)});
        const auto [h, v] = r->demi_champ_a(veille.zoom);
        const auto cadre = ptz::cadre_rigide(coins, r->degres("pan", 0.0), r->degres("tilt", 0.0), h, v);
        return cadre ? (*cadre)[0] + (*cadre)[2] / 2.0 : -1.0;
    };
    const double demi = r->demi_champ_a(0.0).first;
    double brut = r->brut("pan", demi);
    // The raw pan whose centre falls exactly on the right edge, a few steps away at most.
    for (int i = 0; i < 4000 && centre_x(brut) != 1.0; ++i)
        brut = std::nextafter(brut, centre_x(brut) < 1.0 ? 2.0 : -2.0);
    ASSERT_EQ(centre_x(brut), 1.0);
    auto monde = [](double pan) { return Huit{pan, 0.0, pan, 0.0, pan, 0.0, pan, 0.0}; };
    EXPECT_TRUE(visible_depuis(*r, monde(brut), veille));
    double dehors = brut;
    while (centre_x(dehors) <= 1.0) dehors = std::nextafter(dehors, 2.0);
    EXPECT_FALSE(visible_depuis(*r, monde(dehors), veille));
    EXPECT_TRUE(visible_depuis(*r, monde(0.0), veille));
    // Behind the camera: no frame at all.
    EXPECT_FALSE(visible_depuis(*r, monde(r->brut("pan", 120.0)), veille));
}

TEST_F(Pont, CardLayoutsAreKeptPerKnownDevice) {
    const Json avant = projet->regie;
    EXPECT_FALSE(p->regie_disposer("PC", Json{{"mode", "libre"}}));
    EXPECT_FALSE(p->regie_disposer("tablette", Json{{"mode", "libre"}}));
    EXPECT_EQ(projet->regie, avant);
    EXPECT_FALSE(std::filesystem::exists(chemin_projet("_travail")));
    EXPECT_TRUE(p->regie_disposer("pc", Json{{"mode", "libre"}, {"ordre", {"p1", "x9", "p1"}}}));
    EXPECT_EQ(Projet::charger(chemin_projet("_travail")).regie, projet->regie);
    EXPECT_TRUE(p->regie_disposer("telephone", Json{{"action", "regie_disposition"}, {"appareil", "telephone"}}));
    EXPECT_EQ(projet->regie.at("pc"), disposition_regie(Json{{"mode", "libre"}, {"ordre", {"p1"}}}));
    EXPECT_EQ(projet->regie.at("pc").at("mode"), "libre");
    EXPECT_EQ(projet->regie.at("telephone").at("mode"), "grille");
    EXPECT_TRUE(p->regie_disposer("pc", 3));
    EXPECT_EQ(projet->regie.at("pc").at("mode"), "grille");
    EXPECT_EQ(projet->regie.at("telephone").at("mode"), "grille");
}

}  // namespace
}  // namespace vistrel::autopilot
