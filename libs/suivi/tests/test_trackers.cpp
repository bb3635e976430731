#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "scene_util.hpp"
#include "suivi/boosttrack.hpp"
#include "suivi/botsort.hpp"
#include "suivi/iou.hpp"
#include "suivi/bytetrack.hpp"
#include "suivi/deepocsort.hpp"
#include "suivi/ocsort.hpp"
#include "suivi/reid.hpp"
#include "suivi/sfsort.hpp"
#include "suivi/strongsort.hpp"

namespace suivi {
void PrintTo(const Handover& h, std::ostream* os) { *os << h.ended << " -> " << h.kept; }
}  // namespace suivi

namespace {

using suivi::testing::detections;
using suivi::testing::Row;

// Track id given to detection row `det`, or -1.
int id_of(const cv::Mat& tracks, int det) {
    for (int i = 0; i < tracks.rows; ++i)
        if (static_cast<int>(tracks.at<float>(i, 7)) == det) return static_cast<int>(tracks.at<float>(i, 4));
    return -1;
}

suivi::BotSortOptions bot_options(const std::string& cmc) {
    suivi::BotSortOptions o;
    o.cmc_method = cmc;
    return o;
}

Row person(float x, float y, float conf = 0.9f, float w = 50, float h = 120) { return {x, y, x + w, y + h, conf, 0}; }

// The generic behaviours every tracker shows on clean sequences.
class EveryTracker : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        tracker_ = suivi::make_tracker(GetParam());
        background_ = suivi::testing::textured_image({640, 480});
    }
    cv::Mat step(const cv::Mat& dets) { return tracker_->update(dets, background_); }

    std::unique_ptr<suivi::Tracker> tracker_;
    cv::Mat background_;
};

// Images before a person present from the first image is reported: the
// trackers that confirm by hits even at the start.
int startup_images(const std::string& name) { return name == "strongsort" ? 2 : 0; }

TEST_P(EveryTracker, BirthAndKeepingOfOnePerson) {
    std::set<int> ids;
    for (int t = 0; t < 25; ++t) {
        const Row r{100.f + 3 * t, 80, 150.f + 3 * t, 200, 0.85f, 2};
        const cv::Mat out = step(detections({r}));
        ASSERT_EQ(out.type(), CV_32F);
        ASSERT_EQ(out.cols, 8);
        if (t < startup_images(GetParam())) {
            EXPECT_EQ(out.rows, 0);
            continue;
        }
        ASSERT_EQ(out.rows, 1) << "image " << t;
        ids.insert(static_cast<int>(out.at<float>(0, 4)));
        EXPECT_FLOAT_EQ(out.at<float>(0, 5), 0.85f);
        EXPECT_FLOAT_EQ(out.at<float>(0, 6), 2.f);
        EXPECT_FLOAT_EQ(out.at<float>(0, 7), 0.f);
        EXPECT_NEAR(out.at<float>(0, 0), r.x1, 3.0);
        EXPECT_NEAR(out.at<float>(0, 3), r.y2, 3.0);
    }
    EXPECT_EQ(ids, std::set<int>{1});
}

TEST_P(EveryTracker, TwoPeopleCrossingKeepTheirIds) {
    std::map<int, std::set<int>> ids;  // person -> ids seen
    for (int t = 0; t < 60; ++t) {
        const cv::Mat out = step(detections({person(100.f + 5 * t, 100), person(400.f - 5 * t, 130)}));
        EXPECT_TRUE(tracker_->handovers().empty()) << "image " << t;
        for (int p = 0; p < 2; ++p) {
            const int id = id_of(out, p);
            if (id >= 0) ids[p].insert(id);
        }
    }
    ASSERT_EQ(ids[0].size(), 1u);
    ASSERT_EQ(ids[1].size(), 1u);
    EXPECT_NE(*ids[0].begin(), *ids[1].begin());
}

