// Builds tiny TorchScript models on the fly; this file and the library's
// TorchReid are the only ones that include LibTorch.
#include <gtest/gtest.h>
#include <torch/cuda.h>
#include <torch/script.h>

#include <filesystem>
#include <unistd.h>

#include "suivi/botsort.hpp"
#include "suivi/torch_reid.hpp"

namespace {

namespace fs = std::filesystem;

class TorchReidTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("suivi-torch-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Compiles `body` as the forward method and saves the module.
    std::string save_model(const std::string& file, const std::string& body) {
        torch::jit::Module m("TinyReid");
        m.define(body);
        const fs::path path = dir_ / file;
        m.save(path.string());
        return path.string();
    }

    fs::path dir_;
};

const char* MEAN_MODEL = R"(
def forward(self, x):
    m = x.mean(dim=[2, 3])
    return torch.cat([m, torch.ones(x.size(0), 1)], dim=1)
)";

const char* TUPLE_MODEL = R"(
def forward(self, x):
    return (x.mean(dim=[2, 3]) * 2.0, x.size(0))
)";

TEST_F(TorchReidTest, FeaturesAreUnitRowsOfTheModelOutput) {
    suivi::TorchReid reid(save_model("mean.pt", MEAN_MODEL));
    EXPECT_EQ(reid.device(), "cpu");
    cv::Mat image(120, 200, CV_8UC3, cv::Scalar(40, 90, 200));
    image(cv::Rect(100, 0, 100, 120)).setTo(cv::Scalar(200, 10, 10));
    const cv::Mat boxes = (cv::Mat_<float>(2, 4) << 110, 10, 190, 110, 5, 5, 90, 115);
    const cv::Mat f = reid.get_features(boxes, image);
    ASSERT_EQ(f.rows, 2);
    ASSERT_EQ(f.cols, 4);
    const suivi::ReidPreprocess pre;
    for (int r = 0; r < 2; ++r) {
        const cv::Vec3b bgr = image.at<cv::Vec3b>(50, r == 0 ? 150 : 50);
        cv::Vec4f expected;
        for (int c = 0; c < 3; ++c) expected[c] = static_cast<float>((bgr[2 - c] / 255.0 - pre.mean[c]) / pre.std[c]);
        expected[3] = 1.f;
        expected /= cv::norm(expected);
        EXPECT_NEAR(cv::norm(f.row(r)), 1.0, 1e-5);
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(f.at<float>(r, c), expected[c], 1e-4);
    }
    EXPECT_EQ(reid.get_features(cv::Mat(), image).rows, 0);
}

TEST_F(TorchReidTest, TupleOutputsUseTheFirstElement) {
    suivi::TorchReid reid(save_model("tuple.pt", TUPLE_MODEL));
    const cv::Mat image(64, 64, CV_8UC3, cv::Scalar(10, 200, 30));
    const cv::Mat f = reid.get_features((cv::Mat_<float>(1, 4) << 0, 0, 64, 64), image);
    ASSERT_EQ(f.cols, 3);
    EXPECT_NEAR(cv::norm(f), 1.0, 1e-5);
}

TEST_F(TorchReidTest, RefusesMissingFilesAndUnavailableDevices) {
    EXPECT_THROW(suivi::TorchReid((dir_ / "absent.pt").string()), std::runtime_error);
    const std::string path = save_model("mean.pt", MEAN_MODEL);
    if (!torch::cuda::is_available()) {
        EXPECT_THROW(suivi::TorchReid(path, "cuda:0"), std::runtime_error);
    }
    EXPECT_THROW(suivi::TorchReid(path, "mps"), std::invalid_argument);
}

TEST_F(TorchReidTest, ShowsItsPreparation) {
    suivi::ReidPreprocess pre;
    pre.input_size = cv::Size(64, 128);
    const suivi::TorchReid reid(save_model("mean.pt", MEAN_MODEL), "cpu", false, pre);
    ASSERT_TRUE(reid.preprocess());
    EXPECT_EQ(reid.preprocess()->input_size, cv::Size(64, 128));
}

TEST_F(TorchReidTest, DrivesBotSortAppearance) {
    auto reid = std::make_shared<suivi::TorchReid>(save_model("mean.pt", MEAN_MODEL));
    suivi::BotSortOptions options;
    options.cmc_method = "";
    options.reid_model = reid;
    suivi::BotSort tracker(options);
    ASSERT_TRUE(tracker.uses_appearance());
    cv::Mat image(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));
    image(cv::Rect(40, 40, 50, 120)).setTo(cv::Scalar(0, 0, 255));
    const cv::Mat dets = (cv::Mat_<float>(1, 6) << 40, 40, 90, 160, 0.9f, 0);
    cv::Mat out;
    for (int t = 0; t < 5; ++t) out = tracker.update(dets, image);
    ASSERT_EQ(out.rows, 1);
    EXPECT_EQ(out.at<float>(0, 4), 1.f);
}

}  // namespace
