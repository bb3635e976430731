// The two listening points that run in the sound card's real-time callback, on blocks of 441
// stereo frames (10 ms): the ambiance detector's ring write (mono mix and shift) and the clap
// test's dated copy, beside a plain memcpy of the block. "allocations" counts the calls to
// operator new per block, taken over the whole run: it must be 0 for both.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "vistrel/audio/ambiance.hpp"
#include "vistrel/audio/clap.hpp"
#include "vistrel/commun/fil.hpp"

namespace {

std::atomic<long> allocations{0};

}  // namespace

// The replaced pair allocates with malloc and frees with free; g++ sees only the names.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace vistrel;
using namespace vistrel::audio;

namespace {

constexpr std::size_t TRAMES = 441;

std::vector<std::int16_t> bloc() {
    std::vector<std::int16_t> v(TRAMES * 2);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int16_t>((i * 2654435761u) >> 16);
    return v;
}

void compter(benchmark::State& etat, long avant) {
    etat.counters["allocations"] =
        benchmark::Counter(static_cast<double>(allocations.load() - avant), benchmark::Counter::kAvgIterations);
}

// Time the recording's thread never sees pass: it waits for the bench to end.
class HorlogeFigee final : public Horloge {
public:
    InstantMono monotone() const override { return InstantMono(t_.load()); }
    InstantPerf perf() const override { return InstantPerf(t_.load()); }
    InstantVideo video() const override { return InstantVideo(t_.load()); }
    double murale() const override { return t_.load(); }
    void dormir(double s) const override { t_.store(t_.load() + s); }

private:
    mutable std::atomic<double> t_{100.0};
};

}  // namespace

static void Memcpy(benchmark::State& etat) {
    const auto b = bloc();
    std::vector<std::int16_t> d(b.size());
    const long avant = allocations.load();
    for (auto _ : etat) {
        std::memcpy(d.data(), b.data(), b.size() * sizeof(std::int16_t));
        benchmark::DoNotOptimize(d.data());
        benchmark::ClobberMemory();
    }
    compter(etat, avant);
}

static void AmbianceAlimenter(benchmark::State& etat) {
    const auto b = bloc();
    DetecteurAmbiance d([] { return nullptr; });
    const VueBloc v{b, 2};
    const long avant = allocations.load();
    for (auto _ : etat) d.alimenter(v);
    compter(etat, avant);
}

// One recording of 30 s holds about 3,200 such blocks: the run stays within it.
static void ClapAlimenter(benchmark::State& etat) {
    const auto b = bloc();
    HorlogeFigee horloge;
    auto test = std::make_shared<TestClap>(horloge);
    auto libre = std::make_shared<Evenement>();
    test->demarrer(1, 30, [libre]() -> std::shared_ptr<const std::vector<unsigned char>> {
        libre->wait();
        return nullptr;
    }, nullptr, TAUX);
    const VueBloc v{b, 2};
    const long avant = allocations.load();
    for (auto _ : etat) test->alimenter(v);
    compter(etat, avant);
    libre->set();
    // The recording reads this clock: it ends before the clock goes.
    while (test->decrire()["etat"] == "enregistrement") std::this_thread::yield();
}

BENCHMARK(Memcpy);
BENCHMARK(AmbianceAlimenter);
BENCHMARK(ClapAlimenter)->Iterations(3000);
