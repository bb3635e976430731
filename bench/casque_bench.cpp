// Cost of the two real-time callbacks of the audio inputs and headphones, for blocks of 256 and
// 1024 frames: the headphone output (the listening copy's read with gain and volume, then the
// stereo copy or the mono downmix) and the input probe (one pass of squares and one short
// locked update), beside the plain buffer read of the same length. "part_du_bloc" is the time
// of one call as a share of the block's own duration at 44100 Hz (the target: under 0.02).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "vistrel/audio/casque.hpp"
#include "vistrel/audio/sonde.hpp"

using namespace vistrel::audio;

namespace {

std::vector<std::int16_t> bloc(std::int64_t trames, int canaux) {
    std::vector<std::int16_t> v(static_cast<std::size_t>(trames * canaux));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int16_t>((i * 2654435761u) >> 16);
    return v;
}

void part_du_bloc(benchmark::State& etat, std::int64_t trames) {
    etat.counters["part_du_bloc"] = benchmark::Counter(static_cast<double>(trames) / TAUX,
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

// Keeps the buffer `trames` frames above its target, outside the timing, so that every read is
// a plain one taken from data.
void recharger(benchmark::State& etat, Tampon& t, const std::vector<std::int16_t>& recharge, std::int64_t trames) {
    etat.PauseTiming();
    const std::int64_t manque = t.cible() + trames - t.remplissage();
    if (manque > 0) {
        t.ecrire(std::span<const std::int16_t>(recharge.data(), static_cast<std::size_t>(manque * CANAUX)), CANAUX);
    }
    etat.ResumeTiming();
}

}  // namespace

// The headphone output callback; range(1) is the output's channel count.
static void SortieCasque(benchmark::State& etat) {
    const std::int64_t n = etat.range(0);
    const int canaux = static_cast<int>(etat.range(1));
    auto source = std::make_shared<SourceAudio>(0.0, 1.5);
    EcouteAudio copie(source, 50, 120);
    Tampon& t = copie.tampon();
    while (t._amorce() > 0) t.lire(t._amorce());
    const auto recharge = bloc(t.cible() + 2 * n, CANAUX);
    std::vector<std::int16_t> sortie(static_cast<std::size_t>(n * canaux));
    std::atomic<std::int64_t> sous_alimentations{0};
    for (auto _ : etat) {
        recharger(etat, t, recharge, n);
        RetourCasque::_rappel(copie, canaux, sortie.data(), n, 0, sous_alimentations);
        benchmark::DoNotOptimize(sortie.data());
    }
    part_du_bloc(etat, n);
}
BENCHMARK(SortieCasque)->ArgsProduct({{256, 1024}, {2, 1}})->ArgNames({"trames", "canaux"});

// The reference: the plain buffer read of the same length.
static void LectureTampon(benchmark::State& etat) {
    const std::int64_t n = etat.range(0);
    Tampon t;
    while (t._amorce() > 0) t.lire(t._amorce());
    const auto recharge = bloc(t.cible() + 2 * n, CANAUX);
    for (auto _ : etat) {
        recharger(etat, t, recharge, n);
        benchmark::DoNotOptimize(t.lire(n));
    }
    part_du_bloc(etat, n);
}
BENCHMARK(LectureTampon)->Arg(256)->Arg(1024)->ArgNames({"trames"});

// The probe's input callback for one mono block.
static void RappelSonde(benchmark::State& etat) {
    const std::int64_t n = etat.range(0);
    auto backend = std::make_shared<BackendFactice>();
    SondeEntrees sonde(backend, [] { return 0.0; }, [](std::string_view) { return std::nullopt; });
    const auto b = bloc(n, 1);
    for (auto _ : etat) {
        sonde._rappel(3, b.data(), n);
    }
    part_du_bloc(etat, n);
    benchmark::DoNotOptimize(sonde.niveaux());
}
BENCHMARK(RappelSonde)->Arg(256)->Arg(1024)->ArgNames({"trames"});
