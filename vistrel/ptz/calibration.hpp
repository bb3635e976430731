#pragma once
// Measured command-to-speed curves of a camera's axes, and the two procedures that measure them
// by driving the motors.
//
// A curve holds magnitudes: (command in (0, 1], speed > 0), sorted, its dead zone removed. It is
// immutable once built; whoever holds one replaces it whole.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vistrel/commun/json.hpp"
#include "vistrel/ptz/base.hpp"

namespace vistrel::ptz {

// Commands driven by default, in this order.
inline constexpr std::array<double, 7> SPEEDS = {0.05, 0.1, 0.18, 0.3, 0.5, 0.75, 1.0};
// Mean displacement per segment (raw units) under which a pan or tilt command counts as still.
inline constexpr double STILL = 0.002;
// The same for the zoom, in zoom units.
inline constexpr double STILL_ZOOM = 0.01;

// (command, speed)
using PointVitesse = std::pair<double, double>;

// One axis, speeds in degrees per second.
class SpeedCalibration {
public:
    // The motor's start threshold shows as a slope w/v dropping by more than this ratio.
    static constexpr double BRUIT_ZONE_MORTE = 0.25;

    // Keeps the pairs with 0 < command ≤ 1 and a finite speed > 0, sorted by command then
    // speed, leading dead-zone points removed. Negative values are dropped, not mirrored.
    explicit SpeedCalibration(std::vector<PointVitesse> points = {});

    const std::vector<PointVitesse>& points() const { return points_; }
    // At least 3 points: a curve that is not usable is treated exactly like no curve.
    bool usable() const { return points_.size() >= 3; }
    // Lowest measured command known to move the motor; 0.0 when empty.
    double min_speed() const;
    // Fastest measured speed; 0.0 when empty.
    double max_deg_s() const;

    // Removes the leading points whose slope is under BRUIT_ZONE_MORTE × the next one's.
    static std::vector<PointVitesse> _sans_zone_morte(std::vector<PointVitesse> points);
    // Power-law exponent of a segment, or nothing for a segment to interpolate straight.
    static std::optional<double> _exposant(double v1, double w1, double v2, double w2);

    // The command (≥ 0) expected to give `deg_s`. With `plancher`, a request under the first
    // point gives the lowest command known to move; without it, a proportionally smaller one.
    // Above the last point: the fastest measured command, never more.
    double speed_for(double deg_s, bool plancher = true) const;
    // The speed (≥ 0) expected for a command of either sign; 0.0 under the lowest command.
    double deg_s_for(double consigne) const;

    // {"points": [[command to 3 decimals, speed to 2 decimals], ...]}
    Json to_dict() const;
    // The usable curve stored in `data["points"]`, or nothing for anything unreadable.
    static std::optional<SpeedCalibration> from_dict(const Json& data);

protected:
    // Reads [[command, speed], ...]: each element a list of exactly two numbers or numeric texts.
    static std::optional<std::vector<PointVitesse>> lire_points(const Json& data);

private:
    std::vector<PointVitesse> points_;
};

// The zoom, speeds in zoom units per second (the whole travel [0, 1] is one unit).
class ZoomCalibration : public SpeedCalibration {
public:
    using SpeedCalibration::SpeedCalibration;
    // Fastest measured zoom rate; 0.0 when empty.
    double max_units_s() const { return max_deg_s(); }
    static std::optional<ZoomCalibration> from_dict(const Json& data);
};

// Every wait of a measurement, in seconds.
using Sommeil = std::function<void(double)>;
// Called once per command, before its measurement.
using Progression = std::function<void(const std::string&)>;

struct OptionsMesure {
    // Travel of the measured axis between raw positions −1 and +1, in degrees (tilt included).
    double pan_range_deg = 340.0;
    std::vector<double> speeds{SPEEDS.begin(), SPEEDS.end()};
    double settle = 0.35;    // wait after each stop before the position is read
    double duration = 1.1;   // one constant-command segment, > 0
    Sommeil sleep;           // empty: the system's blocking sleep
    Progression progress;    // empty: none
    std::string axis = "pan";  // "pan" or "tilt"
};

struct OptionsMesureZoom {
    std::vector<double> speeds{SPEEDS.begin(), SPEEDS.end()};
    double settle = 0.5;
    double duration = 1.2;
    Sommeil sleep;
    Progression progress;
};

// Drives the pan or the tilt of a connected camera through each command, forward then back, and
// returns the curve of what it really did. Blocks for the whole run; the axis and the motors are
// stopped before it returns or raises.
// ErreurValeur for a bad argument (before any order); ErreurExecution when the camera refuses
// an order or does not publish its position; any other error of the backend or of the sleep
// reaches the caller unchanged.
SpeedCalibration measure(PTZBackend& ptz, const OptionsMesure& options = {});

// Measures the zoom while zooming in, each command from the wide end. The zoom and the motors
// are stopped before it returns or raises.
ZoomCalibration measure_zoom(PTZBackend& ptz, const OptionsMesureZoom& options = {});

}  // namespace vistrel::ptz
