#pragma once
// The diversion rights of the shot on air.
namespace vistrel::autopilot {

// (any diversion at all, camera movements only, videos only), replaced whole.
struct Restrictions {
    bool autorise = true;
    bool direct_seul = false;
    bool videos_seul = false;

    bool operator==(const Restrictions&) const = default;
};

}  // namespace vistrel::autopilot
