// Target selection: the lock, the largest person and the switch delay in seconds.
#include <gtest/gtest.h>

#include "pairs/capture_journal.hpp"
#include "tests/vision/tableaux_essai.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/control/selector.hpp"

namespace {

using essai::lignes;
using vistrel::control::TargetSelector;


// Square people of the given sides and ids, five columns, side by side.
cv::Mat rangs(std::initializer_list<std::pair<double, int>> p) {
    cv::Mat m(0, 5, CV_32F);
    double x = 0;
    for (const auto& [cote, id] : p) {
        cv::Mat r = (cv::Mat_<float>(1, 5) << x, 0, x + cote, cote, id);
        m.push_back(r);
        x += 1000;
    }
    return m;
}

std::optional<std::int64_t> id_de(const std::optional<vistrel::control::Target>& t) {
    if (!t) return std::nullopt;
    return t->track_id;
}

TEST(TargetSelector, HysteresisInSecondsOfPassTime) {
    essai::CaptureJournal journal({.noms = {"vistrel.vision.selector"}});
    TargetSelector s(0.5);
    EXPECT_EQ(id_de(s.select(rangs({{100, 1}, {50, 2}}), 9.9)), 1);
    const cv::Mat plus_grand = rangs({{100, 1}, {150, 2}});
    EXPECT_EQ(id_de(s.select(plus_grand, 10.0)), 1);
    EXPECT_EQ(s._challenger_id, 2);
    EXPECT_EQ(id_de(s.select(plus_grand, 10.25)), 1);
    EXPECT_EQ(id_de(s.select(plus_grand, 10.4375)), 1);
    EXPECT_TRUE(journal.vide());
    EXPECT_EQ(id_de(s.select(plus_grand, 10.5)), 2);
    EXPECT_EQ(journal.messages(), std::vector<std::string>{"Bascule de cible 1 → 2"});
    EXPECT_FALSE(s._challenger_id);
}

TEST(TargetSelector, WaitRestartsWhenTheLargestChanges) {
    const cv::Mat plus_grand = rangs({{100, 1}, {150, 2}, {50, 3}});
    const cv::Mat cas[] = {rangs({{100, 1}, {50, 2}}), rangs({{100, 1}, {80, 2}, {200, 3}})};
    for (const auto& interruption : cas) {
        TargetSelector s(0.5);
        s.select(rangs({{100, 1}}), 9.9);
        s.select(plus_grand, 10.0);
        s.select(interruption, 10.25);
        EXPECT_EQ(id_de(s.select(plus_grand, 10.5)), 1);
        EXPECT_EQ(*s._challenger_depuis, 10.5);
        EXPECT_EQ(id_de(s.select(plus_grand, 10.9)), 1);
        EXPECT_EQ(id_de(s.select(plus_grand, 11.0)), 2);
    }
}

TEST(TargetSelector, NoRowsForgetsTheChallengerKeepsTheTarget) {
    TargetSelector s(0.5);
    s.select(rangs({{100, 1}}), 1.0);
    s.select(rangs({{100, 1}, {150, 2}}), 2.0);
    EXPECT_FALSE(s.select(cv::Mat(0, 5, CV_32F), 2.1));
    EXPECT_FALSE(s._challenger_id);
    EXPECT_FALSE(s._challenger_depuis);
    EXPECT_EQ(id_de(s.select(rangs({{100, 1}, {150, 2}}), 2.6)), 1);
}

TEST(TargetSelector, TargetGoneTakesTheLargestAtOnce) {
    essai::CaptureJournal journal({.noms = {"vistrel.vision.selector"}});
    TargetSelector s(0.5);
    s.select(rangs({{100, 1}, {50, 2}}), 1.0);
    EXPECT_EQ(id_de(s.select(rangs({{50, 2}, {70, 3}}), 1.1)), 3);
    EXPECT_TRUE(journal.vide());
}

TEST(TargetSelector, LockReturnsThatTrackOrNothing) {
    TargetSelector s(0.5);
    s.select(rangs({{100, 1}, {50, 2}}), 1.0);
    s.select(rangs({{100, 1}, {150, 2}}), 1.1);
    ASSERT_TRUE(s._challenger_id);
    s.verrou = 7;
    EXPECT_FALSE(s.select(rangs({{100, 1}, {150, 2}}), 1.2));
    EXPECT_EQ(s._current_id, 1);
    EXPECT_FALSE(s._challenger_id);
    s.verrou = 2;
    EXPECT_EQ(id_de(s.select(rangs({{300, 1}, {50, 2}}), 1.3)), 2);
    EXPECT_EQ(s._current_id, 2);
    EXPECT_FALSE(s._challenger_id);
    // Released while the formerly locked person is present: the larger one must wait.
    s.verrou.reset();
    EXPECT_EQ(id_de(s.select(rangs({{300, 1}, {50, 2}}), 2.0)), 2);
    EXPECT_EQ(id_de(s.select(rangs({{300, 1}, {50, 2}}), 2.4)), 2);
    EXPECT_EQ(id_de(s.select(rangs({{300, 1}, {50, 2}}), 2.5)), 1);
}

TEST(TargetSelector, EqualAreasDuplicatesAndConfidence) {
    EXPECT_EQ(TargetSelector::_plus_grande(rangs({{100, 4}, {100, 3}})), 4);
    TargetSelector s(0.0);
    s._current_id = 3;
    // The current target after an equal-sized person: that person is the largest, and with no
    // delay takes over at once.
    EXPECT_EQ(id_de(s.select(rangs({{100, 4}, {100, 3}}), 1.0)), 4);

    TargetSelector d;
    d.verrou = 6;
    const auto t = d.select(lignes({{0, 0, 10, 10, 6}, {5, 5, 20, 20, 6}}), 1.0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->x1, 5.0);
    EXPECT_EQ(t->confidence, 1.0);
    EXPECT_FALSE(t->head);
    EXPECT_FALSE(t->head_from_face);
    EXPECT_FALSE(t->group_zoom_limit);
    const auto c = d.select(lignes({{0, 0, 10, 10, 6, 0.25}}), 1.0);
    EXPECT_EQ(c->confidence, 0.25);
}

TEST(TargetSelector, ShortRowsAndUnreadableIdsRaise) {
    TargetSelector s;
    EXPECT_THROW(s.select(lignes({{0, 0, 10, 10}}), 1.0), vistrel::ErreurValeur);
    cv::Mat nan = lignes({{0, 0, 10, 10, 1}});
    nan.at<float>(0, 4) = std::nanf("");
    EXPECT_THROW(s.select(nan, 1.0), vistrel::ErreurValeur);
}

}  // namespace
