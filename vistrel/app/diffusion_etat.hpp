#pragma once
// Readings of the saved live-output settings (`streaming.json` over the `output` section).
#include "vistrel/commun/json.hpp"

namespace vistrel::app {

// The five live-sound settings, each completed by its default.
Json audio_config(const Json& stream_cfg);
// The headphone settings: "active", "volume" (0 to 100), "peripherique" (null or an index).
Json casque_config(const Json& stream_cfg);

}  // namespace vistrel::app
