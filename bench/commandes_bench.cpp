// A PID slider dragged on the page: one "set_pid" command every 80 ms reaches the loop, and each
// one saves the camera book before the gain applies. How long does the command hold the loop,
// beside one plain write of the same book?
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/server/commandes/commandes.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/store.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/coffre.hpp"
#include "vistrel/studio/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using vistrel::Json;

struct Banc : vistrel::server::commandes::Application {
    fs::path dossier;
    std::shared_ptr<vistrel::server::Hub> hub_ = std::make_shared<vistrel::server::Hub>();
    std::shared_ptr<vistrel::store::CameraStore> carnet;
    std::shared_ptr<vistrel::studio::CameraRuntime> rt;

    Banc() {
        dossier = fs::temp_directory_path() / ("vistrel-banc-commandes-" + std::to_string(::getpid()));
        fs::create_directories(dossier);
        carnet = std::make_shared<vistrel::store::CameraStore>(dossier / "cameras.json",
                                                               std::make_shared<vistrel::store::CoffreMemoire>());
        // A book of eight cameras, as a large control room holds.
        Json e;
        for (int i = 0; i < 8; ++i)
            e = carnet->add("Caméra " + std::to_string(i),
                            Json{{"source", "rtsp"}, {"url", "rtsp://127.0.0.1:8554/cam" + std::to_string(i)}});
        vistrel::studio::OptionsRuntime o;
        o.horloge = std::make_shared<vistrel::HorlogeEssai>();
        rt = vistrel::studio::CameraRuntime::creer(e, Json::object(), Json(), o);
    }
    ~Banc() override {
        rt.reset();
        std::error_code ec;
        fs::remove_all(dossier, ec);
    }
    std::shared_ptr<vistrel::server::Hub> hub() const override { return hub_; }
    vistrel::server::commandes::Runtime selected_runtime() const override { return rt; }
    vistrel::store::CameraStore* cameras() override { return carnet.get(); }
};

void BM_SetPidAuRythmeDuCurseur(benchmark::State& state) {
    Banc b;
    double kp = 0.5;
    for (auto _ : state) {
        kp = kp > 4.5 ? 0.5 : kp + 0.01;
        vistrel::server::commandes::apply(b, Json{{"action", "set_pid"}, {"kp", kp}});
    }
    // How many such commands the loop could take in a second; the slider sends 12.5.
    state.counters["commandes_par_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SetPidAuRythmeDuCurseur)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EcritureDuCarnet(benchmark::State& state) {
    Banc b;
    const Json livre = Json{{"cameras", b.carnet->list()}};
    for (auto _ : state) benchmark::DoNotOptimize(vistrel::store::_ecrire_json(b.dossier / "copie.json", livre, "banc"));
}
BENCHMARK(BM_EcritureDuCarnet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
