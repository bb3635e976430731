/*
 * Reads the kernel's clocks as seconds in a double and implements two ways to wait: a real sleep,
 * and a test clock whose sleepers block until avancer() has moved its time far enough.
 */
#include "vistrel/commun/horloge.hpp"

#include <time.h>

#include <thread>

namespace vistrel {

namespace {
double lire(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
}  // namespace

double monotone_s() { return lire(CLOCK_MONOTONIC); }
// On Linux the performance counter and the monotonic clock share one source and resolution.
double perf_s() { return lire(CLOCK_MONOTONIC); }
double horloge_video() { return lire(CLOCK_MONOTONIC); }
double murale_s() { return lire(CLOCK_REALTIME); }

void HorlogeSysteme::dormir(double s) const {
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

const Horloge& horloge_systeme() {
    static const HorlogeSysteme* h = new HorlogeSysteme;
    return *h;
}

void HorlogeEssai::dormir(double s) const {
    if (s <= 0) return;
    std::unique_lock l(m_);
    const double fin = t_.load() + s;
    cv_.wait(l, [&] { return t_.load() >= fin; });
}

void HorlogeEssai::avancer(double s) {
    {
        // Changing the time under the mutex keeps the wake-up from falling between a sleeper's
        // deadline test in dormir() and its blocking, where it would be lost.
        std::lock_guard l(m_);
        t_.store(t_.load() + s);
    }
    cv_.notify_all();
}

}  // namespace vistrel
