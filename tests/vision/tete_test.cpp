#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/vision/tableaux_essai.hpp"
#include "vistrel/vision/continuite_tete.hpp"
#include "vistrel/vision/tete.hpp"

namespace {

using namespace vistrel::vision;
using essai::lignes;
using essai::squelette;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

void attendre_point(const std::optional<Point>& p, double x, double y) {
    ASSERT_TRUE(p.has_value());
    EXPECT_NEAR(p->x, x, 1e-9);
    EXPECT_NEAR(p->y, y, 1e-9);
}

TEST(Tete, RecordDerivedValuesAndResizing) {
    const Tete t({100, 50}, 20);
    EXPECT_EQ(t.source(), "corps");
    EXPECT_FALSE(t.du_visage());
    EXPECT_DOUBLE_EQ(t.hauteur(), 31.0);
    const auto b = t.boite();
    EXPECT_DOUBLE_EQ(b[0], 90);
    EXPECT_DOUBLE_EQ(b[1], 34.5);
    EXPECT_DOUBLE_EQ(b[2], 110);
    EXPECT_DOUBLE_EQ(b[3], 65.5);
    EXPECT_TRUE(Tete({100, 50}, 20, "visage").du_visage());
    EXPECT_FALSE(Tete({100, 50}, 20, "pose").du_visage());
    EXPECT_EQ(t, Tete({100, 50}, 20, "corps"));
    EXPECT_FALSE(t == Tete({100, 50}, 20, "pose"));

    const Tete v({3, 4}, 10, "visage");
    const struct {
        double demandee, obtenue;
    } cas[] = {{0, 1.0}, {0.4, 1.0}, {1.0, 1.0}, {37, 37.0}, {NaN, 1.0}, {-5, 1.0}};
    for (const auto& c : cas) {
        const Tete r = v.redimensionnee(c.demandee);
        EXPECT_DOUBLE_EQ(r.largeur(), c.obtenue) << c.demandee;
        EXPECT_EQ(r.centre(), v.centre());
        EXPECT_EQ(r.source(), "visage");
    }
}

TEST(Tete, PointGeometry) {
    EXPECT_EQ(_milieu({0, 0}, {4, 2}), Point(2.0, 1.0));
    EXPECT_DOUBLE_EQ(_ecart({0, 0}, {3, 4}), 5.0);

    const cv::Mat cinq = lignes({{1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {4, 4, 1}, {5, 5, 1}});
    EXPECT_FALSE(_visible(cinq, 5, 0.3));
    const cv::Mat seuils = lignes({{1, 2, 0.3}, {3, 4, 0.29}}, CV_64F);
    attendre_point(_visible(seuils, 0, 0.3), 1, 2);
    EXPECT_FALSE(_visible(seuils, 1, 0.3));
    const cv::Mat deux_valeurs = lignes({{7, 8}});
    attendre_point(_visible(deux_valeurs, 0, 0.99), 7, 8);
    EXPECT_FALSE(_visible(cv::Mat(), 0, 0.3));

    attendre_point(_repere_des_yeux(squelette({{OEIL_G, {10, 20, 1}}, {OEIL_D, {30, 20, 1}}})), 20, 20);
    attendre_point(_repere_des_yeux(squelette({{OEIL_D, {30, 20, 1}}, {NEZ, {1, 1, 1}}})), 30, 20);
    attendre_point(_repere_des_yeux(squelette({{NEZ, {15, 25, 0.9}}})), 15, 25);
    EXPECT_FALSE(_repere_des_yeux(squelette({{OREILLE_G, {15, 25, 0.9}}})));
    EXPECT_FALSE(_repere_des_yeux(cv::Mat()));
}

TEST(DepuisLeVisage, CentreFromTheEyesSizeFromTheBoxHeight) {
    const std::array<double, 4> boite{100, 50, 140, 110};
    const double largeur = 60 * 1.25 / 1.55;
    const struct {
        const char* nom;
        cv::Mat points;
        Point centre;
    } cas[] = {
        {"sans repères", cv::Mat(), {120, 74}},
        {"avec les yeux", lignes({{112, 70}, {128, 72}, {120, 85}, {110, 95}, {130, 95}}, CV_64F), {120, 71}},
        {"un œil à confiance négative", lignes({{112, 70, 0.9}, {128, 72, -0.1}}), {120, 74}},
        {"un seul repère", lignes({{112, 70}}), {120, 74}},
    };
    for (const auto& c : cas) {
        const Tete t = depuis_le_visage(boite, c.points);
        EXPECT_EQ(t.source(), "visage") << c.nom;
        EXPECT_NEAR(t.largeur(), largeur, 1e-9) << c.nom;
        EXPECT_NEAR(t.centre().x, c.centre.x, 1e-9) << c.nom;
        EXPECT_NEAR(t.centre().y, c.centre.y, 1e-9) << c.nom;
    }
    EXPECT_NEAR(largeur, 48.39, 0.01);
    const Tete plate = depuis_le_visage({0, 10, 20, 10.5});
    EXPECT_DOUBLE_EQ(plate.largeur(), 4.0);
    EXPECT_DOUBLE_EQ(plate.centre().y, 10.4);
}

TEST(DepuisLaPose, EarsEyesProfileAndShoulders) {
    const struct {
        const char* nom;
        cv::Mat points;
        bool tete;
        Point centre;
        double largeur;
    } cas[] = {
        {"deux oreilles", squelette({{OREILLE_G, {100, 50, 1}}, {OREILLE_D, {140, 50, 1}}}), true, {120, 50}, 40},
        {"oreilles et yeux",
         squelette({{OREILLE_G, {100, 50, 1}}, {OREILLE_D, {140, 50, 1}}, {OEIL_G, {110, 55, 1}}, {OEIL_D, {126, 55, 1}}}),
         true, {120, 50}, 40},
        {"profil", squelette({{OREILLE_D, {140, 50, 1}}, {NEZ, {100, 60, 1}}}), true, {126, 53.5},
         std::hypot(40.0, 10.0) * 1.6},
        {"yeux seuls", squelette({{OEIL_G, {110, 55, 1}}, {OEIL_D, {126, 55, 1}}}), true, {118, 55}, 16 * 2.3},
        {"yeux et épaules (descente)",
         squelette({{OEIL_G, {110, 55, 1}}, {OEIL_D, {126, 55, 1}}, {EPAULE_G, {100, 135, 1}}, {EPAULE_D, {136, 135, 1}}}),
         true, {118, 55}, 80 * 1.25 / 1.55},
        {"épaules au-dessus des yeux",
         squelette({{OEIL_G, {110, 55, 1}}, {OEIL_D, {126, 55, 1}}, {EPAULE_G, {100, 40, 1}}, {EPAULE_D, {104, 40, 1}}}),
         true, {118, 55}, 16 * 2.3},
        {"épaules seules", squelette({{EPAULE_G, {100, 135, 1}}, {EPAULE_D, {200, 135, 1}}}), false, {}, 0},
        {"confiance au seuil", squelette({{OREILLE_G, {100, 50, 0.3}}, {OREILLE_D, {140, 50, 0.3}}}), true, {120, 50}, 40},
        {"confiance sous le seuil", squelette({{OREILLE_G, {100, 50, 0.29}}, {OREILLE_D, {140, 50, 1}}}), false, {}, 0},
        {"petite tête", squelette({{OREILLE_G, {100, 50, 1}}, {OREILLE_D, {101, 50, 1}}}), true, {100.5, 50}, 4.0},
        {"aucun squelette", cv::Mat(), false, {}, 0},
    };
    for (const auto& c : cas) {
        const auto t = depuis_la_pose(c.points, 0.3);
        ASSERT_EQ(t.has_value(), c.tete) << c.nom;
        if (!t) continue;
        EXPECT_EQ(t->source(), "pose") << c.nom;
        EXPECT_NEAR(t->centre().x, c.centre.x, 1e-4) << c.nom;
        EXPECT_NEAR(t->centre().y, c.centre.y, 1e-4) << c.nom;
        EXPECT_NEAR(t->largeur(), c.largeur, 1e-4) << c.nom;
    }
    EXPECT_NEAR(std::hypot(40.0, 10.0) * 1.6, 65.97, 0.01);
}

TEST(AssocierPoints, EachTrackItsOwnSkeleton) {
    const cv::Mat tracks = lignes({{0, 0, 100, 200, 1, 0.9, 0, 0}, {300, 0, 400, 200, 2, 0.9, 0, 1}});
    const cv::Mat dets = lignes({{300, 0, 400, 200, 0.9, 0}, {0, 0, 100, 200, 0.9, 0}, {0, 0, 100, 200, 0.9, 0}});
    const cv::Mat s0 = squelette({{NEZ, {350, 20, 1}}});
    const cv::Mat s1 = squelette({{NEZ, {50, 20, 1}}});
    const auto r = associer_points(tracks, dets, {s0, s1});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r.at(2).data, s0.data);  // the very array, not a copy
    EXPECT_EQ(r.at(1).data, s1.data);

    // Three detection rows, one skeleton: only the first row can be paired.
    const auto seul = associer_points(tracks, dets, {s0});
    ASSERT_EQ(seul.size(), 1u);
    EXPECT_EQ(seul.count(2), 1u);

    // Best overlap exactly 0.3: no skeleton (a neighbour's would make the head jump).
    const cv::Mat t3 = lignes({{0, 0, 10, 13, 7}});
    const cv::Mat d3 = lignes({{0, 7, 10, 20, 0.9, 0}});
    EXPECT_TRUE(associer_points(t3, d3, {s0}).empty());

    EXPECT_TRUE(associer_points(cv::Mat(), dets, {s0}).empty());
    EXPECT_TRUE(associer_points(tracks, cv::Mat(0, 6, CV_32F), {s0}).empty());
    EXPECT_TRUE(associer_points(tracks, dets, {}).empty());
}

// --- Face-to-body association ---

Visage visage(std::array<double, 4> boite, std::optional<double> confiance = 0.9) {
    Visage v;
    v.boite = boite;
    v.confiance = confiance;
    return v;
}

TEST(Associer, EyesDecideFirstTheBoxIsTheFallback) {
    // Two bodies; the face box (100, 50, 140, 100) has its centre at (120, 75) and its zone
    // is (90, 37.5, 150, 112.5).
    const cv::Mat tracks = lignes({{80, 40, 160, 400, 1}, {60, 60, 200, 500, 2}});
    const std::vector<Visage> un{visage({100, 50, 140, 100})};
    const struct {
        const char* nom;
        std::map<int, cv::Mat> squelettes;
        int attendu;  // 0: nobody
    } cas[] = {
        {"sans squelettes : la boîte, le haut le plus proche", {}, 2},
        {"les yeux du second dans la zone",
         {{2, squelette({{OEIL_G, {112, 70, 1}}, {OEIL_D, {128, 70, 1}}})}}, 2},
        {"deux regards dans la zone : le plus proche du centre",
         {{1, squelette({{NEZ, {125, 80, 1}}})}, {2, squelette({{NEZ, {121, 76, 1}}})}}, 2},
        {"à égalité : la première ligne", {{1, squelette({{NEZ, {122, 75, 1}}})}, {2, squelette({{NEZ, {118, 75, 1}}})}}, 1},
        {"regard ailleurs : jamais candidat, même par la boîte",
         {{1, squelette({{NEZ, {300, 300, 1}}})}, {2, squelette({{NEZ, {300, 300, 1}}})}}, 0},
        {"vu de dos : la boîte", {{1, squelette({{OREILLE_G, {110, 70, 1}}})}, {2, squelette({{NEZ, {300, 300, 1}}})}}, 1},
        {"les yeux gagnent contre un haut plus proche", {{1, squelette({{NEZ, {120, 90, 1}}})}}, 1},
        {"regard sur le bord de la zone", {{2, squelette({{NEZ, {150, 112.5, 1}}})}, {1, squelette({{NEZ, {300, 300, 1}}})}}, 2},
        {"regard juste hors de la zone", {{2, squelette({{NEZ, {150.01, 75, 1}}})}, {1, squelette({{NEZ, {300, 300, 1}}})}}, 0},
    };
    for (const auto& c : cas) {
        const auto r = RepereTete::_associer(tracks, un, c.squelettes);
        if (c.attendu == 0) {
            EXPECT_TRUE(r.empty()) << c.nom;
        } else {
            ASSERT_EQ(r.size(), 1u) << c.nom;
            EXPECT_EQ(r.begin()->first, c.attendu) << c.nom;
        }
    }
}

TEST(Associer, BoxFallbackBoundsAndOneFacePerBody) {
    // Face centre exactly on the side edge and at half height of the body box: inside.
    const cv::Mat corps = lignes({{120, 0, 300, 150, 3.0}});
    const auto bord = RepereTete::_associer(corps, {visage({100, 65, 140, 85})});
    ASSERT_EQ(bord.size(), 1u);
    EXPECT_EQ(bord.begin()->first, 3);  // id stored as 3.0
    EXPECT_TRUE(RepereTete::_associer(corps, {visage({100, 66, 140, 86})}).empty());  // below half height

    // A w × h face centred on (cx, cy) accepts an eye point at (cx + 0.75 w, cy).
    const cv::Mat un = lignes({{0, 0, 500, 500, 1}});
    const std::vector<Visage> v{visage({100, 100, 140, 160})};
    EXPECT_EQ(RepereTete::_associer(un, v, {{1, squelette({{NEZ, {120 + 30, 130, 1}}})}}).size(), 1u);
    EXPECT_TRUE(RepereTete::_associer(un, v, {{1, squelette({{NEZ, {120 + 30.001, 130, 1}}})}}).empty());

    // Two faces for one body: the lower score keeps it; at equal scores the first face.
    const cv::Mat deux_corps = lignes({{0, 0, 500, 500, 1}, {0, 0, 500, 500, 2}});
    const std::map<int, cv::Mat> yeux{{1, squelette({{NEZ, {120, 130, 1}}})}};
    const Visage loin = visage({104, 110, 144, 170}, 0.5);
    const Visage pres = visage({101, 101, 141, 161}, 0.7);
    auto r = RepereTete::_associer(deux_corps, {loin, pres}, yeux);
    ASSERT_EQ(r.size(), 1u);  // the displaced face is not offered to body 2 (its box also fits)
    EXPECT_EQ(r.at(1).confiance, 0.7);
    const Visage jumeau = visage({101, 101, 141, 161}, 0.2);
    r = RepereTete::_associer(deux_corps, {pres, jumeau}, yeux);
    EXPECT_EQ(r.at(1).confiance, 0.7);

    EXPECT_TRUE(RepereTete::_associer(deux_corps, {}, yeux).empty());
    EXPECT_TRUE(RepereTete::_associer(cv::Mat(0, 8, CV_32F), v, yeux).empty());

    // Entries are stored as given: box, landmarks, print and confidence.
    Visage complet = visage({100, 100, 140, 160}, std::nullopt);
    complet.empreinte = cv::Mat(1, 4, CV_32F, cv::Scalar(0.5));
    r = RepereTete::_associer(un, {complet});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r.at(1).confiance.has_value());
    EXPECT_EQ(r.at(1).empreinte.data, complet.empreinte.data);
}

