// The tracking-chain check as the control-room loop runs it at each telemetry publication (12 Hz):
// the runtime read whole, the observation and the dots, beside the history copy alone.
#include <benchmark/benchmark.h>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/control/framing.hpp"
#include "vistrel/studio/fil.hpp"
#include "vistrel/studio/runtime.hpp"

using namespace vistrel;

namespace {

std::shared_ptr<studio::CameraRuntime> camera() {
    static auto rt = [] {
        auto r = studio::CameraRuntime::creer(Json{{"id", 1}, {"name", "Banc"}}, Json::object());
        for (int i = 0; i < 60; ++i) r->note_pose(0.001 * i, -0.0005 * i);
        r->suivre_au_clic(7);
        control::Target t;
        t.track_id = 7;
        r->last_target.store(std::make_shared<const control::Target>(t));
        r->last_control.store(std::make_shared<const control::ControlOutput>());
        r->last_inference.store(perf_s());
        return r;
    }();
    return rt;
}

void BM_HistoriqueSeul(benchmark::State& state) {
    auto rt = camera();
    for (auto _ : state) benchmark::DoNotOptimize(rt->pose_histo());
    state.counters["entrees"] = static_cast<double>(rt->pose_histo().size());
}
BENCHMARK(BM_HistoriqueSeul);

void BM_FilDuSuivi(benchmark::State& state) {
    auto rt = camera();
    for (auto _ : state) benchmark::DoNotOptimize(studio::fil_du_suivi(studio::observer(*rt, monotone_s(), perf_s())));
}
BENCHMARK(BM_FilDuSuivi);

}  // namespace
