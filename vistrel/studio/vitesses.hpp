#pragma once
// The records of a camera's one-slot speed queue. The operations that fill and serve the slot
// are members of CameraRuntime (vistrel/studio/runtime.hpp), defined in vitesses.cpp.
#include <functional>
#include <optional>

namespace vistrel::studio {

// One speed order: normalised speeds in [-1, 1]; an absent axis is not part of the order.
struct Consigne {
    std::optional<double> pan;
    std::optional<double> tilt;
    std::optional<double> zoom;

    bool operator==(const Consigne&) const = default;
};

// One accepted pan and tilt pair, dated on the camera's monotonic clock.
struct TraceVitesse {
    double t = 0.0;
    double pan = 0.0;
    double tilt = 0.0;

    bool operator==(const TraceVitesse&) const = default;
};

// A check evaluated under the slot's lock when the order is posted: false drops the order. It
// must not block nor take another lock of the camera.
using Garde = std::function<bool()>;

}  // namespace vistrel::studio