// --- Head finder ---

// A body with a readable skeleton whose ears put the head at (cx, cy), width 40.
cv::Mat oreilles(double cx, double cy, double largeur = 40) {
    return squelette({{OREILLE_G, {cx - largeur / 2, cy, 1}}, {OREILLE_D, {cx + largeur / 2, cy, 1}}});
}

Visage face_autour(Point yeux, double confiance) {
    // A face box whose eyes are at `yeux`; box height 60 (head width about 48.4).
    Visage v;
    v.boite = {yeux.x - 20, yeux.y - 20, yeux.x + 20, yeux.y + 40};
    v.points = lignes({{yeux.x - 8, yeux.y}, {yeux.x + 8, yeux.y}}, CV_64F);
    v.confiance = confiance;
    return v;
}

TEST(RepereTete, ArbitrationBetweenFaceAndSkeleton) {
    const cv::Mat tracks = lignes({{0, 0, 400, 800, 1}});
    // The skeleton's head (width 64) is the larger: coherent up to 0.75 × 64 = 48 px apart.
    const struct {
        const char* nom;
        double confiance;
        double ecart;  // face centre to skeleton centre, pixels
        bool squelette;
        const char* source;
    } cas[] = {
        {"confiance 0.59", 0.59, 0.0, true, "pose"},
        {"confiance 0.6", 0.6, 0.0, true, "visage"},
        {"écart 0.75 × la largeur", 0.9, 48.0, true, "visage"},
        {"écart 0.76 × la largeur", 0.9, 48.64, true, "pose"},
        {"confiance non finie", NaN, 0.0, true, "pose"},
        {"sans squelette, confiance 0.3", 0.3, 0.0, false, "visage"},
    };
    for (const auto& c : cas) {
        RepereTete repere;
        const Point yeux(200 + c.ecart, 100);
        std::map<int, cv::Mat> squelettes;
        if (c.squelette) squelettes[1] = oreilles(200, 100, 64);
        const auto r = repere.toutes(tracks, std::vector<Visage>{face_autour(yeux, c.confiance)}, squelettes, 10.0);
        ASSERT_EQ(r.size(), 1u) << c.nom;
        EXPECT_EQ(r.at(1).source(), c.source) << c.nom;
        // A face the arbitration dropped is still the track's face for identity recognition.
        EXPECT_EQ(repere.associations().size(), 1u) << c.nom;
    }
}

