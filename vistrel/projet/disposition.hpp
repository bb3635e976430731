#pragma once
// The layout of the control room's cards on one device: a grid or free places, read back into a
// bounded record whatever the data holds.
#include "vistrel/commun/json.hpp"

namespace vistrel::autopilot {

inline constexpr int REGIE_COLONNES = 12;
inline constexpr int REGIE_CARTE_COLONNES = 4;
inline constexpr int REGIE_LIGNES_MAX = 80;

// {"mode": "libre" | "grille", "ordre": [card keys], "positions": {card key: [x, y]}}; never
// fails, never outside the card surface.
Json disposition_regie(const Json& data);

}  // namespace vistrel::autopilot
