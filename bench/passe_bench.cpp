// One control-room pass with four 1080p file cameras and everything watched (the programme as
// JPEG, every camera's thumbnail streamed, the tuned camera's detail), beside one JPEG encoding
// of the programme picture as the pass publishes it (brought to the preview's width, at its
// quality; the width is in the line). Each camera decodes its clip on its own thread.
// The pass's Time column is its wall time, its CPU column the loop thread's own processor time
// (the decode threads are not in it); p50_ms and p99_ms are the pass's wall time. The wait for a
// new image before each pass is in none of them.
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

#include <opencv2/imgcodecs.hpp>

#include "vistrel/app/boucle_regie.hpp"
#include "vistrel/app/publication.hpp"
#include "vistrel/app/salle_studio.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/hub/hub.hpp"
#include "vistrel/programme/mixer.hpp"
#include "vistrel/store/cameras.hpp"
#include "vistrel/store/coffre.hpp"
#include "vistrel/studio/runtime.hpp"
#include "vistrel/studio/studio.hpp"

namespace {

using namespace vistrel;
namespace fs = std::filesystem;

class Hote final : public app::HoteBoucle {
public:
    void apply(const Json&) override {}
    void _publish_state(const std::shared_ptr<studio::CameraRuntime>&) override {}
};

struct Regie {
    fs::path dossier;
    std::shared_ptr<server::Hub> hub = std::make_shared<server::Hub>();
    std::shared_ptr<store::CameraStore> carnet;
    std::shared_ptr<studio::Studio> studio;
    std::unique_ptr<app::SalleStudio> salle;
    Hote hote;
    std::atomic<bool> running{true};
    std::unique_ptr<app::BoucleRegie> boucle;

    Regie() {
        char modele[] = "/tmp/vistrel-banc-passe-XXXXXX";
        dossier = ::mkdtemp(modele);
        ::setenv("VISTREL_DATA_DIR", dossier.c_str(), 1);
        carnet = std::make_shared<store::CameraStore>(fs::path{}, std::make_shared<store::CoffreMemoire>());
        for (int k = 0; k < 4; ++k) {
            const std::string clip = (dossier / ("cam" + std::to_string(k) + ".mp4")).string();
            executer_commande({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=size=1920x1080:rate=30", "-t", "4", "-c:v", "mpeg4", "-q:v", "4", clip},
                              120.0);
            carnet->add("Caméra " + std::to_string(k + 1), Json{{"source", "file"}, {"url", clip}});
        }
        studio::OptionsStudio o;
        o.sans_ecrivain = true;
        o.has_ptz = [](const std::string&, const std::string&, const std::string&) { return std::optional<bool>(); };
        studio = std::make_shared<studio::Studio>(Json::object(), hub, carnet, nullptr, o);
        studio->open_all_saved();
        salle = std::make_unique<app::SalleStudio>(studio);
        boucle = std::make_unique<app::BoucleRegie>(running, hub, *salle, hote, nullptr, app::OptionsBoucle{});
        boucle->appliquer_apercu();
        const auto cameras = salle->runtimes();
        if (!cameras.empty()) studio->detail_camera = static_cast<int>(cameras.front().first);
        // Every camera decoding before the first measure.
        const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (const auto& [id, rt] : cameras)
            while (!rt->latest() && std::chrono::steady_clock::now() < fin)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Regie() {
        boucle.reset();
        salle.reset();
        studio->close_all(3.0);
        studio.reset();
        std::error_code ec;
        fs::remove_all(dossier, ec);
    }
    void regarder_tout() {
        hub->regarder("programme");
        for (const auto& [id, rt] : salle->runtimes()) {
            hub->regarder(server::CleVue("camera", id));
            hub->regarder(server::CleVue("flux", id));
        }
    }
};

Regie& regie() {
    static Regie r;
    return r;
}

void rapporter(benchmark::State& state, std::vector<double>& ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_PasseQuatreCameras1080p(benchmark::State& state) {
    Regie& r = regie();
    std::vector<double> ms;
    for (auto _ : state) {
        // The wait for a new image is left out of every column, Time and CPU included: the
        // figures are the pass's own.
        state.PauseTiming();
        r.regarder_tout();
        r.boucle->_attendre_image(app::BoucleRegie::ATTENTE_IMAGE_S);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(r.boucle->_studio_tick());
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    rapporter(state, ms);
}
BENCHMARK(BM_PasseQuatreCameras1080p)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImencodeDuProgramme(benchmark::State& state) {
    Regie& r = regie();
    r.regarder_tout();
    // The composed picture reduced as the pass reduces it before its JPEG.
    cv::Mat programme = r.boucle->_studio_tick();
    const int largeur = static_cast<int>(r.boucle->_stream_width.load());
    if (largeur > 0 && programme.cols > largeur)
        programme = studio::reduire(programme, app::taille_reduite(programme.size(), largeur, 1));
    const int qualite = static_cast<int>(r.boucle->_stream_quality);
    std::vector<double> ms;
    std::vector<unsigned char> octets;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        cv::imencode(".jpg", programme, octets, {cv::IMWRITE_JPEG_QUALITY, qualite});
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    rapporter(state, ms);
    state.counters["largeur"] = programme.cols;
    state.counters["hauteur"] = programme.rows;
    state.counters["qualite"] = qualite;
}
BENCHMARK(BM_ImencodeDuProgramme)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