TEST(RepereTete, EntriesWithoutConfidenceCountAsSure) {
    const cv::Mat tracks = lignes({{0, 0, 400, 800, 1}});
    RepereTete repere;
    Visage v = face_autour({200, 100}, 0);
    v.confiance.reset();
    const auto r = repere.toutes(tracks, std::vector<Visage>{v}, {{1, oreilles(200, 100)}}, 1.0);
    EXPECT_TRUE(r.at(1).du_visage());
}

TEST(RepereTete, WidthSmoothedInTheLogDomainAndForgottenAfterTwoSeconds) {
    RepereTete repere;
    const Tete t100({0, 0}, 100, "pose"), t50({0, 0}, 50, "pose");
    EXPECT_DOUBLE_EQ(repere._retenir(1, t100, 5.0).largeur(), 100);  // first sighting: the measure
    const double lisse = repere._retenir(1, t50, 5.1).largeur();
    EXPECT_NEAR(lisse, 85.8, 0.05);  // a linear blend would give about 88.9
    EXPECT_NEAR(lisse, 100 * std::pow(0.5, 1 - std::exp(-0.25)), 1e-9);
    EXPECT_DOUBLE_EQ(repere._retenir(1, t50, 5.1).largeur(), lisse);  // same now: weight 0
    EXPECT_DOUBLE_EQ(repere._retenir(1, t50, 4.0).largeur(), lisse);  // earlier now: no time elapsed

    // A tiny measure: the memory keeps the width before the 1-pixel floor.
    RepereTete petit;
    EXPECT_DOUBLE_EQ(petit._retenir(2, Tete({0, 0}, 0.5), 1.0).largeur(), 1.0);
    EXPECT_DOUBLE_EQ(petit.tailles().at(2), 0.5);
    // A width that is not a positive number never enters the blend.
    EXPECT_DOUBLE_EQ(petit._retenir(2, Tete({0, 0}, -3), 1.1).largeur(), 1.0);
    EXPECT_DOUBLE_EQ(petit._retenir(2, Tete({0, 0}, 30), 1.2).largeur(), 30);

    const cv::Mat tracks = lignes({{0, 0, 400, 800, 1}});
    for (const auto& [absence, garde] : {std::pair{2.0, true}, std::pair{2.01, false}}) {
        RepereTete r;
        r.toutes(tracks, std::nullopt, {{1, oreilles(200, 100, 100)}}, 10.0);
        r.toutes(cv::Mat(), std::nullopt, {}, 10.0 + absence);  // the track is away
        EXPECT_EQ(r.tailles().count(1), garde ? 1u : 0u) << absence;
        EXPECT_EQ(r.vus().count(1), garde ? 1u : 0u) << absence;
        const auto t = r.toutes(tracks, std::nullopt, {{1, oreilles(200, 100, 50)}}, 10.0 + absence);
        if (garde) {
            EXPECT_NEAR(t.at(1).largeur(), 100 * std::pow(0.5, 1 - std::exp(-2.0 / 0.4)), 1e-9);
        } else {
            EXPECT_DOUBLE_EQ(t.at(1).largeur(), 50);
        }
    }
}

