#pragma once
// The hand-moved test clock, counting how often its monotonic time is read: a test moves it
// on, then waits until the thread it drives has looked at the new time, rather than pausing
// for a while that a loaded machine may spend elsewhere.
#include <atomic>
#include <functional>

#include "pairs/flux_essai.hpp"
#include "vistrel/commun/horloge.hpp"

namespace essai {

class HorlogeComptee final : public vistrel::Horloge {
public:
    vistrel::InstantMono monotone() const override {
        const vistrel::InstantMono t = base_.monotone();
        lectures_.fetch_add(1);
        return t;
    }
    vistrel::InstantPerf perf() const override { return base_.perf(); }
    vistrel::InstantVideo video() const override { return base_.video(); }
    double murale() const override { return base_.murale(); }
    void dormir(double s) const override { base_.dormir(s); }
    void avancer(double s) { base_.avancer(s); }
    double maintenant() const { return base_.maintenant(); }
    // Waits until the clock has been read three more times: the last of them read a time set
    // before this call, and whatever the reader did with the one before has happened. `parti`:
    // the reader may end instead (nothing left to wait for).
    bool laisser_regarder(const std::function<bool()>& parti = nullptr) const {
        const long depuis = lectures_.load();
        return attendre([&] { return lectures_.load() >= depuis + 3 || (parti && parti()); }, 5.0);
    }

private:
    vistrel::HorlogeEssai base_;
    mutable std::atomic<long> lectures_{0};
};

}  // namespace essai
