// One control-room pass with two 720p file cameras, composed, while a 720p library clip plays
// on the programme, beside the same pass with no clip component, in the same run: what a clip
// on air adds to the pass. The clip decodes on its own thread; the pause between passes (as
// the loop's) is not measured.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vistrel/commun/processus.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/coffre.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"
#include "vistrel/videos/divertissements.hpp"
#include "vistrel/studio/analyse.hpp"

namespace {

using namespace vistrel;
namespace fs = std::filesystem;

// Encodes a synthetic 1280x720 picture at 25 frames per second; 4 seconds give 100 frames, 120
// seconds give 3000.
void clip(const fs::path& chemin, int secondes) {
    executer_commande({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       "testsrc2=size=1280x720:rate=25", "-t", std::to_string(secondes), "-c:v", "mpeg4", "-q:v", "5",
                       chemin.string()},
                      180.0);
}

// Tests the condition before the clock, so one already true returns without sleeping. The deadline
// is only looked at between tests: a slow condition can overrun it. On timeout it returns false,
// which the callers below drop, so a state that matters must be tested again afterwards.
bool attendre(const std::function<bool()>& condition, double secondes) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(secondes);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > fin) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Regie {
    fs::path dossier;
    std::shared_ptr<server::Hub> hub = std::make_shared<server::Hub>();
    std::shared_ptr<store::CameraStore> carnet;
    std::shared_ptr<studio::Studio> studio;
    std::shared_ptr<videos::VideosDivertissement> clips;
    std::string id;

    Regie() {
        char modele[] = "/tmp/vistrel-banc-clip-XXXXXX";
        // mkdtemp replaces the X characters in place, hence a writable array and not a literal.
        dossier = ::mkdtemp(modele);
        ::setenv("VISTREL_DATA_DIR", dossier.c_str(), 1);
        carnet = std::make_shared<store::CameraStore>(fs::path{}, std::make_shared<store::CoffreMemoire>());
        for (int k = 0; k < 2; ++k) {
            const fs::path c = dossier / ("cam" + std::to_string(k) + ".mp4");
            clip(c, 4);
            carnet->add("Caméra " + std::to_string(k + 1), Json{{"source", "file"}, {"url", c.string()}});
        }
        fs::create_directories(dossier / "clips");
        // Must outlast the measure: 300 passes with 8 ms pauses take 2.4 s plus the passes
        // themselves, far below 120 s.
        clip(dossier / "clips" / "clip.mp4", 120);
        studio::OptionsStudio o;
        o.sans_ecrivain = true;
        o.has_ptz = [](const std::string&, const std::string&, const std::string&) { return std::optional<bool>(); };
        studio = std::make_shared<studio::Studio>(Json{{"studio", {{"transition", "mix"}, {"transition_ms", 500}}}},
                                                  hub, carnet, nullptr, o);
        studio->open_all_saved();
        const auto runtimes = studio->runtimes();
        // The copy in the capture is needed because C++17 lambdas cannot capture a structured
        // binding directly. Each camera gets up to 20 s.
        for (const auto& [id, rt] : *runtimes) attendre([rt = rt] { return rt->online(); }, 20.0);
        const auto ids = studio->runtimes()->cles();
        if (!ids.empty()) studio->mixer.set_program(static_cast<int>(ids.front()));
        clips = std::make_shared<videos::VideosDivertissement>(*studio, hub);
        // An unchecked downcast: it holds only while the component's catalogue is the folder one.
        auto& cat = static_cast<videos::CatalogueDossier&>(clips->catalogue());
        attendre([&] { return cat.charge(); }, 10.0);
        cat.demander("dossier", Json{{"action", "dossier"}, {"dossier", (dossier / "clips").string()}});
        attendre(
            [&] {
                // Each test asks for a new scan, leaves it 200 ms, then reads the result; id stays
                // empty until an entry is marked available, which ends the wait.
                cat.demander("actualiser", Json{{"action", "actualiser"}});
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                // Kept in a local because the loop walks a part of it, and a temporary would be
                // gone before the first turn.
                const Json instantane = cat.snapshot();
                for (const auto& l : instantane["videos"])
                    if (l.value("disponible", false)) id = l["id"];
                return !id.empty();
            },
            60.0);
        // A new clip waits for the operator's switch.
        auto activer = cat.demander("activer", Json{{"action", "activer"}, {"id", id}, {"enabled", true}});
        // Two waits: the order must be finished, then the catalogue must show the clip enabled,
        // before a benchmark launches it.
        attendre([&] { return activer->fini(); }, 10.0);
        attendre([&] { return cat.trouver(id) && cat.trouver(id)->value("enabled", false); }, 10.0);
    }
    // The studio lets go of the component first, then the component is closed and released while
    // the studio it was built on still exists. The folder is deleted last, once the cameras that
    // read from it have been closed.
    ~Regie() {
        studio->videos.reset();
        if (clips) clips->fermer();
        clips.reset();
        studio->close_all(3.0);
        studio.reset();
        std::error_code ec;
        fs::remove_all(dossier, ec);
    }
    // Both benchmarks go through this call with the same arguments, so the clip component is the
    // only difference between them.
    void passe() { studio->tick(vision::ModelesVision{}, {}, true, false); }
};

Regie& regie() {
    static Regie r;
    return r;
}

// Times each pass by hand and hands the library seconds, which is why both registrations ask for
// manual time; the sleep falls outside the two clock readings.
void mesurer(benchmark::State& state, Regie& r) {
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        r.passe();
        const auto t1 = std::chrono::steady_clock::now();
        const double s = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(s);
        us.push_back(s * 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(8));  // the loop's pause
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        // Ranks in the sorted times: with 300 passes, p50 is index 150 and p99 is 300 * 99 / 100 =
        // 297.
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
}

void BM_PasseSansComposant(benchmark::State& state) {
    Regie& r = regie();
    // Drops only the studio's share; the fixture still owns the component, so the next benchmark
    // can put it back.
    r.studio->videos.reset();
    mesurer(state, r);
}
BENCHMARK(BM_PasseSansComposant)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_PasseClipEnLecture(benchmark::State& state) {
    Regie& r = regie();
    r.studio->videos = r.clips;
    try {
        // A refused launch throws; the benchmark is then marked as failed and left before its
        // timed loop.
        r.clips->lancer(r.id, horloge_systeme().monotone().secondes(), "banc");
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    // Up to the clip on the programme (its entry fade included), not measured.
    attendre(
        [&] {
            // No other loop ticks the studio here, so the wait has to run the passes that bring
            // the clip on air.
            r.passe();
            return r.clips->phase == "lecture" && !r.studio->mixer.in_transition();
        },
        20.0);
    // The wait's own result was dropped, so a timeout is caught here by looking at the phase.
    if (r.clips->phase != "lecture") {
        state.SkipWithError("le clip n'est pas à l'antenne");
        return;
    }
    mesurer(state, r);
    // Had the clip ended midway, the figures would mix passes with and without it, so the run is
    // reported as an error.
    if (r.clips->phase != "lecture") state.SkipWithError("le clip a quitté l'antenne pendant la mesure");
}
BENCHMARK(BM_PasseClipEnLecture)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace
