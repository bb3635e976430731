#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "suivi/iou.hpp"

namespace {

using suivi::Box;

struct OverlapCase {
    Box a;
    Box b;
    float iou;
    float giou;
    float diou;
};

void PrintTo(const OverlapCase& k, std::ostream* os) {
    *os << "(" << k.a.x1 << "," << k.a.y1 << "," << k.a.x2 << "," << k.a.y2 << ") vs (" << k.b.x1 << "," << k.b.y1
        << "," << k.b.x2 << "," << k.b.y2 << ")";
}

class OverlapValues : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(OverlapValues, MatchHandComputedValues) {
    const OverlapCase k = GetParam();
    EXPECT_NEAR(suivi::iou(k.a, k.b), k.iou, 1e-5);
    EXPECT_NEAR(suivi::giou(k.a, k.b), k.giou, 1e-5);
    EXPECT_NEAR(suivi::diou(k.a, k.b), k.diou, 1e-5);
    // Symmetric measures.
    EXPECT_NEAR(suivi::iou(k.b, k.a), k.iou, 1e-5);
    EXPECT_NEAR(suivi::ciou(k.b, k.a), suivi::ciou(k.a, k.b), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, OverlapValues,
    ::testing::Values(
        // Same box.
        OverlapCase{{0, 0, 10, 10}, {0, 0, 10, 10}, 1.f, 1.f, 1.f},
        // Half overlap sideways: inter 50, union 150, hull 150; centres 5 apart, hull diagonal^2 = 325.
        OverlapCase{{0, 0, 10, 10}, {5, 0, 15, 10}, 1.f / 3, 1.f / 3, 1.f / 3 - 25.f / 325},
        // Disjoint: hull 300, union 200 -> giou = -1/3; centres 20 apart, diagonal^2 = 1000.
        OverlapCase{{0, 0, 10, 10}, {20, 0, 30, 10}, 0.f, -1.f / 3, -400.f / 1000},
        // Touching: the hull is the union, so giou is 0.
        OverlapCase{{0, 0, 10, 10}, {10, 0, 20, 10}, 0.f, 0.f, -100.f / 500},
        // Contained: 25 / 100, hull is the outer box.
        OverlapCase{{0, 0, 10, 10}, {0, 0, 5, 5}, 0.25f, 0.25f, 0.25f - 12.5f / 200}));

TEST(Overlap, CiouPenalisesShapeDifference) {
    const Box a{0, 0, 10, 20};
    const Box same_centre_wider{-5, 5, 15, 15};
    EXPECT_LT(suivi::ciou(a, same_centre_wider), suivi::diou(a, same_centre_wider));
    EXPECT_NEAR(suivi::ciou(a, a), 1.f, 1e-6);
}

TEST(Overlap, HeightModulatedIou) {
    // Side by side: same vertical extent, HMIoU is the IoU.
    EXPECT_NEAR(suivi::hmiou({0, 0, 10, 10}, {5, 0, 15, 10}), 1.f / 3, 1e-6);
    // One above the other: IoU 1/3 times vertical overlap 5 / 15.
    EXPECT_NEAR(suivi::hmiou({0, 0, 10, 10}, {0, 5, 10, 15}), 1.f / 9, 1e-6);
    EXPECT_EQ(suivi::overlap_from_name("hmiou"), suivi::Overlap::HMIOU);
}

TEST(Overlap, DegenerateBoxesGiveZeroIou) {
    EXPECT_EQ(suivi::iou({0, 0, 0, 0}, {0, 0, 0, 0}), 0.f);
    EXPECT_EQ(suivi::iou({5, 5, 4, 4}, {0, 0, 10, 10}), 0.f);
}

// Boxes a detector may give by mistake: every measure stays in its range,
// symmetric, and the bad box overlaps nothing.
TEST(Overlap, UnusableBoxesOverlapNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Box real{100, 100, 150, 250};
    const std::vector<Box> bad = {{nan, 105, 160, nan}, {100, 100, inf, 250},     {-inf, -inf, inf, inf},
                                  {nan, nan, nan, nan}, {120, 100, 120, 250},     {100, 180, 150, 180},
                                  {150, 250, 100, 100}, {140, 100, 110, 250},     {-3e38f, -3e38f, 3e38f, 3e38f}};
    for (const Box& b : bad) {
        for (const suivi::Overlap kind :
             {suivi::Overlap::IOU, suivi::Overlap::GIOU, suivi::Overlap::DIOU, suivi::Overlap::CIOU}) {
            const float ab = suivi::overlap(kind, real, b);
            const float ba = suivi::overlap(kind, b, real);
            EXPECT_EQ(ab, ba);
            EXPECT_TRUE(std::isfinite(ab));
            EXPECT_GE(ab, kind == suivi::Overlap::IOU ? 0.f : -1.f);
            EXPECT_LE(ab, 1.f);
        }
        if (!suivi::box_usable(b)) {
            EXPECT_EQ(suivi::iou(real, b), 0.f);
            EXPECT_EQ(suivi::iou(b, b), 0.f);
        }
    }
    EXPECT_FALSE(suivi::box_usable({nan, 105, 160, nan}));
    EXPECT_TRUE(suivi::box_usable(real));
}

TEST(Detections, UsableRows) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::array<float, 6> row;
        bool usable;
    };
    for (const Case& k : std::vector<Case>{{{10, 10, 20, 30, 0.9f, 0}, true},
                                           {{10, 10, 20, 30, nan, 0}, false},
                                           {{10, 10, 20, 30, inf, 0}, false},
                                           {{10, 10, 20, 30, 0.9f, nan}, false},
                                           {{10, nan, 20, 30, 0.9f, 0}, false},
                                           {{10, 10, 10, 30, 0.9f, 0}, false},
                                           {{10, 30, 20, 10, 0.9f, 0}, false},
                                           {{-inf, 10, 20, 30, 0.9f, 0}, false}}) {
        EXPECT_EQ(suivi::detection_usable(k.row.data()), k.usable) << k.row[0] << " " << k.row[4];
    }
}

