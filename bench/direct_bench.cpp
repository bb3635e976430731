// The operator starts and stops the live: how long do start_streaming and stop_streaming hold
// the control-room thread, beside one plain save of the same settings? The streamer is the
// engine's own assembly (addresses, recording folder probed), whose opening is left out: it runs
// on its connection thread.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "vistrel/app.hpp"
#include "vistrel/app/direct.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/output.hpp"
#include "vistrel/store/reglages.hpp"

namespace {

namespace fs = std::filesystem;
using vistrel::Json;

// The assembled streamer, opened and stopped at no cost.
struct Assemble : vistrel::app::Diffuseur {
    // Shares ownership of the streamer that build_streamer returned and does nothing else with it,
    // so its assembly counts in the timing and its teardown is left to the destructor.
    explicit Assemble(std::shared_ptr<vistrel::output::RtmpStreamer> s) : s_(std::move(s)) {}
    void stop() override {}
    std::shared_ptr<vistrel::output::RtmpStreamer> s_;
};

// Stands in for a child process: poll never yields an exit code and wait reports success at once,
// so no stop is held up by a real process.
struct ProcessusFaux : vistrel::app::ProcessusVeille {
    std::optional<int> poll() override { return std::nullopt; }
    void terminate() override {}
    bool wait(double) override { return true; }
    void kill() override {}
};

// The folder is the first member because the constructor body builds every path on it; the process
// id in its name keeps two runs apart.
struct Banc {
    fs::path dossier = fs::temp_directory_path() / ("vistrel-banc-direct-" + std::to_string(::getpid()));
    std::unique_ptr<vistrel::VistrelApp> app;
    Json options;

    Banc() {
        fs::remove_all(dossier);
        fs::create_directories(dossier);
        ::setenv("VISTREL_DATA_DIR", (dossier / "donnees").c_str(), 1);
        const fs::path clip = dossier / "mire.mp4";
        vistrel::executer_commande({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc=size=320x180:rate=30", "-t", "1", "-c:v", "mpeg4", clip.string()},
                                   60.0);
        Json cfg = Json::parse(R"({"video": {"source": "file", "autostart": false}, "ptz": {"backend": "null"},
            "detection": {"model": "absent.pt", "device": "cpu"}, "tracking": {"type": "bytetrack", "with_reid": false},
            "display": {"enabled": false}, "server": {"enabled": false}, "ambiance": {"enabled": false}})");
        vistrel::app::Fabriques f;
        // Calls the same build_streamer as the engine, so its cost stays in the measure; a null
        // result is passed on as null instead of being wrapped.
        f.diffuseur = [](const Json& c, std::pair<std::int64_t, std::int64_t> taille,
                         std::shared_ptr<vistrel::output::SourceSon> son) -> std::shared_ptr<vistrel::app::Diffuseur> {
            auto s = vistrel::output::build_streamer(c, taille, std::move(son));
            return s ? std::make_shared<Assemble>(std::move(s)) : nullptr;
        };
        app = std::make_unique<vistrel::VistrelApp>(cfg, f);
        // Set before any benchmark starts a live, so that each watcher asked for is the fake one
        // and no process is launched.
        app->etat_direct->lanceur_veille = [](const std::vector<std::string>&) {
            return std::make_unique<ProcessusFaux>();
        };
        app->open_source(Json{{"source", "file"}, {"url", clip.string()}});
        options = {{"bitrate", "4500k"},
                   {"destinations", Json::array({Json{{"target", "custom"}, {"url", "rtmp://127.0.0.1:9/live"}, {"stream_key", "cle"}},
                                                 Json{{"target", "file"}, {"url", (dossier / "enregistrements").string()}}})}};
    }
    // The threads get up to 5 s to finish before the application is shut down and destroyed; the
    // folder goes last, since the clip and recordings live in it.
    ~Banc() {
        app->etat_direct->attendre_fils(5.0);
        app->shutdown();
        app.reset();
        fs::remove_all(dossier);
    }
};

// Built at the first call, which each benchmark makes before its timed loop, then shared by all
// three and destroyed at exit.
Banc& banc() {
    static Banc b;
    return b;
}

// Only start_streaming is timed. The paused part brings the live back to stopped, so that each
// iteration begins from the same state.
void BM_StartStreaming(benchmark::State& state) {
    auto& b = banc();
    auto& actions = b.app->actions_direct();
    for (auto _ : state) {
        actions.start_streaming(b.options);
        state.PauseTiming();
        // Lets the work begun by this start end before the stop, so that neither runs into the
        // next measure.
        b.app->etat_direct->attendre_fils(5.0);
        actions.stop_streaming();
        b.app->etat_direct->attendre_fils(5.0);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartStreaming)->Unit(benchmark::kMillisecond);

// The mirror of the start: the live is started and its threads awaited with the clock paused,
// leaving stop_streaming alone in the timed part.
void BM_StopStreaming(benchmark::State& state) {
    auto& b = banc();
    auto& actions = b.app->actions_direct();
    for (auto _ : state) {
        state.PauseTiming();
        actions.start_streaming(b.options);
        b.app->etat_direct->attendre_fils(5.0);
        state.ResumeTiming();
        actions.stop_streaming();
        state.PauseTiming();
        b.app->etat_direct->attendre_fils(5.0);
        // The library expects a running timer when the loop comes round, so the pause must be
        // closed here.
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StopStreaming)->Unit(benchmark::kMillisecond);

void BM_StreamStoreSave(benchmark::State& state) {
    auto& b = banc();
    // A copy taken before the loop, so that each save writes the same settings and the copying is
    // not timed.
    const Json cfg = b.app->_stream_cfg;
    for (auto _ : state) benchmark::DoNotOptimize(b.app->_stream_store->save(cfg));
}
BENCHMARK(BM_StreamStoreSave)->Unit(benchmark::kMillisecond);

}  // namespace
