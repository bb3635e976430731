#include "vistrel/vision/detection.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>

using namespace vistrel::vision;

namespace {

// A detector that only knows detect(), with the points of its last call.
class Simple : public Detecteur {
public:
    cv::Mat boxes = cv::Mat(2, 6, CV_32F, cv::Scalar(1));
    std::vector<cv::Mat> points;
    int appels = 0;
    cv::Mat detect(const cv::Mat&) override {
        ++appels;
        return boxes;
    }
    std::vector<cv::Mat> points_dernier_appel() const override { return points; }
};

// A detector offering the paired operation.
class Paire : public Simple {
public:
    int paires = 0;
    std::optional<Detection> detect_with_points(const cv::Mat&) override {
        ++paires;
        return Detection(cv::Mat(1, 6, CV_32F, cv::Scalar(7)), {cv::Mat(17, 3, CV_32F, cv::Scalar(0.5))});
    }
};

class SansPoints : public Detecteur {
public:
    cv::Mat detect(const cv::Mat&) override { return cv::Mat(0, 6, CV_32F); }
};

class EnPanne : public Detecteur {
public:
    std::optional<Detection> detect_with_points(const cv::Mat&) override { throw std::runtime_error("inférence ratée"); }
    cv::Mat detect(const cv::Mat&) override { return cv::Mat(); }
};

const cv::Mat IMAGE(20, 30, CV_8UC3, cv::Scalar(0));

TEST(Detection, VideParDefautEtImmuable) {
    const Detection d;
    EXPECT_EQ(d.boxes().size(), cv::Size(6, 0));
    EXPECT_EQ(d.boxes().type(), CV_32F);
    EXPECT_TRUE(d.points().empty());
    // Only const views of the fields: neither can be replaced.
    static_assert(std::is_same_v<decltype(d.boxes()), const cv::Mat&>);
    static_assert(std::is_same_v<decltype(d.points()), const std::vector<cv::Mat>&>);
}

TEST(DetecterImage, PrefereLOperationAppariee) {
    Paire p;
    const Detection d = detecter_image(p, IMAGE);
    EXPECT_EQ(p.paires, 1);
    EXPECT_EQ(p.appels, 0);
    EXPECT_EQ(d.boxes().at<float>(0, 0), 7.f);
    ASSERT_EQ(d.points().size(), 1u);
}

TEST(DetecterImage, RepliSurDetectEtLesPointsDuDernierAppel) {
    Simple s;
    const Detection vide = detecter_image(s, IMAGE);
    EXPECT_EQ(s.appels, 1);
    EXPECT_EQ(vide.boxes().data, s.boxes.data);  // the same array, not a copy
    EXPECT_TRUE(vide.points().empty());

    s.points = {cv::Mat(17, 3, CV_32F, cv::Scalar(1)), cv::Mat(17, 3, CV_32F, cv::Scalar(2)),
                cv::Mat(17, 2, CV_32F, cv::Scalar(3))};
    const Detection d = detecter_image(s, IMAGE);
    ASSERT_EQ(d.points().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(d.points()[i].data, s.points[i].data);

    SansPoints n;
    const Detection r = detecter_image(n, IMAGE);
    EXPECT_EQ(r.boxes().size(), cv::Size(6, 0));
    EXPECT_TRUE(r.points().empty());
}

TEST(DetecterImage, LErreurDuDetecteurPasseTelleQuelle) {
    EnPanne e;
    EXPECT_THROW(detecter_image(e, IMAGE), std::runtime_error);
}

}  // namespace
