#include <gtest/gtest.h>

#include <cmath>

#include "tests/vision/tableaux_essai.hpp"
#include "vistrel/vision/continuite_tete.hpp"

namespace {

using namespace vistrel::vision;
using essai::lignes;

cv::Mat piste(double x1, double y1, double x2, double y2, int id = 1) {
    return lignes({{x1, y1, x2, y2, static_cast<double>(id), 0.9, 0, 0}});
}

const Tete VISAGE({150, 90}, 40, "visage");
const Tete POSE({160, 95}, 36, "pose");

TEST(Projeter, HeadCarriedWithTheBodyBox) {
    const Tete t = projeter(VISAGE, {100, 50, 200, 350}, {120, 60, 240, 420});
    EXPECT_NEAR(t.centre().x, 180, 1e-9);
    EXPECT_NEAR(t.centre().y, 108, 1e-9);
    EXPECT_NEAR(t.largeur(), 48, 1e-9);
    EXPECT_EQ(t.source(), "visage");
    // A degenerate earlier box divides by one pixel on that axis.
    const Tete d = projeter(Tete({10, 10}, 4), {10, 10, 10, 5}, {20, 20, 30, 40});
    EXPECT_NEAR(d.centre().x, 20, 1e-9);
    EXPECT_NEAR(d.centre().y, 20, 1e-9);
    EXPECT_NEAR(d.largeur(), 40, 1e-9);
}

TEST(ContinuiteTete, FirstChoiceIsTheMeasurement) {
    ContinuiteTete c;
    const auto r = c.choisir(piste(100, 50, 200, 350), 0, std::nullopt, POSE, 1.0, false);
    EXPECT_EQ(*r, POSE);
    EXPECT_EQ(c.derniers.at(1).correction, Point(0, 0));
    // Nothing at all: none.
    EXPECT_FALSE(c.choisir(piste(0, 0, 10, 10, 2), 0, std::nullopt, std::nullopt, 1.0, true));
}

TEST(ContinuiteTete, LostFaceCarriedWithTheBodyThenSkeletonTakesOverSmoothly) {
    ContinuiteTete c;
    c.nettoyer(0.0);
    c.choisir(piste(100, 50, 200, 350), 0, VISAGE, POSE, 0.0, true);
    // 0.5 s later, no face search, the body moved and grew by 1.2.
    c.nettoyer(0.5);
    const auto porte = c.choisir(piste(120, 60, 240, 420), 0, std::nullopt, POSE, 0.5, false);
    ASSERT_TRUE(porte);
    EXPECT_EQ(porte->source(), "visage");
    EXPECT_NEAR(porte->centre().x, 180, 1e-9);
    EXPECT_NEAR(porte->centre().y, 108, 1e-9);
    EXPECT_NEAR(porte->largeur(), 48, 1e-9);
    // At 0.7 s the face memory (0.7 s old) is forgotten; the skeleton starts from the last output.
    c.nettoyer(0.7);
    EXPECT_EQ(c.visages.count(1), 0u);
    const Tete pose({190, 112}, 40, "pose");
    const auto suite = c.choisir(piste(120, 60, 240, 420), 0, std::nullopt, pose, 0.7, false);
    EXPECT_NEAR(suite->centre().x, 180, 1e-9);
    EXPECT_NEAR(suite->centre().y, 108, 1e-9);
    EXPECT_EQ(suite->source(), "pose");
    EXPECT_DOUBLE_EQ(suite->largeur(), 40);
}

TEST(ContinuiteTete, UnansweredSearchesDropTheFaceAfterTheAbsence) {
    ContinuiteTete c;
    const cv::Mat t = piste(100, 50, 200, 350);
    c.choisir(t, 0, VISAGE, std::nullopt, -0.05, true);
    const struct {
        double now;
        const char* source;
    } appels[] = {{0.0, "visage"}, {0.1, "visage"}, {0.17, "visage"}, {0.18, "pose"}};
    for (const auto& a : appels) {
        c.nettoyer(a.now);
        const auto r = c.choisir(t, 0, std::nullopt, POSE, a.now, true);
        EXPECT_EQ(r->source(), a.source) << a.now;
        if (std::string(a.source) == "pose") {
            // Smooth take-over: the output starts where the carried face was.
            EXPECT_NEAR(r->centre().x, VISAGE.centre().x, 1e-9);
            EXPECT_NEAR(r->centre().y, VISAGE.centre().y, 1e-9);
        }
    }
    EXPECT_EQ(c.absents.at(1), 0.0);  // the first unanswered search keeps its instant
    EXPECT_EQ(c.visages.count(1), 0u);
    c.nettoyer(0.2);
    EXPECT_TRUE(c.absents.empty());  // no face memory, no absence
    // A face given again ends the absence.
    c.choisir(t, 0, VISAGE, std::nullopt, 0.25, true);
    c.choisir(t, 0, std::nullopt, std::nullopt, 0.3, true);
    c.choisir(t, 0, VISAGE, std::nullopt, 0.35, true);
    EXPECT_EQ(c.absents.count(1), 0u);
}

TEST(ContinuiteTete, LimitsAreInclusive) {
    ContinuiteTete c;
    const cv::Mat t = piste(100, 50, 200, 350);
    c.choisir(t, 0, VISAGE, std::nullopt, 0.0, true);
    c.nettoyer(0.6);
    ASSERT_EQ(c.visages.count(1), 1u);  // exactly 0.6 s old: kept and used
    EXPECT_EQ(c.choisir(t, 0, std::nullopt, POSE, 0.6, false)->source(), "visage");

    // A last output exactly 0.6 s old is still the reference of a change of source.
    ContinuiteTete d;
    d.choisir(t, 0, std::nullopt, Tete({200, 100}, 40, "pose"), 0.0, false);
    const auto r = d.choisir(t, 0, Tete({210, 104}, 40, "visage"), std::nullopt, 0.6, true);
    EXPECT_NEAR(r->centre().x, 200, 1e-9);
    EXPECT_NEAR(r->centre().y, 100, 1e-9);
}

TEST(ContinuiteTete, CorrectionFadesWithTheTransitionTimeConstant) {
    ContinuiteTete c;
    const cv::Mat t = piste(100, 50, 400, 650);
    // A face output at (200, 100), then carried while searched for in vain, then dropped.
    c.choisir(t, 0, Tete({200, 100}, 40, "visage"), std::nullopt, -0.01, true);
    const Tete pose({210, 104}, 38, "pose");
    EXPECT_EQ(c.choisir(t, 0, std::nullopt, pose, 0.0, true)->source(), "visage");
    auto r = c.choisir(t, 0, std::nullopt, pose, 0.18, true);
    EXPECT_EQ(r->source(), "pose");
    EXPECT_NEAR(r->centre().x, 200, 1e-9);
    EXPECT_NEAR(r->centre().y, 100, 1e-9);
    EXPECT_DOUBLE_EQ(r->largeur(), 38);
    EXPECT_NEAR(c.derniers.at(1).correction.x, -10, 1e-9);
    EXPECT_NEAR(c.derniers.at(1).correction.y, -4, 1e-9);
    r = c.choisir(t, 0, std::nullopt, pose, 0.22, false);
    EXPECT_NEAR(r->centre().x, 201.99, 0.005);
    EXPECT_NEAR(r->centre().y, 100.80, 0.005);
    // Same now: unchanged; 0.18 s later: multiplied by exp(−1).
    const Point avant = c.derniers.at(1).correction;
    c.choisir(t, 0, std::nullopt, pose, 0.22, false);
    EXPECT_EQ(c.derniers.at(1).correction, avant);
    c.choisir(t, 0, std::nullopt, pose, 0.40, false);
    EXPECT_NEAR(c.derniers.at(1).correction.x, avant.x * std::exp(-1.0), 1e-9);

    // No measurement at all: none, and the last output stays the reference.
    EXPECT_FALSE(c.choisir(t, 0, std::nullopt, std::nullopt, 0.5, false));
    EXPECT_EQ(c.derniers.at(1).instant, 0.40);
    EXPECT_NEAR(c.choisir(t, 0, std::nullopt, pose, 0.5, false)->centre().x,
                210 + avant.x * std::exp(-1.0) * std::exp(-0.1 / 0.18), 1e-9);
}

TEST(ContinuiteTete, OldOutputsGiveNoCorrectionButStayUntilTheirMemoryEnds) {
    ContinuiteTete c;
    const cv::Mat t = piste(100, 50, 400, 650);
    c.choisir(t, 0, std::nullopt, Tete({200, 100}, 40, "pose"), 0.0, false);
    c.nettoyer(1.5);
    EXPECT_EQ(c.derniers.count(1), 1u);  // 1.5 s old: kept...
    const Tete visage({230, 90}, 44, "visage");
    EXPECT_EQ(*c.choisir(t, 0, visage, std::nullopt, 1.5, true), visage);  // ...but not used
    c.nettoyer(3.6);
    EXPECT_TRUE(c.derniers.empty());
    EXPECT_TRUE(c.visages.empty());
}

}  // namespace
