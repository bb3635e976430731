// Zones anchored to the scene on the test control room's motorised camera, on the test clock:
// the drawn rectangle converted only from a fresh orientation, a zone drawn too early anchored by
// a later pass within 10 s of the motors being there, the rigid frame on screen, the re-anchoring
// after an axis-scale change, and where a person's head points.
#include <gtest/gtest.h>

#include <algorithm>

#include "autopilot/essai_execution.hpp"
#include "vistrel/studio/runtime.hpp"

namespace vistrel::autopilot {
namespace {

using essai_execution::Execution;
namespace m = maquette;

class Ancrage : public Execution {
protected:
    void SetUp() override {
        Execution::SetUp();
        rt(tribune)->size.store({64, 36});
    }
    // A position read of the motorised camera, as its runtime records it.
    void voir(double pan, double tilt, double zoom) {
        rt(tribune)->note_position(ptz::Position{pan, tilt, zoom, false});
    }
    std::shared_ptr<Zone> zone_tribune(std::int64_t id, const std::string& nom) {
        auto z = m::zone(id, id);
        z->name = nom;
        z->camera_key = cle(tribune);
        projet->plan(cle(tribune))->zones.push_back(z);
        p->table->recharger();
        return z;
    }
    // The corners of `r` as the runtime converts them now.
    Huit coins(const Quatre& r) {
        const auto rt_ = rt(tribune);
        const std::array<std::pair<double, double>, 4> points{
            {{r[0], r[1]}, {r[0] + r[2], r[1]}, {r[0] + r[2], r[1] + r[3]}, {r[0], r[1] + r[3]}}};
        Huit h{};
        for (std::size_t i = 0; i < 4; ++i) {
            const auto d = rt_->pixel_vers_monde(points[i].first, points[i].second);
            EXPECT_TRUE(d);
            h[2 * i] = d->x;
            h[2 * i + 1] = d->y;
        }
        return h;
    }
    std::size_t compte_page(const std::string& ligne) {
        const auto l = page();
        return static_cast<std::size_t>(std::count(l.begin(), l.end(), ligne));
    }
    const Quatre dessin{0.25, 0.25, 0.5, 0.5};
};

TEST_F(Ancrage, ARectangleBecomesDirectionsOnlyFromAFreshOrientation) {
    EXPECT_FALSE(p->_rect_vers_monde(nef, dessin));      // a fixed camera
    EXPECT_FALSE(p->_rect_vers_monde(99, dessin));       // not open
    EXPECT_FALSE(p->_rect_vers_monde(tribune, dessin));  // no orientation read yet
    voir(0.1, -0.05, 0.2);
    const auto monde = p->_rect_vers_monde(tribune, dessin);
    ASSERT_TRUE(monde);
    EXPECT_EQ(*monde, coins(dessin));
    EXPECT_LT((*monde)[0], (*monde)[2]);  // left of the top-right corner
    // An orientation read 3.0 s ago is no longer fresh.
    horloge->avancer(3.0);
    EXPECT_FALSE(p->_rect_vers_monde(tribune, dessin));
    voir(0.1, -0.05, 0.2);
    rt(tribune)->ptz.store(nullptr);
    EXPECT_FALSE(p->_rect_vers_monde(tribune, dessin));  // motors not connected
    rt(tribune)->ptz.store(absolu);
}

TEST_F(Ancrage, ARequestWaitsWithoutDeadlineForAnOpenCameraWithMotors) {
    auto zone = zone_tribune(7, "");
    rt(tribune)->ptz.store(nullptr);
    p->_demander_ancrage(*zone, tribune, dessin);
    // And one on a camera that is never opened.
    auto lointaine = m::zone(8, 8, "Loin");
    auto plan_ferme = m::plan("cam:99", "ptz", 4, {lointaine});
    projet->cameras.push_back(plan_ferme);
    p->_demander_ancrage(*lointaine, 99, dessin);
    lectures_faites();
    const std::size_t lignes = page().size();
    for (int i = 0; i < 5; ++i) {
        horloge->avancer(30.0);
        observer();
    }
    ASSERT_EQ(p->_ancrages.size(), 2u);
    EXPECT_FALSE(p->_ancrages.at(7).echeance);
    EXPECT_FALSE(p->_ancrages.at(8).echeance);
    EXPECT_EQ(page().size(), lignes);
    EXPECT_TRUE(lectures_faites().empty());

    // The motors come: the first pass asks a read and gives the request 10 s.
    rt(tribune)->ptz.store(absolu);
    observer();
    EXPECT_EQ(lectures_faites(), std::vector<std::string>{"pose-" + std::to_string(tribune)});
    ASSERT_EQ(p->_ancrages.at(7).echeance, now() + Passerelle::ANCRAGE_MAX_S);
    EXPECT_FALSE(zone->monde);

    // A fresh position 2 s later: anchored, named by its id, its target kept (it did not move).
    horloge->avancer(2.0);
    voir(0.2, 0.1, 0.3);
    const Huit attendu = *_monde(coins(dessin));
    const auto cible = p->table->cible(7);
    ASSERT_TRUE(cible);
    observer();
    EXPECT_EQ(p->table->cible(7), cible);
    ASSERT_TRUE(zone->monde);
    EXPECT_EQ(*zone->monde, attendu);
    EXPECT_FALSE(zone->rect);
    EXPECT_FALSE(p->_ancrages.contains(7));
    EXPECT_EQ(compte_page("Zone « 7 » ancrée au décor"), 1u);
    // The closed camera's request is still there, still without a deadline.
    EXPECT_FALSE(p->_ancrages.at(8).echeance);
}

TEST_F(Ancrage, NoPositionByTheDeadlineDropsTheRequestWithOneWarning) {
    auto zone = zone_tribune(7, "Chaire");
    p->_demander_ancrage(*zone, tribune, dessin);
    observer();
    const double echeance = *p->_ancrages.at(7).echeance;
    horloge->avancer(9.5);
    observer();
    EXPECT_TRUE(p->_ancrages.contains(7));
    horloge->avancer(echeance - now());
    ASSERT_EQ(now(), echeance);
    observer();
    EXPECT_FALSE(p->_ancrages.contains(7));
    horloge->avancer(1.0);
    observer();
    const std::string avis =
        "Zone « Chaire » non ancrée au décor : position de la caméra inconnue — elle restera fixe à l'écran";
    EXPECT_EQ(compte_page(avis), 1u);
    EXPECT_FALSE(zone->monde);
    EXPECT_EQ(zone->rect, (Quatre{0.0, 0.0, 1.0, 1.0}));
}

TEST_F(Ancrage, ADeletedMovedAnchoredOrFixedZoneIsDroppedSilently) {
    auto partie = zone_tribune(7, "Partie");
    auto deplacee = zone_tribune(8, "Déplacée");
    auto ancree = zone_tribune(9, "Ancrée");
    auto fixe = m::zone(10, 10, "Fixe");
    fixe->camera_key = cle(nef);
    projet->plan(cle(nef))->zones.push_back(fixe);
    for (const auto& z : {partie, deplacee, ancree}) p->_demander_ancrage(*z, tribune, dessin);
    p->_demander_ancrage(*fixe, nef, dessin);
    auto& zones = projet->plan(cle(tribune))->zones;
    zones.erase(std::find(zones.begin(), zones.end(), partie));
    deplacee->camera_key = cle(choeur);
    ancree->monde = Huit{0.1, 0.1, 0.2, 0.1, 0.2, 0.0, 0.1, 0.0};
    const std::size_t lignes = page().size();
    observer();
    EXPECT_TRUE(p->_ancrages.empty());
    EXPECT_EQ(page().size(), lignes);
    EXPECT_EQ(fixe->rect, (Quatre{0.0, 0.0, 1.0, 1.0}));
    // And purged with its zone.
    p->_demander_ancrage(*partie, tribune, dessin);
    p->_purger({7}, {});
    EXPECT_TRUE(p->_ancrages.empty());
}

TEST_F(Ancrage, ARedrawWhileThePositionIsUnknownReplacesTheAnchoringLater) {
    auto zone = zone_tribune(7, "Chaire");
    voir(0.0, 0.0, 0.2);
    zone->monde = _monde(*p->_rect_vers_monde(tribune, Quatre{0.1, 0.1, 0.2, 0.2}));
    zone->rect.reset();
    const Huit ancien = *zone->monde;
    auto autre = zone_tribune(8, "Ambon");
    autre->monde = ancien;
    horloge->avancer(5.0);  // the orientation is stale: both redraws wait
    const Quatre redessin{0.5, 0.5, 0.3, 0.3};
    ASSERT_FALSE(p->_rect_vers_monde(tribune, redessin));
    p->_demander_ancrage(*zone, tribune, redessin);
    p->_demander_ancrage(*autre, tribune, redessin);
    observer();
    EXPECT_EQ(*zone->monde, ancien);
    // Anchored since by another path: that newer anchoring stays.
    const Huit plus_recent{0.2, 0.2, 0.3, 0.2, 0.3, 0.1, 0.2, 0.1};
    autre->monde = plus_recent;
    horloge->avancer(1.0);
    voir(0.0, 0.0, 0.2);
    const Huit attendu = *_monde(coins(redessin));
    const auto cible = p->table->cible(7);
    ASSERT_TRUE(cible);
    observer();
    EXPECT_EQ(*zone->monde, attendu);
    EXPECT_NE(p->table->cible(7), cible);  // moved in the room: its target starts again
    EXPECT_EQ(*autre->monde, plus_recent);
    EXPECT_TRUE(p->_ancrages.empty());
    EXPECT_EQ(compte_page("Zone « Chaire » ancrée au décor"), 1u);
    EXPECT_EQ(compte_page("Zone « Ambon » ancrée au décor"), 0u);
}

TEST_F(Ancrage, APurePanMovesTheFrameOnlyAcross) {
    auto zone = zone_tribune(7, "Chaire");
    voir(0.0, 0.0, 0.2);
    zone->monde = _monde(*p->_rect_vers_monde(tribune, Quatre{0.4, 0.3, 0.2, 0.2}));
    const auto avant = Passerelle::_monde_vers_cadre(*zone, rt(tribune).get());
    ASSERT_TRUE(avant);
    EXPECT_NEAR((*avant)[0], 0.4, 1e-3);
    voir(0.05, 0.0, 0.2);
    const auto apres = Passerelle::_monde_vers_cadre(*zone, rt(tribune).get());
    ASSERT_TRUE(apres);
    EXPECT_LT((*apres)[0], (*avant)[0] - 0.01);
    EXPECT_NEAR((*apres)[1], (*avant)[1], 1e-9);
    EXPECT_NEAR((*apres)[2], (*avant)[2], 1e-9);
    EXPECT_NEAR((*apres)[3], (*avant)[3], 1e-9);
    // Nothing without a runtime, for a zone drawn in pixels, or from a stale orientation.
    EXPECT_FALSE(Passerelle::_monde_vers_cadre(*zone, nullptr));
    EXPECT_FALSE(Passerelle::_monde_vers_cadre(*m::zone(1), rt(tribune).get()));
    horloge->avancer(3.0);
    EXPECT_FALSE(Passerelle::_monde_vers_cadre(*zone, rt(tribune).get()));
}

TEST_F(Ancrage, BoxesSeenBeforeAScaleChangeAnchorTheZonesAgainWhereTheyWere) {
    auto a = zone_tribune(7, "A");
    a->rect.reset();
    auto b = zone_tribune(8, "B");
    auto c = zone_tribune(9, "C");
    rt(tribune)->tuning.store(std::make_shared<const Json>(Json{{"pan_range_deg", 340.0}}));
    // Facing the centre, halving the scale doubles each stored number: the 4 decimals stay exact.
    // Zones the camera faces: their rigid frame is the rectangle drawn.
    voir(0.0, 0.0, 0.1);
    a->monde = _monde(*p->_rect_vers_monde(tribune, Quatre{0.4, 0.4, 0.2, 0.2}));
    b->monde = _monde(*p->_rect_vers_monde(tribune, Quatre{0.35, 0.4, 0.3, 0.2}));
    c->monde = _monde(*p->_rect_vers_monde(tribune, Quatre{0.45, 0.45, 0.1, 0.1}));
    const Huit ancien_c = *c->monde;
    // The zones drawn in pixels are not among the boxes.
    Json boites = p->boites_a_l_ecran(tribune);
    EXPECT_EQ(boites.size(), 3u);
    EXPECT_FALSE(boites.contains("3"));
    EXPECT_NEAR(boites["7"][0].get<double>(), 0.4, 1e-4);
    EXPECT_NEAR(boites["7"][2].get<double>(), 0.2, 1e-3);
    // A box that does not convert leaves its zone as it was.
    boites["9"] = Json::array({"x", 0.6, 0.1, 0.1});
    rt(tribune)->tuning.store(std::make_shared<const Json>(Json{{"pan_range_deg", 170.0}}));
    EXPECT_EQ(p->reancrer(tribune, boites), 2);
    EXPECT_EQ(*c->monde, ancien_c);
    const Json apres = p->boites_a_l_ecran(tribune);
    for (const char* id : {"7", "8"})
        for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(apres[id][i].get<double>(), boites[id][i].get<double>(), 1e-9);
    EXPECT_FALSE(a->rect);
}

TEST_F(Ancrage, NothingToReanchorChangesNothing) {
    auto a = zone_tribune(7, "A");
    EXPECT_EQ(p->boites_a_l_ecran(tribune), Json::object());  // zones drawn in pixels
    EXPECT_EQ(p->boites_a_l_ecran(99), Json::object());       // not open
    EXPECT_EQ(p->reancrer(tribune, Json::object()), 0);
    voir(0.1, 0.0, 0.1);
    a->monde = _monde(*p->_rect_vers_monde(tribune, dessin));
    const Json boites = p->boites_a_l_ecran(tribune);
    ASSERT_EQ(boites.size(), 1u);
    const Huit avant = *a->monde;
    horloge->avancer(5.0);  // stale orientation
    EXPECT_EQ(p->reancrer(tribune, boites), 0);
    EXPECT_EQ(*a->monde, avant);
}

TEST_F(Ancrage, APersonCountsWhereItsHeadPoints) {
    Personne personne;
    personne.x = 0.4;
    personne.y = 0.2;
    personne.w = 0.2;
    personne.h = 0.6;
    EXPECT_FALSE(p->_monde_du_sujet(cle(tribune), personne));  // orientation unknown
    voir(0.1, 0.0, 0.1);
    const auto [cx, cy] = personne.centre();
    const auto d = p->_monde_du_sujet(cle(tribune), personne);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, *rt(tribune)->pixel_vers_monde(cx, cy));
    EXPECT_FALSE(p->_monde_du_sujet("ailleurs:" + std::to_string(tribune), personne));
    EXPECT_FALSE(p->_monde_du_sujet("cam:99", personne));
}

}  // namespace
}  // namespace vistrel::autopilot
