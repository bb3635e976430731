// The heartbeat's cost: one tick (three checks and the line) with 8 cameras beside the machine
// snapshot it calls, and the working threads' stacks among 32 parked threads.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "vistrel/commun/fil.hpp"
#include "vistrel/commun/piles.hpp"
#include "vistrel/performance.hpp"
#include "vistrel/pouls.hpp"

using namespace vistrel;

namespace {

PerformanceSysteme& instrument() {
    static auto* p = new PerformanceSysteme();
    return *p;
}

void BM_SnapshotSeul(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(instrument().snapshot());
}
BENCHMARK(BM_SnapshotSeul);

void BM_BattementHuitCameras(benchmark::State& state) {
    std::vector<pouls::CameraPouls> cameras;
    for (int i = 0; i < 8; ++i) cameras.push_back({i == 0, "Caméra " + std::to_string(i), 29.97, i % 2 == 0, 12.3, "processeur"});
    pouls::VuePouls v;
    v.running = [] { return true; };
    v.battement = [] { return std::optional<double>(monotone_s()); };
    v.fil_boucle = [] { return std::optional<pid_t>(1); };
    v.passes = [] { return std::int64_t{1000}; };
    v.pire_passe_ms = [](bool) { return 12.0; };
    v.loading_message = [] { return std::string(); };
    v.models_ready = [] { return true; };
    v.retard_serveur = [] { return 0.01; };
    v.retard_serveur_pire = [] { return 0.02; };
    v.pages = [] { return std::optional<std::int64_t>(1); };
    v.systeme = [] { return instrument().snapshot(); };
    v.cameras = [&cameras] { return cameras; };
    v.programme = [] { return std::optional<std::string>(); };
    auto p = std::make_shared<pouls::Pouls>(v);
    for (auto _ : state) {
        const double t = monotone_s();
        p->_verifier_boucle(t);
        p->_verifier_chargement(t);
        p->_verifier_serveur(t);
        benchmark::DoNotOptimize(p->ligne(true));
    }
}
BENCHMARK(BM_BattementHuitCameras);

void BM_PilesActives32Fils(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    bool fin = false;
    std::vector<Fil> fils;
    for (int i = 0; i < 32; ++i)
        fils.emplace_back("banc-" + std::to_string(i), [&] {
            std::unique_lock l(m);
            cv.wait(l, [&] { return fin; });
        });
    benchmark::DoNotOptimize(piles::piles_actives());  // the debug information, read once
    for (auto _ : state) benchmark::DoNotOptimize(piles::piles_actives());
    {
        std::lock_guard l(m);
        fin = true;
    }
    cv.notify_all();
    for (auto& f : fils) f.joindre();
}
BENCHMARK(BM_PilesActives32Fils)->Unit(benchmark::kMillisecond);

}  // namespace
