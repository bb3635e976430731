// The only translation unit of the libraries that sees LibTorch.
#include <torch/cuda.h>
#include <torch/script.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "suivi/torch_reid.hpp"

namespace suivi {

namespace {

torch::Device parse_device(const std::string& device) {
    if (device == "cpu") return torch::Device(torch::kCPU);
    if (device.rfind("cuda", 0) == 0) {
        if (!torch::cuda::is_available()) {
            throw std::runtime_error("Périphérique « " + device + " » indisponible : LibTorch est ici sans CUDA");
        }
        try {
            return torch::Device(device);
        } catch (const c10::Error&) {
            throw std::invalid_argument("Périphérique CUDA mal écrit : « " + device + " »");
        }
    }
    throw std::invalid_argument("Périphérique « " + device + " » non pris en charge (cpu ou cuda:N)");
}

}  // namespace

struct TorchReid::Impl {
    torch::jit::Module module;
    torch::Device device{torch::kCPU};
    bool half = false;
    ReidPreprocess pre;
};

TorchReid::TorchReid(const std::string& path, const std::string& device, bool half, ReidPreprocess pre)
    : impl_(std::make_unique<Impl>()), device_(device) {
    impl_->device = parse_device(device);
    impl_->half = half && impl_->device.is_cuda();
    impl_->pre = pre;
    if (!std::filesystem::is_regular_file(path)) {
        throw std::runtime_error("Modèle ReID introuvable : " + path);
    }
    try {
        impl_->module = torch::jit::load(path, impl_->device);
    } catch (const c10::Error& e) {
        throw std::runtime_error("Modèle ReID TorchScript illisible : " + path + " (" + e.what_without_backtrace() +
                                 ")");
    }
    impl_->module.eval();
    if (impl_->half) impl_->module.to(torch::kHalf);
}

TorchReid::~TorchReid() = default;

std::optional<ReidPreprocess> TorchReid::preprocess() const { return impl_->pre; }

cv::Mat TorchReid::get_features(const cv::Mat& boxes, const cv::Mat& image) {
    if (boxes.empty() || boxes.rows == 0) return cv::Mat(0, 0, CV_32F);
    cv::Mat blob = make_reid_blob(boxes, image, impl_->pre);
    const int n = boxes.rows;
    torch::InferenceMode guard;
    torch::Tensor input =
        torch::from_blob(blob.ptr<float>(), {n, 3, blob.size[2], blob.size[3]}, torch::kFloat).to(impl_->device);
    if (impl_->half) input = input.to(torch::kHalf);
    torch::jit::IValue result = impl_->module.forward({input});
    // Some exports return (features, ...) tuples.
    if (result.isTuple()) result = result.toTuple()->elements().at(0);
    if (!result.isTensor()) throw std::runtime_error("Modèle ReID TorchScript : la sortie n'est pas un tenseur");
    torch::Tensor out = result.toTensor().to(torch::kCPU, torch::kFloat).contiguous();
    if (out.dim() < 1 || out.size(0) != n) {
        throw std::runtime_error("Modèle ReID TorchScript : une ligne de sortie par boîte attendue");
    }
    out = out.reshape({n, -1});
    cv::Mat features(n, static_cast<int>(out.size(1)), CV_32F);
    std::memcpy(features.ptr<float>(), out.data_ptr<float>(), sizeof(float) * out.numel());
    normalize_rows(features);
    return features;
}

}  // namespace suivi
