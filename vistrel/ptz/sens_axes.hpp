#pragma once
// Sign of the pan and tilt axes of one camera, learnt by majority vote from pairs of position
// readings and the speed orders held between them.
#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/commun/json.hpp"

namespace vistrel::ptz {

// Speed order as sent to the motors: (date in seconds, pan speed, tilt speed). It holds until
// the next one.
using EntreeTrace = std::array<double, 3>;
// Raw position (pan, tilt) of one reading.
using PoseBrute = std::array<double, 2>;

inline constexpr int VOTES_MAX = 9;
inline constexpr int VOTES_MIN = 3;
inline constexpr double IMPULSION_MIN = 0.03;
inline constexpr double POSITION_MIN = 0.004;

class DetecteurDeSens {
public:
    static constexpr std::array<std::string_view, 2> AXES{"pan", "tilt"};

    // `retenu`: the stored form ("sens_pan", "sens_tilt" equal to 1 or -1), or null.
    explicit DetecteurDeSens(const Json& retenu = Json());

    DetecteurDeSens(const DetecteurDeSens&) = delete;
    DetecteurDeSens& operator=(const DetecteurDeSens&) = delete;

    // The established sign, +1 until one is established (the ONVIF convention).
    int sens(std::string_view axe) const;
    bool etabli(std::string_view axe) const;

    // Casts at most one vote per axis; answers the axes just established or changed, in AXES
    // order.
    std::vector<std::string> observer(double t0, const PoseBrute& pose0, double t1,
                                      const PoseBrute& pose1, std::span<const EntreeTrace> trace);

    Json to_dict() const;
    Json etat() const;

private:
    // Readings arrive on several threads while the motor path and the telemetry read the signs.
    mutable std::mutex verrou_;
    std::array<std::deque<int>, 2> votes_;
    std::array<int, 2> sens_{0, 0};  // 0: not established
};

namespace detail {

struct Cumul {
    double total = 0.0;
    int signe = 0;
    bool ok = true;
    bool operator==(const Cumul&) const = default;
};

// Adds one stretch of constant speed `v` held for `duree` seconds to a running impulse; ok is
// false when `v` has the other sign than the speeds seen so far.
Cumul ajouter(double total, int signe, double v, double duree);

// Area under the held orders of column `axe` (1 pan, 2 tilt) over [t0, t1]; nothing when the
// speed changed sign there or the interval is empty.
std::optional<double> impulsion(std::span<const EntreeTrace> trace, int axe, double t0,
                                double t1);

}  // namespace detail

}  // namespace vistrel::ptz
