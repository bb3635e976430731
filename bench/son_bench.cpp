// Cost of the sound buffer on its two clocks: a device block written from the real-time
// callback, beside a plain copy of the same bytes; and the 1470 frames of one picture read
// plainly (trough at the target) and with a correction in progress (trough far above it).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "vistrel/audio/tampon.hpp"

using namespace vistrel::audio;

namespace {

std::vector<std::int16_t> bloc(std::int64_t trames) {
    std::vector<std::int16_t> v(static_cast<std::size_t>(trames * CANAUX));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int16_t>((i * 2654435761u) >> 16);
    return v;
}

}  // namespace

static void Ecrire(benchmark::State& etat) {
    const auto b = bloc(etat.range(0));
    Tampon t;
    for (auto _ : etat) {
        benchmark::DoNotOptimize(t.ecrire(std::span<const std::int16_t>(b), CANAUX));
    }
    etat.SetBytesProcessed(static_cast<std::int64_t>(etat.iterations()) * static_cast<std::int64_t>(b.size() * 2));
}
BENCHMARK(Ecrire)->Arg(512)->Arg(1024)->Arg(8192);

// The reference: the same bytes copied into a ring-sized array, nothing else.
static void CopieDesMemesOctets(benchmark::State& etat) {
    const auto b = bloc(etat.range(0));
    std::vector<std::int16_t> anneau(88200 * CANAUX);
    std::size_t debut = 0;
    for (auto _ : etat) {
        if (debut + b.size() > anneau.size()) debut = 0;
        std::memcpy(anneau.data() + debut, b.data(), b.size() * sizeof(std::int16_t));
        debut += b.size();
        benchmark::ClobberMemory();
    }
    etat.SetBytesProcessed(static_cast<std::int64_t>(etat.iterations()) * static_cast<std::int64_t>(b.size() * 2));
}
BENCHMARK(CopieDesMemesOctets)->Arg(512)->Arg(1024)->Arg(8192);

// Reads of 1470 with the writer keeping the ring `au_dessus` frames above what the target
// needs: 0 gives plain copies, 5000 a correction of 5 frames on every read.
static void Lire(benchmark::State& etat) {
    const std::int64_t au_dessus = etat.range(0);
    Tampon t;
    while (t._amorce() > 0) t.lire(t._amorce());
    const auto plein = bloc(t.cible() + au_dessus + 1470);
    t.ecrire(std::span<const std::int16_t>(plein), CANAUX);
    const auto recharge = bloc(1480);
    for (auto _ : etat) {
        etat.PauseTiming();
        const std::int64_t manque = t.cible() + au_dessus + 1470 - t.remplissage();
        if (manque > 0) {
            t.ecrire(std::span<const std::int16_t>(recharge.data(), static_cast<std::size_t>(manque * CANAUX)),
                     CANAUX);
        }
        etat.ResumeTiming();
        benchmark::DoNotOptimize(t.lire(1470));
    }
    etat.counters["corriges_par_lecture"] =
        benchmark::Counter(static_cast<double>(t.corriges()) / static_cast<double>(etat.iterations()));
}
BENCHMARK(Lire)->Arg(0)->Arg(5000)->ArgNames({"au_dessus"});
