// The Diagnostic panel's exchange trace runs on the web server's own thread: over 8 cameras
// whose logs are full (200 orders and 200 reads each), how long does one ptz_trace take, beside
// the logs' own delta copies (echanges_depuis) alone on the same backends? Target: 1 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/app/calibration.hpp"
#include "vistrel/ptz/base.hpp"
#include "vistrel/studio/runtime.hpp"

namespace {

using vistrel::Json;

class Moteur final : public vistrel::ptz::PTZBackend {
public:
    void connect() override {}
    void close() override {}
    vistrel::ptz::Resultat move(double, double) override { return true; }
    vistrel::ptz::Resultat zoom(double) override { return true; }
    vistrel::ptz::Resultat stop() override { return true; }
};

struct Regie {
    std::vector<std::pair<std::int64_t, std::shared_ptr<vistrel::studio::CameraRuntime>>> cameras;
    std::vector<std::shared_ptr<Moteur>> moteurs;
    std::shared_ptr<vistrel::app::CalibrationActions> actions;

    Regie() {
        for (std::int64_t id = 1; id <= 8; ++id) {
            auto rt = vistrel::studio::CameraRuntime::creer(Json{{"id", id}, {"name", "Caméra " + std::to_string(id)}},
                                                           Json::object(), Json{{"backend", "banc"}});
            auto m = std::make_shared<Moteur>();
            for (int i = 0; i < 200; ++i) {
                m->noter_echange("Move +0.12 -0.03 z+0.00", "OK", 18.4);
                m->noter_echange("Status", "OK", 21.7, true);
            }
            rt->ptz.store(m);
            cameras.emplace_back(id, rt);
            moteurs.push_back(m);
        }
        vistrel::app::ContexteCalibration c;
        c.runtimes = [this] { return cameras; };
        c.camera_reglee = [] { return nullptr; };
        actions = vistrel::app::CalibrationActions::creer(std::move(c));
    }
};

Regie& regie() {
    static Regie r;
    return r;
}

// The first poll of a panel asking for reads: every entry of every log goes through the cut.
void BM_trace_premiere(benchmark::State& state) {
    auto& r = regie();
    const Json curseurs{{"_lectures", 1}};
    for (auto _ : state) benchmark::DoNotOptimize(r.actions->ptz_trace(curseurs));
}
BENCHMARK(BM_trace_premiere)->Unit(benchmark::kMicrosecond);

// A poll with the cursors of the previous answer: nothing new.
void BM_trace_suivante(benchmark::State& state) {
    auto& r = regie();
    Json curseurs = r.actions->ptz_trace(Json{{"_lectures", 1}})["curseurs"];
    curseurs["_lectures"] = 1;
    for (auto _ : state) benchmark::DoNotOptimize(r.actions->ptz_trace(curseurs));
}
BENCHMARK(BM_trace_suivante)->Unit(benchmark::kMicrosecond);

// The reference: the eight logs' delta copies alone, orders and reads, from 0.
void BM_echanges_depuis(benchmark::State& state) {
    auto& r = regie();
    for (auto _ : state)
        for (const auto& m : r.moteurs) benchmark::DoNotOptimize(m->echanges_depuis(0, true));
}
BENCHMARK(BM_echanges_depuis)->Unit(benchmark::kMicrosecond);

}  // namespace
