#pragma once
// The Auto pilot project model: what one zone asks of the camera that serves it.
namespace vistrel::autopilot {

// One Auto pilot zone. Replaced whole on the runtime that follows it, never edited there.
struct Zone {
    // The zone admits subjects by head size: only admitted people are framed, alone or in a group.
    bool taille_filtre = false;

    bool operator==(const Zone&) const = default;
};

}  // namespace vistrel::autopilot