TEST(RepereTete, EmptyTracksStillCleanAndSearchFlagReachesTheContinuity) {
    RepereTete repere;
    const cv::Mat tracks = lignes({{0, 0, 400, 800, 1}});
    repere.toutes(tracks, std::vector<Visage>{face_autour({200, 100}, 0.9)}, {}, 1.0);
    EXPECT_EQ(repere.associations().size(), 1u);
    EXPECT_EQ(repere.continuite().visages.count(1), 1u);
    EXPECT_TRUE(repere.toutes(cv::Mat(0, 8, CV_32F), std::vector<Visage>{face_autour({200, 100}, 0.9)}, {}, 1.7).empty());
    EXPECT_TRUE(repere.associations().empty());
    EXPECT_TRUE(repere.continuite().visages.empty());  // cleaned: older than 0.6 s

    // No search (none) and a search that found nothing (empty) give the same candidates, but only
    // the second starts an absence.
    RepereTete a, b;
    for (RepereTete* r : {&a, &b}) r->toutes(tracks, std::vector<Visage>{face_autour({200, 100}, 0.9)}, {}, 1.0);
    const auto sans = a.toutes(tracks, std::nullopt, {}, 1.1);
    const auto vide = b.toutes(tracks, std::vector<Visage>{}, {}, 1.1);
    EXPECT_TRUE(sans.at(1).du_visage());
    EXPECT_TRUE(vide.at(1).du_visage());
    EXPECT_EQ(a.continuite().absents.count(1), 0u);
    EXPECT_EQ(b.continuite().absents.at(1), 1.1);

    // A track with nothing to place it gets no entry and no width memory.
    RepereTete c;
    EXPECT_TRUE(c.toutes(tracks, std::vector<Visage>{}, {}, 1.0).empty());
    EXPECT_TRUE(c.tailles().empty());
}

