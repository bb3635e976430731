// The person detector's own cost, side by side in one run on a network of the shipped "s"
// model's size with random weights (bench/reseau_banc.hpp): its raw forward on a
// 1 × 3 × 544 × 960 input in the plain layout and in channels-last (weights and input), and a
// 1080p image through detect_with_points at 960 px, end to end. Each at 4 and 8 intra-op
// threads; the process's processor time is measured beside the real time, so that threads
// spinning for work show. The letterbox, the input conversion, the output scan, the suppression
// and the keypoint decoding are also timed alone, with a network that computes nothing. Both
// detector timings see a scene of PERSONNES people (each on two anchors), as a stage gives.
#include <benchmark/benchmark.h>
#include <torch/script.h>
#include <unistd.h>

#include <ATen/Parallel.h>

#include <filesystem>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "reseau_banc.hpp"
#include "vistrel/vision/detector.hpp"

namespace {

namespace fs = std::filesystem;

// The saved networks go with the program (the s-size one weighs 46 MB).
struct Fichiers {
    std::vector<fs::path> chemins;
    ~Fichiers() {
        std::error_code ec;
        for (const auto& p : chemins) fs::remove(p, ec);
    }
};
Fichiers& fichiers() {
    static Fichiers f;
    return f;
}

constexpr int PERSONNES = 12;

const banc::ReseauBanc& reseau() {
    static const banc::ReseauBanc r = banc::reseau_taille_s(1, PERSONNES);
    return r;
}

const std::string& chemin_modele() {
    static const std::string chemin = [] {
        const fs::path p =
            fs::temp_directory_path() / ("vistrel-bench-detecteur-" + std::to_string(::getpid()) + ".torchscript");
        reseau().module.save(p.string());
        fichiers().chemins.push_back(p);
        return p.string();
    }();
    return chemin;
}

// The same output shape from a network that computes nothing: what remains is our own work.
const std::string& chemin_sortie_fixe() {
    static const std::string chemin = [] {
        torch::jit::Module m("Fixe");
        m.register_buffer("sortie", banc::scene_personnes(10710, PERSONNES).scene);
        m.define(R"(
def forward(self, x):
    return self.sortie
)");
        const fs::path p = fs::temp_directory_path() / ("vistrel-bench-fixe-" + std::to_string(::getpid()) + ".torchscript");
        m.save(p.string());
        fichiers().chemins.push_back(p);
        return p.string();
    }();
    return chemin;
}

cv::Mat image_1080p() {
    cv::Mat image(1080, 1920, CV_8UC3);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255));
    return image;
}

void compter(benchmark::State& state) {
    state.counters["fils"] = static_cast<double>(state.range(0));
    state.counters["parametres_M"] = static_cast<double>(reseau().parametres) / 1e6;
    state.counters["gflops"] = reseau().gflops_960;
}

void forward_brut(benchmark::State& state, bool canaux_derniers) {
    at::set_num_threads(static_cast<int>(state.range(0)));
    torch::jit::Module m = torch::jit::load(chemin_modele());
    m.eval();
    torch::Tensor x = torch::rand({1, 3, 544, 960});
    if (canaux_derniers) {
        for (const auto& p : m.parameters()) {
            if (p.dim() == 4) p.set_data(p.contiguous(at::MemoryFormat::ChannelsLast));
        }
        x = x.contiguous(at::MemoryFormat::ChannelsLast);
    }
    torch::InferenceMode garde;
    // The executor's first runs profile and optimise the graph.
    for (int i = 0; i < 3; ++i) m.forward({x});
    for (auto _ : state) {
        torch::Tensor y = m.forward({x}).toTensor().contiguous();
        benchmark::DoNotOptimize(y.data_ptr<float>());
    }
    compter(state);
    state.counters["ancres"] = static_cast<double>(m.forward({x}).toTensor().size(2));
}

void BM_ForwardNCHW(benchmark::State& state) { forward_brut(state, false); }
void BM_ForwardCanauxDerniers(benchmark::State& state) { forward_brut(state, true); }

void BM_DetecteurBoutEnBout(benchmark::State& state) {
    at::set_num_threads(static_cast<int>(state.range(0)));
    static vistrel::vision::PersonDetector d(chemin_modele(), "cpu", 0.35, 0.5, std::nullopt, false, 960);
    const cv::Mat image = image_1080p();
    for (auto _ : state) benchmark::DoNotOptimize(d.detect_with_points(image));
    compter(state);
    state.counters["canaux_derniers"] = d.canaux_derniers() ? 1 : 0;
    state.counters["personnes"] = static_cast<double>(d.detect_with_points(image)->boxes().rows);
}

void BM_PreEtPostTraitement(benchmark::State& state) {
    at::set_num_threads(static_cast<int>(state.range(0)));
    static vistrel::vision::PersonDetector d(chemin_sortie_fixe(), "cpu", 0.35, 0.5, std::nullopt, false, 960);
    const cv::Mat image = image_1080p();
    for (auto _ : state) benchmark::DoNotOptimize(d.detect_with_points(image));
    state.counters["fils"] = static_cast<double>(state.range(0));
    state.counters["personnes"] = static_cast<double>(d.detect_with_points(image)->boxes().rows);
}

// Interleaved per thread count, so that a change of the machine's load touches every line alike.
void enregistrer() {
    for (int fils : {4, 8}) {
        for (auto* b : {benchmark::RegisterBenchmark("BM_ForwardNCHW", BM_ForwardNCHW),
                        benchmark::RegisterBenchmark("BM_ForwardCanauxDerniers", BM_ForwardCanauxDerniers),
                        benchmark::RegisterBenchmark("BM_DetecteurBoutEnBout", BM_DetecteurBoutEnBout),
                        benchmark::RegisterBenchmark("BM_PreEtPostTraitement", BM_PreEtPostTraitement)}) {
            b->Arg(fils)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime()->MeasureProcessCPUTime();
        }
    }
}
const int enregistre = (enregistrer(), 0);

}  // namespace
