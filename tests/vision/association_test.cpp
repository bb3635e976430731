#include <gtest/gtest.h>

#include "tests/vision/tableaux_essai.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/vision/association.hpp"

namespace {

using essai::lignes;
using vistrel::vision::apparier;
using vistrel::vision::recouvrement;

TEST(Recouvrement, IntersectionOverUnionAndDegenerateBoxes) {
    struct Cas {
        std::array<double, 4> a, b;
        double attendu;
    };
    const Cas cas[] = {
        {{0, 0, 10, 10}, {0, 0, 10, 10}, 1.0},
        {{0, 0, 10, 10}, {5, 0, 15, 10}, 50.0 / 150.0},
        {{0, 0, 10, 10}, {20, 20, 30, 30}, 0.0},
        {{0, 0, 0, 0}, {0, 0, 0, 0}, 0.0},          // empty union
        {{10, 10, 0, 0}, {0, 0, 10, 10}, 0.0},      // reversed corners have no area
    };
    for (const auto& c : cas) {
        const cv::Mat a = lignes({{c.a[0], c.a[1], c.a[2], c.a[3]}});
        const cv::Mat b = lignes({{c.b[0], c.b[1], c.b[2], c.b[3]}}, CV_64F);
        EXPECT_DOUBLE_EQ(recouvrement(a, 0, b, 0), c.attendu);
    }
}

TEST(Apparier, BestOverlapFirstEachRowOnceAndNothingAtExactlyThePairingThreshold) {
    // Two tracks over one detection: the larger overlap takes it.
    const cv::Mat tracks = lignes({{0, 0, 10, 10, 1, 0.9, 0, 0}, {1, 0, 11, 10, 2, 0.9, 0, 0}});
    const cv::Mat dets = lignes({{1, 0, 11, 10, 0.9, 0}});
    const auto r = apparier(tracks, dets);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r.at(2), 0);

    // Overlap exactly 0.3: intersection 6 × 10 = 60, union 130 + 130 − 60 = 200.
    const cv::Mat t3 = lignes({{0, 0, 10, 13, 7}});
    const cv::Mat d3 = lignes({{0, 7, 10, 20}});
    EXPECT_DOUBLE_EQ(recouvrement(t3, 0, d3, 0), 0.3);
    EXPECT_TRUE(apparier(t3, d3).empty());
}

TEST(Apparier, PriorityBonusTiesAndMissingInputs) {
    const cv::Mat tracks = lignes({{0, 0, 10, 10, 5}, {0, 0, 10, 10.4, 3}});
    const cv::Mat dets = lignes({{0, 0, 10, 10}});
    // Track 5 overlaps fully, track 3 at 100/104 (less than 0.05 below): the bonus decides.
    EXPECT_EQ(apparier(tracks, dets).begin()->first, 5);
    EXPECT_EQ(apparier(tracks, dets, 3).begin()->first, 3);
    // Equal ranks: smaller track id first, then smaller row index.
    const cv::Mat jumeaux = lignes({{0, 0, 10, 10, 9}, {0, 0, 10, 10, 4}});
    const cv::Mat deux = lignes({{0, 0, 10, 10}, {0, 0, 10, 10}});
    const auto r = apparier(jumeaux, deux);
    EXPECT_EQ(r.at(4), 0);
    EXPECT_EQ(r.at(9), 1);

    EXPECT_TRUE(apparier(cv::Mat(), dets).empty());
    EXPECT_TRUE(apparier(tracks, cv::Mat(0, 6, CV_32F)).empty());
    EXPECT_THROW(apparier(lignes({{0, 0, 10, 10}}), dets), vistrel::ErreurValeur);
    EXPECT_THROW(apparier(tracks, lignes({{0, 0, 10}})), vistrel::ErreurValeur);
}

}  // namespace