TEST(RepereTete, ClockReadOnlyWithoutNow) {
    vistrel::HorlogeEssai horloge(50.0);
    RepereTete repere(0.3, horloge);
    const cv::Mat tracks = lignes({{0, 0, 400, 800, 1}});
    repere.toutes(tracks, std::nullopt, {{1, oreilles(200, 100)}});
    EXPECT_DOUBLE_EQ(repere.vus().at(1), 50.0);
    horloge.avancer(0.5);
    repere.affiner(1, oreilles(200, 100));
    EXPECT_DOUBLE_EQ(repere.vus().at(1), 50.5);
    repere.toutes(tracks, std::nullopt, {{1, oreilles(200, 100)}}, 7.0);
    EXPECT_DOUBLE_EQ(repere.vus().at(1), 7.0);
}

TEST(RepereTete, AffinerNeverReplacesASeenFace) {
    RepereTete repere;
    const Tete vue({10, 10}, 30, "visage");
    EXPECT_EQ(repere.affiner(4, oreilles(200, 100), vue, 1.0), vue);
    EXPECT_TRUE(repere.tailles().empty());
    const Tete estimee({10, 10}, 30, "corps");
    const auto r = repere.affiner(4, oreilles(200, 100, 40), estimee, 1.0);
    EXPECT_EQ(*r, Tete({200, 100}, 40, "pose"));
    EXPECT_EQ(repere.affiner(4, cv::Mat(), estimee, 1.1), estimee);
    EXPECT_FALSE(repere.affiner(4, cv::Mat(), std::nullopt, 1.1));
}

}  // namespace
