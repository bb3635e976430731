#pragma once
// The Auto pilot project model: what one zone asks of the camera that serves it.
#include <string>
#include <utility>

namespace vistrel::autopilot {

// One Auto pilot zone. Replaced whole on the runtime that follows it, never edited there.
struct Zone {
    // The zone admits subjects by head size: only admitted people are framed, alone or in a group.
    bool taille_filtre = false;
    // What the zone does when its subject is in it; "plan" frames a stored shot.
    std::string action_zone = "";
    bool verrou_pt = false;
    bool verrou_zoom = true;

    // (pan and tilt locked, zoom locked): only a zone that frames a shot locks anything.
    std::pair<bool, bool> axes_verrouilles() const {
        if (action_zone != "plan") return {false, false};
        return {verrou_pt, verrou_zoom};
    }

    bool operator==(const Zone&) const = default;
};

}  // namespace vistrel::autopilot