TEST_P(EveryTracker, ShortAbsenceIsRecoveredWithTheSameId) {
    int first = -1;
    for (int t = 0; t < 40; ++t) {
        const bool hidden = t >= 12 && t < 20;
        const cv::Mat out = step(hidden ? suivi::empty_detections() : detections({person(100.f + 4 * t, 90)}));
        EXPECT_TRUE(tracker_->handovers().empty()) << "image " << t;
        if (hidden) {
            EXPECT_EQ(out.rows, 0);
            continue;
        }
        if (t == 5) first = id_of(out, 0);
        if (t >= 24) {
            EXPECT_EQ(id_of(out, 0), first) << "image " << t;
        }
    }
    EXPECT_GT(first, 0);
}

TEST_P(EveryTracker, LongAbsenceEndsTheTrack) {
    int first = -1;
    int later = -1;
    for (int t = 0; t < 70; ++t) {
        const bool hidden = t >= 10 && t < 55;
        const cv::Mat out = step(hidden ? cv::Mat() : detections({person(200, 90)}));
        if (hidden) {
            EXPECT_EQ(out.rows, 0);
        }
        if (t == 5) first = id_of(out, 0);
        if (t == 65) later = id_of(out, 0);
    }
    EXPECT_GT(first, 0);
    EXPECT_GT(later, 0);
    EXPECT_NE(first, later);
}

TEST_P(EveryTracker, IdsAreNeverReused) {
    // People come one after another, each long gone before the next: every
    // new person gets a number above all the earlier ones.
    std::vector<int> first_ids;
    for (int p = 0; p < 4; ++p) {
        int id = -1;
        for (int t = 0; t < 10; ++t) {
            const cv::Mat out = step(detections({person(100.f + 60 * p + 2 * t, 90)}));
            if (id < 0) id = id_of(out, 0);
        }
        ASSERT_GT(id, 0) << "person " << p;
        if (!first_ids.empty()) {
            EXPECT_GT(id, *std::max_element(first_ids.begin(), first_ids.end()));
        }
        first_ids.push_back(id);
        for (int t = 0; t < 70; ++t) step(suivi::empty_detections());
    }
}

