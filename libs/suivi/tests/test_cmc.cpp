#include <gtest/gtest.h>

#include "scene_util.hpp"
#include "suivi/cmc.hpp"

namespace {

using suivi::CameraMotion;
using suivi::CmcMethod;

struct ShiftCase {
    CmcMethod method;
    double dx;
    double dy;
};

void PrintTo(const ShiftCase& k, std::ostream* os) {
    *os << suivi::cmc_method_name(k.method) << " (" << k.dx << ", " << k.dy << ")";
}

class CmcShift : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(CmcShift, RecoversAGlobalShiftWithinOnePixel) {
    const ShiftCase k = GetParam();
    const cv::Mat base = suivi::testing::textured_image({640, 360});
    CameraMotion cmc(k.method);
    const cv::Matx23d first = cmc.apply(base);
    EXPECT_EQ(first, suivi::identity_warp());
    const cv::Matx23d w = cmc.apply(suivi::testing::shifted(base, k.dx, k.dy));
    EXPECT_NEAR(w(0, 2), k.dx, 1.0);
    EXPECT_NEAR(w(1, 2), k.dy, 1.0);
    EXPECT_NEAR(w(0, 0), 1.0, 0.02);
    EXPECT_NEAR(w(0, 1), 0.0, 0.02);
    EXPECT_NEAR(w(1, 1), 1.0, 0.02);
}

INSTANTIATE_TEST_SUITE_P(Methods, CmcShift,
                         ::testing::Values(ShiftCase{CmcMethod::SOF, 7, -3}, ShiftCase{CmcMethod::SOF, -18, 5},
                                           ShiftCase{CmcMethod::SOF, 0, 0}, ShiftCase{CmcMethod::ECC, 7, -3},
                                           ShiftCase{CmcMethod::ECC, -12, 4}, ShiftCase{CmcMethod::ECC, 0, 0}));

TEST(Cmc, SparseFlowIgnoresAMovingPersonInsideTheMask) {
    // The background shifts by 9 px while a large bright block moves the
    // other way; its box is masked out of the feature search.
    const cv::Mat base = suivi::testing::textured_image({640, 360}, 11);
    cv::Mat a = base.clone();
    cv::Mat b = suivi::testing::shifted(base, 9, 0);
    cv::rectangle(a, cv::Rect(200, 80, 140, 220), cv::Scalar(250, 250, 250), cv::FILLED);
    cv::rectangle(a, cv::Rect(230, 120, 40, 40), cv::Scalar(0, 0, 0), cv::FILLED);
    cv::rectangle(b, cv::Rect(170, 80, 140, 220), cv::Scalar(250, 250, 250), cv::FILLED);
    cv::rectangle(b, cv::Rect(200, 120, 40, 40), cv::Scalar(0, 0, 0), cv::FILLED);
    CameraMotion cmc(CmcMethod::SOF);
    const cv::Mat box = (cv::Mat_<float>(1, 4) << 195, 75, 345, 305);
    cmc.apply(a, box);
    const cv::Matx23d w = cmc.apply(b, box);
    EXPECT_NEAR(w(0, 2), 9.0, 1.0);
    EXPECT_NEAR(w(1, 2), 0.0, 1.0);
}

TEST(Cmc, IdentityCases) {
    const cv::Mat base = suivi::testing::textured_image({320, 240});
    CameraMotion none(CmcMethod::NONE);
    none.apply(base);
    EXPECT_EQ(none.apply(suivi::testing::shifted(base, 5, 5)), suivi::identity_warp());
    // A new image size restarts the estimate.
    CameraMotion sof(CmcMethod::SOF);
    sof.apply(base);
    cv::Mat bigger;
    cv::resize(base, bigger, {640, 480});
    EXPECT_EQ(sof.apply(bigger), suivi::identity_warp());
    // A flat image has nothing to follow.
    CameraMotion flat(CmcMethod::SOF);
    const cv::Mat grey(240, 320, CV_8UC3, cv::Scalar(90, 90, 90));
    flat.apply(grey);
    EXPECT_EQ(flat.apply(grey), suivi::identity_warp());
}

TEST(Cmc, MethodNames) {
    EXPECT_EQ(suivi::cmc_method_from_name("sof"), CmcMethod::SOF);
    EXPECT_EQ(suivi::cmc_method_from_name("ecc"), CmcMethod::ECC);
    EXPECT_EQ(suivi::cmc_method_from_name(""), CmcMethod::NONE);
    EXPECT_EQ(suivi::cmc_method_from_name("none"), CmcMethod::NONE);
    EXPECT_THROW(suivi::cmc_method_from_name("orb"), std::invalid_argument);
    EXPECT_THROW(CameraMotion(CmcMethod::SOF, 2.0), std::invalid_argument);
}

}  // namespace