TEST(Overlap, MatrixAndDistanceLayout) {
    const std::vector<Box> a = {{0, 0, 10, 10}, {100, 100, 110, 110}};
    const std::vector<Box> b = {{0, 0, 10, 10}, {5, 0, 15, 10}, {100, 100, 110, 110}};
    const std::vector<double> d = suivi::iou_distance(a, b);
    ASSERT_EQ(d.size(), 6u);
    EXPECT_NEAR(d[0], 0.0, 1e-6);
    EXPECT_NEAR(d[1], 2.0 / 3, 1e-6);
    EXPECT_NEAR(d[2], 1.0, 1e-6);
    EXPECT_NEAR(d[5], 0.0, 1e-6);
}

TEST(Overlap, NamesAndRefusal) {
    EXPECT_EQ(suivi::overlap_from_name("giou"), suivi::Overlap::GIOU);
    EXPECT_EQ(suivi::overlap_from_name("ciou"), suivi::Overlap::CIOU);
    try {
        suivi::overlap_from_name("IoU2");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("« IoU2 »"), std::string::npos);
    }
}

TEST(Detections, ShapeChecks) {
    EXPECT_EQ(suivi::check_detections(cv::Mat()), 0);
    EXPECT_EQ(suivi::check_detections(suivi::empty_detections()), 0);
    EXPECT_EQ(suivi::check_detections(cv::Mat(3, 6, CV_32F, cv::Scalar(0))), 3);
    EXPECT_THROW(suivi::check_detections(cv::Mat(3, 5, CV_32F, cv::Scalar(0))), std::invalid_argument);
    EXPECT_THROW(suivi::check_detections(cv::Mat(3, 6, CV_64F, cv::Scalar(0))), std::invalid_argument);
    EXPECT_EQ(suivi::empty_tracks().cols, 8);
    EXPECT_EQ(suivi::empty_tracks().rows, 0);
    EXPECT_EQ(suivi::empty_tracks().type(), CV_32F);
}

}  // namespace
