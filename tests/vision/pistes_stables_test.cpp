// Stable published ids through the tracker's id switches, duplicate merges and their limits.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <vector>
#include <limits>

#include "tests/vision/tableaux_essai.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/vision/association.hpp"

namespace {

using essai::lignes;
using vistrel::vision::PistesStables;


// 100 × 100 tracks shifted by dx, with their ids and the tracker's other columns.
cv::Mat pistes(std::initializer_list<std::pair<double, int>> p, int type = CV_32F) {
    cv::Mat m(0, 8, CV_64F);
    for (const auto& [dx, id] : p) {
        cv::Mat r = (cv::Mat_<double>(1, 8) << dx, 0, dx + 100, 100, id, 0.9, 0, 7);
        m.push_back(r);
    }
    cv::Mat out;
    m.convertTo(out, type);
    return out;
}

cv::Mat detections(std::initializer_list<double> dxs) {
    cv::Mat m(0, 6, CV_32F);
    for (double dx : dxs) {
        cv::Mat r = (cv::Mat_<float>(1, 6) << dx, 0, dx + 100, 100, 0.9f, 0);
        m.push_back(r);
    }
    return m;
}

std::vector<int> ids(const cv::Mat& m) {
    std::vector<int> r;
    for (int i = 0; i < m.rows; ++i) r.push_back(static_cast<int>(m.at<float>(i, 4)));
    return r;
}

std::vector<float> premieres_colonnes(const cv::Mat& m) {
    std::vector<float> r;
    for (int i = 0; i < m.rows; ++i) r.push_back(m.at<float>(i, 0));
    return r;
}

// Tracker id switch on the locked person: 9 starts on the person while 5 still exists; with the
// detection at 0, 9 (shift 5) overlaps it at 0.905 and 5 (shift 9) at 0.835, and 5 overlaps 9 at 0.92.
TEST(PistesStables, LockedIdSurvivesAnIdSwitch) {
    PistesStables f;
    const cv::Mat d = detections({0});
    EXPECT_EQ(ids(f.filtrer(pistes({{0, 5}}), d, 10.0, 5)), std::vector<int>{5});

    const cv::Mat deux = f.filtrer(pistes({{9, 5}, {5, 9}}), d, 10.1, 5);
    EXPECT_EQ(ids(deux), std::vector<int>{5});
    EXPECT_EQ(premieres_colonnes(deux), std::vector<float>{5.f});  // the box of 9, which holds the detection
    EXPECT_EQ(f.alias.at(9), 5);

    EXPECT_EQ(ids(f.filtrer(pistes({{5, 9}}), d, 10.2, 5)), std::vector<int>{5});
    for (int i = 3; i <= 23; ++i) {
        const double now = 10.0 + i / 10.0;
        EXPECT_EQ(ids(f.filtrer(pistes({{5, 9}}), d, now, 5)), std::vector<int>{5}) << now;
    }
    EXPECT_FALSE(f.vus.count(5));
    EXPECT_FALSE(f.alias.count(5));
    EXPECT_EQ(f.alias.at(9), 5);
}

TEST(PistesStables, OldTrackStillThereButApartGetsItsOwnRow) {
    PistesStables f;
    const cv::Mat d = detections({0});
    f.filtrer(pistes({{0, 5}}), d, 10.0, 5);
    f.filtrer(pistes({{9, 5}, {5, 9}}), d, 10.1, 5);
    // 5 has drifted: overlaps 9 at 0.6, below the duplicate threshold.
    const cv::Mat r = f.filtrer(pistes({{5, 9}, {30, 5}}), d, 10.2, 5);
    EXPECT_EQ(ids(r), (std::vector<int>{5, 9}));
    EXPECT_EQ(premieres_colonnes(r), (std::vector<float>{30.f, 5.f}));
}

TEST(PistesStables, TakenIdFallsBackToTheGroupKey) {
    PistesStables f;
    f.alias = {{5, 5}, {9, 5}};
    f.vus = {{5, 10.0}, {9, 10.0}};
    const cv::Mat r = f.filtrer(pistes({{300, 9}, {0, 5}}), detections({0, 300}), 10.1);
    EXPECT_EQ(ids(r), (std::vector<int>{5, 9}));
    EXPECT_EQ(f.alias.at(9), 9);
    EXPECT_TRUE(f.separes.count({5, 9}));
}

TEST(PistesStables, SeparatedPairIsNeverMerged) {
    PistesStables f;
    EXPECT_EQ(ids(f.filtrer(pistes({{0, 3}, {200, 4}}), detections({0, 200}), 10.0)), (std::vector<int>{3, 4}));
    EXPECT_TRUE(f.separes.count({3, 4}));
    // 4 walks behind 3: it overlaps 3 and 3's detection closely, yet both stay published.
    const cv::Mat r = f.filtrer(pistes({{0, 3}, {5, 4}}), detections({0}), 10.1);
    EXPECT_EQ(ids(r), (std::vector<int>{3, 4}));
    // Without the separation the same pass merges them.
    PistesStables neuf;
    EXPECT_EQ(ids(neuf.filtrer(pistes({{0, 3}, {5, 4}}), detections({0}), 10.1)), std::vector<int>{3});
}

TEST(PistesStables, DuplicateOfTwoPairedTracksJoinsNeither) {
    PistesStables f;
    const cv::Mat r = f.filtrer(pistes({{-2, 1}, {2, 2}, {0, 3}}), detections({-2, 2}), 10.0);
    EXPECT_EQ(ids(r), (std::vector<int>{1, 2, 3}));
}

TEST(PistesStables, PublishedExactlyMemoryAgoIsStillAlive) {
    PistesStables f;
    f.filtrer(pistes({{0, 5}}), detections({0}), 10.0);
    EXPECT_EQ(f.filtrer(cv::Mat(), cv::Mat(), 12.0).rows, 0);
    EXPECT_TRUE(f.vus.count(5));
    EXPECT_TRUE(f.alias.count(5));
    const cv::Mat vide = f.filtrer(cv::Mat(), cv::Mat(), 12.001);
    EXPECT_FALSE(f.vus.count(5));
    EXPECT_FALSE(f.alias.count(5));
    EXPECT_EQ(vide.rows, 0);
    EXPECT_EQ(vide.cols, 8);
    EXPECT_EQ(vide.type(), CV_32F);
}

TEST(PistesStables, NoDetectionsPublishesEveryTrackInGroupOrder) {
    PistesStables f;
    f.alias = {{4, 2}};
    f.vus = {{4, 10.0}};
    const cv::Mat r = f.filtrer(pistes({{0, 7}, {2, 4}, {300, 3}}), cv::Mat(), 10.1, 7);
    // Own-id keys first, the locked one among them first; the aliased key last.
    EXPECT_EQ(ids(r), (std::vector<int>{7, 3, 2}));
    EXPECT_TRUE(f.separes.empty());
}

// The tracker ends the locked person's track 2 for its older track 1 on the same spot: 1 goes on
// publishing the locked id, in the same image or, when 1 is lost at that moment, in the next one.
TEST(PistesStables, LockedIdGoesToTheTrackTheTrackerKeptForThePerson) {
    struct Cas {
        const char* nom;
        bool lacune;  // no track in the image of the hand-over
        std::map<int, int> relais;
        std::optional<int> verrou;
        bool separes;  // 1 and 2 once held two detections of one image
        int publie;    // the id the person walks on under
    };
    const Cas cas[] = {
        {"same image", false, {{2, 1}}, 2, false, 2},
        {"image without track", true, {{2, 1}}, 2, false, 2},
        {"no lock", false, {{2, 1}}, std::nullopt, false, 1},
        {"another track ended", false, {{3, 1}}, 2, false, 1},
        {"two people", false, {{2, 1}}, 2, true, 1},
    };
    for (const auto& c : cas) {
        PistesStables f;
        if (c.separes) f.filtrer(pistes({{0, 2}, {300, 1}}), detections({0, 300}), 9.9, c.verrou);
        EXPECT_EQ(ids(f.filtrer(pistes({{0, 2}}), detections({0}), 10.0, c.verrou)), std::vector<int>{2}) << c.nom;
        double now = 10.1;
        if (c.lacune) {
            EXPECT_EQ(f.filtrer(cv::Mat(), cv::Mat(), now, c.verrou, c.relais).rows, 0) << c.nom;
            now += 0.1;
        }
        const cv::Mat r = f.filtrer(pistes({{5, 1}}), detections({5}), now, c.verrou, c.lacune ? std::map<int, int>{} : c.relais);
        EXPECT_EQ(ids(r), std::vector<int>{c.publie}) << c.nom;
        EXPECT_EQ(premieres_colonnes(r), std::vector<float>{5.f}) << c.nom;
        // Without any further hand-over.
        for (int i = 1; i <= 30; ++i)
            EXPECT_EQ(ids(f.filtrer(pistes({{5.0 + i, 1}}), detections({5.0 + i}), now + i / 10.0, c.verrou)),
                      std::vector<int>{c.publie})
                << c.nom << " " << i;
    }
}

// The locked id still published (here through an alias): a hand-over of another of its tracks
// changes nothing.
TEST(PistesStables, LockedIdStillPublishedIsNotCarried) {
    PistesStables f;
    f.filtrer(pistes({{0, 2}}), detections({0}), 10.0, 2);
    f.filtrer(pistes({{9, 2}, {5, 3}}), detections({0}), 10.1, 2);
    ASSERT_EQ(f.alias.at(3), 2);
    const cv::Mat r = f.filtrer(pistes({{5, 3}, {300, 1}}), detections({5, 300}), 10.2, 2, {{2, 1}});
    EXPECT_EQ(ids(r), (std::vector<int>{1, 2}));
    EXPECT_EQ(f.alias.at(1), 1);
}

// The camera's own move: the locked person's track 2 is gone and the picture moved them 200 px
// to the left; the one track on the box where they are expected after the move (here given 10 px
// off) publishes the locked id from then on, unless the two were seen as two people. A hand-over
// of the tracker comes first.
TEST(PistesStables, LockedIdGoesToTheTrackWhereTheCamerasMoveBringsThePerson) {
    using Boite = std::array<double, 4>;
    const Boite la{-210, 0, -110, 100};
    struct Cas {
        const char* nom;
        std::optional<Boite> attendue;
        cv::Mat apres;  // the tracks of the image after the move
        std::optional<int> verrou;
        bool separes;  // 1 and 2 once held two detections of one image
        std::map<int, int> relais;
        std::vector<int> publies;
    };
    const Cas cas[] = {
        {"on the expected box", la, pistes({{-200, 1}}), 2, false, {}, {2}},
        {"camera still", std::nullopt, pistes({{-200, 1}}), 2, false, {}, {1}},
        {"away from the expected box", la, pistes({{100, 1}}), 2, false, {}, {1}},
        {"no lock", la, pistes({{-200, 1}}), std::nullopt, false, {}, {1}},
        {"two people", la, pistes({{-200, 1}}), 2, true, {}, {1}},
        {"two tracks there", la, pistes({{-200, 1}, {-170, 3}}), 2, false, {}, {1, 3}},
        {"a hand-over first", la, pistes({{-200, 1}, {300, 4}}), 2, false, {{2, 4}}, {1, 2}},
    };
    for (const auto& c : cas) {
        PistesStables f;
        if (c.separes) f.filtrer(pistes({{0, 2}, {300, 1}}), detections({0, 300}), 9.9, c.verrou);
        EXPECT_EQ(ids(f.filtrer(pistes({{0, 2}}), detections({0}), 10.0, c.verrou)), std::vector<int>{2}) << c.nom;
        cv::Mat d(0, 6, CV_32F);
        for (int r = 0; r < c.apres.rows; ++r) d.push_back(detections({c.apres.at<float>(r, 0)}));
        EXPECT_EQ(ids(f.filtrer(c.apres, d, 10.5, c.verrou, c.relais, c.attendue)), c.publies) << c.nom;
        // Track 1 keeps what it published, without a further move.
        const double x = c.apres.at<float>(0, 0);
        for (int i = 1; i <= 4; ++i)
            EXPECT_EQ(ids(f.filtrer(pistes({{x + i, 1}}), detections({x + i}), 10.5 + i / 2.0, c.verrou)),
                      std::vector<int>{c.publies.front()})
                << c.nom << " " << i;
    }
}

// The camera turns and no reading has placed its pictures yet: nobody is seen for 2.5 s, of which
// 2 s are held (`retenue_verrou_s`). The locked person's memory, and who they were seen beside,
// outlast that wait: track 1, once seen beside them as another person, is not handed the lock on
// the box where they are expected; without that, the 2 s memory forgets it.
TEST(PistesStables, TheLockedPersonsMemoryOutlastsTheHeldWait) {
    using Boite = std::array<double, 4>;
    const Boite la{-210, 0, -110, 100};
    struct Cas {
        const char* nom;
        bool separes;
        double retenue;
        std::vector<int> publies;
    };
    const Cas cas[] = {
        {"held, two people", true, 2.0, {1}},
        {"held, one person", false, 2.0, {2}},
        {"not held, two people forgotten", true, 0.0, {2}},
    };
    for (const auto& c : cas) {
        PistesStables f;
        if (c.separes) f.filtrer(pistes({{0, 2}, {300, 1}}), detections({0, 300}), 9.9, 2);
        EXPECT_EQ(ids(f.filtrer(pistes({{0, 2}}), detections({0}), 10.0, 2)), std::vector<int>{2}) << c.nom;
        for (int i = 1; i <= 5; ++i)
            EXPECT_EQ(f.filtrer(cv::Mat(), cv::Mat(), 10.0 + i / 2.0, 2, {}, std::nullopt, c.retenue * i / 5.0).rows, 0)
                << c.nom;
        EXPECT_EQ(ids(f.filtrer(pistes({{-200, 1}}), detections({-200}), 12.6, 2, {}, la, c.retenue)), c.publies)
            << c.nom;
    }
}

TEST(PistesStables, InputUnchangedAndElementTypeKept) {
    PistesStables f;
    const cv::Mat entree = pistes({{0, 5}, {5, 9}}, CV_64F);
    const cv::Mat copie = entree.clone();
    const cv::Mat r = f.filtrer(entree, detections({0}), 10.0);
    for (int r = 0; r < entree.rows; ++r)
        for (int c = 0; c < entree.cols; ++c) EXPECT_EQ(entree.at<double>(r, c), copie.at<double>(r, c));
    EXPECT_EQ(r.type(), CV_64F);
    EXPECT_EQ(r.cols, 8);
    EXPECT_EQ(r.at<double>(0, 7), 7.0);  // the tracker's columns are copied
}

TEST(PistesStables, BadRowsRaise) {
    PistesStables f;
    cv::Mat nan = pistes({{0, 5}});
    nan.at<float>(0, 4) = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(f.filtrer(nan, detections({0}), 1.0), vistrel::ErreurValeur);
    cv::Mat inf = pistes({{0, 5}});
    inf.at<float>(0, 4) = std::numeric_limits<float>::infinity();
    EXPECT_THROW(f.filtrer(inf, cv::Mat(), 1.0), vistrel::ErreurValeur);
    EXPECT_THROW(f.filtrer(lignes({{0, 0, 10, 10}}), cv::Mat(), 1.0), vistrel::ErreurValeur);
}

}  // namespace
