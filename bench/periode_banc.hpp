#pragma once
// One control-room job timed against the 33.3 ms frame period of 30 Hz: its mean time ("ms")
// and its share of the period ("periode_%").
#include <benchmark/benchmark.h>

#include <chrono>

namespace banc {

inline constexpr double PERIODE_IMAGE_MS = 1000.0 / 30.0;

template <typename F>
void chronometrer(benchmark::State& state, F f) {
    double total = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double ms = total * 1000.0 / static_cast<double>(state.iterations());
    state.counters["ms"] = ms;
    state.counters["periode_%"] = 100.0 * ms / PERIODE_IMAGE_MS;
}

}  // namespace banc
