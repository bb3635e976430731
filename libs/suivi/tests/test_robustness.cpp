#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "scene_util.hpp"
#include "suivi/tracker.hpp"
#include "two_stage.hpp"

namespace {

using suivi::testing::Row;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

class EveryTrackerBadRows : public ::testing::TestWithParam<std::string> {};

// Two people walk towards each other; beside them each image carries rows a
// faulty detector could give, some on top of the people. The bad rows are
// never tracked nor matched: the people keep their ids, every output box is
// finite and points at a real row.
TEST_P(EveryTrackerBadRows, AreIgnoredBesideRealPeople) {
    if (!suivi::tracker_available(GetParam())) GTEST_SKIP() << GetParam() << " not built";
    auto tracker = suivi::make_tracker(GetParam());
    const cv::Mat image = suivi::testing::textured_image({640, 480});
    std::map<int, std::set<int>> ids;  // real row -> ids
    for (int t = 0; t < 40; ++t) {
        const float xa = 100.f + 4 * t;
        const float xb = 420.f - 4 * t;
        const std::vector<Row> rows = {
            {NaN, 105, xa + 60, NaN, 0.95f, 0},        // 0: the NaN box on person A
            {xa, 100, xa + 50, 250, 0.9f, 0},          // 1: person A
            {xa + 5, 100, xa + 55, 250, INF, 0},       // 2: infinite confidence on A
            {xb, 120, xb + 50, 270, 0.9f, 0},          // 3: person B
            {xb, 120, xb, 270, 0.95f, 0},              // 4: zero width on B
            {xb + 50, 270, xb, 120, 0.95f, 0},         // 5: inverted B
            {-INF, -INF, INF, INF, 0.95f, 0},          // 6: everything
            {xb, 120, xb + 50, 270, NaN, 0},           // 7: NaN confidence on B
            {300, 300, 340, 300, 0.99f, 0},            // 8: zero height
            {200, 50, 250, 150, 0.9f, NaN},            // 9: NaN class
        };
        const cv::Mat out = tracker->update(suivi::testing::detections(rows), image);
        ASSERT_EQ(out.cols, 8);
        ASSERT_LE(out.rows, 2) << "image " << t;
        for (int i = 0; i < out.rows; ++i) {
            const float* r = out.ptr<float>(i);
            for (int c = 0; c < 8; ++c) ASSERT_TRUE(std::isfinite(r[c])) << "image " << t << " column " << c;
            const int det = static_cast<int>(r[7]);
            ASSERT_TRUE(det == 1 || det == 3) << "image " << t << " row " << det;
            ids[det].insert(static_cast<int>(r[4]));
        }
    }
    ASSERT_EQ(ids[1].size(), 1u);
    ASSERT_EQ(ids[3].size(), 1u);
    EXPECT_NE(*ids[1].begin(), *ids[3].begin());
}

INSTANTIATE_TEST_SUITE_P(Trackers, EveryTrackerBadRows,
                         ::testing::Values("boosttrack", "botsort", "bytetrack", "deepocsort", "hybridsort",
                                           "occluboost", "ocsort", "sfsort", "strongsort"));

// A lost box of the width/height form keeps its size while it is predicted:
// during a zoom both its width and height speeds stop.
TEST(TwoStageCore, LostTrackStopsGrowingInBothDimensions) {
    for (const suivi::BoxForm form : {suivi::BoxForm::XYWH, suivi::BoxForm::XYAH}) {
        suivi::detail::TwoStageConfig config;
        config.form = form;
        suivi::detail::TwoStageCore core(config);
        const suivi::KalmanFilter8 kalman(form);
        for (int t = 0; t < 20; ++t) {
            const float grow = 4.f * t;
            core.update(suivi::testing::detections({Row{200 - grow, 100 - grow, 250 + grow, 220 + grow, 0.9f, 0}}),
                        std::nullopt, cv::Mat());
        }
        core.update(suivi::empty_detections(), std::nullopt, cv::Mat());
        ASSERT_EQ(core.lost().size(), 1u);
        const suivi::Box at_loss = kalman.to_box(core.lost()[0]->kf.mean);
        for (int t = 0; t < 10; ++t) core.update(suivi::empty_detections(), std::nullopt, cv::Mat());
        ASSERT_EQ(core.lost().size(), 1u);
        const suivi::Box later = kalman.to_box(core.lost()[0]->kf.mean);
        EXPECT_NEAR(later.height(), at_loss.height(), 0.5) << static_cast<int>(form);
        if (form == suivi::BoxForm::XYWH) {
            EXPECT_NEAR(later.width(), at_loss.width(), 0.5);
            EXPECT_EQ(core.lost()[0]->kf.mean(6), 0.0);
        }
        EXPECT_EQ(core.lost()[0]->kf.mean(7), 0.0);
    }
}

}  // namespace