TEST_P(EveryTracker, EmptyAndInvalidInput) {
    const cv::Mat a = step(cv::Mat());
    EXPECT_EQ(a.rows, 0);
    EXPECT_EQ(a.cols, 8);
    EXPECT_EQ(a.type(), CV_32F);
    EXPECT_EQ(step(suivi::empty_detections()).cols, 8);
    EXPECT_THROW(step(cv::Mat(2, 4, CV_32F, cv::Scalar(1))), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Trackers, EveryTracker,
                         ::testing::Values("bytetrack", "botsort", "ocsort", "deepocsort", "hybridsort", "boosttrack",
                                           "occluboost", "strongsort", "sfsort"));

// Image at which a person appearing at image 5 (after the start-up images,
// confidence 0.9) is first reported: each tracker's confirmation rule.
struct Confirmation {
    std::string name;
    int first_reported;
};

void PrintTo(const Confirmation& k, std::ostream* os) { *os << k.name; }

class ConfirmationRule : public ::testing::TestWithParam<Confirmation> {};

TEST_P(ConfirmationRule, NewPersonIsReportedAfterItsRule) {
    if (!suivi::tracker_available(GetParam().name)) GTEST_SKIP();
    auto tracker = suivi::make_tracker(GetParam().name);
    const cv::Mat image = suivi::testing::textured_image({640, 480});
    int first = -1;
    for (int t = 0; t < 14; ++t) {
        std::vector<Row> rows = {person(100.f + 2 * t, 90)};
        if (t >= 5) rows.push_back(person(400, 200));
        const cv::Mat out = tracker->update(detections(rows), image);
        if (first < 0 && id_of(out, 1) > 0) first = t;
        if (first >= 0) {
            EXPECT_GT(id_of(out, 1), 0) << "image " << t;
        }
    }
    EXPECT_EQ(first, GetParam().first_reported);
}

INSTANTIATE_TEST_SUITE_P(Trackers, ConfirmationRule,
                         ::testing::Values(Confirmation{"bytetrack", 6}, Confirmation{"botsort", 6},
                                           Confirmation{"ocsort", 8}, Confirmation{"deepocsort", 8},
                                           Confirmation{"hybridsort", 8}, Confirmation{"boosttrack", 8},
                                           Confirmation{"occluboost", 5}, Confirmation{"strongsort", 7},
                                           Confirmation{"sfsort", 5}),
                         [](const auto& info) { return info.param.name; });

// Gives back the features the test prepared for the next call.
class ScriptedReid : public suivi::ReidBackend {
public:
    cv::Mat get_features(const cv::Mat& boxes, const cv::Mat&) override {
        ++calls;
        EXPECT_EQ(boxes.rows, next.rows);
        return next.clone();
    }
    std::string device() const override { return "cpu"; }
    cv::Mat next;
    int calls = 0;
};

class AppearanceTracker : public ::testing::TestWithParam<std::string> {};

// Two people 10 px apart swap places in one image: overlap alone keeps the
// ids on the places, appearance keeps them on the people.
TEST_P(AppearanceTracker, KeepsSwappingPeopleApart) {
    if (!suivi::tracker_available(GetParam())) GTEST_SKIP();
    const cv::Mat features = (cv::Mat_<float>(2, 3) << 1, 0, 0, 0, 1, 0);
    for (const bool appearance : {true, false}) {
        auto reid = std::make_shared<ScriptedReid>();
        reid->next = features;
        suivi::Options options;
        if (appearance) options["reid_model"] = std::shared_ptr<suivi::ReidBackend>(reid);
        auto tracker = suivi::make_tracker(GetParam(), options);
        const cv::Mat image = suivi::testing::textured_image({640, 480});
        int id_a = -1;
        int id_b = -1;
        for (int t = 0; t < 8; ++t) {
            const cv::Mat out =
                tracker->update(detections({person(100, 90, 0.9f, 50, 150), person(110, 90, 0.9f, 50, 150)}), image);
            id_a = id_of(out, 0);
            id_b = id_of(out, 1);
        }
        ASSERT_GT(id_a, 0);
        ASSERT_GT(id_b, 0);
        const cv::Mat swapped =
            tracker->update(detections({person(110, 90, 0.9f, 50, 150), person(100, 90, 0.9f, 50, 150)}), image);
        if (appearance) {
            EXPECT_EQ(id_of(swapped, 0), id_a);
            EXPECT_EQ(id_of(swapped, 1), id_b);
            EXPECT_EQ(reid->calls, 9);
        } else {
            EXPECT_EQ(id_of(swapped, 0), id_b);
            EXPECT_EQ(id_of(swapped, 1), id_a);
            EXPECT_EQ(reid->calls, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Trackers, AppearanceTracker,
                         ::testing::Values("botsort", "boosttrack", "deepocsort", "hybridsort", "occluboost",
                                           "strongsort"));

TEST(ByteTrack, LowScoreDetectionsKeepButNeverStartTracks) {
    suivi::ByteTrack tracker;
    int id = -1;
    for (int t = 0; t < 30; ++t) {
        // Person 0 fades to 0.3 (occluded) after image 5; person 1 is only ever at 0.3.
        const float conf = t < 5 ? 0.9f : 0.3f;
        const cv::Mat out = tracker.update(detections({person(100.f + 2 * t, 90, conf), person(400, 90, 0.3f)}), {});
        if (t == 2) id = id_of(out, 0);
        EXPECT_EQ(id_of(out, 1), -1);
        if (t > 2) {
            EXPECT_EQ(id_of(out, 0), id) << "image " << t;
        }
    }
}

TEST(ByteTrack, OneImageFalsePositiveIsNeverReported) {
    suivi::ByteTrack tracker;
    for (int t = 0; t < 10; ++t) {
        std::vector<Row> rows = {person(100, 90)};
        if (t == 4) rows.push_back(person(400, 200));
        const cv::Mat out = tracker.update(detections(rows), {});
        EXPECT_EQ(out.rows, 1);
    }
}

// A person stands still at x 100 (track 1), jumps to x 200 (1 lost, 2 born) and walks back over
// where 1 was lost: the tracker ends 2 for its older track 1 there and says so, in the image where
// 2 is no longer reported. At 7 px per image it drops 2 as the duplicate of the lost 1 (nobody is
// reported in that image, 1 comes back in the next); at 10 px 1 takes the detection back and the
// lost 2 is its duplicate; at 23 px 1 takes the detection from 2 and 2 is only lost; at 17 px 1
// takes it for one image and 2 takes it back in the next.
struct WalkBack {
    const char* tracker;
    float step;
    std::vector<suivi::Handover> expected;
};

void PrintTo(const WalkBack& c, std::ostream* os) { *os << c.tracker << " " << c.step; }

class OlderTrackTakesThePersonBack : public ::testing::TestWithParam<WalkBack> {};

TEST_P(OlderTrackTakesThePersonBack, TheEndedTrackIsHandedOverToIt) {
    const WalkBack& c = GetParam();
    suivi::Options options;
    if (std::string(c.tracker) == "botsort") options["cmc_method"] = std::string();
    auto tracker = suivi::make_tracker(c.tracker, options);
    std::vector<float> xs(20, 100.f);
    xs.insert(xs.end(), 5, 200.f);
    for (float x = 200.f - c.step; x > 40.f; x -= c.step) xs.push_back(x);
    std::vector<suivi::Handover> seen;
    std::set<int> reported;  // by the image before
    for (size_t t = 0; t < xs.size(); ++t) {
        const cv::Mat out = tracker->update(detections({person(xs[t], 100, 0.9f, 60, 160)}), {});
        std::set<int> ids;
        for (int r = 0; r < out.rows; ++r) ids.insert(static_cast<int>(out.at<float>(r, 4)));
        for (const auto& h : tracker->handovers()) {
            EXPECT_TRUE(reported.count(h.ended)) << "image " << t;
            EXPECT_FALSE(ids.count(h.ended)) << "image " << t;
            seen.push_back(h);
        }
        reported = ids;
    }
    EXPECT_EQ(seen, c.expected);
    // The tracker's own numbering is unchanged: the person walks on as 1, or back as 2.
    EXPECT_EQ(reported, std::set<int>{c.expected.back().kept});
}

INSTANTIATE_TEST_SUITE_P(
    TwoStage, OlderTrackTakesThePersonBack,
    ::testing::Values(WalkBack{"bytetrack", 7, {{2, 1}}}, WalkBack{"bytetrack", 10, {{2, 1}}},
                      WalkBack{"bytetrack", 23, {{2, 1}}}, WalkBack{"bytetrack", 17, {{2, 1}, {1, 2}}},
                      WalkBack{"botsort", 7, {{2, 1}}}, WalkBack{"botsort", 10, {{2, 1}}},
                      WalkBack{"botsort", 23, {{2, 1}}}));

// The camera pans 30 px per image from image 8 to 15, then stops; the person
// stands still in the world.
struct PanScene {
    cv::Mat world = suivi::testing::textured_image({1400, 400}, 5);
    int offset(int t) const { return 30 * std::clamp(t - 7, 0, 8); }
    cv::Mat image(int t) const {
        cv::Mat view = world(cv::Rect(offset(t), 0, 640, 400)).clone();
        cv::rectangle(view, cv::Rect(500 - offset(t), 120, 40, 110), cv::Scalar(20, 20, 200), cv::FILLED);
        return view;
    }
    cv::Mat dets(int t) const { return detections({Row{500.f - offset(t), 120, 540.f - offset(t), 230, 0.9f, 0}}); }
};

TEST(BotSort, CameraMotionCompensationKeepsIdsDuringAPan) {
    const PanScene scene;
    std::set<int> with_cmc;
    std::set<int> without_cmc;
    std::set<int> bytetrack_ids;
    int reported_with_cmc = 0;
    suivi::BotSort compensated(bot_options("sof"));
    suivi::BotSort plain(bot_options(""));
    suivi::ByteTrack byte;
    for (int t = 0; t < 30; ++t) {
        const cv::Mat image = scene.image(t);
        const cv::Mat dets = scene.dets(t);
        for (auto [tracker, ids] : {std::pair<suivi::Tracker*, std::set<int>*>{&compensated, &with_cmc},
                                    {&plain, &without_cmc},
                                    {&byte, &bytetrack_ids}}) {
            const int id = id_of(tracker->update(dets, image), 0);
            if (id > 0) ids->insert(id);
            if (id > 0 && tracker == &compensated) ++reported_with_cmc;
        }
    }
    EXPECT_EQ(with_cmc, std::set<int>{1});
    EXPECT_EQ(reported_with_cmc, 30);
    EXPECT_GT(without_cmc.size(), 1u);
    EXPECT_GT(bytetrack_ids.size(), 1u);
}

TEST(BotSort, AppearanceDecidesBetweenOverlappingPeople) {
    // Two people 10 px apart swap places in one image: IoU alone keeps the
    // ids on the places, appearance keeps them on the people.
    const cv::Mat features = (cv::Mat_<float>(2, 3) << 1, 0, 0, 0, 1, 0);
    for (const bool appearance : {true, false}) {
        auto reid = std::make_shared<ScriptedReid>();
        reid->next = features;
        suivi::BotSortOptions options = bot_options("");
        options.with_reid = appearance;
        options.reid_model = reid;
        suivi::BotSort tracker(options);
        EXPECT_EQ(tracker.uses_appearance(), appearance);
        const cv::Mat image = suivi::testing::textured_image({640, 480});
        int id_a = -1;
        int id_b = -1;
        for (int t = 0; t < 6; ++t) {
            const cv::Mat out = tracker.update(detections({person(100, 90, 0.9f, 50, 150), person(110, 90, 0.9f, 50, 150)}), image);
            id_a = id_of(out, 0);
            id_b = id_of(out, 1);
        }
        const cv::Mat swapped =
            tracker.update(detections({person(110, 90, 0.9f, 50, 150), person(100, 90, 0.9f, 50, 150)}), image);
        if (appearance) {
            EXPECT_EQ(id_of(swapped, 0), id_a);
            EXPECT_EQ(id_of(swapped, 1), id_b);
            EXPECT_EQ(reid->calls, 7);
        } else {
            EXPECT_EQ(id_of(swapped, 0), id_b);
            EXPECT_EQ(id_of(swapped, 1), id_a);
            EXPECT_EQ(reid->calls, 0);
        }
    }
}

TEST(DeepOcSort, CameraMotionCompensationKeepsTheIdDuringAPan) {
    const PanScene scene;
    std::set<int> with_cmc;
    std::set<int> without_cmc;
    int reported = 0;
    suivi::DeepOcSort compensated;
    suivi::DeepOcSortOptions off;
    off.cmc_off = true;
    suivi::DeepOcSort plain(off);
    for (int t = 0; t < 30; ++t) {
        const cv::Mat image = scene.image(t);
        const int a = id_of(compensated.update(scene.dets(t), image), 0);
        const int b = id_of(plain.update(scene.dets(t), image), 0);
        if (a > 0) {
            with_cmc.insert(a);
            ++reported;
        }
        if (b > 0) without_cmc.insert(b);
    }
    EXPECT_EQ(with_cmc, std::set<int>{1});
    EXPECT_EQ(reported, 30);
    EXPECT_GT(without_cmc.size(), 1u);
}

TEST(BoostTrack, LikelyLowConfidenceRowsKeepTheirTrack) {
    // The person fades to 0.4 (half hidden) on its predicted path: the
    // overlap with the prediction boosts the row, without it the track ends.
    for (const bool dlo : {true, false}) {
        suivi::BoostTrackOptions o;
        o.use_dlo_boost = dlo;
        o.use_duo_boost = false;
        suivi::BoostTrack tracker(o);
        int id = -1;
        int kept = 0;
        for (int t = 0; t < 20; ++t) {
            const float conf = t < 6 ? 0.9f : 0.4f;
            const cv::Mat out = tracker.update(detections({person(100.f + 2 * t, 90, conf)}), {});
            if (t == 5) id = id_of(out, 0);
            if (t >= 6 && id_of(out, 0) == id) ++kept;
        }
        EXPECT_GT(id, 0);
        EXPECT_EQ(kept, dlo ? 14 : 0) << "dlo " << dlo;
    }
}

TEST(BoostTrack, UnlikelyRowsFarFromEveryTrackMayStartOne) {
    // A steady 0.4 row far from the one tracked person: only the unlikely-
    // object boost lets it start a track.
    for (const bool duo : {true, false}) {
        suivi::BoostTrackOptions o;
        o.use_duo_boost = duo;
        suivi::BoostTrack tracker(o);
        int reported = 0;
        for (int t = 0; t < 15; ++t) {
            const cv::Mat out = tracker.update(detections({person(100, 90), person(400, 200, 0.4f)}), {});
            if (id_of(out, 1) > 0) ++reported;
        }
        if (duo) {
            EXPECT_GT(reported, 8);
        } else {
            EXPECT_EQ(reported, 0);
        }
    }
}

TEST(OccluBoost, AbnormalShrinkingJumpMovesTheTrackLess) {
    // Walking right; at image 20 the row shrinks to its upper half (legs
    // hidden) and its centre jumps up: with suppression the track's box
    // stays nearer the walking path.
    double centre_y[2] = {0, 0};
    for (const bool ams : {true, false}) {
        suivi::OccluBoostOptions o;
        o.ams_enabled = ams;
        suivi::OccluBoost tracker(o);
        for (int t = 0; t <= 20; ++t) {
            const float x = 100.f + 3 * t;
            const Row r = t < 20 ? person(x, 90, 0.9f, 50, 140) : Row{x, 90, x + 50, 160, 0.9f, 0};
            const cv::Mat out = tracker.update(detections({r}), {});
            if (t == 20) {
                ASSERT_EQ(out.rows, 1);
                centre_y[ams ? 0 : 1] = 0.5 * (out.at<float>(0, 1) + out.at<float>(0, 3));
            }
        }
    }
    const double path = 90 + 70;  // centre of the full box
    EXPECT_LT(std::abs(centre_y[0] - path), std::abs(centre_y[1] - path));
}

TEST(SFSORT, SimilarityGradesSeparateBoxesToo) {
    const suivi::Box a{100, 100, 150, 220};
    EXPECT_NEAR(suivi::bbsi(a, a), 1.f, 1e-6);
    const float near = suivi::bbsi(a, {160, 100, 210, 220});
    const float far = suivi::bbsi(a, {400, 100, 450, 220});
    EXPECT_GT(near, far);
    EXPECT_GT(near, 0.f);
    EXPECT_EQ(suivi::iou(a, {160, 100, 210, 220}), 0.f);
    // A different shape on the same spot is less similar.
    EXPECT_LT(suivi::bbsi(a, {100, 100, 175, 220}), suivi::bbsi(a, {110, 100, 160, 220}) + 0.2f);
    EXPECT_EQ(suivi::bbsi(a, {std::numeric_limits<float>::quiet_NaN(), 100, 150, 220}), 0.f);
}

TEST(SFSORT, TracksLostNearAnEdgeEndSooner) {
    // Both people vanish for 25 images: more than the edge timeout (21),
    // less than the central one (30).
    suivi::SFSORT tracker;
    const cv::Mat image(480, 640, CV_8UC3, cv::Scalar(0));
    int edge = -1;
    int centre = -1;
    for (int t = 0; t < 40; ++t) {
        const bool hidden = t >= 5 && t < 30;
        const cv::Mat out = tracker.update(
            hidden ? suivi::empty_detections() : detections({person(5, 200), person(300, 200)}), image);
        if (t == 4) {
            edge = id_of(out, 0);
            centre = id_of(out, 1);
        }
        if (t == 35) {
            EXPECT_NE(id_of(out, 0), edge);
            EXPECT_EQ(id_of(out, 1), centre);
        }
    }
    EXPECT_GT(edge, 0);
    EXPECT_GT(centre, 0);
}

TEST(StrongSort, TentativeTrackEndsAtItsFirstMiss) {
    // Seen twice then missed once: never confirmed, and gone.
    suivi::StrongSort tracker;
    std::vector<int> ids;
    for (int t = 0; t < 12; ++t) {
        const bool seen = t < 2 || t >= 3;
        const cv::Mat out = tracker.update(seen ? detections({person(200, 100)}) : suivi::empty_detections(), {});
        if (t >= 3) ids.push_back(id_of(out, 0));
    }
    // Reborn at image 3 as track 2, confirmed at its third match (image 5).
    EXPECT_EQ(ids[0], -1);
    EXPECT_EQ(ids[1], -1);
    EXPECT_EQ(ids[2], 2);
    EXPECT_EQ(ids.back(), 2);
}

TEST(BotSort, RefusesUnknownCompensation) {
    EXPECT_THROW(suivi::BotSort(bot_options("orb")), std::invalid_argument);
}

TEST(OcSort, TracksAreReportedAfterMinHits) {
    suivi::OcSort tracker;
    std::vector<int> reported;
    for (int t = 0; t < 12; ++t) {
        std::vector<Row> rows = {person(100.f + 2 * t, 90)};
        if (t >= 5) rows.push_back(person(400, 90));  // born after the start-up images
        const cv::Mat out = tracker.update(detections(rows), {});
        reported.push_back(id_of(out, 1));
    }
    // Born at image 5, matched at 6, 7, 8: reported from image 8 on.
    EXPECT_EQ(reported[7], -1);
    EXPECT_EQ(reported[8], 2);
    EXPECT_EQ(reported[11], 2);
}

TEST(OcSort, RecoveryFromTheLastObservationWhenThePersonStopped) {
    // Walking right, hidden 4 images, found standing where last seen: the
    // prediction has moved on, the last observation has not.
    suivi::OcSort tracker;
    int before = -1;
    int after = -1;
    for (int t = 0; t < 30; ++t) {
        const float x = t < 15 ? 100.f + 8 * t : 100.f + 8 * 14;
        const bool hidden = t >= 15 && t < 19;
        const cv::Mat out = tracker.update(hidden ? suivi::empty_detections() : detections({person(x, 90, 0.9f, 40, 110)}), {});
        if (t == 14) before = id_of(out, 0);
        if (t == 25) after = id_of(out, 0);
    }
    EXPECT_GT(before, 0);
    EXPECT_EQ(after, before);
}

TEST(OcSort, DirectionConsistencyPicksTheDetectionAhead) {
    // Wide boxes moving right: two detections overlap the prediction equally,
    // one ahead of the motion and one behind it.
    suivi::OcSort tracker;
    int id = -1;
    for (int t = 0; t < 10; ++t) id = id_of(tracker.update(detections({person(10.f * t, 50, 0.9f, 200, 100)}), {}), 0);
    const float predicted = 100.f;
    const cv::Mat out = tracker.update(
        detections({person(predicted - 60, 50, 0.9f, 200, 100), person(predicted + 60, 50, 0.9f, 200, 100)}), {});
    EXPECT_EQ(id_of(out, 1), id);
    EXPECT_EQ(id_of(out, 0), -1);
}

TEST(OcSort, RefusesUnknownAssociationMeasure) {
    suivi::OcSortOptions o;
    o.asso_func = "bogus";
    EXPECT_THROW(suivi::OcSort{o}, std::invalid_argument);
    o.asso_func = "giou";
    EXPECT_NO_THROW(suivi::OcSort{o});
}

}  // namespace
