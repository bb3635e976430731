// The operator drags the gain slider of the sound panel: one "set_audio" command per notch
// reaches the control-room thread, which retunes the open source, re-applies the headphones
// and hands a deep copy of the settings to the deferred writer. How long does it hold the
// loop, beside one deep copy of the same settings?
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "vistrel/app.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/audio/casque.hpp"
#include "vistrel/audio/portaudio.hpp"
#include "vistrel/audio/source.hpp"

namespace {

namespace fs = std::filesystem;
using vistrel::Json;

struct Banc {
    fs::path dossier = fs::temp_directory_path() / ("vistrel-banc-son-" + std::to_string(::getpid()));
    std::unique_ptr<vistrel::VistrelApp> app;

    Banc() {
        fs::remove_all(dossier);
        fs::create_directories(dossier);
        ::setenv("VISTREL_DATA_DIR", (dossier / "donnees").c_str(), 1);
        Json cfg = Json::parse(R"({"video": {"source": "file", "autostart": false}, "ptz": {"backend": "null"},
            "detection": {"model": "absent.pt", "device": "cpu"}, "tracking": {"type": "bytetrack", "with_reid": false},
            "display": {"enabled": false}, "server": {"enabled": false}, "ambiance": {"enabled": false},
            "output": {"destinations": [{"target": "youtube", "stream_key": "k"}, {"target": "file", "url": "/tmp"}],
                       "bitrate": "4500k", "fps": 30, "hauteur": 720}})");
        vistrel::app::Fabriques f;
        auto backend = std::make_shared<vistrel::audio::BackendFactice>();
        f.son = [backend](const Json& c) -> std::shared_ptr<vistrel::audio::SourceAudio> {
            return std::make_shared<vistrel::audio::Peripherique>(std::nullopt, c.value("retard_ms", 120) / 1000.0, 1.0,
                                                                 backend);
        };
        f.casque = [backend] { return std::make_shared<vistrel::audio::RetourCasque>(backend); };
        f.entrees = [](std::optional<std::int64_t>) { return Json::array(); };
        app = std::make_unique<vistrel::VistrelApp>(cfg, f);
        app->actions_direct().set_audio(Json{{"source", "peripherique"}});
    }
    ~Banc() {
        app->shutdown();
        app.reset();
        fs::remove_all(dossier);
    }
};

Banc& banc() {
    static Banc b;
    return b;
}

void BM_GainSlider(benchmark::State& state) {
    auto& b = banc();
    auto& actions = b.app->actions_direct();
    double gain = 0.5;
    for (auto _ : state) {
        gain = gain > 1.9 ? 0.5 : gain + 0.01;
        actions.set_audio(Json{{"gain", gain}});
    }
}
BENCHMARK(BM_GainSlider)->Unit(benchmark::kMicrosecond);

void BM_CopieReglages(benchmark::State& state) {
    auto& b = banc();
    for (auto _ : state) {
        Json copie = b.app->_stream_cfg;
        benchmark::DoNotOptimize(copie);
    }
}
BENCHMARK(BM_CopieReglages)->Unit(benchmark::kMicrosecond);

}  // namespace
