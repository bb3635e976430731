#pragma once
// A test clock that its own sleeps move forward: a loop paced on it runs through its deadlines
// in no real time. It counts what was slept and keeps each sleep asked.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "vistrel/commun/horloge.hpp"

namespace essai {

class HorlogeAuto : public vistrel::Horloge {
public:
    // `depasse_s`: each wake-up lands that far past the asked one, as a real sleep does (a sleep
    // ending exactly on a deadline could read as just before it). `pause`: a real pause in each
    // sleep, so the loop's other threads get to run.
    explicit HorlogeAuto(double depart = 1000.0, double depasse_s = 0.0,
                         std::chrono::microseconds pause = std::chrono::microseconds(0))
        : t_(depart), depasse_s_(depasse_s), pause_(pause) {}

    vistrel::InstantMono monotone() const override { return vistrel::InstantMono(t_.load()); }
    vistrel::InstantPerf perf() const override { return vistrel::InstantPerf(t_.load()); }
    vistrel::InstantVideo video() const override { return vistrel::InstantVideo(t_.load()); }
    double murale() const override { return 1.7e9 + t_.load(); }
    void dormir(double s) const override {
        {
            std::lock_guard l(m_);
            sommeils_.push_back(s);
        }
        avancer(std::max(0.0, s) + depasse_s_);
        dormi_.store(dormi_.load() + s);
        if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    }
    void avancer(double s) const {
        double t = t_.load();
        while (!t_.compare_exchange_weak(t, t + s)) {
        }
    }
    double maintenant() const { return t_.load(); }
    double dormi() const { return dormi_.load(); }
    std::vector<double> sommeils() const {
        std::lock_guard l(m_);
        return sommeils_;
    }

private:
    mutable std::atomic<double> t_;
    mutable std::atomic<double> dormi_{0.0};
    const double depasse_s_;
    const std::chrono::microseconds pause_;
    mutable std::mutex m_;
    mutable std::vector<double> sommeils_;
};

}  // namespace essai
