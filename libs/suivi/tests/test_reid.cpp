#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "suivi/reid.hpp"

namespace {

namespace fs = std::filesystem;

// Minimal protobuf writer for a two-node ONNX graph:
// x (N x 3 x H x W) -> GlobalAveragePool -> Flatten -> y (N x 3).
std::string varint(uint64_t v) {
    std::string s;
    while (v >= 0x80) {
        s.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    s.push_back(static_cast<char>(v));
    return s;
}
std::string field_int(int field, uint64_t v) { return varint(uint64_t(field) << 3) + varint(v); }
std::string field_bytes(int field, const std::string& b) { return varint((uint64_t(field) << 3) | 2) + varint(b.size()) + b; }

std::string tensor_info(const std::string& name, const std::vector<int64_t>& dims) {
    std::string shape;
    for (const int64_t d : dims) shape += field_bytes(1, d < 0 ? field_bytes(2, "N") : field_int(1, d));
    const std::string tensor = field_int(1, 1 /* float */) + field_bytes(2, shape);
    return field_bytes(1, name) + field_bytes(2, field_bytes(1, tensor));
}

std::string node(const std::string& in, const std::string& out, const std::string& op) {
    return field_bytes(1, in) + field_bytes(2, out) + field_bytes(3, op) + field_bytes(4, op);
}

// `batch` -1 declares a dynamic batch.
fs::path write_pooling_onnx(const fs::path& dir, int64_t batch = -1) {
    std::string graph = field_bytes(1, node("x", "p", "GlobalAveragePool")) + field_bytes(1, node("p", "y", "Flatten")) +
                        field_bytes(2, "pool") + field_bytes(11, tensor_info("x", {batch, 3, 256, 128})) +
                        field_bytes(12, tensor_info("y", {batch, 3}));
    const std::string model = field_int(1, 7) + field_bytes(2, "suivi-tests") + field_bytes(7, graph) +
                              field_bytes(8, field_bytes(1, "") + field_int(2, 11));
    const fs::path path = dir / "pool.onnx";
    std::ofstream(path, std::ios::binary) << model;
    return path;
}

// Expected output of that graph on a uniform-colour crop: the normalised
// channel values, RGB order, scaled to unit length.
cv::Vec3f expected_feature(const cv::Vec3b& bgr, const suivi::ReidPreprocess& pre) {
    cv::Vec3f v;
    for (int c = 0; c < 3; ++c) v[c] = static_cast<float>((bgr[2 - c] / 255.0 - pre.mean[c]) / pre.std[c]);
    return v / cv::norm(v);
}

cv::Mat two_colour_image() {
    cv::Mat image(200, 300, CV_8UC3, cv::Scalar(30, 60, 200));
    image(cv::Rect(150, 0, 150, 200)).setTo(cv::Scalar(220, 120, 10));
    return image;
}

TEST(ReidPreprocess, BlobLayoutAndNormalisation) {
    const suivi::ReidPreprocess pre;
    const cv::Mat image = two_colour_image();
    const cv::Mat boxes = (cv::Mat_<float>(2, 4) << 10, 10, 100, 190, 160, 5, 290, 150);
    const cv::Mat blob = suivi::make_reid_blob(boxes, image, pre);
    ASSERT_EQ(blob.dims, 4);
    EXPECT_EQ(blob.size[0], 2);
    EXPECT_EQ(blob.size[1], 3);
    EXPECT_EQ(blob.size[2], 256);
    EXPECT_EQ(blob.size[3], 128);
    for (int c = 0; c < 3; ++c) {
        const float first = static_cast<float>((image.at<cv::Vec3b>(0, 0)[2 - c] / 255.0 - pre.mean[c]) / pre.std[c]);
        const float second = static_cast<float>((image.at<cv::Vec3b>(0, 299)[2 - c] / 255.0 - pre.mean[c]) / pre.std[c]);
        EXPECT_NEAR(blob.at<float>(std::vector<int>{0, c, 100, 60}.data()), first, 1e-5);
        EXPECT_NEAR(blob.at<float>(std::vector<int>{1, c, 30, 10}.data()), second, 1e-5);
    }
}

TEST(ReidPreprocess, CropsAreClippedToTheImage) {
    const cv::Mat image(100, 80, CV_8UC3, cv::Scalar(0));
    const float outside[4] = {-50, -20, 10, 500};
    EXPECT_EQ(suivi::crop_box(image, outside).size(), cv::Size(10, 100));
    const float beyond[4] = {300, 300, 400, 400};
    EXPECT_EQ(suivi::crop_box(image, beyond).size(), cv::Size(1, 1));
    EXPECT_THROW(suivi::make_reid_blob(cv::Mat_<float>(1, 4, 0.f), cv::Mat(), {}), std::invalid_argument);
}

TEST(ReidPreprocess, NormalizeRows) {
    cv::Mat f = (cv::Mat_<float>(2, 2) << 3, 4, 0, 0);
    suivi::normalize_rows(f);
    EXPECT_FLOAT_EQ(f.at<float>(0, 0), 0.6f);
    EXPECT_FLOAT_EQ(f.at<float>(0, 1), 0.8f);
    EXPECT_FLOAT_EQ(f.at<float>(1, 0), 0.f);
}

class OnnxReidTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("suivi-onnx-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        model_ = write_pooling_onnx(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
    fs::path model_;
};

TEST_F(OnnxReidTest, FeaturesAreUnitRowsInBoxOrder) {
    suivi::OnnxReid reid(model_.string());
    EXPECT_EQ(reid.device(), "cpu");
    const cv::Mat image = two_colour_image();
    const cv::Mat boxes = (cv::Mat_<float>(3, 4) << 160, 5, 290, 150, 10, 10, 100, 190, 200, 20, 260, 90);
    const cv::Mat f = reid.get_features(boxes, image);
    ASSERT_EQ(f.rows, 3);
    ASSERT_EQ(f.cols, 3);
    const suivi::ReidPreprocess pre;
    const cv::Vec3f right = expected_feature(image.at<cv::Vec3b>(0, 299), pre);
    const cv::Vec3f left = expected_feature(image.at<cv::Vec3b>(0, 0), pre);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(f.at<float>(0, c), right[c], 1e-3);
        EXPECT_NEAR(f.at<float>(1, c), left[c], 1e-3);
        EXPECT_NEAR(f.at<float>(2, c), right[c], 1e-3);
    }
    EXPECT_EQ(reid.get_features(cv::Mat(0, 4, CV_32F), image).rows, 0);
}

TEST_F(OnnxReidTest, ShowsItsPreparationAndTheNetworkPicture) {
    suivi::ReidPreprocess pre;
    pre.input_size = cv::Size(32, 48);
    const suivi::OnnxReid reid(model_.string(), "cpu", pre);
    ASSERT_TRUE(reid.preprocess());
    EXPECT_EQ(reid.preprocess()->input_size, cv::Size(32, 48));
    // The picture is the stretched crop, still 8-bit BGR.
    cv::Mat crop(10, 20, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat vue = suivi::reid_input_image(crop, pre);
    EXPECT_EQ(vue.size(), cv::Size(32, 48));
    EXPECT_EQ(vue.type(), CV_8UC3);
    EXPECT_EQ(vue.at<cv::Vec3b>(20, 10), cv::Vec3b(1, 2, 3));
}

TEST_F(OnnxReidTest, FixedBatchExportStillGivesOneRowPerBox) {
    suivi::OnnxReid reid(write_pooling_onnx(dir_, 1).string());
    const cv::Mat image = two_colour_image();
    const cv::Mat boxes = (cv::Mat_<float>(2, 4) << 160, 5, 290, 150, 10, 10, 100, 190);
    const cv::Mat f = reid.get_features(boxes, image);
    ASSERT_EQ(f.rows, 2);
    EXPECT_GT(cv::norm(f.row(0) - f.row(1)), 0.5);
}

TEST_F(OnnxReidTest, RefusesMissingFilesAndOtherDevices) {
    EXPECT_THROW(suivi::OnnxReid((dir_ / "absent.onnx").string()), std::runtime_error);
    EXPECT_THROW(suivi::OnnxReid(model_.string(), "cuda:0"), std::invalid_argument);
    std::ofstream(dir_ / "junk.onnx") << "not a model";
    EXPECT_THROW(suivi::OnnxReid((dir_ / "junk.onnx").string()), std::runtime_error);
}

}  // namespace
