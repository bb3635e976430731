#pragma once
// The engine's clocks. Each reading is typed by its clock so that two clocks are never
// subtracted from each other; a difference within one clock is plain seconds.
#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <mutex>

namespace vistrel {

template <typename Horloge>
class Instant {
public:
    constexpr Instant() = default;
    constexpr explicit Instant(double s) : s_(s) {}
    constexpr double secondes() const { return s_; }
    constexpr double operator-(Instant o) const { return s_ - o.s_; }
    constexpr Instant operator+(double d) const { return Instant(s_ + d); }
    constexpr Instant operator-(double d) const { return Instant(s_ - d); }
    constexpr auto operator<=>(const Instant&) const = default;

private:
    double s_ = 0.0;
};

struct TagMonotone {};
struct TagPerf {};
struct TagVideo {};
using InstantMono = Instant<TagMonotone>;   // motor orders, position reads, the Auto pilot
using InstantPerf = Instant<TagPerf>;       // the control-room loop and the mixer
using InstantVideo = Instant<TagVideo>;     // image dates, jitter, output deadlines

// System readings, in seconds.
double monotone_s();
double perf_s();
// Image clock: the monotonic clock's origin with the performance counter's resolution.
double horloge_video();
// Wall clock, seconds since the Unix epoch.
double murale_s();

// An injectable clock: components take one so that rules in seconds are tested in microseconds.
class Horloge {
public:
    virtual ~Horloge() = default;
    virtual InstantMono monotone() const = 0;
    virtual InstantPerf perf() const = 0;
    virtual InstantVideo video() const = 0;
    virtual double murale() const = 0;
    // Sleeps, or waits until the test clock has been moved on by that much.
    virtual void dormir(double s) const = 0;
};

class HorlogeSysteme final : public Horloge {
public:
    InstantMono monotone() const override { return InstantMono(monotone_s()); }
    InstantPerf perf() const override { return InstantPerf(perf_s()); }
    InstantVideo video() const override { return InstantVideo(horloge_video()); }
    double murale() const override { return murale_s(); }
    void dormir(double s) const override;
};

// The process's system clock (never destroyed).
const Horloge& horloge_systeme();

// A clock moved by hand; every reading starts at `depart` and follows avancer().
class HorlogeEssai final : public Horloge {
public:
    explicit HorlogeEssai(double depart = 1000.0) : t_(depart) {}
    InstantMono monotone() const override { return InstantMono(t_.load()); }
    InstantPerf perf() const override { return InstantPerf(t_.load()); }
    InstantVideo video() const override { return InstantVideo(t_.load()); }
    double murale() const override { return 1.7e9 + t_.load(); }
    // Blocks until another thread has moved the clock past now + s.
    void dormir(double s) const override;
    void avancer(double s);
    double maintenant() const { return t_.load(); }

private:
    std::atomic<double> t_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
};

}  // namespace vistrel
