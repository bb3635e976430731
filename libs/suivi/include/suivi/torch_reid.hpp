#pragma once
// Re-identification on LibTorch. Declared apart and built as the library
// suivi_torch so that programs without it neither link nor load LibTorch.

#include <memory>
#include <string>

#include "suivi/reid.hpp"

namespace suivi {

// TorchScript model (torch::jit::save) run by LibTorch. `device` is "cpu" or
// a CUDA device when LibTorch has CUDA; `half` applies only on CUDA. The
// module takes the blob of make_reid_blob (N x 3 x H x W) and returns an
// N x D tensor, or a tuple whose first element is one.
class TorchReid : public ReidBackend {
public:
    explicit TorchReid(const std::string& path, const std::string& device = "cpu", bool half = false,
                       ReidPreprocess pre = {});
    ~TorchReid() override;

    cv::Mat get_features(const cv::Mat& boxes, const cv::Mat& image) override;
    std::string device() const override { return device_; }
    std::optional<ReidPreprocess> preprocess() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string device_;
};

}  // namespace suivi
