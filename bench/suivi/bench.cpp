// Time per update with 20 people in view of a 960x540 camera, fixed or panning as a PTZ camera
// does (rests, accelerations, stops): the camera-motion estimate costs more on a moving
// picture, so every tracker is timed on both scenes. Figures are without re-identification
// unless the name says otherwise (the colour model stands in for a real one).
#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>

#include "colour_reid.hpp"
#include "scene.hpp"
#include "suivi/lapjv.hpp"
#include "suivi/tracker.hpp"

namespace {

using namespace suivi;

const std::vector<bench::Frame>& scene(bool pan) {
    static const auto faire = [](bool p) {
        bench::SceneConfig config;
        config.seed = 42;
        config.people = 20;
        config.frames = 200;
        config.pan = p;
        config.leave_and_return = false;
        return bench::make_scene(config);
    };
    static const std::vector<bench::Frame> fixe = faire(false);
    static const std::vector<bench::Frame> panoramique = faire(true);
    return pan ? panoramique : fixe;
}

// state.range(0): 0 for the fixed camera, 1 for the panning one.
void run(benchmark::State& state, const std::string& name, const Options& options, bool reid = false) {
    const bool pan = state.range(0) != 0;
    const auto& frames = scene(pan);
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
    state.SetLabel(std::string(pan ? "panoramique" : "fixe") + (reid ? "" : ", sans ré-identification"));
}

void BM_ByteTrack(benchmark::State& s) { run(s, "bytetrack", {}); }
void BM_BotSortSof(benchmark::State& s) { run(s, "botsort", {{"cmc_method", std::string("sof")}}); }
void BM_BotSortEcc(benchmark::State& s) { run(s, "botsort", {{"cmc_method", std::string("ecc")}}); }
void BM_BotSortNoCmc(benchmark::State& s) { run(s, "botsort", {{"cmc_method", std::string("")}}); }
void BM_BotSortSofColourReid(benchmark::State& s) {
    run(s, "botsort", {{"cmc_method", std::string("sof")}, {"reid_model", std::make_shared<bench::ColourReid>()}},
        true);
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

BENCHMARK(BM_ByteTrack)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BotSortSof)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BotSortEcc)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BotSortNoCmc)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BotSortSofColourReid)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OcSort)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeepOcSort)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StrongSort)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HybridSort)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SfSort)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoostTrack)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OccluBoost)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Lapjv)->Arg(20)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
