// One ambiance pass: 42,999 samples at 44.1 kHz resampled to 16 kHz, the log-mel patch, the
// classifier (a tiny model of the real input and output sizes) and the decision; beside it
// OpenCV's own transform of the prime length 15,601 alone, which the chirp transform avoids.
// The target: a pass without the model in 6 ms at most. CPU times count every thread of the
// process (OpenCV's pool included).
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <opencv2/core.hpp>
#include <random>
#include <stdlib.h>

#include "tests/audio/yamnet_essai.hpp"
#include "vistrel/audio/ambiance.hpp"
#include "vistrel/audio/fourier.hpp"
#include "vistrel/audio/tampon.hpp"

using namespace vistrel::audio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t BLOC = 42999;

std::vector<float> son() {
    std::mt19937 g(1);
    std::uniform_real_distribution<float> d(-0.1f, 0.1f);
    std::vector<float> x(BLOC);
    for (std::size_t i = 0; i < BLOC; ++i)
        x[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * i / 44100.0)) + d(g);
    return x;
}

struct ModeleBanc {
    fs::path dossier;
    std::unique_ptr<ClassifieurYamnet> classifieur;
    ModeleBanc() {
        char modele[] = "/tmp/vistrel-banc-ambiance-XXXXXX";
        dossier = ::mkdtemp(modele);
        auto m = essai::yamnet::modele_nul();
        std::mt19937 g(2);
        std::uniform_real_distribution<float> d(-0.01f, 0.01f);
        for (auto& w : m.poids) w = d(g);
        classifieur = std::make_unique<ClassifieurYamnet>(essai::yamnet::ecrire(dossier, m));
    }
    ~ModeleBanc() {
        classifieur.reset();
        std::error_code ec;
        fs::remove_all(dossier, ec);
    }
};

}  // namespace

static void PasseSansModele(benchmark::State& etat) {
    const auto x = son();
    const std::vector<float> scores(521, -3.f);
    for (auto _ : etat) {
        auto y = reechantillonner(x, TAUX);
        y.resize(ECHANTILLONS);
        auto patch = log_mel(y);
        benchmark::DoNotOptimize(patch.data);
        benchmark::DoNotOptimize(decider(scores));
    }
}

static void PasseAvecModele(benchmark::State& etat) {
    ModeleBanc m;
    const auto x = son();
    for (auto _ : etat) {
        auto y = reechantillonner(x, TAUX);
        y.resize(ECHANTILLONS);
        const auto s = m.classifieur->scores(y);
        benchmark::DoNotOptimize(decider(s));
    }
}

// The classifier alone on a ready 0.975 s (its log-mel patch and the forward).
static void ModeleSeul(benchmark::State& etat) {
    ModeleBanc m;
    auto y = reechantillonner(son(), TAUX);
    y.resize(ECHANTILLONS);
    for (auto _ : etat) benchmark::DoNotOptimize(m.classifieur->scores(y));
}

static void DftOpenCv15601(benchmark::State& etat) {
    cv::Mat x(1, 15601, CV_64FC2);
    cv::randu(x, -1, 1);
    cv::Mat y;
    for (auto _ : etat) {
        cv::dft(x, y);
        benchmark::DoNotOptimize(y.data);
    }
}

static void Chirp15601(benchmark::State& etat) {
    std::vector<std::complex<double>> x(15601);
    std::mt19937 g(3);
    std::uniform_real_distribution<double> d(-1, 1);
    for (auto& v : x) v = {d(g), d(g)};
    for (auto _ : etat) benchmark::DoNotOptimize(tfd(x));
}

BENCHMARK(PasseSansModele)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(PasseAvecModele)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(ModeleSeul)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(DftOpenCv15601)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(Chirp15601)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

static void Reechantillonnage(benchmark::State& etat) {
    const auto x = son();
    for (auto _ : etat) benchmark::DoNotOptimize(reechantillonner(x, TAUX));
}

static void LogMel(benchmark::State& etat) {
    auto y = reechantillonner(son(), TAUX);
    y.resize(ECHANTILLONS);
    for (auto _ : etat) benchmark::DoNotOptimize(log_mel(y).data);
}
BENCHMARK(Reechantillonnage)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(LogMel)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
