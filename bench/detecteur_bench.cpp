// The person detector's own cost: a 1080p image at 960 px through detect_with_points, beside
// the raw forward of the same tiny network of realistic shapes (1 × 3 × 544 × 960 in,
// 1 × 56 × 10,710 out), timed the same way in the same run. The difference is the letterbox,
// the planar conversion and the output scan, also timed alone with a network that computes nothing.
#include <benchmark/benchmark.h>
#include <torch/script.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <opencv2/core.hpp>

#include "vistrel/vision/detector.hpp"

namespace {

namespace fs = std::filesystem;

// Pooling to strides 8, 16 and 32 then a 1 × 1 convolution to 4 + 1 + 51 channels: the
// anchor count and output layout of a pose network at 960 × 544.
const std::string& chemin_modele() {
    static const std::string chemin = [] {
        torch::jit::Module m("Reseau");
        m.register_parameter("w", torch::full({56, 3, 1, 1}, 0.05), false);
        m.define(R"(
def forward(self, x):
    a = torch.conv2d(torch.avg_pool2d(x, 8), self.w).flatten(2)
    b = torch.conv2d(torch.avg_pool2d(x, 16), self.w).flatten(2)
    c = torch.conv2d(torch.avg_pool2d(x, 32), self.w).flatten(2)
    return torch.cat([a, b, c], 2)
)");
        const fs::path p = fs::temp_directory_path() / ("vistrel-bench-detecteur-" + std::to_string(::getpid()) + ".torchscript");
        m.save(p.string());
        return p.string();
    }();
    return chemin;
}

// The same output shape from a network that computes nothing: what remains is our own work.
const std::string& chemin_sortie_fixe() {
    static const std::string chemin = [] {
        torch::jit::Module m("Fixe");
        m.register_buffer("sortie", torch::zeros({1, 56, 10710}));
        m.define(R"(
def forward(self, x):
    return self.sortie
)");
        const fs::path p = fs::temp_directory_path() / ("vistrel-bench-fixe-" + std::to_string(::getpid()) + ".torchscript");
        m.save(p.string());
        return p.string();
    }();
    return chemin;
}

vistrel::vision::PersonDetector& detecteur() {
    static vistrel::vision::PersonDetector d(chemin_modele(), "cpu", 0.35, 0.5, std::nullopt, false, 960);
    return d;
}

void BM_DetectWithPoints(benchmark::State& state) {
    auto& d = detecteur();
    cv::Mat image(1080, 1920, CV_8UC3);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255));
    for (auto _ : state) benchmark::DoNotOptimize(d.detect_with_points(image));
}

void BM_PreEtPostTraitement(benchmark::State& state) {
    static vistrel::vision::PersonDetector d(chemin_sortie_fixe(), "cpu", 0.35, 0.5, std::nullopt, false, 960);
    cv::Mat image(1080, 1920, CV_8UC3);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255));
    for (auto _ : state) benchmark::DoNotOptimize(d.detect_with_points(image));
}

void BM_ForwardBrut(benchmark::State& state) {
    torch::jit::Module m = torch::jit::load(chemin_modele());
    m.eval();
    const torch::Tensor x = torch::rand({1, 3, 544, 960});
    for (auto _ : state) {
        torch::InferenceMode garde;
        torch::Tensor y = m.forward({x}).toTensor().contiguous();
        benchmark::DoNotOptimize(y.data_ptr<float>());
    }
    state.counters["ancres"] = static_cast<double>(m.forward({x}).toTensor().size(2));
}

BENCHMARK(BM_DetectWithPoints)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PreEtPostTraitement)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ForwardBrut)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
