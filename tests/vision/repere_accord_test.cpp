// The analysis frame and the mixer cut and fit the picture the same way: the marks drawn through
// a Repere land on the pixels the mixer actually keeps.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vistrel/programme/mixer.hpp"
#include "vistrel/vision/repere.hpp"

namespace {

using vistrel::vision::Repere;

TEST(AccordRepereMixer, LeRecadrageTombeSurLOrigineDuCrop) {
    struct Cas {
        int largeur, hauteur;
        std::vector<double> crop;
    };
    const Cas cas[] = {
        {1920, 1080, {0.25, 0.20, 0.5, 0.5}},  {1920, 1080, {0.0, 0.0, 1.0, 1.0}},
        {1280, 720, {0.5005, 0.3337, 0.4, 0.4}}, {1281, 721, {0.1234, 0.8766, 0.2, 0.1}},
        {640, 360, {0.9999, 0.9999, 0.1, 0.1}},  {1920, 1080, {0.000260416, 0.0004629, 0.9, 0.9}},
        {1001, 999, {1.0 / 3.0, 2.0 / 3.0, 0.25, 0.25}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(testing::Message() << c.largeur << "x" << c.hauteur << " crop " << c.crop[0] << "," << c.crop[1]);
        cv::Mat image(c.hauteur, c.largeur, CV_8UC3, cv::Scalar(0, 0, 0));
        cv::Mat vue = vistrel::studio::crop_fraction(image, c.crop);
        const auto decalage = static_cast<std::size_t>(vue.data - image.data);
        const auto y1 = static_cast<double>(decalage / image.step[0]);
        const auto x1 = static_cast<double>((decalage % image.step[0]) / image.elemSize());
        const Repere r = Repere::recadrage(c.crop, {static_cast<double>(c.largeur), static_cast<double>(c.hauteur)});
        EXPECT_EQ(r.dx(), -x1);
        EXPECT_EQ(r.dy(), -y1);
        EXPECT_EQ(r.echelle(), 1.0);
    }
}

TEST(AccordRepereMixer, LAjustementTombeSurLImageDuFit) {
    const std::pair<int, int> sources[] = {{1920, 1080}, {1080, 1920}, {640, 480}, {960, 540}, {1000, 1000}, {333, 777}};
    const cv::Size sorties[] = {{1280, 720}, {1920, 1080}, {854, 480}};
    for (auto [l, h] : sources) {
        for (const auto& s : sorties) {
            SCOPED_TRACE(testing::Message() << l << "x" << h << " -> " << s.width << "x" << s.height);
            cv::Mat image(h, l, CV_8UC3, cv::Scalar(255, 255, 255));
            cv::Mat sortie = vistrel::studio::fit(image, s);
            ASSERT_EQ(sortie.size(), s);
            cv::Mat gris;
            cv::extractChannel(sortie, gris, 0);
            cv::Rect boite = cv::boundingRect(gris > 127);
            const Repere r = Repere::ajustement({static_cast<double>(l), static_cast<double>(h)},
                                                {static_cast<double>(s.width), static_cast<double>(s.height)});
            EXPECT_NEAR(r.dx(), boite.x, 1.0);
            EXPECT_NEAR(r.dy(), boite.y, 1.0);
            EXPECT_NEAR(r.dx() + r.echelle() * l, boite.x + boite.width, 1.0);
            EXPECT_NEAR(r.dy() + r.echelle() * h, boite.y + boite.height, 1.0);
        }
    }
}

}  // namespace
