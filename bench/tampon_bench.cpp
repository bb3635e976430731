// Cost of one image through a camera's reserve at 1080p with 240 images held: the intake by the
// acquisition thread and the followed read by the output encoder.
#include <benchmark/benchmark.h>

#include "vistrel/video/tampon.hpp"

using namespace vistrel::video;

static void AjouterEtLireSuivie(benchmark::State& etat) {
    // One pixel buffer shared by every image: the reserve counts bytes, it never copies pixels.
    const cv::Mat pixels(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0));
    TamponVideo reserve(7600, 4.0e9);
    const double P = 1 / 30.0;
    std::int64_t i = 0;
    for (; i < 300; ++i) reserve.ajouter(std::make_shared<Frame>(Frame{pixels, i * P, i}));
    CurseurSortie curseur;
    for (auto _ : etat) {
        reserve.ajouter(std::make_shared<Frame>(Frame{pixels, i * P, i}));
        auto lu = reserve.lire_sortie_suivie(i * P + 0.004, 200, curseur, P);
        benchmark::DoNotOptimize(lu);
        ++i;
    }
    etat.counters["images"] = static_cast<double>(reserve.images().size());
}
BENCHMARK(AjouterEtLireSuivie);
