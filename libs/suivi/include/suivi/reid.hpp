#pragma once
// Re-identification backends: appearance vectors for person boxes.

#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace suivi {

// Crop and network-input preparation shared by the backends: each box is
// clipped to the image, cropped, resized to `input_size` (width x height),
// turned BGR -> RGB, scaled to [0, 1] and normalised per channel by
// (value - mean) / std (ImageNet statistics, RGB order).
struct ReidPreprocess {
    cv::Size input_size{128, 256};
    cv::Scalar mean{0.485, 0.456, 0.406};
    cv::Scalar std{0.229, 0.224, 0.225};
};

// Crop of one box (x1, y1, x2, y2), clipped to the image and at least one
// pixel wide and high.
cv::Mat crop_box(const cv::Mat& image, const float* box);

// The 8-bit BGR picture the network receives for one crop: the crop stretched
// to `input_size` (bilinear), before colour conversion and normalisation.
cv::Mat reid_input_image(const cv::Mat& crop, const ReidPreprocess& pre);

// N x 3 x H x W CV_32F blob of the boxes (N x 4+ CV_32F) in `image` (8-bit BGR).
cv::Mat make_reid_blob(const cv::Mat& boxes, const cv::Mat& image, const ReidPreprocess& pre);

// Scales each row to unit length; all-zero rows stay zero.
void normalize_rows(cv::Mat& features);

// A re-identification model. get_features() returns N x D CV_32F rows of unit
// length, one per box, in box order; no box gives a 0 x 0 matrix.
//
// Backends are not thread-safe: the caller serialises the calls on one
// object (the engine holds one inference lock per model).
class ReidBackend {
public:
    virtual ~ReidBackend() = default;
    virtual cv::Mat get_features(const cv::Mat& boxes, const cv::Mat& image) = 0;
    // Compute device the model runs on: "cpu", "cuda:0", ...
    virtual std::string device() const = 0;
    // The input preparation, for a caller that shows what the network sees;
    // none for a backend without a fixed one.
    virtual std::optional<ReidPreprocess> preprocess() const { return std::nullopt; }
};

// The LibTorch backend, TorchReid, is in suivi/torch_reid.hpp (library
// target suivi_torch).

// ONNX model run by OpenCV dnn on the processor. The network takes the blob
// of make_reid_blob and gives one feature row per input.
class OnnxReid : public ReidBackend {
public:
    explicit OnnxReid(const std::string& path, const std::string& device = "cpu", ReidPreprocess pre = {});
    ~OnnxReid() override;

    cv::Mat get_features(const cv::Mat& boxes, const cv::Mat& image) override;
    std::string device() const override { return device_; }
    std::optional<ReidPreprocess> preprocess() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string device_;
};

}  // namespace suivi
