// The clip decoder on a 20 s cut of a 1080p H.264 clip at 1280 × 720, a reader taking each image as
// it comes, beside ffmpeg decoding and scaling the same cut the same way on one thread
// (`-threads 1 … -s 1280x720 -pix_fmt bgr24 -f null -`) in the same run, both timed on the wall
// clock from start to end; and the cost of frame / frame_a on a full reserve.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "vistrel/commun/horloge.hpp"
#include "vistrel/commun/processus.hpp"
#include "vistrel/videos/clips.hpp"

using namespace vistrel;
using namespace vistrel::videos;
namespace fs = std::filesystem;

namespace {

constexpr double DEBUT = 2.0;
constexpr double FIN = 22.0;

// 24 s of 1080p at 25 images/s, made once per run.
const fs::path& clip_1080p() {
    static const fs::path chemin = [] {
        char modele[] = "/tmp/vistrel-bench-clips-XXXXXX";
        const fs::path d = ::mkdtemp(modele);
        const fs::path c = d / "clip.mp4";
        const auto r = executer_commande({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                          "testsrc2=size=1920x1080:rate=25:duration=24", "-c:v", "libx264", "-preset",
                                          "veryfast", "-pix_fmt", "yuv420p", c.string()},
                                         600.0);
        if (r.code != 0) throw std::runtime_error(r.erreurs);
        return c;
    }();
    return chemin;
}

void LecteurClip1080pVers720p(benchmark::State& etat) {
    const fs::path& chemin = clip_1080p();
    double images = 0, secondes = 0;
    for (auto _ : etat) {
        const double t0 = monotone_s();
        LecteurClip l(chemin, DEBUT, FIN, nullptr, {1280, 720});
        int n = 0;
        LecteurClip::Image precedente;
        for (;;) {
            // The next image at 25 images/s, as soon as it is there.
            auto i = l.frame(n * 0.04 + 0.001);
            if (i && i != precedente) {
                ++n;
                precedente = i;
                continue;
            }
            if (l.eof() && !l.pret()) {
                // Whatever the reserve still held at the end was taken by the last call.
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        secondes += monotone_s() - t0;
        images += n;
        if (!l.error().empty()) etat.SkipWithError(l.error().c_str());
    }
    etat.counters["images_par_s"] = images / secondes;
}
BENCHMARK(LecteurClip1080pVers720p)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void Ffmpeg1080pVers720p(benchmark::State& etat) {
    const fs::path& chemin = clip_1080p();
    double secondes = 0;
    for (auto _ : etat) {
        const double t0 = monotone_s();
        const auto r = executer_commande({"ffmpeg", "-hide_banner", "-loglevel", "error", "-threads", "1", "-ss",
                                          "2", "-i", chemin.string(), "-t", "20", "-an", "-threads", "1",
                                          "-filter_threads", "1", "-s", "1280x720", "-pix_fmt", "bgr24", "-f", "null",
                                          "-"},
                                         600.0);
        secondes += monotone_s() - t0;
        if (r.code != 0) etat.SkipWithError(r.erreurs.c_str());
    }
    etat.counters["images_par_s"] = 500.0 * static_cast<double>(etat.iterations()) / secondes;
}
BENCHMARK(Ffmpeg1080pVers720p)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A reserve full of twelve 720p images, with eight passed behind them.
struct Rempli {
    std::unique_ptr<LecteurClip> l;
    Rempli() {
        l = std::make_unique<LecteurClip>(
            "banc.mp4", 0.0, 1e6, nullptr, cv::Size{1280, 720},
            [](const fs::path&, double, double, cv::Size) {
                auto image = cv::Mat(720, 1280, CV_8UC3, cv::Scalar(1, 2, 3));
                auto k = std::make_shared<int>(0);
                return LecteurClip::Lecture{[image, k]() -> std::optional<Item> { return Item{0.04 * (*k)++, image}; },
                                            25.0};
            });
        while (!l->pret()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

void FrameA(benchmark::State& etat) {
    Rempli r;
    r.l->frame(0.0);
    for (auto _ : etat) benchmark::DoNotOptimize(r.l->frame_a(0.3));
}
BENCHMARK(FrameA);

void Frame(benchmark::State& etat) {
    Rempli r;
    double t = 0.0;
    for (auto _ : etat) {
        benchmark::DoNotOptimize(r.l->frame(t));
        t += 0.04;  // one image due per call: the decoder refills behind
    }
}
BENCHMARK(Frame);

}  // namespace
