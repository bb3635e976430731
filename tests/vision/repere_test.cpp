#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include <opencv2/core.hpp>

#include "tests/vision/tableaux_essai.hpp"
#include "vistrel/commun/erreurs.hpp"
#include "vistrel/vision/repere.hpp"

namespace {

using vistrel::vision::Repere;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

void attendre(const Repere& r, double e, double dx, double dy) {
    EXPECT_DOUBLE_EQ(r.echelle(), e);
    EXPECT_DOUBLE_EQ(r.dx(), dx);
    EXPECT_DOUBLE_EQ(r.dy(), dy);
}

TEST(Repere, IdentityByDefault) {
    const Repere r;
    EXPECT_TRUE(r.identite());
    EXPECT_EQ(r.point(10, 20), std::make_pair(10.0, 20.0));
    EXPECT_EQ(r.longueur(5), 5.0);
    attendre(r, 1.0, 0.0, 0.0);
    EXPECT_FALSE(Repere(2.0, 0, 0).identite());
    EXPECT_FALSE(Repere(1.0, 0.5, 0).identite());
    EXPECT_FALSE(Repere(1.0, 0, -1).identite());
    EXPECT_EQ(Repere(1.0, 0, 0), Repere());
    EXPECT_FALSE(Repere(1.0, 0, 1) == Repere());
}

TEST(Repere, CropOriginsAsTheMixerCutsThem) {
    const struct {
        std::vector<double> crop;
        std::pair<double, double> taille;
        double dx, dy;
    } cas[] = {
        {{0.25, 0.20, 0.5, 0.5}, {1920, 1080}, -480, -216},
        // Exact halves go to the even neighbour: 240.5 and 160.5, then 241.5 and 161.5.
        {{0.25, 0.25, 0.5, 0.5}, {962, 642}, -240, -160},
        {{0.25, 0.25, 0.5, 0.5}, {966, 646}, -242, -162},
        // The crop's size never changes the frame.
        {{0.25, 0.20, 0.1, 0.1}, {1920, 1080}, -480, -216},
        {{0.25, 0.20, 0.9, 0.9}, {1920, 1080}, -480, -216},
        // Kept inside the image: left of or above it gives 0, x = 1.0 the last column.
        {{-0.3, -1.0, 0.5, 0.5}, {960, 540}, 0, 0},
        {{1.0, 2.0, 0.5, 0.5}, {960, 540}, -959, -539},
        // A side of 0 or less gives an offset of 0 on that axis.
        {{0.5, 0.5, 0.5, 0.5}, {0, -10}, 0, 0},
        {{0, 0, 1, 1}, {1920, 1080}, 0, 0},
    };
    for (const auto& c : cas) {
        const Repere r = Repere::recadrage(c.crop, c.taille);
        SCOPED_TRACE(::testing::Message() << c.crop[0] << "," << c.crop[1] << " on " << c.taille.first << "x"
                                          << c.taille.second);
        attendre(r, 1.0, c.dx, c.dy);
    }
    const Repere gros = Repere::recadrage(std::vector<double>{0.25, 0.20, 0.5, 0.5}, {1920, 1080});
    EXPECT_FALSE(gros.identite());
    EXPECT_EQ(gros.point(480, 216), std::make_pair(0.0, 0.0));

    // The whole image is the identity itself, +0.0 offsets included.
    const Repere entier = Repere::recadrage(std::vector<double>{0, 0, 1, 1}, {1920, 1080});
    EXPECT_TRUE(entier.identite());
    EXPECT_FALSE(std::signbit(entier.dx()));
    EXPECT_FALSE(std::signbit(entier.dy()));
}

TEST(Repere, NoCropIsTheIdentityAndMalformedCropsRaise) {
    EXPECT_TRUE(Repere::recadrage(std::vector<double>{}, {1920, 1080}).identite());
    EXPECT_TRUE(Repere::recadrage(std::vector<double>{}, {NaN, -1}).identite());
    const std::vector<std::vector<double>> mauvais = {
        {0.25}, {0.25, 0.2}, {0.25, 0.2, 0.5}, {0.25, 0.2, 0.5, 0.5, 0.1}};
    for (const auto& crop : mauvais) {
        EXPECT_THROW(Repere::recadrage(crop, {1920, 1080}), vistrel::ErreurValeur) << crop.size();
    }
    const std::vector<std::vector<double>> non_finis = {{NaN, 0, 1, 1}, {0, INF, 1, 1}, {-INF, 0, 1, 1}};
    for (const auto& crop : non_finis) {
        EXPECT_THROW(Repere::recadrage(crop, {1920, 1080}), vistrel::ErreurValeur);
    }
    EXPECT_THROW(Repere::recadrage(std::vector<double>{0.5, 0.5, 1, 1}, {INF, 100}), vistrel::ErreurValeur);
}

TEST(Repere, LetterboxFit) {
    const struct {
        std::pair<double, double> source, sortie;
        double e, dx, dy;
    } cas[] = {
        {{1920, 1080}, {1280, 720}, 0.6666666666666666, 0.0, 0.0},
        {{640, 480}, {1280, 720}, 1.5, 160.0, 0.0},
        // The mixer pastes its 405-pixel picture at column 437; the frame keeps 437.5.
        {{1080, 1920}, {1280, 720}, 0.375, 437.5, 0.0},
        {{1280, 720}, {1280, 720}, 1.0, 0.0, 0.0},
        {{0, 1080}, {1280, 720}, 1.0, 0.0, 0.0},
        {{1920, -1}, {1280, 720}, 1.0, 0.0, 0.0},
    };
    for (const auto& c : cas) {
        const Repere r = Repere::ajustement(c.source, c.sortie);
        SCOPED_TRACE(::testing::Message() << c.source.first << "x" << c.source.second);
        EXPECT_EQ(r.echelle(), c.e);
        EXPECT_EQ(r.dx(), c.dx);
        EXPECT_EQ(r.dy(), c.dy);
    }
    EXPECT_TRUE(Repere::ajustement({1280, 720}, {1280, 720}).identite());
    EXPECT_TRUE(Repere::ajustement({-5, 720}, {1280, 720}).identite());
}

TEST(Repere, CompositionOrderMatters) {
    const Repere crop = Repere::recadrage(std::vector<double>{0.25, 0.20, 0.5, 0.5}, {1920, 1080});
    const Repere fit = Repere::ajustement({960, 540}, {1280, 720});
    const Repere a = crop.puis(fit);
    EXPECT_EQ(a.echelle(), 1.3333333333333333);
    EXPECT_EQ(a.dx(), -640.0);
    EXPECT_EQ(a.dy(), -288.0);
    const Repere b = fit.puis(crop);
    EXPECT_EQ(b.echelle(), 1.3333333333333333);
    EXPECT_EQ(b.dx(), -480.0);
    EXPECT_EQ(b.dy(), -216.0);

    // Converting with the composition is converting with the first, then the second.
    const Repere p(1.5, 160, 0), q(0.5, -3, 7);
    const auto [x1, y1] = p.point(33, 44);
    const auto [x2, y2] = q.point(x1, y1);
    const auto direct = p.puis(q).point(33, 44);
    EXPECT_DOUBLE_EQ(direct.first, x2);
    EXPECT_DOUBLE_EQ(direct.second, y2);
}

TEST(Repere, BoxesAndLengths) {
    const std::vector<double> piste = {100, 50, 300, 250, 7, 0.9, 0};
    const auto b = Repere().boite(piste);
    EXPECT_EQ(b, (std::array<double, 4>{100.0, 50.0, 300.0, 250.0}));
    const auto c = Repere(2.0, 100, 50).boite(std::array<double, 4>{1, 2, 3, 4});
    EXPECT_EQ(c, (std::array<double, 4>{102.0, 54.0, 106.0, 58.0}));
    EXPECT_THROW(Repere().boite(std::vector<double>{1, 2, 3}), vistrel::ErreurValeur);
    // A length ignores the offsets.
    EXPECT_EQ(Repere(2.0, 100, 50).longueur(10), 20.0);
}

TEST(Repere, KeyPointsKeepTheirVisibility) {
    // An array without rows is that very array.
    float memoire[3] = {1, 2, 3};
    const cv::Mat vide(0, 3, CV_32F, memoire);
    const cv::Mat rendu = Repere(2.0, 5, 5).points(vide);
    EXPECT_EQ(rendu.data, vide.data);
    EXPECT_EQ(rendu.type(), CV_32F);
    EXPECT_EQ(rendu.cols, 3);
    const cv::Mat rien;
    EXPECT_TRUE(Repere(2.0, 5, 5).points(rien).empty());

    const cv::Mat pts = essai::lignes({{10, 20, 0.0}, {1, 2, 0.75}}, CV_32F);
    const cv::Mat avant = pts.clone();
    const cv::Mat out = Repere(2.0, 100, 50).points(pts);
    ASSERT_EQ(out.rows, 2);
    ASSERT_EQ(out.cols, 3);
    EXPECT_EQ(out.at<double>(0, 0), 120.0);
    EXPECT_EQ(out.at<double>(0, 1), 90.0);
    EXPECT_EQ(out.at<double>(0, 2), 0.0);
    EXPECT_EQ(out.at<double>(1, 0), 102.0);
    EXPECT_EQ(out.at<double>(1, 1), 54.0);
    EXPECT_EQ(out.at<double>(1, 2), 0.75);
    EXPECT_EQ(cv::norm(pts, avant, cv::NORM_INF), 0.0);
    EXPECT_NE(out.data, pts.data);

    // Anything after the visibility is carried over; a row of one value is refused.
    const cv::Mat quatre = essai::lignes({{1, 1, 0.5, 9}}, CV_64F);
    EXPECT_EQ(Repere(1, 1, 1).points(quatre).at<double>(0, 3), 9.0);
    EXPECT_THROW(Repere().points(essai::lignes({{1}})), vistrel::ErreurValeur);
    EXPECT_THROW(Repere().points(cv::Mat(2, 3, CV_32FC2, cv::Scalar(0))), vistrel::ErreurType);
}

TEST(Repere, EqualFramesServeAsOneKey) {
    std::unordered_set<Repere> vus;
    vus.insert(Repere());
    vus.insert(Repere::recadrage(std::vector<double>{0, 0, 1, 1}, {640, 360}));
    vus.insert(Repere(1.0, -0.0, 0.0));
    EXPECT_EQ(vus.size(), 1u);
    vus.insert(Repere(1.5, 160, 0));
    EXPECT_EQ(vus.size(), 2u);
}

}  // namespace
