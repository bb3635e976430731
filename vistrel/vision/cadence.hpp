#pragma once
// Pacing of costly periodic work in seconds, whatever the rate of the passes that ask.
#include <optional>

#include "vistrel/commun/json.hpp"

namespace vistrel::vision {

// The live analysis rate the older "one pass in N" settings were tuned for.
constexpr double CADENCE_REFERENCE_HZ = 30.0;

// One pass in N as seconds: N ≤ 1 (or unreadable, counted as 1) gives 0.0, else N / 30.
double intervalle_depuis_passes(const Json& toutes_les);

class Cadence {
public:
    static constexpr double EPSILON_S = 1e-6;

    explicit Cadence(double intervalle_s);

    // True when the task must run now, and counts it as run. A late run is caught up at the
    // next one, so the average rate stays one run per interval; a clock that went back
    // restarts the schedule. `now` in seconds; the monotonic clock when absent.
    bool due(std::optional<double> now = std::nullopt);

    double intervalle_s = 0.0;
    std::optional<double> _prochain;
};

}  // namespace vistrel::vision
