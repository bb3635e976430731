// Time per update with 20 people in view of a fixed 960x540 camera (the
// camera-motion estimate costs the same whether the camera moves or not).
#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>

#include "colour_reid.hpp"
#include "scene.hpp"
#include "suivi/lapjv.hpp"
#include "suivi/tracker.hpp"

namespace {

using namespace suivi;

const std::vector<bench::Frame>& scene() {
    static const std::vector<bench::Frame> frames = [] {
        bench::SceneConfig config;
        config.seed = 42;
        config.people = 20;
        config.frames = 200;
        config.pan = false;
        config.leave_and_return = false;
        return bench::make_scene(config);
    }();
    return frames;
}

void run(benchmark::State& state, const std::string& name, const Options& options) {
    const auto& frames = scene();
    auto tracker = make_tracker(name, options);
    size_t k = 0;
    long detections = 0;
    for (auto _ : state) {
        if (k == frames.size()) {
            state.PauseTiming();
            tracker = make_tracker(name, options);
            k = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(tracker->update(frames[k].detections, frames[k].image));
        detections += frames[k].detections.rows;
        ++k;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["dets/image"] = static_cast<double>(detections) / static_cast<double>(state.iterations());
}

void BM_ByteTrack(benchmark::State& s) { run(s, "bytetrack", {}); }
void BM_BotSortSof(benchmark::State& s) { run(s, "botsort", {{"cmc_method", std::string("sof")}}); }
void BM_BotSortEcc(benchmark::State& s) { run(s, "botsort", {{"cmc_method", std::string("ecc")}}); }
void BM_BotSortNoCmc(benchmark::State& s) { run(s, "botsort", {{"cmc_method", std::string("")}}); }
void BM_BotSortSofColourReid(benchmark::State& s) {
    run(s, "botsort", {{"cmc_method", std::string("sof")}, {"reid_model", std::make_shared<bench::ColourReid>()}});
}
void BM_OcSort(benchmark::State& s) { run(s, "ocsort", {}); }
void BM_DeepOcSort(benchmark::State& s) { run(s, "deepocsort", {}); }
void BM_StrongSort(benchmark::State& s) { run(s, "strongsort", {}); }
void BM_HybridSort(benchmark::State& s) { run(s, "hybridsort", {}); }
void BM_SfSort(benchmark::State& s) { run(s, "sfsort", {}); }
void BM_BoostTrack(benchmark::State& s) { run(s, "boosttrack", {}); }
void BM_OccluBoost(benchmark::State& s) { run(s, "occluboost", {}); }

void BM_Lapjv(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    cv::RNG rng(1);
    std::vector<double> cost(static_cast<size_t>(n) * n);
    for (double& c : cost) c = rng.uniform(0.0, 1.0);
    for (auto _ : state) benchmark::DoNotOptimize(solve_lapjv(cost, n, n, 0.8));
}

BENCHMARK(BM_ByteTrack)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BotSortSof)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BotSortEcc)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BotSortNoCmc)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BotSortSofColourReid)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OcSort)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeepOcSort)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StrongSort)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HybridSort)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SfSort)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoostTrack)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OccluBoost)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Lapjv)->Arg(20)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
